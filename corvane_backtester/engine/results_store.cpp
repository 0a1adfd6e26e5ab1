/*
 * Saves a backtest run as a folder of JSON and Parquet files, and reads, lists and deletes such
 * folders. save_run() writes everything into a hidden scratch folder and publishes it under the
 * run's id at the end, so readers find a run whole or not at all. The two spools let a running
 * backtest stream its visual trace and equity curve to disk; save_run() then moves their files in
 * instead of writing them again. The loading functions work from the folder alone and fill in what
 * a stored manifest or trace lacks.
 */
#include "corvane_backtester/engine/results_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/json_stream.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/detail/duckdb_session.hpp"
#include "corvane_backtester/engine/closed_trade_fields.hpp"
#include "corvane_backtester/engine/equity_point_fields.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::engine {

namespace fs = std::filesystem;
using common::ojson;

namespace {

void write_json(const fs::path& path, const ojson& value) {
    common::write_file_atomic(path, common::dump_pretty(value, false));
}

// A list of json.dumps(indent=2) written item by item, never as one tree nor one text: the bytes
// of dump_pretty of the whole list. `append_item(out, i)` writes item i as it reads one level deep.
template <class AppendItem>
void write_pretty_list(const fs::path& path, std::size_t count, AppendItem&& append_item) {
    // The text goes to the file in pieces of about 64 KiB. The 4096 spare bytes let an item run
    // past the threshold without growing the buffer, as long as it is no longer than that.
    constexpr std::size_t kChunk = 1 << 16;
    common::AtomicFileWriter file(path);
    std::string chunk;
    chunk.reserve(kChunk + 4096);
    chunk += count == 0 ? "[]" : "[";
    for (std::size_t i = 0; i < count; ++i) {
        // The separator goes before an item, so the loop never has to know which item is the last
        // and no comma is left over. An empty list is "[]" on one line and skips both the loop and
        // the closing bracket.
        chunk += i == 0 ? "\n  " : ",\n  ";
        append_item(chunk, i);
        if (chunk.size() >= kChunk) {
            file.write(chunk);
            chunk.clear();
        }
    }
    if (count > 0) chunk += "\n]";
    file.write(chunk);
    // Reached after every write has succeeded; an exception from append_item or write leaves the
    // function before the commit.
    file.commit();
}

// write_pretty_list for long lists of items that format independently (`append_item` is called
// from several threads at once): blocks of items are formatted on workers into a ring of reused
// buffers and written in order, so the bytes are those of the serial writer. Shorter lists take
// the serial path.
template <class AppendItem>
void write_pretty_list_parallel(const fs::path& path, std::size_t count, const AppendItem& append_item) {
    constexpr std::size_t kBlockItems = 4096;
    constexpr std::size_t kMaxWorkers = 4;
    // Rounds up, so a partly filled last block counts: 10,000 items give 14,095 / 4096 = 3 blocks.
    const std::size_t blocks = (count + kBlockItems - 1) / kBlockItems;
    // One worker for each four blocks, up to four. Two workers therefore need eight blocks, that
    // is more than 28,672 items. hardware_concurrency() may return 0 when the number is unknown,
    // which also leads to the serial path.
    const std::size_t workers = std::min({kMaxWorkers, blocks / 4, std::size_t{std::thread::hardware_concurrency()}});
    if (workers < 2) {
        write_pretty_list(path, count, append_item);
        return;
    }
    common::AtomicFileWriter file(path);

    struct Slot {
        std::string text;
        std::size_t block = 0;  // the block held while ready
        bool ready = false;
    };
    // A ring: block b lives in slot b % slots.size(). Two slots per worker let a worker format
    // ahead while the writing thread is busy with an earlier block. The mutex guards the slots,
    // `written`, `stop` and `failure`.
    std::vector<Slot> slots(2 * workers);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t written = 0;  // blocks written out; block b may fill its slot once b < written + slots
    bool stop = false;
    std::exception_ptr failure;

    // Blocks must join into one list with no work at the seams. The opening bracket belongs to
    // block 0, the closing one to the block that reaches `count`, and block 1 starts at item 4096
    // with the ",\n  " that separates it from item 4095.
    const auto format_block = [&](std::size_t b, std::string& out) {
        const std::size_t first = b * kBlockItems;
        const std::size_t last = std::min(count, first + kBlockItems);
        out.clear();
        if (b == 0) out += '[';
        for (std::size_t i = first; i < last; ++i) {
            out += i == 0 ? "\n  " : ",\n  ";
            append_item(out, i);
        }
        if (last == count) out += "\n]";
    };
    const auto work = [&](std::size_t w) {
        std::string text;
        // Worker w takes blocks w, w + workers, w + 2 * workers and so on, so no two workers
        // format the same block and no shared counter is needed.
        for (std::size_t b = w; b < blocks; b += workers) {
            {
                std::unique_lock lock(mutex);
                // Keeps a worker from overwriting text that is still to be written. With four
                // slots, block 4 shares slot 0 with block 0 and waits until `written` is 1.
                changed.wait(lock, [&] { return stop || b < written + slots.size(); });
                if (stop) return;
                text.swap(slots[b % slots.size()].text);  // reuses the slot's buffer
            }
            try {
                // Formats into the worker's own string, outside the lock, so the workers really
                // run side by side.
                format_block(b, text);
            } catch (...) {
                std::lock_guard lock(mutex);
                // The first failure is kept for the writing thread to rethrow. `stop` ends the
                // other workers at their next wait; an exception leaving a thread's function would
                // end the process.
                if (!failure) failure = std::current_exception();
                stop = true;
                changed.notify_all();
                return;
            }
            std::lock_guard lock(mutex);
            Slot& slot = slots[b % slots.size()];
            slot.text.swap(text);
            slot.block = b;
            slot.ready = true;
            changed.notify_all();
        }
    };

    std::vector<std::thread> threads;
    // Ends and joins the workers on both the normal and the failing path. It must run before the
    // slots, mutex and condition variable go out of scope, since the threads refer to them, and
    // destroying a joinable std::thread calls std::terminate.
    const auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (std::thread& t : threads) t.join();
        threads.clear();
    };
    try {
        // Starting the threads is inside the try, so if one cannot be created those already
        // running are still stopped and joined.
        for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work, w);
        std::string text;
        for (std::size_t b = 0; b < blocks; ++b) {
            Slot& slot = slots[b % slots.size()];
            {
                std::unique_lock lock(mutex);
                // Waits for exactly block b, whatever order the workers finish in; this is what
                // keeps the file in list order. A failure wakes the wait too, as the block may
                // then never come.
                changed.wait(lock, [&] { return failure || (slot.ready && slot.block == b); });
                if (failure) std::rethrow_exception(failure);
                // The text is swapped out under the lock and written after it is released, so a
                // slow disk does not hold up the workers' bookkeeping.
                text.swap(slot.text);
                slot.ready = false;
            }
            file.write(text);
            {
                std::lock_guard lock(mutex);
                // The buffer goes back to the slot before `written` rises, because from then on
                // the worker of block b + slots.size() may take it.
                slot.text.swap(text);
                ++written;
            }
            changed.notify_all();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    file.commit();
}

// to_dict(EquityPoint) as dump_pretty writes it one level deep, without building the object.
void append_equity_point(std::string& out, const EquityPoint& p) {
    namespace text = common::json_text;
    // Opens the object before the first key; from then on it holds the comma and line break
    // between entries. The indents are those of an object inside a list: four spaces for keys, two
    // for the closing brace.
    const char* before = "{\n    \"";
    common::for_each_field(fields::kEquityPointFields, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        // The keys are plain names and an ISO instant needs no escaping: both are written in place.
        out += before;
        before = ",\n    \"";
        out += f.key;
        out += "\": ";
        const auto& v = fields::value_of(f, p);
        if constexpr (F::kind == fields::Kind::instant) {
            out += '"';
            common::append_iso_utc(out, v);
            out += '"';
        } else if constexpr (F::optional) {
            // An optional field of any other kind would need its own formatting, so adding one to
            // the list stops the build here.
            static_assert(F::kind == fields::Kind::real);
            if (v) {
                text::append_float(out, *v);
            } else {
                out += "null";
            }
        } else {
            static_assert(F::kind == fields::Kind::real);
            text::append_float(out, v);
        }
    });
    out += "\n  }";
}

