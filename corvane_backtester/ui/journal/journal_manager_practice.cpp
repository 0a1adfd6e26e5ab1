// The journal's playbooks, and its ways back into the two simulators: a trade opened in a new
// replay session, practice sessions over past trades, hypotheses investigated in the backtester.

#include <algorithm>
#include <array>
#include <cmath>
#include <regex>
#include <set>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/journal/analytics.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/hypotheses.hpp"
#include "corvane_backtester/journal/practice.hpp"
#include "corvane_backtester/replay/session.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::UtcMicros;
using journal::JournalValueError;

namespace {

// Keeps playbooks, practice sessions and hypotheses in the journal store and turns past trades
// into configurations for the two simulators. Replay goes through a creator function supplied by
// the caller; backtests are launched through the backtest manager. A hypothesis moves through
// three steps: it is created with evidence taken from trades, investigated, which stores the run
// id, and compared, which needs that id and the run's metrics. Market-data coverage is looked up
// in the stored inventory, and missing records are raised as errors by the require_ helpers or in
// place.
constexpr double kReplayInitialBalance = 10000.0;
// The last resort, used when neither the request nor the hypothesis's playbook gives a timeframe.
constexpr const char* kDefaultInvestigationTimeframe = "M15";
// The fields a caller may edit through update_hypothesis. The run id, metrics and conclusion are
// left out because the investigate and compare steps write them straight to the store.
constexpr std::array<std::string_view, 3> kHypothesisApiFields = {"status", "description", "playbook_id"};

// The refusal of a window whose end is not after its start, in the words of the session routes.
constexpr const char* kReplayWindowRefused = "end debe ser posterior a start";

std::string no_coverage_message(const std::string& symbol) {
    return "no hay datos históricos importados para " + symbol + " en ese rango -- ve a Descarga de datos";
}

// Works for any record type that has a journal::to_dict overload. An empty list gives [], not
// null.
template <class Records>
ojson practice_list_json(const Records& records) {
    ojson out = ojson::array();
    for (const auto& r : records) out.push_back(journal::to_dict(r));
    return out;
}

// The stored inventory of a symbol, both granularities, entries with both bounds known.
std::vector<data::SymbolInventory> bounded_inventory(const fs::path& data_root, const std::string& symbol) {
    // Entries missing either bound are dropped, so callers can dereference min_ts() and max_ts()
    // without testing them again.
    std::vector<data::SymbolInventory> out;
    for (auto& entry : data::MarketDataStore(data_root).list_inventory()) {
        if (entry.symbol == symbol && entry.min_ts() && entry.max_ts()) out.push_back(std::move(entry));
    }
    return out;
}

// A symbol reaches the market-data folder only when the catalogue knows it or it has the form
// of a plain instrument name.
bool is_investigable_symbol(const std::string& symbol) {
    // Compiled once and reused. regex_match must match the whole text, so "EURUSD" passes here
    // without loading the catalogue, while a name with a space in it has to be in the catalogue to
    // be accepted.
    static const std::regex plain("^[A-Za-z0-9._-]+$");
    if (std::regex_match(symbol, plain)) return true;
    // Without a catalogue the answer is false: such a symbol cannot be confirmed.
    const auto catalog = config::load_symbols();
    return catalog && catalog->contains(symbol);
}

}  // namespace

// ---- Playbooks -------------------------------------------------------------------------------

ojson JournalManager::create_playbook(journal::Playbook draft) {
    // The id, the status and both times are set here whatever the draft contained, so a caller
    // cannot choose them.
    draft.id = journal::new_id();
    draft.status = "validando";
    // One clock reading fills both fields, so a playbook that was never edited has equal times.
    draft.created_at = draft.updated_at = common::now_utc();
    // Anything other than an array, null included, becomes an empty checklist.
    if (!draft.checklist.is_array()) draft.checklist = ojson::array();
    return journal::to_dict(store_.create_playbook(draft));
}

ojson JournalManager::list_playbooks() { return practice_list_json(store_.list_playbooks()); }

ojson JournalManager::get_playbook(const std::string& playbook_id) {
    auto playbook = store_.get_playbook(playbook_id);
    if (!playbook) throw journal::PlaybookNotFoundError(playbook_id);
    // The optional has been tested above, so this dereference always has a value.
    return journal::to_dict(*playbook);
}

ojson JournalManager::update_playbook(const std::string& playbook_id, const ojson& fields) {
    return journal::to_dict(store_.update_playbook(playbook_id, fields));
}

