#pragma once

// The one way this program speaks to the Claude Messages endpoint: its address, its headers and
// the transport's time-outs, shared by the key test and the client.

#include <string>
#include <string_view>

#include "corvane_backtester/common/http_fetch.hpp"

namespace corvane::ai {

// Time-outs of one call. A non-streamed answer sends nothing until the model has finished, so
// the stall limit must cover the longest answer (8000 tokens with thinking).
struct TransportTimeouts {
    long connect_s = 30;
    long stall_s = 600;
    long total_s = 900;
};

// A key travels in a header; a control character in it could forge further headers and cannot
// belong to a real key anyway.
bool has_control_character(const std::string& text);

// POST {base}/v1/messages with the key, the API version and a JSON body. The key is in the
// headers only: callers never log the call.
common::HttpCall messages_call(const std::string& api_key, std::string body, const TransportTimeouts& timeouts);

// What stands for a hidden key in a service text.
inline constexpr std::string_view HIDDEN_KEY_TEXT = "[clave oculta]";

// A text of the service (or of the transport) made fit to show or log: the key sent, and any
// token shaped like a key ("sk-" and at least four letters, digits, "-" or "_"), become
// HIDDEN_KEY_TEXT. A service may echo what it was sent, the key included.
std::string mask_api_keys(std::string_view text, std::string_view api_key);

// The API's own words for an error answer: "Error code: 429 - rate_limit_error: ...", with the
// key masked.
std::string api_error_text(long status, const std::string& body, std::string_view api_key);

}  // namespace corvane::ai
