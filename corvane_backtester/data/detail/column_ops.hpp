#pragma once

// Row operations shared by the two column tables (internal to corvane_data).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "corvane_backtester/common/memory.hpp"
#include "corvane_backtester/data/schema.hpp"

namespace corvane::data::detail {

template <class Table>
void reserve_all(Table& t, std::size_t n) {
    common::reserve_huge(t.timestamp_utc, n);
    for (auto member : Table::values) common::reserve_huge(t.*member, n);
}

// Maps the reserved storage of every column through row `needed` ahead of the writes, `mapped`
// rows being mapped already; answers the rows now mapped. The stretches double, so a short read
// of a long file maps little of the year's reserve, and a whole year takes a few calls a column.
template <class Table>
std::size_t populate_ahead(Table& t, std::size_t mapped, std::size_t needed) {
    if (needed <= mapped) return mapped;
    const std::size_t target = std::min(t.timestamp_utc.capacity(), std::max(needed, 2 * mapped));
    if (target <= mapped) return mapped;
    common::populate_pages(t.timestamp_utc.data() + mapped, (target - mapped) * sizeof(UtcMicros));
    for (auto member : Table::values) {
        common::populate_pages((t.*member).data() + mapped, (target - mapped) * sizeof(double));
    }
    return target;
}

template <class Table>
void resize_all(Table& t, std::size_t n) {
    t.timestamp_utc.resize(n);
    for (auto member : Table::values) (t.*member).resize(n);
}

template <class Table>
void shrink_all(Table& t) {
    t.timestamp_utc.shrink_to_fit();
    for (auto member : Table::values) (t.*member).shrink_to_fit();
}

template <class Table>
void clear_all(Table& t) {
    t.timestamp_utc.clear();
    for (auto member : Table::values) (t.*member).clear();
}

// The rows at the given indices, in that order.
template <class Table>
Table take_rows(const Table& src, const std::vector<std::size_t>& index) {
    Table out;
    const std::size_t n = index.size();
    out.timestamp_utc.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.timestamp_utc[i] = src.timestamp_utc[index[i]];
    for (auto member : Table::values) {
        const auto& in = src.*member;
        auto& dst = out.*member;
        dst.resize(n);
        for (std::size_t i = 0; i < n; ++i) dst[i] = in[index[i]];
    }
    return out;
}

// Rows [begin, end) of src appended to dst.
template <class Table>
void append_rows(Table& dst, const Table& src, std::size_t begin, std::size_t end) {
    dst.timestamp_utc.insert(dst.timestamp_utc.end(), src.timestamp_utc.begin() + begin,
                             src.timestamp_utc.begin() + end);
    for (auto member : Table::values) {
        const auto& in = src.*member;
        (dst.*member).insert((dst.*member).end(), in.begin() + begin, in.begin() + end);
    }
}

template <class Table>
void append_row(Table& dst, const Table& src, std::size_t row) {
    dst.timestamp_utc.push_back(src.timestamp_utc[row]);
    for (auto member : Table::values) (dst.*member).push_back((src.*member)[row]);
}

template <class Table>
void append_all(Table& dst, Table&& src) {
    if (dst.empty()) {
        dst = std::move(src);
        return;
    }
    append_rows(dst, src, 0, src.size());
}

// Row order that sorts by timestamp, equal timestamps in their original order.
inline std::vector<std::size_t> stable_time_order(const std::vector<UtcMicros>& ts) {
    std::vector<std::size_t> order(ts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&ts](std::size_t a, std::size_t b) { return ts[a] < ts[b]; });
    return order;
}

}  // namespace corvane::data::detail
