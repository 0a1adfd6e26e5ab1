// Take-profits and limit orders through the served application, in a backtest's run folder and in
// a replay session over its WebSocket: where an M1 bar's path crosses the level they fill at it;
// a bar that opens past the level, or a tick, gives the better price reached.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "ws_client.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using common::ojson;
using common::UtcMicros;

constexpr double kSpread = 0.0001;  // spread_override_points 10 at EURUSD's tick of 0.00001
constexpr double kFlat = 1.1000;
const UtcMicros kFirstBar = common::from_civil({2024, 1, 8, 10, 0, 0, 0});

struct Bar {
    int minute;  // after 10:00
    double open, high, low, close;
};

// Every other minute from 9:00 to 10:29 is flat at 1.1000.
const std::vector<Bar> kMoves = {
    {1, 1.1000, 1.1030, 1.0995, 1.1010},   // a buy's target at 1.1020 inside the bar
    {3, 1.1000, 1.1005, 1.0970, 1.0990},   // a sell's target at 1.0980 inside the bar
    {6, 1.1030, 1.1030, 1.1030, 1.1030},   // opens past a buy's target
    {9, 1.0970, 1.0970, 1.0970, 1.0970},   // opens past a sell's target
    {11, 1.1000, 1.1005, 1.0980, 1.0985},  // a buy limit at 1.0990 inside the bar
    {14, 1.1000, 1.1020, 1.0995, 1.1005},  // a sell limit at 1.1010 inside the bar
    {18, 1.0980, 1.0980, 1.0980, 1.0980},  // opens past a buy limit
    {22, 1.1020, 1.1020, 1.1020, 1.1020},  // opens past a sell limit
};

// What is done once the bar of `minute` has closed, at the next bar's open.
struct Step {
    int minute;
    const char* action;  // buy_tp, sell_tp, buy_limit, sell_limit, close
    double level;
};
const std::vector<Step> kSteps = {
    {0, "buy_tp", 1.1020},     {2, "sell_tp", 1.0980}, {4, "buy_tp", 1.1020},      {7, "sell_tp", 1.0980},
    {10, "buy_limit", 1.0990}, {11, "close", 0.0},     {13, "sell_limit", 1.1010}, {14, "close", 0.0},
    {16, "buy_limit", 1.0990}, {18, "close", 0.0},     {20, "sell_limit", 1.1010}, {22, "close", 0.0},
};

struct ExpectedTrade {
    const char* side;
    const char* reason;
    double open_m1, close_m1;      // on M1 sub-events
    double open_tick, close_tick;  // on ticks of the same prices at the same instants
};
const std::vector<ExpectedTrade> kTrades = {
    {"buy", "tp_hit", kFlat + kSpread, 1.1020, kFlat + kSpread, 1.1030},
    {"sell", "tp_hit", kFlat, 1.0980, kFlat, 1.0970 + kSpread},
    {"buy", "tp_hit", kFlat + kSpread, 1.1030, kFlat + kSpread, 1.1030},
    {"sell", "tp_hit", kFlat, 1.0970 + kSpread, kFlat, 1.0970 + kSpread},
    {"buy", "manual_close", 1.0990, kFlat, 1.0980 + kSpread, kFlat},
    {"sell", "manual_close", 1.1010, kFlat + kSpread, 1.1020, kFlat + kSpread},
    {"buy", "manual_close", 1.0980 + kSpread, kFlat, 1.0980 + kSpread, kFlat},
    {"sell", "manual_close", 1.1020, kFlat + kSpread, 1.1020, kFlat + kSpread},
};

// The bid path of each bar as the M1 clock replays it, 15 s apart; the ticks are the same prices.
std::vector<double> path_of(const Bar& b) {
    if (b.close >= b.open) return {b.open, b.high, b.low, b.close};
    return {b.open, b.low, b.high, b.close};
}

