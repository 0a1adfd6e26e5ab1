// Records' JSON forms, trade ingestion (R multiples, session labels, engine trades) and the
// execution score with its settings file.
#include <gtest/gtest.h>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/execution_score.hpp"
#include "corvane_backtester/journal/ingestion.hpp"
#include "error_of.hpp"
#include "journal_fixture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using common::ojson;
using corvane::testing::error_of;
using corvane::testing::sample_trade;
using corvane::testing::TempDir;
using journal::TradeRecord;

namespace {

// A moment on 5 March 2024 in UTC; the microsecond argument is there for the timestamp format
// check.
common::UtcMicros at(int hour, int minute = 0, int second = 0, int micro = 0) {
    return common::from_civil({2024, 3, 5, hour, minute, second, micro});
}

// A catalogue with one symbol, so any other name is unknown to it. Its figures agree with each
// other: a move of 0.002 on one lot is 200 ticks at 1.0 each, and also 0.002 * 100000 = 200 USD.
// The R multiples below rest on that 200.
config::SymbolCatalog catalog() {
    const ojson eurusd = {{"digits", 5},
                          {"pip_size", 0.0001},
                          {"tick_size", 1e-05},
                          {"tick_value", 1.0},
                          {"contract_size", 100000},
                          {"base_currency", "EUR"},
                          {"quote_currency", "USD"}};
    return config::SymbolCatalog({config::SymbolSpec("EURUSD", eurusd)});
}

}  // namespace

TEST(JournalRecords, TradeJsonKeysDurationAndInstants) {
    TradeRecord t = sample_trade("acc", at(10, 0, 0, 500));
    t.exit_time = at(9, 30);  // before the entry: a negative duration
    const ojson j = journal::to_dict(t);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 41u);
    EXPECT_EQ(keys.front(), "id");
    // Duration is computed, not stored, and sits between the tags and the two timestamps that
    // close the form.
    EXPECT_EQ(keys[38], "duration_minutes");
    EXPECT_EQ(keys.back(), "updated_at");
    // Microseconds are written as six digits when there are some and left out when they are zero,
    // as the exit time shows.
    EXPECT_EQ(j["entry_time"], "2024-03-05T10:00:00.000500+00:00");
    EXPECT_EQ(j["exit_time"], "2024-03-05T09:30:00+00:00");
    EXPECT_FALSE(t.is_closed());  // exit time without exit price
    // Thirty minutes plus 500 microseconds, which is 0.0005 / 60 = 0.00000833 of a minute. The
    // sign is kept and nothing is clamped to zero.
    EXPECT_NEAR(j["duration_minutes"].get<double>(), -30.0000083333, 1e-9);
    t.exit_time.reset();
    EXPECT_TRUE(journal::to_dict(t)["duration_minutes"].is_null());
}

