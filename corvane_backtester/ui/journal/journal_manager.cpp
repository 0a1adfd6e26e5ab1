/*
 * Turns requests about accounts, trades, plans and screenshots into store calls answered as JSON,
 * and keeps two things in memory: one sorted read of the trades and a set of finished view texts.
 * select_trades and shared_view answer for a given generation of the trades. A change of trades is
 * wrapped in a TradesWrite: its start notes the generation, and its end raises it and either mends
 * the sorted read or drops it. Operations that score a trade load the weights before they change
 * the store, so a failed load changes nothing. Screenshot paths are built from ids checked first.
 */
#include "corvane_backtester/ui/journal/journal_manager.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/memory.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/execution_score.hpp"
#include "corvane_backtester/journal/ingestion.hpp"
#include "corvane_backtester/journal/trade_rescoring.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using journal::JournalError;
using journal::JournalValueError;

namespace {

// update_trade refuses a key outside this list; tags are missing from it because they arrive as a
// separate argument.
constexpr std::array<std::string_view, 5> kEditableTradeFields = {"notes", "setup", "playbook_id", "followed_plan",
                                                                  "execution_rating"};

template <class Records>
ojson list_json(const Records& records) {
    // Starts as an array so that no records give [] and not null.
    ojson out = ojson::array();
    for (const auto& r : records) out.push_back(journal::to_dict(r));
    return out;
}

std::shared_ptr<spdlog::logger> log() { return logging::get_logger("corvane_backtester.ui.journal_manager"); }

// The views of a state of the trades: a few dozen answers, none of which holds the trades.
constexpr std::size_t kSharedViewsHeld = 64;
// 67,108,864 bytes; the constructor measures each view by the length of its text.
constexpr std::size_t kSharedViewBytes = 64ull * 1024 * 1024;

// A read of every trade, and each calculation over one, leaves tens of megabytes of small blocks
// behind in the allocator's arenas; they go back to the system once freed.
void return_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Deleter of the snapshots' shared pointers: it runs when the last holder lets go, so the trim
// comes after the records are really freed.
void release_trade_snapshot(const TradeSnapshot* snapshot) {
    delete snapshot;
    return_freed_memory();
}

// A filter's part of a key: absent, or its length and text.
void append_key_part(std::string& key, const std::optional<std::string>& value) {
    // The length in front keeps neighbouring texts apart whatever characters they hold: EURUSD
    // becomes 6:EURUSD, an empty text becomes 0: and an absent one a single dash, so no two of
    // these read alike.
    if (!value) {
        key += '-';
        return;
    }
    key += std::to_string(value->size());
    key += ':';
    key += *value;
}

void append_key_part(std::string& key, const std::optional<common::UtcMicros>& value) {
    key += value ? std::to_string(*value) : std::string("-");
    key += ';';
}

bool text_matches(const std::optional<std::string>& wanted, const std::optional<std::string>& value) {
    // An unset filter matches every trade; a set one never matches a trade that has no value.
    return !wanted || (value && *value == *wanted);
}

bool text_matches(const std::optional<std::string>& wanted, const std::string& value) {
    return !wanted || value == *wanted;
}

// The filters the views use, answered from the read of every trade as the store's query answers
// them; the rest (results, scores, a search, pages) go to the store.
bool filters_answered_in_memory(const journal::TradeFilters& f) {
    return !f.result && !f.execution_score_min && !f.execution_score_max && !(f.search && !f.search->empty()) &&
           !f.limit && f.offset == 0;
}

bool trade_matches(const journal::TradeFilters& f, const journal::TradeRecord& t) {
    if (!text_matches(f.account_id, t.account_id) || !text_matches(f.symbol, t.symbol) ||
        !text_matches(f.playbook_id, t.playbook_id) || !text_matches(f.setup, t.setup) ||
        !text_matches(f.session_label, t.session_label) || !text_matches(f.direction, t.direction) ||
        !text_matches(f.source, t.source)) {
        return false;
    }
    // Both date bounds are inclusive: a trade entered exactly at date_from or date_to is kept.
    if (f.date_from && t.entry_time < *f.date_from) return false;
    if (f.date_to && t.entry_time > *f.date_to) return false;
    if (f.tag && std::find(t.tags.begin(), t.tags.end(), *f.tag) == t.tags.end()) return false;
    return true;
}

}  // namespace