bool JournalManager::delete_playbook(const std::string& playbook_id) {
    // Opened before the deletion, because the change also alters trades that a shared read may
    // hold.
    TradesWrite write(*this);
    const bool deleted = store_.delete_playbook(playbook_id);
    // Its trades lose their playbook, and nothing else of them changes.
    write.mend_with([playbook_id](std::vector<journal::TradeRecord>& trades) {
        for (auto& t : trades) {
            // An empty playbook_id never equals a string, so trades without a playbook are left
            // alone.
            if (t.playbook_id == playbook_id) t.playbook_id.reset();
        }
    });
    return deleted;
}

// Although it reads like a query, this can write: the status is derived from the trades again on
// each call and saved when it differs from the stored one.
ojson JournalManager::playbook_stats(const std::string& playbook_id) {
    auto playbook = store_.get_playbook(playbook_id);
    if (!playbook) throw journal::PlaybookNotFoundError(playbook_id);
    // All figures below come from this one list, so the score, the status and the analytics
    // describe the same trades.
    const std::vector<journal::TradeRecord> trades = store_.trades_for_playbook(playbook_id);
    const ojson analytics = journal::compute_trade_analytics(trades);
    const journal::PlaybookStatus status = journal::compute_playbook_status(trades);
    // The comparison avoids an update when the status is unchanged. The answer carries the
    // computed status either way.
    if (status != playbook->status) store_.update_playbook(playbook_id, ojson{{"status", status}});
    ojson out = ojson::object();
    out["playbook_id"] = playbook_id;
    out["status"] = status;
    const auto score = journal::average_execution_score(trades);
    // Null means that no average could be formed, which is not the same as a score of 0.
    out["execution_score"] = score ? ojson(*score) : ojson(nullptr);
    out["execution_score_breakdown"] = journal::average_execution_score_breakdown(trades);
    out["r_evolution"] = journal::cumulative_r_series(trades);
    // The analytics are merged in last at the top level, so a key they share with one set above
    // would replace it.
    for (auto it = analytics.begin(); it != analytics.end(); ++it) out[it.key()] = it.value();
    return out;
}

// ---- Open in replay --------------------------------------------------------------------------

std::string JournalManager::open_in_replay(const std::string& trade_id, const ReplaySessionCreator& create_session,
                                           double lookback_hours) {
    // Every check on the trade and on the stored data runs before create_session is called, so a
    // refusal leaves no replay session behind.
    const auto trade = store_.get_trade(trade_id);
    if (!trade) throw journal::TradeNotFoundError(trade_id);
    // The window opens before the entry to give the trader context: with 24 hours, an entry on
    // Tuesday at 10:00 starts on Monday at 10:00. Rounding lets fractional hours become whole
    // microseconds.
    const UtcMicros start =
        trade->entry_time - static_cast<UtcMicros>(std::llround(lookback_hours * common::kMicrosPerHour));
    // A trade that is still open has no exit, so the window runs one day past the entry. The test
    // below compares the exit with the start, not with the entry: an exit two hours before the
    // entry still leaves 22 hours of a 24-hour lookback.
    const UtcMicros end = trade->exit_time ? *trade->exit_time : trade->entry_time + common::kMicrosPerDay;
    // An exit recorded before the entry (manual trades allow it) leaves no window to replay.
    if (start >= end) throw JournalValueError(kReplayWindowRefused);

    const auto inventory = bounded_inventory(data_root_, trade->symbol);
    // One entry must span the whole window by itself. Two entries that meet in the middle do not
    // count as coverage, even if together they reach both ends.
    const bool covered = std::any_of(inventory.begin(), inventory.end(), [&](const data::SymbolInventory& e) {
        return *e.min_ts() <= start && *e.max_ts() >= end;
    });
    if (!covered) throw NoDataCoverageError(no_coverage_message(trade->symbol));

    replay::SessionConfig config;
    config.symbol = trade->symbol;
    config.start = start;
    config.end = end;
    config.mode = engine::PriceMode::m1;
    const auto account = store_.get_account(trade->account_id);
    // USD stands in when the trade's account can no longer be found.
    config.account_currency = account ? account->currency : "USD";
    config.initial_balance = kReplayInitialBalance;
    // substr from position 0 accepts ids shorter than eight characters and then uses them whole.
    const std::string name = "Revisar " + trade->symbol + " (" + trade_id.substr(0, 8) + ")";
    try {
        return create_session(name, config);
    } catch (const replay::SessionError& error) {
        // The session's own rules refused the configuration: the trade's data is at fault.
        throw JournalValueError(error.what());
    }
}

