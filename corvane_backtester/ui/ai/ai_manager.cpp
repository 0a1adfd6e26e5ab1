/*
 * Serves the web interface's AI functions: settings and API key, chats about a stored run or
 * manual session, and background analyses, reports, code-lab experiments and SQX sheets. Work
 * takes two roads. Chat turns and the asynchronous key calls go through ModelCallQueue, a bounded
 * pool that refuses work when full; each launch method instead registers a record through
 * start_job, starts a thread of its own and returns an id to poll with the matching status method.
 * Both roads work on one AIManager::Shared held by shared_ptr, so a thread still running when the
 * manager is destroyed keeps valid state.
 */
#include "corvane_backtester/ui/ai/ai_manager.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "corvane_backtester/ai/analyses.hpp"
#include "corvane_backtester/ai/api_key_store.hpp"
#include "corvane_backtester/ai/claude_key_test.hpp"
#include "corvane_backtester/ai/contexts.hpp"
#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/lab/lab_store.hpp"
#include "corvane_backtester/ai/lab/sqx_sheet.hpp"
#include "corvane_backtester/ai/reports.hpp"
#include "corvane_backtester/ai/structured_outputs.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/strategy_listing.hpp"
#include "corvane_backtester/ui/job_table.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;

namespace {

std::shared_ptr<spdlog::logger> manager_log() { return logging::get_logger("corvane_backtester.ui.ai_manager"); }

// The file names that report_file_path will serve and that report_status looks for on disk. A file
// that generate_report writes under another name is neither listed nor served until it is added
// here.
constexpr const char* kReportFiles[] = {"report.md", "report.pdf", "equity_drawdown.png", "hourly_distribution.png"};
constexpr const char* kChatContextIntro =
    "A continuación, el contexto JSON comprimido sobre el que debes responder preguntas de seguimiento del usuario. "
    "No repitas todo el contexto en tus respuestas — respóndelas de forma conversacional y breve, citando cifras "
    "concretas cuando ayuden.";

// State of one analysis between launch and poll. It starts as running; the job body sets done
// together with the result, and start_job sets error with the exception's text when the body
// throws.
struct AnalysisRecord {
    std::string analysis_id;
    std::string kind;
    std::string status = "running";
    std::optional<std::string> error;
    std::optional<ojson> result;

    // Absent optionals are written as null instead of being left out, so a poller finds the same
    // keys in every state.
    ojson to_json() const {
        ojson out;
        out["analysis_id"] = analysis_id;
        out["kind"] = kind;
        out["status"] = status;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        out["result"] = result ? *result : ojson(nullptr);
        return out;
    }
};

// Same life cycle as AnalysisRecord, with the written files in place of a result. It is also
// filled by hand in report_status for a report that is found only on disk.
struct ReportRecord {
    std::string report_id;
    std::string kind;
    std::string status = "running";
    std::optional<std::string> error;
    std::optional<ojson> paths;

    ojson to_json() const {
        ojson out;
        out["report_id"] = report_id;
        out["kind"] = kind;
        out["status"] = status;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        out["paths"] = paths ? *paths : ojson(nullptr);
        return out;
    }
};

// Unlike the other records this one changes while the job runs: the iteration callback in
// launch_lab_experiment updates the count and the last iteration, so a poller can follow progress
// before the status becomes done.
struct LabRecord {
    std::string lab_id;
    std::string status = "running";
    std::optional<std::string> error;
    std::optional<std::int64_t> iterations_done = 0;  // null when read back from disk
    std::optional<ojson> last_iteration;

    ojson to_json() const {
        ojson out;
        out["lab_id"] = lab_id;
        out["status"] = status;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        out["iterations_done"] = iterations_done ? ojson(*iterations_done) : ojson(nullptr);
        out["last_iteration"] = last_iteration ? *last_iteration : ojson(nullptr);
        return out;
    }
};

// Holds no path: the sheet's place follows from its id, and sqx_sheet_file_path works it out
// again.
struct SheetRecord {
    std::string sheet_id;
    std::string status = "running";
    std::optional<std::string> error;

    ojson to_json() const {
        ojson out;
        out["sheet_id"] = sheet_id;
        out["status"] = status;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        return out;
    }
};

// One mutex per key, made on first use: turns of one chat, and jobs of one report folder, take
// their turn instead of overwriting each other.
class KeyedMutexes {
public:
    // The inner mutex covers only the map lookup; the caller locks the returned mutex afterwards,
    // so a long job on one key does not hold up a lookup for another. The caller must keep the
    // returned pointer for as long as it holds the lock.
    std::shared_ptr<std::mutex> get(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto& slot = by_key_[key];
        if (!slot) slot = std::make_shared<std::mutex>();
        return slot;
    }

private:
    std::mutex mutex_;
    // Entries are not removed. Erasing one while a job still holds its mutex would make the next
    // job of that key create a second mutex, and the two would then run at the same time.
    std::map<std::string, std::shared_ptr<std::mutex>> by_key_;
};

// Model calls wait on an outside service for up to the transport's time-outs (minutes). They
// wait on these threads of their own, a bounded number with a bounded queue before them, never
// on the web server's workers. The threads are daemons that keep the queue's state alive: a call
// still waiting when the manager goes is abandoned, and calls not yet started are dropped.
class ModelCallQueue {
public:
    ModelCallQueue(std::size_t max_threads, std::size_t max_waiting)
        : state_(std::make_shared<State>(max_threads, max_waiting)) {}
    ~ModelCallQueue() { close(); }
    ModelCallQueue(const ModelCallQueue&) = delete;
    ModelCallQueue& operator=(const ModelCallQueue&) = delete;

    // Takes no more calls and drops the ones not yet started (outside the lock: dropping one may
    // answer its request).
    void close() {
        // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
        // mutex is released first and the dropped tasks are destroyed after it. With the order
        // turned round, a destructor that comes back to this queue would deadlock.
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        dropped.swap(state_->queue);
        state_->wake.notify_all();
        // Emptying the queue can make the condition of wait_idle true without a task finishing, so
        // its waiters have to be woken here as well.
        state_->idle_changed.notify_all();
    }

    // False when the queue is full (or closing); the task is then not taken.
    bool submit(std::function<void()> task) {
        std::lock_guard lock(state_->mutex);
        State& s = *state_;
        // The limit counts tasks waiting in the queue, not the ones running. On false the task has
        // not been queued and will not run, so the caller has to undo what it prepared, as
        // send_chat_message_async does with its busy mark.
        if (s.closing || s.queue.size() >= s.max_waiting) return false;
        // Pushed before the thread count is checked, so the comparison below includes this task.
        // From empty, the first submit sees 1 queued against 0 idle and starts a thread; a second
        // one arriving before that thread has run sees 2 against 1 and starts another.
        s.queue.push_back(std::move(task));
        // An idle thread stays counted until it has taken its task, and a woken one may not run
        // for a while on a loaded machine: every queued task beyond the idle threads needs one
        // more thread, else a burst of calls shares the few threads already there.
        if (s.queue.size() > s.idle && s.threads < s.max_threads) {
            // The thread captures the State pointer and not the queue object, so the state
            // outlives a ModelCallQueue that is destroyed while a call is still waiting for its
            // answer. The new thread blocks on the mutex until this submit returns, so it sees the
            // counters already raised.
            logging::start_daemon_thread("ai-calls", [state = state_] { work(*state); });
            ++s.threads;
            ++s.idle;  // from its start: it takes a task as soon as it runs
        }
        s.wake.notify_one();
        return true;
    }

