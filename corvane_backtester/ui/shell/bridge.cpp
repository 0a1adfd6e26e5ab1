/*
 * Carries calls from the page to JsApi and their answers back as text. bridge_script fills a
 * JavaScript template whose functions post JSON with a token, an id, an operation and arguments.
 * parse_bridge_message turns such a post into a BridgeCall, and dispatch_bridge_call runs it. The
 * result or error text then goes into resolve_script or reject_script, whose output settles the
 * page's promise with the same id. No state is kept here: the table of pending calls lives in the
 * page.
 */
#include "corvane_backtester/ui/shell/bridge.hpp"

#include <glib.h>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::ui::shell {

namespace {

// JSON text is valid JavaScript; ASCII escapes keep U+2028/U+2029 and the like harmless.
std::string js_literal(const common::ojson& value) {
    // The -1 keeps the output on one line, and the replace handler puts U+FFFD in place of invalid
    // UTF-8, where the default handler would throw.
    return value.dump(-1, ' ', true, common::ojson::error_handler_t::replace);
}

// The -1 for other schemes never equals a real port, so origin_of keeps an explicit port there.
int default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return -1;
}

// A missing or null argument reads as empty text; any other non-string throws. The reference
// points into `call` or at the static empty string, so it must not outlive the call.
const std::string& arg_text(const BridgeCall& call, std::size_t index) {
    static const std::string empty;
    if (index >= call.args.size() || call.args[index].is_null()) return empty;
    const auto& value = call.args[index];
    if (!value.is_string()) {
        throw common::BadInputError("argumento no válido para " + call.op + ": se esperaba un texto");
    }
    return value.get_ref<const std::string&>();
}

// The @...@ marks stand without quotes because bridge_script puts complete JSON literals there. A
// second run in the same page stops at the window.corvaneBridge test, which keeps the pending map
// of the first. Each call stores its promise under a fresh id before posting, and drops it again
// if posting throws. settle removes the entry, so a second answer for one id does nothing. text()
// turns null and undefined into '' and, where toWellFormed exists, replaces lone surrogates.
constexpr std::string_view kScriptTemplate = R"JS((function () {
  'use strict';
  var appOrigin = @ORIGIN@;
  var token = @TOKEN@;
  if (window.location.origin !== appOrigin || window.corvaneBridge) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[@HANDLER@];
  if (!channel) return;
  var pending = new Map();
  var nextId = 1;
  function text(value) {
    var s = value === undefined || value === null ? '' : String(value);
    return typeof s.toWellFormed === 'function' ? s.toWellFormed() : s;
  }
  function call(op, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({ token: token, id: id, op: op, args: args }));
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }
  function settle(id) {
    var entry = pending.get(id);
    if (entry) pending.delete(id);
    return entry;
  }
  var bridge = {
    save_text_file: function (content, defaultName) {
      return call('save_text_file', [text(content), text(defaultName)]);
    },
    open_external_url: function (url) { return call('open_external_url', [text(url)]); },
    close_app: function () { return call('close_app', []); },
    apply_update_and_restart: function (path) {
      return call('apply_update_and_restart', [text(path)]);
    },
    __resolve: function (id, value) {
      var entry = settle(id);
      if (entry) entry.resolve(value);
    },
    __reject: function (id, message) {
      var entry = settle(id);
      if (entry) entry.reject(new Error(message));
    }
  };
  Object.defineProperty(window, 'corvaneBridge', {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// The search resumes after the inserted value, so a value that contains its own placeholder is not
// expanded again and the loop ends.
void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

}  // namespace

std::optional<std::string> origin_of(std::string_view uri) {
    const std::string text(uri);
    GError* error = nullptr;
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
    if (!parsed) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::optional<std::string> origin;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    if (scheme && host && *host) {
        gchar* scheme_lower = g_ascii_strdown(scheme, -1);
        gchar* host_lower = g_ascii_strdown(host, -1);
        const std::string s(scheme_lower);
        if (s != "file") {
            std::string h(host_lower);
            // GLib returns an IPv6 host without brackets, so "::1" has to become "[::1]" again
            // before a port can follow it.
            if (h.find(':') != std::string::npos) h = "[" + h + "]";
            std::string o = s + "://" + h;
            const int port = g_uri_get_port(parsed);
            // The port is -1 when the address names none, which the first test filters out.
            if (port > 0 && port != default_port(s)) o += ":" + std::to_string(port);
            origin = std::move(o);
        }
        g_free(scheme_lower);
        g_free(host_lower);
    }
    g_uri_unref(parsed);
    return origin;
}

std::string bridge_script(const std::string& app_origin, const std::string& token) {
    std::string script(kScriptTemplate);
    replace_all(script, "@ORIGIN@", js_literal(app_origin));
    replace_all(script, "@TOKEN@", js_literal(token));
    replace_all(script, "@HANDLER@", js_literal(std::string(kBridgeHandlerName)));
    return script;
}

std::optional<BridgeCall> parse_bridge_message(std::string_view message, std::string_view token) {
    // With exceptions switched off, bad JSON yields a discarded value, which is not an object and
    // so fails the next test.
    const common::ojson parsed = common::ojson::parse(message, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto signed_with = parsed.find("token");
    // An empty expected token refuses every message, even one that carries an empty token itself.
    if (signed_with == parsed.end() || !signed_with->is_string() || token.empty() ||
        signed_with->get_ref<const std::string&>() != token) {
        return std::nullopt;
    }
    const auto id = parsed.find("id");
    const auto op = parsed.find("op");
    const auto args = parsed.find("args");
    // An id written as 1.0 parses as a float and is refused. The elements of args are not checked
    // here; arg_text does that when the call is dispatched.
    if (id == parsed.end() || !id->is_number_integer() || op == parsed.end() || !op->is_string() ||
        args == parsed.end() || !args->is_array()) {
        return std::nullopt;
    }
    BridgeCall call;
    call.id = id->get<std::int64_t>();
    call.op = op->get<std::string>();
    call.args = *args;
    return call;
}

// Operation names must match exactly, and surplus arguments are ignored.
common::ojson dispatch_bridge_call(JsApi& api, const BridgeCall& call) {
    if (call.op == "save_text_file") return api.save_text_file(arg_text(call, 0), arg_text(call, 1));
    if (call.op == "open_external_url") return api.open_external_url(arg_text(call, 0));
    if (call.op == "close_app") return api.close_app();
    if (call.op == "apply_update_and_restart") return api.apply_update_and_restart(arg_text(call, 0));
    throw common::BadInputError("operación desconocida del puente: " + call.op);
}

// The leading test makes the script do nothing in a page without the bridge. Id 7 with result true
// ends in __resolve(7, true).
std::string resolve_script(std::int64_t id, const common::ojson& result) {
    return "window.corvaneBridge && window.corvaneBridge.__resolve(" + std::to_string(id) + ", " + js_literal(result) +
           ");";
}

// Wrapping the message in a JSON value quotes and escapes it, so its text cannot break out of the
// script; the page receives it as an Error.
std::string reject_script(std::int64_t id, const std::string& message) {
    return "window.corvaneBridge && window.corvaneBridge.__reject(" + std::to_string(id) + ", " +
           js_literal(common::ojson(message)) + ");";
}

}  // namespace corvane::ui::shell
