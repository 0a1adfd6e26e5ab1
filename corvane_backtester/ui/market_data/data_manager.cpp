/*
 * Turns the market-data store and the symbol catalogue into JSON for the front end, and runs feed
 * and bundle downloads on background threads that are polled by id. A start call checks its input
 * on the caller's thread, puts a record in the shared job table, launches the thread and returns
 * the id. The thread then reports through short locked updates of its record, and the get calls
 * render that record under the same lock. The running count rises together with the record's
 * insertion and falls as the thread's last step, which is what wait_idle watches. An update
 * derives its dates and granularities from the stored data, then takes the ordinary download path.
 */
#include "corvane_backtester/ui/market_data/data_manager.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/bundles.hpp"
#include "corvane_backtester/data/sqx_import.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;
using common::UtcMicros;

namespace {

std::shared_ptr<spdlog::logger> manager_log() { return logging::get_logger("corvane_backtester.ui.data_manager"); }

ojson optional_instant(const std::optional<UtcMicros>& t) { return t ? ojson(common::iso_utc(*t)) : ojson(nullptr); }

// An absent instant means "no bound known", so the other one wins. Plain std::min on the optionals
// would not do: an empty optional compares less than a filled one and would be picked.
std::optional<UtcMicros> earliest(std::optional<UtcMicros> a, std::optional<UtcMicros> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

std::optional<UtcMicros> latest(std::optional<UtcMicros> a, std::optional<UtcMicros> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

// The store's inventory grouped by symbol, symbols sorted, granularities in inventory order.
std::vector<std::pair<std::string, std::vector<data::SymbolInventory>>> grouped_inventory(const fs::path& data_root) {
    // Only neighbouring entries are joined, so this relies on the store listing a symbol's entries
    // next to each other; the sort below orders groups but does not merge them.
    data::MarketDataStore store(data_root);
    std::vector<std::pair<std::string, std::vector<data::SymbolInventory>>> groups;
    for (auto& entry : store.list_inventory()) {
        // The symbol is copied into the new group before the entry is moved from, so the
        // comparison with the next entry still has a valid name to look at.
        if (groups.empty() || groups.back().first != entry.symbol)
            groups.emplace_back(entry.symbol, std::vector<data::SymbolInventory>{});
        groups.back().second.push_back(std::move(entry));
    }
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return groups;
}

// Gives JSON null both for a symbol the catalogue lacks and for a key its spec lacks, so callers
// can pass the result of find unchecked. The key is tested before it is indexed.
ojson spec_field(const config::SymbolSpec* spec, const char* key) {
    if (spec == nullptr || !spec->raw().contains(key)) return nullptr;
    return spec->raw()[key];
}

// Every symbol that reaches a path passes this first.
void require_plain_symbol(const std::string& symbol) {
    if (!common::is_plain_name(symbol)) {
        throw common::BadInputError("Símbolo inválido: " + common::py_repr_str(symbol) +
                                    " (no puede estar vacío, contener '/' o '\\' ni empezar por '.')");
    }
}

// Starts as "running" and ends as "done" or "error". Once it is in the table, the job thread
// changes it through update_download and get_download reads it, both under the table's lock.
struct DownloadRecord {
    std::string download_id;
    std::string symbol;
    std::string start;
    std::string end;
    std::string granularity;
    std::string kind = "download";
    std::string status = "running";
    // A fraction from 0 to 1, not a percentage. After a failure it keeps the last value reported.
    double progress = 0.0;
    // Set as the job thread begins, before download_range is called, and not cleared when the job
    // ends.
    bool connected = false;
    std::optional<std::string> current_day;
    std::optional<std::string> error;
    std::optional<ojson> summary;

    ojson to_json() const {
        ojson out;
        out["download_id"] = download_id;
        out["symbol"] = symbol;
        out["start"] = start;
        out["end"] = end;
        out["granularity"] = granularity;
        out["kind"] = kind;
        out["status"] = status;
        out["progress"] = progress;
        out["connected"] = connected;
        // Unset optionals are written as null rather than left out, so a poller finds the same
        // keys at each stage of the job.
        out["current_day"] = current_day ? ojson(*current_day) : ojson(nullptr);
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        out["summary"] = summary ? *summary : ojson(nullptr);
        return out;
    }
};

// Unlike DownloadRecord it carries raw byte counts instead of a fraction. Both counts are 0 until
// the first progress callback.
struct BundleRecord {
    std::string download_id;
    std::string symbol;
    std::string status = "running";
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t bytes_total = 0;
    std::optional<std::string> error;
    std::optional<ojson> summary;

    ojson to_json() const {
        ojson out;
        out["download_id"] = download_id;
        out["symbol"] = symbol;
        out["status"] = status;
        out["bytes_downloaded"] = bytes_downloaded;
        out["bytes_total"] = bytes_total;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        out["summary"] = summary ? *summary : ojson(nullptr);
        return out;
    }
};

// Serves the successful path and the DukascopyDownloadError path alike, so a failed job shows its
// hour counts in the same shape as a finished one.
ojson download_summary(const data::DownloadReport& report) {
    ojson out;
    out["symbol"] = report.symbol;
    out["hours_total"] = report.hours_total;
    out["hours_ok"] = report.hours_ok;
    out["hours_empty"] = report.hours_empty;
    out["hours_not_found"] = report.hours_not_found;
    out["hours_error"] = report.hours_error;
    out["ticks_downloaded"] = report.ticks_downloaded;
    // Write statistics are optional for each granularity; one without them counts as 0 rows
    // instead of being dereferenced.
    out["rows_written"] = report.write_stats ? report.write_stats->rows_added() : 0;
    out["rows_written_m1"] = report.write_stats_m1 ? report.write_stats_m1->rows_added() : 0;
    return out;
}

}  // namespace

// Held by shared_ptr from the manager and from each job thread. The mutex guards both maps and the
// running count.
struct DataManager::Jobs {
    mutable std::mutex mutex;
    std::map<std::string, DownloadRecord> downloads;
    std::map<std::string, BundleRecord> bundles;
    // Counts jobs of both kinds. Records stay in the maps after their job ends, so the map sizes
    // cannot tell whether work is still going on.
    int running = 0;
    mutable std::condition_variable idle;

    // Applies a change to a record under the lock; a record that is gone is left alone.
    template <class Fn>
    void update_download(const std::string& id, Fn&& fn) {
        // The callback runs with the mutex held, and std::mutex is not recursive: it must stay
        // short and must not call back into the table's locking methods. Callers therefore prepare
        // summaries and error texts beforehand.
        std::lock_guard lock(mutex);
        auto it = downloads.find(id);
        if (it != downloads.end()) fn(it->second);
    }
    template <class Fn>
    void update_bundle(const std::string& id, Fn&& fn) {
        std::lock_guard lock(mutex);
        auto it = bundles.find(id);
        if (it != bundles.end()) fn(it->second);
    }
    void job_finished() {
        // The count changes under the mutex that wait_idle checks it with, so a waiter cannot miss
        // the drop to zero between its test and its sleep. Waiters recheck the count, so notifying
        // after each job is harmless.
        std::lock_guard lock(mutex);
        --running;
        idle.notify_all();
    }
};

ojson stored_symbols(const fs::path& data_root) {
    const auto groups = grouped_inventory(data_root);
    ojson out = ojson::array();
    // An empty store answers before the catalogue is loaded.
    if (groups.empty()) return out;
    const auto catalog = config::load_symbols();
    for (const auto& [symbol, entries] : groups) {
        // Null for a stored symbol that the catalogue does not list. Such a symbol still appears,
        // with its trading fields null.
        const config::SymbolSpec* spec = catalog->find(symbol);
        ojson granularities = ojson::array();
        std::optional<UtcMicros> min_ts;
        std::optional<UtcMicros> max_ts;
        for (const auto& entry : entries) {
            granularities.push_back(std::string(data::granularity_name(entry.granularity)));
            // Widens the range over the symbol's granularities: ticks from January to March and m1
            // from the previous June to February give June to March.
            min_ts = earliest(min_ts, entry.min_ts());
            max_ts = latest(max_ts, entry.max_ts());
        }
        ojson item;
        item["symbol"] = symbol;
        item["granularities"] = std::move(granularities);
        item["min_timestamp"] = optional_instant(min_ts);
        item["max_timestamp"] = optional_instant(max_ts);
        for (const char* key : {"description", "digits", "pip_size", "contract_size", "quote_currency",
                                "spread_typical_points", "commission_per_lot", "commission_currency"}) {
            item[key] = spec_field(spec, key);
        }
        // The one trading field with a fallback: a missing or null volume_unit becomes "lot",
        // while the others stay null.
        ojson unit = spec_field(spec, "volume_unit");
        item["volume_unit"] = unit.is_null() ? ojson("lot") : unit;
        for (const char* key : {"margin_per_contract", "tick_size", "tick_value"}) item[key] = spec_field(spec, key);
        out.push_back(std::move(item));
    }
    return out;
}

// The parameter has been moved from by the time the body runs, so the sweep and the log line must
// use data_root_.
DataManager::DataManager(fs::path data_root, DataManagerOptions options)
    : data_root_(std::move(data_root)), options_(std::move(options)), jobs_(std::make_shared<Jobs>()) {
    // Spill folders of imports that were killed; a running import (of any process) keeps its own.
    if (const auto swept = data::sweep_interrupted_sqx_imports(data_root_); swept > 0) {
        manager_log()->info("se borraron {} carpetas temporales de importaciones interrumpidas en {}", swept,
                            data_root_.string());
    }
}

// Does not wait for jobs. A thread still running works on to its end, and whoever lets go of the
// job table last frees it.
DataManager::~DataManager() = default;

ojson DataManager::inventory() const {
    const auto groups = grouped_inventory(data_root_);
    ojson out = ojson::array();
    if (groups.empty()) return out;
    const auto catalog = config::load_symbols();
    for (const auto& [symbol, entries] : groups) {
        const config::SymbolSpec* spec = catalog->find(symbol);
        ojson granularities = ojson::array();
        std::int64_t total_rows = 0;
        std::uintmax_t total_bytes = 0;
        std::optional<UtcMicros> min_ts;
        std::optional<UtcMicros> max_ts;
        // Sums at two levels: years into a granularity, granularities into the symbol. Tick files
        // of 10 and 4 bytes plus one m1 file of 3 give 14 and 3 per granularity and a total_bytes
        // of 17.
        for (const auto& entry : entries) {
            std::uintmax_t bytes = 0;
            ojson years = ojson::array();
            for (const auto& year : entry.years) {
                bytes += year.size_bytes;
                years.push_back(year.year);
            }
            ojson g;
            g["granularity"] = std::string(data::granularity_name(entry.granularity));
            g["rows"] = entry.total_rows();
            g["bytes"] = bytes;
            g["years"] = std::move(years);
            g["min_timestamp"] = optional_instant(entry.min_ts());
            g["max_timestamp"] = optional_instant(entry.max_ts());
            granularities.push_back(std::move(g));
            total_rows += entry.total_rows();
            total_bytes += bytes;
            min_ts = earliest(min_ts, entry.min_ts());
            max_ts = latest(max_ts, entry.max_ts());
        }
        ojson item;
        item["symbol"] = symbol;
        // A symbol outside the catalogue gets an empty string here, whereas stored_symbols reports
        // null for its description.
        item["description"] = spec != nullptr ? spec->description() : std::string();
        item["granularities"] = std::move(granularities);
        item["total_rows"] = total_rows;
        item["total_bytes"] = total_bytes;
        item["min_timestamp"] = optional_instant(min_ts);
        item["max_timestamp"] = optional_instant(max_ts);
        out.push_back(std::move(item));
    }
    return out;
}

ojson DataManager::downloadable_symbols() const {
    const auto catalog = config::load_symbols();
    std::vector<const config::SymbolSpec*> specs;
    // Sorts pointers rather than copies of the specs. They point into the catalogue, so the
    // catalog handle has to outlive the loop that reads them.
    for (const auto& spec : *catalog) specs.push_back(&spec);
    std::stable_sort(specs.begin(), specs.end(), [](auto* a, auto* b) { return a->symbol() < b->symbol(); });
    ojson out = ojson::array();
    for (const auto* spec : specs) {
        ojson item;
        item["symbol"] = spec->symbol();
        item["description"] = spec->description();
        item["asset_class"] = spec->asset_class();
        item["dukascopy_symbol"] = spec->dukascopy_symbol();
        out.push_back(std::move(item));
    }
    return out;
}

std::string DataManager::start_download(const std::string& symbol, const data::CalendarDate& start,
                                        const data::CalendarDate& end, const std::string& granularity,
                                        const std::string& kind) {
    // The checks throw on the caller's thread before a record exists, so a refused request leaves
    // no job behind and the running count untouched.
    require_plain_symbol(symbol);
    const auto catalog = config::load_symbols();
    const config::SymbolSpec* spec = catalog->find(symbol);
    if (spec == nullptr) throw config::UnknownSymbolError("Símbolo desconocido: " + symbol);
    // Equal dates pass; only an end before the start is refused.
    if (end < start) throw common::BadInputError("La fecha final es anterior a la inicial.");
    const auto parsed_granularity = data::parse_download_granularity(granularity);
    if (!parsed_granularity) throw common::BadInputError("Granularidad desconocida: " + granularity);
    // Copied into a string of its own because the thread does not hold the catalogue that spec
    // points into.
    const std::string feed_symbol = spec->dukascopy_symbol();

    const std::string id = common::random_hex12();
    DownloadRecord record;
    record.download_id = id;
    record.symbol = symbol;
    record.start = data::format_date(start);
    record.end = data::format_date(end);
    record.granularity = granularity;
    record.kind = kind;
    {
        // The record must be in the table before the thread starts: update_download ignores
        // unknown ids, and the caller may poll as soon as it has the id. Raising the count under
        // the same lock keeps wait_idle from seeing zero with a job about to start. The block ends
        // here so that the lock is released before the launch.
        std::lock_guard lock(jobs_->mutex);
        jobs_->downloads.emplace(id, std::move(record));
        ++jobs_->running;
    }

    // The thread gets copies of the shared table and the path instead of this, because the manager
    // may be destroyed while the job runs.
    auto jobs = jobs_;
    const fs::path data_root = data_root_;
    const data::DownloadGranularity g = *parsed_granularity;
    logging::start_daemon_thread("descarga-" + id, [jobs, data_root, id, symbol, start, end, g, feed_symbol] {
        try {
            jobs->update_download(id, [](DownloadRecord& r) { r.connected = true; });
            data::DownloadOptions options;
            options.data_root = data_root;
            options.dukascopy_symbol = feed_symbol;
            options.granularity = g;
            // Capturing by reference is enough here: jobs and id belong to the thread's closure,
            // which outlives the download_range call that uses these options.
            options.progress = [&jobs, &id](std::int64_t completed, std::int64_t total, data::CalendarDate day) {
                jobs->update_download(id, [&](DownloadRecord& r) {
                    // The guard avoids 0/0, which would put a NaN in the record. With 6 of 24
                    // completed, progress becomes 0.25.
                    if (total > 0) r.progress = static_cast<double>(completed) / static_cast<double>(total);
                    r.current_day = data::format_date(day);
                });
            };
            data::DownloadReport report = data::download_range(symbol, start, end, options);
            ojson summary = download_summary(report);
            // Status, progress and summary change under one lock, so a poller never sees "done"
            // without its summary. Progress is forced to 1.0 because the callback may not have
            // reported a final step.
            jobs->update_download(id, [&](DownloadRecord& r) {
                r.status = "done";
                r.progress = 1.0;
                r.summary = std::move(summary);
            });
        } catch (const data::DukascopyDownloadError& failure) {
            // Nothing could be fetched: a failure the trader must see, with the counts kept.
            manager_log()->warn("descarga {}: {}", id, failure.what());
            ojson summary = download_summary(failure.report());
            const std::string text = failure.what();
            // Error and counts are stored together. Progress and current_day are left alone and
            // show how far the job got.
            jobs->update_download(id, [&](DownloadRecord& r) {
                r.status = "error";
                r.error = text;
                r.summary = std::move(summary);
            });
        } catch (...) {
            const auto error = std::current_exception();
            logging::log_exception(*manager_log(), spdlog::level::err, "descarga " + id + ": fallo en segundo plano",
                                   error);
            // Unexpected failures have no report to summarise, so the summary stays null and only
            // the text reaches the poller.
            const std::string text = logging::exception_text(error);
            jobs->update_download(id, [&](DownloadRecord& r) {
                r.status = "error";
                r.error = text;
            });
        }
        // Runs after success and after either handler, and only once the record has its final
        // status. When wait_idle returns, get_download therefore already shows "done" or "error"
        // for this job.
        jobs->job_finished();
    });
    return id;
}

std::string DataManager::start_update(const std::string& symbol) {
    require_plain_symbol(symbol);
    data::MarketDataStore store(data_root_);
    std::vector<data::SymbolInventory> entries;
    for (auto& entry : store.list_inventory()) {
        if (entry.symbol == symbol) entries.push_back(std::move(entry));
    }
    if (entries.empty()) {
        throw common::BadInputError(symbol + " no tiene datos descargados todavía — usa una descarga normal primero.");
    }
    std::optional<UtcMicros> newest;
    bool has_tick = false;
    bool has_m1 = false;
    for (const auto& entry : entries) {
        newest = latest(newest, entry.max_ts());
        (entry.granularity == data::Granularity::tick ? has_tick : has_m1) = true;
    }
    // Entries may exist without a timestamp, and without a newest row there is no date to continue
    // from.
    if (!newest) throw common::BadInputError(symbol + " no tiene un rango de fechas detectable.");
    const UtcMicros now = options_.now ? options_.now() : common::now_utc();
    const data::DateRange range = data::incremental_update_range(*newest, now);
    // The range ends yesterday, so a newest row from today gives an end before the start and is
    // refused as up to date. With a newest row on 7 May and today 10 May, it runs from 7 to 9 May.
    if (range.end < range.start) {
        throw common::BadInputError(symbol + " ya está actualizado — no hay datos nuevos que descargar.");
    }
    // At least one entry exists by now, so without ticks the stored data must be m1.
    const std::string granularity = has_tick && has_m1 ? "both" : (has_tick ? "tick" : "m1");
    // The normal checks apply again, so a symbol with stored data but no catalogue entry is still
    // refused with UnknownSymbolError. The kind "update" is what tells this record from a plain
    // download.
    return start_download(symbol, range.start, range.end, granularity, "update");
}

ojson DataManager::get_download(const std::string& download_id) const {
    // The lock covers both the lookup and the conversion, so the map returned is a consistent
    // snapshot. Bundle jobs live in another table, and their ids are not found here.
    std::lock_guard lock(jobs_->mutex);
    auto it = jobs_->downloads.find(download_id);
    if (it == jobs_->downloads.end()) throw DownloadNotFoundError("descarga desconocida: " + download_id);
    return it->second.to_json();
}

ojson DataManager::bundles_manifest() const {
    ojson out = ojson::array();
    std::vector<data::BundleManifestEntry> entries;
    // Only BundleError is turned into an empty list; other exceptions reach the caller.
    try {
        entries = data::fetch_manifest(options_.bundles_base_url);
    } catch (const data::BundleError& error) {
        manager_log()->warn("manifiesto de paquetes de datos no disponible: {}", error.what());
        return out;
    }
    for (const auto& entry : entries) {
        ojson item;
        item["symbol"] = entry.symbol;
        item["description"] = entry.description;
        item["size_bytes"] = entry.size_bytes;
        item["rows"] = entry.rows;
        item["min_timestamp"] = entry.min_timestamp ? ojson(*entry.min_timestamp) : ojson(nullptr);
        item["max_timestamp"] = entry.max_timestamp ? ojson(*entry.max_timestamp) : ojson(nullptr);
        out.push_back(std::move(item));
    }
    return out;
}

std::string DataManager::start_bundle_download(const std::string& symbol) {
    require_plain_symbol(symbol);
    // The manifest is fetched here only for a symbol the catalogue lacks, and that fetch happens
    // on the caller's thread before an id exists.
    if (!config::load_symbols()->contains(symbol)) {
        // Learn the instrument from the manifest when it carries a spec; never invent one.
        std::optional<ojson> spec;
        try {
            for (const auto& entry : data::fetch_manifest(options_.bundles_base_url)) {
                // An entry without a spec is passed over; if several entries match with one, the
                // last wins.
                if (entry.symbol == symbol && entry.symbol_spec) spec = entry.symbol_spec;
            }
        } catch (const data::BundleError&) {
            // A manifest that cannot be had is treated like one without a spec, so the caller ends
            // up with UnknownSymbolError rather than BundleError.
            spec.reset();
        }
        if (spec) {
            try {
                config::learn_symbol(symbol, *spec);
                // Comes after learn_symbol so that the catalogue check below can find the new
                // entry.
                config::invalidate();
            } catch (...) {
                // A failed save is logged and not rethrown; the check below decides whether the
                // symbol can be used.
                logging::log_exception(*manager_log(), spdlog::level::err,
                                       "no se pudo persistir la spec aprendida de " + symbol, std::current_exception());
            }
        }
        if (!config::load_symbols()->contains(symbol))
            throw config::UnknownSymbolError("Símbolo desconocido: " + symbol);
    }

    const std::string id = common::random_hex12();
    BundleRecord record;
    record.download_id = id;
    record.symbol = symbol;
    {
        // Same order as in start_download: the record and the count go in first, then the lock is
        // released and the thread starts.
        std::lock_guard lock(jobs_->mutex);
        jobs_->bundles.emplace(id, std::move(record));
        ++jobs_->running;
    }
    auto jobs = jobs_;
    const fs::path data_root = data_root_;
    const std::optional<std::string> base_url = options_.bundles_base_url;
    logging::start_daemon_thread("paquete-" + id, [jobs, data_root, id, symbol, base_url] {
        try {
            data::BundleDownloadOptions options;
            options.base_url = base_url;
            options.progress = [&jobs, &id](std::uint64_t done, std::uint64_t total) {
                // Both counts are set in one locked update, so a poller never reads a byte count
                // paired with the total of another callback.
                jobs->update_bundle(id, [&](BundleRecord& r) {
                    r.bytes_downloaded = done;
                    r.bytes_total = total;
                });
            };
            const data::WriteStats stats = data::download_bundle(symbol, data_root, options);
            ojson summary;
            summary["symbol"] = symbol;
            summary["rows_added"] = stats.rows_added();
            summary["rows_deduplicated"] = stats.rows_deduplicated();
            // Leaves the byte counts at their last reported values; completion is told by the
            // status, not by comparing the two.
            jobs->update_bundle(id, [&](BundleRecord& r) {
                r.status = "done";
                r.summary = std::move(summary);
            });
        } catch (...) {
            const auto error = std::current_exception();
            logging::log_exception(*manager_log(), spdlog::level::err,
                                   "descarga de paquete " + id + ": fallo en segundo plano", error);
            const std::string text = logging::exception_text(error);
            jobs->update_bundle(id, [&](BundleRecord& r) {
                r.status = "error";
                r.error = text;
            });
        }
        jobs->job_finished();
    });
    return id;
}

ojson DataManager::get_bundle_download(const std::string& download_id) const {
    std::lock_guard lock(jobs_->mutex);
    auto it = jobs_->bundles.find(download_id);
    if (it == jobs_->bundles.end()) throw DownloadNotFoundError("descarga de paquete desconocida: " + download_id);
    return it->second.to_json();
}

ojson DataManager::delete_data(const std::string& symbol, const std::optional<std::string>& granularity) {
    require_plain_symbol(symbol);
    std::optional<data::Granularity> g;
    if (granularity) {
        // An empty g means both granularities to the store. Text that fails to parse must
        // therefore be refused here, or a typo such as "m5" would delete everything stored for the
        // symbol.
        g = data::parse_granularity(*granularity);
        if (!g) throw common::BadInputError("Granularidad desconocida: " + common::py_repr_str(*granularity));
    }
    data::MarketDataStore store(data_root_);
    const data::DeletionSummary summary = store.delete_symbol_data(symbol, g);
    ojson out;
    out["symbol"] = summary.symbol;
    out["files_removed"] = summary.files_removed;
    out["bytes_removed"] = summary.bytes_removed;
    out["removed"] = summary.removed;
    return out;
}

void DataManager::wait_idle() const {
    std::unique_lock lock(jobs_->mutex);
    // Returns at once when nothing is running. While it sleeps, wait releases the mutex, which the
    // jobs need to update their records and finish. A job started meanwhile raises the count and
    // prolongs the wait.
    jobs_->idle.wait(lock, [this] { return jobs_->running == 0; });
}

}  // namespace corvane::ui
