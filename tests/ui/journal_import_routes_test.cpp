// The journal's import routes, served for real on loopback over a journal database on disk:
// CSV and MetaTrader uploads, backtest runs and replay sessions from their saved files.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"
#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/replay/session_store.hpp"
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

// A body that is not JSON throws here and ends the test with little to go on, so a new kind of
// answer has its status asserted first, with the body as the message.
ojson parse(const HttpResult& r) { return ojson::parse(r.body); }

std::string fixture(const std::string& name) {
    return corvane::common::read_file(fs::path(CORVANE_TEST_SOURCE_DIR) / "tests" / "journal" / "fixtures" / name);
}

// Works over a connection of its own beside the served app's, so a change reaches the app through
// the database file. ASSERT_EQ needs a function that returns void, and on failure it leaves only
// this function, not the test that called it.
void raw_sql(const fs::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

corvane::engine::ClosedTrade closed_trade(const std::string& position_id, const std::string& symbol, double pnl,
                                          int day) {
    corvane::engine::ClosedTrade t;
    t.position_id = position_id;
    t.symbol = symbol;
    t.volume = 1.0;
    t.open_price = 1.1;
    t.close_price = 1.103;
    t.open_time = corvane::common::from_civil({2024, 1, day, 10, 0, 0, 0});
    t.close_time = corvane::common::from_civil({2024, 1, day, 11, 0, 0, 0});
    t.pnl_account_currency = pnl;
    t.pnl_gross_account_currency = pnl;
    t.mode = "m1";
    t.stop_loss_at_open = 1.098;
    return t;
}

// Maps the journal's field names to the column headers of trades_semicolon.csv, as the JSON text
// that the form field carries. The headers must match the fixture to the accent, and the two raw
// literals join into one string, so the comma at the end of the first belongs to the JSON.
const char* const kMapping =
    R"({"symbol":"Símbolo","direction":"Dirección","entry_time":"Apertura","entry_price":"Precio","volume":"Lotes",)"
    R"("exit_time":"Cierre","exit_price":"Precio cierre","stop_loss":"SL","pnl":"Resultado","notes":"Notas"})";

// Each test gets a directory and a served app of its own, so counts of trades and batches start
// from an empty journal. Requests go over HTTP, while the helpers for saved sessions and raw SQL
// work on the files below the same directory; the paths built here must therefore agree with the
// ones roots_under gives the app.
class JournalImportRoutes : public ::testing::Test {
protected:
    void SetUp() override { app.start(corvane::testing::roots_under(tmp.path())); }
    void TearDown() override { app.stop(); }

    fs::path db_file() const { return tmp.path() / "journal" / "journal.db"; }
    fs::path sessions() const { return tmp.path() / "sessions"; }

    // A multipart form with the given text fields and one file part.
    HttpResult upload(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::optional<std::string>& file, const std::string& file_name = "informe.html") const {
        // The boundary must not occur in a field or in the file, or the form would be split there.
        // The file is appended as a std::string, so null bytes in it survive, which the UTF-16 and
        // null-byte uploads rely on.
        const std::string boundary = "----corvane-import-boundary";
        std::string body;
        for (const auto& [name, value] : fields) {
            body +=
                "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        }
        // Without a file the part is left out altogether, which is not the same as sending an
        // empty file: a form lacking the part is expected to answer 422.
        if (file) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *file + "\r\n";
        }
        // The two dashes after the boundary close the form; without them a reader would wait for
        // another part.
        body += "--" + boundary + "--\r\n";
        return http_request("POST", app.base() + path, body,
                            {"Content-Type: multipart/form-data; boundary=" + boundary});
    }
    HttpResult patch(const std::string& path, const ojson& body) const {
        return http_request("PATCH", app.base() + path, body.dump(), {"Content-Type: application/json"});
    }
    ojson trades() const { return parse(app.get("/api/journal/trades")); }
    std::size_t batch_count() const { return parse(app.get("/api/journal/import/batches")).size(); }
    // Returns JSON null when no trade has that position, and the caller's comparison of a field
    // with a value then fails the test. The first match wins, so a duplicate would go unseen here;
    // the tests count the trades separately for that.
    ojson trade_by_position(const std::string& position_id) const {
        for (const auto& t : trades()) {
            if (t["source_position_id"] == position_id) return t;
        }
        return nullptr;
    }

    // A saved session that is not live; its market data does not exist.
    void save_session(const std::string& id, const std::vector<corvane::engine::ClosedTrade>& closed,
                      const ojson& notes) const {
        // Builds just enough state for an import: name, currency, period, trades and notes. The
        // state is written as a file below sessions(), and no running session is created, so what
        // an import finds of it comes from disk.
        corvane::ui::replay::SessionState s;
        s.session_id = id;
        s.name = "Sesión de prueba";
        s.created_at = s.updated_at = corvane::common::now_utc();
        s.config.symbol = "EURUSD";
        s.config.start = corvane::common::from_civil({2024, 1, 1, 0, 0, 0, 0});
        s.config.end = corvane::common::from_civil({2024, 2, 1, 0, 0, 0, 0});
        s.config.account_currency = "USD";
        s.config.initial_balance = 10000.0;
        s.status = "paused";
        // Trades are kept in their dictionary form, the same one the backtest test writes to
        // trades.json. The notes are a JSON object keyed by position id, so a key must equal a
        // trade's position_id to belong to it.
        for (const auto& t : closed) s.closed_trades.push_back(corvane::ui::replay::closed_trade_to_dict(t));
        s.trade_notes = notes;
        corvane::ui::replay::save_session_state(sessions(), s);
    }

    // The directory is declared before the app and so destroyed after it, when the app no longer
    // has files open there.
    TempDir tmp;
    ServedApp app;
};

}  // namespace