// Joins every filter in a fixed order, so equal filters give equal keys. With only symbol EURUSD
// set and offset 0 the key is -6:EURUSD---------;-;-;-;-;0. A filter added to TradeFilters must be
// added here too, or two different requests would share one key.
std::string trade_filters_key(const journal::TradeFilters& f) {
    std::string key;
    for (const auto* part : {&f.account_id, &f.symbol, &f.playbook_id, &f.setup, &f.session_label, &f.direction,
                             &f.source, &f.result, &f.search, &f.tag}) {
        append_key_part(key, *part);
    }
    append_key_part(key, f.date_from);
    append_key_part(key, f.date_to);
    for (const auto& number : {f.execution_score_min, f.execution_score_max}) {
        key += number ? common::py_repr(*number) : std::string("-");
        key += ';';
    }
    key += f.limit ? std::to_string(*f.limit) : std::string("-");
    key += ';';
    key += std::to_string(f.offset);
    return key;
}

// The store's listing order: newest entry first, ties by id.
bool listed_before(const journal::TradeRecord& a, const journal::TradeRecord& b) {
    // Distinct ids make this a strict order without ties, so the sort, the merge and the binary
    // search all agree on one place for each trade.
    if (a.entry_time != b.entry_time) return a.entry_time > b.entry_time;
    return a.id < b.id;
}

// Puts fresh records into a list already sorted by listed_before, replacing those with the same
// id. Where fresh repeats an id, the later record wins. Running it again with the same records
// gives the same list, which a mend relies on.
void place_trades(std::vector<journal::TradeRecord>& trades, std::vector<journal::TradeRecord> fresh) {
    if (fresh.empty()) return;
    {
        std::unordered_map<std::string_view, std::size_t> last;
        last.reserve(fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) last[fresh[i].id] = i;
        if (last.size() != fresh.size()) {
            // Positions are copied out of the map before any record moves, because the map's keys
            // are views into those records' ids. For ids A, B, A the map holds A at 2 and B at 1,
            // keep becomes 0, 1, 1, and B and the second A remain.
            std::vector<char> keep(fresh.size(), 0);
            for (const auto& [id, at] : last) keep[at] = 1;
            std::vector<journal::TradeRecord> kept;
            kept.reserve(last.size());
            for (std::size_t i = 0; i < fresh.size(); ++i) {
                if (keep[i]) kept.push_back(std::move(fresh[i]));
            }
            fresh = std::move(kept);
        }
    }
    {
        // These views also point into fresh, so the set ends with this block, before the sort
        // moves the records.
        std::unordered_set<std::string_view> ids;
        ids.reserve(fresh.size());
        for (const auto& t : fresh) ids.insert(t.id);
        std::erase_if(trades, [&](const journal::TradeRecord& t) { return ids.count(t.id) != 0; });
    }
    std::sort(fresh.begin(), fresh.end(), listed_before);
    // Merged from the back, so each record moves once and only the grown vector is new memory.
    const std::size_t held = trades.size();
    common::reserve_populated(trades, held + fresh.size());
    trades.resize(held + fresh.size());
    std::size_t from_held = held;
    std::size_t from_fresh = fresh.size();
    // The write position equals from_held + from_fresh, so it stays beyond the held records not
    // yet moved while fresh ones remain. With held entry times 30, 10 and a fresh 20, 10 moves to
    // the last slot, 20 goes in the middle, and the loop stops with 30 already in place.
    for (std::size_t to = trades.size(); from_fresh > 0;) {
        --to;
        if (from_held > 0 && listed_before(fresh[from_fresh - 1], trades[from_held - 1])) {
            trades[to] = std::move(trades[--from_held]);
        } else {
            trades[to] = std::move(fresh[--from_fresh]);
        }
    }
}

// journal_root is copied into journal_root_ and then moved into store_; this depends on
// journal_root_ being declared before store_ in the class. The snapshot cache is set up for a
// single entry whose size counts as zero, so its byte limit plays no part.
JournalManager::JournalManager(fs::path journal_root, std::shared_ptr<SessionManager> session_manager,
                               fs::path results_root, fs::path data_root,
                               std::shared_ptr<BacktestManager> backtest_manager, fs::path sessions_root)
    : journal_root_(journal_root),
      session_manager_(std::move(session_manager)),
      results_root_(std::move(results_root)),
      data_root_(std::move(data_root)),
      backtest_manager_(std::move(backtest_manager)),
      sessions_root_(std::move(sessions_root)),
      store_(std::move(journal_root)),
      snapshots_(1, std::numeric_limits<std::size_t>::max(), [](const TradeSnapshot&) { return std::size_t{0}; }),
      views_(kSharedViewsHeld, kSharedViewBytes, [](const std::string& text) { return text.size(); }) {}

