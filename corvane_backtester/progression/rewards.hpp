#pragma once

// Cosmetic and honorary rewards for learning and good process: a closed catalogue of 32 rewards,
// three historical practice challenges done in replays and three weekly objectives per calendar
// week. Every reward and challenge unlocks once and is never taken back. Unlocks are decided from
// payloads other services have already built (progress profile, campaign, academy catalogue) and
// from the live replay session and the event the caller reports; no rule reads a profit figure.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/progression/document_store.hpp"
#include "corvane_backtester/progression/progression.hpp"

namespace corvane::progression {

inline constexpr std::array<std::string_view, 5> REWARD_CATEGORIES = {"badge", "theme", "chart_accent",
                                                                      "profile_emblem", "profile_title"};
inline constexpr std::array<std::string_view, 4> EQUIPPABLE_CATEGORIES = {"theme", "chart_accent", "profile_emblem",
                                                                          "profile_title"};
inline constexpr std::array<std::string_view, 4> REWARD_RARITIES = {"common", "uncommon", "rare", "signature"};

struct RewardSpec {
    std::string_view reward_id;
    std::string_view category;
    std::string_view rarity;
    std::string_view asset_key;  // an emoji the front end shows
    bool equippable = false;

    std::string title_key() const { return "rewards." + std::string(reward_id) + ".title"; }
    std::string description_key() const { return "rewards." + std::string(reward_id) + ".description"; }
};

// The 32 rewards in catalogue order (the order of evaluation and of the payload).
const std::vector<RewardSpec>& reward_catalog();
const RewardSpec* find_reward(std::string_view reward_id);

struct ChallengeSpec {
    std::string_view challenge_id;
    std::string_view required_granularity = "any";
    std::vector<std::string_view> objectives;  // objective ids, in order

    std::string title_key() const { return "rewards." + std::string(challenge_id) + ".title"; }
    std::string description_key() const { return "rewards." + std::string(challenge_id) + ".description"; }
};

// challenge.risk_calculated_session, challenge.multi_timeframe_replay, challenge.reflection_cycle.
const std::vector<ChallengeSpec>& challenge_catalog();
std::string challenge_objective_description_key(std::string_view objective_id);

inline constexpr std::array<std::string_view, 5> WEEKLY_OBJECTIVE_POOL = {
    "debrief_completed", "reflection_saved", "risk_previewed", "analysis_used", "challenge_completed"};
inline constexpr std::size_t WEEKLY_OBJECTIVES_PER_WEEK = 3;
inline constexpr const char* WEEKLY_REWARD_ID = "badge.weekly_practitioner";
inline constexpr std::size_t WEEKLY_HISTORY_LIMIT = 12;

std::string weekly_objective_description_key(std::string_view objective_id);

// The Monday (UTC) of the ISO week that holds the moment, as YYYY-MM-DD; keys sort by time as text.
std::string week_key_for(common::UtcMicros moment);
// The week's three objectives: drawn without repeats from the pool by the academy's seeded
// generator seeded with the week key text, listed in ascending order.
std::vector<std::string> weekly_objective_ids_for_week(std::string_view week_key);

// ---- Refusals of equip (400) -------------------------------------------------------------------

inline constexpr const char* kUnknownRewardPrefix = "recompensa desconocida: ";
inline constexpr const char* kRewardNotEquippablePrefix = "recompensa no equipable: ";
inline constexpr const char* kRewardLockedPrefix = "recompensa aún no desbloqueada: ";

class RewardsError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};
class UnknownRewardError : public RewardsError {
public:
    explicit UnknownRewardError(std::string_view reward_id)
        : RewardsError(kUnknownRewardPrefix + std::string(reward_id)) {}
};
class RewardNotEquippableError : public RewardsError {
public:
    explicit RewardNotEquippableError(std::string_view reward_id)
        : RewardsError(kRewardNotEquippablePrefix + std::string(reward_id)) {}
};
class RewardLockedError : public RewardsError {
public:
    explicit RewardLockedError(std::string_view reward_id)
        : RewardsError(kRewardLockedPrefix + std::string(reward_id)) {}
};

// ---- What sync reads ---------------------------------------------------------------------------

// What the challenges read of the live replay session, taken by the caller as it stands.
struct RewardSessionView {
    std::size_t open_position_count = 0;
    std::size_t closed_trade_count = 0;
    std::optional<std::string> display_timeframe;  // the session configuration's, when set
    std::vector<SavedTradeNote> trade_notes;
};

// The event the router reports with a sync. Kinds: risk_preview_valid (lots), indicator_added,
// drawing_saved, note_saved (position_id), debrief_opened (position_id, close_time); any other
// kind counts for nothing.
struct RewardSyncEvent {
    std::string kind;
    std::optional<double> lots;
    std::optional<std::string> position_id;
    std::optional<std::string> close_time;
};

// An unlock made by the very call that answers it: a catalogue reward or a challenge id.
struct RewardEvent {
    std::string kind = "reward_unlocked";
    std::string reward_id;

    bool operator==(const RewardEvent&) const = default;
};

// {kind, reward_id}, and the list form a reply carries under `reward_events`.
ojson reward_event_json(const RewardEvent& event);
ojson reward_events_json(const std::vector<RewardEvent>& events);

// schema_version, updated_at_utc, catalog, equipped, challenges, weekly (for week_key).
ojson build_rewards_payload(const RewardsState& document, std::string_view week_key);

using PayloadFunction = std::function<ojson()>;
using HasDataFunction = std::function<bool()>;

class RewardService {
public:
    // profile_payload: ProgressionService::profile_payload; campaign_payload: the campaign's
    // payload; has_data: whether any symbol has stored market data; academy_payload:
    // LearningService::catalog_payload (an empty object when not given). The store's clock is
    // the service's one clock: stamps, week keys and every payload.
    RewardService(std::shared_ptr<RewardsStore> store, PayloadFunction profile_payload,
                  PayloadFunction campaign_payload, HasDataFunction has_data, PayloadFunction academy_payload = {});

    RewardsStore& store() const { return *store_; }

    // Unlocks what now holds, under the rewards lock (the payload functions take their own
    // stores' locks inside it: rewards first, never the reverse). Challenges and weekly
    // objectives move only with a session. Answers the unlocks of this call in order. What a
    // payload function throws reaches the caller and nothing is written.
    std::vector<RewardEvent> sync(const std::optional<RewardSessionView>& session = std::nullopt,
                                  const std::optional<RewardSyncEvent>& event = std::nullopt);

    // The rewards payload for the current week, plus challenges_available.
    ojson payload() const;
    bool challenges_available() const;

    // Equips an unlocked reward in its category and answers the rewards payload for the current
    // week (without challenges_available). UnknownRewardError, RewardNotEquippableError before
    // the store is touched; RewardLockedError with nothing written. equip_json takes the
    // request's value: anything but text (a missing id included) is unknown.
    ojson equip(std::string_view reward_id);
    ojson equip_json(const ojson& reward_id);

    std::string current_week_key() const;

private:
    std::shared_ptr<RewardsStore> store_;
    PayloadFunction profile_payload_;
    PayloadFunction campaign_payload_;
    HasDataFunction has_data_;
    PayloadFunction academy_payload_;
};

}  // namespace corvane::progression
