// The rank test over a real ascension_state.json, a real progression profile and a small academy
// whose lessons are mastered through the learning service: the rules, the seeded draw, grading,
// and a second overlapping submission of one attempt refused without a change.

#include "corvane_backtester/progression/ascension.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <set>
#include <thread>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/learning/seeded_random.hpp"
#include "corvane_backtester/progression/progression.hpp"
#include "error_of.hpp"
#include "progression_fixture.hpp"

namespace corvane::testing {
namespace {

using progression::AscensionService;
using progression::AscensionStore;
using progression::QuestionPool;

// The threshold is two thirds of n rounded up, with a minimum of one. For n = 7, 14/3 is about
// 4.67 and gives 5; for n = 9 it is exactly 6; for n = 0 the minimum gives 1, so an empty test
// cannot be passed.
TEST(RankTestDraw, PassThresholdIsTwoThirdsRoundedUp) {
    const std::vector<std::pair<std::size_t, std::size_t>> table = {
        {0, 1}, {1, 1}, {2, 2}, {3, 2}, {6, 4}, {7, 5}, {8, 6}, {9, 6}, {10, 7}, {11, 8}, {12, 8}, {30, 20}};
    for (const auto& [n, needed] : table) EXPECT_EQ(progression::required_correct(n), needed) << n;
}

// Builds ids such as beta_10, beta_9, down to beta_1, so a draw that forgot to sort its ids would
// give a different result.
std::vector<std::string> ids_of(const std::string& course, int n) {
    std::vector<std::string> ids;
    for (int i = n; i >= 1; --i) ids.push_back(course + "_" + std::to_string(i));  // not in ascending order
    return ids;
}

// Rebuilds the expected draw step by step, then varies the seed, the order of ids and the order of
// courses one at a time to show which of them matter.
TEST(RankTestDraw, ShufflesEachCourseInPoolOrderThenTakesRoundsByCourseId) {
    // The pool lists `beta` first (its lessons were updated last): it is shuffled first, with the
    // one generator of the seed, from its ids in ascending order.
    const QuestionPool pool = {{"beta", ids_of("beta", 10)}, {"alpha", ids_of("alpha", 10)}};
    // One generator serves both courses, so the second shuffle depends on how much the first one
    // consumed. That is why the order of the two shuffles below is part of the rule.
    learning::SeededRandom random(learning::seed_from_text("operator:1"));
    std::vector<std::string> beta = ids_of("beta", 10);
    std::vector<std::string> alpha = ids_of("alpha", 10);
    // This is string order, not numeric: beta_10 sorts before beta_2.
    std::sort(beta.begin(), beta.end());
    std::sort(alpha.begin(), alpha.end());
    random.shuffle(beta);
    random.shuffle(alpha);
    std::vector<std::string> expected;
    // Six rounds of one id per course make the twelve. Within a round alpha comes first by course
    // id, although beta was shuffled first.
    for (int i = 0; i < 6; ++i) expected.insert(expected.end(), {alpha[i], beta[i]});

    const auto drawn = progression::draw_trial_activity_ids(pool, "operator:1", 12);
    EXPECT_EQ(drawn, expected);
    EXPECT_EQ(progression::draw_trial_activity_ids(pool, "operator:1", 12), drawn);
    EXPECT_NE(progression::draw_trial_activity_ids(pool, "operator:2", 12), drawn);
    // The same ids listed the other way round give the same draw; the pool's course order does not.
    const QuestionPool reordered_ids = {{"beta", {beta.rbegin(), beta.rend()}}, {"alpha", alpha}};
    EXPECT_EQ(progression::draw_trial_activity_ids(reordered_ids, "operator:1", 12), drawn);
    const QuestionPool swapped = {{"alpha", ids_of("alpha", 10)}, {"beta", ids_of("beta", 10)}};
    EXPECT_NE(progression::draw_trial_activity_ids(swapped, "operator:1", 12), drawn);
}

// Shows what happens when courses run out: round one gives a, b, c; round two gives a and b; then
// only b has ids left and supplies the other seven.
TEST(RankTestDraw, SpreadsOverCoursesUntilTheyRunOut) {
    const QuestionPool pool = {{"c", ids_of("c", 1)}, {"a", ids_of("a", 2)}, {"b", ids_of("b", 20)}};
    const auto drawn = progression::draw_trial_activity_ids(pool, "analyst:3", 12);
    ASSERT_EQ(drawn.size(), 12u);
    std::string courses;
    // Course names are one letter long here, so the first character of an id names its course.
    for (const auto& id : drawn) courses += id.substr(0, 1);
    EXPECT_EQ(courses, "abcabbbbbbbb");
    EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.end()).size(), 12u);
    // Fewer ids than asked for: all of them, each once.
    const auto all = progression::draw_trial_activity_ids({{"a", {"x", "y", "x"}}}, "s", 12);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), (std::set<std::string>{"x", "y"}));
    // The repeated "x" collapses to one entry, so a request for twelve returns two.
    EXPECT_EQ(all.size(), 2u);
}

