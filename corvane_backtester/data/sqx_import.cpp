/*
 * Imports a bar or tick CSV into the market data store, and also offers detection, parsing and
 * checking as separate steps. prepare_read settles the parameters, dialect and header, after which
 * the rows go either into one in-memory table (parse_sqx_csv, then validate_import) or through
 * per-year buffers into the store (import_sqx_csv). The streaming path reads the whole file before
 * its first write, so a damaged line or a refused spacing leaves the store untouched. Both paths
 * share last_per_timestamp for duplicates and GapScanner for gaps, and the scanner needs ascending
 * input.
 */
#include "corvane_backtester/data/sqx_import.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <ostream>
#include <utility>

#include "corvane_backtester/common/csv_sniff.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/bar_spacing.hpp"
#include "corvane_backtester/data/detail/column_ops.hpp"
#include "corvane_backtester/data/sqx_csv.hpp"
#include "corvane_backtester/data/sqx_year_buffers.hpp"

namespace corvane::data {

namespace fs = std::filesystem;

namespace {

// Data lines given to the delimiter sniffer in addition to the header.
constexpr std::size_t kSnifferLines = 20;
// Both defaults are in minutes and are used when the caller gives no threshold or gives zero.
constexpr double kDefaultGapM1 = 5.0;
constexpr double kDefaultGapTick = 2.0;
constexpr double kReadShare = 0.7;  // of the progress scale; writing takes the rest
// The Parquet engine's threads while the years are written: each holds row groups and their
// compression buffers in flight, so a machine's worth of them weighs more than the year itself.
constexpr int kWriteThreads = 1;
constexpr const char* kMidWarning = "price_side='mid': se replicó la serie en bid y ask (spread sintético cero).";

std::vector<std::string> role_names(const std::map<std::string, std::string>& roles) {
    std::vector<std::string> names;
    names.reserve(roles.size());
    for (const auto& [role, column] : roles) names.push_back(role);  // std::map: sorted
    return names;
}

bool has_roles(const std::map<std::string, std::string>& roles, std::initializer_list<const char*> wanted) {
    for (const char* r : wanted) {
        if (roles.count(r) == 0) return false;
    }
    return true;
}

std::vector<std::string> split_to_strings(std::string_view line, char delimiter) {
    std::vector<std::string_view> fields;
    std::string scratch;
    sqx::split_csv_line(line, delimiter, fields, scratch);
    // Copies the fields into strings, because the views would dangle once the local scratch and
    // the line are gone.
    return {fields.begin(), fields.end()};
}

// The header: the first line that is not blank (blank lines before it are skipped).
bool read_header(sqx::LineReader& reader, std::string& header) {
    std::string_view line;
    while (reader.next(line)) {
        if (!sqx::is_blank_line(line)) {
            // Copied, since the view dies with the next call of next(). The reader is left just
            // behind the header, ready for the first data row.
            header.assign(line);
            return true;
        }
    }
    return false;
}

// %g of printf, independent of the locale.
std::string format_g(double value) {
    char buf[64];
    // Six significant digits without trailing zeros: 5.0 prints as "5" and 2.5 as "2.5".
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    return std::string(buf, r.ptr);
}

double resolve_threshold(std::optional<double> given, Granularity granularity) {
    // Zero means "not given" and selects the default. NaN is unequal to zero, so it enters this
    // branch and is refused along with infinities and negative numbers.
    if (given && *given != 0.0) {
        if (!std::isfinite(*given) || *given < 0.0) {
            throw SqxFormatError("gap_threshold_minutes debe ser un número positivo, no " + common::py_repr(*given) +
                                 ".");
        }
        return *given;
    }
    return granularity == Granularity::m1 ? kDefaultGapM1 : kDefaultGapTick;
}

template <class Table>
void append_values(Table& t, UtcMicros ts, const double* values) {
    t.timestamp_utc.push_back(ts);
    // Table::values lists the value columns as pointers to members, so one loop serves bars and
    // ticks. Index i must mean the same column as slot i of RowParser. Each call appends to every
    // column, which keeps their lengths equal.
    for (std::size_t i = 0; i < Table::value_count; ++i) (t.*Table::values[i]).push_back(values[i]);
}

// One row per timestamp, the last in arrival order, ascending.
template <class Table>
Table last_per_timestamp(Table table) {
    const auto& ts = table.timestamp_utc;
    const std::size_t n = ts.size();
    bool strictly = true;
    bool ascending = true;
    // One pass sorts the input into three cases: strictly ascending, ascending with repeats, or
    // unordered. The loop may stop at the first step back, since by then both flags are false.
    // Tables with no row or a single one keep both flags true.
    for (std::size_t i = 1; i < n && ascending; ++i) {
        if (ts[i] <= ts[i - 1]) strictly = false;
        if (ts[i] < ts[i - 1]) ascending = false;
    }
    // A clean series is returned as it came, without building an index or copying rows.
    if (strictly) return table;
    std::vector<std::size_t> order;
    if (ascending) {
        order.resize(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
    } else {
        // The order has to be stable: rows with equal timestamps must stay in arrival order, or
        // the loop below would not find the latest one at the end of its group.
        order = detail::stable_time_order(ts);
    }
    std::vector<std::size_t> keep;
    keep.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Skips a row while its successor has the same timestamp, so the last of each group
        // survives. With timestamps 10, 20, 10 in rows 0, 1, 2 the order is 0, 2, 1; row 0 is
        // skipped and rows 2 and 1 remain.
        if (k + 1 < n && ts[order[k + 1]] == ts[order[k]]) continue;
        keep.push_back(order[k]);
    }
    return detail::take_rows(table, keep);
}

std::int64_t count_out_of_order(const std::vector<UtcMicros>& ts) {
    std::int64_t count = 0;
    // Counts steps back against the direct predecessor, not displaced rows: 1, 5, 2, 3 counts
    // once, although both 2 and 3 arrive after 5.
    for (std::size_t i = 1; i < ts.size(); ++i) {
        if (ts[i] < ts[i - 1]) ++count;
    }
    return count;
}

// Gaps of a cleaned series fed in ascending pieces (one year after another).
class GapScanner {
public:
    GapScanner(const SessionCalendar& calendar, double threshold, std::vector<GapAnomaly>& gaps)
        : calendar_(calendar), threshold_(threshold), gaps_(gaps) {}

