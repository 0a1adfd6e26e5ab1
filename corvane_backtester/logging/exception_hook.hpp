#pragma once

// The process-wide hook for failures that escape a thread: log the failure, hand it to crash
// reporting, and show one error dialog per process naming the log file. It never raises.
//
// An interrupt from the keyboard is a signal here, not an exception; the shell handles SIGINT
// itself, so nothing of it reaches this hook.

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::logging {

inline constexpr std::string_view UNHANDLED_BACKEND_SOURCE = "python";
inline constexpr std::string_view MAIN_THREAD_ORIGIN = "hilo principal";
inline constexpr std::string_view UNKNOWN_THREAD_NAME = "desconocido";
inline constexpr std::string_view ERROR_DIALOG_TITLE = "Corvane Backtester — error inesperado";

// Hands a failure to crash reporting (which sends only when the user enabled it); answers whether
// it was sent. The source names the kind of failure.
using CrashReporter = std::function<bool(std::exception_ptr error, std::string_view source)>;
// Shows a native error box above all windows and returns when the user dismisses it; throws when
// it cannot be shown.
using ErrorDialogPresenter = std::function<void(const std::string& title, const std::string& text)>;

void set_crash_reporter(CrashReporter reporter);
void set_error_dialog_presenter(ErrorDialogPresenter presenter);

// Routes failures escaping guarded threads and std::terminate through report_unhandled_exception,
// naming log_file in the dialog. Installing again only updates the file: behaviour never doubles.
void install_global_exception_hook(const std::filesystem::path& log_file);
bool exception_hook_installed();

// Critical record "Excepción no manejada (<origin>)" with the description through
// corvane_backtester.crash, crash-reporting hand-off, then the dialog if none was shown yet.
void report_unhandled_exception(std::exception_ptr error, const std::string& origin);

// Hands a failure to crash reporting (sent only when the user enabled it); answers whether a
// report was dispatched. Never raises: a failing reporter is logged at debug level.
bool hand_to_crash_reporting(std::exception_ptr error, std::string_view source);

// "hilo principal" on the main thread, "hilo '<name>'" elsewhere ("desconocido" when unnamed).
std::string thread_origin(std::string_view thread_name);
std::string current_thread_origin();

// The dialog's three paragraphs.
std::string error_dialog_text(std::string_view detail, const std::filesystem::path& log_file);

void reset_error_dialog_flag_for_tests();

// ---- Threads ---------------------------------------------------------------------------------

// Names the calling thread for logs and reports, and for the OS (cut to 15 bytes).
void set_current_thread_name(std::string name);
// The name given to this thread; "MainThread" on the main thread when unnamed; "" otherwise.
std::string current_thread_name();
bool is_main_thread();

// Starts a thread under this name whose body cannot escape: a failure goes to the hook (or to
// standard error when no hook is installed) and the thread ends. Every thread of the program
// starts here.
std::thread start_guarded_thread(std::string name, std::function<void()> body);
// The same, detached: it ends with the process.
void start_daemon_thread(std::string name, std::function<void()> body);

}  // namespace corvane::logging
