// The insight engine over hand-built trade lists: thresholds, texts, order and counterfactuals,
// and its settings file.
#include <gtest/gtest.h>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/insights.hpp"
#include "journal_fixture.hpp"

using namespace corvane;
using common::ojson;
using journal::TradeRecord;

namespace {

// Closed trades one hour apart from 2024-03-04 (a Monday) 09:00, each exited after 10 minutes,
// with a stop loss, so that no execution pattern fires unless a test asks for it.
TradeRecord insight_trade(int index, double r, double pnl) {
    // Each index step adds 24 hours, so trades 0, 1, 2 enter at 09:00 UTC on successive days. They
    // all share one hour of day, which leaves the hour dimension with no second group to compare
    // against unless a test shifts entry_time.
    TradeRecord t = corvane::testing::sample_trade(
        "acc", common::from_civil({2024, 3, 4, 9, 0, 0, 0}) + index * common::kMicrosPerHour * 24);
    // Starting at 100 keeps the ids at three digits, so text order matches index order. Calling
    // with the same index twice gives the same id, and callers that check ids overwrite it.
    t.id = "t" + std::to_string(100 + index);
    t.exit_time = t.entry_time + 10 * common::kMicrosPerMinute;
    t.exit_price = 1.2;
    t.stop_loss_at_open = 1.09;
    t.r_multiple = r;
    t.pnl_account_currency = pnl;
    return t;
}

// Keeps the engine's order, so comparing the result with a literal list checks both which insights
// fired and how they were sorted.
std::vector<std::string> ids_of(const std::vector<journal::Insight>& insights) {
    std::vector<std::string> out;
    for (const auto& i : insights) out.push_back(i.id);
    return out;
}

// The returned pointer refers to an element of the caller's vector, so that vector must outlive
// it. Tests that read through the pointer first store the result in a named variable; a temporary
// is fine when the pointer is merely compared with nullptr.
const journal::Insight* find_insight(const std::vector<journal::Insight>& insights, const std::string& id) {
    for (const auto& i : insights) {
        if (i.id == id) return &i;
    }
    return nullptr;
}

}  // namespace

// The twenty-trade floor belongs to build_insights_report, which returns an empty list and a null
// counterfactual below it. generate_insights has no such floor: the tests below get insights from
// as few as six trades.
TEST(JournalInsights, ConfidenceLabelsAndTheTwentyTradeFloor) {
    // The counts sit on both sides of the steps at 20 and 50, and exactly on the one at 100, so an
    // off-by-one in a lower bound shows up here.
    for (const auto& [n, label] : std::vector<std::pair<long long, std::string>>{
             {19, "preliminar"}, {20, "potencial"}, {49, "potencial"}, {50, "moderado"}, {100, "alto"}}) {
        EXPECT_EQ(journal::confidence_label(n), label) << n;
    }
    std::vector<TradeRecord> trades;
    for (int i = 0; i < 19; ++i) trades.push_back(insight_trade(i, 1.0, 10.0));
    trades.push_back(corvane::testing::sample_trade("acc", 0));  // open: not counted
    const ojson below = journal::build_insights_report(trades);
    // The vector holds 20 records but 19 are considered, because the open one is dropped before
    // the floor is applied. Comparing the dumped text also fixes the key order of the report.
    EXPECT_EQ(common::dump_compact(below),
              R"({"insights": [], "counterfactual": null, "total_trades_considered": 19, "min_trades_required": 20})");
    trades.push_back(insight_trade(19, 1.0, 10.0));
    const ojson at = journal::build_insights_report(trades);
    EXPECT_EQ(at["total_trades_considered"], 20);
    ASSERT_TRUE(at["counterfactual"].is_object());
    // Twenty trades of 1.0R each sum to 20.0R.
    EXPECT_EQ(at["counterfactual"]["real_net_r"], 20.0);
}