    // The previous timestamp is kept between calls, so the gap from the last row of one year to
    // the first row of the next is examined too. Pieces must therefore arrive in ascending order
    // and without duplicates.
    void feed(const std::vector<UtcMicros>& ts) {
        for (const UtcMicros t : ts) {
            if (has_prev_) {
                // Fractions of a second are dropped before comparing. With a threshold of 5
                // minutes, a distance of 300.9 seconds counts as exactly 5 and is no gap, while
                // 301 seconds is one.
                const std::int64_t seconds = common::floor_div(t - prev_, common::kMicrosPerSecond);
                const double minutes = static_cast<double>(seconds) / 60.0;
                if (minutes > threshold_) {
                    gaps_.push_back({prev_, t, minutes, calendar_.is_expected_gap(prev_, t)});
                }
            }
            prev_ = t;
            has_prev_ = true;
        }
    }

private:
    const SessionCalendar& calendar_;
    double threshold_;
    std::vector<GapAnomaly>& gaps_;
    UtcMicros prev_ = 0;
    bool has_prev_ = false;
};

// The catalogue handed in, or the process one (kept alive while used).
class CatalogRef {
public:
    // A catalogue that is passed in is only borrowed and must outlive this object. A loaded one is
    // held through owned_, so the pointer stays valid for as long as the CatalogRef exists.
    explicit CatalogRef(const config::SymbolCatalog* given) : ptr_(given) {
        if (ptr_ == nullptr) {
            owned_ = config::load_symbols();
            ptr_ = owned_.get();
        }
    }
    const config::SymbolCatalog& get() const { return *ptr_; }

private:
    const config::SymbolCatalog* ptr_;
    std::shared_ptr<const config::SymbolCatalog> owned_;
};

unsigned parse_session_days(const std::string& day) {
    const std::string d = common::to_lower_ascii(common::strip(day));
    // The result is a bit mask with Monday in bit 0 and Sunday in bit 6, so 0x1F covers Monday to
    // Friday. SessionCalendar tests it with the same numbering.
    if (d == "mon-fri") return 0x1F;
    if (d == "mon-sat") return 0x3F;
    if (d == "mon-sun") return 0x7F;
    static constexpr const char* kDays[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    for (unsigned i = 0; i < 7; ++i) {
        if (d == kDays[i]) return 1U << i;
    }
    throw common::BadInputError("Especificación de día de sesión no soportada: '" + day + "'");
}

std::int64_t parse_session_time(const std::string& text) {
    const std::string t = common::strip(text);
    const auto colon = t.find(':');
    auto number = [](std::string_view s, int max) -> int {
        // One or two digits are accepted, so "7:05" is valid. "12:30:00" fails because the part
        // behind the first colon is too long, and "24:00" fails on the hour limit of 23.
        if (s.empty() || s.size() > 2) return -1;
        int v = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
        return v <= max ? v : -1;
    };
    const int h = colon == std::string::npos ? -1 : number(std::string_view(t).substr(0, colon), 23);
    const int m = colon == std::string::npos ? -1 : number(std::string_view(t).substr(colon + 1), 59);
    if (h < 0 || m < 0) {
        throw common::BadInputError("Hora de sesión no válida: '" + text + "' (se esperaba HH:MM en UTC)");
    }
    // Microseconds since midnight: "22:05" gives 79,500 seconds, that is 79,500,000,000.
    return h * common::kMicrosPerHour + m * common::kMicrosPerMinute;
}

}  // namespace

// ---- Names and patterns ---------------------------------------------------------------------------

std::string_view price_layout_name(SqxPriceLayout layout) {
    return layout == SqxPriceLayout::single ? "single" : "dual";
}

// The order of this list decides ambiguous files, because detect_dialect takes the first pattern
// that fits the whole sample. Month-first stands before day-first, so a sample holding just
// 03/04/2024 is read as March 4, while a single 25/04/2024 rules that out and day-first is chosen.
const std::vector<std::string>& sqx_datetime_patterns() {
    static const std::vector<std::string> patterns = [] {
        std::vector<std::string> out;
        const char* dates[6] = {"%Y%m%d", "%Y.%m.%d", "%Y-%m-%d", "%d.%m.%Y", "%m/%d/%Y", "%d/%m/%Y"};
        const char* times[3] = {"%H:%M:%S.%f", "%H:%M:%S", "%H:%M"};
        for (const char* d : dates) {
            for (const char* t : times) out.push_back(std::string(d) + " " + t);
        }
        out.emplace_back("%Y-%m-%dT%H:%M:%S");
        out.emplace_back("%Y-%m-%dT%H:%M:%S.%f");
        return out;
    }();
    return patterns;
}

// Aliases are compared with the output of normalize_header_name, so they must be lowercase and
// free of spaces, tabs, underscores and hyphens; otherwise they could not match. Within a role the
// earlier alias wins: with both "Vol" and "TickVolume" in the header, "Vol" becomes the volume.
const std::vector<std::pair<std::string, std::vector<std::string>>>& sqx_column_roles() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> roles = {
        {"date", {"date"}},
        {"time", {"time"}},
        {"datetime", {"datetime", "timestamp", "datetimeutc"}},
        {"open", {"open"}},
        {"high", {"high"}},
        {"low", {"low"}},
        {"close", {"close"}},
        {"volume", {"vol", "volume", "tickvolume"}},
        {"bid", {"bid"}},
        {"ask", {"ask"}},
        {"bid_volume", {"bidvolume"}},
        {"ask_volume", {"askvolume"}},
        {"bid_open", {"bidopen", "openbid"}},
        {"bid_high", {"bidhigh", "highbid"}},
        {"bid_low", {"bidlow", "lowbid"}},
        {"bid_close", {"bidclose", "closebid"}},
        {"ask_open", {"askopen", "openask"}},
        {"ask_high", {"askhigh", "highask"}},
        {"ask_low", {"asklow", "lowask"}},
        {"ask_close", {"askclose", "closeask"}},
    };
    return roles;
}

std::string normalize_header_name(std::string_view name) {
    const std::string lowered = common::to_lower_ascii(common::strip(name));
    std::string out;
    out.reserve(lowered.size());
    for (char c : lowered) {
        // Dropping separators makes "Bid Open", "bid_open" and "BidOpen" all come out as
        // "bidopen".
        if (c == ' ' || c == '\t' || c == '_' || c == '-') continue;
        out.push_back(c);
    }
    return out;
}

// ---- Detection --------------------------------------------------------------------------------

char sniff_delimiter(std::string_view sample_text) {
    if (const auto d = common::sniff_csv_delimiter(sample_text)) return *d;
    throw SqxFormatError("No se pudo detectar el separador del CSV");
}

std::map<std::string, std::string> detect_columns(const std::vector<std::string>& header_names) {
    std::map<std::string, std::size_t> by_normalized;  // the later column wins
    for (std::size_t i = 0; i < header_names.size(); ++i) {
        by_normalized[normalize_header_name(header_names[i])] = i;
    }
    std::map<std::string, std::string> roles;
    for (const auto& [role, aliases] : sqx_column_roles()) {
        for (const auto& alias : aliases) {
            const auto it = by_normalized.find(alias);
            if (it != by_normalized.end()) {
                // Stores the name as written in the file rather than its position. header_index
                // finds the position later by exact comparison.
                roles[role] = header_names[it->second];
                break;
            }
        }
    }
    return roles;
}

// Works out the dialect from the header and the first sample_rows data lines that are not blank.
// It uses a reader of its own, so callers have to open the file again to read the data. The steps
// build on each other: the delimiter splits the header, the header gives the roles, and the roles
// say where the timestamps are.
SqxDialect detect_dialect(const fs::path& path, std::size_t sample_rows) {
    sqx::LineReader reader(path);
    std::string header;
    if (!read_header(reader, header)) {
        throw SqxFormatError("El archivo está vacío: " + path.string());
    }
    std::vector<std::string> samples;
    std::string_view line;
    // The size test comes first, so no line is taken from the reader once the sample is full.
    while (samples.size() < sample_rows && reader.next(line)) {
        if (!sqx::is_blank_line(line)) samples.emplace_back(line);
    }

    std::string sniff_text = header;
    for (std::size_t i = 0; i < samples.size() && i < kSnifferLines; ++i) {
        sniff_text.push_back('\n');
        sniff_text += samples[i];
    }
    SqxDialect dialect;
    dialect.delimiter = sniff_delimiter(sniff_text);

    const std::vector<std::string> names = split_to_strings(header, dialect.delimiter);
    dialect.columns = detect_columns(names);
    const auto& roles = dialect.columns;
    // The most specific layout is tested first. A file with all eight bid/ask columns is dual even
    // if it also has plain Open to Close, and one with Open to Close plus Bid and Ask is read as
    // bars, not ticks.
    if (has_roles(roles,
                  {"bid_open", "bid_high", "bid_low", "bid_close", "ask_open", "ask_high", "ask_low", "ask_close"})) {
        dialect.granularity = Granularity::m1;
        dialect.price_layout = SqxPriceLayout::dual;
    } else if (has_roles(roles, {"open", "high", "low", "close"})) {
        dialect.granularity = Granularity::m1;
        dialect.price_layout = SqxPriceLayout::single;
    } else if (has_roles(roles, {"bid", "ask"})) {
        dialect.granularity = Granularity::tick;
        dialect.price_layout.reset();
    } else {
        throw SqxFormatError("No se reconoce el formato de columnas del CSV (roles detectados: " +
                             common::py_repr_list(role_names(roles)) +
                             "). Se esperaba Open/High/Low/Close, BidOpen/.../AskClose, o Bid/Ask.");
    }

    int dt = -1, date = -1, time = -1;
    // The names in the roles come from this same header, so the lookups below find them; -1 just
    // marks the form that is not in use.
    if (roles.count("datetime") != 0) {
        dt = sqx::header_index(names, roles.at("datetime"));
    } else if (roles.count("date") != 0 && roles.count("time") != 0) {
        date = sqx::header_index(names, roles.at("date"));
        time = sqx::header_index(names, roles.at("time"));
    } else {
        throw SqxFormatError("No se encontraron columnas de fecha/hora reconocibles (roles detectados: " +
                             common::py_repr_list(role_names(roles)) + ")");
    }
    std::vector<std::string> values;
    std::vector<std::string_view> fields;
    std::string scratch;
    for (const auto& sample : samples) {
        sqx::split_csv_line(sample, dialect.delimiter, fields, scratch);
        auto field = [&fields](int index) -> std::string_view {
            return static_cast<std::size_t>(index) < fields.size() ? sqx::trim_blanks(fields[index])
                                                                   : std::string_view();
        };
        if (dt >= 0) {
            const std::string_view v = field(dt);
            if (!v.empty()) values.emplace_back(v);
        } else {
            const std::string_view d = field(date);
            const std::string_view t = field(time);
            // Date and time are joined exactly as RowParser joins them. Samples lacking either
            // part are left out here, because they say nothing about the format.
            if (!d.empty() && !t.empty()) values.push_back(std::string(d) + " " + std::string(t));
        }
    }
    if (values.empty()) {
        throw SqxFormatError("No hay valores de fecha/hora en la muestra para detectar el formato");
    }
    for (const auto& candidate : sqx_datetime_patterns()) {
        const auto pattern = sqx::DateTimePattern::compile(candidate);
        // One pattern has to fit every collected value, so a single sample line with foreign text
        // in the date column makes detection fail. The compiled pattern is dereferenced directly,
        // which requires each entry in sqx_datetime_patterns to be one that compile accepts.
        const bool all = std::all_of(values.begin(), values.end(),
                                     [&](const std::string& v) { return pattern->parse(v, true).has_value(); });
        if (all) {
            dialect.date_format = candidate;
            return dialect;
        }
    }
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < values.size() && i < 3; ++i) {
        seen.push_back(sqx::shorten_for_message(values[i]));
    }
    throw SqxFormatError("No se pudo detectar el formato de fecha/hora. Ejemplos vistos: " +
                         common::py_repr_list(seen));
}

