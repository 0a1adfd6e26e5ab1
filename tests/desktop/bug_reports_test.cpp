// Bug reports and the support routes, served for real on loopback as the installed application
// with its user data (and log) under a temporary folder; the maker's web service is a loopback
// stand-in that records what it received.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/desktop/bug_reports.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "error_of.hpp"
#include "http_client.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
namespace br = corvane::bug_reports;
using corvane::common::ojson;
using corvane::testing::LoopbackRequest;
using corvane::testing::LoopbackResponse;
using corvane::testing::LoopbackServer;
using corvane::testing::TempDir;

namespace {

using corvane::testing::ScopedEnv;

// The maker's service: answers what the test set and keeps every request it received.
class ServiceStandIn {
public:
    // The handler takes the mutex because it may run while the test thread sets an answer or reads
    // the requests. It records the request before answering, so a request whose report is refused
    // is counted as well.
    ServiceStandIn()
        : server_([this](const LoopbackRequest& request) {
              std::lock_guard lock(mutex_);
              requests_.push_back(request);
              return answer_;
          }) {}

    // The answer stays in force for all later requests until it is replaced, so a test sets it
    // before posting.
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        answer_ = LoopbackResponse{status, "application/json", std::move(body)};
    }
    // Returns a copy made under the lock, so the caller can inspect it while further requests
    // arrive.
    std::vector<LoopbackRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::string base_url() const { return server_.base_url(); }

private:
    // Mutable because requests() is const and still has to lock.
    mutable std::mutex mutex_;
    LoopbackResponse answer_{200, "application/json", R"({"ok":true,"id":"BR-0001"})"};
    std::vector<LoopbackRequest> requests_;
    // Declared last on purpose of lifetime: the mutex, answer and list exist before the server can
    // call the handler, and they are destroyed after it.
    LoopbackServer server_;
};

// Keeps the order of iteration, so comparing with a literal list checks the order of the fields as
// well as their presence.
std::vector<std::string> keys_of(const ojson& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// n counts pieces, not bytes: 100 times "ñ" is 200 bytes in UTF-8, which is what lets the tests
// tell character limits from byte limits.
std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Standard Base64 of n zero bytes.
std::string zero_base64(std::size_t n) {
    // Three zero bytes encode to "AAAA" and the remainder gets padding: 16 bytes give five groups
    // plus "AA==", 24 characters in all.
    std::string out = repeat("AAAA", n / 3);
    if (n % 3 == 1) out += "AA==";
    if (n % 3 == 2) out += "AAA=";
    return out;
}

// Log lines full of what must never leave the machine.
std::string personal_line(std::size_t i) {
    return "2024-05-01 10:00:00 INFO     corvane_backtester.engine: línea " + std::to_string(i) +
           " C:\\Users\\Bob\\x.csv /home/alice/proyectos/datos.parquet /srv/mercado/EURUSD/ticks.parquet "
           "/Users/carol/Library/notas.txt escribe a ana.perez+test@correo.example.com clave "
           "sk-abcdefghijklmnopqrstuvwx";
}

// Numbers lines from 1 and puts the padding before the line end. Binary mode writes "\r\n" and
// "\r" exactly as given, and the parent folders are created because a fresh home has none.
void write_log(const fs::path& file, std::size_t lines, const std::string& line_end, const std::string& padding = {}) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 1; i <= lines; ++i) out << personal_line(i) << padding << line_end;
}

// Looks for fragments of personal_line(), including folder names below a home and one in a path
// without any user name, so replacing just the user name is not enough. The list must be kept in
// step with that line.
void expect_scrubbed(const std::string& tail) {
    for (const char* secret :
         {"Bob", "alice", "carol", "ana.perez", "correo.example", "sk-abc", "proyectos", "mercado", "Library"}) {
        EXPECT_EQ(tail.find(secret), std::string::npos) << secret << " survived in: " << tail.substr(0, 400);
    }
    // The markers must be present too; otherwise an empty tail would pass the search above.
    EXPECT_NE(tail.find("<user>"), std::string::npos);
    EXPECT_NE(tail.find("<email>"), std::string::npos);
    EXPECT_NE(tail.find("<secret>"), std::string::npos);
}

