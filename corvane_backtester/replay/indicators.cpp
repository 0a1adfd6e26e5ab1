/*
 * Looks up chart indicators by key, checks the parameters given for them and runs their formulas
 * over a table of bars. The catalogue is built on first use and then shared, so pointers to its
 * specs stay good for the program's life. A computation goes from key to spec and through the
 * parameter checks before it sizes the result and calls the spec's compute function, so a refused
 * map never reaches a formula. Non-finite results then become NaN, and result_to_json cuts out the
 * wanted rows.
 */
#include "corvane_backtester/replay/indicators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane_backtester/replay/detail/indicator_catalog.hpp"

namespace corvane::ui::replay {

namespace {

using common::ojson;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A number as the catalogue or the caller wrote it (20, 2.0, 1e-05).
std::string number_text(const ojson& value) { return common::dump_compact(value); }

const ParamSpec* find_param(const IndicatorSpec& spec, std::string_view name) {
    for (const ParamSpec& p : spec.params) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// The value of `name` as a finite number; IndicatorParamError otherwise.
double checked_number(const IndicatorSpec& spec, const std::string& name, const ojson& value) {
    if (!value.is_number()) {
        throw IndicatorParamError("el parámetro '" + name + "' del indicador '" + spec.key +
                                  "' debe ser un número, no " + common::dump_compact(value));
    }
    const double number = value.get<double>();
    // A JSON value built in memory can hold NaN, and NaN would slip through the range test in
    // check_param, where both comparisons are false for it.
    if (!std::isfinite(number)) {
        throw IndicatorParamError("el parámetro '" + name + "' del indicador '" + spec.key +
                                  "' debe ser un número finito");
    }
    return number;
}

void check_param(const IndicatorSpec& spec, const std::string& name, const ojson& value) {
    const ParamSpec* param = find_param(spec, name);
    if (param == nullptr) {
        // A name that only detail::undeclared_param knows may be any finite number: without a
        // ParamSpec there is neither a whole-number test nor a range to apply.
        if (detail::undeclared_param(spec.key, name) != nullptr) {
            checked_number(spec, name, value);
            return;
        }
        throw IndicatorParamError("parámetro desconocido para el indicador '" + spec.key + "': " + name);
    }
    const double number = checked_number(spec, name, value);
    // Wholeness is judged by value, not by JSON type: 14 and 14.0 both pass, while 14.5 is refused
    // because trunc gives 14.
    if (param->use == ParamUse::count && std::trunc(number) != number) {
        throw IndicatorParamError("el parámetro '" + name + "' del indicador '" + spec.key +
                                  "' debe ser un número entero (recibido " + number_text(value) + ")");
    }
    if (number < param->min_value() || number > param->max_value()) {
        throw IndicatorParamError("el parámetro '" + name + "' del indicador '" + spec.key + "' debe estar entre " +
                                  number_text(param->min) + " y " + number_text(param->max) + " (recibido " +
                                  number_text(value) + ")");
    }
}

// Tests only the names that are present. Missing ones are left to the callers:
// validate_indicator_params fills in defaults, compute_indicator_into refuses.
void check_param_map(const IndicatorSpec& spec, const ojson& params) {
    if (params.is_null()) return;
    if (!params.is_object()) {
        throw IndicatorParamError("los parámetros del indicador '" + spec.key + "' deben ser un objeto");
    }
    for (auto it = params.begin(); it != params.end(); ++it) check_param(spec, it.key(), it.value());
}

// The selectors the compute functions read with a fallback; every other declared parameter
// must be in the map.
bool has_fallback(std::string_view name) {
    return name == "price_mode" || name == "period_type" || name == "use_open_close" ||
           name == "price_mode_close_close";
}

const ojson& empty_object() {
    static const ojson empty = ojson::object();
    return empty;
}

}  // namespace

std::string_view to_string(IndicatorKind kind) {
    switch (kind) {
        case IndicatorKind::overlay:
            return "overlay";
        case IndicatorKind::oscillator:
            return "oscillator";
        case IndicatorKind::volume:
            return "volume";
    }
    return "overlay";
}

void BarTable::clear() {
    timestamp_utc.clear();
    open_bid.clear();
    high_bid.clear();
    low_bid.clear();
    close_bid.clear();
    volume.clear();
}

void BarTable::push_back(common::UtcMicros t, double open, double high, double low, double close, double vol) {
    timestamp_utc.push_back(t);
    open_bid.push_back(open);
    high_bid.push_back(high);
    low_bid.push_back(low);
    close_bid.push_back(close);
    volume.push_back(std::isnan(vol) ? 0.0 : vol);
}

void BarTable::assign(const engine::BarWindow& closed, const engine::Bar* forming) {
    timestamp_utc.assign(closed.timestamp_utc.begin(), closed.timestamp_utc.end());
    open_bid.assign(closed.open_bid.begin(), closed.open_bid.end());
    high_bid.assign(closed.high_bid.begin(), closed.high_bid.end());
    low_bid.assign(closed.low_bid.begin(), closed.low_bid.end());
    close_bid.assign(closed.close_bid.begin(), closed.close_bid.end());
    volume.assign(closed.volume.begin(), closed.volume.end());
    for (double& v : volume) {
        if (std::isnan(v)) v = 0.0;
    }
    // The forming bar goes last because rows ascend in time, and through push_back so that its NaN
    // volume becomes 0 like those above.
    if (forming != nullptr) {
        push_back(forming->timestamp_utc, forming->open_bid, forming->high_bid, forming->low_bid, forming->close_bid,
                  forming->volume);
    }
}

ojson IndicatorSpec::default_params() const {
    ojson out = ojson::object();
    for (const ParamSpec& p : params) out[p.name] = p.default_value;
    return out;
}

ojson IndicatorSpec::to_dict() const {
    ojson out = ojson::object();
    out["key"] = key;
    out["label"] = label;
    out["kind"] = std::string(to_string(kind));
    out["outputs"] = outputs;
    ojson list = ojson::array();
    for (const ParamSpec& p : params) {
        ojson item = ojson::object();
        item["name"] = p.name;
        item["label"] = p.label;
        item["default"] = p.default_value;
        item["min"] = p.min;
        item["max"] = p.max;
        item["step"] = p.step;
        list.push_back(std::move(item));
    }
    out["params"] = std::move(list);
    return out;
}

// The local static is initialised once, even if threads race for the first call. find_indicator
// hands out pointers into this vector, so it must not change afterwards.
const std::vector<IndicatorSpec>& indicator_catalog() {
    static const std::vector<IndicatorSpec> catalog = detail::build_indicator_catalog();
    return catalog;
}

const IndicatorSpec* find_indicator(std::string_view key) {
    for (const IndicatorSpec& spec : indicator_catalog()) {
        if (spec.key == key) return &spec;
    }
    return nullptr;
}

const IndicatorSpec& indicator_spec(std::string_view key) {
    const IndicatorSpec* spec = find_indicator(key);
    if (spec == nullptr) throw UnknownIndicatorError("indicador desconocido: " + std::string(key));
    return *spec;
}

ojson catalog() {
    ojson list = ojson::array();
    for (const IndicatorSpec& spec : indicator_catalog()) list.push_back(spec.to_dict());
    return list;
}

ojson validate_indicator_params(std::string_view key, const ojson& params) {
    const IndicatorSpec& spec = indicator_spec(key);
    check_param_map(spec, params);
    // Given values replace defaults by key: defaults {a: 20, b: 2.0} with params {a: 5} give {a:
    // 5, b: 2.0}. An undeclared name that passed the check is added as an extra key.
    ojson merged = spec.default_params();
    if (params.is_object()) {
        for (auto it = params.begin(); it != params.end(); ++it) merged[it.key()] = it.value();
    }
    return merged;
}

// The parameter checks come before out is touched, so a caller that reuses out still has its
// former series after a refusal. An error from the compute function comes later, when out has
// already been reset.
void compute_indicator_into(std::string_view key, const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const IndicatorSpec& spec = indicator_spec(key);
    check_param_map(spec, params);
    const ojson& map = params.is_object() ? params : empty_object();
    for (const ParamSpec& p : spec.params) {
        if (!map.contains(p.name) && !has_fallback(p.name)) {
            throw IndicatorParamError("falta el parámetro '" + p.name + "' del indicador '" + spec.key + "'");
        }
    }
    const std::size_t n = bars.size();
    out.resize(spec.outputs.size());
    // Names and values are both overwritten, so a buffer last used for another indicator or a
    // longer table keeps nothing old. Starting from NaN, a formula need only write the rows that
    // have a value.
    for (std::size_t k = 0; k < spec.outputs.size(); ++k) {
        out[k].name = spec.outputs[k];
        out[k].values.assign(n, kNaN);
    }
    // The series are already named and empty here, so the answer keeps its shape and no formula
    // has to handle a table without rows.
    if (n == 0) return;
    spec.compute(bars, map, out);
    // An infinity (a division by a vanishing range) is no value either.
    for (OutputSeries& s : out) {
        for (double& v : s.values) {
            if (!std::isfinite(v)) v = kNaN;
        }
    }
}

IndicatorResult compute_indicator(std::string_view key, const BarTable& bars, const ojson& params) {
    IndicatorResult out;
    compute_indicator_into(key, bars, params, out);
    return out;
}

ojson result_to_json(const IndicatorResult& result, std::size_t begin, std::size_t end) {
    ojson out = ojson::object();
    for (const OutputSeries& s : result) {
        // The end is clipped for each series: with 10 values, begin 8 and end 20 give rows 8 and
        // 9. A begin at or past the length gives an empty array.
        const std::size_t stop = std::min(end, s.values.size());
        ojson values = ojson::array();
        for (std::size_t i = begin; i < stop; ++i) values.push_back(common::number_or_null(s.values[i]));
        out[s.name] = std::move(values);
    }
    return out;
}

}  // namespace corvane::ui::replay
