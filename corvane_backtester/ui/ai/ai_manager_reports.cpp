// The AI manager's reports of a backtest run or a replay session, written as polled jobs into
// folders of their own, and the files they leave.

#include "corvane_backtester/ui/ai/ai_manager.hpp"

#include <exception>

#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/reports.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/ui/ai/ai_manager_shared.hpp"

namespace corvane::ui {

using namespace ai_detail;
using common::ojson;

namespace {

// report_status looks for these names in a report's folder, and report_file_path serves no others.
// A file written under another name cannot be downloaded until it is added here.
constexpr const char* kReportFiles[] = {"report.md", "report.pdf", "equity_drawdown.png", "hourly_distribution.png"};

// Python str() of a parameter mapping: {'a': 1, 'b': 2.0}.
std::string python_dict_text(const ojson& params) {
    // A value that is not an object, null included, gives {}. Otherwise the pairs keep the
    // mapping's order, so {"fast": 10, "trail": true, "tag": null} becomes {'fast': 10, 'trail':
    // True, 'tag': None}.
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
                // Integers read the same in JSON and Python. Arrays and nested objects also land
                // here and keep their JSON spelling, so a true inside a list stays true.
                out += value.dump();
            }
        }
    }
    return out + "}";
}

// Report ids can come straight from a URL, so one has to pass this check before the lookups below
// join it to the reports folder as a path.
bool is_report_id(const std::string& id) {
    return common::is_prefixed_hex_id(id, "backtest-", 12) || common::is_prefixed_hex_id(id, "manual-", 12);
}

ojson paths_json(const ai::ReportPaths& paths) {
    ojson out;
    for (const char* key : {"markdown", "pdf", "equity_drawdown", "hourly_distribution"}) {
        out[key] = paths.at(key).string();
    }
    return out;
}

}  // namespace

// The id is derived from the run id, so launching the same run again addresses the same record and
// the same folder. The run is looked up inside the job, so an unknown run shows up as the record's
// error when polled, not as an exception here.
std::string AIManager::launch_backtest_report(const std::string& run_id, bool include_ai_analysis) {
    const std::string id = "backtest-" + run_id;
    ReportRecord record;
    record.report_id = id;
    record.kind = "backtest";
    start_job(shared_, shared_->reports, id, std::move(record),
              "informe de backtest " + id + ": fallo en segundo plano", [id, run_id, include_ai_analysis](Shared& s) {
                  // Two jobs for one report would write into the same folder, so they take turns.
                  // folder_lock is declared before the guard because locals are destroyed in
                  // reverse: the guard must unlock while the mutex still exists.
                  const auto folder_lock = s.report_folders.get(id);
                  std::lock_guard lock(*folder_lock);
                  const auto folder = engine::run_folder(s.results_root, run_id);
                  if (!folder) throw AnalysisNotFoundError("run desconocido: " + run_id);
                  ojson manifest;
                  ojson metrics;
                  ojson equity;
                  // All three files are read before the model is asked, so a run with a missing
                  // file fails without spending a model call.
                  try {
                      manifest = engine::load_manifest(*folder);
                      metrics = engine::load_metrics(*folder);
                      equity = engine::load_equity_curve(*folder);
                  } catch (const engine::RunFileNotFoundError& missing) {
                      throw AnalysisNotFoundError(std::string("run desconocido: ") + missing.what());
                  }
                  ai::ReportData data;
                  // The analysis is an extra: on an AIError the report is still written, with
                  // ai_analysis left unset. An exception of another kind passes through to
                  // start_job and fails the whole job.
                  if (include_ai_analysis) {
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
                  // A numeric balance is printed as a Python float, so 10000 reads 10000.0; a
                  // string is shown as it is, and a missing or null one becomes empty text.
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
                  // Done is set after generate_report returns, so a poller that sees it can go on
                  // to fetch the files.
                  s.reports.update(id, [&paths](ReportRecord& r) {
                      r.status = "done";
                      r.paths = paths_json(paths);
                  });
              });
    return id;
}

// Runs the same course as launch_backtest_report, but the data comes from the replay source
// instead of a run folder, and the finished report is linked back to its session. A bad session id
// or an absent source likewise ends up in the record's error.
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
                  // The figures are taken from the context rather than computed again, so the
                  // report shows the metrics the analysis was given.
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
                  // By now the record says done and the report is written, so a failed link is
                  // merely logged. Without this catch the exception would reach start_job, which
                  // would overwrite the status with error.
                  try {
                      if (auto source = s.replay_source()) source->set_last_ai_report_id(session.session_id, id);
                  } catch (const std::exception& error) {
                      manager_log()->warn("no se pudo guardar last_ai_report_id en la sesión {}: {}",
                                          session.session_id, error.what());
                  }
              });
    return id;
}

// A record in the job table wins, so a running or failed job is reported as such even when an
// older report lies on disk. Without a record the status is rebuilt from the report folder, so a
// report can still be found after the process that wrote it has ended.
ojson AIManager::report_status(const std::string& report_id) const {
    if (auto record = shared_->reports.find(report_id)) return record->to_json();
    if (is_report_id(report_id)) {
        const fs::path folder = shared_->ai_root / "reports" / report_id;
        std::error_code ec;
        // The Markdown file alone decides that a report exists; the other files are listed if they
        // are there. With an error_code, a filesystem failure counts as not present instead of
        // throwing.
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

// Both arguments are checked before a path is built: the name must equal one of kReportFiles, so
// ../report.md is refused, and the id must pass is_report_id. The job table is not consulted; what
// counts is whether the file is on disk.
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

}  // namespace corvane::ui
