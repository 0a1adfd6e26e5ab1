#pragma once

// The replay chart's volume profile: traded volume by price bin, its point of control and its
// value area. One core serves the session profile (fed event by event as the engine processes
// them) and the fixed-range profile (read from the same event stream the simulation reads).

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/engine/symbols.hpp"

namespace corvane::ui::replay {

// price / bin_size rounded half to even, times bin_size: equal quotients give the identical bin.
double bucket_price(double price, double bin_size);

struct VolumeProfileResult {
    std::vector<std::pair<double, double>> levels;  // (price, volume), ascending price
    std::optional<double> poc;
    std::optional<double> vah;
    std::optional<double> val;
    double total_volume = 0.0;

    // levels as [price, volume] pairs, poc, vah, val (null when absent), total_volume.
    common::ojson to_json() const;
};

// Bins in the order they were first touched (the point-of-control tie rule depends on it) with
// an index for the per-event insert. Stored and restored as [price, volume] pairs in that order.
class VolumeProfile {
public:
    // Adds `volume` to the bin of `bid`, creating it at 0.0 when new (a volume of 0 still creates it).
    void accumulate_event(double bid, double volume, double bin_size);
    void accumulate_event(const engine::PriceEvent& event, double bin_size) {
        accumulate_event(event.bid, event.volume, bin_size);
    }

    const std::vector<std::pair<double, double>>& buckets() const { return buckets_; }
    bool empty() const { return buckets_.empty(); }
    void clear();
    // Replaces the bins with stored ones, kept in the given order (a repeated price adds up).
    void restore(const std::vector<std::pair<double, double>>& buckets);

    common::ojson buckets_to_json() const;

private:
    void add_to_bin(double price, double volume);

    std::vector<std::pair<double, double>> buckets_;
    std::unordered_map<double, std::size_t> index_;
};

// Statistics of bins given in first-touch order.
VolumeProfileResult compute_profile_stats(const std::vector<std::pair<double, double>>& buckets,
                                          double value_area_pct = 70.0);
inline VolumeProfileResult compute_profile_stats(const VolumeProfile& profile, double value_area_pct = 70.0) {
    return compute_profile_stats(profile.buckets(), value_area_pct);
}

// The profile of the events of `symbol` with start <= time <= end from the event stream the
// simulation reads in `mode`. Only events inside the range count: in m1 mode a bar's sub-events
// after `end` (the forming bar's later prices) never enter, and the bar under way at `start`
// contributes its sub-events from `start` on. The caller has checked that end is not past the
// last processed instant and that start precedes end. `symbols_spec` null: the catalogue.
VolumeProfileResult compute_range_profile(std::shared_ptr<const data::MarketDataStore> store, std::string_view symbol,
                                          common::UtcMicros start, common::UtcMicros end, engine::PriceMode mode,
                                          std::shared_ptr<const engine::SymbolSpecMap> symbols_spec, double bin_size,
                                          double value_area_pct = 70.0);

}  // namespace corvane::ui::replay
