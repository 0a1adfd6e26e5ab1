#pragma once

// The wire of the script bridge between the page and JsApi: the script injected into the page,
// the messages it posts and the answers evaluated back into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/shell/js_api.hpp"

namespace corvane::ui::shell {

// Name under which the page reaches the host: window.webkit.messageHandlers.<name>.
inline constexpr std::string_view kBridgeHandlerName = "corvane";

// "scheme://host[:port]" as a browser writes location.origin (host lowercased, default port
// dropped); nullopt for addresses without a network origin (about:, data:, file:, garbage).
std::optional<std::string> origin_of(std::string_view uri);

// Script run at document start in the top frame. It defines window.corvaneBridge only when the
// document's origin is `app_origin`, and signs every message with `token`, which no other frame
// can read.
std::string bridge_script(const std::string& app_origin, const std::string& token);

struct BridgeCall {
    std::int64_t id = 0;
    std::string op;
    common::ojson args = common::ojson::array();
};

// A message posted by the bridge script; nullopt for anything malformed or not carrying the
// token (a frame that did not get the script).
std::optional<BridgeCall> parse_bridge_message(std::string_view message, std::string_view token);

// Runs one call against the api and answers its JSON result. Throws common::BadInputError for
// an unknown operation or arguments that are not text.
common::ojson dispatch_bridge_call(JsApi& api, const BridgeCall& call);

// Script that settles the page's promise for call `id`.
std::string resolve_script(std::int64_t id, const common::ojson& result);
std::string reject_script(std::int64_t id, const std::string& message);

}  // namespace corvane::ui::shell
