/*
 * Tells the progression, campaign and rewards services what happened in a replay, and adds what
 * they grant to the outgoing answer or frame. after_action chooses the calls by message type,
 * ActionNotices makes them and collects the grants in one Earned, and attach_earned copies the
 * non-empty lists out. The service calls run behind a guard that logs a failure, so a fault in one
 * does not stop the next. The remaining methods put questions about guided sessions to the
 * campaign and have a fallback answer ready for when it fails.
 */
#include "corvane_backtester/ui/progression/replay_notifications.hpp"

#include <functional>
#include <memory>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/progression/campaign.hpp"
#include "corvane_backtester/progression/progression.hpp"
#include "corvane_backtester/progression/rewards.hpp"
#include "corvane_backtester/replay/session.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/progression/session_evidence.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::ui {

using common::ojson;

namespace {

constexpr const char* kProgressFailure = "fallo no bloqueante al intentar registrar progreso";
// ActionNotices appends a suffix such as " (preview_risk)" to this text for some events; the
// guided-session methods log it as it stands.
constexpr const char* kCampaignFailure = "fallo no bloqueante al sincronizar la campaña";
constexpr const char* kRewardsFailure = "fallo no bloqueante al sincronizar recompensas";

std::shared_ptr<spdlog::logger> notifications_log() {
    static const auto logger = logging::get_logger("corvane_backtester.ui.progression.notifications");
    return logger;
}

// Runs one service call; a failure is logged and the caller goes on as if nothing was granted.
template <class F>
void guarded_call(const std::string& failure, F&& call) {
    // The result of the call is not passed on, so callers write to captured variables. When the
    // call throws, those keep what they held, which is why callers set their fallback value
    // beforehand. Entries already added to a list stay there.
    try {
        call();
    } catch (...) {
        logging::log_exception(*notifications_log(), spdlog::level::warn, failure, std::current_exception());
    }
}

// What one action or play frame earned, in the order the services granted it.
struct Earned {
    // Awards are always gathered as a list, even for messages that report a single one;
    // attach_earned chooses the form at the end.
    ojson awards = ojson::array();
    ojson campaign_events = ojson::array();
    ojson reward_events = ojson::array();
};

using Outcome = std::optional<progression::AwardOutcome>;

void attempt_award(Earned& earned, const std::function<Outcome()>& attempt) {
    guarded_call(kProgressFailure, [&] {
        const Outcome outcome = attempt();
        // Both an empty outcome and one that is not marked as awarded leave the list alone, so
        // repeating an attempt adds no announcement unless the service grants it.
        if (outcome && outcome->awarded) earned.awards.push_back(progression::award_announcement(*outcome));
    });
}

// First trade opened, closed and with an initial stop, from the session's open positions and
// closed trades in their order. Every attempt is made; the service knows what is already held.
void check_trade_milestones(progression::ProgressionService& service, const replay::ReplaySession& session,
                            Earned& earned) {
    const auto positions = session.broker().positions_view();
    const auto& closed = session.journal().trades_view();
    const std::string& id = session.session_id();

    // An open position is preferred to a closed trade, even if the closed one came first. With no
    // open positions and closed trades 7 and 9, in that order, the id is 7. With neither kind,
    // `first` stays empty and no attempt is made.
    std::optional<std::string> first;
    if (!positions.empty()) {
        first = positions.front().position_id;
    } else if (!closed.empty()) {
        first = closed.front().position_id;
    }
    if (first) attempt_award(earned, [&] { return service.award_first_trade_opened(id, first); });
    if (!closed.empty()) {
        attempt_award(earned, [&] { return service.award_first_trade_closed(id, closed.front().position_id); });
    }

    // The id and the stop are set together from the same trade, so the award never mixes two. With
    // open positions A without a stop and B with a stop of 1.0850, the result is B and 1.0850, and
    // the closed trades are not searched.
    std::optional<std::string> stopped_id;
    std::optional<double> stop;
    for (const auto& p : positions) {
        if (p.stop_loss_at_open) {
            stopped_id = p.position_id;
            stop = p.stop_loss_at_open;
            break;
        }
    }
    if (!stopped_id) {
        for (const auto& t : closed) {
            if (t.stop_loss_at_open) {
                stopped_id = t.position_id;
                stop = t.stop_loss_at_open;
                break;
            }
        }
    }
    if (stopped_id) {
        attempt_award(earned, [&] { return service.award_first_trade_with_initial_sl(id, stopped_id, stop); });
    }
}

void check_replay_ready(progression::ProgressionService& service, const replay::ReplaySession& session,
                        Earned& earned) {
    // Makes no test of its own; the service gets the last processed timestamp and decides, so this
    // can be called on every step and frame.
    attempt_award(earned,
                  [&] { return service.award_replay_ready(session.session_id(), session.last_processed_timestamp()); });
}

// The closed trade of the session with that position id (and, when given, that close time as
// the frames write it), if any.
bool has_closed_trade(const replay::ReplaySession& session, std::string_view position_id,
                      std::optional<std::string_view> close_time = std::nullopt) {
    for (const auto& t : session.journal().trades_view()) {
        if (t.position_id != position_id) continue;
        // The close time is compared as text in the form iso_utc writes, so the same instant
        // written another way does not match. A trade with the right id but another close time
        // does not end the search, because a later entry may carry the same id.
        if (!close_time || common::iso_utc(t.close_time) == *close_time) return true;
    }
    return false;
}

// Gives nothing when the message is no object, the key is absent or the value is not a string;
// numbers are not converted. An empty string is returned as it is, so callers that need content
// have to test for it.
std::optional<std::string> text_field(const ojson& message, const char* key) {
    if (!message.is_object()) return std::nullopt;
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Adds the keys of what was earned; each only when something happened. Messages that check
// several milestones carry a list, the others their one award.
void attach_earned(ojson& answer, const Earned& earned, bool award_list) {
    if (!earned.awards.empty()) {
        if (award_list) {
            answer["progression_awards"] = earned.awards;
        } else {
            // Nothing is lost by taking the first entry, since each message type that uses this
            // form makes at most one award attempt.
            answer["progression_award"] = earned.awards.front();
        }
    }
    if (!earned.campaign_events.empty()) answer["campaign_events"] = earned.campaign_events;
    if (!earned.reward_events.empty()) answer["reward_events"] = earned.reward_events;
}

// The calls of one action: the progression attempts first, then the campaign, then the rewards
// (which read the other two).
class ActionNotices {
public:
    // Keeps references to the manager set and the session, so an instance must not outlive either;
    // both callers use it as a local for one action or frame.
    ActionNotices(const ManagerSet& services, replay::ReplaySession& session)
        : services_(services), session_(session) {}

    // Null when the set has no progression service; the three award methods below then do nothing.
    progression::ProgressionService* progression() const { return services_.progression_service.get(); }

    void trade_milestones() {
        if (auto* p = progression()) check_trade_milestones(*p, session_, earned_);
    }
    void replay_ready() {
        if (auto* p = progression()) check_replay_ready(*p, session_, earned_);
    }
    void award(const std::function<Outcome(progression::ProgressionService&)>& attempt) {
        if (auto* p = progression()) attempt_award(earned_, [&] { return attempt(*p); });
    }

    // The campaign's sync, with the event the router checked; `failure_suffix` names the event in
    // the log line of a failure.
    void campaign(const std::optional<progression::CampaignSyncEvent>& event = std::nullopt,
                  const std::string& failure_suffix = {}) {
        auto* campaign = services_.campaign_service.get();
        if (!campaign) return;
        guarded_call(kCampaignFailure + failure_suffix, [&] {
            // The view of the session is built inside the guard, so a failure while reading the
            // session is logged like a failure of the service itself.
            const auto events = campaign->sync(campaign_view_of(session_), event);
            for (const auto& e : events) earned_.campaign_events.push_back(progression::campaign_event_json(e));
        });
    }
    void rewards(const std::optional<progression::RewardSyncEvent>& event = std::nullopt) {
        auto* rewards = services_.reward_service.get();
        if (!rewards) return;
        guarded_call(kRewardsFailure, [&] {
            const auto events = rewards->sync(reward_view_of(session_), event);
            for (const auto& e : events) earned_.reward_events.push_back(progression::reward_event_json(e));
        });
    }

    const Earned& earned() const { return earned_; }

private:
    const ManagerSet& services_;
    replay::ReplaySession& session_;
    Earned earned_;
};

}  // namespace

void ProgressionReplayNotifications::after_action(replay::ReplaySession& session, std::string_view type,
                                                  const ojson& message, ojson& answer) {
    // The manager set is fetched once for the whole action, so the three services used below
    // belong to the same set.
    const auto services = state_.managers.get();
    if (!services) return;
    ActionNotices notices(*services, session);
    const std::string& id = session.session_id();
    bool award_list = false;
    using CampaignKind = progression::CampaignSyncEvent::Kind;

    if (type == "step_event" || type == "step_bar") {
        award_list = true;
        notices.trade_milestones();
        // Steps and play frames check this milestone; the seek and order messages in the next
        // branch leave it out.
        notices.replay_ready();
        notices.campaign();
        notices.rewards();
    } else if (type == "seek" || type == "place_market_order" || type == "place_pending_order" ||
               type == "place_bracket_order" || type == "close_position") {
        award_list = true;
        notices.trade_milestones();
        notices.campaign();
        notices.rewards();
    } else if (type == "preview_risk") {
        // Stays empty unless the answer carries a numeric result.lots; the services are still
        // called and receive the empty value. The contains tests also matter because the bracket
        // lookup on a missing key would insert a null into the outgoing answer.
        std::optional<double> lots;
        if (answer.is_object() && answer.contains("result")) {
            const ojson& result = answer["result"];
            if (result.is_object() && result.contains("lots") && result["lots"].is_number()) {
                lots = result["lots"].get<double>();
            }
        }
        notices.award([&](auto& p) { return p.award_first_risk_preview(id, lots); });
        // The event fields are given by position: kind, lots, position id, close time. Empty
        // braces leave a field unset, so a value put in the wrong place would change its meaning.
        notices.campaign(progression::CampaignSyncEvent{CampaignKind::risk_preview_valid, lots, {}, {}},
                         " (preview_risk)");
        notices.rewards(progression::RewardSyncEvent{"risk_preview_valid", lots, {}, {}});
    } else if (type == "add_indicator") {
        // Taken from the client's message and not from the answer; when it is missing, the attempt
        // is made with an empty id.
        const auto instance_id = text_field(message, "instance_id");
        notices.award([&](auto& p) { return p.award_first_indicator_added(id, instance_id); });
        notices.campaign();
        notices.rewards(progression::RewardSyncEvent{"indicator_added", {}, {}, {}});
    } else if (type == "change_timeframe") {
        // Changing the timeframe gives no award and does not sync the campaign; the rewards sync
        // runs without an event.
        notices.rewards();
    } else if (type == "set_trade_note") {
        // Only a real reflection on a trade the session closed counts.
        const auto position_id = text_field(message, "position_id");
        const auto note = text_field(message, "note");
        // Returning here also skips attach_earned, so the answer goes out unchanged. A note of
        // blanks only counts as empty, and since no close time is passed, any closed trade with
        // that position id is enough.
        if (!position_id || !note || common::strip(*note).empty() || !has_closed_trade(session, *position_id)) return;
        notices.award([&](auto& p) { return p.award_first_reflection_saved(id, position_id, note); });
        notices.campaign(progression::CampaignSyncEvent{CampaignKind::note_saved, {}, *position_id, {}},
                         " (set_trade_note)");
        notices.rewards(progression::RewardSyncEvent{"note_saved", {}, *position_id, {}});
    } else if (type == "note_drawing_created") {
        // Only the campaign hears about a drawing when it is created; the award and the rewards
        // event for drawings belong to the save branch.
        notices.campaign(progression::CampaignSyncEvent{CampaignKind::drawing_created, {}, {}, {}});
    } else if (type == "save") {
        // Drawings that are not held as an array count as zero. The award attempt below is made
        // even then, with the count for the service to judge.
        const std::size_t drawings = session.drawings().is_array() ? session.drawings().size() : 0;
        notices.award([&](auto& p) { return p.award_first_drawing_saved(id, static_cast<long long>(drawings)); });
        notices.campaign();
        // The event is sent only when there is something drawn. An empty save still runs the plain
        // rewards sync, so rewards that depend on other progress are not held back.
        if (drawings > 0) {
            notices.rewards(progression::RewardSyncEvent{"drawing_saved", {}, {}, {}});
        } else {
            notices.rewards();
        }
    } else if (type == "report_progress_event") {
        // The client may report only the opened debrief, and only of a trade the session closed
        // at exactly that time.
        const auto milestone = text_field(message, "milestone_id");
        const auto position_id = text_field(message, "position_id");
        const auto close_time = text_field(message, "close_time");
        // The presence tests come before each dereference and rely on short-circuit evaluation, so
        // their order must be kept.
        if (!milestone || !progression::is_frontend_reportable(*milestone) || !position_id || !close_time ||
            !has_closed_trade(session, *position_id, *close_time)) {
            return;
        }
        notices.award([&](auto& p) { return p.award_first_debrief_reviewed(id, position_id); });
        notices.campaign(progression::CampaignSyncEvent{CampaignKind::debrief_opened, {}, *position_id, *close_time},
                         " (debrief_opened)");
        notices.rewards(progression::RewardSyncEvent{"debrief_opened", {}, *position_id, *close_time});
    } else {
        // An unlisted type leaves the answer untouched, so a new message type needs a branch of
        // its own before it can earn anything.
        return;
    }
    attach_earned(answer, notices.earned(), award_list);
}

// Makes the same four calls as a single step and also attaches the awards as a list. Change the
// two together, or playing and stepping will earn different things.
void ProgressionReplayNotifications::after_play_frame(replay::ReplaySession& session, ojson& frame) {
    const auto services = state_.managers.get();
    if (!services) return;
    ActionNotices notices(*services, session);
    notices.trade_milestones();
    notices.replay_ready();
    notices.campaign();
    notices.rewards();
    attach_earned(frame, notices.earned(), true);
}

// A failing campaign never refuses a session: the request then creates an ordinary one.
bool ProgressionReplayNotifications::allows_guided_session(const std::optional<std::string>& mission_id) {
    // False is the answer when there is no campaign service or its check throws; only a completed
    // check can turn it to true.
    bool allowed = false;
    if (auto campaign = state_.managers.get()->campaign_service) {
        guarded_call(kCampaignFailure, [&] { allowed = campaign->allows_guided_session(mission_id); });
    }
    return allowed;
}

bool ProgressionReplayNotifications::register_guided_session(const std::string& mission_id,
                                                             const std::string& session_id) {
    auto campaign = state_.managers.get()->campaign_service;
    // Without a campaign service nothing can refuse the claim. The fallback is true here, unlike
    // in allows_guided_session, because the session already exists at this point.
    if (!campaign) return true;
    // Only an answer of the campaign refuses the claim; a failure keeps the session as an
    // ordinary one.
    bool claimed = true;
    guarded_call(kCampaignFailure, [&] {
        auto sessions = state_.session_manager();
        // The new session is read on the loop; the claim takes the campaign's lock here, after.
        const std::size_t visible_bars =
            on_session_loop(app_, [&] { return sessions->get(session_id)->history().size(); });
        // Only the number of visible bars comes back from the loop, never a reference to the
        // session. If anything before this assignment throws, `claimed` keeps its initial true.
        claimed = campaign->register_guided_session(mission_id, session_id, visible_bars);
    });
    return claimed;
}

replay::GuidedSessionKeys ProgressionReplayNotifications::guided_session_keys(const std::string& session_id) {
    replay::GuidedSessionKeys keys;
    if (auto campaign = state_.managers.get()->campaign_service) {
        guarded_call(kCampaignFailure, [&] {
            // The whole policy is fetched before any key is written, so when this call throws the
            // keys keep their defaults and are not half filled.
            const auto policy = campaign->guided_session_deletion_policy(session_id);
            keys.is_demo = policy.is_demo;
            keys.demo_role = policy.demo_role;
            keys.demo_finished = policy.demo_finished;
        });
    }
    return keys;
}

void ProgressionReplayNotifications::forget_guided_session(const std::string& session_id) {
    if (auto campaign = state_.managers.get()->campaign_service) {
        // The caller gets no result, so a failure here shows only in the log and does not
        // interrupt what the caller is doing.
        guarded_call(kCampaignFailure, [&] { campaign->forget_completed_guided_session(session_id); });
    }
}

}  // namespace corvane::ui
