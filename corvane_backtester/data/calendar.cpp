/*
 * Reads economic events from CSV text, merges them into one stored JSON file and answers
 * time-range queries on it. An import parses the whole CSV first, then, under a process-wide
 * mutex, loads the stored events, adds those not yet known, sorts the list and rewrites the file.
 * The CSV reader and the JSON reader take an instant and its written offset from the same helper,
 * so a time prints back in the offset it came with. Queries load the file anew each time and keep
 * nothing in memory between calls.
 */
#include "corvane_backtester/data/calendar.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::data {

namespace fs = std::filesystem;
using common::ojson;
using common::UtcMicros;

namespace {

// The order matters: parse_news_csv addresses these by position, so cell(0) is the time, cell(1)
// the currency, cell(2) the impact and cell(3) the title.
constexpr std::array<std::string_view, 4> kRequiredColumns = {"timestamp_utc", "currency", "impact", "title"};
constexpr std::array<std::string_view, 3> kImpacts = {"high", "medium", "low"};
// Written out by hand for the error message, in alphabetical order; a value added to kImpacts has
// to be added here too.
constexpr std::string_view kImpactsText = "['high', 'low', 'medium']";

// Imports read, merge and rewrite the whole file; two at once would drop the events of one.
std::mutex& import_mutex() {
    static std::mutex m;
    return m;
}

// Changes only the bytes a to z, so multi-byte UTF-8 characters pass through intact.
std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The instant of an ISO text and the offset it was written with (0 for none or "Z"). The
// offset is the difference between the wall time read as UTC and the instant.
std::optional<std::pair<UtcMicros, std::int64_t>> parse_instant_with_offset(std::string_view text,
                                                                            common::OffsetRule rule) {
    const auto instant = common::parse_iso_instant(text, rule);
    if (!instant) return std::nullopt;
    std::int64_t offset = 0;
    // The date takes the first ten characters; an offset can only start after it.
    if (text.size() > 10) {
        const auto pos = text.find_first_of("+-Zz", 10);
        if (pos != std::string_view::npos) {
            // The text before the sign is parsed as if it were UTC. For
            // "2024-01-05T15:30:00+02:00" that gives 15:30 against an instant of 13:30, so the
            // offset is plus two hours; with a "Z" both are equal and it is 0.
            const auto wall = common::parse_iso_instant(text.substr(0, pos), common::OffsetRule::assume_utc);
            if (wall) offset = *wall - *instant;
        }
    }
    return std::make_pair(*instant, offset);
}

// Two digits with a leading zero, 7 as "07"; valid for 0 to 99 only.
std::string clock_digits(std::int64_t v) {
    return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10);
}

// "+HH:MM", with ":SS" and ".ffffff" only when needed.
std::string offset_text(std::int64_t offset) {
    // The sign is taken off first, because division and remainder of a negative number would give
    // negative digits. An offset of -19,800,000,000 microseconds becomes 19,800 seconds, then 330
    // minutes, and prints as "-05:30".
    std::string out(1, offset < 0 ? '-' : '+');
    std::int64_t rest = offset < 0 ? -offset : offset;
    const std::int64_t micros = rest % common::kMicrosPerSecond;
    rest /= common::kMicrosPerSecond;
    const std::int64_t seconds = rest % 60;
    rest /= 60;
    out += clock_digits(rest / 60) + ":" + clock_digits(rest % 60);
    if (seconds != 0 || micros != 0) out += ":" + clock_digits(seconds);
    if (micros != 0) {
        std::string digits = std::to_string(micros);
        // Padded to six places, so 1500 microseconds print as ".001500" and not as ".1500".
        out += "." + std::string(6 - digits.size(), '0') + digits;
    }
    return out;
}

// Records of an excel-dialect CSV: ',' separates, '"' quotes (doubled inside), a quoted field
// may span lines; lines without any character are skipped.
std::vector<std::vector<std::string>> read_csv_records(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    std::string field;
    bool in_quotes = false;
    bool at_field_start = true;
    bool record_open = false;  // some character of the current record has been read

    auto end_field = [&] {
        fields.push_back(std::move(field));
        field.clear();
        at_field_start = true;
    };
    auto end_record = [&] {
        if (record_open) {
            end_field();
            records.push_back(std::move(fields));
            fields.clear();
        }
        record_open = false;
        at_field_start = true;
    };

    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                // Two quotes inside a quoted field stand for one, and the second is skipped so
                // that it does not close the field.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        // Reached only outside quotes; a line break within a quoted field has already been added
        // to its text above.
        if (c == '\r' || c == '\n') {
            end_record();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            continue;
        }
        // Set before the character is looked at, so a line holding a single comma still yields a
        // record, of two empty fields.
        record_open = true;
        if (c == ',') {
            end_field();
        } else if (c == '"' && at_field_start) {
            in_quotes = true;
            at_field_start = false;
        } else {
            // A quote that is not at the start of a field lands here as plain text, so a"b stays
            // a"b. Characters after a closing quote are appended too: "a"b reads as ab.
            field += c;
            at_field_start = false;
        }
    }
    // Ends a last line that has no line break; after a trailing break no record is open and
    // nothing is added.
    end_record();
    return records;
}

