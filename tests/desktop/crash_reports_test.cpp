// Crash reports against a loopback stand-in of the maker's web service, with the user data root
// in a temporary folder: nothing leaves before the user opts in, each cause is sent once, the
// process limit holds and reports arrive scrubbed and bounded.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/desktop/crash_reports.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/ui/http/port.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "http_client.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
namespace cr = corvane::crash_reports;
using corvane::common::ojson;
using corvane::testing::http_get;
using corvane::testing::http_request;
using corvane::testing::LoopbackRequest;
using corvane::testing::LoopbackResponse;
using corvane::testing::LoopbackServer;
using corvane::testing::TempDir;

namespace crash_test {
// The struct sits in a named namespace because the live exception test compares the reported type
// with the exact text "crash_test::BrokenFeed"; inside the unnamed namespace below, the type's
// name would read differently.
struct BrokenFeed : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace crash_test

namespace {

// Limit passed to the waits for pending sends. The tests expect those waits to return true, so a
// stuck send shows up as a failed check.
constexpr double kSendBound = 60.0;

using corvane::testing::ScopedEnv;

// The maker's service: records every request it receives.
class ServiceStandIn {
public:
    // The handler runs on the server's threads, hence the lock. It answers 200 whatever the path
    // or method, so a wrongly addressed report is still recorded and delivered() can complain
    // about it.
    ServiceStandIn()
        : server_([this](const LoopbackRequest& request) {
              std::lock_guard lock(mutex_);
              received_.push_back(request);
              return LoopbackResponse{200, "application/json", "{}"};
          }) {}
    std::string base_url() const { return server_.base_url(); }
    // Returns a copy taken under the lock, so a test can walk the list while another request is
    // being recorded.
    std::vector<LoopbackRequest> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::vector<LoopbackRequest> received_;
    // Declared last so that it is built after the mutex and the list its handler uses, and
    // destroyed before them.
    LoopbackServer server_;
};

// Runs the real application on loopback. A test posts to its routes or calls the crash report
// functions directly, the reports go out on their own threads to service_, and delivered() waits
// for those threads before reading what arrived.
class CrashReports : public ::testing::Test {
protected:
    void SetUp() override {
        // The record of causes already sent belongs to the process, not to the application object.
        // Without this reset, tests sharing a process would use up one another's limit of ten and
        // have repeated causes refused.
        cr::reset_dispatched_for_tests();
        corvane::ui::ExplicitRoots roots;
        roots.data_root = dir_.path() / "data";
        roots.sessions_root = dir_.path() / "sessions";
        roots.update_cache_root = dir_.path() / "updates";
        app_ = corvane::ui::create_app(roots);
        // Port 0 lets the system pick a free port, so the base address has to be built afterwards
        // from server_->port().
        server_ = std::make_unique<corvane::http::Server>(app_->http(), "127.0.0.1", 0);
        server_->start_background("test-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override {
        // Sending threads may still be talking to service_, which is destroyed soon after this
        // method, so they have to end first.
        EXPECT_TRUE(cr::wait_for_pending_sends(kSendBound));
        server_->stop();
    }

    // Every report the stand-in received, after every send started so far has ended.
    std::vector<ojson> delivered() {
        // A route answers before its report has arrived, because sending happens on another
        // thread. Counting without this wait could miss reports still on their way.
        EXPECT_TRUE(cr::wait_for_pending_sends(kSendBound));
        std::vector<ojson> out;
        for (const auto& request : service_.received()) {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.path, "/api/crash-report");
            out.push_back(ojson::parse(request.body));
        }
        return out;
    }

