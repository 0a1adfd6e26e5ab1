// Batches through real worker processes of the application binary, over a real market-data store
// and user strategy files on disk.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/engine/worker_process.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/stderr_log.hpp"
#include "error_of.hpp"
#include "process.hpp"
#include "worker_fixture.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using common::kMicrosPerDay;
using common::kMicrosPerMinute;
using common::ojson;
using testing::at;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kQuiet = testing::stepping_strategy("QuietCross", "M5");

// Starts `program` as a batch worker program is started.
workers::ChildProcess spawn_as_worker(const fs::path& program, int channel, int stderr_end, int fd_on_3 = -1) {
    workers::SpawnOptions options;
    options.executable = program;
    options.args = {std::string(WORKER_ARGUMENT)};
    options.channel = channel;
    options.stderr_end = stderr_end;
    options.fd_on_3 = fd_on_3;
    return workers::ChildProcess::spawn(options);
}

// Writes a well-formed but forged summary straight onto fd 1 on its first bars, besides a print.
constexpr const char* kNoisy = R"PY(
import os
from corvane_backtester.engine.strategy import Strategy

FORGED = (b'{"summary":{"run_id":"forged","strategy_name":"X","symbol":"","ok":false,'
          b'"error":"forged","metrics":null,"result_dir":null}}\n')

class Noisy(Strategy):
    symbol = "EURUSD"
    timeframe = "M30"

    def on_bar(self, bar):
        if len(self.data) <= 3:
            os.write(1, FORGED)
            print("vela", len(self.data), flush=True)
)PY";

constexpr const char* kDying = R"PY(
import os
import signal
from corvane_backtester.engine.strategy import Strategy

class Killer(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        if len(self.data) == 20:
            os.kill(os.getpid(), signal.SIGKILL)

class Quitter(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        if len(self.data) == 20:
            os._exit(3)
)PY";

// Names itself after a module but is not one: the way a compiled visual strategy looks.
class InMemoryClass final : public StrategyClass {
public:
    std::string name() const override { return "Visual1"; }
    std::string module_path() const override { return {}; }
    std::string symbol() const override { return "EURUSD"; }
    std::string timeframe() const override { return "H1"; }
    std::string doc() const override { return {}; }
    ParamSpecs param_specs() const override { return {}; }
    std::unique_ptr<Strategy> create(const ParamOverrides&) const override { return nullptr; }
};

// Each summary's metrics by run id; every summary must be a success.
std::map<std::string, ojson> metrics_by_run(const std::vector<BatchJobSummary>& summaries) {
    std::map<std::string, ojson> out;
    for (const auto& s : summaries) {
        EXPECT_TRUE(s.ok) << s.error.value_or("");
        if (s.metrics) out[s.run_id] = *s.metrics;
    }
    return out;
}

std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The descriptors a process holds, by number.
std::set<int> fds_of(pid_t pid) {
    std::set<int> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        out.insert(std::stoi(entry.path().filename().string()));
    }
    return out;
}

// What a descriptor of `pid` is ("pipe:[1234]", "socket:[...]", a path).
std::string fd_target(pid_t pid, int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// The session and controlling terminal of `pid`, from its stat line.
std::pair<long, long> session_and_tty(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = 0, tty = 0;
    rest >> state >> parent >> group >> session >> tty;
    return {session, tty};
}

// Collects what the worker processes write to their stderr, as the log receives it.
class WorkerLogCapture {
public:
    WorkerLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%v");
        logging::get_logger("corvane_backtester.engine.worker_process")->sinks().push_back(sink_);
    }
    ~WorkerLogCapture() { std::erase(logging::get_logger("corvane_backtester.engine.worker_process")->sinks(), sink_); }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

class BatchRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_ = new testing::WorkerSuiteData(kStart, 3 * 24 * 60);
        const fs::path user = user_dir();
        fs::create_directories(user);
        std::ofstream(user / "quiet.py") << kQuiet;
        std::ofstream(user / "noisy.py") << kNoisy;
        std::ofstream(user / "dying.py") << kDying;
        std::ofstream(user / "pids.py") << testing::declared_stepping_strategy("PidCross");
        catalog_ = new strategies::StrategyCatalog(
            strategies::discover_strategies(strategies::BUILTIN_STRATEGIES_PACKAGE, {user}));
    }
    static void TearDownTestSuite() {
        delete catalog_;
        delete suite_;
    }

    static fs::path data_root() { return suite_->data_root(); }
    static fs::path user_dir() { return suite_->root() / "strategies_user"; }

    static BacktestJob job(const std::string& class_name) {
        const StrategyClassPtr cls = catalog_->find(class_name);
        if (!cls) throw std::runtime_error("no se descubrió " + class_name);
        BacktestJob j;
        j.strategy_cls = reference_of(*cls);
        j.config.start = kStart;
        j.config.end = kStart + 3 * kMicrosPerDay - kMicrosPerMinute;
        j.data_root = data_root();
        j.symbols_spec = testing::default_specs();
        return j;
    }

    // QuietCross jobs over `data`, one per value of its `every` parameter.
    static std::vector<BacktestJob> quiet_jobs(const fs::path& data, std::initializer_list<double> everys) {
        std::vector<BacktestJob> jobs;
        for (const double every : everys) {
            BacktestJob j = job("QuietCross");
            j.data_root = data;
            j.params = ParamOverrides{{"every", ParamValue{every, false}}};
            j.run_id = "00000000000" + std::to_string(static_cast<int>(every) % 10);
            jobs.push_back(std::move(j));
        }
        return jobs;
    }

    // Minute bars from kStart with every second bar's bid prices three pips lower: other runs.
    static data::BarColumns every_second_bid_lower(std::size_t minutes) {
        data::BarColumns bars = testing::minute_bars(kStart, minutes);
        for (const auto side : {&data::BarColumns::open_bid, &data::BarColumns::high_bid, &data::BarColumns::low_bid,
                                &data::BarColumns::close_bid}) {
            for (std::size_t i = 0; i < bars.size(); i += 2) (bars.*side)[i] -= 0.0003;
        }
        return bars;
    }

    // Each QuietCross job's metrics, run here on the store it names, by run id.
    static std::map<std::string, ojson> metrics_on_store(const std::vector<BacktestJob>& jobs) {
        const StrategyClassPtr cls = catalog_->find("QuietCross");
        std::map<std::string, ojson> out;
        for (const BacktestJob& j : jobs) {
            out[*j.run_id] = to_dict(run_backtest(*cls, *j.params, j.config, j.data_root, j.symbols_spec).metrics);
        }
        return out;
    }

    void SetUp() override { fds_before_ = open_fd_count(); }
    void TearDown() override {
        EXPECT_TRUE(testing::no_children_left());
        EXPECT_EQ(open_fd_count(), fds_before_);
    }

    static constexpr common::UtcMicros kStart = 1704153600LL * 1'000'000;  // Tuesday 2024-01-02 00:00 UTC
    static inline testing::WorkerSuiteData* suite_ = nullptr;
    static inline strategies::StrategyCatalog* catalog_ = nullptr;
    std::size_t fds_before_ = 0;
};