// ---- Reading ----------------------------------------------------------------------------------

namespace {

// What every read needs before its first data row: the checked parameters, the dialect, the
// header and the row parser, with the reader positioned after the header.
struct ReadSetup {
    SqxDialect dialect;
    // Held by pointer because LineReader can be neither copied nor moved, while the setup is
    // handed around as a whole.
    std::unique_ptr<sqx::LineReader> reader;
    std::unique_ptr<sqx::RowParser> parser;
};

ReadSetup prepare_read(const fs::path& path, double tz_offset_hours, const std::optional<std::string>& price_side,
                       const std::optional<SqxDialect>& given) {
    // The offset is checked before the file is touched, so a bad parameter fails without waiting
    // for detection.
    const std::int64_t offset = sqx::offset_micros(tz_offset_hours);
    ReadSetup setup;
    setup.dialect = given ? *given : detect_dialect(path);
    // The accepted sides depend on the layout, so the side is checked once it is known.
    std::optional<std::string_view> side;
    // Single-price bars cannot be imported without a side. The other layouts accept a missing one
    // and merely reject unknown text.
    if (setup.dialect.granularity == Granularity::m1 && setup.dialect.price_layout == SqxPriceLayout::single) {
        side = sqx::checked_single_side(price_side);
    } else {
        sqx::check_side_text(price_side);
    }
    // Starts again from the top of the file, since detection read ahead with its own reader. Line
    // numbers in later messages are thus real positions in the file.
    setup.reader = std::make_unique<sqx::LineReader>(path);
    std::string header;
    if (!read_header(*setup.reader, header)) {
        throw SqxFormatError("El archivo está vacío: " + path.string());
    }
    // side is a view into price_side. That is enough because the RowParser constructor uses it to
    // choose the sources and does not keep it.
    setup.parser = std::make_unique<sqx::RowParser>(setup.dialect, split_to_strings(header, setup.dialect.delimiter),
                                                    offset, side);
    return setup;
}

// Lets the generic checking code reach the member of SqxTable that matches its column type. The
// primary template has no body; each usable type needs its own specialization.
template <class Table>
Table& table_of(SqxTable& t);
template <>
TickColumns& table_of<TickColumns>(SqxTable& t) {
    return t.ticks;
}
template <>
BarColumns& table_of<BarColumns>(SqxTable& t) {
    return t.bars;
}

}  // namespace