// ---- What the views share --------------------------------------------------------------------

std::uint64_t JournalManager::begin_trades_write() {
    // The count and the generation are taken under one lock, so trades_changed can tell later
    // whether another write overlapped this one.
    std::lock_guard lock(mend_mutex_);
    ++trades_writes_under_way_;
    return trades_generation_.load();
}

void JournalManager::trades_changed(const std::string& trade_id, TradesMend mend, std::uint64_t began_at) noexcept {
    // Declared ahead of the lock so that it is destroyed after the unlock: freeing a whole read
    // and trimming the heap then does not hold up other writes.
    std::shared_ptr<const TradeSnapshot> before;
    std::lock_guard lock(mend_mutex_);
    // Both tests are needed. If A and B begin at generation 5 and B ends first, B sees two writes
    // under way; A then sees only itself, but the generation is already 6. Neither counts as
    // alone.
    const bool alone = trades_writes_under_way_.load() == 1 && trades_generation_.load() == began_at;
    --trades_writes_under_way_;
    const std::uint64_t generation = ++trades_generation_;
    views_.advance(generation);
    // A bulk mend describes a change from the exact state before the write, so it needs a write
    // that ran alone. A named trade does not: it is read again from the store, whatever else was
    // written meanwhile.
    if (trade_id.empty() && (!mend || !alone)) {
        snapshots_.advance(generation);
        return;
    }
    before = snapshots_.advance_taking(generation, {});
    // Only a read nobody else holds is mended in place; one an export still reads is dropped.
    if (!before || before.use_count() != 1) return;
    try {
        std::shared_ptr<TradeSnapshot> next(new TradeSnapshot, release_trade_snapshot);
        // Made mutable from the start: the one owner may take its trades.
        next->trades = std::move(const_cast<TradeSnapshot&>(*before).trades);
        auto& trades = next->trades;
        if (trade_id.empty()) {
            mend(trades);
        } else {
            // Read after the write has ended, so it shows what was really stored, also when the
            // write failed. No record means the trade was deleted, and it then leaves the list.
            std::optional<journal::TradeRecord> fresh = store_.get_trade(trade_id);
            auto stored = std::find_if(trades.begin(), trades.end(),
                                       [&](const journal::TradeRecord& t) { return t.id == trade_id; });
            // With the entry time and id unchanged the trade keeps its place in the order and is
            // replaced where it stands; otherwise it is taken out and inserted at its sorted
            // position.
            if (stored != trades.end() && fresh && fresh->entry_time == stored->entry_time) {
                *stored = std::move(*fresh);
            } else {
                if (stored != trades.end()) trades.erase(stored);
                if (fresh) {
                    const auto at = std::lower_bound(trades.begin(), trades.end(), *fresh, listed_before);
                    trades.insert(at, std::move(*fresh));
                }
            }
        }
        // Reached only when the mend finished. If anything above throws, nothing is put under the
        // new generation and the next trade_snapshot reads the store whole.
        snapshots_.put(generation, {}, std::move(next));
    } catch (...) {
        log()->warn("no se pudo actualizar la lectura compartida de operaciones; se leerá de nuevo");
    }
}

std::shared_ptr<const TradeSnapshot> JournalManager::trade_snapshot(std::uint64_t generation) {
    return snapshots_.get(generation, {}, [this] {
        std::shared_ptr<TradeSnapshot> snapshot(new TradeSnapshot, release_trade_snapshot);
        snapshot->trades = store_.list_trades();
        return_freed_memory();
        return std::shared_ptr<const TradeSnapshot>(std::move(snapshot));
    });
}

JournalManager::TradeSelection JournalManager::select_trades(std::uint64_t generation,
                                                             const journal::TradeFilters& filters) {
    // Here only own_ is filled and the shared read is not touched, so these answers come from the
    // store as it is now, not from the given generation.
    if (!filters_answered_in_memory(filters)) {
        TradeSelection selection;
        selection.own_ = store_.list_trades(filters);
        return selection;
    }
    return select_trades(generation, [&filters](const journal::TradeRecord& t) { return trade_matches(filters, t); });
}

