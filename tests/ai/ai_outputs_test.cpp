// Structured-output schemas as the wire form the API receives, their readers, and the AI
// settings file.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corvane_backtester/ai/ai_settings.hpp"
#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/structured_outputs.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "process.hpp"

namespace {

using namespace corvane::ai;
using corvane::common::ojson;

TEST(Schemas, TheStrategyAnalysisSchemaIsExactlyItsWireForm) {
    const std::string finding =
        R"({"type":"object","properties":{"title":{"type":"string"},"detail":{"type":"string"}},)"
        R"("required":["title","detail"],"additionalProperties":false})";
    const std::string severity =
        R"({"type":"object","properties":{"title":{"type":"string"},)"
        R"("severity":{"type":"string","enum":["low","medium","high"]},"detail":{"type":"string"}},)"
        R"("required":["title","severity","detail"],"additionalProperties":false})";
    const std::string suggestion =
        R"({"type":"object","properties":{"suggestion":{"type":"string"},"rationale":{"type":"string"}},)"
        R"("required":["suggestion","rationale"],"additionalProperties":false})";
    const auto array = [](const std::string& items) { return R"({"type":"array","items":)" + items + "}"; };
    EXPECT_EQ(strategy_analysis_schema().dump(),
              R"({"type":"object","properties":{"summary":{"type":"string"},"strengths":)" + array(finding) +
                  R"(,"weaknesses":)" + array(finding) + R"(,"overfitting_signals":)" + array(severity) +
                  R"(,"structural_risks":)" + array(severity) + R"(,"robustness_suggestions":)" + array(suggestion) +
                  R"(},"required":["summary","strengths","weaknesses","overfitting_signals","structural_risks",)"
                  R"("robustness_suggestions"],"additionalProperties":false})");
    EXPECT_EQ(natural_language_search_filters_schema()["properties"]["result"]["enum"].dump(),
              R"(["","win","loss","breakeven"])");
    EXPECT_EQ(natural_language_search_filters_schema()["properties"]["direction"]["enum"].dump(),
              R"(["","long","short"])");
    EXPECT_EQ(playbook_clarification_schema()["properties"]["has_ambiguous_rules"].dump(), R"({"type":"boolean"})");
}

// Every object level of every schema forbids other keys and requires all its properties.
void expect_closed(const ojson& schema, const std::string& where) {
    if (schema["type"] == "array") return expect_closed(schema["items"], where + "[]");
    if (schema["type"] != "object") return;
    EXPECT_EQ(schema["additionalProperties"], false) << where;
    ojson names = ojson::array();
    for (const auto& [name, property] : schema["properties"].items()) {
        names.push_back(name);
        expect_closed(property, where + "." + name);
    }
    EXPECT_EQ(schema["required"], names) << where;
}

TEST(Schemas, EveryLevelIsClosedAndFullyRequired) {
    for (const ojson* s : {&strategy_analysis_schema(), &journal_analysis_schema(), &weekly_review_narrative_schema(),
                           &natural_language_search_schema(), &playbook_clarification_schema()}) {
        expect_closed(*s, "");
    }
}

std::string reader_error(const std::function<void()>& read) {
    try {
        read();
    } catch (const StructuredOutputError& error) {
        return error.what();
    }
    return "";
}

TEST(Readers, AMissingOrMistypedFieldIsRefusedWithItsPathAndEnumsAreTrusted) {
    EXPECT_EQ(reader_error([] { StrategyAnalysis::from_dict(ojson::object()); }),
              "La respuesta de la IA no trae el campo obligatorio 'summary'.");
    const ojson answer = ojson::parse(R"({"summary":"s","strengths":[{"title":"t","detail":"d"}],"weaknesses":[],
        "overfitting_signals":[{"title":"t","severity":"altísima","detail":"d"}],"structural_risks":[],
        "robustness_suggestions":[{"suggestion":"x","rationale":"y"}],"extra":1})");
    const StrategyAnalysis analysis = StrategyAnalysis::from_dict(answer);
    EXPECT_EQ(analysis.overfitting_signals[0].severity, "altísima");
    EXPECT_FALSE(analysis.to_dict().contains("extra"));
    EXPECT_EQ(StrategyAnalysis::from_dict(analysis.to_dict()).to_dict(), analysis.to_dict());

