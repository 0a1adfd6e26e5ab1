// The time limits of user strategy code, held by the application over its real, confined worker
// processes: a call into strategy code that sleeps in C or holds the interpreter's lock past the
// hook limit ends its run with the time-out message and leaves no process behind, whatever lines
// the code writes into its channel meanwhile, and a sweep goes on past such a job.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/strategy_limits.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::TempDir;

namespace {

// Set before any worker or fork server starts: each reads it once, at its start.
const bool kHookLimitSet = [] {
    ::setenv("CORVANE_STRATEGY_HOOK_TIMEOUT_SECONDS", "2", 1);
    return true;
}();
constexpr auto kHookLimit = std::chrono::seconds(2);
// The worker's start, its bars and the grace its own watch gets, on a busy machine.
constexpr auto kMargin = std::chrono::seconds(15);

constexpr const char* kStart = "2024-01-08T00:00:00+00:00";
constexpr const char* kEnd = "2024-01-10T23:59:00+00:00";

// Each class blocks one way at its third bar, or at init, and never comes back by itself.
constexpr const char* kBlockingSource = R"PY(import os
import re
import stat
import threading
import time

from corvane_backtester.engine.strategy import Param, Strategy


class DuermeEnInit(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def init(self):
        time.sleep(3600)

    def on_bar(self, bar):
        pass


class DuermeEnOnBar(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        if len(self.data) >= 3:
            time.sleep(3600)


class ExpresionVoraz(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        if len(self.data) >= 3:
            re.match(r"(a+)+$", "a" * 64 + "b")


def write_to_sockets(line):
    for fd in range(3, 64):
        try:
            if stat.S_ISSOCK(os.fstat(fd).st_mode):
                os.write(fd, line)
        except OSError:
            pass


def forge(line):
    while True:
        write_to_sockets(line)
        time.sleep(0.5)


class Falsifica(Strategy):
    """Sleeps in on_bar while a thread of its own writes progress lines into every socket."""

    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        if len(self.data) >= 3:
            threading.Thread(target=forge, args=(b'{"progress":0.5}\n',), daemon=True).start()
            time.sleep(3600)


class NuloEnInit(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def init(self):
        write_to_sockets(b'{"hook":null}\n')
        time.sleep(3600)


class OcupadoEnInit(Strategy):
    """Keeps running, and catches every interrupt, after telling the parent it left."""

    symbol = "EURUSD"
    timeframe = "M5"

    def init(self):
        write_to_sockets(b'{"hook":null}\n')
        while True:
            try:
                while True:
                    sum(range(1000))
            except BaseException:
                pass


class ProgresoDesdeHilo(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def init(self):
        threading.Thread(target=forge, args=(b'{"progress":0.5}\n',), daemon=True).start()
        time.sleep(3600)


class OnBarDesdeHilo(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def init(self):
        threading.Thread(target=forge, args=(b'{"hook":"on_bar"}\n',), daemon=True).start()
        time.sleep(3600)


class Inunda(Strategy):
    """Writes one endless line of each kind into every socket."""

    symbol = "EURUSD"
    timeframe = "M5"
    desde = Param(0)

    def init(self):
        start = [b'{"hook":"', b'{"progress":', b'{"summary":"'][int(self.desde)]
        write_to_sockets(start + b"x" * (100 << 20) + b'"}\n')


class FalsificaSegun(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"
    duerme = Param(0)

    def on_bar(self, bar):
        if self.duerme and len(self.data) >= 3:
            write_to_sockets(b'{"hook":null}\n')
            time.sleep(3600)


class DuermeSegun(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"
    duerme = Param(0)

    def on_bar(self, bar):
        if self.duerme and len(self.data) >= 3:
            time.sleep(3600)
)PY";

// Its module code sleeps in C once the gate file exists: the listing read it before.
std::string sleeping_module_source(const fs::path& gate) {
    return "import os\nimport time\n\nfrom corvane_backtester.engine.strategy import Strategy\n\nif os.path.exists(" +
           ojson(gate.string()).dump() + R"PY():
    time.sleep(10**6)


class DuermeAlCargar(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        pass
)PY";
}

// The pids of this process's children (forked workers are adopted by it) as /proc lists them,
// with their process group.
struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

std::vector<ProcEntry> processes() {
    std::vector<ProcEntry> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = corvane::testing::read_proc_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        ProcEntry p;
        p.pid = std::stoi(name);
        if (rest >> state >> p.ppid >> p.pgrp) out.push_back(p);
    }
    return out;
}

// Confined children: the only processes of ours under a seccomp filter are user-code workers.
std::set<pid_t> confined_children() {
    std::set<pid_t> out;
    for (const ProcEntry& p : processes()) {
        if (p.ppid != ::getpid()) continue;
        std::ifstream in("/proc/" + std::to_string(p.pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Seccomp:", 0) == 0 && line.find('2') != std::string::npos) out.insert(p.pid);
        }
    }
    return out;
}

bool process_or_group_alive(pid_t pid) {
    for (const ProcEntry& p : processes()) {
        if (p.pid == pid || p.pgrp == pid) return true;
    }
    return false;
}

class StrategyLimits : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kHookLimitSet);
        fs::create_directories(user_root());
        std::ofstream(user_root() / "bloqueos.py") << kBlockingSource;
        corvane::testing::seed_eurusd_wave(dir_.path() / "data", 3);
        served_.start(corvane::testing::roots_under(dir_.path()));
    }
    void TearDown() override {
        // A failed case may leave its worker blocked: it is ended here, not left behind.
        for (const pid_t pid : confined_children()) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
        served_.app().state().backtest_manager()->wait_idle();
        served_.stop();
    }

    fs::path user_root() const { return dir_.path() / "strategies_user"; }

    // Launches a run and polls it to its end, noting the confined workers seen meanwhile.
    ojson run_to_end(const std::string& strategy, std::set<pid_t>& workers_seen) {
        const auto r =
            served_.post("/api/backtests", ojson{{"strategy_name", strategy}, {"start", kStart}, {"end", kEnd}});
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.status != 200) return ojson::object();
        const std::string run_id = ojson::parse(r.body)["run_id"].get<std::string>();
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < ceiling) {
            for (const pid_t pid : confined_children()) workers_seen.insert(pid);
            const ojson status = ojson::parse(served_.get("/api/backtests/" + run_id).body);
            if (status["status"] != "running") return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << strategy << " still running";
        return ojson::object();
    }

    TempDir dir_;
    corvane::testing::ServedApp served_;
};

TEST_F(StrategyLimits, CodeBlockedInCOrHoldingTheInterpreterEndsItsRunAtTheHookLimitAndItsWorkerIsGone) {
    const fs::path gate = dir_.path() / "puerta";
    std::ofstream(user_root() / "carga_dormida.py") << sleeping_module_source(gate);
    // Listed while its module code still returns; its run finds the gate.
    ASSERT_EQ(served_.get("/api/strategies").status, 200);
    std::ofstream(gate) << "ok";

    const std::string blocked = " superó el límite de 2 s; la estrategia parece bloqueada";
    const struct {
        const char* strategy;
        std::string error;
    } cases[] = {
        {"DuermeAlCargar", "la carga de '" + (user_root() / "carga_dormida.py").string() +
                               "' superó el límite de 2 s; el archivo parece bloqueado"},
        {"DuermeEnInit", "init de DuermeEnInit" + blocked},
        {"DuermeEnOnBar", "on_bar de DuermeEnOnBar" + blocked},
        {"ExpresionVoraz", "on_bar de ExpresionVoraz" + blocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strategy);
        std::set<pid_t> workers;
        const auto started = std::chrono::steady_clock::now();
        const ojson status = run_to_end(c.strategy, workers);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(status.value("status", ""), "error") << status.dump();
        EXPECT_EQ(status.value("error", ojson()), ojson(c.error)) << status.dump();
        EXPECT_GE(took, kHookLimit);
        EXPECT_LT(took, kHookLimit + kMargin);
        // The run's worker was seen while it was blocked, and it is gone with its group.
        EXPECT_FALSE(workers.empty());
        for (const pid_t pid : workers) EXPECT_FALSE(process_or_group_alive(pid)) << pid;
    }
}

// Lines that the strategy's own code writes into its channel (the parent cannot tell them from
// the worker's) leave the hook limit standing: a job thread asleep in C no longer runs, and one
// that keeps running past the limit stops its worker. The hook a message names is the last one a
// line named, forged or not.
TEST_F(StrategyLimits, ForgedHookAndProgressLinesLeaveTheHookLimitStanding) {
    const std::string blocked = " superó el límite de 2 s; la estrategia parece bloqueada";
    const struct {
        const char* strategy;
        std::string error;
    } cases[] = {
        {"NuloEnInit", "init de NuloEnInit" + blocked},
        {"OcupadoEnInit", "init de OcupadoEnInit" + blocked},
        {"ProgresoDesdeHilo", "init de ProgresoDesdeHilo" + blocked},
        {"OnBarDesdeHilo", "on_bar de OnBarDesdeHilo" + blocked},
        {"Falsifica", "on_bar de Falsifica" + blocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strategy);
        std::set<pid_t> workers;
        const auto started = std::chrono::steady_clock::now();
        const ojson status = run_to_end(c.strategy, workers);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(status.value("status", ""), "error") << status.dump();
        EXPECT_EQ(status.value("error", ojson()), ojson(c.error)) << status.dump();
        EXPECT_GE(took, kHookLimit);
        EXPECT_LT(took, kHookLimit + kMargin);
        EXPECT_FALSE(workers.empty());
        for (const pid_t pid : workers) EXPECT_FALSE(process_or_group_alive(pid)) << pid;
    }
}

// A line longer than any the worker sends of its kind is refused after a few bytes (the channel's
// tests hold the reader to that), and the run stores nothing.
TEST_F(StrategyLimits, ARunThatFloodsItsChannelIsRefusedAndStoresNothing) {
    for (const int desde : {0, 1, 2}) {
        SCOPED_TRACE(desde);
        const auto r = served_.post(
            "/api/backtests",
            ojson{{"strategy_name", "Inunda"}, {"start", kStart}, {"end", kEnd}, {"params", ojson{{"desde", desde}}}});
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string run_id = ojson::parse(r.body)["run_id"].get<std::string>();
        ojson status;
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = ojson::parse(served_.get("/api/backtests/" + run_id).body);
        } while (status["status"] == "running" && std::chrono::steady_clock::now() < ceiling);
        EXPECT_EQ(status.value("status", ""), "error") << status.dump();
        EXPECT_EQ(status.value("error", ""),
                  "Respuesta demasiado larga del proceso de trabajo en el backtest de Inunda (" + run_id + ").")
            << status.dump();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir_.path() / "results", ec)) {
            EXPECT_EQ(entry.path().filename().string().find(run_id), std::string::npos) << entry.path();
        }
    }
    EXPECT_TRUE(confined_children().empty());
}

// Also when the blocked job's code told the parent, in its own line, that it had left.
TEST_F(StrategyLimits, ASweepGoesOnPastAJobWhoseWorkerWasEndedAtTheHookLimit) {
    for (const std::string strategy : {"DuermeSegun", "FalsificaSegun"}) {
        SCOPED_TRACE(strategy);
        corvane::engine::StrategyClassRef ref{"strategies_user.bloqueos", strategy,
                                              fs::absolute(user_root()).lexically_normal().string()};
        std::vector<corvane::engine::BacktestJob> jobs;
        // One worker: the blocked job has the next one waiting behind it.
        for (const int duerme : {0, 1, 0, 0}) {
            corvane::engine::BacktestJob job;
            job.strategy_cls = ref;
            job.params = corvane::engine::ParamOverrides{{"duerme", corvane::engine::ParamValue{double(duerme), true}}};
            job.config.start = *corvane::common::parse_iso8601(kStart);
            job.config.end = *corvane::common::parse_iso8601(kEnd);
            job.data_root = dir_.path() / "data";
            job.run_id = "00000000000" + std::to_string(jobs.size());
            jobs.push_back(std::move(job));
        }
        const std::uint64_t started_before = corvane::engine::batch_workers_started();
        const std::vector<corvane::engine::BatchJobSummary> summaries = corvane::engine::run_batch(jobs, 1u);

        ASSERT_EQ(summaries.size(), 4u);
        for (const auto& s : summaries) {
            SCOPED_TRACE(s.run_id);
            if (s.run_id == "000000000001") {
                EXPECT_FALSE(s.ok);
                EXPECT_EQ(s.error.value_or(""),
                          "on_bar de " + strategy + " superó el límite de 2 s; la estrategia parece bloqueada");
            } else {
                EXPECT_TRUE(s.ok) << s.error.value_or("");
            }
        }
        // The job that waited behind the blocked one went to a new worker.
        EXPECT_EQ(corvane::engine::batch_workers_started() - started_before, 2u);
        EXPECT_TRUE(confined_children().empty());
    }
}

}  // namespace