SqxParseResult parse_sqx_csv(const fs::path& path, double tz_offset_hours, const std::optional<std::string>& price_side,
                             const std::optional<SqxDialect>& dialect) {
    ReadSetup setup = prepare_read(path, tz_offset_hours, price_side, dialect);
    SqxParseResult result;
    result.dialect = setup.dialect;
    result.table.granularity = setup.dialect.granularity;
    std::string_view line;
    // Rows are appended in file order with duplicates and steps back intact, because
    // validate_import counts both before it cleans. Blank lines leave no trace in the result, and
    // a damaged line throws out of the loop, so no partial table is returned.
    while (setup.reader->next(line)) {
        switch (setup.parser->parse(line, setup.reader->line_number())) {
            case sqx::RowParser::Outcome::blank:
                break;
            case sqx::RowParser::Outcome::unparsable:
                ++result.rows_unparsable;
                break;
            case sqx::RowParser::Outcome::row:
                if (result.table.granularity == Granularity::tick) {
                    append_values(result.table.ticks, setup.parser->timestamp(), setup.parser->values().data());
                } else {
                    append_values(result.table.bars, setup.parser->timestamp(), setup.parser->values().data());
                }
                break;
        }
    }
    return result;
}

// ---- Sessions and gaps --------------------------------------------------------------------------

