// No worker outlives the application: the installed program, headless, runs a sweep of a user
// strategy and a backtest of it, every worker asleep in the strategy's code, and a code-lab
// experiment whose candidate loops in its `on_bar` (the model faked by a loopback stand-in); the
// program is then ended by TERM, INT or kill -9, and every process that descended from it must be
// gone soon after. A code-lab candidate also ends with its lab worker killed alone.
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
#include "market_data_stand_ins.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::common::ojson;
using corvane::testing::ChildProcess;
using corvane::testing::ClaudeStandIn;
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

// Quick strategies of one file: a sweep of either needs workers of its own.
constexpr const char* kQuickStrategies = R"PY(from corvane_backtester.engine.strategy import Param, Strategy


class Rapida(Strategy):
    symbol = "EURUSD"
    timeframe = "M1"

    tp_pips = Param(20, min=10, max=40, step=10)

    def on_bar(self, bar):
        pass


class RapidaBis(Rapida):
    pass
)PY";

// The model's candidate: its first bar never ends, in Python, at a full core.
constexpr const char* kLoopingCandidate = R"PY(from corvane_backtester.engine.strategy import Strategy


class LabEnBucle(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def on_bar(self, bar):
        while True:
            pass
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

bool is_lab_process(pid_t pid) {
    const std::string cmdline = corvane::testing::read_proc_text("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.find(std::string("code-lab\0", 9)) != std::string::npos;
}

// A code-lab candidate: forked by its lab worker, so of the same command line as its parent.
std::optional<ProcInfo> lab_candidate(const std::vector<ProcInfo>& below) {
    for (const ProcInfo& p : below) {
        if (running(p) && is_lab_process(p.pid) && is_lab_process(p.parent)) return p;
    }
    return std::nullopt;
}

// The installed program, headless, with a user folder of the sleeping strategy, bars and a
// stand-in model whose every answer is the looping candidate.
class InstalledApp {
public:
    // With `temp` as its TMPDIR when given.
    explicit InstalledApp(const std::optional<fs::path>& temp = std::nullopt) {
        api_.answer_with(
            200, ClaudeStandIn::text_message(
                     ojson{{"reasoning", "r"}, {"code", kLoopingCandidate}, {"action", "declare_candidate"}}.dump()));
        corvane::testing::seed_eurusd_wave(home_.path() / "data", 12);
        fs::create_directories(home_.path() / "strategies_user");
        std::ofstream(home_.path() / "strategies_user" / "dormida.py") << kSleepingStrategy;
        std::ofstream(home_.path() / "strategies_user" / "rapida.py") << kQuickStrategies;
        // As installed: the worker program beside the application, which starts its fork server.
        const fs::path binary = corvane::testing::install_app_copy(home_.path() / "install");
        fs::copy_file(fs::path(CORVANE_WORKER_PROGRAM), binary.parent_path() / "corvane_backtester_worker",
                      fs::copy_options::overwrite_existing);
        std::map<std::string, std::string> env = {
            {"HOME", home_.path().string()},
            {"LOCALAPPDATA", (home_.path() / "local").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"CORVANE_CLAUDE_BASE_URL", api_.base_url()},
            {"CORVANE_AI_ROOT", (home_.path() / "ai").string()},
            {"CORVANE_DATA_ROOT", (home_.path() / "data").string()},
            {"CORVANE_RESULTS_ROOT", (home_.path() / "results").string()},
            {"CORVANE_USER_STRATEGIES_ROOT", (home_.path() / "strategies_user").string()}};
        if (temp) env["TMPDIR"] = temp->string();
        app_.emplace(std::vector<std::string>{binary.string(), "--headless"}, env);
        const auto line = app_->wait_for_line("Backend arrancando en http://127.0.0.1:", 60s);
        if (line) base_ = "http://127.0.0.1:" + std::to_string(corvane::testing::port_from_startup_line(*line));
    }

    bool up() const { return !base_.empty(); }
    ChildProcess& process() { return *app_; }

    corvane::testing::HttpResult get(const std::string& path) { return corvane::testing::http_get(base_ + path); }

    // A sweep of `strategy` over two days, its id; empty when refused.
    std::string launch_sweep(const std::string& strategy) {
        const auto r = post("/api/optimizations", ojson{{"strategy_name", strategy},
                                                        {"start", "2024-01-08T00:00:00+00:00"},
                                                        {"end", "2024-01-10T00:00:00+00:00"},
                                                        {"do_walk_forward", false}});
        return r.status == 200 ? ojson::parse(r.body)["opt_id"].get<std::string>() : std::string();
    }

    // The sweep's status once it no longer runs.
    ojson finished_sweep(const std::string& opt_id) {
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        for (;;) {
            const auto r = get("/api/optimizations/" + opt_id);
            const ojson status = r.status == 200 ? ojson::parse(r.body) : ojson{{"status", "unreadable"}};
            if (status["status"] != "running" || std::chrono::steady_clock::now() > deadline) return status;
            std::this_thread::sleep_for(20ms);
        }
    }
    corvane::testing::HttpResult post(const std::string& path, const ojson& body) {
        return corvane::testing::http_request("POST", base_ + path, body.dump(), {"Content-Type: application/json"});
    }

    // A code-lab experiment of one iteration, its backtest bound far beyond the test's length.
    corvane::testing::HttpResult launch_experiment() {
        const auto key = post("/api/ai/settings/api-key", ojson{{"api_key", "sk-ant-buena"}});
        if (key.status != 200) return key;
        return post("/api/ai/lab/experiments", ojson{{"symbol", "EURUSD"},
                                                     {"timeframe", "H1"},
                                                     {"is_start", "2024-01-08T00:00:00+00:00"},
                                                     {"is_end", "2024-01-14T00:00:00+00:00"},
                                                     {"oos_start", "2024-01-14T00:00:00+00:00"},
                                                     {"oos_end", "2024-01-20T00:00:00+00:00"},
                                                     {"max_iterations", 1},
                                                     {"timeout_seconds_per_backtest", 600}});
    }

private:
    ClaudeStandIn api_;
    TempDir home_;
    std::optional<ChildProcess> app_;
    std::string base_;
};

// Waits until `ready` holds of the program's descendants; their last view, or nothing past the limit.
template <typename Ready>
std::optional<std::vector<ProcInfo>> wait_for_descendants(pid_t root, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    for (;;) {
        std::vector<ProcInfo> below = descendants_of(root);
        if (ready(below)) return below;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

bool asleep(const ProcInfo& p) { return p.syscall == SYS_clock_nanosleep || p.syscall == SYS_nanosleep; }

// What still runs of the recorded processes or their groups.
std::vector<pid_t> survivors(const std::set<pid_t>& pids, const std::set<pid_t>& groups) {
    std::vector<pid_t> out;
    for (const ProcInfo& p : every_process()) {
        if (running(p) && (pids.count(p.pid) != 0 || groups.count(p.group) != 0)) out.push_back(p.pid);
    }
    return out;
}

TEST(WorkerLifetime, NoWorkerOrCandidateOutlivesTheProgramEndedByTermIntOrKill) {
    for (const int end_signal : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(end_signal);
        InstalledApp app;
        ASSERT_TRUE(app.up()) << app.process().output();
        const ojson period = {{"start", "2024-01-08T00:00:00+00:00"}, {"end", "2024-01-10T00:00:00+00:00"}};
        ojson sweep = period;
        sweep["strategy_name"] = "Dormida";
        sweep["do_walk_forward"] = false;
        const auto launched = app.post("/api/optimizations", sweep);
        ASSERT_EQ(launched.status, 200) << launched.body;
        ojson backtest = period;
        backtest["strategy_name"] = "Dormida";
        const auto started = app.post("/api/backtests", backtest);
        ASSERT_EQ(started.status, 200) << started.body;
        const auto experiment = app.launch_experiment();
        ASSERT_EQ(experiment.status, 200) << experiment.body;

        // Asleep in the strategy's code: the backtest's worker and at least one of the sweep's; and
        // the candidate looping.
        const auto below = wait_for_descendants(app.process().pid(), [](const std::vector<ProcInfo>& now) {
            const auto candidate = lab_candidate(now);
            return std::count_if(now.begin(), now.end(), asleep) >= 2 && candidate && candidate->state == 'R';
        });
        ASSERT_TRUE(below) << "no two workers asleep and no candidate looping";
        std::set<pid_t> pids;
        std::set<pid_t> groups;
        for (const ProcInfo& p : *below) {
            pids.insert(p.pid);
            groups.insert(p.group);
        }
        // The program's own group is the test's: not one to look for.
        groups.erase(::getpgrp());

        app.process().send_signal(end_signal);
        EXPECT_TRUE(app.process().wait_exit(60s).has_value()) << app.process().output();
        std::vector<pid_t> left;
        const auto gone_by = std::chrono::steady_clock::now() + 20s;
        while (!(left = survivors(pids, groups)).empty() && std::chrono::steady_clock::now() < gone_by) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(left.empty()) << left.size() << " of " << pids.size() << " still running, the first "
                                  << left.front() << (is_lab_process(left.front()) ? " (code lab)" : "");
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
    }
}

// The children of every thread of `pid`, as the kernel lists them.
std::string children_text(pid_t pid) {
    std::string text;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        text += corvane::testing::read_proc_text(it->path() / "children") + " ";
    }
    return text;
}

bool is_fork_server(pid_t pid) {
    const std::string cmdline = corvane::testing::read_proc_text("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.find(std::string("fork-server\0", 12)) != std::string::npos;
}

// The zombies below `root` that stay: seen twice, a while apart.
std::set<pid_t> lasting_zombies(pid_t root) {
    const auto zombies = [&] {
        std::set<pid_t> out;
        for (const ProcInfo& p : descendants_of(root)) {
            if (p.state == 'Z') out.insert(p.pid);
        }
        return out;
    };
    const std::set<pid_t> first = zombies();
    std::this_thread::sleep_for(2s);
    std::set<pid_t> lasting;
    for (const pid_t pid : zombies()) {
        if (first.count(pid) != 0) lasting.insert(pid);
    }
    return lasting;
}

TEST(WorkerLifetime, WorkersForkedJustBeforeTheirForkServerDiedLeaveNoZombieThroughLaterSweeps) {
    InstalledApp app;
    ASSERT_TRUE(app.up()) << app.process().output();
    const pid_t root = app.process().pid();
    // A sweep's first workers come from a fork server started for it; it is killed the moment its
    // middle process exists, while the workers it forks are not answered yet.
    bool caught = false;
    pid_t killed = 0;
    for (int attempt = 0; attempt < 6 && !caught; ++attempt) {
        const std::string sweep = app.launch_sweep(attempt % 2 == 0 ? "Rapida" : "RapidaBis");
        ASSERT_FALSE(sweep.empty());
        pid_t server = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;
             !caught && std::chrono::steady_clock::now() < deadline;) {
            if (server == 0) {
                std::istringstream children(children_text(root));
                for (pid_t pid = 0; children >> pid;) {
                    if (is_fork_server(pid)) server = pid;
                }
                if (server == 0) std::this_thread::sleep_for(1ms);
                continue;
            }
            const std::string forked = children_text(server);
            if (!proc_info(server)) break;  // the server left without forking
            if (forked.find_first_of("0123456789") != std::string::npos) {
                caught = ::kill(server, SIGKILL) == 0;
                killed = server;
            }
        }
        const ojson ended = app.finished_sweep(sweep);
        ASSERT_NE(ended["status"], "running") << ended.dump();
    }
    ASSERT_TRUE(caught) << "no fork server was caught forking";
    // Later sweeps, of both classes, go on; nothing of the killed server's stays below the program.
    for (const std::string strategy : {"RapidaBis", "Rapida", "RapidaBis"}) {
        const std::string sweep = app.launch_sweep(strategy);
        ASSERT_FALSE(sweep.empty());
        EXPECT_EQ(app.finished_sweep(sweep)["status"], "done") << strategy;
    }
    const std::set<pid_t> zombies = lasting_zombies(root);
    EXPECT_TRUE(zombies.empty()) << zombies.size() << " zombies below the program (the killed server " << killed
                                 << "), the first "
                                 << corvane::testing::read_proc_text("/proc/" + std::to_string(*zombies.begin()) +
                                                                     "/stat");
}

// The bars folders of the sweep-kind caller below `temp`.
std::vector<fs::path> sweep_bars_folders(const fs::path& temp) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(temp / "corvane-bars", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().starts_with("sweep-") && it->is_directory()) out.push_back(it->path());
    }
    return out;
}

TEST(WorkerLifetime, TheBarsFolderOfASweepKilledWithItsProgramIsSweptAtTheNextStart) {
    TempDir temp;
    {
        InstalledApp app(temp.path());
        ASSERT_TRUE(app.up()) << app.process().output();
        ASSERT_FALSE(app.launch_sweep("Dormida").empty());
        // Its workers asleep in the strategy's code: the bars were written before the first job.
        ASSERT_TRUE(wait_for_descendants(app.process().pid(), [](const std::vector<ProcInfo>& now) {
            return std::count_if(now.begin(), now.end(), asleep) >= 1;
        }));
        ASSERT_EQ(sweep_bars_folders(temp.path()).size(), 1u);
        app.process().send_signal(SIGKILL);
        ASSERT_TRUE(app.process().wait_exit(60s).has_value());
    }
    ASSERT_EQ(sweep_bars_folders(temp.path()).size(), 1u) << "a killed program leaves its bars folder";
    InstalledApp next(temp.path());
    ASSERT_TRUE(next.up()) << next.process().output();
    EXPECT_TRUE(sweep_bars_folders(temp.path()).empty());
}

TEST(WorkerLifetime, ACandidateEndsWithItsLabWorkerKilledAlone) {
    InstalledApp app;
    ASSERT_TRUE(app.up()) << app.process().output();
    const auto experiment = app.launch_experiment();
    ASSERT_EQ(experiment.status, 200) << experiment.body;
    const auto below = wait_for_descendants(app.process().pid(), [](const std::vector<ProcInfo>& now) {
        const auto candidate = lab_candidate(now);
        return candidate && candidate->state == 'R';
    });
    ASSERT_TRUE(below) << "no candidate looping";
    const ProcInfo candidate = *lab_candidate(*below);

    ASSERT_EQ(::kill(candidate.parent, SIGKILL), 0);
    const auto gone_by = std::chrono::steady_clock::now() + 20s;
    std::optional<ProcInfo> now;
    while ((now = proc_info(candidate.pid)) && running(*now) && std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(now && running(*now)) << "the candidate " << candidate.pid << " runs on, its parent now "
                                       << now->parent;
    if (now && running(*now)) ::kill(candidate.pid, SIGKILL);
    // The program goes on serving.
    EXPECT_EQ(app.get("/api/health").status, 200);
}

}  // namespace