// Edges compare the average R of a group with that of all other trades, and both sides need enough
// trades. The expected texts are user-facing Spanish strings, so any rewording in the engine has
// to be repeated here.
TEST(JournalInsights, StrategyEdgesBySymbolDirectionAndHour) {
    std::vector<TradeRecord> trades;
    for (int i = 0; i < 5; ++i) trades.push_back(insight_trade(i, 1.0, 10.0));
    for (int i = 5; i < 11; ++i) {
        trades.push_back(insight_trade(i, -0.2, -2.0));
        trades.back().symbol = "GBPUSD";
    }
    auto insights = journal::generate_insights(trades);
    // The list is exact: all eleven trades share direction and entry hour, so those dimensions
    // must yield nothing. GBPUSD with six trades is expected ahead of EURUSD with five.
    ASSERT_EQ(ids_of(insights), (std::vector<std::string>{"edge:symbol:GBPUSD", "edge:symbol:EURUSD"}));
    const journal::Insight& eur = insights[1];
    EXPECT_EQ(eur.title, "El símbolo 'EURUSD' es una de tus ventajas");
    EXPECT_EQ(eur.description,
              "Tus operaciones con el símbolo 'EURUSD' promedian +1.00R por operación, frente a -0.20R del resto "
              "(+1.20R de diferencia). Muestra: 5 operaciones, 100% ganadoras.");
    EXPECT_EQ(eur.kind, "edge_symbol");
    EXPECT_EQ(eur.confidence, "preliminar");
    // The difference is 1.0 - (-0.2) = 1.2. The filters object repeats the dimension and group as
    // a key and value that select the same trades.
    EXPECT_EQ(common::dump_compact(eur.to_json()["evidence"]),
              R"({"dimension": "symbol", "group": "EURUSD", "group_avg_r": 1.0, "rest_avg_r": -0.2, "delta_r": 1.2, )"
              R"("win_rate": 1.0, "filters": {"symbol": "EURUSD"}})");
    EXPECT_EQ(insights[0].title, "El símbolo 'GBPUSD' es un posible punto débil");

    // Four EURUSD trades: below the group size, and the GBPUSD rest is too small too.
    trades.erase(trades.begin());
    EXPECT_TRUE(journal::generate_insights(trades).empty());

    // Six longs at +0.5R, five shorts at -0.5R; the shorts all entered at 09:xx, the longs at 14:00.
    std::vector<TradeRecord> sides;
    // Entry moves from 09:00 to 14:00 while every exit stays at 09:10, so an hour group of 9 that
    // holds just the shorts can come from entry_time alone.
    for (int i = 0; i < 6; ++i) {
        sides.push_back(insight_trade(i, 0.5, 5.0));
        sides.back().entry_time += 5 * common::kMicrosPerHour;
    }
    for (int i = 6; i < 11; ++i) {
        sides.push_back(insight_trade(i, -0.5, -5.0));
        sides.back().direction = "short";
    }
    const auto by_side = journal::generate_insights(sides);
    const auto* longs = find_insight(by_side, "edge:direction:long");
    const auto* shorts = find_insight(by_side, "edge:direction:short");
    const auto* nine = find_insight(by_side, "edge:hour_utc:9");
    // Stops the test before the dereferences below if any of the three edges is absent.
    ASSERT_TRUE(longs && shorts && nine);
    EXPECT_EQ(longs->title, "Tus compras son una de tus ventajas");
    EXPECT_EQ(shorts->title, "Tus ventas son un posible punto débil");
    EXPECT_EQ(nine->title, "El horario '09:00 UTC' es un posible punto débil");
    // The evidence keeps the raw hour as unpadded text, matching the id suffix, while the title
    // formats it as 09:00 UTC.
    EXPECT_EQ(nine->evidence["group"], "9");
}

