/*
 * Decides which badges, themes, titles, challenges and weekly objectives a profile has earned, and
 * builds the JSON that shows them. A sync reads the profile, campaign and academy payloads and
 * tests each catalogue entry's rule against them; with a session at hand it then runs the
 * challenge step and the weekly step, all inside one store mutation. The unlocks are the state
 * these steps share: later rules look at earlier unlocks and the weekly step is told of a new
 * challenge, so the order matters. Equipping goes through the same store and accepts only unlocked
 * rewards, while building the payload changes nothing.
 */
#include "corvane_backtester/progression/rewards.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <utility>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/learning/seeded_random.hpp"

namespace corvane::progression {

namespace {

// These ids must match the catalogue in progression.hpp letter for letter, since a milestone is
// found by comparing text. The pair is named because three rules need both: the risk planner badge
// and the capital custodian and margin defender titles.
constexpr const char* kRewardRiskPreviewMilestone = "risk.first_risk_preview";
constexpr const char* kRewardInitialSlMilestone = "risk.first_trade_with_initial_sl";

// The three payloads a catalogue pass reads, and the unlocks made so far (which grow during it).
class RewardFacts {
public:
    // Keeps references, not copies, so the payloads and the state must outlive this object. In
    // sync() all of them live until the catalogue pass is over.
    RewardFacts(const ojson& profile, const ojson& campaign, const ojson& academy, const RewardsState& state)
        : profile_(profile), campaign_(campaign), academy_(academy), state_(state) {}

    // Reads the live state, so a rule sees what earlier entries of the same pass have just
    // unlocked.
    bool unlocked(std::string_view id) const { return state_.unlocked.contains(id); }

    // A missing or malformed list means the milestone is not reached, and entries that are not
    // text are passed over. Bad payload data can therefore withhold a reward but does not throw
    // here.
    bool milestone(std::string_view id) const {
        const ojson* list = member(profile_, "milestones");
        if (!list || !list->is_array()) return false;
        return std::any_of(list->begin(), list->end(), [&](const ojson& m) { return m.is_string() && m == id; });
    }
    template <class... Ids>
    bool milestones(Ids... ids) const {
        // True only when each id given is reached; the fold stops at the first one that is not.
        return (milestone(ids) && ...);
    }
    bool both_risk_milestones() const { return milestones(kRewardRiskPreviewMilestone, kRewardInitialSlMilestone); }

    // Looks up the fixed branch names rather than walking the payload, so a branch that the
    // payload lacks counts as not started. One completed milestone in each of the four branches is
    // enough; many in three of them are not.
    bool every_branch_started() const {
        const ojson* branches = member(profile_, "branches");
        return std::all_of(BRANCHES.begin(), BRANCHES.end(), [&](std::string_view branch) {
            const ojson* entry = branches ? member(*branches, branch) : nullptr;
            const ojson* completed = entry ? member(*entry, "completed") : nullptr;
            return completed && completed->is_number() && completed->get<double>() >= 1;
        });
    }

    bool campaign_completed() const {
        const ojson* campaign = member(campaign_, "campaign");
        const ojson* status = campaign ? member(*campaign, "status") : nullptr;
        return status && *status == "completed";
    }
    bool mission_completed(std::string_view id) const {
        const ojson* missions = member(campaign_, "missions");
        if (!missions || !missions->is_array()) return false;
        // The first mission with this id decides the answer, even when its status is missing; a
        // later duplicate is not looked at.
        for (const auto& mission : *missions) {
            const ojson* mission_id = member(mission, "id");
            if (mission_id && *mission_id == id) {
                const ojson* status = member(mission, "status");
                return status && *status == "completed";
            }
        }
        return false;
    }

    // An unknown rank key never qualifies.
    bool rank_at_least(std::string_view key) const {
        // Compares positions in the rank order, not the names or the XP. With "analyst" at
        // position 2, a rule asking for "operator" (1) passes and one asking for "strategist" (3)
        // fails.
        const ojson* rank = member(profile_, "rank");
        const ojson* current = rank ? member(*rank, "key") : nullptr;
        if (!current || !current->is_string()) return false;
        const auto have = rank_index(current->get_ref<const std::string&>());
        const auto need = rank_index(key);
        return have && need && *have >= *need;
    }
    // An exact match, so a higher rank does not qualify. It is used for the last rank of the
    // ladder, above which there is nothing.
    bool rank_is(std::string_view key) const {
        const ojson* rank = member(profile_, "rank");
        const ojson* current = rank ? member(*rank, "key") : nullptr;
        return current && *current == key;
    }