TEST_F(JournalImportRoutes, CsvIsPreviewedAndImportedWithTheConfirmedMapping) {
    const std::string csv = fixture("trades_semicolon.csv");
    // The upload starts with the three bytes of a UTF-8 byte-order mark. If they stayed in the
    // text they would become part of the first header, and a mapping to "Símbolo" would no longer
    // match it.
    const auto preview = upload("/api/journal/import/csv/preview", {}, "\xEF\xBB\xBF" + csv, "operaciones.csv");
    ASSERT_EQ(preview.status, 200) << preview.body;
    const ojson p = parse(preview);
    // The keys are collected in the order the answer sends them, and comparing vectors pins that
    // order too, not only which keys exist.
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"delimiter", "headers", "sample_rows", "total_rows", "required_fields",
                                              "optional_fields"}));
    EXPECT_EQ(p["delimiter"], ";");
    EXPECT_EQ(p["headers"][0], "Símbolo");  // the byte-order mark is dropped
    EXPECT_EQ(p["total_rows"], 4);
    EXPECT_EQ(p["required_fields"], (ojson{"symbol", "direction", "entry_time", "entry_price", "volume"}));

    // An account id that names no account imports into the default one.
    const auto imported =
        upload("/api/journal/import/csv", {{"mapping", kMapping}, {"account_id", "nope"}}, csv, "operaciones.csv");
    ASSERT_EQ(imported.status, 200) << imported.body;
    const ojson batch = parse(imported);
    EXPECT_EQ(batch["source_type"], "csv_generic");
    EXPECT_EQ(batch["file_name"], "operaciones.csv");
    // Two rows are imported out of the four previewed, yet there are three errors, so error_count
    // is not simply the rows left out: it has to be checked on its own.
    EXPECT_EQ(batch["imported_count"], 2);
    EXPECT_EQ(batch["error_count"], 3);
    EXPECT_EQ(batch["errors"][1], "fila 4: 'symbol' vacío");
    const ojson stored = trades();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& t : stored) {
        EXPECT_EQ(t["source"], "import_csv");
        EXPECT_EQ(t["import_batch_id"], batch["id"]);
        // The unknown id "nope" was sent with this import, and the rows land in the first account
        // of the list. The backtest and session routes differ: there an unknown account answers
        // 404.
        EXPECT_EQ(t["account_id"], parse(app.get("/api/journal/accounts"))[0]["id"]);
        EXPECT_TRUE(t["execution_score"].is_number());
    }
    // The two rows are picked apart by symbol, so the check does not depend on the order in which
    // the listing returns them.
    const ojson eur = stored[1]["symbol"] == "EURUSD" ? stored[1] : stored[0];
    EXPECT_EQ(eur["entry_price"], 1.0852);
    EXPECT_EQ(eur["pnl_account_currency"], 12.5);

    // CSV rows have no origin key: a second import adds rows and a batch of its own.
    ASSERT_EQ(upload("/api/journal/import/csv", {{"mapping", kMapping}}, csv).status, 200);
    EXPECT_EQ(trades().size(), 4u);
    const ojson batches = parse(app.get("/api/journal/import/batches"));
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(parse(app.get("/api/journal/import/batches/" + batch["id"].get<std::string>()))["id"], batch["id"]);
    // The id has the form of a real one, 32 hexadecimal digits, so the 404 comes from looking it
    // up and not from its shape.
    const auto unknown = app.get("/api/journal/import/batches/feedfeedfeedfeedfeedfeedfeedfeed");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "batch desconocido: feedfeedfeedfeedfeedfeedfeedfeed");
}

TEST_F(JournalImportRoutes, BadCsvUploadsAreRefusedAndStoreNothing) {
    const std::string csv = fixture("trades_semicolon.csv");
    std::string ansi = csv;
    // The length to replace is counted in UTF-8 bytes, eight for seven letters because the
    // accented one takes two. The new text has seven bytes, and the hex escape stops at the m,
    // which is not a hexadecimal digit.
    ansi.replace(0, std::string("Símbolo").size(), "S\xEDmbolo");  // Windows-1252
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
        std::optional<std::string> file;
        int status;
        std::string detail;  // prefix
    };
    // A missing form part answers 422 and its message is not checked, which the empty detail
    // marks; content that arrives but cannot be used answers 400 with a message of its own. The
    // null-byte file is given its length, four characters and three nulls, because a plain literal
    // would end at the first null.
    const Case cases[] = {
        {"/api/journal/import/csv/preview", {}, ansi, 400, "el archivo CSV no está codificado en UTF-8"},
        {"/api/journal/import/csv", {{"mapping", kMapping}}, ansi, 400, "el archivo CSV no está codificado en UTF-8"},
        {"/api/journal/import/csv", {{"mapping", "{\"symbol\": "}}, csv, 400, "mapping inválido: JSON no válido"},
        {"/api/journal/import/csv", {{"mapping", "[\"symbol\"]"}}, csv, 400, "mapping debe ser un objeto"},
        {"/api/journal/import/csv",
         {{"mapping", "{\"symbol\": 3}"}},
         csv,
         400,
         "mapping inválido: el valor de 'symbol'"},
        {"/api/journal/import/csv",
         {{"mapping", "{\"symbol\": \"Símbolo\"}"}},
         csv,
         400,
         "faltan columnas obligatorias sin mapear: ['direction', 'entry_time', 'entry_price', 'volume']"},
        {"/api/journal/import/csv", {}, csv, 422, ""},
        {"/api/journal/import/csv/preview", {}, std::nullopt, 422, ""},
        {"/api/journal/import/csv/preview",
         {},
         std::string("a,b\n\0\0\0", 7),
         400,
         "el archivo CSV contiene bytes nulos"},
    };
    // Checks inside the loop do not stop it, so one failing case does not hide the ones after it.
    // Only the start of the message is compared, which leaves room for details behind it.
    for (const auto& c : cases) {
        const auto r = upload(c.path, c.fields, c.file);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(r).substr(0, c.detail.size()), c.detail) << r.body;
        }
    }
    // Checked once after all the cases, since they share one journal: a row stored by any of them
    // would still be here.
    EXPECT_EQ(trades().size(), 0u);
    EXPECT_EQ(batch_count(), 0u);
}