// The progression profile, the academy and the rank test on one clock, in one folder.
struct RankTestFixture {
    // Members are built in the order they are declared. The folder and the clock come first
    // because the academy, the stores and the services below take them in their initialisers.
    TempDir tmp;
    TestClock clock;
    Academy academy;
    // This store and the ascension store below share one folder and one clock.
    std::shared_ptr<progression::ProgressionStore> profile_store =
        std::make_shared<progression::ProgressionStore>(tmp.path() / "progression", clock.clock());
    progression::ProgressionService progression{profile_store};
    std::shared_ptr<AscensionStore> store = std::make_shared<AscensionStore>(tmp.path() / "progression", clock.clock());
    std::shared_ptr<const progression::TrialQuestionBank> bank = progression::academy_question_bank(academy.service());
    // The lambda asks for the profile whenever it is called, so experience awarded after
    // construction counts. It holds the fixture's address, so the fixture must stay where it was
    // built.
    AscensionService service{store, [this] { return progression.profile_payload(); }, bank};

    // The default gives two courses of five lessons with two questions each, enough to fill a test
    // of twelve with six from either course.
    explicit RankTestFixture(AcademySpec spec = {{{"alpha", 5}, {"beta", 5}}, 2})
        : academy(tmp.path(), std::move(spec)) {}

    fs::path file() const { return tmp.path() / "progression" / "ascension_state.json"; }

    // All nine milestones: 250 XP, rank operator.
    void reach_operator() {
        // The awards share one session id, and those about a trade share the id "p", so they
        // describe a single trade from opening to reflection.
        const std::string sid = "0123456789ab";
        progression.award_replay_ready(sid, 1);
        progression.award_first_trade_opened(sid, "p");
        progression.award_first_trade_closed(sid, "p");
        progression.award_first_risk_preview(sid, 0.1);
        progression.award_first_trade_with_initial_sl(sid, "p", 1.1);
        progression.award_first_indicator_added(sid, "i");
        progression.award_first_drawing_saved(sid, 1);
        progression.award_first_debrief_reviewed(sid, "p");
        progression.award_first_reflection_saved(sid, "p", "nota");
        // Checks the precondition here, so a change in the experience rules shows up at its source
        // and not as a puzzling refusal in a later step.
        ASSERT_EQ(progression.profile_payload()["rank"]["key"], "operator");
    }

    // Answers the first `right` questions correctly, in the order shown, and gives -1 to the
    // others. With 7 of 12, positions 0 to 6 are right and 7 to 11 wrong. The guard on the
    // decrement matters because the counter is unsigned and would wrap below zero.
    static ojson answers_for(const ojson& test, std::size_t right) {
        ojson answers = ojson::object();
        for (const auto& activity : test["activities"]) {
            const std::string id = activity["id"].get<std::string>();
            answers[id] = right > 0 ? right_answer(id) : ojson(-1);
            if (right > 0) --right;
        }
        return answers;
    }
};