[[noreturn]] void damaged_calendar(const fs::path& file, std::string_view detail) {
    throw NewsFileError("el calendario económico guardado está dañado (" + file.string() + "): " + std::string(detail));
}

void write_calendar(const fs::path& news_root, const std::vector<NewsEvent>& events) {
    ojson doc = ojson::array();
    for (const auto& e : events) doc.push_back(e.to_dict());
    common::write_file_atomic(calendar_path(news_root), common::dump_compact(doc));
}

}  // namespace

// ---- NewsEvent --------------------------------------------------------------------------------

std::string NewsEvent::timestamp_text() const {
    // Shifting the instant by the offset lets the UTC formatter print the local wall time: 13:30
    // UTC with an offset of two hours prints as 15:30:00+00:00, whose suffix is then replaced by
    // +02:00.
    std::string wall = common::iso_utc(timestamp_utc + utc_offset_micros);
    wall.resize(wall.size() - 6);  // "+00:00"
    return wall + offset_text(utc_offset_micros);
}

ojson NewsEvent::to_dict() const {
    ojson out = ojson::object();
    out["timestamp_utc"] = timestamp_text();
    out["currency"] = currency;
    out["impact"] = impact;
    out["title"] = title;
    return out;
}

NewsEvent NewsEvent::from_dict(const ojson& value) {
    if (!value.is_object()) throw NewsFileError("un evento del calendario no es un objeto JSON");
    NewsEvent event;
    auto text_of = [&](const char* key) -> std::string {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) {
            throw NewsFileError(std::string("un evento del calendario no tiene el texto '") + key + "'");
        }
        return it->get<std::string>();
    };
    const std::string ts = text_of("timestamp_utc");
    // timestamp_text puts an offset on each time it writes, so a stored time without one counts as
    // damage, whereas the CSV reader takes it as UTC.
    const auto parsed = parse_instant_with_offset(ts, common::OffsetRule::require);
    if (!parsed) {
        throw NewsFileError("un evento del calendario tiene una hora no válida: " + common::py_repr_str(ts));
    }
    event.timestamp_utc = parsed->first;
    event.utc_offset_micros = parsed->second;
    event.currency = text_of("currency");
    event.impact = text_of("impact");
    event.title = text_of("title");
    return event;
}

// ---- Files ------------------------------------------------------------------------------------

fs::path calendar_path(const fs::path& news_root) { return news_root / std::string(kCalendarFileName); }

std::vector<NewsEvent> parse_news_csv(std::string_view text) {
    // Left in place, the mark would become part of the first column name, and that column would be
    // reported as missing.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!common::is_valid_utf8(text)) throw NewsImportError("el CSV no está codificado en UTF-8");

    const auto records = read_csv_records(text);
    std::map<std::string, std::size_t, std::less<>> header;
    if (!records.empty()) {
        // Names are matched exactly, case and spaces included. When a name occurs twice, the later
        // column wins.
        for (std::size_t i = 0; i < records[0].size(); ++i) header[records[0][i]] = i;
    }
    std::vector<std::string> missing;
    std::array<std::size_t, kRequiredColumns.size()> index{};
    for (std::size_t k = 0; k < kRequiredColumns.size(); ++k) {
        const auto it = header.find(kRequiredColumns[k]);
        if (it == header.end()) {
            missing.emplace_back(kRequiredColumns[k]);
        } else {
            index[k] = it->second;
        }
    }
    if (!missing.empty()) {
        std::sort(missing.begin(), missing.end());
        throw NewsImportError("faltan columnas requeridas en el CSV: " + common::py_repr_list(missing));
    }

    std::vector<NewsEvent> events;
    if (records.size() > 1) events.reserve(records.size() - 1);
    for (std::size_t r = 1; r < records.size(); ++r) {
        const auto& row = records[r];
        // Counts records and not text lines, with the header as 1, so the first event is row 2.
        // Blank lines are not counted, and a quoted field that spans lines adds none.
        const std::string n = std::to_string(r + 1);
        // A row shorter than the header reads as empty in the absent columns: an absent impact or
        // time then fails its check, while an absent currency or title is stored as empty text.
        auto cell = [&](std::size_t k) -> std::string_view {
            return index[k] < row.size() ? std::string_view(row[index[k]]) : std::string_view();
        };

        // A cell " High " is accepted as "high"; the error message quotes the cell as it was
        // written.
        const std::string impact = common::to_lower_ascii(common::strip(cell(2)));
        if (std::find(kImpacts.begin(), kImpacts.end(), impact) == kImpacts.end()) {
            throw NewsImportError("fila " + n + ": impact inválido " + common::py_repr_str(cell(2)) +
                                  " (esperado uno de " + std::string(kImpactsText) + ")");
        }
        const std::string ts = common::strip(cell(0));
        const auto parsed = parse_instant_with_offset(ts, common::OffsetRule::assume_utc);
        if (!parsed) {
            throw NewsImportError("fila " + n + ": timestamp_utc inválido: " + common::py_repr_str(ts) +
                                  " no es una fecha y hora ISO 8601");
        }
        NewsEvent event;
        event.timestamp_utc = parsed->first;
        event.utc_offset_micros = parsed->second;
        event.currency = to_upper_ascii(common::strip(cell(1)));
        event.impact = impact;
        event.title = common::strip(cell(3));
        events.push_back(std::move(event));
    }
    return events;
}