// Nanoseconds since the epoch of an instant held in microseconds.
std::int64_t to_ns(UtcMicros t) { return t * 1000; }
// floor_div is used because plain `/` rounds toward zero, which is the wrong way for instants
// before 1970: -1500 / 1000 gives -1.
UtcMicros from_ns(std::int64_t ns) { return common::floor_div(ns, 1000); }

// The order here is shared by everything that handles a record's parts: the array passed to
// append(), the text buffers and the file's columns, where part p is column 2 + p.
constexpr std::size_t kTraceParts = 5;
constexpr const char* kTracePartNames[kTraceParts] = {"indicators_json", "rules_json", "actions_json",
                                                      "broker_events_json", "execution_policy_json"};

// A spool's finished file out of its hidden folder to `target`; `what` names it in the errors.
void move_spooled_file(const common::OwnedScratchDir* folder, std::string_view file, const fs::path& target,
                       const std::string& what) {
    // The folder is null once a spool has been moved, so moving the same spool twice ends here.
    if (!folder) throw common::IoError(what + " ya se movió a su ejecución");
    std::error_code ec;
    // A rename and not a copy: it needs source and target on one filesystem, which holds because
    // the scratch folders are made under the results root.
    fs::rename(folder->path() / file, target, ec);
    if (ec) throw common::IoError("no se pudo mover " + what + " a " + target.string() + ": " + ec.message());
}

}  // namespace

// Records gathered column by column into batches of bounded size for the file's stream writer:
// a batch's text is one buffer per column, the views into it made when the batch is handed over.
class VisualTraceSpool::Writer {
public:
    // About a megabyte per part and batch. Row groups of one batch: the column engine copies a
    // group's text into page buffers that grow as they fill, and small groups keep those buffers
    // few megabytes (a year of M1 written in row groups of 16,384 took half as long again).
    static constexpr std::size_t kBatchRows = 2048;
    // A batch is handed over at whichever bound comes first, rows or bytes. The check follows the
    // record, so a batch may exceed 8 MiB by part of its last record, and a huge record still goes
    // in whole.
    static constexpr std::size_t kBatchBytes = 8u << 20;
    static constexpr std::size_t kRowGroupRows = 2048;
    static constexpr std::size_t kQueuedBatches = 4;

    explicit Writer(const fs::path& file) : out_(file, fields(), kRowGroupRows, kQueuedBatches) { start_batch(); }

    void append(UtcMicros timestamp_utc, std::int64_t bar_index, const std::array<std::string_view, 5>& parts) {
        const auto out = begin();
        for (std::size_t p = 0; p < kTraceParts; ++p) out[p]->append(parts[p]);
        commit(timestamp_utc, bar_index);
    }

    // The batch's column buffers, cut back to the last committed record.
    std::array<std::string*, kTraceParts> begin() {
        std::array<std::string*, kTraceParts> out{};
        for (std::size_t p = 0; p < kTraceParts; ++p) {
            std::string& text = batch_->text_storage[p];
            // Drops text left by a record that was begun but never committed. If the last
            // committed end is 120 and the buffer holds 150 bytes, it is cut to 120. With no
            // committed record it is cut to zero, which also empties a reused batch's storage.
            text.resize(ends_[p].empty() ? 0 : ends_[p].back());
            out[p] = &text;
        }
        return out;
    }

