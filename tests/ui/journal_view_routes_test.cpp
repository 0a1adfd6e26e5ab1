// The journal's dashboard, calendar, trade chart, settings and export routes, served for real on
// loopback over a journal database file on disk.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/journal/analytics.hpp"
#include "corvane_backtester/journal/insights.hpp"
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

// Runs each test against an application of its own, started in SetUp over folders in a fresh
// temporary directory. Requests go over HTTP, and the directory outlives a stop and start within a
// test, so a second start with the same roots reads the journal the first one wrote. The tests
// lean on this to compare answers given from memory with answers read anew from disk. `tmp` is
// declared before `app`, so the directory is destroyed last.
class JournalViewRoutes : public ::testing::Test {
protected:
    void SetUp() override { app.start(corvane::testing::roots_under(tmp.path())); }
    void TearDown() override { app.stop(); }

    // Sends the body as JSON and returns the answer unchecked, because several tests expect a
    // refusal and read its status and detail.
    HttpResult put(const std::string& path, const ojson& body) const {
        return http_request("PUT", app.base() + path, body.dump(), {"Content-Type: application/json"});
    }
    // Creates a trade over HTTP and returns the record as the server answered it, id included. The
    // defaults describe an open long position, with neither exit nor P&L, so a test names only
    // what matters to it. A refused trade is reported with EXPECT, since ASSERT cannot be used in
    // a function that returns a value.
    ojson trade(ojson extra) const {
        ojson body = {{"symbol", "EURUSD"},
                      {"direction", "long"},
                      {"entry_time", "2024-02-10T10:00:00+00:00"},
                      {"entry_price", 1.1},
                      {"volume", 1.0}};
        // Keys in `extra` replace a default of the same name or are added beside it: {"symbol":
        // "NOPE"} changes the symbol, while {"pnl", 1.0} adds a field.
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
        const auto r = app.post("/api/journal/trades", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return ojson::parse(r.body);
    }

    // A multipart form with the given text fields and one file part.
    HttpResult upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file, const std::string& file_name) const {
        // Each part opens with "--" and the boundary, and the form ends with the boundary between
        // two pairs of dashes. The boundary must not occur in a field or in the file, or the
        // server would cut the part there. Blank lines and line ends are CRLF, as multipart
        // requires.
        const std::string boundary = "----corvane-views-boundary";
        std::string body;
        for (const auto& [name, value] : fields) {
            body +=
                "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        }
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
        return http_request("POST", app.base() + path, body,
                            {"Content-Type: multipart/form-data; boundary=" + boundary});
    }
    // Each view's answer; of the goals only their progress (a goal's record is stamped on every read).
    std::map<std::string, std::string> view_answers(const std::vector<std::string>& views) const {
        std::map<std::string, std::string> out;
        for (const auto& view : views) {
            const auto r = app.get(view);
            EXPECT_EQ(r.status, 200) << view << ": " << r.body;
            out[view] = r.body;
        }
        // Looked up with count, because operator[] would add an empty goals entry for callers that
        // did not ask for that view, and parsing its empty text would fail.
        if (out.count("/api/journal/goals")) {
            ojson progress = ojson::array();
            for (const auto& g : ojson::parse(out["/api/journal/goals"])) progress.push_back(g["progress"]);
            out["/api/journal/goals"] = progress.dump();
        }
        return out;
    }

    TempDir tmp;
    ServedApp app;
};

}  // namespace

TEST_F(JournalViewRoutes, DashboardChecksDatesSourcesAndAccounts) {
    const auto empty = app.get("/api/journal/dashboard");
    ASSERT_EQ(empty.status, 200) << empty.body;
    // With no trades the dashboard still answers 200: counts are zero, and what has to be derived
    // from trades is null rather than zero.
    const ojson d0 = ojson::parse(empty.body);
    EXPECT_EQ(d0["account_has_trades"], false);
    EXPECT_EQ(d0["performance"]["total_trades"], 0);
    EXPECT_TRUE(d0["focus_insight"].is_null());
    EXPECT_TRUE(d0["execution_score"].is_null());

    trade({{"pnl", 10.0}, {"exit_time", "2024-02-10T11:00:00+00:00"}, {"exit_price", 1.2}});
    trade({});  // still open
    const ojson d = ojson::parse(app.get("/api/journal/dashboard").body);
    // The keys are collected in the order the answer gives them and compared as a list, so a moved
    // field fails here just as a missing or added one does.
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
    // "%2B" is an encoded plus sign; a bare "+" in a query may be read as a space and spoil the
    // UTC offset. The third row has two valid dates in the wrong order, so it reaches the range
    // check instead of the offset check. Rows with an empty detail check the status alone.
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
    // Both trades are from 2024, so a range starting in 2025 selects none and the total is 0.
    // `account_has_trades` stays true because it tells whether the account holds trades at all,
    // not whether the filters left any.
    const auto ranged = app.get("/api/journal/dashboard?date_from=2025-01-01T00:00:00%2B00:00&source=manual");
    ASSERT_EQ(ranged.status, 200) << ranged.body;
    EXPECT_EQ(ojson::parse(ranged.body)["account_has_trades"], true);
    EXPECT_EQ(ojson::parse(ranged.body)["performance"]["total_trades"], 0);
}

