/*
 * Gives a strategy spec's JSON nodes a typed, self-contained form. Small variants for values and
 * series are nested inside indicator, condition and action records, and the reader functions
 * declared at the end turn a JSON node into the matching record. Records own their strings and
 * children by value, so a tree can be copied freely and does not refer back to the JSON it came
 * from. Links between separate nodes, such as a condition that uses an indicator, are kept as id
 * text and not as pointers. Whoever walks a tree therefore has to look those ids up in the spec's
 * own lists.
 */
#pragma once

// Typed records of the node trees (value references, indicators, conditions, sizing, protection,
// expiry, selectors, actions), read from a spec's validated JSON form. The schema stays the one
// parser and the source of the canonical text; these readers trust its form and never throw: a
// field of another kind reads as its default, an unknown discriminator as the union's first member.
// Choices are kept as their JSON text. `operator` is a C++ keyword, so it is spelt `operator_`.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::visual {

// ---- shared vocabulary -----------------------------------------------------------------------

struct LiteralValue {
    std::string id;
    std::string value_type;
    // LiteralValue is the first alternative of ValueReference and ScalarExpression, so a
    // default-built period or operand is the literal 0.0 and cannot be told from a written zero.
    // Where absence matters, the records wrap the reference in std::optional.
    double value = 0.0;
    std::optional<std::string> price_role;
};

// Carries just the parameter's id. The number has to be looked up before use, so code that expects
// a literal must handle this alternative too.
struct ParameterReference {
    std::string id;
    std::string parameter_id;
};

struct OHLCSeries {
    std::string id;
    std::string field;
    std::string timeframe = "primary";
    // nullopt means no symbol was named, which is a different state from an empty string.
    std::optional<std::string> symbol;
};

// Points to an indicator by id, so several nodes can share one indicator without owning it. The
// type does not check that the id exists.
struct IndicatorSeriesReference {
    std::string id;
    std::string indicator_id;
};

using SeriesReference = std::variant<OHLCSeries, IndicatorSeriesReference>;
using ValueReference = std::variant<LiteralValue, ParameterReference>;

// Adds an offset to a series so that it can stand as one scalar. Reaching the OHLCSeries inside a
// ScalarExpression takes two visits, one for the expression and one for `series`, whereas
// CrossOperand lists both series kinds directly.
struct SeriesValue {
    std::string id;
    SeriesReference series;
    long long offset_bars = 0;
};

using ScalarExpression = std::variant<LiteralValue, ParameterReference, SeriesValue>;
using CrossOperand = std::variant<OHLCSeries, IndicatorSeriesReference, LiteralValue, ParameterReference>;

// ---- indicators ------------------------------------------------------------------------------

