/*
 * Turns a bug report written by the user into a JSON body and posts it, in two separate steps:
 * build_payload validates and assembles, send only transports and judges the answer. Log text
 * passes from raw bytes at the end of the file through UTF-8 repair and line splitting to the
 * scrubber shared with the crash reports, and only then enters the diagnostics. Bad input and
 * failed delivery surface as different exceptions, while an unreadable log merely leaves an empty
 * tail. Nothing is remembered between calls.
 */
#include "corvane_backtester/desktop/bug_reports.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "corvane_backtester/common/base64.hpp"
#include "corvane_backtester/common/http_fetch.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/utf8.hpp"
#include "corvane_backtester/desktop/crash_reports.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/version.hpp"

namespace corvane::bug_reports {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Step of the backward read in read_tail_bytes: a 150 KiB log is read from offset 86 KiB, then 22
// KiB, then 0, stopping as soon as enough lines are in the buffer.
constexpr std::size_t kTailChunkBytes = 64 * 1024;
// An answer of the service is a few fields; anything far larger is not one of its answers.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("corvane_backtester.bug_reports"); }

template <std::size_t N>
bool is_one_of(const std::string& value, const std::array<std::string_view, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Line breaks in bytes, "\r\n" counted once.
std::size_t count_line_breaks(std::string_view bytes) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A '\r' counts by itself only when no '\n' follows, so "a\r\nb\n" gives 2. A '\r' at the
        // very end of the bytes counts as well.
        if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))) ++n;
    }
    return n;
}

// Each byte that does not start a valid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto step = common::detail::decode_utf8(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            out.append(kReplacementCharacter);
        }
        // The decoder's length is the step for invalid input too, so one bad sequence costs one
        // replacement and scanning resumes right after it.
        i += step.length;
    }
    return out;
}

// Enough of the file's end to hold its last `lines` lines; the log may be large, the tail never is.
std::string read_tail_bytes(const fs::path& file, std::size_t lines) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("unreadable log");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("unreadable log");
    std::string buffer;
    std::streamoff begin = size;
    while (begin > 0) {
        const std::streamoff chunk = std::min<std::streamoff>(begin, kTailChunkBytes);
        begin -= chunk;
        std::string piece(static_cast<std::size_t>(chunk), '\0');
        in.seekg(begin);
        if (!in.read(piece.data(), chunk)) throw std::runtime_error("unreadable log");
        buffer.insert(0, piece);
        // The whole buffer is recounted because a "\r\n" pair may have been split between two
        // chunks. One break more than `lines` is required: for the last 2 lines of "a\nb\nc\n",
        // two breaks only show where b and c end, the third shows that b is complete.
        if (count_line_breaks(buffer) > lines) break;
    }
    // When reading stopped early the buffer holds more than `lines` line breaks, so its first,
    // possibly cut, line is never among the last `lines`.
    return buffer;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into text, which must outlive them. "a\r\n\nb" gives "a", "" and "b"; a
    // break at the very end adds no empty line, matching how read_tail_bytes counts.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::optional<std::string> trimmed_or_null(const std::optional<std::string>& text) {
    // Absent and blank-only texts end up the same, so the service receives null for both.
    if (!text) return std::nullopt;
    std::string trimmed = common::strip(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

ojson optional_text(const std::optional<std::string>& text) { return text ? ojson(*text) : ojson(nullptr); }

}  // namespace

void BugReport::validate() const {
    // The title is measured for emptiness after trimming but for length as typed, so surrounding
    // blanks count towards the limit.
    if (common::strip(title).empty()) throw BugReportError(kTitleMissingMessage);
    if (common::code_point_length(title) > MAX_TITLE_CHARS ||
        common::code_point_length(what_happened) > MAX_WHAT_HAPPENED_CHARS) {
        throw BugReportError(kTooLongMessage);
    }
    if (expected && common::code_point_length(*expected) > MAX_EXPECTED_CHARS) throw BugReportError(kTooLongMessage);
    if (!is_one_of(frequency, FREQUENCIES) || !is_one_of(severity, SEVERITIES)) {
        throw BugReportError(kVocabularyMessage);
    }
    if (!has_screenshot()) return;
    // From here on a screenshot is known to be present, which makes its type mandatory and the
    // dereference of the Base64 text valid.
    if (!screenshot_type || !is_one_of(*screenshot_type, ALLOWED_SCREENSHOT_TYPES)) {
        throw BugReportError(kScreenshotTypeMessage);
    }
    const std::optional<std::string> image = common::decode_base64_strict(*screenshot_base64);
    if (!image) throw BugReportError(kScreenshotUnreadableMessage);
    // The limit applies to the decoded image, not to the text: 2,097,152 bytes correspond to
    // 2,796,204 Base64 characters.
    if (image->size() > MAX_SCREENSHOT_BYTES) throw BugReportError(kScreenshotTooLargeMessage);
}

fs::path default_log_file() { return logging::log_root() / logging::LOG_FILE_NAME; }