TEST_F(JournalViewRoutes, CalendarBucketsAndMonthFormat) {
    // The two P&L values show where rounding happens. As a double, 1.005 lies just under 1.005, so
    // rounded to two decimals it is 1.0, and two of them make the expected 2.0. Rounding only the
    // sum would give 2.01.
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
    // One day is left of the four trades. The trade without P&L falls on the same day but is not
    // counted, and the one entered at midnight on 1 March is the first instant outside February.
    // Neither counted trade has an exit, so it is the entry that places them on the day.
    ASSERT_EQ(c["days"].size(), 1u);
    // Both plan answers count as answered, but only "yes" counts as followed: 1 of 2 gives a
    // compliance of 50.0. The execution score is copied from the answer itself, so this comparison
    // fixes the fields, their order and their other values without depending on the scoring
    // formula.
    EXPECT_EQ(corvane::common::dump_compact(c["days"]["2024-02-10"]),
              R"({"trades": 2, "net_pnl": 2.0, "net_r": 0.0, "answered": 2, "followed": 1, "execution_score": )" +
                  corvane::common::dump_compact(c["days"]["2024-02-10"]["execution_score"]) +
                  R"(, "compliance": 50.0})");
    EXPECT_TRUE(c["days"]["2024-02-10"]["execution_score"].is_number());
    EXPECT_EQ(app.get("/api/journal/calendar").status, 200);
    // Each text breaks the form in its own way: a month above 12, month zero, another separator,
    // no month, letters, and a full date whose first seven characters would pass on their own.
    for (const char* bad : {"2024-13", "2024-00", "2024/02", "2024", "abc-de", "2024-02-01"}) {
        const auto refused = app.get(std::string("/api/journal/calendar?month=") + bad);
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(detail_of(refused), "month debe tener el formato AAAA-MM") << bad;
    }
}

TEST_F(JournalViewRoutes, TradeChartWithoutBars) {
    // None of these trades has bars to draw, yet each chart answers 200 with an empty list and a
    // reason. Only the trade without an exit is "open_trade"; an exit before the entry, an unknown
    // symbol and a symbol without stored data are all "no_data".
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
    // The id has the right shape but belongs to no trade, so the answer is 404, unlike an existing
    // trade without data. The detail is the bare id.
    const auto missing = app.get("/api/journal/trades/0123456789abcdef0123456789abcdef/chart");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail_of(missing), "0123456789abcdef0123456789abcdef");
}