    ojson broken = answer;
    broken["strengths"][0].erase("detail");
    EXPECT_EQ(reader_error([&] { StrategyAnalysis::from_dict(broken); }),
              "La respuesta de la IA no trae el campo obligatorio 'strengths[0].detail'.");
    broken = answer;
    broken["robustness_suggestions"] = "ninguna";
    EXPECT_EQ(reader_error([&] { StrategyAnalysis::from_dict(broken); }),
              "La respuesta de la IA trae un valor de tipo inválido en 'robustness_suggestions'.");
    EXPECT_EQ(reader_error([] { JournalAnalysis::from_dict(ojson::array()); }),
              "La respuesta de la IA trae un valor de tipo inválido en 'respuesta'.");
}

TEST(Readers, ModelTextsAreBoundedAtASizeAReportCanUse) {
    const auto strategy = [](const std::string& summary, std::size_t strengths, const std::string& detail) {
        ojson a = ojson::parse(R"({"weaknesses":[],"overfitting_signals":[],"structural_risks":[],
            "robustness_suggestions":[]})");
        a["summary"] = summary;
        a["strengths"] = ojson::array();
        for (std::size_t i = 0; i < strengths; ++i) a["strengths"].push_back(ojson{{"title", "t"}, {"detail", detail}});
        return a;
    };
    const std::string note = " … [texto recortado: superaba los 6000 caracteres]";
    const std::string long_summary(20u << 20, 'x');  // the 20 MB summary
    const std::string accented = std::string(5999, 'a') + "ñé";

    // Text fields: at the limit unchanged, beyond it cut on a code point with the note.
    EXPECT_EQ(StrategyAnalysis::from_dict(strategy(std::string(6000, 's'), 1, "d")).summary, std::string(6000, 's'));
    EXPECT_EQ(StrategyAnalysis::from_dict(strategy(accented, 1, "d")).summary, std::string(5999, 'a') + "ñ" + note);
    EXPECT_EQ(StrategyAnalysis::from_dict(strategy("s", 1, std::string(9000, 'd'))).strengths[0].detail,
              std::string(6000, 'd') + note);

    // An answer with more items or more text in all than a real one holds is refused.
    EXPECT_EQ(reader_error([&] { StrategyAnalysis::from_dict(strategy(long_summary, 1, "d")); }),
              "La respuesta de la IA es demasiado larga: supera los 60000 caracteres de texto.");
    EXPECT_EQ(reader_error([&] { StrategyAnalysis::from_dict(strategy("s", 11, std::string(5999, 'd'))); }),
              "La respuesta de la IA es demasiado larga: supera los 60000 caracteres de texto.");
    EXPECT_EQ(reader_error([&] { StrategyAnalysis::from_dict(strategy("s", 51, "")); }),
              "La respuesta de la IA trae demasiados elementos en 'strengths' (más de 50).");
    EXPECT_EQ(StrategyAnalysis::from_dict(strategy("s", 50, "")).strengths.size(), 50u);

    ojson journal = ojson::parse(R"({"recurring_errors":[],"risk_inconsistency":[],"biases":[],"recommendations":[]})");
    journal["summary"] = std::string(7000, 'j');
    journal["biases"].push_back(ojson{{"title", "t"}, {"evidence", std::string(6500, 'e')}, {"detail", "d"}});
    const JournalAnalysis read = JournalAnalysis::from_dict(journal);
    EXPECT_EQ(read.summary, std::string(6000, 'j') + note);
    EXPECT_EQ(read.biases[0].evidence, std::string(6000, 'e') + note);
}

