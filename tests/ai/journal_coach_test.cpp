// The journal coach's contexts (which trades are sampled, how they are numbered, labelled and
// rounded, what stays bounded) and its three calls through the client against the loopback
// stand-in (model, output limit, schema and user text of each).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/ai/analyses.hpp"
#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/journal_coach.hpp"
#include "corvane_backtester/common/json.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"

namespace {

using namespace corvane::ai;
using corvane::common::ojson;
using corvane::testing::ClaudeStandIn;

// A serialised journal trade entered `hour` hours after 2025-03-15 14:30 UTC, closed 30 minutes
// later when it has a result.
ojson journal_trade(double hour, std::optional<double> pnl, double mae = 0.0) {
    const auto entry = corvane::common::from_civil({2025, 3, 15, 14, 30, 0, 0}) +
                       static_cast<std::int64_t>(hour * corvane::common::kMicrosPerHour);
    ojson t;
    t["id"] = "t" + std::to_string(hour);
    t["symbol"] = "EURUSD";
    t["direction"] = "long";
    t["entry_time"] = corvane::common::iso_utc(entry);
    t["exit_time"] = pnl ? ojson(corvane::common::iso_utc(entry + 30 * corvane::common::kMicrosPerMinute)) : ojson();
    t["pnl_account_currency"] = pnl ? ojson(*pnl) : ojson();
    t["r_multiple"] = nullptr;
    t["mae_account_currency"] = mae;
    t["close_reason"] = pnl ? ojson("tp_hit") : ojson();
    t["setup"] = "breakout";
    t["execution_score"] = 72.5;
    return t;
}

// Newest entry first, as the store lists them.
ojson store_order(std::vector<ojson> trades) {
    ojson out = ojson::array();
    for (auto it = trades.rbegin(); it != trades.rend(); ++it) out.push_back(*it);
    return out;
}

std::vector<std::pair<long long, std::string>> numbers_and_tags(const ojson& picks) {
    std::vector<std::pair<long long, std::string>> out;
    for (const ojson& p : picks) out.emplace_back(p["trade_number"].get<long long>(), p["tag"].get<std::string>());
    return out;
}

TEST(JournalCoachContexts, SignificantTradesAreChosenByResultThenAdverseExcursionAndNumberedAmongClosedTrades) {
    struct Case {
        const char* name;
        std::vector<ojson> trades;  // in time order
        std::size_t n;
        std::vector<std::pair<long long, std::string>> expected;
    };
    const std::vector<double> pnl = {5, -3, 12, -8, 1, 7, -1, 0.5, -20, 3, 9, -2};
    const std::vector<double> mae = {10, 50, 5, 40, -30, 2, -25, 60, 70, 1, 3, 20};
    std::vector<ojson> twelve;
    for (std::size_t i = 0; i < pnl.size(); ++i) {
        twelve.push_back(journal_trade(static_cast<double>(i), pnl[i], mae[i]));
        // Open trades between them are never sampled and take no number.
        if (i == 5) twelve.push_back(journal_trade(5.5, std::nullopt, 500));
    }
    const std::vector<Case> cases = {
        {"two closed trades are both best",
         {journal_trade(0, -4.0), journal_trade(1, 9.0), journal_trade(2, {})},
         10,
         {{1, "best"}, {2, "best"}}},
        {"twelve closed trades give 3 best, 3 worst, 4 outliers in time order",
         twelve,
         10,
         {{2, "worst"},
          {3, "best"},
          {4, "worst"},
          {5, "outlier_mae"},
          {6, "best"},
          {7, "outlier_mae"},
          {8, "outlier_mae"},
          {9, "worst"},
          {11, "best"},
          {12, "outlier_mae"}}},
        {"the weekly sample of eight: 2 best, 2 worst, 4 outliers",
         twelve,
         8,
         {{2, "outlier_mae"},
          {3, "best"},
          {4, "worst"},
          {5, "outlier_mae"},
          {7, "outlier_mae"},
          {8, "outlier_mae"},
          {9, "worst"},
          {11, "best"}}},
        {"no closed trade, no sample", {journal_trade(0, {}), journal_trade(1, {})}, 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ojson picks = journal_significant_trades(store_order(c.trades), c.n);
        EXPECT_EQ(numbers_and_tags(picks), c.expected);
    }
}

TEST(JournalCoachContexts, ATradeSummaryKeepsStoredTextsRoundsHalfToEvenAndLabelsWhatIsMissing) {
    ojson first = journal_trade(0, 0.125);
    first["r_multiple"] = 1.23456;
    ojson second = journal_trade(1, 2.675);
    second["direction"] = nullptr;
    ojson third = journal_trade(2, -1.0);
    third["entry_time"] = "no es una fecha";
    third["symbol"] = nullptr;
    ojson no_times = journal_trade(3, -2.0);
    no_times.erase("entry_time");
    no_times["exit_time"] = nullptr;
    const ojson picks = journal_significant_trades(store_order({first, second, third, no_times}), 10);
    ASSERT_EQ(picks.size(), 4u);
    // A trade with neither time counts as the earliest.
    EXPECT_EQ(picks[0]["label"], "#1 EURUSD LONG ?");
    EXPECT_EQ(picks[1].dump(),
              R"({"trade_number":2,"label":"#2 EURUSD LONG 15/03 14:30","symbol":"EURUSD","direction":"long",)"
              R"("entry_time":"2025-03-15T14:30:00+00:00","exit_time":"2025-03-15T15:00:00+00:00",)"
              R"("pnl_account_currency":0.12,"r_multiple":1.235,"execution_score":72.5,"close_reason":"tp_hit",)"
              R"("setup":"breakout","tag":"best"})");
    EXPECT_EQ(picks[2]["label"], "#3 EURUSD  15/03 15:30");
    EXPECT_EQ(picks[2]["direction"], "?");
    EXPECT_EQ(picks[2]["pnl_account_currency"].dump(), "2.67");
    // Unreadable entry text: ordered by its exit, labelled "?", its symbol "?".
    EXPECT_EQ(picks[3]["label"], "#4 ? LONG ?");
    EXPECT_EQ(picks[3]["symbol"], "?");
    EXPECT_EQ(picks[3]["entry_time"], "no es una fecha");
}

TEST(JournalCoachContexts, TheCoachContextIsBoundedOrderedAndTheSameForTheSameJournal) {
    std::vector<ojson> trades;
    for (int i = 0; i < 40; ++i) trades.push_back(journal_trade(i, (i % 3 == 0 ? -1.0 : 1.0) * (i + 1), i));
    ojson report;
    report["insights"] = ojson::array();
    for (int i = 0; i < 15; ++i) report["insights"].push_back(ojson{{"id", "i" + std::to_string(i)}});
    report["counterfactual"] = ojson{{"real_net_r", 3.5}};
    JournalCoachInput input;
    input.account_id = "acc";
    input.account_name = "Cuenta ñ";
    input.trades = store_order(trades);
    input.performance = ojson{{"total_trades", 40}};
    input.execution_score = 71.2;
    input.insight_report = report;
    input.playbook_rows = ojson::array(
        {ojson{{"id", "p1"}, {"name", "Ruptura"}, {"profit_factor", 1.4}}, ojson{{"id", "p2"},
                                                                                 {"name", "Rango"},
                                                                                 {"status", "estable"},
                                                                                 {"trades", 7},
                                                                                 {"profit_factor", nullptr},
                                                                                 {"win_rate", 0.5}}});
    const ojson ctx = build_journal_coach_context(input);

    std::vector<std::string> keys;
    for (const auto& [key, value] : ctx.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "account_name", "period_label", "performance",
                                              "execution_score", "execution_score_breakdown", "insights",
                                              "counterfactual", "playbooks", "significant_trades"}));
    EXPECT_EQ(ctx["period_label"], "toda la cuenta");
    EXPECT_EQ(ctx["insights"].size(), 10u);
    EXPECT_EQ(ctx["insights"].back()["id"], "i9");
    EXPECT_EQ(ctx["counterfactual"]["real_net_r"], 3.5);
    EXPECT_EQ(ctx["significant_trades"].size(), 10u);
    EXPECT_EQ(ctx["playbooks"].dump(),
              R"([{"id":"p1","name":"Ruptura","status":"validando","trades":0,"profit_factor":1.4,"win_rate":null},)"
              R"({"id":"p2","name":"Rango","status":"estable","trades":7,"profit_factor":null,"win_rate":0.5}])");

