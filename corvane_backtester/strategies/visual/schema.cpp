/*
 * Checks JSON that describes a visual trading strategy against a table of records and unions, and
 * returns a normalised copy with defaults filled in. The add_ functions fill that table once, on
 * first use, and its entries refer to one another by name. build_record hands the input to a
 * Builder, which walks table and JSON together, adds the problems it finds to the caller's fault
 * list and goes on with the next field. A record's cross-field rule runs only when its fields
 * added no fault. The fault list decides success, because the returned value can be incomplete.
 */
#include "corvane_backtester/strategies/visual/schema.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/strategies/visual/detail/json_access.hpp"

namespace corvane::visual {

namespace {

using detail::present;
using detail::text;

// node_id and uuid accept the same values and differ only when the key is missing: a node_id then
// gets a fresh UUID. decimal and number both need a finite number, but decimal is stored as a
// double while number keeps the input's form, so 100 comes out as 100.0 or as 100. A new kind
// needs a case in Builder::convert, and one in Builder::record too if its default can't simply be
// copied.
enum class Kind {
    node_id,
    fixed,
    choice,
    text,
    integer,
    decimal,
    number,
    boolean,
    instant,
    uuid,
    record,
    uni,
    list,
    object
};
// When the key is missing, a required field is a fault, an optional one is left out of the result
// and a defaulted one is filled in. An explicit null counts as missing for optional fields alone;
// for the other two it goes to the type check and fails there.
enum class Presence { required, optional, defaulted };

// An empty lo or hi leaves that side open. A strict flag excludes the limit itself and has no
// effect unless the matching limit is set.
struct Bounds {
    std::optional<double> lo, hi;
    bool lo_strict = false, hi_strict = false;
};
Bounds none() { return {}; }
Bounds ge(double v) { return {v, std::nullopt, false, false}; }
Bounds gt(double v) { return {v, std::nullopt, true, false}; }
Bounds between(double a, double b) { return {a, b, false, false}; }
// With gt_le(0, 100) the value 0 is refused and 100 accepted; with ge_lt(0, 1) it is the other way
// round, 0 accepted and 1 refused.
Bounds gt_le(double a, double b) { return {a, b, true, false}; }
Bounds ge_lt(double a, double b) { return {a, b, false, true}; }

// Presence starts as defaulted, so a maker that names no presence describes a field that receives
// def when missing. The kind decides which of the remaining members are read: choices for choice,
// lengths and pattern for text, bounds for the numeric kinds, target for record and uni, elem and
// the item counts for list.
struct Field {
    std::string name;
    Kind kind = Kind::text;
    Presence presence = Presence::defaulted;
    // Goes into the result unchecked, so a default has to satisfy the field's own choices, lengths
    // and bounds. Two kinds treat it differently: for record it is the input from which the nested
    // record is built, and for fixed it is also the value that a given input must equal.
    ojson def;
    std::vector<std::string> choices;
    Bounds bounds;
    std::size_t min_len = 0, max_len = std::numeric_limits<std::size_t>::max();
    // A bare pointer, so the text must live as long as the model does; string literals meet that.
    // Null means there is no pattern to check.
    const char* pattern = nullptr;
    // Name of a record or union, resolved while a document is being built and not when the field
    // is declared. This allows references to entries that are added later, and lets Condition
    // contain further conditions through LogicCondition.
    std::string target;
    // A Field can't contain another Field by value, hence the pointer. Shared ownership keeps
    // Field copyable, which the braced lists of fields below rely on; copies of a list field point
    // to the same element description.
    std::shared_ptr<Field> elem;
    std::size_t min_items = 0, max_items = std::numeric_limits<std::size_t>::max();
};

using FieldRule = std::function<std::optional<std::string>(const ojson&)>;

// The rule, if set, compares fields with one another and returns the message for the first breach,
// or nullopt. It receives the built output with defaults in place and runs only when no field
// failed, so it may read required and defaulted fields directly, while optional ones must be
// tested for presence first.
struct Record {
    std::vector<Field> fields;
    FieldRule rule;
};

// Several discriminator values may lead to one record, which then has to allow all of them in its
// own discriminator field. The transparent comparator lets find take a string_view without making
// a string.
struct Union {
    std::string disc;
    std::map<std::string, std::string, std::less<>> members;  // discriminator value -> record
};

// ---- field makers -------------------------------------------------------------------------

Field node_id() { return Field{.name = "id", .kind = Kind::node_id}; }
// The key may be left out, in which case the value is filled in; when it is given it has to equal
// the value exactly.
Field fixed(std::string name, std::string value) {
    return Field{.name = std::move(name), .kind = Kind::fixed, .def = value, .choices = {value}};
}
// The discriminator of a union member: required, one of the member's values.
Field disc(std::string name, std::vector<std::string> values) {
    return Field{
        .name = std::move(name), .kind = Kind::choice, .presence = Presence::required, .choices = std::move(values)};
}
Field req_choice(std::string name, std::vector<std::string> values) { return disc(std::move(name), std::move(values)); }
Field def_choice(std::string name, std::vector<std::string> values, std::string def) {
    return Field{.name = std::move(name), .kind = Kind::choice, .def = std::move(def), .choices = std::move(values)};
}
Field opt_choice(std::string name, std::vector<std::string> values) {
    return Field{
        .name = std::move(name), .kind = Kind::choice, .presence = Presence::optional, .choices = std::move(values)};
}
// lo and hi count Unicode code points, not bytes, and both ends are allowed. A pattern must match
// the whole text, not just a part of it.
Field req_text(std::string name, std::size_t lo, std::size_t hi, const char* pattern = nullptr) {
    return Field{.name = std::move(name),
                 .kind = Kind::text,
                 .presence = Presence::required,
                 .min_len = lo,
                 .max_len = hi,
                 .pattern = pattern};
}
Field def_text(std::string name, std::string def, std::size_t lo, std::size_t hi, const char* pattern = nullptr) {
    return Field{.name = std::move(name),
                 .kind = Kind::text,
                 .def = std::move(def),
                 .min_len = lo,
                 .max_len = hi,
                 .pattern = pattern};
}
Field opt_text(std::string name, std::size_t lo, std::size_t hi, const char* pattern = nullptr) {
    return Field{.name = std::move(name),
                 .kind = Kind::text,
                 .presence = Presence::optional,
                 .min_len = lo,
                 .max_len = hi,
                 .pattern = pattern};
}
Field req_int(std::string name, Bounds b = none()) {
    return Field{.name = std::move(name), .kind = Kind::integer, .presence = Presence::required, .bounds = b};
}
Field def_int(std::string name, long long def, Bounds b = none()) {
    return Field{.name = std::move(name), .kind = Kind::integer, .def = def, .bounds = b};
}
Field opt_int(std::string name, Bounds b = none()) {
    return Field{.name = std::move(name), .kind = Kind::integer, .presence = Presence::optional, .bounds = b};
}
Field req_dec(std::string name, Bounds b = none()) {
    return Field{.name = std::move(name), .kind = Kind::decimal, .presence = Presence::required, .bounds = b};
}
Field def_dec(std::string name, double def, Bounds b = none()) {
    return Field{.name = std::move(name), .kind = Kind::decimal, .def = def, .bounds = b};
}
Field req_num(std::string name) {
    return Field{.name = std::move(name), .kind = Kind::number, .presence = Presence::required};
}
Field opt_num(std::string name) {
    return Field{.name = std::move(name), .kind = Kind::number, .presence = Presence::optional};
}
Field req_bool(std::string name) {
    return Field{.name = std::move(name), .kind = Kind::boolean, .presence = Presence::required};
}
Field def_bool(std::string name, bool def) { return Field{.name = std::move(name), .kind = Kind::boolean, .def = def}; }
Field opt_instant(std::string name) {
    return Field{.name = std::move(name), .kind = Kind::instant, .presence = Presence::optional};
}
Field req_uuid(std::string name) {
    return Field{.name = std::move(name), .kind = Kind::uuid, .presence = Presence::required};
}
Field opt_uuid(std::string name) {
    return Field{.name = std::move(name), .kind = Kind::uuid, .presence = Presence::optional};
}
Field req_rec(std::string name, std::string rec) {
    return Field{
        .name = std::move(name), .kind = Kind::record, .presence = Presence::required, .target = std::move(rec)};
}
Field opt_rec(std::string name, std::string rec) {
    return Field{
        .name = std::move(name), .kind = Kind::record, .presence = Presence::optional, .target = std::move(rec)};
}
// A nested record whose default is the record built from an empty object.
Field def_rec(std::string name, std::string rec, ojson def = ojson::object()) {
    return Field{.name = std::move(name), .kind = Kind::record, .def = std::move(def), .target = std::move(rec)};
}
Field req_uni(std::string name, std::string uni) {
    return Field{.name = std::move(name), .kind = Kind::uni, .presence = Presence::required, .target = std::move(uni)};
}
Field opt_uni(std::string name, std::string uni) {
    return Field{.name = std::move(name), .kind = Kind::uni, .presence = Presence::optional, .target = std::move(uni)};
}
// The item count is checked only for a list that is present in the input, so a non-empty min_items
// puts a duty on def as well: trading_weekdays asks for at least one item and supplies seven by
// default.
Field list_of(std::string name, Field elem, std::size_t min_items = 0,
              std::size_t max_items = std::numeric_limits<std::size_t>::max(), ojson def = ojson::array(),
              Presence presence = Presence::defaulted) {
    return Field{.name = std::move(name),
                 .kind = Kind::list,
                 .presence = presence,
                 .def = std::move(def),
                 .elem = std::make_shared<Field>(std::move(elem)),
                 .min_items = min_items,
                 .max_items = max_items};
}
// Elements have no name because their path uses the list index. Their presence is not consulted
// either: convert treats each element as given, so a null inside a list is a fault and not an
// omitted item.
Field item_rec(std::string rec) {
    return Field{.kind = Kind::record, .presence = Presence::required, .target = std::move(rec)};
}
Field item_uni(std::string uni) {
    return Field{.kind = Kind::uni, .presence = Presence::required, .target = std::move(uni)};
}
Field opt_object(std::string name) {
    return Field{.name = std::move(name), .kind = Kind::object, .presence = Presence::optional};
}

// These vectors are constructed at program start, and model() copies them on its first call. That
// first call must not come from a static initialiser in another source file, which could run
// before they exist.
const std::vector<std::string> kComparison{"gt", "gte", "lt", "lte", "eq", "neq"};
const std::vector<std::string> kValueTypes{"number", "price", "pips", "ticks", "bars", "percent"};
const std::vector<std::string> kPriceRoles{"level", "distance"};
const std::vector<std::string> kOpposite{"ignore", "close", "close_and_reverse", "hedge"};
// Lower-case letters are refused, not converted. The + asks for at least one character, so an
// empty symbol fails even in a field whose minimum length is 0.
constexpr const char* kSymbolPattern = "^[A-Z0-9._-]+$";

// Gives 0.0 both for a missing key and for a value that isn't a number, so it suits only rules
// that don't have to tell those cases from a real zero.
double num(const ojson& o, const char* key) {
    return o.contains(key) && o[key].is_number() ? o[key].get<double>() : 0.0;
}

// ---- the records --------------------------------------------------------------------------

struct Model {
    // Records and unions have separate name spaces, but build_record looks among the unions first,
    // so a record with the same name as a union could not be built directly.
    std::map<std::string, Record, std::less<>> records;
    std::map<std::string, Union, std::less<>> unions;
};

// Each call to the indicator helper stores one record and enters its type values in the
// IndicatorSpec union. The reference u remains valid throughout, because adding entries to a
// std::map doesn't move the existing ones.
void add_indicators(Model& m) {
    Union& u = m.unions["IndicatorSpec"];
    u.disc = "type";
    auto indicator = [&](std::string record, std::vector<std::string> types, std::vector<Field> fields,
                         FieldRule rule = {}) {
        // The id and the discriminator go first and are therefore the first keys written to the
        // output. types is copied, not moved, since the loop at the end still reads it to fill the
        // union.
        std::vector<Field> all{node_id(), disc("type", types)};
        for (auto& f : fields) all.push_back(std::move(f));
        m.records[record] = Record{std::move(all), std::move(rule)};
        for (const auto& t : types) u.members[t] = record;
    };
    // A source is an OHLC series or an indicator reference; a period is a literal or a parameter
    // reference. Only the form of a reference is checked here: that the UUID belongs to an
    // existing indicator or parameter is not looked up.
    const auto src = [] { return req_uni("source", "SeriesReference"); };
    const auto per = [](std::string name) { return req_uni(std::move(name), "ValueReference"); };
    const std::vector<std::string> bands{"upper", "middle", "lower"};

    indicator("MovingAverageIndicator", {"moving_average"},
              {src(), per("period"), req_choice("method", {"SMA", "EMA", "WMA"})});
    indicator("RsiIndicator", {"rsi"}, {src(), per("period")});
    indicator("AtrIndicator", {"atr"}, {per("period")});
    indicator("BollingerBandIndicator", {"bollinger_band"},
              {src(), per("period"), req_choice("band", bands), def_dec("deviations", 2.0, gt(0))});
    indicator("MacdComponentIndicator", {"macd_component"},
              {src(), per("fast_period"), per("slow_period"), per("signal_period"),
               req_choice("component", {"macd", "signal"})});
    indicator("RollingExtremaIndicator", {"rolling_extrema"},
              {src(), per("period"), req_choice("mode", {"highest", "lowest"})});
    indicator("StochasticComponentIndicator", {"stochastic_component"},
              {per("fast_k_period"), per("slow_k_period"), per("slow_d_period"), req_choice("component", {"k", "d"})});
    indicator("CciIndicator", {"cci"}, {per("period")});
    indicator("AdxComponentIndicator", {"adx_component"},
              {per("period"), req_choice("component", {"adx", "plus_di", "minus_di"})});
    // One record serves three type values, all of them with the same fields; the type kept in the
    // output tells them apart.
    indicator("PriceOscillatorIndicator", {"momentum", "roc", "stddev"}, {src(), per("period")});
    indicator("WilliamsRIndicator", {"williams_r"}, {per("period")});
    indicator("PsarIndicator", {"psar"}, {def_dec("acceleration", 0.02, gt(0)), def_dec("maximum", 0.2, gt(0))},
              [](const ojson& o) -> std::optional<std::string> {
                  // Equal values pass. The check sees defaults too: an input that sets only
                  // acceleration to 0.3 is compared with the default maximum of 0.2 and fails.
                  if (num(o, "maximum") < num(o, "acceleration"))
                      return "maximum debe ser mayor o igual que acceleration";
                  return std::nullopt;
              });
    indicator("AroonComponentIndicator", {"aroon_component"}, {per("period"), req_choice("component", {"up", "down"})});
    indicator("AverageVolumeIndicator", {"average_volume"}, {per("period")});
    indicator("AwesomeOscillatorIndicator", {"awesome_oscillator"}, {per("fast_period"), per("slow_period")});
    indicator("SmoothingIndicator", {"kama", "tema", "linear_regression"}, {src(), per("period")});
    indicator("HullMovingAverageIndicator", {"hma"}, {src(), per("period"), def_dec("divisor", 2.0, gt(0))});
    indicator("VortexComponentIndicator", {"vortex_component"},
              {per("period"), req_choice("component", {"plus", "minus"})});
    indicator("KeltnerBandIndicator", {"keltner_band"},
              {per("period"), req_choice("band", bands), def_dec("multiplier", 1.5, gt(0))});
    indicator("SuperTrendIndicator", {"supertrend"}, {per("atr_period"), def_dec("multiplier", 3.0, gt(0))});
    indicator("VwapIndicator", {"vwap"}, {per("period")});
    indicator("IchimokuComponentIndicator", {"ichimoku_component"},
              {per("tenkan_period"), per("kijun_period"), per("senkou_b_period"),
               req_choice("component", {"tenkan", "kijun", "senkou_a", "senkou_b"})});
    indicator("QqeComponentIndicator", {"qqe_component"},
              {src(), per("rsi_period"), per("smoothing_period"), def_choice("component", {"rsi", "trailing"}, "rsi"),
               def_dec("factor", 4.236, gt_le(0, 100))});
    indicator("ReflexIndicator", {"reflex"}, {src(), per("period")});
    indicator(
        "SchaffTrendCycleIndicator", {"schaff_trend_cycle"},
        {src(), per("cycle_period"), per("fast_period"), per("slow_period"), def_dec("smoothing", 0.5, gt_le(0, 1))});
    indicator("SrPercentRankIndicator", {"sr_percent_rank"},
              {per("length"), per("atr_period"), def_choice("mode", {"range", "atr_tolerance"}, "range")});
    // gamma may be 0 but has to stay below 1, the reverse of smoothing in
    // SchaffTrendCycleIndicator, which excludes 0 and allows 1.
    indicator("LaguerreRsiIndicator", {"laguerre_rsi"}, {src(), def_dec("gamma", 0.5, ge_lt(0, 1))});
    indicator("WoodiesCciComponentIndicator", {"woodies_cci_component"},
              {per("trend_period"), per("turbo_period"), def_choice("component", {"trend", "turbo"}, "trend")});
    indicator("GannHiLoIndicator", {"gann_hi_lo"}, {per("period")});
    indicator("MtAtrIndicator", {"mt_atr"}, {per("period")});
    indicator("MtKeltnerBandIndicator", {"mt_keltner_band"},
              {per("period"), def_choice("band", bands, "middle"), def_dec("multiplier", 1.5, gt_le(0, 100))});
    indicator("DirectionalUlcerIndexIndicator", {"directional_ulcer_index"},
              {src(), per("period"), def_choice("direction", {"downside", "upside"}, "downside")});
    // The minute fields run from 0 to 23 * 60 + 59 = 1439. Both are written to the output whatever
    // session_mode says, and no rule puts the start before the end.
    indicator("MarketLevelIndicator", {"market_level"},
              {req_choice("period", {"session", "day", "week", "month"}),
               req_choice("field", {"open", "high", "low", "close"}), def_int("period_offset", 0, between(0, 100)),
               def_choice("session_mode", {"instrument", "custom"}, "instrument"),
               def_int("start_minute_utc", 0, between(0, 1439)), def_int("end_minute_utc", 1439, between(0, 1439))});
    // period_offset starts at 1 here, whereas market_level also accepts 0 and has it as its
    // default.
    indicator("PivotLevelIndicator", {"pivot_level"},
              {def_choice("period", {"day", "week", "month"}, "day"), def_int("period_offset", 1, between(1, 100)),
               def_choice("level", {"pivot", "r1", "r2", "r3", "s1", "s2", "s3"}, "pivot")});
    // The ratio may be negative or above 1, anywhere from -5 to 5 with both ends included.
    indicator("FibonacciLevelIndicator", {"fibonacci_level"},
              {def_choice("period", {"day", "week", "month"}, "day"), def_int("period_offset", 1, between(1, 100)),
               def_dec("ratio", 0.618, between(-5.0, 5.0)),
               def_choice("direction", {"low_to_high", "high_to_low"}, "low_to_high")});
    indicator("CustomLevelIndicator", {"custom_level"},
              {def_text("name", "Nivel personalizado", 1, 80), req_uni("value", "ValueReference")});
}

// Expects text already in the form YYYY-MM-DD. Only the length is tested here, and std::stoi
// throws when it finds no digits, so the pattern on the date field has to have matched first; the
// calendar rule can count on that because rules run after the field checks.
bool real_date(const std::string& date) {
    if (date.size() != 10) return false;
    const int y = std::stoi(date.substr(0, 4)), mo = std::stoi(date.substr(5, 2)), d = std::stoi(date.substr(8, 2));
    if (mo < 1 || mo > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is divisible by 400 and so has a 29 February, while 1900, divisible by 100 but not by
    // 400, has not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // mo - 1 is a valid index because the month was limited to 1 to 12 above; the extra day is
    // added for February of a leap year alone.
    return d <= kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

// Works like add_indicators, except that each condition record answers to exactly one type value.
void add_conditions(Model& m) {
    Union& u = m.unions["Condition"];
    u.disc = "type";
    auto condition = [&](std::string record, std::string type, std::vector<Field> fields, FieldRule rule = {}) {
        std::vector<Field> all{node_id(), disc("type", {type})};
        for (auto& f : fields) all.push_back(std::move(f));
        m.records[record] = Record{std::move(all), std::move(rule)};
        u.members[type] = record;
    };
    const std::vector<std::string> distance_units{"price", "pips", "ticks"};
    condition("ComparisonCondition", "compare",
              {req_choice("operator", kComparison), req_uni("left", "ScalarExpression"),
               req_uni("right", "ScalarExpression")});
    // The left side has to be a series, while the right side may also be a literal or a parameter
    // reference. A literal on the left is refused by the SeriesReference union.
    condition("CrossCondition", "cross",
              {req_choice("operator", {"crosses_above", "crosses_below"}), req_uni("left", "SeriesReference"),
               req_uni("right", "CrossOperand"), def_int("offset_bars", 0)});
    condition("TrendCondition", "trend",
              {req_choice("operator", {"rising", "falling"}), req_uni("series", "SeriesReference"),
               req_uni("lookback", "ValueReference"), def_int("offset_bars", 0)});
    condition("PositionStateCondition", "position_state", {req_choice("state", {"flat", "long", "short"})});
    condition("ConstantCondition", "constant", {req_bool("value")});
    condition("BarDirectionCondition", "bar_direction",
              {req_choice("direction", {"bullish", "bearish"}), def_int("consecutive", 1, between(1, 100)),
               def_int("offset_bars", 0, ge(0))});
    // Both hours are required and no rule orders them, so a start hour later than the end hour is
    // accepted.
    condition("TimeWindowCondition", "time_window",
              {req_int("start_hour", between(0, 23)), req_int("end_hour", between(0, 23))});
    condition("WeekdayCondition", "weekday",
              {req_int("weekday", between(0, 6)), def_choice("operator", {"is", "is_not"}, "is")});
    condition("PendingOrderStateCondition", "pending_order_state",
              {req_choice("state", {"none", "any", "buy", "sell"})});
    // The thresholds have defaults, so all four are in the output whichever pattern is chosen.
    condition(
        "CandlePatternCondition", "candle_pattern",
        {req_choice("pattern", {"doji", "bullish_engulfing", "bearish_engulfing", "pin_bar", "inside_bar",
                                "outside_bar", "hammer", "shooting_star"}),
         def_choice("direction", {"any", "bullish", "bearish"}, "any"),
         def_dec("body_to_range_max", 0.1, between(0, 1)), def_dec("engulfing_body_ratio_min", 1.0, gt_le(0, 20)),
         def_dec("wick_to_body_min", 2.0, gt_le(0, 100)), def_dec("opposite_wick_to_body_max", 0.5, between(0, 100)),
         def_int("offset_bars", 0, between(0, 10000))});
    condition(
        "CandleGeometryCondition", "candle_geometry",
        {req_choice("metric", {"body", "upper_wick", "lower_wick", "range", "gap_up", "gap_down", "body_to_range",
                               "upper_wick_to_body", "lower_wick_to_body"}),
         def_choice("operator", kComparison, "gte"), def_dec("threshold", 1.0, ge(0)),
         def_choice("unit", {"price", "pips", "ticks", "ratio"}, "pips"), def_int("offset_bars", 0, between(0, 10000)),
         def_bool("compare_to_previous", false), def_int("previous_offset_bars", 1, between(1, 10000))});
    // reference, lower and upper are optional as fields because the relation decides which are
    // needed; the rule below enforces that. changes_direction needs none of the three.
    condition("PriceRelationCondition", "price_relation",
              {req_choice("relation", {"within_distance", "touches", "enters_range", "exits_range", "stays_above",
                                       "stays_below", "changes_direction"}),
               req_uni("series", "SeriesReference"), opt_uni("reference", "ScalarExpression"),
               opt_uni("lower", "ScalarExpression"), opt_uni("upper", "ScalarExpression"),
               def_dec("distance", 0.0, ge(0)), def_choice("distance_unit", distance_units, "pips"),
               def_int("lookback", 1, between(1, 10000)), def_int("offset_bars", 0, between(0, 10000))},
              [](const ojson& o) -> std::optional<std::string> {
                  const std::string relation = text(o, "relation");
                  // These four relations compare the series with one value. A lower or upper that
                  // is given as well is tolerated, since only absence is checked.
                  if ((relation == "touches" || relation == "stays_above" || relation == "stays_below" ||
                       relation == "within_distance") &&
                      !present(o, "reference"))
                      return relation + " requiere reference";
                  // A range needs both limits, so giving just one of them fails with the same
                  // message as giving none.
                  if ((relation == "exits_range" || relation == "enters_range") &&
                      (!present(o, "lower") || !present(o, "upper")))
                      return relation + " requiere lower y upper";
                  return std::nullopt;
              });
    // lookback is filled in with 20 when missing, even if scope is something other than lookback,
    // so its presence says nothing about the scope.
    condition(
        "ExtremumCondition", "extremum",
        {def_choice("mode", {"highest", "lowest"}, "highest"), def_choice("relation", {"at", "breaks"}, "at"),
         req_uni("series", "SeriesReference"),
         def_choice("scope", {"lookback", "since_entry", "since_exit", "day", "week", "month", "session"}, "lookback"),
         def_int("lookback", 20, between(1, 10000)), def_int("offset_bars", 0, between(0, 10000)),
         def_dec("tolerance", 0.0, ge(0)), def_choice("tolerance_unit", distance_units, "pips")});
    // Every parameter has a default, so the output carries minute, date, month and the rest for
    // any operator. The offset range of 840 minutes is 14 hours either way.
    condition(
        "CalendarCondition", "calendar",
        {req_choice("operator", {"minute", "date", "month", "period_start", "period_end", "first_business_day",
                                 "last_business_day", "named_session"}),
         def_int("minute", 0, between(0, 59)), def_text("date", "2000-01-01", 0, 10, "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"),
         def_int("month", 1, between(1, 12)), def_choice("period", {"day", "week", "month"}, "day"),
         def_text("session_name", "principal", 1, 80), def_int("timezone_offset_minutes", 0, between(-840, 840))},
        [](const ojson& o) -> std::optional<std::string> {
            // The pattern lets through impossible days such as a 31 April, which this catches. It
            // is applied for every operator, not just for date, and the default date passes it.
            if (!real_date(text(o, "date"))) return "date debe ser una fecha válida YYYY-MM-DD";
            return std::nullopt;
        });
    condition("TradingStateCondition", "trading_state",
              {req_choice("metric", {"bars_since_entry", "bars_since_exit", "time_in_position_minutes", "trade_count",
                                     "win_streak", "loss_streak", "open_pnl", "drawdown_pct", "entry_price",
                                     "stop_loss", "take_profit", "volume", "last_trade_direction"}),
               def_choice("operator", kComparison, "gte"), def_dec("value", 0.0),
               def_choice("direction", {"buy", "sell", "none"}, "none")});
    condition(
        "PendingOrderCondition", "pending_order",
        {req_choice("metric", {"exists", "count", "type", "side", "age_bars", "age_minutes"}),
         def_choice("operator", kComparison, "gte"), def_dec("value", 1.0, ge(0)),
         def_choice("side", {"any", "buy", "sell"}, "any"), def_choice("order_type", {"any", "limit", "stop"}, "any")});
    // inputs refers back to the Condition union, so conditions nest to any depth, and each nested
    // one is validated by the same route. The list itself has no minimum, because the number
    // needed depends on the operator.
    condition("LogicCondition", "logic",
              {req_choice("operator", {"and", "or", "not"}), list_of("inputs", item_uni("Condition"))},
              [](const ojson& o) -> std::optional<std::string> {
                  const std::string op = text(o, "operator");
                  const std::size_t n = o.contains("inputs") ? o["inputs"].size() : 0;
                  // and and or need at least two inputs, not needs one. An and with a single input
                  // has n = 1 < 2 and fails here; a not with two inputs gets past this test and is
                  // stopped by the next one.
                  const std::size_t expected = op == "not" ? 1 : 2;
                  if (n < expected) return op + " requiere al menos " + std::to_string(expected) + " condición(es)";
                  if (op == "not" && n > 1) return std::string("not requiere exactamente una condición");
                  return std::nullopt;
              });
}

// Shared by the position and the pending order selector. Only the missing client_id is a fault;
// one given together with another scope is accepted and kept.
std::optional<std::string> selector_rule(const ojson& o) {
    if (text(o, "scope") == "client_id" && !present(o, "client_id")) return "la selección client_id requiere client_id";
    return std::nullopt;
}

void add_actions(Model& m) {
    // Used both for the mode of a ProtectionSpec and for entry_mode of an entry action, so a value
    // added here becomes valid in both places.
    const std::vector<std::string> protection_modes{"pips", "ticks", "price_level", "atr_multiple"};
    m.records["RiskSpec"] =
        Record{{node_id(), fixed("type", "risk"),
                def_choice("mode", {"percent_equity", "fixed_amount", "fixed_lots", "global"}, "percent_equity"),
                opt_uni("value", "ValueReference")},
               [](const ojson& o) -> std::optional<std::string> {
                   const std::string mode = text(o, "mode");
                   // value is optional as a field because global does without it; the other three
                   // modes fail here if it is missing.
                   if (mode != "global" && !present(o, "value")) return "el tamaño " + mode + " requiere value";
                   return std::nullopt;
               }};
    // Unlike RiskSpec, this has no global mode and no id, and its value is a plain number that
    // can't refer to a parameter.
    m.records["MoneyManagementSpec"] =
        Record{{def_choice("mode", {"percent_equity", "fixed_amount", "fixed_lots"}, "percent_equity"),
                def_dec("value", 1.0, gt(0))},
               {}};
    m.records["ProtectionSpec"] = Record{{node_id(), fixed("type", "protection"), req_choice("mode", protection_modes),
                                          req_uni("value", "ValueReference"), opt_uuid("atr_indicator_id")},
                                         {}};
    // The limits apply to a single target; that the fractions of all targets add up to 100 is
    // checked by the entry rule, which sees the whole list.
    m.records["ScaledTargetSpec"] =
        Record{{node_id(), req_dec("fraction_percent", gt_le(0, 100)), req_rec("target", "ProtectionSpec")}, {}};
    // Built from an empty object when an entry leaves out its expiration, which gives mode gtc.
    // The rule must therefore hold for the defaults alone, or such an entry would fail.
    m.records["OrderExpirationSpec"] =
        Record{{def_choice("mode", {"gtc", "timestamp", "bars", "session_end"}, "gtc"), opt_instant("timestamp_utc"),
                opt_int("bars", between(1, 100000)), def_text("session_name", "principal", 1, 80)},
               [](const ojson& o) -> std::optional<std::string> {
                   const std::string mode = text(o, "mode");
                   if (mode == "timestamp" && !present(o, "timestamp_utc"))
                       return "la expiración timestamp requiere timestamp_utc";
                   // An instant without an offset is valid as a field, so the zone has to be
                   // demanded here. The presence test above comes first, so that a missing
                   // timestamp gets its own message.
                   if (mode == "timestamp" && !instant_has_offset(text(o, "timestamp_utc")))
                       return "timestamp_utc debe incluir zona horaria";
                   if (mode == "bars" && !present(o, "bars")) return "la expiración por velas requiere bars";
                   return std::nullopt;
               }};
    m.records["PositionSelector"] =
        Record{{def_choice("scope", {"all", "long", "short", "oldest", "newest", "client_id"}, "all"),
                opt_text("client_id", 1, 120)},
               selector_rule};
    m.records["PendingOrderSelector"] =
        Record{{def_choice("scope", {"all", "oldest", "newest", "client_id"}, "all"),
                def_choice("side", {"any", "buy", "sell"}, "any"),
                def_choice("order_type", {"any", "limit", "stop"}, "any"), opt_text("client_id", 1, 120)},
               selector_rule};

    Union& u = m.unions["Action"];
    u.disc = "action";
    // Same scheme as for indicators, with action as the discriminator key. The loop at the end
    // registers the record under each name, so buy and sell both lead to EntryAction.
    auto action = [&](std::string record, std::vector<std::string> names, std::vector<Field> fields,
                      FieldRule rule = {}) {
        std::vector<Field> all{node_id(), disc("action", names)};
        for (auto& f : fields) all.push_back(std::move(f));
        m.records[record] = Record{std::move(all), std::move(rule)};
        for (const auto& n : names) u.members[n] = record;
    };
    const auto entry_fields = [&] {
        return std::vector<Field>{req_rec("risk", "RiskSpec"),
                                  req_rec("stop_loss", "ProtectionSpec"),
                                  opt_rec("take_profit", "ProtectionSpec"),
                                  def_choice("order_type", {"market", "limit", "stop"}, "market"),
                                  opt_uni("entry_distance", "ValueReference"),
                                  def_choice("entry_mode", protection_modes, "pips"),
                                  opt_uuid("entry_atr_indicator_id"),
                                  def_rec("expiration", "OrderExpirationSpec"),
                                  list_of("take_profits", item_rec("ScaledTargetSpec"), 0, 10),
                                  opt_text("client_order_id", 1, 120),
                                  def_text("comment", "", 0, 240),
                                  def_bool("break_even_after_first_target", false),
                                  def_dec("break_even_plus_pips", 0.0, ge(0))};
    };
    // Runs on the built output, so expiration and take_profits are present even if the input left
    // them out, and reading them without a test is valid.
    const FieldRule entry_rule = [](const ojson& o) -> std::optional<std::string> {
        const std::string order_type = text(o, "order_type");
        // The two tests mirror each other: a market order must not have entry_distance, and a
        // limit or stop order must have it.
        if (order_type == "market" && present(o, "entry_distance")) return "una orden market no usa entry_distance";
        if (order_type != "market" && !present(o, "entry_distance"))
            return "una orden " + order_type + " requiere entry_distance";
        // A market order that leaves expiration out passes, since the default mode is gtc.
        if (order_type == "market" && text(o["expiration"], "mode") != "gtc")
            return "una orden market no puede tener expiración";
        const ojson& targets = o["take_profits"];
        // The single target and the scaled list exclude each other, but an entry may have neither.
        if (present(o, "take_profit") && !targets.empty()) return "usa take_profit o take_profits escalados, no ambos";
        if (!targets.empty()) {
            // The tolerance absorbs rounding in the floating-point sum. 33.33 + 33.33 + 33.34
            // passes; three times 33.3 gives 99.9, which is off by 0.1 and fails.
            double sum = 0.0;
            for (const auto& t : targets) sum += t["fraction_percent"].get<double>();
            if (std::fabs(sum - 100.0) > 0.000001) return "las fracciones de take_profits deben sumar 100";
        }
        return std::nullopt;
    };
    action("EntryAction", {"buy", "sell"}, entry_fields(), entry_rule);
    // A close without a selector gets one built from defaults, whose scope is all.
    action("CloseAction", {"close"}, {def_rec("selector", "PositionSelector")});
    // percent and volume are optional as fields, and the mode picks the one that must be there. An
    // empty action uses mode percent and so fails for lack of percent.
    action("ClosePartialAction", {"close_partial"},
           {def_choice("mode", {"percent", "lots"}, "percent"), opt_uni("percent", "ValueReference"),
            opt_uni("volume", "ValueReference"), def_rec("selector", "PositionSelector")},
           [](const ojson& o) -> std::optional<std::string> {
               const std::string mode = text(o, "mode");
               if (mode == "percent" && !present(o, "percent")) return "el cierre porcentual requiere percent";
               if (mode == "lots" && !present(o, "volume")) return "el cierre por lotes requiere volume";
               return std::nullopt;
           });
    // The selector is optional, not defaulted: when missing it stays out of the output, whereas
    // modify_pending gets a filled-in one with scope all.
    action("CancelPendingAction", {"cancel_pending"},
           {def_choice("side", {"any", "buy", "sell"}, "any"), opt_rec("selector", "PendingOrderSelector")});
    action("ModifyPendingAction", {"modify_pending"},
           {def_rec("selector", "PendingOrderSelector"), opt_rec("entry_price", "ProtectionSpec"),
            opt_rec("stop_loss", "ProtectionSpec"), opt_rec("take_profit", "ProtectionSpec")},
           [](const ojson& o) -> std::optional<std::string> {
               // At least one of the three has to be there; an action that only selects orders
               // without changing anything is refused.
               if (!present(o, "entry_price") && !present(o, "stop_loss") && !present(o, "take_profit"))
                   return "modify_pending requiere cambiar entrada, SL o TP";
               return std::nullopt;
           });
    action("BreakEvenAction", {"move_stop_to_break_even"},
           {req_uni("plus_pips", "ValueReference"), opt_rec("activation", "ProtectionSpec"),
            def_rec("selector", "PositionSelector")});
    action("TrailingStopAction", {"set_trailing_stop"},
           {def_choice("mode", {"pips", "ticks", "atr_multiple", "indicator_distance", "bar_extrema"}, "pips"),
            opt_uni("distance_pips", "ValueReference"), opt_uni("distance", "ValueReference"),
            opt_rec("activation", "ProtectionSpec"), opt_rec("step", "ProtectionSpec"), opt_uuid("indicator_id"),
            def_int("lookback_bars", 2, between(1, 10000)), opt_rec("offset", "ProtectionSpec"),
            def_rec("selector", "PositionSelector")},
           [](const ojson& o) -> std::optional<std::string> {
               const std::string mode = text(o, "mode");
               // In pips mode either of the two distance fields is enough, and having both isn't a
               // fault.
               if (mode == "pips" && !present(o, "distance_pips") && !present(o, "distance"))
                   return "el trailing en pips requiere distance_pips o distance";
               // atr_multiple appears in this test and in the next, so it needs both a distance
               // and an indicator_id. ticks needs only the distance, indicator_distance only the
               // indicator_id, and bar_extrema neither.
               if ((mode == "ticks" || mode == "atr_multiple") && !present(o, "distance"))
                   return "el trailing " + mode + " requiere distance";
               if ((mode == "atr_multiple" || mode == "indicator_distance") && !present(o, "indicator_id"))
                   return "el trailing " + mode + " requiere indicator_id";
               return std::nullopt;
           });
    action("AddPositionAction", {"add_position"},
           {def_choice("side", {"current", "buy", "sell"}, "current"), req_rec("size", "RiskSpec"),
            req_rec("stop_loss", "ProtectionSpec"), opt_rec("take_profit", "ProtectionSpec"),
            def_int("max_positions", 2, between(2, 100)), opt_text("client_order_id", 1, 120),
            def_text("comment", "", 0, 240)});
}

// With OffsetRule::require the offset is mandatory, so the result can be empty for an instant that
// passed the field check. Callers that dereference it have to establish the offset first.
std::optional<common::UtcMicros> instant_micros(const std::string& text) {
    return common::parse_iso_instant(text, common::OffsetRule::require);
}

void add_policy(Model& m) {
    // Serves only as the element description of trading_weekdays, so it needs no name. Repeated
    // days can't be seen from a single element and are left to the rule below.
    Field weekday{.kind = Kind::integer, .presence = Presence::required, .bounds = between(0, 6)};
    const auto count = [](std::string name, long long def, double lo, double hi) {
        return def_int(std::move(name), def, between(lo, hi));
    };
    m.records["ExecutionPolicy"] = Record{
        {node_id(),
         def_choice("evaluation", {"bar_close"}, "bar_close"),
         count("max_positions", 1, 1, 100),
         count("max_long_positions", 1, 0, 100),
         count("max_short_positions", 1, 0, 100),
         count("max_pending_orders", 2, 0, 100),
         count("max_pending_buy", 1, 0, 100),
         count("max_pending_sell", 1, 0, 100),
         def_bool("allow_duplicate_entries", false),
         def_bool("one_entry_per_bar", true),
         count("minimum_bars_between_entries", 0, 0, 100000),
         count("cooldown_bars_after_exit", 0, 0, 100000),
         opt_int("max_entries_per_day", between(1, 100000)),
         opt_int("max_entries_per_session", between(1, 100000)),
         opt_int("block_after_consecutive_losses", between(1, 100000)),
         def_choice("trading_schedule", {"always", "custom", "instrument_session"}, "always"),
         list_of("trading_weekdays", weekday, 1, 7, ojson::array({0, 1, 2, 3, 4, 5, 6})),
         count("trading_start_minute", 0, 0, 1439),
         count("trading_end_minute", 0, 0, 1439),
         count("trading_timezone_offset_minutes", 0, -840, 840),
         opt_instant("active_from_utc"),
         opt_instant("active_until_utc"),
         def_choice("position_mode", {"single", "netting", "hedging"}, "single"),
         def_choice("pyramiding", {"forbid", "allow"}, "forbid"),
         def_choice("entry_trigger", {"edge"}, "edge"),
         def_choice("exit_trigger", {"level"}, "level"),
         def_choice("rule_order", {"exits_first", "priority"}, "exits_first"),
         def_choice("entry_conflict_policy", {"first_match", "priority_order", "skip_all"}, "first_match"),
         def_choice("opposite_signal_policy", kOpposite, "close_and_reverse"),
         opt_choice("opposite_signal_policy_long", kOpposite),
         opt_choice("opposite_signal_policy_short", kOpposite),
         def_bool("close_positions_at_session_end", false),
         def_bool("close_positions_at_backtest_end", false)},
        [](const ojson& o) -> std::optional<std::string> {
            // Collects the days seen so far and looks each new one up. The linear search is cheap
            // because the field check has already limited the list to seven items.
            std::vector<long long> days;
            for (const auto& d : o["trading_weekdays"]) {
                if (std::find(days.begin(), days.end(), d.get<long long>()) != days.end())
                    return "trading_weekdays no admite días duplicados";
                days.push_back(d.get<long long>());
            }
            // Reads a key without testing for it, so it may be used only for required or defaulted
            // fields. Optional ones such as max_entries_per_day can be absent from the output.
            const auto i = [&](const char* k) { return o[k].get<long long>(); };
            // Each direction is held to the overall limit separately. The sum is free to exceed
            // it: 3 long and 3 short with max_positions 3 pass these two tests.
            if (i("max_long_positions") > i("max_positions"))
                return "max_long_positions no puede superar max_positions";
            if (i("max_short_positions") > i("max_positions"))
                return "max_short_positions no puede superar max_positions";
            if (i("max_pending_buy") > i("max_pending_orders"))
                return "max_pending_buy no puede superar max_pending_orders";
            if (i("max_pending_sell") > i("max_pending_orders"))
                return "max_pending_sell no puede superar max_pending_orders";
            // Must come before the comparison below, which dereferences the parsed instants
            // without testing them and depends on both having an offset.
            for (const char* field : {"active_from_utc", "active_until_utc"}) {
                if (present(o, field) && !instant_has_offset(text(o, field)))
                    return std::string(field) + " debe incluir zona horaria UTC";
            }
            // Compares points in time, not texts, so the two may use different offsets. Equal
            // instants are refused as well. With one end missing the window is open on that side
            // and there is nothing to compare.
            if (present(o, "active_from_utc") && present(o, "active_until_utc") &&
                *instant_micros(text(o, "active_until_utc")) <= *instant_micros(text(o, "active_from_utc")))
                return "active_until_utc debe ser posterior a active_from_utc";
            const std::string mode = text(o, "position_mode");
            // The general policy and both per-direction overrides are held to the same condition,
            // so hedge can't enter through an override while the position mode is single or
            // netting.
            for (const char* field :
                 {"opposite_signal_policy", "opposite_signal_policy_long", "opposite_signal_policy_short"}) {
                if (text(o, field) == "hedge" && mode != "hedging")
                    return "la política hedge requiere position_mode='hedging'";
            }
            // single is the default mode, so raising max_positions to 3 without also setting
            // position_mode fails here.
            if (mode == "single" && i("max_positions") != 1) return "position_mode='single' requiere max_positions=1";
            // forbid is the default, so max_long_positions 2 needs pyramiding allow even in
            // netting or hedging mode. max_positions above 1 alone doesn't trigger this, as only
            // the per-direction limits are looked at.
            if (text(o, "pyramiding") == "forbid" && (i("max_long_positions") > 1 || i("max_short_positions") > 1))
                return "para permitir más de una posición por dirección activa pyramiding='allow'";
            return std::nullopt;
        }};
}

// Refers to IndicatorSpec, Condition, Action and others before they have been added. That works
// because names are looked up only while a document is being built, when the model is complete.
void add_top(Model& m) {
    m.records["LiteralValue"] = Record{{node_id(), disc("type", {"literal"}), req_choice("value_type", kValueTypes),
                                        req_num("value"), opt_choice("price_role", kPriceRoles)},
                                       {}};
    m.records["ParameterReference"] =
        Record{{node_id(), disc("type", {"parameter_ref"}), req_uuid("parameter_id")}, {}};
    // timeframe is either primary or a unit followed by a number without a leading zero: M15, H4
    // and MN1 match, H0 and H do not.
    m.records["OHLCSeries"] =
        Record{{node_id(), disc("type", {"ohlc"}), req_choice("field", {"open", "high", "low", "close"}),
                def_text("timeframe", "primary", 1, 16, "^(primary|(MN|M|H|D|W)[1-9][0-9]*)$"),
                opt_text("symbol", 0, 32, kSymbolPattern)},
               {}};
    m.records["IndicatorSeriesReference"] =
        Record{{node_id(), disc("type", {"indicator_ref"}), req_uuid("indicator_id")}, {}};
    m.records["SeriesValue"] = Record{
        {node_id(), disc("type", {"series_value"}), req_uni("series", "SeriesReference"), def_int("offset_bars", 0)},
        {}};
    // The four unions below reuse the same few records and differ only in what they admit. The
    // discriminator keys must agree with the values that each record's own type field allows,
    // because the record checks that field again.
    m.unions["ValueReference"] = Union{"type", {{"literal", "LiteralValue"}, {"parameter_ref", "ParameterReference"}}};
    m.unions["SeriesReference"] =
        Union{"type", {{"ohlc", "OHLCSeries"}, {"indicator_ref", "IndicatorSeriesReference"}}};
    // The only union with series_value, which takes a series together with a bar offset.
    m.unions["ScalarExpression"] =
        Union{"type",
              {{"literal", "LiteralValue"}, {"parameter_ref", "ParameterReference"}, {"series_value", "SeriesValue"}}};
    m.unions["CrossOperand"] = Union{"type",
                                     {{"ohlc", "OHLCSeries"},
                                      {"indicator_ref", "IndicatorSeriesReference"},
                                      {"literal", "LiteralValue"},
                                      {"parameter_ref", "ParameterReference"}}};

    m.records["StrategyMetadata"] = Record{{req_text("name", 1, 120), def_text("description", "", 0, 2000)}, {}};
    m.records["Timeframe"] = Record{{req_choice("unit", {"M", "H", "D", "W", "MN"}), req_int("multiple", ge(1))}, {}};
    // default, minimum, maximum and step are of kind number, so a whole number in the input stays
    // whole in the output and isn't turned into a double.
    m.records["ParameterSpec"] =
        Record{{node_id(), fixed("type", "parameter"), req_text("name", 1, 80, "^[a-z][a-z0-9_]*$"),
                req_choice("value_type", kValueTypes), opt_choice("price_role", kPriceRoles), req_num("default"),
                opt_num("minimum"), opt_num("maximum"), opt_num("step")},
               {}};
    // then must be given and hold at least one action. Since it is required, its null default is
    // never put into a result.
    m.records["Rule"] = Record{
        {node_id(), fixed("type", "rule"), req_text("name", 1, 120), def_int("priority", 100),
         req_choice("kind", {"entry", "exit"}), req_uni("when", "Condition"),
         list_of("then", item_uni("Action"), 1, std::numeric_limits<std::size_t>::max(), ojson(), Presence::required)},
        {}};
    // Shared by the strategy and the document around it, so each level checks its own
    // schema_version. A missing one is filled in with 2, and a different one is a fault.
    Field version{.name = "schema_version", .kind = Kind::fixed, .def = 2};
    m.records["StrategySpec"] =
        Record{{version, node_id(), req_rec("metadata", "StrategyMetadata"), req_text("symbol", 1, 32, kSymbolPattern),
                req_rec("timeframe", "Timeframe"), list_of("parameters", item_rec("ParameterSpec")),
                list_of("indicators", item_uni("IndicatorSpec")), list_of("rules", item_rec("Rule")),
                def_rec("money_management", "MoneyManagementSpec"), def_rec("execution_policy", "ExecutionPolicy")},
               {}};
    // workspace_json and authoring_metadata need only be objects; what they contain is copied
    // through unchecked. A null for either counts as missing and is dropped.
    m.records["VisualStrategyDocument"] = Record{
        {version, def_int("revision", 1, ge(1)), opt_instant("saved_at_utc"),
         req_rec("strategy_spec_json", "StrategySpec"), opt_object("workspace_json"), opt_object("authoring_metadata")},
        {}};
}

const Model& model() {
    // A local static is initialised once even when several threads arrive together, and the model
    // is constant afterwards, so it can be read without a lock. The add_ calls don't depend on
    // their order.
    static const Model m = [] {
        Model built;
        add_top(built);
        add_indicators(built);
        add_conditions(built);
        add_actions(built);
        add_policy(built);
        return built;
    }();
    return m;
}

// ---- the builder --------------------------------------------------------------------------

std::string join_choices(const std::vector<std::string>& choices) {
    // Produces text such as 'buy', 'sell' for a message; the separator is left off while out is
    // still empty.
    std::string out;
    for (const auto& c : choices) out += (out.empty() ? "" : ", ") + ("'" + c + "'");
    return out;
}

std::string bound_text(double v) {
    // Whole numbers are shown without a decimal point, so a limit of 5.0 reads 5. The size test
    // keeps the cast to long long within range; other values, such as 0.5, go through py_repr.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return common::py_repr(v);
}

// why is written only when the result is false. The lower limit is tested first, so a single call
// reports at most one breach.
bool within(const Bounds& b, double v, std::string& why) {
    // Written as a negated comparison so that a NaN, for which every ordering comparison is false,
    // is refused and doesn't slip through.
    if (b.lo && (b.lo_strict ? !(v > *b.lo) : !(v >= *b.lo))) {
        why = std::string("Debe ser ") + (b.lo_strict ? "mayor que " : "mayor o igual que ") + bound_text(*b.lo) + ".";
        return false;
    }
    if (b.hi && (b.hi_strict ? !(v < *b.hi) : !(v <= *b.hi))) {
        why = std::string("Debe ser ") + (b.hi_strict ? "menor que " : "menor o igual que ") + bound_text(*b.hi) + ".";
        return false;
    }
    return true;
}

// Compiling a std::regex is costly, so each pattern is compiled once and kept. The returned
// reference stays valid after the lock is released, because entries are never removed and std::map
// doesn't move them on insertion.
const std::regex& compiled(const char* pattern) {
    static std::map<std::string, std::regex> cache;
    static std::mutex lock;
    // Covers lookup and insertion together, so two threads can't change the map at the same time.
    // Matching against the returned constant regex happens outside the lock.
    std::lock_guard guard(lock);
    // The key is the pattern's text, not its address, so equal patterns share one compiled regex.
    auto it = cache.find(pattern);
    if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern)).first;
    return it->second;
}

// Walks the model recursively: record handles the keys of an object, convert handles one value,
// and uni picks the record for a tagged object and passes it back to record. All of them add to
// one shared fault list and return null for a value they can't use.
class Builder {
public:
    // Keeps a reference to the caller's vector, which must outlive the builder. Faults already in
    // it are neither cleared nor touched.
    explicit Builder(std::vector<SchemaFault>& faults) : faults_(faults) {}

