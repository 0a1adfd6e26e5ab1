// Live replay sessions through the served application: the session routes over HTTP, the
// session WebSocket with a real client on loopback, the registry behind them, and a restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/http/websocket.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"
#include "corvane_backtester/ui/replay/ws.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "ws_client.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using common::ojson;

// The text after the comma decodes to exactly the eight bytes of the PNG signature, with no image
// behind them. The trade snapshot test expects those same bytes back from the server, so this
// value and the expected body there must change together.
constexpr const char* kPng = "data:image/png;base64,iVBORw0KGgo=";

// Works on its own copy of the text, left to right. `from` must not be empty, since an empty
// needle is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search goes on after the inserted text, not inside it, so a replacement that contains
    // `from` is not expanded again. Replacing "a" by "aa" in "aba" gives "aabaa" and stops.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty folder tree and its
// own server. `dir` is declared before `served` and is therefore destroyed after it: the folder
// outlives the application that writes into it.
class LiveReplay : public ::testing::Test {
protected:
    TempDir dir;
    ServedApp served;

    // The market data is in place before the application starts, so the first request of a test
    // already finds the symbol. A test that restarts the server calls roots_under with the same
    // folder and so meets the files left by the first run.
    void SetUp() override {
        seed_eurusd_wave(dir.path() / "data", 4);
        served.start(roots_under(dir.path()));
    }
    void TearDown() override { served.stop(); }

    unsigned short port() const { return static_cast<unsigned short>(std::stoi(served.base().substr(17))); }
    fs::path sessions_root() const { return dir.path() / "sessions"; }

    // Returns the id the server assigned. A wrong status is recorded with EXPECT because ASSERT
    // cannot be used in a function that returns a value. The default name holds an accent, so
    // non-ASCII text goes through the request in the tests that use it.
    std::string create(const std::string& name = "Práctica") {
        const HttpResult r = served.post("/api/sessions", session_body(name));
        EXPECT_EQ(r.status, 200) << r.body;
        return ojson::parse(r.body)["session_id"].get<std::string>();
    }

    // Opens the session's socket and takes the snapshot it sends first.
    ojson open(TestWsClient& ws, const std::string& id) {
        // The server's own address is sent as the origin. The test of origins and hosts shows that
        // an upgrade carrying another one gets a 403 and no socket.
        const auto handshake = ws.connect(port(), "/ws/sessions/" + id, served.base());
        EXPECT_TRUE(handshake.accepted);
        auto snapshot = ws.receive_json();
        EXPECT_TRUE(snapshot);
        EXPECT_EQ((*snapshot)["type"], "snapshot");
        return snapshot ? *snapshot : ojson();
    }

    // Runs `fn` on the loop that owns the sessions and hands back its result, so the caller has
    // waited by the time it goes on. That is why the tests can capture locals by reference, and
    // why session state is read through here and not directly from the test thread.
    template <class F>
    auto on_loop(F&& fn) {
        return ui::on_session_loop(served.app().http(), std::forward<F>(fn));
    }
    std::shared_ptr<ui::SessionManager> manager() { return served.app().state().session_manager(); }
    // The status is copied into a string while still on the loop, so nothing that belongs to the
    // session is used from the test thread afterwards.
    std::string status_of(const std::string& id) {
        return on_loop([&] { return std::string(ui::replay::to_string(manager()->get(id)->status())); });
    }
};

// One session goes through creation, listing and then a scripted conversation. The script is a
// single story: later messages need the position, order, alert and closing time produced by
// earlier ones, so steps cannot be reordered or removed on their own.
TEST_F(LiveReplay, CreatedOverHttpListedAndDrivenWithEveryMessageType) {
    HttpResult r = served.post("/api/sessions", session_body());
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson created = ojson::parse(r.body);
    const std::string id = created["session_id"];
    EXPECT_EQ(created["config"]["mode"], "m1");
    EXPECT_EQ(created["config"]["account_currency"], "USD");
    // The session's file exists as soon as the creation is answered, before any save message.
    // Other tests rely on this when they compare that first file with the live state.
    EXPECT_TRUE(fs::is_regular_file(sessions_root() / (id + ".json")));

    r = served.get("/api/sessions");
    ASSERT_EQ(r.status, 200);
    const ojson rows = ojson::parse(r.body);
    ASSERT_EQ(rows.size(), 1u);
    // The keys go into a vector and not a set, so the comparison covers their order as well as
    // their names. ojson keeps keys in the order in which they arrive.
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "name", "symbol", "mode", "status", "created_at",
                                              "updated_at", "balance", "last_processed_timestamp", "start", "end",
                                              "display_timeframe", "is_demo", "demo_role", "demo_finished"}));
    EXPECT_EQ(rows[0]["is_demo"], false);
    EXPECT_TRUE(rows[0]["demo_role"].is_null());

    TestWsClient ws;
    const ojson snapshot = open(ws, id);
    EXPECT_EQ(snapshot["session_id"], id);
    // No market event has been processed yet, so there is no last timestamp to report.
    EXPECT_TRUE(snapshot["last_timestamp_utc"].is_null());

    // Each message, and the types that answer it in order: an action's state frame always comes
    // before its answer. "$name" is replaced by what an earlier answer gave.
    struct Step {
        std::string message;
        std::vector<std::string> answers;
    };
    // Some numbers are sent as strings and some flags as 0, 1 or "yes", and the expected answers
    // show that these fields take them. That is not so for every field: the test of refused
    // messages sends stop_loss as "1.0" and gets an error.
    const std::vector<Step> steps = {
        {R"({"type":"step_event"})", {"frame"}},
        {R"({"type":"step_bar"})", {"frame"}},
        {R"({"type":"set_speed","speed":"2.5"})", {"ack"}},
        {R"({"type":"preview_risk","risk_mode":"percent_equity","risk_value":1,"sl_distance_pips":"20"})",
         {"risk_preview"}},
        // A sell at the top of the fixture's wave; an hour later it is in profit.
        {R"({"type":"place_market_order","side":"sell","volume":"0.1"})", {"frame", "order_placed"}},
        {R"({"type":"modify_position","position_id":"$position","stop_loss":1.2,"clear_take_profit":0})",
         {"frame", "ack"}},
        {R"({"type":"step_bar"})", {"frame"}},
        {R"({"type":"move_to_breakeven","position_id":"$position","extra_pips":"0.5"})", {"frame", "ack"}},
        {R"({"type":"place_pending_order","side":"buy","order_type":"limit","volume":0.1,"price":"1.0",
             "expires_at":"2024-01-10T12:00:00+00:00","expires_policy":"timestamp"})",
         {"frame", "order_placed"}},
        {R"({"type":"modify_order","order_id":"$order","price":1.01})", {"frame", "ack"}},
        {R"({"type":"cancel_order","order_id":"$order"})", {"frame", "ack"}},
        {R"({"type":"place_bracket_order","side":"sell","order_type":"market","total_volume":0.2,"stop_loss":1.2,
             "take_profits":[[0.5,1.0],["0.5",0.99]],"be_on_tp1":"yes"})",
         {"frame", "bracket_placed"}},
        {R"({"type":"close_position","position_id":"$position","volume":0.05})", {"frame", "ack"}},
        {R"({"type":"close_position","position_id":"$position"})", {"frame", "ack"}},
        {R"({"type":"step_bar"})", {"frame"}},
        {R"({"type":"get_trade_execution","position_id":"$position","close_time":"$close_time"})", {"trade_execution"}},
        {R"({"type":"set_trade_note","position_id":"$position","note":"esperé el cierre","tags":["plan"]})", {"ack"}},
        {R"({"type":"set_views","views":[{"view_id":"main","timeframe":"H1"},{"view_id":"m15","timeframe":"M15"}],
             "layout":"2x1"})",
         {"snapshot"}},
        {R"({"type":"add_indicator","instance_id":"ema1","key":"ema","params":{"period":10}})", {"frame", "ack"}},
        {R"({"type":"update_indicator_params","instance_id":"ema1","params":{"period":12}})", {"ack"}},
        {R"({"type":"remove_indicator","instance_id":"ema1"})", {"frame", "ack"}},
        {R"({"type":"change_timeframe","timeframe":"M30"})", {"snapshot"}},
        {R"({"type":"change_display_tz","tz":"Europe/Madrid"})", {"ack"}},
        {R"({"type":"add_price_alert","price":"1.2"})", {"ack"}},
        {R"({"type":"remove_price_alert","alert_id":"$alert"})", {"ack"}},
        {R"({"type":"add_drawing_alert","kind":"rect","p1":{"price":1.0},"p2":{"price":1.3},"extend":1})", {"ack"}},
        {R"({"type":"remove_drawing_alert","alert_id":"$alert"})", {"ack"}},
        {R"({"type":"note_drawing_created"})", {"ack"}},
        {R"({"type":"set_volume_profile","enabled":true,"bin_ticks":5})", {"frame", "ack"}},
        {R"({"type":"compute_volume_profile_range","start":"2024-01-09T00:00:00+00:00",
             "end":"2024-01-09T01:00:00Z"})",
         {"volume_profile_range"}},
        {R"({"type":"snapshot","history_bars":50,"view_id":"main"})", {"snapshot"}},
        {R"({"type":"report_progress_event","milestone_id":"discipline.first_debrief_reviewed",
             "position_id":"$position","close_time":"$close_time"})",
         {"ack"}},
        {R"({"type":"save","drawings":[{"kind":"line"},{"kind":"rect"}]})", {"ack"}},
        {R"({"type":"seek","target":"2024-01-09T06:00:00+00:00"})", {"frame"}},
        {R"({"type":"step_bar"})", {"frame"}},
        {R"({"type":"step_back"})", {"snapshot"}},
        {R"({"type":"play","speed":1000})", {"ack"}},
        {R"({"type":"pause"})", {"ack"}},
    };
    // Values learned from answers, keyed by the placeholder name without its dollar sign. A step
    // that uses a placeholder has to come after the step that fills it, or the literal "$position"
    // is sent to the server.
    std::map<std::string, std::string> vars;
    std::set<std::string> seen_types;
    ojson last;
    for (const Step& step : steps) {
        std::string text = step.message;
        // The replacement is plain text, so no name may be the beginning of another. With "order"
        // in use, a placeholder called "$order_type" would have its first six characters replaced.
        for (const auto& [name, value] : vars) text = replace_all(text, "$" + name, value);
        const ojson message = ojson::parse(text);
        const std::string type = message["type"];
        // A set counts each type once. The script has 38 steps, but step_bar appears four times
        // and close_position twice, which leaves 34 distinct types for the check at the end.
        seen_types.insert(type);
        ws.send(message);
        for (const std::string& expected : step.answers) {
            // Play frames may arrive between play and pause; they are not answers.
            std::optional<ojson> answer = ws.receive_json();
            while (answer && type == "pause" && (*answer)["type"] == "frame") answer = ws.receive_json();
            // These two checks stop the test at once. The answers are matched strictly by order,
            // so after one missing or unexpected message every later comparison would be made
            // against the wrong step.
            ASSERT_TRUE(answer) << text;
            ASSERT_EQ((*answer)["type"], expected) << text << "\n" << answer->dump();
            if (expected == "ack") {
                EXPECT_EQ((*answer)["for"], type);
            }
            // At this point the market order's position is the only one open, so index 0 is the
            // right one. The bracket placed later opens others, and the test on the message type
            // keeps them from replacing this id.
            if (type == "place_market_order" && expected == "frame") {
                vars["position"] = (*answer)["positions"][0]["position_id"];
            }
            // The position is closed in two parts, first 0.05 of its 0.1 and then the rest. Each
            // close that reports a trade overwrites the time, so the value used later for the
            // execution and the progress event belongs to the last close.
            if (type == "close_position" && expected == "frame" && !(*answer)["closed_trades_delta"].empty()) {
                vars["close_time"] = (*answer)["closed_trades_delta"].back()["close_time"];
            }
            // After the inner loop this holds the final answer of the step, which the checks below
            // read. For an action that is its ack or result, not the state frame before it.
            last = *answer;
        }
        // Price alerts and drawing alerts share one placeholder. Each removal directly follows its
        // own creation, so the latest id is the one it needs.
        if (last.contains("alert_id")) vars["alert"] = last["alert_id"];
        if (type == "place_pending_order") vars["order"] = last["order_id"];
        if (type == "get_trade_execution") {
            EXPECT_FALSE(last["result"]["close_fill"].is_null()) << last.dump();
        }
        if (type == "set_volume_profile") {
            EXPECT_EQ(last["enabled"], true);
        }
        if (type == "step_back") {
            EXPECT_EQ(last["preserve_view"], true);
        }
        if (type == "play") {
            EXPECT_EQ(last["status"], "playing");
        }
        if (type == "pause") {
            EXPECT_EQ(last["status"], "paused");
        }
        if (type == "save") {
            EXPECT_EQ(last["path"], (sessions_root() / (id + ".json")).string());
            // The file is read as soon as the ack arrives, so the save has to be complete before
            // it is answered. The two drawings come from the message, and the two closed trades
            // are the partial close and the close of the remainder.
            const ojson saved = ojson::parse(common::read_file(sessions_root() / (id + ".json")));
            EXPECT_EQ(saved["drawings"].size(), 2u);
            EXPECT_EQ(saved["closed_trades"].size(), 2u);
        }
    }
    EXPECT_EQ(seen_types.size(), 34u);
}

