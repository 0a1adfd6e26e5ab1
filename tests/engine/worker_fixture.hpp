#pragma once

// What the tests of worker processes share: the program started as worker, a market-data store
// of EURUSD minute bars in a temporary folder, and the user strategy most of them run. The
// including test target defines CORVANE_APP_EXECUTABLE: the worker program the application
// starts, or the application binary itself where a test covers that fallback.

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "market_data_fixture.hpp"

namespace corvane::engine::testing {

// The application binary is the worker while this lives; `minutes` M1 bars from `first` are
// stored under data_root().
class WorkerSuiteData {
public:
    WorkerSuiteData(common::UtcMicros first, std::size_t minutes) {
        set_worker_executable(CORVANE_APP_EXECUTABLE);
        data::MarketDataStore(data_root()).write_partition("EURUSD", minute_bars(first, minutes));
    }
    ~WorkerSuiteData() { set_worker_executable({}); }
    WorkerSuiteData(const WorkerSuiteData&) = delete;
    WorkerSuiteData& operator=(const WorkerSuiteData&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path data_root() const { return dir_.path() / "data"; }

private:
    corvane::testing::TempDir dir_;
};

// Every `every` bars: buy when flat, else close.
inline constexpr std::string_view kSteppingOnBar = R"PY(
    def on_bar(self, bar):
        self.count += 1
        if self.count % int(self.every) == 0:
            if self.position is None:
                self.buy(lots=0.1)
            else:
                self.close()
)PY";

// A user strategy of one class that opens a position every `every` bars and closes it `every`
// bars later (`every` a parameter); `header` goes before the class (imports, helpers).
inline std::string stepping_strategy(std::string_view class_name, std::string_view timeframe, int every = 12,
                                     std::string_view header = {}) {
    std::string out(header);
    out += "\nfrom corvane_backtester.engine.strategy import Strategy, Param\n\nclass ";
    out.append(class_name).append("(Strategy):\n    symbol = \"EURUSD\"\n    timeframe = \"");
    out.append(timeframe).append("\"\n    every = Param(").append(std::to_string(every)).append(")\n");
    out += "\n\n    def init(self):\n        self.count = 0\n";
    out += kSteppingOnBar;
    return out;
}

// A user strategy like stepping_strategy whose parameter is declared as `every`
// ("Param(12)", "Param(8, min=4, max=12, step=4)").
inline std::string declared_stepping_strategy(std::string_view class_name, std::string_view every = "Param(12)") {
    std::string out = "from corvane_backtester.engine.strategy import Strategy, Param\n\nclass ";
    out.append(class_name).append("(Strategy):\n    symbol = \"EURUSD\"\n");
    out.append("    timeframe = \"M5\"\n    every = ").append(every).append("\n");
    out += "\n    def init(self):\n        self.count = 0\n";
    out += kSteppingOnBar;
    return out;
}

// True when this process has no child at all, running or zombie: every worker was reaped.
inline bool no_children_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace corvane::engine::testing
