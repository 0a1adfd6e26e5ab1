/*
 * Turns a range of UTC days into one task per hour, gets each hour's compressed body from a disk
 * cache or over HTTP, decodes it and hands the combined ticks to the store. `download_range`
 * validates its input, builds the task list, starts the workers and then consumes one `Completion`
 * per task on the calling thread. Workers meet that thread only through `SharedRun`: an atomic
 * index deals out tasks, and separate mutexes guard the rows, the finished queue and the stop
 * flag. The rows are read without a lock only after the workers have been joined. The remaining
 * functions convert dates, build addresses and cache paths, and format the report.
 */
#include "corvane_backtester/data/dukascopy.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <ostream>
#include <thread>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/dukascopy_bi5.hpp"
#include "corvane_backtester/data/dukascopy_fetch.hpp"
#include "corvane_backtester/data/resample.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::data {

namespace fs = std::filesystem;
using dukascopy_detail::FeedHttpClient;

namespace {

constexpr int kHoursPerDay = 24;
// Limits only the printed summary; `DownloadReport::errors` keeps every failed hour.
constexpr std::size_t kSummaryErrorLines = 10;

std::shared_ptr<spdlog::logger> download_log() {
    // A function-local static is initialised once even when several workers arrive together, so
    // the lookup by name is not repeated for each message.
    static const auto log = logging::get_logger("corvane_backtester.data.dukascopy");
    return log;
}

// The width is a minimum: 7 gives "07" and 123 gives "123". The longest int, "-2147483648", takes
// 11 characters plus the terminator, which is exactly the buffer.
std::string two_digits(int value) {
    char text[12];  // room for any int, so nothing is ever cut
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

std::string four_digits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d", value);
    return text;
}

// The feed symbol is one path segment of the address.
std::string percent_encode_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // `char` may be signed, and a byte above 0x7F would then give a negative index into
        // `kHex`. As an unsigned value, 0xC3 splits into 12 and 3 and becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && common::to_lower_ascii(text.substr(0, prefix.size())) == prefix;
}

// Reads a cached body into a buffer that keeps its capacity from one hour to the next.
void read_cache_file(const fs::path& file, std::string& out) {
    out.clear();
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        throw common::IoError("no se pudo leer el archivo de caché " + file.string() + ": " + std::strerror(errno));
    }
    char chunk[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    // `fread` returns 0 both at the end of the file and on an error, so only `ferror` tells a
    // complete body from a cut one. It has to be asked before `fclose` ends the stream's life.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw common::IoError("no se pudo leer el archivo de caché " + file.string());
}

// One hour to obtain. `start` is the UTC instant at which the hour begins; it is passed to the
// record decoder and also decides whether the hour has ended and may be cached.
struct HourTask {
    CalendarDate day;
    int hour = 0;
    UtcMicros start = 0;
};

// What a worker hands back. When `fatal` is set the calling thread rethrows it and does not look
// at `result`; an ordinary failure of one hour travels inside `result` with `fatal` null.
struct Completion {
    HourResult result;
    std::exception_ptr fatal;
};

// What the workers share: the next hour to take, the decoded rows, the finished hours and the
// stop signal. Counting, progress and the writes stay on the calling thread.
struct SharedRun {
    // Points at the vector owned by `download_range`, which is complete before the first worker
    // starts and is not changed afterwards, so workers read it without a lock.
    const std::vector<HourTask>* tasks = nullptr;
    // `fetch_add` gives each index to a single worker. The value runs past the end of the list,
    // since every worker that finds no work left still adds one.
    std::atomic<std::size_t> next{0};

    // Guards `rows` while workers are alive. Hours are appended in the order they finish, so the
    // rows as a whole need not be in time order.
    std::mutex rows_mutex;
    TickColumns rows;

    std::mutex done_mutex;
    std::condition_variable done_cv;
    std::deque<Completion> done;

    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop = false;