    // Returns once nothing is queued and nothing is running. Idle threads stay alive in their wait
    // and do not count as work.
    void wait_idle() const {
        std::unique_lock lock(state_->mutex);
        state_->idle_changed.wait(lock, [this] { return state_->queue.empty() && state_->running == 0; });
    }

private:
    // Everything here except the two constant limits is read and written under the mutex. The
    // object is shared by the queue and its threads, and the last owner to let go frees it.
    struct State {
        State(std::size_t threads_limit, std::size_t waiting_limit)
            : max_threads(threads_limit), max_waiting(waiting_limit) {}
        const std::size_t max_threads;
        const std::size_t max_waiting;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle_changed;
        std::deque<std::function<void()>> queue;
        // Threads started and not yet ended, whether waiting or working. It only falls when a
        // thread leaves after close, so during normal use the pool grows up to its limit and does
        // not shrink.
        std::size_t threads = 0;
        // Threads that will take a queued task without a new one being started: the waiting
        // ones, and those started but not yet running.
        std::size_t idle = 0;
        std::size_t running = 0;
        bool closing = false;
    };

    // Body of one pool thread. The lock is held all the time except while a task runs and is
    // destroyed, so the counters and the queue change together as the other methods see them.
    static void work(State& s) {
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.wake.wait(lock, [&s] { return s.closing || !s.queue.empty(); });
            // Pairs with the increment in submit for a new thread, or with the one at the end of
            // the previous round. It comes before the closing check because a leaving thread is no
            // longer idle either.
            --s.idle;
            if (s.closing) {
                --s.threads;
                return;
            }
            std::function<void()> task = std::move(s.queue.front());
            s.queue.pop_front();
            // Raised under the same lock that removed the task. If the lock were let go in
            // between, wait_idle could see an empty queue and nothing running while this task was
            // about to start.
            ++s.running;
            lock.unlock();
            try {
                // An exception leaving a thread's function would end the whole process, so it is
                // caught and logged here. The thread then goes on to its next task, and the
                // running count still comes down.
                task();
            } catch (...) {
                logging::log_exception(*manager_log(), spdlog::level::err, "llamada a la IA: fallo sin contestar",
                                       std::current_exception());
            }
            // Destroys the task and what it captured while the lock is not held, since those
            // destructors may do work of their own. It also happens before the running count
            // drops, so wait_idle does not return while captures are still alive.
            task = nullptr;
            lock.lock();
            --s.running;
            ++s.idle;
            s.idle_changed.notify_all();
        }
    }

    std::shared_ptr<State> state_;
};

// Enough for every chat a trader has open at once; more wait in the queue, beyond it refused.
constexpr std::size_t kModelCallThreads = 8;
// With all 8 threads at work, 32 further calls can wait; the next submit returns false, and the
// methods of AIManager turn that into ModelCallsBusyError.
constexpr std::size_t kModelCallsWaiting = 32;

constexpr const char* kChatBusyMessage =
    "Esta conversación todavía espera la respuesta anterior de la IA. Espera a que llegue e inténtalo de nuevo.";
constexpr const char* kModelCallsBusyMessage =
    "Hay demasiadas consultas a la IA esperando respuesta. Espera a que terminen e inténtalo de nuevo.";

// Python str() of a parameter mapping: {'a': 1, 'b': 2.0}.
std::string python_dict_text(const ojson& params) {
    std::string out = "{";
    bool first = true;
    if (params.is_object()) {
        for (const auto& [key, value] : params.items()) {
            if (!first) out += ", ";
            first = false;
            out += common::py_repr_str(key) + ": ";
            if (value.is_number_float()) {
                out += common::py_repr(value.get<double>());
            } else if (value.is_boolean()) {
                out += value.get<bool>() ? "True" : "False";
            } else if (value.is_string()) {
                out += common::py_repr_str(value.get<std::string>());
            } else if (value.is_null()) {
                out += "None";
            } else {
                // Integers, arrays and nested objects end here and are written as JSON. An integer
                // looks the same in both notations, but a list [1, 2] comes out as [1,2], and a
                // nested true stays lower case.
                out += value.dump();
            }
        }
    }
    return out + "}";
}

// Reads a manifest field as display text. A missing or null field gives an empty string, a string
// comes without quotes, and any other value comes as JSON text, so the number 1000 gives 1000.
// Callers therefore cannot tell a missing field from an empty one.
std::string text_of(const ojson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Accepts a known prefix followed by 12 hexadecimal digits. Report ids become folder names under
// the reports folder, so report_status and report_file_path test the form before they build a path
// from one.
bool is_report_id(const std::string& id) {
    return common::is_prefixed_hex_id(id, "backtest-", 12) || common::is_prefixed_hex_id(id, "manual-", 12);
}

}  // namespace

// The state that background threads work on. Jobs and chat turns hold it by shared_ptr instead of
// holding the manager. The three root paths of the constructor are not reassigned afterwards and
// are read without a lock; the code-lab roots and the replay source can be replaced while jobs
// run, so each of these has its mutex and is read through a method that copies it.
struct AIManager::Shared {
    fs::path ai_root;
    fs::path results_root;
    fs::path sessions_root;
    std::shared_ptr<ai::AIClient> client;
    std::shared_ptr<ai::SharedAIConfig> config;
    ai::ChatStore chats;
    JobTable<AnalysisRecord> analyses;
    JobTable<ReportRecord> reports;
    KeyedMutexes report_folders;
    JobTable<LabRecord> labs;
    JobTable<SheetRecord> sheets;
    KeyedMutexes sheet_files;
    // Held by promote_lab_candidate from the check of the class names to the end of the write.
    std::mutex promotions_mutex;
    // Guards the two roots below. It is mutable because the const method lab_roots locks it.
    mutable std::mutex roots_mutex;
    fs::path data_root = paths::resolve_data_root();
    fs::path user_strategies_root = paths::resolve_user_strategies_root();
    // Chats with a turn waiting for its answer; a chat takes one turn at a time.
    std::mutex chats_mutex;
    std::set<std::string, std::less<>> busy_chats;
    ModelCallQueue model_calls{kModelCallThreads, kModelCallsWaiting};
    mutable std::mutex source_mutex;
    std::shared_ptr<ReplaySessionSource> replay;

    // The chat store is built from the member ai_root, as the parameter has been moved from by
    // then. This works because ai_root is declared before chats, and members are initialised in
    // the order of their declaration.
    Shared(fs::path ai, fs::path results, fs::path sessions)
        : ai_root(std::move(ai)),
          results_root(std::move(results)),
          sessions_root(std::move(sessions)),
          chats(ai_root) {}