// A built-in and a user strategy run, a third job has an undeclared parameter: the failure stays a
// summary, the good run persists where asked and the parameter kinds survive the trip.
TEST_F(BatchRun, FailedJobIsASummaryAndGoodJobsPersist) {
    corvane::testing::TempDir results;
    BacktestJob builtin = job("EmaCross");
    builtin.params = ParamOverrides{{"fast_period", ParamValue{5.0, true}}, {"slow_period", ParamValue{20.0, false}}};
    BacktestJob fractional = job("QuietCross");
    fractional.params = ParamOverrides{{"every", ParamValue{6.0, false}}};
    fractional.run_id = "0123456789ab";
    fractional.results_root = results.path();
    fractional.symbols_spec.reset();  // the catalogue
    BacktestJob undeclared = job("QuietCross");
    undeclared.params = ParamOverrides{{"nope", ParamValue{1.0, true}}};

    std::vector<std::string> reported;
    const auto summaries = run_batch({builtin, fractional, undeclared}, 2,
                                     [&](const BatchJobSummary& s) { reported.push_back(s.run_id); });

    ASSERT_EQ(summaries.size(), 3u);
    std::vector<std::string> returned;
    for (const auto& s : summaries) returned.push_back(s.run_id);
    EXPECT_EQ(reported, returned);  // completion order, as reported

    int ok = 0;
    for (const BatchJobSummary& s : summaries) {
        EXPECT_EQ(s.symbol, "EURUSD");
        if (!s.ok) {
            EXPECT_EQ(s.strategy_name, "QuietCross");
            EXPECT_EQ(s.run_id, "?");
            EXPECT_EQ(s.error, "QuietCross: parámetros desconocidos ['nope'] (declarados: ['every'])");
            EXPECT_FALSE(s.metrics);
            EXPECT_FALSE(s.result_dir);
            continue;
        }
        ++ok;
        EXPECT_FALSE(s.error);
        ASSERT_TRUE(s.metrics);
        EXPECT_GT(s.metrics->at("total_trades").get<int>(), 0);
        if (s.run_id == "0123456789ab") {
            EXPECT_EQ(s.strategy_name, "QuietCross");
            ASSERT_TRUE(s.result_dir);
            EXPECT_EQ(fs::path(*s.result_dir), results.path() / "0123456789ab");
            const common::ojson manifest = load_manifest(*s.result_dir);
            EXPECT_EQ(common::dump_tight(manifest["strategy_params"]), R"({"every":6.0})");
            EXPECT_EQ(load_metrics(*s.result_dir), *s.metrics);
            // The curve the worker wrote while its run went holds the bytes of one saved from the
            // finished run's points.
            const corvane::testing::TempDir here;
            const RunResult in_process =
                run_backtest(*catalog_->find("QuietCross"), *fractional.params, fractional.config, fractional.data_root,
                             std::nullopt, {}, fractional.run_id);
            const fs::path saved = persist(in_process, here.path());
            EXPECT_EQ(common::read_file(fs::path(*s.result_dir) / EQUITY_CURVE_FILE),
                      common::read_file(saved / EQUITY_CURVE_FILE));
        } else {
            EXPECT_EQ(s.strategy_name, "EmaCross");
            EXPECT_TRUE(is_valid_run_id(s.run_id)) << s.run_id;
            EXPECT_FALSE(s.result_dir);
        }
    }
    EXPECT_EQ(ok, 2);
    // Only the job with a results root wrote a folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(results.path()), fs::directory_iterator()), 1);
}

// One worker runs both jobs in turn while the strategy writes protocol-looking lines to fd 1.
TEST_F(BatchRun, StrategyOutputDoesNotReachTheProtocol) {
    BacktestJob first = job("Noisy");
    first.run_id = "aaaaaaaaaaa1";
    BacktestJob second = job("Noisy");
    second.run_id = "aaaaaaaaaaa2";

    WorkerLogCapture log;
    const auto summaries = run_batch({first, second}, 1);

    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].run_id, "aaaaaaaaaaa1");
    EXPECT_EQ(summaries[1].run_id, "aaaaaaaaaaa2");
    for (const auto& s : summaries) EXPECT_TRUE(s.ok) << s.error.value_or("");
    // What it prints goes to the log, not to this process's stderr.
    EXPECT_THAT(log.text(), ::testing::ContainsRegex("proceso de trabajo [0-9]+: .*vela 1\n"));
    EXPECT_THAT(log.text(), HasSubstr(": {\"summary\":{\"run_id\":\"forged\""));
}

// One worker keeps its class and bars between jobs only while they read the same data: jobs that
// change class, range, timeframe or data in between answer what each answers run on its own here.
TEST_F(BatchRun, WorkerKeepsNothingAcrossDataScopes) {
    corvane::testing::TempDir other;
    data::MarketDataStore(other.path()).write_partition("EURUSD", testing::minute_bars(kStart, 2 * 24 * 60));
    BacktestJob two_days = job("QuietCross");
    two_days.config.end = kStart + 2 * kMicrosPerDay - kMicrosPerMinute;
    BacktestJob m15 = job("QuietCross");
    m15.config.timeframe = "M15";
    BacktestJob other_data = job("QuietCross");
    other_data.data_root = other.path();
    BacktestJob every_five = job("QuietCross");
    every_five.params = ParamOverrides{{"every", ParamValue{5.0, false}}};
    const std::vector<BacktestJob> jobs = {job("QuietCross"), two_days,   job("EmaCross"),  m15,
                                           other_data,        every_five, job("QuietCross")};

    const auto summaries = run_batch(jobs, 1);

    ASSERT_EQ(summaries.size(), jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(summaries[i].ok) << summaries[i].error.value_or("");
        const RunResult alone =
            run_backtest(*catalog_->find(jobs[i].strategy_cls.class_name), jobs[i].params.value_or(ParamOverrides{}),
                         jobs[i].config, jobs[i].data_root, jobs[i].symbols_spec);
        EXPECT_EQ(*summaries[i].metrics, to_dict(alone.metrics));
    }
    EXPECT_NE(*summaries[0].metrics, *summaries[1].metrics);
    EXPECT_NE(*summaries[0].metrics, *summaries[4].metrics);
}