    // Returns null only when the input isn't an object. Otherwise it returns an object holding the
    // fields that could be built, even if some failed, so callers must look at the fault list.
    ojson record(const std::string& name, const ojson& input, const Path& at) {
        // The name has to exist in the model, as the result of find is used without a test; a
        // misspelt target in a Field would break here.
        const Record& rec = model().records.find(name)->second;
        if (!input.is_object()) {
            fault(at, "Debe ser un objeto JSON.");
            return ojson();
        }
        // Remembers where this record's own faults begin, so that problems found earlier in
        // sibling blocks don't keep its rule from running.
        const std::size_t before = faults_.size();
        for (auto it = input.begin(); it != input.end(); ++it) {
            const bool declared =
                std::any_of(rec.fields.begin(), rec.fields.end(), [&](const Field& f) { return f.name == it.key(); });
            // An unknown key is reported at its own path and doesn't reach the output, since the
            // loop below copies only declared fields.
            if (!declared) fault(child(at, it.key()), "Campo no permitido en este bloque.");
        }
        ojson out = ojson::object();
        for (const Field& f : rec.fields) {
            const Path here = child(at, f.name);
            auto it = input.find(f.name);
            // Null is taken as missing only for optional fields. A null in a defaulted field goes
            // on to convert and is a fault; it does not ask for the default.
            const bool absent = it == input.end() || (it->is_null() && f.presence == Presence::optional);
            if (absent) {
                if (f.presence == Presence::required) {
                    // The true flag marks a key that is missing, as opposed to a value that is
                    // wrong, which fault() records with false.
                    faults_.push_back({here, true, "Campo obligatorio."});
                } else if (f.presence == Presence::defaulted) {
                    if (f.kind == Kind::node_id) {
                        // A new id is drawn on each build, so building the same input without ids
                        // twice gives different results.
                        out[f.name] = common::uuid4_string();
                    } else if (f.kind == Kind::record) {
                        // Built through record and not copied, so that nested defaults, ids and
                        // rules apply too. The target must therefore be buildable from its
                        // default: a required field in it would report a fault at a path the input
                        // never contained.
                        out[f.name] = record(f.target, f.def, here);
                    } else {
                        out[f.name] = f.def;
                    }
                }
                continue;
            }
            ojson value = convert(f, *it, here);
            // A null means convert has already reported a fault, so the key is left out instead of
            // being stored as null.
            if (!value.is_null()) out[f.name] = std::move(value);
        }
        // Nested faults count as well, since they go to the same list. With 3 faults on entry and
        // still 3 here, the rule runs; with a fourth from any field it is skipped, because it
        // could read a key that isn't there.
        if (faults_.size() == before && rec.rule) {
            if (auto broken = rec.rule(out)) fault(at, *broken);
        }
        return out;
    }

