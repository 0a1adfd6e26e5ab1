// The HTTP application assembled for real and served on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/ui/desktop/update_manager.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/port.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "corvane_backtester/ui/session_manager.hpp"
#include "http_client.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using corvane::testing::http_get;
using corvane::testing::TempDir;

namespace {

// Counts files and folders alike at any depth below dir, but not dir itself. The iterator's
// throwing constructor is used, so a missing dir raises filesystem_error instead of counting as
// zero.
std::size_t count_entries(const fs::path& dir) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

// Runs the test as the installed application with its user data under a temporary folder.
class InstalledRun : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LOCALAPPDATA", (home_.path() / "local").c_str(), 1);
        setenv("HOME", home_.path().c_str(), 1);
        // These are cleared so that a value exported in the calling shell cannot reach the code
        // under test and stand in for the folders under home_.
        for (const char* var : {"CORVANE_DATA_ROOT", "CORVANE_SESSIONS_ROOT", "CORVANE_RESULTS_ROOT", "CORVANE_AI_ROOT",
                                "CORVANE_NEWS_ROOT", "CORVANE_JOURNAL_ROOT", "CORVANE_UPDATE_CACHE_ROOT"}) {
            unsetenv(var);
        }
        // The run mode is held outside the fixture, so it would outlast the test: TearDown hands
        // back two empty optionals to undo it.
        corvane::paths::set_run_mode_for_tests(true, home_.path() / "exe");
    }
    void TearDown() override { corvane::paths::set_run_mode_for_tests(std::nullopt, std::nullopt); }

    TempDir home_;
};

TEST_F(InstalledRun, BuildingTheApplicationCreatesNoFolder) {
    // Counting before and after catches a folder created anywhere under the temporary home, not
    // only at the expected application path that is checked next.
    const std::size_t before = count_entries(home_.path());
    auto app = corvane::ui::create_app();
    EXPECT_EQ(count_entries(home_.path()), before);
    EXPECT_FALSE(fs::exists(home_.path() / "local" / "CorvaneBacktester"));
    EXPECT_EQ(app->state().data_root(), home_.path() / "local" / "CorvaneBacktester" / "data");
}

TEST_F(InstalledRun, RebuildFollowsTheNewDataFolderAndKeepsTheUpdateManager) {
    auto app = corvane::ui::create_app();
    // Both are kept from before the rebuild so that identity can be compared afterwards: the
    // update manager must be the same one, the session manager must be another.
    auto update_manager = app->state().update_manager;
    auto old_sessions = app->state().session_manager();

    const fs::path chosen = home_.path() / "chosen";
    // The override has to be in place before the refresh, because the refresh is the step that
    // makes the already built application take up the new root.
    corvane::paths::set_user_data_root_override(chosen);
    corvane::ui::refresh_state_roots_after_onboarding(*app);

    EXPECT_EQ(app->state().data_root(), chosen / "data");
    EXPECT_EQ(app->state().news_root(), chosen / "news_data");
    EXPECT_EQ(app->state().update_manager, update_manager);
    EXPECT_NE(app->state().session_manager(), old_sessions);
    EXPECT_EQ(app->state().session_manager()->sessions_root(), chosen / "sessions");
}

