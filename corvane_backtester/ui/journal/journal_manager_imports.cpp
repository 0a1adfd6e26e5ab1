// The journal manager's imports: replay sessions, backtest runs, generic CSV files (read and
// written by importers::CsvImport) and MetaTrader reports (read and written by the importers'
// metatrader_import), each recorded as an import batch.

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/importers/cells.hpp"
#include "corvane_backtester/journal/importers/csv_import.hpp"
#include "corvane_backtester/journal/importers/metatrader_import.hpp"
#include "corvane_backtester/journal/ingestion.hpp"
#include "corvane_backtester/replay/session_store.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using journal::JournalError;
namespace importers = journal::importers;

namespace {

// Turns four kinds of source into journal trades. Each import reads and checks its source first,
// then resolves the account, the scoring weights and the symbol catalogue, and only then enters
// run_import, whose body creates the batch and writes the trades in one bulk transaction. Bodies
// hand back stored trades through a callback when a shared read of the trades can be mended, and
// list the image files they create, since a database rollback does not remove those. The previews
// parse the same sources without creating a batch.
constexpr const char* kUnknownSessionPrefix = "sesión desconocida: ";

// A run's manifest or a stored trade without a field the import reads (404, like a missing file).
class RunDataMissingError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

// The caller reads the clock before it touches its source, so created_at marks the start of the
// import and not the moment the row is written. Counts stay at their defaults until the batch is
// finished.
journal::ImportBatch new_batch(const std::string& source_type, const std::optional<std::string>& file_name,
                               common::UtcMicros started) {
    journal::ImportBatch batch;
    batch.id = journal::new_id();
    batch.source_type = source_type;
    batch.file_name = file_name;
    batch.created_at = started;
    return batch;
}

// The trader's notes of a saved session; entries or fields of another shape are passed over.
journal::ReplayTradeNotes trade_notes_of(const ojson& notes) {
    // Tolerant by design of the loop: a wrong type skips just that field, tag or entry, so one
    // malformed note does not stop the session's trades from being imported.
    journal::ReplayTradeNotes out;
    if (!notes.is_object()) return out;
    for (auto it = notes.begin(); it != notes.end(); ++it) {
        const ojson& entry = it.value();
        if (!entry.is_object()) continue;
        journal::ReplayTradeNote note;
        if (auto n = entry.find("note"); n != entry.end() && n->is_string()) note.note = n->get<std::string>();
        if (auto tags = entry.find("tags"); tags != entry.end() && tags->is_array()) {
            for (const auto& tag : *tags) {
                // Tags are filtered one by one: ["fomo", 3, "late"] keeps "fomo" and "late".
                if (tag.is_string()) note.tags.push_back(tag.get<std::string>());
            }
        }
        if (auto p = entry.find("playbook_id"); p != entry.end() && p->is_string()) {
            note.playbook_id = p->get<std::string>();
        }
        // Only the session's own answers: another text would be a guess the journal refuses.
        if (auto f = entry.find("followed_plan");
            f != entry.end() && f->is_string() &&
            journal::is_one_of(f->get<std::string>(), journal::FOLLOWED_PLAN_VALUES)) {
            note.followed_plan = f->get<std::string>();
        }
        // The key is the one the session stored the note under. An entry that is an object but has
        // no usable field is still added, with an empty note.
        out.emplace(it.key(), std::move(note));
    }
    return out;
}

// Starting from ojson::array() makes an empty list serialize as [] and not as null.
ojson texts_json(const std::vector<std::string>& items) {
    ojson out = ojson::array();
    for (const auto& i : items) out.push_back(i);
    return out;
}

}  // namespace

// ---- Shared steps ----------------------------------------------------------------------------

journal::Account JournalManager::strict_import_account(const std::optional<std::string>& account_id) {
    // The default account is ensured even when an id is given, so it exists after this call
    // whichever account is used. An unknown id is an error here, unlike in lenient_import_account.
    journal::Account fallback = store_.ensure_default_account();
    if (!account_id) return fallback;
    auto account = store_.get_account(*account_id);
    if (!account) throw JournalError(journal::kUnknownAccountPrefix + *account_id);
    return *account;
}