std::string log_tail(std::size_t lines, const std::optional<fs::path>& log_file) {
    if (lines == 0) return {};
    try {
        // The repaired text needs a name of its own because the views in `all` refer to it until
        // the lines are joined.
        const std::string text = to_valid_utf8(read_tail_bytes(log_file.value_or(default_log_file()), lines));
        std::vector<std::string_view> all = split_lines(text);
        // With 100 lines in the buffer and 80 wanted, first is 20; a shorter log is taken whole
        // from 0.
        const std::size_t first = all.size() > lines ? all.size() - lines : 0;
        std::string joined;
        for (std::size_t i = first; i < all.size(); ++i) {
            if (i > first) joined.push_back('\n');
            joined.append(all[i]);
        }
        return common::strip(crash_reports::sanitize_text(joined));
    } catch (const std::exception&) {
        // A missing or unreadable log only leaves the diagnostics without their tail.
        return {};
    }
}

std::string os_description() {
    struct utsname info {};
    // A failed uname gives an empty text rather than an error, so the report can still be sent.
    if (uname(&info) != 0) return {};
    const std::string text = std::string(info.sysname) + " " + info.release + " (" + info.machine + ")";
    return common::truncate_code_points(text, MAX_OS_CHARS);
}

ojson diagnostics(const std::optional<std::string>& screen, const std::optional<fs::path>& log_file) {
    ojson out;
    out["app_version"] = std::string(kVersion);
    out["os"] = os_description();
    if (screen && !screen->empty()) {
        out["screen"] = common::truncate_code_points(*screen, MAX_SCREEN_CHARS);
    } else {
        out["screen"] = nullptr;
    }
    out["log_tail"] = log_tail(LOG_TAIL_LINES, log_file);
    return out;
}

ojson build_payload(const BugReport& report, const std::optional<fs::path>& log_file) {
    // Validation comes first, so a rejected report never causes the log to be read, and the code
    // below may rely on its guarantees.
    report.validate();
    ojson body;
    body["title"] = common::strip(report.title);
    body["what_happened"] = common::strip(report.what_happened);
    body["expected"] = optional_text(trimmed_or_null(report.expected));
    body["frequency"] = report.frequency;
    body["severity"] = report.severity;
    body["email"] = optional_text(trimmed_or_null(report.email));
    body["app_version"] = std::string(kVersion);
    if (report.include_diagnostics) body["diagnostics"] = diagnostics(report.screen, log_file);
    if (report.has_screenshot()) {
        ojson screenshot;
        // validate() has already required a type for any attached screenshot, so this optional
        // holds a value.
        screenshot["content_type"] = *report.screenshot_type;
        screenshot["base64"] = *report.screenshot_base64;
        body["screenshot"] = std::move(screenshot);
    }
    return body;
}

std::string send(const ojson& body, const std::optional<std::string>& base_url) {
    common::HttpCall call;
    call.method = "POST";
    call.url = crash_reports::resolve_web_api_base_url(base_url) + std::string(BUG_REPORT_PATH);
    call.headers = {"Content-Type: application/json", "Accept: application/json"};
    call.body = common::dump_tight(body);
    call.total_timeout_s = SEND_TIMEOUT_SECONDS;
    // Together with truncate, an oversized answer is cut instead of failing the call; cut JSON no
    // longer parses and is then handled as a refusal.
    call.max_body_bytes = kMaxAnswerBytes;
    call.beyond_max = common::BodyCap::truncate;

    const common::HttpAnswer answer = common::perform(call);
    if (answer.no_handle) throw BugReportDeliveryError(kNoConnectionMessage);
    if (!answer.transport_ok) {
        // Only the transport's words: the report itself holds the user's texts.
        log()->info("no se pudo enviar el reporte de error: {}", answer.transport_error);
        throw BugReportDeliveryError(kNoConnectionMessage);
    }
    const long status = answer.status;

    // Unparsable or non-object answers become an empty object. An HTML page sent with status 200
    // therefore has no `ok` and counts as a refusal.
    ojson data = ojson::parse(answer.body, nullptr, /*allow_exceptions=*/false);
    if (!data.is_object()) data = ojson::object();
    const auto ok = data.find("ok");
    // Only the boolean true is accepted; a numeric 1 or the string "true" is a refusal. The
    // service's own error text, when not empty, takes precedence over the generic message.
    if (status >= 400 || ok == data.end() || !ok->is_boolean() || !ok->get<bool>()) {
        log()->info("el servicio rechazó el reporte de error (estado {})", status);
        const auto error = data.find("error");
        if (error != data.end() && error->is_string() && !error->get_ref<const std::string&>().empty()) {
            throw BugReportDeliveryError(error->get<std::string>());
        }
        throw BugReportDeliveryError(kServerRefusedMessage);
    }
    const auto id = data.find("id");
    if (id == data.end() || id->is_null()) return {};
    if (id->is_string()) return id->get<std::string>();
    // An identifier that is not a string is returned as its JSON text, so the number 42 becomes
    // "42".
    return id->dump();
}

}  // namespace corvane::bug_reports
