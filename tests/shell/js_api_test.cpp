/*
 * Checks how the page-facing bridge turns its calls into platform effects, with no window
 * involved. Each test builds a JsApi from a few hook lambdas, calls one operation and compares the
 * answer with what the hooks recorded. The fixture adds a sink to the bridge's logger, so the
 * exact log text can be checked too, and gives each test its own temporary folder. A last test,
 * outside the fixture, covers the error dialog when there is no display.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/shell/error_dialog.hpp"
#include "corvane_backtester/ui/shell/js_api.hpp"

namespace fs = std::filesystem;
using corvane::common::dump_compact;
using corvane::ui::shell::JsApi;
using corvane::ui::shell::JsApiHooks;

namespace {

// Captures what the bridge logs under its logger.
class JsApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger_ = corvane::logging::get_logger("corvane_backtester.ui.app");
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        // Level and message only, with no time or logger name, so a whole line can be compared,
        // such as "warning ..." followed by a newline.
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
        dir_ = fs::temp_directory_path() / ("corvane-js-api-" + corvane::common::random_hex12());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        auto& sinks = logger_->sinks();
        // The sink holds a reference to log_, which dies with the fixture, while the logger is
        // shared with later tests. Leaving it attached would make their log calls write to a
        // destroyed stream.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        fs::remove_all(dir_);
    }
    std::string logged() {
        // Flushed first so that the stream holds everything logged so far.
        logger_->flush();
        return log_.str();
    }
    std::vector<fs::path> files_in(const fs::path& folder) {
        std::vector<fs::path> found;
        // Names only, in the unspecified order of directory_iterator, so callers compare a list of
        // one name or just the count.
        for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
        return found;
    }

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::ostringstream log_;
    fs::path dir_;
};

struct UrlCase {
    std::string url;
    bool allowed;
};

// The accepted prefixes are matched exactly: upper-case letters in the scheme or a leading space
// are enough for a refusal, although a browser might accept them.
TEST_F(JsApiTest, OpenExternalUrlPassesOnlyWebAndMailAddresses) {
    const std::vector<UrlCase> cases = {
        {"https://corvane.example/ayuda?tema=datos", true},
        {"http://127.0.0.1:48123/informe", true},
        {"mailto:soporte@corvane.example", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"HTTPS://x", false},
        {"Http://corvane.example", false},
        {" https://corvane.example", false},
        {"ftp://corvane.example/archivo", false},
        {"data:text/html,<b>x</b>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::vector<std::string> opened;
        // The hook always succeeds, so a false answer can only come from the bridge's own check of
        // the scheme.
        JsApi api(JsApiHooks{.open_uri = [&](const std::string& url) {
            opened.push_back(url);
            return true;
        }});
        // Emptied for each case, since the log is compared as a whole and earlier refusals would
        // still be in it.
        log_.str("");
        EXPECT_EQ(api.open_external_url(c.url), c.allowed);
        if (c.allowed) {
            EXPECT_EQ(opened, std::vector<std::string>{c.url});
            EXPECT_EQ(logged(), "");
        } else {
            // A refused address must be stopped before the hook, not merely answered with false.
            EXPECT_TRUE(opened.empty());
            EXPECT_EQ(logged(), "warning open_external_url rechazó una URL con esquema no permitido: " + c.url + "\n");
        }
    }
}

TEST_F(JsApiTest, OpenExternalUrlAnswersWhatTheSystemSaid) {
    // An allowed address still gives false when the hook reports failure, so true means the system
    // took it.
    JsApi refusing(JsApiHooks{.open_uri = [](const std::string&) { return false; }});
    EXPECT_FALSE(refusing.open_external_url("https://corvane.example/"));
    // A default JsApi has no hooks at all, which must give a plain false and not a call through an
    // empty function.
    JsApi windowless;
    EXPECT_FALSE(windowless.open_external_url("https://corvane.example/"));
}

TEST_F(JsApiTest, SaveTextFileWritesExactUtf8AndReplacesAnOlderFile) {
    const fs::path target = dir_ / "operaciones.csv";
    // The older text is longer than the new one, so writing over it without truncating would leave
    // a tail that the comparison below catches.
    corvane::common::write_file_atomic(target, "contenido anterior mucho más largo que el nuevo\n");
    std::string asked_name;
    JsApi api(JsApiHooks{.choose_save_path = [&](const std::string& name) -> std::optional<fs::path> {
        asked_name = name;
        return target;
    }});
    // CRLF next to a bare LF, plus characters of two and three bytes: newline translation or
    // re-encoding would change the bytes.
    const std::string content = "símbolo;beneficio\r\nEURUSD;12.5 €\nñ—€\n";
    EXPECT_TRUE(api.save_text_file(content, "operaciones.csv"));
    EXPECT_EQ(asked_name, "operaciones.csv");
    EXPECT_EQ(corvane::common::read_file(target), content);
    EXPECT_EQ(files_in(dir_), std::vector<fs::path>{"operaciones.csv"});  // no temporary left behind
}

TEST_F(JsApiTest, SaveTextFileCancelledOrWithoutWindowWritesNothing) {
    // An empty optional stands for a person who cancelled the dialog. That is a normal outcome, so
    // it gives false and, as checked below, no log line.
    JsApi cancelled(JsApiHooks{.choose_save_path = [](const std::string&) { return std::optional<fs::path>(); }});
    EXPECT_FALSE(cancelled.save_text_file("datos", "a.csv"));
    JsApi windowless;
    EXPECT_FALSE(windowless.save_text_file("datos", "a.csv"));
    EXPECT_TRUE(files_in(dir_).empty());
    EXPECT_EQ(logged(), "");
}

TEST_F(JsApiTest, SaveTextFileWriteErrorIsLoggedAndLeavesTheOldFileWhole) {
    // A folder in the way of the file, and a path through a regular file.
    const fs::path folder_target = dir_ / "carpeta.csv";
    // Neither target can be written: a file cannot take the place of a folder, and nothing can be
    // created beneath the regular file plano.txt.
    fs::create_directories(folder_target);
    corvane::common::write_file_atomic(dir_ / "plano.txt", "x");
    for (const fs::path& target : {folder_target, dir_ / "plano.txt" / "dentro.csv"}) {
        SCOPED_TRACE(target.string());
        log_.str("");
        JsApi api(JsApiHooks{.choose_save_path = [&](const std::string&) { return std::optional<fs::path>(target); }});
        EXPECT_FALSE(api.save_text_file("ñ", "x.csv"));
        // Searched for and not compared whole, so the log may hold more than this line, such as
        // the cause of the error.
        EXPECT_NE(logged().find("error no se pudo guardar el archivo en " + target.string() + "\n"), std::string::npos)
            << logged();
    }
    EXPECT_TRUE(fs::is_directory(folder_target));
    EXPECT_TRUE(fs::is_empty(folder_target));
    EXPECT_EQ(corvane::common::read_file(dir_ / "plano.txt"), "x");
    // Just the folder and plano.txt: a failed save must not leave a temporary file behind either.
    EXPECT_EQ(files_in(dir_).size(), 2u);
}

TEST_F(JsApiTest, CloseAppFollowsTheWindow) {
    int closes = 0;
    JsApi api(JsApiHooks{.close_window = [&] {
        ++closes;
        return true;
    }});
    EXPECT_TRUE(api.close_app());
    EXPECT_EQ(closes, 1);
    JsApi windowless;
    EXPECT_FALSE(windowless.close_app());
    // The hook's own answer is passed on, so a window that is already gone gives false even though
    // the hook exists.
    JsApi gone(JsApiHooks{.close_window = [] { return false; }});
    EXPECT_FALSE(gone.close_app());
}

// Records what the update path asked of the platform.
struct UpdateProbe {
    // Left empty, the resolver refuses every path; when set, it confirms this one whatever text it
    // is given.
    std::optional<fs::path> resolved;
    // When set, the launcher throws it as a runtime_error after recording the path, so a failed
    // launch still shows in launched.
    std::optional<std::string> launch_error;
    std::vector<std::string> resolve_calls;
    std::vector<fs::path> launched;
    int closes = 0;

    // The lambdas capture this, so the probe must outlive the JsApi that uses them and must not be
    // moved.
    JsApiHooks hooks() {
        return JsApiHooks{
            .close_window =
                [this] {
                    ++closes;
                    return true;
                },
            .resolve_installer_path =
                [this](const std::string& text) {
                    resolve_calls.push_back(text);
                    return resolved;
                },
            .launch_installer =
                [this](const fs::path& path) {
                    launched.push_back(path);
                    if (launch_error) throw std::runtime_error(*launch_error);
                },
        };
    }
};

TEST_F(JsApiTest, ApplyUpdateRefusedPathLeavesTheWindowOpen) {
    UpdateProbe probe;
    JsApi api(probe.hooks());
    const auto answer = api.apply_update_and_restart("../../etc/passwd");
    EXPECT_EQ(dump_compact(answer), R"({"ok": false, "error": "Ruta de instalador no válida."})");
    // The text reaches the resolver unchanged. Judging the path is the resolver's work, and its
    // refusal must stop both the launch and the close.
    EXPECT_EQ(probe.resolve_calls, std::vector<std::string>{"../../etc/passwd"});
    EXPECT_TRUE(probe.launched.empty());
    EXPECT_EQ(probe.closes, 0);

    // With no resolver hook the answer is the same refusal. The close hook counts into the same
    // probe, so the check below covers both bridges.
    JsApi no_update_manager(JsApiHooks{.close_window = [&] { return ++probe.closes > 0; }});
    EXPECT_EQ(dump_compact(no_update_manager.apply_update_and_restart("/tmp/x.exe")),
              R"({"ok": false, "error": "Ruta de instalador no válida."})");
    EXPECT_EQ(probe.closes, 0);
}

TEST_F(JsApiTest, ApplyUpdateLauncherFailureIsAnsweredAndLogged) {
    UpdateProbe probe;
    // No such file is created; the bridge only hands the path from the resolver to the launcher.
    probe.resolved = dir_ / "CorvaneBacktester-Setup-2.9.exe";
    probe.launch_error = "La actualización automática solo está disponible en Windows por ahora.";
    JsApi api(probe.hooks());
    const auto answer = api.apply_update_and_restart("CorvaneBacktester-Setup-2.9.exe");
    // The exception's text becomes the error field of the answer, so the page can show the reason
    // while the window stays open.
    EXPECT_EQ(dump_compact(answer),
              R"({"ok": false, "error": "La actualización automática solo está disponible en Windows por ahora."})");
    EXPECT_EQ(probe.closes, 0);
    EXPECT_EQ(logged(),
              "warning no se pudo aplicar la actualización: La actualización automática solo está disponible en "
              "Windows por ahora.\n");
}

TEST_F(JsApiTest, ApplyUpdateLaunchesTheConfirmedPathThenCloses) {
    UpdateProbe probe;
    probe.resolved = dir_ / "CorvaneBacktester-Setup-2.9.exe";
    JsApi api(probe.hooks());
    // The text differs from the confirmed path on purpose, so passing on the wrong one of the two
    // would be noticed.
    const auto answer = api.apply_update_and_restart("./updates/../CorvaneBacktester-Setup-2.9.exe");
    EXPECT_EQ(dump_compact(answer), R"({"ok": true, "error": null})");
    // The launcher receives the confirmed path, never the page's text.
    EXPECT_EQ(probe.launched, std::vector<fs::path>{*probe.resolved});
    // Closed once, after a launch that did not throw; the failure test above expects no close at
    // all.
    EXPECT_EQ(probe.closes, 1);
}

// Runs without any display: the dialog must say so rather than hang or crash.
TEST(ErrorDialogWithoutDisplay, RefusesWithARuntimeError) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // The variables stay unset for the rest of the process, so a test that needs a display could
    // not run after this one.
    EXPECT_FALSE(corvane::ui::shell::display_available());
    EXPECT_THROW(corvane::ui::shell::show_error_dialog("Corvane Backtester — error inesperado", "texto"),
                 std::runtime_error);
}

}  // namespace
