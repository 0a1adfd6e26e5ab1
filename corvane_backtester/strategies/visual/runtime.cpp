/*
 * Runs a compiled visual strategy bar by bar and writes a JSON trace of what it saw and did. init
 * builds a State that holds the parameter values, the indicators over their whole columns and a
 * fixed rule order, so it must run before on_bar. On each bar the rules are evaluated first,
 * entries are then filtered by the policy against one snapshot, and the surviving rules act on the
 * broker in processing order. Series are built once, cached in State and read through at, which
 * hides bars that are not visible yet. A value that is missing travels as NotReady and skips a
 * rule or an action, while a VisualRuntimeError or a broker error ends the bar. on_finish adds a
 * last record when the policy closes the positions at the end.
 */
#include "corvane_backtester/strategies/visual/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

#include <boost/container/small_vector.hpp>

#include "corvane_backtester/common/json_stream.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/strategies/visual/runtime_indicators.hpp"
#include "corvane_backtester/strategies/visual/runtime_state.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::visual {

using common::ojson;
using detail::NotReady;
using detail::SeriesData;
using engine::UtcMicros;

// The base is initialised before the members, so code and node_id are still whole when the message
// is joined. The layout "code en nodo node: detail" is a contract: in_rule and State::indicator
// cut the prefix off by its length to add to the detail.
VisualRuntimeError::VisualRuntimeError(std::string code, std::string node_id, const std::string& detail)
    : engine::StrategyError(code + " en nodo " + node_id + ": " + detail),
      code_(std::move(code)),
      node_id_(std::move(node_id)) {}

