#pragma once

// Historical ticks from the Dukascopy feed: one `.bi5` file per hour of an inclusive range of
// UTC days, fetched by a pool of worker threads, cached raw under the data root, decoded and
// written to the store as ticks, as M1 bars built from them, or both. A repeated range costs
// no network for the hours already cached, and the store's merge makes it idempotent.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"

namespace corvane::data {

// The feed's base URL (host and "/datafeed") is a setting: this variable when set and not
// empty, else the public feed.
inline constexpr std::string_view DUKASCOPY_BASE_URL_ENV = "CORVANE_DUKASCOPY_BASE_URL";
inline constexpr std::string_view DEFAULT_DUKASCOPY_BASE_URL = "https://datafeed.dukascopy.com/datafeed";

// ---- Calendar days -----------------------------------------------------------------------------

// A UTC calendar day.
struct CalendarDate {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    auto operator<=>(const CalendarDate&) const = default;
};

std::int64_t days_since_epoch(CalendarDate date);
CalendarDate date_from_days(std::int64_t days);
CalendarDate utc_date_of(UtcMicros instant);
UtcMicros start_of_day(CalendarDate date);
// "YYYY-MM-DD".
std::string format_date(CalendarDate date);
// Exactly "YYYY-MM-DD" naming a real day; nullopt otherwise.
std::optional<CalendarDate> parse_date(std::string_view text);

// ---- Incremental update ------------------------------------------------------------------------

struct DateRange {
    CalendarDate start;
    CalendarDate end;
};

// The days an incremental update fetches: from the UTC day of the newest stored timestamp
// (fetched again, as it may have been partial) to the UTC day before `now`. Both ends are UTC
// days, so the range never depends on the computer's time zone. start > end means there is
// nothing new to fetch.
DateRange incremental_update_range(UtcMicros newest_timestamp, UtcMicros now = common::now_utc());

// ---- Feed addresses and the raw cache
// ------------------------------------------------------------

// DUKASCOPY_BASE_URL_ENV when set and not empty, else the default, without a trailing '/'.
// BadInputError when the value is not an http:// or https:// address.
std::string resolve_dukascopy_base_url();

// `{base}/{feed symbol}/{yyyy}/{mm}/{dd}/{hh}h_ticks.bi5`, the month counted from 00.
std::string dukascopy_hour_url(std::string_view base_url, std::string_view feed_symbol, CalendarDate day, int hour);

// `{data_root}/.cache/dukascopy`.
std::filesystem::path default_dukascopy_cache_dir(const std::filesystem::path& data_root);

// `{cache dir}/{feed symbol}/{yyyy}/{MM}/{dd}/{hh}h_ticks.bi5`, the calendar month 01-12.
std::filesystem::path dukascopy_cache_path(const std::filesystem::path& cache_dir, std::string_view feed_symbol,
                                           CalendarDate day, int hour);

// ---- Download ----------------------------------------------------------------------------------

enum class DownloadGranularity { tick, m1, both };

// "tick", "m1", "both".
std::string_view download_granularity_name(DownloadGranularity granularity);
std::optional<DownloadGranularity> parse_download_granularity(std::string_view name);

enum class HourStatus { ok, empty, not_found, error };

// "ok", "empty", "not_found", "error".
std::string_view hour_status_name(HourStatus status);

struct HourResult {
    CalendarDate day;
    int hour = 0;
    std::int64_t n_ticks = 0;
    HourStatus status = HourStatus::ok;
    std::optional<std::string> error;  // only for HourStatus::error
};

struct DownloadReport {
    std::string symbol;
    CalendarDate start;
    CalendarDate end;
    std::int64_t hours_total = 0;
    std::int64_t hours_ok = 0;
    std::int64_t hours_empty = 0;
    std::int64_t hours_not_found = 0;
    std::int64_t hours_error = 0;
    std::int64_t ticks_downloaded = 0;
    std::vector<HourResult> errors;            // in completion order
    std::optional<WriteStats> write_stats;     // tick write, when ticks were written
    std::optional<WriteStats> write_stats_m1;  // M1 write, when bars were written

    // No hour gave ticks or a closed-market answer, and at least one failed.
    bool nothing_succeeded() const;

    // The readable summary, one text per line (ranges, hour counts, ticks, rows written and
    // the first ten errors).
    std::vector<std::string> summary_lines() const;
};

// Writes summary_lines, each followed by a line end; for a command line.
void print_download_summary(const DownloadReport& report, std::ostream& out);

// A download in which no hour succeeded and at least one failed. It is a failure, not an empty
// success; the report of what happened travels with it.
class DukascopyDownloadError : public common::UpstreamError {
public:
    DukascopyDownloadError(const std::string& message, DownloadReport report)
        : UpstreamError(message), report_(std::move(report)) {}
    const DownloadReport& report() const { return report_; }

private:
    DownloadReport report_;
};

// (hours completed, hours in total, UTC day of the hour just completed), after every hour, on
// the calling thread.
using DownloadProgress = std::function<void(std::int64_t completed, std::int64_t total, CalendarDate day)>;

struct DownloadOptions {
    std::optional<std::filesystem::path> data_root;  // resolve_data_root when absent
    std::optional<std::filesystem::path> cache_dir;  // default_dukascopy_cache_dir when absent
    int max_concurrency = 8;                         // worker threads
    int retries = 3;                                 // attempts per hour = retries + 1
    // Wait before the second attempt; it doubles before each further one (0.5, 1, 2 s).
    std::chrono::milliseconds retry_delay{500};
    DownloadProgress progress;
    std::optional<std::string> dukascopy_symbol;  // feed name; the symbol itself when absent
    DownloadGranularity granularity = DownloadGranularity::tick;
};

// Downloads [start, end] (UTC days, both included) of a catalogue symbol.
//
// Before any network access: an unknown symbol fails with "Símbolo desconocido en
// config/symbols.json: {symbol}", a reversed range with "end debe ser >= start" (both
// BadInputError). Per-hour failures (404, fetch failures after the retries, bodies that do not
// decode) are counted and listed, never fatal; only a body that decodes is cached, and no
// answer for an hour that has not ended yet is cached. When no hour succeeded and at least one
// failed, DukascopyDownloadError. A failure outside the per-hour outcomes (a cache file that
// cannot be read or written) ends the download with that error and nothing is written; errors
// of the final store write fail the call.
DownloadReport download_range(std::string_view symbol, CalendarDate start, CalendarDate end,
                              const DownloadOptions& options = {});

}  // namespace corvane::data
