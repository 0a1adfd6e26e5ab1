#include "corvane_backtester/ai/messages_wire.hpp"

#include <utility>

#include "corvane_backtester/ai/claude_key_test.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::ai {

using common::ojson;

bool has_control_character(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

common::HttpCall messages_call(const std::string& api_key, std::string body, const TransportTimeouts& timeouts) {
    common::HttpCall call;
    call.method = "POST";
    call.url = resolve_claude_base_url() + "/v1/messages";
    call.headers = {"x-api-key: " + api_key, "anthropic-version: " + std::string(ANTHROPIC_VERSION),
                    "content-type: application/json", "accept: application/json"};
    call.body = std::move(body);
    call.connect_timeout_s = timeouts.connect_s;
    call.stall_timeout_s = timeouts.stall_s;
    call.total_timeout_s = timeouts.total_s;
    // An answer is a few kilobytes; a runaway one must not fill the memory.
    call.max_body_bytes = 32u << 20;
    return call;
}

std::string api_error_text(long status, const std::string& body) {
    std::string text = "Error code: " + std::to_string(status);
    ojson parsed;
    try {
        parsed = common::parse_ordered(body, 64, 1000);
    } catch (const std::exception&) {
        // Not JSON, or nested past any real error answer: quoted as text below.
    }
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

}  // namespace corvane::ai