// The answers' key order is part of their form: every record's dictionary, key by key.
TEST(JournalRecords, EveryRecordsJsonKeysComeInTheirDocumentedOrder) {
    // Joins the keys with single spaces in iteration order, so one string comparison catches a
    // missing, an added or a moved key.
    auto keys_of = [](const ojson& o) {
        std::string keys;
        for (auto it = o.begin(); it != o.end(); ++it) keys += (keys.empty() ? "" : " ") + it.key();
        return keys;
    };
    struct Case {
        const char* record;
        ojson dict;
        const char* keys;
    };
    // Nearly all records are default-constructed, which also shows that a field without a value
    // still gets its key. Adding a field to a record means extending its list here at the same
    // position.
    const std::vector<Case> cases = {
        {"account", journal::to_dict(journal::Account{}), "id name currency broker is_default created_at kind"},
        {"playbook", journal::to_dict(journal::Playbook{}),
         "id name description market session timeframe context_rules entry_rules stop_loss_rule take_profit_rule "
         "management_rule invalidations risk_pct checklist status created_at updated_at"},
        {"trade", journal::to_dict(sample_trade("acc", at(10))),
         "id account_id source source_session_id source_run_id source_position_id import_batch_id symbol direction "
         "entry_time exit_time entry_price exit_price volume stop_loss_at_open take_profit_at_open stop_loss_final "
         "sl_moved commission swap pnl_account_currency pnl_gross_account_currency pnl_percent r_multiple mae_price "
         "mfe_price mae_account_currency mfe_account_currency close_reason session_label setup playbook_id "
         "followed_plan execution_rating execution_score execution_score_breakdown notes tags duration_minutes "
         "created_at updated_at"},
        {"plan", journal::to_dict(journal::TradePlan{}),
         "id trade_id planned_entry planned_sl planned_tp planned_risk_pct planned_rr rules checklist created_at"},
        {"screenshot", journal::to_dict(journal::TradeScreenshot{}),
         "id trade_id type file_path annotations created_at"},
        {"missed trade", journal::to_dict(journal::MissedTrade{}),
         "id account_id instrument setup playbook_id occurred_at screenshot_path reason hypothetical_result_r "
         "created_at"},
        {"weekly review", journal::to_dict(journal::WeeklyReview{}),
         "id account_id week_start week_end trades_count result_r execution_score compliance_pct strength weakness "
         "objective ai_narrative created_at"},
        {"goal", journal::to_dict(journal::Goal{}),
         "id account_id category description target progress start_date end_date status source_insight_id "
         "created_at updated_at"},
        {"hypothesis", journal::to_dict(journal::Hypothesis{}),
         "id description source account_id source_insight_id playbook_id journal_evidence backtest_run_id "
         "backtest_metrics conclusion status created_at updated_at"},
        {"practice session", journal::to_dict(journal::PracticeSession{}),
         "id account_id scenario_trade_ids scenario_count insight_kind symbol correct_count score status created_at "
         "completed_at"},
        {"import batch", journal::to_dict(journal::ImportBatch{}),
         "id source_type file_name imported_count skipped_count error_count errors created_at"},
        {"habit rule", journal::to_dict(journal::HabitRule{}),
         "id name kind value active measurable created_at updated_at"},
        {"check-in", journal::to_dict(journal::DailyCheckin{}),
         "day sleep_hours mood news_checked has_plan manual_rules note created_at updated_at"},
    };
    for (const auto& c : cases) EXPECT_EQ(keys_of(c.dict), c.keys) << c.record;
}

