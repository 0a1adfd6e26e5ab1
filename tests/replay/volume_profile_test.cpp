// The volume profile's statistics, and its range over a real market-data store: only the events
// inside the range, never the forming bar's later sub-events.

#include "corvane_backtester/replay/volume_profile.hpp"

#include <gtest/gtest.h>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/data/store.hpp"
#include "process.hpp"

namespace corvane::ui::replay {
namespace {

using Buckets = std::vector<std::pair<double, double>>;

struct StatsCase {
    const char* what;
    Buckets buckets;  // in touch order
    double pct;
    double poc, vah, val, total;
};

TEST(VolumeProfileStats, PointOfControlAndValueArea) {
    const std::vector<StatsCase> cases = {
        // 20 beats 10, then 25 beats 10; the area stops at 75 of a 59.5 target.
        {"ejemplo", {{1.1000, 10}, {1.1010, 30}, {1.1020, 20}, {1.1030, 25}}, 70, 1.1010, 1.1030, 1.1010, 85},
        {"empate de vecinos: hacia arriba", {{1, 10}, {2, 30}, {3, 10}}, 80, 2, 3, 2, 50},
        {"empate de vecinos, luego abajo", {{1, 10}, {2, 30}, {3, 10}}, 90, 2, 3, 1, 50},
        {"una sola franja", {{1.5, 7}}, 70, 1.5, 1.5, 1.5, 7},
        {"porcentaje 0", {{1, 10}, {2, 30}, {3, 10}}, 0, 2, 2, 2, 50},
        {"porcentaje 100", {{4, 1}, {1, 10}, {2, 30}, {3, 10}}, 100, 2, 4, 1, 51},
        {"empate del POC: la primera tocada", {{3, 20}, {1, 20}, {2, 5}}, 10, 3, 3, 3, 45},
        {"volumen cero", {{5, 0}, {3, 0}}, 70, 5, 5, 5, 0},
        // Prices without a bin between 2 and 9 are skipped, not counted as empty bins.
        {"hueco de precios", {{1, 5}, {2, 40}, {9, 30}}, 80, 2, 9, 2, 75},
    };
    for (const StatsCase& c : cases) {
        SCOPED_TRACE(c.what);
        const VolumeProfileResult r = compute_profile_stats(c.buckets, c.pct);
        EXPECT_EQ(r.poc, c.poc);
        EXPECT_EQ(r.vah, c.vah);
        EXPECT_EQ(r.val, c.val);
        EXPECT_DOUBLE_EQ(r.total_volume, c.total);
        ASSERT_EQ(r.levels.size(), c.buckets.size());
        EXPECT_TRUE(std::is_sorted(r.levels.begin(), r.levels.end()));
    }
    const VolumeProfileResult empty = compute_profile_stats(Buckets{});
    EXPECT_EQ(common::dump_compact(empty.to_json()),
              R"({"levels": [], "poc": null, "vah": null, "val": null, "total_volume": 0.0})");
}

TEST(VolumeProfile, BinsHalfToEvenInFirstTouchOrder) {
    EXPECT_EQ(bucket_price(1.25, 0.5), 1.0);
    EXPECT_EQ(bucket_price(1.75, 0.5), 2.0);
    EXPECT_EQ(bucket_price(1.10004, 0.0001), bucket_price(1.09996, 0.0001));
    VolumeProfile profile;
    profile.accumulate_event(2.1, 5, 0.5);
    profile.accumulate_event(0.9, 0, 0.5);  // a volume of 0 still creates its bin
    profile.accumulate_event(1.9, 5, 0.5);
    EXPECT_EQ(profile.buckets(), (Buckets{{2.0, 10}, {1.0, 0}}));
    EXPECT_EQ(common::dump_compact(profile.buckets_to_json()), "[[2.0, 10.0], [1.0, 0.0]]");
    // A restored profile keeps its order, so the tie rule answers as before.
    VolumeProfile restored;
    restored.restore({{2.0, 10}, {1.0, 10}});
    restored.accumulate_event(1.0, 0, 0.5);
    EXPECT_EQ(compute_profile_stats(restored).poc, 2.0);
    restored.clear();
    EXPECT_TRUE(restored.empty());
}

class RangeProfile : public ::testing::Test {
protected:
    void SetUp() override {
        data::MarketDataStore writer(dir_.path());
        data::BarColumns bars;
        // Bullish bars: sub-events at +0 O, +15 H, +30 L, +45 C, a quarter of the volume each.
        bars.push_back(t0_, {1.1000, 1.1010, 1.0990, 1.1005}, {1.1001, 1.1011, 1.0991, 1.1006}, 40.0);
        bars.push_back(t0_ + common::kMicrosPerMinute, {1.1020, 1.1040, 1.1015, 1.1030},
                       {1.1021, 1.1041, 1.1016, 1.1031}, 80.0);
        writer.write_partition("EURUSD", bars);
        store_ = std::make_shared<data::MarketDataStore>(dir_.path());
    }

    VolumeProfileResult profile(common::UtcMicros start, common::UtcMicros end) {
        return compute_range_profile(store_, "EURUSD", start, end, engine::PriceMode::m1, nullptr, 0.0001);
    }

    static std::vector<double> prices(const VolumeProfileResult& r) {
        std::vector<double> out;
        for (const auto& level : r.levels) out.push_back(std::round(level.first * 1e4) / 1e4);
        return out;
    }

    corvane::testing::TempDir dir_;
    std::shared_ptr<data::MarketDataStore> store_;
    common::UtcMicros t0_ = common::from_civil({2024, 3, 5, 10, 0, 0, 0});
};

TEST_F(RangeProfile, OnlyEventsInsideTheRangeCount) {
    const common::UtcMicros s = common::kMicrosPerSecond;
    // Processed up to the forming bar's high (10:01:15): its low and close are not there yet.
    const VolumeProfileResult r = profile(t0_, t0_ + 75 * s);
    EXPECT_DOUBLE_EQ(r.total_volume, 40.0 + 2 * 20.0);
    EXPECT_EQ(prices(r), (std::vector<double>{1.0990, 1.1000, 1.1005, 1.1010, 1.1020, 1.1040}));
    // A start inside a bar keeps that bar's sub-events from the start on (its low and close).
    const VolumeProfileResult late = profile(t0_ + 20 * s, t0_ + 75 * s);
    EXPECT_DOUBLE_EQ(late.total_volume, 2 * 10.0 + 2 * 20.0);
    EXPECT_EQ(prices(late), (std::vector<double>{1.0990, 1.1005, 1.1020, 1.1040}));
    // Both bars whole.
    EXPECT_DOUBLE_EQ(profile(t0_, t0_ + 2 * common::kMicrosPerMinute).total_volume, 120.0);
}

}  // namespace
}  // namespace corvane::ui::replay
