#include "corvane_backtester/ai/claude_key_test.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ai {

namespace {

using common::ojson;

constexpr long kConnectTimeoutSeconds = 30;
// Eight output tokens come back in well under this; a stalled answer must not hold the wizard.
constexpr long kTotalTimeoutSeconds = 60;

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("corvane_backtester.ai.key_test"); }

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A key travels in a header; a control character in it could forge further headers and cannot
// belong to a real key anyway.
bool has_control_character(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The API's own words for an error answer: "Error code: 429 - rate_limit_error: ...".
std::string error_text(long status, const std::string& body) {
  std::string text = "Error code: " + std::to_string(status);
  ojson parsed = ojson::parse(body, nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    const ojson& error = parsed["error"];
    std::string kind = error.contains("type") && error["type"].is_string() ? error["type"].get<std::string>() : "";
    std::string message =
        error.contains("message") && error["message"].is_string() ? error["message"].get<std::string>() : "";
    if (!kind.empty() || !message.empty()) {
      text += " - ";
      text += kind;
      if (!kind.empty() && !message.empty()) text += ": ";
      text += message;
      return text;
    }
  }
  if (!body.empty()) text += " - " + body.substr(0, 300);
  return text;
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

}  // namespace

std::string resolve_claude_base_url() {
  const char* value = std::getenv(std::string(CLAUDE_BASE_URL_ENV).c_str());
  std::string base = value != nullptr && *value != '\0' ? std::string(value) : std::string(DEFAULT_CLAUDE_BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::pair<bool, std::string> test_claude_api_key(const std::string& api_key) {
  if (has_control_character(api_key)) return {false, std::string(KEY_TEST_INVALID)};

  ojson request;
  request["model"] = std::string(KEY_TEST_MODEL);
  request["max_tokens"] = KEY_TEST_MAX_TOKENS;
  ojson message;
  message["role"] = "user";
  message["content"] = std::string(KEY_TEST_PROMPT);
  request["messages"] = ojson::array({message});
  const std::string body = common::dump_tight(request);
  const std::string url = resolve_claude_base_url() + "/v1/messages";

  CurlHandle handle;
  if (handle.curl == nullptr) return {false, std::string(KEY_TEST_OTHER_PREFIX) + "no se pudo iniciar el cliente HTTP"};
  const std::string key_header = "x-api-key: " + api_key;
  handle.headers = curl_slist_append(handle.headers, key_header.c_str());
  handle.headers = curl_slist_append(handle.headers, ("anthropic-version: " + std::string(ANTHROPIC_VERSION)).c_str());
  handle.headers = curl_slist_append(handle.headers, "content-type: application/json");
  handle.headers = curl_slist_append(handle.headers, "accept: application/json");

  std::string response;
  CURL* curl = handle.curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // Only the transport's own words: the request (and its key) is never logged.
    log()->info("prueba de API key sin conexión: {}", curl_easy_strerror(code));
    return {false, std::string(KEY_TEST_NO_CONNECTION)};
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return {true, std::string(KEY_TEST_OK)};
  if (status == 401) return {false, std::string(KEY_TEST_INVALID)};
  const std::string text = error_text(status, response);
  log()->info("prueba de API key: la API respondió {}", status);
  return {false, std::string(KEY_TEST_OTHER_PREFIX) + text};
}

}  // namespace corvane::ai
