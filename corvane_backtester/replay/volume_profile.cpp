/*
 * Gathers volume into price bins and derives the point of control and the value area from them.
 * Each event's price is rounded to a bin, and the bins keep the order of their first touch, which
 * the statistics need before they sort a copy by price. A range profile replays a stretch of the
 * event stream into a temporary set of bins and passes it to the same statistics.
 */
#include "corvane_backtester/replay/volume_profile.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "corvane_backtester/engine/price_stream.hpp"

namespace corvane::ui::replay {

using common::ojson;

// With a bin of 1.0, 2.5 goes to 2 and 3.5 to 4. The tie rule is that of the current
// floating-point rounding mode, which is half to even by default.
double bucket_price(double price, double bin_size) { return std::nearbyint(price / bin_size) * bin_size; }

ojson VolumeProfileResult::to_json() const {
    ojson out = ojson::object();
    ojson list = ojson::array();
    for (const auto& [price, volume] : levels) list.push_back(ojson::array({price, volume}));
    out["levels"] = std::move(list);
    const auto optional = [](const std::optional<double>& v) { return v ? ojson(*v) : ojson(nullptr); };
    out["poc"] = optional(poc);
    out["vah"] = optional(vah);
    out["val"] = optional(val);
    out["total_volume"] = total_volume;
    return out;
}

void VolumeProfile::add_to_bin(double price, double volume) {
    // The index maps a price to its position in buckets_. The size before the append is the new
    // bin's position, and positions stay valid because single bins are never removed.
    const auto [it, inserted] = index_.try_emplace(price, buckets_.size());
    if (inserted) buckets_.emplace_back(price, 0.0);
    buckets_[it->second].second += volume;
}

void VolumeProfile::accumulate_event(double bid, double volume, double bin_size) {
    add_to_bin(bucket_price(bid, bin_size), volume);
}

// Both containers have to be emptied together, or the index would point at bins that no longer
// exist.
void VolumeProfile::clear() {
    buckets_.clear();
    index_.clear();
}

// The argument must not be this object's own buckets(), which the clear would empty before they
// are read. Prices are taken as stored and not rounded again.
void VolumeProfile::restore(const std::vector<std::pair<double, double>>& buckets) {
    clear();
    for (const auto& [price, volume] : buckets) add_to_bin(price, volume);
}

ojson VolumeProfile::buckets_to_json() const {
    ojson list = ojson::array();
    for (const auto& [price, volume] : buckets_) list.push_back(ojson::array({price, volume}));
    return list;
}

// Starts at the point of control and widens the area by one neighbouring bin at a time until it
// holds the wanted share. Volumes 10, 40, 30, 20 by rising price with 70 percent give a target of
// 70: the area starts at 40, takes the 30 above and stops, so val is the second price and vah the
// third.
VolumeProfileResult compute_profile_stats(const std::vector<std::pair<double, double>>& buckets,
                                          double value_area_pct) {
    VolumeProfileResult result;
    if (buckets.empty()) return result;
    // The point of control: the largest volume, the first touched among equals.
    std::size_t poc = 0;
    double total = 0.0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        total += buckets[i].second;
        if (buckets[i].second > buckets[poc].second) poc = i;
    }
    result.levels = buckets;
    std::sort(result.levels.begin(), result.levels.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& levels = result.levels;
    // Sorting moved the bins, so the point of control is looked up again by its price.
    std::size_t low =
        static_cast<std::size_t>(std::lower_bound(levels.begin(), levels.end(), buckets[poc].first,
                                                  [](const auto& level, double price) { return level.first < price; }) -
                                 levels.begin());
    std::size_t high = low;
    double accumulated = levels[low].second;
    const double target = total * value_area_pct / 100.0;
    while (accumulated < target && (low > 0 || high + 1 < levels.size())) {
        // A missing neighbour counts as -1, so it loses even to a bin with volume 0. The loop
        // condition ensures that at least one side exists.
        const double above = high + 1 < levels.size() ? levels[high + 1].second : -1.0;
        const double below = low > 0 ? levels[low - 1].second : -1.0;
        // Equal neighbours extend the area upwards.
        if (above >= below) {
            ++high;
            accumulated += above;
        } else {
            --low;
            accumulated += below;
        }
    }
    result.poc = buckets[poc].first;
    result.vah = levels[high].first;
    result.val = levels[low].first;
    result.total_volume = total;
    return result;
}

// In m1 mode a start of 10:00:30 reads the stream from 10:00:00, and the filter in the loop then
// drops what precedes 10:00:30.
VolumeProfileResult compute_range_profile(std::shared_ptr<const data::MarketDataStore> store, std::string_view symbol,
                                          common::UtcMicros start, common::UtcMicros end, engine::PriceMode mode,
                                          std::shared_ptr<const engine::SymbolSpecMap> symbols_spec, double bin_size,
                                          double value_area_pct) {
    // The M1 bar under way at `start` opened before it: read from its opening minute so its
    // later sub-events are not lost, and keep only what lies inside [start, end].
    const common::UtcMicros first = mode == engine::PriceMode::m1
                                        ? common::floor_div(start, common::kMicrosPerMinute) * common::kMicrosPerMinute
                                        : start;
    engine::SymbolEventStream stream(std::move(store), symbol, first, end, mode, std::move(symbols_spec));
    VolumeProfile profile;
    engine::PriceEvent event;
    while (stream.next(event)) {
        if (event.timestamp_utc < start) continue;
        // Stopping at the first later event relies on the stream delivering events in time order.
        if (event.timestamp_utc > end) break;
        profile.accumulate_event(event, bin_size);
    }
    return compute_profile_stats(profile, value_area_pct);
}

}  // namespace corvane::ui::replay