    // Expects 200 even for a report that is not sent: a refusal is told by "sent":false in the
    // body and not by the status. The raw text is returned so that tests compare the exact JSON.
    std::string post_client(const ojson& body) {
        auto r =
            http_request("POST", base_ + "/api/crash-reports/client", body.dump(), {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }

    // A failed ASSERT leaves this helper but not the test that called it; the test goes on with
    // the failure recorded.
    void enable() {
        auto r = http_request("PUT", base_ + "/api/crash-reporting", R"({"enabled":true})",
                              {"Content-Type: application/json"});
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(r.body, R"({"enabled":true})");
    }

    // Members are built in declaration order: dir_ must exist before home_ and local_ use its
    // path, and service_ before service_url_ asks for its address. Moving them would read objects
    // that are not yet built.
    TempDir dir_;
    // Together with local_ this moves the settings file into the temporary folder, so the tests
    // neither read nor change the choice of the person running them.
    ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
    ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "home" / "local").string()};
    ServiceStandIn service_;
    // The added slash checks that the base address is trimmed before the route is joined:
    // delivered() expects "/api/crash-report" and would fail on a doubled slash.
    ScopedEnv service_url_{"CORVANE_WEB_API_BASE_URL", service_.base_url() + "/"};
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string base_;
};

// The message is repeated in the first line of the stack, and the fingerprint is made from the
// error type and the stack lines. Two calls with different messages therefore count as different
// causes although the frame is the same.
ojson js_error(const std::string& message) {
    return {{"name", "TypeError"},
            {"message", message},
            {"stack", "TypeError: " + message + "\n    at draw (app.js:10:5)"}};
}

TEST_F(CrashReports, NothingLeavesBeforeTheUserOptsIn) {
    EXPECT_EQ(cr::settings_path(),
              fs::path(dir_.path() / "home" / "local" / "CorvaneBacktester" / "crash_reporting.json"));
    EXPECT_EQ(http_get(base_ + "/api/crash-reporting").body, R"({"enabled":false})");
    EXPECT_EQ(post_client(js_error("x")), R"({"sent":false})");
    // Three ways in are tried while reporting is off: the page's route, a backend exception and a
    // ready-made report. The setting has to stop them all.
    EXPECT_FALSE(cr::report_exception(std::make_exception_ptr(std::runtime_error("boom"))));
    EXPECT_FALSE(cr::submit(cr::build_javascript_report("Error", "y", "")));
    EXPECT_TRUE(delivered().empty());
    // Asking for the state and refusing reports must not create the settings file; a missing file
    // already reads as off.
    EXPECT_FALSE(fs::exists(cr::settings_path()));
}

TEST_F(CrashReports, OptingInWritesTheOneLineFileAndEachCauseIsSentOnce) {
    enable();
    EXPECT_EQ(corvane::common::read_file(cr::settings_path()), R"({"enabled":true})");
    EXPECT_EQ(http_get(base_ + "/api/crash-reporting").body, R"({"enabled":true})");

    EXPECT_EQ(post_client(js_error("x is undefined")), R"({"sent":true})");
    // Same type and same stack give the same fingerprint, so the second report is dropped before
    // sending.
    EXPECT_EQ(post_client(js_error("x is undefined")), R"({"sent":false})");

    const auto reports = delivered();
    ASSERT_EQ(reports.size(), 1u);
    std::vector<std::string> keys;
    // ojson keeps keys in the order they were written, so this comparison fixes the order of the
    // fields as well as their names. An added field fails it too.
    for (auto it = reports[0].begin(); it != reports[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "source", "error_type", "message", "stack", "app_version",
                                              "os"}));
    EXPECT_EQ(reports[0]["source"], "javascript");
    EXPECT_EQ(reports[0]["error_type"], "JS TypeError");
    EXPECT_EQ(reports[0]["message"], "x is undefined");
    EXPECT_EQ(reports[0]["app_version"], "2.8");
    EXPECT_EQ(reports[0]["fingerprint"].get<std::string>().size(), 32u);
    EXPECT_FALSE(reports[0]["os"].get<std::string>().empty());