namespace {

std::string fmt_number(double v) {
    // The shortest general form: 0.618, 1, 0.5.
    char buf[32];
    // Fifteen significant digits round away the binary tail of a double, and %g drops trailing
    // zeros. The longest result, with sign, point and a three-digit exponent, still fits in 32
    // bytes.
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

// Makes labels out of setting names, turning underscores into spaces: "plus_di" becomes "PLUS DI".
std::string upper(std::string s) {
    for (char& c : s) {
        // The cast below to unsigned char is needed because toupper is undefined for a negative
        // char, which a non-ASCII byte can be.
        if (c == '_')
            c = ' ';
        else
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

}  // namespace

// ---- resolution ---------------------------------------------------------------------------------

std::int64_t VisualStrategyRuntime::State::bar_index() const { return static_cast<std::int64_t>(primary().size()) - 1; }

// Throws NotReady when the context has no current time, so a condition that needs the clock counts
// as not ready instead of failing the run.
UtcMicros VisualStrategyRuntime::State::now(const std::string& node_id) const {
    const auto t = ctx->current_timestamp();
    if (!t) throw NotReady{node_id};
    return *t;
}

// References carry a parameter's id while the values are kept by name, so the lookup goes from id
// to specification to value.
double VisualStrategyRuntime::State::param(const ParameterReference& ref) {
    const auto it = parameters_by_id.find(ref.parameter_id);
    if (it == parameters_by_id.end()) throw VisualRuntimeError("DANGLING_REFERENCE", ref.id, "parámetro inexistente");
    // at throws std::out_of_range if the parameter is declared but was given no value.
    return parameter_values.at(it->second->name);
}

double VisualStrategyRuntime::State::value(const ValueReference& node) {
    if (const auto* lit = std::get_if<LiteralValue>(&node)) return lit->value;
    return param(std::get<ParameterReference>(node));
}

// The series case reads the bar offset_bars back from the current one, so this overload can throw
// NotReady where the one for ValueReference cannot.
double VisualStrategyRuntime::State::value(const ScalarExpression& node) {
    if (const auto* lit = std::get_if<LiteralValue>(&node)) return lit->value;
    if (const auto* ref = std::get_if<ParameterReference>(&node)) return param(*ref);
    const auto& sv = std::get<SeriesValue>(node);
    return at(series(sv.series), sv.offset_bars, sv.id);
}

// Turns a literal or parameter into a bar count from 1 to MAX_PERIOD. The check has to happen here
// because a parameter's value is known when the strategy runs: 14 passes, while 0, 2.5 and NaN are
// refused.
std::int64_t VisualStrategyRuntime::State::period(const ValueReference& node) {
    const double v = value(node);
    if (!std::isfinite(v) || v < 1.0 || std::floor(v) != v) {
        throw VisualRuntimeError("INVALID_PERIOD", detail::node_id_of(node), "período no entero o no positivo");
    }
    // Tested on the double, before the cast, because converting a value outside the integer's
    // range is undefined.
    if (v > static_cast<double>(MAX_PERIOD)) {
        throw VisualRuntimeError("INVALID_PERIOD", detail::node_id_of(node),
                                 "período mayor que " + std::to_string(MAX_PERIOD) + " velas");
    }
    return static_cast<std::int64_t>(v);
}

// Reads a series offset bars back from the newest visible bar. The values may cover the whole run,
// so the view's size sets the limit: with 100 visible bars out of 500 values, offset 0 reads index
// 99, offset 2 reads index 97 and offset 100 throws NotReady.
double VisualStrategyRuntime::State::at(const SeriesData& s, std::int64_t offset, const std::string& node_id) const {
    const std::size_t visible = std::min(s.view->size(), s.values.size());
    // The sign is tested first because -1 cast to size_t and then increased by 1 wraps to 0, which
    // would pass the size test.
    if (offset < 0 || visible < static_cast<std::size_t>(offset) + 1) throw NotReady{node_id};
    const double v = s.values[visible - 1 - static_cast<std::size_t>(offset)];
    // Indicators hold NaN where they have no value, so a non-finite number is reported as not
    // ready and does not reach a comparison or an order.
    if (!std::isfinite(v)) throw NotReady{node_id};
    return v;
}

// A unit other than pips or ticks returns the number unchanged, as a price distance. With a
// pip_size of 0.0001, 20 pips give 0.002.
double VisualStrategyRuntime::State::distance_in_price(double v, const std::string& unit) const {
    if (unit == "pips") return v * pip_size;
    if (unit == "ticks") return v * tick_size;
    return v;
}

// Looks the label up without building the indicator, so one that has not been built yet gets the
// fallback text.
std::string VisualStrategyRuntime::State::indicator_label(const std::string& id) const {
    const auto it = indicator_series.find(id);
    return it == indicator_series.end() ? "indicador desconocido" : it->second.label;
}

// Names the timeframe and symbol when they are not the strategy's defaults: "close" for the
// primary series, "close H4" for another timeframe, with the symbol added at the end if the
// reference gives one.
std::string VisualStrategyRuntime::State::series_label(const SeriesReference& ref) {
    if (const auto* ind = std::get_if<IndicatorSeriesReference>(&ref)) return indicator_label(ind->indicator_id);
    const auto& o = std::get<OHLCSeries>(ref);
    if (o.timeframe == "primary" && !o.symbol) return o.field;
    std::string label = o.field + " " + o.timeframe;
    if (o.symbol) label += " " + *o.symbol;
    return label;
}

// Resolves a reference to its cached series, creating it on first use. For an indicator the id of
// the reference is passed on, so that a fault points at the node that made the reference.
const SeriesData& VisualStrategyRuntime::State::series(const SeriesReference& ref) {
    if (const auto* ind = std::get_if<IndicatorSeriesReference>(&ref)) return indicator(ind->indicator_id, &ind->id);
    const auto& o = std::get<OHLCSeries>(ref);
    const std::string sym = o.symbol.value_or(symbol);
    // "primary" is replaced by the real timeframe before the key is made, so on an H1 strategy
    // "primary" and "H1" share one cache entry.
    const std::string tf = o.timeframe == "primary" ? timeframe : o.timeframe;
    const std::string key = sym + "|" + tf + "|" + o.field;
    if (const auto it = source_series.find(key); it != source_series.end()) return it->second;
    engine::HistoryView& view =
        sym == symbol && tf == timeframe ? ctx->primary_history() : ctx->get_extra_history(sym, tf);
    SeriesData data;
    // The values are a span on the view's own column and owned stays empty, so the view has to
    // outlive this series. A computed series owns its values instead; see Builder::own.
    data.values = view.full_column(o.field + "_bid");
    // The view is kept as a pointer because its size is read again at each access, which is how a
    // growing history reveals further values of the same span.
    data.view = &view;
    data.label = series_label(ref);
    return source_series.emplace(key, std::move(data)).first->second;
}

namespace {
// These are named strings, not temporaries, because an OperandTrace stores the address of its
// label.
const std::string kLiteralLabel = "valor fijo";
const std::string kParameterLabel = "parámetro";

// The members go in the same order as in append_keyed_operand, so an operand looks the same
// whether it is written from a tree or as text.
ojson operand_tree(const detail::OperandTrace& o) {
    ojson t{{"id", *o.id}, {"label", *o.label}};
    if (o.offset_bars) t["offset_bars"] = *o.offset_bars;
    t["value"] = o.value;
    return t;
}

// Works for each kind of series reference because they all have an id member.
const std::string& id_of(const SeriesReference& ref) {
    return std::visit([](const auto& n) -> const std::string& { return n.id; }, ref);
}
}  // namespace

// Appends key and the operand's JSON object. Everything before the number is kept in `kept` and
// copied on later bars, so normally just the value has to be formatted.
void VisualStrategyRuntime::State::append_keyed_operand(std::string& out, detail::OperandText& kept,
                                                        std::string_view key, const detail::OperandTrace& o) {
    // Ids and labels are compared by address, which is cheap and holds as long as the strings stay
    // where they are. The key is not compared, so one OperandText must serve one key.
    if (kept.text.empty() || kept.id != o.id || kept.label != o.label || kept.offset_bars != o.offset_bars) {
        namespace text = common::json_text;
        kept.id = o.id;
        kept.label = o.label;
        kept.offset_bars = o.offset_bars;
        std::string& t = kept.text;
        t.assign(key);
        t += "{\"id\": ";
        text::append_string(t, *o.id);
        t += ", \"label\": ";
        text::append_string(t, *o.label);
        if (o.offset_bars) {
            t += ", \"offset_bars\": ";
            t += std::to_string(*o.offset_bars);
        }
        t += ", \"value\": ";
    }
    out += kept.text;
    float_texts.append(out, o.value);
    out += '}';
}

// Writes a number as JSON through a table of recent texts, since the same prices and levels recur
// in many records. Each value has one possible slot, and a new value simply replaces the one held
// there.
void detail::FloatTexts::append(std::string& out, double value) {
    std::uint64_t bits;
    // Comparing bits instead of values keeps 0.0 and -0.0 apart, as their texts may differ.
    std::memcpy(&bits, &value, sizeof bits);
    // The top eight bits of the product give an index from 0 to 255.
    Slot& slot = slots_[(bits * 0x9E3779B97F4A7C15ull) >> 56];
    // The size marks a slot in use. The bits alone cannot, because all bits zero is the valid
    // number 0.0.
    if (slot.size != 0 && slot.bits == bits) {
        out.append(slot.text, slot.size);
        return;
    }
    const std::size_t from = out.size();
    common::json_text::append_float(out, value);  // a value that is not finite throws, never kept
    const std::size_t size = out.size() - from;
    // A text too long for the slot has already been written to out and is just not kept, so the
    // slot's earlier value stays usable.
    if (size <= sizeof slot.text) {
        slot.bits = bits;
        slot.size = static_cast<std::uint8_t>(size);
        std::memcpy(slot.text, out.data() + from, size);
    }
}

detail::OperandTrace VisualStrategyRuntime::State::series_operand(const SeriesReference& ref, std::int64_t offset,
                                                                  const std::string& node_id) {
    return series_operand(series(ref), id_of(ref), offset, node_id);
}

// For callers that already hold the series, which saves the lookup by key.
detail::OperandTrace VisualStrategyRuntime::State::series_operand(const SeriesData& s, const std::string& id,
                                                                  std::int64_t offset,
                                                                  const std::string& node_id) const {
    // The trace points at id and at the series' label without copying them, so both must outlive
    // it.
    return {&id, &s.label, offset, at(s, offset, node_id)};
}

detail::OperandTrace VisualStrategyRuntime::State::parameter_operand(const ParameterReference& ref) {
    const auto it = parameters_by_id.find(ref.parameter_id);
    const std::string* label = it == parameters_by_id.end() ? &kParameterLabel : &it->second->name;
    // No offset is given, so the trace leaves out offset_bars. param throws for an unknown id, so
    // no trace comes back for a dangling reference.
    return {&ref.id, label, std::nullopt, param(ref)};
}

detail::OperandTrace VisualStrategyRuntime::State::scalar_operand(const ValueReference& node) {
    if (const auto* lit = std::get_if<LiteralValue>(&node)) return {&lit->id, &kLiteralLabel, std::nullopt, lit->value};
    return parameter_operand(std::get<ParameterReference>(node));
}

detail::OperandTrace VisualStrategyRuntime::State::scalar_operand(const ScalarExpression& node) {
    if (const auto* lit = std::get_if<LiteralValue>(&node)) return {&lit->id, &kLiteralLabel, std::nullopt, lit->value};
    if (const auto* ref = std::get_if<ParameterReference>(&node)) return parameter_operand(*ref);
    const auto& sv = std::get<SeriesValue>(node);
    // Two ids are at work: the trace shows the id of the inner series reference, while a value
    // that is not ready is reported under sv.id, the node that holds the offset.
    return series_operand(sv.series, sv.offset_bars, sv.id);
}

// The three trace functions return as a JSON tree what the operand functions return as fields, and
// throw in the same cases.
ojson VisualStrategyRuntime::State::series_trace(const SeriesReference& ref, std::int64_t offset,
                                                 const std::string& node_id) {
    return operand_tree(series_operand(ref, offset, node_id));
}

ojson VisualStrategyRuntime::State::scalar_trace(const ValueReference& node) {
    return operand_tree(scalar_operand(node));
}

ojson VisualStrategyRuntime::State::scalar_trace(const ScalarExpression& node) {
    return operand_tree(scalar_operand(node));
}

// Measures one bar from its four prices, and throws NotReady if one of them is missing. Open 10,
// high 15, low 8 and close 12 give body 2, range 7, upper wick 3 and lower wick 2. The body is
// unsigned, so the direction has to be read from open and close.
ojson VisualStrategyRuntime::State::bar_geometry(std::int64_t offset, const std::string& node_id) {
    const double o = at(series(OHLCSeries{node_id, "open"}), offset, node_id);
    const double h = at(series(OHLCSeries{node_id, "high"}), offset, node_id);
    const double l = at(series(OHLCSeries{node_id, "low"}), offset, node_id);
    const double c = at(series(OHLCSeries{node_id, "close"}), offset, node_id);
    return ojson{{"open", o},
                 {"high", h},
                 {"low", l},
                 {"close", c},
                 {"body", std::abs(c - o)},
                 {"range", h - l},
                 {"upper_wick", h - std::max(o, c)},
                 {"lower_wick", std::min(o, c) - l}};
}

namespace {

using indicators::Line;

// The visitor that computes an indicator's series, with one overload per indicator type;
// std::visit does not compile if a type has none. Sources and periods are resolved through the
// State, so an indicator over another indicator builds that one first. It holds references and is
// meant to live for a single visit.
struct Builder {
    VisualStrategyRuntime::State& st;
    const std::string& id;

    // Returns the whole column of the run, not just the visible bars. Indicators are computed once
    // over it, and State::at keeps later values from being read early.
    std::span<const double> col(const char* name) const { return st.primary().full_column(name); }
    int p(const ValueReference& v) const { return static_cast<int>(st.period(v)); }
    const SeriesData& src(const SeriesReference& ref) const { return st.series(ref); }

    // The series of an indicator over the primary bars.
    SeriesData primary(std::vector<double> values, std::string label) const {
        return own(std::move(values), &st.primary(), std::move(label));
    }
    // Wraps computed values in a series that keeps them alive itself.
    static SeriesData own(std::vector<double> values, const engine::HistoryView* view, std::string label) {
        SeriesData d;
        auto shared = std::make_shared<const std::vector<double>>(std::move(values));
        // The span is taken from the vector inside the shared pointer. Moving the pointer on the
        // next line does not move the vector, so the span stays valid, also in copies of the
        // series.
        d.values = *shared;
        d.owned = std::move(shared);
        d.view = view;
        d.label = std::move(label);
        return d;
    }
    // For indicators with one source and one period. The period is resolved before the source, so
    // a bad period is reported ahead of a fault in the source.
    SeriesData on_source(const SeriesReference& ref, Line kind, const ValueReference& period, std::string label) const {
        const int n = p(period);
        const SeriesData& s = src(ref);
        // The result takes over the view of its source, not the primary one, so an indicator over
        // another timeframe advances with that timeframe's bars.
        return own(indicators::talib_line(kind, s.values, n), s.view, std::move(label));
    }

    SeriesData operator()(const MovingAverageIndicator& n) const {
        // A method other than SMA or WMA is computed as EMA, while the label shows the method as
        // written.
        const Line kind = n.method == "SMA" ? Line::sma : n.method == "WMA" ? Line::wma : Line::ema;
        return on_source(n.source, kind, n.period, n.method);
    }
    SeriesData operator()(const RsiIndicator& n) const { return on_source(n.source, Line::rsi, n.period, "rsi"); }
    SeriesData operator()(const AtrIndicator& n) const {
        return primary(indicators::atr(col("high_bid"), col("low_bid"), col("close_bid"), p(n.period)), "atr");
    }
    SeriesData operator()(const BollingerBandIndicator& n) const {
        const int period = p(n.period);
        const SeriesData& s = src(n.source);
        return own(indicators::bollinger(s.values, period, n.deviations, n.band), s.view, "Bollinger " + n.band);
    }
    SeriesData operator()(const MacdComponentIndicator& n) const {
        // The periods are resolved one by one from left to right, so with several bad ones the
        // fast period is reported first.
        const int f = p(n.fast_period), sl = p(n.slow_period), sg = p(n.signal_period);
        const SeriesData& s = src(n.source);
        return own(indicators::macd(s.values, f, sl, sg, n.component), s.view, "MACD " + n.component);
    }
    SeriesData operator()(const RollingExtremaIndicator& n) const {
        // A mode other than "highest" gives the rolling minimum.
        return on_source(n.source, n.mode == "highest" ? Line::max : Line::min, n.period, n.mode);
    }
    SeriesData operator()(const StochasticComponentIndicator& n) const {
        const int a = p(n.fast_k_period), b = p(n.slow_k_period), c = p(n.slow_d_period);
        // A component "k" gives the label "Stochastic %K".
        return primary(indicators::stochastic(col("high_bid"), col("low_bid"), col("close_bid"), a, b, c, n.component),
                       "Stochastic %" + upper(n.component));
    }
    SeriesData operator()(const CciIndicator& n) const {
        return primary(indicators::cci(col("high_bid"), col("low_bid"), col("close_bid"), p(n.period)), "cci");
    }
    SeriesData operator()(const AdxComponentIndicator& n) const {
        return primary(indicators::adx(col("high_bid"), col("low_bid"), col("close_bid"), p(n.period), n.component),
                       upper(n.component));
    }
    SeriesData operator()(const PriceOscillatorIndicator& n) const {
        // The last case takes each type that is neither momentum nor roc, so a new type needs its
        // own branch or it is computed as a standard deviation.
        const Line kind = n.type == "momentum" ? Line::mom : n.type == "roc" ? Line::roc : Line::stddev;
        return on_source(n.source, kind, n.period, n.type);
    }
    SeriesData operator()(const WilliamsRIndicator& n) const {
        return primary(indicators::williams_r(col("high_bid"), col("low_bid"), col("close_bid"), p(n.period)),
                       "Williams %R");
    }
    SeriesData operator()(const PsarIndicator& n) const {
        // acceleration and maximum are passed on as plain numbers; unlike a period they are not
        // resolved from a parameter here.
        return primary(indicators::psar(col("high_bid"), col("low_bid"), n.acceleration, n.maximum), "psar");
    }
    SeriesData operator()(const AroonComponentIndicator& n) const {
        return primary(indicators::aroon(col("high_bid"), col("low_bid"), p(n.period), n.component),
                       "Aroon " + n.component);
    }
    SeriesData operator()(const AverageVolumeIndicator& n) const {
        return primary(indicators::talib_line(Line::sma, col("volume"), p(n.period)), "Average Volume");
    }
    SeriesData operator()(const SmoothingIndicator& n) const {
        // A type other than kama or tema is computed as a linear regression.
        const Line kind = n.type == "kama" ? Line::kama : n.type == "tema" ? Line::tema : Line::linearreg;
        return on_source(n.source, kind, n.period, upper(n.type));
    }
    SeriesData operator()(const VwapIndicator& n) const {
        return primary(indicators::rolling_vwap(col("open_bid"), col("high_bid"), col("low_bid"), col("close_bid"),
                                                col("volume"), p(n.period)),
                       "VWAP");
    }
    SeriesData operator()(const CustomLevelIndicator& n) const {
        // The value is resolved once, when the indicator is built, and repeated for each bar of
        // the run, so the level is a flat line.
        return primary(std::vector<double>(st.primary().total_bars(), st.value(n.value)), n.name);
    }
    // ---- the runtime's native maths ----
    SeriesData on_source(const SeriesReference& ref, std::string label,
                         const std::function<std::vector<double>(std::span<const double>)>& compute) const {
        const SeriesData& s = src(ref);
        // compute runs before this returns, which is why the callers' lambdas may capture their
        // local variables by reference.
        return own(compute(s.values), s.view, std::move(label));
    }
    SeriesData operator()(const KeltnerBandIndicator& n) const {
        return primary(
            indicators::keltner(col("high_bid"), col("low_bid"), col("close_bid"), p(n.period), n.multiplier, n.band),
            "Keltner " + n.band);
    }
    SeriesData operator()(const MtKeltnerBandIndicator& n) const {
        return primary(indicators::mt_keltner(col("high_bid"), col("low_bid"), col("close_bid"), p(n.period),
                                              n.multiplier, n.band),
                       "MT Keltner " + n.band);
    }
    SeriesData operator()(const SuperTrendIndicator& n) const {
        return primary(
            indicators::supertrend(col("high_bid"), col("low_bid"), col("close_bid"), p(n.atr_period), n.multiplier),
            "SuperTrend");
    }
    SeriesData operator()(const IchimokuComponentIndicator& n) const {
        const int t = p(n.tenkan_period), k = p(n.kijun_period), b = p(n.senkou_b_period);
        return primary(indicators::ichimoku(col("high_bid"), col("low_bid"), t, k, b, n.component),
                       "Ichimoku " + n.component);
    }
    SeriesData operator()(const QqeComponentIndicator& n) const {
        // The periods are resolved outside the lambda, so a bad one is refused before the source
        // series is built.
        const int rsi = p(n.rsi_period), smoothing = p(n.smoothing_period);
        return on_source(n.source, "QQE " + n.component,
                         [&](auto in) { return indicators::qqe(in, rsi, smoothing, n.factor, n.component); });
    }
    SeriesData operator()(const ReflexIndicator& n) const {
        const int period = p(n.period);
        return on_source(n.source, "Reflex", [&](auto in) { return indicators::reflex(in, period); });
    }
    SeriesData operator()(const SchaffTrendCycleIndicator& n) const {
        const int cycle = p(n.cycle_period), fast = p(n.fast_period), slow = p(n.slow_period);
        // The order is checked on the resolved values, since both may come from parameters. Equal
        // periods are refused too: 23 and 23 throws, 23 and 50 passes.
        if (fast >= slow) {
            // The fault is raised under the indicator's own id, so State::indicator lets it
            // through without adding the indicator's name again.
            throw VisualRuntimeError("INVALID_PERIOD_ORDER", id,
                                     "Schaff Trend Cycle requiere fast_period < slow_period");
        }
        return on_source(n.source, "Schaff Trend Cycle",
                         [&](auto in) { return indicators::schaff_trend_cycle(in, cycle, fast, slow, n.smoothing); });
    }
    SeriesData operator()(const SrPercentRankIndicator& n) const {
        const int length = p(n.length), atr_period = p(n.atr_period);
        return primary(
            indicators::sr_percent_rank(col("high_bid"), col("low_bid"), col("close_bid"), length, n.mode, atr_period),
            "S/R Percent Rank");
    }
    SeriesData operator()(const LaguerreRsiIndicator& n) const {
        return on_source(n.source, "Laguerre RSI", [&](auto in) { return indicators::laguerre_rsi(in, n.gamma); });
    }
    SeriesData operator()(const WoodiesCciComponentIndicator& n) const {
        // Both periods are resolved whichever component is asked for, so a bad trend period also
        // fails the turbo line.
        const int trend = p(n.trend_period), turbo = p(n.turbo_period);
        return primary(
            indicators::cci(col("high_bid"), col("low_bid"), col("close_bid"), n.component == "turbo" ? turbo : trend),
            "Woodies CCI " + n.component);
    }
    SeriesData operator()(const GannHiLoIndicator& n) const {
        return primary(indicators::gann_hi_lo(col("high_bid"), col("low_bid"), col("close_bid"), p(n.period)),
                       "Gann HiLo");
    }
    SeriesData operator()(const MtAtrIndicator& n) const {
        // Wilder's ATR seeded with the mean of the first true ranges: TA-Lib's own ATR.
        return primary(indicators::atr(col("high_bid"), col("low_bid"), col("close_bid"), p(n.period)), "MT ATR");
    }
    SeriesData operator()(const DirectionalUlcerIndexIndicator& n) const {
        const int period = p(n.period);
        return on_source(n.source, "Ulcer Index " + n.direction,
                         [&](auto in) { return indicators::directional_ulcer_index(in, period, n.direction); });
    }
    SeriesData operator()(const AwesomeOscillatorIndicator& n) const {
        const int fast = p(n.fast_period), slow = p(n.slow_period);
        return primary(indicators::awesome_oscillator(col("high_bid"), col("low_bid"), fast, slow),
                       "Awesome Oscillator");
    }
    SeriesData operator()(const HullMovingAverageIndicator& n) const {
        const int period = p(n.period);
        return on_source(n.source, "hma",
                         [&](auto in) { return indicators::hull_moving_average(in, period, n.divisor); });
    }
    SeriesData operator()(const VortexComponentIndicator& n) const {
        return primary(indicators::vortex(col("high_bid"), col("low_bid"), col("close_bid"), p(n.period), n.component),
                       "Vortex " + n.component);
    }

    // Groups the primary bars into the periods that spec describes and returns the open, high, low
    // and close levels as lines over those bars.
    indicators::PeriodLevels period_levels(const indicators::PeriodSpec& spec) const {
        return indicators::period_ohlc(st.primary().full_timestamps(), col("open_bid"), col("high_bid"), col("low_bid"),
                                       col("close_bid"), spec);
    }
    indicators::PeriodSpec period_spec(const std::string& period, int offset) const {
        // The window defaults to minutes 0 to 1439, the whole day. The duration of a primary bar
        // goes along with it.
        return {period, offset, 0, 1439, engine::bar_duration(st.timeframe)};
    }
    SeriesData operator()(const MarketLevelIndicator& n) const {
        indicators::PeriodSpec spec = period_spec(n.period, n.period_offset);
        // The session window comes from the node when it is custom, otherwise from the first
        // session of the instrument, and stays the whole day when there is none. Further sessions
        // of the instrument do not count here.
        if (n.session_mode == "custom") {
            spec.start_minute = n.start_minute_utc;
            spec.end_minute = n.end_minute_utc;
        } else if (st.instrument && !st.instrument->sessions().empty()) {
            spec.start_minute = detail::clock_minute(st.instrument->sessions().front().open_utc, 0);
            spec.end_minute = detail::clock_minute(st.instrument->sessions().front().close_utc, 1439);
        }
        indicators::PeriodLevels levels = period_levels(spec);
        // A field other than open, high or low selects the close. The reference points into the
        // local levels, whose chosen line is then moved out instead of copied.
        std::vector<double>& line = n.field == "open"   ? levels.open
                                    : n.field == "high" ? levels.high
                                    : n.field == "low"  ? levels.low
                                                        : levels.close;
        std::string label = n.field + " " + n.period;
        // Offset 0 reads "high D1 actual" and offset 2 reads "high D1 anterior 2".
        label += n.period_offset == 0 ? " actual" : " anterior " + std::to_string(n.period_offset);
        return primary(std::move(line), std::move(label));
    }
    SeriesData operator()(const PivotLevelIndicator& n) const {
        // Pivots use the whole-day window of period_spec; the instrument's sessions do not change
        // them, unlike the market levels above.
        return primary(indicators::classic_pivot(period_levels(period_spec(n.period, n.period_offset)), n.level),
                       "Pivote " + upper(n.level) + " " + n.period);
    }
    SeriesData operator()(const FibonacciLevelIndicator& n) const {
        indicators::PeriodLevels levels = period_levels(period_spec(n.period, n.period_offset));
        std::vector<double> line(levels.close.size());
        for (std::size_t i = 0; i < line.size(); ++i) {
            const double span = levels.high[i] - levels.low[i];
            // The ratio is measured from the high downwards or from the low upwards. With high
            // 110, low 100 and ratio 0.25 the level is 107.5 for high_to_low and 102.5 otherwise.
            // NaN levels stay NaN, so at reports them as not ready.
            line[i] = n.direction == "high_to_low" ? levels.high[i] - span * n.ratio : levels.low[i] + span * n.ratio;
        }
        return primary(std::move(line), "Fibonacci " + fmt_number(n.ratio) + " " + n.period);
    }
};

}  // namespace

// Returns the series of an indicator, building it and those it depends on at first use.
// `referring` is the id of the node that asked, or null when init asks, and is the node blamed for
// a cycle or a missing indicator.
const SeriesData& VisualStrategyRuntime::State::indicator(const std::string& id, const std::string* referring) {
    if (const auto it = indicator_series.find(id); it != indicator_series.end()) return it->second;
    const std::string& node = referring ? *referring : id;
    // The set holds the indicators now under construction. If A reads B and B reads A, the second
    // request for A finds it here, which ends what would be endless recursion.
    if (building.contains(id)) throw VisualRuntimeError("INDICATOR_CYCLE", node, "ciclo de indicadores");
    const auto index = indicator_index.find(id);
    if (index == indicator_index.end()) throw VisualRuntimeError("DANGLING_REFERENCE", node, "indicador inexistente");
    building.insert(id);
    SeriesData data;
    try {
        // The visit may call this function again for a source, so other entries can be added to
        // the cache before this one is stored.
        data = std::visit(Builder{*this, id}, model->indicators[index->second]);
    } catch (const VisualRuntimeError& e) {
        // Each way out removes the id, as otherwise a later request after a failed build would be
        // reported as a cycle.
        building.erase(id);
        // The fault passes unchanged if it already names this indicator's node, or if an inner
        // build has added its indicator. So a chain of indicators names the innermost one, where
        // the fault arose.
        if (e.node_id() == id || std::string_view(e.what()).find(" (indicador ") != std::string_view::npos) throw;
        // A fault inside an indicator's settings names the indicator too.
        const std::size_t prefix = e.code().size() + std::string_view(" en nodo ").size() + e.node_id().size() + 2;
        // The constructor writes the prefix again, so it is cut off first; the 2 in its length
        // stands for ": ". For code INVALID_PERIOD and node n1 that is 14 + 9 + 2 + 2 = 27
        // characters.
        throw VisualRuntimeError(e.code(), e.node_id(),
                                 std::string(e.what()).substr(prefix) + " (indicador " + id + ")");
    } catch (const engine::StrategyError& e) {
        // This handler must follow the one above, because VisualRuntimeError is itself a
        // StrategyError and would lose its code and node here.
        building.erase(id);
        throw engine::StrategyError("el indicador " + id + " falló: " + e.what());
    } catch (...) {
        building.erase(id);
        throw;
    }
    building.erase(id);
    // The returned reference is kept by callers, init among them, so the cache must leave its
    // entries in place when others are added.
    return indicator_series.emplace(id, std::move(data)).first->second;
}

// ---- the strategy ---------------------------------------------------------------------------------

VisualStrategyRuntime::VisualStrategyRuntime(std::shared_ptr<const CompiledSpec> model, std::string class_name,
                                             engine::ParamSpecs specs, engine::ParamValues values)
    : model_(std::move(model)),
      class_name_(std::move(class_name)),
      symbol_(model_->spec->symbol),
      timeframe_(model_->spec->timeframe.label()),
      param_specs_(std::move(specs)),
      param_values_(std::move(values)) {}

// Defined here, where State is a complete type, which deleting it through state_ requires.
VisualStrategyRuntime::~VisualStrategyRuntime() = default;

std::optional<std::vector<engine::VisualTraceRecord>> VisualStrategyRuntime::take_visual_trace() {
    // Hands over the kept records; the optional always holds a list, which is empty if the records
    // went to a spool from the start.
    return std::move(trace_);
}

bool VisualStrategyRuntime::stream_visual_trace(engine::VisualTraceSpool& spool) {
    // From here on records go to the spool. Those kept earlier stay in trace_, so this belongs
    // before the first bar. The spool is not owned and must outlive the run.
    spool_ = &spool;
    return true;
}

// Stores the five texts in trace_parts_, whose order is fixed: indicators, rules, actions, broker
// events, policy snapshot.
void VisualStrategyRuntime::keep_record(UtcMicros timestamp_utc, std::int64_t bar_index) {
    if (spool_) {
        spool_->append(timestamp_utc, bar_index,
                       {trace_parts_[0], trace_parts_[1], trace_parts_[2], trace_parts_[3], trace_parts_[4]});
        return;
    }
    // The texts are copied, not moved, so trace_parts_ keeps its memory for the next bar.
    engine::VisualTraceRecord& record = trace_.emplace_back();
    record.timestamp_utc = timestamp_utc;
    record.bar_index = bar_index;
    record.indicators_json = trace_parts_[0];
    record.rules_json = trace_parts_[1];
    record.actions_json = trace_parts_[2];
    record.broker_events_json = trace_parts_[3];
    record.execution_policy_json = trace_parts_[4];
}

std::optional<ojson> VisualStrategyRuntime::spec_json() const { return model_->spec->json; }

// Prepares a run from scratch: a new State, no kept trace, and all text that is the same on each
// bar written in advance. The context must be set before the call.
void VisualStrategyRuntime::init() {
    if (!context_) throw engine::StrategyError(class_name_ + ": init sin contexto de estrategia");
    state_ = std::make_unique<State>();
    State& st = *state_;
    // A plain pointer is enough, since model_ shares ownership of the specification for as long as
    // this object lives. The parameter pointers below rely on the same.
    st.model = model_.get();
    st.ctx = context_;
    st.symbol = symbol_;
    st.timeframe = timeframe_;
    st.symbol_id = engine::Symbol(symbol_);
    // For a symbol without a specification, or one that lacks these fields, the State's initial
    // pip and tick sizes stay in use.
    if (const auto it = context_->symbols_spec().find(symbol_); it != context_->symbols_spec().end()) {
        st.instrument = &it->second;
        if (st.instrument->has("pip_size")) st.pip_size = st.instrument->pip_size();
        if (st.instrument->has("tick_size")) st.tick_size = st.instrument->tick_size();
    }
    for (const ParameterSpec& p : model_->parameters) st.parameters_by_id[p.id] = &p;
    for (const auto& [name, v] : param_values_) st.parameter_values[name] = v.value;
    for (std::size_t i = 0; i < model_->indicators.size(); ++i) {
        st.indicator_index[detail::node_id_of(model_->indicators[i])] = i;
    }
    // The peak starts at the balance, before a bar has been seen.
    st.peak_equity = context_->account_state().balance;
    trace_.clear();
    last_rule_diagnostics_.clear();
    // One text buffer per rule, sized once. on_bar hands out pointers to these strings, so the
    // vector must not be resized during a bar.
    condition_texts_.assign(model_->rules.size(), std::string());
    indicator_ids_.clear();
    indicator_series_.clear();
    indicator_heads_.clear();
    namespace text = common::json_text;
    for (std::size_t i = 0; i < model_->indicators.size(); ++i) {
        indicator_ids_.push_back(detail::node_id_of(model_->indicators[i]));
        // Builds each indicator now, so a bad period, a cycle or a dangling reference stops the
        // run before the first bar. The order does not matter, because a source that is missing is
        // built on demand.
        const SeriesData& s = st.indicator(indicator_ids_.back(), nullptr);
        indicator_series_.push_back(&s);
        // The constant start of the indicator's JSON object, left open after "value" for on_bar to
        // add the number and the closing brace.
        std::string& head = indicator_heads_.emplace_back("{\"id\": ");
        text::append_string(head, indicator_ids_.back());
        head += ", \"type\": ";
        text::append_string(head, model_->indicator_types[i]);
        head += ", \"label\": ";
        text::append_string(head, s.label);
        head += ", \"value\": ";
    }
    // The rules' processing order: exits first when the policy says so, then by priority, then as
    // written.
    const bool exits_first = model_->policy.rule_order == "exits_first";
    rule_order_.resize(model_->rules.size());
    for (std::size_t i = 0; i < rule_order_.size(); ++i) rule_order_[i] = i;
    // Lower priority numbers come first, and the index settles ties. With exits_first, an exit of
    // priority 5 precedes an entry of priority 1, because the group is compared before the
    // priority.
    std::stable_sort(rule_order_.begin(), rule_order_.end(), [&](std::size_t a, std::size_t b) {
        const Rule& ra = model_->rules[a];
        const Rule& rb = model_->rules[b];
        const int ga = exits_first ? (ra.kind == "exit" ? 0 : 1) : 0;
        const int gb = exits_first ? (rb.kind == "exit" ? 0 : 1) : 0;
        return std::tie(ga, ra.priority, a) < std::tie(gb, rb.priority, b);
    });
    // Each rule's truth on the previous bar, by its id (false before its first bar).
    previous_truth_.clear();
    // operator[] creates the entry as false. The addresses are kept to save a lookup by id on each
    // bar, so the map must not move its entries.
    for (const Rule& rule : model_->rules) previous_truth_.push_back(&st.previous_truth[rule.id]);
    rule_heads_.clear();
    rule_starts_.clear();
    for (const Rule& rule : model_->rules) {
        rule_starts_.emplace_back();
        std::string& head = rule_heads_.emplace_back("{\"id\": ");
        text::append_string(head, rule.id);
        head += ", \"name\": ";
        text::append_string(head, rule.name);
        head += ", \"kind\": ";
        text::append_string(head, rule.kind);
        head += ", \"priority\": ";
        head += std::to_string(rule.priority);
        for (const bool matched : {false, true}) {
            // Two ready-made beginnings for a rule without diagnostics: index 0 for not matched,
            // index 1 for matched.
            rule_starts_.back()[matched ? 1 : 0] =
                head + (matched ? ", \"matched\": true" : ", \"matched\": false") +
                ", \"diagnostic_code\": null, \"diagnostic_node_id\": null, \"condition\": ";
        }
    }
}

namespace {

// A rule's part of the bar's trace, kept as fields and written as text once the bar is done: a
// tree per rule and bar was most of a long run's cost.
struct RuleState {
    const Rule* rule = nullptr;
    bool matched = false;
    // An entry fires when its condition turns true, so the previous bar's result has to be known;
    // an exit does not use it.
    bool previous = false;
    bool triggered = false;
    // Points at a string literal, so nothing is freed: not_matched, pending, omitted, executed,
    // no_action or rejected.
    const char* outcome = "not_matched";
    // The code and node are set when a value was not ready or the policy omitted the rule; the
    // reason is set in the second case.
    std::optional<std::string> diagnostic_code, diagnostic_node_id, diagnostic_reason;
    const std::string* condition = nullptr;  // the condition trace as text
};

// dump_compact of the rule's record: id, name, kind, priority, matched, diagnostic_code,
// diagnostic_node_id, condition, triggered, outcome, then diagnostic_reason when omitted.
// `start` is the record's text up to its condition for the rule's result without diagnostics.
void append_rule_record(std::string& out, const RuleState& rs, const std::string& head,
                        const std::array<std::string, 2>& start) {
    namespace text = common::json_text;
    // The ready-made start contains null diagnostics, so a rule that has one is assembled from the
    // shorter head.
    if (!rs.diagnostic_code && !rs.diagnostic_node_id) {
        out += start[rs.matched ? 1 : 0];
    } else {
        out += head;
        out += rs.matched ? ", \"matched\": true" : ", \"matched\": false";
        out += ", \"diagnostic_code\": ";
        detail::append_text_or_null(out, rs.diagnostic_code);
        out += ", \"diagnostic_node_id\": ";
        detail::append_text_or_null(out, rs.diagnostic_node_id);
        out += ", \"condition\": ";
    }
    out += *rs.condition;
    out += rs.triggered ? ", \"triggered\": true" : ", \"triggered\": false";
    out += ", \"outcome\": \"";
    out += rs.outcome;  // plain ASCII: written as append_string would
    out += '"';
    if (rs.diagnostic_reason) {
        out += ", \"diagnostic_reason\": ";
        text::append_string(out, *rs.diagnostic_reason);
    }
    out += '}';
}

// The first match wins, so the narrower margin errors stand before BrokerError.
const char* error_type_name(const std::exception& e) {
    if (dynamic_cast<const engine::InsufficientMarginError*>(&e)) return "InsufficientMarginError";
    if (dynamic_cast<const engine::MarginCallActiveError*>(&e)) return "MarginCallActiveError";
    if (dynamic_cast<const engine::BrokerError*>(&e)) return "BrokerError";
    if (dynamic_cast<const VisualRuntimeError*>(&e)) return "VisualRuntimeError";
    return "StrategyError";
}

// The start of an action's trace entry as dump_compact writes it: id, rule_id, action, order_type
// and its values, the object left open for the outcome's members.
void append_entry_head(std::string& out, VisualStrategyRuntime::State& st, const Action& a, const std::string* rule_id,
                       const char* action) {
    namespace text = common::json_text;
    out += "{\"id\": ";
    text::append_string(out, detail::node_id_of(a));
    out += ", \"rule_id\": ";
    if (rule_id) {
        text::append_string(out, *rule_id);
    } else {
        out += "null";
    }
    out += ", \"action\": \"";
    out += action;  // plain ASCII: written as append_string would
    out += "\", \"order_type\": ";
    // Buy and sell share EntryAction, which holds the order type. The other actions, add_position
    // included, write null.
    const EntryAction* e = std::get_if<BuyAction>(&a);
    if (!e) e = std::get_if<SellAction>(&a);
    if (e) {
        text::append_string(out, e->order_type);
    } else {
        out += "null";
    }
    out += ", \"values\": ";
    text::append_compact(out, st.action_values(a));
}

// The outcome members of an entry that was not executed, then its end.
void append_entry_skipped(std::string& out, const std::string& code, const std::optional<std::string>& reason) {
    // A skipped entry is not a rejection: the broker was not at fault, so rejected is false and
    // broker_result is an empty object.
    out += ", \"executed\": false, \"rejected\": false, \"reason_code\": ";
    common::json_text::append_string(out, code);
    out += ", \"reason\": ";
    detail::append_text_or_null(out, reason);
    out += ", \"broker_result\": {}}";
}

void append_entry_rejected(std::string& out, const char* code, const char* reason) {
    // A rejected entry carries the error's type and message and has no broker_result member.
    out += ", \"executed\": false, \"rejected\": true, \"reason_code\": ";
    common::json_text::append_string(out, code);
    out += ", \"reason\": ";
    common::json_text::append_string(out, reason);
    out += '}';
}

// The names stand in the order of the alternatives of Action, since the variant's index selects
// one. A new action needs its name at the same position.
const char* action_name(const Action& a) {
    static constexpr const char* names[] = {"buy",
                                            "sell",
                                            "close",
                                            "close_partial",
                                            "cancel_pending",
                                            "modify_pending",
                                            "move_stop_to_break_even",
                                            "set_trailing_stop",
                                            "add_position"};
    return names[a.index()];
}

// The same fault, its detail naming the rule in which it happened.
VisualRuntimeError in_rule(const VisualRuntimeError& e, const Rule& rule) {
    // Cuts off the prefix that the constructor adds again, leaving the detail to which the rule's
    // name is appended. Code and node stay as they were.
    const std::size_t prefix = e.code().size() + std::string_view(" en nodo ").size() + e.node_id().size() + 2;
    return VisualRuntimeError(e.code(), e.node_id(),
                              std::string(e.what()).substr(prefix) + " (regla «" + rule.name + "»)");
}

// The actions that count as entries for the limit per bar; close and stop actions are left out.
bool is_entry(const Action& a) {
    return std::holds_alternative<BuyAction>(a) || std::holds_alternative<SellAction>(a) ||
           std::holds_alternative<AddPositionAction>(a);
}

}  // namespace

// The order of the phases matters: all conditions are evaluated before an action runs, so no rule
// sees the effect of another on the same bar. Entries are then admitted and conflicts settled
// without touching the broker, and execution comes last. Requires init.
void VisualStrategyRuntime::on_bar(const engine::Bar& bar) {
    State& st = *state_;
    const ExecutionPolicy& policy = model_->policy;
    const UtcMicros record_time = bar.timestamp_utc;
    const std::int64_t record_bar_index = st.bar_index();

    // 1-3: bookkeeping, broker events since the previous bar, the snapshot.
    st.sync_trading_state();
    st.entries_executed_this_bar = 0;
    std::string& events = st.bar_events;
    events.clear();
    // Takes in what happened since the previous bar. finish_record calls it again, so events
    // caused on this bar follow in the same text.
    st.collect_broker_events(events);
    // Taken once and used for all admissions of this bar, so the result does not depend on what an
    // earlier rule did. It is also what the trace records.
    st.fill_policy_snapshot(st.bar_snapshot);
    const detail::Snapshot& snapshot = st.bar_snapshot;
    std::string& actions = st.bar_actions;
    actions.clear();
    // Runs before the rules, so its entries stand first in the bar's action list.
    st.apply_dynamic_trailing(actions);
    // The diagnostics' strings serve again from bar to bar; a bar cut short keeps the rules it saw.
    std::size_t diagnostics = 0;
    struct KeepSeen {
        std::vector<RuleDiagnostic>& list;
        const std::size_t& seen;
        // The count is held by reference, so the destructor sees its final value also when an
        // exception leaves the bar. It cannot exceed the list's size, so this just drops leftovers
        // of the previous bar.
        ~KeepSeen() { list.resize(seen); }
    } keep_seen{last_rule_diagnostics_, diagnostics};

    // 6: every rule once, in document order.
    boost::container::small_vector<RuleState, 8> states(model_->rules.size());
    for (std::size_t i = 0; i < model_->rules.size(); ++i) {
        const Rule& rule = model_->rules[i];
        RuleState& rs = states[i];
        rs.rule = &rule;
        // The rule states point at these buffers until the record is written, after all rules have
        // been evaluated.
        std::string& condition = condition_texts_[i];
        condition.clear();
        rs.condition = &condition;
        std::optional<std::string> not_ready;
        try {
            rs.matched = st.condition_text(rule.when, condition);
        } catch (const NotReady& nr) {
            not_ready = nr.node_id;
            // A condition that lacks a value counts as false. The run goes on, and the trace tells
            // this apart by a null result and the node's id.
            rs.matched = false;
            // The names follow the order of the condition variant, whose index selects one below.
            static constexpr const char* types[] = {"compare",
                                                    "cross",
                                                    "trend",
                                                    "position_state",
                                                    "constant",
                                                    "bar_direction",
                                                    "time_window",
                                                    "weekday",
                                                    "pending_order_state",
                                                    "candle_pattern",
                                                    "candle_geometry",
                                                    "price_relation",
                                                    "extremum",
                                                    "calendar",
                                                    "trading_state",
                                                    "pending_order",
                                                    "logic"};
            namespace text = common::json_text;
            // condition_text may have written part of its text before it threw, so the buffer is
            // emptied first.
            condition.clear();
            condition += "{\"id\": ";
            text::append_string(condition, detail::node_id_of(rule.when.node));
            condition += ", \"type\": \"";
            condition += types[rule.when.node.index()];
            condition += "\", \"result\": null, \"diagnostic_code\": \"VALUE_NOT_READY\", \"diagnostic_node_id\": ";
            text::append_string(condition, nr.node_id);
            condition += '}';
        } catch (const VisualRuntimeError& e) {
            throw in_rule(e, rule);
        }
        rs.outcome = rs.matched ? "pending" : "not_matched";
        // Existing elements are assigned to, which reuses the memory of their strings; the list
        // grows on the first bar, or after one that was cut short.
        if (diagnostics < last_rule_diagnostics_.size()) {
            RuleDiagnostic& d = last_rule_diagnostics_[diagnostics];
            d.rule_id.assign(rule.id);
            d.matched = rs.matched;
            if (not_ready) {
                d.code = "VALUE_NOT_READY";
            } else {
                d.code.reset();
            }
            d.node_id = not_ready;
        } else {
            last_rule_diagnostics_.push_back(
                RuleDiagnostic{rule.id, rs.matched,
                               not_ready ? std::optional<std::string>("VALUE_NOT_READY") : std::nullopt, not_ready});
        }
        ++diagnostics;
        if (not_ready) {
            rs.diagnostic_code = "VALUE_NOT_READY";
            // Moved last, because the diagnostics above still needed a copy.
            rs.diagnostic_node_id = std::move(not_ready);
        }
        // The result is stored whatever happens to the rule afterwards. An entry that the policy
        // blocks on its first true bar is therefore not tried again while the condition stays
        // true. Results true, true, false, true give a new edge on the first and fourth bars, and
        // a bar that was not ready counts as false.
        bool& previous = *previous_truth_[i];
        rs.previous = previous;
        previous = rs.matched;
    }

    // 7: processing order, fixed for the run.
    boost::container::small_vector<RuleState*, 8> order;
    // order, admitted and selected point into states, which is why states is sized once and not
    // changed.
    for (const std::size_t i : rule_order_) order.push_back(&states[i]);
    const bool exits_first = policy.rule_order == "exits_first";

    // Marks a rule as stopped by the policy and writes a skipped entry for each of its actions, so
    // the trace shows what would have been done and why it was not.
    const auto omit = [&](RuleState& rs, const std::string& code) {
        const std::string reason = detail::policy_reason(code);
        rs.triggered = false;
        rs.outcome = "omitted";
        rs.diagnostic_code = code;
        // The policy is named as the node, since it and not the condition stopped the rule.
        rs.diagnostic_node_id = policy.id;
        rs.diagnostic_reason = reason;
        for (const Action& a : rs.rule->then) {
            std::string& entry = st.entry_text;
            entry.clear();
            append_entry_head(entry, st, a, &rs.rule->id, action_name(a));
            append_entry_skipped(entry, code, reason);
            detail::next_item(actions);
            actions += entry;
        }
    };

    // 8: admission of entries.
    boost::container::small_vector<RuleState*, 8> admitted;
    boost::container::small_vector<const RuleState*, 8> selected;
    const auto is_selected = [&](const RuleState* rs) {
        return std::find(selected.begin(), selected.end(), rs) != selected.end();
    };
    for (RuleState* rs : order) {
        if (!rs->matched || rs->rule->kind != "entry") continue;
        // The condition was already true on the previous bar, so this is not a new signal.
        if (rs->previous) {
            omit(*rs, "ENTRY_EDGE_ALREADY_SEEN");
            continue;
        }
        // Each entry is first judged alone, with nothing planned, so that one which could not run
        // anyway does not take part in a conflict.
        if (const auto code = st.entry_block(st.entry_action(*rs->rule), snapshot, {})) {
            omit(*rs, *code);
            continue;
        }
        admitted.push_back(rs);
    }
    // 9: conflicts.
    if (policy.entry_conflict_policy == "skip_all" && admitted.size() > 1) {
        // Two or more admitted entries cancel each other; a single one goes through the other
        // branch.
        for (RuleState* rs : admitted) omit(*rs, "ENTRY_CONFLICT_SKIP_ALL");
    } else {
        // Counts what the entries selected so far would open, as the snapshot does not contain
        // them yet.
        detail::Planned planned;
        for (RuleState* rs : admitted) {
            if (!selected.empty()) {
                // The first entry in processing order has won, and the later ones are omitted.
                if (policy.entry_conflict_policy == "first_match") {
                    omit(*rs, "ENTRY_CONFLICT_FIRST_MATCH");
                    continue;
                }
                if (policy.one_entry_per_bar) {
                    omit(*rs, "ONE_ENTRY_PER_BAR");
                    continue;
                }
            }
            const Action* action = st.entry_action(*rs->rule);
            // The second check includes the plan: after one selected market buy, the next entry is
            // judged with total 1 and buy 1. An entry that passed alone can be omitted here.
            if (const auto code = st.entry_block(action, snapshot, planned)) {
                omit(*rs, *code);
                continue;
            }
            selected.push_back(rs);
            ++planned.total;
            if (action) {
                // An action with neither side raises the total but no count per side.
                const auto side = st.entry_side(*action, snapshot.positions);
                const bool pend = st.is_pending_entry(*action);
                if (side == "buy") {
                    ++planned.buy;
                    if (pend) ++planned.pending_buy;
                } else if (side == "sell") {
                    ++planned.sell;
                    if (pend) ++planned.pending_sell;
                }
                if (pend) ++planned.pending;
            }
        }
    }

    // Closes the bar's trace. It runs once per bar, at the end or from the handler that catches a
    // failure during execution, so a bar that fails there still leaves a record.
    const auto finish_record = [&] {
        st.collect_broker_events(events);
        namespace text = common::json_text;
        // Straight into the spool's batch when the trace streams, else into the kept parts.
        std::array<std::string*, 5> parts;
        if (spool_) {
            parts = spool_->begin_record();
        } else {
            for (std::size_t p = 0; p < parts.size(); ++p) {
                // Both targets are appended to, so the kept parts must be emptied here or they
                // would still hold the previous bar.
                trace_parts_[p].clear();
                parts[p] = &trace_parts_[p];
            }
        }
        std::string& out = *parts[0];
        out += '[';
        for (std::size_t i = 0; i < model_->indicators.size(); ++i) {
            const std::string& id = indicator_ids_[i];
            const SeriesData& s = *indicator_series_[i];
            // Stays NaN when the value is not ready, and is then written as null, which JSON
            // requires as it has no NaN.
            double v = std::nan("");
            try {
                v = st.at(s, 0, id);
            } catch (const NotReady&) {
            }
            if (i > 0) out += ", ";
            out += indicator_heads_[i];
            if (std::isfinite(v)) {
                st.float_texts.append(out, v);
            } else {
                out += "null";
            }
            out += '}';
        }
        out += ']';
        std::string& rules = *parts[1];
        rules += '[';
        for (std::size_t i = 0; i < states.size(); ++i) {
            if (i > 0) rules += ", ";
            append_rule_record(rules, states[i], rule_heads_[i], rule_starts_[i]);
        }
        rules += ']';
        for (const std::size_t p : {2, 3}) {
            std::string& part = *parts[p];
            part += '[';
            part += p == 2 ? actions : events;
            part += ']';
        }
        // Writes the snapshot on which the entries were decided, not the state after the actions.
        st.append_snapshot_json(*parts[4], snapshot);
        if (spool_) {
            spool_->commit_record(record_time, record_bar_index);
        } else {
            keep_record(record_time, record_bar_index);
        }
    };

    try {
        // 10: session-end close.
        const bool allowed_now = snapshot.schedule_allowed;
        // Fires on the change from allowed to not allowed, so on one bar per session end. On the
        // first bar there is no previous value and nothing is closed.
        if (st.previous_schedule_allowed && *st.previous_schedule_allowed && !allowed_now &&
            policy.close_positions_at_session_end) {
            // Stored before the close, so it is up to date even if policy_close_all throws.
            st.previous_schedule_allowed = allowed_now;
            if (auto entry = st.policy_close_all("SESSION_END_FORCED_CLOSE")) {
                detail::next_item(actions);
                common::json_text::append_compact(actions, *entry);
            }
        }
        st.previous_schedule_allowed = allowed_now;

        // 11: execution.
        bool consumed = false;
        for (RuleState* rs : order) {
            if (!rs->matched) continue;
            const bool exit = rs->rule->kind == "exit";
            // Entries that were not selected have been omitted above, with their reason. Exits
            // need no admission.
            if (!exit && !is_selected(rs)) continue;
            // Under exits_first, an exit that changed something takes the bar, and a selected
            // entry after it is omitted. An exit that changed nothing does not block entries.
            if (!exit && exits_first && consumed) {
                omit(*rs, "EXIT_RULE_CONSUMED_BAR");
                continue;
            }
            rs->triggered = true;
            bool changed = false;
            for (const Action& a : rs->rule->then) {
                // Written aside and added whole: an entry cut short by a failure is left out.
                std::string& entry = st.entry_text;
                entry.clear();
                append_entry_head(entry, st, a, &rs->rule->id, action_name(a));
                const auto add_entry = [&] {
                    detail::next_item(actions);
                    actions += entry;
                };
                const auto skip = [&](const std::string& code, const std::optional<std::string>& reason) {
                    append_entry_skipped(entry, code, reason);
                    add_entry();
                };
                // Applies from the second executed entry of the bar on, whether it belongs to the
                // same rule or to a later one.
                if (is_entry(a) && st.entries_executed_this_bar > 0) {
                    if (policy.one_entry_per_bar) {
                        skip("ONE_ENTRY_PER_BAR", detail::policy_reason("ONE_ENTRY_PER_BAR"));
                        continue;
                    }
                    // An entry has just been executed, so the bar's snapshot is out of date. With
                    // a new one the plan is empty, because the executed entries are already in it.
                    const detail::Snapshot fresh = st.policy_snapshot();
                    if (const auto code = st.entry_block(&a, fresh, {})) {
                        skip(*code, detail::policy_reason(*code));
                        continue;
                    }
                }
                bool executed = false;
                try {
                    // Returns false when the broker's state did not change, which is traced as
                    // NO_STATE_CHANGE and not as an error.
                    executed = st.execute(a);
                } catch (const NotReady& nr) {
                    // Skips this action alone; the rule continues with its next one.
                    skip("VALUE_NOT_READY", nr.reason);
                    continue;
                } catch (const engine::BrokerError& e) {
                    // The entry is added and the outcome set before rethrowing, because the outer
                    // handler writes the record from them. The remaining actions and rules of the
                    // bar do not run.
                    append_entry_rejected(entry, error_type_name(e), e.what());
                    add_entry();
                    rs->outcome = "rejected";
                    throw;
                } catch (const VisualRuntimeError& e) {
                    append_entry_rejected(entry, "VisualRuntimeError", e.what());
                    add_entry();
                    rs->outcome = "rejected";
                    // The rule's name is added after the entry was written, so the trace keeps the
                    // plain message and the caller gets the longer one.
                    throw in_rule(e, *rs->rule);
                } catch (const engine::StrategyError& e) {
                    append_entry_rejected(entry, "StrategyError", e.what());
                    add_entry();
                    rs->outcome = "rejected";
                    // This handler must stand after the one for VisualRuntimeError, its derived
                    // class, whose code and node would be lost here.
                    throw engine::StrategyError("regla «" + rs->rule->name + "», acción " + detail::node_id_of(a) +
                                                ": " + e.what());
                }
                if (executed) {
                    entry += ", \"executed\": true, \"rejected\": false, \"reason_code\": null, \"reason\": null";
                } else {
                    entry +=
                        ", \"executed\": false, \"rejected\": false, \"reason_code\": \"NO_STATE_CHANGE\", "
                        "\"reason\": ";
                    common::json_text::append_string(entry,
                                                     "La condición se cumplió, pero la acción no cambió el broker.");
                }
                entry += ", \"broker_result\": ";
                common::json_text::append_compact(entry, st.last_action_result);
                entry += '}';
                add_entry();
                // One action that took effect is enough for the rule to count as executed.
                changed = changed || executed;
            }
            rs->outcome = changed ? "executed" : "no_action";
            if (exit && changed) consumed = true;
        }
    } catch (...) {
        finish_record();
        throw;
    }
    finish_record();
}

void VisualStrategyRuntime::on_finish() {
    // Without init there is no state and nothing to close.
    if (!state_) return;
    State& st = *state_;
    // The flag makes a second call harmless: positions are closed and the last record is written
    // at most once.
    if (st.finalized) return;
    st.finalized = true;
    if (!model_->policy.close_positions_at_backtest_end) return;
    std::string& events = st.bar_events;
    events.clear();
    // Collected on both sides of the close, so the record holds earlier events first and those of
    // the close after them.
    st.collect_broker_events(events);
    auto entry = st.policy_close_all("BACKTEST_END_FORCED_CLOSE");
    // If the close yields no entry, no extra record is written.
    if (!entry) return;
    st.collect_broker_events(events);
    const auto& primary = st.primary();
    // No rule or indicator is evaluated at the end, so both lists are empty.
    trace_parts_[0] = "[]";
    trace_parts_[1] = "[]";
    trace_parts_[2] = common::dump_compact(ojson::array({std::move(*entry)}));
    trace_parts_[3] = '[' + events + ']';
    trace_parts_[4].clear();
    // A new snapshot, so this record shows the account after the close, unlike the records of
    // on_bar.
    st.append_snapshot_json(trace_parts_[4], st.policy_snapshot());
    // An empty history gives time 0 and bar index -1, as bar_index is the size less one.
    keep_record(primary.empty() ? 0 : primary.bar(0).timestamp_utc, st.bar_index());
}

}  // namespace corvane::visual
