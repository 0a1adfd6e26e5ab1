#include "corvane_backtester/ui/replay/session_manager.hpp"

#include <algorithm>
#include <chrono>

#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/http/websocket.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using replay::ReplaySession;

namespace {

std::shared_ptr<spdlog::logger> manager_log() {
    static const auto logger = logging::get_logger("corvane_backtester.ui.replay.session_manager");
    return logger;
}

}  // namespace

SessionManager::SessionManager(fs::path data_root, fs::path sessions_root,
                               std::optional<engine::SymbolSpecMap> symbols_spec)
    : data_root_(std::move(data_root)),
      sessions_root_(std::move(sessions_root)),
      symbols_spec_(std::move(symbols_spec)) {}

SessionManager::~SessionManager() {
    // Timers still scheduled on the loop must not reach a session that is gone.
    for (auto& [id, live] : registry_) live->session->stop();
}

bool SessionManager::is_session_id(std::string_view session_id) {
    return session_id.size() == 12 && std::all_of(session_id.begin(), session_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::unique_ptr<ReplaySession> SessionManager::build(std::string name, replay::SessionConfig config) const {
    return std::make_unique<ReplaySession>(data_root_, sessions_root_, replay::new_session_id(), std::move(name),
                                           std::move(config), symbols_spec_);
}

std::shared_ptr<ReplaySession> SessionManager::adopt(std::unique_ptr<ReplaySession> session) {
    auto live = register_session(std::shared_ptr<ReplaySession>(std::move(session)));
    live->session->save();
    return live->session;
}

std::shared_ptr<ReplaySession> SessionManager::create(std::string name, replay::SessionConfig config) {
    return adopt(build(std::move(name), std::move(config)));
}

std::shared_ptr<LiveSession> SessionManager::find(std::string_view session_id) const {
    for (const auto& [id, live] : registry_) {
        if (id == session_id) return live;
    }
    return nullptr;
}

std::shared_ptr<LiveSession> SessionManager::register_session(std::shared_ptr<ReplaySession> session) {
    auto live = std::make_shared<LiveSession>();
    live->session = std::move(session);
    install_play_timer(live);
    registry_.emplace_back(live->session->session_id(), live);
    return live;
}

// Play frames are paced by the loop's timers, and a frame waits until the client has taken the
// previous one: a slow reader slows the play down instead of piling frames up in memory.
void SessionManager::install_play_timer(const std::shared_ptr<LiveSession>& live) {
    http::EventLoop* loop = loop_of_ ? loop_of_() : nullptr;
    if (loop == nullptr) return;
    std::weak_ptr<LiveSession> weak = live;
    live->session->set_play_timer([loop, weak](std::chrono::milliseconds delay, std::function<void()> fn) {
        auto cancelled = std::make_shared<bool>(false);
        auto task = loop->post_after(delay, [weak, fn = std::move(fn), cancelled] {
            if (*cancelled) return;
            auto live = weak.lock();
            if (!live || live->deleted) return;
            auto run = [fn, cancelled] {
                if (!*cancelled) fn();
            };
            if (auto owner = live->sink_owner.lock()) {
                owner->when_drained(std::move(run));
            } else {
                run();
            }
        });
        return std::function<void()>([task, cancelled] {
            *cancelled = true;
            task->cancel();
        });
    });
}

std::shared_ptr<LiveSession> SessionManager::get_live(std::string_view session_id) {
    if (!is_session_id(session_id)) throw SessionNotFoundError(session_id);
    if (auto live = find(session_id)) return live;
    replay::SessionState state;
    try {
        state = replay::load_session_state(sessions_root_, session_id);
    } catch (const replay::SessionFileNotFoundError&) {
        throw SessionNotFoundError(session_id);
    }
    auto session = ReplaySession::from_state(data_root_, sessions_root_, state, symbols_spec_);
    return register_session(std::shared_ptr<ReplaySession>(std::move(session)));
}

std::shared_ptr<ReplaySession> SessionManager::get(std::string_view session_id) {
    return get_live(session_id)->session;
}

bool SessionManager::is_active(std::string_view session_id) const { return find(session_id) != nullptr; }

std::vector<std::shared_ptr<ReplaySession>> SessionManager::active_sessions() const {
    std::vector<std::shared_ptr<ReplaySession>> out;
    out.reserve(registry_.size());
    for (const auto& [id, live] : registry_) out.push_back(live->session);
    return out;
}

fs::path SessionManager::save(LiveSession& live) {
    if (live.deleted) throw SessionNotFoundError(live.session->session_id());
    return live.session->save();
}

SaveAllReport SessionManager::save_all_active() {
    SaveAllReport report;
    // A copy: nothing saved here changes the registry, but a failure must not skip the rest.
    const auto sessions = registry_;
    for (const auto& [id, live] : sessions) {
        try {
            save(*live);
            report.saved.push_back(id);
        } catch (const std::exception& error) {
            manager_log()->error("sesión {}: no se pudo guardar: {}", id, error.what());
            report.failures.push_back({id, error.what()});
        }
    }
    return report;
}

std::vector<replay::SessionState> SessionManager::list_saved() const {
    return replay::list_session_states(sessions_root_);
}

void SessionManager::retire(LiveSession& live) {
    live.session->stop();
    live.session->set_emit_callback(nullptr);
    live.session->set_play_frame_enricher(nullptr);
    live.session->set_play_timer(nullptr);
    auto sockets = std::move(live.sockets);
    live.sockets.clear();
    live.sink_owner.reset();
    for (const auto& weak : sockets) {
        if (auto socket = weak.lock()) socket->close();
    }
}

void SessionManager::remove(std::string_view session_id) {
    if (!is_session_id(session_id)) return;
    auto it =
        std::find_if(registry_.begin(), registry_.end(), [&](const auto& entry) { return entry.first == session_id; });
    if (it != registry_.end()) {
        auto live = it->second;
        registry_.erase(it);
        live->deleted = true;
        retire(*live);
    }
    replay::delete_session_state(sessions_root_, session_id);
}

void SessionManager::drop_from_memory(std::string_view session_id) {
    auto it =
        std::find_if(registry_.begin(), registry_.end(), [&](const auto& entry) { return entry.first == session_id; });
    if (it == registry_.end()) return;
    auto live = it->second;
    registry_.erase(it);
    retire(*live);
}

void SessionManager::shutdown() {
    auto sessions = std::move(registry_);
    registry_.clear();
    for (auto& [id, live] : sessions) retire(*live);
}

}  // namespace corvane::ui