    // Copies both roots under one lock, so a job gets a pair that was set together, never the data
    // root of one call and the user folder of another.
    std::pair<fs::path, fs::path> lab_roots() const {
        std::lock_guard lock(roots_mutex);
        return {data_root, user_strategies_root};
    }

    // Hands out a shared pointer, so a source that set_replay_session_source replaces in the
    // meantime stays alive until the job using it is done.
    std::shared_ptr<ReplaySessionSource> replay_source() const {
        std::lock_guard lock(source_mutex);
        return replay;
    }

    // Loads the runs in the order given and fails as a whole on the first one that cannot be read.
    // The three storage errors become AnalysisNotFoundError, so a run with missing files or fields
    // is reported like one that does not exist.
    std::vector<ai::RunData> runs(const std::vector<std::string>& run_ids) const {
        std::vector<ai::RunData> out;
        for (const std::string& run_id : run_ids) {
            const auto folder = engine::run_folder(results_root, run_id);
            if (!folder) throw AnalysisNotFoundError("run desconocido: " + run_id);
            try {
                out.push_back(ai::run_data_from_persisted(*folder));
            } catch (const engine::RunFileNotFoundError& missing) {
                throw AnalysisNotFoundError(std::string("run desconocido: ") + missing.what());
            } catch (const ai::RunDataKeyError& missing) {
                throw AnalysisNotFoundError(std::string("run desconocido: ") + missing.what());
            } catch (const engine::StoredTradeError& missing) {
                throw AnalysisNotFoundError(std::string("run desconocido: ") + missing.what());
            }
        }
        return out;
    }

    // Tells apart two failures: no replay source has been set, or the source has no such session.
    // An id that is not 12 hexadecimal digits counts as unknown and is never passed to the source.
    ReplaySessionRecord session(const std::string& session_id) const {
        const auto source = replay_source();
        if (!source) throw ReplaySessionsUnavailableError();
        std::optional<ReplaySessionRecord> record;
        if (common::is_hex_id(session_id, 12)) record = source->read(session_id);
        if (!record) throw AnalysisNotFoundError("sesión desconocida: " + session_id);
        return std::move(*record);
    }

    // Position p1 with kind entry gives <sessions_root>/<session_id>/snapshots/p1_entry.png.
    // Nothing is checked here; the plain-name test on the position id is made in snapshots, before
    // the call.
    fs::path snapshot_path(const std::string& session_id, const std::string& position_id, const char* kind) const {
        return sessions_root / session_id / "snapshots" / (position_id + "_" + kind + ".png");
    }

    // Entry and exit snapshots that exist now, by position id; ids that could leave the folder are
    // never made into paths.
    std::map<std::string, ai::SnapshotPaths> snapshots(const ReplaySessionRecord& session) const {
        std::map<std::string, ai::SnapshotPaths> out;
        for (const engine::ClosedTrade& trade : session.closed_trades) {
            if (!common::is_plain_name(trade.position_id)) continue;
            ai::SnapshotPaths paths;
            std::error_code ec;
            const fs::path entry = snapshot_path(session.session_id, trade.position_id, "entry");
            const fs::path exit = snapshot_path(session.session_id, trade.position_id, "exit");
            // The overload with an error code does not throw, so a file that cannot be examined
            // counts as not there and its trade just goes without that image.
            if (fs::is_regular_file(entry, ec)) paths.entry = entry;
            if (fs::is_regular_file(exit, ec)) paths.exit = exit;
            // A trade with neither image gets no entry. manual_context relies on this when it
            // takes the keys of the map as the positions that have a snapshot.
            if (paths.entry || paths.exit) out[trade.position_id] = std::move(paths);
        }
        return out;
    }

    // Takes the snapshot map from the caller instead of searching again, so the positions the
    // context names as having images are the same ones whose image files are passed to the
    // analysis.
    ai::ManualJournalContext manual_context(const ReplaySessionRecord& session,
                                            const std::map<std::string, ai::SnapshotPaths>& shots) const {
        ai::ManualJournalInput input;
        input.session_id = session.session_id;
        input.symbol = session.symbol;
        input.account_currency = session.account_currency;
        input.initial_balance = session.initial_balance;
        input.start = session.start;
        input.end = session.end;
        input.trades = session.closed_trades;
        input.equity_curve = session.equity_curve;
        for (const auto& [position_id, paths] : shots) input.snapshot_position_ids.insert(position_id);
        input.notes = session.notes;
        return ai::build_manual_journal_context(input);
    }

    // Creates the chat of a context id that has no stored one. The id is split at its first colon:
    // backtest:abc gives kind backtest and id abc, while an id without a colon is all kind with an
    // empty id. The run or session is loaded before anything is stored, so an unknown one throws
    // without leaving a chat behind.
    ai::ChatSession new_chat(const std::string& context_id) const {
        const auto colon = context_id.find(':');
        const std::string kind = colon == std::string::npos ? context_id : context_id.substr(0, colon);
        const std::string id = colon == std::string::npos ? "" : context_id.substr(colon + 1);
        std::string prompt;
        std::string label;
        ojson context;
        if (kind == "backtest") {
            const std::vector<ai::RunData> data = runs({id});
            context = ai::build_strategy_context(data);
            label = text_of(data.front().manifest, "strategy_name");
            prompt = ai::strategy_analysis_system_prompt();
        } else if (kind == "manual") {
            const ReplaySessionRecord record = session(id);
            context = manual_context(record, snapshots(record)).json;
            label = "Sesión manual " + record.symbol;
            prompt = ai::journal_analysis_system_prompt();
        } else {
            throw ChatNotFoundError("context_id con prefijo desconocido: " + context_id);
        }
        // The whole context goes into the system text once, at creation. Later turns load the
        // stored chat and do not build this again, so they keep the figures and the prompt of the
        // first turn.
        const std::string system =
            prompt + "\n\n" + kChatContextIntro + "\n\n```json\n" + ai::context_text(context) + "\n```";
        return chats.create_chat(context_id, label, system);
    }
};

// The root path is copied into the member and not moved, because loading the configuration and
// building Shared both still need the parameter. The client is created in the body, as its budget
// starts from the limit in the configuration just loaded.
AIManager::AIManager(fs::path ai_root, fs::path results_root, fs::path sessions_root, ai::TransportTimeouts timeouts,
                     ai::ApiKeySource key_source)
    : ai_root_(ai_root),
      config_(std::make_shared<ai::SharedAIConfig>(ai::load_config(ai_root))),
      shared_(std::make_shared<Shared>(ai_root, std::move(results_root), std::move(sessions_root))) {
    auto budget = std::make_shared<ai::SessionBudget>(config_->get()->session_budget_tokens);
    client_ = std::make_shared<ai::AIClient>(std::move(budget), std::move(key_source), timeouts);
    shared_->client = client_;
    shared_->config = config_;
}

// The explicit close is needed because a queued chat turn holds a pointer to Shared, and Shared
// owns the queue. Without it, waiting turns would keep Shared alive, its destructor would not run,
// and the turns would still be carried out after the manager is gone.
AIManager::~AIManager() { shared_->model_calls.close(); }