class ServedApp : public ::testing::Test {
protected:
    // Each test gets its own application and server with explicit roots under dir_. Members are
    // destroyed in reverse order, so the server goes before the application whose http() it was
    // built on, and the folder goes last.
    void SetUp() override {
        corvane::ui::ExplicitRoots roots;
        roots.data_root = dir_.path() / "data";
        roots.sessions_root = dir_.path() / "sessions";
        roots.update_cache_root = dir_.path() / "updates";
        app_ = corvane::ui::create_app(roots);
        server_ = std::make_unique<corvane::http::Server>(app_->http(), "127.0.0.1", corvane::http::find_free_port());
        server_->start_background("test-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override { server_->stop(); }

    TempDir dir_;
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string base_;
};

TEST_F(ServedApp, HealthAnswersExactlyItsThreeKeysWithoutCaching) {
    auto r = http_get(base_ + "/api/health");
    EXPECT_EQ(r.status, 200);
    // The body is compared as text, so the order of the keys and the spacing are pinned along with
    // the values.
    EXPECT_EQ(r.body, R"({"status":"ok","version":"2.8","api_schema_version":2})");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    // Using count tells an absent header from an empty one, which reading it through operator[]
    // would not.
    EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(ServedApp, StartPageAndIconAreServedFromTheFrontEnd) {
    auto page = http_get(base_ + "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Corvane Backtester"), std::string::npos);
    EXPECT_EQ(page.headers["cache-control"], "no-store");
    auto icon = http_get(base_ + "/assets/app_icon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(http_get(base_ + "/no-such-page.html").status, 404);
}

TEST_F(ServedApp, LiveSessionsAreSavedOnTheServerLoop) {
    // No replay session is live yet: the save answers nothing and runs through the loop.
    EXPECT_TRUE(corvane::ui::save_live_sessions(*app_).saved.empty());
    EXPECT_NE(app_->event_loop(), nullptr);
}

// The shell polls health to tell a busy backend from a dead one: it must not queue behind work.
TEST(Health, AnswersWhileEveryWorkerIsBusy) {
    TempDir dir;
    corvane::ui::ExplicitRoots roots;
    roots.data_root = dir.path() / "data";
    auto app = corvane::ui::create_app(roots);
    std::mutex mutex;
    std::condition_variable cv;
    // The handler below reaches busy and release by reference from the server's threads, so both
    // are touched only under the mutex and are declared before the server, which makes them
    // outlive it.
    int busy = 0;
    bool release = false;
    // Each call counts itself in and then blocks, holding its worker until release is set. The
    // wait gives up the mutex meanwhile, which is what lets the second call enter and raise busy
    // to 2.
    app->http().get("/api/test-busy", [&](corvane::http::Request&) {
        std::unique_lock lock(mutex);
        ++busy;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return corvane::http::Response::no_content();
    });
    // The same number sizes the server and the group of clients, so two blocked requests leave no
    // worker free when health is asked.
    constexpr int kWorkers = 2;
    // Port 0 lets the system pick a free port; server.port() gives the real one for the address
    // below.
    corvane::http::Server server(app->http(), "127.0.0.1", 0, kWorkers);
    server.start_background("test-server");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    std::vector<std::thread> clients;
    for (int i = 0; i < kWorkers; ++i) clients.emplace_back([&] { http_get(base + "/api/test-busy"); });
    {
        std::unique_lock lock(mutex);
        // On a timeout wait_for returns the predicate's value, so fewer than two blocked handlers
        // after 20 seconds gives false. EXPECT is used because an ASSERT would return with
        // joinable threads, and destroying those ends the process.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return busy == kWorkers; }));
    }
    long status = 0;
    // An exception leaving here would skip the release and the joins below, so it is turned into a
    // test failure. The status then stays 0 and the last check fails as well.
    try {
        status = http_get(base + "/api/health").status;
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    }
    // The clients can finish only once release is set, and they are joined before the server stops
    // so that it is still there to answer them.
    for (auto& client : clients) client.join();
    server.stop();
    EXPECT_EQ(status, 200);
}

TEST(RequestFailures, UnhandledErrorsAnswerTheFixedBodyAndReachCrashReportingAsRequestFailures) {
    TempDir dir;
    corvane::ui::ExplicitRoots roots;
    roots.data_root = dir.path() / "data";
    auto app = corvane::ui::create_app(roots);
    app->http().get("/api/test-failure", [](corvane::http::Request&) -> corvane::http::Response {
        throw std::runtime_error("ruta rota con datos privados");
    });
    std::vector<std::string> sources;
    std::mutex mutex;
    // The reporter captures locals by reference and is called from the server's side, hence the
    // lock. It is removed before sources and mutex go out of scope, and after the stop, so the
    // final read of sources needs no lock.
    corvane::logging::set_crash_reporter([&](std::exception_ptr, std::string_view source) {
        std::lock_guard lock(mutex);
        sources.emplace_back(source);
        return true;
    });
    corvane::http::Server server(app->http(), "127.0.0.1", 0);
    server.start_background("test-server");
    auto r = http_get("http://127.0.0.1:" + std::to_string(server.port()) + "/api/test-failure");
    server.stop();
    corvane::logging::set_crash_reporter(nullptr);
    EXPECT_EQ(r.status, 500);
    // Comparing the whole body also proves that the text of the exception does not leak into the
    // answer.
    EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(sources, std::vector<std::string>{"backend_request"});
}

// The API document is the integrator's only map of the roads: a route that the composed
// application serves and the document's index leaves out is a route nobody can find.
TEST(ApiDocument, ListsEveryRouteTheComposedApplicationServes) {
    TempDir dir;
    corvane::ui::ExplicitRoots roots;
    roots.data_root = dir.path() / "data";
    auto app = corvane::ui::create_app(roots);
    const std::string document = corvane::common::read_file(fs::path(CORVANE_TEST_SOURCE_DIR) / "docs" / "api.md");
    std::vector<std::string> entries;
    for (const auto& route : app->http().router().routes()) {
        // The backticks delimit the match: an entry for `GET /api/x` is not satisfied by a
        // document that lists only `GET /api/x/y`.
        entries.push_back("`" + route.method + " " + route.pattern.text() + "`");
    }
    std::map<std::string, std::string> params;
    // The socket route is looked up by matching a sample path, with "any" filling the session
    // segment; the document is then searched for the route's pattern, not for the sample.
    const auto* socket = app->http().match_websocket("/ws/sessions/any", params);
    ASSERT_NE(socket, nullptr);
    entries.push_back("`WS " + socket->pattern.text() + "`");
    for (const auto& entry : entries) EXPECT_NE(document.find(entry), std::string::npos) << entry;
}

TEST(UpdateManagerPaths, OnlyExistingFilesInsideTheCacheFolderAreAccepted) {
    TempDir dir;
    const fs::path cache = dir.path() / "updates";
    fs::create_directories(cache / "sub");
    std::ofstream(cache / "CorvaneBacktester-Setup-2.9.exe") << "x";
    std::ofstream(dir.path() / "outside.exe") << "x";
    corvane::ui::UpdateManager manager("2.8", cache);

    EXPECT_TRUE(manager.resolve_installer_path((cache / "CorvaneBacktester-Setup-2.9.exe").string()).has_value());
    // Each path breaks a rule of its own. The first begins with the cache folder's text and leaves
    // it through "..", so comparing prefixes alone would accept it; others are a folder, a missing
    // file and the cache folder itself.
    const std::vector<std::string> refused = {(cache / ".." / "outside.exe").string(),
                                              (dir.path() / "outside.exe").string(),
                                              (cache / "sub").string(),
                                              (cache / "missing.exe").string(),
                                              cache.string(),
                                              ""};
    for (const auto& text : refused) EXPECT_FALSE(manager.resolve_installer_path(text).has_value()) << text;
    // This is the installer that was accepted above, so the exception comes from the launch and
    // not from the path check.
    EXPECT_THROW(corvane::ui::launch_installer(cache / "CorvaneBacktester-Setup-2.9.exe"),
                 corvane::ui::UpdaterPlatformError);
}

}  // namespace
