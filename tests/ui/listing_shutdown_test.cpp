// The installed program, headless, ended by TERM or INT while its listing of the user folder waits
// for a file whose module code sleeps, and catalogue requests wait for that listing: it ends at
// once, the listing's worker killed and the waiting requests ended, long before the file's limit.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::HttpResult;
using corvane::testing::TempDir;

constexpr const char* kAsleepAtImport = R"PY(import time

from corvane_backtester.engine.strategy import Strategy

time.sleep(10**6)


class Colgada(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"
)PY";

std::string proc_field(pid_t pid, const char* file) {
    return corvane::testing::read_proc_text("/proc/" + std::to_string(pid) + "/" + file);
}

// The program's children asleep in a sleep call: a listing's worker in the file's time.sleep.
std::set<pid_t> asleep_below(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        const std::string stat = proc_field(pid, "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    std::set<pid_t> below = {root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if (below.contains(ppid) && below.insert(pid).second) grew = true;
        }
    }
    std::set<pid_t> asleep;
    for (const pid_t pid : below) {
        std::istringstream text(proc_field(pid, "syscall"));
        long call = -1;
        // Adopted by the program: a forked worker also sleeps, briefly, while it waits for that.
        if (pid != root && parent[pid] == root && text >> call &&
            (call == SYS_clock_nanosleep || call == SYS_nanosleep)) {
            asleep.insert(pid);
        }
    }
    return asleep;
}

TEST(ListingShutdown, TermOrIntEndsTheProgramWhileAListingWaitsForAUserFile) {
    for (const int end_signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(end_signal);
        TempDir home;
        fs::create_directories(home.path() / "strategies_user");
        std::ofstream(home.path() / "strategies_user" / "colgada.py") << kAsleepAtImport;
        const fs::path binary = corvane::testing::install_app_copy(home.path() / "install");
        fs::copy_file(fs::path(CORVANE_WORKER_PROGRAM), binary.parent_path() / "corvane_backtester_worker",
                      fs::copy_options::overwrite_existing);
        // Far beyond the bound below: the program must not wait for the file's limit.
        const std::map<std::string, std::string> env = {
            {"HOME", home.path().string()},
            {"LOCALAPPDATA", (home.path() / "local").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"CORVANE_STRATEGY_LISTING_TIMEOUT_SECONDS", "90"},
            {"CORVANE_DATA_ROOT", (home.path() / "data").string()},
            {"CORVANE_RESULTS_ROOT", (home.path() / "results").string()},
            {"CORVANE_USER_STRATEGIES_ROOT", (home.path() / "strategies_user").string()}};
        ChildProcess app({binary.string(), "--headless"}, env);
        const auto line = app.wait_for_line("Backend arrancando en http://127.0.0.1:", 60s);
        ASSERT_TRUE(line) << app.output();
        const std::string url =
            "http://127.0.0.1:" + std::to_string(corvane::testing::port_from_startup_line(*line)) + "/api/strategies";
        std::vector<std::future<HttpResult>> waiting;
        for (int i = 0; i < 10; ++i) {
            waiting.push_back(std::async(std::launch::async,
                                         [&url] { return corvane::testing::http_request("GET", url, {}, {}, 300); }));
        }
        std::set<pid_t> asleep;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((asleep = asleep_below(app.pid())).empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no listing reached the file\n" << app.output();
            std::this_thread::sleep_for(20ms);
        }

        app.send_signal(end_signal);
        const std::optional<int> status = app.wait_exit(30s);
        ASSERT_TRUE(status.has_value()) << "still running 30 s after the signal\n" << app.output();
        EXPECT_EQ(*status, 0) << app.output();
        for (auto& request : waiting) {
            EXPECT_EQ(request.wait_for(30s), std::future_status::ready) << "a catalogue request outlived the program";
        }
        // Gone, or a zombie that its new parent has yet to reap.
        const auto running = [&] {
            for (const pid_t pid : asleep) {
                const std::string stat = proc_field(pid, "stat");
                const std::size_t close = stat.rfind(')');
                if (close != std::string::npos && stat.compare(close, 3, ") Z") != 0) return true;
            }
            return false;
        };
        const auto gone_by = std::chrono::steady_clock::now() + 20s;
        while (running() && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(running()) << "the listing's worker outlived the program";
    }
}

}  // namespace