// All refusals go through one socket and one session, so each case also proves that the one before
// it left the connection usable. The state is compared once, after the last of them.
TEST_F(LiveReplay, RefusedMessagesAnswerAnErrorKeepTheSocketOpenAndChangeNothing) {
    const std::string id = create();
    TestWsClient ws;
    open(ws, id);
    ws.send(ojson{{"type", "step_event"}});
    // Kept as the reference for the account. The seek further down moves the session's time, but
    // with no position open the account must still equal this one.
    const ojson before = *ws.receive_until("frame");

    // `for_type` is JSON and not a string because the server echoes the type as it was sent: a
    // message whose type is the number 7 is answered with the number 7. An empty `message` means
    // that only the kind of answer is checked, not its wording.
    struct Case {
        std::string text;
        ojson for_type;  // null: the answer carries no `for`
        std::string message;
    };
    // The volume cases separate the stages of reading a number: a missing field answers with its
    // quoted name, "mucho" and [1] are not numbers, and the string "nan" does read as a number but
    // is refused for not being finite.
    const std::vector<Case> cases = {
        // JSON that is no object counts as a message without a type.
        {"[1, 2]", nullptr, "tipo de mensaje desconocido: (sin tipo)"},
        {"5", nullptr, "tipo de mensaje desconocido: (sin tipo)"},
        {"\"step_bar\"", nullptr, "tipo de mensaje desconocido: (sin tipo)"},
        {"null", nullptr, "tipo de mensaje desconocido: (sin tipo)"},
        {R"({"type":"warp"})", "warp", "tipo de mensaje desconocido: warp"},
        {R"({"type":7})", 7, "tipo de mensaje desconocido: 7"},
        {R"({"type":"place_market_order","side":"buy"})", "place_market_order", "'volume'"},
        {R"({"type":"place_market_order","side":"buy","volume":"mucho"})", "place_market_order",
         "volume debe ser un número: \"mucho\""},
        {R"({"type":"place_market_order","side":"buy","volume":[1]})", "place_market_order",
         "volume debe ser un número: [1]"},
        {R"({"type":"place_market_order","side":"buy","volume":"nan"})", "place_market_order",
         "volume debe ser un número finito"},
        // JSON whose number no double holds is refused; the connection stays.
        {R"({"type":"place_market_order","side":"buy","volume":1e999})", nullptr, "el mensaje no es JSON válido"},
        {R"({"type":"place_market_order","side":"up","volume":0.1})", "place_market_order", "side inválido: 'up'"},
        {R"({"type":"place_market_order","side":"buy","volume":0.1,"stop_loss":"1.0"})", "place_market_order",
         "stop_loss debe ser un número: \"1.0\""},
        {R"({"type":"set_speed","speed":"-inf"})", "set_speed", "speed debe ser un número finito"},
        {R"({"type":"set_speed","speed":0})", "set_speed", "la velocidad debe ser positiva"},
        {R"({"type":"seek","target":"2024-01-09T10:00:00"})", "seek",
         "target debe ser un instante ISO 8601 con zona horaria: 2024-01-09T10:00:00"},
        {R"({"type":"seek","target":1704794400})", "seek", "target debe ser un instante ISO 8601: 1704794400"},
        {R"({"type":"set_volume_profile","bin_ticks":5})", "set_volume_profile", "'enabled'"},
        {R"({"type":"set_views","views":[{"view_id":"main","timeframe":"H1","symbol":"GBPJPY"}]})", "set_views", ""},
        {R"({"type":"add_indicator","instance_id":"x","key":"no_such"})", "add_indicator",
         "indicador desconocido: no_such"},
    };
    for (const Case& c : cases) {
        ws.send(c.text);
        const auto answer = ws.receive_json();
        ASSERT_TRUE(answer) << c.text;
        EXPECT_EQ((*answer)["type"], "error") << c.text;
        // An answer names the refused type only when one could be read. Messages that are no
        // object, or whose JSON could not be taken, must not carry the field at all, which is
        // stricter than carrying it as null.
        if (c.for_type.is_null()) {
            EXPECT_FALSE(answer->contains("for")) << answer->dump();
        } else {
            EXPECT_EQ((*answer)["for"], c.for_type) << answer->dump();
        }
        if (!c.message.empty()) {
            EXPECT_EQ((*answer)["message"], c.message) << c.text;
        }
    }
    // A message past the bound is refused unread.
    ws.send(R"({"type":"save","drawings":[")" + std::string(ui::kMaxSessionMessageBytes, 'x') + R"("]})");
    auto answer = ws.receive_json();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "error");
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the prefix. What follows it is left unchecked.
    EXPECT_EQ((*answer)["message"].get<std::string>().rfind("mensaje demasiado grande: ", 0), 0u);

    // Nothing to step back to after a seek: no answer at all, so the snapshot asked next is the
    // first message to arrive.
    ws.send(ojson{{"type", "seek"}, {"target", "2024-01-09T03:00:00+00:00"}});
    // Waiting for the seek's frame leaves the socket with nothing pending, so the next message
    // received can only come from the two requests that follow.
    ASSERT_TRUE(ws.receive_until("frame"));
    ws.send(ojson{{"type", "step_back"}});
    ws.send(ojson{{"type", "snapshot"}});
    answer = ws.receive_json();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "snapshot");
    // A snapshot that answers step_back carries preserve_view, as the first test checks. Its
    // absence shows that this one answers the plain snapshot request.
    EXPECT_FALSE(answer->contains("preserve_view"));
    // None of the refused orders left a position or a pending order behind, and the refused
    // set_views left the single initial view in place.
    EXPECT_TRUE((*answer)["positions"].empty());
    EXPECT_TRUE((*answer)["pending_orders"].empty());
    EXPECT_EQ((*answer)["views"].size(), 1u);
    EXPECT_EQ((*answer)["account"], before["account"]);
    EXPECT_FALSE(ws.closed());
}