// Ids that would name a folder outside the results root, and splits the runner does not know, are
// refused inside the worker as failed jobs; nothing is written.
TEST_F(BatchRun, MalformedJobFieldsFailTheirJobOnly) {
    corvane::testing::TempDir results;
    BacktestJob escape = job("QuietCross");
    escape.run_id = "../../escape";
    escape.results_root = results.path() / "runs";
    BacktestJob bad_split = job("QuietCross");
    bad_split.split = "todo";
    bad_split.results_root = results.path() / "runs";

    const auto summaries = run_batch({escape, bad_split});

    ASSERT_EQ(summaries.size(), 2u);
    for (const auto& s : summaries) {
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.run_id, "?");
    }
    const std::string errors = *summaries[0].error + " | " + *summaries[1].error;
    EXPECT_THAT(errors, HasSubstr("run_id no válido: '../../escape'"));
    EXPECT_THAT(errors, HasSubstr("split no válido: 'todo'"));
    EXPECT_TRUE(fs::is_empty(results.path()));
}

// A worker that dies in the middle of a job ends the batch with an error naming the job; the other
// worker, still busy, is stopped and every process reaped (checked in TearDown). Workers forked
// by the worker program's fork server are reaped, and their endings read, like started ones.
TEST_F(BatchRun, WorkerLostMidJobEndsTheBatch) {
    struct Case {
        const char* strategy;
        const char* ending;
    };
    const fs::path program = default_worker_executable(CORVANE_APP_EXECUTABLE);
    for (const fs::path& executable : {fs::path(CORVANE_APP_EXECUTABLE), program}) {
        set_worker_executable(executable);
        for (const Case& c : {Case{"Killer", "lo terminó la señal 9."}, Case{"Quitter", "salió con código 3."}}) {
            SCOPED_TRACE(executable.filename().string() + " " + c.strategy);
            BacktestJob dying = job(c.strategy);
            dying.run_id = "dead00000000";
            const std::vector<BacktestJob> jobs = {dying, job("QuietCross"), job("QuietCross")};
            std::vector<BatchJobSummary> done;

            const std::string error = corvane::testing::error_of<BatchError>(
                [&] { run_batch(jobs, 2, [&](const BatchJobSummary& s) { done.push_back(s); }); });

            EXPECT_EQ(error, std::string("El proceso de trabajo murió durante el backtest de ") + c.strategy +
                                 " (dead00000000): " + c.ending);
            for (const auto& s : done) EXPECT_EQ(s.strategy_name, "QuietCross");
            EXPECT_TRUE(testing::no_children_left());
        }
    }
    set_worker_executable(CORVANE_APP_EXECUTABLE);
}

// Kept workers take the next batches: no process starts again, even for a batch that wants fewer,
// and each answer is that of a fresh worker. A batch that fails ends them all; the next starts its
// own, and the last ones leave when the keeper goes (TearDown finds no child).
TEST_F(BatchRun, KeptWorkersServeTheNextBatches) {
    std::vector<BacktestJob> jobs;
    for (const double every : {3.0, 5.0, 7.0, 12.0}) {
        BacktestJob j = job("PidCross");
        j.params = ParamOverrides{{"every", ParamValue{every, false}}};
        j.run_id = "00000000000" + std::to_string(static_cast<int>(every) % 10);
        jobs.push_back(std::move(j));
    }
    const auto fresh = metrics_by_run(run_batch(jobs, 2));
    ASSERT_EQ(fresh.size(), jobs.size());
    EXPECT_NE(fresh.at("000000000003"), fresh.at("000000000005"));

    {
        BatchWorkers kept;
        const std::uint64_t before = batch_workers_started();
        EXPECT_EQ(metrics_by_run(run_batch(jobs, 2, {}, &kept)), fresh);
        EXPECT_EQ(kept.size(), 2u);
        const std::vector<pid_t> started = kept.pids();
        EXPECT_EQ(started.size(), 2u);
        EXPECT_EQ(batch_workers_started() - before, 2u);

        EXPECT_EQ(metrics_by_run(run_batch(jobs, 2, {}, &kept)), fresh);
        EXPECT_EQ(metrics_by_run(run_batch({jobs[1]}, 1, {}, &kept)),
                  (std::map<std::string, ojson>{*fresh.find(jobs[1].run_id.value())}));
        EXPECT_EQ(kept.pids(), started);
        EXPECT_EQ(batch_workers_started() - before, 2u);

        BacktestJob dying = job("Killer");
        dying.run_id = "dead00000000";
        EXPECT_THAT(corvane::testing::error_of<BatchError>([&] {
                        run_batch({dying, jobs[0]}, 2, {}, &kept);
                    }),
                    HasSubstr("murió durante el backtest de Killer"));
        EXPECT_EQ(kept.size(), 0u);
        EXPECT_TRUE(testing::no_children_left());

        EXPECT_EQ(metrics_by_run(run_batch(jobs, 2, {}, &kept)), fresh);
        EXPECT_EQ(kept.size(), 2u);
        const std::vector<pid_t> restarted = kept.pids();
        EXPECT_EQ(restarted.size(), 2u);
        for (const pid_t pid : restarted) EXPECT_EQ(std::count(started.begin(), started.end(), pid), 0) << pid;
    }
}