struct MovingAverageIndicator {
    std::string id;
    SeriesReference source;
    // Held as a double or a parameter id, so the type itself does not promise a whole or positive
    // number of bars.
    ValueReference period;
    std::string method;
};
struct RsiIndicator {
    std::string id;
    SeriesReference source;
    ValueReference period;
};
struct AtrIndicator {
    std::string id;
    ValueReference period;
};
struct BollingerBandIndicator {
    std::string id;
    SeriesReference source;
    ValueReference period;
    // One record names one band; a strategy that uses two bands needs two indicators with separate
    // ids.
    std::string band;
    double deviations = 2.0;
};
struct MacdComponentIndicator {
    std::string id;
    SeriesReference source;
    // Three independent references: a literal fast period can sit beside a slow period taken from
    // a parameter.
    ValueReference fast_period, slow_period, signal_period;
    std::string component;
};
struct RollingExtremaIndicator {
    std::string id;
    SeriesReference source;
    ValueReference period;
    std::string mode;
};
// Has no `source`, unlike RsiIndicator, so generic code cannot assume that each indicator names an
// input series.
struct StochasticComponentIndicator {
    std::string id;
    ValueReference fast_k_period, slow_k_period, slow_d_period;
    std::string component;
};
struct CciIndicator {
    std::string id;
    ValueReference period;
};
struct AdxComponentIndicator {
    std::string id;
    ValueReference period;
    std::string component;
};
// `type` picks the formula: "momentum", "roc" or "stddev".
struct PriceOscillatorIndicator {
    std::string id;
    // Needed besides the variant alternative, because one record type serves three formulas and
    // the alternative alone does not tell them apart.
    std::string type;
    SeriesReference source;
    ValueReference period;
};
struct WilliamsRIndicator {
    std::string id;
    ValueReference period;
};
struct PsarIndicator {
    std::string id;
    // Plain doubles here and in the similar factors below cannot hold a parameter id, unlike the
    // ValueReference fields.
    double acceleration = 0.02;
    double maximum = 0.2;
};
struct AroonComponentIndicator {
    std::string id;
    ValueReference period;
    std::string component;
};
struct AverageVolumeIndicator {
    std::string id;
    ValueReference period;
};
struct AwesomeOscillatorIndicator {
    std::string id;
    ValueReference fast_period, slow_period;
};
// `type` picks the formula: "kama", "tema" or "linear_regression".
struct SmoothingIndicator {
    std::string id;
    std::string type;
    SeriesReference source;
    ValueReference period;
};
struct HullMovingAverageIndicator {
    std::string id;
    SeriesReference source;
    ValueReference period;
    double divisor = 2.0;
};
struct VortexComponentIndicator {
    std::string id;
    ValueReference period;
    std::string component;
};
struct KeltnerBandIndicator {
    std::string id;
    ValueReference period;
    std::string band;
    double multiplier = 1.5;
};
struct SuperTrendIndicator {
    std::string id;
    ValueReference atr_period;
    double multiplier = 3.0;
};
struct VwapIndicator {
    std::string id;
    ValueReference period;
};
struct IchimokuComponentIndicator {
    std::string id;
    ValueReference tenkan_period, kijun_period, senkou_b_period;
    std::string component;
};
struct QqeComponentIndicator {
    std::string id;
    SeriesReference source;
    ValueReference rsi_period, smoothing_period;
    std::string component = "rsi";
    double factor = 4.236;
};
struct ReflexIndicator {
    std::string id;
    SeriesReference source;
    ValueReference period;
};
struct SchaffTrendCycleIndicator {
    std::string id;
    SeriesReference source;
    ValueReference cycle_period, fast_period, slow_period;
    double smoothing = 0.5;
};
struct SrPercentRankIndicator {
    std::string id;
    ValueReference length, atr_period;
    std::string mode = "range";
};
struct LaguerreRsiIndicator {
    std::string id;
    SeriesReference source;
    // Takes the place of a period: this record has no ValueReference at all, so a search for
    // parameter use finds nothing in it.
    double gamma = 0.5;
};
struct WoodiesCciComponentIndicator {
    std::string id;
    ValueReference trend_period, turbo_period;
    std::string component = "trend";
};
struct GannHiLoIndicator {
    std::string id;
    ValueReference period;
};
// Same fields as AtrIndicator but a type of its own, so that a visitor can choose a different
// calculation. Merging the two would lose that choice.
struct MtAtrIndicator {
    std::string id;
    ValueReference period;
};
struct MtKeltnerBandIndicator {
    std::string id;
    ValueReference period;
    std::string band = "middle";
    double multiplier = 1.5;
};
struct DirectionalUlcerIndexIndicator {
    std::string id;
    SeriesReference source;
    ValueReference period;
    std::string direction = "downside";
};
struct MarketLevelIndicator {
    std::string id;
    // Text here, as in the pivot and Fibonacci records, while most other indicators use `period`
    // for a ValueReference. Generic code cannot treat the two alike.
    std::string period;
    std::string field;
    int period_offset = 0;
    std::string session_mode = "instrument";
    int start_minute_utc = 0;
    // Minutes count from 0, so 1439 is 24 * 60 - 1, the last minute of the day; with a start of 0
    // the defaults span the whole day.
    int end_minute_utc = 1439;
};
struct PivotLevelIndicator {
    std::string id;
    std::string period = "day";
    // Defaults to 1, whereas MarketLevelIndicator defaults to 0, so the two cannot share one
    // fallback.
    int period_offset = 1;
    std::string level = "pivot";
};
struct FibonacciLevelIndicator {
    std::string id;
    std::string period = "day";
    int period_offset = 1;
    double ratio = 0.618;
    std::string direction = "low_to_high";
};
struct CustomLevelIndicator {
    std::string id;
    std::string name = "Nivel personalizado";
    ValueReference value;
};