// An unknown id falls back silently to the default account. The CSV and MetaTrader paths use this
// rule; sessions and backtests use the strict one.
journal::Account JournalManager::lenient_import_account(const std::optional<std::string>& account_id) {
    journal::Account fallback = store_.ensure_default_account();
    if (account_id) {
        if (auto account = store_.get_account(*account_id)) return *account;
    }
    return fallback;
}

// Runs body inside one bulk transaction. The body must add each file it creates to written, so
// that a failure can remove it, and must test stored before calling it, because it is an empty
// function when there is nothing to mend.
void JournalManager::run_import(
    const std::function<void(std::vector<fs::path>& written, const StoredTrades& stored)>& body,
    std::size_t expected_rows) {
    // Declared before the try block, so it outlives both the transaction and the clean-up in the
    // catch below.
    TradesWrite trades_write(*this);
    std::vector<fs::path> written;
    // Kept only when there is a shared read to mend with them.
    std::vector<journal::TradeRecord> fresh;
    StoredTrades stored;
    // The lambda holds fresh by reference, so stored must not be kept beyond this call.
    if (trades_write.worth_mending()) stored = [&](journal::TradeRecord&& t) { fresh.push_back(std::move(t)); };
    try {
        store_.run_in_bulk_transaction(expected_rows, [&] { body(written, stored); });
        if (stored) {
            // Reached after the transaction has returned, so rows that were rolled back are not
            // put into the shared read. The lambda is mutable because it moves its own copy of
            // fresh out, which means it can deliver the trades just once.
            trades_write.mend_with([fresh = std::move(fresh)](std::vector<journal::TradeRecord>& trades) mutable {
                place_trades(trades, std::move(fresh));
            });
        }
    } catch (...) {
        // The rows are rolled back; the images they named go too.
        for (const auto& file : written) {
            // The error_code overloads keep a failed removal from throwing and hiding the
            // exception that caused the rollback.
            std::error_code ec;
            fs::remove(file, ec);
            fs::remove(file.parent_path(), ec);  // only when it is left empty
        }
        throw;
    }
}

// Copies the session's entry and exit images to a trade that is already stored, and returns the
// new files so that run_import can remove them on failure. No usable position id, no snapshots
// folder or no image simply means nothing is added.
std::vector<fs::path> JournalManager::attach_replay_snapshots(const journal::TradeRecord& trade,
                                                              const std::string& session_id) {
    std::vector<fs::path> written;
    // Only a position id of the broker's form becomes part of a path.
    if (!trade.source_position_id || !replay::is_position_id(*trade.source_position_id)) return written;
    std::error_code ec;
    if (!fs::is_directory(sessions_root_ / session_id / "snapshots", ec)) return written;
    std::set<std::string> present;
    // The types already on the trade are collected first. If it has a "before" and the session
    // holds both images, only the exit image is added, as "after", so importing a session again
    // does not duplicate images.
    for (const auto& shot : store_.list_screenshots(trade.id)) present.insert(shot.type);
    for (const auto& [which, type] : {std::pair{"entry", "before"}, std::pair{"exit", "after"}}) {
        if (present.count(type)) continue;  // never replace what the trader has, annotations included
        const fs::path image =
            replay::trade_snapshot_path(sessions_root_, session_id, *trade.source_position_id, which);
        if (!fs::is_regular_file(image, ec)) continue;
        const ojson shot = add_screenshot(trade.id, type, common::read_file(image));
        // file_path is relative to the screenshots root, so it is joined here to give the path
        // that the clean-up in run_import needs.
        written.push_back(screenshots_root() / shot["file_path"].get<std::string>());
    }
    return written;
}

// ---- Replay sessions and backtest runs ---------------------------------------------------------