// A parked worker serves a later caller of the same class at the same version as a fresh one
// would: the bars changed while it waited, and its answer is that of the new bars, from the same
// process. Once the strategy's text changed, its interpreter holds code that is no longer the
// class's: the next caller starts a fresh worker and gets the new text's answer. Workers beyond
// the keeper's limit end at once.
TEST_F(BatchRun, ParkedWorkersForgetAndServeTheNextCallerOfTheSameCodeOnly) {
    const corvane::testing::TempDir scratch;
    const fs::path data = scratch.path() / "data";
    data::MarketDataStore(data).write_partition("EURUSD", testing::minute_bars(kStart, 2 * 24 * 60));
    const fs::path module = user_dir() / "shifting.py";
    std::ofstream(module) << testing::declared_stepping_strategy("Shifting", "Param(12)");
    BacktestJob shifting = job("QuietCross");
    shifting.strategy_cls.module_path.replace(shifting.strategy_cls.module_path.rfind('.') + 1,
                                              fs::path::string_type::npos, "shifting");
    shifting.strategy_cls.class_name = "Shifting";
    shifting.data_root = data;
    const StrategyClassPtr cls = strategies::load_strategy_class(shifting.strategy_cls);
    const auto fresh_metrics = [&] {
        return to_dict(run_backtest(*strategies::load_strategy_class(shifting.strategy_cls), ParamOverrides{},
                                    shifting.config, data, shifting.symbols_spec)
                           .metrics);
    };

    IdleBatchWorkers idle(1, std::chrono::minutes(5));
    std::vector<BatchJobSummary> before;
    std::vector<pid_t> started;
    {
        BatchWorkers first;
        first.share_bars(*cls);
        before = run_batch({shifting, shifting}, 2, {}, &first);
        for (const auto& s : before) ASSERT_TRUE(s.ok) << s.error.value_or("");
        EXPECT_EQ(first.size(), 2u);
        started = first.pids();
        idle.park(first);
        EXPECT_EQ(first.size(), 0u);
        EXPECT_EQ(idle.size(), 1u);
    }

    data::MarketDataStore(data).write_partition("EURUSD", testing::minute_bars(kStart, 3 * 24 * 60));
    {
        BatchWorkers second;
        second.share_bars(*cls);
        idle.lend(second);
        EXPECT_EQ(second.size(), 1u);
        EXPECT_EQ(idle.size(), 0u);
        const std::uint64_t workers_before = batch_workers_started();
        const auto after = run_batch({shifting}, 1, {}, &second);
        ASSERT_EQ(after.size(), 1u);
        ASSERT_TRUE(after[0].ok) << after[0].error.value_or("");
        EXPECT_EQ(batch_workers_started(), workers_before);
        const std::vector<pid_t> served = second.pids();
        ASSERT_EQ(served.size(), 1u);
        EXPECT_EQ(std::count(started.begin(), started.end(), served[0]), 1);
        EXPECT_EQ(*after[0].metrics, fresh_metrics());
        EXPECT_NE(*after[0].metrics, *before[0].metrics);
        idle.park(second);
        EXPECT_EQ(idle.size(), 1u);
    }

    std::ofstream(module, std::ios::trunc) << testing::declared_stepping_strategy("Shifting", "Param(5)");
    BatchWorkers third;
    third.share_bars(*cls);
    idle.lend(third);
    EXPECT_EQ(third.size(), 0u);
    const std::uint64_t workers_before = batch_workers_started();
    const auto changed = run_batch({shifting}, 1, {}, &third);
    ASSERT_EQ(changed.size(), 1u);
    ASSERT_TRUE(changed[0].ok) << changed[0].error.value_or("");
    EXPECT_EQ(batch_workers_started(), workers_before + 1);
    const std::vector<pid_t> served = third.pids();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(std::count(started.begin(), started.end(), served[0]), 0);
    EXPECT_EQ(*changed[0].metrics, fresh_metrics());
    fs::remove(module);
}

// Workers are parked only for the code they ran: after jobs of a class whose bars they did not
// share, of two classes, or of a user file that changed during the batch, they end at the park.
TEST_F(BatchRun, WorkersThatRanOtherCodeThanTheirBatchsClassAreNeverParked) {
    const fs::path module = user_dir() / "shifting.py";
    std::ofstream(module) << testing::declared_stepping_strategy("Shifting", "Param(12)");
    BacktestJob shifting = job("QuietCross");
    shifting.strategy_cls.module_path.replace(shifting.strategy_cls.module_path.rfind('.') + 1,
                                              fs::path::string_type::npos, "shifting");
    shifting.strategy_cls.class_name = "Shifting";
    const StrategyClassPtr quiet = catalog_->find("QuietCross");
    const StrategyClassPtr user = strategies::load_strategy_class(shifting.strategy_cls);
    enum class Ran { unnamed, two_classes, file_changed };
    for (const Ran ran : {Ran::unnamed, Ran::two_classes, Ran::file_changed}) {
        SCOPED_TRACE(static_cast<int>(ran));
        IdleBatchWorkers idle(2, std::chrono::minutes(5));
        BatchWorkers kept;
        if (ran != Ran::unnamed) kept.share_bars(ran == Ran::two_classes ? *quiet : *user);
        std::vector<BacktestJob> jobs = {ran == Ran::file_changed ? shifting : job("QuietCross")};
        if (ran == Ran::two_classes) jobs.push_back(job("PidCross"));
        for (const auto& s : run_batch(jobs, 1, {}, &kept)) ASSERT_TRUE(s.ok) << s.error.value_or("");
        if (ran == Ran::file_changed) {
            std::ofstream(module, std::ios::trunc) << testing::declared_stepping_strategy("Shifting", "Param(5)");
        }
        idle.park(kept);
        EXPECT_EQ(idle.size(), 0u);
        EXPECT_TRUE(testing::no_children_left());
    }
    fs::remove(module);
}

// A job's bars file is what its worker runs on, not the store; a file that does not hold what
// the job says of it (its size) is left aside and the worker reads the store as before.
TEST_F(BatchRun, AJobRunsOnItsBarsFileAndOnTheStoreWhenTheFileDoesNotHold) {
    const corvane::testing::TempDir scratch;
    const fs::path other = scratch.path() / "other";
    data::BarColumns shifted = testing::minute_bars(kStart, 2 * 24 * 60);
    for (double& v : shifted.close_bid) v += 0.0004;
    data::MarketDataStore(other).write_partition("EURUSD", shifted);
    const BacktestJob base = job("QuietCross");
    SharedBars bars;
    simulation_bars(*data::shared_store(other), "EURUSD", base.config.start, base.config.end, base.config.mode, "M5", 0,
                    &bars);
    const fs::path file = scratch.path() / "bars.bin";
    const std::uint64_t bytes = write_shared_bars_file(bars, file);

    BacktestJob from_file = base;
    from_file.bars_file = SharedBarsFile{file, bytes};
    BacktestJob wrong_size = base;
    wrong_size.bars_file = SharedBarsFile{file, bytes + 8};
    const auto summaries = run_batch({from_file, wrong_size}, 1);

    ASSERT_EQ(summaries.size(), 2u);
    for (const auto& s : summaries) ASSERT_TRUE(s.ok) << s.error.value_or("");
    const StrategyClassPtr cls = catalog_->find("QuietCross");
    const RunResult on_other = run_backtest(*cls, {}, base.config, other, base.symbols_spec);
    const RunResult on_store = run_backtest(*cls, {}, base.config, base.data_root, base.symbols_spec);
    EXPECT_EQ(*summaries[0].metrics, to_dict(on_other.metrics));
    EXPECT_EQ(*summaries[1].metrics, to_dict(on_store.metrics));
    EXPECT_NE(*summaries[0].metrics, *summaries[1].metrics);
}