// ---- Practice --------------------------------------------------------------------------------

journal::PracticeSession JournalManager::require_practice_session(const std::string& session_id) {
    // Gives the callers a session by value or throws, so none of them has to handle a missing one.
    auto session = store_.get_practice_session(session_id);
    if (!session) throw journal::PracticeSessionNotFoundError(session_id);
    return *session;
}

ojson JournalManager::find_practice_scenarios(const ScenarioSearch& search) {
    // An unknown account is refused; searching the default one instead would offer trades from the
    // wrong account.
    const journal::Account account = strict_import_account(search.account_id);
    journal::TradeFilters filters;
    // The store narrows the trades to one account; symbol, setup, session and exclusions are then
    // applied in memory by the scenario search.
    filters.account_id = account.id;
    const std::vector<journal::TradeRecord> trades = store_.list_trades(filters);
    journal::ScenarioFilters scenario;
    scenario.symbol = search.symbol;
    scenario.setup = search.setup;
    scenario.session_label = search.session_label;
    scenario.exclude_ids.insert(search.exclude_trade_ids.begin(), search.exclude_trade_ids.end());
    return practice_list_json(journal::find_practice_scenarios(trades, scenario, search.count));
}

ojson JournalManager::create_practice_session(const PracticeSessionInput& input) {
    // The account is resolved before the list is tested, so with both wrong the caller hears about
    // the account first.
    const journal::Account account = strict_import_account(input.account_id);
    if (input.trade_ids.empty()) throw JournalValueError("una sesión de práctica necesita al menos un escenario");
    journal::PracticeSession session;
    session.id = journal::new_id();
    session.account_id = account.id;
    session.scenario_trade_ids = input.trade_ids;
    // Fixed at creation from the list as given, repeated ids included. record_practice_result
    // later scores against this number, so it must stay in step with scenario_trade_ids.
    session.scenario_count = static_cast<long long>(input.trade_ids.size());
    session.insight_kind = input.insight_kind;
    session.symbol = input.symbol;
    session.created_at = common::now_utc();
    return journal::to_dict(store_.create_practice_session(session));
}

ojson JournalManager::get_practice_session(const std::string& session_id) {
    return journal::to_dict(require_practice_session(session_id));
}

ojson JournalManager::list_practice_sessions(const std::optional<std::string>& account_id) {
    return practice_list_json(store_.list_practice_sessions(account_id));
}

ojson JournalManager::record_practice_result(const std::string& session_id, long long correct_count) {
    const journal::PracticeSession session = require_practice_session(session_id);
    // The score relates the correct answers to the count stored at creation: a session made with
    // five trades is scored out of five. When no score can be computed, null is stored.
    const auto score = journal::compute_practice_score(correct_count, session.scenario_count);
    ojson fields = ojson::object();
    fields["correct_count"] = correct_count;
    fields["score"] = score ? ojson(*score) : ojson(nullptr);
    // Result, status and completion time go in one update, so a completed session also has its
    // time.
    fields["status"] = "completed";
    fields["completed_at"] = common::iso_utc(common::now_utc());
    return journal::to_dict(store_.update_practice_session(session_id, fields));
}

std::string JournalManager::open_practice_scenario_in_replay(const std::string& session_id, const std::string& trade_id,
                                                             const ReplaySessionCreator& create_session) {
    const journal::PracticeSession session = require_practice_session(session_id);
    const auto& ids = session.scenario_trade_ids;
    // Only trades that belong to the session can be opened through it; any other id is refused
    // before the replay code runs.
    if (std::find(ids.begin(), ids.end(), trade_id) == ids.end()) {
        throw JournalValueError(trade_id + " no es un escenario de la sesión de práctica " + session_id);
    }
    // Practice uses a fixed lookback of 24 hours, while open_in_replay lets its caller choose.
    return open_in_replay(trade_id, create_session, 24.0);
}

// ---- Hypotheses ------------------------------------------------------------------------------

journal::Hypothesis JournalManager::require_hypothesis(const std::string& hypothesis_id) {
    auto hypothesis = store_.get_hypothesis(hypothesis_id);
    if (!hypothesis) throw journal::HypothesisNotFoundError(hypothesis_id);
    return *hypothesis;
}

