/*
 * Lets a learner document a practical project with real work: a closed journal trade, a replay
 * session or a backtest run. The project's evidence_kind picks the source, whose records become
 * candidates with an id, a label and metadata; the same candidates feed the project listing and
 * the check of a submission. A submission stores a snapshot of the chosen candidate plus a written
 * reflection, and the share card is later drawn from that stored record. Graduation from the
 * project's mission unlocks listing and submitting. Candidates are built anew on each call and not
 * cached here, so eligibility follows the current data.
 */
#include "corvane_backtester/ui/learning/learning_evidence_manager.hpp"

#include <algorithm>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "corvane_backtester/learning/service.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/learning/share_card.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEvidenceLabelSeparator = " · ";
// Both limits are inclusive and count code points of the trimmed text. The two Spanish length
// messages below spell out the same numbers, so change them together.
constexpr std::size_t kReflectionMinChars = 20;
constexpr std::size_t kReflectionMaxChars = 1200;

constexpr const char* kPracticalLocked = "completa primero la graduación de esta campaña";
constexpr const char* kArtifactNotEligible = "el artefacto no existe o todavía no cumple los requisitos del proyecto";
constexpr const char* kBacktestWithoutResults = "el backtest ya no conserva resultados verificables";
constexpr const char* kBacktestWithoutMetrics = "el backtest no conserva un conjunto de métricas válido";
constexpr const char* kReflectionIncomplete = "la reflexión práctica está incompleta";
constexpr const char* kReflectionTooShort = "cada reflexión debe contener al menos 20 caracteres";
constexpr const char* kReflectionTooLong = "cada reflexión puede contener como máximo 1200 caracteres";
constexpr const char* kShareCardNotReady = "todavía no hay evidencia documentada para este proyecto práctico";

// Only these keys of a run's stored metrics travel into the snapshot.
constexpr const char* kSnapshotMetricKeys[] = {"total_trades", "net_profit", "expectancy", "profit_factor"};

// Makes an absent key and a stored null look the same to callers, so snapshots carry an explicit
// null instead of lacking the key.
ojson value_or_json_null(const ojson& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? ojson(nullptr) : *it;
}

// The manifest's text, or `fallback` when it has none (absent, null or empty).
std::string evidence_text_or(const ojson& object, const char* key, const char* fallback) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (it->is_string()) {
        const std::string text = it->get<std::string>();
        return text.empty() ? fallback : text;
    }
    // A value that is neither text nor null is shown as its JSON, so a timeframe stored as the
    // number 15 reads "15".
    return it->dump();
}

// The separator is added once there is text before it, so an empty first part leaves no leading
// separator: "", "long", "2024-03-05" gives "long · 2024-03-05". An empty part further on still
// gets its separator.
std::string evidence_label(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += kEvidenceLabelSeparator;
        out += part;
    }
    return out;
}

// A project without a numeric order counts as 0 and so sorts ahead of one with order 1.
double project_order(const ojson& project) {
    auto it = project.find("order");
    return it != project.end() && it->is_number() ? it->get<double>() : 0.0;
}