// The temporary folder of this process's hand-outs while it lives: TMPDIR points elsewhere.
class PrivateTemp {
public:
    // Every file under the hand-outs' folder, relative to it.
    std::vector<std::string> hand_out_files() const {
        std::vector<std::string> out;
        const fs::path parent = dir_.path() / "corvane-bars";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(parent, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            out.push_back(fs::relative(it->path(), parent).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    corvane::testing::TempDir dir_;
    const corvane::testing::ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};
};

// A sweep whose workers share their bars: this process reads them once into a file of its own
// scratch folder, a worker started later in the sweep runs on that file (not on the store, which
// changed meanwhile), another range is another file (the last one removed), and the folder goes
// with the workers, also after a failed batch. The next sweep reads the current bars again.
TEST_F(BatchRun, ASweepsWorkersRunOnBarsReadOnceHereAndTheFileGoesWithThem) {
    const PrivateTemp temp;
    const corvane::testing::TempDir scratch;
    const fs::path data = scratch.path() / "data";
    data::MarketDataStore(data).write_partition("EURUSD", testing::minute_bars(kStart, 3 * 24 * 60));
    const StrategyClassPtr cls = catalog_->find("QuietCross");
    const std::vector<BacktestJob> jobs = quiet_jobs(data, {3.0, 5.0, 7.0, 12.0});
    const auto before = metrics_on_store(jobs);
    {
        BatchWorkers kept;
        kept.share_bars(*cls);
        EXPECT_EQ(metrics_by_run(run_batch(jobs, 2, {}, &kept)), before);
        const std::vector<std::string> first = temp.hand_out_files();
        ASSERT_EQ(first.size(), 3u);  // the folder, its file and the folder's lock beside it
        EXPECT_TRUE(first[0].starts_with("sweep-") && first[1] == first[0] + ".lock" &&
                    first[2] == first[0] + "/bars-1.bin")
            << first[0] << " " << first[1] << " " << first[2];

        data::MarketDataStore(data).write_partition("EURUSD", every_second_bid_lower(3 * 24 * 60));
        // The third worker starts now and finds its bars in the file.
        EXPECT_EQ(metrics_by_run(run_batch(jobs, 3, {}, &kept)), before);
        EXPECT_EQ(kept.size(), 3u);
        EXPECT_EQ(temp.hand_out_files(), first);

        std::vector<BacktestJob> shorter = jobs;
        for (BacktestJob& j : shorter) j.config.end -= kMicrosPerDay;
        EXPECT_EQ(metrics_by_run(run_batch(shorter, 3, {}, &kept)), metrics_on_store(shorter));
        const std::vector<std::string> second = temp.hand_out_files();
        ASSERT_EQ(second.size(), 3u);
        EXPECT_EQ(second[2], first[0] + "/bars-2.bin");
    }
    EXPECT_TRUE(temp.hand_out_files().empty());

    // The next sweep: the current bars, again through a file.
    const auto after = metrics_on_store(jobs);
    EXPECT_TRUE(after != before);
    {
        BatchWorkers kept;
        kept.share_bars(*cls);
        EXPECT_EQ(metrics_by_run(run_batch(jobs, 2, {}, &kept)), after);
        BacktestJob dying = job("Killer");
        dying.data_root = data;
        dying.run_id = "dead00000000";
        kept.share_bars(*catalog_->find("Killer"));
        EXPECT_THROW(run_batch({dying, jobs[0]}, 2, {}, &kept), BatchError);
        EXPECT_FALSE(temp.hand_out_files().empty());
    }
    EXPECT_TRUE(temp.hand_out_files().empty());
}

// An optimisation that parks its workers leaves its bars file with them: the next one over the
// same bars runs on it without reading the store, until the symbol's stored files change; the
// file goes when the parked workers do.
TEST_F(BatchRun, AParkedSweepsBarsFileServesTheNextSweepUntilTheStoreChanges) {
    const PrivateTemp temp;
    const corvane::testing::TempDir scratch;
    const fs::path data = scratch.path() / "data";
    data::MarketDataStore(data).write_partition("EURUSD", testing::minute_bars(kStart, 3 * 24 * 60));
    const StrategyClassPtr cls = catalog_->find("QuietCross");
    const std::vector<BacktestJob> jobs = quiet_jobs(data, {3.0, 7.0});
    IdleBatchWorkers idle(2, std::chrono::minutes(5));
    const auto sweep = [&] {
        BatchWorkers kept;
        kept.share_bars(*cls);
        idle.lend(kept);
        auto metrics = metrics_by_run(run_batch(jobs, 2, {}, &kept));
        idle.park(kept);
        return metrics;
    };

    const auto before = metrics_on_store(jobs);
    EXPECT_EQ(sweep(), before);
    const std::vector<std::string> first = temp.hand_out_files();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2], first[0] + "/bars-1.bin");
    EXPECT_EQ(sweep(), before);
    EXPECT_EQ(temp.hand_out_files(), first);

    data::MarketDataStore(data).write_partition("EURUSD", every_second_bid_lower(3 * 24 * 60));
    const auto after = metrics_on_store(jobs);
    ASSERT_NE(after, before);
    EXPECT_EQ(sweep(), after);
    const std::vector<std::string> second = temp.hand_out_files();
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[2], first[0] + "/bars-2.bin");

    idle.release();
    EXPECT_TRUE(temp.hand_out_files().empty());
    EXPECT_TRUE(testing::no_children_left());
}

