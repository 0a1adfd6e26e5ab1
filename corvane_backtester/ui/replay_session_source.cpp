/*
 * Gives callers outside the replay event loop a way to read sessions and write AI results back to
 * them. Every access goes through on_session_loop, and inside that call the weak manager pointer
 * is locked before any session is looked up. The source object builds a record from a session or
 * stores an analysis or report id on it; the separate reader returns the serialized state of
 * sessions that are already active.
 */
#include "corvane_backtester/ui/replay_session_source.hpp"

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/replay/session_store.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::ui {
namespace {

// Runs inside on_session_loop, so the trades, equity curve and notes all come from the same moment
// of the session.
ReplaySessionRecord record_of(const replay::ReplaySession& session) {
    ReplaySessionRecord r;
    const auto& config = session.config();
    r.session_id = session.session_id();
    r.name = session.name();
    r.symbol = config.symbol;
    r.mode = std::string(engine::to_string(config.mode));
    r.account_currency = config.account_currency;
    r.initial_balance = config.initial_balance;
    r.start = config.start;
    r.end = config.end;
    r.closed_trades = session.journal().trades();
    r.equity_curve = session.account().equity_curve;
    for (const auto& [position_id, entry] : session.trade_notes().items()) {
        if (!entry.is_object() || !entry.contains("note") || !entry["note"].is_string()) continue;
        const std::string note = entry["note"].get<std::string>();
        // A note that strips to nothing is left out, but the text is stored unstripped: " late
        // entry " keeps its outer spaces.
        if (!common::strip(note).empty()) r.notes[position_id] = note;
    }
    return r;
}

class LoopReplaySessionSource final : public ReplaySessionSource {
public:
    LoopReplaySessionSource(std::weak_ptr<SessionManager> manager, http::App& app)
        : manager_(std::move(manager)), app_(app) {}

    std::optional<ReplaySessionRecord> read(const std::string& session_id) override {
        return on_session_loop(app_, [&]() -> std::optional<ReplaySessionRecord> {
            auto manager = manager_.lock();
            if (!manager) return std::nullopt;
            try {
                return record_of(*manager->get(session_id));
            } catch (const SessionNotFoundError&) {
                // An unknown id reads as an empty result, the same answer as an expired manager.
                return std::nullopt;
            }
        });
    }

    void set_last_ai_analysis(const std::string& session_id, const common::ojson& analysis) override {
        on_session_loop(app_, [&] {
            // An expired manager drops the write silently, whereas SessionNotFoundError is not
            // caught here as it is in read().
            if (auto manager = manager_.lock()) manager->get(session_id)->set_last_ai_analysis(analysis);
        });
    }

    void set_last_ai_report_id(const std::string& session_id, const std::string& report_id) override {
        on_session_loop(app_, [&] {
            if (auto manager = manager_.lock()) manager->get(session_id)->set_last_ai_report_id(report_id);
        });
    }

private:
    // Weak, so this source does not keep a replaced manager alive.
    std::weak_ptr<SessionManager> manager_;
    http::App& app_;
};

}  // namespace

std::shared_ptr<ReplaySessionSource> make_replay_session_source(std::weak_ptr<SessionManager> manager, http::App& app) {
    return std::make_shared<LoopReplaySessionSource>(std::move(manager), app);
}

LiveSessionReader make_live_session_reader(std::weak_ptr<SessionManager> manager, http::App& app) {
    return [manager = std::move(manager), &app](const std::string& session_id) {
        return on_session_loop(app, [&]() -> std::optional<common::ojson> {
            auto owner = manager.lock();
            // is_active must come before get, which could otherwise resume a saved session.
            if (!owner || !owner->is_active(session_id)) return std::nullopt;
            return replay::to_json_dict(owner->get(session_id)->to_state());
        });
    };
}

}  // namespace corvane::ui
