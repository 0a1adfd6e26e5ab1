#pragma once

// What the academy's progression, guided campaign and reward services learn from replay work,
// and what they add to the answers. Until those services exist the null implementation answers
// nothing; the router and the session routes call through this seam only, and a failure in any
// call is logged and never breaks the action that came before it.

#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ui::replay {

class ReplaySession;

// The guided-path keys of one session row.
struct GuidedSessionKeys {
    bool is_demo = false;
    std::optional<std::string> demo_role;  // "primary", "independent" or none
    bool demo_finished = false;
};

class ReplayNotifications {
public:
    virtual ~ReplayNotifications() = default;

    // After a message of `type` succeeded; adds the keys of what was newly granted
    // ("progression_award(s)", "campaign_events", "reward_events") to `answer`.
    virtual void after_action(ReplaySession& session, std::string_view type, const common::ojson& message,
                              common::ojson& answer) = 0;
    // A play frame with fills, new closed trades or a closed candle.
    virtual void after_play_frame(ReplaySession& session, common::ojson& frame) = 0;

    // The guided campaign's side of the session routes.
    virtual bool allows_guided_session(const std::optional<std::string>& mission_id) = 0;
    virtual bool register_guided_session(const std::string& mission_id, const std::string& session_id) = 0;
    virtual GuidedSessionKeys guided_session_keys(const std::string& session_id) = 0;
    virtual void forget_guided_session(const std::string& session_id) = 0;
};

// No academy yet: nothing is granted, no session belongs to the guided path.
class NoReplayNotifications final : public ReplayNotifications {
public:
    void after_action(ReplaySession&, std::string_view, const common::ojson&, common::ojson&) override {}
    void after_play_frame(ReplaySession&, common::ojson&) override {}
    bool allows_guided_session(const std::optional<std::string>&) override { return false; }
    bool register_guided_session(const std::string&, const std::string&) override { return true; }
    GuidedSessionKeys guided_session_keys(const std::string&) override { return {}; }
    void forget_guided_session(const std::string&) override {}
};

}  // namespace corvane::ui::replay