TEST(JournalIngestion, RMultipleTable) {
    const auto table = catalog();
    struct Case {
        const char* what;
        std::string symbol;
        std::optional<double> sl;
        double volume;
        std::optional<double> pnl;
        std::string currency;
        std::optional<double> expected;
    };
    // The risk is the distance from the 1.1 entry to the stop, times volume, in account currency,
    // and R is the result over that risk. First row: 0.002 on one lot is 200 USD, 300 / 200 = 1.5.
    // Loss row: two lots risk 400, -200 / 400 = -0.5. Distance has no sign, so a stop above the
    // entry gives the same R. A stop at the entry or a zero volume makes the risk zero, and there
    // is no R to give.
    const std::vector<Case> cases = {
        {"20 pips on a USD account", "EURUSD", 1.098, 1.0, 300.0, "USD", 1.5},
        {"short trade with a gain stays positive", "EURUSD", 1.102, 1.0, 300.0, "USD", 1.5},
        {"loss", "EURUSD", 1.098, 2.0, -200.0, "USD", -0.5},
        {"EUR account needs a price", "EURUSD", 1.098, 1.0, 300.0, "EUR", std::nullopt},
        {"no stop", "EURUSD", std::nullopt, 1.0, 300.0, "USD", std::nullopt},
        {"no result", "EURUSD", 1.098, 1.0, std::nullopt, "USD", std::nullopt},
        {"stop at the open price", "EURUSD", 1.1, 1.0, 300.0, "USD", std::nullopt},
        {"zero volume", "EURUSD", 1.098, 0.0, 300.0, "USD", std::nullopt},
        {"unknown symbol", "XXXYYY", 1.098, 1.0, 300.0, "USD", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = journal::compute_r_multiple(c.symbol, 1.1, c.sl, c.volume, c.pnl, c.currency, &table);
        // Must stop the test on a mismatch, because the next lines dereference both optionals.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.what;
        if (r) {
            EXPECT_NEAR(*r, *c.expected, 1e-9) << c.what;
        }
    }
}

TEST(JournalIngestion, SessionLabelsByUtcHour) {
    // The checks sit on the edges of the ranges: a label holds up to the last second before the
    // hour, and the new one starts exactly on it, at 7 and at 21.
    EXPECT_EQ(journal::session_label_for(at(6, 59, 59)), "Asia");
    EXPECT_EQ(journal::session_label_for(at(7)), "Londres");
    EXPECT_EQ(journal::session_label_for(at(20, 59)), "Nueva York");
    EXPECT_EQ(journal::session_label_for(at(21)), "Fuera de sesión");
    // 23:30 at three hours behind UTC is 02:30 UTC on the next day. The label follows the UTC
    // hour; read as local time, 23 would fall outside the sessions.
    EXPECT_EQ(journal::session_label_for(
                  *common::parse_iso_instant("2024-03-05T23:30:00-03:00", common::OffsetRule::require)),
              "Asia");
}

TEST(JournalIngestion, EngineTradesBecomeRecords) {
    const auto table = catalog();
    engine::ClosedTrade ct;
    // This id links the trade to its entry in the notes map below; the two must be equal for the
    // tags and the plan answer to reach the record.
    ct.position_id = "P0123456789ab";
    ct.symbol = "EURUSD";
    ct.side = engine::OrderSide::sell;
    ct.volume = 1.0;
    ct.open_price = 1.1;
    ct.close_price = 1.102;
    ct.open_time = at(9);
    ct.close_time = at(10);
    ct.pnl_account_currency = -200.0;
    ct.pnl_gross_account_currency = -196.5;
    ct.close_reason = engine::CloseReason::stop_loss;
    // The close price equals the stop, so the trade loses exactly the risk it took and its R
    // multiple should be -1.
    ct.stop_loss_at_open = 1.102;
    journal::ReplayTradeNotes notes;
    notes["P0123456789ab"] = journal::ReplayTradeNote{"", {"t1"}, std::string(""), std::string("no")};
    // The last argument is a pointer to the catalogue, which supplies the figures for the R
    // multiple; the symbol has to be in it.
    const auto records = journal::from_session_trades({ct}, "acc", "USD", "abcdef123456", &notes, std::nullopt, &table);
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.source, "replay");
    // Engine terms are translated on the way in: a sell becomes "short" and the stop_loss reason
    // becomes "sl_hit".
    EXPECT_EQ(r.direction, "short");
    EXPECT_EQ(r.close_reason, "sl_hit");
    EXPECT_EQ(r.notes, std::nullopt);
    EXPECT_EQ(r.playbook_id, std::nullopt);
    EXPECT_EQ(r.followed_plan, "no");
    EXPECT_EQ(r.tags, std::vector<std::string>{"t1"});
    EXPECT_EQ(r.source_session_id, "abcdef123456");
    EXPECT_EQ(r.pnl_gross_account_currency, -196.5);
    // R uses the net result: -200 / 200 = -1. The gross -196.5 would give -0.9825.
    EXPECT_NEAR(*r.r_multiple, -1.0, 1e-9);
    EXPECT_TRUE(r.is_closed());

    // The same engine trade takes the backtest route: the id now goes into the run field, and the
    // session field stays unset, so a record names one origin only.
    const auto bt = journal::from_backtest_trades({ct}, "acc", "USD", "0123456789ab", std::string("batch"), &table);
    EXPECT_EQ(bt[0].source, "backtest");
    EXPECT_EQ(bt[0].source_run_id, "0123456789ab");
    EXPECT_EQ(bt[0].source_session_id, std::nullopt);
    EXPECT_EQ(bt[0].import_batch_id, "batch");

    // The row has no exit or position id. An R multiple still comes out, since it needs only the
    // entry, stop, volume and P&L: 300 / 200 = 1.5.
    journal::NormalizedTradeImportRow row;
    row.symbol = "EURUSD";
    row.direction = "long";
    row.entry_time = at(9);
    row.entry_price = 1.1;
    row.volume = 1.0;
    row.stop_loss = 1.098;
    row.pnl = 300.0;
    const auto imported = journal::from_normalized_row(row, "acc", "USD", std::string("b"), &table);
    EXPECT_EQ(imported.source, "import_csv");
    EXPECT_EQ(imported.source_position_id, std::nullopt);
    EXPECT_EQ(imported.stop_loss_at_open, 1.098);
    EXPECT_NEAR(*imported.r_multiple, 1.5, 1e-9);
}