JournalManager::TradeSelection JournalManager::select_trades(
    std::uint64_t generation, const std::function<bool(const journal::TradeRecord&)>& keep) {
    TradeSelection selection;
    // While the selection lives it shares ownership of the snapshot, so trades_changed sees a use
    // count above one and drops the read instead of changing trades under the caller.
    selection.snapshot_ = trade_snapshot(generation);
    const auto& all = selection.snapshot_->trades;
    // The first pass asks keep once per trade and counts the matches, so nothing is copied when
    // all match and the copy is reserved at its exact size when some do not.
    std::vector<char> kept(all.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        kept[i] = keep(all[i]) ? 1 : 0;
        count += static_cast<std::size_t>(kept[i]);
    }
    // The usual case, one account and no other filter, reads the shared trades themselves.
    if (count == all.size()) return selection;
    std::vector<journal::TradeRecord> own;
    own.reserve(count);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (kept[i]) own.push_back(all[i]);
    }
    // Set even when no trade matched: trades() tests whether own_ exists, not whether it has
    // records, so the answer is an empty span and not the whole snapshot.
    selection.own_ = std::move(own);
    return selection;
}

// One cache serves every view, so the key must name the view as well as its filters, and compute
// must read the trades of the same generation.
JsonText JournalManager::shared_view(std::uint64_t generation, const std::string& key,
                                     const std::function<ojson()>& compute) {
    return views_.get(generation, key, [&] {
        // The JSON tree is a temporary that dies at the end of this statement, so the trim that
        // follows can hand its memory back.
        auto text = std::make_shared<const std::string>(common::dump_tight(compute()));
        return_freed_memory();
        return text;
    });
}

// ---- Accounts --------------------------------------------------------------------------------

ojson JournalManager::list_accounts() {
    // Done first so that the default account is in the list even in a new journal.
    store_.ensure_default_account();
    return list_json(store_.list_accounts());
}

ojson JournalManager::create_account(const std::string& name, const std::optional<std::string>& broker,
                                     const std::string& currency, const std::string& kind) {
    return journal::to_dict(store_.create_account(name, broker, currency, false, kind));
}

// ---- Trades ----------------------------------------------------------------------------------

ojson JournalManager::list_trades(const journal::TradeFilters& filters) {
    return list_json(store_.list_trades(filters));
}

ojson JournalManager::get_trade(const std::string& trade_id) {
    auto trade = store_.get_trade(trade_id);
    if (!trade) throw journal::TradeNotFoundError(trade_id);
    return journal::to_dict(*trade);
}

ojson JournalManager::create_manual_trade(const ManualTradeInput& input) {
    // An empty account id counts as none and falls back to the default account.
    const std::string account_id =
        input.account_id && !input.account_id->empty() ? *input.account_id : store_.ensure_default_account().id;
    // An unknown account would leave an orphan trade that no per-account view shows.
    const auto account = store_.get_account(account_id);
    if (!account) throw JournalError(journal::kUnknownAccountPrefix + account_id);
    // Read before anything is written, so unreadable weights refuse the trade instead of storing
    // it without a score.
    const journal::ExecutionScoreConfig weights = journal::load_execution_score_config(journal_root_);
    const auto catalog = config::load_symbols();

    journal::TradeRecord r;
    r.id = journal::new_id();
    r.account_id = account_id;
    r.source = account->kind == "backtest" ? "manual_backtest" : "manual";
    r.symbol = input.symbol;
    r.direction = input.direction;
    r.entry_time = input.entry_time;
    r.entry_price = input.entry_price;
    r.volume = input.volume;
    r.exit_time = input.exit_time;
    r.exit_price = input.exit_price;
    r.stop_loss_at_open = input.stop_loss;
    r.take_profit_at_open = input.take_profit;
    r.commission = input.commission;
    r.swap = input.swap;
    r.pnl_account_currency = input.pnl;
    r.r_multiple = journal::compute_r_multiple(input.symbol, input.entry_price, input.stop_loss, input.volume,
                                               input.pnl, account->currency, catalog.get());
    r.setup = input.setup;
    r.playbook_id = input.playbook_id;
    r.followed_plan = input.followed_plan;
    r.execution_rating = input.execution_rating;
    r.notes = input.notes;
    r.tags = input.tags;
    // One clock reading fills both fields, so a new trade starts with equal times.
    r.created_at = r.updated_at = common::now_utc();
    // A new trade has no plan yet: its score is known before the one write that stores it.
    const auto score = journal::compute_execution_score(r, std::nullopt, weights);
    r.execution_score = score.score;
    r.execution_score_breakdown = score.breakdown;
    // Marked only after the checks that can refuse the trade, so a refusal leaves the shared read
    // and the views as they were. The mark ends after the upsert, when the stored row is read back
    // by this id.
    const TradesWrite write(*this, r.id);
    return journal::to_dict(store_.upsert_trade(r));
}

