// The journal's dashboard, calendar, trade chart, settings and export routes, served for real on
// loopback over a journal database file on disk.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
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

    // An exit before its entry has no chart, however small the gap: the stored bars inside the
    // lead-in before the entry are not drawn as the trade.
    for (const char* exit_time : {"2024-02-10T10:09:00+00:00", "2024-02-10T09:10:00+00:00", "2024-02-10T08:11:00+00:00",
                                  "2024-02-10T10:09:59+00:00"}) {
        const ojson backwards =
            trade({{"entry_time", "2024-02-10T10:10:00+00:00"}, {"exit_time", exit_time}, {"exit_price", 1.2}});
        const auto r = app.get("/api/journal/trades/" + backwards["id"].get<std::string>() + "/chart");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(corvane::common::dump_compact(ojson::parse(r.body)), R"({"candles": [], "reason": "no_data"})")
            << exit_time;
    }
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

// New weights saved, then every stored score recomputed at once: each trade ends with exactly what
// the one-trade recompute stores (score and breakdown text), all stamped by the one write.
TEST_F(JournalViewRoutes, RescoringEveryTradeStoresWhatEachTradesOwnRecomputeStores) {
    const std::vector<ojson> variants = {
        ojson::object(),
        {{"stop_loss", 1.098}},
        {{"stop_loss", 1.098}, {"execution_rating", 4}, {"followed_plan", "yes"}},
        {{"execution_rating", 2}, {"followed_plan", "partial"}, {"pnl", 20.0}},
        {{"stop_loss", 1.09}, {"followed_plan", "no"}, {"pnl", -12.5}, {"execution_rating", 1}},
        {{"pnl", 30.0}},
        {{"pnl", 30.0}, {"stop_loss", 1.099}},
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 21; ++i) ids.push_back(trade(variants[i % variants.size()])["id"].get<std::string>());
    const ojson checklists[] = {ojson::array(),
                                {{{"checked", true}}, {{"checked", false}}, {{"checked", true}}},
                                {{{"checked", false}}, {{"checked", 1}}, {{"note", "x"}}}};
    for (std::size_t i = 0; i < ids.size(); i += 2) {
        const auto r = app.post("/api/journal/trades/" + ids[i] + "/plan", {{"checklist", checklists[i % 3]}});
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // What only imports carry: close reasons, an excursion, a moved stop.
    const fs::path db_file = tmp.path() / "journal" / "journal.db";
    const char* reasons[] = {"tp_hit", "sl_hit", "manual_close", "stop_out", "trailing_stop", "expired"};
    for (std::size_t i = 0; i < ids.size(); i += 3) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
        const std::string sql = std::string("UPDATE trades SET close_reason = '") + reasons[(i / 3) % 6] +
                                "', sl_moved = " + std::to_string(i % 2) +
                                ", mfe_account_currency = " + std::to_string(20.0 + static_cast<double>(i)) +
                                " WHERE id = '" + ids[i] + "'";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    const auto scores = [&] {
        std::map<std::string, std::pair<ojson, ojson>> out;
        for (const auto& id : ids) {
            const ojson t = ojson::parse(app.get("/api/journal/trades/" + id).body);
            out[id] = {t["execution_score"], t["execution_score_breakdown"]};
        }
        return out;
    };
    const auto stamps = [&] {
        std::map<std::string, std::string> out;
        for (const auto& id : ids) {
            out[id] = ojson::parse(app.get("/api/journal/trades/" + id).body)["updated_at"].get<std::string>();
        }
        return out;
    };
    const auto before = scores();
    const auto stamped_before = stamps();
    ASSERT_EQ(put("/api/journal/execution-score/config", {{"discipline_weight", 0.35},
                                                          {"risk_weight", 0.05},
                                                          {"entry_weight", 0.3},
                                                          {"exit_weight", 0.1},
                                                          {"compliance_weight", 0.2}})
                  .status,
              200);
    auto manager = app.app().state().journal_manager();
    EXPECT_EQ(manager->recompute_all_execution_scores(), static_cast<long long>(ids.size()));
    const auto rescored = scores();
    const auto stamped = stamps();
    EXPECT_NE(rescored, before);
    for (const auto& id : ids) {
        EXPECT_NE(stamped.at(id), stamped_before.at(id));
        EXPECT_EQ(stamped.at(id), stamped.at(ids[0]));
    }
    for (const auto& id : ids) manager->recompute_execution_score(id);
    EXPECT_EQ(scores(), rescored);
    // The stored breakdown texts, byte for byte.
    std::map<std::string, std::string> texts;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, execution_score_breakdown FROM trades", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        texts[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    for (const auto& id : ids) EXPECT_EQ(texts.at(id), corvane::common::dump_compact(rescored.at(id).second)) << id;
}