TEST(JournalExecutionScore, WorkedExamples) {
    // Makes a plan whose first `checked` items of `total` are ticked. With 4 and 4 discipline is
    // 100, with 1 and 3 it is 33.3. An empty checklist scores 65, the same as no plan at all.
    auto plan_with = [](int checked, int total) {
        journal::TradePlan p;
        for (int i = 0; i < total; ++i) p.checklist.push_back(ojson{{"checked", i < checked}});
        return p;
    };
    struct Case {
        const char* what;
        TradeRecord trade;
        std::optional<journal::TradePlan> plan;
        std::vector<double> breakdown;
        double score;
    };
    TradeRecord undocumented = sample_trade("a", at(9));
    undocumented.stop_loss_at_open = 1.09;
    TradeRecord no_stop = sample_trade("a", at(9));
    // The variants are built by copying, so each inherits what was set before the copy: sl keeps
    // the "yes" answer from tp, and cut has no stop because it starts from no_stop. Changing an
    // earlier record shifts the later ones.
    TradeRecord tp = undocumented;
    tp.execution_rating = 5;
    tp.close_reason = "tp_hit";
    tp.followed_plan = "yes";
    TradeRecord sl = tp;
    // The entry part is 20 points per rating step, so 4 gives 80 and 5 gives 100. A missing rating
    // scores 60, and values above 5 are capped at 5.
    sl.execution_rating = 4;
    sl.close_reason = "sl_hit";
    TradeRecord cut = no_stop;
    cut.execution_rating = 2;
    cut.close_reason = "manual_close";
    cut.pnl_account_currency = 100.0;
    // The trade was once 300 ahead and was closed by hand at 100, three times the gain kept, which
    // lowers the exit part to 45.
    cut.mfe_account_currency = 300.0;
    cut.followed_plan = "no";
    TradeRecord third = undocumented;
    TradeRecord rating7 = undocumented;
    rating7.execution_rating = 7;
    TradeRecord moved_stop_out = undocumented;
    // Moving the stop takes the risk part from 90 down to 40, and the stop_out reason takes the
    // exit part from 65 to 40.
    moved_stop_out.sl_moved = true;
    moved_stop_out.close_reason = "stop_out";
    TradeRecord edge = undocumented;
    edge.close_reason = "manual_close";
    edge.pnl_account_currency = 100.0;
    // The limit for an early cut is 1.5 * 100 = 150. Staying a cent below it keeps the exit part
    // at 85.
    edge.mfe_account_currency = 149.99;
    // Each score is the weighted sum of the five parts with weights 0.2, 0.25, 0.2, 0.2 and 0.15,
    // rounded to one decimal. First row: 13 + 22.5 + 12 + 13 + 10.5 = 71. One of three ticked:
    // 6.66 + 22.5 + 12 + 13 + 10.5 = 64.66, shown as 64.7.
    const std::vector<Case> cases = {
        {"nothing documented, stop kept", undocumented, std::nullopt, {65, 90, 60, 65, 70}, 71.0},
        {"nothing documented, no stop", no_stop, plan_with(0, 0), {65, 10, 60, 65, 70}, 51.0},
        {"all ticked, tp", tp, plan_with(4, 4), {100, 90, 100, 100, 100}, 97.5},
        {"all ticked, sl", sl, plan_with(4, 4), {100, 90, 80, 85, 100}, 90.5},
        {"winner cut early", cut, plan_with(0, 4), {0, 10, 40, 45, 0}, 19.5},
        {"one of three ticked", third, plan_with(1, 3), {33.3, 90, 60, 65, 70}, 64.7},
        {"rating 7 counts as 5", rating7, std::nullopt, {65, 90, 100, 65, 70}, 79.0},
        {"stop moved then stopped out", moved_stop_out, std::nullopt, {65, 40, 60, 40, 70}, 53.5},
        {"MFE just under 1.5 times the gain", edge, std::nullopt, {65, 90, 60, 85, 70}, 75.0},
    };
    for (const auto& c : cases) {
        const auto r = journal::compute_execution_score(c.trade, c.plan);
        const ojson expected = {{"disciplina", c.breakdown[0]},
                                {"riesgo", c.breakdown[1]},
                                {"entrada", c.breakdown[2]},
                                {"salida", c.breakdown[3]},
                                {"cumplimiento", c.breakdown[4]}};
        // Comparing the dumped text also checks the key order and that the parts are
        // floating-point numbers, since 65.0 and 65 print differently.
        EXPECT_EQ(r.breakdown.dump(), expected.dump()) << c.what;
        EXPECT_DOUBLE_EQ(r.score, c.score) << c.what;
    }
}