// Each row can fail more than one check, and the expected message shows which check comes first:
// known rank, then the next rank in sequence, then enough experience, then enough mastered
// questions.
TEST(RankTest, RefusalsComeInTheirOrder) {
    // The three keys are the rank earned by experience, the rank already confirmed in the file and
    // the rank asked for.
    struct Row {
        const char* xp_rank;
        const char* confirmed;  // stored
        const char* requested;
        std::string message;
    };
    const std::string out_of_order = progression::kRankOutOfOrderMessage;
    const std::string not_eligible = progression::kRankNotEligibleMessage;
    // The fourth row shows the order: an apprentice asking for analyst lacks the experience too,
    // yet is told about the sequence. The sixth shows that even the highest experience rank cannot
    // skip operator.
    const std::vector<Row> rows = {
        {"operator", "apprentice", "apprentice", "rango desconocido o no ascendible: apprentice"},
        {"operator", "apprentice", "grandmaster", "rango desconocido o no ascendible: grandmaster"},
        {"operator", "apprentice", "analyst", out_of_order},
        {"apprentice", "apprentice", "analyst", out_of_order},
        {"analyst", "operator", "operator", out_of_order},
        {"tavine_master", "apprentice", "strategist", out_of_order},
        {"apprentice", "apprentice", "operator", not_eligible},
        {"operator", "operator", "analyst", not_eligible},
        {"no-such-rank", "apprentice", "operator", not_eligible},
        // An unknown stored rank counts as the first: the operator test is next; no lesson is mastered.
        {"operator", "emperor", "operator", progression::kInsufficientContentMessage},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.xp_rank) + " / " + r.confirmed + " / " + r.requested);
        TempDir tmp;
        TestClock clock;
        // No lesson is mastered, so a request that passes the rank checks must stop at the content
        // check.
        Academy academy(tmp.path(), {{{"alpha", 3}}, 2});
        write_text(tmp.path() / "ascension_state.json", ojson({{"confirmed_rank_key", r.confirmed}}).dump());
        // The raw text is kept so that the comparison after the refusal catches any rewrite, even
        // one that only changes the formatting.
        const std::string before = read_text(tmp.path() / "ascension_state.json");
        AscensionService service(
            std::make_shared<AscensionStore>(tmp.path(), clock.clock()),
            [&] {
                return ojson{{"rank", {{"key", r.xp_rank}}}};
            },
            progression::academy_question_bank(academy.service()));
        // Stays in place if nothing is thrown, so a request wrongly accepted fails the comparison
        // with a readable text.
        std::string message = "<no error>";
        try {
            service.start_trial(r.requested);
        } catch (const progression::AscensionError& e) {
            // The catch is by AscensionError, and the cast reaches the std::exception side of the
            // same object to read its message. The reference form throws std::bad_cast if there is
            // no such side.
            message = dynamic_cast<const std::exception&>(e).what();
        }
        EXPECT_EQ(message, r.message);
        EXPECT_EQ(read_text(tmp.path() / "ascension_state.json"), before);
    }
}

TEST(RankTest, NeedsSixMasteredQuestionsAndTakesAllWhenFewerThanTwelve) {
    // With one question per lesson, the number of mastered lessons equals the number of questions
    // available.
    RankTestFixture f({{{"alpha", 7}}, 1});
    f.reach_operator();
    // Five is one short of the minimum of six.
    for (int l = 1; l <= 5; ++l) f.academy.master("alpha", l);
    EXPECT_EQ(error_of<common::ConflictError>([&] { f.service.start_trial("operator"); }),
              progression::kInsufficientContentMessage);
    // A refused start must not even create the state file.
    EXPECT_FALSE(fs::exists(f.file()));

    f.academy.master("alpha", 6);
    f.academy.master("alpha", 7);
    const ojson test = f.service.start_trial("operator");
    // Seven questions are fewer than twelve, so all are used, and two thirds of seven rounds up to
    // five.
    EXPECT_EQ(test["total"], 7);
    EXPECT_EQ(test["required_correct"], 5);
    EXPECT_EQ(test["activities"].size(), 7u);
}

