#pragma once

// Bug reports written and sent by the user, with optional technical data (version, system,
// screen and the scrubbed end of the log) and an optional screenshot. Unlike crash reports they
// are sent only on the user's own action and the caller waits for the service's answer.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::bug_reports {

inline constexpr long SEND_TIMEOUT_SECONDS = 20;
inline constexpr std::size_t LOG_TAIL_LINES = 80;
inline constexpr std::size_t MAX_SCREENSHOT_BYTES = 2'097'152;
inline constexpr std::array<std::string_view, 2> ALLOWED_SCREENSHOT_TYPES = {"image/png", "image/jpeg"};
inline constexpr std::array<std::string_view, 3> FREQUENCIES = {"always", "sometimes", "once"};
inline constexpr std::array<std::string_view, 3> SEVERITIES = {"blocking", "annoying", "minor"};
inline constexpr std::string_view BUG_REPORT_PATH = "/api/bug-report";

// Lengths in characters (code points).
inline constexpr std::size_t MAX_TITLE_CHARS = 160;
inline constexpr std::size_t MAX_WHAT_HAPPENED_CHARS = 5000;
inline constexpr std::size_t MAX_EXPECTED_CHARS = 3000;
inline constexpr std::size_t MAX_EMAIL_CHARS = 200;
inline constexpr std::size_t MAX_SCREEN_CHARS = 80;
inline constexpr std::size_t MAX_SCREENSHOT_TYPE_CHARS = 40;
inline constexpr std::size_t MAX_OS_CHARS = 120;

inline constexpr const char* kTitleMissingMessage = "Cuéntanos en una frase qué pasó.";
inline constexpr const char* kTooLongMessage = "El texto es demasiado largo; resúmelo un poco.";
inline constexpr const char* kVocabularyMessage = "Elige cada cuánto pasa y qué tan grave es.";
inline constexpr const char* kScreenshotTypeMessage = "La captura debe ser una imagen PNG o JPG.";
inline constexpr const char* kScreenshotUnreadableMessage = "No se pudo leer la captura adjunta.";
inline constexpr const char* kScreenshotTooLargeMessage = "La captura pesa más de 2 MB; recórtala o quítala.";
inline constexpr const char* kNoConnectionMessage = "No pudimos enviar el reporte: revisa tu conexión a internet.";
inline constexpr const char* kServerRefusedMessage = "El servidor no pudo recibir el reporte.";

// A report the user cannot send as it is (400).
class BugReportError : public common::BadInputError {
public:
    explicit BugReportError(const std::string& message) : common::BadInputError(message) {}
};

// The report did not reach the service, or the service refused it (502).
class BugReportDeliveryError : public common::UpstreamError {
public:
    explicit BugReportDeliveryError(const std::string& message) : common::UpstreamError(message) {}
};

struct BugReport {
    std::string title;
    std::string what_happened;
    std::optional<std::string> expected;
    std::string frequency = "sometimes";
    std::string severity = "annoying";
    std::optional<std::string> email;
    bool include_diagnostics = true;
    std::optional<std::string> screen;
    std::optional<std::string> screenshot_base64;  // standard Base64, exactly as received
    std::optional<std::string> screenshot_type;    // media type

    // Throws BugReportError with the first failing check.
    void validate() const;
    // A non-empty screenshot was attached.
    bool has_screenshot() const { return screenshot_base64 && !screenshot_base64->empty(); }
};

// `corvane.log` in the log root of the current run mode.
std::filesystem::path default_log_file();

// The last `lines` lines of the log (invalid UTF-8 replaced), scrubbed of personal data and
// trimmed; empty when the file cannot be read.
std::string log_tail(std::size_t lines = LOG_TAIL_LINES,
                     const std::optional<std::filesystem::path>& log_file = std::nullopt);

// "<sysname> <release> (<machine>)", at most MAX_OS_CHARS characters.
std::string os_description();

// {app_version, os, screen (first 80 characters, null when absent or empty), log_tail}.
common::ojson diagnostics(const std::optional<std::string>& screen,
                          const std::optional<std::filesystem::path>& log_file = std::nullopt);

// Validates, then the body for the service: the user's texts trimmed (empty optional ones as
// null), diagnostics when asked for, the screenshot when one was attached.
common::ojson build_payload(const BugReport& report,
                            const std::optional<std::filesystem::path>& log_file = std::nullopt);

// POSTs the body to <base URL>/api/bug-report and answers the report's code (empty when the
// service sent none). Throws BugReportDeliveryError when no answer arrives, when the status is
// 400 or above, or when the answer's `ok` is not true.
std::string send(const common::ojson& body, const std::optional<std::string>& base_url = std::nullopt);

}  // namespace corvane::bug_reports