using IndicatorSpec =
    std::variant<MovingAverageIndicator, RsiIndicator, AtrIndicator, BollingerBandIndicator, MacdComponentIndicator,
                 RollingExtremaIndicator, StochasticComponentIndicator, CciIndicator, AdxComponentIndicator,
                 PriceOscillatorIndicator, WilliamsRIndicator, PsarIndicator, AroonComponentIndicator,
                 AverageVolumeIndicator, AwesomeOscillatorIndicator, SmoothingIndicator, HullMovingAverageIndicator,
                 VortexComponentIndicator, KeltnerBandIndicator, SuperTrendIndicator, VwapIndicator,
                 IchimokuComponentIndicator, QqeComponentIndicator, ReflexIndicator, SchaffTrendCycleIndicator,
                 SrPercentRankIndicator, LaguerreRsiIndicator, WoodiesCciComponentIndicator, GannHiLoIndicator,
                 MtAtrIndicator, MtKeltnerBandIndicator, DirectionalUlcerIndexIndicator, MarketLevelIndicator,
                 PivotLevelIndicator, FibonacciLevelIndicator, CustomLevelIndicator>;

// ---- conditions ------------------------------------------------------------------------------

struct Condition;

struct ComparisonCondition {
    std::string id;
    std::string operator_;
    // Either side may be a literal, a parameter or an offset series, so a comparison of two
    // constants is representable.
    ScalarExpression left, right;
};
struct CrossCondition {
    std::string id;
    std::string operator_;
    // Must be a series, while `right` may also be a fixed level. Swapping the sides is therefore
    // not possible for each operand kind.
    SeriesReference left;
    CrossOperand right;
    long long offset_bars = 0;
};
struct TrendCondition {
    std::string id;
    std::string operator_;
    SeriesReference series;
    ValueReference lookback;
    long long offset_bars = 0;
};
struct PositionStateCondition {
    std::string id;
    std::string state;
};
struct ConstantCondition {
    std::string id;
    bool value = false;
};
struct BarDirectionCondition {
    std::string id;
    std::string direction;
    int consecutive = 1;
    long long offset_bars = 0;
};
struct TimeWindowCondition {
    std::string id;
    int start_hour = 0;
    int end_hour = 0;
};
struct WeekdayCondition {
    std::string id;
    int weekday = 0;
    std::string operator_ = "is";
};
struct PendingOrderStateCondition {
    std::string id;
    std::string state;
};
struct CandlePatternCondition {
    std::string id;
    std::string pattern;
    std::string direction = "any";
    double body_to_range_max = 0.1;
    double engulfing_body_ratio_min = 1.0;
    double wick_to_body_min = 2.0;
    double opposite_wick_to_body_max = 0.5;
    // An int, while the offsets in the conditions above are long long; shared code should widen to
    // long long rather than narrow.
    int offset_bars = 0;
};
struct CandleGeometryCondition {
    std::string id;
    std::string metric;
    std::string operator_ = "gte";
    double threshold = 1.0;
    std::string unit = "pips";
    int offset_bars = 0;
    bool compare_to_previous = false;
    // Holds 1 even when no comparison is wanted, so test `compare_to_previous` and not this
    // offset.
    int previous_offset_bars = 1;
};
struct PriceRelationCondition {
    std::string id;
    std::string relation;
    SeriesReference series;
    // Optional because a literal 0.0 is a valid level: an empty optional says that no level was
    // given, which a default-built expression could not.
    std::optional<ScalarExpression> reference, lower, upper;
    double distance = 0.0;
    std::string distance_unit = "pips";
    int lookback = 1;
    int offset_bars = 0;
};
struct ExtremumCondition {
    std::string id;
    std::string mode = "highest";
    std::string relation = "at";
    SeriesReference series;
    std::string scope = "lookback";
    // Keeps its value of 20 whatever `scope` says, so `scope` has to be read first.
    int lookback = 20;
    int offset_bars = 0;
    double tolerance = 0.0;
    std::string tolerance_unit = "pips";
};
struct CalendarCondition {
    std::string id;
    std::string operator_;
    // This field and those below have valid-looking defaults. A month of 1 or a minute of 0 does
    // not show that the spec named it; `operator_` has to be consulted to see which fields matter.
    int minute = 0;
    std::string date = "2000-01-01";
    int month = 1;
    std::string period = "day";
    std::string session_name = "principal";
    int timezone_offset_minutes = 0;
};
struct TradingStateCondition {
    std::string id;
    std::string metric;
    std::string operator_ = "gte";
    double value = 0.0;
    std::string direction = "none";
};
struct PendingOrderCondition {
    std::string id;
    std::string metric;
    std::string operator_ = "gte";
    double value = 1.0;
    std::string side = "any";
    std::string order_type = "any";
};
// The one recursive node; its inputs are held through the Condition wrapper below.
struct LogicCondition {
    std::string id;
    std::string operator_;
    // std::vector accepts an element type that is still incomplete here, which a direct Condition
    // member could not. For "a and (b or c)" the outer list has two entries, the second being a
    // LogicCondition with two inputs of its own.
    std::vector<Condition> inputs;
};