TEST(JournalExecutionScore, WeightsAndTheirFile) {
    EXPECT_NO_THROW(journal::ExecutionScoreConfig(0.2, 0.2, 0.2, 0.2, 0.2));
    // The constructor itself refuses weights that don't add up to 1. The message prints the sum
    // with all its digits, so binary rounding shows in it.
    EXPECT_EQ(error_of<journal::JournalValueError>([] { journal::ExecutionScoreConfig(0.3, 0.25, 0.2, 0.2, 0.15); }),
              "los pesos del Execution Score deben sumar 1.0 (suman 1.0999999999999999)");

    TempDir tmp;
    // The directory isn't created here: loading has to cope without it, and saving has to make it.
    const fs::path root = tmp.path() / "journal";
    EXPECT_DOUBLE_EQ(journal::load_execution_score_config(root).risk_weight(), 0.25);  // no file: defaults
    journal::save_execution_score_config(root, journal::ExecutionScoreConfig(0.1, 0.3, 0.2, 0.2, 0.2));
    const std::string text = common::read_file(root / "execution_score_config.json");
    // Exact text: keys in constructor order, two spaces of indent and no newline at the end.
    EXPECT_EQ(text,
              "{\n  \"discipline_weight\": 0.1,\n  \"risk_weight\": 0.3,\n  \"entry_weight\": 0.2,\n"
              "  \"exit_weight\": 0.2,\n  \"compliance_weight\": 0.2\n}");
    EXPECT_DOUBLE_EQ(journal::load_execution_score_config(root).risk_weight(), 0.3);
    // Written through a sibling and a rename: no temporary file stays behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
    // The count is taken right after a save, so a leftover temporary file would make it 2.
    EXPECT_EQ(entries, 1u);

    // Valid JSON, but with one of the five weights and a key that saving never writes. It is
    // refused instead of being read in part.
    corvane::testing::write_text(root / "execution_score_config.json", "{\"risk_weight\": 0.25, \"extra\": 1}");
    EXPECT_THROW(journal::load_execution_score_config(root), journal::JournalValueError);
    // The closing brace is missing, so parsing itself fails. Callers still get the journal's own
    // error type and need to catch only that one.
    corvane::testing::write_text(root / "execution_score_config.json", "{\"risk_weight\": 0.2");
    EXPECT_THROW(journal::load_execution_score_config(root), journal::JournalValueError);
}
