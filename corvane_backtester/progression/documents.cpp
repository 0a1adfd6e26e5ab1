/*
 * Converts the four progression documents between JSON and their C++ records, and builds the fresh
 * ones used when no usable file exists. Reading goes in two steps: migrate settles schema_version,
 * then the from_json function fills the record piece by piece through small field helpers. The
 * helpers set how strict each key is: some must be present, some fall back to a default, and some
 * must have a given shape. A breach throws DocumentCorruptedError, which rejects the whole
 * document and not just the faulty entry. Many scalars are kept as raw JSON, so a value of an
 * unexpected type survives a load and a write unchanged.
 */
#include "corvane_backtester/progression/documents.hpp"

#include <climits>
#include <cmath>

#include "corvane_backtester/common/numbers.hpp"

namespace corvane::progression {

namespace {

// Being noreturn, it lets required_field dereference after its check and lets the cases of
// whole_number end without a return.
[[noreturn]] void throw_damaged(const std::string& text) { throw DocumentCorruptedError(text); }

// str() of a stored value, for messages.
std::string value_text(const ojson& value) {
    // Text is shown without quotes, so "abc" reads abc in a message; arrays, objects and whole
    // numbers fall through to compact JSON at the end.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    if (value.is_number_float()) return common::py_repr(value.get<double>());
    return common::dump_compact(value);
}

// Shared first step of the four documents. A missing or null version is taken as the current one
// and filled in on a copy; a version that does not match throws before any other field is looked
// at.
ojson migrated(const ojson& data) {
    const auto it = data.find("schema_version");
    if (it == data.end() || it->is_null()) {
        ojson copy = data;
        copy["schema_version"] = SCHEMA_VERSION;
        return copy;
    }
    // Equality as the file's numbers compare: 1 and 1.0 are version 1, the text "1" is not.
    const bool is_one = (it->is_boolean() && it->get<bool>()) ||
                        (it->is_number_integer() && it->get<long long>() == SCHEMA_VERSION) ||
                        (it->is_number_unsigned() && it->get<unsigned long long>() == SCHEMA_VERSION) ||
                        (it->is_number_float() && it->get<double>() == SCHEMA_VERSION);
    // The number 2 ends here with "2" after the prefix, and so does the text "1". The boolean true
    // passes, because it counts as 1.
    if (!is_one) throw UnknownSchemaVersionError(kSchemaVersionUnknownPrefix + value_text(*it));
    return data;
}

// Null pointer means the key is absent; a key stored as null gives a valid pointer to a null
// value. The pointer refers into object, so it must not outlive it.
const ojson* field_of(const ojson& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An optional scalar: its default when absent, else the value as stored.
ojson scalar_or(const ojson& object, const char* key, ojson fallback) {
    const ojson* value = field_of(object, key);
    return value ? *value : std::move(fallback);
}

// Only presence is tested, so a stored null passes. The returned reference points into object.
const ojson& required_field(const ojson& object, const char* key, std::string_view where) {
    const ojson* value = field_of(object, key);
    if (!value) throw_damaged("falta la clave obligatoria '" + std::string(key) + "' en " + std::string(where));
    return *value;
}

// An object-valued key whose absence or null reads as empty.
ojson object_or_empty(const ojson& object, const char* key, std::string_view where) {
    const ojson* value = field_of(object, key);
    if (!value || value->is_null()) return ojson::object();
    if (!value->is_object()) throw_damaged("'" + std::string(key) + "' de " + std::string(where) + " no es un objeto");
    return *value;
}

void require_object(const ojson& value, std::string_view where) {
    if (!value.is_object()) throw_damaged(std::string(where) + " no es un objeto");
}

// bool(value) as the file's writer means it: empty, zero and null are false.
bool truth_value(const ojson& value) {
    switch (value.type()) {
        case ojson::value_t::null:
            return false;
        case ojson::value_t::boolean:
            return value.get<bool>();
        case ojson::value_t::number_integer:
            return value.get<long long>() != 0;
        case ojson::value_t::number_unsigned:
            return value.get<unsigned long long>() != 0;
        case ojson::value_t::number_float:
            return value.get<double>() != 0.0;
        case ojson::value_t::string:
            // A non-empty text is true whatever it says, so "false" and "0" both count as true.
            return !value.get_ref<const std::string&>().empty();
        default:
            // Lists and objects land here and are true when they hold at least one element.
            return !value.empty();
    }
}

// The fallback applies only to an absent key; a stored null reads as false.
bool truth_or(const ojson& object, const char* key, bool fallback) {
    const ojson* value = field_of(object, key);
    return value ? truth_value(*value) : fallback;
}

// int(value): whole numbers, floats truncated toward zero, booleans, and decimal text.
long long whole_number(const ojson& value, std::string_view where) {
    // Built before the switch because several cases share it; a bad value in the first award is
    // reported as 'xp' of awards[0] together with the value.
    const std::string fault =
        "'xp' de " + std::string(where) + " no se puede convertir en entero: " + value_text(value);
    switch (value.type()) {
        case ojson::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case ojson::value_t::number_integer:
            return value.get<long long>();
        case ojson::value_t::number_unsigned: {
            const auto u = value.get<unsigned long long>();
            // Values above LLONG_MAX would not survive the conversion to a signed number, so they
            // are refused and not wrapped.
            if (u > static_cast<unsigned long long>(LLONG_MAX)) throw_damaged(fault);
            return static_cast<long long>(u);
        }
        case ojson::value_t::number_float: {
            // Truncation drops the fraction in either direction, so 2.9 gives 2 and -2.9 gives -2.
            // NaN and infinity stay what they are and fail the finite test below.
            const double d = std::trunc(value.get<double>());
            // 2^63 is the first double outside the range; every double below it fits.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) throw_damaged(fault);
            // The range test must come first, because converting a double outside the range of
            // long long is undefined behaviour.
            return static_cast<long long>(d);
        }
        case ojson::value_t::string:
            // Text the parser does not accept as a whole number yields no value and falls to the
            // throw below.
            if (auto parsed = common::parse_py_int(value.get_ref<const std::string&>())) return *parsed;
            throw_damaged(fault);
        // Null, lists and objects have no whole-number reading and are treated as damage, so an
        // award with "xp": null rejects the file.
        default:
            throw_damaged(fault);
    }
}

// The index only serves the messages: the fourth entry is reported as awards[3].
AwardRecord award_from_json(const ojson& data, std::size_t index) {
    const std::string where = "awards[" + std::to_string(index) + "]";
    require_object(data, where);
    AwardRecord award;
    award.award_key = required_field(data, "award_key", where);
    award.milestone_id = required_field(data, "milestone_id", where);
    award.branch = required_field(data, "branch", where);
    // The only field of an award that is converted; the others keep the JSON value found in the
    // file.
    award.xp = whole_number(required_field(data, "xp", where), where);
    award.session_id = scalar_or(data, "session_id", nullptr);
    award.trade_id = scalar_or(data, "trade_id", nullptr);
    award.occurred_at_utc = required_field(data, "occurred_at_utc", where);
    award.evidence_type = scalar_or(data, "evidence_type", "unknown");
    return award;
}

// An empty object is a valid objective: not completed, with no time and empty evidence.
ObjectiveState objective_from_json(const ojson& data, const std::string& where) {
    require_object(data, where);
    ObjectiveState objective;
    objective.completed = truth_or(data, "completed", false);
    objective.completed_at_utc = scalar_or(data, "completed_at_utc", nullptr);
    objective.evidence = object_or_empty(data, "evidence", where);
    return objective;
}

MissionState mission_from_json(const ojson& data, const std::string& where) {
    require_object(data, where);
    MissionState mission;
    mission.status = scalar_or(data, "status", "locked");
    mission.started_at_utc = scalar_or(data, "started_at_utc", nullptr);
    mission.completed_at_utc = scalar_or(data, "completed_at_utc", nullptr);
    // Kept in a named local because items() refers to the object it walks; a temporary could be
    // destroyed before the loop uses it. The other loops over items() do the same.
    const ojson objectives = object_or_empty(data, "objectives", where);
    for (const auto& [id, objective] : objectives.items())
        mission.objectives.put(id, objective_from_json(objective, where + ".objectives." + id));
    return mission;
}

// reward_id must be present inside the record as well, even though the record is already filed
// under an id. A missing unlock time becomes the time of this load.
UnlockRecord unlock_from_json(const ojson& data, const std::string& where, const std::string& now) {
    require_object(data, where);
    UnlockRecord record;
    record.reward_id = required_field(data, "reward_id", where);
    record.unlocked_at_utc = scalar_or(data, "unlocked_at_utc", now);
    record.evidence = object_or_empty(data, "evidence", where);
    return record;
}

WeekState week_from_json(const ojson& data, const std::string& where) {
    require_object(data, where);
    WeekState week;
    // Kept as raw JSON: the week's entries are not checked one by one, unlike the objectives of a
    // mission.
    week.objectives = object_or_empty(data, "objectives", where);
    week.reward_unlocked = scalar_or(data, "reward_unlocked", nullptr);
    return week;
}

PendingAttempt pending_from_json(const ojson& data) {
    const std::string where = "pending_attempt";
    require_object(data, where);
    PendingAttempt pending;
    pending.attempt_id = required_field(data, "attempt_id", where);
    pending.rank_key = required_field(data, "rank_key", where);
    // An absent list leaves the member at its default, but a stored null is not an array and
    // counts as damage.
    if (const ojson* ids = field_of(data, "activity_ids")) {
        if (!ids->is_array()) throw_damaged("'activity_ids' de pending_attempt no es una lista");
        pending.activity_ids = *ids;
    }
    pending.started_at_utc = required_field(data, "started_at_utc", where);
    return pending;
}

ojson objective_to_json(const ObjectiveState& objective) {
    ojson out = ojson::object();
    out["completed"] = objective.completed;
    out["completed_at_utc"] = objective.completed_at_utc;
    out["evidence"] = objective.evidence;
    return out;
}

ojson mission_to_json(const MissionState& mission) {
    ojson out = ojson::object();
    out["status"] = mission.status;
    out["started_at_utc"] = mission.started_at_utc;
    out["completed_at_utc"] = mission.completed_at_utc;
    ojson objectives = ojson::object();
    // Mirrors mission_from_json, with the map's id as the key; objective_to_json writes its three
    // keys even when they hold defaults.
    for (const auto& [id, objective] : mission.objectives) objectives[id] = objective_to_json(objective);
    out["objectives"] = std::move(objectives);
    return out;
}

}  // namespace

// The four documents share one version constant and one rule, so each function only forwards.
// Having one per document gives a later schema step for a single document its own place.
ojson migrate_profile(const ojson& data) { return migrated(data); }
ojson migrate_campaign(const ojson& data) { return migrated(data); }
ojson migrate_rewards(const ojson& data) { return migrated(data); }
ojson migrate_ascension(const ojson& data) { return migrated(data); }

// The argument now only fills in missing times. schema_version is not read here, since
// migrate_profile has already settled it, and keys not named here do not come back at the next
// write.
ProgressionProfile profile_from_json(const ojson& data, const std::string& now) {
    require_object(data, "el perfil");
    ProgressionProfile profile;
    profile.profile_id = scalar_or(data, "profile_id", DEFAULT_PROFILE_ID);
    profile.created_at_utc = scalar_or(data, "created_at_utc", now);
    profile.updated_at_utc = scalar_or(data, "updated_at_utc", now);
    if (const ojson* awards = field_of(data, "awards")) {
        // An absent key means no awards, but a stored null or object is damage, unlike the
        // object-valued keys that read null as empty.
        if (!awards->is_array()) throw_damaged("'awards' no es una lista");
        profile.awards.reserve(awards->size());
        // Awards keep their order in the file, and two with the same key are both kept: the test
        // for repeats belongs to add_award.
        for (std::size_t i = 0; i < awards->size(); ++i) profile.awards.push_back(award_from_json((*awards)[i], i));
    }
    return profile;
}

CampaignState campaign_from_json(const ojson& data, const std::string& now) {
    require_object(data, "la campaña");
    CampaignState state;
    state.campaign_id = scalar_or(data, "campaign_id", CAMPAIGN_ID);
    state.status = scalar_or(data, "status", "not_started");
    state.started_at_utc = scalar_or(data, "started_at_utc", nullptr);
    state.completed_at_utc = scalar_or(data, "completed_at_utc", nullptr);
    state.current_mission_id = scalar_or(data, "current_mission_id", nullptr);
    state.dismissed = truth_or(data, "dismissed", false);
    state.updated_at_utc = scalar_or(data, "updated_at_utc", now);
    const ojson missions = object_or_empty(data, "missions", "la campaña");
    // Each mission passes its path down, so a fault deep inside names its place, such as
    // missions.m1.objectives.o1 for ids m1 and o1.
    for (const auto& [id, mission] : missions.items())
        state.missions.put(id, mission_from_json(mission, "missions." + id));
    state.tracked_context = object_or_empty(data, "tracked_context", "la campaña");
    return state;
}

RewardsState rewards_from_json(const ojson& data, const std::string& now) {
    require_object(data, "las recompensas");
    RewardsState state;
    state.updated_at_utc = scalar_or(data, "updated_at_utc", now);
    const ojson unlocked = object_or_empty(data, "unlocked", "las recompensas");
    for (const auto& [id, record] : unlocked.items())
        state.unlocked.put(id, unlock_from_json(record, "unlocked." + id, now));
    // The equipped items and the historical challenges are only checked to be objects; what they
    // contain is carried through as stored.
    state.equipped = object_or_empty(data, "equipped", "las recompensas");
    state.historical_challenges = object_or_empty(data, "historical_challenges", "las recompensas");
    const ojson weekly = object_or_empty(data, "weekly", "las recompensas");
    // Reading in two steps lets a missing or null "weekly" act as an empty object, which in turn
    // yields no weeks.
    const ojson weeks = object_or_empty(weekly, "weeks", "weekly");
    for (const auto& [key, week] : weeks.items()) state.weeks.put(key, week_from_json(week, "weekly.weeks." + key));
    return state;
}

AscensionState ascension_from_json(const ojson& data, const std::string& now) {
    require_object(data, "la Prueba de Ascenso");
    AscensionState state;
    state.confirmed_rank_key = scalar_or(data, "confirmed_rank_key", INITIAL_RANK_KEY);
    state.attempts_by_rank = object_or_empty(data, "attempts_by_rank", "la Prueba de Ascenso");
    state.passed_at_utc = object_or_empty(data, "passed_at_utc", "la Prueba de Ascenso");
    // An absent key and a stored null both mean that no attempt is pending. Anything else must be
    // a complete attempt, or the whole document is rejected.
    if (const ojson* pending = field_of(data, "pending_attempt"); pending && !pending->is_null())
        state.pending_attempt = pending_from_json(*pending);
    state.updated_at_utc = scalar_or(data, "updated_at_utc", now);
    return state;
}

// Writes every field award_from_json reads, including null session and trade ids, so a record
// comes back equal after a write and a load.
ojson award_to_json(const AwardRecord& award) {
    ojson out = ojson::object();
    out["award_key"] = award.award_key;
    out["milestone_id"] = award.milestone_id;
    out["branch"] = award.branch;
    out["xp"] = award.xp;
    out["session_id"] = award.session_id;
    out["trade_id"] = award.trade_id;
    out["occurred_at_utc"] = award.occurred_at_utc;
    out["evidence_type"] = award.evidence_type;
    return out;
}

ojson profile_to_json(const ProgressionProfile& profile) {
    ojson out = ojson::object();
    // Taken from the record's own member and not from the file that was loaded, as in the other
    // three writers.
    out["schema_version"] = profile.schema_version;
    out["profile_id"] = profile.profile_id;
    out["created_at_utc"] = profile.created_at_utc;
    out["updated_at_utc"] = profile.updated_at_utc;
    // Started as an array on purpose: a default JSON value is null, and a profile without awards
    // would then be refused by profile_from_json at the next load.
    ojson awards = ojson::array();
    for (const auto& award : profile.awards) awards.push_back(award_to_json(award));
    out["awards"] = std::move(awards);
    return out;
}

ojson campaign_to_json(const CampaignState& state) {
    ojson out = ojson::object();
    out["schema_version"] = state.schema_version;
    out["campaign_id"] = state.campaign_id;
    out["status"] = state.status;
    out["started_at_utc"] = state.started_at_utc;
    out["completed_at_utc"] = state.completed_at_utc;
    out["current_mission_id"] = state.current_mission_id;
    out["dismissed"] = state.dismissed;
    out["updated_at_utc"] = state.updated_at_utc;
    // Starts as an empty object, so a campaign without missions is written as {} and not as null.
    ojson missions = ojson::object();
    for (const auto& [id, mission] : state.missions) missions[id] = mission_to_json(mission);
    out["missions"] = std::move(missions);
    out["tracked_context"] = state.tracked_context;
    return out;
}

ojson rewards_to_json(const RewardsState& state) {
    ojson out = ojson::object();
    out["schema_version"] = state.schema_version;
    out["updated_at_utc"] = state.updated_at_utc;
    ojson unlocked = ojson::object();
    for (const auto& [id, record] : state.unlocked) {
        ojson entry = ojson::object();
        entry["reward_id"] = record.reward_id;
        entry["unlocked_at_utc"] = record.unlocked_at_utc;
        entry["evidence"] = record.evidence;
        // The map's id becomes the key, while reward_id inside the entry is written separately;
        // the two are not compared with each other.
        unlocked[id] = std::move(entry);
    }
    out["unlocked"] = std::move(unlocked);
    out["equipped"] = state.equipped;
    out["historical_challenges"] = state.historical_challenges;
    ojson weeks = ojson::object();
    for (const auto& [key, week] : state.weeks) {
        ojson entry = ojson::object();
        entry["objectives"] = week.objectives;
        entry["reward_unlocked"] = week.reward_unlocked;
        weeks[key] = std::move(entry);
    }
    // The inner pair of a text and a value makes this an object with the single key "weeks", the
    // nesting rewards_from_json expects.
    out["weekly"] = ojson{{"weeks", std::move(weeks)}};
    return out;
}

ojson ascension_to_json(const AscensionState& state) {
    ojson out = ojson::object();
    out["schema_version"] = state.schema_version;
    out["confirmed_rank_key"] = state.confirmed_rank_key;
    out["attempts_by_rank"] = state.attempts_by_rank;
    out["passed_at_utc"] = state.passed_at_utc;
    if (state.pending_attempt) {
        const PendingAttempt& p = *state.pending_attempt;
        ojson pending = ojson::object();
        pending["attempt_id"] = p.attempt_id;
        pending["rank_key"] = p.rank_key;
        pending["activity_ids"] = p.activity_ids;
        pending["started_at_utc"] = p.started_at_utc;
        out["pending_attempt"] = std::move(pending);
    } else {
        // The key is written even without an attempt; ascension_from_json reads the null back as
        // no pending attempt.
        out["pending_attempt"] = nullptr;
    }
    out["updated_at_utc"] = state.updated_at_utc;
    return out;
}

// Both times get the same value, so an untouched profile shows equal creation and update times.
// The other members keep the defaults their type declares.
ProgressionProfile fresh_profile(const std::string& now) {
    ProgressionProfile profile;
    profile.created_at_utc = now;
    profile.updated_at_utc = now;
    return profile;
}

// Only the update time is set: creating the document does not count as starting the campaign, so
// started_at_utc is left at its default.
CampaignState fresh_campaign(const std::string& now) {
    CampaignState state;
    state.updated_at_utc = now;
    return state;
}

RewardsState fresh_rewards(const std::string& now) {
    RewardsState state;
    state.updated_at_utc = now;
    return state;
}

// As with the rewards, only the update time depends on the moment of creation; everything else
// comes from the type's defaults.
AscensionState fresh_ascension(const std::string& now) {
    AscensionState state;
    state.updated_at_utc = now;
    return state;
}

}  // namespace corvane::progression