TEST_F(JournalImportRoutes, MetaTraderReportsReimportInPlaceWithFreshTimesAndSessionLabels) {
    const std::string report = fixture("mt4_closed_transactions.html");
    const auto preview = upload("/api/journal/import/mt/preview", {}, report);
    ASSERT_EQ(preview.status, 200) << preview.body;
    const ojson p = parse(preview);
    EXPECT_EQ(p["platform"], "mt4");
    EXPECT_EQ(p["account"], "2101234");
    EXPECT_EQ(p["currency"], "EUR");
    EXPECT_EQ(p["journal_account_currency"], "USD");
    // The report is in EUR and the journal account in USD. The preview only reports the
    // difference: the same file is imported below and answers 200.
    EXPECT_EQ(p["currency_mismatch"], true);
    EXPECT_EQ(p["positions"], 2);
    EXPECT_EQ(p["already_imported"], 0);
    EXPECT_EQ(p["skipped_rows"], 2);
    // Preview times carry no offset. They are the server's own clock, because the rule that turns
    // them into UTC is only chosen with the import.
    EXPECT_EQ(p["first_trade"], "2024-01-15T10:00:00");
    EXPECT_EQ(p["last_trade"], "2024-03-10T01:00:00");
    ASSERT_EQ(p["symbols"].size(), 2u);
    EXPECT_EQ(p["symbols"][0]["raw"], "GBPUSD");
    EXPECT_EQ(p["symbols"][1], (ojson{{"raw", "eurusd"}, {"suggested", "EURUSD"}, {"known", true}, {"count", 1}}));
    EXPECT_EQ(p["errors"], (ojson{"fila 7: falta o no se entiende hora de apertura"}));

    // A broker three hours behind UTC: 10:00 server time is 13:00 UTC, in the New York session.
    const auto first =
        upload("/api/journal/import/mt",
               {{"symbol_map", R"({"eurusd": "EURUSD"})"}, {"tz_mode", "fixed"}, {"fixed_offset_hours", "-3"}}, report,
               "Statement.htm");
    ASSERT_EQ(first.status, 200) << first.body;
    const ojson b1 = parse(first);
    EXPECT_EQ(b1["source_type"], "mt4_report");
    EXPECT_EQ(b1["file_name"], "Statement.htm");
    EXPECT_EQ(b1["imported_count"], 2);
    EXPECT_EQ(b1["skipped_count"], 0);
    EXPECT_EQ(b1["error_count"], 1);
    ojson t = trade_by_position("1001");
    EXPECT_EQ(t["source"], "import_mt4");
    EXPECT_EQ(t["source_session_id"], "2101234");
    EXPECT_EQ(t["symbol"], "EURUSD");
    // The offset is what the server is ahead of UTC, so it is subtracted: 10:00 minus -3 hours is
    // 13:00.
    EXPECT_EQ(t["entry_time"], "2024-01-15T13:00:00+00:00");
    EXPECT_EQ(t["session_label"], "Nueva York");
    EXPECT_EQ(t["pnl_account_currency"], 9.13);
    EXPECT_EQ(t["pnl_gross_account_currency"], 10.0);
    const std::string id = t["id"];
    // An edit by hand between the two imports, so the second one can show that updating a row
    // keeps what the user wrote in it.
    ASSERT_EQ(patch("/api/journal/trades/" + id, ojson{{"notes", "revisado"}}).status, 200);

    // The corrected time rule: the same rows, updated in place, with the label of the new time.
    const auto second = upload("/api/journal/import/mt", {{"tz_mode", "ny_close"}}, report);
    ASSERT_EQ(second.status, 200) << second.body;
    const ojson b2 = parse(second);
    // Rows that already exist count as skipped even though their times are rewritten: 0 imported
    // and 2 skipped, with the trade count still at 2. A caller cannot read skipped as unchanged.
    EXPECT_EQ(b2["imported_count"], 0);
    EXPECT_EQ(b2["skipped_count"], 2);
    EXPECT_EQ(trades().size(), 2u);
    t = trade_by_position("1001");
    EXPECT_EQ(t["id"], id);
    // Under ny_close the server is two hours ahead of UTC on this January day, so 10:00 becomes
    // 08:00. The label has to be worked out again from the new time, or it would still say New
    // York.
    EXPECT_EQ(t["entry_time"], "2024-01-15T08:00:00+00:00");
    EXPECT_EQ(t["session_label"], "Londres");
    EXPECT_EQ(t["notes"], "revisado");
    // An updated row moves to the batch that touched it last, so the first batch no longer owns
    // these trades.
    EXPECT_EQ(t["import_batch_id"], b2["id"]);
    EXPECT_EQ(parse(upload("/api/journal/import/mt/preview", {}, report))["already_imported"], 2);

    // A report in UTF-16 with hidden cells imports as MetaTrader 5.
    std::string utf16 = "\xFF\xFE";
    // Each byte becomes one little-endian code unit by adding a zero byte, which is right only for
    // ASCII characters. The braces matter: they make a string of the two characters, whereas
    // parentheses would take c as a count.
    for (char c : fixture("mt5_positions.html")) utf16 += std::string{c, '\0'};
    const auto mt5 = upload("/api/journal/import/mt", {}, utf16);
    ASSERT_EQ(mt5.status, 200) << mt5.body;
    EXPECT_EQ(parse(mt5)["source_type"], "mt5_report");
    EXPECT_EQ(trade_by_position("700002")["symbol"], "GOLD.I");  // unmapped: the raw symbol upper-cased
}