// Jobs read the roots when they start their work, so a change reaches later reads and not a job
// that already took its copy.
void AIManager::set_code_lab_roots(fs::path data_root, fs::path user_strategies_root) {
    std::lock_guard lock(shared_->roots_mutex);
    shared_->data_root = std::move(data_root);
    shared_->user_strategies_root = std::move(user_strategies_root);
}

void AIManager::set_replay_session_source(std::shared_ptr<ReplaySessionSource> source) {
    std::lock_guard lock(shared_->source_mutex);
    shared_->replay = std::move(source);
}

ojson AIManager::settings() const {
    ojson out;
    out["config"] = config_->get()->to_dict();
    out["available_models"] = ai::available_models_json();
    out["has_api_key"] = ai::has_api_key();
    out["budget"] = client_->budget().status().to_dict();
    return out;
}

ojson AIManager::update_settings(const std::optional<std::string>& deep_model,
                                 const std::optional<std::string>& cheap_model,
                                 const std::optional<std::int64_t>& session_budget_tokens) {
    // Works on a copy of the current configuration. Fields whose argument is absent keep their
    // value, and jobs holding the old configuration object are not disturbed.
    ai::AIConfig next = *config_->get();
    if (deep_model) next.deep_model = *deep_model;
    if (cheap_model) next.cheap_model = *cheap_model;
    if (session_budget_tokens) next.session_budget_tokens = *session_budget_tokens;
    // Written first: a file that could not be written leaves the running settings as they were.
    ai::save_config(next, ai_root_);
    if (session_budget_tokens) client_->budget().set_limit(*session_budget_tokens);
    config_->set(std::move(next));
    return settings();
}

// Surrounding white space is cut off first, and a key that is then empty is refused before any
// call goes out. The key is stored whatever pair the test returns; only an exception from the test
// keeps the stored key as it was.
std::pair<bool, std::string> AIManager::set_api_key(const std::string& api_key) {
    const std::string key = common::strip(api_key);
    if (key.empty()) throw ai::ApiKeyValidationError();
    // The key that will be stored is the one tested.
    auto outcome = ai::test_claude_api_key(key);
    ai::set_api_key(key);
    return outcome;
}

// An empty key and a full queue throw here, on the caller's thread, and done is then not called.
// Failures after that reach the caller through the outcome: calling it returns the pair or throws.
void AIManager::set_api_key_async(const std::string& api_key,
                                  std::function<void(const Outcome<std::pair<bool, std::string>>&)> done) {
    std::string key = common::strip(api_key);
    if (key.empty()) throw ai::ApiKeyValidationError();
    auto test = [key = std::move(key), done = std::move(done)] {
        done([&key]() -> std::pair<bool, std::string> {
            auto outcome = ai::test_claude_api_key(key);
            ai::set_api_key(key);
            return outcome;
        });
    };
    if (!shared_->model_calls.submit(std::move(test))) throw ModelCallsBusyError(kModelCallsBusyMessage);
}

// Tests the text exactly as given and stores nothing, so a key can be tried without touching the
// one in use.
void AIManager::test_api_key_async(const std::string& api_key,
                                   std::function<void(const Outcome<std::pair<bool, std::string>>&)> done) {
    auto test = [key = api_key, done = std::move(done)] {
        done([&key]() -> std::pair<bool, std::string> { return ai::test_claude_api_key(key); });
    };
    if (!shared_->model_calls.submit(std::move(test))) throw ModelCallsBusyError(kModelCallsBusyMessage);
}

void AIManager::clear_api_key() { ai::clear_api_key(); }

ojson AIManager::reset_budget() {
    client_->budget().reset();
    return client_->budget().status().to_dict();
}

namespace {

// Common frame of the background jobs: registers the record, then runs the body on a thread of its
// own. The record must exist before the thread starts, or the body could finish and find nothing
// to update, and a client could poll an id that is still unknown. The body itself has to set the
// status done; only failure is handled here.
template <class Record, class Body>
void start_job(const std::shared_ptr<AIManager::Shared>& shared, JobTable<Record>& jobs, const std::string& id,
               Record record, const std::string& failure_log, Body body) {
    jobs.begin(id, std::move(record));
    try {
        // The table is captured by reference, which holds only because it is a member of the
        // Shared object whose pointer is captured beside it. A table from elsewhere could be gone
        // before the thread ends.
        logging::start_daemon_thread("ai-" + id, [shared, &jobs, id, failure_log, body = std::move(body)]() mutable {
            try {
                body(*shared);
            } catch (...) {
                const auto error = std::current_exception();
                logging::log_exception(*manager_log(), spdlog::level::err, failure_log, error);
                // The exception's text becomes the error field of the record and is what the
                // poller gets to see. An unknown run id therefore shows up as a failed job, not as
                // an exception from the launch method.
                const std::string text = logging::exception_text(error);
                jobs.update(id, [&text](Record& r) {
                    r.status = "error";
                    r.error = text;
                });
            }
            // Reached after success and failure alike. Each begin above is so matched by one
            // job_finished, or by abandon when the thread could not be started.
            jobs.job_finished();
        });
    } catch (...) {
        jobs.abandon(id);
        throw;
    }
}

}  // namespace

std::string AIManager::launch_strategy_analysis(const std::vector<std::string>& run_ids) {
    const std::string id = "strategy-" + common::random_hex12();
    AnalysisRecord record;
    record.analysis_id = id;
    record.kind = "strategy";
    // Runs are loaded inside the job, so the launch returns at once even for many large runs.
    start_job(shared_, shared_->analyses, id, std::move(record),
              "análisis de estrategia " + id + ": fallo en segundo plano", [id, run_ids](Shared& s) {
                  const ojson context = ai::build_strategy_context(s.runs(run_ids));
                  const ai::StrategyAnalysis analysis = ai::analyze_strategy_runs(context, *s.client, *s.config->get());
                  ojson result = analysis.to_dict();
                  s.analyses.update(id, [&result](AnalysisRecord& r) {
                      r.status = "done";
                      r.result = std::move(result);
                  });
              });
    return id;
}

std::string AIManager::launch_journal_analysis(const std::string& session_id, std::size_t max_trades_with_images) {
    const std::string id = "journal-" + common::random_hex12();
    AnalysisRecord record;
    record.analysis_id = id;
    record.kind = "journal";
    start_job(shared_, shared_->analyses, id, std::move(record),
              "análisis de journal " + id + ": fallo en segundo plano",
              [id, session_id, max_trades_with_images](Shared& s) {
                  const ReplaySessionRecord session = s.session(session_id);
                  const auto shots = s.snapshots(session);
                  const ai::ManualJournalContext context = s.manual_context(session, shots);
                  const ai::JournalAnalysis analysis =
                      ai::analyze_manual_journal(context, *s.client, *s.config->get(), shots, max_trades_with_images);
                  ojson result = analysis.to_dict();
                  // The result is copied here, not moved as in launch_strategy_analysis, because
                  // the session still needs it below. The record is finished first, so the client
                  // gets the analysis even if the session cannot be written.
                  s.analyses.update(id, [&result](AnalysisRecord& r) {
                      r.status = "done";
                      r.result = result;
                  });
                  // Failure to note the analysis in the session is only logged. Let through, it
                  // would reach the handler in start_job and turn an analysis already marked done
                  // into an error.
                  try {
                      if (auto source = s.replay_source()) source->set_last_ai_analysis(session.session_id, result);
                  } catch (const std::exception& error) {
                      manager_log()->warn("no se pudo guardar last_ai_analysis en la sesión {}: {}", session.session_id,
                                          error.what());
                  }
              });
    return id;
}