    // Adds one entry to both integer columns and one end offset per part, so the columns stay the
    // same length. A part to which nothing was appended becomes an empty text.
    void commit(UtcMicros timestamp_utc, std::int64_t bar_index) {
        batch_->columns[0].integers.push_back(to_ns(timestamp_utc));
        batch_->columns[1].integers.push_back(bar_index);
        for (std::size_t p = 0; p < kTraceParts; ++p) {
            const std::size_t end = batch_->text_storage[p].size();
            // Counts only this record's text: with a previous end of 120 and a buffer now of 200
            // bytes, 80 are added.
            bytes_ += end - (ends_[p].empty() ? 0 : ends_[p].back());
            ends_[p].push_back(end);
        }
        // A flush replaces the batch, so pointers returned by begin() must not be used after the
        // commit.
        if (++rows_ >= kBatchRows || bytes_ >= kBatchBytes) flush();
    }

    void finish() {
        flush();
        out_.finish();
    }

private:
    // The column positions matter: commit() fills columns 0 and 1 by index and flush() puts the
    // text parts from column 2 on.
    static std::vector<data::detail::ParquetField> fields() {
        using data::detail::ColumnKind;
        std::vector<data::detail::ParquetField> out = {{"timestamp_utc", ColumnKind::timestamp_ns},
                                                       {"bar_index", ColumnKind::int64}};
        for (const char* name : kTracePartNames) out.push_back({name, ColumnKind::text});
        return out;
    }

    // Takes back a batch the stream writer has finished with, when there is one, so its buffers
    // serve again; otherwise builds a new one with the columns of fields().
    void start_batch() {
        auto batch = out_.reuse();
        if (!batch) {
            batch = std::make_unique<data::detail::ParquetBatch>();
            for (const auto& f : fields()) batch->columns.push_back({.name = f.name, .kind = f.kind});
            batch->columns[0].integers.reserve(kBatchRows);
            batch->columns[1].integers.reserve(kBatchRows);
            batch->text_storage.resize(kTraceParts);
        }
        for (std::size_t p = 0; p < kTraceParts; ++p) {
            // The previous batch's size: the storage rarely grows after the first batch.
            batch->text_storage[p].reserve(reserve_[p]);
            ends_[p].clear();
        }
        batch_ = std::move(batch);
        rows_ = 0;
        bytes_ = 0;
    }

    void flush() {
        // finish() calls this even when the last commit has just flushed, and then there is
        // nothing to hand over.
        if (rows_ == 0) return;
        for (std::size_t p = 0; p < kTraceParts; ++p) {
            const std::string& text = batch_->text_storage[p];
            // The views are made now and not at each commit because a growing string may move its
            // text, which would leave earlier views dangling.
            std::vector<std::string_view>& views = batch_->columns[2 + p].text_views;
            views.reserve(rows_);
            std::size_t from = 0;
            // Each end is also the start of the next record: ends 3 and 8 give the views [0, 3)
            // and [3, 8).
            for (const std::size_t end : ends_[p]) {
                views.emplace_back(text.data() + from, end - from);
                from = end;
            }
            reserve_[p] = std::max(reserve_[p], text.size());
        }
        // The batch now belongs to the stream writer, so a fresh one is set up at once for the
        // next record.
        out_.append(std::move(batch_));
        start_batch();
    }

    data::detail::ParquetStreamWriter out_;
    std::unique_ptr<data::detail::ParquetBatch> batch_;
    // ends_[p][r] is the offset just past record r's text in the buffer of part p; all the vectors
    // have rows_ entries between commits.
    std::array<std::vector<std::size_t>, kTraceParts> ends_;
    // The largest text flushed so far for each part, used to size the next batch's storage.
    std::array<std::size_t, kTraceParts> reserve_{};
    std::size_t rows_ = 0;
    std::size_t bytes_ = 0;
};