    bool stopping() {
        const std::lock_guard<std::mutex> lock(stop_mutex);
        return stop;
    }
    void request_stop() {
        {
            // The flag changes under the mutex that `wait` uses; otherwise a worker could test it,
            // miss the notification and sleep out its whole delay. All waiters are notified
            // because several may be between attempts.
            const std::lock_guard<std::mutex> lock(stop_mutex);
            stop = true;
        }
        stop_cv.notify_all();
    }
    // Sleeps for the delay unless a stop comes first; answers false on a stop.
    bool wait(std::chrono::milliseconds delay) {
        std::unique_lock<std::mutex> lock(stop_mutex);
        // `wait_for` with a predicate returns the predicate's last value: true if a stop came,
        // false if the delay ran out. Hence the negation. The predicate also absorbs spurious
        // wake-ups.
        return !stop_cv.wait_for(lock, delay, [this] { return stop; });
    }
    void finish(Completion completion) {
        {
            const std::lock_guard<std::mutex> lock(done_mutex);
            done.push_back(std::move(completion));
        }
        // One notification is enough because only the calling thread takes from the queue.
        done_cv.notify_one();
    }
    // Blocks without a time limit, so each `take` in `download_range` relies on a worker calling
    // `finish` for every index it took, including when the hour throws.
    Completion take() {
        std::unique_lock<std::mutex> lock(done_mutex);
        done_cv.wait(lock, [this] { return !done.empty(); });
        Completion c = std::move(done.front());
        done.pop_front();
        return c;
    }
};

// Filled in by `download_range` before any thread starts and then shared by const reference, which
// is why it has no mutex. `attempts` counts the first try as well, so it is retries + 1.
struct RunSettings {
    std::string base_url;
    std::string feed_symbol;
    fs::path cache_dir;
    int digits = 0;
    int attempts = 1;
    std::chrono::milliseconds retry_delay{500};
};

enum class FetchOutcome { body, not_found, failed };

// Up to `attempts` GETs. A 404 ends at once (the hour is not published, which is not
// transient); any other answer outside 2xx and any transport failure is a failed attempt,
// followed by a wait that doubles each time.
FetchOutcome fetch_hour(FeedHttpClient::Connection& connection, const std::string& url, const RunSettings& settings,
                        SharedRun& run, std::string& body) {
    std::string transport_error;
    for (int attempt = 0; attempt < settings.attempts; ++attempt) {
        // An empty `status` is treated as a transport failure, with the cause in
        // `transport_error`; a value is the HTTP status of an answer that did arrive.
        const std::optional<long> status = connection.get(url, body, transport_error);
        if (status && *status == 404) return FetchOutcome::not_found;
        if (status && *status >= 200 && *status < 300) return FetchOutcome::body;
        const std::string cause = status ? "HTTP " + std::to_string(*status) : transport_error;
        download_log()->warn("intento {} de {} fallido para {}: {}", attempt + 1, settings.attempts, url, cause);
        // With 4 attempts and a 500 ms delay the waits are 500, 1000 and 2000 ms, and none follows
        // the last attempt. The exponent stops at 20 so that the shift stays within an int however
        // many retries are configured. A stop during the wait ends the loop and the hour counts as
        // failed.
        if (attempt + 1 < settings.attempts && !run.wait(settings.retry_delay * (1 << std::min(attempt, 20)))) {
            break;
        }
    }
    return FetchOutcome::failed;
}

