// The strategy catalogue and the names that launches resolve, served for real on loopback with
// real confined workers, when a user file's module code never ends: the catalogue leaves the
// file out once its limit passes, launches never wait for it, and no worker is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::detail_of;
using corvane::testing::HttpResult;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

namespace {

constexpr const char* kListingLimit = "CORVANE_STRATEGY_LISTING_TIMEOUT_SECONDS";

constexpr const char* kGoodSource = R"PY(from corvane_backtester.engine.strategy import Strategy


class Quieta(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        pass
)PY";

// Sleeps in C at import: no watchdog inside the worker can interrupt it.
constexpr const char* kHungSource = R"PY(import time

from corvane_backtester.engine.strategy import Strategy

time.sleep(10**6)


class Colgada(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"
)PY";

std::set<pid_t> descendants_of(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[static_cast<pid_t>(std::stol(name))] = ppid;
    }
    std::set<pid_t> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent) {
            if ((ppid == root || out.contains(ppid)) && out.insert(pid).second) grew = true;
        }
    }
    return out;
}

// Our descendants that were not among `before`.
std::set<pid_t> new_descendants(const std::set<pid_t>& before) {
    std::set<pid_t> out;
    for (pid_t pid : descendants_of(::getpid())) {
        if (!before.contains(pid)) out.insert(pid);
    }
    return out;
}

bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Those of `pids` asleep in a sleep call once this process adopted them: a listing's worker in
// the hung file's time.sleep. A forked worker also sleeps, briefly, while it waits to be adopted.
std::set<pid_t> asleep_among(const std::set<pid_t>& pids) {
    std::set<pid_t> out;
    for (pid_t pid : pids) {
        const std::string proc = "/proc/" + std::to_string(pid) + "/";
        const std::string stat = corvane::testing::read_proc_text(proc + "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        std::istringstream text(corvane::testing::read_proc_text(proc + "syscall"));
        long call = -1;
        if (ppid == ::getpid() && text >> call && (call == SYS_clock_nanosleep || call == SYS_nanosleep)) {
            out.insert(pid);
        }
    }
    return out;
}

template <class F>
bool eventually(F&& holds, std::chrono::seconds ceiling = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + ceiling;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> names_of(const HttpResult& catalogue) {
    std::vector<std::string> names;
    for (const ojson& entry : ojson::parse(catalogue.body)) names.push_back(entry.value("name", ""));
    return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class StrategyLookupRoutes : public ::testing::Test {
protected:
    // Set before the application starts: the workers' fork server is started again for an
    // environment that changed.
    virtual const char* listing_limit() const { return nullptr; }

    void SetUp() override {
        if (listing_limit() != nullptr) limit_.emplace(kListingLimit, listing_limit());
        fs::create_directories(user_root());
        std::ofstream(user_root() / "quieta.py") << kGoodSource;
        corvane::testing::seed_eurusd_wave(dir_.path() / "data", 3);
        served_.start(corvane::testing::roots_under(dir_.path()));
    }
    void TearDown() override {
        served_.app().state().backtest_manager()->wait_idle();
        served_.stop();
    }

    fs::path user_root() const { return dir_.path() / "strategies_user"; }

    HttpResult launch(const std::string& strategy) {
        return served_.post("/api/backtests", ojson{{"strategy_name", strategy},
                                                    {"start", "2024-01-08T00:00:00+00:00"},
                                                    {"end", "2024-01-10T23:59:00+00:00"}});
    }

    std::string run_status(const HttpResult& launched) {
        std::string status = "running";
        const std::string path = "/api/backtests/" + ojson::parse(launched.body)["run_id"].get<std::string>();
        eventually([&] {
            status = ojson::parse(served_.get(path).body).value("status", "");
            return status != "running";
        });
        return status;
    }

    // A change beneath the folder, so that the next lookup cannot use the last listing.
    void touch_folder() { std::ofstream(user_root() / "quieta.py", std::ios::app) << "\n"; }

    std::optional<ScopedEnv> limit_;
    TempDir dir_;
    corvane::testing::ServedApp served_;
};

// A limit no test reaches: the listing stays on the hung file until its worker is killed.
class HungListingRoutes : public StrategyLookupRoutes {
    const char* listing_limit() const override { return "3600"; }
};

class ShortListingLimitRoutes : public StrategyLookupRoutes {
    const char* listing_limit() const override { return "3"; }
};

// Long enough for every other request of a test to be answered while the listing waits.
class BlockedListingRoutes : public StrategyLookupRoutes {
protected:
    const char* listing_limit() const override { return "30"; }

    // Past the limit, and the new listing of the other files after it.
    std::future<HttpResult> catalogue_later() {
        return std::async(std::launch::async, [this] {
            return corvane::testing::http_request("GET", served_.base() + "/api/strategies", {}, {}, 300);
        });
    }
};

TEST_F(HungListingRoutes, AFileWhoseModuleCodeNeverEndsHoldsNoLaunch) {
    ASSERT_TRUE(has(names_of(served_.get("/api/strategies")), "Quieta"));
    const std::set<pid_t> before = descendants_of(::getpid());

    std::ofstream(user_root() / "colgada.py") << kHungSource;
    auto listing = std::async(std::launch::async, [&] { return served_.get("/api/strategies"); });
    ASSERT_TRUE(eventually([&] { return !new_descendants(before).empty(); })) << "no listing worker started";

    const HttpResult shipped = launch("EmaCross");
    ASSERT_EQ(shipped.status, 200) << shipped.body;
    const HttpResult user = launch("Quieta");
    ASSERT_EQ(user.status, 200) << user.body;
    EXPECT_EQ(run_status(shipped), "done");
    EXPECT_EQ(run_status(user), "done");
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the launches were answered while the listing still waited for the hung file";

    // A file whose worker ends under it is left out as well. The runs are over: what we started
    // since is the hung worker, and whatever of the runs' is still leaving.
    for (pid_t pid : new_descendants(before)) ::kill(pid, SIGKILL);
    const HttpResult catalogue = listing.get();
    ASSERT_EQ(catalogue.status, 200) << catalogue.body;
    EXPECT_TRUE(has(names_of(catalogue), "Quieta")) << catalogue.body;
    EXPECT_TRUE(has(names_of(catalogue), "EmaCross")) << catalogue.body;
    EXPECT_FALSE(has(names_of(catalogue), "Colgada")) << catalogue.body;
}

// Past the limit the worker is killed, whatever its code does, and the file left out; the next
// listing of the same files does not wait for it again.
TEST_F(ShortListingLimitRoutes, AFileWhoseLoadPassesTheLimitIsLeftOutAndItsWorkerKilled) {
    ASSERT_TRUE(has(names_of(served_.get("/api/strategies")), "Quieta"));
    const std::set<pid_t> before = descendants_of(::getpid());

    std::ofstream(user_root() / "colgada.py") << kHungSource;
    std::set<pid_t> seen;
    auto listing = std::async(std::launch::async, [&] { return served_.get("/api/strategies"); });
    while (listing.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        for (pid_t pid : new_descendants(before)) seen.insert(pid);
    }
    const HttpResult catalogue = listing.get();
    ASSERT_EQ(catalogue.status, 200) << catalogue.body;
    EXPECT_TRUE(has(names_of(catalogue), "Quieta")) << catalogue.body;
    EXPECT_TRUE(has(names_of(catalogue), "EmaCross")) << catalogue.body;
    EXPECT_FALSE(has(names_of(catalogue), "Colgada")) << catalogue.body;
    EXPECT_FALSE(seen.empty()) << "the listing ran in a worker";
    EXPECT_TRUE(eventually([&] {
        return std::none_of(seen.begin(), seen.end(), [](pid_t pid) { return alive(pid); });
    })) << "a listing worker outlived its listing";

    const HttpResult again = served_.get("/api/strategies");
    EXPECT_EQ(names_of(again), names_of(catalogue));
    EXPECT_TRUE(new_descendants(before).empty()) << "the unchanged files were listed again";
}

// More catalogue requests than the server has request threads, while the listing waits for the
// hung file: they share that one listing, and the other routes answer before any of them does.
TEST_F(BlockedListingRoutes, CatalogueRequestsShareTheListingInFlightAndHoldNoRequestThread) {
    ASSERT_TRUE(has(names_of(served_.get("/api/strategies")), "Quieta"));
    const std::set<pid_t> before = descendants_of(::getpid());

    std::ofstream(user_root() / "colgada.py") << kHungSource;
    std::vector<std::future<HttpResult>> listings;
    for (int i = 0; i < 12; ++i) {
        listings.push_back(catalogue_later());
    }
    ASSERT_TRUE(eventually([&] { return !asleep_among(new_descendants(before)).empty(); }))
        << "no listing reached the hung file";

    for (const char* path : {"/api/journal/accounts", "/api/journal/trades", "/api/health"}) {
        const HttpResult other = served_.get(path);
        EXPECT_EQ(other.status, 200) << path << ": " << other.body;
        for (auto& listing : listings) {
            ASSERT_EQ(listing.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
                << path << " was answered after a listing";
        }
    }

    std::set<pid_t> asleep;
    std::size_t most_at_once = 0;
    for (auto& listing : listings) {
        while (listing.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            const std::set<pid_t> now = asleep_among(new_descendants(before));
            most_at_once = std::max(most_at_once, now.size());
            asleep.insert(now.begin(), now.end());
        }
    }
    EXPECT_EQ(asleep.size(), 1u) << "the requests started listings of their own";
    EXPECT_EQ(most_at_once, 1u);
    const HttpResult first = listings.front().get();
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(has(names_of(first), "Quieta")) << first.body;
    EXPECT_FALSE(has(names_of(first), "Colgada")) << first.body;
    for (std::size_t i = 1; i < listings.size(); ++i) {
        const HttpResult other = listings[i].get();
        EXPECT_EQ(other.status, 200) << other.body;
        EXPECT_EQ(other.body, first.body) << "request " << i;
    }
}

// A request that comes after a change beneath the folder does not take the answer of a listing
// that began before it: it starts one of its own, with the listing in flight still running.
TEST_F(BlockedListingRoutes, ACatalogueRequestAfterAChangeStartsAListingOfItsOwn) {
    ASSERT_TRUE(has(names_of(served_.get("/api/strategies")), "Quieta"));
    const std::set<pid_t> before = descendants_of(::getpid());

    std::ofstream(user_root() / "colgada.py") << kHungSource;
    auto earlier = catalogue_later();
    ASSERT_TRUE(eventually([&] { return asleep_among(new_descendants(before)).size() == 1; }))
        << "no listing reached the hung file";

    std::ofstream(user_root() / "nueva.py") << R"PY(from corvane_backtester.engine.strategy import Strategy


class Nueva(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"
)PY";
    auto later = catalogue_later();
    EXPECT_TRUE(eventually([&] { return asleep_among(new_descendants(before)).size() == 2; }))
        << "the request after the change waited for the listing that began before it";

    const HttpResult answer = later.get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(has(names_of(answer), "Nueva")) << answer.body;
    EXPECT_FALSE(has(names_of(answer), "Colgada")) << answer.body;
    EXPECT_EQ(earlier.get().status, 200);
}

// Launches name user classes after a change that the last listing has not seen: their files'
// syntax trees say which files to list, and a name no file defines is unknown with the names the
// listing shows and the file that does not parse, with its error and line.
TEST_F(StrategyLookupRoutes, ALaunchFindsItsUserClassFromTheSyntaxTreeOfTheFiles) {
    std::ofstream(user_root() / "una.py") << R"PY(from corvane_backtester.engine.strategy import Strategy


class Una(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def on_bar(self, bar):
        pass
)PY";
    std::ofstream(user_root() / "dos.py") << R"PY(from corvane_backtester.engine import strategy


class Ayuda:
    pass


class DosA(strategy.Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def on_bar(self, bar):
        pass


class DosB(DosA):
    timeframe = "M5"
)PY";
    std::ofstream(user_root() / "rota.py") << R"PY(from corvane_backtester.engine.strategy import Strategy


class Rota(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def on_bar(self, bar)
        pass
)PY";
    // What the listing shows, as an unknown name's message lists it: sorted.
    std::vector<std::string> listed = names_of(served_.get("/api/strategies"));
    for (const char* name : {"Una", "DosA", "DosB", "Quieta"}) EXPECT_TRUE(has(listed, name)) << name;
    for (const char* name : {"Rota", "Ayuda"}) EXPECT_FALSE(has(listed, name)) << name;
    std::sort(listed.begin(), listed.end());
    const std::string known = corvane::common::py_repr_list(listed);
    // The file that does not parse may hold the class: the refusal names it.
    const std::string unreadable = "; no se pudo leer rota.py: expected ':' (línea 8)";
    struct Case {
        const char* what;
        const char* name;
        int status;
        std::string detail;  // of a refusal
    };
    const std::vector<Case> cases = {
        {"the class of a file", "Una", 200, ""},
        {"the second of two classes of a file", "DosB", 200, ""},
        {"a class derived from the file's other class", "DosA", 200, ""},
        {"a class of a file with a syntax error", "Rota", 404,
         "estrategia desconocida: 'Rota' (disponibles: " + known + ")" + unreadable},
        {"a class that is no strategy", "Ayuda", 404,
         "estrategia desconocida: 'Ayuda' (disponibles: " + known + ")" + unreadable},
        {"a name no file defines", "NoHay", 404,
         "estrategia desconocida: 'NoHay' (disponibles: " + known + ")" + unreadable},
    };
    for (const Case& c : cases) {
        touch_folder();
        const HttpResult r = launch(c.name);
        ASSERT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(run_status(r), "done") << c.what;
        } else {
            EXPECT_EQ(detail_of(r), c.detail) << c.what;
        }
    }
    // Right after a listing, which the launch then takes as it is, the refusal is the same.
    ASSERT_EQ(served_.get("/api/strategies").status, 200);
    const HttpResult after_listing = launch("NoHay");
    EXPECT_EQ(after_listing.status, 404);
    EXPECT_EQ(detail_of(after_listing), "estrategia desconocida: 'NoHay' (disponibles: " + known + ")" + unreadable);
}

}  // namespace
