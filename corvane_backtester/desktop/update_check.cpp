/*
 * Asks the web service for its latest version and turns the answer into an UpdateCheckResult.
 * check_for_update builds the URL, has fetch get the body, then validates the JSON field by field
 * and returns an empty result at the first required field that does not fit. A published version
 * must pass is_acceptable_version before compare_versions sees it; both versions are then split
 * into parts and compared as digit strings. No state is kept between calls.
 */
#include "corvane_backtester/desktop/update_check.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "corvane_backtester/common/http_fetch.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/desktop/crash_reports.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::update_check {

namespace {

constexpr long kMaxRedirects = 5;
// The answer is a few short fields; anything much larger is not the service talking.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

auto logger() { return logging::get_logger("corvane_backtester.update_check"); }

// Gives nullopt when there is no handle or the transport fails. The HTTP status is not checked
// here, so an error page comes back as a body too, and the JSON checks in check_for_update have to
// turn it down.
std::optional<std::string> fetch(const std::string& url, long timeout_seconds) {
    common::HttpCall call;
    call.url = url;
    call.user_agent = "CorvaneBacktester";
    call.total_timeout_s = timeout_seconds;
    call.max_redirects = kMaxRedirects;
    call.max_body_bytes = kMaxAnswerBytes;
    common::HttpAnswer answer = common::perform(call);
    if (answer.no_handle) return std::nullopt;
    if (!answer.transport_ok) {
        logger()->debug("comprobación de actualizaciones sin respuesta: {}", answer.transport_error);
        return std::nullopt;
    }
    return std::move(answer.body);
}

// Digits of a whole decimal part without leading zeros; "" stands for 0 (and for a part that
// is not a number). Kept as text so a long part never overflows.
std::string number_of(std::string_view part) {
    if (part.empty()) return {};
    for (char ch : part) {
        if (ch < '0' || ch > '9') return {};
    }
    // Stripping zeros gives each number a single spelling, which compare_numbers relies on: "007"
    // becomes "7", and "000" becomes "" just as "0" does.
    const auto first = part.find_first_not_of('0');
    return first == std::string_view::npos ? std::string() : std::string(part.substr(first));
}

// Yields at least one part, even for empty text. A trailing dot adds an empty part: "2." gives "2"
// and "", because begin then equals the text's length, where substr is still valid.
std::vector<std::string> parse_version(std::string_view text) {
    const std::string trimmed = common::strip(text);
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = trimmed.find('.', begin);
        parts.push_back(number_of(
            std::string_view(trimmed).substr(begin, dot == std::string::npos ? std::string::npos : dot - begin)));
        if (dot == std::string::npos) break;
        begin = dot + 1;
    }
    return parts;
}

int compare_numbers(const std::string& a, const std::string& b) {
    // With no leading zeros the longer number is the larger, and equal lengths can be compared as
    // text. So "10" beats "9" by length, although text order would put it first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string_view platform_name() {
#if defined(__APPLE__)
    return "mac";
#else
    return "windows";
#endif
}

bool is_acceptable_version(std::string_view version) {
    if (version.empty()) return false;
    for (char ch : version) {
        const bool ok =
            (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

int compare_versions(std::string_view a, std::string_view b) {
    const auto left = parse_version(a);
    const auto right = parse_version(b);
    const std::size_t common_length = std::min(left.size(), right.size());
    // The first differing part decides: 2.10 against 2.9.5 returns 1 at "10" versus "9", before
    // the number of parts matters.
    for (std::size_t i = 0; i < common_length; ++i) {
        if (const int c = compare_numbers(left[i], right[i]); c != 0) return c;
    }
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}

UpdateCheckResult check_for_update(std::string_view current_version, const std::optional<std::string>& base_url,
                                   long timeout_seconds) {
    try {
        const std::string url = crash_reports::resolve_web_api_base_url(base_url) + std::string(LATEST_PATH) +
                                "?platform=" + std::string(platform_name());
        const auto body = fetch(url, timeout_seconds);
        if (!body) return {};
        // With exceptions off, malformed text becomes a discarded value, which is_object rejects
        // along with arrays and bare values.
        const auto answer = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
        if (!answer.is_object()) return {};
        const auto ok = answer.find("ok");
        if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) return {};
        const auto version = answer.find("version");
        const auto download_url = answer.find("download_url");
        if (version == answer.end() || !version->is_string()) return {};
        if (download_url == answer.end() || !download_url->is_string()) return {};
        const std::string version_text = version->get<std::string>();
        if (!is_acceptable_version(version_text)) {
            logger()->debug("versión publicada no aceptable: {}", version_text);
            return {};
        }
        UpdateCheckResult result;
        result.latest_version = version_text;
        result.download_url = download_url->get<std::string>();
        // A missing or non-string digest leaves sha256 unset without rejecting the answer, so
        // has_update may be true with no digest.
        if (const auto digest = answer.find("sha256"); digest != answer.end() && digest->is_string()) {
            result.sha256 = digest->get<std::string>();
        }
        result.has_update = compare_versions(version_text, current_version) > 0;
        return result;
    } catch (...) {
        // The check never fails: whatever went wrong reads as no update.
        return {};
    }
}

}  // namespace corvane::update_check
