// Code-lab experiments launched together on a program just started, the real program headless
// with the model faked by a loopback stand-in: their threads meet the lab's first Python at the
// same moment, and every one of them still gets its iteration and ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "http_client.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::ChildProcess;
using corvane::testing::ClaudeStandIn;
using corvane::testing::HttpResult;
using corvane::testing::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kCandidate = R"PY(from corvane_backtester.engine.strategy import Strategy


class LabQuieta(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def on_bar(self, bar):
        pass
)PY";

ojson launch_body() {
    return ojson{{"symbol", "EURUSD"},
                 {"timeframe", "H1"},
                 {"is_start", "2024-01-01T00:00:00+00:00"},
                 {"is_end", "2024-06-01T00:00:00+00:00"},
                 {"oos_start", "2024-06-01T00:00:00+00:00"},
                 {"oos_end", "2024-09-01T00:00:00+00:00"},
                 {"max_iterations", 1},
                 {"timeout_seconds_per_backtest", 60}};
}

HttpResult post(const std::string& base, const std::string& path, const ojson& body) {
    return corvane::testing::http_request("POST", base + path, body.dump(), {"Content-Type: application/json"});
}

TEST(LabFreshStart, ExperimentsLaunchedTogetherOnAFreshProgramAllGetTheirIterationAndEnd) {
    constexpr int kRounds = 4;
    constexpr std::size_t kExperiments = 8;  // the stand-in holds up to 16 calls
    ClaudeStandIn api;
    api.answer_with(200, ClaudeStandIn::text_message(
                             ojson{{"reasoning", "r"}, {"code", kCandidate}, {"action", "give_up"}}.dump()));
    TempDir home;
    const fs::path binary = corvane::testing::install_app_copy(home.path() / "install");
    const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                    {"LOCALAPPDATA", (home.path() / "local").string()},
                                                    {"DISPLAY", ""},
                                                    {"WAYLAND_DISPLAY", ""},
                                                    {"CORVANE_CLAUDE_BASE_URL", api.base_url()},
                                                    {"CORVANE_DATA_ROOT", (home.path() / "data").string()},
                                                    {"CORVANE_AI_ROOT", (home.path() / "ai").string()}};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ChildProcess app({binary.string(), "--headless"}, env);
        const auto line = app.wait_for_line("Backend arrancando en http://127.0.0.1:", 60s);
        ASSERT_TRUE(line) << app.output();
        const std::string base = "http://127.0.0.1:" + std::to_string(corvane::testing::port_from_startup_line(*line));
        HttpResult r = post(base, "/api/ai/settings/api-key", ojson{{"api_key", "sk-ant-buena"}});
        ASSERT_EQ(r.status, 200) << r.body;

        // The model's answers are held until every experiment waits for one, then given at once.
        const std::size_t calls_before = api.requests().size();
        api.stall();
        std::vector<std::string> labs;
        for (std::size_t i = 0; i < kExperiments; ++i) {
            r = post(base, "/api/ai/lab/experiments", launch_body());
            ASSERT_EQ(r.status, 200) << r.body;
            labs.push_back(ojson::parse(r.body)["lab_id"]);
        }
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             api.requests().size() < calls_before + kExperiments && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(10ms);
        }
        api.release();
        ASSERT_EQ(api.requests().size(), calls_before + kExperiments);

        const auto deadline = std::chrono::steady_clock::now() + 180s;
        for (const std::string& lab : labs) {
            ojson status;
            do {
                r = corvane::testing::http_get(base + "/api/ai/lab/experiments/" + lab);
                ASSERT_EQ(r.status, 200) << r.body;
                status = ojson::parse(r.body);
                if (status["status"] != "running") break;
                std::this_thread::sleep_for(20ms);
            } while (std::chrono::steady_clock::now() < deadline);
            EXPECT_EQ(status["status"], "done") << lab << ": " << status.dump();
            EXPECT_EQ(status["iterations_done"], 1) << lab << ": " << status.dump();
        }
        ASSERT_FALSE(HasFailure());
        // The strategy routes still answer.
        EXPECT_EQ(corvane::testing::http_get(base + "/api/strategies").status, 200);
        app.send_signal(SIGTERM);
        EXPECT_EQ(app.wait_exit(30s), 0) << app.output();
    }
}

}  // namespace