    // Chooses the record by the discriminator alone and reports a bad one without looking at the
    // other fields, as there is no record to check them against.
    ojson uni(const std::string& name, const ojson& input, const Path& at) {
        const Union& u = model().unions.find(name)->second;
        if (!input.is_object()) {
            fault(at, "Debe ser un objeto JSON.");
            return ojson();
        }
        auto it = input.find(u.disc);
        if (it == input.end()) {
            faults_.push_back(
                {child(at, u.disc), true, "Falta el campo '" + u.disc + "' que indica el tipo de bloque."});
            return ojson();
        }
        // The string test has to come first, because get<std::string> throws for another type.
        // dump() puts the offending value into the message as JSON, so a null or a number can be
        // shown too.
        if (!it->is_string() || u.members.find(it->get<std::string>()) == u.members.end()) {
            fault(child(at, u.disc), "Tipo de bloque no admitido en esta posición: " + it->dump() + ".");
            return ojson();
        }
        // The whole input goes on with an unchanged path: the union adds no level to the JSON, and
        // the record declares the discriminator among its own fields.
        return record(u.members.find(it->get<std::string>())->second, input, at);
    }

private:
    void fault(const Path& at, std::string message) { faults_.push_back({at, false, std::move(message)}); }

    // Returns the value to store, or null after reporting exactly what was wrong with it. Only
    // record, uni and list go deeper, and for them faults may have been added even though the
    // result isn't null.
    ojson convert(const Field& f, const ojson& v, const Path& at) {
        switch (f.kind) {
            case Kind::node_id:
            case Kind::uuid: {
                // Equivalent spellings of a UUID are stored in one form, so ids can later be
                // compared as plain text.
                std::optional<std::string> id = v.is_string() ? normalise_uuid(v.get<std::string>()) : std::nullopt;
                if (!id) {
                    fault(at, "Debe ser un UUID válido.");
                    return ojson();
                }
                return *id;
            }
            case Kind::fixed:
                if (v != f.def) {
                    fault(at, "Debe ser " + f.def.dump() + ".");
                    return ojson();
                }
                // Returns the declared value and not the input, so the output has the same form no
                // matter how the equal input was written.
                return f.def;
            case Kind::choice:
                if (!v.is_string() ||
                    std::find(f.choices.begin(), f.choices.end(), v.get<std::string>()) == f.choices.end()) {
                    fault(at, "Debe ser uno de: " + join_choices(f.choices) + ".");
                    return ojson();
                }
                return v;
            case Kind::text: {
                if (!v.is_string()) {
                    fault(at, "Debe ser un texto.");
                    return ojson();
                }
                const std::string s = v.get<std::string>();
                // Counts code points, so a letter such as ñ is one character although it takes two
                // bytes. The count is used only after the text has proved to be valid UTF-8.
                const std::size_t n = common::code_point_length(s);
                if (!common::is_valid_utf8(s)) {
                    fault(at, "El texto no es UTF-8 válido.");
                    return ojson();
                }
                if (n < f.min_len || n > f.max_len) {
                    fault(at, "Debe tener entre " + std::to_string(f.min_len) + " y " + std::to_string(f.max_len) +
                                  " caracteres.");
                    return ojson();
                }
                if (f.pattern != nullptr && !std::regex_match(s, compiled(f.pattern))) {
                    fault(at, std::string("Debe cumplir el patrón ") + f.pattern + ".");
                    return ojson();
                }
                return v;
            }
            case Kind::integer: {
                // A number written as 3.0 is a floating-point value in JSON terms and is refused,
                // even though it is whole.
                if (!v.is_number_integer()) {
                    fault(at, "Debe ser un número entero.");
                    return ojson();
                }
                std::string why;
                // Unsigned values are read as such, because one above the signed 64-bit maximum
                // would turn negative in an int64_t and be compared wrongly. The double serves
                // only for the range check; the original value is returned.
                const double d = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                                        : static_cast<double>(v.get<std::int64_t>());
                if (!within(f.bounds, d, why)) {
                    fault(at, why);
                    return ojson();
                }
                return v;
            }
            case Kind::decimal:
            case Kind::number: {
                // An integer is finite by nature, so only floating-point values need the second
                // test.
                if (!v.is_number() || (v.is_number_float() && !std::isfinite(v.get<double>()))) {
                    fault(at, "Debe ser un número finito.");
                    return ojson();
                }
                std::string why;
                if (!within(f.bounds, v.get<double>(), why)) {
                    fault(at, why);
                    return ojson();
                }
                // Turns an integer into a double, so that decimal fields have one type in the
                // output, the same as the defaults set by def_dec.
                if (f.kind == Kind::decimal) return v.get<double>();
                return v;
            }
            case Kind::boolean:
                if (!v.is_boolean()) {
                    fault(at, "Debe ser true o false.");
                    return ojson();
                }
                return v;
            case Kind::instant: {
                // An instant without an offset is accepted and stored without one. Rules that need
                // an offset ask for it with instant_has_offset.
                std::optional<std::string> text =
                    v.is_string() ? normalise_instant(v.get<std::string>()) : std::nullopt;
                if (!text) {
                    fault(at, "Debe ser un instante ISO 8601 válido.");
                    return ojson();
                }
                return *text;
            }
            case Kind::record:
                return record(f.target, v, at);
            case Kind::uni:
                return uni(f.target, v, at);
            case Kind::list: {
                if (!v.is_array()) {
                    fault(at, "Debe ser una lista.");
                    return ojson();
                }
                // A wrong count rejects the list as a whole; its elements aren't examined in that
                // case.
                if (v.size() < f.min_items || v.size() > f.max_items) {
                    fault(at, v.size() < f.min_items
                                  ? "Debe tener al menos " + std::to_string(f.min_items) + " elemento(s)."
                                  : "Admite como máximo " + std::to_string(f.max_items) + " elementos.");
                    return ojson();
                }
                ojson out = ojson::array();
                // A failed element is stored as null and not skipped, so the remaining elements
                // keep the index they had in the input. Since a fault was recorded, no rule of the
                // enclosing record will see that null.
                for (std::size_t i = 0; i < v.size(); ++i) out.push_back(convert(*f.elem, v[i], child(at, i)));
                return out;
            }
            case Kind::object:
                if (!v.is_object()) {
                    fault(at, "Debe ser un objeto JSON.");
                    return ojson();
                }
                return v;
        }
        return ojson();
    }