// Tries the cache first and the network second. Expected failures come back as a status in the
// result; anything thrown from here is passed on by `worker_loop` as fatal and ends the whole
// download. `body` belongs to the worker and is reused from hour to hour.
HourResult process_hour(const HourTask& task, const RunSettings& settings, SharedRun& run,
                        FeedHttpClient::Connection& connection, Bi5Decoder& decoder, std::string& body) {
    HourResult result;
    result.day = task.day;
    result.hour = task.hour;

    auto accept = [&](std::span<const std::uint8_t> raw) {
        // A body that decodes to no bytes is a valid answer, reported as a closed market. It is
        // counted apart from a 404 and, unlike one, counts as success in `nothing_succeeded`.
        if (raw.empty()) {
            result.status = HourStatus::empty;
            return;
        }
        std::size_t n = 0;
        {
            // The lock covers the whole append, so the rows of one hour stay together and the
            // columns grow in step. Decompression has already happened outside it and can run in
            // parallel.
            const std::lock_guard<std::mutex> lock(run.rows_mutex);
            n = append_bi5_records(raw, task.start, settings.digits, run.rows);
        }
        result.status = HourStatus::ok;
        result.n_ticks = static_cast<std::int64_t>(n);
    };

    const fs::path cache_file = dukascopy_cache_path(settings.cache_dir, settings.feed_symbol, task.day, task.hour);
    std::error_code ec;
    // With an `error_code`, a missing file is simply false and leaves `ec` clear. `ec` is set when
    // the path could not be examined, and that is raised instead of being taken for a cache miss.
    const bool cached = fs::exists(cache_file, ec);
    if (ec) {
        throw common::IoError("no se pudo consultar la caché " + cache_file.string() + ": " + ec.message());
    }
    if (cached) {
        read_cache_file(cache_file, body);
        try {
            accept(decoder.decompress(body));
            return result;
        } catch (const Bi5Error& e) {
            // Only bodies that decode are cached, so this file was damaged on disk: fetch the
            // hour again rather than keep a permanent hole.
            download_log()->warn("archivo de caché dañado {}, se descarga de nuevo: {}", cache_file.string(), e.what());
        }
    }

    const std::string url = dukascopy_hour_url(settings.base_url, settings.feed_symbol, task.day, task.hour);
    switch (fetch_hour(connection, url, settings, run, body)) {
        case FetchOutcome::not_found:
            // Nothing is cached for a 404, so a later run asks for the hour again in case it has
            // been published since.
            result.status = HourStatus::not_found;
            return result;
        case FetchOutcome::failed:
            result.status = HourStatus::error;
            result.error = "Fallo al descargar " + url + " tras " + std::to_string(settings.attempts) + " intentos";
            return result;
        case FetchOutcome::body:
            break;
    }

    std::span<const std::uint8_t> raw;
    try {
        raw = decoder.decompress(body);
    } catch (const Bi5Error& e) {
        // Not cached: a later run asks again instead of keeping the damaged answer for good.
        result.status = HourStatus::error;
        result.error = e.what();
        return result;
    }
    // An hour that has not ended yet may still receive ticks; caching its answer now would
    // freeze it as it is.
    if (task.start + common::kMicrosPerHour <= common::now_utc()) {
        common::write_file_atomic(cache_file, body);
    }
    accept(raw);
    return result;
}

// Each worker owns one connection, one decoder and one buffer, and reuses them for all its hours.
// Every index it takes produces exactly one `Completion`, whatever happens, because the calling
// thread counts them and would otherwise wait forever.
void worker_loop(const RunSettings& settings, SharedRun& run, FeedHttpClient& client) {
    try {
        FeedHttpClient::Connection connection(client);
        Bi5Decoder decoder;
        std::string body;
        const auto& tasks = *run.tasks;
        // The stop flag is tested before an index is taken, so a stop does not leave a taken hour
        // without its completion.
        while (!run.stopping()) {
            const std::size_t i = run.next.fetch_add(1);
            if (i >= tasks.size()) return;
            Completion completion;
            try {
                completion.result = process_hour(tasks[i], settings, run, connection, decoder, body);
            } catch (...) {
                completion.result.day = tasks[i].day;
                completion.result.hour = tasks[i].hour;
                completion.fatal = std::current_exception();
            }
            // Read before the move below, which takes the exception pointer out of `completion`.
            const bool fatal = static_cast<bool>(completion.fatal);
            run.finish(std::move(completion));
            if (fatal) return;
        }
    } catch (...) {
        // The connection or decoder could not be built: the whole download fails with it.
        Completion completion;
        completion.fatal = std::current_exception();
        run.finish(std::move(completion));
    }
}

// Stops and joins the workers however the calling thread leaves.
class WorkerPool {
public:
    explicit WorkerPool(SharedRun& run) : run_(run) {}
    // Runs on an exception as well as on normal exit, so no thread outlives the `SharedRun`,
    // settings and client it refers to. Those objects must therefore be declared before the pool.
    ~WorkerPool() { stop_and_join(); }
    void add(std::thread thread) { threads_.push_back(std::move(thread)); }
    // Waits without asking for a stop. The `joinable` test lets the destructor call this again
    // after an explicit join, since joining a thread twice throws.
    void join() {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    void stop_and_join() {
        // The stop must come before the join: it wakes workers sleeping between attempts and keeps
        // the others from taking another hour. The flag is looked at only between hours and in
        // those waits, so work already under way is finished first.
        run_.request_stop();
        join();
    }

private:
    SharedRun& run_;
    std::vector<std::thread> threads_;
};

}  // namespace

// ---- Calendar days -----------------------------------------------------------------------------

