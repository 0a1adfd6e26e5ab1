// The academy content shipped in learning_content/es, read through the real loaders and walked
// through the real service on a SQLite file: it loads and passes every cross-check, every lesson
// and field mission can be reached in unlocking order and mastered with its own answers, and the
// lessons, modules and courses that the rewards name exist and can be mastered.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/learning/catalog.hpp"
#include "corvane_backtester/learning/service.hpp"
#include "corvane_backtester/learning/store.hpp"
#include "corvane_backtester/learning/toolkit.hpp"
#include "process.hpp"

using namespace corvane;
using common::ojson;
using corvane::testing::TempDir;
using learning::LearningCatalog;
using learning::LearningService;
using learning::LearningStore;
using learning::LearningToolkit;

namespace {

std::set<std::string> mastered_lessons(const ojson& catalog_payload) {
    std::set<std::string> out;
    for (const auto& course : catalog_payload["courses"])
        for (const auto& module : course["modules"])
            for (const auto& lesson : module["lessons"])
                if (lesson["status"] == "mastered") out.insert(lesson["id"].get<std::string>());
    return out;
}

// Masters every lesson by answering each activity with its own answer, taking at each round the
// lessons the payload shows unlocked; a lesson that never unlocks stays unmastered.
void master_every_lesson(const LearningService& service, const LearningCatalog& catalog) {
    for (std::size_t round = 0; round < catalog.lessons().size(); ++round) {
        const ojson payload = service.catalog_payload();
        bool answered = false;
        for (const auto& course : payload["courses"])
            for (const auto& module : course["modules"])
                for (const auto& summary : module["lessons"]) {
                    if (!summary["unlocked"].get<bool>() || summary["status"] == "mastered") continue;
                    const ojson lesson = catalog.lesson(summary["id"].get<std::string>());
                    for (const auto& activity : lesson["activities"]) {
                        const ojson result =
                            service.submit_attempt(activity["id"].get<std::string>(), activity["correct_answer"]);
                        EXPECT_TRUE(result["correct"].get<bool>()) << activity["id"];
                    }
                    answered = true;
                }
        if (!answered) return;
    }
}

TEST(ShippedCoursePath, LoadsAndPassesEveryCrossCheck) {
    const auto catalog = std::make_shared<const LearningCatalog>();
    const auto toolkit = std::make_shared<const LearningToolkit>();
    EXPECT_NO_THROW(toolkit->validate_references(*catalog));
    TempDir tmp;
    EXPECT_NO_THROW(LearningService(catalog, std::make_shared<LearningStore>(tmp.path()), toolkit));

    // Every id that names a file, a route segment or an option is a plain ASCII name.
    const std::regex plain("[A-Za-z0-9_.-]+");
    std::set<std::string> types;
    for (const auto& lesson : catalog->lessons()) {
        EXPECT_TRUE(std::regex_match(lesson["id"].get<std::string>(), plain)) << lesson["id"];
        int required = 0;
        for (const auto& activity : lesson["activities"]) {
            EXPECT_TRUE(std::regex_match(activity["id"].get<std::string>(), plain)) << activity["id"];
            types.insert(activity["type"].get<std::string>());
            if (activity.value("required", true)) ++required;
        }
        EXPECT_GE(required, 3) << lesson["id"];
    }
    EXPECT_EQ(types, (std::set<std::string>{"single_choice", "multiple_choice", "ordering", "numeric"}));

    // A diagnostic question for every course; glossary entries with aliases and sources.
    std::set<std::string> diagnosed;
    for (const auto& q : toolkit->diagnostic_questions()) diagnosed.insert(q["course_id"].get<std::string>());
    std::set<std::string> courses;
    for (const auto& c : catalog->courses_view()) courses.insert(c["id"].get<std::string>());
    EXPECT_EQ(diagnosed, courses);
    const ojson glossary = toolkit->glossary();
    EXPECT_GE(glossary.size(), 30u);
    for (const auto& entry : glossary) {
        EXPECT_FALSE(entry.value("aliases", ojson::array()).empty()) << entry["id"];
        EXPECT_FALSE(entry.value("source_ids", ojson::array()).empty()) << entry["id"];
    }

    // One practical project per evidence kind, each graduated by a final mission of its course,
    // and a final mission for every course.
    std::set<std::string> kinds;
    for (const auto& p : toolkit->practicals()) {
        kinds.insert(p["evidence_kind"].get<std::string>());
        EXPECT_TRUE(common::is_plain_name(p["id"].get<std::string>())) << p["id"];
        EXPECT_TRUE(std::regex_match(p["id"].get<std::string>(), plain)) << p["id"];
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"journal_trade", "replay_session", "backtest_run"}));
    std::set<std::string> graduated;
    for (const auto& m : toolkit->missions())
        if (m.value("kind", "field") == "campaign_final") graduated.insert(m["course_id"].get<std::string>());
    EXPECT_EQ(graduated, courses);
}

