// Playbook status, practice scenarios and their score, the lab thesis, and the comparison of a
// hypothesis's journal evidence with a backtest's metrics.
#include <gtest/gtest.h>

#include "corvane_backtester/journal/hypotheses.hpp"
#include "corvane_backtester/journal/practice.hpp"
#include "journal_fixture.hpp"

using namespace corvane;
using common::ojson;
using corvane::testing::sample_trade;
using journal::TradeRecord;

namespace {

// Minutes run on from midnight of 5 March 2024 and n may pass 59, so minute(100) is 01:40.
common::UtcMicros minute(int n) { return common::from_civil({2024, 3, 5, 0, 0, 0, 0}) + n * common::kMicrosPerMinute; }

// `earlier` trades of R a, then `recent` trades of R b, entered one minute apart but handed over
// newest first, as the store lists them.
std::vector<TradeRecord> r_trades(int earlier, double a, int recent, double b) {
    // The index sets both the entry minute and the R. With (40, 0.5, 40, -0.2), minutes 0 to 39
    // carry 0.5 and minutes 40 to 79 carry -0.2; after the reverse, the first element is minute
    // 79.
    std::vector<TradeRecord> out;
    for (int i = 0; i < earlier + recent; ++i) {
        TradeRecord t = sample_trade("acc", minute(i));
        t.r_multiple = i < earlier ? a : b;
        out.push_back(t);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

// Fewer than 20 trades with R give "validando". From there the status is "estable" unless the mean
// R of the recent window is negative and also lies at least 0.15 below that of the trades before
// it, which gives "deterioro". Each case sits on or near one of these limits.
TEST(JournalPlaybookStatus, ThresholdsWindowAndMargin) {
    struct Case {
        const char* what;
        std::vector<TradeRecord> trades;
        const char* status;
    };
    // There are 24 trades here but only 19 with an R, so a count of all trades would pass the
    // limit of 20 and give another status.
    std::vector<TradeRecord> unrated = r_trades(19, 1.0, 0, 0.0);
    for (int i = 0; i < 5; ++i) unrated.push_back(sample_trade("acc", minute(100 + i)));  // no R: not counted
    // The recent window is the newest 40 by entry time, whatever the order given.
    std::vector<TradeRecord> late_losses = r_trades(60, 0.5, 40, -0.2);
    // Moves the 30 newest losses to the end of the list. The first 40 elements are then 10 trades
    // at -0.2 and 30 at 0.5, a mean of +0.325, so code that trusted the given order would see no
    // negative window. Sorted by entry time, the newest 40 are all at -0.2 and the 60 before them
    // at 0.5.
    std::rotate(late_losses.begin(), late_losses.begin() + 30, late_losses.end());
    // Both conditions are tried apart: a fall of 0.1 into a negative mean is too small, and a fall
    // of 0.4 that ends at +0.1 is not negative. A fall of exactly 0.15 already counts.
    const std::vector<Case> cases = {
        {"19 trades with R", r_trades(19, -1.0, 0, 0.0), "validando"},
        {"19 with R and 5 without", unrated, "validando"},
        {"20 all losing", r_trades(20, -1.0, 0, 0.0), "estable"},
        {"79 all losing", r_trades(40, -1.0, 39, -1.0), "estable"},
        {"+0.5 then -0.2", r_trades(40, 0.5, 40, -0.2), "deterioro"},
        {"-0.1 then -0.2: fall of 0.1 only", r_trades(40, -0.1, 40, -0.2), "estable"},
        {"0.0 then -0.15: exactly the margin", r_trades(40, 0.0, 40, -0.15), "deterioro"},
        {"+0.5 then +0.1: worse but not negative", r_trades(40, 0.5, 40, 0.1), "estable"},
        {"unordered input, 60 then 40", late_losses, "deterioro"},
    };
    for (const auto& c : cases) EXPECT_EQ(journal::compute_playbook_status(c.trades), c.status) << c.what;
}

TEST(JournalPractice, ScenariosAreRecentClosedMatchingAndNotExcluded) {
    std::vector<TradeRecord> trades;
    // The minute decides the session as well as the times: entries before minute 50 are "Asia",
    // the rest "Londres". A closed trade ends five minutes after its entry, and an open one gets
    // no exit time, which is what keeps it out of the scenarios.
    auto add = [&](int at, const char* symbol, bool closed, const char* setup = nullptr) {
        TradeRecord t = sample_trade("acc", minute(at));
        t.symbol = symbol;
        if (closed) t.exit_time = minute(at + 5);
        if (setup) t.setup = setup;
        t.session_label = at < 50 ? "Asia" : "Londres";
        trades.push_back(t);
        return t.id;
    };
    // Added out of time order on purpose, so the order of the results can only come from the entry
    // times.
    const auto old_eur = add(10, "EURUSD", true, "breakout");
    const auto excluded = add(60, "EURUSD", true, "breakout");
    const auto open_eur = add(70, "EURUSD", false, "breakout");
    const auto new_eur = add(40, "EURUSD", true);
    const auto gbp = add(80, "GBPUSD", true, "breakout");
    const auto newest_eur = add(55, "EURUSD", true, "pullback");

    auto ids = [](const std::vector<TradeRecord>& got) {
        std::vector<std::string> out;
        for (const auto& t : got) out.push_back(t.id);
        return out;
    };
    // The closed EURUSD trades were entered at minutes 10, 40, 55 and 60. Excluding the one at 60
    // leaves 55, 40 and 10, newest first.
    journal::ScenarioFilters filters;
    filters.symbol = "EURUSD";
    filters.exclude_ids = {excluded};
    EXPECT_EQ(ids(journal::find_practice_scenarios(trades, filters)),
              (std::vector<std::string>{newest_eur, new_eur, old_eur}));
    // The limit is applied after sorting, so the oldest match, at minute 10, is the one dropped.
    EXPECT_EQ(ids(journal::find_practice_scenarios(trades, filters, 2)),
              (std::vector<std::string>{newest_eur, new_eur}));
    // A limit of zero asks for no scenarios; it does not mean unlimited.
    EXPECT_TRUE(journal::find_practice_scenarios(trades, filters, 0).empty());

    // Both filters must match. The trade at minute 10 has the setup but falls in "Asia", and the
    // one at 70 matches both but is still open. The trade at minute 60 comes back here because
    // these filters carry no excluded ids.
    journal::ScenarioFilters setup_and_session;
    setup_and_session.setup = "breakout";
    setup_and_session.session_label = "Londres";
    EXPECT_EQ(ids(journal::find_practice_scenarios(trades, setup_and_session)),
              (std::vector<std::string>{gbp, excluded}));
    // No filter: simply the most recent closed trades; the open one never comes back.
    const auto all = ids(journal::find_practice_scenarios(trades, {}, 50));
    EXPECT_EQ(all, (std::vector<std::string>{gbp, excluded, newest_eur, new_eur, old_eur}));
    EXPECT_EQ(std::count(all.begin(), all.end(), open_eur), 0);
}

TEST(JournalPractice, ScoreIsHeldWithinTheScenarios) {
    struct Case {
        long long correct;
        long long scenarios;
        std::optional<double> score;
    };
    // The score is a percentage rounded to one decimal, so 2 of 3 gives 66.7. More correct answers
    // than scenarios stop at 100 and a negative count stops at 0. With zero or fewer scenarios
    // there is nothing to divide by and the result is no score, not 0.
    const Case cases[] = {{17, 20, 85.0}, {2, 3, 66.7}, {25, 20, 100.0},      {7, 5, 100.0},
                          {-3, 4, 0.0},   {1, 8, 12.5}, {3, 0, std::nullopt}, {0, -1, std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(journal::compute_practice_score(c.correct, c.scenarios), c.score) << c.correct << "/" << c.scenarios;
    }
}

TEST(JournalThesis, SentencesFromWhatThePlaybookStates) {
    // An empty name and a missing one give the same placeholder.
    EXPECT_EQ(journal::build_thesis_from_playbook(ojson{{"name", ""}}), "Estrategia 'sin nombre'.");
    EXPECT_EQ(journal::build_thesis_from_playbook(ojson::object()), "Estrategia 'sin nombre'.");

    // An empty text, a null and an empty list each count as not stated, so session, take profit
    // and invalidations leave no sentence. The whole number 1 checks that the risk is still
    // written with a decimal, as 1.0%.
    const ojson full = {{"name", "ORB Londres"},
                        {"description", "Ruptura del rango inicial."},
                        {"market", "EURUSD"},
                        {"session", ""},
                        {"timeframe", "M15"},
                        {"context_rules", ojson::array({"tendencia H4 alcista"})},
                        {"entry_rules", ojson::array({"ruptura del máximo", "volumen creciente"})},
                        {"stop_loss_rule", "bajo el rango"},
                        {"take_profit_rule", nullptr},
                        {"management_rule", "BE a 1R"},
                        {"invalidations", ojson::array()},
                        {"risk_pct", 1}};
    EXPECT_EQ(journal::build_thesis_from_playbook(full),
              "Estrategia 'ORB Londres'. Ruptura del rango inicial. Mercado: EURUSD. Timeframe principal: M15. "
              "Contexto: tendencia H4 alcista. Condiciones de entrada: ruptura del máximo; volumen creciente. "
              "Stop Loss: bajo el rango. Gestión: BE a 1R. Riesgo por operación: 1.0% del equity.");

    // Zero is a stated risk and keeps its sentence; only the null set further down removes it.
    ojson risky = {{"name", "X"}, {"invalidations", ojson::array({"noticias"})}, {"risk_pct", 0.0}};
    EXPECT_EQ(journal::build_thesis_from_playbook(risky),
              "Estrategia 'X'. No operar cuando: noticias. Riesgo por operación: 0.0% del equity.");
    risky["risk_pct"] = 0.75;
    // Clarifications close the thesis, each written as "- question -> answer" and separated by a
    // space, in the order given.
    EXPECT_EQ(journal::build_thesis_from_playbook(
                  risky, {{"¿Qué es volumen creciente?", "3 velas al alza"}, {"¿Y el rango?", "la primera hora"}}),
              "Estrategia 'X'. No operar cuando: noticias. Riesgo por operación: 0.75% del equity. "
              "Aclaraciones sobre reglas ambiguas: - ¿Qué es volumen creciente? -> 3 velas al alza "
              "- ¿Y el rango? -> la primera hora");
    risky["risk_pct"] = nullptr;
    EXPECT_EQ(journal::build_thesis_from_playbook(risky), "Estrategia 'X'. No operar cuando: noticias.");
}

// The steps run in order and the first that cannot be met ends the comparison as "testing" with no
// agreement: some journal trades, then enough backtest trades, then a clear direction on both
// sides. Only after these do the signs decide between "validated" and "not_confirmed".
TEST(JournalHypotheses, ComparisonStepsAndTexts) {
    struct Case {
        const char* what;
        ojson evidence;
        ojson metrics;
        const char* status;
        ojson agreement;
        std::string conclusion;
    };
    const ojson null = nullptr;
    // Agreement is about sign, not profit, so two losing sides are "validated". The journal's
    // direction comes from avg_r, and from its expectancy only when avg_r is null or absent: a
    // null avg_r with 15.2 counts as positive, while an avg_r of 0.0 stays without direction even
    // beside an expectancy of 5.0. A backtest of 19 trades is too short and one of 20 is enough.
    const std::vector<Case> cases = {
        {"no evidence",
         ojson::object(),
         {{"total_trades", 150}, {"expectancy", 2.0}},
         "testing",
         null,
         "Todavía no hay operaciones reales del Journal para esta hipótesis, así que no se puede comparar."},
        {"closed_trades wins over total_trades",
         {{"total_trades", 9}, {"closed_trades", 0}, {"avg_r", 0.4}},
         {{"total_trades", 150}, {"expectancy", 2.0}},
         "testing",
         null,
         "Todavía no hay operaciones reales del Journal para esta hipótesis, así que no se puede comparar."},
        {"short backtest",
         {{"closed_trades", 12}, {"avg_r", 0.4}},
         {{"total_trades", 19}, {"expectancy", 2.0}},
         "testing",
         null,
         "El backtest solo acumula 19 operaciones (mínimo 20 para una comparación fiable). Amplía el rango de fechas "
         "del backtest."},
        {"both negative",
         {{"closed_trades", 12}, {"avg_r", -0.25}},
         {{"total_trades", 150}, {"expectancy", -3.1}},
         "validated",
         true,
         "El patrón aparece tanto en las operaciones reales como en la prueba histórica (Journal: 12 operaciones, "
         "Backtest: 150 operaciones)."},
        {"money decides without avg_r",
         {{"total_trades", 30}, {"avg_r", nullptr}, {"expectancy", 15.2}},
         {{"total_trades", 20}, {"expectancy", -2}},
         "not_confirmed",
         false,
         "El patrón que muestran tus operaciones reales no se replica en la prueba histórica sobre un rango más amplio "
         "de datos (Journal: 30 operaciones, Backtest: 20 operaciones)."},
        {"avg_r zero is no direction",
         {{"closed_trades", 12}, {"avg_r", 0.0}, {"expectancy", 5.0}},
         {{"total_trades", 150}, {"expectancy", 2.0}},
         "testing",
         null,
         "Los datos disponibles no alcanzan para determinar una dirección clara en uno de los dos lados todavía."},
        {"flat backtest",
         {{"closed_trades", 12}, {"avg_r", 0.3}},
         {{"total_trades", 150}, {"expectancy", 0}},
         "testing",
         null,
         "Los datos disponibles no alcanzan para determinar una dirección clara en uno de los dos lados todavía."},
        {"metrics without expectancy",
         {{"closed_trades", 12}, {"avg_r", 0.3}},
         {{"total_trades", 150}},
         "testing",
         null,
         "Los datos disponibles no alcanzan para determinar una dirección clara en uno de los dos lados todavía."},
    };
    for (const auto& c : cases) {
        const ojson got = journal::evaluate_hypothesis(c.evidence, c.metrics);
        // Comparing the key lists fixes their order too, and shows that no other key is added.
        std::vector<std::string> keys;
        for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"suggested_status", "agreement", "conclusion"})) << c.what;
        EXPECT_EQ(got["suggested_status"], c.status) << c.what;
        EXPECT_EQ(got["agreement"], c.agreement) << c.what;
        EXPECT_EQ(got["conclusion"], c.conclusion) << c.what;
    }
    // The least count is a parameter.
    EXPECT_EQ(journal::evaluate_hypothesis({{"closed_trades", 3}, {"avg_r", 1.0}},
                                           {{"total_trades", 5}, {"expectancy", 1.0}}, 5)["suggested_status"],
              "validated");
}