// An absent or non-text field reads as empty text, so the lookups built on it are made with an
// empty id instead of throwing here.
std::string project_text(const ojson& project, const char* key) {
    auto it = project.find(key);
    return it != project.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ojson EvidenceCandidate::to_json() const {
    ojson out = ojson::object();
    out["artifact_id"] = artifact_id;
    out["label"] = label;
    out["metadata"] = metadata;
    return out;
}

// A plan counts once it has a non-empty rules or checklist, or one planned value that is not null.
// The planned values are tested for presence, not size: {"planned_risk_pct": 0} counts, while
// {"rules": [], "planned_sl": null} does not. Other keys, such as free notes, do not make a plan
// meaningful.
bool is_meaningful_plan(const ojson& plan) {
    if (!plan.is_object()) return false;
    for (const char* list : {"rules", "checklist"}) {
        auto it = plan.find(list);
        if (it != plan.end() && (it->is_array() || it->is_object()) && !it->empty()) return true;
    }
    for (const char* planned : {"planned_entry", "planned_sl", "planned_tp", "planned_risk_pct", "planned_rr"}) {
        auto it = plan.find(planned);
        if (it != plan.end() && !it->is_null()) return true;
    }
    return false;
}

std::vector<EvidenceCandidate> journal_trade_candidates(JournalManager& journal) {
    std::vector<EvidenceCandidate> out;
    const ojson trades = journal.list_trades(journal::TradeFilters{});
    for (const ojson& trade : trades) {
        // A trade needs both an exit time and an exit price to count as closed. This test comes
        // before the plan is fetched, so open trades cost no plan lookup.
        if (value_or_json_null(trade, "exit_time").is_null() || value_or_json_null(trade, "exit_price").is_null()) {
            continue;
        }
        const std::string id = trade.at("id").get<std::string>();
        if (!is_meaningful_plan(journal.get_trade_plan(id))) continue;
        const std::string symbol = trade.value("symbol", std::string());
        const std::string direction = trade.value("direction", std::string());
        const std::string entry_time = trade.value("entry_time", std::string());
        EvidenceCandidate candidate;
        candidate.artifact_id = id;
        // The first ten characters of an ISO date-time are its date: "2024-03-05T14:30:00" is
        // shown as "2024-03-05". The metadata below keeps the full text.
        candidate.label = evidence_label({symbol, direction, common::truncate_code_points(entry_time, 10)});
        candidate.metadata["source"] = value_or_json_null(trade, "source");
        candidate.metadata["symbol"] = symbol;
        candidate.metadata["direction"] = direction;
        candidate.metadata["entry_time"] = entry_time;
        candidate.metadata["exit_time"] = trade.at("exit_time");
        candidate.metadata["followed_plan"] = value_or_json_null(trade, "followed_plan");
        // Constant because trades without such a plan were skipped above; it records in the
        // snapshot why the trade qualified.
        candidate.metadata["has_meaningful_plan"] = true;
        out.push_back(std::move(candidate));
    }
    return out;
}

std::vector<EvidenceCandidate> replay_session_candidates(const SessionManager& sessions) {
    std::vector<EvidenceCandidate> out;
    for (const replay::SessionState& state : sessions.list_saved()) {
        // A session counts only after replay has moved past its start. One with no processed
        // timestamp, or one still exactly at the start, is left out; the test also makes the
        // dereference further down valid.
        if (!state.last_processed_timestamp || *state.last_processed_timestamp <= state.config.start) continue;
        EvidenceCandidate candidate;
        candidate.artifact_id = state.session_id;
        candidate.label = evidence_label({state.name, state.config.symbol, state.status});
        candidate.metadata["name"] = state.name;
        candidate.metadata["symbol"] = state.config.symbol;
        candidate.metadata["mode"] = std::string(engine::to_string(state.config.mode));
        candidate.metadata["timeframe"] = state.config.display_timeframe;
        candidate.metadata["start"] = common::iso_utc(state.config.start);
        candidate.metadata["end"] = common::iso_utc(state.config.end);
        candidate.metadata["last_processed_timestamp"] = common::iso_utc(*state.last_processed_timestamp);
        candidate.metadata["status"] = state.status;
        candidate.metadata["closed_trades"] = state.closed_trades.size();
        out.push_back(std::move(candidate));
    }
    return out;
}

std::vector<EvidenceCandidate> backtest_run_candidates(const BacktestManager& backtests) {
    std::vector<EvidenceCandidate> out;
    for (const ojson& manifest : backtests.list_runs()) {
        auto run_id = manifest.find("run_id");
        // The run id is what a submission is matched against, so a manifest without a usable one
        // cannot be offered.
        if (run_id == manifest.end() || !run_id->is_string() || run_id->get<std::string>().empty()) continue;
        EvidenceCandidate candidate;
        candidate.artifact_id = run_id->get<std::string>();
        // The fallbacks serve the label alone. The metadata keeps null for a missing value, so the
        // snapshot does not present a placeholder as the run's data.
        candidate.label =
            evidence_label({evidence_text_or(manifest, "strategy_name", "Estrategia"),
                            evidence_text_or(manifest, "symbol", "—"), evidence_text_or(manifest, "timeframe", "—")});
        candidate.metadata["strategy_name"] = value_or_json_null(manifest, "strategy_name");
        const ojson params = value_or_json_null(manifest, "strategy_params");
        // Missing parameters become an empty object, so readers of the snapshot can treat a run
        // without parameters like any other.
        candidate.metadata["strategy_params"] = params.is_null() ? ojson::object() : params;
        for (const char* key : {"symbol", "timeframe", "mode", "start", "end", "created_at", "strategy_revision",
                                "strategy_fingerprint"}) {
            candidate.metadata[key] = value_or_json_null(manifest, key);
        }
        out.push_back(std::move(candidate));
    }
    return out;
}

// Builds a new object from the expected keys alone, so extra keys sent by the client are dropped
// and the stored texts are the trimmed ones. The first key that fails decides the error. Anything
// that is not an object is reported as incomplete.
ojson checked_reflection(const ojson& reflection) {
    ojson out = ojson::object();
    for (const char* key : kReflectionKeys) {
        auto it = reflection.is_object() ? reflection.find(key) : reflection.end();
        if (!reflection.is_object() || it == reflection.end() || !it->is_string()) {
            throw LearningEvidenceError(kReflectionIncomplete);
        }
        std::string trimmed = common::strip(it->get<std::string>());
        // Measured after trimming and in code points, not bytes: 25 characters of which 6 are
        // spaces at the ends count as 19 and are too short, while an accented letter held in one
        // code point counts once.
        const std::size_t length = common::code_point_length(trimmed);
        if (length < kReflectionMinChars) throw LearningEvidenceError(kReflectionTooShort);
        if (length > kReflectionMaxChars) throw LearningEvidenceError(kReflectionTooLong);
        out[key] = std::move(trimmed);
    }
    return out;
}

// The methods use these four pointers without testing them, so none may be null.
LearningEvidenceManager::LearningEvidenceManager(std::shared_ptr<const learning::LearningService> learning,
                                                 std::shared_ptr<SessionManager> sessions,
                                                 std::shared_ptr<BacktestManager> backtests,
                                                 std::shared_ptr<JournalManager> journal)
    : learning_(std::move(learning)),
      sessions_(std::move(sessions)),
      backtests_(std::move(backtests)),
      journal_(std::move(journal)) {}

// A mission with no recorded progress leaves the project locked, as does a status other than
// mastered.
bool LearningEvidenceManager::project_unlocked(const ojson& project) const {
    const auto progress = learning_->store().get_mission_progress(project_text(project, "graduation_mission_id"));
    return progress && progress->status == learning::kStatusMastered;
}

std::vector<EvidenceCandidate> LearningEvidenceManager::candidates(const std::string& evidence_kind) const {
    if (evidence_kind == kEvidenceJournalTrade) return journal_trade_candidates(*journal_);
    if (evidence_kind == kEvidenceReplaySession) return replay_session_candidates(*sessions_);
    if (evidence_kind == kEvidenceBacktestRun) return backtest_run_candidates(*backtests_);
    // An unknown kind has no candidates, so such a project lists nothing and submit refuses
    // whatever artifact is named.
    return {};
}

ojson LearningEvidenceManager::project_payload(const ojson& project) const {
    const std::string practical_id = project_text(project, "id");
    // Starts from a copy of the catalogue entry and adds the learner's state; a key of the same
    // name in the entry is replaced.
    ojson out = project;
    const ojson* course = learning_->catalog().find_course(project_text(project, "course_id"));
    out["course_title"] = course != nullptr ? course->value("title", std::string()) : std::string();
    const bool unlocked = project_unlocked(project);
    const auto submission = learning_->store().get_practical_submission(practical_id);
    out["unlocked"] = unlocked;
    // A stored submission wins over the lock: a project documented earlier stays "documented" even
    // if its mission is no longer mastered. The artifact list depends on the lock alone, so it is
    // then empty.
    out["status"] = submission ? "documented" : (unlocked ? "ready" : "locked");
    ojson eligible = ojson::array();
    // Locked projects list nothing, so they read nothing of the journal, sessions or runs.
    if (unlocked) {
        for (const auto& candidate : candidates(project_text(project, "evidence_kind"))) {
            eligible.push_back(candidate.to_json());
        }
    }
    // Taken before the move on the next line, which leaves eligible without its elements.
    const std::size_t count = eligible.size();
    out["eligible_artifacts"] = std::move(eligible);
    out["eligible_artifact_count"] = count;
    out["submission"] = submission ? learning::practical_submission_json(*submission) : ojson(nullptr);
    return out;
}

ojson LearningEvidenceManager::practicals_payload() const {
    const ojson practicals = learning_->toolkit().practicals();
    // These pointers lead into practicals, so that local copy has to live until the loop below is
    // done. Sorting pointers avoids moving whole project objects, and the stable sort keeps
    // projects of equal order as the toolkit lists them.
    std::vector<const ojson*> ordered;
    for (const ojson& project : practicals) ordered.push_back(&project);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ojson* a, const ojson* b) { return project_order(*a) < project_order(*b); });
    ojson projects = ojson::array();
    long long documented = 0;
    for (const ojson* project : ordered) {
        ojson payload = project_payload(*project);
        // Counted from the finished payload, so the total agrees with the statuses sent along with
        // it; this has to happen before the payload is moved.
        if (payload["status"] == "documented") ++documented;
        projects.push_back(std::move(payload));
    }
    ojson out = ojson::object();
    out["content_version"] = learning_->toolkit().content_version();
    out["documented_projects"] = documented;
    out["projects"] = std::move(projects);
    return out;
}

