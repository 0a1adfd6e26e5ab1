#pragma once

// Small bar tables for the indicator tests and readers of their results.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/replay/indicators.hpp"

namespace corvane::replay_testing {

using common::ojson;
using ui::replay::BarTable;
using ui::replay::IndicatorResult;

inline common::UtcMicros at(int y, int mo, int d, int h = 0, int mi = 0) {
    return common::from_civil({y, mo, d, h, mi, 0, 0});
}

struct Row {
    double open, high, low, close, volume = 1.0;
};

// Rows `step` apart from `first`.
inline BarTable table_of(common::UtcMicros first, common::UtcMicros step, const std::vector<Row>& rows) {
    BarTable t;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        t.push_back(first + static_cast<common::UtcMicros>(i) * step, r.open, r.high, r.low, r.close, r.volume);
    }
    return t;
}

// Rows with close = the given values, open the previous close, high/low 0.5 around.
inline BarTable closes_table(const std::vector<double>& closes, common::UtcMicros step = common::kMicrosPerHour) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < closes.size(); ++i) {
        const double open = i == 0 ? closes[0] : closes[i - 1];
        rows.push_back({open, std::max(open, closes[i]) + 0.5, std::min(open, closes[i]) - 0.5, closes[i], 10.0});
    }
    return table_of(at(2024, 1, 8), step, rows);
}

// A wavy, noisy H1 series of n rows: rises, falls and flat stretches, every value distinct.
inline BarTable wave_table(std::size_t n, common::UtcMicros first = at(2024, 1, 8),
                           common::UtcMicros step = common::kMicrosPerHour) {
    BarTable t;
    double prev = 1.1;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        const double close = 1.1 + 0.01 * std::sin(x / 17.0) + 0.003 * std::sin(x / 3.1) + 0.0001 * std::cos(x * 7.7);
        const double high = std::max(prev, close) + 0.0004 + 0.0002 * std::fabs(std::sin(x));
        const double low = std::min(prev, close) - 0.0004 - 0.0002 * std::fabs(std::cos(x));
        t.push_back(first + static_cast<common::UtcMicros>(i) * step, prev, high, low, close,
                    100.0 + 50.0 * std::sin(x / 5.0));
        prev = close;
    }
    return t;
}

// A copy, so that it may outlive a temporary result.
inline std::vector<double> output(const IndicatorResult& r, const std::string& name) {
    for (const auto& s : r) {
        if (s.name == name) return s.values;
    }
    ADD_FAILURE() << "sin salida " << name;
    return {};
}

inline IndicatorResult run(const std::string& key, const BarTable& t, const ojson& overrides = ojson::object()) {
    return ui::replay::compute_indicator(key, t, ui::replay::validate_indicator_params(key, overrides));
}

// NaN as a null marker, for comparing whole series at once.
inline constexpr double N = std::numeric_limits<double>::quiet_NaN();

inline void expect_series(const std::vector<double>& actual, const std::vector<double>& expected,
                          double tolerance = 1e-12, const std::string& what = "") {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << what << " fila " << i << ": " << actual[i];
        } else {
            EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " fila " << i;
        }
    }
}

}  // namespace corvane::replay_testing