    template <class... Ids>
    bool lessons_mastered(Ids... ids) const {
        return (lesson_mastered(ids) && ...);
    }
    // The check for an empty list matters: all_of over no lessons is true, which would grant the
    // reward for a module without content.
    bool module_mastered(std::string_view id) const {
        const ojson* module = find_in_courses(id, /*lessons=*/false);
        const ojson* lessons = module ? member(*module, "lessons") : nullptr;
        if (!lessons || !lessons->is_array() || lessons->empty()) return false;
        return std::all_of(lessons->begin(), lessons->end(), [](const ojson& lesson) { return is_mastered(lesson); });
    }
    // Trusts the course's own two counts instead of walking its lessons. Both must be numbers and
    // equal, so 11 of 12 fails and 12 of 12 passes; the test for more than 0 keeps a course with 0
    // of 0 from counting as mastered.
    bool course_mastered(std::string_view id) const {
        const ojson* courses = member(academy_, "courses");
        if (!courses || !courses->is_array()) return false;
        for (const auto& course : *courses) {
            const ojson* course_id = member(course, "id");
            if (!course_id || *course_id != id) continue;
            const ojson* available = member(course, "available_lessons");
            const ojson* mastered = member(course, "mastered_lessons");
            return available && mastered && available->is_number() && mastered->is_number() &&
                   available->get<double>() > 0 && *available == *mastered;
        }
        return false;
    }

private:
    // Gives null both for a missing key and for a value that is not an object, which lets callers
    // step down through nested payloads without type checks of their own. The pointer leads into
    // the payload and is good only as long as that payload lives unchanged.
    static const ojson* member(const ojson& object, std::string_view key) {
        if (!object.is_object()) return nullptr;
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    static bool is_mastered(const ojson& lesson) {
        const ojson* status = member(lesson, "status");
        return status && *status == "mastered";
    }

    bool lesson_mastered(std::string_view id) const {
        const ojson* lesson = find_in_courses(id, /*lessons=*/true);
        return lesson && is_mastered(*lesson);
    }

    // The first module (or lesson) with that id, through every course's modules in order.
    const ojson* find_in_courses(std::string_view id, bool lessons) const {
        // A course without a module list, or a module without a lesson list, is skipped rather
        // than ending the search, so one malformed entry does not hide those after it. The result
        // points into the academy payload.
        const ojson* courses = member(academy_, "courses");
        if (!courses || !courses->is_array()) return nullptr;
        for (const auto& course : *courses) {
            const ojson* modules = member(course, "modules");
            if (!modules || !modules->is_array()) continue;
            for (const auto& module : *modules) {
                // When a module is wanted, its lessons are not searched, so a lesson that shares
                // the id cannot be returned by mistake.
                if (!lessons) {
                    const ojson* module_id = member(module, "id");
                    if (module_id && *module_id == id) return &module;
                    continue;
                }
                const ojson* list = member(module, "lessons");
                if (!list || !list->is_array()) continue;
                for (const auto& lesson : *list) {
                    const ojson* lesson_id = member(lesson, "id");
                    if (lesson_id && *lesson_id == id) return &lesson;
                }
            }
        }
        return nullptr;
    }

    const ojson& profile_;
    const ojson& campaign_;
    const ojson& academy_;
    const RewardsState& state_;
};

using RewardRule = std::function<bool(const RewardFacts&)>;

// Keeps what the client is shown beside the test that grants it, so a reward cannot be listed
// without a rule.
struct RewardEntry {
    RewardSpec spec;
    RewardRule rule;
};

// The order is both the order of the catalogue in payloads and the order in which rules are tried.
// An entry whose rule asks for another unlock must stand after it: "theme.steel_amber" follows
// "badge.risk_planner", so both can be granted in one sync. Placed before it, the theme would have
// to wait for the next sync.
const std::vector<RewardEntry>& reward_entries() {
    using F = const RewardFacts&;
    static const std::vector<RewardEntry> entries = {
        {{"badge.tavine_path_complete", "badge", "signature", "🔥", false}, [](F f) { return f.campaign_completed(); }},
        {{"badge.risk_planner", "badge", "uncommon", "🛡️", false}, [](F f) { return f.both_risk_milestones(); }},
        {{"badge.closed_loop", "badge", "uncommon", "🔁", false},
         [](F f) {
             return f.milestones("execution.first_trade_closed", "discipline.first_debrief_reviewed",
                                 "discipline.first_reflection_saved");
         }},
        {{"badge.market_reader", "badge", "common", "📊", false},
         [](F f) { return f.milestones("analysis.first_indicator_added", "analysis.first_drawing_saved"); }},
        {{"badge.independent_operator", "badge", "rare", "🧭", false},
         [](F f) { return f.mission_completed("tavine.independent_replay"); }},
        {{"badge.four_disciplines", "badge", "rare", "🎯", false}, [](F f) { return f.every_branch_started(); }},
        // Earned only by completing a week's objectives.
        {{"badge.weekly_practitioner", "badge", "uncommon", "📅", false}, [](F) { return false; }},
        {{"theme.base", "theme", "common", "🎨", true}, [](F) { return true; }},
        {{"theme.tavine_cyan", "theme", "signature", "🔷", true}, [](F f) { return f.campaign_completed(); }},
        {{"theme.steel_amber", "theme", "uncommon", "🟧", true},
         [](F f) { return f.unlocked("badge.risk_planner"); }},
        {{"chart_accent.electric_blue", "chart_accent", "common", "💠", true},
         [](F f) { return f.unlocked("badge.market_reader"); }},
        {{"emblem.apprentice", "profile_emblem", "common", "🌱", true}, [](F) { return true; }},
        {{"emblem.operator", "profile_emblem", "uncommon", "⚙️", true},
         [](F f) { return f.rank_at_least("operator"); }},
        {{"emblem.taviner", "profile_emblem", "signature", "⚒️", true}, [](F f) { return f.campaign_completed(); }},
        {{"title.market_cartographer", "profile_title", "common", "🗺️", true},
         [](F f) { return f.module_mastered("foundations_market_map"); }},
        {{"title.candle_reader", "profile_title", "uncommon", "🕯️", true},
         [](F f) { return f.lessons_mastered("technical_candlesticks", "technical_price_action_rules"); }},
        {{"title.structure_master", "profile_title", "uncommon", "📐", true},
         [](F f) { return f.lessons_mastered("technical_market_structure"); }},
        {{"title.indicator_sage", "profile_title", "rare", "📊", true},
         [](F f) { return f.course_mastered("technical_analysis"); }},
        {{"title.capital_custodian", "profile_title", "rare", "🛡️", true},
         [](F f) {
             return f.both_risk_milestones() &&
                    f.lessons_mastered("foundations_risk_budget_sizing", "foundations_r_multiple_expectancy");
         }},
        {{"title.risk_guardian", "profile_title", "common", "⚖️", true},
         [](F f) { return f.rank_at_least("operator"); }},
        {{"title.account_shield", "profile_title", "uncommon", "🔰", true},
         [](F f) { return f.lessons_mastered("foundations_leverage_margin", "foundations_account_state"); }},
        {{"title.margin_defender", "profile_title", "signature", "🏰", true},
         [](F f) { return f.rank_at_least("strategist") && f.both_risk_milestones(); }},
        {{"title.plan_sentinel", "profile_title", "common", "🧭", true},
         [](F f) { return f.mission_completed("tavine.plan_risk"); }},
        {{"title.steady_hand", "profile_title", "uncommon", "✋", true},
         [](F f) { return f.milestones("discipline.first_debrief_reviewed", "discipline.first_reflection_saved"); }},
        {{"title.protocol_guardian", "profile_title", "uncommon", "📜", true},
         [](F f) { return f.lessons_mastered("foundations_trade_plan", "technical_playbook_rules"); }},
        {{"title.unyielding", "profile_title", "signature", "⚔️", true},
         [](F f) { return f.rank_is("tavine_master"); }},
        {{"title.campaign_scribe", "profile_title", "common", "✍️", true},
         [](F f) { return f.mission_completed("tavine.manage_position"); }},
        {{"title.trade_chronicler", "profile_title", "uncommon", "📔", true},
         [](F f) { return f.milestone("discipline.first_reflection_saved"); }},
        {{"title.tavine_auditor", "profile_title", "rare", "🔍", true}, [](F f) { return f.campaign_completed(); }},
        {{"title.realm_archivist", "profile_title", "uncommon", "🗄️", true},
         [](F f) { return f.lessons_mastered("foundations_journal_review", "technical_replay_validation"); }},
        {{"title.strategy_architect", "profile_title", "rare", "🏗️", true},
         [](F f) { return f.lessons_mastered("algorithmic_strategy_lifecycle", "algorithmic_signals_state_orders"); }},
        {{"title.algorithm_taviner", "profile_title", "signature", "⚙️", true},
         [](F f) { return f.course_mastered("algorithmic_trading"); }},
    };
    return entries;
}

// A second condition beside the spec's own equippable flag; equip() demands both, so a new
// category must also be listed among the equippable ones before its rewards can be worn.
bool reward_category_equippable(std::string_view category) {
    return std::find(EQUIPPABLE_CATEGORIES.begin(), EQUIPPABLE_CATEGORIES.end(), category) !=
           EQUIPPABLE_CATEGORIES.end();
}

// Stored values are taken as they stand: only a true `completed` counts.
bool reward_entry_completed(const ojson& objectives, std::string_view id) {
    // The one test of completion for challenges, weekly objectives and payloads, so they agree on
    // what counts. Missing or malformed entries are simply not completed; the text "true" does not
    // count either.
    if (!objectives.is_object()) return false;
    const auto it = objectives.find(id);
    if (it == objectives.end() || !it->is_object()) return false;
    const auto completed = it->find("completed");
    return completed != it->end() && *completed == true;
}

// Creates the member when it is absent and replaces a value of another kind with an empty object,
// dropping what was there. The object passed in must already be an object. Adding a member can
// move its siblings, so references taken to them earlier may no longer hold.
ojson& reward_object_member(ojson& object, const std::string& key) {
    ojson& value = object[key];
    if (!value.is_object()) value = ojson::object();
    return value;
}

// Stores the unlock once; an equippable non-title reward is equipped when its category is empty.
bool reward_unlock(RewardsState& state, const std::string& id, ojson evidence, const std::string& now) {
    // A second unlock changes nothing, which keeps the first time and evidence. The false result
    // also tells callers not to announce the reward again.
    if (state.unlocked.contains(id)) return false;
    state.unlocked.put(id, UnlockRecord{id, now, std::move(evidence)});
    const RewardSpec* spec = find_reward(id);
    // Challenge ids pass through here too, but they have no entry in the reward catalogue, so
    // nothing is equipped for them. Titles are left for the user to choose through equip().
    if (spec && spec->equippable && spec->category != "profile_title") {
        const std::string category(spec->category);
        if (!state.equipped.is_object()) state.equipped = ojson::object();
        // A stored null counts as an empty category. For a new profile "theme.base" is the first
        // theme granted and takes the place; a theme unlocked later does not push it out.
        const auto it = state.equipped.find(category);
        if (it == state.equipped.end() || it->is_null()) state.equipped[category] = id;
    }
    return true;
}

// The first completion stands: a repeated call returns false and keeps the original time and
// evidence. An entry that is stored but not completed is replaced as a whole. Without evidence the
// key is left out rather than written as null.
bool reward_mark_completed(ojson& objectives, const std::string& id, const std::string& now,
                           std::optional<ojson> evidence = std::nullopt) {
    if (reward_entry_completed(objectives, id)) return false;
    ojson record = ojson::object();
    record["completed"] = true;
    record["completed_at_utc"] = now;
    if (evidence) record["evidence"] = std::move(*evidence);
    objectives[id] = std::move(record);
    return true;
}

// Missing lots and lots of 0 both mean that no size was worked out, so such a preview advances
// neither the challenge nor the weekly objective.
bool reward_event_has_lots(const std::optional<RewardSyncEvent>& event) {
    return event && event->kind == "risk_preview_valid" && event->lots && *event->lots != 0;
}

// An event yields at most one objective, and two kinds, an added indicator and a saved drawing,
// lead to the same one. "challenge_completed" is not among the results because it comes from the
// challenge step, not from an event.
std::optional<std::string> weekly_objective_of_event(const std::optional<RewardSyncEvent>& event) {
    if (!event) return std::nullopt;
    if (event->kind == "debrief_opened") return "debrief_completed";
    if (event->kind == "note_saved") return "reflection_saved";
    if (event->kind == "indicator_added" || event->kind == "drawing_saved") return "analysis_used";
    if (reward_event_has_lots(event)) return "risk_previewed";
    return std::nullopt;
}

// The two flags differ: marking one objective of several sets only `changed`, while a finished
// challenge sets both. The second one feeds the weekly "challenge_completed" objective.
struct ChallengeOutcome {
    bool changed = false;
    bool unlocked_any = false;
};

// The challenge step: objectives met now are marked; a challenge whose objectives are all met
// unlocks. Notes alone are not a change: they reach the file with the next one.
ChallengeOutcome reward_challenge_step(RewardsState& state, const RewardSessionView& session,
                                       const std::optional<RewardSyncEvent>& event, const std::string& now,
                                       std::vector<RewardEvent>& events) {
    ChallengeOutcome outcome;
    if (!state.historical_challenges.is_object()) state.historical_challenges = ojson::object();
    for (const auto& challenge : challenge_catalog()) {
        const std::string id(challenge.challenge_id);
        // A finished challenge is left alone from then on, so its stored progress stays as it was
        // when it was unlocked.
        if (state.unlocked.contains(id)) continue;
        ojson& progress = reward_object_member(state.historical_challenges, id);
        // Members live in one vector: take references only once both exist.
        reward_object_member(progress, "objectives");
        reward_object_member(progress, "tracked_context");
        ojson& objectives = progress["objectives"];
        ojson& notes = progress["tracked_context"];

        // objective id -> evidence, for each objective whose evidence is present now.
        std::vector<std::pair<std::string, std::optional<ojson>>> met;
        // The preview is remembered in the notes because the event is present only in the sync
        // that carries it. A preview with 0.5 lots sets the note and marks the first objective; a
        // later sync without that event, but with an open position, still finds the note and marks
        // the second.
        if (id == "challenge.risk_calculated_session") {
            if (reward_event_has_lots(event)) notes["risk_previewed"] = true;
            const auto note = notes.find("risk_previewed");
            const bool previewed = note != notes.end() && *note == true;
            if (previewed) met.emplace_back("risk_previewed", std::nullopt);
            if (previewed && session.open_position_count + session.closed_trade_count > 0)
                met.emplace_back("order_after_risk_preview", std::nullopt);
        } else if (id == "challenge.multi_timeframe_replay") {
            // Joins the timeframes noted earlier with the one displayed now; the set drops repeats
            // and gives a stable order. With "H1" noted and "M15" displayed, two are seen and the
            // objective is met with a count of 2; showing "H1" again would leave it at one.
            std::set<std::string> seen;
            if (const auto it = notes.find("seen_timeframes"); it != notes.end() && it->is_array())
                for (const auto& tf : *it)
                    if (tf.is_string()) seen.insert(tf.get<std::string>());
            if (session.display_timeframe && !session.display_timeframe->empty())
                seen.insert(*session.display_timeframe);
            notes["seen_timeframes"] = std::vector<std::string>(seen.begin(), seen.end());
            if (seen.size() >= 2) met.emplace_back("two_timeframes", ojson{{"count", seen.size()}});
        } else if (id == "challenge.reflection_cycle") {
            // The two objectives are judged separately and may be met in different syncs. A note
            // made only of whitespace, or one that was not stored as text, does not count as a
            // reflection.
            if (session.closed_trade_count > 0) met.emplace_back("trade_closed", std::nullopt);
            const bool reflected =
                std::any_of(session.trade_notes.begin(), session.trade_notes.end(),
                            [](const SavedTradeNote& n) { return n.note && !common::strip(*n.note).empty(); });
            if (reflected) met.emplace_back("reflection_saved", std::nullopt);
        }

        for (auto& [objective, evidence] : met)
            if (reward_mark_completed(objectives, objective, now, std::move(evidence))) outcome.changed = true;

        // Tests the stored objectives rather than those met in this call, so progress made over
        // several syncs adds up. A challenge listed without objectives would pass at once, since
        // all_of over nothing is true.
        const bool all = std::all_of(challenge.objectives.begin(), challenge.objectives.end(),
                                     [&](std::string_view o) { return reward_entry_completed(objectives, o); });
        if (all && reward_unlock(state, id, ojson::object(), now)) {
            events.push_back({"reward_unlocked", id});
            outcome.changed = true;
            outcome.unlocked_any = true;
        }
    }
    return outcome;
}

bool reward_weekly_step(RewardsState& state, const std::string& week_key, bool challenge_unlocked,
                        const std::optional<RewardSyncEvent>& event, const std::string& now,
                        std::vector<RewardEvent>& events) {
    // The week's objectives are worked out again from the key instead of being read from the
    // store, and the payload does the same, so both use the same set.
    const std::vector<std::string> week_ids = weekly_objective_ids_for_week(week_key);
    std::vector<std::string> completable;
    if (auto from_event = weekly_objective_of_event(event)) completable.push_back(std::move(*from_event));
    if (challenge_unlocked) completable.emplace_back("challenge_completed");

    bool changed = false;
    for (const auto& objective : completable) {
        // An action that is not among this week's objectives leaves no trace here; it is not saved
        // up for a later week.
        if (std::find(week_ids.begin(), week_ids.end(), objective) == week_ids.end()) continue;
        // The week's record is created only when one of its objectives is reached, so a week
        // without progress takes no place in the stored history.
        WeekState* week = state.weeks.find(week_key);
        if (!week) week = &state.weeks.put(week_key, WeekState{});
        if (!week->objectives.is_object()) week->objectives = ojson::object();
        if (reward_mark_completed(week->objectives, objective, now)) changed = true;
    }

    // A null `reward_unlocked` means that the week has not been settled yet. Once it is set, later
    // syncs skip this block and the week is not settled twice.
    if (WeekState* week = state.weeks.find(week_key); week && week->reward_unlocked.is_null()) {
        const bool all = std::all_of(week_ids.begin(), week_ids.end(),
                                     [&](const std::string& o) { return reward_entry_completed(week->objectives, o); });
        if (all) {
            // The badge can be unlocked only once, but each completed week is still marked as
            // rewarded. In a second completed week the unlock returns false, no event is
            // announced, and the week's own mark is set all the same.
            if (reward_unlock(state, WEEKLY_REWARD_ID, ojson{{"week_key", week_key}}, now))
                events.push_back({"reward_unlocked", WEEKLY_REWARD_ID});
            week->reward_unlocked = WEEKLY_REWARD_ID;
            changed = true;
        }
    }

    // Drops the oldest weeks beyond the limit. The keys are copied first because erasing while
    // walking the same container would not be sound, and they sort by date because they are
    // zero-padded with the year first. With two weeks too many, the loop runs for i = 0 and 1;
    // adding the limit to i avoids subtracting below zero in an unsigned type.
    if (changed && state.weeks.size() > WEEKLY_HISTORY_LIMIT) {
        std::vector<std::string> keys;
        for (const auto& [key, week] : state.weeks) keys.push_back(key);
        std::sort(keys.begin(), keys.end());
        for (std::size_t i = 0; i + WEEKLY_HISTORY_LIMIT < keys.size(); ++i) state.weeks.erase(keys[i]);
    }
    return changed;
}

// Follows the order of the ids, not of the stored data, so an objective never touched still
// appears, as pending, and a stored one outside the list does not. The function passed in is all
// that differs between challenge and weekly entries.
ojson reward_objective_entries(const std::vector<std::string>& ids, const ojson& stored,
                               std::string (*description_key)(std::string_view)) {
    ojson out = ojson::array();
    for (const auto& id : ids) {
        ojson entry = ojson::object();
        entry["objective_id"] = id;
        entry["description_key"] = description_key(id);
        entry["status"] = reward_entry_completed(stored, id) ? "completed" : "pending";
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

const std::vector<RewardSpec>& reward_catalog() {
    // Built once, on first use, and not changed afterwards, so pointers from find_reward() stay
    // valid for the rest of the run. It takes its order from the rule table, which remains the
    // only place to add a reward.
    static const std::vector<RewardSpec> catalog = [] {
        std::vector<RewardSpec> specs;
        for (const auto& entry : reward_entries()) specs.push_back(entry.spec);
        return specs;
    }();
    return catalog;
}

// Null for an id outside the catalogue, which includes challenge ids; callers must check before
// using the result.
const RewardSpec* find_reward(std::string_view reward_id) {
    const auto& catalog = reward_catalog();
    const auto it =
        std::find_if(catalog.begin(), catalog.end(), [&](const RewardSpec& s) { return s.reward_id == reward_id; });
    return it == catalog.end() ? nullptr : &*it;
}

// Each id here needs its own branch in reward_challenge_step that produces the same objective ids.
// Without one, the objectives would be shown to the user but never marked.
const std::vector<ChallengeSpec>& challenge_catalog() {
    static const std::vector<ChallengeSpec> catalog = {
        {"challenge.risk_calculated_session", "any", {"risk_previewed", "order_after_risk_preview"}},
        {"challenge.multi_timeframe_replay", "any", {"two_timeframes"}},
        {"challenge.reflection_cycle", "any", {"trade_closed", "reflection_saved"}},
    };
    return catalog;
}

std::string challenge_objective_description_key(std::string_view objective_id) {
    return "rewards.challenge_objective." + std::string(objective_id);
}

std::string weekly_objective_description_key(std::string_view objective_id) {
    return "rewards.weekly_objective." + std::string(objective_id);
}

std::string week_key_for(common::UtcMicros moment) {
    // Rounds down to the start of the UTC day, then goes back by the weekday number, so each
    // moment of a week gives the same key: a weekday of 2 leads to the date two days earlier.
    // Rounding down, not towards zero, also keeps moments before 1970 on the right day.
    const common::UtcMicros day_start = common::floor_div(moment, common::kMicrosPerDay) * common::kMicrosPerDay;
    const common::CivilDateTime monday = common::to_civil(day_start - common::weekday(moment) * common::kMicrosPerDay);
    char text[16];
    // The padding with zeros is needed, not only neat: the weekly step and the payload sort these
    // keys as text and rely on getting date order.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", monday.year, monday.month, monday.day);
    return text;
}

// The key seeds the shuffle, so a week gets the same objectives at each call and nothing about the
// draw has to be stored. Changing the pool, its order, the number drawn or the generator can
// therefore change the objectives of the running week, including ones already met.
std::vector<std::string> weekly_objective_ids_for_week(std::string_view week_key) {
    std::vector<std::string> pool(WEEKLY_OBJECTIVE_POOL.begin(), WEEKLY_OBJECTIVE_POOL.end());
    learning::SeededRandom random(learning::seed_from_text(week_key));
    random.shuffle(pool);
    // Keeps the first entries of the shuffled pool. The pool must hold at least that many, because
    // resize would otherwise fill up with empty ids.
    pool.resize(WEEKLY_OBJECTIVES_PER_WEEK);
    // Sorting after the cut changes only the order shown, not which objectives were drawn.
    std::sort(pool.begin(), pool.end());
    return pool;
}

ojson reward_event_json(const RewardEvent& event) {
    ojson out = ojson::object();
    out["kind"] = event.kind;
    out["reward_id"] = event.reward_id;
    return out;
}

ojson reward_events_json(const std::vector<RewardEvent>& events) {
    ojson out = ojson::array();
    for (const auto& event : events) out.push_back(reward_event_json(event));
    return out;
}

// Works from the document alone and leaves it as it is: shapes that do not fit are replaced in the
// output only. Locked rewards are listed too, so a client can show what is still to be earned.
ojson build_rewards_payload(const RewardsState& document, std::string_view week_key) {
    ojson out = ojson::object();
    out["schema_version"] = document.schema_version;
    out["updated_at_utc"] = document.updated_at_utc;

    ojson catalog = ojson::array();
    for (const auto& spec : reward_catalog()) {
        const UnlockRecord* record = document.unlocked.find(spec.reward_id);
        ojson entry = ojson::object();
        entry["reward_id"] = spec.reward_id;
        entry["category"] = spec.category;
        entry["title_key"] = spec.title_key();
        entry["description_key"] = spec.description_key();
        entry["asset_key"] = spec.asset_key;
        entry["rarity"] = spec.rarity;
        entry["equippable"] = spec.equippable;
        entry["unlocked"] = record != nullptr;
        entry["unlocked_at_utc"] = record ? record->unlocked_at_utc : ojson(nullptr);
        catalog.push_back(std::move(entry));
    }
    out["catalog"] = std::move(catalog);
    out["equipped"] = document.equipped.is_object() ? document.equipped : ojson::object();

    ojson challenges = ojson::array();
    for (const auto& challenge : challenge_catalog()) {
        const std::string id(challenge.challenge_id);
        const UnlockRecord* record = document.unlocked.find(id);
        // Starts empty so that a challenge without stored progress still lists its objectives, all
        // as pending.
        ojson stored = ojson::object();
        if (document.historical_challenges.is_object()) {
            const auto it = document.historical_challenges.find(id);
            if (it != document.historical_challenges.end() && it->is_object())
                if (const auto o = it->find("objectives"); o != it->end()) stored = *o;
        }
        ojson entry = ojson::object();
        entry["challenge_id"] = id;
        entry["title_key"] = challenge.title_key();
        entry["description_key"] = challenge.description_key();
        entry["required_granularity"] = challenge.required_granularity;
        // Completion follows the unlock record, not the objectives below it, so a challenge stays
        // completed whatever its stored progress says.
        entry["completed"] = record != nullptr;
        entry["completed_at_utc"] = record ? record->unlocked_at_utc : ojson(nullptr);
        entry["objectives"] =
            reward_objective_entries(std::vector<std::string>(challenge.objectives.begin(), challenge.objectives.end()),
                                     stored, challenge_objective_description_key);
        challenges.push_back(std::move(entry));
    }
    out["challenges"] = std::move(challenges);

    const std::string key(week_key);
    // May be null, since a week without progress has no record; the objectives are then listed as
    // pending and the reward as null.
    const WeekState* week = document.weeks.find(key);
    ojson weekly = ojson::object();
    weekly["week_key"] = key;
    weekly["reward_unlocked"] = week ? week->reward_unlocked : ojson(nullptr);
    weekly["objectives"] =
        reward_objective_entries(weekly_objective_ids_for_week(key), week ? week->objectives : ojson::object(),
                                 weekly_objective_description_key);
    // Holds pointers into the document to avoid copying the weeks, which works because the
    // document is not changed here. The sort is descending, so the cut to the limit keeps the
    // newest weeks, even if the stored document holds more.
    std::vector<std::pair<std::string, const WeekState*>> stored_weeks;
    for (const auto& [k, w] : document.weeks) stored_weeks.emplace_back(k, &w);
    std::sort(stored_weeks.begin(), stored_weeks.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (stored_weeks.size() > WEEKLY_HISTORY_LIMIT) stored_weeks.resize(WEEKLY_HISTORY_LIMIT);
    ojson recent = ojson::array();
    for (const auto& [k, w] : stored_weeks) {
        // Counts the completed entries stored for the week, while the total is the fixed number
        // per week; neither needs that week's draw to be repeated.
        std::size_t completed = 0;
        if (w->objectives.is_object())
            for (const auto& [objective, value] : w->objectives.items())
                if (reward_entry_completed(w->objectives, objective)) ++completed;
        ojson entry = ojson::object();
        entry["week_key"] = k;
        entry["reward_unlocked"] = w->reward_unlocked;
        entry["completed_count"] = completed;
        entry["total_count"] = WEEKLY_OBJECTIVES_PER_WEEK;
        recent.push_back(std::move(entry));
    }
    weekly["recent_weeks"] = std::move(recent);
    out["weekly"] = std::move(weekly);
    return out;
}

// Each of the functions may be empty: a missing payload function is read as an empty object, which
// makes the rules that depend on it fail, and a missing `has_data` means that challenges are not
// available.
RewardService::RewardService(std::shared_ptr<RewardsStore> store, PayloadFunction profile_payload,
                             PayloadFunction campaign_payload, HasDataFunction has_data,
                             PayloadFunction academy_payload)
    : store_(std::move(store)),
      profile_payload_(std::move(profile_payload)),
      campaign_payload_(std::move(campaign_payload)),
      has_data_(std::move(has_data)),
      academy_payload_(std::move(academy_payload)) {}

// Asks the store's clock, the same one sync() uses for its time stamps, so replacing that clock
// moves the week as well.
std::string RewardService::current_week_key() const { return week_key_for(store_->clock()()); }

bool RewardService::challenges_available() const { return has_data_ && has_data_(); }

std::vector<RewardEvent> RewardService::sync(const std::optional<RewardSessionView>& session,
                                             const std::optional<RewardSyncEvent>& event) {
    std::vector<RewardEvent> events;
    store_->mutate([&](RewardsState& state) {
        // The payloads first: a failure of any of them leaves the document untouched.
        const ojson profile = profile_payload_ ? profile_payload_() : ojson::object();
        const ojson campaign = campaign_payload_ ? campaign_payload_() : ojson::object();
        const ojson academy = academy_payload_ ? academy_payload_() : ojson::object();
        // The clock is read once for the whole pass. Time stamps and the week key come from the
        // same moment, so a sync at the turn of a week cannot be stamped in one week and counted
        // in the other.
        const common::UtcMicros now_micros = store_->clock()();
        const std::string now = common::iso_utc(now_micros);
        // The list lives outside the callback, so it has to start empty each time the callback
        // runs, or events could be repeated.
        events.clear();

        bool changed = false;
        const RewardFacts facts(profile, campaign, academy, state);
        for (const auto& entry : reward_entries()) {
            const std::string id(entry.spec.reward_id);
            // Rules are tried only for rewards not yet held, and nothing here takes one back: a
            // reward stays unlocked even if its rule would fail later, for example after a new
            // lesson is added to a mastered course.
            if (state.unlocked.contains(id) || !entry.rule(facts)) continue;
            reward_unlock(state, id, ojson::object(), now);
            events.push_back({"reward_unlocked", id});
            changed = true;
        }

        // Without a session, neither challenges nor weekly objectives move, even if an event was
        // passed; only the catalogue pass above has run.
        if (session) {
            bool challenge_unlocked = false;
            if (challenges_available()) {
                // Must run before the weekly step, because a challenge finished here can complete
                // the weekly "challenge_completed" objective in the same sync. When challenges are
                // not available the weekly step still runs, just without that objective.
                const ChallengeOutcome outcome = reward_challenge_step(state, *session, event, now, events);
                changed = outcome.changed || changed;
                challenge_unlocked = outcome.unlocked_any;
            }
            if (reward_weekly_step(state, week_key_for(now_micros), challenge_unlocked, event, now, events))
                changed = true;
        }
        // Tells the store whether this pass changed the document; each step above has to report
        // its changes for this to be right.
        return changed;
    });
    return events;
}

ojson RewardService::payload() const {
    ojson out = build_rewards_payload(store_->load(), current_week_key());
    out["challenges_available"] = challenges_available();
    return out;
}

ojson RewardService::equip(std::string_view reward_id) {
    const RewardSpec* spec = find_reward(reward_id);
    if (!spec) throw UnknownRewardError(reward_id);
    // Both conditions depend only on the fixed catalogue, so they are checked before the store is
    // involved. An unknown id is reported first, then one that cannot be equipped, and only then
    // one that is still locked.
    if (!spec->equippable || !reward_category_equippable(spec->category)) throw RewardNotEquippableError(reward_id);
    const std::string id(reward_id);
    const std::string category(spec->category);
    const auto mutation = store_->mutate([&](RewardsState& state) {
        // Checked inside the mutation, so the answer comes from the same state that is about to be
        // changed and not from an earlier read.
        if (!state.unlocked.contains(id)) throw RewardLockedError(id);
        if (!state.equipped.is_object()) state.equipped = ojson::object();
        const auto it = state.equipped.find(category);
        // Equipping what is already worn reports no change, yet the caller still receives the full
        // payload. A different reward of the same category is replaced, so a category holds one at
        // a time.
        if (it != state.equipped.end() && *it == id) return false;
        state.equipped[category] = id;
        return true;
    });
    return build_rewards_payload(mutation.document, current_week_key());
}

ojson RewardService::equip_json(const ojson& reward_id) {
    // Takes the raw value from a request. Anything that is not text is reported as an unknown
    // reward, with its compact JSON as the id, so that 7 appears as "7" in the error instead of
    // failing as a type error.
    if (!reward_id.is_string()) throw UnknownRewardError(reward_id.is_null() ? "" : common::dump_compact(reward_id));
    return equip(reward_id.get_ref<const std::string&>());
}

}  // namespace corvane::progression