namespace {

// A trace given as a list: its records streamed as the spool streams a run's, the parts given only
// as trees dumped one record at a time.
void write_visual_trace(const fs::path& path, const std::vector<VisualTraceRecord>& records) {
    VisualTraceSpool::Writer writer(path);
    // One buffer per part, since the five views passed to append() are alive together and each may
    // point into its own buffer. append() copies the text, so the buffers can be reused for the
    // next record.
    std::array<std::string, kTraceParts> dumped;
    const auto text = [](const std::optional<std::string>& written, const ojson& tree,
                         std::string& out) -> std::string_view {
        // A part already held as text is passed on as it is; the tree is dumped only when there is
        // no text.
        if (written) return *written;
        out = common::dump_compact(tree);
        return out;
    };
    for (const VisualTraceRecord& r : records) {
        // Broker events with neither text nor tree are stored as "[]", the same value
        // load_visual_trace() gives when the column is absent.
        writer.append(
            r.timestamp_utc, r.bar_index,
            {text(r.indicators_json, r.indicators, dumped[0]), text(r.rules_json, r.rules, dumped[1]),
             text(r.actions_json, r.actions, dumped[2]),
             r.broker_events_json || !r.broker_events.is_null() ? text(r.broker_events_json, r.broker_events, dumped[3])
                                                                : std::string_view("[]"),
             text(r.execution_policy_json, r.execution_policy, dumped[4])});
    }
    writer.finish();
}

// Small answers about one trace file, each on a fresh in-memory engine.
data::detail::QueryRows trace_query(const std::string& sql) {
    try {
        data::detail::Database db;
        data::detail::Connection con(db);
        return data::detail::query_rows(con, sql);
    } catch (const common::IoError& e) {
        throw common::IoError(std::string("no se pudo leer el archivo Parquet: ") + e.what());
    }
}

std::string trace_source(const fs::path& file) {
    return "read_parquet(" + data::detail::sql_string_literal(file.string()) + ")";
}

// Both bounds are inclusive. Each condition starts with " AND"; substr(4) drops the first one and
// " WHERE" takes its place, so the conditions need not know which of them comes first. Without
// bounds the result is empty and the query covers the whole file.
std::string time_filter(std::optional<UtcMicros> start, std::optional<UtcMicros> end) {
    std::string where;
    if (start) where += " AND epoch_ns(timestamp_utc) >= " + std::to_string(to_ns(*start));
    if (end) where += " AND epoch_ns(timestamp_utc) <= " + std::to_string(to_ns(*end));
    return where.empty() ? "" : " WHERE" + where.substr(4);
}

// A null cell reads as 0. Callers for whom null has a meaning of its own, such as the start and
// end of an empty trace, test for std::monostate first.
std::int64_t cell_int(const data::detail::Cell& c) {
    if (const auto* v = std::get_if<std::int64_t>(&c)) return *v;
    if (const auto* d = std::get_if<double>(&c)) return static_cast<std::int64_t>(*d);
    return 0;
}

ojson cell_json_text(const data::detail::Cell& c, const ojson& when_missing) {
    if (const auto* s = std::get_if<std::string>(&c)) return ojson::parse(*s);
    return when_missing;
}

// Absent and null become the same answer, so callers have one case to handle.
ojson text_or_null(const ojson& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    return *it;
}

// Null, "", false, 0 and empty lists or objects count as missing; the text "0" does not.
bool truthy(const ojson& v) {
    if (v.is_null()) return false;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    return !v.empty();
}

// ---- Stored trades ----

[[noreturn]] void stored_field_error(const char* key, const char* must) {
    throw StoredTradeError(std::string("el campo '") + key + "' del trade guardado " + must);
}

// One value of a stored trade in the form of its field's kind.
template <class F>
typename F::Plain stored_value(const ojson& v, const char* key) {
    using fields::Kind;
    if constexpr (F::kind == Kind::real) {
        // Whole numbers are accepted as well: a stored 5 is read as 5.0.
        if (!v.is_number()) stored_field_error(key, "debe ser un número");
        return v.get<double>();
    } else if constexpr (F::kind == Kind::boolean) {
        if (!v.is_boolean()) stored_field_error(key, "debe ser booleano");
        return v.get<bool>();
    } else {
        if (!v.is_string()) stored_field_error(key, "debe ser texto");
        const std::string& text = v.get_ref<const std::string&>();
        if constexpr (F::kind == Kind::text) {
            return text;
        } else if constexpr (F::kind == Kind::instant) {
            const auto t = common::parse_iso_instant(text, common::OffsetRule::require);
            // The message is a temporary string, alive until the call ends, and the call throws
            // before returning.
            if (!t) stored_field_error(key, ("no es un instante ISO 8601 con zona: " + text).c_str());
            return *t;
        } else {
            // The kinds left over (whole, symbol, legs) have no reader here, so a list that uses
            // one for a stored trade does not compile.
            static_assert(F::kind == Kind::enumeration);
            const auto e = fields::parse_enumeration<typename F::Plain>(text);
            if (!e) throw StoredTradeError(std::string(key) + " desconocido en el trade guardado: " + text);
            return *e;
        }
    }
}

// A required key must be there; an optional or defaulted one absent or null is none, or keeps the
// trade's value (its fallback's, when it has one).
template <class F>
void read_stored_field(const ojson& d, const F& f, ClosedTrade& t) {
    // A computed field is a member function, with no member to assign, so its stored value is
    // ignored.
    if constexpr (F::presence != fields::Presence::computed) {
        auto& member = t.*F::member;
        const auto it = d.find(f.key);
        if constexpr (F::presence == fields::Presence::required) {
            if (it == d.end())
                throw StoredTradeError(std::string("falta el campo '") + f.key + "' en el trade guardado");
            // A null under a required key is not taken as absent: it reaches stored_value(), which
            // refuses it as the wrong type.
            member = stored_value<F>(*it, f.key);
        } else if (it == d.end() || it->is_null()) {
            if constexpr (F::optional) {
                member.reset();
            } else if constexpr (!std::is_null_pointer_v<std::remove_cv_t<decltype(F::fallback)>>) {
                // Copies the fallback member as it stands now, so that member must have been read
                // already; the order of the field list sees to it. A defaulted field without a
                // fallback keeps the value ClosedTrade starts with.
                member = t.*F::fallback;
            }
        } else {
            member = stored_value<F>(*it, f.key);
        }
    }
}

}  // namespace

// ---- Manifest ---------------------------------------------------------------------------------

ojson to_dict(const RunManifest& m) {
    // Instants are stored as ISO text; list_runs() later compares the created_at text directly. A
    // key added here after runs already exist also needs a value for its absence in
    // load_manifest().
    ojson d = ojson::object();
    d["run_id"] = m.run_id;
    d["strategy_name"] = m.strategy_name;
    d["strategy_params"] = m.strategy_params;
    d["symbol"] = m.symbol;
    d["timeframe"] = m.timeframe;
    d["mode"] = m.mode;
    d["start"] = common::iso_utc(m.start);
    d["end"] = common::iso_utc(m.end);
    d["account_currency"] = m.account_currency;
    d["initial_balance"] = m.initial_balance;
    d["created_at"] = common::iso_utc(m.created_at);
    d["split"] = common::value_or_null(m.split);
    d["strategy_origin"] = m.strategy_origin;
    d["strategy_id"] = common::value_or_null(m.strategy_id);
    d["strategy_version"] = common::value_or_null(m.strategy_version);
    d["effective_params"] = common::value_or_null(m.effective_params);
    d["strategy_revision"] = common::value_or_null(m.strategy_revision);
    d["strategy_fingerprint"] = common::value_or_null(m.strategy_fingerprint);
    return d;
}

// ---- Roots and ids ----------------------------------------------------------------------------

fs::path resolve_results_root(const std::optional<fs::path>& root) { return paths::resolve_results_root(root); }

// Must keep the form is_valid_run_id() accepts, or save_run() would refuse the ids made here.
std::string new_run_id() { return common::random_hex12(); }

bool is_valid_run_id(std::string_view run_id) { return common::is_hex_id(run_id, 12); }

std::optional<fs::path> run_folder(const fs::path& results_root, std::string_view run_id) {
    // The id is checked before it becomes part of a path, so a text such as ".." gives nullopt and
    // not a folder outside the results.
    if (!is_valid_run_id(run_id)) return std::nullopt;
    return results_root / std::string(run_id);
}

// ---- Saving -----------------------------------------------------------------------------------

namespace {
// Starts with a dot because list_runs() passes over names that do. Saves and both spools share it,
// so one sweep finds the leftovers of them all.
constexpr std::string_view kSavingPrefix = ".saving-";
}  // namespace