using ConditionNode =
    std::variant<ComparisonCondition, CrossCondition, TrendCondition, PositionStateCondition, ConstantCondition,
                 BarDirectionCondition, TimeWindowCondition, WeekdayCondition, PendingOrderStateCondition,
                 CandlePatternCondition, CandleGeometryCondition, PriceRelationCondition, ExtremumCondition,
                 CalendarCondition, TradingStateCondition, PendingOrderCondition, LogicCondition>;

// A struct rather than an alias so that LogicCondition can hold a list of it.
struct Condition {
    // A tree walk visits this variant and recurses through `inputs` when it holds a
    // LogicCondition; the other alternatives are leaves.
    ConditionNode node;
};

// ---- sizing, protection, expiry, selectors ---------------------------------------------------

struct RiskSpec {
    std::string id;
    std::string mode = "percent_equity";
    std::optional<ValueReference> value;
};

// Shared by stops, targets, activation, trailing step and offset, and the new entry price of a
// pending order, so a change here reaches all of those uses.
struct ProtectionSpec {
    std::string id;
    std::string mode;
    ValueReference value;
    // Id of an indicator, not a value. It stays empty when the node names none.
    std::optional<std::string> atr_indicator_id;
};

struct ScaledTargetSpec {
    std::string id;
    double fraction_percent = 0.0;
    ProtectionSpec target;
};

struct OrderExpirationSpec {
    std::string mode = "gtc";
    // Both this and `bars` may be empty, and the type does not stop both from being set; `mode` is
    // the field to branch on.
    std::optional<std::string> timestamp_utc;
    std::optional<int> bars;
    std::string session_name = "principal";
};

struct PositionSelector {
    std::string scope = "all";
    std::optional<std::string> client_id;
};

struct PendingOrderSelector {
    std::string scope = "all";
    std::string side = "any";
    std::string order_type = "any";
    std::optional<std::string> client_id;
};