// Looks only in the job table. Unlike reports and lab experiments, an analysis has no second
// lookup on disk here.
ojson AIManager::analysis_status(const std::string& analysis_id) const {
    if (auto record = shared_->analyses.find(analysis_id)) return record->to_json();
    throw AnalysisNotFoundError("análisis desconocido: " + analysis_id);
}

std::optional<ai::ChatSession> AIManager::get_chat(const std::string& context_id) const {
    return shared_->chats.load_chat(context_id);
}

// Blocking form built on the asynchronous one. The callback may refer to the local promise because
// this function stays in get until the promise has been fulfilled. A busy chat or a full queue
// throws straight from the inner call, before any waiting begins.
ai::ChatSession AIManager::send_chat_message(const std::string& context_id, const std::string& text) {
    std::promise<ai::ChatSession> answer;
    std::future<ai::ChatSession> answered = answer.get_future();
    send_chat_message_async(context_id, text, [&answer](const Outcome<ai::ChatSession>& outcome) {
        try {
            answer.set_value(outcome());
        } catch (...) {
            answer.set_exception(std::current_exception());
        }
    });
    return answered.get();
}

void AIManager::send_chat_message_async(const std::string& context_id, const std::string& text,
                                        std::function<void(const Outcome<ai::ChatSession>&)> done) {
    send_chat_message_async(context_id, text, nullptr, std::move(done));
}

// Takes one turn: marks the chat busy, queues the work, and has it answered through done. A second
// message to the same chat is refused at once instead of queued, because both turns would load the
// same stored conversation and one would be written without the other.
void AIManager::send_chat_message_async(const std::string& context_id, const std::string& text,
                                        std::function<ChatOpening()> open,
                                        std::function<void(const Outcome<ai::ChatSession>&)> done) {
    const std::shared_ptr<Shared> shared = shared_;
    {
        std::lock_guard lock(shared->chats_mutex);
        // The insertion is both the test and the claim: it reports false when the id is already in
        // the set. As it happens under one lock, two simultaneous messages cannot both get
        // through.
        if (!shared->busy_chats.insert(context_id).second) throw ChatBusyError(kChatBusyMessage);
    }
    // Let go before the answer leaves, so that a next turn sent on receipt finds the chat free.
    const auto released = std::make_shared<std::atomic<bool>>(false);
    auto release = [shared, context_id, released] {
        // May be called up to twice per turn, and only the first call counts. Without the flag, a
        // late second call could erase the mark of a newer turn that had claimed the chat in
        // between. The flag is shared because the lambda is copied into the queued task.
        if (released->exchange(true)) return;
        std::lock_guard lock(shared->chats_mutex);
        shared->busy_chats.erase(context_id);
    };
    auto turn = [shared, context_id, text, release, open = std::move(open), done = std::move(done)] {
        done([&]() -> ai::ChatSession {
            // Its destructor runs after the reply has been produced and before the outcome returns
            // it to done, and also when an exception leaves. The chat is therefore free by the
            // time the caller learns the result.
            struct ReleaseAtEnd {
                const decltype(release)& fn;
                ~ReleaseAtEnd() { fn(); }
            } at_end{release};
            // A stored chat comes first, then the caller's opening, then the context built from
            // the id. The opening is thus called only for a chat that does not exist yet, and runs
            // on the queue's thread, where slow preparation does not hold up the request.
            std::optional<ai::ChatSession> chat = shared->chats.load_chat(context_id);
            if (!chat && open) {
                ChatOpening opening = open();
                chat = shared->chats.create_chat(context_id, opening.label, opening.system_context);
            }
            if (!chat) chat = shared->new_chat(context_id);
            return shared->chats.send_message(*chat, text, *shared->client, *shared->config->get(), std::nullopt,
                                              ai::CHAT_MAX_TOKENS);
        });
        // Covers a callback that returned without asking for the outcome, in which case the guard
        // inside never ran and the chat would stay busy.
        release();
    };
    if (!shared->model_calls.submit(std::move(turn))) {
        // The turn was not taken, so nothing else will clear the mark; without this the chat would
        // refuse every later message.
        release();
        throw ModelCallsBusyError(kModelCallsBusyMessage);
    }
}

void AIManager::submit_model_call(std::function<void()> call) {
    if (!shared_->model_calls.submit(std::move(call))) throw ModelCallsBusyError(kModelCallsBusyMessage);
}

// Holds the mutex during the deletion as well as the test. A new turn must take the same mutex to
// mark its chat, so it cannot begin between the two and store a conversation that is being
// removed.
void AIManager::delete_chat(const std::string& context_id) {
    std::lock_guard lock(shared_->chats_mutex);
    if (shared_->busy_chats.count(context_id) > 0) throw ChatBusyError(kChatBusyMessage);
    shared_->chats.delete_chat(context_id);
}

namespace {

ojson paths_json(const ai::ReportPaths& paths) {
    ojson out;
    for (const char* key : {"markdown", "pdf", "equity_drawdown", "hourly_distribution"}) {
        out[key] = paths.at(key).string();
    }
    return out;
}

}  // namespace

