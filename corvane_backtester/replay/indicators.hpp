#pragma once

// The chart indicator catalogue of replay sessions: one immutable record per indicator (key,
// Spanish label, kind, outputs, parameters) and one pure compute function per key over a bar
// table. Every output series has one value per row; NaN stands for "no value" (warm-up, a row
// without a value, a non-finite result) and is written as null on the wire.
//
// Parameters arrive as JSON numbers (the front end's form, a saved session): they are checked
// against the catalogue before any computation, because the formulas index and divide by them.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/history.hpp"

namespace corvane::ui::replay {

// A key outside the catalogue: "indicador desconocido: {key}".
class UnknownIndicatorError : public common::NotFoundError {
public:
    explicit UnknownIndicatorError(const std::string& message) : common::NotFoundError(message) {}
};

// A parameter map the catalogue refuses (unknown name, not a number, not finite, not whole
// where a count is expected, outside [min, max], missing), or a computation that its library
// refuses with those parameters.
class IndicatorParamError : public common::BadInputError {
public:
    explicit IndicatorParamError(const std::string& message) : common::BadInputError(message) {}
};

enum class IndicatorKind { overlay, oscillator, volume };
std::string_view to_string(IndicatorKind kind);

// How a compute function reads a parameter (not sent to the front end): a count of bars or
// minutes must be whole; a selector or switch is truncated toward zero; a real is used as it is.
enum class ParamUse { count, selector, real };

// A catalogue number keeps the form the table writes it in: 20 stays an integer, 2.0 a float.
struct ParamSpec {
    std::string name;
    std::string label;
    common::ojson default_value;
    common::ojson min;
    common::ojson max;
    common::ojson step;
    ParamUse use = ParamUse::count;

    double min_value() const { return min.get<double>(); }
    double max_value() const { return max.get<double>(); }
};

// A bar table: rows in ascending time, bid prices, one volume per row. Columns are owned so the
// forming candle can follow the closed bars; assign() reuses their capacity frame after frame.
struct BarTable {
    std::vector<common::UtcMicros> timestamp_utc;
    std::vector<double> open_bid;
    std::vector<double> high_bid;
    std::vector<double> low_bid;
    std::vector<double> close_bid;
    std::vector<double> volume;

    std::size_t size() const { return timestamp_utc.size(); }
    bool empty() const { return timestamp_utc.empty(); }
    void clear();
    void push_back(common::UtcMicros t, double open, double high, double low, double close, double volume);
    // The closed bars of `closed`, then `forming` when given (a null volume counts as 0).
    void assign(const engine::BarWindow& closed, const engine::Bar* forming = nullptr);
};

// One output series, named as the catalogue names it.
struct OutputSeries {
    std::string name;
    std::vector<double> values;
};

// The outputs of one computation in catalogue order.
using IndicatorResult = std::vector<OutputSeries>;

struct IndicatorSpec;
// Fills `out` (already sized: one series per output, each of the table's length, all NaN).
// `params` is a complete, checked parameter map.
using ComputeFn = void (*)(const BarTable& bars, const common::ojson& params, IndicatorResult& out);

struct IndicatorSpec {
    std::string key;
    std::string label;
    IndicatorKind kind = IndicatorKind::overlay;
    std::vector<std::string> outputs;
    std::vector<ParamSpec> params;
    ComputeFn compute = nullptr;

    // Each parameter's default, in parameter order.
    common::ojson default_params() const;
    // key, label, kind, outputs, params (name, label, default, min, max, step); no compute.
    common::ojson to_dict() const;
};

// The 57 entries in catalogue order, built once and never changed.
const std::vector<IndicatorSpec>& indicator_catalog();

// The entry of `key`, or nullptr.
const IndicatorSpec* find_indicator(std::string_view key);
// The entry of `key`; UnknownIndicatorError "indicador desconocido: {key}".
const IndicatorSpec& indicator_spec(std::string_view key);

// The list of to_dict of every entry, in catalogue order (GET /api/indicators/catalog).
common::ojson catalog();

// The defaults of `key` with `params` merged over them, each value checked: a known name, a
// JSON number, finite, whole for a count, inside [min, max]. The kinds of the given numbers are
// kept. UnknownIndicatorError or IndicatorParamError; `params` null counts as an empty map.
common::ojson validate_indicator_params(std::string_view key, const common::ojson& params);

// The entry's outputs over `bars` with `params` (checked as by validate_indicator_params, but
// nothing is filled in: a missing parameter is an IndicatorParamError, except the selectors
// read with a fallback). An empty table gives empty series without computing. Every series has
// the table's length; non-finite values come out as NaN.
IndicatorResult compute_indicator(std::string_view key, const BarTable& bars, const common::ojson& params);
// The same into `out`, reusing its buffers.
void compute_indicator_into(std::string_view key, const BarTable& bars, const common::ojson& params,
                            IndicatorResult& out);

// {output: [number | null, ...]} for rows [begin, end) of every series (end clipped to the length).
common::ojson result_to_json(const IndicatorResult& result, std::size_t begin = 0,
                             std::size_t end = static_cast<std::size_t>(-1));

}  // namespace corvane::ui::replay