TEST(ShippedCoursePath, PublicCopiesHideEveryAnswerAndNeverShowTheSolvedOrder) {
    const LearningCatalog catalog;
    for (const auto& lesson : catalog.lessons()) {
        const ojson shown = learning::public_lesson(lesson);
        const std::string text = shown.dump();
        for (const char* key : {"correct_answer", "feedback_correct", "feedback_incorrect", "explanation"})
            EXPECT_EQ(text.find(key), std::string::npos) << lesson["id"] << " " << key;
        for (std::size_t i = 0; i < lesson["activities"].size(); ++i) {
            const ojson& activity = lesson["activities"][i];
            if (activity["type"] != "ordering") continue;
            std::vector<std::string> order;
            for (const auto& o : shown["activities"][i]["options"]) order.push_back(o["id"].get<std::string>());
            EXPECT_NE(order, activity["correct_answer"].get<std::vector<std::string>>()) << activity["id"];
        }
    }
}

TEST(ShippedCoursePath, ATraderMastersEveryLessonMissionAndRewardTarget) {
    const auto catalog = std::make_shared<const LearningCatalog>();
    TempDir tmp;
    const LearningService service(catalog, std::make_shared<LearningStore>(tmp.path()));

    // The diagnostic answered with its own answers scores full marks in every course.
    ojson answers = ojson::object();
    for (const auto& q : service.toolkit().diagnostic_questions())
        answers[q["id"].get<std::string>()] = q["correct_answer"];
    const ojson diagnostic = service.submit_diagnostic(answers);
    EXPECT_EQ(diagnostic["total_score"], diagnostic["max_score"]);
    EXPECT_EQ(diagnostic["rank_id"], "warrior_training");

    // Lessons unlock in order until all are mastered.
    const ojson fresh = service.catalog_payload();
    ASSERT_FALSE(fresh["recommended_next"].is_null());
    master_every_lesson(service, *catalog);
    const ojson done = service.catalog_payload();
    EXPECT_EQ(mastered_lessons(done).size(), catalog->lessons().size());
    EXPECT_TRUE(done["recommended_next"].is_null());
    EXPECT_DOUBLE_EQ(done["progress"]["progress_pct"].get<double>(), 100.0);

    // The lessons, module and courses that the rewards name.
    const std::set<std::string> mastered = mastered_lessons(done);
    for (const char* id : {"technical_candlesticks", "technical_price_action_rules", "technical_market_structure",
                           "technical_playbook_rules", "technical_replay_validation", "foundations_risk_budget_sizing",
                           "foundations_r_multiple_expectancy", "foundations_leverage_margin",
                           "foundations_account_state", "foundations_trade_plan", "foundations_journal_review",
                           "algorithmic_strategy_lifecycle", "algorithmic_signals_state_orders"})
        EXPECT_TRUE(mastered.count(id)) << id;
    bool market_map = false;
    std::map<std::string, ojson> course_rows;
    for (const auto& course : done["courses"]) {
        course_rows[course["id"].get<std::string>()] = course;
        for (const auto& module : course["modules"])
            if (module["id"] == "foundations_market_map") market_map = !module["lessons"].empty();
    }
    EXPECT_TRUE(market_map);
    for (const char* id : {"technical_analysis", "algorithmic_trading"}) {
        ASSERT_TRUE(course_rows.count(id)) << id;
        EXPECT_GT(course_rows[id]["available_lessons"].get<int>(), 0);
        EXPECT_EQ(course_rows[id]["mastered_lessons"], course_rows[id]["available_lessons"]);
    }

    // A full rank test can be drawn from mastered lessons, over every course.
    const auto pool = service.mastered_activity_pool();
    std::size_t questions = 0;
    for (const auto& [course, ids] : pool) questions += ids.size();
    EXPECT_GE(questions, 12u);
    EXPECT_EQ(pool.size(), catalog->courses_view().size());

    // Every field mission is now unlocked and masters with its own answers.
    for (const auto& mission : service.toolkit().missions()) {
        const std::string id = mission["id"].get<std::string>();
        ASSERT_TRUE(service.mission_unlocked(id)) << id;
        ojson progress;
        for (const auto& task : mission["tasks"]) {
            const ojson result =
                service.submit_field_mission_attempt(id, task["id"].get<std::string>(), task["correct_answer"]);
            EXPECT_TRUE(result["correct"].get<bool>()) << task["id"];
            progress = result["progress"];
        }
        EXPECT_EQ(progress["status"], "mastered") << id;
    }

    // The glossary finds entries through accent-free aliases and Spanish definitions.
    const ojson by_alias = service.glossary_payload("GESTION del riesgo");
    const ojson* risk = nullptr;
    for (const auto& entry : by_alias["entries"])
        if (entry["id"] == "risk_per_trade") risk = &entry;
    ASSERT_NE(risk, nullptr);
    ASSERT_FALSE((*risk)["sources"].empty());
    for (const auto& source : (*risk)["sources"]) EXPECT_EQ(source["url"].get<std::string>().rfind("https://", 0), 0u);
    EXPECT_GE(service.glossary_payload("apalancamiento")["total"].get<int>(), 1);
}

}  // namespace
