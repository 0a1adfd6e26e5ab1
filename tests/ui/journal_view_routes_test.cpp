// The journal's dashboard, calendar, trade chart, settings and export routes, served for real on
// loopback over a journal database file on disk.
#include <gtest/gtest.h>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/data/store.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::detail_of;
using corvane::testing::http_request;
using corvane::testing::HttpResult;
using corvane::testing::ServedApp;
using corvane::testing::TempDir;

namespace {

class JournalViewRoutes : public ::testing::Test {
protected:
    void SetUp() override { app.start(corvane::testing::roots_under(tmp.path())); }
    void TearDown() override { app.stop(); }

    HttpResult put(const std::string& path, const ojson& body) const {
        return http_request("PUT", app.base() + path, body.dump(), {"Content-Type: application/json"});
    }
    ojson trade(ojson extra) const {
        ojson body = {{"symbol", "EURUSD"},
                      {"direction", "long"},
                      {"entry_time", "2024-02-10T10:00:00+00:00"},
                      {"entry_price", 1.1},
                      {"volume", 1.0}};
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
        const auto r = app.post("/api/journal/trades", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return ojson::parse(r.body);
    }

    TempDir tmp;
    ServedApp app;
};

}  // namespace

TEST_F(JournalViewRoutes, DashboardChecksDatesSourcesAndAccounts) {
    const auto empty = app.get("/api/journal/dashboard");
    ASSERT_EQ(empty.status, 200) << empty.body;
    const ojson d0 = ojson::parse(empty.body);
    EXPECT_EQ(d0["account_has_trades"], false);
    EXPECT_EQ(d0["performance"]["total_trades"], 0);
    EXPECT_TRUE(d0["focus_insight"].is_null());
    EXPECT_TRUE(d0["execution_score"].is_null());

    trade({{"pnl", 10.0}, {"exit_time", "2024-02-10T11:00:00+00:00"}, {"exit_price", 1.2}});
    trade({});  // still open
    const ojson d = ojson::parse(app.get("/api/journal/dashboard").body);
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "account_has_trades", "currency", "visuals",
                                              "playbook_names", "execution_score", "execution_score_breakdown",
                                              "performance", "focus_insight", "top_playbooks"}));
    EXPECT_EQ(d["performance"]["total_trades"], 2);  // every filtered trade, closed or not
    EXPECT_EQ(d["performance"]["closed_trades"], 1);
    EXPECT_EQ(d["visuals"]["closed_count"], 1);
    EXPECT_TRUE(d["execution_score"].is_number());

    struct Case {
        std::string query;
        long status;
        std::string detail;
    };
    for (const Case& c : std::vector<Case>{
             {"date_from=2024-01-01T00:00:00", 422, "Dates must include a UTC offset"},
             {"date_to=2024-01-01", 422, "Dates must include a UTC offset"},
             {"date_from=2024-03-01T00:00:00%2B00:00&date_to=2024-01-01T00:00:00%2B00:00", 422, "Invalid date range"},
             {"source=import_mt4", 422, ""},
             {"source=manual_backtest", 422, ""},
             {"account_id=nope", 404, "cuenta desconocida: nope"},
         }) {
        const auto r = app.get("/api/journal/dashboard?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
        if (!c.detail.empty()) EXPECT_EQ(detail_of(r), c.detail) << c.query;
    }
    const auto ranged = app.get("/api/journal/dashboard?date_from=2025-01-01T00:00:00%2B00:00&source=manual");
    ASSERT_EQ(ranged.status, 200) << ranged.body;
    EXPECT_EQ(ojson::parse(ranged.body)["account_has_trades"], true);
    EXPECT_EQ(ojson::parse(ranged.body)["performance"]["total_trades"], 0);
}

TEST_F(JournalViewRoutes, CalendarBucketsAndMonthFormat) {
    trade({{"pnl", 1.005}, {"followed_plan", "yes"}});
    trade({{"pnl", 1.005}, {"followed_plan", "partial"}, {"entry_time", "2024-02-10T12:00:00+00:00"}});
    trade({{"entry_time", "2024-02-10T13:00:00+00:00"}});                // no P&L: adds nothing
    trade({{"pnl", 5.0}, {"entry_time", "2024-03-01T00:00:00+00:00"}});  // next month
    const auto r = app.get("/api/journal/calendar?month=2024-02&view=r");
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson c = ojson::parse(r.body);
    EXPECT_EQ(c["year"], 2024);
    EXPECT_EQ(c["month"], 2);
    EXPECT_EQ(c["view"], "r");
    ASSERT_EQ(c["days"].size(), 1u);
    EXPECT_EQ(corvane::common::dump_compact(c["days"]["2024-02-10"]),
              R"({"trades": 2, "net_pnl": 2.0, "net_r": 0.0, "answered": 2, "followed": 1, "execution_score": )" +
                  corvane::common::dump_compact(c["days"]["2024-02-10"]["execution_score"]) +
                  R"(, "compliance": 50.0})");
    EXPECT_TRUE(c["days"]["2024-02-10"]["execution_score"].is_number());
    EXPECT_EQ(app.get("/api/journal/calendar").status, 200);
    for (const char* bad : {"2024-13", "2024-00", "2024/02", "2024", "abc-de", "2024-02-01"}) {
        const auto refused = app.get(std::string("/api/journal/calendar?month=") + bad);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(detail_of(refused), "month debe tener el formato AAAA-MM") << bad;
    }
}