// Parked workers end by themselves once their linger has passed, with their keeper at once, and
// when a caller wants another program as worker than the one they run.
TEST_F(BatchRun, ParkedWorkersEndAfterTheirLingerWithTheKeeperOrForAnotherProgram) {
    enum class End { linger, keeper, program };
    for (const End end : {End::linger, End::keeper, End::program}) {
        SCOPED_TRACE(static_cast<int>(end));
        std::optional<IdleBatchWorkers> idle(
            std::in_place, 4, end == End::linger ? std::chrono::milliseconds(50) : std::chrono::minutes(5));
        BatchWorkers kept;
        kept.share_bars(*catalog_->find("QuietCross"));
        run_batch({job("QuietCross"), job("QuietCross")}, 2, {}, &kept);
        idle->park(kept);
        if (end == End::linger) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!testing::no_children_left() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(idle->size(), 0u);
        } else {
            EXPECT_EQ(idle->size(), 2u);
            EXPECT_FALSE(testing::no_children_left());
        }
        if (end == End::keeper) idle.reset();
        if (end == End::program) {
            set_worker_executable("/bin/true");
            BatchWorkers other;
            idle->lend(other);
            set_worker_executable(CORVANE_APP_EXECUTABLE);
            EXPECT_EQ(other.size(), 0u);
            EXPECT_EQ(idle->size(), 0u);
        }
        EXPECT_TRUE(testing::no_children_left());
    }
}

// A parked worker whose parent dies without a word (SIGKILL) leaves by itself.
TEST_F(BatchRun, ParkedWorkerLeavesWhenItsParentDies) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto list_of = [](pid_t parent) {
        return fs::temp_directory_path() / ("corvane-parked-workers-" + std::to_string(parent));
    };
    const fs::path listed = list_of(::getpid());
    EXPECT_EXIT(
        {
            IdleBatchWorkers idle(2, std::chrono::minutes(5));
            BatchWorkers kept;
            kept.share_bars(*catalog_->find("QuietCross"));
            run_batch({job("QuietCross"), job("QuietCross")}, 2, {}, &kept);
            idle.park(kept);
            {
                // Children of any thread: spawned workers are the children of the thread that starts them.
                std::ofstream list(list_of(::getppid()));
                for (const auto& task : fs::directory_iterator("/proc/self/task")) {
                    std::ifstream children(task.path() / "children");
                    for (long pid = 0; children >> pid;) list << pid << ' ';
                }
            }
            // The re-run suite's own data would outlive this process.
            std::error_code ec;
            fs::remove_all(suite_->root(), ec);
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    std::vector<long> workers;
    {
        std::ifstream in(listed);
        for (long pid = 0; in >> pid;) workers.push_back(pid);
    }
    fs::remove(listed);
    ASSERT_EQ(workers.size(), 2u);
    // Gone, or a zombie of whichever process adopted it.
    const auto gone = [](long pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        return !stat || close == std::string::npos || text.compare(close, 3, ") Z") == 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::all_of(workers.begin(), workers.end(), gone) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const long pid : workers) EXPECT_TRUE(gone(pid)) << pid;
}

// The worker program beside the application, which loads none of the window's libraries, answers
// every job as the application binary started as worker does.
TEST_F(BatchRun, WorkerProgramAnswersAsTheApplication) {
    const fs::path program = default_worker_executable(CORVANE_APP_EXECUTABLE);
    ASSERT_EQ(program.filename(), WORKER_PROGRAM_NAME);
    BacktestJob every_five = job("QuietCross");
    every_five.params = ParamOverrides{{"every", ParamValue{5.0, false}}};
    BacktestJob unknown = job("QuietCross");
    unknown.strategy_cls.class_name = "NoExiste";
    std::vector<BacktestJob> jobs = {job("QuietCross"), every_five, job("EmaCross"), unknown};
    for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i].run_id = "bbbbbbbbbbb" + std::to_string(i);

    const auto from_app = run_batch(jobs, 1);
    set_worker_executable(program);
    // Started as its own program, then forked by its fork server (the default), on several workers.
    set_worker_fork_server_enabled(false);
    const auto from_program = run_batch(jobs, 1);
    set_worker_fork_server_enabled(true);
    const auto from_forks = run_batch(jobs, 3);
    set_worker_executable(CORVANE_APP_EXECUTABLE);

    ASSERT_EQ(from_program.size(), jobs.size());
    ASSERT_EQ(from_forks.size(), jobs.size());
    std::map<std::string, ojson> forked_by_run;
    for (const auto& s : from_forks) forked_by_run[s.run_id == "?" ? s.strategy_name : s.run_id] = to_dict(s);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(to_dict(from_program[i]), to_dict(from_app[i]));
        const std::string key = from_app[i].run_id == "?" ? from_app[i].strategy_name : from_app[i].run_id;
        EXPECT_EQ(forked_by_run[key], to_dict(from_app[i]));
    }
    EXPECT_TRUE(from_program[0].ok) << from_program[0].error.value_or("");
    EXPECT_FALSE(from_program[3].ok);
}