SessionCalendar::SessionCalendar(const std::vector<config::TradingSession>& sessions) {
    for (const auto& s : sessions) {
        Window w;
        w.days = parse_session_days(s.day);
        w.open = parse_session_time(s.open_utc);
        w.close = parse_session_time(s.close_utc);
        // The union over the sessions tells is_expected_gap which weekdays have trading at all.
        trading_days_ |= w.days;
        windows_.push_back(w);
    }
}

bool SessionCalendar::is_open(UtcMicros t) const {
    const unsigned bit = 1U << static_cast<unsigned>(common::weekday(t));
    const std::int64_t tod = common::floor_mod(t, common::kMicrosPerDay);
    for (const Window& w : windows_) {
        if ((w.days & bit) == 0) continue;
        // A window whose opening time is later than its close wraps around midnight: 22:00 to
        // 21:00 is open at 23:00 and at 05:00 but not at 21:30. Both ends belong to the window.
        // The weekday tested is that of t itself, before and after midnight alike.
        if (w.open <= w.close ? (w.open <= tod && tod <= w.close) : (tod >= w.open || tod <= w.close)) {
            return true;
        }
    }
    return false;
}

bool SessionCalendar::is_expected_gap(UtcMicros prev, UtcMicros next) const {
    // Only dates lying wholly between the two timestamps are considered, hence + 1 here and - 1
    // below. From Friday 21:00 to Sunday 22:00 that is Saturday alone; for two times on the same
    // or on adjacent dates the range is empty.
    const std::int64_t first_day = common::floor_div(prev, common::kMicrosPerDay) + 1;
    const std::int64_t last_day = common::floor_div(next, common::kMicrosPerDay) - 1;
    // Seven dates already hold every weekday.
    for (std::int64_t d = first_day; d <= last_day && d < first_day + 7; ++d) {
        // Day 0 gives 3, Thursday when Monday is 0, which matches the bits of parse_session_days.
        // floor_mod keeps dates before 1970 in range.
        const auto wd = static_cast<unsigned>(common::floor_mod(d + 3, 7));  // 1970-01-01: Thursday
        // One full date without trading is enough to make the whole gap expected, however long it
        // is.
        if ((trading_days_ & (1U << wd)) == 0) return true;
    }
    // The open test repeats every week, which holds exactly 672 steps of 15 minutes.
    constexpr std::int64_t kStep = 15 * common::kMicrosPerMinute;
    constexpr int kStepsPerWeek = 7 * 24 * 4;
    // Probes strictly between the two ends, every 15 minutes from prev. A single open moment makes
    // the gap unexpected. If next lies no more than 15 minutes after prev there is nothing to
    // probe and the gap counts as expected; the same holds for a calendar without sessions.
    UtcMicros t = prev + kStep;
    for (int k = 0; t < next && k < kStepsPerWeek; ++k, t += kStep) {
        if (is_open(t)) return false;
    }
    return true;
}

