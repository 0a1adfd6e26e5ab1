/*
 * Asks the web service for the latest published version and tells whether it is newer than the
 * running one. check_for_update builds the URL, fetch downloads the answer through libcurl into a
 * bounded buffer, and the JSON fields are checked before compare_versions decides. A failure on
 * the way, such as no network or a missing version, ends as a default-constructed result, so the
 * caller sees no exception.
 */
#include "corvane_backtester/update_check.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/crash_reports.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::update_check {

namespace {

constexpr long kMaxRedirects = 5;
// The answer is a few short fields; anything much larger is not the service talking.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

auto logger() { return logging::get_logger("corvane_backtester.update_check"); }

struct Body {
  std::string text;
  bool too_large = false;
};

// libcurl may call this several times for one answer. Returning less than it was given makes the
// transfer fail, so an oversized answer is dropped whole, not cut short; the size is tested before
// appending, and exactly kMaxAnswerBytes still passes.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t length = size * count;
  if (body.text.size() + length > kMaxAnswerBytes) {
    body.too_large = true;
    return 0;
  }
  body.text.append(data, length);
  return length;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

std::optional<std::string> fetch(const std::string& url, long timeout_seconds) {
  static std::once_flag once;
  // The global setup must come before the first handle; call_once makes concurrent first checks
  // wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  CURL* c = curl.get();
  Body body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have a protocol list of their own; this one keeps them to web addresses too.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "CorvaneBacktester");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(c);
  // An HTTP error status is not a failure here: its body comes back like any other and has to pass
  // the JSON checks.
  if (code != CURLE_OK) {
    logger()->debug("comprobación de actualizaciones sin respuesta: {}", curl_easy_strerror(code));
    return std::nullopt;
  }
  // The move is spelled out because a member of a local is not moved implicitly on return.
  return std::move(body.text);
}

// Digits of a whole decimal part without leading zeros; "" stands for 0 (and for a part that
// is not a number). Kept as text so a long part never overflows.
std::string number_of(std::string_view part) {
  if (part.empty()) return {};
  for (char ch : part) {
    if (ch < '0' || ch > '9') return {};
  }
  // "007" becomes "7" and "000" becomes "", so a longer result is always a larger number.
  const auto first = part.find_first_not_of('0');
  return first == std::string_view::npos ? std::string() : std::string(part.substr(first));
}

// Gives at least one part, even for empty text. Only dots split: "2.8-beta" gives "2" and "",
// since "8-beta" is not a number, and so ranks below "2.8".
std::vector<std::string> parse_version(std::string_view text) {
  const std::string trimmed = common::strip(text);
  std::vector<std::string> parts;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t dot = trimmed.find('.', begin);
    parts.push_back(number_of(std::string_view(trimmed).substr(begin, dot == std::string::npos ? std::string::npos : dot - begin)));
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  return parts;
}

// Relies on number_of having removed leading zeros: "10" beats "9" by length, and at equal length
// text order is numeric order.
int compare_numbers(const std::string& a, const std::string& b) {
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

// Checks characters, not shape: "beta" passes and later compares as 0.
bool is_acceptable_version(std::string_view version) {
  if (version.empty()) return false;
  for (char ch : version) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                    ch == '-';
    if (!ok) return false;
  }
  return true;
}

// The first differing part decides, so "2.10" is above "2.9". When the shared parts are equal, the
// longer version wins: "2.8.1" is above "2.8", and so is "2.8.0".
int compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  const std::size_t common_length = std::min(left.size(), right.size());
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
    // With exceptions off, malformed JSON gives a discarded value, which the object check below
    // turns away.
    const auto answer = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
    if (!answer.is_object()) return {};
    const auto ok = answer.find("ok");
    // The type is tested before get, which would throw on anything but a boolean.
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
    // The digest is optional: without a string here, the rest of the answer still counts.
    if (const auto digest = answer.find("sha256"); digest != answer.end() && digest->is_string()) {
      result.sha256 = digest->get<std::string>();
    }
    // Version and link are filled in even when this is false, as for an equal or older published
    // version.
    result.has_update = compare_versions(version_text, current_version) > 0;
    return result;
  } catch (...) {
    // The check never fails: whatever went wrong reads as no update.
    return {};
  }
}

}  // namespace corvane::update_check