VisualTraceSpool::VisualTraceSpool(fs::path results_root) : results_root_(std::move(results_root)) {}

// Defined here, where Writer is a complete type, as the owning pointer needs it to destroy one.
VisualTraceSpool::~VisualTraceSpool() = default;

void VisualTraceSpool::open() {
    // The saves' prefix: a spool whose process died is swept with the interrupted saves.
    folder_ = std::make_unique<common::OwnedScratchDir>(results_root_, kSavingPrefix);
    writer_ = std::make_unique<Writer>(folder_->path() / VISUAL_TRACE_FILE);
}

// Adds one whole record. The folder and file are made at the first record, so a spool that is
// never used leaves nothing on disk.
void VisualTraceSpool::append(UtcMicros timestamp_utc, std::int64_t bar_index,
                              const std::array<std::string_view, 5>& parts) {
    if (finished_) throw common::IoError("la traza visual ya está cerrada: no admite más registros");
    if (!writer_) open();
    writer_->append(timestamp_utc, bar_index, parts);
    ++records_;
}

// The two-step form of append(): the caller writes each part straight into the returned buffers
// and then calls commit_record(). Calling this again without a commit discards what was written
// since the last one.
std::array<std::string*, 5> VisualTraceSpool::begin_record() {
    if (finished_) throw common::IoError("la traza visual ya está cerrada: no admite más registros");
    if (!writer_) open();
    return writer_->begin();
}

void VisualTraceSpool::commit_record(UtcMicros timestamp_utc, std::int64_t bar_index) {
    if (finished_ || !writer_) throw common::IoError("la traza visual no tiene un registro empezado");
    writer_->commit(timestamp_utc, bar_index);
    ++records_;
}

void VisualTraceSpool::finish() {
    if (finished_) return;
    // A trace without records still gets its file, so move_to() has something to move.
    if (!writer_) open();
    writer_->finish();
    // Set after the writer has finished; if that throws, the spool does not pass for finished.
    finished_ = true;
}

// Can be called without a prior finish(). The writer is released before the folder that held its
// file. After a failed move both are kept.
void VisualTraceSpool::move_to(const fs::path& target) {
    finish();
    move_spooled_file(folder_.get(), VISUAL_TRACE_FILE, target, "la traza visual");
    // The hidden folder, now empty, goes at once rather than with the spool.
    writer_.reset();
    // A null folder also marks the spool as moved: a later move_to() is refused by
    // move_spooled_file().
    folder_.reset();
}

// Blocks of points formatted and written in order on a thread of their own, the producer waiting
// only while kQueuedBlocks are waiting already; their buffers go back to the producer.
class EquityCurveSpool::Writer {
public:
    static constexpr std::size_t kBlockPoints = 4096;
    static constexpr std::size_t kQueuedBlocks = 8;
    // The disk is waited for here every few megabytes, so the save's sync has the tail only.
    static constexpr std::size_t kSyncBytes = std::size_t{4} << 20;

    explicit Writer(const fs::path& file) : file_(file), thread_([this] { run(); }) {}

    ~Writer() {
        {
            std::lock_guard lock(mutex_);
            // Unlike closed_, this tells the thread to leave without writing what is still queued.
            // After finish() the thread has been joined and is no longer joinable.
            abandoned_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
        // The file unfinished goes with file_.
    }

    // Takes the block's points; `block` comes back empty, on a buffer of an earlier block.
    void push(std::vector<EquityPoint>& block) {
        std::unique_lock lock(mutex_);
        // Blocks the producer while eight blocks wait, which bounds the memory held when the disk
        // is slower than the run. A failure also ends the wait, since nobody would empty the queue
        // any more.
        changed_.wait(lock, [&] { return failure_ || queue_.size() < kQueuedBlocks; });
        if (failure_) std::rethrow_exception(failure_);
        queue_.push_back(std::move(block));
        // Until the thread has returned a first buffer the block comes back without one, and
        // EquityCurveSpool::append() reserves it anew.
        if (spare_.empty()) {
            block = {};
        } else {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
        changed_.notify_all();
    }

    // What is queued written, the list closed, the file synced and renamed into place.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
        // After the join no other thread touches failure_, written_ or file_, so the lines below
        // read them without the lock.
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        // With no point written not even the opening bracket is in the file, so the whole list
        // goes in here.
        file_.write(written_ == 0 ? "[]" : "\n]");
        file_.commit();
    }

private:
    void run() {
        std::string text;
        std::vector<EquityPoint> block;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return abandoned_ || closed_ || !queue_.empty(); });
                // Closing and abandoning differ here: a closed writer keeps going until the queue
                // is empty, an abandoned one returns at once with blocks still queued.
                if (abandoned_ || queue_.empty()) return;
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            // The queue has room again; this wakes a producer waiting in push().
            changed_.notify_all();
            try {
                text.clear();
                for (const EquityPoint& p : block) {
                    // Counts points over the whole file and not within the block, so the bracket
                    // is written once and a comma joins one block to the next. An empty block adds
                    // no text.
                    text += written_ == 0 ? "[\n  " : ",\n  ";
                    append_equity_point(text, p);
                    ++written_;
                }
                file_.write(text);
                unsynced_ += text.size();
                if (unsynced_ >= kSyncBytes) {
                    file_.sync_written();
                    unsynced_ = 0;
                }
            } catch (...) {
                std::lock_guard lock(mutex_);
                // The thread ends here. The stored exception comes out in the producer's next
                // push() or in finish().
                failure_ = std::current_exception();
                changed_.notify_all();
                return;
            }
            // clear() keeps the capacity, which is what makes the buffer worth returning to the
            // producer.
            block.clear();
            std::lock_guard lock(mutex_);
            spare_.push_back(std::move(block));
        }
    }

    common::AtomicFileWriter file_;
    std::size_t written_ = 0;   // points written, on the writer's thread until it is joined
    std::size_t unsynced_ = 0;  // bytes written since the last wait for the disk
    // Guards the queue, the spare buffers, both flags and failure_. The file and its two counters
    // need no lock: they belong to the thread until it is joined.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<EquityPoint>> queue_;
    std::vector<std::vector<EquityPoint>> spare_;
    bool closed_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
    std::thread thread_;  // last: started once the rest is built
};

