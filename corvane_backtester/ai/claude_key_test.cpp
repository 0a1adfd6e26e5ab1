/*
 * Checks a typed API key by sending one tiny message with it and turning the outcome into a
 * success flag and a Spanish sentence for the user. The transport result is judged first, then the
 * status, because a status means something only once an answer has arrived. Also resolves the base
 * address of the API from the environment or the default.
 */
#include "corvane_backtester/ai/claude_key_test.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include "corvane_backtester/ai/messages_wire.hpp"
#include "corvane_backtester/common/http_fetch.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ai {

namespace {

using common::ojson;

// Eight output tokens come back in well under a minute; a stalled answer must not hold the wizard.
constexpr TransportTimeouts kKeyTestTimeouts{30, 60, 60};

std::shared_ptr<spdlog::logger> key_test_log() { return logging::get_logger("corvane_backtester.ai.key_test"); }

}  // namespace

std::string resolve_claude_base_url() {
    const char* value = std::getenv(std::string(CLAUDE_BASE_URL_ENV).c_str());
    // An empty variable counts as unset. The loop below drops every trailing slash, and its empty
    // test matters for a value made only of slashes, where back() would have nothing to read.
    std::string base = value != nullptr && *value != '\0' ? std::string(value) : std::string(DEFAULT_CLAUDE_BASE_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::pair<bool, std::string> test_claude_api_key(const std::string& api_key) {
    // Answered as an invalid key without sending anything, since the key would be placed in a
    // request header.
    if (has_control_character(api_key)) return {false, std::string(KEY_TEST_INVALID)};

    ojson request;
    request["model"] = std::string(KEY_TEST_MODEL);
    request["max_tokens"] = KEY_TEST_MAX_TOKENS;
    ojson message;
    message["role"] = "user";
    message["content"] = std::string(KEY_TEST_PROMPT);
    request["messages"] = ojson::array({message});

    const common::HttpAnswer answer =
        common::perform(messages_call(api_key, common::dump_tight(request), kKeyTestTimeouts));
    if (answer.no_handle) return {false, std::string(KEY_TEST_OTHER_PREFIX) + "no se pudo iniciar el cliente HTTP"};
    if (!answer.transport_ok) {
        // Only the transport's own words: the request (and its key) is never logged.
        key_test_log()->info("prueba de API key sin conexión: {}", mask_api_keys(answer.transport_error, api_key));
        return {false, std::string(KEY_TEST_NO_CONNECTION)};
    }
    const long status = answer.status;
    // The status alone proves the key; the reply's content is not read.
    if (status >= 200 && status < 300) return {true, std::string(KEY_TEST_OK)};
    if (status == 401) return {false, std::string(KEY_TEST_INVALID)};
    const std::string text = api_error_text(status, answer.body, api_key);
    key_test_log()->info("prueba de API key: la API respondió {}", status);
    return {false, std::string(KEY_TEST_OTHER_PREFIX) + text};
}

}  // namespace corvane::ai