ojson LearningEvidenceManager::practical_payload(std::string_view practical_id) const {
    return project_payload(learning_->toolkit().practical(practical_id));
}

ojson LearningEvidenceManager::backtest_metrics(const std::string& run_id) const {
    ojson results;
    try {
        results = backtests_->results(run_id);
    } catch (const std::exception&) {
        // Gone since it was listed, or its stored files no longer read or parse.
        throw LearningEvidenceError(kBacktestWithoutResults);
    }
    // Asking for a missing key adds it as null, which then fails the object test, so results
    // without metrics end in the same error as malformed ones.
    const ojson& metrics = results["metrics"];
    if (!metrics.is_object() || !metrics.contains("total_trades")) throw LearningEvidenceError(kBacktestWithoutMetrics);
    ojson kept = ojson::object();
    for (const char* key : kSnapshotMetricKeys) {
        // A metric the run lacks is left out, not set to null. From total_trades 12, net_profit
        // 340.5 and some other figure, the first two are kept.
        if (auto it = metrics.find(key); it != metrics.end()) kept[key] = *it;
    }
    return kept;
}

// Checks run in a fixed order: the project's lock, the artifact, a backtest's metrics, then the
// reflection. The store is written only after all of them pass, so a refused submission records
// nothing. When both artifact and reflection are bad, the artifact's error is the one reported.
ojson LearningEvidenceManager::submit(std::string_view practical_id, std::string_view artifact_id,
                                      const ojson& reflection) const {
    const ojson project = learning_->toolkit().practical(practical_id);
    if (!project_unlocked(project)) throw LearningPracticalPrerequisiteError(kPracticalLocked);
    const std::string evidence_kind = project_text(project, "evidence_kind");
    // The list is rebuilt instead of relying on what the client saw earlier, so an artifact that
    // has since vanished or stopped qualifying is refused. The snapshot also comes from this list;
    // the client supplies no more than the id.
    const auto found = candidates(evidence_kind);
    auto candidate = std::find_if(found.begin(), found.end(),
                                  [&](const EvidenceCandidate& c) { return c.artifact_id == artifact_id; });
    if (candidate == found.end()) throw LearningEvidenceError(kArtifactNotEligible);
    // A copy, not a link: the submission keeps these values even if the trade, session or run
    // changes afterwards.
    ojson snapshot = candidate->metadata;
    snapshot["label"] = candidate->label;
    // Metrics are read for the chosen run alone, since listing the candidates does not open any
    // run's results.
    if (evidence_kind == kEvidenceBacktestRun) snapshot["metrics"] = backtest_metrics(candidate->artifact_id);
    const ojson kept_reflection = checked_reflection(reflection);
    const auto stored = learning_->store().record_practical_submission(
        practical_id, learning_->toolkit().content_version(), evidence_kind, candidate->artifact_id, snapshot,
        kept_reflection);
    ojson out = ojson::object();
    out["status"] = "documented";
    out["message"] = kPracticalDocumentedMessage;
    out["submission"] = learning::practical_submission_json(stored);
    return out;
}