// Splits at '\n' alone and keeps empty lines. "a\n" gives two entries and an empty text gives one,
// so a line count also reveals a stray line end at the end of a tail.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class Support : public ::testing::Test {
protected:
    // The environment and the run mode are set before create_app(), so the application starts with
    // the temporary home already in place. service_ is a member and is already built here, which
    // is why its address can be used.
    void SetUp() override {
        home_ = dir_.path() / "home";
        local_ = home_ / "local";
        fs::create_directories(local_);
        env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", local_.string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("CORVANE_WEB_API_BASE_URL", service_.base_url()));
        corvane::paths::set_run_mode_for_tests(true, home_ / "exe");
        corvane::ui::ExplicitRoots roots;
        roots.data_root = dir_.path() / "data";
        roots.sessions_root = dir_.path() / "sessions";
        roots.results_root = dir_.path() / "results";
        roots.ai_root = dir_.path() / "ai";
        roots.news_root = dir_.path() / "news";
        roots.journal_root = dir_.path() / "journal";
        roots.update_cache_root = dir_.path() / "update_cache";
        app_ = corvane::ui::create_app(roots);
        // Port 0 lets the system choose a free port, so parallel runs do not collide; the real
        // number is read back with port() after the start.
        server_ = std::make_unique<corvane::http::Server>(app_->http(), "127.0.0.1", 0);
        server_->start_background("test-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    // The server is stopped while the application still exists. The run mode is shared by the
    // whole process, so leaving the override in place would leak this test's folder into later
    // tests.
    void TearDown() override {
        server_->stop();
        corvane::paths::set_run_mode_for_tests(std::nullopt, std::nullopt);
    }

    // Must match the place where the application looks for its log in this run mode; the
    // diagnostics tests fail if the two drift apart.
    fs::path log_file() const { return local_ / "CorvaneBacktester" / "logs" / "corvane.log"; }

    corvane::testing::HttpResult post_report(const ojson& body) {
        return corvane::testing::http_request("POST", base_ + "/api/support/bug-report", body.dump(),
                                              {"Content-Type: application/json"});
    }
    // Returns the report as the service got it. It expects exactly one request, so it suits tests
    // that post once.
    ojson sent_body() const {
        const auto requests = service_.requests();
        EXPECT_EQ(requests.size(), 1u);
        // An EXPECT does not end the function, and calling back() on an empty vector is undefined,
        // so the empty case has to leave here.
        if (requests.empty()) return ojson();
        EXPECT_EQ(requests.back().method, "POST");
        EXPECT_EQ(requests.back().path, "/api/bug-report");
        EXPECT_EQ(requests.back().headers.at("content-type"), "application/json");
        return ojson::parse(requests.back().body);
    }

    // The order of the members matters because they are destroyed in reverse: server_ goes before
    // the app_ it was built from, and service_ and dir_ outlive both.
    TempDir dir_;
    fs::path home_;
    fs::path local_;
    ServiceStandIn service_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string base_;
};

TEST_F(Support, DiagnosticsShowVersionSystemScreenAndTheScrubbedLogOfTheRunMode) {
    write_log(log_file(), 5, "\n");
    struct utsname info {};
    ASSERT_EQ(uname(&info), 0);
    // Same layout as the application reports: system name, release, then the machine in
    // parentheses.
    const std::string os = std::string(info.sysname) + " " + info.release + " (" + info.machine + ")";

    struct Case {
        std::string query;
        ojson screen;
    };
    const std::string long_screen = repeat("ñ", 100);  // characters, not bytes, are cut
    // A missing and an empty screen both become null. "%C3%B1" is "ñ" in percent-encoded UTF-8, so
    // the last query sends 100 characters, 200 bytes, and must come back as 80 whole characters; a
    // cut by bytes would leave 40.
    for (const Case& c : {Case{"", nullptr}, Case{"?screen=", nullptr}, Case{"?screen=backtest", "backtest"},
                          Case{"?screen=" + repeat("%C3%B1", 100), repeat("ñ", 80)}}) {
        auto r = corvane::testing::http_get(base_ + "/api/support/diagnostics" + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        const ojson d = ojson::parse(r.body);
        EXPECT_EQ(keys_of(d), (std::vector<std::string>{"app_version", "os", "screen", "log_tail"}));
        EXPECT_EQ(d["app_version"], "2.8");
        // The system description is limited to 120 characters, so the expected value gets the same
        // cut for machines with a long release name.
        EXPECT_EQ(d["os"], corvane::common::truncate_code_points(os, 120));
        EXPECT_EQ(d["screen"], c.screen) << c.query;
        const std::string tail = d["log_tail"];
        EXPECT_EQ(lines_of(tail).size(), 5u);
        expect_scrubbed(tail);
    }
}

TEST(LogTail, KeepsTheLastLinesOfLargeLogsWithAnyLineEndAndScrubsThem) {
    TempDir dir;
    struct Case {
        const char* name;
        std::size_t lines;
        std::string line_end;
        std::string padding;  // long lines make the tail span several reads from the end
    };
    // The cases cover a log shorter than the limit, one longer, and the three line ends. With 3000
    // characters of padding the last 80 lines exceed 240000 bytes, so a reader that takes one
    // small block from the end would return too few lines.
    for (const Case& c : {Case{"few lines", 12, "\n", ""}, Case{"many short lines", 500, "\n", ""},
                          Case{"long lines", 300, "\n", std::string(3000, 'x')},
                          Case{"crlf", 300, "\r\n", std::string(1500, 'y')}, Case{"cr", 200, "\r", ""}}) {
        const fs::path file = dir.path() / (std::string(c.name) + ".log");
        write_log(file, c.lines, c.line_end, c.padding);
        const std::string tail = br::log_tail(br::LOG_TAIL_LINES, file);
        const auto lines = lines_of(tail);
        // The limit is written as a number, so changing LOG_TAIL_LINES makes this test fail
        // instead of following along.
        const std::size_t expected = std::min<std::size_t>(c.lines, 80);
        // ASSERT rather than EXPECT, because front() and back() below need at least one line.
        ASSERT_EQ(lines.size(), expected) << c.name;
        // Number of the oldest line kept: for 500 lines it is 500 - 80 + 1 = 421, and for 12 lines
        // it is 1.
        const std::size_t first = c.lines - expected + 1;
        EXPECT_NE(lines.front().find("línea " + std::to_string(first) + " "), std::string::npos) << c.name;
        EXPECT_NE(lines.back().find("línea " + std::to_string(c.lines) + " "), std::string::npos) << c.name;
        // Both "\r\n" and a lone "\r" count as line ends and come out as '\n'.
        EXPECT_EQ(tail.find('\r'), std::string::npos) << c.name;
        expect_scrubbed(tail);
    }
}

TEST(LogTail, ReplacesInvalidBytesTrimsAndIsEmptyWithoutALog) {
    TempDir dir;
    const fs::path file = dir.path() / "corvane.log";
    {
        std::ofstream out(file, std::ios::binary);
        out << "\n\n  primera \xff\xfe rota\nsegunda\n\n\n";
    }
    // The two invalid bytes become one replacement character each, and blanks and empty lines are
    // trimmed from both ends of the tail.
    EXPECT_EQ(br::log_tail(br::LOG_TAIL_LINES, file), "primera \xEF\xBF\xBD\xEF\xBF\xBD rota\nsegunda");
    // Shows the order of the steps: the lines are selected first and trimmed afterwards. Trimming
    // first would return the two lines of text.
    EXPECT_EQ(br::log_tail(2, file), "");  // the last two lines are empty
    EXPECT_EQ(br::log_tail(br::LOG_TAIL_LINES, dir.path() / "missing.log"), "");
    EXPECT_EQ(br::log_tail(br::LOG_TAIL_LINES, dir.path()), "");  // a folder cannot be read as a log
}

// The first failing check decides the message, in a fixed order.
TEST(BugReportValidation, ChecksInOrderWithTheirMessages) {
    const std::string png = zero_base64(16);
    // A report with just a title is valid, as the first case shows, so the other fields start with
    // acceptable defaults and a case fails solely for what it changes.
    auto report = [&] {
        br::BugReport r;
        r.title = "La app se cierra";
        return r;
    };
    struct Case {
        const char* name;
        br::BugReport report;
        std::string message;  // empty: valid
    };
    std::vector<Case> cases;
    cases.push_back({"valid", report(), ""});
    {
        // The type is wrong as well, so getting the title message proves that the title is checked
        // first.
        auto r = report();
        r.title = "   ";
        r.screenshot_base64 = png;
        r.screenshot_type = "image/gif";
        cases.push_back({"blank title before anything", r, br::kTitleMissingMessage});
    }
    {
        // 161 characters is one over the limit; the unknown frequency must not win over the
        // length.
        auto r = report();
        r.title = repeat("á", 161);
        r.frequency = "never";
        cases.push_back({"long title before vocabulary", r, br::kTooLongMessage});
    }
    {
        // These letters take two bytes each, so the title is 320 bytes long and passes because
        // characters are counted.
        auto r = report();
        r.title = repeat("á", 160);
        r.what_happened = repeat("é", 5000);
        r.expected = repeat("í", 3000);
        cases.push_back({"limits are inclusive, in characters", r, ""});
    }
    {
        auto r = report();
        r.what_happened = repeat("x", 5001);
        cases.push_back({"long what_happened", r, br::kTooLongMessage});
    }
    {
        auto r = report();
        r.expected = repeat("x", 3001);
        r.severity = "fatal";
        cases.push_back({"long expected before vocabulary", r, br::kTooLongMessage});
    }
    {
        auto r = report();
        r.severity = "fatal";
        cases.push_back({"severity", r, br::kVocabularyMessage});
    }
    {
        // The vocabulary is case-sensitive: "always" is accepted elsewhere in these tests,
        // "Always" is not. The text in the screenshot is no Base64 either, which shows that the
        // vocabulary comes first.
        auto r = report();
        r.frequency = "Always";
        r.screenshot_base64 = "@@@";
        cases.push_back({"frequency before screenshot", r, br::kVocabularyMessage});
    }
    {
        // With an empty screenshot the type is not looked at, so even an unsupported one does no
        // harm.
        auto r = report();
        r.screenshot_base64 = "";
        r.screenshot_type = "image/gif";
        cases.push_back({"an empty screenshot is no screenshot", r, ""});
    }
    {
        // A missing type is refused with the same message as an unsupported one.
        auto r = report();
        r.screenshot_base64 = png;
        cases.push_back({"screenshot without type", r, br::kScreenshotTypeMessage});
    }
    {
        auto r = report();
        r.screenshot_base64 = "not base64";
        r.screenshot_type = "image/webp";
        cases.push_back({"type before decoding", r, br::kScreenshotTypeMessage});
    }
    {
        // One byte over the limit after decoding. The type is a supported one, so the check gets
        // as far as the size.
        auto r = report();
        r.screenshot_base64 = zero_base64(br::MAX_SCREENSHOT_BYTES + 1);
        r.screenshot_type = "image/jpeg";
        cases.push_back({"too large", r, br::kScreenshotTooLargeMessage});
    }
    for (const Case& c : cases) {
        // An empty message in the table stands for the text error_of gives when nothing is thrown.
        EXPECT_EQ(corvane::testing::error_of<br::BugReportError>([&] { c.report.validate(); }),
                  c.message.empty() ? "<no error>" : c.message)
            << c.name;
    }
}

TEST_F(Support, InputRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        ojson fields;
        long status;
        std::string detail;  // for 400
    };
    // Two layers refuse input. Status 422 comes without a checked text and covers lengths, the
    // empty title and the vocabulary; 400 carries a message of the report itself. A title of
    // blanks passes the first layer and is stopped by the second. The Base64 cases show that
    // decoding is strict: no line ends, blanks, URL-safe letters or misplaced or missing padding.
    const std::vector<Case> cases = {
        {"blank title", {{"title", "   "}}, 400, br::kTitleMissingMessage},
        {"gif",
         {{"screenshot_base64", zero_base64(30)}, {"screenshot_type", "image/gif"}},
         400,
         br::kScreenshotTypeMessage},
        {"line end",
         {{"screenshot_base64", zero_base64(60) + "\n" + zero_base64(60)}, {"screenshot_type", "image/png"}},
         400,
         br::kScreenshotUnreadableMessage},
        {"final line end",
         {{"screenshot_base64", zero_base64(60) + "\n"}, {"screenshot_type", "image/png"}},
         400,
         br::kScreenshotUnreadableMessage},
        {"blank",
         {{"screenshot_base64", "AAAA AAAA"}, {"screenshot_type", "image/png"}},
         400,
         br::kScreenshotUnreadableMessage},
        {"data url",
         {{"screenshot_base64", "data:image/png;base64," + zero_base64(30)}, {"screenshot_type", "image/png"}},
         400,
         br::kScreenshotUnreadableMessage},
        {"missing padding",
         {{"screenshot_base64", "AAAAAA"}, {"screenshot_type", "image/png"}},
         400,
         br::kScreenshotUnreadableMessage},
        {"padding inside",
         {{"screenshot_base64", "AA==AAAA"}, {"screenshot_type", "image/png"}},
         400,
         br::kScreenshotUnreadableMessage},
        {"url-safe alphabet",
         {{"screenshot_base64", "ab-_"}, {"screenshot_type", "image/png"}},
         400,
         br::kScreenshotUnreadableMessage},
        {"2 MiB and one byte",
         {{"screenshot_base64", zero_base64(br::MAX_SCREENSHOT_BYTES + 1)}, {"screenshot_type", "image/jpeg"}},
         400,
         br::kScreenshotTooLargeMessage},
        {"title too long", {{"title", repeat("a", 161)}}, 422, ""},
        {"empty title", {{"title", ""}}, 422, ""},
        {"unknown frequency", {{"frequency", "never"}}, 422, ""},
        {"screen too long", {{"screen", repeat("s", 81)}}, 422, ""},
    };
    for (const Case& c : cases) {
        // Starts from a valid title so that a case is refused for its own fields; a case that
        // names the title replaces this one.
        ojson body = {{"title", "Falla el gráfico"}};
        for (auto it = c.fields.begin(); it != c.fields.end(); ++it) body[it.key()] = it.value();
        auto r = post_report(body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
        if (c.status == 400) {
            EXPECT_EQ(ojson::parse(r.body)["detail"], c.detail) << c.name;
        }
    }
    // Checked after all the cases: a single request here would mean that a refused report had
    // still gone out.
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Support, BodyWithoutDiagnosticsOrScreenshotTrimsTextsAndNullsBlankOnes) {
    // The screen and a screenshot type are given although diagnostics are off and there is no
    // image, to see that neither leaves a trace in the body.
    auto r = post_report({{"title", "  El backtest no termina \n"},
                          {"what_happened", "\tSe queda en 99 %.  "},
                          {"expected", "   "},
                          {"frequency", "always"},
                          {"severity", "blocking"},
                          {"email", "   "},
                          {"include_diagnostics", false},
                          {"screen", "backtest"},
                          {"screenshot_type", "image/png"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ojson::parse(r.body), ojson::parse(R"({"ok":true,"id":"BR-0001"})"));
    const ojson sent = sent_body();
    // The screen travels inside the diagnostics, so it disappears with them, and a type without an
    // image creates no screenshot entry.
    EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"title", "what_happened", "expected", "frequency", "severity",
                                                       "email", "app_version"}));
    EXPECT_EQ(sent["title"], "El backtest no termina");
    EXPECT_EQ(sent["what_happened"], "Se queda en 99 %.");
    // A text of blanks is trimmed to nothing and then sent as null; the key itself stays in the
    // body.
    EXPECT_TRUE(sent["expected"].is_null());
    EXPECT_EQ(sent["frequency"], "always");
    EXPECT_EQ(sent["severity"], "blocking");
    EXPECT_TRUE(sent["email"].is_null());
    EXPECT_EQ(sent["app_version"], "2.8");
}

TEST_F(Support, FullBodyCarriesDiagnosticsAndTheScreenshotAsReceived) {
    // 120 lines exceed the limit of 80, so the report has to carry a shortened tail.
    write_log(log_file(), 120, "\n");
    // Exactly the limit is accepted.
    const std::string image = zero_base64(br::MAX_SCREENSHOT_BYTES);
    // include_diagnostics is left out, and the body below still has them: they are sent unless the
    // user turns them off. The image is just zero bytes, so its content is not compared with the
    // declared type.
    auto r = post_report({{"title", "Captura"},
                          {"expected", " que abra "},
                          {"email", " Yo@Ejemplo.com "},
                          {"screen", "journal"},
                          {"screenshot_base64", image},
                          {"screenshot_type", "image/jpeg"}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const ojson sent = sent_body();
    EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"title", "what_happened", "expected", "frequency", "severity",
                                                       "email", "app_version", "diagnostics", "screenshot"}));
    // Unlike expected and email, a missing what_happened is sent as an empty string and not as
    // null.
    EXPECT_EQ(sent["what_happened"], "");
    EXPECT_EQ(sent["expected"], "que abra");
    // Frequency and severity were not posted, so these two are the defaults.
    EXPECT_EQ(sent["frequency"], "sometimes");
    EXPECT_EQ(sent["severity"], "annoying");
    EXPECT_EQ(sent["email"], "Yo@Ejemplo.com");  // the user's own address is sent as written
    EXPECT_EQ(keys_of(sent["diagnostics"]), (std::vector<std::string>{"app_version", "os", "screen", "log_tail"}));
    EXPECT_EQ(sent["diagnostics"]["screen"], "journal");
    const std::string tail = sent["diagnostics"]["log_tail"];
    EXPECT_EQ(lines_of(tail).size(), 80u);
    // The same scrubbing has to hold on the way out as on the diagnostics route.
    expect_scrubbed(tail);
    EXPECT_EQ(keys_of(sent["screenshot"]), (std::vector<std::string>{"content_type", "base64"}));
    EXPECT_EQ(sent["screenshot"]["content_type"], "image/jpeg");
    // The Base64 text is passed on unchanged, not decoded and encoded again into something
    // different.
    EXPECT_EQ(sent["screenshot"]["base64"], image);
}