ojson JournalManager::import_from_session(const std::string& session_id, const std::optional<std::string>& account_id) {
    // Read before any loading, so the batch time is when the import was asked for.
    const common::UtcMicros started = common::now_utc();
    // The id's form is checked before the id is used to look up a session or build a path under
    // sessions_root_.
    if (!common::is_hex_id(session_id, 12)) throw replay::SessionFileNotFoundError(kUnknownSessionPrefix + session_id);
    // A session that is not live is read from its saved file, never resumed: its closed trades and
    // notes are all there, even when its market data is gone.
    std::optional<ojson> live = live_session_reader_ ? live_session_reader_(session_id) : std::nullopt;
    // A live state wins over the saved file, which may be behind it.
    const replay::SessionState state =
        live ? replay::session_state_from_json_dict(*live) : replay::load_session_state(sessions_root_, session_id);
    // If closed_trades is not an array the list stays empty, and the import still ends normally
    // with a batch that counts 0 trades.
    std::vector<engine::ClosedTrade> trades;
    if (state.closed_trades.is_array()) {
        for (const auto& stored : state.closed_trades)
            trades.push_back(engine::closed_trade_from_persisted_dict(stored));
    }
    const journal::ReplayTradeNotes notes = trade_notes_of(state.trade_notes);

    // Resolved after the session has been parsed, so an unreadable session fails before the
    // default account is touched.
    const journal::Account account = strict_import_account(account_id);
    const auto weights = journal::load_execution_score_config(journal_root_);
    const auto catalog = config::load_symbols();
    journal::ImportBatch finished;
    run_import([&](std::vector<fs::path>& written, const StoredTrades& stored) {
        // The batch is created before the trades because its id is written into each of them.
        const journal::ImportBatch batch = store_.create_import_batch(new_batch("replay_session", state.name, started));
        std::vector<journal::TradeRecord> records = journal::from_session_trades(
            trades, account.id, state.config.account_currency, session_id, &notes, batch.id, catalog.get());
        // The trader's notes can name a playbook that has since been deleted. The known ids are
        // read once, and a reference outside them is dropped below while the trade itself is kept.
        std::set<std::string> playbooks;
        for (const auto& p : store_.list_playbooks()) playbooks.insert(p.id);
        long long count = 0;
        for (auto& record : records) {
            if (record.playbook_id && !playbooks.count(*record.playbook_id)) record.playbook_id.reset();
            // Images and score are tied to the id of the row the store returned, not to the record
            // passed in.
            const journal::TradeRecord upserted = store_.upsert_trade(record);
            for (auto& file : attach_replay_snapshots(upserted, session_id)) written.push_back(std::move(file));
            // The score is computed after the upsert, and the scored record is the one handed on,
            // so the mended read carries the score as well.
            journal::TradeRecord scored = recompute_execution_score(upserted.id, weights);
            if (stored) stored(std::move(scored));
            ++count;
        }
        // A record that fails throws out of the loop and rolls the whole batch back, so a finished
        // batch has no partial result to report: the other counts are 0 and the error list is
        // empty.
        finished = store_.update_import_batch_counts(batch.id, count, 0, 0, {});
    });
    return journal::to_dict(finished);
}

