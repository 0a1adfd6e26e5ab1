#pragma once

// What a replay session asks of the chart-indicator catalogue and the volume profile: the one
// seam between the session and those calculations, so that the session never computes either.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/engine/symbols.hpp"

namespace corvane::ui::replay {

// The indicator input table of a view: the last closed bars plus the forming candle.
struct IndicatorInput {
    std::vector<common::UtcMicros> timestamp_utc;
    std::vector<double> open_bid;
    std::vector<double> high_bid;
    std::vector<double> low_bid;
    std::vector<double> close_bid;
    std::vector<double> volume;

    std::size_t size() const { return timestamp_utc.size(); }
    bool empty() const { return timestamp_utc.empty(); }
};

// One entry per output series, in the indicator's order; one value per input row, null for
// rows without a value.
using IndicatorSeries = std::vector<std::pair<std::string, std::vector<std::optional<double>>>>;

// Accumulated volume by bin price, in the order the bins were first met (it decides ties).
struct VolumeBuckets {
    std::vector<std::pair<double, double>> levels;
    std::unordered_map<double, std::size_t> index;

    bool empty() const { return levels.empty(); }
    void clear() {
        levels.clear();
        index.clear();
    }
    void assign(std::vector<std::pair<double, double>> from) {
        clear();
        for (auto& [price, volume] : from) {
            index.emplace(price, levels.size());
            levels.emplace_back(price, volume);
        }
    }
};

class ChartServices {
public:
    virtual ~ChartServices() = default;

    // ---- Indicator catalogue ----
    virtual bool has_indicator(std::string_view key) const = 0;
    // Parameter name -> default value, in parameter order.
    virtual common::ojson default_params(std::string_view key) const = 0;
    // The catalogue's [min, max] of a parameter, when it names one.
    virtual std::optional<std::pair<double, double>> param_range(std::string_view key,
                                                                 std::string_view param) const = 0;
    // Throws a CorvaneError (or std::exception) with the reason when the computation fails.
    virtual IndicatorSeries compute(std::string_view key, const IndicatorInput& input,
                                    const common::ojson& params) const = 0;

    // ---- Volume profile ----
    virtual void accumulate(VolumeBuckets& buckets, double bid, double volume, double bin_size) const = 0;
    // `levels` (price, volume, ascending price), `poc`, `vah`, `val`, `total_volume`.
    virtual common::ojson profile_stats(const VolumeBuckets& buckets, double value_area_pct) const = 0;
    virtual common::ojson range_profile(const std::filesystem::path& data_root, std::string_view symbol,
                                        common::UtcMicros start, common::UtcMicros end, engine::PriceMode mode,
                                        const engine::SymbolSpecMap& specs, double bin_size,
                                        double value_area_pct) const = 0;
};

}  // namespace corvane::ui::replay