TEST_F(JournalViewRoutes, TradeChartBarsFromStoredMinutes) {
    corvane::data::BarColumns bars;
    // Bars start at 07:00 and run for 300 minutes, up to 11:59. They therefore begin before the
    // two-hour lead-in of a trade entered at 10:10 or 10:00 and go on past its exit, and the chart
    // has to cut at both ends by itself.
    const auto from = corvane::common::from_civil({2024, 2, 10, 7, 0, 0, 0});
    for (int i = 0; i < 300; ++i) {
        // Every minute opens 1e-5 above the last, so a price tells which minute it came from. The
        // second set of four prices lies about 1e-4 above the first, which makes it visible which
        // of the two the chart draws.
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
    // The trade uses the default entry at 10:00 and leaves at 10:10, so the window is 08:00 to
    // 10:10: 120 minutes of lead-in and 10 held. The last candle is minute 129, 10:09; the bar
    // opening at the exit itself is left out.
    ASSERT_EQ(chart["candles"].size(), 130u);
    // 1707552000 is 08:00 UTC on that day, bar i = 60 of the stored ones. Its open is 1.1 + 60 *
    // 1e-5 = 1.1006, and the four prices are those of the first set, not of the higher second one.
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
        // With the entry at 10:10 the lead-in starts at 08:10. Even the earliest exit, 08:11,
        // leaves a minute of stored bars between the start of the lead-in and the exit, so an
        // empty chart can only come from comparing the exit with the entry. The last time is a
        // single second early.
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
    // Raising one weight from 0.25 to 0.35 takes the sum from 1.0 to 1.1. The refusal prints the
    // sum as the double it is, hence 1.0999999999999999 in the expected text.
    w["risk_weight"] = 0.35;
    const auto bad_sum = put("/api/journal/execution-score/config", w);
    EXPECT_EQ(bad_sum.status, 400);
    EXPECT_EQ(detail_of(bad_sum), "los pesos del Execution Score deben sumar 1.0 (suman 1.0999999999999999)");
    // A weight of zero is refused with 422 although the sum, 0.75, is wrong as well and would give
    // 400. The check of each single value therefore comes before the check of the sum.
    ojson zero = w;
    zero["risk_weight"] = 0.0;
    EXPECT_EQ(put("/api/journal/execution-score/config", zero).status, 422);
    // Risk goes from 0.25 down to 0.15 and discipline takes up the 0.10, so the sum is 1.0 again.
    // The weights are read back with a new request to show that they were stored and not merely
    // echoed.
    w["risk_weight"] = 0.15;
    w["discipline_weight"] = 0.3;
    ASSERT_EQ(put("/api/journal/execution-score/config", w).status, 200);
    EXPECT_EQ(ojson::parse(app.get("/api/journal/execution-score/config").body)["discipline_weight"], 0.3);

    ojson c = ojson::parse(app.get("/api/journal/insights/config").body);
    EXPECT_EQ(c["min_group_size"], 5);
    // Each row spoils one field of an otherwise valid configuration, so the 422 can only come from
    // that field: a count of zero, a count that is not whole, a negative threshold, an empty time
    // window and a score above 100.
    for (const auto& [key, value] : std::vector<std::pair<std::string, ojson>>{{"min_group_size", 0},
                                                                               {"min_group_size", 2.5},
                                                                               {"min_edge_delta_r", -0.1},
                                                                               {"post_loss_window_minutes", 0},
                                                                               {"a_plus_score_threshold", 100.5}}) {
        ojson bad = c;
        bad[key] = value;
        EXPECT_EQ(put("/api/journal/insights/config", bad).status, 422) << key << " " << value.dump();
    }
    // A configuration with a field left out is refused instead of being completed from the saved
    // one or the defaults; a caller has to send all of it.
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
    // The insights ask for 20 trades although the smallest group was just saved as 8: the two
    // limits are separate.
    EXPECT_EQ(ojson::parse(insights.body)["min_trades_required"], 20);
    // A torn settings file is reported, never silently replaced by the defaults.
    corvane::common::write_file_atomic(tmp.path() / "journal" / "insights_config.json", "{\"min_group_size\": ");
    EXPECT_EQ(app.get("/api/journal/insights/config").status, 400);
}

TEST_F(JournalViewRoutes, ExportsKeepFormulasInertAndNumbersIntact) {
    // The first trade carries text that a spreadsheet would run as a formula, in the notes and in
    // the setup, next to a P&L that is truly negative. The test needs all three in one row to show
    // that a leading minus is treated by the kind of field and not by the character alone.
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
    // Rows are split at CRLF, and the last one must end with it too, or the search finds nothing
    // and the test stops. Splitting this way works only because no note in this test holds a line
    // break.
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
    // The JSON export supplies the ids and scores for the expected CSV rows, since both are made
    // by the server. This relies on the two exports listing the trades in the same order.
    const ojson json = ojson::parse(app.get("/api/journal/export/trades.json").body);
    ASSERT_EQ(json.size(), 2u);
    // Newest entry first; no exit gives empty fields; a tiny volume in exponent form.
    EXPECT_EQ(lines[1], json[0]["id"].get<std::string>() + ",EURUSD,long,2024-02-11T10:00:00+00:00,,1.1,,1e-05,,," +
                            corvane::common::py_repr(json[0]["execution_score"].get<double>()) + ",,,,,\"uno, dos\"");
    EXPECT_NE(lines[2].find(",-5.0,"), std::string::npos) << lines[2];  // negative numbers stay numbers
    EXPECT_NE(lines[2].find(",'-ruptura,"), std::string::npos) << lines[2];
    // The apostrophe goes in front of the equals sign so that the cell is read as text. The note
    // contains quotes, so the whole field is quoted and each inner quote doubled; the apostrophe
    // ends up inside the outer quotes.
    EXPECT_NE(lines[2].find(",\"'=HYPERLINK(\"\"http://x\"\")\""), std::string::npos) << lines[2];
    const auto filtered = app.get("/api/journal/export/trades.json?date_from=2024-02-11T00:00:00%2B00:00");
    EXPECT_EQ(ojson::parse(filtered.body).size(), 1u);
}

// New weights saved, then every stored score recomputed at once: each trade ends with exactly what
// the one-trade recompute stores (score and breakdown text), all stamped by the one write.
TEST_F(JournalViewRoutes, RescoringEveryTradeStoresWhatEachTradesOwnRecomputeStores) {
    // The variants differ in which inputs of the score are present: none, a stop alone, a stop
    // with a rating and a plan answer, P&L with either sign. An absent input is a case of its own,
    // which is why the first one adds nothing.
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
    // 21 trades are three rounds of the seven variants. The steps below touch every second and
    // every third trade, so one variant meets different combinations of checklist and imported
    // fields.
    for (std::size_t i = 0; i < 21; ++i) ids.push_back(trade(variants[i % variants.size()])["id"].get<std::string>());
    // Three kinds of checklist: an empty one, one with two of three items checked, and one whose
    // items hold a number instead of a boolean or lack the field altogether. Both ways of
    // recomputing have to read such items alike.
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
        // The columns are set through a second connection, straight in the database file and
        // behind the running application. It is opened and closed for each update, so no
        // connection stays open while the application is asked again. Trades 0, 3, ... 18 are
        // seven, so the seventh starts the six reasons over, and the moved stop alternates with
        // the parity of i.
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
    // The five new weights add up to 1.0, as the route demands. Scores and stamps were read just
    // before, so what changes from here on comes from the recompute and not from setting up the
    // trades.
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
    // Guards the comparison further down: if the bulk recompute stored nothing new, the one-trade
    // recompute could agree with it without proving anything.
    EXPECT_NE(rescored, before);
    for (const auto& id : ids) {
        EXPECT_NE(stamped.at(id), stamped_before.at(id));
        // Equal stamps on all trades show that one write stored them. The one-trade recomputes
        // that follow stamp each trade by itself, so only the scores are compared after them.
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
        // The text belongs to the statement and is gone with the next step, so it is copied into a
        // string at once. Reading the table directly shows the stored spacing and key order, which
        // parsing the route's answer would hide.
        texts[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // The breakdown parsed from the answer and written out compactly must equal the stored text,
    // so the stored form has to be that same compact form, key order included.
    for (const auto& id : ids) EXPECT_EQ(texts.at(id), corvane::common::dump_compact(rescored.at(id).second)) << id;
}

// Every way trades are written, each followed by every view of them: the answers after the write
// are those of a fresh application over the same journal, which holds nothing from before it.
TEST_F(JournalViewRoutes, EveryWriteOfTradesReachesTheViewsAfterIt) {
    const auto roots = corvane::testing::roots_under(tmp.path());
    const auto playbook = app.post("/api/journal/playbooks", {{"name", "Ruptura de Londres"}});
    ASSERT_EQ(playbook.status, 200) << playbook.body;
    const std::string playbook_id = ojson::parse(playbook.body)["id"].get<std::string>();
    std::vector<std::string> ids;
    // Twelve closed trades on consecutive days from 10 to 21 February. The P&L repeats -5, 5 and
    // 15, giving the views both wins and losses, and the odd trades carry the playbook that the
    // filtered view asks for and the last step deletes.
    for (int i = 0; i < 12; ++i) {
        ojson extra = {{"entry_time", "2024-02-" + std::to_string(10 + i) + "T10:00:00+00:00"},
                       {"exit_time", "2024-02-" + std::to_string(10 + i) + "T11:00:00+00:00"},
                       {"exit_price", 1.101},
                       {"stop_loss", 1.098},
                       {"pnl", (i % 3 - 1) * 10.0 + 5.0},
                       {"followed_plan", "yes"},
                       {"setup", "ruptura"}};
        if (i % 2) extra["playbook_id"] = playbook_id;
        ids.push_back(trade(extra)["id"].get<std::string>());
    }
    const auto goal = app.post(
        "/api/journal/goals",
        {{"category", "cumplimiento"}, {"description", "Seguir el plan"}, {"target", {{"metric", "followed_plan"}}}});
    ASSERT_EQ(goal.status, 200) << goal.body;

    const std::vector<std::string> views = {"/api/journal/dashboard",
                                            "/api/journal/analytics",
                                            "/api/journal/analytics?playbook_id=" + playbook_id,
                                            "/api/journal/analytics?tag=revisada",
                                            "/api/journal/insights",
                                            "/api/journal/progress",
                                            "/api/journal/milestones",
                                            "/api/journal/goals",
                                            "/api/journal/export/trades.json",
                                            "/api/journal/export/trades.csv"};
    const auto answers = [&] { return view_answers(views); };
    // Discipline and compliance share 0.4 and the other three take 0.6, so any value between 0 and
    // 0.4 keeps the sum at 1.0: 0.05 leaves 0.35 for compliance. A failed ASSERT in these helpers
    // leaves only the lambda, while the test goes on to its comparisons.
    const auto put_weights = [&](double discipline) {
        const auto r = put("/api/journal/execution-score/config", {{"discipline_weight", discipline},
                                                                   {"risk_weight", 0.2},
                                                                   {"entry_weight", 0.2},
                                                                   {"exit_weight", 0.2},
                                                                   {"compliance_weight", 0.4 - discipline}});
        ASSERT_EQ(r.status, 200) << r.body;
    };
    const auto patch = [&](const std::string& id, const ojson& body) {
        const auto r = http_request("PATCH", app.base() + "/api/journal/trades/" + id, body.dump(),
                                    {"Content-Type: application/json"});
        ASSERT_EQ(r.status, 200) << r.body;
    };
    const auto import_file = [&](const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::string& file, const std::string& file_name) {
        const auto r = upload(path, fields, file, file_name);
        ASSERT_EQ(r.status, 200) << r.body;
    };
    // Rows kept in memory after their write must read as the store gives them back: a negative
    // zero commission, an entry shared with trades held already (ties go by id), text to trim.
    const std::string csv_mapping =
        R"({"symbol":"s","direction":"d","entry_time":"t","entry_price":"p","volume":"v","pnl":"r","exit_time":"x",)"
        R"("exit_price":"q","commission":"c","notes":"n"})";
    // The third row enters at 10:00 on 12 February, like trade i = 2 above, which is the tie meant
    // here. The first row has the commission of -0.0 and the note with spaces around it.
    const std::string csv =
        "s,d,t,p,v,r,x,q,c,n\nEURUSD,buy,2024-03-01 10:00:00,1.1,1,-40,2024-03-01 12:00:00,1.096,-0.0, con espacios \n"
        "GBPUSD,sell,2024-03-02 10:00:00,1.3,1,25,2024-03-02 11:00:00,1.2975,0,\n"
        "EURUSD,buy,2024-02-12 10:00:00,1.1,0.5,12.5,2024-02-12 10:30:00,1.1025,-1.25,misma entrada\n";
    const std::string mt_report = corvane::common::read_file(fs::path(CORVANE_TEST_SOURCE_DIR) / "tests" / "journal" /
                                                             "fixtures" / "mt4_closed_transactions.html");

    struct Write {
        const char* name;
        std::function<void()> run;
    };
    // The steps run in this order over one journal and build on each other. The report must be
    // imported once before it can be imported again, ids[3] is not used after its deletion, and
    // the playbook goes last so that its filtered view has trades during the other steps.
    const std::vector<Write> writes = {
        {"a manual trade",
         [&] {
             ids.push_back(trade({{"pnl", -30.0}, {"followed_plan", "no"}})["id"]);
         }},
        {"an edit",
         [&] {
             patch(ids[0], {{"followed_plan", "no"}, {"execution_rating", 1}});
         }},
        {"tags",
         [&] {
             patch(ids[1], {{"tags", {"revisada"}}});
         }},
        {"a plan",
         [&] {
             const auto r = app.post("/api/journal/trades/" + ids[2] + "/plan",
                                     {{"planned_sl", 1.098}, {"checklist", {{{"checked", false}}}}});
             ASSERT_EQ(r.status, 200) << r.body;
         }},
        {"a deletion", [&] { ASSERT_EQ(app.del("/api/journal/trades/" + ids[3]).status, 200); }},
        {"one trade rescored",
         [&] {
             // The weights are changed first because under the old ones a recompute could store
             // the score the trade already has, and the step would then change nothing. The next
             // step moves them again for the same reason.
             put_weights(0.05);
             app.app().state().journal_manager()->recompute_execution_score(ids[4]);
         }},
        {"every trade rescored",
         [&] {
             put_weights(0.35);
             app.app().state().journal_manager()->recompute_all_execution_scores();
         }},
        {"a CSV import",
         [&] {
             import_file("/api/journal/import/csv", {{"mapping", csv_mapping}}, csv, "operaciones.csv");
         }},
        {"a MetaTrader report",
         [&] {
             import_file(
                 "/api/journal/import/mt",
                 {{"symbol_map", R"({"eurusd": "EURUSD"})"}, {"tz_mode", "fixed"}, {"fixed_offset_hours", "-3"}},
                 mt_report, "Statement.htm");
         }},
        // The same positions again under another time rule: updated in place, at their new entries.
        {"the report again",
         [&] {
             import_file("/api/journal/import/mt", {{"tz_mode", "ny_close"}}, mt_report, "x.htm");
         }},
        {"a deleted playbook", [&] { ASSERT_EQ(app.del("/api/journal/playbooks/" + playbook_id).status, 200); }},
    };
    for (const auto& write : writes) {
        SCOPED_TRACE(write.name);
        // Reading every view before the write fills what the application keeps in memory, which
        // gives the write something to invalidate. Without it the views would be computed after
        // the write in any case and the step would prove little.
        const auto before = answers();
        EXPECT_EQ(answers(), before);  // read twice: the second answers come from what the first left
        write.run();
        const auto after = answers();
        std::size_t views_changed = 0;
        for (const auto& view : views) {
            // Exports are left out of the count because they list the trades themselves and could
            // change alone. At least one computed view has to move; otherwise a write without
            // effect would pass, since the answers before, after and from the new start would all
            // be equal.
            if (view.find("/export/") == std::string::npos && after.at(view) != before.at(view)) ++views_changed;
        }
        EXPECT_GT(views_changed, 0u);
        // The new start has only the files to read from, so its answers are the reference for
        // those given from memory. The application stays up for the next step, which thus begins
        // from state loaded from disk.
        app.stop();
        app.start(roots);
        EXPECT_EQ(answers(), after);
    }
}

// Writes of every kind at once, with views read all the while: whatever order they met in, the
// views afterwards are those of a fresh application over the same journal.
TEST_F(JournalViewRoutes, WritesAtOnceLeaveTheViewsOfTheirResult) {
    const auto roots = corvane::testing::roots_under(tmp.path());
    const std::vector<std::string> views = {"/api/journal/dashboard", "/api/journal/insights",
                                            "/api/journal/export/trades.json"};
    for (int i = 0; i < 6; ++i) trade({{"pnl", i * 5.0 - 10.0}, {"exit_time", "2024-02-10T11:00:00+00:00"}});
    view_answers(views);  // the shared read is held before the writes

    const std::string mapping =
        R"({"symbol":"s","direction":"d","entry_time":"t","entry_price":"p","volume":"v","pnl":"r","exit_time":"x",)"
        R"("exit_price":"q"})";
    std::atomic<bool> writing{true};
    // Refusals are counted across the writer threads and checked once after they end. The counter
    // is atomic because all four writers can add to it.
    std::atomic<int> refused{0};
    const auto expect_ok = [&](const HttpResult& r) {
        if (r.status != 200) ++refused;
    };
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        // Each round imports two trades on a day of its own, from 10 to 13 February, so no round
        // repeats the rows of an earlier one.
        for (int i = 0; i < 4; ++i) {
            const std::string day = "2024-02-1" + std::to_string(i);
            expect_ok(upload("/api/journal/import/csv", {{"mapping", mapping}},
                             "s,d,t,p,v,r,x,q\nEURUSD,buy," + day + " 10:00:00,1.1,1,-4," + day + " 12:00:00,1.096\n" +
                                 "GBPUSD,sell," + day + " 09:00:00,1.3,1,2," + day + " 11:00:00,1.2975\n",
                             "operaciones.csv"));
        }
    });
    writers.emplace_back([&] {
        for (int i = 0; i < 6; ++i) {
            const std::string id = trade({{"pnl", 3.0 * i}, {"followed_plan", "yes"}})["id"];
            expect_ok(http_request("PATCH", app.base() + "/api/journal/trades/" + id,
                                   ojson{{"notes", "revisada"}, {"tags", {"b", "a"}}}.dump(),
                                   {"Content-Type: application/json"}));
            // Odd rounds delete the trade they have just created and edited, so three of the six
            // remain. Creation, edit and deletion follow each other in one thread, and what they
            // race with is the work of the other writers.
            if (i % 2) expect_ok(app.del("/api/journal/trades/" + id));
        }
    });
    writers.emplace_back([&] {
        // Discipline takes 0.1, 0.2 and 0.3 while compliance gives up as much, so each
        // configuration sums to 1.0 and is accepted. The bulk recompute then rewrites every trade
        // while others are being added or deleted.
        for (int i = 0; i < 3; ++i) {
            expect_ok(put("/api/journal/execution-score/config", {{"discipline_weight", 0.1 * (i + 1)},
                                                                  {"risk_weight", 0.2},
                                                                  {"entry_weight", 0.2},
                                                                  {"exit_weight", 0.2},
                                                                  {"compliance_weight", 0.4 - 0.1 * (i + 1)}}));
            app.app().state().journal_manager()->recompute_all_execution_scores();
        }
    });
    writers.emplace_back([&] {
        for (int i = 0; i < 3; ++i) {
            const auto playbook = app.post("/api/journal/playbooks", {{"name", "Rango " + std::to_string(i)}});
            expect_ok(playbook);
            // A refused playbook has no id to read, so the round ends here; the refusal has been
            // counted already.
            if (playbook.status != 200) continue;
            const std::string id = ojson::parse(playbook.body)["id"];
            trade({{"playbook_id", id}, {"pnl", 1.0}});
            expect_ok(app.del("/api/journal/playbooks/" + id));
        }
    });
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < 2; ++r) {
        // The index is captured by value, because the loop variable changes and ends while the
        // thread still uses it. The two readers ask for the dashboard and the insights; the export
        // is read only before and after the writes.
        readers.emplace_back([&, r] {
            while (writing) app.get(views[r]);
        });
    }
    // The order matters: the writers end first, then the flag falls, then the readers are joined.
    // Dropping the flag earlier would let the readers leave while writes are still going on, and
    // joining them before it falls would wait forever.
    for (auto& w : writers) w.join();
    writing = false;
    for (auto& r : readers) r.join();
    EXPECT_EQ(refused.load(), 0);

    const auto after = view_answers(views);
    app.stop();
    app.start(roots);
    EXPECT_EQ(view_answers(views), after);
}