    // Without an insight report there is no counterfactual and no insight.
    JournalCoachInput bare = input;
    bare.insight_report = nullptr;
    EXPECT_TRUE(build_journal_coach_context(bare)["counterfactual"].is_null());
    EXPECT_TRUE(build_journal_coach_context(bare)["insights"].empty());

    const std::string system = build_chat_system_context(ctx);
    EXPECT_EQ(system, build_chat_system_context(build_journal_coach_context(input)));
    EXPECT_TRUE(system.starts_with("Eres el AI Coach del Trading Journal de Corvane"));
    const std::string fence =
        "\n\nContexto JSON comprimido sobre el que debes responder preguntas de seguimiento del "
        "usuario:\n\n```json\n" +
        context_text(ctx) + "\n```";
    EXPECT_TRUE(system.ends_with(fence));
    EXPECT_NE(system.find("\"account_name\": \"Cuenta ñ\""), std::string::npos);
    // The two rule blocks stand in this order just before the closing instruction.
    const std::string prompt = journal_coach_system_prompt();
    EXPECT_TRUE(prompt.ends_with(std::string(STATISTICAL_SAFETY_RULES) + "\n\n" + std::string(PLAIN_LANGUAGE_RULE) +
                                 "\n\nResponde en español, de forma conversacional y breve, sin repetir todo el "
                                 "contexto."));
    EXPECT_TRUE(weekly_review_system_prompt().ends_with(std::string(STATISTICAL_SAFETY_RULES) + "\n\n" +
                                                        std::string(PLAIN_LANGUAGE_RULE) + "\n\nResponde en español."));
    EXPECT_TRUE(STATISTICAL_SAFETY_RULES.starts_with("Reglas de seguridad estadística (obligatorias):"));
}