void seed_bars_and_ticks(const fs::path& data_root) {
    std::map<int, Bar> moves;
    for (const Bar& b : kMoves) moves[b.minute] = b;
    data::BarColumns bars;
    data::TickColumns ticks;
    for (int minute = -60; minute < 30; ++minute) {
        const auto it = moves.find(minute);
        const Bar b = it != moves.end() ? it->second : Bar{minute, kFlat, kFlat, kFlat, kFlat};
        const UtcMicros open = kFirstBar + minute * common::kMicrosPerMinute;
        bars.push_back(open, {b.open, b.high, b.low, b.close},
                       {b.open + kSpread, b.high + kSpread, b.low + kSpread, b.close + kSpread}, 10.0);
        const std::vector<double> path = path_of(b);
        for (int i = 0; i < 4; ++i) {
            ticks.push_back(open + i * 15 * common::kMicrosPerSecond, path[i], path[i] + kSpread, 1.0, 1.0);
        }
    }
    data::MarketDataStore store(data_root);
    store.write_partition("EURUSD", bars);
    store.write_partition("EURUSD", ticks);
}

std::string strategy_source() {
    std::string plan;
    for (const Step& s : kSteps) {
        plan += "    " + std::to_string(s.minute) + ": (\"" + s.action + "\", " + ojson(s.level).dump() + "),\n";
    }
    return R"PY(from corvane_backtester.engine.strategy import Strategy

PLAN = {
)PY" + plan +
           R"PY(}


class Niveles(Strategy):
    symbol = "EURUSD"
    timeframe = "M1"

    def on_bar(self, bar):
        if bar.timestamp_utc.hour != 10 or bar.timestamp_utc.minute not in PLAN:
            return
        action, level = PLAN[bar.timestamp_utc.minute]
        if action == "buy_tp":
            self.buy(lots=1, tp_price=level)
        elif action == "sell_tp":
            self.sell(lots=1, tp_price=level)
        elif action == "buy_limit":
            self.buy(lots=1, order_type="limit", price=level)
        elif action == "sell_limit":
            self.sell(lots=1, order_type="limit", price=level)
        else:
            self.close()
)PY";
}

// The trades in order against the expectation of `mode`, each with the P&L its prices give.
void expect_trades(const ojson& trades, const std::string& mode) {
    ASSERT_EQ(trades.size(), kTrades.size()) << trades.dump();
    for (std::size_t i = 0; i < kTrades.size(); ++i) {
        SCOPED_TRACE("trade " + std::to_string(i + 1) + " in " + mode);
        const ExpectedTrade& e = kTrades[i];
        const ojson& t = trades[i];
        const bool m1 = mode == "m1";
        EXPECT_EQ(t["side"], e.side);
        EXPECT_EQ(t["close_reason"], e.reason);
        EXPECT_DOUBLE_EQ(t["open_price"].get<double>(), m1 ? e.open_m1 : e.open_tick);
        EXPECT_DOUBLE_EQ(t["close_price"].get<double>(), m1 ? e.close_m1 : e.close_tick);
        const double direction = std::string(e.side) == "buy" ? 1.0 : -1.0;
        const double points = (t["close_price"].get<double>() - t["open_price"].get<double>()) * direction / 0.00001;
        EXPECT_NEAR(t["pnl_gross_account_currency"].get<double>(), points, 1e-6);  // 1 USD a point a lot
        EXPECT_NEAR(t["pnl_account_currency"].get<double>(),
                    t["pnl_gross_account_currency"].get<double>() - t["commission_paid"].get<double>(), 1e-9);
    }
}