    std::vector<SchemaFault>& faults_;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// name must be one of the model's unions or records. New faults are appended to faults, so a
// caller that passes a non-empty list has to compare its size before and after. at is the prefix
// for reported paths, which lets a fragment be checked as if it stood inside a larger document.
ojson build_record(std::string_view record, const ojson& input, const Path& at, std::vector<SchemaFault>& faults) {
    Builder builder(faults);
    const std::string name(record);
    if (model().unions.count(name) != 0) return builder.uni(name, input, at);
    return builder.record(name, input, at);
}

// Takes the usual spellings, with urn: or uuid: in front, in braces, in capitals or without
// hyphens, and returns lower-case 8-4-4-4-12 text. Only the digits and their number are checked,
// not the version or variant bits.
std::optional<std::string> normalise_uuid(std::string_view text) {
    std::string s(text);
    const std::string lower = common::to_lower_ascii(s);
    // The prefixes are removed from the outside in: urn: first, then uuid:, then one pair of
    // braces. In another order a combined form would keep a part that isn't hexadecimal and be
    // refused.
    if (lower.rfind("urn:", 0) == 0) s = s.substr(4);
    if (common::to_lower_ascii(s).rfind("uuid:", 0) == 0) s = s.substr(5);
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    std::string hex;
    for (char c : s) {
        // Hyphens are skipped wherever they stand, so their position isn't checked; the 32 digits
        // that remain decide.
        if (c == '-') continue;
        if (!is_hex(c)) return std::nullopt;
        hex.push_back(c);
    }
    if (hex.size() != 32) return std::nullopt;
    hex = common::to_lower_ascii(hex);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

// Puts an ISO 8601 instant into one spelling: T between date and time, seconds always present, a
// fraction of six digits or none, and Z or a signed hh:mm offset. An input without an offset stays
// without one, which is how later rules can tell.
std::optional<std::string> normalise_instant(std::string_view text) {
    // Groups 1 to 6 are date, hour, minute, second, fraction and offset. A fraction can appear
    // only after seconds, and has at most six digits.
    static const std::regex form(
        R"(^(\d{4}-\d{2}-\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,6}))?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?$)");
    std::cmatch m;
    // The longest text the pattern allows has 32 characters, so the limit of 40 refuses nothing
    // that would match and only spares the regex long input.
    if (text.size() > 40 || !std::regex_match(text.data(), text.data() + text.size(), m, form)) return std::nullopt;
    // The pattern checks form only, so the parser judges the values. Its result is used just as
    // yes or no; assume_utc lets a text without an offset through, and the output doesn't gain one
    // from it.
    if (!common::parse_iso_instant(std::string(text), common::OffsetRule::assume_utc)) return std::nullopt;
    std::string out = m[1].str() + "T" + m[2].str() + ":" + m[3].str() + ":" + (m[4].matched ? m[4].str() : "00");
    if (m[5].matched) {
        std::string frac = m[5].str();
        // Pads on the right, because these are decimal places: .5 becomes .500000. A fraction of
        // zero is dropped, so 09:30:15.0 and 09:30:15 give the same text.
        frac.resize(6, '0');
        if (frac != "000000") out += "." + frac;
    }
    if (m[6].matched) {
        const std::string off = m[6].str();
        if (off == "Z" || off == "z") {
            out += "Z";
        } else {
            std::string digits;
            for (char c : off.substr(1)) {
                if (c != ':') digits.push_back(c);
            }
            // An offset of hours only gets zero minutes: +02 becomes 0200 and is written as
            // +02:00, the same as for +0200.
            if (digits.size() == 2) digits += "00";
            const int hours = std::stoi(digits.substr(0, 2)), minutes = std::stoi(digits.substr(2, 2));
            // The pattern accepts any two digits, so offsets such as +24:00 or +05:75 have to be
            // refused here.
            if (hours > 23 || minutes > 59) return std::nullopt;
            // A zero offset becomes Z with either sign, so +00:00, -0000 and z all end up alike.
            if (hours == 0 && minutes == 0) {
                out += "Z";
            } else {
                out += off.substr(0, 1) + digits.substr(0, 2) + ":" + digits.substr(2, 2);
            }
        }
    }
    return out;
}

// Meant for text from normalise_instant: it recognises only a capital Z or a signed hh:mm at the
// end, so a raw +0200 or a lower-case z would count as having no offset.
bool instant_has_offset(std::string_view t) {
    if (t.empty()) return false;
    if (t.back() == 'Z') return true;
    // The sign has to be tested as well as the colon. A time ending in 09:30:00 also has a colon
    // third from the end, but the sixth character from the end is a colon and not a sign, so it is
    // rightly taken as having no offset.
    return t.size() > 6 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') && t[t.size() - 3] == ':';
}

// An unknown union name gives false, the same as an unknown value.
bool union_has_member(std::string_view union_name, std::string_view value) {
    auto it = model().unions.find(union_name);
    return it != model().unions.end() && it->second.members.find(value) != it->second.members.end();
}

// Returns the discriminator values in alphabetical order, as the map sorts them, not in the order
// of declaration. An unknown union gives an empty list.
std::vector<std::string> union_members(std::string_view union_name) {
    std::vector<std::string> out;
    auto it = model().unions.find(union_name);
    if (it == model().unions.end()) return out;
    for (const auto& [value, record] : it->second.members) out.push_back(value);
    return out;
}

}  // namespace corvane::visual
