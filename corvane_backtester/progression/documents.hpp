#pragma once

// The four progression documents as plain records, with their file forms. Scalars that the file
// may hold in any form (ids, statuses, times) stay JSON values and are written back as they were
// read: a wrong value is kept and simply matches nothing. Maps keep the order in which their
// entries were added, as the files do.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::progression {

using common::ojson;

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr const char* DEFAULT_PROFILE_ID = "local";
inline constexpr const char* CAMPAIGN_ID = "path_of_the_tavine";
inline constexpr const char* INITIAL_RANK_KEY = "apprentice";
inline constexpr const char* kSchemaVersionUnknownPrefix = "schema_version desconocida: ";

// A stored document this build cannot take: damaged (not a JSON object, a required key missing,
// a value of the wrong kind) or of another schema version. The stores catch both; the message
// describes the fault for the log.
class DocumentCorruptedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UnknownSchemaVersionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Entries keyed by text in insertion order; replacing a value keeps its place.
template <class V>
class KeyedList {
public:
    using Entry = std::pair<std::string, V>;

    V* find(std::string_view key) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
        return it == entries_.end() ? nullptr : &it->second;
    }
    const V* find(std::string_view key) const { return const_cast<KeyedList*>(this)->find(key); }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    V& put(std::string key, V value) {
        if (V* existing = find(key)) return *existing = std::move(value);
        entries_.emplace_back(std::move(key), std::move(value));
        return entries_.back().second;
    }
    bool erase(std::string_view key) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
        if (it == entries_.end()) return false;
        entries_.erase(it);
        return true;
    }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// ---- progression.json ------------------------------------------------------------------------

struct AwardRecord {
    ojson award_key;  // what makes an award once-only: the milestone id
    ojson milestone_id;
    ojson branch;
    long long xp = 0;
    ojson session_id = nullptr;
    ojson trade_id = nullptr;
    ojson occurred_at_utc;
    ojson evidence_type = "unknown";
};

struct ProgressionProfile {
    int schema_version = SCHEMA_VERSION;
    ojson profile_id = DEFAULT_PROFILE_ID;
    ojson created_at_utc;
    ojson updated_at_utc;
    std::vector<AwardRecord> awards;  // in the order awarded
};

// ---- campaign_state.json ---------------------------------------------------------------------

struct ObjectiveState {
    bool completed = false;
    ojson completed_at_utc = nullptr;
    ojson evidence = ojson::object();
};

struct MissionState {
    ojson status = "locked";
    ojson started_at_utc = nullptr;
    ojson completed_at_utc = nullptr;
    KeyedList<ObjectiveState> objectives;
};

struct CampaignState {
    int schema_version = SCHEMA_VERSION;
    ojson campaign_id = CAMPAIGN_ID;
    ojson status = "not_started";
    ojson started_at_utc = nullptr;
    ojson completed_at_utc = nullptr;
    ojson current_mission_id = nullptr;
    bool dismissed = false;
    ojson updated_at_utc;
    KeyedList<MissionState> missions;
    ojson tracked_context = ojson::object();  // the campaign's tracking notes
};

// ---- rewards_state.json ----------------------------------------------------------------------

struct UnlockRecord {
    ojson reward_id;
    ojson unlocked_at_utc;
    ojson evidence = ojson::object();
};

struct WeekState {
    ojson objectives = ojson::object();  // weekly objective id -> {completed, completed_at_utc}
    ojson reward_unlocked = nullptr;
};

struct RewardsState {
    int schema_version = SCHEMA_VERSION;
    ojson updated_at_utc;
    KeyedList<UnlockRecord> unlocked;
    ojson equipped = ojson::object();               // category -> reward id
    ojson historical_challenges = ojson::object();  // challenge id -> its progress
    KeyedList<WeekState> weeks;                     // written nested as weekly.weeks
};

// ---- ascension_state.json --------------------------------------------------------------------

struct PendingAttempt {
    ojson attempt_id;
    ojson rank_key;
    ojson activity_ids = ojson::array();  // the drawn questions, in the order shown
    ojson started_at_utc;
};

struct AscensionState {
    int schema_version = SCHEMA_VERSION;
    ojson confirmed_rank_key = INITIAL_RANK_KEY;
    ojson attempts_by_rank = ojson::object();  // rank key -> tests started
    ojson passed_at_utc = ojson::object();     // rank key -> time passed
    std::optional<PendingAttempt> pending_attempt;
    ojson updated_at_utc;
};

// ---- Migration, reading and writing ----------------------------------------------------------

// The one migration step of each document: the same object when `schema_version` is 1, a copy
// with 1 when it is absent or null; UnknownSchemaVersionError ("schema_version desconocida: 2")
// for anything else, the text "1" included.
ojson migrate_profile(const ojson& data);
ojson migrate_campaign(const ojson& data);
ojson migrate_rewards(const ojson& data);
ojson migrate_ascension(const ojson& data);

// Readers of a migrated object by the reading rules; `now` (ISO text) fills the time defaults.
// DocumentCorruptedError for a breach.
ProgressionProfile profile_from_json(const ojson& data, const std::string& now);
CampaignState campaign_from_json(const ojson& data, const std::string& now);
RewardsState rewards_from_json(const ojson& data, const std::string& now);
AscensionState ascension_from_json(const ojson& data, const std::string& now);

// File forms, keys in the documented order.
ojson award_to_json(const AwardRecord& award);
ojson profile_to_json(const ProgressionProfile& profile);
ojson campaign_to_json(const CampaignState& state);
ojson rewards_to_json(const RewardsState& state);
ojson ascension_to_json(const AscensionState& state);

// The documents that stand in for a missing, damaged or unknown-version file.
ProgressionProfile fresh_profile(const std::string& now);
CampaignState fresh_campaign(const std::string& now);
RewardsState fresh_rewards(const std::string& now);
AscensionState fresh_ascension(const std::string& now);

}  // namespace corvane::progression