std::vector<NewsEvent> load_news_events(const fs::path& news_root) {
    const fs::path file = calendar_path(news_root);
    std::error_code ec;
    if (!fs::exists(file, ec)) return {};
    const std::string text = common::read_file(file);
    ojson doc;
    try {
        doc = ojson::parse(text);
    } catch (const ojson::exception& e) {
        damaged_calendar(file, "no es JSON válido");
    }
    // Content that cannot be read throws instead of counting as an empty calendar, which keeps
    // import_news_csv from replacing it with the new events alone.
    if (!doc.is_array()) damaged_calendar(file, "no es una lista de eventos");
    std::vector<NewsEvent> events;
    events.reserve(doc.size());
    try {
        for (const auto& item : doc) events.push_back(NewsEvent::from_dict(item));
    } catch (const NewsFileError& e) {
        // Thrown again with the path of the file, which from_dict does not know.
        damaged_calendar(file, e.what());
    }
    return events;
}

std::size_t import_news_csv(const fs::path& csv_path, const std::optional<fs::path>& news_root) {
    const fs::path root = resolve_news_root(news_root);
    // Parsed before the lock is taken and the stored file is read, so a bad row ends the import
    // without touching either.
    const std::vector<NewsEvent> incoming = parse_news_csv(common::read_file(csv_path));

    // Held from the load to the write; another import reading in between would write back a list
    // without these events.
    const std::lock_guard<std::mutex> lock(import_mutex());
    std::vector<NewsEvent> events = load_news_events(root);
    using Identity = std::tuple<UtcMicros, std::string, std::string>;
    std::set<Identity> known;
    // Impact is not part of the identity: importing a known event with another impact adds nothing
    // and keeps the stored one.
    for (const auto& e : events) known.emplace(e.timestamp_utc, e.currency, e.title);
    std::size_t added = 0;
    for (const auto& e : incoming) {
        // The insertion answers whether the key was new and records it at once, so a second copy
        // later in the same CSV is skipped as well.
        if (known.emplace(e.timestamp_utc, e.currency, e.title).second) {
            events.push_back(e);
            ++added;
        }
    }
    // Nothing new: the stored file stays byte for byte as it was.
    if (added == 0 && fs::exists(calendar_path(root))) return 0;
    // Also reached with nothing added while no file exists yet, so a CSV with only a header
    // creates an empty calendar. New events stand behind the stored ones, and for equal times the
    // stable sort keeps it that way.
    std::stable_sort(events.begin(), events.end(),
                     [](const NewsEvent& a, const NewsEvent& b) { return a.timestamp_utc < b.timestamp_utc; });
    write_calendar(root, events);
    return added;
}

std::vector<NewsEvent> read_news_range(const std::optional<fs::path>& news_root, UtcMicros start, UtcMicros end,
                                       const std::vector<std::string>& currencies) {
    const std::set<std::string, std::less<>> wanted(currencies.begin(), currencies.end());
    std::vector<NewsEvent> out;
    // The loop owns the freshly loaded list, so matching events can be moved out of it.
    for (auto& e : load_news_events(resolve_news_root(news_root))) {
        if (e.timestamp_utc < start || e.timestamp_utc > end) continue;
        if (!wanted.empty() && !wanted.count(e.currency)) continue;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace corvane::data
