#pragma once

// The two stored granularities and their columnar in-memory form. Prices and volumes are
// float64 columns; a null value (a side that a single-price import never had) is a quiet NaN,
// which the store writes as a Parquet null and reads back as NaN.

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/time.hpp"

namespace corvane::data {

using common::UtcMicros;

enum class Granularity { tick, m1 };

// "tick" or "m1".
std::string_view granularity_name(Granularity g);

// The granularity of its name ("tick", "m1"); nullopt for anything else.
std::optional<Granularity> parse_granularity(std::string_view name);

inline constexpr double kNull = std::numeric_limits<double>::quiet_NaN();
inline bool is_null(double v) { return std::isnan(v); }

// Ticks: one row per price update.
struct TickColumns {
    static constexpr Granularity granularity = Granularity::tick;
    static constexpr std::size_t value_count = 4;
    static constexpr std::array<std::string_view, value_count> value_names = {"bid", "ask", "bid_volume", "ask_volume"};

    std::vector<UtcMicros> timestamp_utc;
    std::vector<double> bid;
    std::vector<double> ask;
    std::vector<double> bid_volume;
    std::vector<double> ask_volume;

    static constexpr std::array<std::vector<double> TickColumns::*, value_count> values = {
        &TickColumns::bid, &TickColumns::ask, &TickColumns::bid_volume, &TickColumns::ask_volume};

    std::size_t size() const { return timestamp_utc.size(); }
    bool empty() const { return timestamp_utc.empty(); }
    void reserve(std::size_t n);
    void clear();
    void push_back(UtcMicros ts, double bid_price, double ask_price, double bid_vol, double ask_vol);
};

// Bars in the M1 schema (every timeframe derived in memory shares it); the timestamp is the
// opening instant of the bar.
struct BarColumns {
    static constexpr Granularity granularity = Granularity::m1;
    static constexpr std::size_t value_count = 9;
    static constexpr std::array<std::string_view, value_count> value_names = {
        "open_bid", "high_bid", "low_bid", "close_bid", "open_ask", "high_ask", "low_ask", "close_ask", "volume"};

    std::vector<UtcMicros> timestamp_utc;
    std::vector<double> open_bid;
    std::vector<double> high_bid;
    std::vector<double> low_bid;
    std::vector<double> close_bid;
    std::vector<double> open_ask;
    std::vector<double> high_ask;
    std::vector<double> low_ask;
    std::vector<double> close_ask;
    std::vector<double> volume;

    static constexpr std::array<std::vector<double> BarColumns::*, value_count> values = {
        &BarColumns::open_bid,  &BarColumns::high_bid,  &BarColumns::low_bid,
        &BarColumns::close_bid, &BarColumns::open_ask,  &BarColumns::high_ask,
        &BarColumns::low_ask,   &BarColumns::close_ask, &BarColumns::volume};

    std::size_t size() const { return timestamp_utc.size(); }
    bool empty() const { return timestamp_utc.empty(); }
    void reserve(std::size_t n);
    void clear();
    struct Side {
        double open = kNull;
        double high = kNull;
        double low = kNull;
        double close = kNull;
    };
    void push_back(UtcMicros ts, const Side& bid, const Side& ask, double vol);
};

struct ColumnSpec {
    std::string_view name;
    std::string_view type;  // "timestamp[us, UTC]" or "float64"
};

// The columns of a granularity's schema, in schema order.
const std::vector<ColumnSpec>& schema_for(Granularity g);

// Checks that every column of the schema holds one value per row and answers the table. A
// column left empty while the table has rows is reported as missing: "Faltan columnas del
// esquema tick: ['bid', 'ask']" (BadInputError), so a producer that forgot a column stops
// before anything reaches a file.
TickColumns cast_to_schema(TickColumns table);
BarColumns cast_to_schema(BarColumns table);
void check_schema(const TickColumns& table);
void check_schema(const BarColumns& table);

// Whether timestamps never decrease.
bool is_sorted_by_time(const std::vector<UtcMicros>& ts);

// Rows reordered by timestamp; rows with one timestamp keep their relative order.
TickColumns sorted_by_time(const TickColumns& table);
BarColumns sorted_by_time(const BarColumns& table);

}  // namespace corvane::data
