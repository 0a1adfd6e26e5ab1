/*
 * Keeps the state that the AI manager's background jobs and chats share, and starts those jobs on
 * threads of their own. start_job registers a record, runs a body against the shared state and
 * leaves a failure in the record, where pollers find it. The state loads runs from the results
 * folder and sessions through the replay source, and builds from them the contexts behind reports
 * and chats. A job holds the state by shared_ptr, so it stays alive until the job ends. The lab
 * roots and the replay source are copied out under a mutex.
 */
#pragma once

// What every concern of the AI manager shares (internal to the manager): its log, its messages,
// the state behind the AIManager and the start of a background job.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane_backtester/ai/analyses.hpp"
#include "corvane_backtester/ai/contexts.hpp"
#include "corvane_backtester/ai/structured_outputs.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/ui/ai/ai_jobs.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/ai/model_call_queue.hpp"
#include "corvane_backtester/ui/job_table.hpp"

namespace corvane::ui {

namespace ai_detail {

inline std::shared_ptr<spdlog::logger> manager_log() { return logging::get_logger("corvane_backtester.ui.ai_manager"); }

inline constexpr const char* kChatContextIntro =
    "A continuación, el contexto JSON comprimido sobre el que debes responder preguntas de seguimiento del usuario. "
    "No repitas todo el contexto en tus respuestas — respóndelas de forma conversacional y breve, citando cifras "
    "concretas cuando ayuden.";

// Enough for every chat a trader has open at once; more wait in the queue, beyond it refused.
inline constexpr std::size_t kModelCallThreads = 8;
inline constexpr std::size_t kModelCallsWaiting = 32;

inline constexpr const char* kChatBusyMessage =
    "Esta conversación todavía espera la respuesta anterior de la IA. Espera a que llegue e inténtalo de nuevo.";
inline constexpr const char* kModelCallsBusyMessage =
    "Hay demasiadas consultas a la IA esperando respuesta. Espera a que terminen e inténtalo de nuevo.";

// A missing or null value gives empty text. A string comes without its quotes and another type as
// its JSON text, so "EURUSD" gives EURUSD and the number 10000 gives 10000.
inline std::string text_of(const ojson& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace ai_detail

namespace fs = std::filesystem;

struct AIManager::Shared {
    fs::path ai_root;
    fs::path results_root;
    fs::path sessions_root;
    // The constructor leaves client and config null; they must be set before a job that asks the
    // model dereferences them.
    std::shared_ptr<ai::AIClient> client;
    std::shared_ptr<ai::SharedAIConfig> config;
    // Has to stay below ai_root: members are initialised in declaration order, and chats is built
    // from the ai_root member because the ai parameter has already been moved from.
    ai::ChatStore chats;
    JobTable<ai_detail::AnalysisRecord> analyses;
    JobTable<ai_detail::ReportRecord> reports;
    ai_detail::KeyedMutexes report_folders;
    JobTable<ai_detail::LabRecord> labs;
    JobTable<ai_detail::SheetRecord> sheets;
    ai_detail::KeyedMutexes sheet_files;
    std::mutex promotions_mutex;
    mutable std::mutex roots_mutex;
    fs::path data_root = paths::resolve_data_root();
    fs::path user_strategies_root = paths::resolve_user_strategies_root();
    // Chats with a turn waiting for its answer; a chat takes one turn at a time.
    std::mutex chats_mutex;
    std::set<std::string, std::less<>> busy_chats;
    ai_detail::ModelCallQueue model_calls{ai_detail::kModelCallThreads, ai_detail::kModelCallsWaiting};
    mutable std::mutex source_mutex;
    std::shared_ptr<ReplaySessionSource> replay;

    Shared(fs::path ai, fs::path results, fs::path sessions)
        : ai_root(std::move(ai)),
          results_root(std::move(results)),
          sessions_root(std::move(sessions)),
          chats(ai_root) {}

    // Both paths are copied under one lock, so the caller gets a matching pair and not one root
    // from before a change and the other from after it.
    std::pair<fs::path, fs::path> lab_roots() const {
        std::lock_guard lock(roots_mutex);
        return {data_root, user_strategies_root};
    }

    // The copy keeps the source alive for the caller after the lock is released, even if replay is
    // replaced meanwhile. It is null when no source is set, which callers have to check.
    std::shared_ptr<ReplaySessionSource> replay_source() const {
        std::lock_guard lock(source_mutex);
        return replay;
    }

    // All or nothing: the first run that cannot be loaded throws. Otherwise there is one entry per
    // id in the given order, a repeated id being loaded again, and an empty list gives an empty
    // vector.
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

    // The source is checked first, so having no source and having no such session raise different
    // errors. An id that fails is_hex_id is not passed to the source and is answered like an
    // unknown session.
    ReplaySessionRecord session(const std::string& session_id) const {
        const auto source = replay_source();
        if (!source) throw ReplaySessionsUnavailableError();
        std::optional<ReplaySessionRecord> record;
        if (common::is_hex_id(session_id, 12)) record = source->read(session_id);
        if (!record) throw AnalysisNotFoundError("sesión desconocida: " + session_id);
        return std::move(*record);
    }

    // Joins the ids as they are, so position_id has to be checked beforehand, as snapshots does.
    // Position p7 with kind entry gives p7_entry.png.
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
            if (fs::is_regular_file(entry, ec)) paths.entry = entry;
            if (fs::is_regular_file(exit, ec)) paths.exit = exit;
            // A trade with one of its two images is kept with that one; a trade with neither gets
            // no entry. Trades that share a position id write to the same entry.
            if (paths.entry || paths.exit) out[trade.position_id] = std::move(paths);
        }
        return out;
    }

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