ojson JournalManager::import_from_backtest(const std::string& run_id, const std::optional<std::string>& account_id) {
    const common::UtcMicros started = common::now_utc();
    const auto folder = engine::run_folder(results_root_, run_id);
    if (!folder) {
        // Refused like a run without its folder; the id itself never becomes a path.
        throw engine::RunFileNotFoundError("no existe el archivo " + results_root_.string() + "/" + run_id + "/" +
                                           std::string(engine::CONFIG_FILE));
    }
    // The manifest, the trades and the currency are all checked before the account is resolved or
    // anything is written.
    const ojson manifest = engine::load_manifest(*folder);
    const ojson stored_trades = engine::load_trades(*folder);
    // This iterator is used again inside the import body, so manifest has to stay alive and
    // unchanged until run_import returns.
    const auto currency = manifest.find("account_currency");
    if (currency == manifest.end() || !currency->is_string()) {
        throw RunDataMissingError("falta el campo 'account_currency' en la configuración del backtest " + run_id);
    }
    if (!stored_trades.is_array())
        throw engine::StoredTradeError("el archivo trades.json del backtest no es una lista");
    std::vector<engine::ClosedTrade> trades;
    for (const auto& stored : stored_trades) {
        try {
            trades.push_back(engine::closed_trade_from_persisted_dict(stored));
        } catch (const engine::StoredTradeError& error) {
            // The cases are told apart by the start of the message: "falta el campo ..." becomes a
            // not-found error, and any other StoredTradeError passes through unchanged. Rewording
            // that message where it is raised would change which error callers see.
            if (std::string_view(error.what()).rfind("falta el campo", 0) == 0) throw RunDataMissingError(error.what());
            throw;
        }
    }
    // Optional: a run without a strategy name is still imported, and its batch then has no file
    // name.
    std::optional<std::string> strategy_name;
    if (auto name = manifest.find("strategy_name"); name != manifest.end() && name->is_string()) {
        strategy_name = name->get<std::string>();
    }

    const journal::Account account = strict_import_account(account_id);
    const auto weights = journal::load_execution_score_config(journal_root_);
    const auto catalog = config::load_symbols();
    journal::ImportBatch finished;
    // The list of written files is unnamed because a backtest import creates no images.
    run_import([&](std::vector<fs::path>&, const StoredTrades& stored) {
        const journal::ImportBatch batch =
            store_.create_import_batch(new_batch("backtest_run", strategy_name, started));
        std::vector<journal::TradeRecord> records = journal::from_backtest_trades(
            trades, account.id, currency->get<std::string>(), run_id, batch.id, catalog.get());
        long long count = 0;
        for (auto& record : records) {
            // Upsert and scoring chain through the returned id, as for sessions, but there are no
            // notes, playbooks or snapshots to attach.
            journal::TradeRecord scored = recompute_execution_score(store_.upsert_trade(record).id, weights);
            if (stored) stored(std::move(scored));
            ++count;
        }
        finished = store_.update_import_batch_counts(batch.id, count, 0, 0, {});
    });
    return journal::to_dict(finished);
}

// ---- Generic CSV ---------------------------------------------------------------------------------

std::string JournalManager::preview_csv(std::string_view text) { return importers::preview_csv_json(text); }

ojson JournalManager::import_csv(std::string_view text, const importers::CsvMapping& mapping,
                                 const std::optional<std::string>& file_name,
                                 const std::optional<std::string>& account_id) {
    const common::UtcMicros started = common::now_utc();
    // The mapping and the headers are checked before anything is written.
    importers::CsvImport csv(text, mapping);
    // Passed to the bulk transaction as its expected number of rows; the other imports leave that
    // at its default.
    const std::size_t expected_rows = csv.row_bound();
    const journal::Account account = lenient_import_account(account_id);
    const auto weights = journal::load_execution_score_config(journal_root_);
    const auto catalog = config::load_symbols();
    journal::ImportBatch finished;
    run_import(
        [&](std::vector<fs::path>&, const StoredTrades& stored) {
            // The batch is handed over as a draft, and csv.write returns it finished, so no
            // separate count update follows here.
            finished = csv.write(store_, new_batch("csv_generic", file_name, started), account, weights, catalog.get(),
                                 stored);
        },
        expected_rows);
    return journal::to_dict(finished);
}

// ---- MetaTrader reports --------------------------------------------------------------------------