TEST_F(JournalImportRoutes, BadReportUploadsAreRefusedWithSpanishMessagesAndStoreNothing) {
    const std::string report = fixture("mt4_closed_transactions.html");
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string file;
        int status;
        std::string detail;
    };
    // An offset that is not a number answers 422, and that without tz_mode being sent; one that
    // parses but is out of range, such as 1e300, answers 400 with the permitted range. The last
    // two files differ by their first bytes: "PK\x03\x04" is a ZIP signature and leads to the
    // Excel message, while bytes without it end as a file with no tables.
    const Case cases[] = {
        {{{"symbol_map", "[1, 2]"}}, report, 400, "symbol_map debe ser un objeto"},
        {{{"symbol_map", "{oops"}}, report, 400, "symbol_map inválido: JSON no válido en el carácter 2"},
        {{{"tz_mode", "local"}}, report, 400, "modo de zona horaria desconocido: usa 'ny_close' o 'fixed'"},
        {{{"tz_mode", "fixed"}, {"fixed_offset_hours", "1e300"}},
         report,
         400,
         "fixed_offset_hours debe estar entre -24 y 24"},
        {{{"fixed_offset_hours", "tres"}}, report, 422, ""},
        {{}, "PK\x03\x04garbage", 400, "el archivo Excel está dañado o no es un .xlsx"},
        {{}, std::string(4096, '\x01'), 400, "no se encontraron tablas en el archivo"},
    };
    for (const auto& c : cases) {
        const auto r = upload("/api/journal/import/mt", c.fields, c.file);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(r).substr(0, c.detail.size()), c.detail) << r.body;
        }
    }
    EXPECT_EQ(trades().size(), 0u);
    EXPECT_EQ(batch_count(), 0u);
}

