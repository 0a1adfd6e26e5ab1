// A user strategy's own failure, through the served application with its real confined workers:
// the run's error is the failure's message followed by where the user's file raised it, and the
// log holds the whole traceback under the run's id, for a backtest and for every run of a sweep.
#include <gtest/gtest.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/backtests/optimizer_manager.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::TempDir;

namespace {

// The range is exactly the three days that SetUp seeds: the first bar is at 00:00 on the 8th and
// the last at 23:59 on the 10th.
constexpr const char* kFailStart = "2024-01-08T00:00:00+00:00";
constexpr const char* kFailEnd = "2024-01-10T23:59:00+00:00";
constexpr const char* kFile = "mis_fallos.py";

// Each class fails in every run, whatever its parameter: a sweep of it has two failed runs.
constexpr const char* kFailingSource = R"PY(from corvane_backtester.engine.strategy import Param, Strategy


def ratio(a, b):
    return a / b


class TypoMethod(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"
    lote = Param(1, min=1, max=2, step=1)

    def on_bar(self, bar):
        if len(self.data) >= 3:
            self.buyy(lots=0.1 * self.lote)


class DivideEnInit(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"
    lote = Param(1, min=1, max=2, step=1)

    def init(self):
        self.escala = float(self.lote) / len(self.data)

    def on_bar(self, bar):
        pass


class Bucle(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        while len(self.data) >= 3:
            pass


class FallaEnAyudante(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"
    lote = Param(1, min=1, max=2, step=1)

    def on_bar(self, bar):
        if len(self.data) >= 3:
            self.r = ratio(bar.close_bid, len(self.data) - 3)
)PY";

// The 1-based line of the source that holds `text`.
int line_of(const std::string& text) {
    std::istringstream in(kFailingSource);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // The first match wins, so a text passed here must occur once in the source, or an earlier
        // line would be named.
        if (line.find(text) != std::string::npos) return number;
    }
    // ADD_FAILURE lets the function go on and return a value; a fatal assertion cannot be used in
    // a function that returns int.
    ADD_FAILURE() << "no line holds " << text;
    return 0;
}

// One failing class with what its run must report. Both texts take their line numbers from the
// source itself, so the Python above can be edited without touching them.
struct Case {
    const char* strategy;
    std::string error;      // the run's error
    std::string innermost;  // the traceback's line of the frame that raised it
};

std::vector<Case> cases() {
    // Gives, for the helper's division, " (mis_fallos.py, línea 5, en ratio)", the suffix that
    // follows Python's own message.
    const auto place = [](const std::string& text, const std::string& function) {
        return " (" + std::string(kFile) + ", línea " + std::to_string(line_of(text)) + ", en " + function + ")";
    };
    const auto frame = [](const std::string& text, const std::string& function) {
        return std::string(kFile) + "\", line " + std::to_string(line_of(text)) + ", in " + function;
    };
    // The on_bar failures come at the third bar, where the helper divides by 3 - 3 = 0; the init
    // one divides by the number of bars seen so far, still zero. The parameter `lote` changes no
    // divisor, so both of its values fail alike.
    return {
        {"TypoMethod", "'TypoMethod' object has no attribute 'buyy'" + place("self.buyy(", "on_bar"),
         frame("self.buyy(", "on_bar")},
        {"DivideEnInit", "float division by zero" + place("float(self.lote) /", "init"),
         frame("float(self.lote) /", "init")},
        // The innermost frame of the file is the helper's, not the hook's.
        {"FallaEnAyudante", "float division by zero" + place("return a / b", "ratio"), frame("return a / b", "ratio")},
    };
}

// Every record of every logger while alive, as "<logger>: <message>".
class LogCapture {
public:
    // The ring keeps the latest 4096 records and drops the oldest, so a record has to be looked up
    // before that many others follow it.
    LogCapture() : ring_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        ring_->set_pattern("%n: %v");
        // Every logger writes through the one shared sink.
        shared_ = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(
            corvane::logging::get_logger("corvane_backtester.tests")->sinks().at(0));
        // When the logger's first sink is not a dist_sink the cast gives null and nothing is
        // captured; attached() reports that, so SetUp can fail at once and no test goes on to
        // search an empty ring.
        if (shared_) shared_->add_sink(ring_);
    }
    // Without this the shared sink would go on holding this ring and writing to it after the test,
    // and one more would be added with each test.
    ~LogCapture() {
        if (shared_) shared_->remove_sink(ring_);
    }
    // A copy would share both sinks, and its destructor would detach the ring while the original
    // still needs it.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool attached() const { return shared_ != nullptr; }

    // The first record that holds every one of `parts`, or empty.
    std::string record_with(const std::vector<std::string>& parts) const {
        for (const std::string& record : ring_->last_formatted()) {
            bool all = true;
            // All the parts must be in one record: a run id in one message and a traceback in
            // another do not count.
            for (const std::string& part : parts) all = all && record.find(part) != std::string::npos;
            if (all) return record;
        }
        return {};
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_;
};

// Each test gets a fresh directory, log capture and application. The members are destroyed in
// reverse order, so the application goes first and the directory it works in last.
class StrategyErrorRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(user_root());
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before the application starts.
        std::ofstream(user_root() / kFile) << kFailingSource;
        corvane::testing::seed_eurusd_wave(dir_.path() / "data", 3);
        // Starts last, over a strategies folder and a data store that are already filled.
        served_.start(corvane::testing::roots_under(dir_.path()));
        ASSERT_TRUE(log_.attached());
    }
    void TearDown() override {
        // Both managers must be idle first, since stop() destroys the application that owns the
        // state they are reached through; a test that failed halfway may still have a run going.
        served_.app().state().backtest_manager()->wait_idle();
        served_.app().state().optimizer_manager()->wait_idle();
        served_.stop();
    }

    fs::path user_root() const { return dir_.path() / "strategies_user"; }

    // Polls `path` until its status is no longer "running".
    ojson finished(const std::string& path) {
        // The steady clock keeps the limit at 180 s even if the system time is changed meanwhile.
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (std::chrono::steady_clock::now() < ceiling) {
            ojson status = ojson::parse(served_.get(path).body);
            // An answer without a status also ends the wait, so callers have to check what they
            // get and not take it for a finished run.
            if (status.value("status", "") != "running") return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << path << " still running";
        return ojson::object();
    }

    // The log holds the run's whole traceback, down to the frame that raised it.
    void expect_traceback_logged(const std::string& run_id, const Case& c) {
        // The run id is one of the parts because several runs fail with the same traceback;
        // without it another run's record could match.
        const std::string record = log_.record_with({run_id, "Traceback (most recent call last)", c.innermost});
        EXPECT_FALSE(record.empty()) << "no record with the traceback of " << run_id;
        // The same record must also hold the full error text, place included, so the log and the
        // answer agree.
        EXPECT_NE(record.find(c.error), std::string::npos) << record;
    }

    TempDir dir_;
    LogCapture log_;
    corvane::testing::ServedApp served_;
};

TEST_F(StrategyErrorRoutes, ABacktestsErrorSaysWhereTheUsersFileRaisedItAndTheLogHoldsItsTraceback) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.strategy);
        const auto r = served_.post("/api/backtests",
                                    ojson{{"strategy_name", c.strategy}, {"start", kFailStart}, {"end", kFailEnd}});
        ASSERT_EQ(r.status, 200) << r.body;
        // The post only launches the run: its answer carries the id, and the failure shows later
        // in the polled status.
        const std::string run_id = ojson::parse(r.body)["run_id"].get<std::string>();
        const ojson status = finished("/api/backtests/" + run_id);
        EXPECT_EQ(status.value("status", ""), "error") << status.dump();
        // The default is a null JSON value and not a string: a missing or null error then fails
        // the comparison and prints the status, where a string default would throw on null.
        EXPECT_EQ(status.value("error", ojson()), ojson(c.error)) << status.dump();
        expect_traceback_logged(run_id, c);
    }
}