TEST(Readers, TheThreeDefaultingCases) {
    const auto search = NaturalLanguageSearchResult::from_dict(
        ojson::parse(R"({"filters":{"symbol":"EURUSD","result":"loss"},"explanation":"e"})"));
    EXPECT_EQ(search.filters.tag, "");
    EXPECT_EQ(search.filters.to_query_filters().dump(), R"({"symbol":"EURUSD","result":"loss"})");
    EXPECT_EQ(reader_error([] { NaturalLanguageSearchResult::from_dict(ojson::parse(R"({"filters":{}})")); }),
              "La respuesta de la IA no trae el campo obligatorio 'explanation'.");

    const auto clarification =
        PlaybookClarificationResult::from_dict(ojson::parse(R"({"has_ambiguous_rules":false,"summary":"ok"})"));
    EXPECT_TRUE(clarification.questions.empty());
    const auto asked = PlaybookClarificationResult::from_dict(
        ojson::parse(R"({"has_ambiguous_rules":true,"questions":[{"rule_text":"r","question":"q"}],"summary":"s"})"));
    ASSERT_EQ(asked.questions.size(), 1u);
    EXPECT_TRUE(asked.questions[0].suggested_options.empty());
}

TEST(Settings, TheFileGivesDefaultsForWhatItLacksOrCannotSay) {
    corvane::testing::TempDir dir;
    const auto write = [&](const std::string& text) {
        corvane::common::write_file_atomic(dir.path() / "settings.json", text);
    };
    struct Case {
        std::string text;
        std::string deep, cheap;
        std::int64_t budget;
    };
    const Case cases[] = {
        {R"({"cheap_model": "claude-sonnet-4-6"})", "claude-opus-4-8", "claude-sonnet-4-6", 200000},
        {R"([1, 2])", "claude-opus-4-8", "claude-haiku-4-5", 200000},
        {R"({"deep_model": "x",)", "claude-opus-4-8", "claude-haiku-4-5", 200000},
        {R"({"deep_model": "x", "session_budget_tokens": "12 "})", "x", "claude-haiku-4-5", 12},
        {R"({"deep_model": "x", "session_budget_tokens": "doce"})", "claude-opus-4-8", "claude-haiku-4-5", 200000},
        {R"({"session_budget_tokens": 0, "otro": 1})", "claude-opus-4-8", "claude-haiku-4-5", 0},
    };
    EXPECT_EQ(load_config(dir.path()).to_dict(), AIConfig{}.to_dict());
    for (const Case& c : cases) {
        write(c.text);
        const AIConfig config = load_config(dir.path());
        EXPECT_EQ(config.deep_model, c.deep) << c.text;
        EXPECT_EQ(config.cheap_model, c.cheap) << c.text;
        EXPECT_EQ(config.session_budget_tokens, c.budget) << c.text;
    }
    AIConfig mine;
    mine.deep_model = "modelo-ñ";
    const auto path = save_config(mine, dir.path() / "nueva");
    EXPECT_EQ(corvane::common::read_file(path),
              "{\n  \"deep_model\": \"modelo-\\u00f1\",\n  \"cheap_model\": \"claude-haiku-4-5\",\n"
              "  \"session_budget_tokens\": 200000\n}");
    EXPECT_EQ(load_config(dir.path() / "nueva").deep_model, "modelo-ñ");
    EXPECT_EQ(available_models_json()[4].dump(),
              R"({"id":"claude-haiku-4-5","label":"Claude Haiku 4.5","tier":"cheap"})");
}

TEST(Settings, ReadersAlwaysSeeOneWholeSettingsObjectWhileItIsReplaced) {
    SharedAIConfig shared(AIConfig{});
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const auto config = shared.get();
            // Written in pairs: a reader must never see one half of a change.
            if ((config->deep_model == "a") != (config->cheap_model == "a")) ++torn;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        AIConfig next;
        next.deep_model = next.cheap_model = i % 2 == 0 ? "a" : "b";
        shared.set(next);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
