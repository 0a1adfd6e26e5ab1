#pragma once

// The economic calendar: events imported from a fixed, minimal CSV form and kept in one JSON
// file, `{news root}/calendar.json`, sorted by time, so the chart can mark the events of a
// range. A calendar holds thousands of rows, so every query reads the whole file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::data {

using paths::resolve_news_root;

inline constexpr std::string_view kCalendarFileName = "calendar.json";

// A CSV that cannot be imported; the message names what is wrong and the row. Nothing is
// written when it is raised (400).
class NewsImportError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

// The stored calendar cannot be read as a list of events; it is left untouched.
class NewsFileError : public common::IoError {
public:
    using IoError::IoError;
};

struct NewsEvent {
    common::UtcMicros timestamp_utc = 0;  // the instant
    std::int64_t utc_offset_micros = 0;   // the offset it was written with, kept for display
    std::string currency;                 // upper case
    std::string impact;                   // "high", "medium" or "low"
    std::string title;

    // ISO 8601 in its own offset: "2024-01-05T13:30:00+00:00", "2024-01-05T15:30:00+02:00".
    std::string timestamp_text() const;
    // {"timestamp_utc", "currency", "impact", "title"} in that order.
    common::ojson to_dict() const;
    // NewsFileError when a key is missing or is no text, or the time has no offset.
    static NewsEvent from_dict(const common::ojson& value);

    bool operator==(const NewsEvent&) const = default;
};

// `{news_root}/calendar.json`.
std::filesystem::path calendar_path(const std::filesystem::path& news_root);

// The events of a CSV text in file order: a header row with at least timestamp_utc, currency,
// impact and title (other columns ignored, a leading byte-order mark dropped). The first bad
// row fails with NewsImportError: "faltan columnas requeridas en el CSV: [...]",
// "fila {n}: impact inválido '...' (esperado uno de ['high', 'low', 'medium'])",
// "fila {n}: timestamp_utc inválido: ...". Times without an offset are UTC.
std::vector<NewsEvent> parse_news_csv(std::string_view text);

// The stored events in stored order; none when the file does not exist.
std::vector<NewsEvent> load_news_events(const std::filesystem::path& news_root);

// Adds the events of the CSV whose (instant, currency, title) is not known yet, neither stored
// nor earlier in the file, and answers how many were added. The whole calendar is written
// again, sorted by time, through an atomic replace; imports within the process are serialised
// so two at once never lose each other's events. A bad CSV writes nothing.
std::size_t import_news_csv(const std::filesystem::path& csv_path,
                            const std::optional<std::filesystem::path>& news_root = std::nullopt);

// Stored events with start <= time <= end, and, when currencies is not empty, only those
// whose currency is one of them (compared as given; the caller upper-cases). Stored order.
std::vector<NewsEvent> read_news_range(const std::optional<std::filesystem::path>& news_root, common::UtcMicros start,
                                       common::UtcMicros end, const std::vector<std::string>& currencies = {});

}  // namespace corvane::data