// ---- Checking -----------------------------------------------------------------------------------

namespace {

template <class Table>
SqxValidation validate_table(const Table& table, std::string_view symbol, std::optional<double> gap_threshold,
                             const config::SymbolCatalog* catalog) {
    SqxValidation out;
    out.cleaned.granularity = Table::granularity;
    ImportCheckStats& stats = out.stats;
    stats.gap_threshold_minutes = resolve_threshold(gap_threshold, Table::granularity);
    stats.rows_examined = static_cast<std::int64_t>(table.size());
    // Taken from the table as it arrived, since cleaning sorts the rows and would bring this count
    // to zero.
    stats.rows_out_of_order = count_out_of_order(table.timestamp_utc);
    Table& cleaned = table_of<Table>(out.cleaned);
    cleaned = last_per_timestamp(table);
    // Duplicates are simply the rows that cleaning removed: three rows with one timestamp count as
    // two.
    stats.rows_duplicated = static_cast<std::int64_t>(table.size() - cleaned.size());

    const CatalogRef cat(catalog);
    const SessionCalendar calendar(cat.get().at(symbol).sessions());
    // The scanner writes straight into stats.gaps through its reference, so the temporary object
    // may disappear after this statement.
    GapScanner(calendar, stats.gap_threshold_minutes, stats.gaps).feed(cleaned.timestamp_utc);
    if (!cleaned.empty()) {
        // The cleaned series is ascending, so its ends are the extremes. For an empty table both
        // fields stay unset.
        stats.min_timestamp = cleaned.timestamp_utc.front();
        stats.max_timestamp = cleaned.timestamp_utc.back();
    }
    return out;
}

}  // namespace

SqxValidation validate_import(const SqxTable& table, std::string_view symbol,
                              std::optional<double> gap_threshold_minutes, const config::SymbolCatalog* catalog) {
    if (table.granularity == Granularity::tick) {
        return validate_table(table.ticks, symbol, gap_threshold_minutes, catalog);
    }
    return validate_table(table.bars, symbol, gap_threshold_minutes, catalog);
}

// ---- Import -------------------------------------------------------------------------------------

