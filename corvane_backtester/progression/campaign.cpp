/*
 * Leads a learner through a fixed table of seven missions, judging progress from session views and
 * a few explicit events. CampaignService::sync runs sync_pass inside one store mutate until a pass
 * changes nothing; each pass checks that the session belongs to the current mission, gathers
 * evidence per objective, marks what is newly done and enters the next mission once all objectives
 * are complete. What must be remembered between calls, such as the sessions, baselines and the
 * position being followed, sits in the state's tracked_context notes. The campaign has to be
 * started and not paused for a sync to have any effect. The functions at the end report guided
 * sessions, release them and replay saved ones.
 */
#include "corvane_backtester/progression/campaign.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <utility>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::progression {

namespace {

// ---- The mission table -------------------------------------------------------------------------

constexpr ObjectiveSpec kIgniteObjectives[] = {
    {"symbol_available", "campaign.objective.symbol_available"},
    {"session_started", "campaign.objective.session_started"},
    {"first_bar_processed", "campaign.objective.first_bar_processed"},
};
// The order of the entries in each objective table is a contract with the matching check function,
// which fills its evidence by position: here slot 0 is bars_advanced and slot 1 is
// indicator_or_drawing. Moving, adding or removing an entry means changing that function too.
constexpr ObjectiveSpec kReadMarketObjectives[] = {
    {"bars_advanced", "campaign.objective.bars_advanced"},
    {"indicator_or_drawing", "campaign.objective.indicator_or_drawing"},
};
constexpr ObjectiveSpec kPlanRiskObjectives[] = {
    {"risk_preview_valid", "campaign.objective.risk_preview_valid"},
    {"sl_distance_valid", "campaign.objective.sl_distance_valid"},
    {"volume_from_backend", "campaign.objective.volume_from_backend"},
};
constexpr ObjectiveSpec kFirstExecutionObjectives[] = {
    {"position_opened", "campaign.objective.position_opened"},
    {"sl_defined", "campaign.objective.sl_defined"},
    {"via_engine", "campaign.objective.via_engine"},
};
constexpr ObjectiveSpec kManagePositionObjectives[] = {
    {"position_tracked", "campaign.objective.position_tracked"},
    {"trade_closed", "campaign.objective.trade_closed"},
    {"journal_registered", "campaign.objective.journal_registered"},
};
constexpr ObjectiveSpec kCloseLoopObjectives[] = {
    {"debrief_opened", "campaign.objective.debrief_opened"},
    {"reflection_saved", "campaign.objective.reflection_saved"},
    {"reflection_persisted", "campaign.objective.reflection_persisted"},
};
constexpr ObjectiveSpec kIndependentObjectives[] = {
    {"new_session", "campaign.objective.new_session"},
    {"bars_advanced_10", "campaign.objective.bars_advanced_10"},
    {"risk_previewed", "campaign.objective.risk_previewed"},
    {"position_opened_with_sl", "campaign.objective.position_opened_with_sl"},
    {"position_closed", "campaign.objective.position_closed"},
    {"reflection_saved_independent", "campaign.objective.reflection_saved"},
};

// The order number must equal the position in the table plus one. sync_pass uses it directly as
// the index of the next mission, so the mission with order 3 leads to kMissions[3], whose order is
// 4, and order 7 equals kMissionCount and ends the campaign. check_mission and take_baselines also
// choose by this number.
constexpr MissionSpec kMissions[] = {
    {"tavine.ignite", 1, "campaign.tavine.ignite.title", "campaign.tavine.ignite.description", "open_quick_start",
     kIgniteObjectives},
    {"tavine.read_market", 2, "campaign.tavine.read_market.title", "campaign.tavine.read_market.description",
     "focus_chart", kReadMarketObjectives},
    {"tavine.plan_risk", 3, "campaign.tavine.plan_risk.title", "campaign.tavine.plan_risk.description",
     "focus_order_ticket", kPlanRiskObjectives},
    {"tavine.first_execution", 4, "campaign.tavine.first_execution.title",
     "campaign.tavine.first_execution.description", "focus_order_ticket", kFirstExecutionObjectives},
    {"tavine.manage_position", 5, "campaign.tavine.manage_position.title",
     "campaign.tavine.manage_position.description", "open_replay", kManagePositionObjectives},
    {"tavine.close_loop", 6, "campaign.tavine.close_loop.title", "campaign.tavine.close_loop.description",
     "open_debrief", kCloseLoopObjectives},
    {"tavine.independent_replay", 7, "campaign.tavine.independent_replay.title",
     "campaign.tavine.independent_replay.description", "start_independent_replay", kIndependentObjectives},
};

constexpr std::size_t kMissionCount = std::size(kMissions);
// One pass per mission and one more: enough to run through every mission in one call.
constexpr int kMaxSyncPasses = static_cast<int>(kMissionCount) + 1;

// ---- Tracking notes ----------------------------------------------------------------------------

constexpr const char* kPrimarySessionKey = "primary_session_id";
constexpr const char* kIndependentSessionKey = "independent_session_id";
// Ids that were in the session when the baseline was taken. Positions listed here are not picked
// as the one to follow, so trades made before the mission do not count for it.
constexpr const char* kM4KnownIdsKey = "m4_known_ids";
constexpr const char* kFollowedPositionKey = "followed_position_id";
// Unlike the followed position, this id and its close time are written only once the position is
// found among the closed trades.
constexpr const char* kTradePositionKey = "trade_position_id";
constexpr const char* kTradeCloseTimeKey = "trade_close_time";
// The notes of mission 7 have keys of their own, so clear_independent_notes can drop them without
// touching the primary session's trade.
constexpr const char* kM7StartBarsKey = "m7_start_bar_count";
constexpr const char* kM7KnownIdsKey = "m7_known_ids";
constexpr const char* kM7FollowedPositionKey = "m7_followed_position_id";
constexpr const char* kM7TradePositionKey = "m7_trade_position_id";
constexpr const char* kM7TradeCloseTimeKey = "m7_trade_close_time";

// The notes live in a JSON object; a stored value of another kind reads as no notes.
ojson& campaign_notes(CampaignState& state) {
    if (!state.tracked_context.is_object()) state.tracked_context = ojson::object();
    return state.tracked_context;
}

// Treats an absent note and a stored null alike. The pointer leads into the notes object, so it
// must not be kept across a change to the notes.
const ojson* campaign_note(const ojson& notes, const char* key) {
    if (!notes.is_object()) return nullptr;
    const auto it = notes.find(key);
    return it == notes.end() || it->is_null() ? nullptr : &*it;
}

bool note_set(const ojson& notes, const char* key) { return campaign_note(notes, key) != nullptr; }

// Whether the note is the given text; a stored value of another kind matches nothing.
bool note_is(const ojson& notes, const char* key, std::string_view text) {
    const ojson* value = campaign_note(notes, key);
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

std::optional<std::string> note_text(const ojson& notes, const char* key) {
    const ojson* value = campaign_note(notes, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An absent baseline count reads as 0, and so does one that is not a number.
long long note_count(const ojson& notes, const char* key) {
    const ojson* value = campaign_note(notes, key);
    if (!value) return 0;
    if (value->is_number_integer()) return value->get<long long>();
    if (value->is_number_unsigned())
        return static_cast<long long>(
            std::min<unsigned long long>(value->get<unsigned long long>(), static_cast<unsigned long long>(LLONG_MAX)));
    if (value->is_number_float()) {
        // The fraction is cut, so 12.9 reads as 12. Infinities, NaN and values from 9.2e18 up fall
        // through to 0, because casting them to long long would be undefined or too close to its
        // limit.
        const double d = std::trunc(value->get<double>());
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    }
    return 0;
}

// A missing list knows no id, so followed_position then takes the session's very first candidate
// as new.
bool note_lists(const ojson& notes, const char* key, std::string_view id) {
    const ojson* value = campaign_note(notes, key);
    if (!value || !value->is_array()) return false;
    return std::any_of(value->begin(), value->end(),
                       [&](const ojson& item) { return item.is_string() && item.get_ref<const std::string&>() == id; });
}

void clear_independent_notes(ojson& notes) {
    for (const char* key :
         {kM7StartBarsKey, kM7KnownIdsKey, kM7FollowedPositionKey, kM7TradePositionKey, kM7TradeCloseTimeKey})
        notes.erase(key);
}

// Caps at LLONG_MAX so that the subtraction of a baseline works on signed numbers. A session with
// fewer bars than its baseline then gives a negative advance instead of a huge unsigned one.
long long as_count(std::size_t n) { return static_cast<long long>(std::min<std::size_t>(n, LLONG_MAX)); }

// The session's position and closed-trade ids, ascending.
ojson known_position_ids(const CampaignSessionView& session) {
    std::vector<std::string> ids;
    for (const auto& p : session.open_positions) ids.push_back(p.position_id);
    for (const auto& t : session.closed_trades) ids.push_back(t.position_id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The common shape of open positions and closed trades, so that a position is still recognised
// after it has moved from one list to the other.
struct Candidate {
    std::string position_id;
    std::optional<double> stop_loss_at_open;
};

// The position a mission follows: the one it already follows while it exists, else the first
// candidate (open positions, then closed trades) the baseline did not know, which it follows from
// then on.
std::optional<Candidate> followed_position(const CampaignSessionView& session, ojson& notes, const char* known_key,
                                           const char* followed_key) {
    std::vector<Candidate> candidates;
    for (const auto& p : session.open_positions) candidates.push_back({p.position_id, p.stop_loss_at_open});
    for (const auto& t : session.closed_trades) candidates.push_back({t.position_id, t.stop_loss_at_open});
    // A followed id that is in neither list any more falls through to the search below, and the
    // note is overwritten when a new position is found. With p1 in the baseline and p1, p2, p3 in
    // the session, p2 is chosen and stays chosen while the session holds it.
    if (note_set(notes, followed_key)) {
        for (const auto& c : candidates)
            if (note_is(notes, followed_key, c.position_id)) return c;
    }
    for (const auto& c : candidates) {
        if (note_lists(notes, known_key, c.position_id)) continue;
        notes[followed_key] = c.position_id;
        return c;
    }
    return std::nullopt;
}

const CampaignClosedTrade* closed_trade_of(const CampaignSessionView& session, const ojson& notes,
                                           const char* position_key) {
    for (const auto& t : session.closed_trades)
        if (note_is(notes, position_key, t.position_id)) return &t;
    return nullptr;
}

// Missions 5 and 6 follow the trade chosen in mission 4. When a replacement primary session was
// adopted, that trade is gone; a new one is followed from the new session's baseline instead.
void follow_trade_again(const CampaignSessionView& session, ojson& notes) {
    // Nothing is done while both notes are present. A position that is followed but still open
    // leaves the trade notes unset, so the later syncs look again until it has closed.
    if (!note_set(notes, kFollowedPositionKey) || !note_set(notes, kTradePositionKey)) {
        if (followed_position(session, notes, kM4KnownIdsKey, kFollowedPositionKey)) {
            if (const CampaignClosedTrade* trade = closed_trade_of(session, notes, kFollowedPositionKey)) {
                notes[kTradePositionKey] = trade->position_id;
                notes[kTradeCloseTimeKey] = common::iso_utc(trade->close_time);
            }
        }
    }
}

// ---- Missions' checks --------------------------------------------------------------------------

using Evidence = std::vector<std::optional<ojson>>;  // per objective, in the mission's order

// A missing, zero or negative lot size does not count as a valid preview, and neither does NaN,
// since its comparison is false.
bool lots_given(const std::optional<CampaignSyncEvent>& event) {
    return event && event->kind == CampaignSyncEvent::Kind::risk_preview_valid && event->lots && *event->lots > 0.0;
}

// The event must name exactly the position stored under the key. Without that note nothing
// matches, so a note saved before the trade is known to be closed completes nothing.
bool note_saved_on(const std::optional<CampaignSyncEvent>& event, const ojson& notes, const char* key) {
    return event && event->kind == CampaignSyncEvent::Kind::note_saved && note_is(notes, key, event->position_id);
}

ojson id_evidence(const char* key, const std::string& id) { return ojson{{key, id}}; }

// Holds references only and is built for a single check_mission call. The check functions write to
// notes through it although the context itself is const.
struct CheckContext {
    const CampaignSessionView& session;
    const std::optional<CampaignSyncEvent>& event;
    ojson& notes;
    const MissionState& mission;
    const std::function<bool()>& has_market_data;
};

bool objective_done(const MissionState& mission, std::string_view objective_id) {
    const ObjectiveState* objective = mission.objectives.find(objective_id);
    return objective && objective->completed;
}

// The first session synced while no primary is recorded becomes the primary, and session_started
// completes only for that one. The bar objective accepts whichever session is passed in, as
// session_matches lets them all through during this mission. An empty has_market_data function is
// tested before the call, because calling it would throw.
Evidence check_ignite(const CheckContext& c) {
    Evidence out(3);
    const auto& s = c.session;
    // The data check may reach the market-data store: asked only while the objective is open.
    if (!objective_done(c.mission, "symbol_available") && c.has_market_data && c.has_market_data())
        out[0] = ojson::object();
    if (!note_set(c.notes, kPrimarySessionKey)) c.notes[kPrimarySessionKey] = s.session_id;
    if (note_is(c.notes, kPrimarySessionKey, s.session_id)) out[1] = id_evidence("session_id", s.session_id);
    if (s.last_processed_time) out[2] = id_evidence("session_id", s.session_id);
    return out;
}

// Measures against the counts noted when the mission was entered. With 50 bars at entry and 58
// now, the advance is 8, and that is held against kReadMarketBars. Likewise a session entered with
// two indicators needs a third. For drawings, a rise of either the drawing count or the activity
// count is enough.
Evidence check_read_market(const CheckContext& c) {
    Evidence out(2);
    const auto& s = c.session;
    const long long advanced = as_count(s.visible_bars) - note_count(c.notes, "m2_start_bar_count");
    if (advanced >= kReadMarketBars) out[0] = ojson{{"bars", advanced}};
    const bool indicator = as_count(s.indicator_count) > note_count(c.notes, "m2_start_indicator_count");
    const bool drawing = as_count(s.drawing_count) > note_count(c.notes, "m2_start_drawing_count") ||
                         as_count(s.drawing_activity_count) > note_count(c.notes, "m2_start_drawing_activity");
    if (indicator || drawing) out[1] = ojson{{"indicator", indicator}, {"drawing", drawing}};
    return out;
}

// Depends on the event alone: one preview with a positive lot size completes all three objectives
// with the same evidence, and a sync without such an event completes none.
Evidence check_plan_risk(const CheckContext& c) {
    Evidence out(3);
    if (lots_given(c.event))
        for (auto& e : out) e = ojson{{"lots", *c.event->lots}};
    return out;
}

// Opening the followed position fills the first and third slots. The second needs a stop loss
// recorded at the opening, so a position without one leaves the mission unfinished. Closed trades
// are candidates as well, which means a position opened and closed between two syncs is still
// found.
Evidence check_first_execution(const CheckContext& c) {
    Evidence out(3);
    const auto followed = followed_position(c.session, c.notes, kM4KnownIdsKey, kFollowedPositionKey);
    if (!followed) return out;
    out[0] = id_evidence("position_id", followed->position_id);
    if (followed->stop_loss_at_open)
        out[1] = ojson{{"position_id", followed->position_id}, {"stop_loss_at_open", *followed->stop_loss_at_open}};
    out[2] = id_evidence("position_id", followed->position_id);
    return out;
}

// Slot 0 stays empty because enter_mission completes position_tracked on entry. The closed trade
// fills both other slots, and its id and close time are noted here because mission 6 compares its
// events with them.
Evidence check_manage_position(const CheckContext& c) {
    Evidence out(3);
    if (!note_set(c.notes, kFollowedPositionKey))
        followed_position(c.session, c.notes, kM4KnownIdsKey, kFollowedPositionKey);
    if (const CampaignClosedTrade* trade = closed_trade_of(c.session, c.notes, kFollowedPositionKey)) {
        const std::string close_time = common::iso_utc(trade->close_time);
        c.notes[kTradePositionKey] = trade->position_id;
        c.notes[kTradeCloseTimeKey] = close_time;
        const ojson evidence = {{"position_id", trade->position_id}, {"close_time", close_time}};
        out[1] = evidence;
        out[2] = evidence;
    }
    return out;
}

Evidence check_close_loop(const CheckContext& c) {
    Evidence out(3);
    follow_trade_again(c.session, c.notes);
    const auto& e = c.event;
    // The close time is compared as text with the output of iso_utc, so the caller has to send the
    // same form; a debrief of another trade, or of the same id with another time, is ignored.
    if (e && e->kind == CampaignSyncEvent::Kind::debrief_opened &&
        note_is(c.notes, kTradePositionKey, e->position_id) && note_is(c.notes, kTradeCloseTimeKey, e->close_time))
        out[0] = id_evidence("position_id", e->position_id);
    if (note_saved_on(e, c.notes, kTradePositionKey)) {
        out[1] = id_evidence("position_id", e->position_id);
        out[2] = id_evidence("position_id", e->position_id);
    }
    return out;
}

Evidence check_independent(const CheckContext& c) {
    Evidence out(6);
    const auto& s = c.session;
    // Reached with an empty slot when no guided session was registered beforehand. The old notes
    // are cleared first, so that baselines of an earlier independent session cannot be mixed with
    // this one, and bars are then counted from the present view: 30 bars now and 40 later make an
    // advance of 10.
    if (!note_set(c.notes, kIndependentSessionKey)) {
        clear_independent_notes(c.notes);
        c.notes[kIndependentSessionKey] = s.session_id;
        c.notes[kM7StartBarsKey] = as_count(s.visible_bars);
    }
    if (note_is(c.notes, kIndependentSessionKey, s.session_id)) out[0] = id_evidence("session_id", s.session_id);
    const long long advanced = as_count(s.visible_bars) - note_count(c.notes, kM7StartBarsKey);
    if (advanced >= kIndependentBars) out[1] = ojson{{"bars", advanced}};
    if (lots_given(c.event)) out[2] = ojson{{"lots", *c.event->lots}};
    // register_guided_session knows the bar count but not the positions, so the known ids are
    // taken here at the first sync. Positions already in the session at that moment are not
    // counted as new.
    if (!c.notes.contains(kM7KnownIdsKey)) c.notes[kM7KnownIdsKey] = known_position_ids(s);
    const auto followed = followed_position(s, c.notes, kM7KnownIdsKey, kM7FollowedPositionKey);
    if (followed && followed->stop_loss_at_open) out[3] = id_evidence("position_id", followed->position_id);
    if (const CampaignClosedTrade* trade = closed_trade_of(s, c.notes, kM7FollowedPositionKey)) {
        // Noted before the saved-note check below reads it, so a single sync that both sees the
        // closed trade and carries the saved note can complete both objectives.
        c.notes[kM7TradePositionKey] = trade->position_id;
        c.notes[kM7TradeCloseTimeKey] = common::iso_utc(trade->close_time);
        out[4] = id_evidence("position_id", trade->position_id);
    }
    if (note_saved_on(c.event, c.notes, kM7TradePositionKey)) out[5] = id_evidence("position_id", c.event->position_id);
    return out;
}

// Orders come from the mission table, so the default case stands for mission 7. The returned
// vector must have one slot per objective, since sync_pass indexes it without a bounds check.
Evidence check_mission(int order, const CheckContext& c) {
    switch (order) {
        case 1:
            return check_ignite(c);
        case 2:
            return check_read_market(c);
        case 3:
            return check_plan_risk(c);
        case 4:
            return check_first_execution(c);
        case 5:
            return check_manage_position(c);
        case 6:
            return check_close_loop(c);
        default:
            return check_independent(c);
    }
}

// ---- Moving through the missions ---------------------------------------------------------------

const MissionSpec* current_mission_of(const CampaignState& state) {
    // Null when no mission is current, as after the campaign is completed, and also when the
    // stored id is not in the table. Callers have to test for it.
    if (!state.current_mission_id.is_string()) return nullptr;
    return find_mission(state.current_mission_id.get_ref<const std::string&>());
}

bool is_active(const CampaignState& state) { return state.status.is_string() && state.status == "active"; }

bool mission_completed(const MissionState& mission) {
    return mission.status.is_string() && mission.status == "completed";
}

// Creates an entry for each objective of the mission in table order. sync_pass passes a null start
// time when it has to rebuild a missing mission, because the real time of entry is not known then.
MissionState new_mission_state(const MissionSpec& spec, ojson started_at) {
    MissionState mission;
    mission.status = "in_progress";
    mission.started_at_utc = std::move(started_at);
    for (const auto& objective : spec.objectives) mission.objectives.put(std::string(objective.objective_id), {});
    return mission;
}

// The baselines a mission measures from, taken from the session it is entered with (or that
// replaced a deleted primary session).
void take_baselines(int order, const CampaignSessionView& session, ojson& notes) {
    // Mission 3 needs no baseline, as it reacts only to an event. The cases 5 and 6 are reached
    // only through session_matches, because enter_mission asks for baselines for orders 2 and 4
    // alone.
    switch (order) {
        case 2:
            notes["m2_start_bar_count"] = as_count(session.visible_bars);
            notes["m2_start_indicator_count"] = as_count(session.indicator_count);
            notes["m2_start_drawing_count"] = as_count(session.drawing_count);
            notes["m2_start_drawing_activity"] = as_count(session.drawing_activity_count);
            break;
        case 4:
        case 5:
        case 6:
            notes[kM4KnownIdsKey] = known_position_ids(session);
            break;
        default:
            break;
    }
}

void enter_mission(CampaignState& state, const MissionSpec& spec, const CampaignSessionView* session,
                   const std::string& now) {
    state.current_mission_id = spec.mission_id;
    MissionState& mission = state.missions.put(std::string(spec.mission_id), new_mission_state(spec, now));
    // start() enters the first mission before there is a session to measure, so the state of the
    // mission is set up and the notes are left alone.
    if (!session) return;
    ojson& notes = campaign_notes(state);
    if (spec.order == 2 || spec.order == 4) take_baselines(spec.order, *session, notes);
    // The position was already found in mission 4, so tracking it counts as done on entry, with
    // its id copied from the notes or null when there is none.
    if (spec.order == 5) {
        ObjectiveState& tracked = mission.objectives.put("position_tracked", {});
        tracked.completed = true;
        tracked.completed_at_utc = now;
        const ojson* followed = campaign_note(notes, kFollowedPositionKey);
        tracked.evidence = ojson{{"position_id", followed ? *followed : ojson(nullptr)}};
    } else if (spec.order == 7) {
        // Mission 7 begins with an empty slot, which either register_guided_session or the first
        // sync of a session other than the primary will fill.
        notes.erase(kIndependentSessionKey);
        clear_independent_notes(notes);
    }
}

// Whether the session is the one the current mission follows. During missions 2 to 6 without a
// primary session (it was deleted), this session becomes the primary and the mission measures
// from it again.
bool session_matches(CampaignState& state, const MissionSpec& mission, const CampaignSessionView& session) {
    ojson& notes = campaign_notes(state);
    if (mission.order == 1) return true;
    if (mission.order == 7) {
        if (note_set(notes, kIndependentSessionKey)) return note_is(notes, kIndependentSessionKey, session.session_id);
        // Any session but the primary may become the independent one. This also stops the sync
        // that completes mission 6 from going on into mission 7, because the same primary session
        // is offered to the next pass.
        return !note_is(notes, kPrimarySessionKey, session.session_id);
    }
    if (note_set(notes, kPrimarySessionKey)) return note_is(notes, kPrimarySessionKey, session.session_id);
    notes[kPrimarySessionKey] = session.session_id;
    take_baselines(mission.order, session, notes);
    // The followed position and its trade belonged to the session that is gone. Keeping their ids
    // would leave missions 4 to 6 waiting for a trade that the new session does not hold.
    if (mission.order >= 4) {
        notes.erase(kFollowedPositionKey);
        notes.erase(kTradePositionKey);
        notes.erase(kTradeCloseTimeKey);
    }
    return true;
}

// One pass: syncs the current mission and enters the next when it completes.
bool sync_pass(CampaignState& state, const CampaignSessionView& session, const std::optional<CampaignSyncEvent>& event,
               const std::function<bool()>& has_market_data, const std::string& now,
               std::vector<CampaignEvent>& events) {
    // False both tells sync that this pass changed nothing and ends its loop, so a paused
    // campaign, a foreign session and an already completed mission all stop here.
    if (!is_active(state)) return false;
    const MissionSpec* spec = current_mission_of(state);
    if (!spec || !session_matches(state, *spec, session)) return false;

    const std::string mission_id(spec->mission_id);
    MissionState* mission = state.missions.find(mission_id);
    if (!mission) mission = &state.missions.put(mission_id, new_mission_state(*spec, nullptr));
    if (mission_completed(*mission)) return false;

    ojson& notes = campaign_notes(state);
    const Evidence evidence = check_mission(spec->order, {session, event, notes, *mission, has_market_data});
    bool changed = false;
    for (std::size_t i = 0; i < spec->objectives.size(); ++i) {
        const std::string objective_id(spec->objectives[i].objective_id);
        // Completed objectives are skipped, so their first time and evidence stay as they are, and
        // evidence missing from a later sync does not reopen them.
        if (!evidence[i] || objective_done(*mission, objective_id)) continue;
        ObjectiveState& objective = mission->objectives.find(objective_id) ? *mission->objectives.find(objective_id)
                                                                           : mission->objectives.put(objective_id, {});
        objective.completed = true;
        objective.completed_at_utc = now;
        objective.evidence = *evidence[i];
        events.push_back({"objective_completed", mission_id, objective_id});
        changed = true;
    }
    const bool all_done = std::all_of(spec->objectives.begin(), spec->objectives.end(),
                                      [&](const ObjectiveSpec& o) { return objective_done(*mission, o.objective_id); });
    // Some objectives may have been completed without finishing the mission. True then leads to
    // one more pass, which skips those objectives.
    if (!all_done) return changed;

    mission->status = "completed";
    mission->completed_at_utc = now;
    events.push_back({"mission_completed", mission_id, std::nullopt});
    if (static_cast<std::size_t>(spec->order) == kMissionCount) {
        state.status = "completed";
        state.completed_at_utc = now;
        state.current_mission_id = nullptr;
        events.push_back({"campaign_completed", mission_id, std::nullopt});
    } else {
        // The order starts at 1 and the index at 0, so this entry is the next mission. The same
        // session supplies its baselines, so positions it already holds when mission 4 begins do
        // not complete that mission.
        enter_mission(state, kMissions[spec->order], &session, now);
    }
    return true;
}

// A guided-session mission that is the current one of an active campaign, its slot empty.
const char* open_guided_slot(const CampaignState& state, std::string_view mission_id) {
    // Only the first and the last mission start a guided session, so other ids have no slot. The
    // result is the note key to fill, or null when the campaign is not active, another mission is
    // current or the slot is taken.
    const char* slot = mission_id == kIgniteMissionId        ? kPrimarySessionKey
                       : mission_id == kIndependentMissionId ? kIndependentSessionKey
                                                             : nullptr;
    if (!slot || !is_active(state)) return nullptr;
    const MissionSpec* current = current_mission_of(state);
    if (!current || current->mission_id != mission_id) return nullptr;
    return note_set(state.tracked_context, slot) ? nullptr : slot;
}

// A mission without stored state has not been entered yet and reads as locked with its objectives
// pending. References to the trade and the session are added for the current mission only.
ojson mission_entry(const CampaignState& state, const MissionSpec& spec, bool current) {
    const MissionState* mission = state.missions.find(spec.mission_id);
    ojson out = ojson::object();
    out["id"] = spec.mission_id;
    out["order"] = spec.order;
    out["title_key"] = spec.title_key;
    out["description_key"] = spec.description_key;
    out["status"] = mission ? mission->status : ojson("locked");
    out["cta_key"] = spec.cta_key;
    ojson objectives = ojson::array();
    for (const auto& objective : spec.objectives) {
        const bool done = mission && objective_done(*mission, objective.objective_id);
        objectives.push_back({{"objective_id", objective.objective_id},
                              {"description_key", objective.description_key},
                              {"status", done ? "completed" : "pending"}});
    }
    out["objectives"] = std::move(objectives);
    if (!current) return out;
    const ojson& notes = state.tracked_context;
    const ojson* trade_position = campaign_note(notes, kTradePositionKey);
    const ojson* trade_close = campaign_note(notes, kTradeCloseTimeKey);
    // Both parts are needed to name a trade, so the reference is left out until its position id
    // and close time are both noted.
    if (trade_position && trade_close)
        out["trade_ref"] = ojson{{"position_id", *trade_position}, {"close_time", *trade_close}};
    const ojson* session_ref = nullptr;
    // Until mission 7 has a session of its own, the reference falls back to the primary session.
    if (spec.order == 7) session_ref = campaign_note(notes, kIndependentSessionKey);
    if (!session_ref) session_ref = campaign_note(notes, kPrimarySessionKey);
    if (session_ref) out["session_ref"] = *session_ref;
    return out;
}

std::shared_ptr<spdlog::logger> campaign_log() {
    return logging::get_logger("corvane_backtester.progression.campaign");
}

}  // namespace

std::span<const MissionSpec> campaign_missions() { return kMissions; }

// Returns a pointer into the static table, so it stays valid for the life of the program.
// build_campaign_payload relies on this when it compares addresses to recognise the current
// mission.
const MissionSpec* find_mission(std::string_view mission_id) {
    for (const auto& spec : kMissions)
        if (spec.mission_id == mission_id) return &spec;
    return nullptr;
}

ojson campaign_event_json(const CampaignEvent& event) {
    ojson out = ojson::object();
    out["kind"] = event.kind;
    out["mission_id"] = event.mission_id;
    // Events for a whole mission or campaign carry no objective, and the key is then left out
    // rather than set to null.
    if (event.objective_id) out["objective_id"] = *event.objective_id;
    return out;
}

ojson campaign_events_json(const std::vector<CampaignEvent>& events) {
    ojson out = ojson::array();
    for (const auto& event : events) out.push_back(campaign_event_json(event));
    return out;
}

ojson guided_session_policy_json(const GuidedSessionPolicy& policy) {
    ojson out = ojson::object();
    out["is_demo"] = policy.is_demo;
    out["demo_role"] = common::value_or_null(policy.demo_role);
    out["demo_finished"] = policy.demo_finished;
    out["deletable"] = policy.deletable;
    out["requires_finished_demo_confirmation"] = policy.requires_finished_demo_confirmation;
    return out;
}

ojson build_campaign_payload(const CampaignState& state) {
    const MissionSpec* current = current_mission_of(state);
    std::size_t completed = 0;
    ojson missions = ojson::array();
    // Stays null when no mission is current, as once the campaign is completed; otherwise it is a
    // copy of the same entry that goes into the missions list.
    ojson current_entry = nullptr;
    for (const auto& spec : kMissions) {
        const MissionState* mission = state.missions.find(spec.mission_id);
        if (mission && mission_completed(*mission)) ++completed;
        const bool is_current = current == &spec;
        missions.push_back(mission_entry(state, spec, is_current));
        if (is_current) current_entry = missions.back();
    }
    ojson campaign = ojson::object();
    campaign["id"] = state.campaign_id;
    campaign["status"] = state.status;
    campaign["dismissed"] = state.dismissed;
    campaign["started_at_utc"] = state.started_at_utc;
    campaign["completed_at_utc"] = state.completed_at_utc;
    campaign["completed"] = completed;
    campaign["total"] = kMissionCount;
    // Rounded to two decimals: 3 of 7 missions give 42.86 and 7 of 7 give 100.
    campaign["progress_pct"] =
        common::py_round(static_cast<double>(completed) / static_cast<double>(kMissionCount) * 100.0, 2);

    ojson out = ojson::object();
    out["schema_version"] = state.schema_version;
    out["campaign"] = std::move(campaign);
    out["current_mission"] = std::move(current_entry);
    out["missions"] = std::move(missions);
    return out;
}

// ---- CampaignService -------------------------------------------------------------------------

CampaignService::CampaignService(std::shared_ptr<CampaignStore> store, std::function<bool()> has_market_data)
    : store_(std::move(store)), has_market_data_(std::move(has_market_data)) {}

ojson CampaignService::payload() const { return build_campaign_payload(store_->load()); }

// Works only from not_started, so a repeated call, or one on a paused or completed campaign,
// restarts nothing and answers with the stored state.
ojson CampaignService::start() {
    const std::string now = common::iso_utc(store_->clock()());
    const auto result = store_->mutate([&](CampaignState& state) {
        if (!(state.status.is_string() && state.status == "not_started")) return false;
        state.status = "active";
        state.started_at_utc = now;
        enter_mission(state, kMissions[0], nullptr, now);
        return true;
    });
    return build_campaign_payload(result.document);
}

// While paused, is_active is false, so syncs and the registration of guided sessions have no
// effect. Missions and notes are left untouched, and resume continues from the same place.
ojson CampaignService::pause() {
    const auto result = store_->mutate([](CampaignState& state) {
        if (!is_active(state)) return false;
        state.status = "paused";
        return true;
    });
    return build_campaign_payload(result.document);
}

ojson CampaignService::resume() {
    const auto result = store_->mutate([](CampaignState& state) {
        if (!(state.status.is_string() && state.status == "paused")) return false;
        state.status = "active";
        return true;
    });
    return build_campaign_payload(result.document);
}

std::vector<CampaignEvent> CampaignService::sync(const CampaignSessionView& session,
                                                 const std::optional<CampaignSyncEvent>& event) {
    std::vector<CampaignEvent> events;
    // Read once, so all that one call completes carries the same time.
    const std::string now = common::iso_utc(store_->clock()());
    store_->mutate([&](CampaignState& state) {
        bool changed = false;
        // The same session and event are offered to each pass. A valid risk preview that arrives
        // as mission 2 completes therefore completes mission 3 in the next pass, and mission 4 is
        // entered with this session's positions as its baseline. The limit of eight passes bounds
        // the loop even if each pass reports a change.
        for (int pass = 0; pass < kMaxSyncPasses; ++pass) {
            if (!sync_pass(state, session, event, has_market_data_, now, events)) break;
            changed = true;
        }
        return changed;
    });
    return events;
}

// Syncs the rest of the session even when lots is empty or not positive; only the preview
// objectives stay open in that case.
std::vector<CampaignEvent> CampaignService::sync_risk_preview(const CampaignSessionView& session,
                                                              std::optional<double> lots) {
    CampaignSyncEvent event;
    event.kind = CampaignSyncEvent::Kind::risk_preview_valid;
    event.lots = lots;
    return sync(session, event);
}

std::vector<CampaignEvent> CampaignService::sync_debrief_opened(const CampaignSessionView& session,
                                                                std::string_view position_id,
                                                                std::string_view close_time) {
    CampaignSyncEvent event;
    event.kind = CampaignSyncEvent::Kind::debrief_opened;
    event.position_id = position_id;
    event.close_time = close_time;
    return sync(session, event);
}

std::vector<CampaignEvent> CampaignService::sync_note_saved(const CampaignSessionView& session,
                                                            std::string_view position_id) {
    CampaignSyncEvent event;
    event.kind = CampaignSyncEvent::Kind::note_saved;
    event.position_id = position_id;
    return sync(session, event);
}

// A look without reserving anything: the slot may be filled after this returns, which is why
// register_guided_session tests it again.
bool CampaignService::allows_guided_session(const std::optional<std::string>& mission_id) const {
    if (!mission_id) return false;
    return open_guided_slot(store_->load(), *mission_id) != nullptr;
}

bool CampaignService::register_guided_session(std::string_view mission_id, std::string_view session_id,
                                              std::size_t visible_bars) {
    return store_
        ->mutate([&](CampaignState& state) {
            // Tested within the mutate, so of two registrations for the same mission the first
            // takes the slot and the second gets false.
            const char* slot = open_guided_slot(state, mission_id);
            if (!slot) return false;
            ojson& notes = campaign_notes(state);
            notes[slot] = session_id;
            if (mission_id == kIndependentMissionId) {
                // Clearing has to come before the new bar count is written, because it erases that
                // key too. The known ids remain unset until the first sync supplies the positions.
                clear_independent_notes(notes);
                notes[kM7StartBarsKey] = as_count(visible_bars);
            }
            return true;
        })
        .changed;
}

// A session in neither slot gets the default policy. If one id were in both, it would be treated
// as the primary.
GuidedSessionPolicy CampaignService::guided_session_deletion_policy(std::string_view session_id) const {
    const CampaignState state = store_->load();
    GuidedSessionPolicy policy;
    const ojson& notes = state.tracked_context;
    const bool primary = note_is(notes, kPrimarySessionKey, session_id);
    if (!primary && !note_is(notes, kIndependentSessionKey, session_id)) return policy;
    policy.is_demo = true;
    policy.demo_role = primary ? "primary" : "independent";
    const MissionSpec* current = current_mission_of(state);
    // The primary session has served its purpose once mission 7 is current, since missions 1 to 6
    // are the ones that use it. The independent session counts as finished only when the whole
    // campaign is completed.
    policy.demo_finished = (state.status.is_string() && state.status == "completed") ||
                           (primary && current && current->mission_id == kIndependentMissionId);
    policy.requires_finished_demo_confirmation = policy.demo_finished;
    return policy;
}

// Empties the slot that names the session and answers whether one did. It checks only that the
// session is a guided one, not that its part is finished. If the primary is released during
// missions 2 to 6, session_matches adopts the next synced session in its place.
bool CampaignService::forget_completed_guided_session(std::string_view session_id) {
    if (!guided_session_deletion_policy(session_id).is_demo) return false;
    return store_
        ->mutate([&](CampaignState& state) {
            ojson& notes = campaign_notes(state);
            bool freed = false;
            if (note_is(notes, kPrimarySessionKey, session_id)) {
                notes.erase(kPrimarySessionKey);
                freed = true;
            }
            if (note_is(notes, kIndependentSessionKey, session_id)) {
                notes.erase(kIndependentSessionKey);
                // These notes were measured from the released session, so they would be wrong for
                // the next one.
                clear_independent_notes(notes);
                freed = true;
            }
            return freed;
        })
        .changed;
}

// ---- The resync --------------------------------------------------------------------------------

std::vector<CampaignEvent> sync_campaign_from_existing_evidence(CampaignService& service,
                                                                CampaignSessionSource& sessions) {
    // Catches the campaign up with sessions that already exist, the primary first and then the
    // independent one. No event is passed along, so objectives that need a preview, an opened
    // debrief or a saved note are not completed by this route.
    std::vector<CampaignEvent> events;
    const auto sync_session = [&](const std::string& session_id) {
        // A session that cannot be read or synced is logged and passed over, so it does not keep
        // the other one from being handled.
        try {
            auto found =
                sessions.sync_live(session_id, [&](const CampaignSessionView& view) { return service.sync(view); });
            if (found) events.insert(events.end(), found->begin(), found->end());
        } catch (const std::exception& error) {
            campaign_log()->warn("no se pudo sincronizar la sesión {} con la campaña -- se omite: {}", session_id,
                                 error.what());
        }
    };

    CampaignState state = service.store().load();
    if (!is_active(state)) return events;
    const MissionSpec* current = current_mission_of(state);
    std::optional<std::string> primary = note_text(state.tracked_context, kPrimarySessionKey);
    // Only mission 1 may look for a session on its own: it takes the earliest created one that has
    // processed a bar, and sync then makes it the primary. In later missions a missing primary is
    // left for a regular sync to replace.
    if (!note_set(state.tracked_context, kPrimarySessionKey) && current && current->order == 1) {
        auto saved = sessions.list_saved();
        std::stable_sort(saved.begin(), saved.end(), [](const CampaignSavedSession& a, const CampaignSavedSession& b) {
            return a.created_at < b.created_at;
        });
        const auto it = std::find_if(saved.begin(), saved.end(),
                                     [](const CampaignSavedSession& s) { return s.has_last_processed_time; });
        if (it != saved.end()) primary = it->session_id;
    }
    if (primary) sync_session(*primary);

    // Read again because the sync above may have moved the campaign on to another mission; the
    // first copy would still show the old one.
    state = service.store().load();
    current = current_mission_of(state);
    if (current && current->order == 7) {
        // Without a noted independent session nothing is guessed, and mission 7 waits for a
        // registration or a regular sync.
        if (auto independent = note_text(state.tracked_context, kIndependentSessionKey)) sync_session(*independent);
    }
    return events;
}

}  // namespace corvane::progression