TEST(RankTest, StartDrawsFromMasteredLessonsAndReplacesAPendingTest) {
    RankTestFixture f;
    f.reach_operator();
    f.academy.master_all();
    // Taken before the test starts, so the expected draws can be computed from the same pool.
    // Mastery does not change during this test.
    const QuestionPool pool = f.academy.service()->mastered_activity_pool();

    const ojson first = f.service.start_trial("operator");
    EXPECT_EQ(first["rank_key"], "operator");
    EXPECT_EQ(first["total"], 12);
    EXPECT_EQ(first["required_correct"], 8);
    EXPECT_TRUE(common::is_hex_id(first["attempt_id"].get<std::string>(), 32));
    std::vector<std::string> shown;
    int from_alpha = 0;
    for (const auto& activity : first["activities"]) {
        shown.push_back(activity["id"].get<std::string>());
        from_alpha += shown.back().starts_with("alpha") ? 1 : 0;
        // What is shown to the user must not carry the solution.
        EXPECT_FALSE(activity.contains("correct_answer"));
        // The lesson id is the question id up to its last underscore: alpha_l1_q1 belongs to
        // alpha_l1.
        EXPECT_EQ(activity["lesson_id"], shown.back().substr(0, shown.back().rfind('_')));
    }
    // The seed is the rank key and the number of the attempt, which begins at 1, so the draw can
    // be reproduced from the stored count.
    EXPECT_EQ(shown, progression::draw_trial_activity_ids(pool, "operator:1", 12));
    EXPECT_EQ(from_alpha, 6);

    const ojson stored = ojson::parse(read_text(f.file()));
    EXPECT_EQ(stored["attempts_by_rank"], ojson({{"operator", 1}}));
    EXPECT_EQ(stored["pending_attempt"]["attempt_id"], first["attempt_id"]);
    EXPECT_EQ(stored["pending_attempt"]["activity_ids"], ojson(shown));
    // Equal because the test clock has not been advanced since the start.
    EXPECT_EQ(stored["pending_attempt"]["started_at_utc"], f.clock.iso());

    const ojson second = f.service.start_trial("operator");
    std::vector<std::string> second_ids;
    for (const auto& activity : second["activities"]) second_ids.push_back(activity["id"].get<std::string>());
    // The second start raises the count to 2, so the seed becomes operator:2 and the questions
    // change.
    EXPECT_EQ(second_ids, progression::draw_trial_activity_ids(pool, "operator:2", 12));
    EXPECT_NE(second_ids, shown);
    const ojson status = f.service.status();
    // Attempts are counted when a test starts: there are two here although nothing has been
    // submitted.
    EXPECT_EQ(status["ranks"][0]["attempts"], 2);
    // The status gives only the attempt and its rank; the drawn question ids stay in the file.
    EXPECT_EQ(status["pending_attempt"], ojson({{"attempt_id", second["attempt_id"]}, {"rank_key", "operator"}}));

    // The first attempt is no longer the pending one.
    EXPECT_EQ(
        error_of<common::ConflictError>([&] { f.service.submit_trial(first["attempt_id"].get<std::string>(), {}); }),
        progression::kAttemptMismatchMessage);
}