TEST_F(JournalImportRoutes, BacktestRunsImportTheirTradesOnceEach) {
    const std::string run_id = "0123456789ab";
    const fs::path run = tmp.path() / "results" / run_id;
    // The test writes the two files of a run itself: trades.json with the closed trades and
    // config.json with the manifest. Later steps damage one of them at a time, so stored and
    // manifest are kept to write the files again.
    ojson stored = ojson::array();
    for (const auto& t :
         {closed_trade("P00000000000a", "EURUSD", 300.0, 2), closed_trade("P00000000000b", "EURUSD", -50.0, 3)}) {
        stored.push_back(corvane::ui::replay::closed_trade_to_dict(t));
    }
    corvane::common::write_file_atomic(run / "trades.json", stored.dump());
    ojson manifest = {{"run_id", run_id}, {"strategy_name", "EmaCross"}, {"account_currency", "USD"}};
    corvane::common::write_file_atomic(run / "config.json", manifest.dump());

    const auto unknown_account =
        app.post("/api/journal/import/from-backtest", ojson{{"run_id", run_id}, {"account_id", "nadie"}});
    // Here a named account that does not exist is refused and nothing is written, unlike the CSV
    // import, which falls back to the default account.
    EXPECT_EQ(unknown_account.status, 404);
    EXPECT_EQ(detail_of(unknown_account), "cuenta desconocida: nadie");
    EXPECT_EQ(batch_count(), 0u);

    const auto first = app.post("/api/journal/import/from-backtest", ojson{{"run_id", run_id}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(parse(first)["source_type"], "backtest_run");
    // A run has no uploaded file, so the batch shows the strategy's name from the manifest in that
    // place.
    EXPECT_EQ(parse(first)["file_name"], "EmaCross");
    EXPECT_EQ(parse(first)["imported_count"], 2);
    ASSERT_EQ(app.post("/api/journal/import/from-backtest", ojson{{"run_id", run_id}}).status, 200);
    // The second import leaves a batch of its own but no new trades: two batches and still two
    // trades.
    EXPECT_EQ(batch_count(), 2u);
    const ojson all = trades();
    ASSERT_EQ(all.size(), 2u);
    const ojson a = trade_by_position("P00000000000a");
    EXPECT_EQ(a["source"], "backtest");
    EXPECT_EQ(a["source_run_id"], run_id);
    // The result is the gain over the risk to the stop: 0.003 / 0.002 = 1.5. These prices have no
    // exact binary form, so the comparison needs a tolerance.
    EXPECT_NEAR(a["r_multiple"].get<double>(), 1.5, 1e-9);

    // Missing files, ids of another form and missing fields answer 404 with the reason.
    EXPECT_EQ(app.post("/api/journal/import/from-backtest", ojson{{"run_id", "../results"}}).status, 404);
    EXPECT_EQ(app.post("/api/journal/import/from-backtest", ojson{{"run_id", "ba9876543210"}}).status, 404);
    EXPECT_EQ(app.post("/api/journal/import/from-backtest", ojson{{"run_id", ""}}).status, 422);
    manifest.erase("account_currency");
    corvane::common::write_file_atomic(run / "config.json", manifest.dump());
    const auto no_currency = app.post("/api/journal/import/from-backtest", ojson{{"run_id", run_id}});
    EXPECT_EQ(no_currency.status, 404);
    EXPECT_NE(detail_of(no_currency).find("'account_currency'"), std::string::npos);
    // The manifest is made whole again before the trades are damaged, so that the next 404 can
    // only come from the missing symbol.
    manifest["account_currency"] = "USD";
    corvane::common::write_file_atomic(run / "config.json", manifest.dump());
    // Only the second trade loses its symbol. The first is still complete, but the batch count
    // stays at 2, so one unreadable trade refuses the whole import.
    stored[1].erase("symbol");
    corvane::common::write_file_atomic(run / "trades.json", stored.dump());
    const auto no_symbol = app.post("/api/journal/import/from-backtest", ojson{{"run_id", run_id}});
    EXPECT_EQ(no_symbol.status, 404);
    EXPECT_EQ(detail_of(no_symbol), "falta el campo 'symbol' en el trade guardado");
    EXPECT_EQ(batch_count(), 2u);
}

TEST_F(JournalImportRoutes, SavedSessionsImportFromTheirFileWithNotesAndSnapshots) {
    const std::string id = "a1b2c3d4e5f6";
    const fs::path snapshots = sessions() / id / "snapshots";
    // The file name ties the image to its trade: the position id followed by "_entry.png". The
    // import turns it into a screenshot of type "before".
    corvane::common::write_file_atomic(snapshots / "P000000000001_entry.png", "entrada");
    // A position id of another form in a hand-edited file never reaches a path.
    corvane::common::write_file_atomic(tmp.path() / "secreto_entry.png", "fuera");
    // The third position id is built to reach the file written above: from sessions/<id>/snapshots
    // three steps up lead to the temporary directory, where secreto_entry.png lies. The trade
    // itself is still expected to be imported, only without an image.
    save_session(id,
                 {closed_trade("P000000000001", "EURUSD", 300.0, 2), closed_trade("P000000000002", "EURUSD", -40.0, 3),
                  closed_trade("../../../secreto", "EURUSD", 10.0, 4)},
                 ojson{{"P000000000001",
                        {{"note", "entré tarde"},
                         {"tags", {"fomo"}},
                         {"playbook_id", "feedfeedfeedfeedfeedfeedfeedfeed"},
                         {"followed_plan", "partial"}}}});

    // No market data exists for the session: reading its file is all an import needs.
    const auto first = app.post("/api/journal/import/from-session/" + id, ojson::object());
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(parse(first)["source_type"], "replay_session");
    EXPECT_EQ(parse(first)["file_name"], "Sesión de prueba");
    EXPECT_EQ(parse(first)["imported_count"], 3);
    ojson one = trade_by_position("P000000000001");
    EXPECT_EQ(one["source"], "replay");
    EXPECT_EQ(one["source_session_id"], id);
    EXPECT_EQ(one["notes"], "entré tarde");
    EXPECT_EQ(one["tags"], (ojson{"fomo"}));
    EXPECT_EQ(one["followed_plan"], "partial");
    EXPECT_TRUE(one["playbook_id"].is_null());  // the playbook named by the note does not exist
    const std::string trade_id = one["id"];
    // Asks the route each time instead of keeping the first answer, so the same helper shows the
    // state before and after the second import.
    const auto shots = [&](const std::string& trade) {
        return parse(app.get("/api/journal/trades/" + trade + "/screenshots"));
    };
    ASSERT_EQ(shots(trade_id).size(), 1u);
    EXPECT_EQ(shots(trade_id)[0]["type"], "before");
    // If the id were joined to the snapshot path as it stands, the planted file would be found and
    // this would be 1.
    EXPECT_EQ(shots(trade_by_position("../../../secreto")["id"]).size(), 0u);

    // The trader's own edits and screenshots survive a second import, which adds nothing twice.
    ASSERT_EQ(patch("/api/journal/trades/" + trade_id, ojson{{"notes", "mi revisión"}}).status, 200);
    const auto after =
        upload("/api/journal/trades/" + trade_id + "/screenshots", {{"type", "after"}}, "salida", "x.png");
    ASSERT_EQ(after.status, 200) << after.body;
    ASSERT_EQ(app.post("/api/journal/import/from-session/" + id, ojson::object()).status, 200);
    EXPECT_EQ(trades().size(), 3u);
    EXPECT_EQ(batch_count(), 2u);
    one = trade_by_position("P000000000001");
    EXPECT_EQ(one["id"], trade_id);
    EXPECT_EQ(one["notes"], "mi revisión");
    // One image from the session and one uploaded by hand. Copying the entry snapshot again would
    // make it three.
    EXPECT_EQ(shots(trade_id).size(), 2u);

    // An id of the wrong shape and a well-formed one without a file get the same 404 and the same
    // message, so a caller cannot tell the two apart.
    const auto bad = app.post("/api/journal/import/from-session/abc", ojson::object());
    EXPECT_EQ(bad.status, 404);
    EXPECT_EQ(detail_of(bad), "sesión desconocida: abc");
    const auto absent = app.post("/api/journal/import/from-session/ffffffffffff", ojson::object());
    EXPECT_EQ(absent.status, 404);
    EXPECT_EQ(detail_of(absent), "sesión desconocida: ffffffffffff");
    // For a session the account is passed in the query string, whereas the backtest route takes it
    // in the JSON body. As there, an unknown one is refused before a batch is written.
    const auto account = app.post("/api/journal/import/from-session/" + id + "?account_id=nadie", ojson::object());
    EXPECT_EQ(account.status, 404);
    EXPECT_EQ(detail_of(account), "cuenta desconocida: nadie");
    EXPECT_EQ(batch_count(), 2u);
}

TEST_F(JournalImportRoutes, ALiveSessionIsReadThroughTheLiveReader) {
    const std::string id = "0a0b0c0d0e0f";
    save_session(id, {closed_trade("P000000000001", "EURUSD", 300.0, 2)}, ojson::object());
    // Records which ids the manager asks for. The reader holds references to locals of this test,
    // so it must not be called once the body has returned; the request below is the last one.
    std::vector<std::string> asked;
    app.app().state().journal_manager()->set_live_session_reader(
        [&](const std::string& session_id) -> std::optional<ojson> {
            asked.push_back(session_id);
            // An empty answer tells the manager that the session is not live. For the known id the
            // reader starts from the saved state and changes the name and the trades, so the
            // result shows which of the two sources was used.
            if (session_id != id) return std::nullopt;
            // The live form has a trade that the saved file does not have yet.
            ojson live =
                corvane::ui::replay::to_json_dict(corvane::ui::replay::load_session_state(sessions(), session_id));
            live["name"] = "En vivo";
            live["closed_trades"].push_back(
                corvane::ui::replay::closed_trade_to_dict(closed_trade("P000000000002", "EURUSD", 5.0, 3)));
            return live;
        });
    const auto r = app.post("/api/journal/import/from-session/" + id, ojson::object());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r)["file_name"], "En vivo");
    // The saved file holds one trade and the live form two, so a count of 2 can only come from the
    // reader. The last check adds that it was asked once, and for this id alone.
    EXPECT_EQ(parse(r)["imported_count"], 2);
    EXPECT_EQ(asked, std::vector<std::string>{id});
}