EquityCurveSpool::EquityCurveSpool(fs::path results_root) : results_root_(std::move(results_root)) {}

EquityCurveSpool::~EquityCurveSpool() = default;

void EquityCurveSpool::append(const EquityPoint& point) {
    if (finished_) throw common::IoError("la curva de capital ya está cerrada: no admite más puntos");
    // True for the first point and whenever push() had no spare buffer to give back.
    if (block_.capacity() == 0) block_.reserve(Writer::kBlockPoints);
    block_.push_back(point);
    ++points_;
    if (block_.size() >= Writer::kBlockPoints) hand_over();
}

void EquityCurveSpool::hand_over() {
    // The folder, file and thread are made with the first block handed over, so a curve shorter
    // than 4096 points stays in memory until finish().
    if (!writer_) {
        // The saves' prefix: a spool whose process died is swept with the interrupted saves.
        folder_ = std::make_unique<common::OwnedScratchDir>(results_root_, kSavingPrefix);
        writer_ = std::make_unique<Writer>(folder_->path() / EQUITY_CURVE_FILE);
    }
    writer_->push(block_);
}

void EquityCurveSpool::finish() {
    if (finished_) return;
    // Hands over the last, partly filled block. It may be empty, but the call is still needed: it
    // creates the writer when no block was full, and so an empty curve gets its file.
    hand_over();
    writer_->finish();
    finished_ = true;
}

void EquityCurveSpool::move_to(const fs::path& target) {
    finish();
    move_spooled_file(folder_.get(), EQUITY_CURVE_FILE, target, "la curva de capital");
    // The writer goes first, as its file was made inside the folder that is released next.
    writer_.reset();
    folder_.reset();
}

void prepare_run_saves() { data::detail::prepare_parquet_table_writer(); }

std::size_t sweep_interrupted_run_saves(const fs::path& results_root) {
    return common::sweep_unowned_scratch_dirs(results_root, kSavingPrefix);
}

fs::path save_run(const fs::path& results_root, const RunManifest& manifest, const TradeJournal& journal,
                  std::span<const EquityPoint> equity_curve, const Metrics& metrics,
                  const std::optional<std::vector<VisualTraceRecord>>& visual_trace,
                  const std::optional<ojson>& strategy_spec_json, VisualTraceSpool* streamed_trace,
                  EquityCurveSpool* streamed_curve) {
    // The id is checked and an existing run refused before anything is created on disk, so a
    // repeated id cannot overwrite a saved run.
    const auto target = run_folder(results_root, manifest.run_id);
    if (!target) throw InvalidArgumentError("run_id inválido: " + manifest.run_id);
    std::error_code ec;
    if (fs::exists(*target, ec)) {
        throw common::IoError("no se pudo guardar la ejecución " + manifest.run_id + ": ya existe " + target->string());
    }
    fs::create_directories(results_root, ec);
    if (ec) throw common::IoError("no se pudo crear la carpeta " + results_root.string() + ": " + ec.message());

    // Hidden while written: listing never takes a half-written folder for a run. Owned while
    // written: a save killed half way leaves it to the next start's sweep.
    const common::OwnedScratchDir staging(results_root, kSavingPrefix);
    const fs::path& staged = staging.path();
    // The spooled file is taken only if it holds as many points as the curve passed in; otherwise
    // the curve is written from the points.
    bool curve_streamed = streamed_curve != nullptr && streamed_curve->size() == equity_curve.size();
    try {
        // First, so that the later files' syncs of the folder also make this entry durable. A
        // confined worker on a kernel whose Landlock cannot move a file between folders writes
        // the curve again from its points, which hold the same.
        if (curve_streamed) {
            try {
                streamed_curve->move_to(staged / EQUITY_CURVE_FILE);
            } catch (const common::IoError&) {
                curve_streamed = false;
            }
        }
        write_json(staged / CONFIG_FILE, to_dict(manifest));
        write_json(staged / METRICS_FILE, to_dict(metrics));
        journal.to_parquet(staged / TRADES_PARQUET_FILE);
        const std::vector<ClosedTrade>& trades = journal.trades_view();
        // The same trades as the Parquet file, one at a time, so the JSON of a long run is never
        // held whole in memory. The 1 is the depth of an item inside the list.
        write_pretty_list(staged / TRADES_JSON_FILE, trades.size(), [&](std::string& out, std::size_t i) {
            common::json_text::append_pretty(out, to_dict(trades[i]), 1);
        });
        if (!curve_streamed) {
            // May run on several threads because the function touches only the buffer it is given
            // and reads its own point.
            write_pretty_list_parallel(
                staged / EQUITY_CURVE_FILE, equity_curve.size(),
                [&](std::string& out, std::size_t i) { append_equity_point(out, equity_curve[i]); });
        }
        // A trace given as a list takes precedence over the spool; with neither, the run has no
        // trace file and visual_trace_metadata() reports it as not available.
        if (visual_trace) {
            write_visual_trace(staged / VISUAL_TRACE_FILE, *visual_trace);
        } else if (streamed_trace) {
            streamed_trace->move_to(staged / VISUAL_TRACE_FILE);
        }
        if (strategy_spec_json) write_json(staged / STRATEGY_SPEC_FILE, *strategy_spec_json);
        // The last step: until now the files exist under the hidden name alone, so a failure above
        // leaves no run folder behind.
        common::publish_directory_atomic(staged, *target);
    } catch (const common::IoError&) {
        // The result of the removal is ignored so that the caller gets the error that stopped the
        // save.
        fs::remove_all(staged, ec);
        throw;
    } catch (const std::exception& e) {
        fs::remove_all(staged, ec);
        // Errors of other types become an IoError that names the run, so callers handle one type
        // for a save that fails midway.
        throw common::IoError("no se pudo guardar la ejecución " + manifest.run_id + ": " + e.what());
    }
    if (visual_trace || streamed_trace) {
        logging::get_logger("corvane_backtester.engine.results_store")
            ->info("visual_trace_persisted run_id={} records={}", manifest.run_id,
                   visual_trace ? visual_trace->size() : streamed_trace->size());
    }
    return *target;
}