// Two kinds of refusal are told apart. A wrong origin or host is turned away during the HTTP
// handshake, while an unknown session gets its socket, one error message and then the close.
TEST_F(LiveReplay, UpgradesFromAnotherOriginOrHostAreRefusedAndUnknownSessionsClose) {
    const std::string id = create();
    const std::string target = "/ws/sessions/" + id;
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> host;
        bool accepted;
    };
    // The address and port together, without a scheme. In the table below the address alone is
    // refused, and so is another host name with the right port, even when the origin is the
    // server's own.
    const std::string own = "127.0.0.1:" + std::to_string(port());
    const std::vector<Case> cases = {
        {"http://evil.example", std::nullopt, false},
        {"http://127.0.0.1:1", std::nullopt, false},
        {"null", std::nullopt, false},
        {served.base(), "evil.example:" + std::to_string(port()), false},
        {served.base(), "127.0.0.1", false},
        {std::nullopt, "rebound.example", false},
        {served.base(), own, true},
    };
    for (const Case& c : cases) {
        TestWsClient ws;
        const auto handshake = ws.connect(port(), target, c.origin, c.host);
        EXPECT_EQ(handshake.accepted, c.accepted) << c.origin.value_or("-") << " " << c.host.value_or("-");
        if (!c.accepted) {
            EXPECT_EQ(handshake.status, 403);
        }
    }

    // Three ids that name no session: twelve lowercase hexadecimal digits, the same length in
    // capitals, and one that is too short. A client sees the same kind of answer for each.
    for (const std::string unknown : {"ffffffffffff", "ABCDEFABCDEF", "abc"}) {
        TestWsClient ws;
        ASSERT_TRUE(ws.connect(port(), "/ws/sessions/" + unknown, served.base()).accepted);
        const auto answer = ws.receive_json();
        ASSERT_TRUE(answer) << unknown;
        EXPECT_EQ((*answer)["type"], "error");
        EXPECT_FALSE(answer->contains("for"));
        EXPECT_EQ((*answer)["message"].get<std::string>().rfind("sesión desconocida: ", 0), 0u);
        // Nothing follows the error. The closed check after it tells an ended connection from one
        // that is merely silent.
        EXPECT_FALSE(ws.receive());
        EXPECT_TRUE(ws.closed());
    }
}

// A text that is not JSON is no message: the connection fails, the session pauses as on a
// disconnect, and what the client sent after it is not acted on.
TEST_F(LiveReplay, ATextThatIsNotJsonEndsTheConnectionAndPausesTheSession) {
    const std::string id = create();
    // Each entry fails as JSON in its own way: an unfinished object, a bare word, an empty text, a
    // brace too many, single quotes, and NaN alone or inside an object. Compare 1e999 in the test
    // of refused messages, which gets an error answer and keeps its connection.
    const std::vector<std::string> texts = {
        "{\"type\": \"step_bar\"",
        "hola",
        "",
        R"({"type":"snapshot"}})",
        "{'type': 'snapshot'}",
        "NaN",
        R"({"type":"place_market_order","side":"buy","volume":NaN})",
    };
    for (const std::string& text : texts) {
        // Adds the text under test to every failure reported in this round, since the checks
        // themselves do not mention it.
        SCOPED_TRACE(text);
        TestWsClient ws;
        // Every round reopens the same session, so an empty position list here also proves that
        // the order sent after the previous round's broken text was not carried out.
        EXPECT_TRUE(open(ws, id)["positions"].empty());
        // The session has to be playing first, otherwise finding it paused at the end would prove
        // nothing. The ack is awaited so that the broken text reaches a session already in play.
        ws.send(ojson{{"type", "play"}, {"speed", 50}});
        ASSERT_TRUE(ws.receive_until("ack", "play"));
        ws.send(text);
        ws.send(ojson{{"type", "place_market_order"}, {"side", "buy"}, {"volume", 0.1}});
        // Play frames sent before the failure may still arrive; then the server closes.
        while (const auto message = ws.receive_json()) EXPECT_EQ((*message)["type"], "frame") << message->dump();
        // The loop above ends when no further message comes. This confirms that the reason is a
        // closed connection.
        EXPECT_TRUE(ws.closed());
        // The client can see the close before the session's loop has dealt with the disconnect, so
        // the status is polled for up to ten seconds instead of being read once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (status_of(id) != "paused" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(status_of(id), "paused");
    }
    // The rounds check the positions only on opening, so the last round's order is still
    // unverified. This final connection covers it.
    TestWsClient after;
    const ojson snapshot = open(after, id);
    EXPECT_EQ(snapshot["status"], "paused");
    EXPECT_TRUE(snapshot["positions"].empty());
}

// Two sockets share one session. Whichever opened last holds it and receives its frames, but the
// other can still send actions and gets the answers to its own messages.
TEST_F(LiveReplay, FramesGoToTheLatestConnectionAndOnlyItsCloseStopsThePlay) {
    const std::string id = create();
    TestWsClient first;
    TestWsClient second;
    // The order of these two calls decides the roles: the second connection becomes the holder
    // because it opens later.
    open(first, id);
    open(second, id);

    // An action of the first connection: its state frame goes to the holder, its answer back.
    first.send(ojson{{"type", "step_event"}});
    // A step is answered to whoever asked for it, so this frame comes to the first connection
    // although it is not the holder.
    ASSERT_TRUE(first.receive_until("frame"));
    first.send(ojson{{"type", "place_market_order"}, {"side", "buy"}, {"volume", 0.1}});
    const auto placed = first.receive_json();
    ASSERT_TRUE(placed);
    EXPECT_EQ((*placed)["type"], "order_placed");
    // This is the first message the second connection gets after its snapshot, and it already
    // shows one position. The earlier step's frame was therefore not copied to it.
    const auto state_frame = second.receive_json();
    ASSERT_TRUE(state_frame);
    EXPECT_EQ((*state_frame)["type"], "frame");
    EXPECT_EQ((*state_frame)["positions"].size(), 1u);

    first.send(ojson{{"type", "play"}, {"speed", 50}});
    ASSERT_TRUE(first.receive_until("ack", "play"));
    ASSERT_TRUE(second.receive_until("frame"));
    // The first one leaving changes nothing for the holder.
    first.close();
    // Frames sent before the first socket closed may be among these two, so the status read next
    // is what shows that the play itself goes on.
    ASSERT_TRUE(second.receive_until("frame"));
    ASSERT_TRUE(second.receive_until("frame"));
    EXPECT_EQ(status_of(id), "playing");

    // Now the holder leaves. The pause is made on the session's loop some time after the client's
    // close, hence the polling.
    second.close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (status_of(id) != "paused" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status_of(id), "paused");

    // A reload receives a fresh snapshot of the paused session.
    TestWsClient third;
    EXPECT_EQ(open(third, id)["status"], "paused");
}

