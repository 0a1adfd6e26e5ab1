#include "corvane_backtester/engine/run_lines.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/strategy_limits.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/workers/line_channel.hpp"

namespace corvane::engine {

namespace {

using std::chrono::steady_clock;

// Past the hook limit since the last line, the worker's own watch gets this long to end a call
// that Python can still interrupt, with its own traceback, before the parent ends the worker.
constexpr std::chrono::milliseconds kWatchGrace{1000};

// How often the job thread's count is read, and the gap between two reads past which this side
// did not watch (it was busy or blocked itself): the thread's stillness is counted afresh.
constexpr std::chrono::milliseconds kRunsInterval{100};
constexpr std::chrono::milliseconds kRunsBlindGap{1000};

// The hooks a line may name: the module's load and the calls the runner makes.
constexpr std::array<std::string_view, 7> kHooks = {"load",    "__init__", "_bind",    "init",
                                                    "on_tick", "on_bar",   "on_finish"};

// The event loop asks after every event: the coarse clock costs a few nanoseconds, and its
// milliseconds of grain are nothing against the interval.
std::int64_t coarse_nanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

constexpr std::int64_t kIntervalNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(RUN_LINE_INTERVAL).count();

bool loop_hook(const char* hook) {
    return hook != nullptr && (std::strcmp(hook, "on_bar") == 0 || std::strcmp(hook, "on_tick") == 0);
}

// The file a reference's module is read from, as the worker names it in its own message.
std::string module_file(const StrategyClassRef& ref) {
    namespace fs = std::filesystem;
    const std::string stem = ref.module_path.substr(ref.module_path.rfind('.') + 1);
    fs::path folder = ref.package_dir.empty() ? paths::package_resource_dir() / "strategies"
                                              : fs::absolute(ref.package_dir).lexically_normal();
    if (folder.filename().empty() && folder.has_parent_path()) folder = folder.parent_path();
    return (folder / (stem + ".py")).string();
}

}  // namespace

void RunLineWriter::strategy_code(const char* hook) {
    if (hook == hook_) return;
    const std::int64_t now = coarse_nanos();
    // The event loop's two hooks may take turns at every event: their changes go at the pace
    // of the progress lines, which restart the limit as well.
    if (loop_hook(hook) && loop_hook(hook_) && now - last_ < kIntervalNanos) return;
    hook_ = hook;
    send(common::dump_tight(common::ojson{{"hook", hook}}) + "\n", now);
}

void RunLineWriter::own_work() {
    if (hook_ == nullptr) return;
    hook_ = nullptr;
    send("{\"hook\":null}\n", coarse_nanos());
}

void RunLineWriter::progress(double fraction) {
    const std::int64_t now = coarse_nanos();
    if (now - last_ < kIntervalNanos) return;
    send(common::dump_tight(common::ojson{{"progress", fraction}}) + "\n", now);
}

void RunLineWriter::job_done() { hook_ = nullptr; }

void RunLineWriter::send(const std::string& line, std::int64_t now) {
    last_ = now;
    // A parent that went away is met by the summary's write.
    workers::send_all(fd_, line);
}

std::optional<RunLine> parse_run_line(std::string_view line) {
    if (!line.starts_with("{\"hook\":") && !line.starts_with("{\"progress\":")) return std::nullopt;
    const common::ojson message = common::ojson::parse(line, nullptr, false);
    if (!message.is_object() || message.size() != 1) return std::nullopt;
    RunLine out;
    if (const auto hook = message.find("hook"); hook != message.end()) {
        if (hook->is_null()) return out;
        if (!hook->is_string()) return std::nullopt;
        const std::string& name = hook->get_ref<const std::string&>();
        if (std::find(kHooks.begin(), kHooks.end(), name) == kHooks.end()) return std::nullopt;
        out.kind = RunLine::Kind::hook;
        out.hook = name;
        return out;
    }
    const common::ojson& progress = message.at("progress");
    if (!progress.is_number() || !std::isfinite(progress.get<double>())) return std::nullopt;
    out.kind = RunLine::Kind::progress;
    out.fraction = std::clamp(progress.get<double>(), 0.0, 1.0);
    return out;
}

void bound_run_lines(workers::LineReader& reader) {
    reader.cap_lines_starting("{\"hook\":", RUN_LINE_MAX_BYTES);
    reader.cap_lines_starting("{\"progress\":", RUN_LINE_MAX_BYTES);
}

void JobClock::job_started(time_point now, double hook_limit_seconds, std::chrono::milliseconds run_limit) {
    job_start_ = now;
    hook_since_.reset();
    hook_.clear();
    runs_.reset();
    hook_limit_seconds_ = hook_limit_seconds;
    run_limit_ = run_limit;
}

void JobClock::take(const RunLine& line, time_point now) {
    switch (line.kind) {
        case RunLine::Kind::hook:
            hook_ = line.hook;
            hook_since_ = now;
            break;
        case RunLine::Kind::own_work:
            hook_since_.reset();
            break;
        case RunLine::Kind::progress:
            if (hook_since_) hook_since_ = now;
            break;
    }
}

bool JobClock::wants_thread_runs(time_point now) const { return !runs_ || now - runs_seen_ >= kRunsInterval; }

void JobClock::take_thread_runs(const workers::ThreadRuns& runs, time_point now) {
    if (!runs_ || runs != *runs_ || now - runs_seen_ > kRunsBlindGap) runs_moved_ = now;
    runs_ = runs;
    runs_seen_ = now;
}

std::pair<JobClock::time_point, JobClock::Limit> JobClock::first_deadline() const {
    std::pair<time_point, Limit> first{job_start_ + run_limit_, Limit::run};
    const auto hook_limit = std::chrono::duration_cast<steady_clock::duration>(
        std::chrono::duration<double>(hook_limit_seconds_) + RUN_LINE_INTERVAL + kWatchGrace);
    if (hook_since_ && *hook_since_ + hook_limit < first.first) first = {*hook_since_ + hook_limit, Limit::hook};
    // Whatever the lines say: the engine's own work runs too, so a still thread is blocked in
    // strategy code (or in something that would hold the run as long).
    if (runs_ && runs_moved_ + hook_limit < first.first) first = {runs_moved_ + hook_limit, Limit::stall};
    return first;
}

JobClock::time_point JobClock::deadline() const { return first_deadline().first; }

std::string JobClock::timeout_message(const BacktestJob& job) const {
    const Limit limit = first_deadline().second;
    if (limit == Limit::run) return run_timeout_message(job.strategy_cls.class_name);
    // A still thread is put down to the last hook that began; lines that came after it may be
    // the strategy's own.
    if (hook_.empty()) return stall_timeout_message(job.strategy_cls.class_name, hook_limit_seconds_);
    if (hook_ == "load") return load_timeout_message(module_file(job.strategy_cls), hook_limit_seconds_);
    return hook_timeout_message(hook_, job.strategy_cls.class_name, hook_limit_seconds_);
}

}  // namespace corvane::engine
