/*
 * Implements the tick and bar tables, which keep one vector per column and treat index i across
 * the vectors as row i. The timestamp column defines the row count, and the schema check compares
 * the other columns against it. The check and the lists of column names describe the same layout
 * from two places, so a change to a column has to reach both. Sorting moves whole rows by applying
 * one time order to the table.
 */
#include "corvane_backtester/data/schema.hpp"

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/data/detail/column_ops.hpp"

namespace corvane::data {

std::string_view granularity_name(Granularity g) { return g == Granularity::tick ? "tick" : "m1"; }

// The match is exact and case-sensitive: "M1" gives nullopt.
std::optional<Granularity> parse_granularity(std::string_view name) {
    if (name == "tick") return Granularity::tick;
    if (name == "m1") return Granularity::m1;
    return std::nullopt;
}

void TickColumns::reserve(std::size_t n) { detail::reserve_all(*this, n); }
void TickColumns::clear() { detail::clear_all(*this); }
// Each call adds one value to every column; skipping one would shift that column's later values
// onto the wrong rows.
void TickColumns::push_back(UtcMicros ts, double bid_price, double ask_price, double bid_vol, double ask_vol) {
    timestamp_utc.push_back(ts);
    bid.push_back(bid_price);
    ask.push_back(ask_price);
    bid_volume.push_back(bid_vol);
    ask_volume.push_back(ask_vol);
}

void BarColumns::reserve(std::size_t n) { detail::reserve_all(*this, n); }
void BarColumns::clear() { detail::clear_all(*this); }
// Bid comes before ask. Both have the same type, so swapped arguments would compile and silently
// exchange the sides.
void BarColumns::push_back(UtcMicros ts, const Side& b, const Side& a, double vol) {
    timestamp_utc.push_back(ts);
    open_bid.push_back(b.open);
    high_bid.push_back(b.high);
    low_bid.push_back(b.low);
    close_bid.push_back(b.close);
    open_ask.push_back(a.open);
    high_ask.push_back(a.high);
    low_ask.push_back(a.low);
    close_ask.push_back(a.close);
    volume.push_back(vol);
}

// Both lists are built once and live until the program ends, so callers may keep the reference.
// After the timestamp, the names follow the same order as value_names of the matching table.
const std::vector<ColumnSpec>& schema_for(Granularity g) {
    static const std::vector<ColumnSpec> tick = {{"timestamp_utc", "timestamp[us, UTC]"},
                                                 {"bid", "float64"},
                                                 {"ask", "float64"},
                                                 {"bid_volume", "float64"},
                                                 {"ask_volume", "float64"}};
    static const std::vector<ColumnSpec> m1 = {{"timestamp_utc", "timestamp[us, UTC]"},
                                               {"open_bid", "float64"},
                                               {"high_bid", "float64"},
                                               {"low_bid", "float64"},
                                               {"close_bid", "float64"},
                                               {"open_ask", "float64"},
                                               {"high_ask", "float64"},
                                               {"low_ask", "float64"},
                                               {"close_ask", "float64"},
                                               {"volume", "float64"}};
    return g == Granularity::tick ? tick : m1;
}

namespace {

// With 3 timestamps, an empty bid and 2 asks, bid is noted as missing, but the ask mismatch throws
// first and is the error reported. Empty columns are reported together only when no other column
// has a wrong length.
template <class Table>
void check_table(const Table& t) {
    const std::size_t rows = t.size();
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < Table::value_count; ++i) {
        const std::size_t n = (t.*Table::values[i]).size();
        // This test comes before the one for an empty column, so a table with no rows at all
        // passes.
        if (n == rows) continue;
        if (n == 0) {
            missing.emplace_back(Table::value_names[i]);
            continue;
        }
        throw common::BadInputError("La columna '" + std::string(Table::value_names[i]) + "' del esquema " +
                                    std::string(granularity_name(Table::granularity)) + " tiene " + std::to_string(n) +
                                    " valores para " + std::to_string(rows) + " filas");
    }
    if (!missing.empty()) {
        throw common::BadInputError("Faltan columnas del esquema " + std::string(granularity_name(Table::granularity)) +
                                    ": " + common::py_repr_list(missing));
    }
}

}  // namespace

void check_schema(const TickColumns& table) { check_table(table); }
void check_schema(const BarColumns& table) { check_table(table); }

// No value is converted: the table comes back as it was given, or the check throws. Passing an
// rvalue avoids copying the columns.
TickColumns cast_to_schema(TickColumns table) {
    check_table(table);
    return table;
}

BarColumns cast_to_schema(BarColumns table) {
    check_table(table);
    return table;
}

bool is_sorted_by_time(const std::vector<UtcMicros>& ts) {
    for (std::size_t i = 1; i < ts.size(); ++i) {
        // Equal neighbours count as sorted, and so do tables of zero or one row.
        if (ts[i] < ts[i - 1]) return false;
    }
    return true;
}

// The caller gets a table of its own in both cases; the early return only saves the sort. Column
// lengths are not checked here, so an uneven table should go through check_schema first.
TickColumns sorted_by_time(const TickColumns& table) {
    if (is_sorted_by_time(table.timestamp_utc)) return table;
    return detail::take_rows(table, detail::stable_time_order(table.timestamp_utc));
}

BarColumns sorted_by_time(const BarColumns& table) {
    if (is_sorted_by_time(table.timestamp_utc)) return table;
    return detail::take_rows(table, detail::stable_time_order(table.timestamp_utc));
}

}  // namespace corvane::data