// ---- Loading ----------------------------------------------------------------------------------

ojson read_run_json(const fs::path& path, RunFiles files) {
    std::error_code ec;
    // In plain mode symlink_status() does not follow a link, so the link itself counts as present
    // and is left to read_plain_file(). The other mode follows links and asks for a regular file.
    // Absence has its own error type in both, apart from unreadable content.
    if (files == RunFiles::plain) {
        if (!fs::exists(fs::symlink_status(path, ec)))
            throw RunFileNotFoundError("no existe el archivo " + path.string());
    } else if (!fs::is_regular_file(path, ec)) {
        throw RunFileNotFoundError("no existe el archivo " + path.string());
    }
    const std::string text = files == RunFiles::plain
                                 ? common::read_plain_file(path.parent_path(), path.filename().string())
                                 : common::read_file(path);
    try {
        return ojson::parse(text);
    } catch (const ojson::parse_error&) {
        throw common::IoError("el archivo " + path.string() + " no contiene JSON válido");
    }
}

ojson load_manifest(const fs::path& run_dir, RunFiles files) {
    ojson m = read_run_json(run_dir / CONFIG_FILE, files);
    if (!m.is_object())
        throw common::IoError("el archivo " + (run_dir / CONFIG_FILE).string() + " no es un objeto JSON");
    // Only absent keys are filled in, so callers can count on them; a stored null stays null. The
    // strategy's name stands in for an absent id.
    if (!m.contains("strategy_origin")) m["strategy_origin"] = "python";
    if (!m.contains("strategy_id")) m["strategy_id"] = text_or_null(m, "strategy_name");
    if (!m.contains("strategy_version")) m["strategy_version"] = nullptr;
    if (!m.contains("effective_params")) {
        const ojson params = text_or_null(m, "strategy_params");
        // An absent or null strategy_params becomes an empty object, so a filled-in
        // effective_params is never null.
        m["effective_params"] = params.is_null() ? ojson::object() : params;
    }
    if (!m.contains("strategy_revision")) m["strategy_revision"] = nullptr;
    if (!m.contains("strategy_fingerprint")) m["strategy_fingerprint"] = nullptr;
    return m;
}

ojson load_metrics(const fs::path& run_dir, RunFiles files) { return read_run_json(run_dir / METRICS_FILE, files); }
ojson load_equity_curve(const fs::path& run_dir, RunFiles files) {
    return read_run_json(run_dir / EQUITY_CURVE_FILE, files);
}
ojson load_trades(const fs::path& run_dir, RunFiles files) { return read_run_json(run_dir / TRADES_JSON_FILE, files); }