// A client that takes nothing it is sent: every write stays queued, so the queue never drains.
class StalledChannel : public http::detail::WsChannel {
public:
    // Keeps the message instead of sending it anywhere. The lock is needed because the session
    // writes from its loop while the test thread counts. Text that is not JSON would make the
    // parse throw.
    void send_text(std::string text) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(ojson::parse(text));
    }
    void close() override {}
    void set_on_message(std::function<void(std::string)> callback) override { on_message_ = std::move(callback); }
    void set_on_close(std::function<void()> callback) override { on_close_ = std::move(callback); }
    // The callback is only stored, never called from here. Whoever registers it stays waiting
    // until the test calls drain(), which is how the test decides when the client has caught up.
    void when_drained(std::function<void()> callback) override {
        std::lock_guard lock(mutex_);
        drained_.push_back(std::move(callback));
    }
    bool is_open() const override { return true; }

    // Plays the part of a message arriving from the client. The route's handler must have run
    // first, because it installs the callback; calling an empty std::function throws.
    void deliver(const ojson& message) { on_message_(message.dump()); }
    std::size_t frames() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(sent_.begin(), sent_.end(), [](const ojson& m) { return m["type"] == "frame"; }));
    }
    // How many callbacks wait for the queue to empty. The test uses the value 1 as the sign that
    // the session has sent what it could and is now held back.
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return drained_.size();
    }
    // The client took everything: whoever waited goes on.
    void drain() {
        // The list is swapped out under the lock and the callbacks run after it is released. A
        // callback may send a frame and register again, and both take this same non-recursive
        // mutex, so calling them with the lock held would deadlock. Callbacks added meanwhile land
        // in the emptied list and wait for the next drain.
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting.swap(drained_);
        }
        for (auto& callback : waiting) callback();
    }
    // Reports the disconnect as a real channel would when its client goes. Nothing happens if no
    // close callback was installed.
    void end() {
        if (on_close_) on_close_();
    }

private:
    // Guards the sent messages and the waiting callbacks, which are touched from two threads. The
    // two callbacks for messages and closing are not covered by it: the test installs and calls
    // them on the session loop only.
    mutable std::mutex mutex_;
    std::vector<ojson> sent_;
    std::vector<std::function<void()>> drained_;
    std::function<void(std::string)> on_message_;
    std::function<void()> on_close_;
};

// Polls every 5 ms for at most about ten seconds. The condition is tested before the clock, so one
// that already holds returns at once, and one that turns true during the last sleep still counts.
// It runs on the calling thread, so it may use on_loop itself.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The route's handler is called directly with a connection built over StalledChannel. A real
// socket would let the system's buffers absorb frames, and the test could not decide when the
// client has taken them.
TEST_F(LiveReplay, APlayingSessionWaitsForTheClientToTakeEachFrame) {
    const std::string id = create();
    auto channel = std::make_shared<StalledChannel>();
    http::Request request;
    request.path = "/ws/sessions/" + id;
    std::map<std::string, std::string> params;
    // Finds the route as an incoming upgrade would and fills `params` from the path. They are then
    // copied into the request by hand, since no server prepares this one.
    const http::WsRoute* route = served.app().http().match_websocket(request.path, params);
    ASSERT_NE(route, nullptr);
    request.path_params = params;
    auto connection = std::make_shared<http::WsConnection>(request, channel);
    // Both calls run in one task on the loop and in this order: the handler installs the message
    // callback that deliver() uses.
    on_loop([&] {
        route->handler(connection);
        channel->deliver(ojson{{"type", "play"}, {"speed", 600}});
    });
    // The snapshot and the ack were not taken yet: not even the first frame goes out.
    ASSERT_TRUE(eventually([&] { return channel->waiting() == 1; }));
    EXPECT_EQ(channel->frames(), 0u);
    // Each time the client has taken everything, exactly one more frame follows.
    for (std::size_t frames = 1; frames <= 3; ++frames) {
        // Follows the cycle of one frame: drain() empties the waiting list, the session sends its
        // next frame and registers again. Seeing one waiter once more means the count can be read,
        // and it must have grown by exactly one, whatever the play speed.
        on_loop([&] { channel->drain(); });
        ASSERT_TRUE(eventually([&] { return channel->waiting() == 1; }));
        EXPECT_EQ(channel->frames(), frames);
    }
    EXPECT_EQ(status_of(id), "playing");
    // No polling is needed here, unlike with a real socket: the close callback runs inside this
    // call on the loop, so the session is already paused when it returns.
    on_loop([&] { channel->end(); });
    EXPECT_EQ(status_of(id), "paused");
}

// A second session is there throughout as a control: the delete, the save of all sessions and the
// later deletes of unknown ids must leave it and its file alone.
TEST_F(LiveReplay, DeletingClosesTheSocketsAndALateSaveNeverBringsTheSessionBack) {
    const std::string id = create();
    const std::string other = create("Otra");
    const fs::path file = sessions_root() / (id + ".json");
    // Stores an image under the session's own folder first, so the test can show below that the
    // delete removes the session's JSON file and keeps its images.
    HttpResult r = served.post("/api/sessions/" + id + "/trade-snapshots",
                               ojson{{"position_id", "P0123456789ab"}, {"entry_image_base64", kPng}});
    ASSERT_EQ(r.status, 200) << r.body;

    TestWsClient ws;
    open(ws, id);
    // Holds the live session beyond its removal from the registry, as any code still working with
    // it at the moment of the delete would.
    auto live = on_loop([&] { return manager()->get_live(id); });

    r = served.del("/api/sessions/" + id);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ojson::parse(r.body), (ojson{{"deleted", id}}));
    // The socket is closed by the server; nothing more arrives.
    EXPECT_FALSE(ws.receive());
    EXPECT_TRUE(ws.closed());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(sessions_root() / id / "snapshots" / "P0123456789ab_entry.png"));

    // Whoever still holds the live session cannot write its file again.
    const auto answer = on_loop([&] {
        // The save goes straight to the dispatcher because the session's socket is already closed.
        // It must answer with an error and must not create the file anew.
        return ui::replay::dispatch(*manager(), *live, ojson{{"type", "save"}}, nullptr);
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "error");
    EXPECT_EQ((*answer)["message"], "sesión desconocida: " + id);
    const auto report = ui::save_live_sessions(served.app());
    // The save of all sessions covers only the remaining one. The deleted session is absent from
    // the list even though `live` still refers to it.
    EXPECT_EQ(report.saved, std::vector<std::string>{other});
    EXPECT_FALSE(fs::exists(file));

    const ojson rows = ojson::parse(served.get("/api/sessions").body);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["session_id"], other);
    TestWsClient late;
    ASSERT_TRUE(late.connect(port(), "/ws/sessions/" + id, served.base()).accepted);
    EXPECT_EQ((*late.receive_json())["message"], "sesión desconocida: " + id);
    // Deleting what does not exist (or could never exist) answers the same and touches nothing.
    for (const std::string& gone : {id, std::string("ffffffffffff"), std::string("..")}) {
        r = served.del("/api/sessions/" + gone);
        EXPECT_EQ(r.status, 200) << gone;
    }
    EXPECT_TRUE(fs::exists(sessions_root() / (other + ".json")));
}

// One session is made impossible to save while another is playing. The failure must appear in the
// report without keeping the other from being written.
TEST_F(LiveReplay, SavingAllTriesEverySessionAndReportsEachFailure) {
    const std::string broken = create("Primera");
    const std::string fine = create("Segunda");
    // Both sessions take one event, so the one that can be saved has a last timestamp to show in
    // its file. Only that one is set playing.
    on_loop([&] {
        manager()->get(broken)->step_event();
        manager()->get(fine)->step_event();
        manager()->get(fine)->play();
    });
    // The first session's file can no longer be replaced: a folder holds its name.
    fs::remove(sessions_root() / (broken + ".json"));
    // The folder is given a child so that it is not empty. A file cannot be renamed over a
    // directory, and this one cannot be removed by a plain remove either.
    fs::create_directories(sessions_root() / (broken + ".json") / "x");

    const ui::SaveAllReport report = ui::save_live_sessions(served.app());
    EXPECT_EQ(report.saved, std::vector<std::string>{fine});
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].session_id, broken);
    EXPECT_FALSE(report.failures[0].error.empty());
    const ojson saved = ojson::parse(common::read_file(sessions_root() / (fine + ".json")));
    // Saving stops the play first: the file says paused, and the check at the end shows that the
    // live session agrees with it.
    EXPECT_EQ(saved["status"], "paused");
    EXPECT_FALSE(saved["last_processed_timestamp"].is_null());
    EXPECT_EQ(status_of(fine), "paused");
}