// The fork server answers each request with a worker of its own, adopted by this process (which
// adopts nothing once the answers are in), that holds only its own channel and its own stderr:
// one killed is seen at once as the end of its channel while the others still serve. The
// application binary, whose libraries start threads, gets no server.
TEST_F(BatchRun, ForkServerWorkersAreOurChildrenWithOneChannelEach) {
    const fs::path program = default_worker_executable(CORVANE_APP_EXECUTABLE);
    EXPECT_EQ(detail::worker_fork_server(CORVANE_APP_EXECUTABLE), nullptr);
    std::vector<workers::ChannelEnds> channels;
    std::vector<pid_t> pids;
    std::vector<std::unique_ptr<workers::WorkerStderr>> stderrs;
    std::vector<std::string> stderr_pipes;
    std::vector<std::string> channel_sockets;
    {
        const std::shared_ptr<detail::WorkerForkServer> server = detail::worker_fork_server(program);
        ASSERT_NE(server, nullptr);
        std::vector<std::uint64_t> tickets;
        for (int i = 0; i < 3; ++i) {
            channels.push_back(workers::make_channel());
            stderrs.push_back(std::make_unique<workers::WorkerStderr>("proceso de trabajo"));
            stderr_pipes.push_back(fd_target(::getpid(), stderrs.back()->child_end()));
            channel_sockets.push_back(fd_target(::getpid(), channels.back().child_end));
            const auto ticket = server->request_worker(channels.back().child_end, stderrs.back()->child_end());
            ::close(channels.back().child_end);
            stderrs.back()->start();
            ASSERT_TRUE(ticket);
            tickets.push_back(*ticket);
        }
        for (const std::uint64_t ticket : tickets) {
            const std::optional<pid_t> pid = server->worker_pid(ticket, true);
            ASSERT_TRUE(pid);
            ASSERT_GT(*pid, 0);
            pids.push_back(*pid);
        }
        // Orphans are adopted only while a fork is awaited.
        int adopting = -1;
        ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &adopting), 0);
        EXPECT_EQ(adopting, 0);
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const pid_t pid = pids[i];
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, name, state;
        long parent = 0;
        stat >> pid_text >> name >> state >> parent;
        EXPECT_EQ(parent, ::getpid()) << pid;
        // From the moment its pid is known, whether or not it has run since: only its own ends.
        EXPECT_EQ(fd_target(pid, STDERR_FILENO), stderr_pipes[i]) << pid;
        for (const int fd : fds_of(pid)) {
            EXPECT_THAT(fd_target(pid, fd), ::testing::AnyOf("/dev/null", stderr_pipes[i], channel_sockets[i]))
                << pid << " fd " << fd;
        }
        // Once it serves, its stdin and stdout were set aside as its channel; stdout then shows stderr.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fd_target(pid, STDIN_FILENO) != "/dev/null" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(fd_target(pid, STDIN_FILENO), "/dev/null") << pid;
        EXPECT_EQ(fd_target(pid, STDOUT_FILENO), stderr_pipes[i]) << pid;
        for (const int fd : fds_of(pid)) {
            EXPECT_THAT(fd_target(pid, fd), ::testing::AnyOf("/dev/null", stderr_pipes[i], channel_sockets[i]))
                << pid << " fd " << fd;
        }
        // A session and group of its own, tied to this process.
        const auto [session, tty] = session_and_tty(pid);
        EXPECT_EQ(session, pid);
        EXPECT_EQ(tty, 0);
    }

    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    pollfd ended{channels[0].parent_end, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 5000), 1);
    char byte = 0;
    EXPECT_EQ(::recv(channels[0].parent_end, &byte, 1, 0), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pids[0], &status, 0), pids[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The others still answer a job, and leave when their channel closes.
    BacktestJob quiet = job("QuietCross");
    quiet.run_id = "cccccccccccc";
    const std::string message = common::dump_tight(ojson{{"job", to_dict(quiet)}}) + "\n";
    for (std::size_t i = 1; i < channels.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(::write(channels[i].parent_end, message.data(), message.size()),
                  static_cast<ssize_t>(message.size()));
        // The lines about the run's hooks and progress come first; the summary ends the job.
        std::string answer;
        char buffer[4096];
        while (answer.find("{\"summary\"") == std::string::npos ||
               answer.find('\n', answer.find("{\"summary\"")) == std::string::npos) {
            const ssize_t n = ::read(channels[i].parent_end, buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        answer.erase(0, answer.find("{\"summary\""));
        EXPECT_TRUE(ojson::parse(answer.substr(0, answer.find('\n')))["summary"]["ok"].get<bool>()) << answer;
        ::close(channels[i].parent_end);
        ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::close(channels[0].parent_end);
}

// A started worker holds its channel, its stderr and the descriptor given for fd 3, nothing else of
// ours (close-on-exec or not), and runs in a session of its own without a controlling terminal.
TEST_F(BatchRun, StartedWorkerHoldsOnlyWhatItIsGiven) {
    corvane::testing::TempDir dir;
    const fs::path sleeper = dir.path() / "sleeper";
    std::ofstream(sleeper) << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(sleeper, fs::perms::owner_all);
    const int inheritable = ::open("/dev/null", O_RDONLY);
    const int close_on_exec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int on_3 = ::fcntl(close_on_exec, F_DUPFD_CLOEXEC, 4);
    ASSERT_GE(inheritable, 0);
    ASSERT_GE(on_3, 0);
    for (const int fd_on_3 : {-1, on_3}) {
        SCOPED_TRACE(fd_on_3);
        const workers::ChannelEnds ends = workers::make_channel();
        workers::WorkerStderr stderr_log("proceso de trabajo");
        const std::string stderr_pipe = fd_target(::getpid(), stderr_log.child_end());
        workers::ChildProcess child = spawn_as_worker(sleeper, ends.child_end, stderr_log.child_end(), fd_on_3);
        const pid_t pid = child.pid();
        ::close(ends.child_end);
        stderr_log.start();
        // Once the shell has become the program it runs and that program sleeps: the loader opens
        // its libraries on the lowest free descriptors for a moment before.
        std::string name;
        long call = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((name != "sleep" || (call != SYS_clock_nanosleep && call != SYS_nanosleep)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream(std::string("/proc/") + std::to_string(pid) + "/comm") >> name;
            std::ifstream(std::string("/proc/") + std::to_string(pid) + "/syscall") >> call;
        }
        EXPECT_EQ(name, "sleep");
        EXPECT_EQ(fds_of(pid), fd_on_3 < 0 ? (std::set<int>{0, 1, 2}) : (std::set<int>{0, 1, 2, 3}));
        EXPECT_EQ(fd_target(pid, STDERR_FILENO), stderr_pipe);
        const auto [session, tty] = session_and_tty(pid);
        EXPECT_EQ(session, pid);
        EXPECT_NE(session, ::getsid(0));
        EXPECT_EQ(tty, 0);
        child.kill();
        EXPECT_EQ(child.status().signal(), SIGKILL);
        ::close(ends.parent_end);
    }
    for (const int fd : {inheritable, close_on_exec, on_3}) ::close(fd);

    // Started by a process with a controlling terminal, it still has none: from a child of this
    // test that leads a session of its own on a pseudo-terminal.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t leader = ::fork();
    if (leader == 0) {
        int master = -1, terminal = -1;
        const workers::ChannelEnds ends = workers::make_channel();
        if (::setsid() < 0 || ::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0 ||
            ::ioctl(terminal, TIOCSCTTY, 0) != 0) {
            ::_exit(1);
        }
        workers::ChildProcess child = spawn_as_worker(sleeper, ends.child_end, -1);
        const pid_t pid = child.pid();
        std::string name;
        for (int i = 0; i < 1000 && name != "sleep"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::ifstream(std::string("/proc/") + std::to_string(pid) + "/comm") >> name;
        }
        const auto [own_session, own_tty] = session_and_tty(::getpid());
        const auto [session, tty] = session_and_tty(pid);
        const std::string text = std::to_string(own_session) + " " + std::to_string(own_tty) + " " +
                                 std::to_string(session) + " " + std::to_string(tty);
        child.kill();
        ::_exit(workers::write_all(report[1], text) ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    long leader_session = 0, leader_tty = 0, session = 0, tty = -1;
    std::istringstream(text) >> leader_session >> leader_tty >> session >> tty;
    EXPECT_EQ(leader_session, leader) << text;
    EXPECT_NE(leader_tty, 0) << text;
    EXPECT_NE(session, leader_session) << text;
    EXPECT_EQ(tty, 0) << text;
}

// A worker writing to its stderr without end neither blocks nor fills the log: at most its share
// is logged, the rest is noted once as dropped, and the reading leaves no thread or descriptor.
TEST_F(BatchRun, WorkerStderrFloodIsCappedAndNeverBlocks) {
    corvane::testing::TempDir dir;
    const fs::path flood = dir.path() / "flood";
    // Sixteen megabytes of lines, then a last one.
    std::ofstream(flood) << "#!/bin/sh\nyes 'linea de prueba' | head -c 16777216 >&2\necho ultima >&2\n";
    fs::permissions(flood, fs::perms::owner_all);
    const auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    const std::size_t threads_before = threads();
    WorkerLogCapture log;
    {
        const workers::ChannelEnds ends = workers::make_channel();
        workers::WorkerStderr stderr_log("proceso de trabajo");
        workers::ChildProcess child = spawn_as_worker(flood, ends.child_end, stderr_log.child_end());
        ::close(ends.child_end);
        stderr_log.start();
        stderr_log.set_pid(child.pid());
        const bool ended = child.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        EXPECT_TRUE(ended) << "the worker blocked on its stderr";
        child.kill();
        EXPECT_TRUE(child.status().exited() && child.status().code() == 0) << child.status().raw;
        ::close(ends.parent_end);
    }
    const std::string text = log.text();
    std::size_t lines = 0;
    std::size_t notes = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(": linea de prueba") != std::string::npos) ++lines;
        if (line.find("el resto de su salida de error se descarta (pasa de 65536 bytes).") != std::string::npos)
            ++notes;
    }
    const std::size_t line_bytes = sizeof("linea de prueba");  // with its line end
    EXPECT_LE(lines * line_bytes, workers::WORKER_STDERR_LOG_LIMIT + line_bytes);
    EXPECT_GE(lines * line_bytes, workers::WORKER_STDERR_LOG_LIMIT - line_bytes);
    EXPECT_EQ(notes, 1u);
    EXPECT_THAT(text, Not(HasSubstr("ultima")));
    EXPECT_EQ(threads(), threads_before);
}

// A fork server that never answers is ended once its answer is overdue: the worker asked of it
// counts as not forked, and nothing waits past the limit.
TEST_F(BatchRun, SilentForkServerIsEndedOnceItsAnswerIsOverdue) {
    corvane::testing::TempDir dir;
    const fs::path silent = dir.path() / "silent";
    std::ofstream(silent) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(silent, fs::perms::owner_all);
    // One that answers digits without end is ended as soon as its answer is too long for a pid,
    // long before its limit, and what it sends is not kept.
    const fs::path babbling = dir.path() / "babbling";
    std::ofstream(babbling) << "#!/bin/sh\nexec tr '\\0' 1 < /dev/zero\n";
    fs::permissions(babbling, fs::perms::owner_all);
    // Waiting for the answer, as a kill does, and polling for it, as the batch's loop does.
    for (const auto& [program, wait, limit] : {std::tuple{silent, true, 300}, std::tuple{silent, false, 300},
                                               std::tuple{babbling, true, 60000}, std::tuple{babbling, false, 60000}}) {
        SCOPED_TRACE(program.filename().string() + (wait ? " waiting" : " polling"));
        detail::WorkerForkServer server(program, "stand-in", std::chrono::milliseconds(limit));
        const workers::ChannelEnds ends = workers::make_channel();
        const std::optional<std::uint64_t> ticket = server.request_worker(ends.child_end);
        ::close(ends.child_end);
        ASSERT_TRUE(ticket);
        if (program == silent) EXPECT_EQ(server.worker_pid(*ticket, false), std::nullopt);

        const auto asked = std::chrono::steady_clock::now();
        std::optional<pid_t> pid;
        while (!(pid = server.worker_pid(*ticket, wait)) &&
               std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(pid, pid_t{-1});
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
        EXPECT_TRUE(server.gone());
        EXPECT_FALSE(server.request_worker(ends.parent_end));
        int adopting = -1;
        ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &adopting), 0);
        EXPECT_EQ(adopting, 0);
        ::close(ends.parent_end);
    }
}

// The program beside the binary when it is an executable file; the binary itself otherwise.
TEST(BatchWorkerProgram, FoundBesideTheBinaryWhenExecutable) {
    struct Case {
        const char* name;
        int beside;  // 0 none, 1 executable file, 2 file without execute permission, 3 folder
        bool found;
    };
    for (const Case& c : {Case{"none", 0, false}, Case{"executable", 1, true}, Case{"not executable", 2, false},
                          Case{"folder", 3, false}}) {
        SCOPED_TRACE(c.name);
        corvane::testing::TempDir dir;
        const fs::path self = dir.path() / "corvane_backtester";
        std::ofstream(self) << "x";
        const fs::path beside = dir.path() / std::string(WORKER_PROGRAM_NAME);
        if (c.beside == 3) fs::create_directory(beside);
        if (c.beside == 1 || c.beside == 2) std::ofstream(beside) << "x";
        if (c.beside == 1) fs::permissions(beside, fs::perms::owner_all);
        if (c.beside == 2) fs::permissions(beside, fs::perms::owner_read | fs::perms::owner_write);

        EXPECT_EQ(default_worker_executable(self), c.found ? beside : self);
    }
}

TEST(BatchReference, ClassBuiltInMemoryCannotBeSent) {
    EXPECT_EQ(corvane::testing::error_of<InvalidArgumentError>([] { reference_of(InMemoryClass()); }),
              "La estrategia Visual1 se construyó en memoria y no puede enviarse a un proceso de trabajo.");
}

}  // namespace
}  // namespace corvane::engine
