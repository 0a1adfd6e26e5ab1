/*
 * Checks the bridge between a web page and its host window in the order a call travels. A page's
 * address is reduced to an origin, a JSON message is accepted only with the expected token and
 * field types, and the resulting BridgeCall is dispatched to a JsApi whose side effects go through
 * hooks. The last test looks at the other direction, the script text handed to the page and the
 * text that returns a result to it. The tests share no state, and recording lambdas stand in for
 * the real window actions.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/shell/bridge.hpp"

using corvane::common::ojson;
using namespace corvane::ui::shell;

namespace {

// An origin of nullopt means the URI must yield none at all, which is distinct from an empty
// string.
struct OriginCase {
    std::string uri;
    std::optional<std::string> origin;
};

TEST(BridgeOrigin, MatchesWhatThePageSeesAsItsOrigin) {
    // Path, query and fragment are cut, scheme and host are lower-cased, and a scheme's default
    // port is dropped: HTTP on 80 and HTTPS on 443 lose it, while HTTPS on 8443 keeps it. IPv6
    // brackets stay.
    const std::vector<OriginCase> cases = {
        {"http://127.0.0.1:48123/", "http://127.0.0.1:48123"},
        {"http://127.0.0.1:48123/index.html?x=1#y", "http://127.0.0.1:48123"},
        {"http://127.0.0.2:48123/", "http://127.0.0.2:48123"},
        {"http://localhost:48123/", "http://localhost:48123"},
        {"HTTP://Corvane.Example:80/a", "http://corvane.example"},
        {"https://corvane.example:443/", "https://corvane.example"},
        {"https://corvane.example:8443/", "https://corvane.example:8443"},
        {"http://[::1]:9000/", "http://[::1]:9000"},
        {"about:blank", std::nullopt},
        {"data:text/html,hola", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"mailto:soporte@corvane.example", std::nullopt},
        {"no es una dirección", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(origin_of(c.uri), c.origin);
    }
}

TEST(BridgeMessages, OnlyWellFormedSignedCallsAreAccepted) {
    // The raw JSON literals below repeat this value, so change them together.
    const std::string token = "0123456789abcdef0123456789abcdef";
    const auto ok = parse_bridge_message(
        R"({"token":"0123456789abcdef0123456789abcdef","id":7,"op":"save_text_file","args":["ñ—€","a.csv"]})", token);
    // ASSERT rather than EXPECT, because the lines after it dereference the optional.
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->id, 7);
    EXPECT_EQ(ok->op, "save_text_file");
    EXPECT_EQ(ok->args, ojson::parse(R"(["ñ—€","a.csv"])"));

    // The object messages each depart from the accepted shape in one field, so a failure points at
    // one check: token absent, empty or different, id a string or 7.5, op a number, args an object
    // or absent.
    const std::vector<std::string> refused = {
        R"({"id":7,"op":"close_app","args":[]})",
        R"({"token":"","id":7,"op":"close_app","args":[]})",
        R"({"token":"ffffffffffffffffffffffffffffffff","id":7,"op":"close_app","args":[]})",
        R"({"token":"0123456789abcdef0123456789abcdef","id":"7","op":"close_app","args":[]})",
        R"({"token":"0123456789abcdef0123456789abcdef","id":7.5,"op":"close_app","args":[]})",
        R"({"token":"0123456789abcdef0123456789abcdef","id":7,"op":3,"args":[]})",
        R"({"token":"0123456789abcdef0123456789abcdef","id":7,"op":"close_app","args":{}})",
        R"({"token":"0123456789abcdef0123456789abcdef","id":7,"op":"close_app"})",
        R"(["0123456789abcdef0123456789abcdef",7,"close_app",[]])",
        "{no es json",
        "",
    };
    for (const auto& message : refused) {
        SCOPED_TRACE(message);
        EXPECT_FALSE(parse_bridge_message(message, token).has_value());
    }
    // Without a token of our own nothing can be accepted.
    EXPECT_FALSE(parse_bridge_message(R"({"token":"","id":1,"op":"close_app","args":[]})", "").has_value());
}

TEST(BridgeDispatch, RoutesCallsAndRefusesUnknownOnes) {
    std::vector<std::string> opened;
    int closes = 0;
    // The hooks capture the locals above by reference, so those must outlive api.
    JsApi api(JsApiHooks{
        .open_uri =
            [&](const std::string& url) {
                opened.push_back(url);
                return true;
            },
        .close_window =
            [&] {
                ++closes;
                return true;
            },
    });
    EXPECT_EQ(dispatch_bridge_call(api, BridgeCall{1, "open_external_url", ojson::array({"https://corvane.example/"})}),
              ojson(true));
    // A refused URL answers false instead of throwing, and the single entry expected in opened
    // below proves the hook never ran for it.
    EXPECT_EQ(dispatch_bridge_call(api, BridgeCall{2, "open_external_url", ojson::array({"file:///etc/passwd"})}),
              ojson(false));
    EXPECT_EQ(dispatch_bridge_call(api, BridgeCall{3, "close_app", ojson::array()}), ojson(true));
    EXPECT_EQ(dispatch_bridge_call(api, BridgeCall{4, "apply_update_and_restart", ojson::array({"/x"})}),
              ojson::parse(R"({"ok":false,"error":"Ruta de instalador no válida."})"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://corvane.example/"});
    EXPECT_EQ(closes, 1);

    // An unknown operation and a wrongly typed argument (42 where a URL string belongs) throw,
    // unlike the refusals above, which return a value.
    EXPECT_THROW(dispatch_bridge_call(api, BridgeCall{5, "run_shell", ojson::array()}), corvane::common::BadInputError);
    EXPECT_THROW(dispatch_bridge_call(api, BridgeCall{6, "open_external_url", ojson::array({42})}),
                 corvane::common::BadInputError);
    EXPECT_EQ(closes, 1);
}

TEST(BridgeScript, EmbedsOriginAndTokenAsPlainLiterals) {
    const std::string script = bridge_script("http://127.0.0.1:48123", "abc\"</script>\u2028");
    EXPECT_NE(script.find(R"(var appOrigin = "http://127.0.0.1:48123";)"), std::string::npos);
    EXPECT_NE(script.find(R"(var token = "abc\"</script>\u2028";)"), std::string::npos);
    EXPECT_NE(script.find(R"(handlers["corvane"])"), std::string::npos);
    EXPECT_EQ(resolve_script(9, ojson::parse(R"({"ok":false,"error":"Ruta de instalador no válida."})")),
              "window.corvaneBridge && window.corvaneBridge.__resolve(9, "
              R"({"ok":false,"error":"Ruta de instalador no v\u00e1lida."});)");
}

}  // namespace