TEST(JournalInsights, ExecutionPatternsFireAtTheirThresholds) {
    std::vector<TradeRecord> trades;
    for (int i = 0; i < 6; ++i) trades.push_back(insight_trade(i, 0.1, 1.0));
    // One trade in six without a stop must stay silent; the second reset below brings it to two in
    // six, which fires.
    trades[0].stop_loss_at_open.reset();
    EXPECT_EQ(find_insight(journal::generate_insights(trades), "exec:no_stop_loss"), nullptr);
    trades[1].stop_loss_at_open.reset();
    // Two winners whose MFE reached 1.5 times their P&L.
    for (int i : {2, 3}) {
        // 150 / 100 is exactly 1.5, so the ratio test has to include its limit. With 100 of P&L
        // worth 1.0R, the peak was worth 1.5R, so each trade left 0.5R behind and the two together
        // give the expected impact of 1.0R.
        trades[i].pnl_account_currency = 100.0;
        trades[i].mfe_account_currency = 150.0;
        trades[i].r_multiple = 1.0;
    }
    const auto insights = journal::generate_insights(trades);
    const auto* no_sl = find_insight(insights, "exec:no_stop_loss");
    ASSERT_NE(no_sl, nullptr);
    EXPECT_EQ(no_sl->description,
              "2 de tus 6 operaciones (33%) se abrieron sin un Stop Loss registrado. Es la señal más grave de gestión "
              "de riesgo y también baja tu calidad de ejecución.");
    // 2 / 6 is rounded to three decimals in the evidence, while the description shows it as a
    // whole percentage.
    EXPECT_EQ(no_sl->evidence["rate"], 0.333);
    const auto* cut = find_insight(insights, "exec:cut_winners_early");
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->description,
              "2 de tus últimas 6 operaciones ganadoras (33%) se cerraron mucho antes de su máximo favorable (el "
              "precio llegó a ir a tu favor al menos 1.5 veces lo que finalmente ganaste). Impacto estimado: +1.0R "
              "respecto del máximo alcanzado.");
    EXPECT_EQ(cut->evidence["estimated_impact_r"], 1.0);
    EXPECT_EQ(cut->suggested_actions, (std::vector<std::string>{"ver_operaciones", "practicar"}));

    // Sizes 1, 1, 1, 1, 4, 4 spread far enough; three trades outside the plan against followed ones.
    for (int i : {4, 5}) trades[i].volume = 4.0;
    // The three off-plan trades average (0.1 + 0.1 + 1.0) / 3 = 0.4R against 1.0R for the single
    // followed one. Trades 4 and 5 are given no answer and belong to neither side.
    for (int i : {0, 1, 2}) trades[i].followed_plan = "no";
    trades[3].followed_plan = "yes";
    // The new result goes into its own vector, so no_sl and cut keep pointing into the earlier
    // one.
    const auto more = journal::generate_insights(trades);
    const auto* risk = find_insight(more, "exec:risk_inconsistency");
    ASSERT_NE(risk, nullptr);
    EXPECT_EQ(risk->sample_size, 6);
    ASSERT_NE(find_insight(more, "exec:plan_deviation"), nullptr);
    // Execution insights by size: risk (6) before the pairs of two, plan deviation (3) between.
    EXPECT_EQ(more.front().id, "exec:risk_inconsistency");
    EXPECT_EQ(more[1].id, "exec:plan_deviation");
}

