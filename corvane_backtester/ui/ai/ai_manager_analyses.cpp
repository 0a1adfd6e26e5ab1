// The AI manager's analyses: of backtest runs and of a replay session's journal, as polled jobs.

#include "corvane_backtester/ui/ai/ai_manager.hpp"

#include <exception>

#include "corvane_backtester/ui/ai/ai_manager_shared.hpp"

namespace corvane::ui {

using namespace ai_detail;
using common::ojson;

// Turns stored runs or a replay session's journal into model analyses that a client polls for.
// Each launch registers a record under a new id and hands `start_job` a closure that gathers the
// context, calls the analyzer and writes the result back through `analyses.update`. The run and
// session ids are looked up inside the job, so a launch answers before they are checked.
// `analysis_status` reads the same in-memory store.
std::string AIManager::launch_strategy_analysis(const std::vector<std::string>& run_ids) {
    const std::string id = "strategy-" + common::random_hex12();
    AnalysisRecord record;
    record.analysis_id = id;
    record.kind = "strategy";
    start_job(shared_, shared_->analyses, id, std::move(record),
              "análisis de estrategia " + id + ": fallo en segundo plano", [id, run_ids](Shared& s) {
                  const ojson context = ai::build_strategy_context(s.runs(run_ids));
                  const ai::StrategyAnalysis analysis = ai::analyze_strategy_runs(context, *s.client, *s.config->get());
                  ojson result = analysis.to_dict();
                  // The status and the result are set in one update, so that a record marked done
                  // carries its result.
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
                  // Loaded once, because both the context and the analyzer call need the same
                  // snapshots.
                  const auto shots = s.snapshots(session);
                  const ai::ManualJournalContext context = s.manual_context(session, shots);
                  const ai::JournalAnalysis analysis =
                      ai::analyze_manual_journal(context, *s.client, *s.config->get(), shots, max_trades_with_images);
                  ojson result = analysis.to_dict();
                  s.analyses.update(id, [&result](AnalysisRecord& r) {
                      r.status = "done";
                      // Copied, not moved as in the strategy job: the session save below still
                      // needs the result.
                      r.result = result;
                  });
                  // Saving into the session is an extra. The record is already done, so a failure
                  // here is only logged and the analysis stays available to polls.
                  try {
                      if (auto source = s.replay_source()) source->set_last_ai_analysis(session.session_id, result);
                  } catch (const std::exception& error) {
                      manager_log()->warn("no se pudo guardar last_ai_analysis en la sesión {}: {}", session.session_id,
                                          error.what());
                  }
              });
    return id;
}

ojson AIManager::analysis_status(const std::string& analysis_id) const {
    if (auto record = shared_->analyses.find(analysis_id)) return record->to_json();
    throw AnalysisNotFoundError("análisis desconocido: " + analysis_id);
}

}  // namespace corvane::ui