ojson JournalManager::update_trade(const std::string& trade_id, const ojson& fields,
                                   const std::optional<std::vector<std::string>>& tags) {
    std::vector<std::string> refused;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (std::find(kEditableTradeFields.begin(), kEditableTradeFields.end(), it.key()) ==
            kEditableTradeFields.end()) {
            refused.push_back(it.key());
        }
    }
    // Every refused key is gathered before throwing, and sorted so the message does not depend on
    // the order sent: volume, notes, symbol reports symbol and volume.
    if (!refused.empty()) {
        std::sort(refused.begin(), refused.end());
        throw JournalValueError(journal::kNotEditableFromApiPrefix + common::py_repr_list(refused));
    }
    journal::load_execution_score_config(journal_root_);  // unreadable weights refuse before the edit
    // The rescoring below opens a second mark for the same trade inside this one. Both name the
    // trade, so each end reads it again and the overlap does not cost the shared read.
    const TradesWrite write(*this, trade_id);
    store_.update_trade(trade_id, fields, tags);
    return journal::to_dict(recompute_execution_score(trade_id));
}

bool JournalManager::delete_trade(const std::string& trade_id) {
    const TradesWrite write(*this, trade_id);
    if (!store_.delete_trade(trade_id)) return false;
    // The images go only after the row is deleted. A folder that cannot be removed is logged and
    // the answer is still true, since the trade itself is gone.
    if (auto dir = trade_screenshot_dir(trade_id)) {
        std::error_code ec;
        fs::remove_all(*dir, ec);
        if (ec) log()->warn("no se pudo borrar la carpeta de capturas {}: {}", dir->string(), ec.message());
    }
    return true;
}

ojson JournalManager::list_tags() { return ojson(store_.list_distinct_tags()); }

ojson JournalManager::list_setups() { return ojson(store_.list_distinct_setups()); }

journal::TradeRecord JournalManager::recompute_execution_score(const std::string& trade_id) {
    // Loaded before the mark, so unreadable weights throw without raising the generation.
    const journal::ExecutionScoreConfig weights = journal::load_execution_score_config(journal_root_);
    const TradesWrite write(*this, trade_id);
    return recompute_execution_score(trade_id, weights);
}

journal::TradeRecord JournalManager::recompute_execution_score(const std::string& trade_id,
                                                               const journal::ExecutionScoreConfig& weights) {
    // Its callers mark the write: an import, one trade, an edit.
    return journal::rescore_trade(store_, trade_id, weights);
}

long long JournalManager::recompute_all_execution_scores() {
    const journal::ExecutionScoreConfig weights = journal::load_execution_score_config(journal_root_);
    // Names no trade and gives no mend, so its end drops the shared read; every score may have
    // changed, and the next view reads all trades again.
    const TradesWrite write(*this);
    return store_.rescore_all_trades([&](const journal::TradeRecord& trade,
                                         const std::optional<journal::TradePlan>& plan,
                                         journal::JournalStore::StoredScore& out) {
        const journal::ExecutionScoreParts score = journal::compute_execution_score_parts(trade, plan, weights);
        out.score = score.score;
        // The breakdown is appended, so any text already in the buffer has to go first.
        out.breakdown_json.clear();
        score.append_breakdown_json(out.breakdown_json);
    });
}

// ---- Plans -----------------------------------------------------------------------------------

ojson JournalManager::upsert_trade_plan(const std::string& trade_id, const TradePlanInput& input) {
    journal::load_execution_score_config(journal_root_);  // unreadable weights refuse before the save
    journal::TradePlan plan;
    plan.id = journal::new_id();
    plan.trade_id = trade_id;
    plan.created_at = common::now_utc();
    plan.planned_entry = input.planned_entry;
    plan.planned_sl = input.planned_sl;
    plan.planned_tp = input.planned_tp;
    plan.planned_risk_pct = input.planned_risk_pct;
    plan.planned_rr = input.planned_rr;
    plan.rules = input.rules;
    // Anything but an array, null included, is stored as an empty checklist.
    plan.checklist = input.checklist.is_array() ? input.checklist : ojson::array();
    const journal::TradePlan stored = store_.upsert_trade_plan(trade_id, plan);
    // Comes after the save because the score takes the plan into account; this call also marks the
    // write that renews the views.
    recompute_execution_score(trade_id);
    return journal::to_dict(stored);
}

