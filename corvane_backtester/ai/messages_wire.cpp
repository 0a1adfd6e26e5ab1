/*
 * Prepares calls to the Messages endpoint and turns its error answers into text that can be shown.
 * messages_call only fills in the request and hands it back; sending it is the caller's step.
 * Error answers pass through mask_api_keys on both paths, whether the service's own fields or the
 * raw body are quoted. The functions share no state.
 */
#include "corvane_backtester/ai/messages_wire.hpp"

#include <utility>

#include "corvane_backtester/ai/claude_key_test.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::ai {

using common::ojson;

bool has_control_character(const std::string& text) {
    // Read as unsigned, since with a signed char the bytes of "ñ" would be negative and count as
    // below 0x20.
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

namespace {

bool is_key_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Shorter texts are no key, and masking them would blank ordinary words.
constexpr std::size_t kShortestMaskedKey = 8;
constexpr std::size_t kShortestKeyTail = 4;

}  // namespace

std::string mask_api_keys(std::string_view text, std::string_view api_key) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // The exact key is tried first, so a key of another shape is hidden too. Near the end
        // substr returns a shorter piece, which simply does not match.
        if (api_key.size() >= kShortestMaskedKey && text.substr(i, api_key.size()) == api_key) {
            out += HIDDEN_KEY_TEXT;
            i += api_key.size();
            continue;
        }
        // The character before must not belong to a token: in "task-force" the "sk-" follows an
        // "a", so the word stays.
        if (text.substr(i, 3) == "sk-" && (i == 0 || !is_key_character(text[i - 1]))) {
            std::size_t end = i + 3;
            while (end < text.size() && is_key_character(text[end])) ++end;
            // "sk-abc" has a tail of three and stays; "sk-abcd" is hidden.
            if (end - (i + 3) >= kShortestKeyTail) {
                out += HIDDEN_KEY_TEXT;
                i = end;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

std::string api_error_text(long status, const std::string& body, std::string_view api_key) {
    std::string text = "Error code: " + std::to_string(status);
    ojson parsed;
    // After a failed parse the value stays null, so the object test below fails and the body is
    // quoted.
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
            return mask_api_keys(text, api_key);
        }
    }
    // Masked before it is cut, so that no piece of a key is left over.
    if (!body.empty()) text += " - " + mask_api_keys(body, api_key).substr(0, 300);
    return text;
}

}  // namespace corvane::ai
