// Live replay sessions through the served application: the session routes over HTTP, the
// session WebSocket with a real client on loopback, the registry behind them, and a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"
#include "corvane_backtester/ui/replay/ws.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "ws_client.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using common::ojson;

constexpr const char* kPng = "data:image/png;base64,iVBORw0KGgo=";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class LiveReplay : public ::testing::Test {
protected:
    TempDir dir;
    ServedApp served;

    void SetUp() override {
        seed_eurusd_wave(dir.path() / "data", 4);
        served.start(roots_under(dir.path()));
    }
    void TearDown() override { served.stop(); }

    unsigned short port() const { return static_cast<unsigned short>(std::stoi(served.base().substr(17))); }
    fs::path sessions_root() const { return dir.path() / "sessions"; }

    static ojson create_body(const std::string& name = "Práctica") {
        return ojson{{"name", name},
                     {"symbol", "EURUSD"},
                     {"start", "2024-01-09T00:00:00+00:00"},
                     {"end", "2024-01-11T00:00:00+00:00"},
                     {"initial_balance", 10000},
                     {"leverage", 500},
                     {"warmup_lookback_days", 1}};
    }
    std::string create(const std::string& name = "Práctica") {
        const HttpResult r = served.post("/api/sessions", create_body(name));
        EXPECT_EQ(r.status, 200) << r.body;
        return ojson::parse(r.body)["session_id"].get<std::string>();
    }

    // Opens the session's socket and takes the snapshot it sends first.
    ojson open(TestWsClient& ws, const std::string& id) {
        const auto handshake = ws.connect(port(), "/ws/sessions/" + id, served.base());
        EXPECT_TRUE(handshake.accepted);
        auto snapshot = ws.receive_json();
        EXPECT_TRUE(snapshot);
        EXPECT_EQ((*snapshot)["type"], "snapshot");
        return snapshot ? *snapshot : ojson();
    }

    template <class F>
    auto on_loop(F&& fn) {
        return ui::on_session_loop(served.app().http(), std::forward<F>(fn));
    }
    std::shared_ptr<ui::SessionManager> manager() { return served.app().state().session_manager(); }
    std::string status_of(const std::string& id) {
        return on_loop([&] { return std::string(ui::replay::to_string(manager()->get(id)->status())); });
    }
};

TEST_F(LiveReplay, CreatedOverHttpListedAndDrivenWithEveryMessageType) {
    HttpResult r = served.post("/api/sessions", create_body());
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson created = ojson::parse(r.body);
    const std::string id = created["session_id"];
    EXPECT_EQ(created["config"]["mode"], "m1");
    EXPECT_EQ(created["config"]["account_currency"], "USD");
    EXPECT_TRUE(fs::is_regular_file(sessions_root() / (id + ".json")));

    r = served.get("/api/sessions");
    ASSERT_EQ(r.status, 200);
    const ojson rows = ojson::parse(r.body);
    ASSERT_EQ(rows.size(), 1u);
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
    EXPECT_TRUE(snapshot["last_timestamp_utc"].is_null());

    // Each message, and the types that answer it in order: an action's state frame always comes
    // before its answer. "$name" is replaced by what an earlier answer gave.
    struct Step {
        std::string message;
        std::vector<std::string> answers;
    };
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
        {R"({"type":"get_trade_execution","position_id":"$position","close_time":"$close_time"})",
         {"trade_execution"}},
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
    std::map<std::string, std::string> vars;
    std::set<std::string> seen_types;
    ojson last;
    for (const Step& step : steps) {
        std::string text = step.message;
        for (const auto& [name, value] : vars) text = replace_all(text, "$" + name, value);
        const ojson message = ojson::parse(text);
        const std::string type = message["type"];
        seen_types.insert(type);
        ws.send(message);
        for (const std::string& expected : step.answers) {
            // Play frames may arrive between play and pause; they are not answers.
            std::optional<ojson> answer = ws.receive_json();
            while (answer && type == "pause" && (*answer)["type"] == "frame") answer = ws.receive_json();
            ASSERT_TRUE(answer) << text;
            ASSERT_EQ((*answer)["type"], expected) << text << "\n" << answer->dump();
            if (expected == "ack") EXPECT_EQ((*answer)["for"], type);
            if (type == "place_market_order" && expected == "frame") {
                vars["position"] = (*answer)["positions"][0]["position_id"];
            }
            if (type == "close_position" && expected == "frame" && !(*answer)["closed_trades_delta"].empty()) {
                vars["close_time"] = (*answer)["closed_trades_delta"].back()["close_time"];
            }
            last = *answer;
        }
        if (last.contains("alert_id")) vars["alert"] = last["alert_id"];
        if (type == "place_pending_order") vars["order"] = last["order_id"];
        if (type == "get_trade_execution") EXPECT_FALSE(last["result"]["close_fill"].is_null()) << last.dump();
        if (type == "set_volume_profile") EXPECT_EQ(last["enabled"], true);
        if (type == "step_back") EXPECT_EQ(last["preserve_view"], true);
        if (type == "play") EXPECT_EQ(last["status"], "playing");
        if (type == "pause") EXPECT_EQ(last["status"], "paused");
        if (type == "save") {
            EXPECT_EQ(last["path"], (sessions_root() / (id + ".json")).string());
            const ojson saved = ojson::parse(common::read_file(sessions_root() / (id + ".json")));
            EXPECT_EQ(saved["drawings"].size(), 2u);
            EXPECT_EQ(saved["closed_trades"].size(), 2u);
        }
    }
    EXPECT_EQ(seen_types.size(), 34u);
}

}  // namespace
}  // namespace corvane::testing