namespace {

class Progress {
public:
    explicit Progress(const std::function<void(double)>& fn) : fn_(fn) {}
    // Rising values only, at least half a percent apart (the last one always).
    void report(double fraction) {
        if (!fn_) return;
        // Clamping matters when the file size is unknown: the divisor is then 1 and the fraction
        // could run far beyond 1.
        fraction = std::clamp(fraction, 0.0, 1.0);
        // After 0.300 a report of 0.303 is swallowed and 0.310 goes through. 1.0 passes however
        // close the previous value was, but not twice.
        if (started_ && (fraction <= last_ || (fraction < last_ + 0.005 && fraction < 1.0))) return;
        started_ = true;
        last_ = fraction;
        fn_(fraction);
    }

private:
    const std::function<void(double)>& fn_;
    double last_ = 0.0;
    bool started_ = false;
};

template <class Table>
void stream_import(ReadSetup& setup, std::string_view symbol, const SqxImportOptions& options,
                   const fs::path& data_root, ImportReport& report) {
    Progress progress(options.progress);
    progress.report(0.0);

    // Reading: every line is parsed and checked before anything reaches the store.
    sqx::YearBuffers<Table> buffers(options.memory_budget_rows, data_root);
    std::int64_t parsed = 0;
    UtcMicros prev = 0;
    std::string_view line;
    sqx::LineReader& reader = *setup.reader;
    sqx::RowParser& parser = *setup.parser;
    // The lower bound of 1 avoids dividing by zero when the reader has no size for the file.
    const double size = std::max<double>(1.0, static_cast<double>(reader.file_size()));
    std::int64_t since_report = 0;
    M1SpacingCheck spacing(sqx::offset_micros(report.tz_offset_hours));
    while (reader.next(line)) {
        switch (parser.parse(line, reader.line_number())) {
            case sqx::RowParser::Outcome::blank:
                break;
            case sqx::RowParser::Outcome::unparsable:
                ++report.rows_unparsable;
                break;
            case sqx::RowParser::Outcome::row: {
                const UtcMicros ts = parser.timestamp();
                // Compares with the previous parsed row in file order, the same rule as
                // count_out_of_order. This has to happen here, because the buffers split the rows
                // by year and the original sequence is lost. The parsed > 0 test keeps the initial
                // prev from being taken for a row.
                if (parsed > 0 && ts < prev) ++report.rows_out_of_order;
                prev = ts;
                ++parsed;
                // Compiled in for one-minute bars only; ticks have no fixed spacing to check.
                if constexpr (Table::granularity == Granularity::m1) spacing.add(ts);
                buffers.push(ts, parser.values().data());
                break;
            }
        }
        // Counts every line, blank ones included, so progress keeps moving through stretches
        // without data.
        if (++since_report == 8192) {
            since_report = 0;
            progress.report(kReadShare * static_cast<double>(reader.bytes_consumed()) / size);
        }
    }
    report.rows_read = parsed + report.rows_unparsable;
    if constexpr (Table::granularity == Granularity::m1) {
        // The spacing can be judged only after the last row, and the check has to stay ahead of
        // the write loop so that a refused file stores nothing.
        if (auto refusal = spacing.refusal()) throw SqxFormatError(std::move(*refusal));
    }
    progress.report(kReadShare);

    // Checking needs the symbol's sessions; a bad catalogue entry stops here, still before
    // the first write.
    const CatalogRef cat(options.catalog);
    // Building the calendar parses the session texts, which throws on a day or time it cannot
    // read.
    const SessionCalendar calendar(cat.get().at(symbol).sessions());
    report.gap_threshold_minutes = resolve_threshold(options.gap_threshold_minutes, Table::granularity);

    // Writing, one year at a time, ascending (the order in which years appear in the cleaned
    // series).
    MarketDataStore store(data_root, kWriteThreads);
    WriteStats total;
    total.symbol = std::string(symbol);
    total.granularity = Table::granularity;
    GapScanner gaps(calendar, report.gap_threshold_minutes, report.gaps);
    std::int64_t done = 0;
    // The years have to come in ascending order, because the gap scanner carries its last
    // timestamp from one to the next. Working year by year still finds all duplicates within the
    // file, since equal timestamps share a year.
    for (const int year : buffers.years()) {
        Table rows = buffers.take(year);
        // Taken before the rows are moved away; both the duplicate count and the progress need the
        // number from before cleaning.
        const std::size_t incoming = rows.size();
        Table cleaned = last_per_timestamp(std::move(rows));
        report.rows_duplicated += static_cast<std::int64_t>(incoming - cleaned.size());
        gaps.feed(cleaned.timestamp_utc);
        // Set by the first year alone, while the maximum is overwritten by each later one. front()
        // and back() require that buffers.years() lists only years that hold rows.
        if (!report.min_timestamp) report.min_timestamp = cleaned.timestamp_utc.front();
        report.max_timestamp = cleaned.timestamp_utc.back();
        const WriteStats written = store.write_partition(symbol, cleaned);
        total.rows_input += written.rows_input;
        total.years.insert(total.years.end(), written.years.begin(), written.years.end());
        done += static_cast<std::int64_t>(incoming);
        // Writing fills the rest of the scale in proportion to the rows taken: with 1000 parsed
        // and 500 done, 0.7 + 0.3 * 0.5 gives 0.85.
        progress.report(kReadShare + (1.0 - kReadShare) * static_cast<double>(done) /
                                         static_cast<double>(std::max<std::int64_t>(parsed, 1)));
    }
    // Filled in only after the last year, so summary_lines can tell from its presence whether to
    // print the storage line.
    report.write_stats = std::move(total);
    progress.report(1.0);
}

}  // namespace

