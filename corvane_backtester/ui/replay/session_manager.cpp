/*
 * Keeps the registry of live replay sessions and moves each one between its file and memory. A
 * session enters through adopt or get_live, both of which give it a play timer and schedule an
 * idle release; it leaves through remove, drop_from_memory or shutdown, which all end in retire.
 * Timers hold weak pointers and read the shared flags of LiveSession (retired, deleted,
 * idle_generation) before acting, because a scheduled callback can outlive what it was meant for.
 * The event loop must be set before sessions are registered, otherwise they get neither play timer
 * nor idle release.
 */
#include "corvane_backtester/ui/replay/session_manager.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/symbols.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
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

// One background thread for the work the loop hands off (reading a view list's bars): jobs run
// in arrival order, so a burst of requests queues here instead of multiplying the memory in use.
// It lives as long as the process.
class OffLoopWorker {
public:
    static OffLoopWorker& instance() {
        // Allocated and never deleted, so the mutex and the queue are not destroyed at process
        // exit while the daemon thread still waits on them.
        static OffLoopWorker* worker = new OffLoopWorker();
        return *worker;
    }
    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    OffLoopWorker() {
        logging::start_daemon_thread("replay-offloop", [this] { run(); });
    }
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The predicate covers both a spurious wake-up and a job queued before the wait
                // began.
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The job runs with the mutex released, so submit never waits for a job to end. An
            // exception that left run would end the process, so it is logged here and the next job
            // still runs.
            try {
                job();
            } catch (const std::exception& error) {
                manager_log()->error("fallo en una tarea de las sesiones fuera del bucle: {}", error.what());
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

// How often the loop looks whether handed-off work has ended. The worker never touches the loop
// itself: the server (and its loop) may be gone by the time a job ends.
constexpr std::chrono::milliseconds kOffLoopPoll{5};

// Looks once per poll and schedules itself again until the flag is set: work that takes 12 ms is
// noticed at about the third look, near 15 ms. The acquire load pairs with the release store in
// run_off_loop, so done sees everything that work wrote.
void await_off_loop(http::EventLoop* loop, std::shared_ptr<std::atomic<bool>> finished, std::function<void()> done) {
    loop->post_after(kOffLoopPoll, [loop, finished = std::move(finished), done = std::move(done)]() mutable {
        if (finished->load(std::memory_order_acquire)) {
            done();
        } else {
            await_off_loop(loop, std::move(finished), std::move(done));
        }
    });
}

}  // namespace

SessionManager::SessionManager(fs::path data_root, fs::path sessions_root,
                               std::optional<engine::SymbolSpecMap> symbols_spec)
    : data_root_(std::move(data_root)),
      sessions_root_(std::move(sessions_root)),
      symbols_spec_(std::move(symbols_spec)) {}

SessionManager::~SessionManager() {
    // Timers still scheduled on the loop must not reach a session (or a manager) that is gone.
    for (auto& [id, live] : registry_) {
        // Other holders may keep a LiveSession alive after the registry is gone; the release timer
        // reads this mark before it touches the manager.
        live->retired = true;
        live->session->stop();
    }
}

void SessionManager::run_off_loop(std::function<void()> work, std::function<void()> done) {
    http::EventLoop* loop = loop_of_ ? loop_of_() : nullptr;
    if (loop == nullptr || !loop->running()) {
        work();
        done();
        return;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    OffLoopWorker::instance().submit([work = std::move(work), finished]() mutable {
        try {
            work();
        } catch (...) {
            // The flag is set on failure too, otherwise the loop would poll for ever and done
            // would never run. Rethrowing lets the worker log the error; done is told nothing of
            // it, so work has to record its own outcome if done depends on it.
            finished->store(true, std::memory_order_release);
            throw;
        }
        finished->store(true, std::memory_order_release);
    });
    await_off_loop(loop, std::move(finished), std::move(done));
}

void SessionManager::note_connected(LiveSession& live) { ++live.idle_generation; }

void SessionManager::note_unwatched(const std::shared_ptr<LiveSession>& live) {
    http::EventLoop* loop = loop_of_ ? loop_of_() : nullptr;
    if (loop == nullptr || live->retired) return;
    // Each schedule takes a new number. If this one takes 4 and a client then connects, the
    // counter becomes 5, and the timer that carries 4 finds a mismatch and does nothing.
    const std::uint64_t generation = ++live->idle_generation;
    std::weak_ptr<LiveSession> weak = live;
    loop->post_after(idle_release_after_, [this, weak, generation] {
        auto l = weak.lock();
        // A retired session's manager may be gone; a newer connection or schedule wins.
        if (!l || l->retired || l->idle_generation != generation) return;
        // True means busy or not saved, so another full idle delay is scheduled.
        if (release_if_idle(l)) note_unwatched(l);
    });
}

bool SessionManager::release_if_idle(const std::shared_ptr<LiveSession>& live) {
    // Closed connections may leave expired entries in the list, so its length alone does not tell
    // whether anyone is watching.
    const bool watched = std::any_of(live->sockets.begin(), live->sockets.end(),
                                     [](const std::weak_ptr<http::WsConnection>& s) { return !s.expired(); });
    if (watched) return false;  // its last close schedules the next try
    // An own copy of the id: it is still needed for the log line after the registry entry has been
    // erased.
    const std::string id = live->session->session_id();
    // Compares the object and not just the id: a session dropped and later resumed has the same id
    // but another LiveSession, which this timer must not release.
    if (find(id) != live || live->deleted) return false;
    // Playing sessions and those whose views are being read stay in memory and are tried again
    // later.
    if (live->views_loading || live->session->status() == replay::SessionStatus::playing) return true;
    try {
        save(*live);
    } catch (const std::exception& error) {
        // Kept in memory: nothing unsaved may go.
        manager_log()->error("sesión {}: no se pudo guardar para liberarla de la memoria: {}", id, error.what());
        return true;
    }
    // Reached only after the save succeeded, since from here on the file is what the session
    // resumes from.
    drop_from_memory(id);
    manager_log()->info("sesión {}: guardada y liberada de la memoria tras {} s sin conexión", id,
                        std::chrono::duration_cast<std::chrono::seconds>(idle_release_after_).count());
    return false;
}

bool SessionManager::is_session_id(std::string_view session_id) {
    // The length and the alphabet together rule out path separators and dots: "00ab12cd34ef"
    // passes, while "00AB12CD34EF" and an 11-digit id do not.
    return session_id.size() == 12 && std::all_of(session_id.begin(), session_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::unique_ptr<ReplaySession> SessionManager::build(std::string name, replay::SessionConfig config) const {
    return std::make_unique<ReplaySession>(data_root_, sessions_root_, replay::new_session_id(), std::move(name),
                                           std::move(config), symbols_spec_);
}

void SessionManager::require_convertible_account(const replay::SessionConfig& config) const {
    std::optional<engine::InstrumentSpec> spec;
    try {
        spec = engine::find_instrument_spec(symbols_spec_, config.symbol);
    } catch (const engine::SymbolNotFoundError&) {
        // Not an error here: the build that follows deals with an unknown symbol.
        return;
    }
    engine::require_convertible_account(config.symbol, *spec, config.account_currency, "la sesión");
}

std::shared_ptr<ReplaySession> SessionManager::adopt(std::unique_ptr<ReplaySession> session) {
    auto live = register_session(std::shared_ptr<ReplaySession>(std::move(session)));
    // Registered first, then saved, so if the save throws, the session can still be found by its
    // id.
    live->session->save();
    return live->session;
}

std::shared_ptr<ReplaySession> SessionManager::create(std::string name, replay::SessionConfig config) {
    return adopt(build(std::move(name), std::move(config)));
}

std::shared_ptr<LiveSession> SessionManager::find(std::string_view session_id) const {
    for (const auto& [id, live] : registry_) {
        // A linear search over a vector, which keeps the sessions in the order they were
        // registered.
        if (id == session_id) return live;
    }
    return nullptr;
}

std::shared_ptr<LiveSession> SessionManager::register_session(std::shared_ptr<ReplaySession> session) {
    auto live = std::make_shared<LiveSession>();
    live->session = std::move(session);
    install_play_timer(live);
    registry_.emplace_back(live->session->session_id(), live);
    // A new session has no connection yet, so its release is scheduled at once; one that no client
    // ever opens does not stay in memory for good.
    note_unwatched(live);
    return live;
}

// Play frames are paced by the loop's timers, and a frame waits until the client has taken the
// previous one: a slow reader slows the play down instead of piling frames up in memory.
void SessionManager::install_play_timer(const std::shared_ptr<LiveSession>& live) {
    http::EventLoop* loop = loop_of_ ? loop_of_() : nullptr;
    if (loop == nullptr) return;
    std::weak_ptr<LiveSession> weak = live;
    live->session->set_play_timer([loop, weak](std::chrono::milliseconds delay, std::function<void()> fn) {
        // Shared by the timer, the deferred frame and the cancel function. It is tested twice
        // because a cancel can arrive after the timer has fired but before the connection has
        // drained, when cancelling the timer task no longer helps.
        auto cancelled = std::make_shared<bool>(false);
        auto task = loop->post_after(delay, [weak, fn = std::move(fn), cancelled] {
            if (*cancelled) return;
            auto live = weak.lock();
            if (!live || live->deleted) return;
            auto run = [fn, cancelled] {
                if (!*cancelled) fn();
            };
            // Without a connection that takes the frames there is nothing to wait for, so the
            // frame runs at once.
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
    // Checked before the id is used to reach a file.
    if (!is_session_id(session_id)) throw SessionNotFoundError(session_id);
    if (auto live = find(session_id)) return live;
    replay::SessionState state;
    try {
        // Only a missing file becomes SessionNotFoundError; other read errors pass through
        // unchanged.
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
    // Writing here would bring back the file that remove has deleted, for a connection that still
    // holds the session.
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
    // Set before anything is torn down, so that a timer or callback reached meanwhile already sees
    // the session as gone.
    live.retired = true;
    live.held.clear();
    live.session->stop();
    live.session->set_emit_callback(nullptr);
    live.session->set_play_frame_enricher(nullptr);
    live.session->set_play_timer(nullptr);
    // The list is moved out before any socket is closed, so the loop below walks a vector that the
    // session no longer holds.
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
        // Keeps the session alive past the erase, which destroys the registry's own pointer. The
        // deleted mark is set before retire closes the sockets, so save already refuses the
        // session by then.
        auto live = it->second;
        registry_.erase(it);
        live->deleted = true;
        retire(*live);
    }
    // Also runs for a session that was not live, so a saved one can be removed without loading it.
    replay::delete_session_state(sessions_root_, session_id);
}

void SessionManager::drop_from_memory(std::string_view session_id) {
    auto it =
        std::find_if(registry_.begin(), registry_.end(), [&](const auto& entry) { return entry.first == session_id; });
    if (it == registry_.end()) return;
    auto live = it->second;
    registry_.erase(it);
    // The deleted mark stays unset: the file remains, and get_live can resume the session from it
    // as a new LiveSession.
    retire(*live);
}

void SessionManager::shutdown() {
    // The registry is emptied before the sessions are retired, so a lookup made while they close
    // finds none of them. Nothing is saved here; callers that want to keep the latest state save
    // first.
    auto sessions = std::move(registry_);
    registry_.clear();
    for (auto& [id, live] : sessions) retire(*live);
}

}  // namespace corvane::ui