ojson JournalManager::get_trade_plan(const std::string& trade_id) {
    auto plan = store_.get_trade_plan(trade_id);
    // A trade without a plan is answered with JSON null, not with an error.
    return plan ? journal::to_dict(*plan) : ojson(nullptr);
}

// ---- Screenshots -----------------------------------------------------------------------------

fs::path JournalManager::screenshots_root() const { return journal_root_ / journal::kScreenshotsDirName; }

std::optional<fs::path> JournalManager::trade_screenshot_dir(const std::string& trade_id) const {
    // The id becomes a folder name, so one that does not have the form of a journal id gives no
    // folder at all.
    if (!journal::is_journal_id(trade_id)) return std::nullopt;
    return screenshots_root() / trade_id;
}

std::optional<fs::path> JournalManager::checked_screenshot_path(const journal::TradeScreenshot& shot) const {
    // The stored path becomes part of a file path only in the form this manager writes.
    const std::string expected_tail = "_" + shot.type + ".png";
    const std::string& rel = shot.file_path;
    const auto slash = rel.find('/');
    if (slash == std::string::npos || !journal::is_journal_id(rel.substr(0, slash))) return std::nullopt;
    const std::string name = rel.substr(slash + 1);
    // The length is tested first: the substr(32) further on would throw for a shorter name.
    if (name.size() != 32 + expected_tail.size() || !journal::is_journal_id(name.substr(0, 32)) ||
        name.substr(32) != expected_tail || !journal::is_one_of(shot.type, journal::SCREENSHOT_TYPES)) {
        return std::nullopt;
    }
    return screenshots_root() / rel.substr(0, slash) / name;
}

ojson JournalManager::add_screenshot(const std::string& trade_id, const std::string& type, std::string_view bytes) {
    if (!journal::is_one_of(type, journal::SCREENSHOT_TYPES)) {
        throw JournalValueError("tipo de captura desconocido: " + type);
    }
    const auto dir = trade_screenshot_dir(trade_id);
    // A malformed id and an unknown trade get the same error, and both are refused before a file
    // is written.
    if (!dir || !store_.get_trade(trade_id)) throw journal::TradeNotFoundError(trade_id);
    const std::string name = journal::new_id() + "_" + type + ".png";
    const fs::path file = *dir / name;
    // The file comes before its record, so a record is not stored for an image that failed to be
    // written.
    common::write_file_atomic(file, bytes);
    try {
        return journal::to_dict(store_.add_screenshot(trade_id, type, trade_id + "/" + name));
    } catch (...) {
        // No image without its record.
        std::error_code ec;
        // The error_code form does not throw for a file system error, so the store's own exception
        // is the one that reaches the caller.
        fs::remove(file, ec);
        throw;
    }
}

ojson JournalManager::list_screenshots(const std::string& trade_id) {
    return list_json(store_.list_screenshots(trade_id));
}

fs::path JournalManager::screenshot_file_path(const std::string& screenshot_id) {
    auto shot = store_.get_screenshot(screenshot_id);
    if (!shot) throw journal::ScreenshotNotFoundError(screenshot_id);
    auto path = checked_screenshot_path(*shot);
    // Thrown when the stored path does not have the expected form. Whether the file exists is not
    // looked at here, so a returned path may still lead nowhere.
    if (!path) throw JournalError(kScreenshotMissingOnDisk);
    return *path;
}

ojson JournalManager::update_screenshot_annotations(const std::string& screenshot_id, const ojson& annotations) {
    return journal::to_dict(store_.update_screenshot_annotations(screenshot_id, annotations));
}

bool JournalManager::delete_screenshot(const std::string& screenshot_id) {
    // Read before the delete, because the record is the only source of the type and path needed to
    // find the image.
    auto shot = store_.get_screenshot(screenshot_id);
    if (!shot) return false;
    if (!store_.delete_screenshot(screenshot_id)) return false;
    // A record whose path does not have the expected form is still deleted, but no file is touched
    // for it.
    if (auto path = checked_screenshot_path(*shot)) {
        std::error_code ec;
        fs::remove(*path, ec);  // a file already gone is no error
    }
    return true;
}

}  // namespace corvane::ui