// Behaviour insights look at a loss and the trade that follows it. Four such pairs are too few and
// five are enough, so the same builder is run with both counts.
TEST(JournalInsights, BehaviourNeedsEnoughLossPairsAndComesFirst) {
    // Losers (volume 1), each followed 5 minutes after its exit by a larger trade.
    auto build = [](int loss_pairs) {
        std::vector<TradeRecord> trades;
        // Each round takes 12 h 35 min: loser 00:00-00:10, larger trade 00:15-00:25, calm trade
        // 06:25-06:35, and the next loser at 12:35. The rounds never overlap, and the records are
        // appended in time order.
        common::UtcMicros t = common::from_civil({2024, 3, 4, 0, 0, 0, 0});
        for (int i = 0; i < loss_pairs; ++i) {
            TradeRecord loser = insight_trade(0, -1.0, -10.0);
            // All three records start from index 0 and would share one id, so each gets its own
            // prefix and round number. The trade_ids check below relies on these names.
            loser.id = "l" + std::to_string(i);
            loser.entry_time = t;
            loser.exit_time = t + 10 * common::kMicrosPerMinute;
            TradeRecord next = insight_trade(0, 0.5, 5.0);
            next.id = "n" + std::to_string(i);
            // Five minutes after the loss is well inside the fifteen-minute window, and the volume
            // of 2.0 set below exceeds the loser's 1.0. Both conditions are needed for the
            // extra-trades insight.
            next.entry_time = *loser.exit_time + 5 * common::kMicrosPerMinute;
            next.exit_time = next.entry_time + 10 * common::kMicrosPerMinute;
            next.volume = 2.0;
            // A winner six hours later keeps the usual pause long.
            TradeRecord calm = insight_trade(0, 0.25, 2.5);
            calm.id = "w" + std::to_string(i);
            calm.entry_time = *next.exit_time + 6 * common::kMicrosPerHour;
            calm.exit_time = calm.entry_time + 10 * common::kMicrosPerMinute;
            // Another six-hour pause leads into the next loser, so the gaps after winners are all
            // 360 minutes and outnumber the short ones.
            t = *calm.exit_time + 6 * common::kMicrosPerHour;
            trades.push_back(loser);
            trades.push_back(next);
            trades.push_back(calm);
        }
        return trades;
    };
    const auto four = journal::generate_insights(build(4));
    for (const auto& i : four) EXPECT_NE(i.category, "behavior") << i.id;

    const auto five = journal::generate_insights(build(5));
    const auto* extra = find_insight(five, "behavior:extra_trades_after_loss");
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(extra->description,
              "5 de tus 5 operaciones que siguieron a una pérdida se abrieron dentro de los 15 minutos y con mayor "
              "volumen que la operación perdedora. Esas operaciones promedian +0.50R, frente a -0.08R del resto.");
    EXPECT_EQ(extra->trade_ids, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
    const auto* risk_up = find_insight(five, "behavior:post_loss_risk_increase");
    ASSERT_NE(risk_up, nullptr);
    EXPECT_EQ(risk_up->evidence["pct_increase"], 50.0);  // 2.0 against a mean of 4/3
    const auto* faster = find_insight(five, "behavior:reduced_time_between_trades");
    ASSERT_NE(faster, nullptr);
    EXPECT_EQ(faster->evidence["median_gap_minutes_post_loss"], 5.0);
    // Five rounds give 14 gaps: five of 5 minutes and nine of 360, so the overall median is 360
    // although the post-loss median is 5.
    EXPECT_EQ(faster->evidence["median_gap_minutes_overall"], 360.0);
    // Frequency is the ratio of the medians: 360 / 5 = 72 times as often, which is an increase of
    // (72 - 1) * 100 = 7100 percent.
    EXPECT_EQ(faster->evidence["frequency_increase_pct"], 7100.0);
    // Categories come behaviour, execution, strategy.
    std::vector<std::string> categories;
    // Collapses runs of the same category. A category that came back later would be listed again
    // and break the sorted check below.
    for (const auto& i : five) {
        if (categories.empty() || categories.back() != i.category) categories.push_back(i.category);
    }
    EXPECT_EQ(categories.front(), "behavior");
    EXPECT_TRUE(std::is_sorted(categories.begin(), categories.end(), [](const std::string& a, const std::string& b) {
        auto rank = [](const std::string& c) { return c == "behavior" ? 0 : c == "execution" ? 1 : 2; };
        return rank(a) < rank(b);
    }));

    // Overlapping trades (each entered before the previous exit) form no pair at all.
    auto overlapping = build(5);
    // Each pass reads the exit already rewritten for the previous trade, so the chain runs
    // 00:00-00:10, 00:09-00:19, 00:18-00:28 and so on. Every entry is one minute before the
    // previous exit, which makes the gap negative.
    for (std::size_t i = 1; i < overlapping.size(); ++i) {
        overlapping[i].entry_time = *overlapping[i - 1].exit_time - common::kMicrosPerMinute;
        overlapping[i].exit_time = overlapping[i].entry_time + 10 * common::kMicrosPerMinute;
    }
    for (const auto& i : journal::generate_insights(overlapping)) EXPECT_NE(i.category, "behavior") << i.id;
}

TEST(JournalInsights, CounterfactualScenarios) {
    std::vector<TradeRecord> none;
    none.push_back(insight_trade(0, 0.0, 1.0));
    // Without an R multiple there is nothing to sum, so the real net is null rather than zero. The
    // scenarios still report 0.0, but their deltas are null because there is no real figure to
    // subtract.
    none.back().r_multiple.reset();
    const ojson empty = journal::counterfactual_analysis(none);
    EXPECT_TRUE(empty["real_net_r"].is_null());
    for (const auto& s : empty["scenarios"]) {
        EXPECT_EQ(s["net_r"], 0.0);
        EXPECT_TRUE(s["delta_r"].is_null());
    }

    std::vector<TradeRecord> trades;
    trades.push_back(insight_trade(0, 2.0, 20.0));
    trades.back().execution_score = 80.0;  // exactly A+
    trades.push_back(insight_trade(0, -1.0, -10.0));
    // The trade before this one is a winner, so the overtrading scenario does not depend on a
    // preceding loss. A gap of exactly 15 minutes must still count as inside the window.
    trades.back().entry_time = *trades[0].exit_time + 15 * common::kMicrosPerMinute;  // at the window's edge
    trades.back().exit_time = trades.back().entry_time + common::kMicrosPerMinute;
    trades.back().followed_plan = "no";
    // Just under the 80.0 held by the first trade, so the A+ scenario must keep one and drop the
    // other.
    trades.back().execution_score = 79.9;
    trades.push_back(insight_trade(2, 0.5, 5.0));  // unanswered: stays in the plan scenario
    // The open trade still counts: counterfactual_analysis considers three trades and includes its
    // 0.5R. Dropping open trades is done by the report, so direct callers have to filter them if
    // they want closed trades alone.
    trades.back().exit_time.reset();
    const ojson cf = journal::counterfactual_analysis(trades);
    // The real net is 2.0 - 1.0 + 0.5 = 1.5. Removing the second trade gives 2.5 in the first two
    // scenarios; the A+ one keeps the first trade alone, as the third has no score, for 2.0. The
    // literals need the x delimiter because the A+ label contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    EXPECT_EQ(
        common::dump_compact(cf),
        R"x({"real_net_r": 1.5, "trades_considered": 3, "scenarios": [)x"
        R"x({"key": "no_plan_deviation", "label": "Sin operaciones fuera del plan", "net_r": 2.5, "delta_r": 1.0, )x"
        R"x("trades_excluded": 1, "trades_considered": 2}, )x"
        R"x({"key": "no_overtrading", "label": "Sin sobreoperación", "net_r": 2.5, "delta_r": 1.0, )x"
        R"x("trades_excluded": 1, "trades_considered": 2}, )x"
        R"x({"key": "only_a_plus_setups", "label": "Solo setups A+ (calidad de ejecución alta)", "net_r": 2.0, )x"
        R"x("delta_r": 0.5, "trades_excluded": 2, "trades_considered": 1}], )x"
        R"x("disclaimer": "Este análisis es contrafactual y no representa resultados que necesariamente habrían )x"
        R"x(ocurrido."})x");
}

