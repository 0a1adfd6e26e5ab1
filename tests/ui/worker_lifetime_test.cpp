// No worker outlives the application: the installed program, headless, runs a sweep of a user
// strategy and a backtest of it, every worker asleep in the strategy's code; the program is then
// ended by TERM or by kill -9, and every process that descended from it must be gone soon after.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::common::ojson;
using corvane::testing::ChildProcess;
using corvane::testing::TempDir;

// Every bar sleeps in C, where no Python-level limit reaches.
constexpr const char* kSleepingStrategy = R"PY(import time

from corvane_backtester.engine.strategy import Param, Strategy


class Dormida(Strategy):
    symbol = "EURUSD"
    timeframe = "M1"

    tp_pips = Param(20, min=10, max=40, step=10)

    def on_bar(self, bar):
        time.sleep(3600)
)PY";

struct ProcInfo {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    long syscall = -1;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
    const std::string text = corvane::testing::read_proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcInfo info;
    info.pid = pid;
    std::istringstream rest(text.substr(close + 2));
    rest >> info.state >> info.parent >> info.group;
    std::ifstream(std::string("/proc/") + std::to_string(pid) + "/syscall") >> info.syscall;
    return info;
}

std::vector<ProcInfo> every_process() {
    std::vector<ProcInfo> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (const std::optional<ProcInfo> info = proc_info(std::stoi(name))) out.push_back(*info);
    }
    return out;
}

// The processes below `root`, by their parents.
std::vector<ProcInfo> descendants_of(pid_t root) {
    const std::vector<ProcInfo> all = every_process();
    std::set<pid_t> below = {root};
    std::vector<ProcInfo> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcInfo& p : all) {
            if (below.count(p.parent) != 0 && below.insert(p.pid).second) {
                out.push_back(p);
                grew = true;
            }
        }
    }
    return out;
}

bool running(const ProcInfo& p) { return p.state != 'Z' && p.state != 'X'; }

bool asleep(const ProcInfo& p) { return p.syscall == SYS_clock_nanosleep || p.syscall == SYS_nanosleep; }

// What still runs of the recorded processes or their groups.
std::vector<pid_t> survivors(const std::set<pid_t>& pids, const std::set<pid_t>& groups) {
    std::vector<pid_t> out;
    for (const ProcInfo& p : every_process()) {
        if (running(p) && (pids.count(p.pid) != 0 || groups.count(p.group) != 0)) out.push_back(p.pid);
    }
    return out;
}

TEST(WorkerLifetime, NoWorkerOutlivesTheProgramEndedByTermOrKill) {
    for (const int end_signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(end_signal);
        TempDir home;
        corvane::testing::seed_eurusd_wave(home.path() / "data", 2);
        fs::create_directories(home.path() / "strategies_user");
        std::ofstream(home.path() / "strategies_user" / "dormida.py") << kSleepingStrategy;
        // As installed: the worker program beside the application, which starts its fork server.
        const fs::path binary = corvane::testing::install_app_copy(home.path() / "install");
        fs::copy_file(fs::path(CORVANE_WORKER_PROGRAM), binary.parent_path() / "corvane_backtester_worker",
                      fs::copy_options::overwrite_existing);
        const std::map<std::string, std::string> env = {
            {"HOME", home.path().string()},
            {"LOCALAPPDATA", (home.path() / "local").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"CORVANE_DATA_ROOT", (home.path() / "data").string()},
            {"CORVANE_RESULTS_ROOT", (home.path() / "results").string()},
            {"CORVANE_USER_STRATEGIES_ROOT", (home.path() / "strategies_user").string()}};
        ChildProcess app({binary.string(), "--headless"}, env);
        const auto line = app.wait_for_line("Backend arrancando en http://127.0.0.1:", 60s);
        ASSERT_TRUE(line) << app.output();
        const std::string base = "http://127.0.0.1:" + std::to_string(corvane::testing::port_from_startup_line(*line));
        const auto post = [&](const std::string& path, const ojson& body) {
            return corvane::testing::http_request("POST", base + path, body.dump(), {"Content-Type: application/json"});
        };
        const ojson period = {{"start", "2024-01-08T00:00:00+00:00"}, {"end", "2024-01-10T00:00:00+00:00"}};
        ojson sweep = period;
        sweep["strategy_name"] = "Dormida";
        sweep["do_walk_forward"] = false;
        const auto launched = post("/api/optimizations", sweep);
        ASSERT_EQ(launched.status, 200) << launched.body;
        ojson backtest = period;
        backtest["strategy_name"] = "Dormida";
        const auto started = post("/api/backtests", backtest);
        ASSERT_EQ(started.status, 200) << started.body;

        // Asleep in the strategy's code: the backtest's worker and at least one of the sweep's.
        std::vector<ProcInfo> below;
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        for (;;) {
            below = descendants_of(app.pid());
            if (std::count_if(below.begin(), below.end(), asleep) >= 2) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no two workers asleep";
            std::this_thread::sleep_for(50ms);
        }
        std::set<pid_t> pids;
        std::set<pid_t> groups;
        for (const ProcInfo& p : descendants_of(app.pid())) {
            pids.insert(p.pid);
            groups.insert(p.group);
        }
        // The program's own group is the test's: not one to look for.
        groups.erase(::getpgrp());

        app.send_signal(end_signal);
        EXPECT_TRUE(app.wait_exit(60s).has_value()) << app.output();
        std::vector<pid_t> left;
        const auto gone_by = std::chrono::steady_clock::now() + 20s;
        while (!(left = survivors(pids, groups)).empty() && std::chrono::steady_clock::now() < gone_by) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(left.empty()) << left.size() << " of " << pids.size() << " still running, the first "
                                  << left.front();
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
    }
}

}  // namespace
