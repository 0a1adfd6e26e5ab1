/*
 * Drives the logging setup and the crash path end to end, then reads back log files and captured
 * stderr. The fixture points HOME and LOCALAPPDATA at a temporary folder, so configure_logging
 * picks a path inside it; tests log through named loggers and compare lines without their time
 * stamps. In the crash tests an exception leaves a thread or reaches std::terminate, and one
 * report goes to the log, the crash reporter and the dialog presenter in that order. Those hooks
 * and the dialog flag are process-wide, so the fixture resets them, and configure_logging runs
 * before the hook that receives its path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace fs = std::filesystem;
namespace lg = corvane::logging;
using ::testing::HasSubstr;

namespace {

// A file that cannot be opened yields an empty string and no exception, so a missing log shows up
// as a failed comparison in the caller.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Drops the "YYYY-mm-dd HH:MM:SS " prefix of record lines, keeps continuation lines whole.
std::vector<std::string> without_times(const std::vector<std::string>& lines) {
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(std::regex_replace(line, stamp, ""));
    return out;
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& needle) {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(needle) != std::string::npos;
    return n;
}

[[noreturn]] void throw_runtime(const char* text) { throw std::runtime_error(text); }
// An exception leaving a noexcept function calls std::terminate at once. Without this wrapper the
// throw on the main thread could be caught further up by GoogleTest, and the process would not end
// through the terminate handler.
void fail_through_noexcept(const char* text) noexcept { throw_runtime(text); }

// Installed run in a temp HOME/LOCALAPPDATA, so the log lands in <tmp>/local/CorvaneBacktester/logs.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane_logging_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp_ = fs::canonical(tmpl);
        save_env("HOME");
        save_env("LOCALAPPDATA");
        save_env("TZ");
        setenv("HOME", (tmp_ / "home").c_str(), 1);
        setenv("LOCALAPPDATA", (tmp_ / "local").c_str(), 1);
        corvane::paths::set_run_mode_for_tests(true, tmp_ / "bin");
        // The flag that limits dialogs to one outlives a test. Left set by an earlier one, it
        // would suppress the dialog that a later test counts.
        lg::reset_error_dialog_flag_for_tests();
        lg::set_crash_reporter(nullptr);
        lg::set_error_dialog_presenter(nullptr);
    }

    void TearDown() override {
        // Tests install lambdas that hold references to their own locals, and those are gone by
        // now; clearing the hooks keeps a later failure from calling into them.
        lg::set_crash_reporter(nullptr);
        lg::set_error_dialog_presenter(nullptr);
        corvane::paths::set_run_mode_for_tests(std::nullopt, std::nullopt);
        for (const auto& [name, value] : saved_env_) {
            // An empty optional means the variable did not exist, so it is removed again: setting
            // it to an empty string would be a different state for code that reads it.
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        tzset();
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    void save_env(const std::string& name) {
        const char* v = std::getenv(name.c_str());
        saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

    fs::path expected_log_file() const { return tmp_ / "local" / "CorvaneBacktester" / "logs" / "corvane.log"; }

    // The presenter can run on a failing worker thread, so the list is guarded by a mutex. Tests
    // read shown directly only after joining that thread.
    struct Dialogs {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> shown;
        std::size_t count() {
            std::lock_guard lock(mutex);
            return shown.size();
        }
    };

    void record_dialogs(Dialogs& dialogs) {
        lg::set_error_dialog_presenter([&dialogs](const std::string& title, const std::string& text) {
            std::lock_guard lock(dialogs.mutex);
            dialogs.shown.emplace_back(title, text);
        });
    }

    fs::path tmp_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

TEST_F(LoggingTest, RecordLinesHaveTheFixedFormatInLocalTime) {
    // The sign in a POSIX zone string counts hours west, so 5 means UTC-5: 12:00 UTC is logged as
    // 07:00.
    setenv("TZ", "<-05>5", 1);  // five hours behind UTC, no tz database needed
    tzset();
    const fs::path file = lg::configure_logging(spdlog::level::debug);
    ASSERT_EQ(file, expected_log_file());

    auto server = lg::get_logger("corvane_backtester.server");
    const std::time_t before = std::time(nullptr);
    server->debug("detalle");
    server->info("Backend arrancando en {}", "http://127.0.0.1:48123/");
    server->warn("aviso");
    server->error("fallo");
    server->critical("grave");
    try {
        try {
            throw std::invalid_argument("columna ausente");
        } catch (...) {
            // throw_with_nested has to be called inside the handler, since it stores the exception
            // being handled as the cause. The log then lists the cause first, invalid_argument
            // before runtime_error.
            std::throw_with_nested(std::runtime_error("no se pudo leer el archivo"));
        }
    } catch (...) {
        lg::log_exception(*server, spdlog::level::err, "fallo al importar", std::current_exception());
    }
    const std::time_t after = std::time(nullptr);

    const auto lines = read_lines(file);
    // Level names are padded to eight columns plus a space, so INFO gets five spaces and CRITICAL
    // one. Equality over the whole list also shows that configure_logging adds no record of its
    // own.
    EXPECT_EQ(without_times(lines), (std::vector<std::string>{
                                        "DEBUG    corvane_backtester.server: detalle",
                                        "INFO     corvane_backtester.server: Backend arrancando en "
                                        "http://127.0.0.1:48123/",
                                        "WARNING  corvane_backtester.server: aviso",
                                        "ERROR    corvane_backtester.server: fallo",
                                        "CRITICAL corvane_backtester.server: grave",
                                        "ERROR    corvane_backtester.server: fallo al importar",
                                        "std::invalid_argument: columna ausente",
                                        "std::runtime_error: no se pudo leer el archivo",
                                    }));

    // The stamp is local time to the second.
    const std::regex stamp(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines.front(), m, stamp)) << lines.front();
    std::tm local{};
    local.tm_year = std::stoi(m[1]) - 1900;
    local.tm_mon = std::stoi(m[2]) - 1;
    local.tm_mday = std::stoi(m[3]);
    local.tm_hour = std::stoi(m[4]);
    local.tm_min = std::stoi(m[5]);
    local.tm_sec = std::stoi(m[6]);
    local.tm_isdst = -1;
    // mktime reads the fields in the zone set above. A stamp written in UTC would land 5 hours, or
    // 18000 seconds, after the real moment and break the upper bound.
    const std::time_t logged = std::mktime(&local);
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
}

TEST_F(LoggingTest, RotationKeepsThreeWholeNumberedBackups) {
    // One record is 87 bytes with its newline, so three fit in 300 (261) and a fourth would need
    // 348. Sixty records therefore fill at least 20 files, far more than the four that are kept.
    const fs::path file = lg::configure_logging(spdlog::level::info, {.max_bytes = 300, .backup_count = 3});
    auto log = lg::get_logger("corvane_backtester.data");
    for (int i = 0; i < 60; ++i) log->info("registro {:03d} con algo de relleno", i);

    const fs::path dir = file.parent_path();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"corvane.log", "corvane.log.1", "corvane.log.2", "corvane.log.3"}));

    // Oldest to newest, the kept files hold one unbroken run of records ending with the last one.
    std::vector<std::string> kept;
    // The highest suffix is the oldest file, so reading from .3 down to the bare name restores the
    // order in which the records were written.
    for (const char* name : {"corvane.log.3", "corvane.log.2", "corvane.log.1", "corvane.log"}) {
        EXPECT_LE(fs::file_size(dir / name), 300u) << name;
        for (const auto& line : without_times(read_lines(dir / name))) kept.push_back(line);
    }
    ASSERT_FALSE(kept.empty());
    // Skips the 9 characters of "registro " and reads the three digits that {:03d} guarantees;
    // stoi works in base 10, so 048 gives 48.
    const int first = std::stoi(kept.front().substr(kept.front().find("registro ") + 9, 3));
    for (std::size_t k = 0; k < kept.size(); ++k) {
        char expected[96];
        std::snprintf(expected, sizeof expected, "INFO     corvane_backtester.data: registro %03d con algo de relleno",
                      first + static_cast<int>(k));
        EXPECT_EQ(kept[k], expected);
    }
    // With three records in each of the four files, first is 48 and 48 + 12 = 60: the run ends at
    // number 59, the last one logged.
    EXPECT_EQ(first + static_cast<int>(kept.size()), 60);

    // A new start appends to the current file rather than truncating it.
    const auto size_before = fs::file_size(file);
    // The limit is raised so that the next record cannot trigger a rotation, which could leave a
    // smaller current file and spoil the size comparison.
    lg::configure_logging(spdlog::level::info, {.max_bytes = 100000, .backup_count = 3});
    log->info("otra ejecución");
    EXPECT_GT(fs::file_size(file), size_before);
}

TEST_F(LoggingTest, ConfigureReplacesEverySinkOfEveryLogger) {
    std::ostringstream foreign_out;
    auto foreign = std::make_shared<spdlog::logger>("corvane_backtester.foreign",
                                                    std::make_shared<spdlog::sinks::ostream_sink_mt>(foreign_out));
    spdlog::drop("corvane_backtester.foreign");
    spdlog::register_logger(foreign);
    auto early = lg::get_logger("corvane_backtester.early");

    const fs::path first = lg::configure_logging();
    testing::internal::CaptureStderr();
    foreign->info("desde fuera");
    early->info("desde antes");
    lg::get_logger("corvane_backtester.late")->warn("desde después");
    const std::string console = testing::internal::GetCapturedStderr();

    // The sink that foreign was built with must receive nothing: configuring replaces the sinks
    // and does not add to them.
    EXPECT_TRUE(foreign_out.str().empty());
    const std::vector<std::string> expected = {
        "INFO     corvane_backtester.foreign: desde fuera",
        "INFO     corvane_backtester.early: desde antes",
        "WARNING  corvane_backtester.late: desde después",
    };
    EXPECT_EQ(without_times(read_lines(first)), expected);
    std::vector<std::string> console_lines;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) console_lines.push_back(line);
    EXPECT_EQ(without_times(console_lines), expected);

    // Configuring again (a later start on another root) re-points the loggers already handed out.
    corvane::paths::set_user_data_root_override(tmp_ / "nueva");
    const fs::path second = lg::configure_logging();
    EXPECT_EQ(second, tmp_ / "nueva" / "logs" / "corvane.log");
    testing::internal::CaptureStderr();
    early->info("al nuevo archivo");
    testing::internal::GetCapturedStderr();
    // Still three lines: the old file sink is detached, so the new record goes to the second file
    // and not to both.
    EXPECT_EQ(read_lines(first).size(), 3u);
    EXPECT_EQ(without_times(read_lines(second)),
              std::vector<std::string>{"INFO     corvane_backtester.early: al nuevo archivo"});
    spdlog::drop("corvane_backtester.foreign");
}

TEST_F(LoggingTest, ThreadFailuresReachTheHookOnceEachAndOneDialogInAll) {
    const fs::path file = lg::configure_logging();
    lg::install_global_exception_hook(file);
    // A second installation must not stack another handler: the log below expects one record, of
    // two lines, for one failure.
    lg::install_global_exception_hook(file);

    Dialogs dialogs;
    record_dialogs(dialogs);
    std::mutex reports_mutex;
    std::vector<std::string> report_sources;
    lg::set_crash_reporter([&](std::exception_ptr, std::string_view source) {
        std::lock_guard lock(reports_mutex);
        report_sources.emplace_back(source);
        return false;  // crash reports disabled: the dialog still shows
    });

    std::string name_seen, os_name_seen;
    testing::internal::CaptureStderr();
    lg::start_guarded_thread("worker", [&] {
        name_seen = lg::current_thread_name();
        char os_name[16] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        os_name_seen = os_name;
        // The exception leaves the thread body, yet the process survives, because the guarded
        // thread reports it and ends normally. The join that follows makes the names written here
        // visible to the test.
        throw std::runtime_error("sin datos para EURUSD");
    }).join();

    EXPECT_EQ(name_seen, "worker");
    EXPECT_EQ(os_name_seen, "worker");
    auto lines = without_times(read_lines(file));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "CRITICAL corvane_backtester.crash: Excepción no manejada (hilo 'worker')",
                         "std::runtime_error: sin datos para EURUSD",
                     }));
    ASSERT_EQ(dialogs.count(), 1u);
    EXPECT_EQ(dialogs.shown[0].first, "Corvane Backtester — error inesperado");
    EXPECT_EQ(dialogs.shown[0].second,
              "Corvane Backtester encontró un error inesperado.\n\n"
              "Detalle: sin datos para EURUSD\n\n"
              "El registro completo está en:\n" +
                  file.string());

    // The second failure is logged and sent to the reporter like the first, but the dialog count
    // stays at 1 because the first failure used up the one dialog.
    lg::start_guarded_thread("descarga-ticks", [] { throw std::logic_error("segundo fallo"); }).join();
    lines = without_times(read_lines(file));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(lines, "CRITICAL corvane_backtester.crash: Excepción no manejada"), 2u);
    EXPECT_EQ(count_containing(lines, "(hilo 'descarga-ticks')"), 1u);
    EXPECT_EQ(dialogs.count(), 1u);
    EXPECT_EQ(report_sources, (std::vector<std::string>{"python", "python"}));
}

TEST_F(LoggingTest, ReportingFailuresAreLoggedAndNeverRaised) {
    // Debug level is needed here because the failed crash report is logged only at DEBUG and would
    // otherwise be missing from the file.
    const fs::path file = lg::configure_logging(spdlog::level::debug);
    lg::install_global_exception_hook(file);
    lg::set_crash_reporter(
        [](std::exception_ptr, std::string_view) -> bool { throw std::runtime_error("servicio caído"); });
    lg::set_error_dialog_presenter(
        [](const std::string&, const std::string&) { throw std::runtime_error("sin pantalla"); });

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(lg::report_unhandled_exception(std::make_exception_ptr(std::out_of_range("índice fuera de rango")),
                                                   "hilo principal"));
    // No presenter at all counts as a dialog that cannot be shown.
    lg::reset_error_dialog_flag_for_tests();
    lg::set_crash_reporter(nullptr);
    lg::set_error_dialog_presenter(nullptr);
    // 42 is no std::exception and has no what(), so only its type name, int, reaches the log. With
    // no reporter set there is also no DEBUG line for this second report.
    EXPECT_NO_THROW(lg::report_unhandled_exception(std::make_exception_ptr(42), "hilo principal"));
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(without_times(read_lines(file)),
              (std::vector<std::string>{
                  "CRITICAL corvane_backtester.crash: Excepción no manejada (hilo principal)",
                  "std::out_of_range: índice fuera de rango",
                  "DEBUG    corvane_backtester.crash: no se pudo reportar el fallo",
                  "std::runtime_error: servicio caído",
                  "ERROR    corvane_backtester.crash: no se pudo mostrar el diálogo de error",
                  "std::runtime_error: sin pantalla",
                  "CRITICAL corvane_backtester.crash: Excepción no manejada (hilo principal)",
                  "int",
                  "ERROR    corvane_backtester.crash: no se pudo mostrar el diálogo de error",
                  "std::runtime_error: no hay ninguna ventana que pueda mostrar el diálogo",
              }));
}

TEST_F(LoggingTest, ThreadNamesAndOrigins) {
    EXPECT_EQ(lg::current_thread_origin(), "hilo principal");
    EXPECT_EQ(lg::thread_origin(""), "hilo 'desconocido'");
    std::string os_name_seen, origin_seen, unnamed_origin;
    // The name has 25 characters, but Linux keeps 15 plus a terminator, so the system shows
    // optimizacion-wa. The origin text uses the full name, which must therefore be stored
    // separately.
    lg::start_guarded_thread("optimizacion-walk-forward", [&] {
        char os_name[16] = {};
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        os_name_seen = os_name;
        origin_seen = lg::current_thread_origin();
    }).join();
    std::thread([&] { unnamed_origin = lg::current_thread_origin(); }).join();
    std::promise<std::string> daemon_name;
    // This thread is not joined here, so the promise is what makes the test wait for the name.
    lg::start_daemon_thread("backtest", [&] { daemon_name.set_value(lg::current_thread_name()); });
    EXPECT_EQ(daemon_name.get_future().get(), "backtest");
    EXPECT_EQ(os_name_seen, "optimizacion-wa");
    EXPECT_EQ(origin_seen, "hilo 'optimizacion-walk-forward'");
    EXPECT_EQ(unnamed_origin, "hilo 'desconocido'");
}

// Failures that escape outside a guarded thread end the process through std::terminate; the
// record and the dialog must happen before it dies.
using LoggingDeathTest = LoggingTest;

TEST_F(LoggingDeathTest, EscapingExceptionsAreReportedBeforeTheProcessEnds) {
    // The fast style forks and runs only the statement, so the child shares this tmp_. The
    // threadsafe style would start the test again in a new process, SetUp would make another
    // folder, and the parent would look for the log in the wrong place.
    GTEST_FLAG_SET(death_test_style, "fast");
    const fs::path dialog_file = tmp_ / "dialogo.txt";
    struct Case {
        const char* message;
        bool on_main_thread;
        const char* thread_name;
        const char* origin;
    };
    const std::vector<Case> cases = {
        {"fallo al arrancar", true, nullptr, "(hilo principal)"},
        {"fallo del servidor", false, "servidor", "(hilo 'servidor')"},
        {"fallo sin nombre", false, nullptr, "(hilo 'desconocido')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Hook, presenter and sinks are set up within the statement, so they exist only in the
        // child, which inherits the fixture's environment. The pattern is matched against the
        // child's stderr, so the message has to appear there as well as in the file.
        EXPECT_DEATH(
            {
                const fs::path file = lg::configure_logging();
                lg::install_global_exception_hook(file);
                lg::set_error_dialog_presenter([&](const std::string&, const std::string& text) {
                    // The temporary stream is closed at the end of the statement, so the text is
                    // written out before the process ends, and the parent can read it although the
                    // child's memory is gone. Append mode keeps the earlier cases.
                    std::ofstream(dialog_file, std::ios::app) << text << "\n--\n";
                });
                if (c.on_main_thread) {
                    fail_through_noexcept(c.message);
                } else {
                    std::thread([&] {
                        if (c.thread_name != nullptr) lg::set_current_thread_name(c.thread_name);
                        throw_runtime(c.message);
                    }).join();
                }
            },
            c.message);
        const auto lines = without_times(read_lines(expected_log_file()));
        // All cases append to the same log, and the counts stay at 1 because every case has its
        // own origin and message.
        EXPECT_EQ(count_containing(lines, std::string("Excepción no manejada ") + c.origin), 1u);
        EXPECT_EQ(count_containing(lines, std::string("std::runtime_error: ") + c.message), 1u);
        EXPECT_THAT(read_file(dialog_file), HasSubstr(std::string("Detalle: ") + c.message));
    }
}

}  // namespace