std::vector<ojson> list_runs(const fs::path& results_root) {
    std::vector<ojson> runs;
    std::error_code ec;
    if (!fs::is_directory(results_root, ec)) return runs;
    std::vector<fs::path> folders;
    // With an error code the iterator does not throw when the folder cannot be opened; the list is
    // then empty.
    for (const auto& entry : fs::directory_iterator(results_root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.front() == '.') continue;  // folders still being written
        if (entry.is_directory(ec)) folders.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting by path first gives runs with equal created_at a
    // fixed order, which the stable sort below preserves.
    std::sort(folders.begin(), folders.end());
    for (const fs::path& folder : folders) {
        if (!fs::is_regular_file(folder / CONFIG_FILE, ec)) continue;
        try {
            runs.push_back(load_manifest(folder));
        } catch (const std::exception&) {
            // A damaged or unreadable config.json is skipped.
        }
    }
    auto created = [](const ojson& m) {
        auto it = m.find("created_at");
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Newest first. ISO texts of one format sort as text in time order: "2024-03-02T..." comes
    // before "2024-03-01T...". A run without a created_at text compares as empty and goes last.
    std::stable_sort(runs.begin(), runs.end(), [&](const ojson& a, const ojson& b) { return created(a) > created(b); });
    return runs;
}

void delete_run(const fs::path& results_root, std::string_view run_id) {
    const auto folder = run_folder(results_root, run_id);
    // An invalid id or a folder that is not there is no error: there is nothing to delete.
    if (!folder) return;
    std::error_code ec;
    if (!fs::exists(*folder, ec)) return;
    fs::remove_all(*folder, ec);
    if (ec) throw common::IoError("no se pudo borrar la ejecución " + std::string(run_id) + ": " + ec.message());
}

// ---- Visual trace -----------------------------------------------------------------------------

ojson visual_trace_metadata(const fs::path& run_dir) {
    const fs::path file = run_dir / VISUAL_TRACE_FILE;
    std::error_code ec;
    ojson meta = ojson::object();
    // Without a trace file the answer is this one key, so callers must look at "available" before
    // reading the others.
    if (!fs::is_regular_file(file, ec)) {
        meta["available"] = false;
        return meta;
    }
    // An aggregate without GROUP BY yields one row even for an empty file; min and max are then
    // NULL, which become a null start and end below.
    const auto summary = trace_query(
        "SELECT count(*), epoch_ns(min(timestamp_utc)), epoch_ns(max(timestamp_utc)) FROM " + trace_source(file));
    const auto& row = summary.rows.at(0);
    meta["available"] = true;
    meta["total"] = cell_int(row[0]);
    meta["start"] = std::holds_alternative<std::monostate>(row[1]) ? ojson(nullptr)
                                                                   : ojson(common::iso_utc(from_ns(cell_int(row[1]))));
    meta["end"] = std::holds_alternative<std::monostate>(row[2]) ? ojson(nullptr)
                                                                 : ojson(common::iso_utc(from_ns(cell_int(row[2]))));
    // Stays an empty list when the run has no strategy spec; the "strategy" key is then left out
    // altogether.
    ojson indicators = ojson::array();
    const fs::path spec_file = run_dir / STRATEGY_SPEC_FILE;
    if (fs::is_regular_file(spec_file, ec)) {
        const ojson spec = read_run_json(spec_file);
        ojson strategy = ojson::object();
        // The spec is read without assuming its shape: if it is not an object, or lacks a key, the
        // value is null.
        strategy["id"] = spec.is_object() ? text_or_null(spec, "id") : ojson(nullptr);
        const ojson metadata = spec.is_object() ? text_or_null(spec, "metadata") : ojson(nullptr);
        strategy["name"] = metadata.is_object() ? text_or_null(metadata, "name") : ojson(nullptr);
        strategy["symbol"] = spec.is_object() ? text_or_null(spec, "symbol") : ojson(nullptr);
        strategy["timeframe"] = spec.is_object() ? text_or_null(spec, "timeframe") : ojson(nullptr);
        meta["strategy"] = std::move(strategy);
        const ojson entries = spec.is_object() ? text_or_null(spec, "indicators") : ojson(nullptr);
        if (entries.is_array()) {
            for (const ojson& e : entries) {
                if (!e.is_object()) continue;
                ojson item = ojson::object();
                item["id"] = text_or_null(e, "id");
                item["type"] = text_or_null(e, "type");
                const ojson method = text_or_null(e, "method");
                const ojson component = text_or_null(e, "component");
                // The first of method, component and type that has content: an empty method with
                // component "signal" gives "signal".
                item["label"] = truthy(method) ? method : (truthy(component) ? component : text_or_null(e, "type"));
                indicators.push_back(std::move(item));
            }
        }
    }
    meta["indicators"] = std::move(indicators);
    return meta;
}

ojson load_visual_trace(const fs::path& run_dir, std::optional<UtcMicros> start, std::optional<UtcMicros> end,
                        std::int64_t offset, std::int64_t limit) {
    ojson out = visual_trace_metadata(run_dir);
    // Negative values are raised to 0, since they go straight into the LIMIT and OFFSET of the
    // query.
    offset = std::max<std::int64_t>(offset, 0);
    limit = std::max<std::int64_t>(limit, 0);
    if (!out["available"].get<bool>()) {
        out["records"] = ojson::array();
        out["offset"] = offset;
        out["next_offset"] = nullptr;
        return out;
    }
    const fs::path file = run_dir / VISUAL_TRACE_FILE;
    // Files written before the last two columns existed read as an empty list and null.
    const auto described = trace_query("DESCRIBE SELECT * FROM " + trace_source(file));
    bool has_events = false;
    bool has_policy = false;
    for (const auto& r : described.rows) {
        // DESCRIBE returns one row per column of the file, with the column's name in the first
        // cell.
        const auto* name = std::get_if<std::string>(&r.at(0));
        if (!name) continue;
        has_events = has_events || *name == "broker_events_json";
        has_policy = has_policy || *name == "execution_policy_json";
    }
    // The count and the page use the same filter; next_offset depends on both speaking of the same
    // records.
    const std::string where = time_filter(start, end);
    const auto counted = trace_query("SELECT count(*) FROM " + trace_source(file) + where);
    const std::int64_t filtered_total = cell_int(counted.rows.at(0).at(0));

    std::string select = "SELECT epoch_ns(timestamp_utc), bar_index, indicators_json, rules_json, actions_json, ";
    // A NULL in place of an absent column keeps every cell at its position, so the loop below
    // reads cells 0 to 6 whatever the file holds.
    select += has_events ? "broker_events_json, " : "NULL, ";
    select += has_policy ? "execution_policy_json" : "NULL";
    // Records may share a timestamp, and SQL leaves the order of equals open. The row number
    // settles it, so consecutive pages neither repeat nor skip a record.
    select += " FROM (SELECT *, row_number() OVER () AS corvane_row FROM " + trace_source(file) + ")" + where +
              " ORDER BY timestamp_utc, corvane_row LIMIT " + std::to_string(limit) + " OFFSET " +
              std::to_string(offset);
    const auto page = trace_query(select);
    ojson records = ojson::array();
    for (const auto& r : page.rows) {
        ojson rec = ojson::object();
        rec["timestamp_utc"] = common::iso_utc(from_ns(cell_int(r.at(0))));
        rec["bar_index"] = cell_int(r.at(1));
        rec["indicators"] = cell_json_text(r.at(2), nullptr);
        rec["rules"] = cell_json_text(r.at(3), nullptr);
        rec["actions"] = cell_json_text(r.at(4), nullptr);
        // Events default to an empty list, the other parts to null, both for a NULL cell and for
        // an absent column.
        rec["broker_events"] = cell_json_text(r.at(5), ojson::array());
        rec["execution_policy"] = cell_json_text(r.at(6), nullptr);
        records.push_back(std::move(rec));
    }
    const std::int64_t count = static_cast<std::int64_t>(records.size());
    out["records"] = std::move(records);
    out["offset"] = offset;
    // With offset 100, 50 records read and 180 matching, the next page starts at 150; with 150
    // matching there is none, and the value is null.
    out["next_offset"] = offset + count < filtered_total ? ojson(offset + count) : ojson(nullptr);
    out["filtered_total"] = filtered_total;
    return out;
}

// ---- Stored trades ----------------------------------------------------------------------------

ClosedTrade closed_trade_from_persisted_dict(const ojson& d) {
    if (!d.is_object()) throw StoredTradeError("un trade guardado debe ser un objeto");
    ClosedTrade t;
    // An unknown side or close reason is told before any other fault of the trade.
    common::for_each_field(fields::kRunFolderTrade, [&](const auto& f) {
        // The two passes split the list by kind, so each field is read once. Within the second
        // pass the list's order still holds, which defaulted fields need for their fallbacks.
        if constexpr (std::decay_t<decltype(f)>::kind == fields::Kind::enumeration) read_stored_field(d, f, t);
    });
    common::for_each_field(fields::kRunFolderTrade, [&](const auto& f) {
        if constexpr (std::decay_t<decltype(f)>::kind != fields::Kind::enumeration) read_stored_field(d, f, t);
    });
    return t;
}

}  // namespace corvane::engine
