#pragma once

// The registry of live replay sessions. A session created or resumed stays live while a client
// watches it; one left without a connection (and not playing) for a while is saved and released,
// and resumes from its file on demand as after a restart. The registry and every
// live session belong to the server's event loop: other threads reach them only through
// EventLoop::call, and nothing here ever waits for the loop.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/replay/session.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"

namespace corvane::http {
class WsConnection;
}  // namespace corvane::http

namespace corvane::ui {

// An id that is neither live nor saved, or not of the accepted form.
class SessionNotFoundError : public common::NotFoundError {
public:
    explicit SessionNotFoundError(std::string_view session_id)
        : common::NotFoundError("sesión desconocida: " + std::string(session_id)) {}
};

// A live session and the connections that watch it. A deleted one stays marked for the
// connections that still hold it, so that none of them can write its file again.
struct LiveSession {
    std::shared_ptr<replay::ReplaySession> session;
    bool deleted = false;
    std::vector<std::weak_ptr<http::WsConnection>> sockets;
    // The connection that holds the session's frame sink and play-frame enricher.
    std::weak_ptr<http::WsConnection> sink_owner;
    // While views are read off the loop, the session's later messages wait here in arrival order.
    bool views_loading = false;
    std::deque<std::function<void()>> held;
    // Dropped from the registry (deleted, released or shut down): no timer may act on it.
    bool retired = false;
    // Bumped by every connection and every scheduled release: only the latest release may run.
    std::uint64_t idle_generation = 0;
};

// How long a live session may stay without a connection before it is saved and released.
inline constexpr std::chrono::milliseconds kIdleSessionRelease = std::chrono::minutes(10);

struct SessionSaveFailure {
    std::string session_id;
    std::string error;
};

struct SaveAllReport {
    std::vector<std::string> saved;  // registry order
    std::vector<SessionSaveFailure> failures;
};

class SessionManager {
public:
    // `symbols_spec` replaces the instrument catalogue (tests); absent, every session reads it.
    SessionManager(std::filesystem::path data_root, std::filesystem::path sessions_root,
                   std::optional<engine::SymbolSpecMap> symbols_spec = std::nullopt);
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    const std::filesystem::path& data_root() const { return data_root_; }
    const std::filesystem::path& sessions_root() const { return sessions_root_; }

    // The loop whose timers drive play; without one (no server) play is driven by the caller.
    void set_event_loop(std::function<http::EventLoop*()> loop_of) { loop_of_ = std::move(loop_of); }
    void set_idle_release_after(std::chrono::milliseconds delay) { idle_release_after_ = delay; }

    // Runs work off the loop (one background thread shared by every manager, so that reading
    // never holds the loop or a request worker), then done on the loop. Without a running loop
    // both run at once on the caller's thread.
    void run_off_loop(std::function<void()> work, std::function<void()> done);

    // A connection came (cancels a pending release) or the last one left (schedules one).
    void note_connected(LiveSession& live);
    void note_unwatched(const std::shared_ptr<LiveSession>& live);

    // Twelve lower-case hexadecimal digits: the only ids that may become file names.
    static bool is_session_id(std::string_view session_id);

    // Builds a new session (its warm-up reads market data) without registering it. Nobody else
    // sees it yet, so any thread may build it.
    std::unique_ptr<replay::ReplaySession> build(std::string name, replay::SessionConfig config) const;
    // Refuses, before a trader's new session is built, an account currency into which it could
    // not convert its symbol's prices (engine::require_convertible_account, as a backtest's launch
    // does); a symbol that neither the specs nor the catalogue know is left to the build.
    void require_convertible_account(const replay::SessionConfig& config) const;
    // Registers a built session and saves it; a failing save reaches the caller with the session
    // already live.
    std::shared_ptr<replay::ReplaySession> adopt(std::unique_ptr<replay::ReplaySession> session);
    std::shared_ptr<replay::ReplaySession> create(std::string name, replay::SessionConfig config);

    // The live session, else resumed from its saved file and registered. SessionNotFoundError
    // for an id not accepted or without a file; an unreadable file passes the reader's error.
    std::shared_ptr<replay::ReplaySession> get(std::string_view session_id);
    std::shared_ptr<LiveSession> get_live(std::string_view session_id);
    bool is_active(std::string_view session_id) const;
    std::vector<std::shared_ptr<replay::ReplaySession>> active_sessions() const;

    // Saves one live session (pausing it); a deleted one is refused.
    std::filesystem::path save(LiveSession& live);
    // Pauses and saves every live session. One that fails is logged and reported; the others are
    // still saved.
    SaveAllReport save_all_active();
    // Saved sessions, newest first; reads files only, never the registry, on any thread.
    std::vector<replay::SessionState> list_saved() const;

    // Stops a live session (its play loop never runs again), closes its connections, drops it
    // and deletes its file (a missing one is no error); the snapshot folder stays. An id not of
    // the accepted form touches nothing.
    void remove(std::string_view session_id);
    // Stops and drops a live session, keeping its file.
    void drop_from_memory(std::string_view session_id);
    // Stops every live session and empties the registry.
    void shutdown();

private:
    std::shared_ptr<LiveSession> find(std::string_view session_id) const;
    std::shared_ptr<LiveSession> register_session(std::shared_ptr<replay::ReplaySession> session);
    void install_play_timer(const std::shared_ptr<LiveSession>& live);
    // Saves the session and drops it when it is still unwatched and not busy; answers whether
    // a later try is needed.
    bool release_if_idle(const std::shared_ptr<LiveSession>& live);
    static void retire(LiveSession& live);

    std::filesystem::path data_root_;
    std::filesystem::path sessions_root_;
    std::optional<engine::SymbolSpecMap> symbols_spec_;
    std::function<http::EventLoop*()> loop_of_;
    std::chrono::milliseconds idle_release_after_ = kIdleSessionRelease;
    std::vector<std::pair<std::string, std::shared_ptr<LiveSession>>> registry_;
};

// Runs fn on the loop that owns the live sessions and waits for it; inline when no server loop
// runs (before serving, in tests, after the loop stopped).
template <class F>
auto on_session_loop(http::App& app, F&& fn) -> std::invoke_result_t<F> {
    if (http::EventLoop* loop = app.event_loop()) return loop->call(std::forward<F>(fn));
    return std::invoke(std::forward<F>(fn));
}

}  // namespace corvane::ui