ojson JournalManager::create_hypothesis(const HypothesisInput& input) {
    const journal::Account account = strict_import_account(input.account_id);
    // Evidence comes from the narrowest source given: the insight's trades, else the playbook's,
    // else all those of the account.
    std::vector<journal::TradeRecord> evidence_trades;
    // The list that was asked for picks the branch, not what is found. If all its trades have been
    // deleted, the evidence stays empty and the playbook is not tried.
    if (input.insight_trade_ids && !input.insight_trade_ids->empty()) {
        // Trades deleted since the insight was shown are simply left out.
        for (const auto& id : *input.insight_trade_ids) {
            if (auto trade = store_.get_trade(id)) evidence_trades.push_back(std::move(*trade));
        }
    } else if (input.playbook_id) {
        evidence_trades = store_.trades_for_playbook(*input.playbook_id);
    } else {
        journal::TradeFilters filters;
        filters.account_id = account.id;
        evidence_trades = store_.list_trades(filters);
    }
    journal::Hypothesis h;
    h.id = journal::new_id();
    h.description = input.description;
    h.source = input.source;
    h.account_id = account.id;
    h.source_insight_id = input.source_insight_id;
    h.playbook_id = input.playbook_id;
    // Left unset when there are no trades; the later comparison then works with an empty object.
    if (!evidence_trades.empty()) h.journal_evidence = journal::describe_journal_evidence(evidence_trades);
    h.created_at = h.updated_at = common::now_utc();
    return journal::to_dict(store_.create_hypothesis(h));
}

ojson JournalManager::get_hypothesis(const std::string& hypothesis_id) {
    return journal::to_dict(require_hypothesis(hypothesis_id));
}

ojson JournalManager::list_hypotheses(const std::optional<std::string>& account_id,
                                      const std::optional<std::string>& playbook_id,
                                      const std::optional<std::string>& status) {
    return practice_list_json(store_.list_hypotheses(account_id, playbook_id, status));
}

ojson JournalManager::update_hypothesis(const std::string& hypothesis_id, const ojson& fields) {
    // All refused keys are gathered before throwing, so the caller sees them together, and one bad
    // key means that none of the fields is written.
    std::vector<std::string> refused;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (std::find(kHypothesisApiFields.begin(), kHypothesisApiFields.end(), it.key()) ==
            kHypothesisApiFields.end()) {
            refused.push_back(it.key());
        }
    }
    if (!refused.empty()) {
        // Sorted so that the message does not depend on the order of the keys in the request.
        std::sort(refused.begin(), refused.end());
        throw JournalValueError(journal::kNotEditableFromApiPrefix + common::py_repr_list(refused));
    }
    return journal::to_dict(store_.update_hypothesis(hypothesis_id, fields));
}

bool JournalManager::delete_hypothesis(const std::string& hypothesis_id) {
    return store_.delete_hypothesis(hypothesis_id);
}

