/*
 * Reports exceptions that nothing else caught, whether they reach std::terminate or escape the
 * body of a guarded thread. Both paths meet in report_unhandled_exception, which logs the error,
 * hands it to the crash reporter and then tries to show a dialog once. The callbacks live in one
 * shared HookState; they are copied under its mutex and called after it is released. Failures
 * while logging or in a callback are caught, so that reporting one error does not raise another.
 */
#include "corvane_backtester/logging/exception_hook.hpp"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "corvane_backtester/logging/logging_setup.hpp"

namespace fs = std::filesystem;

namespace corvane::logging {

namespace {

// The mutex guards every field but dialog_shown, which is atomic so that threads failing together
// can settle who shows the dialog without the lock.
struct HookState {
    std::mutex mutex;
    CrashReporter reporter;
    ErrorDialogPresenter presenter;
    fs::path log_file;
    bool installed = false;
    std::terminate_handler previous_terminate = nullptr;
    std::atomic<bool> dialog_shown{false};
};

HookState& hook() {
    // Built on first use, which C++ makes safe against concurrent first calls.
    static HookState state;
    return state;
}

// Holds the full name, unlike the shortened one given to the OS; empty in a thread that never set
// one.
thread_local std::string t_thread_name;

// Called with the state's mutex held.
fs::path dialog_log_file(const HookState& s) {
    if (!s.log_file.empty()) return s.log_file;
    return configured_log_file().value_or(fs::path());
}

// Anything that escapes outside a guarded thread ends in std::terminate: report it first.
[[noreturn]] void on_terminate() {
    static std::atomic<bool> reporting{false};
    // Only the first entry reports. A second one, such as a failure during the report, goes
    // straight to abort instead of looping.
    if (!reporting.exchange(true)) {
        // Null when std::terminate was reached without an active exception; then there is nothing
        // to report.
        if (std::exception_ptr error = std::current_exception()) {
            report_unhandled_exception(error, current_thread_origin());
        }
    }
    std::abort();
}

}  // namespace

void set_crash_reporter(CrashReporter reporter) {
    HookState& s = hook();
    std::lock_guard lock(s.mutex);
    s.reporter = std::move(reporter);
}

void set_error_dialog_presenter(ErrorDialogPresenter presenter) {
    HookState& s = hook();
    std::lock_guard lock(s.mutex);
    s.presenter = std::move(presenter);
}

void install_global_exception_hook(const fs::path& log_file) {
    HookState& s = hook();
    std::lock_guard lock(s.mutex);
    s.log_file = log_file;
    // A repeated call only updates the log file. Installing again would store on_terminate as its
    // own predecessor.
    if (s.installed) return;
    s.previous_terminate = std::set_terminate(on_terminate);
    s.installed = true;
}

bool exception_hook_installed() {
    HookState& s = hook();
    std::lock_guard lock(s.mutex);
    return s.installed;
}

std::string error_dialog_text(std::string_view detail, const fs::path& log_file) {
    std::string text = "Corvane Backtester encontró un error inesperado.\n\nDetalle: ";
    text += detail;
    text += "\n\nEl registro completo está en:\n";
    text += log_file.string();
    return text;
}

void reset_error_dialog_flag_for_tests() { hook().dialog_shown.store(false); }

// Returns the reporter's own answer, or false when none is set or it throws.
bool hand_to_crash_reporting(std::exception_ptr error, std::string_view source) {
    CrashReporter reporter;
    {
        HookState& s = hook();
        std::lock_guard lock(s.mutex);
        // Copied so that the call runs without the lock: a reporter that called set_crash_reporter
        // would otherwise block on a mutex its thread already holds.
        reporter = s.reporter;
    }
    if (!reporter) return false;
    try {
        return reporter(error, source);
    } catch (...) {
        try {
            log_exception(*get_logger(std::string(CRASH_LOGGER_NAME)), spdlog::level::debug,
                          "no se pudo reportar el fallo", std::current_exception());
        } catch (...) {
        }
        return false;
    }
}

void report_unhandled_exception(std::exception_ptr error, const std::string& origin) {
    HookState& s = hook();
    std::shared_ptr<spdlog::logger> crash;
    // If this fails, the later steps still run; crash may then be null, which is why it is tested
    // again below.
    try {
        crash = get_logger(std::string(CRASH_LOGGER_NAME));
        log_exception(*crash, spdlog::level::critical, "Excepción no manejada (" + origin + ")", error);
    } catch (...) {
    }

    ErrorDialogPresenter presenter;
    fs::path log_file;
    {
        std::lock_guard lock(s.mutex);
        presenter = s.presenter;
        log_file = dialog_log_file(s);
    }

    hand_to_crash_reporting(error, UNHANDLED_BACKEND_SOURCE);

    // exchange returns the old value, so just one caller sees false and goes on. Later errors are
    // still logged and handed over above, but open no dialog.
    if (s.dialog_shown.exchange(true)) return;
    try {
        // Thrown to reach the handler below, so a missing presenter is logged like one that
        // failed.
        if (!presenter) throw std::runtime_error("no hay ninguna ventana que pueda mostrar el diálogo");
        presenter(std::string(ERROR_DIALOG_TITLE), error_dialog_text(exception_text(error), log_file));
    } catch (...) {
        try {
            if (crash) {
                log_exception(*crash, spdlog::level::err, "no se pudo mostrar el diálogo de error",
                              std::current_exception());
            }
        } catch (...) {
        }
    }
}

// ---- Threads ---------------------------------------------------------------------------------

bool is_main_thread() { return gettid() == getpid(); }

void set_current_thread_name(std::string name) {
    // The kernel keeps 15 bytes; cut at a character boundary so the OS name stays valid UTF-8.
    std::size_t cut = std::min<std::size_t>(name.size(), 15);
    // Bytes of the form 10xxxxxx continue a character. If a two-byte character fills bytes 14 and
    // 15, cut moves from 15 to 14 and the whole character is left out.
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    const std::string os_name = name.substr(0, cut);
    pthread_setname_np(pthread_self(), os_name.c_str());
    t_thread_name = std::move(name);
}

std::string current_thread_name() {
    if (t_thread_name.empty() && is_main_thread()) return "MainThread";
    return t_thread_name;
}

std::string thread_origin(std::string_view thread_name) {
    std::string origin = "hilo '";
    origin += thread_name.empty() ? UNKNOWN_THREAD_NAME : thread_name;
    origin += "'";
    return origin;
}

// On the main thread the fixed origin wins even if a name was set, whereas current_thread_name
// prefers the name.
std::string current_thread_origin() {
    if (is_main_thread()) return std::string(MAIN_THREAD_ORIGIN);
    return thread_origin(t_thread_name);
}

// Exceptions from the body stop inside the thread and so do not reach std::terminate. The handler
// uses the captured name, which stays the same even if the body renames its thread.
std::thread start_guarded_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(name);
        try {
            body();
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (exception_hook_installed()) {
                report_unhandled_exception(error, thread_origin(name));
            } else {
                std::fprintf(stderr, "Excepción en el hilo %s:\n%s\n", name.c_str(), describe_exception(error).c_str());
            }
        }
    });
}

// Nobody can join the thread afterwards, so the body must not depend on objects that may be gone
// before it ends.
void start_daemon_thread(std::string name, std::function<void()> body) {
    start_guarded_thread(std::move(name), std::move(body)).detach();
}

}  // namespace corvane::logging