// The report id follows from the run id, so asking again for the same run uses the same record key
// and the same folder. The lock per id makes two such jobs write one after the other.
std::string AIManager::launch_backtest_report(const std::string& run_id, bool include_ai_analysis) {
    const std::string id = "backtest-" + run_id;
    ReportRecord record;
    record.report_id = id;
    record.kind = "backtest";
    start_job(shared_, shared_->reports, id, std::move(record),
              "informe de backtest " + id + ": fallo en segundo plano", [id, run_id, include_ai_analysis](Shared& s) {
                  // Kept in a named pointer declared before the guard, so the mutex still exists
                  // when the guard unlocks it. The lock is taken on the job's thread, and the
                  // launch does not wait for an earlier job.
                  const auto folder_lock = s.report_folders.get(id);
                  std::lock_guard lock(*folder_lock);
                  const auto folder = engine::run_folder(s.results_root, run_id);
                  if (!folder) throw AnalysisNotFoundError("run desconocido: " + run_id);
                  ojson manifest;
                  ojson metrics;
                  ojson equity;
                  try {
                      manifest = engine::load_manifest(*folder);
                      metrics = engine::load_metrics(*folder);
                      equity = engine::load_equity_curve(*folder);
                  } catch (const engine::RunFileNotFoundError& missing) {
                      throw AnalysisNotFoundError(std::string("run desconocido: ") + missing.what());
                  }
                  ai::ReportData data;
                  if (include_ai_analysis) {
                      // The analysis is an optional part: an AIError is logged and the report goes
                      // on without it. Errors of other types are not caught here and fail the
                      // whole job.
                      try {
                          const ojson context = ai::build_strategy_context(s.runs({run_id}));
                          data.ai_analysis = ai::analyze_strategy_runs(context, *s.client, *s.config->get());
                      } catch (const ai::AIError& error) {
                          manager_log()->warn("informe de backtest {}: análisis IA no disponible ({})", id,
                                              error.what());
                      }
                  }
                  const std::string strategy = text_of(manifest, "strategy_name");
                  data.title = "Informe de backtest — " + strategy;
                  data.subtitle = text_of(manifest, "symbol") + " " + text_of(manifest, "timeframe") + " · " +
                                  text_of(manifest, "start") + " a " + text_of(manifest, "end");
                  // A numeric balance goes through double so that it reads as a Python float: a
                  // stored 10000 is shown as 10000.0. A value that is not a number is shown as its
                  // text, and a missing one as an empty string.
                  const auto balance = manifest.find("initial_balance");
                  data.config_lines = {
                      {"Estrategia", strategy},
                      {"Parámetros", python_dict_text(manifest.value("strategy_params", ojson::object()))},
                      {"Símbolo", text_of(manifest, "symbol")},
                      {"Timeframe", text_of(manifest, "timeframe")},
                      {"Modo", text_of(manifest, "mode")},
                      {"Divisa de cuenta", text_of(manifest, "account_currency")},
                      {"Balance inicial", balance != manifest.end() && balance->is_number()
                                              ? common::py_repr(balance->get<double>())
                                              : text_of(manifest, "initial_balance")},
                  };
                  data.metrics = std::move(metrics);
                  data.equity_curve = std::move(equity);
                  const ai::ReportPaths paths = ai::generate_report(data, s.ai_root / "reports" / id);
                  // Published only after generate_report has returned, so a client that sees done
                  // is not sent to paths still being written.
                  s.reports.update(id, [&paths](ReportRecord& r) {
                      r.status = "done";
                      r.paths = paths_json(paths);
                  });
              });
    return id;
}

// Follows the same course as the backtest report, but takes its data from the replay source. The
// context is built even without an AI analysis, because the report's metrics come out of it.
std::string AIManager::launch_manual_report(const std::string& session_id, bool include_ai_analysis) {
    const std::string id = "manual-" + session_id;
    ReportRecord record;
    record.report_id = id;
    record.kind = "manual";
    start_job(shared_, shared_->reports, id, std::move(record),
              "informe de sesión manual " + id + ": fallo en segundo plano",
              [id, session_id, include_ai_analysis](Shared& s) {
                  const auto folder_lock = s.report_folders.get(id);
                  std::lock_guard lock(*folder_lock);
                  const ReplaySessionRecord session = s.session(session_id);
                  const auto shots = s.snapshots(session);
                  const ai::ManualJournalContext context = s.manual_context(session, shots);
                  ai::ReportData data;
                  if (include_ai_analysis) {
                      try {
                          data.ai_analysis = ai::analyze_manual_journal(context, *s.client, *s.config->get(), shots,
                                                                        ai::DEFAULT_MAX_TRADES_WITH_IMAGES);
                      } catch (const ai::AIError& error) {
                          manager_log()->warn("informe manual {}: análisis IA no disponible ({})", id, error.what());
                      }
                  }
                  data.title = "Informe de sesión manual — " + session.name;
                  data.subtitle = session.symbol + " · " + common::message_utc(session.start) + " a " +
                                  common::message_utc(session.end);
                  data.config_lines = {{"Símbolo", session.symbol},
                                       {"Modo", session.mode},
                                       {"Divisa de cuenta", session.account_currency},
                                       {"Balance inicial", common::py_repr(session.initial_balance)}};
                  // Uses the metrics already in the context, so the report and the AI analysis
                  // quote the same figures. A context without them throws and fails the job.
                  data.metrics = context.json.at("metrics");
                  data.equity_curve = ojson::array();
                  for (const engine::EquityPoint& point : session.equity_curve) {
                      data.equity_curve.push_back(engine::to_dict(point));
                  }
                  const ai::ReportPaths paths = ai::generate_report(data, s.ai_root / "reports" / id);
                  s.reports.update(id, [&paths](ReportRecord& r) {
                      r.status = "done";
                      r.paths = paths_json(paths);
                  });
                  // Done last and only logged on failure, as in launch_journal_analysis: the
                  // report already exists and its record says done, and a session that cannot be
                  // updated must not change that.
                  try {
                      if (auto source = s.replay_source()) source->set_last_ai_report_id(session.session_id, id);
                  } catch (const std::exception& error) {
                      manager_log()->warn("no se pudo guardar last_ai_report_id en la sesión {}: {}",
                                          session.session_id, error.what());
                  }
              });
    return id;
}

// The job table is asked first, so a report being made again shows as running although files of
// the previous one are still in the folder. The disk is the fallback for reports the table does
// not know, such as those from before a restart.
ojson AIManager::report_status(const std::string& report_id) const {
    if (auto record = shared_->reports.find(report_id)) return record->to_json();
    if (is_report_id(report_id)) {
        const fs::path folder = shared_->ai_root / "reports" / report_id;
        std::error_code ec;
        // The Markdown file decides whether the report exists; the other files are listed only if
        // they are there. A folder without it counts as unknown.
        if (fs::is_regular_file(folder / ai::REPORT_MARKDOWN_FILE, ec)) {
            ReportRecord record;
            record.report_id = report_id;
            record.kind = report_id.starts_with("backtest-") ? "backtest" : "manual";
            record.status = "done";
            ojson paths = ojson::object();
            for (const char* name : kReportFiles) {
                if (fs::is_regular_file(folder / name, ec)) paths[name] = (folder / name).string();
            }
            record.paths = std::move(paths);
            return record.to_json();
        }
    }
    throw ReportNotFoundError("informe desconocido: " + report_id);
}

// The name has to equal one of the fixed file names and the id has to have the report form before
// the two are joined, so neither can carry a separator or a parent folder into the path.
fs::path AIManager::report_file_path(const std::string& report_id, const std::string& filename) const {
    bool allowed = false;
    for (const char* name : kReportFiles) allowed = allowed || filename == name;
    if (!allowed) throw ReportNotFoundError("archivo de informe no permitido: " + filename);
    if (is_report_id(report_id)) {
        const fs::path path = shared_->ai_root / "reports" / report_id / filename;
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path;
    }
    throw ReportNotFoundError("informe no encontrado: " + report_id + "/" + filename);
}