ojson JournalManager::investigate_hypothesis_in_backtester(const std::string& hypothesis_id,
                                                           const InvestigationInput& input) {
    const journal::Hypothesis h = require_hypothesis(hypothesis_id);
    std::optional<journal::Playbook> playbook;
    // A playbook deleted since then gives no value here, and the steps below treat the hypothesis
    // as having none.
    if (h.playbook_id) playbook = store_.get_playbook(*h.playbook_id);

    std::optional<std::string> symbol = input.symbol;
    // The playbook's market is used only when the request has no symbol at all. A symbol sent as
    // an empty text is not replaced and is refused just below.
    if (!symbol && playbook && playbook->market && !playbook->market->empty()) symbol = playbook->market;
    if (!symbol || symbol->empty()) {
        throw HypothesisMappingError(
            "no se pudo derivar un símbolo desde la hipótesis ni su Playbook de origen -- indícalo explícitamente");
    }
    // The symbol names a market-data folder further on.
    if (!is_investigable_symbol(*symbol)) throw JournalValueError("símbolo no válido: " + *symbol);

    std::string timeframe = kDefaultInvestigationTimeframe;
    // A timeframe in the request wins over the playbook's, which wins over the default.
    if (input.timeframe) {
        timeframe = *input.timeframe;
    } else if (playbook && playbook->timeframe && !playbook->timeframe->empty()) {
        timeframe = *playbook->timeframe;
    }

    engine::BacktestConfig config;
    // With both dates given the inventory is not consulted, so a range can be asked for without
    // the coverage check.
    if (input.date_from && input.date_to) {
        config.start = *input.date_from;
        config.end = *input.date_to;
    } else {
        const auto inventory = bounded_inventory(data_root_, *symbol);
        if (inventory.empty()) {
            throw HypothesisMappingError("no hay datos históricos importados para " + *symbol +
                                         " -- ve a Descarga de datos, o indica un rango de fechas explícito");
        }
        // The widest span over all entries is taken. If one granularity covers January to June and
        // the other March to August, the range is January to August.
        UtcMicros earliest = *inventory.front().min_ts();
        UtcMicros latest = *inventory.front().max_ts();
        for (const auto& e : inventory) {
            earliest = std::min(earliest, *e.min_ts());
            latest = std::max(latest, *e.max_ts());
        }
        // A single date from the caller is kept, and just the missing side comes from the
        // inventory.
        config.start = input.date_from.value_or(earliest);
        config.end = input.date_to.value_or(latest);
    }
    const auto mode = engine::parse_price_mode(input.mode);
    if (!mode) throw JournalValueError("modo desconocido: " + input.mode);
    config.mode = *mode;
    config.symbol = *symbol;
    config.timeframe = timeframe;
    if (input.account_currency) {
        config.account_currency = *input.account_currency;
    } else {
        const auto account = store_.get_account(h.account_id);
        // The currency follows the hypothesis's account, with USD as the fallback when that
        // account is gone.
        config.account_currency = account ? account->currency : "USD";
    }
    config.initial_balance = input.initial_balance;
    // Must come before the launch, so that an invalid configuration neither starts a run nor
    // changes the hypothesis.
    config.validate();

    // Launched before the hypothesis is updated, because the update needs the run id. If the
    // launch throws, the hypothesis keeps its previous state.
    const std::string run_id =
        backtest_manager_->launch(input.strategy_name, engine::params_from_json(input.params), config);
    ojson fields = ojson::object();
    fields["backtest_run_id"] = run_id;
    // Only a pending hypothesis moves to testing. One that already has another status keeps it and
    // just points to the new run.
    if (h.status == "pending") fields["status"] = "testing";
    store_.update_hypothesis(hypothesis_id, fields);
    return ojson{{"run_id", run_id}, {"symbol", *symbol}, {"timeframe", timeframe}};
}

ojson JournalManager::compare_hypothesis_with_backtest(const std::string& hypothesis_id) {
    const journal::Hypothesis h = require_hypothesis(hypothesis_id);
    if (!h.backtest_run_id) {
        throw HypothesisMappingError(
            "la hipótesis " + hypothesis_id +
            " todavía no tiene un backtest lanzado -- usa '[Investigar en Backtester]' primero");
    }
    const std::string& run_id = *h.backtest_run_id;
    // One message serves both a run id of the wrong form and a run without metrics: in either case
    // there is nothing to compare yet.
    const std::string not_yet = "el backtest " + run_id + " todavía no tiene métricas (sigue en curso o falló)";
    // Only ids of the run form become part of a path.
    if (!engine::is_valid_run_id(run_id)) throw common::ConflictError(not_yet);
    ojson metrics;
    try {
        // Only a missing file is turned into the conflict below; other loading errors reach the
        // caller as they are.
        metrics = engine::load_metrics(results_root_ / run_id);
    } catch (const engine::RunFileNotFoundError&) {
        throw common::ConflictError(not_yet);
    }
    // A hypothesis created without trades is still evaluated, with an empty object as its
    // evidence.
    const ojson evidence = h.journal_evidence.value_or(ojson::object());
    const ojson verdict = journal::evaluate_hypothesis(evidence, metrics);
    // The verdict must contain "conclusion": on a const ojson, operator[] does not insert a
    // missing key and requires it to exist. Status is not touched here.
    store_.update_hypothesis(hypothesis_id,
                             ojson{{"backtest_metrics", metrics}, {"conclusion", verdict["conclusion"]}});
    ojson out = ojson::object();
    out["hypothesis_id"] = hypothesis_id;
    out["journal_evidence"] = evidence;
    out["backtest_metrics"] = metrics;
    // The verdict's fields are merged in last, so the conclusion just saved is also part of the
    // answer.
    for (auto it = verdict.begin(); it != verdict.end(); ++it) out[it.key()] = it.value();
    return out;
}

}  // namespace corvane::ui