std::int64_t days_since_epoch(CalendarDate date) {
    // The casts to unsigned assume a month and day that are not negative. `parse_date` and
    // `download_range` check the ranges before they call this.
    return common::days_from_civil(date.year, static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
}

CalendarDate date_from_days(std::int64_t days) {
    const common::CivilDateTime c = common::to_civil(days * common::kMicrosPerDay);
    return CalendarDate{c.year, c.month, c.day};
}

CalendarDate utc_date_of(UtcMicros instant) {
    // Floor division keeps instants before 1970 on the right day: -1 microsecond gives day -1,
    // 1969-12-31, where plain truncation would give day 0.
    return date_from_days(common::floor_div(instant, common::kMicrosPerDay));
}

UtcMicros start_of_day(CalendarDate date) { return days_since_epoch(date) * common::kMicrosPerDay; }

std::string format_date(CalendarDate date) {
    return four_digits(date.year) + "-" + two_digits(date.month) + "-" + two_digits(date.day);
}

std::optional<CalendarDate> parse_date(std::string_view text) {
    // The fixed length keeps all later indexing in bounds, and the two dashes fix where the fields
    // start: 0, 5 and 8.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto number = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            // Only the digits 0 to 9 pass, so signs and spaces are refused: "2024-+1-05" gives
            // nullopt.
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto y = number(0, 4);
    const auto m = number(5, 2);
    const auto d = number(8, 2);
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    const CalendarDate date{*y, *m, *d};
    // 31 February and the like come back as another day.
    if (date_from_days(days_since_epoch(date)) != date) return std::nullopt;
    return date;
}

DateRange incremental_update_range(UtcMicros newest_timestamp, UtcMicros now) {
    // With the newest tick on 2024-03-05 and `now` on 2024-03-08 the range is 03-05 to 03-07. If
    // the newest tick is from 03-08 itself, it is 03-08 to 03-07; callers must test for that, as
    // `download_range` rejects a reversed range.
    return DateRange{utc_date_of(newest_timestamp), date_from_days(days_since_epoch(utc_date_of(now)) - 1)};
}

// ---- Feed addresses and the raw cache
// ------------------------------------------------------------

std::string resolve_dukascopy_base_url() {
    std::string url(DEFAULT_DUKASCOPY_BASE_URL);
    if (const char* value = std::getenv(std::string(DUKASCOPY_BASE_URL_ENV).c_str());
        value != nullptr && *value != '\0') {
        url = common::strip(value);
    }
    // The scheme may be in any case. The trailing slashes are removed further down because
    // `dukascopy_hour_url` adds its own separator after the base.
    if (!starts_with_ci(url, "http://") && !starts_with_ci(url, "https://")) {
        throw common::BadInputError(std::string(DUKASCOPY_BASE_URL_ENV) +
                                    " debe ser una dirección http:// o https://: " + common::py_repr_str(url));
    }
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string dukascopy_hour_url(std::string_view base_url, std::string_view feed_symbol, CalendarDate day, int hour) {
    std::string url(base_url);
    url += '/';
    url += percent_encode_segment(feed_symbol);
    // Months count from zero here: 15 January 2024 at 09h gives "/2024/00/15/09h_ticks.bi5". The
    // day and the hour are used as they are.
    url += '/' + four_digits(day.year) + '/' + two_digits(day.month - 1) + '/' + two_digits(day.day) + '/' +
           two_digits(hour) + "h_ticks.bi5";
    return url;
}

fs::path default_dukascopy_cache_dir(const fs::path& data_root) { return data_root / ".cache" / "dukascopy"; }

fs::path dukascopy_cache_path(const fs::path& cache_dir, std::string_view feed_symbol, CalendarDate day, int hour) {
    // Uses the calendar month, so the file fetched from ".../2024/00/15/" is stored under
    // "2024/01/15". The symbol is not encoded as it is in the address; `download_range` checks it
    // with `is_plain_name` before it becomes a directory name.
    return cache_dir / std::string(feed_symbol) / four_digits(day.year) / two_digits(day.month) / two_digits(day.day) /
           (two_digits(hour) + "h_ticks.bi5");
}

// ---- Report ------------------------------------------------------------------------------------

std::string_view download_granularity_name(DownloadGranularity granularity) {
    switch (granularity) {
        case DownloadGranularity::tick:
            return "tick";
        case DownloadGranularity::m1:
            return "m1";
        case DownloadGranularity::both:
            return "both";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "tick";
}

// The match is exact and case-sensitive: "M1" gives nullopt, and the caller decides what to do
// about it.
std::optional<DownloadGranularity> parse_download_granularity(std::string_view name) {
    if (name == "tick") return DownloadGranularity::tick;
    if (name == "m1") return DownloadGranularity::m1;
    if (name == "both") return DownloadGranularity::both;
    return std::nullopt;
}

std::string_view hour_status_name(HourStatus status) {
    switch (status) {
        case HourStatus::ok:
            return "ok";
        case HourStatus::empty:
            return "empty";
        case HourStatus::not_found:
            return "not_found";
        case HourStatus::error:
            return "error";
    }
    return "error";
}

// Hours that were not published count neither way. 20 of them with 4 errors is a failure; 24 of
// them with no error is not; one empty hour with 23 errors is not. A true answer also means
// `errors` has an entry, because `download_range` adds to both together.
bool DownloadReport::nothing_succeeded() const { return hours_ok == 0 && hours_empty == 0 && hours_error > 0; }

std::vector<std::string> DownloadReport::summary_lines() const {
    std::vector<std::string> lines;
    lines.push_back("Símbolo: " + symbol + "  Rango: " + format_date(start) + " .. " + format_date(end));
    lines.push_back("Horas: " + std::to_string(hours_total) + " total, " + std::to_string(hours_ok) + " con datos, " +
                    std::to_string(hours_empty) + " vacías (mercado cerrado), " + std::to_string(hours_not_found) +
                    " no publicadas, " + std::to_string(hours_error) + " con error");
    lines.push_back("Ticks descargados: " + std::to_string(ticks_downloaded));
    // Each line of write counts appears only if that write took place, so a run without ticks
    // shows neither.
    if (write_stats) {
        lines.push_back("Filas nuevas escritas (tick): " + std::to_string(write_stats->rows_added()) +
                        "  deduplicadas: " + std::to_string(write_stats->rows_deduplicated()));
    }
    if (write_stats_m1) {
        lines.push_back("Filas nuevas escritas (m1): " + std::to_string(write_stats_m1->rows_added()) +
                        "  deduplicadas: " + std::to_string(write_stats_m1->rows_deduplicated()));
    }
    for (std::size_t i = 0; i < errors.size() && i < kSummaryErrorLines; ++i) {
        const HourResult& e = errors[i];
        lines.push_back("  ERROR " + format_date(e.day) + " " + two_digits(e.hour) + "h: " + e.error.value_or(""));
    }
    return lines;
}

void print_download_summary(const DownloadReport& report, std::ostream& out) {
    for (const std::string& line : report.summary_lines()) out << line << '\n';
}

// ---- Download ----------------------------------------------------------------------------------

DownloadReport download_range(std::string_view symbol, CalendarDate start, CalendarDate end,
                              const DownloadOptions& options) {
    const auto catalog = config::load_symbols();
    const config::SymbolSpec* spec = catalog->find(symbol);
    if (spec == nullptr) {
        throw config::UnknownSymbolError("Símbolo desconocido en config/symbols.json: " + std::string(symbol));
    }
    RunSettings settings;
    settings.digits = spec->digits();

    if (options.max_concurrency < 1) {
        throw common::BadInputError("max_concurrency debe ser >= 1");
    }
    if (options.retries < 0) throw common::BadInputError("retries debe ser >= 0");
    validate_symbol(symbol);
    // The feed may know the instrument by another name. That name is used for the address and the
    // cache, while the catalogue lookup, the report and the store keep `symbol`.
    settings.feed_symbol = options.dukascopy_symbol.value_or(std::string(symbol));
    if (!common::is_plain_name(settings.feed_symbol)) {
        throw common::BadInputError("Nombre del símbolo en el feed no válido: " +
                                    common::py_repr_str(settings.feed_symbol));
    }
    settings.base_url = resolve_dukascopy_base_url();
    settings.attempts = options.retries + 1;
    settings.retry_delay = options.retry_delay;

    const fs::path data_root = resolve_data_root(options.data_root);
    settings.cache_dir = options.cache_dir.value_or(default_dukascopy_cache_dir(data_root));

    for (const CalendarDate& date : {start, end}) {
        // `CalendarDate` is a plain struct that can hold any numbers. The range tests come first
        // because `days_since_epoch` casts to unsigned; the round trip then catches days such as
        // 30 February.
        if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31 ||
            date_from_days(days_since_epoch(date)) != date) {
            throw common::BadInputError("Fecha no válida: " + format_date(date));
        }
    }
    if (end < start) throw common::BadInputError("end debe ser >= start");
    std::vector<HourTask> tasks;
    const std::int64_t first_day = days_since_epoch(start);
    const std::int64_t last_day = days_since_epoch(end);
    // Both ends are included: 1 to 3 March is 3 days and 72 tasks. The order check above keeps
    // this count positive before it is cast to an unsigned size.
    tasks.reserve(static_cast<std::size_t>(last_day - first_day + 1) * kHoursPerDay);
    for (std::int64_t d = first_day; d <= last_day; ++d) {
        const CalendarDate day = date_from_days(d);
        for (int h = 0; h < kHoursPerDay; ++h) {
            tasks.push_back(HourTask{day, h, d * common::kMicrosPerDay + h * common::kMicrosPerHour});
        }
    }

    DownloadReport report;
    report.symbol = std::string(symbol);
    report.start = start;
    report.end = end;
    report.hours_total = static_cast<std::int64_t>(tasks.size());
    download_log()->info("descarga de {} ({}) {} .. {}: {} horas", report.symbol, settings.feed_symbol,
                         format_date(start), format_date(end), report.hours_total);

    SharedRun run;
    run.tasks = &tasks;
    {
        FeedHttpClient client;
        // Declared after `run` and `client`, so it is destroyed first and the workers are joined
        // while both still exist.
        WorkerPool pool(run);
        // More threads than hours would have nothing to do: one day with a concurrency of 50
        // starts 24.
        const auto workers = std::min<std::size_t>(static_cast<std::size_t>(options.max_concurrency), tasks.size());
        for (std::size_t i = 0; i < workers; ++i) {
            pool.add(logging::start_guarded_thread("dukascopy-" + std::to_string(i + 1),
                                                   [&settings, &run, &client] { worker_loop(settings, run, client); }));
        }

        // Takes as many completions as there are tasks. The report is updated only on this thread
        // and needs no lock.
        for (std::int64_t completed = 1; completed <= report.hours_total; ++completed) {
            Completion c = run.take();
            if (c.fatal) std::rethrow_exception(c.fatal);  // the pool stops and joins first
            // An exception thrown by the callback leaves through the pool's destructor, so it ends
            // the download with the workers stopped and joined, and before anything is written to
            // the store.
            if (options.progress) options.progress(completed, report.hours_total, c.result.day);
            switch (c.result.status) {
                case HourStatus::ok:
                    ++report.hours_ok;
                    report.ticks_downloaded += c.result.n_ticks;
                    break;
                case HourStatus::empty:
                    ++report.hours_empty;
                    break;
                case HourStatus::not_found:
                    ++report.hours_not_found;
                    break;
                case HourStatus::error:
                    ++report.hours_error;
                    report.errors.push_back(std::move(c.result));
                    break;
            }
        }
        // All completions are in, so the workers are only finding the task list used up. Joining
        // them here means that nobody else can touch `run.rows` when it is read below without its
        // mutex.
        pool.join();
    }

    if (report.nothing_succeeded()) {
        const std::string message = "No se pudo descargar ninguna hora de " + report.symbol + " (" +
                                    format_date(start) + " .. " + format_date(end) +
                                    "): " + std::to_string(report.hours_error) +
                                    " horas con error. Primer error: " + report.errors.front().error.value_or("");
        download_log()->error("{}", message);
        // The message is built before this line because the report is moved into the exception.
        throw DukascopyDownloadError(message, std::move(report));
    }

    // A range with only empty or unpublished hours ends normally here: no store is opened and both
    // write statistics stay absent.
    if (!run.rows.empty()) {
        MarketDataStore store(data_root);
        TickColumns ticks = cast_to_schema(std::move(run.rows));
        std::optional<BarColumns> bars;
        // The bars are built from the ticks in memory before either write, so a failure while
        // building them leaves the store untouched. With `m1` the ticks serve only this step and
        // are not stored.
        if (options.granularity != DownloadGranularity::tick) {
            bars = cast_to_schema(generate_m1_from_ticks(ticks));
        }
        if (options.granularity != DownloadGranularity::m1) {
            report.write_stats = store.write_partition(symbol, ticks);
        }
        // With `both`, the ticks are already written at this point; an error in this write fails
        // the call but does not undo them.
        if (bars) report.write_stats_m1 = store.write_partition(symbol, *bars);
    }
    download_log()->info(
        "descarga de {} terminada: {} con datos, {} vacías, {} no publicadas, {} con error, {} "
        "ticks",
        report.symbol, report.hours_ok, report.hours_empty, report.hours_not_found, report.hours_error,
        report.ticks_downloaded);
    return report;
}

}  // namespace corvane::data
