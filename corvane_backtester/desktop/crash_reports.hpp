#pragma once

// Opt-in, anonymous, bounded crash reports sent to the maker's web service. Nothing leaves the
// machine until the user turns them on; nothing here ever breaks the application: sending runs
// on a short-lived daemon thread with a short time-out and every error is swallowed.
//
// This component also owns the base URL of the maker's web service, shared by bug reports and
// the update check.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::crash_reports {

// Built-in default of the maker's production service; CORVANE_WEB_API_BASE_URL overrides it.
inline constexpr std::string_view DEFAULT_WEB_API_BASE_URL = "https://api.corvane.app";
inline constexpr std::string_view WEB_API_BASE_URL_ENV = "CORVANE_WEB_API_BASE_URL";
inline constexpr std::string_view CRASH_REPORT_PATH = "/api/crash-report";
inline constexpr std::string_view SETTINGS_FILE = "crash_reporting.json";

inline constexpr long SEND_TIMEOUT_SECONDS = 5;
inline constexpr std::size_t MAX_REPORTS_PER_PROCESS = 10;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 500;
inline constexpr std::size_t MAX_STACK_FRAMES = 25;
inline constexpr std::size_t MAX_ERROR_TYPE_CHARS = 200;
inline constexpr std::size_t MAX_STACK_CHARS = 8000;
inline constexpr std::size_t MAX_OS_CHARS = 80;

inline constexpr std::string_view SOURCE_BACKEND = "python";
inline constexpr std::string_view SOURCE_BACKEND_REQUEST = "backend_request";
inline constexpr std::string_view SOURCE_JAVASCRIPT = "javascript";

// The base URL without trailing slashes: a non-empty argument, else a non-empty
// CORVANE_WEB_API_BASE_URL, else the built-in default.
std::string resolve_web_api_base_url(const std::optional<std::string>& base_url = std::nullopt);

// Home folders, absolute paths, e-mail addresses and secret keys scrubbed from the text.
std::string sanitize_text(std::string_view text);

// `crash_reporting.json` in the user data root.
std::filesystem::path settings_path();
// Read at every call; a missing, unreadable or malformed file means off.
bool is_enabled();
// Writes the one-line file atomically, creating its parent folders; throws on a write failure.
void set_enabled(bool enabled);

// One report, sent as a JSON object with the keys in this order.
struct CrashReport {
    std::string fingerprint;
    std::string source;
    std::string error_type;
    std::string message;
    std::string stack;
    std::string app_version;
    std::string os;
};

nlohmann::ordered_json to_json(const CrashReport& report);

// 32 lowercase hex digits of SHA-256("<error_type>|<frame>|<frame>|<frame>") over the last three
// frames; the frames carry no line numbers so a cause keeps its fingerprint across versions.
std::string fingerprint(std::string_view error_type, const std::vector<std::string>& frames);

// Relative form of a backend frame's file (backslashes become slashes): "corvane_backtester/..."
// from the package folder on, else only the file name (a shared library keeps its own name).
std::string frame_path(std::string_view file);

// Backend report from a live exception. A C++ exception carries no traceback, so the frames are
// the calling thread's stack at the moment of reporting; call it from the handler of the failure.
CrashReport build_backend_report(std::exception_ptr error, std::string_view source = SOURCE_BACKEND);

// The same from already gathered parts: frames as (file, line, function), innermost last.
struct StackFrame {
    std::string file;
    int line = 0;
    std::string function;
};
CrashReport build_backend_report(std::string_view error_type, std::string_view message,
                                 const std::vector<StackFrame>& frames, std::string_view source = SOURCE_BACKEND);

CrashReport build_javascript_report(std::string_view name, std::string_view message, std::string_view stack);

// Whether the report was dispatched: false when off, when its fingerprint was already
// dispatched in this process, or when MAX_REPORTS_PER_PROCESS were. Sending happens on a daemon
// thread named "crash-report"; a failed send still counts as dispatched.
bool submit(const CrashReport& report);

// Builds the backend report and submits it; never throws.
bool report_exception(std::exception_ptr error, std::string_view source = SOURCE_BACKEND);

// Waits until every send started so far has ended or the bound passed; answers whether they all
// ended. For tests and orderly shutdown; senders never block callers otherwise.
bool wait_for_pending_sends(double timeout_seconds);

// Forgets the fingerprints dispatched so far, so that one test process can exercise the limits.
void reset_dispatched_for_tests();

}  // namespace corvane::crash_reports