namespace {

// Pads the number with zeros to 32 hexadecimal digits, the buffer having one more byte for the
// terminator. The fixed width makes the ids sort as text in the order of their numbers, so ties
// between trades are settled the same way on each run.
std::string export_id(int n) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    return id;
}

// A journal whose every byte is known: fixed ids and instants, texts that a spreadsheet or a JSON
// reader would take apart, and enough of them for an export of many pieces.
void fill_export_journal(corvane::journal::JournalStore& store, int count) {
    namespace journal = corvane::journal;
    namespace common = corvane::common;
    const common::UtcMicros start = common::from_civil({2024, 1, 1, 0, 0, 0, 0});
    journal::Playbook playbook;
    playbook.id = export_id(1);
    playbook.name = "Ruptura";
    playbook.created_at = playbook.updated_at = start;
    // The playbook takes id 1 and is stored first, as the trades refer to it; their own ids start
    // at 2.
    store.create_playbook(playbook);
    // Picked by i % 8. Only odd trades get the long tail of 3000 characters, so the second,
    // fourth, sixth and eighth texts are always long and the others stay short. Line breaks,
    // quotes, a tab and characters outside ASCII each need their own handling in CSV or JSON.
    const char* notes[] = {"=HYPERLINK(\"http://x\")",
                           "uno, dos",
                           "línea\nnueva\r\nfin",
                           "comillas \"dobles\"",
                           "ñandú ☂ \u00e9",
                           "-3",
                           "@suma",
                           "\ttabulada"};
    store.run_in_transaction([&] {
        for (int i = 0; i < count; ++i) {
            journal::TradeRecord t;
            t.id = export_id(i + 2);
            t.account_id = i % 4 ? "cuenta-a" : "cuenta-b";
            t.source = i % 5 ? "manual" : "import_csv";
            t.symbol = i % 3 ? "EURUSD" : "GBPUSD";
            t.direction = i % 2 ? "long" : "short";
            // Some instants with microseconds, and pairs of trades that share their entry.
            t.entry_time = start + (i / 2) * 37 * common::kMicrosPerMinute + (i % 5 == 0 ? 123456 : 0);
            t.entry_price = 1.1 + i * 1e-5;
            t.volume = i % 9 == 0 ? 0.00001 : 0.5 + (i % 4) * 0.25;
            // Every seventh trade stays open, without exit or P&L. For the others i % 7 runs from
            // 1 to 6 and the P&L from -24.9 to 37.6.
            if (i % 7) {
                t.exit_time = t.entry_time + (5 + i % 90) * common::kMicrosPerMinute;
                t.exit_price = 1.101 + i * 1e-5;
                t.pnl_account_currency = (i % 7 - 3) * 12.5 + 0.1;
            }
            if (i % 10) t.r_multiple = (i % 7 - 3) * 0.5;
            if (i % 3) t.stop_loss_at_open = 1.098;
            t.sl_moved = i % 13 == 0;
            // Even trades get -0.7 * 0, which is negative zero, so the sign of a zero is part of
            // the bytes the exports are compared on.
            t.commission = -0.7 * (i % 2);
            if (i % 11 == 0) t.close_reason = "tp_hit";
            t.session_label = i % 2 ? "Londres" : "Nueva York";
            if (i % 4) t.setup = i % 8 == 1 ? "-ruptura" : "retroceso";
            // The same trades that have GBPUSD as symbol, i % 3 == 0, carry the playbook, so
            // filtering by both selects no fewer than filtering by one.
            if (i % 3 == 0) t.playbook_id = playbook.id;
            if (i % 5) t.followed_plan = i % 2 ? "yes" : "partial";
            if (i % 6) t.execution_rating = 1 + i % 5;
            t.execution_score = 55.5 + i % 40;
            t.execution_score_breakdown = ojson{{"disciplina", 65.0}, {"riesgo", 90.5}, {"entrada", 60.0 + i % 3}};
            // Every other note is long, so that the whole export is several megabytes.
            t.notes = std::string(notes[i % 8]) + (i % 2 ? std::string(3000, 'x') : std::string());
            if (i % 4 == 1) t.tags = {"b", "a"};
            t.created_at = t.updated_at = start + i * common::kMicrosPerSecond;
            store.upsert_trade(t);
        }
    });
}