TEST(RankTest, GradingPassesAtTwoThirdsAndConfirmsOnlyThenWithoutTouchingTheAcademy) {
    RankTestFixture f;
    f.reach_operator();
    f.academy.master_all();
    // The status is compared as dumped text, which pins the order of the keys and of the ranks as
    // well as the values.
    const ojson fresh_status = f.service.status();
    EXPECT_EQ(
        fresh_status.dump(),
        R"({"confirmed_rank_key":"apprentice","eligible_rank_key":"operator","ranks":[)"
        R"({"rank_key":"operator","confirmed":false,"eligible":true,"available":true,"attempts":0,"passed_at_utc":null},)"
        R"({"rank_key":"analyst","confirmed":false,"eligible":false,"available":false,"attempts":0,"passed_at_utc":null},)"
        R"({"rank_key":"strategist","confirmed":false,"eligible":false,"available":false,"attempts":0,"passed_at_utc":null},)"
        R"({"rank_key":"tavine_master","confirmed":false,"eligible":false,"available":false,"attempts":0,"passed_at_utc":null}],)"
        R"("pending_attempt":null})");

    // 7 of 12 fails; a missing answer counts as wrong; the map may hold extra keys.
    const ojson failing = f.service.start_trial("operator");
    ojson answers = RankTestFixture::answers_for(failing, 7);
    // Position 11 was already wrong, so removing it leaves the score at 7 while covering a missing
    // answer.
    answers.erase(failing["activities"][11]["id"].get<std::string>());
    answers["not_a_question"] = 1;
    const std::string shown_id = failing["activities"][0]["id"].get<std::string>();
    // Kept for the comparison after both gradings, which shows that a rank test adds no attempt to
    // the academy's own record.
    const long long attempts_before = f.academy.store().attempt_count(shown_id);
    const ojson failed = f.service.submit_trial(failing["attempt_id"].get<std::string>(), answers);
    EXPECT_EQ(failed["passed"], false);
    EXPECT_EQ(failed["score"], 7);
    EXPECT_EQ(failed["total"], 12);
    EXPECT_EQ(failed["required_correct"], 8);
    EXPECT_EQ(failed["results"][0], ojson({{"activity_id", shown_id}, {"correct", true}}));
    EXPECT_EQ(failed["results"][11]["correct"], false);
    EXPECT_EQ(f.service.status()["confirmed_rank_key"], "apprentice");
    // A failed submission also uses up the attempt, so sending it again finds nothing pending.
    EXPECT_EQ(error_of<common::ConflictError>(
                  [&] { f.service.submit_trial(failing["attempt_id"].get<std::string>(), answers); }),
              progression::kNoPendingAttemptMessage);

    // 8 of 12 passes: the rank is confirmed with the time of the pass.
    f.clock.advance_seconds(90);
    const ojson passing = f.service.start_trial("operator");
    const ojson passed =
        f.service.submit_trial(passing["attempt_id"].get<std::string>(), RankTestFixture::answers_for(passing, 8));
    EXPECT_EQ(passed["passed"], true);
    EXPECT_EQ(passed["score"], 8);
    EXPECT_EQ(passed["rank_key"], "operator");
    const ojson status = f.service.status();
    EXPECT_EQ(status["confirmed_rank_key"], "operator");
    EXPECT_EQ(status["ranks"][0]["confirmed"], true);
    // A confirmed rank can no longer be taken, so it stops being available.
    EXPECT_EQ(status["ranks"][0]["available"], false);
    EXPECT_EQ(status["ranks"][0]["attempts"], 2);
    EXPECT_EQ(status["ranks"][0]["passed_at_utc"], f.clock.iso());
    // The experience rank is still operator: analyst is not available yet.
    EXPECT_EQ(status["ranks"][1]["available"], false);
    EXPECT_EQ(f.academy.store().attempt_count(shown_id), attempts_before);

    // With the experience of an analyst, the analyst test is the one available.
    AscensionService analyst(
        f.store,
        [] {
            return ojson{{"rank", {{"key", "analyst"}}}};
        },
        f.bank);
    // This service shares the store, so it sees operator as confirmed, and its own provider
    // reports analyst experience. Both conditions are needed.
    EXPECT_EQ(analyst.status()["ranks"][1]["available"], true);
    EXPECT_EQ(analyst.start_trial("analyst")["rank_key"], "analyst");
}

TEST(RankTest, AQuestionThatLeftTheContentCountsAsWrong) {
    RankTestFixture f;
    // The pending attempt is written straight to the file, which allows ids that no draw would
    // give: one with no matching question and one that is a number.
    write_text(f.file(), R"({"pending_attempt": {"attempt_id": "a1", "rank_key": "operator",
        "activity_ids": ["alpha_l1_q1", "gone_question", 17], "started_at_utc": "2026-01-01T00:00:00+00:00"}})");
    // No rank was earned and no lesson mastered in this fixture, so submitting depends on the
    // stored attempt alone.
    const ojson result = f.service.submit_trial("a1", {{"alpha_l1_q1", 1}, {"gone_question", 1}});
    EXPECT_EQ(result["score"], 1);
    // Questions that cannot be graded still count in the total. One right out of three is below
    // the two required, so the test fails.
    EXPECT_EQ(result["total"], 3);
    EXPECT_EQ(result["required_correct"], 2);
    EXPECT_EQ(result["results"][1], ojson({{"activity_id", "gone_question"}, {"correct", false}}));
    // The number is returned as it was stored, not turned into text.
    EXPECT_EQ(result["results"][2], ojson({{"activity_id", 17}, {"correct", false}}));
    // The attempt is closed even though two of its questions could not be graded.
    EXPECT_EQ(ojson::parse(read_text(f.file()))["pending_attempt"], nullptr);
}