namespace {

constexpr const char* kLabFallbackClassName = "EstrategiaDelLaboratorio";

std::string lab_not_stored_message(const std::string& lab_id) {
    return "todavía no hay resultados persistidos para " + lab_id;
}

// A damaged experiment.json reads as absent, like a missing one.
ojson stored_experiment(const fs::path& ai_root, const std::string& lab_id) {
    std::optional<ojson> experiment = ai::lab::load_lab_experiment(ai_root, lab_id);
    if (!experiment) throw LabExperimentNotFoundError(lab_not_stored_message(lab_id));
    return std::move(*experiment);
}

// Returns a reference to a lasting null for a missing key or a value that is not an object, so
// lookups can be nested without checks: with no config in the experiment, asking it for symbol
// still gives null. The reference otherwise points into the argument, which must outlive its use;
// do not pass a temporary.
const ojson& lab_json_member(const ojson& object, const char* key) {
    static const ojson null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// Unlike text_of, a number or an object is not turned into text but counts as absent, which leaves
// the default to the caller.
std::optional<std::string> lab_json_text(const ojson& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// The source file of a discovered coded class: its module's file in the built-in folder or in
// the user folder it was found in.
fs::path coded_class_file(const engine::StrategyClass& cls) {
    const std::string module = cls.module_path();
    // Takes what follows the last dot: strategies.sma_cross gives sma_cross and then sma_cross.py.
    // Without a dot, rfind returns npos, adding 1 wraps to 0, and the whole name is kept.
    const std::string leaf = module.substr(module.rfind('.') + 1);
    const fs::path folder =
        cls.package_dir().empty() ? strategies::builtin_strategies_dir() : fs::path(cls.package_dir());
    return folder / (leaf + ".py");
}

// Class names that other strategy files already provide: every built-in, and every user strategy
// but those of this experiment's own promoted file (promoting again replaces that file).
std::set<std::string> taken_class_names(const fs::path& user_strategies_root, const std::string& lab_id) {
    std::set<std::string> taken;
    for (const std::string& name : strategies::discover_strategies().names()) taken.insert(name);
    // The leading dot makes the comparison cover the whole last part of the module path, so a
    // module whose name merely ends in the same characters is not taken for this experiment's
    // file.
    const std::string own_leaf = ".lab_promoted_" + lab_id;
    const strategies::StrategyCatalog all = strategies::discover_strategies_confined({user_strategies_root});
    for (const auto& [name, cls] : all.entries()) {
        // An empty package folder marks a built-in, whose name stays taken whatever its module is
        // called.
        if (!cls->package_dir().empty() && cls->module_path().ends_with(own_leaf)) continue;
        taken.insert(name);
    }
    return taken;
}

// The parameters of the latest iteration that ran; an empty mapping when none did or it has none.
ojson latest_successful_params(const ojson& experiment) {
    const ojson& iterations = lab_json_member(experiment, "iterations");
    if (iterations.is_array()) {
        // Goes backwards from the newest. With ok values of true, true, false, the second
        // iteration is used. Only a JSON true counts, so a missing value is a failed run. The
        // search stops at the first success even if it has no parameters, and does not fall back
        // to an older one.
        for (auto it = iterations.rbegin(); it != iterations.rend(); ++it) {
            if (lab_json_member(*it, "ok") != ojson(true)) continue;
            const ojson& params = lab_json_member(*it, "strategy_params");
            return params.is_object() ? params : ojson::object();
        }
    }
    return ojson::object();
}

}  // namespace

std::string AIManager::launch_lab_experiment(const ai::lab::LabExperimentConfig& config) {
    const std::string id = ai::lab::new_lab_id();
    LabRecord record;
    record.lab_id = id;
    // The configuration is copied into the job, as the caller's object may be gone before the
    // thread uses it.
    start_job(shared_, shared_->labs, id, std::move(record), "laboratorio IA " + id + ": fallo en segundo plano",
              [id, config](Shared& s) {
                  const auto [data_root, user_root] = s.lab_roots();
                  // Held by name for the whole experiment, so the configuration stays alive and
                  // unchanged through a long run even if update_settings puts another in its
                  // place.
                  const std::shared_ptr<const ai::AIConfig> settings = s.config->get();
                  ai::lab::run_lab_experiment(config, *s.client, *settings, data_root, s.ai_root, id,
                                              [&s, &id](const ai::lab::LabIteration& iteration) {
                                                  ojson last = ai::lab::to_dict(iteration);
                                                  s.labs.update(id, [&](LabRecord& r) {
                                                      // The index counts from zero, so the end of
                                                      // iteration 0 is shown as 1 done.
                                                      r.iterations_done = iteration.index + 1;
                                                      r.last_iteration = std::move(last);
                                                  });
                                              });
                  s.labs.update(id, [](LabRecord& r) { r.status = "done"; });
              });
    return id;
}

// The table gives live progress; for an experiment known only from its stored file the status is
// done, and the count is cleared because the default of 0 would claim that no iteration ran.
ojson AIManager::lab_experiment_status(const std::string& lab_id) const {
    if (auto record = shared_->labs.find(lab_id)) return record->to_json();
    if (ai::lab::load_lab_experiment(shared_->ai_root, lab_id)) {
        LabRecord record;
        record.lab_id = lab_id;
        record.status = "done";
        record.iterations_done = std::nullopt;
        return record.to_json();
    }
    throw LabExperimentNotFoundError("experimento de laboratorio desconocido: " + lab_id);
}

// Reads the stored experiment and not the job table, so it throws for an experiment that is
// running but has not been saved yet.
ojson AIManager::lab_experiment_result(const std::string& lab_id) const {
    return stored_experiment(shared_->ai_root, lab_id);
}

ojson AIManager::list_lab_experiments() const { return ai::lab::list_lab_experiments(shared_->ai_root); }

ojson AIManager::lab_iteration_results(const std::string& lab_id, std::int64_t index) const {
    std::optional<ojson> stored = ai::lab::load_iteration_results(shared_->ai_root, lab_id, index);
    if (!stored) {
        throw LabExperimentNotFoundError("sin resultados visuales para la iteración " + std::to_string(index) + " de " +
                                         lab_id);
    }
    return std::move(*stored);
}

fs::path AIManager::promote_lab_candidate(const std::string& lab_id) {
    const ojson experiment = stored_experiment(shared_->ai_root, lab_id);
    const fs::path user_root = shared_->lab_roots().second;
    // Promotions take their turn: the names a promotion checks must not change before it writes.
    std::lock_guard lock(shared_->promotions_mutex);
    // The names are collected while the lock is held. Two promotions that collected them
    // beforehand could both find a class name free and both write it.
    return ai::lab::promote_candidate(experiment, user_root, taken_class_names(user_root, lab_id));
}

namespace {

// A sheet's data and the folder it is saved in.
struct SheetPlan {
    ai::lab::SqxSheetData data;
    fs::path folder;
};

// The sheet of a stored run: the coded strategy named by its manifest, the class alone.
SheetPlan backtest_sheet_plan(const fs::path& results_root, const fs::path& user_strategies_root,
                              const std::string& run_id) {
    const auto folder = engine::run_folder(results_root, run_id);
    if (!folder) throw AnalysisNotFoundError("run desconocido: " + run_id);
    ojson manifest;
    try {
        manifest = engine::load_manifest(*folder);
    } catch (const std::exception&) {
        throw AnalysisNotFoundError("run desconocido: " + run_id);
    }
    const std::string name = text_of(manifest, "strategy_name");
    // An empty name is not searched for and ends in the same error as a strategy that is not
    // found. The search covers the user folder configured for the code lab.
    const engine::StrategyClassPtr cls =
        name.empty() ? nullptr : strategies::find_strategy_confined({user_strategies_root}, name).cls;
    if (!cls) throw AnalysisNotFoundError("estrategia desconocida (ni en strategies/ ni promovida): " + name);
    const std::string file_text = common::read_file(coded_class_file(*cls));

    ai::lab::SqxSheetData data;
    data.strategy_name = name;
    data.symbol = text_of(manifest, "symbol");
    data.timeframe = text_of(manifest, "timeframe");
    const ojson& params = lab_json_member(manifest, "strategy_params");
    data.strategy_params = params.is_object() ? params : ojson::object();
    // A class that its file does not define at the top level keeps the whole file as its source.
    data.source_code = strategies::class_source_segment(file_text, name).value_or(file_text);
    data.run_id = run_id;
    return {std::move(data), *folder};
}

// The sheet of a certified code-lab candidate, saved in the experiment's folder.
SheetPlan lab_sheet_plan(const fs::path& ai_root, const std::string& lab_id) {
    const ojson experiment = stored_experiment(ai_root, lab_id);
    const ojson& certification = lab_json_member(experiment, "certification");
    // Compared with a JSON true, so a missing certification, a null or a text value all refuse the
    // sheet.
    if (lab_json_member(certification, "certified") != ojson(true)) {
        throw strategies::LabError("el experimento " + lab_id + " no tiene una candidata certificada");
    }
    const ojson& config = lab_json_member(experiment, "config");
    ai::lab::SqxSheetData data;
    // Text fields that are missing or of another type become empty strings, while the thesis stays
    // absent. A candidate whose class name cannot be found in its code gets the fallback name.
    data.source_code = lab_json_text(lab_json_member(experiment, "candidate_code")).value_or("");
    data.strategy_name = strategies::extract_strategy_class_name(data.source_code).value_or(kLabFallbackClassName);
    data.symbol = lab_json_text(lab_json_member(config, "symbol")).value_or("");
    data.timeframe = lab_json_text(lab_json_member(config, "timeframe")).value_or("");
    data.strategy_params = latest_successful_params(experiment);
    data.thesis = lab_json_text(lab_json_member(config, "thesis"));
    data.lab_id = lab_id;
    return {std::move(data), ai::lab::resolve_lab_runs_root(ai_root) / lab_id};
}

// Builds and saves one sheet; jobs of one sheet id run in turn, so one file has one writer.
template <class PlanFn>
void run_sheet_job(AIManager::Shared& s, const std::string& sheet_id, PlanFn plan_fn) {
    const auto file_lock = s.sheet_files.get(sheet_id);
    std::lock_guard lock(*file_lock);
    // The plan is made after the lock is won, so a job that had to wait reads the run or
    // experiment as it is then, not as it was at launch.
    SheetPlan plan = plan_fn();
    ai::lab::SqxSheetData& data = plan.data;
    // The pseudocode is an optional part of the sheet. An AIError leaves it unset and the sheet is
    // still saved; an error from the plan or from saving goes on to start_job and becomes the
    // record's error.
    try {
        data.ai_pseudocode = ai::lab::generate_pseudocode(data.source_code, *s.client, *s.config->get());
    } catch (const ai::AIError& error) {
        manager_log()->warn("hoja SQX {}: pseudocódigo IA no disponible ({})", sheet_id, error.what());
    }
    ai::lab::save_sqx_sheet(ai::lab::generate_sqx_sheet(data), plan.folder);
    s.sheets.update(sheet_id, [](SheetRecord& r) { r.status = "done"; });
}

}  // namespace

// The id is built from the run, so repeated launches share one record key and one file lock. It
// has the same form as a report id but lives in a separate table, so the two do not collide.
std::string AIManager::launch_sqx_sheet_for_backtest(const std::string& run_id) {
    const std::string id = "backtest-" + run_id;
    SheetRecord record;
    record.sheet_id = id;
    start_job(shared_, shared_->sheets, id, std::move(record), "hoja SQX " + id + ": fallo en segundo plano",
              [id, run_id](Shared& s) {
                  const fs::path user_root = s.lab_roots().second;
                  // Capturing by reference is sound here because run_sheet_job calls the function
                  // before it returns, while the job's own copies of the ids are still alive.
                  run_sheet_job(s, id, [&] { return backtest_sheet_plan(s.results_root, user_root, run_id); });
              });
    return id;
}

std::string AIManager::launch_sqx_sheet_for_lab(const std::string& lab_id) {
    const std::string id = "lab-" + lab_id;
    SheetRecord record;
    record.sheet_id = id;
    start_job(shared_, shared_->sheets, id, std::move(record), "hoja SQX " + id + ": fallo en segundo plano",
              [id, lab_id](Shared& s) { run_sheet_job(s, id, [&] { return lab_sheet_plan(s.ai_root, lab_id); }); });
    return id;
}

ojson AIManager::sqx_sheet_status(const std::string& sheet_id) const {
    if (auto record = shared_->sheets.find(sheet_id)) return record->to_json();
    throw SqxSheetNotFoundError("hoja SQX desconocida: " + sheet_id);
}

// Works from the disk alone, so it also finds sheets that the job table no longer knows, which
// sqx_sheet_status does not.
fs::path AIManager::sqx_sheet_file_path(const std::string& sheet_id) const {
    // Split at the first hyphen only: backtest-abc gives backtest and abc, and further hyphens
    // stay in the id. Without a hyphen the whole text is the prefix and the id is empty.
    const auto hyphen = sheet_id.find('-');
    const std::string prefix = sheet_id.substr(0, hyphen);
    const std::string id = hyphen == std::string::npos ? std::string() : sheet_id.substr(hyphen + 1);
    std::optional<fs::path> folder;
    if (prefix == "backtest") {
        folder = engine::run_folder(shared_->results_root, id);
    } else if (prefix == "lab") {
        // The form of the id is checked before it becomes part of a path. A malformed one leaves
        // the folder unset and ends in the same not-found error as a missing file.
        if (ai::lab::is_valid_lab_id(id)) folder = ai::lab::resolve_lab_runs_root(shared_->ai_root) / id;
    } else {
        throw SqxSheetNotFoundError("hoja SQX con prefijo desconocido: " + sheet_id);
    }
    if (folder) {
        const fs::path path = *folder / ai::lab::SQX_SHEET_FILE;
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path;
    }
    throw SqxSheetNotFoundError("hoja SQX no encontrada: " + sheet_id);
}

// Waits for the queue and then for each table in turn, not for all at one instant. Work launched
// on a part that has already been waited for is not noticed, so callers should stop launching
// before they rely on it.
void AIManager::wait_idle() const {
    shared_->model_calls.wait_idle();
    shared_->analyses.wait_idle();
    shared_->reports.wait_idle();
    shared_->labs.wait_idle();
    shared_->sheets.wait_idle();
}

}  // namespace corvane::ui