std::vector<GapAnomaly> ImportReport::unexpected_gaps() const {
    std::vector<GapAnomaly> out;
    for (const auto& g : gaps) {
        if (!g.expected) out.push_back(g);
    }
    return out;
}

ImportResult import_sqx_csv(const fs::path& path, std::string_view symbol, double tz_offset_hours,
                            const SqxImportOptions& options) {
    validate_symbol(symbol);
    // Refused before the long read rather than after it.
    resolve_threshold(options.gap_threshold_minutes, Granularity::m1);
    // Passing no dialect means the format is always detected here. An unusable offset, side or
    // header throws in this call, before the data root is resolved.
    ReadSetup setup = prepare_read(path, tz_offset_hours, options.price_side, std::nullopt);
    const fs::path data_root = resolve_data_root(options.data_root);

    ImportResult result;
    ImportReport& report = result.report;
    report.source_path = path.string();
    report.symbol = std::string(symbol);
    report.granularity = setup.dialect.granularity;
    report.delimiter = setup.dialect.delimiter;
    report.date_format = setup.dialect.date_format;
    report.tz_offset_hours = tz_offset_hours;
    report.price_side = options.price_side;
    if (setup.dialect.granularity == Granularity::tick) {
        stream_import<TickColumns>(setup, symbol, options, data_root, report);
    } else {
        stream_import<BarColumns>(setup, symbol, options, data_root, report);
    }
    // Only a single series is replicated. With ticks or dual bars "mid" is accepted but changes
    // nothing, so no warning is due.
    if (setup.dialect.price_layout == SqxPriceLayout::single && options.price_side == "mid") {
        report.warnings.emplace_back(kMidWarning);
    }
    return result;
}

std::size_t sweep_interrupted_sqx_imports(const fs::path& data_root) {
    return common::sweep_unowned_scratch_dirs(data_root, sqx::kSpillPrefix);
}

// ---- Summary ------------------------------------------------------------------------------------

std::vector<std::string> summary_lines(const ImportReport& r) {
    auto instant = [](const std::optional<UtcMicros>& t) { return t ? common::message_utc(*t) : std::string("None"); };
    std::string offset = format_g(r.tz_offset_hours);
    // Adds the plus sign that format_g leaves out, so an offset of 2 prints as "UTC+2h" and -5 as
    // "UTC-5h". Zero becomes "+0".
    if (offset.front() != '-') offset.insert(offset.begin(), '+');
    const auto unexpected = r.unexpected_gaps().size();

    std::vector<std::string> lines;
    lines.push_back("Fuente: " + r.source_path);
    lines.push_back("Símbolo: " + r.symbol + "  Granularidad: " + std::string(granularity_name(r.granularity)));
    lines.push_back("Separador: '" + std::string(1, r.delimiter) + "'  Formato fecha: " + r.date_format +
                    "  tz offset: UTC" + offset + "h  price_side: " + r.price_side.value_or("-"));
    lines.push_back("Filas leídas: " + std::to_string(r.rows_read) + "  no parseables: " +
                    std::to_string(r.rows_unparsable) + "  duplicadas: " + std::to_string(r.rows_duplicated) +
                    "  fuera de orden: " + std::to_string(r.rows_out_of_order));
    lines.push_back("Rango: " + instant(r.min_timestamp) + " .. " + instant(r.max_timestamp));
    lines.push_back("Gaps > " + format_g(r.gap_threshold_minutes) + " min: " + std::to_string(r.gaps.size()) + " (" +
                    std::to_string(unexpected) + " inesperados)");
    if (r.write_stats) {
        lines.push_back("Filas escritas nuevas: " + std::to_string(r.write_stats->rows_added()) +
                        "  deduplicadas contra almacenamiento: " + std::to_string(r.write_stats->rows_deduplicated()));
    }
    for (const auto& w : r.warnings) lines.push_back("AVISO: " + w);
    return lines;
}

void print_summary(const ImportReport& report, std::ostream& out) {
    for (const auto& line : summary_lines(report)) out << line << '\n';
}

}  // namespace corvane::data
