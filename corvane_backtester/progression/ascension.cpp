/*
 * Decides which rank a learner may be tested for, draws the test and grades it. start_trial checks
 * the asked rank against the stored confirmed rank and the profile payload, draws questions from
 * the bank's pool and stores them as the one pending attempt. submit_trial grades that stored list
 * of ids, so the caller cannot choose the questions, and then uses the attempt up. Payload, pool
 * and grading are handled outside the store's mutate, which is why submit_trial looks at the
 * pending attempt a second time inside it. Ranks are compared as indexes into RANK_THRESHOLDS,
 * where index 0 has no test.
 */
#include "corvane_backtester/progression/ascension.hpp"

#include <algorithm>
#include <cmath>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/learning/seeded_random.hpp"
#include "corvane_backtester/learning/service.hpp"
#include "corvane_backtester/progression/progression.hpp"

namespace corvane::progression {

namespace {

// Forwards to the learning service and shares its ownership, so the service lives at least as long
// as the bank. AscensionService sees only the TrialQuestionBank interface and does not depend on
// the academy directly.
class AcademyQuestionBank final : public TrialQuestionBank {
public:
    explicit AcademyQuestionBank(std::shared_ptr<const learning::LearningService> learning)
        : learning_(std::move(learning)) {}
    QuestionPool mastered_activity_pool() const override { return learning_->mastered_activity_pool(); }
    bool evaluate_answer_only(std::string_view activity_id, const ojson& answer) const override {
        return learning_->evaluate_answer_only(activity_id, answer);
    }
    ojson public_activity_for_trial(std::string_view activity_id) const override {
        return learning_->public_activity_for_trial(activity_id);
    }

private:
    std::shared_ptr<const learning::LearningService> learning_;
};

// The kind is checked before the text is read, so a stored value that is not a string simply
// matches nothing instead of throwing.
bool is_text(const ojson& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// An unknown stored key counts as the first rank wherever an index is needed.
std::size_t confirmed_index(const AscensionState& state) {
    if (!state.confirmed_rank_key.is_string()) return 0;
    return rank_index(state.confirmed_rank_key.get_ref<const std::string&>()).value_or(0);
}

// The stored count of tests started for a rank; what is not a count reads as none.
long long started_tests(const AscensionState& state, const std::string& rank_key) {
    const auto it = state.attempts_by_rank.find(rank_key);
    if (it == state.attempts_by_rank.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_unsigned())
        return static_cast<long long>(std::min<unsigned long long>(it->get<unsigned long long>(), 1ULL << 62));
    // Fractions are cut off, so 3.9 reads as 3. The bound of 4e18 is well below the long long
    // maximum of about 9.22e18, so neither the cast nor the + 1 in start_trial can overflow from
    // here.
    if (it->is_number_float() && std::isfinite(it->get<double>()) && std::fabs(it->get<double>()) < 4e18)
        return static_cast<long long>(it->get<double>());
    return 0;
}

// Counts distinct ids over the whole pool: course a with x, y and course b with y, z give 3, not
// 4. start_trial holds this number against the minimum, so an activity listed twice does not make
// a thin pool look sufficient.
std::size_t pool_size(const QuestionPool& pool) {
    std::vector<std::string> all;
    for (const auto& [course, ids] : pool) all.insert(all.end(), ids.begin(), ids.end());
    std::sort(all.begin(), all.end());
    return static_cast<std::size_t>(std::unique(all.begin(), all.end()) - all.begin());
}

}  // namespace

std::shared_ptr<const TrialQuestionBank> academy_question_bank(
    std::shared_ptr<const learning::LearningService> learning) {
    return std::make_shared<const AcademyQuestionBank>(std::move(learning));
}

// Adding 2 before the whole-number division rounds up: 12 questions give 26 / 3 = 8 and 7 give 16
// / 3 = 5. For 0 questions the division gives 0 and the lower bound of 1 applies, so an empty test
// with score 0 does not pass.
std::size_t required_correct(std::size_t questions) { return std::max<std::size_t>(1, (2 * questions + 2) / 3); }

// With five ids in course a, two in course b and a count of 6, the rounds take a b, a b, a, a:
// four from a and two from b.
std::vector<std::string> draw_trial_activity_ids(const QuestionPool& pool, std::string_view seed_text,
                                                 std::size_t count) {
    // One entry per course, in the pool's order of first appearance.
    std::vector<std::pair<std::string, std::vector<std::string>>> courses;
    for (const auto& [course, ids] : pool) {
        auto it = std::find_if(courses.begin(), courses.end(), [&](const auto& c) { return c.first == course; });
        if (it == courses.end()) it = courses.insert(courses.end(), {course, {}});
        it->second.insert(it->second.end(), ids.begin(), ids.end());
    }
    learning::SeededRandom random(learning::seed_from_text(seed_text));
    // Sorting first makes each shuffle independent of the order in which the pool lists the ids.
    // The courses share one generator, so each shuffle depends on those before it; ordering the
    // courses by id ahead of this loop would change the draw for the same seed text.
    for (auto& [course, ids] : courses) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        random.shuffle(ids);
    }
    std::stable_sort(courses.begin(), courses.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::string> drawn;
    std::vector<std::size_t> taken(courses.size(), 0);
    bool any_left = true;
    while (drawn.size() < count && any_left) {
        // A round that takes nothing leaves this false and ends the loop, so a count above the
        // pool's size gives a shorter list instead of an endless loop.
        any_left = false;
        for (std::size_t c = 0; c < courses.size() && drawn.size() < count; ++c) {
            if (taken[c] >= courses[c].second.size()) continue;
            drawn.push_back(courses[c].second[taken[c]++]);
            any_left = true;
        }
    }
    return drawn;
}

AscensionService::AscensionService(std::shared_ptr<AscensionStore> store, std::function<ojson()> profile_payload,
                                   std::shared_ptr<const TrialQuestionBank> questions)
    : store_(std::move(store)), profile_payload_(std::move(profile_payload)), questions_(std::move(questions)) {}

// Index of the rank the profile payload has reached. Whatever is missing or of the wrong kind on
// the way to rank.key, and a key the table does not know, gives 0, which makes no rank eligible.
std::size_t AscensionService::eligible_index() const {
    const ojson payload = profile_payload_();
    if (!payload.is_object()) return 0;
    const auto rank = payload.find("rank");
    if (rank == payload.end() || !rank->is_object()) return 0;
    const auto key = rank->find("key");
    if (key == rank->end() || !key->is_string()) return 0;
    return rank_index(key->get_ref<const std::string&>()).value_or(0);
}

ojson AscensionService::status() const {
    const std::size_t eligible = eligible_index();
    const AscensionState state = store_->load();
    const std::size_t confirmed = confirmed_index(state);

    ojson out = ojson::object();
    out["confirmed_rank_key"] = state.confirmed_rank_key;
    out["eligible_rank_key"] = RANK_THRESHOLDS[eligible].key;
    ojson ranks = ojson::array();
    // Index 0 is left out because start_trial refuses it. With index 1 confirmed and 3 eligible,
    // ranks 2 and 3 are both eligible, but only 2 is available.
    for (std::size_t i = 1; i < RANK_THRESHOLDS.size(); ++i) {
        const std::string key(RANK_THRESHOLDS[i].key);
        ojson entry = ojson::object();
        entry["rank_key"] = key;
        entry["confirmed"] = i <= confirmed;
        entry["eligible"] = i <= eligible;
        entry["available"] = i <= eligible && i > confirmed && i == confirmed + 1;
        const auto attempts = state.attempts_by_rank.find(key);
        entry["attempts"] = attempts == state.attempts_by_rank.end() ? ojson(0) : *attempts;
        const auto passed = state.passed_at_utc.find(key);
        entry["passed_at_utc"] = passed == state.passed_at_utc.end() ? ojson(nullptr) : *passed;
        ranks.push_back(std::move(entry));
    }
    out["ranks"] = std::move(ranks);
    if (state.pending_attempt) {
        out["pending_attempt"] = {{"attempt_id", state.pending_attempt->attempt_id},
                                  {"rank_key", state.pending_attempt->rank_key}};
    } else {
        out["pending_attempt"] = nullptr;
    }
    return out;
}

ojson AscensionService::start_trial(std::string_view rank_key) const {
    const auto index = rank_index(rank_key);
    if (!index || *index == 0) throw UnknownRankError(rank_key);
    // Exactly one step above the confirmed rank is accepted, so a confirmed rank cannot be taken
    // again and none can be skipped.
    if (*index != confirmed_index(store_->load()) + 1) throw RankOutOfOrderError();
    // The profile payload and the question pool are read outside the store's lock.
    if (eligible_index() < *index) throw RankNotEligibleError();
    const QuestionPool pool = questions_->mastered_activity_pool();
    const std::size_t available = pool_size(pool);
    if (available < TRIAL_MIN_QUESTIONS) throw InsufficientContentError();
    const std::size_t count = std::min(TRIAL_TARGET_QUESTIONS, available);

    const std::string key(rank_key);
    PendingAttempt created;
    store_->mutate([&](AscensionState& state) {
        // The number is read and raised within one mutate, and it is part of the seed text: the
        // third test of a rank draws with its key followed by ":3", so a repeated test has a seed
        // of its own.
        const long long attempt_number = started_tests(state, key) + 1;
        const std::vector<std::string> ids =
            draw_trial_activity_ids(pool, key + ":" + std::to_string(attempt_number), count);
        state.attempts_by_rank[key] = attempt_number;
        created.attempt_id = common::random_hex32();
        created.rank_key = key;
        created.activity_ids = ids;
        created.started_at_utc = common::iso_utc(store_->clock()());
        // Overwrites an older pending attempt, whose id submit_trial then refuses with
        // AttemptMismatchError.
        state.pending_attempt = created;
        return true;
    });

    ojson activities = ojson::array();
    for (const auto& id : created.activity_ids)
        activities.push_back(questions_->public_activity_for_trial(id.get<std::string>()));
    ojson out = ojson::object();
    out["attempt_id"] = created.attempt_id;
    out["rank_key"] = created.rank_key;
    out["total"] = created.activity_ids.size();
    out["required_correct"] = required_correct(created.activity_ids.size());
    out["activities"] = std::move(activities);
    return out;
}

ojson AscensionService::submit_trial(std::string_view attempt_id, const ojson& answers) const {
    const AscensionState state = store_->load();
    if (!state.pending_attempt) throw NoPendingAttemptError();
    if (!is_text(state.pending_attempt->attempt_id, attempt_id)) throw AttemptMismatchError();
    // Grading works on this copy. An error other than NotFoundError leaves the method before the
    // mutate below, so the attempt stays pending and can be submitted again.
    const PendingAttempt graded = *state.pending_attempt;

    // Graded outside the store's lock; nothing is recorded in the academy.
    ojson results = ojson::array();
    std::size_t score = 0;
    for (const auto& id : graded.activity_ids) {
        bool correct = false;
        if (id.is_string()) {
            const auto given = answers.is_object() ? answers.find(id.get_ref<const std::string&>()) : answers.end();
            // A missing answer, or an answers value that is not an object, is graded as null, so
            // the question still appears in the results and counts towards the total.
            const ojson answer = answers.is_object() && given != answers.end() ? *given : ojson(nullptr);
            try {
                correct = questions_->evaluate_answer_only(id.get_ref<const std::string&>(), answer);
            } catch (const common::NotFoundError&) {
                correct = false;  // the question left the content since the draw
            }
        }
        if (correct) ++score;
        results.push_back({{"activity_id", id}, {"correct", correct}});
    }
    const std::size_t total = graded.activity_ids.size();
    const std::size_t needed = required_correct(total);
    const bool passed = score >= needed;

    // Only the attempt graded here may be used up, and a rank is confirmed only together with
    // clearing its own attempt: an overlapping second submission of the same attempt changes nothing.
    store_->mutate([&](AscensionState& current) {
        if (!current.pending_attempt) throw NoPendingAttemptError();
        if (current.pending_attempt->attempt_id != graded.attempt_id) throw AttemptMismatchError();
        // Cleared on a pass and on a failure alike; another try has to go through start_trial,
        // which raises the attempt number.
        current.pending_attempt.reset();
        if (passed && graded.rank_key.is_string()) {
            const std::string& key = graded.rank_key.get_ref<const std::string&>();
            const auto index = rank_index(key);
            // Compared with the rank confirmed at this moment, not the one seen when the test was
            // started, so the confirmed rank still rises by one step only.
            if (index && *index == confirmed_index(current) + 1) {
                current.confirmed_rank_key = key;
                current.passed_at_utc[key] = common::iso_utc(store_->clock()());
            }
        }
        return true;
    });

    ojson out = ojson::object();
    out["rank_key"] = graded.rank_key;
    out["passed"] = passed;
    out["score"] = score;
    out["total"] = total;
    out["required_correct"] = needed;
    out["results"] = std::move(results);
    return out;
}

}  // namespace corvane::progression