// Each case changes a few fields of a body that is otherwise accepted, so the refusal can only
// come from those fields. The statuses differ by cause: 422 for a field or date check, 404 for a
// symbol without stored data, 400 for risk limits that contradict each other or a stop-out level
// of 150.
TEST_F(LiveReplay, SessionRoutesRefuseBadRequestsInSpanish) {
    struct Case {
        ojson changes;
        long status;
        std::string detail;  // part of the answer's detail
    };
    // Several values sit just outside their range. The warm-up accepts 1 to 730, so 0 and 731 are
    // tried; the closing hour goes up to 23, so 24 is tried.
    const std::vector<Case> cases = {
        {{{"warmup_lookback_days", 0}}, 422, "greater than or equal to 1"},
        {{{"warmup_lookback_days", 731}}, 422, "less than or equal to 730"},
        {{{"daily_close_hour_utc", 24}}, 422, "less than or equal to 23"},
        {{{"initial_balance", 0}}, 422, "greater than 0"},
        {{{"prop_max_drawdown_pct", 0}}, 422, "greater than 0"},
        {{{"end", "2024-01-09T00:00:00+00:00"}}, 422, "end debe ser posterior a start"},
        {{{"start", "2024-01-09T00:00:00"}}, 422, "timezone"},
        {{{"campaign_mission_id", "tavine.other"}}, 422, "tavine.ignite"},
        {{{"mode", "daily"}}, 422, "'tick' or 'm1'"},
        {{{"symbol", "GBPJPY"}}, 404, "No hay datos almacenados para 'GBPJPY'"},
        {{{"risk_min_lot", 5}, {"risk_max_lot", 1}}, 400, "min_lot no puede ser mayor que max_lot"},
        {{{"stop_out_level_pct", 150}}, 400, "stop_out_level_pct"},
    };
    for (const Case& c : cases) {
        ojson body = session_body();
        // Assigning by key replaces a field the valid body already has and adds one it lacks.
        for (const auto& [key, value] : c.changes.items()) body[key] = value;
        const HttpResult r = served.post("/api/sessions", body);
        EXPECT_EQ(r.status, c.status) << c.changes.dump() << " " << r.body;
        EXPECT_NE(r.body.find(c.detail), std::string::npos) << c.changes.dump() << " " << r.body;
    }
    // A refusal must leave nothing behind, neither a listed session nor a file. The folder itself
    // may be missing or present and empty.
    EXPECT_EQ(ojson::parse(served.get("/api/sessions").body).size(), 0u);
    EXPECT_FALSE(fs::exists(sessions_root()) && !fs::is_empty(sessions_root()));

    // A mission that is not the campaign's current one makes an ordinary session.
    ojson guided = session_body();
    guided["campaign_mission_id"] = "tavine.ignite";
    EXPECT_EQ(served.post("/api/sessions", guided).status, 200);
}

// A refused session body lists every problem at once, in the order the body lists its fields;
// dates in the wrong order are reported beside the other problems.
TEST_F(LiveReplay, ASessionBodyWithSeveralBadFieldsListsEachProblemInFieldOrder) {
    // The common ending of the message for a field that should hold a number. It begins with a
    // space because the field's name is put in front of it.
    const std::string float_type = " float_type: Input should be a valid number";
    struct Case {
        const char* what;
        ojson body;
        std::vector<std::string> problems;
    };
    // The first body leaves out symbol and initial_balance, and their "missing" entries are
    // expected at their places in the field order, not at the end. Its end date is valid, yet no
    // complaint about date order is expected, since the start date cannot be read for comparison.
    const std::vector<Case> cases = {
        {"every field refused",
         {{"name", 1},
          {"start", "ayer"},
          {"end", "2024-01-11T00:00:00+00:00"},
          {"mode", "daily"},
          {"account_currency", 3},
          {"leverage", 0},
          {"margin_call_level_pct", "x"},
          {"stop_out_level_pct", "y"},
          {"spread_override_points", "z"},
          {"slippage_mode", "normal"},
          {"slippage_points", "a"},
          {"slippage_max_points", "b"},
          {"slippage_seed", -1},
          {"commission_override_per_lot", "c"},
          {"display_timeframe", 5},
          {"display_tz", 6},
          {"risk_min_lot", "d"},
          {"risk_max_lot", "e"},
          {"risk_lot_step", "f"},
          {"daily_close_hour_utc", 24},
          {"intrabar_resolution", "best_case"},
          {"stop_fill_mode", "market"},
          {"warmup_lookback_days", 0},
          {"prop_daily_loss_limit_pct", 0},
          {"prop_max_drawdown_pct", -1},
          {"prop_profit_target_pct", 0},
          {"campaign_mission_id", "tavine.other"}},
         {"name string_type: Input should be a valid string",
          "symbol missing: Field required",
          "start datetime_from_date_parsing: Input should be a valid datetime, invalid datetime format",
          "mode literal_error: Input should be 'tick' or 'm1'",
          "account_currency string_type: Input should be a valid string",
          "initial_balance missing: Field required",
          "leverage greater_than: Input should be greater than 0.0",
          "margin_call_level_pct" + float_type,
          "stop_out_level_pct" + float_type,
          "spread_override_points" + float_type,
          "slippage_mode literal_error: Input should be 'fixed' or 'random'",
          "slippage_points" + float_type,
          "slippage_max_points" + float_type,
          "slippage_seed greater_than_equal: Input should be greater than or equal to 0",
          "commission_override_per_lot" + float_type,
          "display_timeframe string_type: Input should be a valid string",
          "display_tz string_type: Input should be a valid string",
          "risk_min_lot" + float_type,
          "risk_max_lot" + float_type,
          "risk_lot_step" + float_type,
          "daily_close_hour_utc less_than_equal: Input should be less than or equal to 23",
          "intrabar_resolution literal_error: Input should be 'path' or 'worst_case'",
          "stop_fill_mode literal_error: Input should be 'at_level' or 'next_event'",
          "warmup_lookback_days greater_than_equal: Input should be greater than or equal to 1",
          "prop_daily_loss_limit_pct greater_than: Input should be greater than 0.0",
          "prop_max_drawdown_pct greater_than: Input should be greater than 0.0",
          "prop_profit_target_pct greater_than: Input should be greater than 0.0",
          "campaign_mission_id literal_error: Input should be 'tavine.ignite' or 'tavine.independent_replay'"}},
        {"dates in the wrong order beside a refused field",
         [] {
             // Starts from an accepted body and swaps its dates, so both are valid and only their
             // order is wrong. That problem belongs to no single field: its line has an empty name
             // before the space and comes after the field problems.
             ojson b = session_body();
             std::swap(b["start"], b["end"]);
             b["leverage"] = 0;
             return b;
         }(),
         {"leverage greater_than: Input should be greater than 0.0",
          " value_error: Value error, end debe ser posterior a start"}},
    };
    for (const Case& c : cases) {
        const HttpResult r = served.post("/api/sessions", c.body);
        EXPECT_EQ(r.status, 422) << c.what << ": " << r.body;
        // The whole list is compared, so an extra, missing or misplaced problem fails the case.
        EXPECT_EQ(problem_list(r), c.problems) << c.what;
    }
    EXPECT_EQ(ojson::parse(served.get("/api/sessions").body).size(), 0u);
}