// ---- actions ---------------------------------------------------------------------------------

// The fields that `BuyAction` and `SellAction` share; the side is the alternative itself.
struct EntryAction {
    std::string id;
    RiskSpec risk;
    ProtectionSpec stop_loss;
    std::optional<ProtectionSpec> take_profit;
    std::string order_type = "market";
    std::optional<ValueReference> entry_distance;
    std::string entry_mode = "pips";
    std::optional<std::string> entry_atr_indicator_id;
    OrderExpirationSpec expiration;
    // Separate from the single `take_profit` above. The type allows either, both or neither, so
    // code that places targets has to look at both fields.
    std::vector<ScaledTargetSpec> take_profits;
    std::optional<std::string> client_order_id;
    std::string comment;
    bool break_even_after_first_target = false;
    double break_even_plus_pips = 0.0;
};
// An empty derived type gives std::variant a distinct alternative per side, while shared code can
// still bind either one to `const EntryAction&`.
struct BuyAction : EntryAction {};
struct SellAction : EntryAction {};

struct CloseAction {
    std::string id;
    PositionSelector selector;
};
struct ClosePartialAction {
    std::string id;
    std::string mode = "percent";
    std::optional<ValueReference> percent, volume;
    PositionSelector selector;
};
struct CancelPendingAction {
    std::string id;
    std::string side = "any";
    // PendingOrderSelector has a `side` of its own. When the selector is empty, the `side` above
    // is the only filter this record holds.
    std::optional<PendingOrderSelector> selector;
};
struct ModifyPendingAction {
    std::string id;
    PendingOrderSelector selector;
    // An empty optional means that the node gave no new value, which is not the same as a price or
    // distance of zero.
    std::optional<ProtectionSpec> entry_price, stop_loss, take_profit;
};
struct BreakEvenAction {
    std::string id;
    ValueReference plus_pips;
    std::optional<ProtectionSpec> activation;
    PositionSelector selector;
};
struct TrailingStopAction {
    std::string id;
    std::string mode = "pips";
    // Two distances exist side by side; the record does not merge them, so a consumer has to check
    // which one is set.
    std::optional<ValueReference> distance_pips, distance;
    std::optional<ProtectionSpec> activation, step;
    std::optional<std::string> indicator_id;
    int lookback_bars = 2;
    std::optional<ProtectionSpec> offset;
    PositionSelector selector;
};
struct AddPositionAction {
    std::string id;
    // The default "current" is neither buy nor sell and has to be resolved against the open
    // position.
    std::string side = "current";
    RiskSpec size;
    ProtectionSpec stop_loss;
    std::optional<ProtectionSpec> take_profit;
    int max_positions = 2;
    std::optional<std::string> client_order_id;
    std::string comment;
};

using Action = std::variant<BuyAction, SellAction, CloseAction, ClosePartialAction, CancelPendingAction,
                            ModifyPendingAction, BreakEvenAction, TrailingStopAction, AddPositionAction>;

// ---- readers, each from the JSON form of its node --------------------------------------------

ValueReference value_reference_of(const common::ojson& node);
SeriesReference series_reference_of(const common::ojson& node);
ScalarExpression scalar_expression_of(const common::ojson& node);
CrossOperand cross_operand_of(const common::ojson& node);
IndicatorSpec indicator_of(const common::ojson& node);
// Returns an owned tree, so the JSON node may be destroyed afterwards.
Condition condition_of(const common::ojson& node);
RiskSpec risk_of(const common::ojson& node);
ProtectionSpec protection_of(const common::ojson& node);
OrderExpirationSpec expiration_of(const common::ojson& node);
PositionSelector position_selector_of(const common::ojson& node);
PendingOrderSelector pending_order_selector_of(const common::ojson& node);
Action action_of(const common::ojson& node);

// The spec's `indicators`, in list order.
std::vector<IndicatorSpec> indicators_of(const common::ojson& form);

}  // namespace corvane::visual