TEST_F(JournalViewRoutes, TradeChartWithoutBars) {
    const ojson open = trade({});
    const ojson backwards = trade({{"pnl", 1.0}, {"exit_time", "2024-02-10T09:00:00+00:00"}, {"exit_price", 1.2}});
    const ojson unknown = trade({{"symbol", "NOPE"}, {"exit_time", "2024-02-10T11:00:00+00:00"}, {"exit_price", 1.2}});
    const ojson no_data = trade({{"exit_time", "2024-02-10T11:00:00+00:00"}, {"exit_price", 1.2}});
    struct Case {
        std::string trade_id;
        std::string answer;
    };
    for (const Case& c : std::vector<Case>{
             {open["id"], R"({"candles": [], "reason": "open_trade"})"},
             {backwards["id"], R"({"candles": [], "reason": "no_data"})"},
             {unknown["id"], R"({"candles": [], "reason": "no_data"})"},
             {no_data["id"], R"({"candles": [], "reason": "no_data"})"},
         }) {
        const auto r = app.get("/api/journal/trades/" + c.trade_id + "/chart");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(corvane::common::dump_compact(ojson::parse(r.body)), c.answer);
    }
    const auto missing = app.get("/api/journal/trades/0123456789abcdef0123456789abcdef/chart");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail_of(missing), "0123456789abcdef0123456789abcdef");
}

TEST_F(JournalViewRoutes, TradeChartBarsFromStoredMinutes) {
    corvane::data::BarColumns bars;
    const auto from = corvane::common::from_civil({2024, 2, 10, 7, 0, 0, 0});
    for (int i = 0; i < 300; ++i) {
        const double open = 1.1 + i * 1e-5;
        bars.push_back(from + i * corvane::common::kMicrosPerMinute, {open, open + 2e-5, open - 1e-5, open + 1e-5},
                       {open + 1e-4, open + 1.2e-4, open + 0.9e-4, open + 1.1e-4}, 1.0);
    }
    corvane::data::MarketDataStore(tmp.path() / "data").write_partition("EURUSD", bars);

    // Ten minutes held: from two hours before the entry to the exit, 130 one-minute bars.
    const ojson short_trade = trade({{"exit_time", "2024-02-10T10:10:00+00:00"}, {"exit_price", 1.2}});
    const ojson chart =
        ojson::parse(app.get("/api/journal/trades/" + short_trade["id"].get<std::string>() + "/chart").body);
    EXPECT_EQ(chart["timeframe"], "M1");
    EXPECT_EQ(chart["truncated"], false);
    EXPECT_TRUE(chart["reason"].is_null());
    ASSERT_EQ(chart["candles"].size(), 130u);
    EXPECT_EQ(corvane::common::dump_compact(chart["candles"][0]),
              R"({"time": 1707552000, "open": 1.1006, "high": 1.10062, "low": 1.10059, "close": 1.10061})");
    EXPECT_EQ(chart["candles"][129]["time"], 1707552000 + 129 * 60);
    EXPECT_EQ(chart["digits"], 5);

    // A hundred days held: cut to sixty days of 216-minute bars.
    const ojson long_trade = trade(
        {{"entry_time", "2023-11-02T10:10:00+00:00"}, {"exit_time", "2024-02-10T10:10:00+00:00"}, {"exit_price", 1.2}});
    const ojson cut =
        ojson::parse(app.get("/api/journal/trades/" + long_trade["id"].get<std::string>() + "/chart").body);
    EXPECT_EQ(cut["timeframe"], "M216");
    EXPECT_EQ(cut["truncated"], true);
}