// Needs a stored submission but does not ask about the lock again. The card is drawn on each call
// and replaces the previous file, so it follows the current titles and the latest submission.
fs::path LearningEvidenceManager::share_card_path(std::string_view practical_id) const {
    const ojson project = learning_->toolkit().practical(practical_id);
    const auto submission = learning_->store().get_practical_submission(practical_id);
    if (!submission) throw LearningShareCardNotReadyError(kShareCardNotReady);
    const std::string id(practical_id);
    // The id becomes a file name: only a single harmless path component may.
    if (!common::is_plain_name(id)) {
        throw common::UnprocessableError("el proyecto práctico no tiene un identificador válido para un archivo: " +
                                         id);
    }
    ShareCardTexts texts;
    const ojson* course = learning_->catalog().find_course(project_text(project, "course_id"));
    texts.course_title = course != nullptr ? course->value("title", std::string()) : std::string();
    texts.project_title = project_text(project, "title");
    const ojson& snapshot = submission->artifact_snapshot;
    auto label = snapshot.is_object() ? snapshot.find("label") : snapshot.end();
    // A snapshot without a text label falls back to the project's id, so the card still has
    // something to show there.
    texts.artifact_label =
        snapshot.is_object() && label != snapshot.end() && label->is_string() ? label->get<std::string>() : id;
    texts.submitted_at = submission->updated_at_utc;
    // One file per project, named by its id: a project "p1" gets p1.png in the share-cards folder
    // under the learning store's root.
    const fs::path target = learning_->store().root() / learning::kShareCardsDirName / (id + ".png");
    common::write_file_atomic(target, draw_share_card(texts));
    return target;
}

}  // namespace corvane::ui