TEST_F(JournalImportRoutes, AnImportThatFailsMidwayLeavesNeitherBatchNorTradesNorImages) {
    // Make the database refuse one row, as a full disk or a damaged file would.
    ASSERT_EQ(app.get("/api/journal/accounts").status, 200);
    // The trigger is stored in the database, so it also acts on the app's own connection. It needs
    // the trades table to exist, which is why a journal request comes first. RAISE(ABORT) makes
    // the insert itself fail, after the file has already been read without complaint.
    raw_sql(db_file(),
            "CREATE TRIGGER refuse_boom BEFORE INSERT ON trades WHEN NEW.symbol = 'BOOM' "
            "BEGIN SELECT RAISE(ABORT, 'boom'); END;");
    // The good row comes before the refused one, so there is already work to undo when the failure
    // happens. With BOOM first, an import that kept its earlier rows would still pass.
    const std::string csv =
        "symbol,direction,entry_time,entry_price,volume\nEURUSD,buy,2024-01-01,1.1,1\nBOOM,buy,2024-01-02,1.1,1\n";
    const auto r = upload("/api/journal/import/csv",
                          {{"mapping", R"({"symbol":"symbol","direction":"direction","entry_time":"entry_time",)"
                                       R"("entry_price":"entry_price","volume":"volume"})"}},
                          csv);
    // A refusal by the database is not the user's mistake, so it answers 500 and not the 400 of a
    // bad file.
    EXPECT_EQ(r.status, 500);

    const std::string id = "b1b2b3b4b5b6";
    // The image belongs to the trade that precedes the failing one, so the import may already have
    // copied it by then. Rolling back the database does not remove a file, which is why the images
    // are counted separately below.
    corvane::common::write_file_atomic(sessions() / id / "snapshots" / "P000000000001_entry.png", "entrada");
    save_session(id, {closed_trade("P000000000001", "EURUSD", 300.0, 2), closed_trade("P000000000002", "BOOM", 1.0, 3)},
                 ojson::object());
    EXPECT_EQ(app.post("/api/journal/import/from-session/" + id, ojson::object()).status, 500);

    EXPECT_EQ(trades().size(), 0u);
    EXPECT_EQ(batch_count(), 0u);
    std::size_t images = 0;
    const fs::path shots = tmp.path() / "journal" / "screenshots";
    // The directory need not exist, and iterating over a missing one would throw. Only regular
    // files are counted, so empty directories left behind do not matter.
    if (fs::exists(shots)) {
        for (const auto& entry : fs::recursive_directory_iterator(shots)) images += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(images, 0u);
}

namespace {

// Every stored column of the journal's tables, one line each, in row order. Ids and clock
// instants are checked here and written as placeholders; everything else is written as stored
// (its SQLite type, reals in their shortest round-trip form).
std::string dump_stored_import(const fs::path& db_file, corvane::common::UtcMicros before,
                               corvane::common::UtcMicros after) {
    // Read-only, so the dump cannot alter what it reports. The checks are EXPECT and not ASSERT
    // because this function returns a value, and a fatal assertion needs one that returns void.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string out;
    // Links each batch id to a fixed label such as <batch 1>, so the text is the same in each run
    // and still shows which trades belong to which batch.
    std::map<std::string, std::string> batch_names;
    // Both ends are included. The caller takes the two instants around its uploads, so a stored
    // time outside them was not taken from the clock during the import.
    const auto in_window = [&](std::string_view text) {
        const auto t = corvane::common::parse_iso_instant(text, corvane::common::OffsetRule::assume_utc);
        return t && *t >= before && *t <= after;
    };
    const auto dump_table = [&](const char* table, const char* order) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY " + order;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        int row = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++row;
            std::string created;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const std::string name = sqlite3_column_name(stmt, c);
                out += std::string(table) + "[" + std::to_string(row) + "]." + name + " = ";
                // The type is read before the value, because SQLite leaves the type of a column
                // undefined once a fetch has converted it.
                const int type = sqlite3_column_type(stmt, c);
                // The text is fetched before its byte count, the order in which the count belongs
                // to that text. Using the count keeps embedded nulls. It must not be called on a
                // NULL column, whose pointer is null, so that case is handled first.
                const auto text = [&] {
                    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
                };
                if (type == SQLITE_NULL) {
                    out += "NULL";
                } else if (type == SQLITE_INTEGER) {
                    out += "integer " + std::to_string(sqlite3_column_int64(stmt, c));
                } else if (type == SQLITE_FLOAT) {
                    out += "real " + corvane::common::py_repr(sqlite3_column_double(stmt, c));
                } else if (name == "id" && std::string(table) == "import_batches") {
                    // Numbered by the size of the map so far: the first batch becomes <batch 1>,
                    // the second <batch 2>.
                    const std::string label = "<batch " + std::to_string(batch_names.size() + 1) + ">";
                    batch_names[text()] = label;
                    out += "text " + label;
                } else if (name == "id" || name == "account_id") {
                    EXPECT_TRUE(corvane::journal::is_journal_id(text())) << text();
                    out += "text <id>";
                } else if (name == "import_batch_id") {
                    // An id that is missing from the map means a trade pointing at no dumped
                    // batch. The check has to come before the lookup, since operator[] would add
                    // an empty label and make the count 1.
                    EXPECT_EQ(batch_names.count(text()), 1u) << text();
                    out += "text " + batch_names[text()];
                } else if (name == "created_at" || name == "updated_at") {
                    EXPECT_TRUE(in_window(text())) << table << " " << name << " " << text();
                    // Kept for the updated_at check of the same row, which works because
                    // created_at comes first among the columns. The variable starts empty with
                    // each row, so a value cannot carry over from the one before.
                    if (name == "created_at") created = text();
                    if (name == "updated_at") {
                        EXPECT_EQ(text(), created);
                    }
                    out += "text <now>";
                } else {
                    out += "text " + text();
                }
                out += "\n";
            }
        }
        sqlite3_finalize(stmt);
    };
    // The batches must be dumped first, because the trades look up their labels in the map filled
    // here. Ordering by rowid fixes the sequence, which SQLite otherwise leaves open.
    dump_table("import_batches", "rowid");
    dump_table("trades", "rowid");
    dump_table("trade_tags", "rowid");
    dump_table("trade_plans", "rowid");
    sqlite3_close(db);
    return out;
}

}  // namespace