TEST_F(JournalViewRoutes, SettingsAreValidatedAndSavedWhole) {
    const auto weights = app.get("/api/journal/execution-score/config");
    ASSERT_EQ(weights.status, 200);
    ojson w = ojson::parse(weights.body);
    EXPECT_EQ(w["risk_weight"], 0.25);
    w["risk_weight"] = 0.35;
    const auto bad_sum = put("/api/journal/execution-score/config", w);
    EXPECT_EQ(bad_sum.status, 400);
    EXPECT_EQ(detail_of(bad_sum), "los pesos del Execution Score deben sumar 1.0 (suman 1.0999999999999999)");
    ojson zero = w;
    zero["risk_weight"] = 0.0;
    EXPECT_EQ(put("/api/journal/execution-score/config", zero).status, 422);
    w["risk_weight"] = 0.15;
    w["discipline_weight"] = 0.3;
    ASSERT_EQ(put("/api/journal/execution-score/config", w).status, 200);
    EXPECT_EQ(ojson::parse(app.get("/api/journal/execution-score/config").body)["discipline_weight"], 0.3);

    ojson c = ojson::parse(app.get("/api/journal/insights/config").body);
    EXPECT_EQ(c["min_group_size"], 5);
    for (const auto& [key, value] : std::vector<std::pair<std::string, ojson>>{{"min_group_size", 0},
                                                                               {"min_group_size", 2.5},
                                                                               {"min_edge_delta_r", -0.1},
                                                                               {"post_loss_window_minutes", 0},
                                                                               {"a_plus_score_threshold", 100.5}}) {
        ojson bad = c;
        bad[key] = value;
        EXPECT_EQ(put("/api/journal/insights/config", bad).status, 422) << key << " " << value.dump();
    }
    ojson missing = c;
    missing.erase("cut_winner_mfe_ratio");
    EXPECT_EQ(put("/api/journal/insights/config", missing).status, 422);
    c["min_group_size"] = 8;
    c["post_loss_window_minutes"] = 30;
    const auto saved = put("/api/journal/insights/config", c);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(ojson::parse(saved.body)["post_loss_window_minutes"], 30.0);
    EXPECT_EQ(ojson::parse(app.get("/api/journal/insights/config").body)["min_group_size"], 8);
    EXPECT_TRUE(fs::exists(tmp.path() / "journal" / "insights_config.json"));

    const auto insights = app.get("/api/journal/insights");
    ASSERT_EQ(insights.status, 200);
    EXPECT_EQ(ojson::parse(insights.body)["min_trades_required"], 20);
    // A torn settings file is reported, never silently replaced by the defaults.
    corvane::common::write_file_atomic(tmp.path() / "journal" / "insights_config.json", "{\"min_group_size\": ");
    EXPECT_EQ(app.get("/api/journal/insights/config").status, 400);
}

TEST_F(JournalViewRoutes, ExportsKeepFormulasInertAndNumbersIntact) {
    trade({{"notes", "=HYPERLINK(\"http://x\")"},
           {"setup", "-ruptura"},
           {"pnl", -5.0},
           {"stop_loss", 1.098},
           {"exit_time", "2024-02-10T11:00:00+00:00"},
           {"exit_price", 1.09}});
    trade({{"notes", "uno, dos"}, {"entry_time", "2024-02-11T10:00:00+00:00"}, {"volume", 0.00001}});
    const auto csv = app.get("/api/journal/export/trades.csv");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.headers.at("content-type").rfind("text/csv", 0), 0u);
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < csv.body.size();) {
        const auto end = csv.body.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(csv.body.substr(pos, end - pos));
        pos = end + 2;
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "id,symbol,direction,entry_time,exit_time,entry_price,exit_price,volume,pnl_account_currency,r_multiple,"
              "execution_score,close_reason,setup,playbook_id,followed_plan,notes");
    const ojson json = ojson::parse(app.get("/api/journal/export/trades.json").body);
    ASSERT_EQ(json.size(), 2u);
    // Newest entry first; no exit gives empty fields; a tiny volume in exponent form.
    EXPECT_EQ(lines[1], json[0]["id"].get<std::string>() + ",EURUSD,long,2024-02-11T10:00:00+00:00,,1.1,,1e-05,,," +
                            corvane::common::py_repr(json[0]["execution_score"].get<double>()) + ",,,,,\"uno, dos\"");
    EXPECT_NE(lines[2].find(",-5.0,"), std::string::npos) << lines[2];  // negative numbers stay numbers
    EXPECT_NE(lines[2].find(",'-ruptura,"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(",\"'=HYPERLINK(\"\"http://x\"\")\""), std::string::npos) << lines[2];
    const auto filtered = app.get("/api/journal/export/trades.json?date_from=2024-02-11T00:00:00%2B00:00");
    EXPECT_EQ(ojson::parse(filtered.body).size(), 1u);
}