TEST_F(StrategyErrorRoutes, EachFailedRunOfASweepSaysWhereAndTheLogHoldsItsTraceback) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.strategy);
        // Without the walk-forward the sweep leaves just the full-range grid to check.
        const auto r = served_.post(
            "/api/optimizations",
            ojson{{"strategy_name", c.strategy}, {"start", kFailStart}, {"end", kFailEnd}, {"do_walk_forward", false}});
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string opt_id = ojson::parse(r.body)["opt_id"].get<std::string>();
        // The final status is not looked at: this only waits, and the results below carry the
        // errors.
        finished("/api/optimizations/" + opt_id);
        const ojson results = ojson::parse(served_.get("/api/optimizations/" + opt_id + "/results").body);
        ASSERT_TRUE(results.contains("full_range_grid")) << results.dump();
        // `lote` goes from 1 to 2 in steps of 1, so the grid has two runs; an empty grid would let
        // the loop below pass without checking anything.
        ASSERT_EQ(results["full_range_grid"].size(), 2u) << results.dump();
        for (const ojson& run : results["full_range_grid"]) {
            EXPECT_EQ(run["ok"], false) << run.dump();
            EXPECT_EQ(run["error"], ojson(c.error)) << run.dump();
            // Each run of the grid is searched under its own id, so one logged traceback cannot
            // stand for both.
            expect_traceback_logged(run["run_id"].get<std::string>(), c);
        }
    }
}