// The server's side of a connection from `client`: its socket's inode, or 0 when none is open.
ino_t server_side_of(int client, unsigned short server_port) {
    // Client and server run in one process, so both ends of the connection are among its own
    // descriptors. The client's local port is what identifies the other end: the accepted socket
    // has it as its peer port.
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        if (fd == client) continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        // Descriptors that are not sockets fail at getsockname. The listening socket has the right
        // local port but no peer, so it fails at getpeername. Peer and client ports are compared
        // as they come, both in network order; only the local port is converted, to match the
        // argument.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != server_port ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || peer.sin_port != mine.sin_port) {
            continue;
        }
        struct stat st {};
        // Returns the inode and not the descriptor number, because a closed number can be given to
        // another file at once, and a later check would then take that file for the connection.
        if (::fstat(fd, &st) == 0) return st.st_ino;
    }
    return 0;
}

bool socket_inode_open(ino_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // On Linux a socket's descriptor links to the text "socket:[inode]". The overload with an
        // error code gives an empty path when a descriptor has been closed since it was listed, so
        // that entry simply does not match and the search goes on.
        if (fs::read_symlink(entry.path(), ec).string() == wanted) return true;
    }
    return false;
}

}  // namespace

// The exports are written as they are produced: their bytes are those the whole-body exports
// gave for the same journal (SHA-256 of what they answered), filtered or not, empty or not; a
// client that leaves half-way ends its export and the server goes on.
TEST_F(JournalViewRoutes, ExportsKeepTheBytesOfTheirWholeBodies) {
    // Read before the journal is filled: without trades the JSON export is an empty array with
    // nothing after it, and the CSV export is the header row with its CRLF. A symbol no trade has
    // gives the same empty array, not an error.
    const auto empty_json = app.get("/api/journal/export/trades.json");
    ASSERT_EQ(empty_json.status, 200);
    EXPECT_EQ(empty_json.body, "[]");
    EXPECT_EQ(empty_json.headers.at("content-type"), "application/json");
    const auto empty_csv = app.get("/api/journal/export/trades.csv");
    EXPECT_EQ(empty_csv.body,
              "id,symbol,direction,entry_time,exit_time,entry_price,exit_price,volume,pnl_account_currency,r_multiple,"
              "execution_score,close_reason,setup,playbook_id,followed_plan,notes\r\n");
    EXPECT_EQ(app.get("/api/journal/export/trades.json?symbol=NADA").body, "[]");

    // Written straight to the store, which the running manager does not see: it starts again.
    fill_export_journal(app.app().state().journal_manager()->store(), 3000);
    app.stop();
    app.start(corvane::testing::roots_under(tmp.path()));
    struct Case {
        std::string path;
        std::size_t bytes;
        const char* sha256;
    };
    // The account takes i % 4 == 0 and the symbol i % 3 == 0, together every twelfth trade, one
    // each 222 minutes. With the end read as UTC, the range covers minutes 1440 to 12960, which
    // leaves multiples 7 to 58: 52 trades. The end date has no UTC offset, which the dashboard
    // would refuse but the exports accept.
    const std::string filters = "account_id=cuenta-b&symbol=GBPUSD&playbook_id=" + export_id(1) +
                                "&date_from=2024-01-02T00:00:00%2B00:00&date_to=2024-01-10T00:00:00";
    // These sizes and digests hold for the exact journal that fill_export_journal writes with 3000
    // trades. Changing a field there, the count, the key order or the way numbers are written
    // changes them all, so they have to be taken again together.
    const Case cases[] = {
        {"/api/journal/export/trades.json", 7650181,
         "139079100e706041657ce7d7a38cec27a331c0b7e80d045939c5e85c3e313b19"},
        {"/api/journal/export/trades.csv", 5030308, "6075d5145043b717b8139fdec0e6295811cf19775668c5c063a5ca381df25336"},
        {"/api/journal/export/trades.json?" + filters, 55853,
         "cb9a0ed40375b14b0dc13ba1d27584ebaafda044f669dc01ac00aa5a2f65ec55"},
        {"/api/journal/export/trades.csv?" + filters, 10542,
         "9ae20330c5b51cec12e00adece9f8a84fce00913a88e4e8be20a191769dec9da"},
        {"/api/journal/export/trades.json?account_id=cuenta-a", 6860868,
         "1924e750905994c68f57a627da3f51157f11fedb9dd9534ec9aedfef67ab2121"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = app.get(c.path);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), c.bytes);
        EXPECT_EQ(corvane::common::sha256_hex(r.body), c.sha256);
    }

    // A client that reads the start of the export and leaves.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    // The receive buffer is made small before connecting, as the window offered to the server is
    // settled then. With several megabytes to send, the server fills the buffers between the two
    // ends and is still in the middle of the export when the client leaves.
    const int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<unsigned short>(std::stoi(app.base().substr(app.base().rfind(':') + 1))));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    const std::string host = app.base().substr(std::string("http://").size());
    const std::string request = "GET /api/journal/export/trades.json HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char start[1024];
    ASSERT_GT(::recv(client, start, sizeof start, 0), 0);
    EXPECT_EQ(std::string(start, 15), "HTTP/1.1 200 OK");
    // Looked up while the client is still open, because the search starts from the client's own
    // port, which is gone once the socket is closed. The answer has begun by now, so the server's
    // side is sure to exist.
    const ino_t served = server_side_of(client, ntohs(server.sin_port));
    ASSERT_NE(served, 0u);
    // Lingering for zero seconds makes close reset the connection and drop what was not read,
    // instead of ending it in order. The server's pending write then fails, rather than waiting on
    // a client that no longer reads.
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    // The server lets go of the connection, and with it of the export, once its next write fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polled, since the server closes its side in its own time. The limit of 60 seconds turns a
    // connection that is held on to into a failed check instead of a test that hangs.
    while (socket_inode_open(served) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(socket_inode_open(served));
    // The same export again, whole and with the same digest: the abandoned one left neither the
    // server nor the journal in a state that alters later answers.
    const auto again = app.get(cases[0].path);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(corvane::common::sha256_hex(again.body), cases[0].sha256);
}