TEST_F(Support, AnswersOfTheServiceBecomeTheReportCodeOrA502) {
    struct Case {
        const char* name;
        int status;
        std::string answer;
        long route_status;
        ojson expected;  // the route's answer for 200, its detail for 502
    };
    // A report counts as delivered when the status is a success and the body is an object whose ok
    // is the boolean true; the string "true" is not enough. Otherwise the route answers 502 with
    // the error text of the service, or with the general message if that text is empty or absent.
    // A success without an id yields an empty id.
    const std::vector<Case> cases = {
        {"success", 200, R"({"ok":true,"id":"BR-7F3A"})", 200, {{"ok", true}, {"id", "BR-7F3A"}}},
        {"success without id", 201, R"({"ok":true})", 200, {{"ok", true}, {"id", ""}}},
        {"refused with error", 200, R"({"ok":false,"error":"Ya recibimos muchos reportes hoy."})", 502,
         "Ya recibimos muchos reportes hoy."},
        {"refused with empty error", 200, R"({"ok":false,"error":""})", 502, br::kServerRefusedMessage},
        {"500 without body", 500, "", 502, br::kServerRefusedMessage},
        {"error status despite ok", 429, R"({"ok":true,"id":"x","error":"Espera un minuto."})", 502,
         "Espera un minuto."},
        {"ok that is not true", 200, R"({"ok":"true","id":"x"})", 502, br::kServerRefusedMessage},
        {"not json", 200, "<html>hola</html>", 502, br::kServerRefusedMessage},
        {"not an object", 200, R"([{"ok":true}])", 502, br::kServerRefusedMessage},
    };
    for (const Case& c : cases) {
        service_.answer(c.status, c.answer);
        auto r = post_report({{"title", "Algo falla"}});
        ASSERT_EQ(r.status, c.route_status) << c.name << ": " << r.body;
        const ojson answer = ojson::parse(r.body);
        // A 200 is compared as a whole, so extra fields would fail; for a 502 just the detail
        // counts.
        EXPECT_EQ(c.route_status == 200 ? answer : answer["detail"], c.expected) << c.name;
    }
    EXPECT_EQ(service_.requests().size(), cases.size()) << "nothing is retried";
}

TEST_F(Support, UnreachableServiceAnswers502WithTheConnectionMessage) {
    std::string closed_url;
    {
        // Binds a port and gives it up at the end of the block, which leaves an address on which
        // nothing is listening.
        LoopbackServer gone([](const LoopbackRequest&) { return LoopbackResponse{}; });
        closed_url = gone.base_url();
    }
    // Set after SetUp() has created the application, and still effective: the address is read when
    // a report is sent, not once at the start.
    ScopedEnv unreachable("CORVANE_WEB_API_BASE_URL", closed_url);
    auto r = post_report({{"title", "Sin red"}});
    ASSERT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(ojson::parse(r.body)["detail"], br::kNoConnectionMessage);
    // The same failure seen without the route: send() itself throws, with the text the route
    // passed on.
    EXPECT_EQ(corvane::testing::error_of<br::BugReportDeliveryError>(
                  [] { br::send(ojson::object(), "http://127.0.0.1:1/"); }),
              br::kNoConnectionMessage);
}

}  // namespace