// Holds the first two gradings until both submissions have been checked and are grading, so that
// they truly overlap.
class OverlappingBank final : public progression::TrialQuestionBank {
public:
    explicit OverlappingBank(std::shared_ptr<const progression::TrialQuestionBank> inner) : inner_(std::move(inner)) {}
    QuestionPool mastered_activity_pool() const override { return inner_->mastered_activity_pool(); }
    // After arm(), the call that draws 0 blocks, so the call that draws 1 can only come from the
    // other thread; later calls pass straight through. If a submission kept the other one out
    // while grading, the two would never meet and the test would hang.
    bool evaluate_answer_only(std::string_view id, const ojson& answer) const override {
        if (calls_.fetch_add(1) < 2) meet_.arrive_and_wait();
        return inner_->evaluate_answer_only(id, answer);
    }
    ojson public_activity_for_trial(std::string_view id) const override {
        return inner_->public_activity_for_trial(id);
    }
    // To be called while no grading is running. Afterwards two threads must grade, since a single
    // one would wait at the barrier for ever.
    void arm() const { calls_ = 0; }

private:
    std::shared_ptr<const progression::TrialQuestionBank> inner_;
    // The barrier resets itself after each meeting, so one object serves every round. It is
    // mutable because the interface's methods are const.
    mutable std::barrier<> meet_{2};
    // Starts at 2, so a bank that has not been armed never waits.
    mutable std::atomic<int> calls_{2};
};

TEST(RankTest, ASecondOverlappingSubmissionOfOneAttemptIsRefusedAndChangesNothing) {
    RankTestFixture f;
    f.reach_operator();
    f.academy.master_all();
    auto overlapping = std::make_shared<OverlappingBank>(f.bank);
    // Works on the fixture's store and profile but grades through the overlapping bank.
    AscensionService service(
        f.store, [&] { return f.progression.profile_payload(); }, overlapping);

    // Whichever of a failing and a passing submission comes second is refused; the state is the
    // first one's, as if the second had never been sent.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const ojson test = service.start_trial("operator");
        const std::string id = test["attempt_id"].get<std::string>();
        // Index 0 answers everything wrong and index 1 everything right, so the index of the
        // winner tells which outcome to expect.
        const ojson answers[2] = {RankTestFixture::answers_for(test, 0), RankTestFixture::answers_for(test, 12)};
        // Each thread writes only to its own slot, and the slots are read after the join, so they
        // need no lock.
        std::optional<ojson> results[2];
        std::string refusals[2];
        overlapping->arm();
        std::thread threads[2];
        for (int k = 0; k < 2; ++k)
            threads[k] = std::thread([&, k] {
                // The refusal has to be caught inside the thread, because an exception leaving a
                // thread function ends the program.
                try {
                    results[k] = service.submit_trial(id, answers[k]);
                } catch (const common::ConflictError& e) {
                    refusals[k] = e.what();
                }
            });
        for (auto& t : threads) t.join();

        // Exactly one of the two submissions must have returned a result.
        ASSERT_NE(results[0].has_value(), results[1].has_value());
        const int winner = results[0] ? 0 : 1;
        EXPECT_EQ(refusals[1 - winner], progression::kNoPendingAttemptMessage);
        const ojson status = service.status();
        EXPECT_EQ(status["pending_attempt"], nullptr);
        // Only the start of each round adds an attempt; neither the accepted nor the refused
        // submission changes the count.
        EXPECT_EQ(status["ranks"][0]["attempts"], round + 1);
        const ojson stored = ojson::parse(read_text(f.file()));
        if (winner == 1) {
            EXPECT_EQ(status["confirmed_rank_key"], "operator");
            EXPECT_EQ(stored["confirmed_rank_key"], "operator");
            break;  // confirmed: no operator test is left to take
        }
        EXPECT_EQ(status["confirmed_rank_key"], "apprentice");
        EXPECT_EQ(stored["confirmed_rank_key"], "apprentice");
        // Here the passing submission lost, so its pass must have left no time behind. The rank is
        // still unconfirmed and the next round can start another operator test.
        EXPECT_EQ(stored["passed_at_utc"], ojson::object());
    }
}

}  // namespace
}  // namespace corvane::testing