ojson JournalManager::preview_mt_report(std::string_view bytes, const std::optional<std::string>& account_id) {
    // Stores no trades and no batch, but lenient_import_account below can still cause the default
    // account to be created.
    const importers::MtReport report = importers::read_mt_report(bytes);
    const auto catalog = config::load_symbols();
    const std::vector<std::string> names = catalog->symbols();
    const std::set<std::string> known(names.begin(), names.end());
    const journal::Account account = lenient_import_account(account_id);

    std::map<std::string, long long> per_symbol;
    // Counts the positions the store already finds under the same source, broker account and
    // ticket, so the user sees how much of the report is a repeat.
    long long already = 0;
    const std::string source = importers::mt_source(report);
    const std::string broker_account = report.account.value_or("");
    std::optional<common::UtcMicros> first, last;
    for (const auto& p : report.positions) {
        ++per_symbol[p.symbol_raw];
        if (store_.find_trade_by_source(source, broker_account, p.ticket)) ++already;
        // Both bounds come from the opening time. Positions opened at 10:00, 09:00 and 11:00 give
        // 09:00 as first and 11:00 as last, whenever they were closed. With no positions both stay
        // empty and are reported as null.
        first = first ? std::min(*first, p.open_time) : p.open_time;
        last = last ? std::max(*last, p.open_time) : p.open_time;
    }
    ojson symbols = ojson::array();
    for (const auto& raw : report.raw_symbols) {
        const importers::SymbolSuggestion suggestion = importers::suggest_symbol(raw, known);
        // per_symbol[raw] yields 0 for a symbol the report lists without any position.
        symbols.push_back(ojson{
            {"raw", raw}, {"suggested", suggestion.symbol}, {"known", suggestion.known}, {"count", per_symbol[raw]}});
    }
    // The preview is given no time zone rule, so the times are shown without an offset and are not
    // converted.
    const auto naive = [](const std::optional<common::UtcMicros>& t) {
        return t ? ojson(importers::naive_iso(*t)) : ojson(nullptr);
    };
    ojson out = ojson::object();
    out["platform"] = report.platform;
    out["account"] = report.account ? ojson(*report.account) : ojson(nullptr);
    out["currency"] = report.currency ? ojson(*report.currency) : ojson(nullptr);
    out["journal_account_currency"] = account.currency;
    // A report that states no currency is not a mismatch; the flag needs a stated currency that
    // differs from the account's.
    out["currency_mismatch"] = report.currency.has_value() && *report.currency != account.currency;
    out["positions"] = static_cast<long long>(report.positions.size());
    out["already_imported"] = already;
    out["skipped_rows"] = report.skipped_rows;
    out["first_trade"] = naive(first);
    out["last_trade"] = naive(last);
    out["symbols"] = std::move(symbols);
    out["errors"] = texts_json(report.errors);
    return out;
}

ojson JournalManager::import_mt_report(std::string_view bytes, const std::map<std::string, std::string>& symbol_map,
                                       const std::string& tz_mode, double fixed_offset_hours,
                                       const std::optional<std::string>& account_id,
                                       const std::optional<std::string>& file_name) {
    const common::UtcMicros started = common::now_utc();
    // The time rule is checked before the report is parsed, so a bad setting fails early and
    // leaves nothing behind.
    importers::check_mt_time_rule(tz_mode, fixed_offset_hours);
    const importers::MtReport report = importers::read_mt_report(bytes);
    const journal::Account account = lenient_import_account(account_id);
    const auto weights = journal::load_execution_score_config(journal_root_);
    const auto catalog = config::load_symbols();
    // Symbols and times are converted outside the transaction; an error here needs no rollback.
    const std::vector<importers::MtNormalizedRow> rows =
        importers::to_normalized_rows(report, symbol_map, tz_mode, fixed_offset_hours);
    journal::ImportBatch finished;
    run_import([&](std::vector<fs::path>&, const StoredTrades& stored) {
        // The source type is built from the report's platform: "mt5" would be recorded as
        // "mt5_report".
        finished =
            importers::write_mt_report(store_, report, rows, new_batch(report.platform + "_report", file_name, started),
                                       account, weights, catalog.get(), stored);
    });
    return journal::to_dict(finished);
}

// ---- Batches -------------------------------------------------------------------------------------

ojson JournalManager::get_import_batch(const std::string& batch_id) {
    // An unknown id raises an error; it does not return null.
    auto batch = store_.get_import_batch(batch_id);
    if (!batch) throw JournalError("batch desconocido: " + batch_id);
    return journal::to_dict(*batch);
}

ojson JournalManager::list_import_batches() {
    ojson out = ojson::array();
    for (const auto& batch : store_.list_import_batches()) out.push_back(journal::to_dict(batch));
    return out;
}

}  // namespace corvane::ui