TEST_F(LiveReplay, TradeSnapshotsAreStoredAndServedForSavedSessions) {
    const std::string id = create();
    const std::string base = "/api/sessions/" + id + "/trade-snapshots";
    HttpResult r = served.post(base, ojson{{"position_id", "P0123456789ab"}, {"exit_image_base64", kPng}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer lists only the images that came with the request, here the exit one.
    EXPECT_EQ(ojson::parse(r.body), (ojson{{"position_id", "P0123456789ab"}, {"saved", {"exit"}}}));

    struct Case {
        std::string path;
        ojson body;
        long status;
        std::string detail;
    };
    // The position id becomes part of a file name, so ids with dots or slashes and one of 65
    // characters are refused. The image cases cover a missing data URL prefix, an empty payload
    // and content that is not PNG. The last case shows that the session is looked up even when no
    // image is sent.
    const std::vector<Case> posts = {
        {base, {{"position_id", "../../x"}, {"entry_image_base64", kPng}}, 400, ""},
        {base, {{"position_id", "P0123456789ab"}, {"entry_image_base64", "iVBORw0KGgo="}}, 400, "imagen inválida: "},
        {base,
         {{"position_id", "P0123456789ab"}, {"entry_image_base64", "data:image/png;base64,"}},
         400,
         "imagen inválida: "},
        {base,
         {{"position_id", "P0123456789ab"}, {"entry_image_base64", "data:image/png;base64,PHN2Zz48L3N2Zz4="}},
         400,
         "imagen inválida: no es una imagen PNG"},
        {base, {{"position_id", "a.b"}, {"entry_image_base64", kPng}}, 400, ""},
        {base, {{"position_id", std::string(65, 'a')}, {"entry_image_base64", kPng}}, 400, ""},
        {"/api/sessions/ffffffffffff/trade-snapshots",
         {{"position_id", "P0123456789ab"}},
         404,
         "sesión desconocida: ffffffffffff"},
    };
    for (const Case& c : posts) {
        r = served.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
        // An empty expected detail is found in any text, so for those cases only the status
        // counts.
        EXPECT_NE(detail_of(r).find(c.detail), std::string::npos) << r.body;
    }
    // The refused requests for this session all offered an entry image, and none of them may have
    // left one on disk.
    EXPECT_FALSE(fs::exists(sessions_root() / id / "snapshots" / "P0123456789ab_entry.png"));

    // After a restart the session is not live: serving its image resumes it.
    served.stop();
    served.start(roots_under(dir.path()));
    EXPECT_FALSE(on_loop([&] { return manager()->is_active(id); }));
    r = served.get(base + "/P0123456789ab/exit");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("content-type"), "image/png");
    EXPECT_EQ(r.headers.at("x-content-type-options"), "nosniff");
    // The length is given explicitly, so all eight bytes are compared as they are.
    EXPECT_EQ(r.body, std::string("\x89PNG\r\n\x1a\n", 8));
    // Ids of other forms made of letters, digits, hyphens and underscores name snapshots too.
    r = served.post(base, ojson{{"position_id", "ext-42_B"}, {"entry_image_base64", kPng}});
    ASSERT_EQ(r.status, 200) << r.body;
    r = served.get(base + "/ext-42_B/entry");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_TRUE(on_loop([&] { return manager()->is_active(id); }));
    // A wrong kind of image, an image never stored, an id with dots and an unknown session all
    // give a 404. The dotted id gets the same text as a missing image.
    const std::vector<std::pair<std::string, std::string>> gets = {
        {base + "/P0123456789ab/middle", "tipo de captura desconocido"},
        {base + "/P0123456789ab/entry", "captura no encontrada"},
        {base + "/P0..x/exit", "captura no encontrada"},
        {"/api/sessions/ffffffffffff/trade-snapshots/P0123456789ab/exit", "sesión desconocida: ffffffffffff"},
    };
    for (const auto& [path, detail] : gets) {
        r = served.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(detail_of(r), detail) << path;
    }
}

// The trade is made and closed over the socket and never saved. What the report says about it can
// therefore only come from the live session.
TEST_F(LiveReplay, TheAiLayerReadsALiveSessionThroughTheLoop) {
    const std::string id = create("Sesión del martes");
    TestWsClient ws;
    open(ws, id);
    for (const ojson& m :
         {ojson{{"type", "step_bar"}}, ojson{{"type", "place_market_order"}, {"side", "sell"}, {"volume", 0.1}},
          ojson{{"type", "step_bar"}}}) {
        ws.send(m);
        // Each message is awaited before the next is sent. For the order the wait is for
        // order_placed, because its state frame comes first and would end a wait for "frame" too
        // early.
        ASSERT_TRUE(ws.receive_until(m["type"] == "place_market_order" ? "order_placed" : "frame"));
    }
    ws.send(ojson{{"type", "snapshot"}});
    const std::string position = (*ws.receive_until("snapshot"))["positions"][0]["position_id"];
    ws.send(ojson{{"type", "close_position"}, {"position_id", position}});
    ASSERT_TRUE(ws.receive_until("ack", "close_position"));
    ws.send(ojson{{"type", "set_trade_note"}, {"position_id", position}, {"note", "salí en el mínimo"}});
    ASSERT_TRUE(ws.receive_until("ack", "set_trade_note"));

    // The report reads the session's trades from the live session: its file has none yet.
    HttpResult r = served.post("/api/ai/reports/manual/" + id, ojson{{"include_ai_analysis", false}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string report_id = ojson::parse(r.body)["report_id"];
    // The request returns the report's id while the work goes on elsewhere. Without this wait, the
    // status and the report file could be read before they are finished.
    served.app().state().ai_manager()->wait_idle();
    const ojson status = ojson::parse(served.get("/api/ai/reports/" + report_id).body);
    ASSERT_EQ(status["status"], "done") << status.dump();
    const std::string md = common::read_file(dir.path() / "ai" / "reports" / report_id / "report.md");
    EXPECT_NE(md.find("Sesión del martes"), std::string::npos) << md;
    EXPECT_NE(md.find("| Trades totales | 1 |"), std::string::npos) << md;
    // The report's id is kept on the live session and reaches its next save.
    EXPECT_EQ(on_loop([&] { return manager()->get(id)->last_ai_report_id(); }), std::optional<std::string>(report_id));

    r = served.post("/api/ai/reports/manual/ffffffffffff", ojson{{"include_ai_analysis", false}});
    served.app().state().ai_manager()->wait_idle();
    // A failed report still has an entry under its id, "manual-" followed by the session's id, and
    // the error is read from there.
    const ojson unknown = ojson::parse(served.get("/api/ai/reports/manual-ffffffffffff").body);
    EXPECT_EQ(unknown["error"], "sesión desconocida: ffffffffffff") << unknown.dump();
}

// A session that lost: its report shows the drawdown and CAGR of the curve sampled at each closed
// candle, as a backtest's would.
TEST_F(LiveReplay, ALosingSessionsReportReadsItsDrawdownFromTheSampledCurve) {
    const std::string id = create("Sesión perdedora");
    TestWsClient ws;
    open(ws, id);
    // Bought at the wave's top (01:00), held down to its bottom (04:00).
    ws.send(ojson{{"type", "step_bar"}});
    ASSERT_TRUE(ws.receive_until("frame"));
    ws.send(ojson{{"type", "place_market_order"}, {"side", "buy"}, {"volume", 1.0}});
    ASSERT_TRUE(ws.receive_until("order_placed"));
    for (int i = 0; i < 3; ++i) {
        ws.send(ojson{{"type", "step_bar"}});
        ASSERT_TRUE(ws.receive_until("frame"));
    }
    ws.send(ojson{{"type", "snapshot"}});
    const ojson snapshot = *ws.receive_until("snapshot");
    EXPECT_EQ(snapshot["equity_curve"].size(), 4u);
    ws.send(ojson{{"type", "close_position"}, {"position_id", snapshot["positions"][0]["position_id"]}});
    ASSERT_TRUE(ws.receive_until("ack", "close_position"));

    // Taken after the position is closed and with no further step, so it is the final curve. The
    // report and the saved file are both compared with it.
    const auto curve = on_loop([&] { return manager()->get(id)->account().equity_curve; });
    const engine::DrawdownInfo dd = engine::compute_drawdown(curve);
    // On one standard lot of EURUSD a pip is worth 10 dollars, so 80 pips are about 800, or 8
    // percent of 10,000. The limit of 7 leaves room for costs and for the exact prices.
    EXPECT_GT(dd.max_drawdown_pct, 7.0);  // about 80 pips on one lot of a 10,000 account

    HttpResult r = served.post("/api/ai/reports/manual/" + id, ojson{{"include_ai_analysis", false}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string report_id = ojson::parse(r.body)["report_id"];
    served.app().state().ai_manager()->wait_idle();
    const std::string md = common::read_file(dir.path() / "ai" / "reports" / report_id / "report.md");
    char row[128];
    // Builds the row just as the report prints it, with two decimals and a doubled percent sign
    // for a literal one. The expected figures come from the engine's own function, so the report
    // must agree with it to the cent.
    std::snprintf(row, sizeof row, "| Max drawdown | %.2f%% (%.2f) |", dd.max_drawdown_pct, dd.max_drawdown_abs);
    EXPECT_NE(md.find(row), std::string::npos) << md;
    // Only the minus sign is checked, not the figure.
    EXPECT_NE(md.find("| CAGR | -"), std::string::npos) << md;

    // Saved, the curve reaches the session's file.
    ws.send(ojson{{"type", "save"}});
    ASSERT_TRUE(ws.receive_until("ack", "save"));
    const ojson saved = ojson::parse(common::read_file(sessions_root() / (id + ".json")));
    EXPECT_EQ(saved["equity_curve"].size(), curve.size());
}

// The journal takes a live session's closed trades and notes from the session itself, through
// the loop: its file (written at creation) has none of them yet.
TEST_F(LiveReplay, TheJournalImportsALiveSessionThroughTheLoop) {
    const std::string id = create("Sesión del miércoles");
    TestWsClient ws;
    open(ws, id);
    for (const ojson& m :
         {ojson{{"type", "step_bar"}}, ojson{{"type", "place_market_order"}, {"side", "buy"}, {"volume", 0.1}},
          ojson{{"type", "step_bar"}}}) {
        ws.send(m);
        ASSERT_TRUE(ws.receive_until(m["type"] == "place_market_order" ? "order_placed" : "frame"));
    }
    ws.send(ojson{{"type", "snapshot"}});
    const std::string position = (*ws.receive_until("snapshot"))["positions"][0]["position_id"];
    ws.send(ojson{{"type", "close_position"}, {"position_id", position}});
    ASSERT_TRUE(ws.receive_until("ack", "close_position"));
    ws.send(ojson{{"type", "set_trade_note"}, {"position_id", position}, {"note", "entrada tardía"}});
    ASSERT_TRUE(ws.receive_until("ack", "set_trade_note"));
    // Read after the trade and its note and before the import, so the comparison at the end shows
    // that importing does not write the session's file.
    const std::string saved_before = common::read_file(sessions_root() / (id + ".json"));

    for (int round = 0; round < 2; ++round) {  // the second import updates, never duplicates
        const HttpResult r = served.post("/api/journal/import/from-session/" + id, ojson::object());
        ASSERT_EQ(r.status, 200) << r.body;
    }
    const ojson trades = ojson::parse(served.get("/api/journal/trades").body);
    // Accepts the list either as the whole answer or under the "trades" key.
    const ojson& items = trades.is_array() ? trades : trades["trades"];
    ASSERT_EQ(items.size(), 1u) << trades.dump();
    EXPECT_EQ(items[0]["source_position_id"], position);
    // The note is looked for in the entry's whole text, whichever field holds it. The dump leaves
    // accented letters as they are, so the search can use them directly.
    EXPECT_NE(items[0].dump().find("entrada tardía"), std::string::npos) << items[0].dump();
    // Read, not saved: the session's file is as it was and the session is still live.
    EXPECT_EQ(common::read_file(sessions_root() / (id + ".json")), saved_before);
    EXPECT_TRUE(on_loop([&] { return manager()->is_active(id); }));
}

// The list is created as an array and not left as a default value, so an empty argument is sent as
// [] and not as null. The refusal of a layout without views depends on that.
ojson set_views_message(const std::vector<std::pair<std::string, std::string>>& views) {
    ojson list = ojson::array();
    for (const auto& [view_id, timeframe] : views)
        list.push_back(ojson{{"view_id", view_id}, {"timeframe", timeframe}});
    return ojson{{"type", "set_views"}, {"views", std::move(list)}};
}

// The first half checks the limits on a layout. The second half blocks the background reader,
// sends three messages and shows that the server keeps answering while this session's messages
// wait in order.
TEST_F(LiveReplay, SetViewsIsBoundedAndReadsItsBarsOffTheLoopWhileLaterMessagesWaitInOrder) {
    const std::string id = create();
    TestWsClient ws;
    open(ws, id);
    // Makes `n` views named v0, v1 and so on, so their ids never repeat unless the test repeats
    // one.
    const auto numbered = [](std::size_t n) {
        std::vector<std::pair<std::string, std::string>> views;
        for (std::size_t i = 0; i < n; ++i) views.emplace_back("v" + std::to_string(i), "M1");
        return views;
    };
    // Eight views are within the limit, so the repeated id, v7 renamed to v0, is the only reason
    // left for a refusal.
    auto duplicated = numbered(8);
    duplicated.back().first = "v0";
    struct Case {
        ojson message;
        std::string error;
    };
    const std::vector<Case> refused = {
        {set_views_message(numbered(9)), "una sesión admite como máximo 8 vistas (se pidieron 9)"},
        // Some 16 KB of views over a year of M1 each: refused before any is read.
        {set_views_message(numbered(400)), "una sesión admite como máximo 8 vistas (se pidieron 400)"},
        {set_views_message(duplicated), "view_id duplicado en set_views"},
        {set_views_message({}), "una sesión necesita al menos una vista"},
    };
    for (const Case& c : refused) {
        ws.send(c.message);
        const auto answer = ws.receive_json();
        ASSERT_TRUE(answer) << c.error;
        EXPECT_EQ((*answer)["type"], "error");
        EXPECT_EQ((*answer)["for"], "set_views");
        EXPECT_EQ((*answer)["message"], c.error);
    }
    ws.send(ojson{{"type", "snapshot"}});
    EXPECT_EQ((*ws.receive_until("snapshot"))["views"].size(), 1u);

    // The reader is held busy: the loop must still answer, and the session's next messages wait.
    std::promise<void> busy;
    std::promise<void> release;
    // Lets the reader go even when an ASSERT leaves the test early; otherwise the job would wait
    // forever on the gate. The `done` flag is there because setting a promise twice throws, and
    // now() is called both by the test and by the destructor. It is declared after the promises,
    // so it is destroyed before them.
    struct Release {
        std::promise<void>& p;
        bool done = false;
        void now() {
            if (!done) p.set_value();
            done = true;
        }
        ~Release() { now(); }
    } release_guard{release};
    // The first function is the job for the reader and the second is what follows it, here
    // nothing. The gate is a shared future so that the lambda can be copied, which a plain future
    // would prevent.
    on_loop([&] {
        manager()->run_off_loop(
            [&busy, gate = release.get_future().share()] {
                busy.set_value();
                gate.wait();
            },
            [] {});
    });
    // Without this wait the layout could be sent, and its bars read, before the blocking job has
    // started.
    busy.get_future().wait();
    // Exactly eight views, the most that is accepted, each with its own timeframe. The last checks
    // compare the answer with this list, including its order.
    const std::vector<std::pair<std::string, std::string>> layout = {{"main", "H1"}, {"m1", "M1"},   {"m5", "M5"},
                                                                     {"m15", "M15"}, {"m30", "M30"}, {"h4", "H4"},
                                                                     {"d1", "D1"},   {"w1", "W1"}};
    ws.send(set_views_message(layout));
    ws.send(ojson{{"type", "add_indicator"},
                  {"instance_id", "ema1"},
                  {"key", "ema"},
                  {"params", {{"period", 10}}},
                  {"view_id", "m15"}});
    ws.send(ojson{{"type", "snapshot"}});
    // Two proofs that the loop is free while the reader is blocked: an HTTP request is served and
    // a task on the loop returns the status.
    EXPECT_EQ(served.get("/api/health").status, 200);
    EXPECT_EQ(status_of(id), "idle");
    // Nothing arrives within 200 ms, not even the plain snapshot, which needs no reading itself.
    // It waits because it was sent after the layout change.
    EXPECT_FALSE(ws.receive(std::chrono::milliseconds(200)));
    release_guard.now();

    // After the release the answers come in the order of the requests, beginning with the snapshot
    // that answers set_views.
    const auto views = ws.receive_json();
    ASSERT_TRUE(views);
    EXPECT_EQ((*views)["type"], "snapshot");
    std::vector<std::string> ids;
    for (const auto& [view_id, view] : (*views)["views"].items()) ids.push_back(view_id);
    ASSERT_EQ(ids.size(), layout.size());
    for (std::size_t i = 0; i < layout.size(); ++i) EXPECT_EQ(ids[i], layout[i].first);
    // Then the indicator on one of the new views (its state frame first), then the snapshot.
    EXPECT_EQ((*ws.receive_json())["type"], "frame");
    const auto added = ws.receive_json();
    ASSERT_TRUE(added);
    // The first indicator of a fresh profile, with what the academy granted for it (the rewards'
    // first sync unlocks the two starting rewards).
    EXPECT_EQ(*added, (ojson{{"type", "ack"},
                             {"for", "add_indicator"},
                             {"instance_id", "ema1"},
                             {"progression_award",
                              {{"milestone_id", "analysis.first_indicator_added"}, {"branch", "analysis"}, {"xp", 20}}},
                             {"reward_events",
                              {{{"kind", "reward_unlocked"}, {"reward_id", "theme.base"}},
                               {{"kind", "reward_unlocked"}, {"reward_id", "emblem.apprentice"}}}}}));
    const auto last = ws.receive_json();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["type"], "snapshot");
    EXPECT_EQ((*last)["views"].size(), layout.size());
    EXPECT_EQ(on_loop([&] { return manager()->get(id)->indicators().size(); }), 1u);
}

// A session with no client attached is saved and dropped from memory after a set time. The test
// shortens that time, looks at the session with and without a client, and then compares the
// resumed state with the one last seen.
TEST_F(LiveReplay, AnUnwatchedSessionIsSavedReleasedAndResumesAsAfterARestart) {
    on_loop([&] { manager()->set_idle_release_after(std::chrono::milliseconds(150)); });
    const std::string id = create();
    ojson left;
    {
        TestWsClient ws;
        open(ws, id);
        for (const ojson& m :
             {ojson{{"type", "step_bar"}}, ojson{{"type", "place_market_order"}, {"side", "buy"}, {"volume", 0.2}},
              ojson{{"type", "step_event"}}, ojson{{"type", "add_price_alert"}, {"price", 1.5}}}) {
            ws.send(m);
            ASSERT_TRUE(ws.receive_until(m["type"] == "place_market_order" ? "order_placed"
                                         : m["type"] == "add_price_alert"  ? "ack"
                                                                           : "frame"));
        }
        // Watched, it stays however long it waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        EXPECT_TRUE(on_loop([&] { return manager()->is_active(id); }));
        ws.send(ojson{{"type", "snapshot"}});
        // The state to compare with, taken as the last message before the end of the block
        // destroys the client and leaves the session without a watcher.
        left = *ws.receive_until("snapshot");
    }
    // The release happens on its own some time after the socket has gone, so the registry is
    // polled. is_active only asks, so that the polling does not bring the session back.
    ASSERT_TRUE(eventually([&] { return !on_loop([&] { return manager()->is_active(id); }); }));
    const ojson saved = ojson::parse(common::read_file(sessions_root() / (id + ".json")));
    EXPECT_EQ(saved["status"], "paused");

    TestWsClient again;
    const ojson resumed = open(again, id);
    EXPECT_EQ(resumed["status"], "paused");
    // What must survive the trip through the file: the point in time, the open position, the
    // account and the alert.
    for (const char* key : {"last_timestamp_utc", "positions", "account", "price_alerts"}) {
        EXPECT_EQ(resumed[key], left[key]) << key;
    }
    // As after a restart: the same closed bars, and the forming candle again from the next event.
    EXPECT_EQ(resumed["views"]["main"]["bars"], left["views"]["main"]["bars"]);
    EXPECT_TRUE(resumed["views"]["main"]["forming_bar"].is_null());
    again.send(ojson{{"type", "step_event"}});
    EXPECT_TRUE(again.receive_until("frame"));
}

// The leftovers are planted while no server runs, because the sweep belongs to start-up. Names of
// the form file, dot, twelve characters, ".tmp" must go, in nested folders too.
TEST_F(LiveReplay, StaleTemporaryFilesOfKilledSavesAreSweptAtStartUp) {
    const std::string id = create();
    served.stop();
    const fs::path visual = dir.path() / "visual_strategies";
    const std::vector<fs::path> stale = {
        sessions_root() / (id + ".json.0123456789ab.tmp"),
        sessions_root() / id / "snapshots" / "P0123456789ab_entry.png.aaaaaaaaaaaa.tmp",
        dir.path() / "journal" / "journal.db.bbbbbbbbbbbb.tmp", visual / "recovery" / "x.draft.json.cccccccccccc.tmp"};
    for (const fs::path& file : stale) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "medio guardado";
    }
    // Ends in ".tmp" as well but lacks the twelve-character part, so it counts as the user's own
    // file and must stay.
    const fs::path kept = sessions_root() / "notas.tmp";
    std::ofstream(kept) << "mío";
    // Read before the restart to show that the session's real file, whose name begins like one of
    // the leftovers, is left unchanged.
    const std::string session_file = common::read_file(sessions_root() / (id + ".json"));

    served.start(roots_under(dir.path()));
    for (const fs::path& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(common::read_file(sessions_root() / (id + ".json")), session_file);
    EXPECT_EQ(ojson::parse(served.get("/api/sessions").body).size(), 1u);
}

// The real program, headless: SIGTERM saves the live session, and the next start resumes it
// from its file where it was left.
TEST(LiveReplayProcess, ASessionLeftOpenAtSigtermResumesAfterARestart) {
    TempDir home;
    seed_eurusd_wave(home.path() / "data", 4);
    const fs::path binary = install_app_copy(home.path() / "install");
    // Every folder the program may write to lies under the temporary home, so the test neither
    // reads nor changes the files of the person running it. The log checked below is found through
    // LOCALAPPDATA.
    const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                    {"LOCALAPPDATA", (home.path() / "local").string()},
                                                    {"DISPLAY", ""},
                                                    {"WAYLAND_DISPLAY", ""},
                                                    {"CORVANE_DATA_ROOT", (home.path() / "data").string()},
                                                    {"CORVANE_SESSIONS_ROOT", (home.path() / "sessions").string()}};
    // The port is only known from the line the program prints when it starts. If that line does
    // not come within 60 seconds the result is 0, which is never a usable port, and the callers
    // stop on it.
    const auto start = [&](ChildProcess& app) {
        const auto line = app.wait_for_line("Backend arrancando en http://127.0.0.1:", std::chrono::seconds(60));
        EXPECT_TRUE(line) << app.output();
        return line ? static_cast<unsigned short>(port_from_startup_line(*line)) : 0;
    };
    std::string id;
    ojson left;
    {
        // The block ends the first process and its socket before the second process starts on the
        // same folders.
        ChildProcess app({binary.string(), "--headless"}, env);
        const unsigned short port = start(app);
        ASSERT_NE(port, 0);
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        const HttpResult r = http_request("POST", base + "/api/sessions", session_body("Cierre").dump(),
                                          {"Content-Type: application/json"});
        ASSERT_EQ(r.status, 200) << r.body;
        id = ojson::parse(r.body)["session_id"];
        TestWsClient ws;
        ASSERT_TRUE(ws.connect(port, "/ws/sessions/" + id, base).accepted);
        ASSERT_TRUE(ws.receive_until("snapshot"));
        for (const ojson& m :
             {ojson{{"type", "step_bar"}}, ojson{{"type", "step_bar"}},
              ojson{{"type", "place_market_order"}, {"side", "buy"}, {"volume", 0.2}}, ojson{{"type", "step_event"}}}) {
            ws.send(m);
            ASSERT_TRUE(ws.receive_until(m["type"] == "place_market_order" ? "order_placed" : "frame"));
        }
        ws.send(ojson{{"type", "snapshot"}});
        // Taken before the play starts, so it is a lower bound for where the session stands when
        // the signal arrives.
        left = *ws.receive_until("snapshot");
        // The session is running when SIGTERM comes, so the shutdown has to pause it as well as
        // write it.
        ws.send(ojson{{"type", "play"}, {"speed", 1}});
        ASSERT_TRUE(ws.receive_until("ack", "play"));
        app.send_signal(SIGTERM);
        // An exit code of 0 means that the program ended by itself after handling the signal, and
        // did not die from it.
        EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0) << app.output();
    }
    const std::string log = common::read_file(home.path() / "local" / "CorvaneBacktester" / "logs" / "corvane.log");
    // The quoted list has to hold exactly this one id, which matches the single session created
    // here.
    EXPECT_NE(log.find("Sesiones guardadas al cerrar: ['" + id + "']"), std::string::npos) << log;

    ChildProcess app({binary.string(), "--headless"}, env);
    const unsigned short port = start(app);
    ASSERT_NE(port, 0);
    TestWsClient ws;
    ASSERT_TRUE(ws.connect(port, "/ws/sessions/" + id, "http://127.0.0.1:" + std::to_string(port)).accepted);
    const auto resumed = ws.receive_json();
    ASSERT_TRUE(resumed);
    EXPECT_EQ((*resumed)["type"], "snapshot");
    EXPECT_EQ((*resumed)["status"], "paused");
    // The play may have advanced between the snapshot and the signal, so equality cannot be asked
    // for. Both texts are ISO 8601 in the same form, where alphabetical order is also the order in
    // time.
    EXPECT_GE((*resumed)["last_timestamp_utc"].get<std::string>(), left["last_timestamp_utc"].get<std::string>());
    ASSERT_EQ((*resumed)["positions"].size(), 1u);
    EXPECT_EQ((*resumed)["positions"][0]["position_id"], left["positions"][0]["position_id"]);
    // The resumed session is not only readable: it still accepts a step and produces the next
    // frame.
    ws.send(ojson{{"type", "step_event"}});
    EXPECT_TRUE(ws.receive_until("frame"));
    ws.close();
    app.send_signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0) << app.output();
}

}  // namespace
}  // namespace corvane::testing