TEST(JournalInsights, SettingsFileIsWrittenWholeAndReadStrictly) {
    corvane::testing::TempDir dir;
    const auto root = dir.path() / "nested" / "journal";
    // With no file present, loading yields the defaults instead of throwing. Comparing through
    // to_json covers every field that is serialised.
    EXPECT_EQ(journal::load_insight_config(root).to_json(), journal::InsightConfig{}.to_json());
    journal::InsightConfig c;
    c.min_group_size = 7;
    c.post_loss_window_minutes = 30.0;
    // Nothing here creates the nested directories, so saving has to do it.
    journal::save_insight_config(root, c);
    const std::string text = common::read_file(root / "insights_config.json");
    // The leading newline and two spaces pin the indented layout, and the next check pins that a
    // whole-valued double keeps its decimal part.
    EXPECT_NE(text.find("\n  \"min_group_size\": 7,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"post_loss_window_minutes\": 30.0"), std::string::npos) << text;
    EXPECT_EQ(journal::load_insight_config(root).min_group_size, 7);
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(root)) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1u);  // no temporary sibling left behind

    corvane::testing::write_text(root / "insights_config.json", R"({"min_group_size": 3})");
    // A file may hold a subset of the keys: the one given is used, and those left out fall back to
    // defaults, such as 100 for threshold_moderate.
    EXPECT_EQ(journal::load_insight_config(root).min_group_size, 3);
    EXPECT_EQ(journal::load_insight_config(root).threshold_moderate, 100);
    // An unknown key, JSON cut off before its closing brace, and a fraction in an integer field
    // must all raise the same error type instead of falling back to defaults.
    for (const char* bad :
         {R"({"min_group_size": 3, "extra": 1})", R"({"min_group_size": 3)", R"({"min_group_size": 2.5})"}) {
        corvane::testing::write_text(root / "insights_config.json", bad);
        EXPECT_THROW(journal::load_insight_config(root), journal::JournalValueError) << bad;
    }
}