// Python code interrupted at the hook limit (2 s in this program) keeps its time-out message; the
// log holds the traceback of where it was.
TEST_F(StrategyErrorRoutes, AHookInterruptedAtItsLimitLeavesTheTracebackOfWhereItWasInTheLog) {
    const char* limit = std::getenv("CORVANE_STRATEGY_HOOK_TIMEOUT_SECONDS");
    // The limit comes from the environment and the expected message names it, so another value
    // would fail below in a less obvious way. An unset variable is compared as empty, since a
    // std::string cannot be built from null.
    ASSERT_EQ(std::string(limit != nullptr ? limit : ""), "2");
    const auto r =
        served_.post("/api/backtests", ojson{{"strategy_name", "Bucle"}, {"start", kFailStart}, {"end", kFailEnd}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string run_id = ojson::parse(r.body)["run_id"].get<std::string>();
    const ojson status = finished("/api/backtests/" + run_id);
    EXPECT_EQ(status.value("status", ""), "error") << status.dump();
    // Unlike the raised errors above, this message carries no file and line.
    EXPECT_EQ(status.value("error", ojson()),
              ojson("on_bar de Bucle superó el límite de 2 s; la estrategia parece bloqueada"))
        << status.dump();
    // The line number is left open, but the quoted source must be the loop's own line.
    EXPECT_FALSE(log_.record_with({run_id, "Traceback (most recent call last)", std::string(kFile) + "\", line ",
                                   ", in on_bar", "while len(self.data) >= 3:"})
                     .empty());
}

// Bars stored with one price side hold NaN asks: a guard against None lets them through, and the
// broker refuses every level computed from them, so the run ends done without a trade.
constexpr const char* kOneSidedSource = R"PY(import math

from corvane_backtester.engine.strategy import Param, Strategy


class ConAsk(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"
    isnan = Param(0)

    def on_bar(self, bar):
        if self.position is not None or self.pending_orders:
            return
        ask = bar.close_ask
        if self.isnan and math.isnan(ask):
            ask = bar.close_bid
        if ask is not None:
            self.buy(lots=0.1, sl_price=bar.close_bid - 0.002, tps=[(0.5, ask + 0.001), (0.5, ask + 0.002)])
)PY";

TEST_F(StrategyErrorRoutes, LevelsFromTheNanAsksOfOneSidedBarsAreRefusedAndTheRunEndsDoneWithoutATrade) {
    // A store of its own, because SetUp has already written two-sided bars for the same days under
    // "data".
    const fs::path data = dir_.path() / "data_bid";
    corvane::data::MarketDataStore store(data);
    corvane::data::BarColumns bars;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const corvane::common::UtcMicros first = corvane::common::from_civil({2024, 1, 8, 0, 0, 0, 0});
    // The bids follow the same wave as seed_eurusd_wave, 1.10 plus or minus 0.0040 over 240
    // minutes, so the price side matches the other tests and the asks alone differ.
    for (int i = 0; i < 3 * 1440; ++i) {
        const double open = 1.10 + 0.0040 * std::sin(2.0 * M_PI * i / 240.0);
        const double close = 1.10 + 0.0040 * std::sin(2.0 * M_PI * (i + 1) / 240.0);
        bars.push_back(first + i * corvane::common::kMicrosPerMinute,
                       {open, std::max(open, close) + 0.00005, std::min(open, close) - 0.00005, close},
                       {nan, nan, nan, nan}, 10.0);
    }
    store.write_partition("EURUSD", bars);
    // The application was started over the two-sided bars, so it is started again with the new
    // data root; the other folders stay the same, and TearDown stops this second one.
    served_.stop();
    corvane::ui::ExplicitRoots roots = corvane::testing::roots_under(dir_.path());
    roots.data_root = data;
    std::ofstream(user_root() / "con_ask.py") << kOneSidedSource;
    served_.start(roots);

    // With 0 the NaN ask passes `is not None` and both targets become NaN, while the stop, taken
    // from the bid, is a number. With 1 the bid replaces the ask: at 1.1000 the stop is 1.0980 and
    // the targets 1.1010 and 1.1020.
    for (const int isnan : {0, 1}) {
        SCOPED_TRACE(isnan ? "guarded with math.isnan" : "guarded with is not None");
        const auto r = served_.post(
            "/api/backtests",
            ojson{
                {"strategy_name", "ConAsk"}, {"start", kFailStart}, {"end", kFailEnd}, {"params", {{"isnan", isnan}}}});
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string run_id = ojson::parse(r.body)["run_id"].get<std::string>();
        const ojson status = finished("/api/backtests/" + run_id);
        // Fatal, because the results read next are those of a finished run.
        ASSERT_EQ(status.value("status", ""), "done") << status.dump();
        const ojson result = ojson::parse(served_.get("/api/backtests/" + run_id + "/results").body);
        const ojson trades = result["metrics"]["total_trades"];
        if (isnan) {
            // The control case: the same bars and strategy do trade once the levels are numbers,
            // so the zero in the other case comes from the NaN and not from the data.
            EXPECT_GT(trades.get<int>(), 0) << result["metrics"].dump();
        } else {
            EXPECT_EQ(trades, 0) << result["metrics"].dump();
            // Zero trades alone could also mean that no order was sent; the logged refusal shows
            // that orders were sent and why they failed.
            EXPECT_FALSE(
                log_.record_with({run_id, "orden rechazada en on_bar", "take_profit debe ser positivo: nan"}).empty());
        }
    }
}

}  // namespace