TEST(JournalCoachContexts, TheWeeklyContextSamplesEightOfTheWeeksTrades) {
    std::vector<ojson> trades;
    for (int i = 0; i < 20; ++i) trades.push_back(journal_trade(i, i - 10.0, i));
    WeeklyReviewInput input;
    input.account_name = "Default";
    input.week_start = "2025-03-10";
    input.week_end = "2025-03-16";
    input.current = ojson{{"trades_count", 20}};
    input.week_trades = store_order(trades);
    input.top_insight = ojson{{"id", "x"}};
    const ojson ctx = build_weekly_review_context(input);
    EXPECT_TRUE(context_text(ctx).starts_with(
        R"({"account_name": "Default", "week_start": "2025-03-10", "week_end": "2025-03-16", "current": )"));
    EXPECT_TRUE(ctx["previous"].is_null());
    EXPECT_TRUE(ctx["deltas"].is_null());
    EXPECT_EQ(ctx["significant_trades"].size(), 8u);
    EXPECT_EQ(ctx["top_insight"]["id"], "x");
}

struct JournalCoachCalls : ::testing::Test {
    ClaudeStandIn api;
    corvane::testing::ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    AIClient client{std::make_shared<SessionBudget>(1000000), [] { return std::optional<std::string>("sk-ant-x"); }};
    AIConfig config;

    ojson last_body() const { return ojson::parse(api.requests().back().body); }
};

TEST_F(JournalCoachCalls, EachCallUsesItsModelLimitSchemaAndUserText) {
    config.deep_model = "modelo-profundo";
    config.cheap_model = "modelo-barato";

    api.answer_with(200, ClaudeStandIn::text_message(R"({"filters":{"symbol":"XAUUSD","tag":"fomo"},)"
                                                     R"("explanation":"Oro con la etiqueta fomo."})"));
    const NaturalLanguageSearchResult search =
        translate_natural_language_query("oro con fomo", {"EURUSD", "XAUUSD"}, client, config);
    EXPECT_EQ(search.filters.to_query_filters().dump(), R"({"symbol":"XAUUSD","tag":"fomo"})");
    ojson body = last_body();
    EXPECT_EQ(body["model"], "modelo-barato");
    EXPECT_EQ(body["max_tokens"], 800);
    EXPECT_EQ(body["output_config"]["format"]["schema"], natural_language_search_schema());
    EXPECT_EQ(body["system"], search_translation_system_prompt());
    EXPECT_EQ(body["messages"][0]["content"],
              "Símbolos disponibles: EURUSD, XAUUSD\n\nConsulta del usuario:\noro con fomo");
    EXPECT_EQ(search_translation_user_text("q", {}),
              "Símbolos disponibles: (ninguno importado)\n\nConsulta del usuario:\nq");

    api.answer_with(200, ClaudeStandIn::text_message(R"({"strength_title":"A","strength_detail":"B",)"
                                                     R"("weakness_title":"C","weakness_detail":"D",)"
                                                     R"("objective":"E","narrative":"F"})"));
    const ojson context = {{"account_name", "Default"}};
    EXPECT_EQ(generate_weekly_review_narrative(context, client, config).narrative, "F");
    body = last_body();
    EXPECT_EQ(body["model"], "modelo-profundo");
    EXPECT_EQ(body["max_tokens"], 2000);
    EXPECT_EQ(body["output_config"]["format"]["schema"], weekly_review_narrative_schema());
    EXPECT_EQ(body["messages"][0]["content"],
              "Genera la revisión semanal para este contexto.\n\n```json\n{\"account_name\": \"Default\"}\n```");

    api.answer_with(200, ClaudeStandIn::text_message(R"({"has_ambiguous_rules":false,"summary":"Todo objetivo."})"));
    const PlaybookClarificationResult clarified = clarify_playbook_rules(ojson{{"name", "Ruptura"}}, client, config);
    EXPECT_TRUE(clarified.questions.empty());
    body = last_body();
    EXPECT_EQ(body["model"], "modelo-profundo");
    EXPECT_EQ(body["max_tokens"], 1500);
    EXPECT_EQ(body["output_config"]["format"]["schema"], playbook_clarification_schema());
    EXPECT_EQ(body["messages"][0]["content"], "Playbook a revisar:\n\n```json\n{\"name\": \"Ruptura\"}\n```");

    // The AI errors reach the caller unchanged.
    api.answer_with(429, ClaudeStandIn::error_object("rate_limit_error", "slow down"));
    EXPECT_THROW(translate_natural_language_query("x", {}, client, config), AIRateLimitError);
}

}  // namespace