    auto off =
        http_request("PUT", base_ + "/api/crash-reporting", R"({"enabled":false})", {"Content-Type: application/json"});
    EXPECT_EQ(off.body, R"({"enabled":false})");
    // The message is a new one, so the refusal cannot come from the repeated cause check. It shows
    // that the running application follows the changed setting without a restart.
    EXPECT_EQ(post_client(js_error("another")), R"({"sent":false})");
    EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(CrashReports, OnlyAnEnabledFlagThatIsTrueTurnsReportsOn) {
    // Consent needs the JSON boolean true. The text "true", the number 1, an array, broken JSON
    // and an empty file are read as off, without an exception.
    const std::pair<std::string, bool> cases[] = {
        {R"({"enabled":true})", true},
        {R"({ "enabled" : true })", true},
        {R"({"enabled":false})", false},
        {R"({"enabled":"true"})", false},
        {R"({"enabled":1})", false},
        {R"([true])", false},
        {"", false},
        {"{enabled:true}", false},
        {R"({"other":true})", false},
    };
    for (const auto& [content, expected] : cases) {
        corvane::common::write_file_atomic(cr::settings_path(), content);
        EXPECT_EQ(cr::is_enabled(), expected) << content;
    }
    // The file left by the last case has to go first, since a folder cannot be created under a
    // name that a file holds.
    fs::remove(cr::settings_path());
    fs::create_directories(cr::settings_path());  // a folder in its place cannot be read
    EXPECT_FALSE(cr::is_enabled());
}

TEST_F(CrashReports, RequestBodiesAreValidated) {
    // "enabled" has no default, so an empty object is refused here, while the client report route
    // accepts one further down.
    EXPECT_EQ(http_request("PUT", base_ + "/api/crash-reporting", "{}", {"Content-Type: application/json"}).status,
              422);
    enable();
    ojson long_name = js_error("x");
    // A name of 101 characters is too long and gets 422. The single delivery checked below shows
    // that the refused body was not sent.
    long_name["name"] = std::string(101, 'N');
    EXPECT_EQ(
        http_request("POST", base_ + "/api/crash-reports/client", long_name.dump(), {"Content-Type: application/json"})
            .status,
        422);
    // Every field has a default.
    EXPECT_EQ(post_client(ojson::object()), R"({"sent":true})");
    const auto reports = delivered();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["error_type"], "JS Error");
    EXPECT_EQ(reports[0]["stack"], "");
}

TEST_F(CrashReports, AProcessSendsAtMostTenDistinctCauses) {
    enable();
    // The number in the message reaches the first stack line, which makes ten distinct
    // fingerprints. With a constant message the second post would already answer false.
    for (int k = 0; k < 10; ++k)
        EXPECT_EQ(post_client(js_error("cause " + std::to_string(k))), R"({"sent":true})") << k;
    EXPECT_EQ(post_client(js_error("cause 10")), R"({"sent":false})");
    // Backend exceptions draw on the same limit as the page's reports: this is a new cause from
    // another source and is still refused.
    EXPECT_FALSE(cr::report_exception(std::make_exception_ptr(std::runtime_error("later backend failure"))));
    EXPECT_EQ(delivered().size(), 10u);
}

TEST_F(CrashReports, ReportsArriveScrubbedAndCutByCharacters) {
    enable();
    // The home rule turns both user folders into <user>, and what follows "/Users/ana" is then an
    // absolute path of its own, so "/Library/x.log" becomes "<path>/x.log". The accented Windows
    // name checks that it is removed whole.
    const std::string message = R"(no se pudo abrir C:\Users\Jörg.Weiß\AppData\cfg.json ni /Users/ana/Library/x.log; )"
                                "aviso a ana.lopez@example.com con sk-abcdefghijklmnopqrst";
    EXPECT_EQ(post_client({{"name", "Error"}, {"message", message}}), R"({"sent":true})");

    std::string long_message;
    // Each "é" takes two bytes in UTF-8, so the message has 600 characters in 1200 bytes. The cut
    // must leave 500 characters; a limit of 500 bytes would leave 250.
    for (int k = 0; k < 600; ++k) long_message += "é";
    std::string stack;
    for (int k = 0; k < 30; ++k)
        stack += "at frame" + std::to_string(k) + " (bundle.js:" + std::to_string(k + 1) + ":7)\n";
    EXPECT_EQ(post_client({{"name", "RangeError"}, {"message", long_message}, {"stack", stack}}), R"({"sent":true})");

    // Each report has its own sending thread, so they may arrive in either order.
    auto reports = delivered();
    ASSERT_EQ(reports.size(), 2u);
    if (reports[0]["error_type"] != "JS Error") std::swap(reports[0], reports[1]);
    EXPECT_EQ(reports[0]["message"],
              R"(no se pudo abrir <user>\AppData\cfg.json ni <user><path>/x.log; aviso a <email> con <secret>)");

    ASSERT_EQ(reports[1]["error_type"], "JS RangeError");
    const std::string cut = reports[1]["message"];
    EXPECT_EQ(corvane::common::code_point_length(cut), 500u);
    const std::string sent_stack = reports[1]["stack"];
    // 25 of the 30 lines are kept, which leaves 24 line breaks between them. The first lines
    // survive because a JavaScript stack starts at the innermost call.
    EXPECT_EQ(std::count(sent_stack.begin(), sent_stack.end(), '\n'), 24);
    EXPECT_EQ(sent_stack.substr(0, sent_stack.find('\n')), "at frame0 (bundle.js:1:7)");
}

TEST(SanitizeText, EachRuleReplacesOnlyWhatItDescribes) {
    const std::pair<std::string, std::string> cases[] = {
        // Home folders: any case on Windows, the user name ends at a separator, space or quote.
        {R"(c:\\USERS\Bob)", "<user>"},
        {R"(D:/users/María "x")", R"(<user> "x")"},
        {"/home/user", "<user>"},
        {"/home/user/proj/run.py:12", "<user><path>/run.py:12"},
        {"/Users/alice/Library/app.log", "<user><path>/app.log"},
        {"/users/alice", "<path>/alice"},  // only the Windows rule ignores case
        // Absolute paths keep their last component; relative ones and bare roots stay.
        {"/opt/corvane/lib/x.so", "<path>/x.so"},
        {R"(D:\datos\ticks\eurusd.parquet)", "<path>/eurusd.parquet"},
        {"(/usr/lib/ x)", "(<path>/lib/ x)"},
        {"/datos/informe_año/ñandú.csv", "<path>/ñandú.csv"},
        {"rel/dir/file.txt", "rel/dir/file.txt"},
        {"./a/b", "./a/b"},
        {"ñ/a/b", "ñ/a/b"},  // after a letter of any script it is no absolute path
        {"see /a", "see /a"},
        {"a /x/y:10 b", "a <path>/y:10 b"},
        // E-mail addresses, letters of every script included.
        {"mail ana.lopez+x@example.co.uk now", "mail <email> now"},
        {"josé.núñez@correo.españa.es", "<email>"},
        {"user@localhost", "user@localhost"},
        {"a@b.c@d.e", "<email>@d.e"},
        // Secret keys: whole words of at least 16 characters after the prefix.
        {"key sk-abcdefghijklmnopqrst end", "key <secret> end"},
        {"pk-ABCDEF0123456789_-xy", "<secret>"},
        {"sk-short123", "sk-short123"},
        {"ask-abcdefghijklmnopqrst", "ask-abcdefghijklmnopqrst"},
        {"sk-abcdefghijklmnopé", "sk-abcdefghijklmnopé"},
        {"SK-abcdefghijklmnopqrst", "SK-abcdefghijklmnopqrst"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cr::sanitize_text(text), expected) << text;
}

TEST(JavascriptReport, AddressesBecomeFileNamesAndFramesLoseLineAndColumn) {
    const auto report = cr::build_javascript_report("TypeError", "boom",
                                                    "TypeError: boom\n"
                                                    "    at render (http://127.0.0.1:8765/assets/js/chart.js:120:15)\n"
                                                    "\n"
                                                    "    at https://localhost:8765/app.js:3:9\n");
    // An address shrinks to its file name and takes its line and column with it; indentation and
    // the empty line go too.
    EXPECT_EQ(report.stack, "TypeError: boom\nat render (chart.js)\nat app.js");
    EXPECT_EQ(report.source, "javascript");
    // The fingerprint is made from the prefixed type and the cleaned lines, so the port the
    // application happened to use cannot split one cause into several.
    EXPECT_EQ(report.fingerprint,
              cr::fingerprint("JS TypeError", {"TypeError: boom", "at render (chart.js)", "at app.js"}));

    // The same cause at other lines and columns keeps its fingerprint; another function does not.
    const auto at = [](const std::string& line) { return cr::build_javascript_report("E", "", line).fingerprint; };
    EXPECT_EQ(at("at f (webpack-internal:10:5)"), at("at f (webpack-internal:99:1)"));
    EXPECT_EQ(at("at f (x.js:10)"), at("at f (x.js:3)"));
    EXPECT_NE(at("at f (x.js:10:5)"), at("at g (x.js:10:5)"));
}

TEST(BackendReport, FramesAreRelativeAndTheFingerprintIgnoresLines) {
    // A path is cut at the folder named exactly corvane_backtester and written with forward
    // slashes. "my_corvane_backtester" is another folder, so that path keeps its file name alone,
    // as library paths do.
    const std::pair<std::string, std::string> paths[] = {
        {R"(C:\Program Files\Corvane\corvane_backtester\engine\runner.cpp)", "corvane_backtester/engine/runner.cpp"},
        {"/work/corvane_backtester/data/store.cpp", "corvane_backtester/data/store.cpp"},
        {"/home/u/my_corvane_backtester/x.cpp", "x.cpp"},
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6", "libstdc++.so.6"},
    };
    for (const auto& [file, expected] : paths) EXPECT_EQ(cr::frame_path(file), expected) << file;

    const std::vector<cr::StackFrame> a = {{"/src/corvane_backtester/ui/app.cpp", 10, "main"},
                                           {"/src/corvane_backtester/engine/runner.cpp", 42, "run"}};
    // b differs from a in a line number and c in a function name, so the comparisons below test
    // one change at a time.
    auto b = a;
    b[1].line = 77;
    auto c = a;
    c[1].function = "step";
    const auto report = cr::build_backend_report("corvane::engine::BrokerError", "fallo", a, "backend_request");
    EXPECT_EQ(report.stack, "corvane_backtester/ui/app.cpp:10 in main\ncorvane_backtester/engine/runner.cpp:42 in run");
    EXPECT_EQ(report.source, "backend_request");
    // The message differs here as well, "otro" against "fallo", so neither message nor line number
    // takes part in a backend fingerprint.
    EXPECT_EQ(report.fingerprint, cr::build_backend_report("corvane::engine::BrokerError", "otro", b).fingerprint);
    EXPECT_NE(report.fingerprint, cr::build_backend_report("corvane::engine::BrokerError", "fallo", c).fingerprint);

    std::vector<cr::StackFrame> deep;
    // Backend frames run from the outermost call to the innermost, so the cut drops the beginning:
    // 30 frames less 25 leaves f5 as the first. JavaScript stacks are cut at the other end.
    for (int k = 0; k < 30; ++k) deep.push_back({"/lib/libx.so", k, "f" + std::to_string(k)});
    const auto cut = cr::build_backend_report("E", "", deep);
    EXPECT_EQ(cut.stack.substr(0, cut.stack.find('\n')), "libx.so:5 in f5");  // the innermost 25
}

TEST_F(CrashReports, ALiveExceptionIsReportedWithItsTypeAndTheReportingStack) {
    enable();
    try {
        throw crash_test::BrokenFeed("fuente rota en /home/pepe/feeds/eurusd.csv");
    } catch (...) {
        EXPECT_TRUE(cr::report_exception(std::current_exception(), "backend_request"));
    }
    // A thrown value that is no std::exception is still reported, with its type "int" and an empty
    // message. No source is passed, so the default one checked below is used.
    EXPECT_TRUE(cr::report_exception(std::make_exception_ptr(42)));
    // A null exception pointer is refused without using up a cause.
    EXPECT_FALSE(cr::report_exception(nullptr));

    auto reports = delivered();
    ASSERT_EQ(reports.size(), 2u);
    if (reports[0]["source"] != "backend_request") std::swap(reports[0], reports[1]);
    EXPECT_EQ(reports[0]["source"], "backend_request");
    EXPECT_EQ(reports[0]["error_type"], "crash_test::BrokenFeed");
    EXPECT_EQ(reports[0]["message"], "fuente rota en <user><path>/eurusd.csv");
    const std::string stack = reports[0]["stack"];
    ASSERT_FALSE(stack.empty());
    EXPECT_NE(stack.find("corvane_backtester/desktop_crash_reports_test:0 in "), std::string::npos) << stack;
    EXPECT_EQ(stack.find(dir_.path().string()), std::string::npos);
    EXPECT_EQ(reports[1]["source"], "python");
    EXPECT_EQ(reports[1]["error_type"], "int");
    EXPECT_EQ(reports[1]["message"], "");
}

TEST_F(CrashReports, AnUnreachableServiceCostsOneSilentAttempt) {
    enable();
    const unsigned short closed = corvane::http::find_free_port();
    // The application has been running since SetUp, so this works because the service address is
    // looked up when a report is made. The wait below must finish before this variable is
    // restored.
    ScopedEnv unreachable("CORVANE_WEB_API_BASE_URL", "http://127.0.0.1:" + std::to_string(closed));
    // "sent":true means that the report was handed to a sending thread, not that it arrived.
    EXPECT_EQ(post_client(js_error("offline")), R"({"sent":true})");
    EXPECT_TRUE(cr::wait_for_pending_sends(kSendBound));
    EXPECT_EQ(post_client(js_error("offline")), R"({"sent":false})");  // a failed send counts as dispatched
    EXPECT_TRUE(service_.received().empty());
}

TEST(WebApiBaseUrl, ArgumentThenEnvironmentThenDefault) {
    {
        ScopedEnv env("CORVANE_WEB_API_BASE_URL", std::nullopt);
        EXPECT_EQ(cr::resolve_web_api_base_url(), "https://api.corvane.app");
        // An empty argument counts as none and falls through to the next source.
        EXPECT_EQ(cr::resolve_web_api_base_url(std::string()), "https://api.corvane.app");
        EXPECT_EQ(cr::resolve_web_api_base_url(std::string("http://x.test//")), "http://x.test");
    }
    ScopedEnv env("CORVANE_WEB_API_BASE_URL", "http://env.test/");
    EXPECT_EQ(cr::resolve_web_api_base_url(), "http://env.test");
    EXPECT_EQ(cr::resolve_web_api_base_url(std::string("http://arg.test")), "http://arg.test");
    // Overrides the value set above. An empty variable is treated like a missing one, so the
    // default returns.
    ScopedEnv empty("CORVANE_WEB_API_BASE_URL", "");
    EXPECT_EQ(cr::resolve_web_api_base_url(), "https://api.corvane.app");
}

}  // namespace