// The views filter the trades they share as the store's own query does: each filter alone, at
// the edges of the entry times (microseconds included), together, and matching nothing.
TEST_F(JournalViewRoutes, ViewFiltersSelectTheTradesTheStoreSelects) {
    namespace journal = corvane::journal;
    fill_export_journal(app.app().state().journal_manager()->store(), 400);
    app.stop();
    app.start(corvane::testing::roots_under(tmp.path()));
    // Taken after the restart, because the manager of the stopped application is not the one now
    // serving. The reference is used for the expected answers while the routes answer from the
    // trades their views share.
    auto& store = app.app().state().journal_manager()->store();
    // Trade i = 10 sits in slot 5, and 5 * 37 = 185 minutes is 03:05. Being a multiple of five it
    // also has the extra 123456 microseconds, so a bound rounded to seconds or milliseconds would
    // fall on the wrong side of it.
    const corvane::common::UtcMicros micro_entry =
        corvane::common::from_civil({2024, 1, 1, 3, 5, 0, 0}) + 123456;  // the eleventh trade's entry
    struct Case {
        std::string query;
        journal::TradeFilters filters;
    };
    // Builds a filter with only the fields the given function sets, the rest staying at their
    // defaults.
    const auto with = [](auto set) {
        journal::TradeFilters f;
        set(f);
        return f;
    };
    // Each query must say the same as the filter beside it, as one goes to the routes and the
    // other to the store. The two end dates around the eleventh trade differ by one microsecond,
    // the smallest step the entry times have.
    const std::vector<Case> cases = {
        {"", {}},
        {"account_id=cuenta-b", with([](auto& f) { f.account_id = "cuenta-b"; })},
        {"symbol=GBPUSD", with([](auto& f) { f.symbol = "GBPUSD"; })},
        {"playbook_id=" + export_id(1), with([](auto& f) { f.playbook_id = export_id(1); })},
        {"setup=-ruptura", with([](auto& f) { f.setup = "-ruptura"; })},
        {"session_label=Londres", with([](auto& f) { f.session_label = "Londres"; })},
        {"direction=long", with([](auto& f) { f.direction = "long"; })},
        {"source=import_csv", with([](auto& f) { f.source = "import_csv"; })},
        {"tag=a", with([](auto& f) { f.tag = "a"; })},
        {"date_from=2024-01-01T03:05:00.123456%2B00:00", with([&](auto& f) { f.date_from = micro_entry; })},
        {"date_to=2024-01-01T03:05:00.123456%2B00:00", with([&](auto& f) { f.date_to = micro_entry; })},
        {"date_to=2024-01-01T03:05:00.123455%2B00:00", with([&](auto& f) { f.date_to = micro_entry - 1; })},
        {"account_id=cuenta-a&direction=short&tag=b&date_from=2024-01-01T05:00:00", with([](auto& f) {
             f.account_id = "cuenta-a";
             f.direction = "short";
             f.tag = "b";
             f.date_from = corvane::common::from_civil({2024, 1, 1, 5, 0, 0, 0});
         })},
        {"setup=nada", with([](auto& f) { f.setup = "nada"; })},
    };
    // Read from the folder the server uses, so the expected report is built with the settings the
    // route applies.
    const journal::InsightConfig config = journal::load_insight_config(tmp.path() / "journal");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto trades = store.list_trades(c.filters);
        const auto analytics = app.get("/api/journal/analytics?" + c.query);
        ASSERT_EQ(analytics.status, 200) << analytics.body;
        // Compared as text, so the order of the trades matters too: sums of doubles can differ in
        // their last digits when the terms are added in another order.
        EXPECT_EQ(analytics.body, corvane::common::dump_tight(journal::compute_trade_analytics(trades)));
        const auto insights = app.get("/api/journal/insights?" + c.query);
        ASSERT_EQ(insights.status, 200) << insights.body;
        EXPECT_EQ(insights.body, corvane::common::dump_tight(journal::build_insights_report(trades, config)));
    }
}
