#include "corvane_backtester/ai/claude_key_test.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include "corvane_backtester/common/http_fetch.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ai {

namespace {

using common::ojson;

constexpr long kConnectTimeoutSeconds = 30;
// Eight output tokens come back in well under this; a stalled answer must not hold the wizard.
constexpr long kTotalTimeoutSeconds = 60;

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("corvane_backtester.ai.key_test"); }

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

    common::HttpCall call;
    call.method = "POST";
    call.url = resolve_claude_base_url() + "/v1/messages";
    call.headers = {"x-api-key: " + api_key, "anthropic-version: " + std::string(ANTHROPIC_VERSION),
                    "content-type: application/json", "accept: application/json"};
    call.body = common::dump_tight(request);
    call.connect_timeout_s = kConnectTimeoutSeconds;
    call.total_timeout_s = kTotalTimeoutSeconds;

    const common::HttpAnswer answer = common::perform(call);
    if (answer.no_handle) return {false, std::string(KEY_TEST_OTHER_PREFIX) + "no se pudo iniciar el cliente HTTP"};
    if (!answer.transport_ok) {
        // Only the transport's own words: the request (and its key) is never logged.
        log()->info("prueba de API key sin conexión: {}", answer.transport_error);
        return {false, std::string(KEY_TEST_NO_CONNECTION)};
    }
    const long status = answer.status;
    if (status >= 200 && status < 300) return {true, std::string(KEY_TEST_OK)};
    if (status == 401) return {false, std::string(KEY_TEST_INVALID)};
    const std::string text = error_text(status, answer.body);
    log()->info("prueba de API key: la API respondió {}", status);
    return {false, std::string(KEY_TEST_OTHER_PREFIX) + text};
}

}  // namespace corvane::ai
