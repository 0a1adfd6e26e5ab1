#pragma once

// The lines a batch worker sends about the job it runs, ahead of the job's summary, by which the
// parent holds the job's time limits itself: a call into strategy code that passes the hook
// limit, or a job that passes the run's limit, ends with the worker's process group killed,
// whatever the code does meanwhile (sleeps in C, a regular expression that holds the
// interpreter's lock, a C extension), and the job fails with the time-out message.
//
//   {"hook":"init"}    a call into strategy code begins (a module's load is "load")
//   {"hook":null}      the engine's own work begins (bars, metrics, storing): no hook limit
//   {"progress":0.25}  the run goes on, that far through its range
//
// A worker sends a few of them per second at most; the hook limit runs again from each. The
// strategy's own code can write the same lines into the channel, so they are never the only
// watch: the parent also samples how much the worker's job thread runs, and a thread that does
// not run for a whole hook limit is blocked whatever the lines said meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_backtester/engine/run_watch.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/thread_runs.hpp"

namespace corvane::engine {

struct BacktestJob;

// The most lines a worker sends per second about one run, beside one per hook that is not the
// event loop's.
inline constexpr std::chrono::milliseconds RUN_LINE_INTERVAL{250};

// The worker's side, writing to its channel.
class RunLineWriter final : public RunWatcher {
public:
    explicit RunLineWriter(int fd) : fd_(fd) {}

    void strategy_code(const char* hook) override;
    void own_work() override;
    // The run's progress, sent when the last line is older than RUN_LINE_INTERVAL.
    void progress(double fraction);
    // The job has ended; the next one starts afresh.
    void job_done();

private:
    void send(const std::string& line, std::int64_t now);

    int fd_;
    const char* hook_ = nullptr;  // the hook of the last line, null during the engine's own work
    std::int64_t last_ = 0;       // when it was sent, in nanoseconds of the coarse monotonic clock
};

struct RunLine {
    enum class Kind { hook, own_work, progress };
    Kind kind = Kind::own_work;
    std::string hook;
    double fraction = 0.0;
};

// A line of this kind; nothing for any other line (a summary) or one that is not well formed.
std::optional<RunLine> parse_run_line(std::string_view line);

// The longest line of this kind a worker sends: a reader holds them to it, so that one that
// runs on is refused after a few bytes.
inline constexpr std::size_t RUN_LINE_MAX_BYTES = 256;
void bound_run_lines(workers::LineReader& reader);

// The parent's side: the limits of the job a worker runs, from the lines it sent.
class JobClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // A job begins: sent to an idle worker, or the one before it on the same worker answered.
    // The limits are those the batch read when it started.
    void job_started(time_point now, double hook_limit_seconds, std::chrono::milliseconds run_limit);
    void take(const RunLine& line, time_point now);
    // Whether the job thread's count is due for another sample (a few per second).
    bool wants_thread_runs(time_point now) const;
    // A sample of the worker's job thread (workers::first_thread_runs).
    void take_thread_runs(const workers::ThreadRuns& runs, time_point now);

    // When the worker is to be ended, unless another line comes first.
    time_point deadline() const;
    // The failure of a job ended at its deadline.
    std::string timeout_message(const BacktestJob& job) const;

private:
    enum class Limit { run, hook, stall };
    std::pair<time_point, Limit> first_deadline() const;

    time_point job_start_{};
    std::optional<time_point> hook_since_;  // set while strategy code runs
    std::string hook_;                      // the last hook a line named in this job
    std::optional<workers::ThreadRuns> runs_;
    time_point runs_seen_{};   // when they were last sampled
    time_point runs_moved_{};  // since when they stood still, as far as this side watched
    double hook_limit_seconds_ = 0.0;
    std::chrono::milliseconds run_limit_{0};
};

}  // namespace corvane::engine