// Two files through the route: one of every date form, number form and cell problem, and one
// with ';' and decimal commas. What the database holds afterwards is pinned column by column.
TEST_F(JournalImportRoutes, ImportedCsvRowsAreStoredColumnByColumnAsPinned) {
    // The headers of trades_varied.csv, which also has columns for take profit, commission and
    // swap; the second file keeps using kMapping.
    const char* const mapping =
        R"({"symbol":"Symbol","direction":"Side","entry_time":"Open","entry_price":"Price","volume":"Lots",)"
        R"("stop_loss":"SL","take_profit":"TP","exit_time":"Close","exit_price":"ClosePrice",)"
        R"("commission":"Commission","swap":"Swap","pnl":"PnL","notes":"Comment"})";
    ASSERT_EQ(app.get("/api/journal/accounts").status, 200);
    const auto before = corvane::common::now_utc();
    const auto varied =
        upload("/api/journal/import/csv", {{"mapping", mapping}}, fixture("trades_varied.csv"), "variado.csv");
    ASSERT_EQ(varied.status, 200) << varied.body;
    const auto semicolon =
        upload("/api/journal/import/csv", {{"mapping", kMapping}}, fixture("trades_semicolon.csv"), "punto_coma.csv");
    ASSERT_EQ(semicolon.status, 200) << semicolon.body;
    // Taken after both uploads, so a single window covers the clock columns of the two batches.
    const auto after = corvane::common::now_utc();
    EXPECT_EQ(parse(varied)["imported_count"], 11);
    const std::string stored = dump_stored_import(db_file(), before, after);
    // Compared as one text, so a change in parsing, in a column's type or in the order of the
    // columns shows up here. The fixture has to be updated along with an intended change.
    EXPECT_EQ(stored, fixture("csv_import_stored_rows.txt"));
}