    // The context id is split at its first colon: backtest:ab12 gives kind backtest and id ab12.
    // Without a colon the id is empty and the lookup below is left to refuse it. Loading comes
    // before create_chat, so an unknown run or session throws without a chat being created.
    ai::ChatSession new_chat(const std::string& context_id) const {
        const auto colon = context_id.find(':');
        const std::string kind = colon == std::string::npos ? context_id : context_id.substr(0, colon);
        const std::string id = colon == std::string::npos ? "" : context_id.substr(colon + 1);
        std::string prompt;
        std::string label;
        common::ojson context;
        if (kind == "backtest") {
            const std::vector<ai::RunData> data = runs({id});
            context = ai::build_strategy_context(data);
            // front() is valid because runs either throws or returns exactly one entry for one id.
            label = ai_detail::text_of(data.front().manifest, "strategy_name");
            prompt = ai::strategy_analysis_system_prompt();
        } else if (kind == "manual") {
            const ReplaySessionRecord record = session(id);
            context = manual_context(record, snapshots(record)).json;
            label = "Sesión manual " + record.symbol;
            prompt = ai::journal_analysis_system_prompt();
        } else {
            throw ChatNotFoundError("context_id con prefijo desconocido: " + context_id);
        }
        const std::string system =
            prompt + "\n\n" + ai_detail::kChatContextIntro + "\n\n```json\n" + ai::context_text(context) + "\n```";
        return chats.create_chat(context_id, label, system);
    }
};

namespace ai_detail {

// The body has to set its own final status on success; here only a failure is recorded. jobs must
// be a table inside *shared: the thread keeps a plain reference to it, and holding shared is what
// keeps that reference valid.
template <class Record, class Body>
void start_job(const std::shared_ptr<AIManager::Shared>& shared, JobTable<Record>& jobs, const std::string& id,
               Record record, const std::string& failure_log, Body body) {
    // Registered before the thread starts, so a poll right after launch finds the record and the
    // body has something to update.
    jobs.begin(id, std::move(record));
    try {
        logging::start_daemon_thread("ai-" + id, [shared, &jobs, id, failure_log, body = std::move(body)]() mutable {
            try {
                body(*shared);
            } catch (...) {
                // The caller has long moved on and cannot receive the exception, so the log and
                // the record are where a failure is told.
                const auto error = std::current_exception();
                logging::log_exception(*manager_log(), spdlog::level::err, failure_log, error);
                const std::string text = logging::exception_text(error);
                jobs.update(id, [&text](Record& r) {
                    r.status = "error";
                    r.error = text;
                });
            }
            jobs.job_finished();
        });
    } catch (...) {
        // The thread did not start, so nothing would ever finish the record; the job is given up
        // and the caller gets the exception.
        jobs.abandon(id);
        throw;
    }
}

}  // namespace ai_detail

}  // namespace corvane::ui