class FillLevels : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "strategies_user");
        std::ofstream(dir_.path() / "strategies_user" / "niveles.py") << strategy_source();
        seed_bars_and_ticks(dir_.path() / "data");
        served_.start(roots_under(dir_.path()));
    }
    void TearDown() override {
        served_.app().state().backtest_manager()->wait_idle();
        served_.stop();
    }

    unsigned short port() const { return static_cast<unsigned short>(std::stoi(served_.base().substr(17))); }

    ojson run_trades(const std::string& mode) {
        const ojson body{{"strategy_name", "Niveles"},
                         {"mode", mode},
                         {"spread_override_points", 10},
                         {"start", "2024-01-08T10:00:00+00:00"},
                         {"end", "2024-01-08T10:29:00+00:00"}};
        const auto r = served_.post("/api/backtests", body);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string run_id = ojson::parse(r.body)["run_id"].get<std::string>();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::string status = "running";
        while (status == "running" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = ojson::parse(served_.get("/api/backtests/" + run_id).body)["status"].get<std::string>();
        }
        EXPECT_EQ(status, "done") << served_.get("/api/backtests/" + run_id).body;
        return ojson::parse(common::read_file(dir_.path() / "results" / run_id / engine::TRADES_JSON_FILE));
    }

    // The steps played by hand in a replay session: each action once the event at the next bar's
    // open is processed, as a backtest hands the closed bar over. Answers the closed trades.
    ojson replay_trades(const std::string& mode) {
        ojson body = session_body("Niveles");
        body["mode"] = mode;
        body["spread_override_points"] = 10;
        body["start"] = "2024-01-08T10:00:00+00:00";
        body["end"] = "2024-01-08T10:29:00+00:00";
        const HttpResult created = served_.post("/api/sessions", body);
        EXPECT_EQ(created.status, 200) << created.body;
        const std::string id = ojson::parse(created.body)["session_id"];
        TestWsClient ws;
        EXPECT_TRUE(ws.connect(port(), "/ws/sessions/" + id, served_.base()).accepted);
        EXPECT_TRUE(ws.receive_until("snapshot"));

        ojson trades = ojson::array();
        ojson frame;
        const auto take = [&](const std::string& type, const std::string& for_type = {}) {
            const auto m = ws.receive_until(type, for_type);
            EXPECT_TRUE(m) << "no " << type;
            if (!m) return false;
            if (type == "frame") {
                frame = *m;
                for (const ojson& t : frame["closed_trades_delta"]) trades.push_back(t);
            }
            return true;
        };
        const auto step_to = [&](UtcMicros t) {
            while (frame.is_null() || frame["last_timestamp_utc"].is_null() ||
                   *common::parse_iso8601(frame["last_timestamp_utc"].get<std::string>()) < t) {
                ws.send(ojson{{"type", "step_event"}});
                if (!take("frame")) return;
            }
        };
        for (const Step& s : kSteps) {
            step_to(kFirstBar + (s.minute + 1) * common::kMicrosPerMinute);
            const std::string action = s.action;
            if (action == "close") {
                ws.send(ojson{{"type", "close_position"}, {"position_id", frame["positions"][0]["position_id"]}});
                take("frame");
                take("ack", "close_position");
                continue;
            }
            const std::string side = action.substr(0, action.find('_'));
            if (action.ends_with("_tp")) {
                ws.send(ojson{{"type", "place_market_order"}, {"side", side}, {"volume", 1}, {"take_profit", s.level}});
            } else {
                ws.send(ojson{{"type", "place_pending_order"},
                              {"side", side},
                              {"order_type", "limit"},
                              {"volume", 1},
                              {"price", s.level}});
            }
            take("frame");
            take("order_placed");
        }
        step_to(kFirstBar + 24 * common::kMicrosPerMinute);
        return trades;
    }

    TempDir dir_;
    ServedApp served_;
};

TEST_F(FillLevels, ABacktestFillsTargetsAndLimitsAtTheLevelInsideABarAndBetterOnAGap) {
    for (const std::string mode : {"m1", "tick"}) expect_trades(run_trades(mode), mode);
}

TEST_F(FillLevels, AReplaySessionFillsThemAsTheBacktestDoes) {
    for (const std::string mode : {"m1", "tick"}) expect_trades(replay_trades(mode), mode);
}

}  // namespace
}  // namespace corvane::testing