// A large file into a small journal: its secondary indexes are built again at the end of the same
// transaction, with the schema's own definitions, and answer the listing's queries.
TEST_F(JournalImportRoutes, ALargeImportLeavesTheTradeIndexesAsTheSchemaDefinesThem) {
    ASSERT_EQ(app.get("/api/journal/accounts").status, 200);
    // Opens a new connection on each call and so sees what has been committed. Sorting by name
    // makes the text independent of the order in which the indexes were created.
    const auto indexes = [&] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name", -1, &stmt,
                           nullptr);
        std::string out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            // SQLite stores no statement for the indexes it makes itself for UNIQUE or PRIMARY
            // KEY, so this pointer may be null and must be tested before it is appended.
            const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
            out += std::string(": ") + (sql ? sql : "(automatic)") + "\n";
        }
        sqlite3_finalize(stmt);
        // Comparing definitions would not notice an index that lacks entries. The integrity check
        // compares the indexes with their tables and gives a single row "ok" when they agree.
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    };
    const std::string schema = indexes();
    // Makes sure the snapshot holds a secondary index at all; two texts without any would be equal
    // and prove nothing.
    EXPECT_NE(schema.find("trades_entry_order"), std::string::npos);
    std::string csv = "symbol,direction,entry_time,entry_price,volume\n";
    for (int i = 0; i < 6000; ++i) {
        // Days run from 1 to 28, and minutes from 10 to 59 so that they need no padding. Even
        // values of i are GBPUSD, which therefore gets odd days and even minutes.
        const int day = 1 + i % 28, minute = 10 + i % 50;
        csv += std::string(i % 2 ? "EURUSD" : "GBPUSD") + ",buy,2024-01-" + (day < 10 ? "0" : "") +
               std::to_string(day) + " 10:" + std::to_string(minute) + ":00,1.1,1\n";
    }
    const auto r = upload("/api/journal/import/csv",
                          {{"mapping", R"({"symbol":"symbol","direction":"direction","entry_time":"entry_time",)"
                                       R"("entry_price":"entry_price","volume":"volume"})"}},
                          csv);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r)["imported_count"], 6000);
    EXPECT_EQ(indexes(), schema);
    const ojson page = parse(app.get("/api/journal/trades?symbol=GBPUSD&limit=2"));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0]["symbol"], "GBPUSD");
    // For even i the day reaches 27 at most and the minute 58. Both meet first at i = 698, where
    // 698 % 28 is 26 and 698 % 50 is 48.
    EXPECT_EQ(page[0]["entry_time"], "2024-01-27T10:58:00+00:00");  // the newest GBPUSD entry
}

// Large imports into a small journal: the one that succeeds and the one refused half way through
// (its last record never ends) each leave the journal in its write-ahead log, with no rollback
// journal beside it, and the refused one leaves the rows of the first exactly as they were.
TEST_F(JournalImportRoutes, LargeImportsLeaveTheWriteAheadLogAndAFailedOneWritesNothing) {
    ASSERT_EQ(app.get("/api/journal/accounts").status, 200);
    const auto journal_mode = [&] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(db_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        std::string mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return mode;
    };
    const auto rows_csv = [](int count, const std::string& tail) {
        std::string csv = "symbol,direction,entry_time,entry_price,volume,notes\n";
        for (int i = 0; i < count; ++i) {
            // The day is one digit behind a fixed 0, so it has to stay within 1 to 9. The tail is
            // added as it is, without a line end, which lets the caller leave the last record
            // open.
            csv += "EURUSD,sell,2024-02-0" + std::to_string(1 + i % 9) + " 10:00:00,1.1,1,nota " + std::to_string(i) +
                   "\n";
        }
        return csv + tail;
    };
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"mapping", R"({"symbol":"symbol","direction":"direction","entry_time":"entry_time",)"
                    R"("entry_price":"entry_price","volume":"volume","notes":"notes"})"}};
    const auto first = upload("/api/journal/import/csv", fields, rows_csv(6000, ""));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(parse(first)["imported_count"], 6000);
    EXPECT_EQ(journal_mode(), "wal");
    // SQLite names its rollback journal after the database with "-journal" added, so this is the
    // file a switch away from write-ahead logging could leave.
    EXPECT_FALSE(fs::exists(db_file().string() + "-journal"));
    // The raw body is kept, so the later comparison covers ids, order and values of the listed
    // trades and not just their number.
    const auto listed = app.get("/api/journal/trades").body;

    // The quote is never closed, so the last field runs to the end of the file. It has 1,048,586
    // characters, ten more than 1 << 20, just enough to pass the limit that the message names.
    const std::string unclosed = "EURUSD,buy,2024-02-01 10:00:00,1.1,1,\"" + std::string((1 << 20) + 10, 'x');
    const auto refused = upload("/api/journal/import/csv", fields, rows_csv(7000, unclosed));
    // The 7000 rows before the open field are valid, so the refusal has to take back what was
    // written of them. It answers 400 because the fault lies in the file.
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(detail_of(refused).find("supera 1 MB"), std::string::npos) << refused.body;
    EXPECT_EQ(journal_mode(), "wal");
    EXPECT_FALSE(fs::exists(db_file().string() + "-journal"));
    EXPECT_EQ(app.get("/api/journal/trades").body, listed);
    // Only the batch of the first import remains; the refused one must not leave an empty batch
    // either.
    EXPECT_EQ(batch_count(), 1u);
}
