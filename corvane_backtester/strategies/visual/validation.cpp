/*
 * Turns a strategy payload into a checked StrategySpec or a list of issues, each with a code, a
 * path and a text. parse_strategy_spec bounds the JSON depth, migrates the payload, runs the
 * preflight checks, builds the spec and then runs SemanticPass over the spec's JSON. A stage that
 * finds something throws, so later stages can rely on what earlier ones established: preflight
 * tests shapes before reading, while SemanticPass reads keys directly. Within preflight and
 * SemanticPass issues are collected, so one run can report several. validate_price_protection
 * stands apart, because it needs a reference price that the spec does not hold.
 */
#include "corvane_backtester/strategies/visual/validation.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/visual/detail/json_access.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/migration.hpp"

namespace corvane::visual {

using common::ojson;

namespace {

using detail::id_of;
using detail::present;
using detail::text;

// ---- the texts of the issues ----------------------------------------------------------------

constexpr const char* kTimeframeLong =
    "Usa un timeframe válido con formato M, H, D, W o MN seguido de un entero positivo, por ejemplo M5.";
constexpr const char* kTimeframeMultiple = "El múltiplo del timeframe debe ser un entero positivo.";
constexpr const char* kFutureOffset =
    "El desplazamiento debe ser 0 o mayor; el Tavinador no permite leer velas futuras.";
constexpr const char* kPeriod = "El período debe ser un número entero de velas mayor o igual a 1.";
constexpr const char* kAtrPeriod = "El período ATR debe ser un número entero de velas mayor o igual a 1.";
constexpr const char* kBarsParameter = "Un parámetro Bars debe ser un entero igual o mayor que cero.";
// Used by preflight, when a node carrying an "action" key sits among the inputs of a logic node.
constexpr const char* kInvalidType = "AND solo acepta condiciones Boolean; una acción solo puede ir en then.";
constexpr const char* kMissingStop = "El Stop Loss es obligatorio cuando el tamaño se calcula por riesgo.";
constexpr const char* kRiskSize = "El tamaño debe ser positivo y el porcentaje no puede superar 100 %.";
constexpr const char* kRiskGlobal = "El riesgo global no puede superar 100 % del equity.";
constexpr const char* kDuplicateId = "Cada bloque debe tener un identificador interno único.";
// The limits are spelled out in these texts, while the checks compare against the MAX_ constants.
// Changing a constant means changing its text here as well.
constexpr const char* kTooManyNodes = "La estrategia supera el máximo de 500 nodos.";
constexpr const char* kTooManyIndicators = "La estrategia supera el máximo de 100 indicadores.";
constexpr const char* kTooManyRules = "La estrategia supera el máximo de 100 reglas.";
constexpr const char* kTooDeep = "La condición supera la profundidad máxima de 20 niveles.";
constexpr const char* kParameterRange = "El mínimo de un parámetro no puede ser mayor que su máximo.";
constexpr const char* kParameterStep = "El step de un parámetro debe ser mayor que cero.";
constexpr const char* kMissingIndicator = "La regla referencia un indicador que ya no existe.";
constexpr const char* kMissingParameter = "La expresión referencia un parámetro que ya no existe.";
constexpr const char* kStop = "La protección debe ser mayor que cero.";
constexpr const char* kEntryDistance = "La distancia de entrada debe ser mayor que cero.";
constexpr const char* kPercent = "El cierre debe ser positivo y el porcentaje no puede superar 100.";
constexpr const char* kBreakEven = "El desplazamiento de break-even no puede ser negativo.";
constexpr const char* kTrailingDistance = "La distancia del trailing stop debe ser mayor que cero.";
constexpr const char* kRange = "El límite inferior del rango debe ser menor que el superior.";

// ---- unit lattice ---------------------------------------------------------------------------

struct Unit {
    // Compared as plain text with names such as "price", "pips", "ticks", "number", "percent" and
    // "bars". There is no conversion between them: pips never match ticks.
    std::string value_type;
    std::string role;  // "level", "distance" or empty
    // Both fields count, so a price level and a price distance are different units although both
    // have the value type "price".
    bool operator==(const Unit&) const = default;
};
const Unit kLevel{"price", "level"};
const Unit kDistance{"price", "distance"};

// The unit of the values each indicator type produces. Callers dereference the result of find()
// without testing it, so an indicator type that can reach SemanticPass needs an entry here.
const std::map<std::string, Unit, std::less<>>& indicator_kinds() {
    static const std::map<std::string, Unit, std::less<>> kinds = [] {
        std::map<std::string, Unit, std::less<>> k;
        // These series lie on the price scale, so they can be compared with candle prices and can
        // serve as the source of another indicator.
        for (const char* t :
             {"moving_average", "bollinger_band", "rolling_extrema", "psar", "kama", "tema", "linear_regression", "hma",
              "keltner_band", "supertrend", "vwap", "ichimoku_component", "gann_hi_lo", "mt_keltner_band",
              "market_level", "pivot_level", "fibonacci_level", "custom_level"})
            k[t] = kLevel;
        // Measured in price but as a size, not a place on the chart. A comparison of "atr" with a
        // close is therefore refused, and a trailing stop in indicator_distance mode accepts just
        // this group.
        for (const char* t : {"atr", "stddev", "mt_atr"}) k[t] = kDistance;
        // Plain numbers with no price role: an "rsi" series can be compared with a literal 70 of
        // type "number", but not with a candle price.
        for (const char* t : {"rsi", "macd_component", "stochastic_component", "cci", "adx_component", "momentum",
                              "roc", "williams_r", "aroon_component", "average_volume", "awesome_oscillator",
                              "vortex_component", "qqe_component", "reflex", "schaff_trend_cycle", "sr_percent_rank",
                              "laguerre_rsi", "woodies_cci_component", "directional_ulcer_index"})
            k[t] = Unit{"number", ""};
        return k;
    }();
    return kinds;
}

// The unit a protection or pending entry must have under its mode. A mode not named here, such as
// atr_multiple, takes a plain number, because its value is a multiplier and not a distance.
Unit expected_for_mode(const std::string& mode) {
    if (mode == "pips") return {"pips", ""};
    if (mode == "ticks") return {"ticks", ""};
    if (mode == "price_level") return kLevel;
    return {"number", ""};
}

// Tests how the number is stored, not its value: 5 passes, while 5.0 is held as floating point and
// fails.
bool is_json_int(const ojson& v) { return v.is_number_integer(); }

// The least period TA-Lib accepts for the function behind a node (smaller values make every run
// fail); 1 where the function or the native computation takes 1.
long long least_period(const ojson& indicator, const std::string& field) {
    // Types that need two candles in whichever period field is asked about. The types that depend
    // on a component or a field are handled one by one below.
    static const std::set<std::string, std::less<>> need_two{
        "moving_average", "rsi",  "bollinger_band", "rolling_extrema",   "cci",   "williams_r", "aroon_component",
        "average_volume", "kama", "tema",           "linear_regression", "stddev"};
    const std::string type = text(indicator, "type");
    if (need_two.count(type) != 0) return 2;
    // The minimum of two holds for the "adx" component; the other components of this type fall
    // through to 1.
    if (type == "adx_component" && text(indicator, "component") == "adx") return 2;
    // The signal_period of the same indicator falls through to 1.
    if (type == "macd_component" && (field == "fast_period" || field == "slow_period")) return 2;
    return 1;
}

// One pass over a spec that already has the schema's shape. Keys are read with operator[] on const
// JSON, which must not be used for an absent key, so optional fields are tested with present()
// first. The object keeps pointers into the spec, which must outlive it and stay unchanged
// meanwhile.
class SemanticPass {
public:
    // Indexes indicators and parameters by id before any check, so a reference resolves whatever
    // the declaration order. If two share an id the later one wins the lookup; unique_ids reports
    // the clash.
    explicit SemanticPass(const ojson& spec) : spec_(spec) {
        for (const auto& indicator : spec["indicators"]) indicators_[indicator["id"].get<std::string>()] = &indicator;
        for (const auto& parameter : spec["parameters"]) parameters_[parameter["id"].get<std::string>()] = &parameter;
    }

    // The order of the calls is the order of the issues in the result. Moving a call changes what
    // a caller sees first.
    std::vector<ValidationIssue> run() {
        // Has to come before limits(), which takes its node count from the ids gathered here.
        unique_ids();
        limits();
        money_management();
        parameters();
        indicators();
        const ojson& rules = spec_["rules"];
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const Path at{std::string("rules"), i};
            condition(rules[i]["when"], child(at, "when"));
            const ojson& then = rules[i]["then"];
            for (std::size_t j = 0; j < then.size(); ++j) action(then[j], child(child(at, "then"), j));
        }
        // Hands the list over by move, so an instance is good for a single run.
        return std::move(issues_);
    }

private:
    // The path is turned into text here, so the checks can build it from parts with child(). An
    // omitted hint stays empty in the issue.
    void add(const char* code, const Path& at, std::string message, std::optional<std::string> node_id,
             std::optional<std::string> hint = std::nullopt) {
        issues_.push_back({code, path_text(at), std::move(message), std::move(node_id), std::move(hint)});
    }

    // 1. Ids, in declaration order; the spec's own first, with the empty path.
    void unique_ids() { walk_ids(spec_, {}); }
    // Visits a node before its children and in stored order, so the outermost or earliest holder
    // of an id counts as the first one.
    void walk_ids(const ojson& value, const Path& at) {
        if (value.is_array()) {
            for (std::size_t i = 0; i < value.size(); ++i) walk_ids(value[i], child(at, i));
            return;
        }
        if (!value.is_object()) return;
        if (auto id = id_of(value)) {
            // emplace leaves an existing entry alone, so the stored path stays that of the first
            // use. Three nodes with the id "a" give two issues, and both hints name the first
            // node.
            auto [it, fresh] = first_seen_.emplace(*id, path_text(at));
            if (!fresh) add("DUPLICATE_ID", child(at, "id"), kDuplicateId, *id, "Ya se usó en " + it->second + ".");
        }
        for (auto it = value.begin(); it != value.end(); ++it) walk_ids(it.value(), child(at, it.key()));
    }

    // 2. Size limits; the pass goes on after any of them.
    void limits() {
        // Counts distinct ids, not JSON objects: an object without an id adds nothing, and a
        // repeated id counts once. Exactly MAX_STRATEGY_NODES still passes.
        if (first_seen_.size() > MAX_STRATEGY_NODES) add("COMPLEXITY_LIMIT", {}, kTooManyNodes, std::nullopt);
        if (spec_["indicators"].size() > MAX_STRATEGY_INDICATORS)
            add("COMPLEXITY_LIMIT", {std::string("indicators")}, kTooManyIndicators, std::nullopt);
        if (spec_["rules"].size() > MAX_STRATEGY_RULES)
            add("COMPLEXITY_LIMIT", {std::string("rules")}, kTooManyRules, std::nullopt);
        const ojson& rules = spec_["rules"];
        for (std::size_t i = 0; i < rules.size(); ++i) {
            // The path points at the condition, but the node id is that of the rule, so the whole
            // rule can be marked.
            if (depth(rules[i]["when"]) > MAX_CONDITION_DEPTH)
                add("COMPLEXITY_LIMIT", {std::string("rules"), i, std::string("when")}, kTooDeep, id_of(rules[i]));
        }
    }
    // A plain condition is one level and a logic node adds one to its deepest input. For example,
    // a logic node holding a compare and another logic node around a cross gives 1 + max(1, 1 + 1)
    // = 3.
    static std::size_t depth(const ojson& condition) {
        if (text(condition, "type") != "logic") return 1;
        std::size_t deepest = 0;
        for (const auto& input : condition["inputs"]) deepest = std::max(deepest, depth(input));
        return 1 + deepest;
    }

    // 3.
    void money_management() {
        const ojson& mm = spec_["money_management"];
        // The value is a bare number here, not an expression as in a rule's risk, so it is read
        // without numeric(). Exactly 100 passes, and other modes have no upper limit in this
        // check.
        if (text(mm, "mode") == "percent_equity" && mm["value"].get<double>() > 100.0)
            add("INVALID_RISK", {std::string("money_management"), std::string("value")}, kRiskGlobal, std::nullopt);
    }

    // 4.
    void parameters() {
        const ojson& params = spec_["parameters"];
        // Maps each name to the index of the first parameter that used it, for the hint of a later
        // duplicate.
        std::map<std::string, std::size_t> names;
        for (std::size_t i = 0; i < params.size(); ++i) {
            const ojson& p = params[i];
            const Path at{std::string("parameters"), i};
            const std::optional<std::string> id = id_of(p);
            const std::string vt = text(p, "value_type");
            // Without the role unit_type() cannot tell a level from a distance. The opposite case
            // is refused too, since a role has no meaning for other value types.
            if (vt == "price" && !present(p, "price_role")) {
                add("INVALID_UNIT", child(at, "price_role"),
                    "Un parámetro Price debe declarar si representa un nivel o una distancia.", id);
            } else if (vt != "price" && present(p, "price_role")) {
                add("INVALID_UNIT", child(at, "price_role"),
                    "price_role solo se permite para parámetros de tipo Price.", id);
            }
            if (vt == "bars") {
                const double d = p["default"].get<double>();
                // Zero is accepted here but not where a period is needed: a Bars parameter with
                // default 0 passes this test and fails in period() once an indicator uses it. A
                // default of 2.5 fails here because it differs from its floor.
                if (d < 0 || d != std::floor(d)) add("INVALID_PERIOD", child(at, "default"), kBarsParameter, id);
            }
            // Checked when both bounds are given. Equal bounds pass and leave a single possible
            // value.
            if (present(p, "minimum") && present(p, "maximum") &&
                p["minimum"].get<double>() > p["maximum"].get<double>())
                add("INVALID_PARAMETER", at, kParameterRange, id);
            if (present(p, "step") && p["step"].get<double>() <= 0)
                add("INVALID_PARAMETER", child(at, "step"), kParameterStep, id);
            // The runtime reads parameter values by name: two of one name would run another value
            // than the one validated here.
            const std::string name = text(p, "name");
            auto [it, fresh] = names.emplace(name, i);
            if (!fresh)
                add("INVALID_PARAMETER", child(at, "name"),
                    "Ya existe otro parámetro llamado «" + name + "»; cada parámetro necesita un nombre propio.", id,
                    "Ya se usó en parameters[" + std::to_string(it->second) + "].");
        }
    }

    // 5.
    void indicators() {
        const ojson& list = spec_["indicators"];
        for (std::size_t i = 0; i < list.size(); ++i) indicator(list[i], {std::string("indicators"), i});
    }
    // Picks the checks by type. The two helpers below capture the indicator, its path and its id,
    // so a branch just names the fields that its type has.
    void indicator(const ojson& ind, const Path& at) {
        const std::string type = text(ind, "type");
        const std::optional<std::string> id = id_of(ind);
        // Requires the source to be a price level series, so a "moving_average" over "atr" is
        // refused as a distance and one over "rsi" as a plain number.
        const auto source = [&](const std::string& message) {
            std::optional<Unit> kind = series_kind(ind["source"], child(at, "source"));
            if (kind && *kind != kLevel) add("INVALID_UNIT", child(at, "source"), message, id);
            // The runtime resolves a source before its indicator: a loop of sources never ends.
            if (kind && feeds_itself(ind))
                add("DANGLING_REFERENCE", child(child(at, "source"), "indicator_id"),
                    "El indicador depende de sí mismo a través de sus fuentes.", id_of(ind["source"]));
        };
        // Each field holds an expression, a literal or a reference. The smallest allowed value is
        // asked for per field, because "macd_component" has different minimums for its three
        // periods.
        const auto periods = [&](std::initializer_list<const char*> fields) {
            for (const char* f : fields) period(ind[f], child(at, f), id, least_period(ind, f));
        };
        if (type == "moving_average" || type == "rsi" || type == "bollinger_band") {
            source("MA y RSI requieren una serie de niveles de precio.");
            periods({"period"});
        } else if (type == "atr" || type == "cci" || type == "adx_component" || type == "williams_r" ||
                   type == "aroon_component" || type == "average_volume" || type == "vortex_component" ||
                   type == "keltner_band" || type == "vwap") {
            // No source is read for this group; the period is the whole check.
            periods({"period"});
        } else if (type == "rolling_extrema") {
            source("Máximo/mínimo rodante requiere una serie de niveles de precio.");
            periods({"period"});
        } else if (type == "macd_component") {
            source("MACD requiere una serie de niveles de precio.");
            periods({"fast_period", "slow_period", "signal_period"});
        } else if (type == "stochastic_component") {
            periods({"fast_k_period", "slow_k_period", "slow_d_period"});
        } else if (type == "momentum" || type == "roc" || type == "stddev" || type == "kama" || type == "tema" ||
                   type == "linear_regression") {
            source(type + " requiere una serie de niveles de precio.");
            periods({"period"});
        } else if (type == "awesome_oscillator") {
            periods({"fast_period", "slow_period"});
        } else if (type == "hma") {
            source("HMA requiere una serie de niveles de precio.");
            periods({"period"});
        } else if (type == "supertrend") {
            periods({"atr_period"});
        } else if (type == "ichimoku_component") {
            periods({"tenkan_period", "kijun_period", "senkou_b_period"});
        } else if (type == "custom_level") {
            // The value is a full expression, so a literal, a parameter or a series value will do,
            // provided that its unit is a price level. An empty unit was already reported by
            // unit_type().
            std::optional<Unit> unit = unit_type(ind["value"], child(at, "value"));
            if (unit && *unit != kLevel)
                add("INVALID_UNIT", child(at, "value"), "Un nivel personalizado debe expresarse como nivel de precio.",
                    id);
        }
    }

    // Whether following the sources from this indicator comes back to it.
    bool feeds_itself(const ojson& indicator) const {
        // An indicator has at most one source, so following it is a walk along a chain, not a
        // search through a graph. The walk ends at a candle series or at an indicator without a
        // source.
        const std::string self = text(indicator, "id");
        std::set<std::string> seen;
        const ojson* current = &indicator;
        while (current->contains("source") && text((*current)["source"], "type") == "indicator_ref") {
            const std::string next = text((*current)["source"], "indicator_id");
            if (next == self) return true;
            auto it = indicators_.find(next);
            // The set of visited ids stops the walk when it enters a loop that does not contain
            // the starting indicator. With a fed by b, b by c and c by b, the walk from a returns
            // false, while those from b and c return true. An unknown id also ends it;
            // series_kind() reports that one.
            if (it == indicators_.end() || !seen.insert(next).second) return false;
            current = it->second;
        }
        return false;
    }

    // The unit and the number are checked independently, so one period can give two issues: a
    // literal 0 of type "number" is both the wrong unit and out of range.
    void period(const ojson& ref, const Path& at, const std::optional<std::string>& node_id, long long least) {
        std::optional<Unit> unit = unit_type(ref, at);
        if (unit && unit->value_type != "bars") add("INVALID_UNIT", at, "El período debe tener unidad Bars.", node_id);
        std::optional<double> value = numeric(ref);
        // A value taken from a series is not known before the run, so only its unit could be
        // checked.
        if (!value) return;
        // The tests form a chain, so at most one range issue is added, the most basic first. For
        // "rsi", 0 or 2.5 gets the general text, 1 gets the text asking for at least 2, and 2
        // passes; for "atr", 1 passes already.
        if (*value < 1 || *value != std::floor(*value)) {
            add("INVALID_PERIOD", at, kPeriod, node_id);
        } else if (*value < static_cast<double>(least)) {
            add("INVALID_PERIOD", at,
                "Este indicador necesita un período entero de al menos " + std::to_string(least) + " velas.", node_id,
                "Introduce un número entero de velas mayor o igual a " + std::to_string(least) + ".");
        } else if (*value > static_cast<double>(MAX_PERIOD)) {
            add("INVALID_PERIOD", at, "El período no puede superar " + std::to_string(MAX_PERIOD) + " velas.", node_id,
                "Introduce un número entero de velas entre " + std::to_string(least) + " y " +
                    std::to_string(MAX_PERIOD) + ".");
        }
    }

    // ---- lattice ----
    std::optional<Unit> series_kind(const ojson& ref, const Path& at) {
        // Candle series count as price levels. Otherwise the reference takes the unit of the
        // indicator it names.
        if (text(ref, "type") == "ohlc") return kLevel;
        const std::string target = text(ref, "indicator_id");
        auto it = indicators_.find(target);
        if (it == indicators_.end()) {
            add("DANGLING_REFERENCE", child(at, "indicator_id"), kMissingIndicator, id_of(ref));
            // An empty result means that the issue has been added. Callers then skip their own
            // unit comparison and do not report a second error caused by the first.
            return std::nullopt;
        }
        return indicator_kinds().find(text(*it->second, "type"))->second;
    }

    // Finds the unit of a literal, a parameter reference, a series value or a bare series
    // reference. As in series_kind(), an empty result means an issue was added on the way, so
    // callers compare units only when they got one.
    std::optional<Unit> unit_type(const ojson& expr, const Path& at) {
        const std::string type = text(expr, "type");
        const std::optional<std::string> id = id_of(expr);
        if (type == "literal") {
            const std::string vt = text(expr, "value_type");
            if (vt == "price" && !present(expr, "price_role")) {
                add("INVALID_UNIT", at, "Un precio debe declarar si representa un nivel o una distancia.", id);
                return std::nullopt;
            }
            if (vt != "price" && present(expr, "price_role")) {
                add("INVALID_UNIT", child(at, "price_role"), "price_role solo se permite para valores de tipo Price.",
                    id);
                // The value type is known in spite of the extra role, so the unit is returned
                // without it and the caller can still compare.
                return Unit{vt, ""};
            }
            return Unit{vt, vt == "price" ? text(expr, "price_role") : ""};
        }
        if (type == "parameter_ref") {
            auto it = parameters_.find(text(expr, "parameter_id"));
            if (it == parameters_.end()) {
                add("DANGLING_REFERENCE", child(at, "parameter_id"), kMissingParameter, id);
                return std::nullopt;
            }
            const ojson& p = *it->second;
            const std::string vt = text(p, "value_type");
            // The parameter itself is reported by parameters(); this issue marks the place that
            // uses it and has the id of the reference.
            if (vt == "price" && !present(p, "price_role")) {
                add("INVALID_UNIT", child(at, "parameter_id"),
                    "Un parámetro Price debe declarar si representa un nivel o una distancia.", id);
                return std::nullopt;
            }
            return Unit{vt, vt == "price" ? text(p, "price_role") : ""};
        }
        if (type == "series_value") {
            // A negative offset would read candles that do not exist yet. The series behind it is
            // not resolved in this case, so a dangling indicator there shows up once the offset is
            // corrected.
            if (expr["offset_bars"].get<long long>() < 0) {
                add("FUTURE_OFFSET", child(at, "offset_bars"), kFutureOffset, id);
                return std::nullopt;
            }
            return series_kind(expr["series"], child(at, "series"));
        }
        // A series reference in a value position (the right side of a cross).
        return series_kind(expr, at);
    }

    // The number an expression is known to have before the run: a literal's value or a parameter's
    // default. Series values and unknown parameters give nothing, and the range checks are then
    // skipped. A parameter is judged by its default alone, not by its minimum or maximum.
    std::optional<double> numeric(const ojson& expr) const {
        const std::string type = text(expr, "type");
        if (type == "literal") return expr["value"].get<double>();
        if (type == "parameter_ref") {
            auto it = parameters_.find(text(expr, "parameter_id"));
            if (it != parameters_.end()) return (*it->second)["default"].get<double>();
        }
        return std::nullopt;
    }

    // ---- conditions ----
    void condition(const ojson& c, const Path& at) {
        const std::string type = text(c, "type");
        const std::optional<std::string> id = id_of(c);
        // Called from the branches whose condition has an offset of its own. Offsets inside an
        // operand are checked by unit_type().
        const auto offset = [&] {
            if (c["offset_bars"].get<long long>() < 0)
                add("FUTURE_OFFSET", child(at, "offset_bars"), kFutureOffset, id);
        };
        if (type == "compare") {
            // Both sides are resolved before they are compared, so a broken reference on each side
            // gives two issues. A close against "atr" then fails as level against distance, while
            // "rsi" against a number passes.
            std::optional<Unit> left = unit_type(c["left"], child(at, "left"));
            std::optional<Unit> right = unit_type(c["right"], child(at, "right"));
            if (left && right && *left != *right)
                add("INVALID_UNIT", at, "No se pueden comparar valores con unidades o roles de precio incompatibles.",
                    id);
        } else if (type == "cross") {
            // The left side has to be a series, since something must move across the other value.
            // The right side may be a series or a fixed value such as a literal 30.
            std::optional<Unit> left = series_kind(c["left"], child(at, "left"));
            const ojson& r = c["right"];
            const std::string rt = text(r, "type");
            std::optional<Unit> right = rt == "ohlc" || rt == "indicator_ref" ? series_kind(r, child(at, "right"))
                                                                              : unit_type(r, child(at, "right"));
            if (left && right && *left != *right)
                add("INVALID_UNIT", at, "Un cruce requiere dos valores compatibles.", id);
            offset();
        } else if (type == "trend") {
            // The unit does not matter for a trend; the call is made for the dangling reference it
            // may report. The same goes for "extremum" below.
            series_kind(c["series"], child(at, "series"));
            period(c["lookback"], child(at, "lookback"), id, 1);
            offset();
        } else if (type == "price_relation") {
            std::optional<Unit> series = series_kind(c["series"], child(at, "series"));
            const std::string relation = text(c, "relation");
            // Which operands are there depends on the relation, so each is checked when present
            // and reported at its own path.
            for (const char* operand : {"reference", "lower", "upper"}) {
                if (!present(c, operand)) continue;
                std::optional<Unit> unit = unit_type(c[operand], child(at, operand));
                // With changes_direction the series is not measured against an operand, so their
                // units need not match.
                if (series && unit && relation != "changes_direction" && *series != *unit)
                    add("INVALID_UNIT", child(at, operand),
                        "La relación de precio requiere operandos con unidades compatibles.", id);
            }
            if ((relation == "enters_range" || relation == "exits_range") && present(c, "lower") &&
                present(c, "upper")) {
                // The bounds can be compared only when both numbers are known. Equal bounds are
                // refused as well: 30 to 30 gives INVALID_RANGE, 30 to 70 passes.
                std::optional<double> lo = numeric(c["lower"]), hi = numeric(c["upper"]);
                if (lo && hi && *lo >= *hi) add("INVALID_RANGE", at, kRange, id);
            }
        } else if (type == "extremum") {
            series_kind(c["series"], child(at, "series"));
        } else if (type == "candle_geometry") {
            const std::string metric = text(c, "metric");
            const bool ratio_metric =
                metric == "body_to_range" || metric == "upper_wick_to_body" || metric == "lower_wick_to_body";
            // The two sides must agree, so both mismatches are caught: a ratio metric in pips, and
            // a distance metric given as a ratio.
            if (ratio_metric != (text(c, "unit") == "ratio"))
                add("INVALID_UNIT", child(at, "unit"),
                    "Los ratios geométricos usan la unidad ratio; las distancias usan precio, pips o ticks.", id);
        } else if (type == "logic") {
            const ojson& inputs = c["inputs"];
            for (std::size_t i = 0; i < inputs.size(); ++i) condition(inputs[i], child(child(at, "inputs"), i));
        }
    }

    // ---- protections and actions ----
    bool names_atr(const ojson& node, const char* key) const {
        // The type must be exactly "atr"; an "mt_atr" indicator does not count here, although it
        // produces a distance too.
        if (!present(node, key)) return false;
        auto it = indicators_.find(text(node, key));
        return it != indicators_.end() && text(*it->second, "type") == "atr";
    }

    // Shared by stops, targets, the fields of a pending order and the extra distances of a
    // trailing stop, so a change here affects all of them.
    void protection(const ojson& p, const Path& at) {
        const std::string mode = text(p, "mode");
        const std::optional<std::string> id = id_of(p);
        const Unit expected = expected_for_mode(mode);
        std::optional<Unit> unit = unit_type(p["value"], child(at, "value"));
        // Compares the role too: in price_level mode a price distance is refused although its
        // value type is "price".
        if (unit && *unit != expected)
            add("INVALID_UNIT", child(at, "value"),
                mode + " requiere un valor de unidad " + expected.value_type + " compatible.", id);
        std::optional<double> value = numeric(p["value"]);
        // Holds in each mode, so a price level, a distance and an ATR multiple must all be above
        // zero. A value of 0 is refused.
        if (value && *value <= 0) add("INVALID_STOP", child(at, "value"), kStop, id);
        // The ATR reference is required in this mode and refused in others. A multiple of 1.5
        // means nothing until it is known which ATR it multiplies.
        if (mode == "atr_multiple" && !names_atr(p, "atr_indicator_id")) {
            add("DANGLING_REFERENCE", child(at, "atr_indicator_id"),
                "Un múltiplo ATR debe referenciar un indicador ATR existente.", id);
        } else if (mode != "atr_multiple" && present(p, "atr_indicator_id")) {
            add("INVALID_UNIT", child(at, "atr_indicator_id"),
                "atr_indicator_id solo se permite en protección atr_multiple.", id);
        }
    }

    void sizing(const ojson& risk, const Path& at) {
        const std::string mode = text(risk, "mode");
        // This mode leaves the size to the money management block, which has its own check, so no
        // value is read here.
        if (mode == "global") return;
        const std::optional<std::string> id = id_of(risk);
        const std::string expected = mode == "percent_equity" ? "percent" : "number";
        std::optional<Unit> unit = unit_type(risk["value"], child(at, "value"));
        if (unit && unit->value_type != expected)
            add("INVALID_UNIT", child(at, "value"), "El tamaño " + mode + " debe expresarse como " + expected + ".",
                id);
        std::optional<double> value = numeric(risk["value"]);
        // Zero is refused in both cases, but the cap of 100 belongs to percentages: a size of 150
        // passes as a number and fails as percent_equity.
        if (value && (*value <= 0 || (mode == "percent_equity" && *value > 100)))
            add("INVALID_RISK", child(at, "value"), kRiskSize, id);
    }

    void action(const ojson& a, const Path& at) {
        const std::string name = text(a, "action");
        const std::optional<std::string> id = id_of(a);
        if (name == "add_position") {
            sizing(a["size"], child(at, "size"));
            protection(a["stop_loss"], child(at, "stop_loss"));
            // A take profit is optional, while the stop loss above is read without a test and must
            // exist.
            if (present(a, "take_profit")) protection(a["take_profit"], child(at, "take_profit"));
        } else if (name == "buy" || name == "sell") {
            sizing(a["risk"], child(at, "risk"));
            const std::string order_type = text(a, "order_type");
            // Other order types have no entry distance to check, so the entry fields are read just
            // for limit and stop orders.
            if (order_type == "limit" || order_type == "stop") {
                const std::string mode = text(a, "entry_mode");
                const Unit expected = expected_for_mode(mode);
                std::optional<Unit> unit = unit_type(a["entry_distance"], child(at, "entry_distance"));
                if (unit && *unit != expected)
                    add("INVALID_UNIT", child(at, "entry_distance"),
                        "La entrada " + mode + " requiere unidad " + expected.value_type + " compatible.", id);
                std::optional<double> value = numeric(a["entry_distance"]);
                if (value && *value <= 0)
                    add("INVALID_ENTRY_DISTANCE", child(at, "entry_distance"), kEntryDistance, id);
                // The same pairing as in protection(), under the field names of the entry: an ATR
                // for atr_multiple, none for another mode.
                if (mode == "atr_multiple" && !names_atr(a, "entry_atr_indicator_id")) {
                    add("DANGLING_REFERENCE", child(at, "entry_atr_indicator_id"),
                        "Una entrada por múltiplo ATR debe referenciar un indicador ATR.", id);
                } else if (mode != "atr_multiple" && present(a, "entry_atr_indicator_id")) {
                    add("INVALID_UNIT", child(at, "entry_atr_indicator_id"),
                        "entry_atr_indicator_id solo se usa con atr_multiple.", id);
                }
            }
            protection(a["stop_loss"], child(at, "stop_loss"));
            if (present(a, "take_profit")) protection(a["take_profit"], child(at, "take_profit"));
            // Read without a presence test, so the array must exist; an empty one adds nothing.
            // These targets are checked in addition to the single take_profit.
            const ojson& targets = a["take_profits"];
            for (std::size_t k = 0; k < targets.size(); ++k)
                protection(targets[k]["target"], child(child(child(at, "take_profits"), k), "target"));
        } else if (name == "close_partial") {
            const std::string mode = text(a, "mode");
            // The mode selects which field holds the amount, and just that field is read, since
            // the other may be absent.
            const char* field = mode == "percent" ? "percent" : "volume";
            const std::string expected = mode == "percent" ? "percent" : "number";
            std::optional<Unit> unit = unit_type(a[field], child(at, field));
            if (unit && unit->value_type != expected)
                add("INVALID_UNIT", child(at, field),
                    "El cierre parcial " + mode + " debe expresarse como " + expected + ".", id);
            std::optional<double> value = numeric(a[field]);
            if (value && (*value <= 0 || (mode == "percent" && *value > 100)))
                add("INVALID_PERCENT", child(at, field), kPercent, id);
        } else if (name == "modify_pending") {
            // Each field is optional, as a modification may change just one of them. Those given
            // follow the rules of a protection, including a value above zero.
            for (const char* field : {"entry_price", "stop_loss", "take_profit"}) {
                if (present(a, field)) protection(a[field], child(at, field));
            }
        } else if (name == "move_stop_to_break_even") {
            std::optional<Unit> unit = unit_type(a["plus_pips"], child(at, "plus_pips"));
            if (unit && unit->value_type != "pips")
                add("INVALID_UNIT", child(at, "plus_pips"), "El desplazamiento de break-even debe expresarse en pips.",
                    id);
            std::optional<double> value = numeric(a["plus_pips"]);
            // Zero is allowed, unlike for the other distances: it adds no pips to the break-even
            // price.
            if (value && *value < 0) add("INVALID_DISTANCE", child(at, "plus_pips"), kBreakEven, id);
        } else if (name == "set_trailing_stop") {
            trailing(a, at, id);
        }
    }

    void trailing(const ojson& a, const Path& at, const std::optional<std::string>& id) {
        const std::string mode = text(a, "mode");
        // distance_pips takes precedence when both fields are present. With neither, the distance
        // checks are skipped, as the trailing stop may be driven by an indicator.
        const char* field = present(a, "distance_pips") ? "distance_pips"
                            : present(a, "distance")    ? "distance"
                                                        : nullptr;
        if (field != nullptr) {
            // Modes other than pips and ticks take a plain number, such as a multiplier for an
            // ATR.
            const std::string expected = mode == "pips" ? "pips" : mode == "ticks" ? "ticks" : "number";
            std::optional<Unit> unit = unit_type(a[field], child(at, field));
            if (unit && unit->value_type != expected)
                add("INVALID_UNIT", child(at, "distance"), "El trailing " + mode + " requiere " + expected + ".", id);
            std::optional<double> value = numeric(a[field]);
            if (value && *value <= 0) add("INVALID_DISTANCE", child(at, "distance"), kTrailingDistance, id);
        }
        if (present(a, "indicator_id")) {
            // The indicator must exist whatever the mode; what it has to produce depends on the
            // mode. A "moving_average" is refused for indicator_distance because it is a level,
            // while "stddev" is accepted.
            auto it = indicators_.find(text(a, "indicator_id"));
            if (it == indicators_.end()) {
                add("DANGLING_REFERENCE", child(at, "indicator_id"), "El trailing referencia un indicador inexistente.",
                    id);
            } else if (mode == "atr_multiple" && text(*it->second, "type") != "atr") {
                add("INVALID_UNIT", child(at, "indicator_id"), "El trailing por múltiplo ATR debe referenciar un ATR.",
                    id);
            } else if (mode == "indicator_distance" &&
                       indicator_kinds().find(text(*it->second, "type"))->second != kDistance) {
                add("INVALID_UNIT", child(at, "indicator_id"),
                    "El trailing por indicador requiere una serie de distancia de precio.", id);
            }
        }
        for (const char* name : {"activation", "step", "offset"}) {
            if (!present(a, name)) continue;
            protection(a[name], child(at, name));
            // protection() accepts price_level as a mode, so this extra test is what keeps
            // activation and step to distances. An offset may still be a level.
            if (std::string(name) != "offset" && text(a[name], "mode") == "price_level")
                add("INVALID_UNIT", child(at, name),
                    std::string(name) + " es una distancia; usa pips, ticks o múltiplo ATR.", id);
        }
    }

    // A reference, not a copy; the pointers in the two maps below lead into the same JSON.
    const ojson& spec_;
    std::map<std::string, const ojson*, std::less<>> indicators_;
    std::map<std::string, const ojson*, std::less<>> parameters_;
    // Maps each id to the path where it was first seen. It serves both the duplicate hints and the
    // node count in limits().
    std::map<std::string, std::string> first_seen_;
    std::vector<ValidationIssue> issues_;
};

// ---- preflight ------------------------------------------------------------------------------

bool whole_at_least_one(const ojson& literal_value) {
    // Stricter than period(), which reads numbers as double: a literal 14.0 is refused here,
    // although its value is whole.
    return is_json_int(literal_value) && literal_value.get<double>() >= 1;
}

// Tests the shape before the type, because preflight sees JSON that the schema has not checked
// yet.
bool is_literal(const ojson& v) { return v.is_object() && v.contains("type") && v["type"] == "literal"; }

// Looks for common mistakes in the raw JSON, so that they get a specific code instead of a general
// schema fault. It can judge literals but not references, which need the lookups of SemanticPass.
// A field that is absent or has an unexpected shape is mostly left to the schema.
void preflight_walk(const ojson& value, const Path& at, std::vector<ValidationIssue>& out) {
    const auto add = [&](const char* code, const Path& where, const char* message) {
        out.push_back({code, path_text(where), message, std::nullopt, std::nullopt});
    };
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) preflight_walk(value[i], child(at, i), out);
        return;
    }
    if (!value.is_object()) return;
    // Types whose period field is called just "period". Those with other field names are handled
    // below or left to SemanticPass, as with "macd_component".
    static const std::set<std::string, std::less<>> period_types{"atr",
                                                                 "cci",
                                                                 "hma",
                                                                 "roc",
                                                                 "rsi",
                                                                 "kama",
                                                                 "tema",
                                                                 "vwap",
                                                                 "stddev",
                                                                 "momentum",
                                                                 "williams_r",
                                                                 "keltner_band",
                                                                 "adx_component",
                                                                 "average_volume",
                                                                 "bollinger_band",
                                                                 "moving_average",
                                                                 "aroon_component",
                                                                 "rolling_extrema",
                                                                 "vortex_component",
                                                                 "linear_regression"};
    const std::string type = text(value, "type");
    const auto literal_period = [&](const char* field, const char* message) {
        // An absent field or a reference passes here; a literal without a value does not, and is
        // reported as a bad period.
        if (value.contains(field) && is_literal(value[field])) {
            const ojson& lit = value[field];
            if (!lit.contains("value") || !whole_at_least_one(lit["value"]))
                add("INVALID_PERIOD", child(at, field), message);
        }
    };
    // The integer test comes before the conversion, since the field may hold any JSON at this
    // point.
    if (type == "series_value" && value.contains("offset_bars") && is_json_int(value["offset_bars"]) &&
        value["offset_bars"].get<double>() < 0)
        add("FUTURE_OFFSET", child(at, "offset_bars"), kFutureOffset);
    if (period_types.count(type) != 0) literal_period("period", kPeriod);
    if (type == "supertrend") literal_period("atr_period", kAtrPeriod);
    if (type == "ichimoku_component") {
        for (const char* f : {"tenkan_period", "kijun_period", "senkou_b_period"}) literal_period(f, kPeriod);
    }
    if (type == "logic" && value.contains("inputs") && value["inputs"].is_array()) {
        const ojson& inputs = value["inputs"];
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // An action is recognised by having an "action" key, whatever its value.
            if (inputs[i].is_object() && inputs[i].contains("action"))
                add("INVALID_TYPE", child(child(at, "inputs"), i), kInvalidType);
        }
    }
    const std::string action = text(value, "action");
    if (action == "buy" || action == "sell") {
        // Tests that the key is there, so an explicit null passes at this point and is left to the
        // schema.
        if (!value.contains("stop_loss")) add("MISSING_INPUT", child(at, "stop_loss"), kMissingStop);
        if (value.contains("risk") && value["risk"].is_object()) {
            const ojson& risk = value["risk"];
            // A missing mode is taken as percent_equity, so a risk of 150 without a mode is
            // refused, while 150 under another mode passes.
            const std::string mode = risk.contains("mode") ? text(risk, "mode") : "percent_equity";
            if (risk.contains("value") && is_literal(risk["value"]) && risk["value"].contains("value") &&
                risk["value"]["value"].is_number()) {
                const double v = risk["value"]["value"].get<double>();
                if (v <= 0 || (v > 100 && mode == "percent_equity"))
                    add("INVALID_RISK", child(child(at, "risk"), "value"), kRiskSize);
            }
        }
    }
    // Goes into all members, including those just checked, so conditions, indicators and actions
    // are reached at any depth.
    for (auto it = value.begin(); it != value.end(); ++it) preflight_walk(it.value(), child(at, it.key()), out);
}

std::shared_ptr<spdlog::logger> validation_log() {
    return logging::get_logger("corvane_backtester.strategies.visual.validation");
}

}  // namespace

// Gives the issues of the raw payload, the timeframe first. They have no node id and no hint.
std::vector<ValidationIssue> preflight_issues(const ojson& payload) {
    std::vector<ValidationIssue> out;
    const auto add = [&](const char* code, const Path& where, const char* message) {
        out.push_back({code, path_text(where), message, std::nullopt, std::nullopt});
    };
    const ojson* timeframe = payload.contains("timeframe") ? &payload["timeframe"] : nullptr;
    static const std::set<std::string, std::less<>> units{"D", "H", "M", "W", "MN"};
    // A missing timeframe, one that is not an object and an unknown unit share one issue at the
    // timeframe itself. The multiple is examined only when the unit is good: M with 5 passes, M
    // with 0 is reported at the multiple.
    if (timeframe == nullptr || !timeframe->is_object() || !timeframe->contains("unit") ||
        units.count(text(*timeframe, "unit")) == 0) {
        add("INVALID_TIMEFRAME", {std::string("timeframe")}, kTimeframeLong);
    } else if (!timeframe->contains("multiple") || !is_json_int((*timeframe)["multiple"]) ||
               (*timeframe)["multiple"].get<double>() <= 0) {
        add("INVALID_TIMEFRAME", {std::string("timeframe"), std::string("multiple")}, kTimeframeMultiple);
    }
    preflight_walk(payload, {}, out);
    return out;
}

// Gives one issue per schema fault, in the same order, replacing the schema's text where the path
// shows a field that has its own wording.
std::vector<ValidationIssue> schema_fault_issues(const std::vector<SchemaFault>& faults) {
    std::vector<ValidationIssue> out;
    for (const auto& f : faults) {
        // Matches a whole key anywhere in the path and ignores array indices, so "period" matches
        // indicators, 0, period but not fast_period.
        const auto part_is = [&](const char* name) {
            return std::any_of(f.path.begin(), f.path.end(), [&](const PathPart& p) {
                const auto* key = std::get_if<std::string>(&p);
                return key != nullptr && *key == name;
            });
        };
        ValidationIssue issue{"INVALID_SCHEMA", path_text(f.path), f.message, std::nullopt, std::nullopt};
        // The first match decides, so a fault inside the timeframe keeps that code whatever
        // follows in its path. A stop_loss gets its own code when it is missing; one that is
        // present but malformed stays INVALID_SCHEMA.
        if (part_is("timeframe")) {
            issue.code = "INVALID_TIMEFRAME";
            issue.message = kTimeframeLong;
        } else if (part_is("period")) {
            issue.code = "INVALID_PERIOD";
            issue.message = kPeriod;
        } else if (f.missing && part_is("stop_loss")) {
            issue.code = "MISSING_INPUT";
            issue.message = kMissingStop;
        }
        out.push_back(std::move(issue));
    }
    return out;
}

// Returns a spec just when no stage found an issue; otherwise it throws
// StrategySpecValidationError with the issues of the first stage that failed.
StrategySpec parse_strategy_spec(const ojson& payload) {
    // Checked before anything walks or copies the payload, so that no pass can run out of stack.
    if (json_depth(payload) > MAX_SPEC_JSON_DEPTH) {
        throw StrategySpecValidationError({{"COMPLEXITY_LIMIT", "strategy_spec",
                                            "La estrategia supera la profundidad máxima de " +
                                                std::to_string(MAX_SPEC_JSON_DEPTH) + " niveles de JSON.",
                                            std::nullopt, std::nullopt}});
    }
    // The later stages see the migrated form, so the paths in their issues refer to it and may
    // differ from those of the payload passed in.
    const ojson migrated = migrate_strategy_payload(payload);
    std::vector<ValidationIssue> early = preflight_issues(migrated);
    // Thrown before the schema is applied, so that the specific texts are not mixed with general
    // faults for the same fields.
    if (!early.empty()) throw StrategySpecValidationError(std::move(early));
    StrategySpec spec;
    // Only building the spec is inside the try, so that schema faults alone are translated; other
    // exceptions go through as they are.
    try {
        spec = StrategySpec::from_json(migrated);
    } catch (const StrategySchemaError& error) {
        throw StrategySpecValidationError(schema_fault_issues(error.faults()));
    }
    validate_strategy_spec(spec, true);
    return spec;
}

// Runs the semantic checks on a spec that is already built. Issues are logged in either mode; the
// flag decides whether they are then thrown or returned.
std::vector<ValidationIssue> validate_strategy_spec(const StrategySpec& spec, bool raise_on_error) {
    std::vector<ValidationIssue> issues = SemanticPass(spec.json).run();
    if (issues.empty()) return issues;
    std::string codes;
    // Codes are joined in issue order and repeats are kept, so two unit issues are logged as
    // INVALID_UNIT,INVALID_UNIT.
    for (const auto& issue : issues) codes += (codes.empty() ? "" : ",") + issue.code;
    validation_log()->warn("{} strategy_id={} issue_codes=[{}]",
                           raise_on_error ? "visual_strategy_validation_rejected" : "visual_strategy_validation_issues",
                           spec.id, codes);
    if (raise_on_error) throw StrategySpecValidationError(issues);
    return issues;
}

// Checks that a fixed take profit lies on the winning side of a given price. The caller's path is
// used as the prefix of the issue's path.
std::vector<ValidationIssue> validate_price_protection(const ojson& action, double reference_price,
                                                       const std::string& path) {
    if (!present(action, "take_profit")) return {};
    const ojson& tp = action["take_profit"];
    // A distance, a parameter or a series value is not compared here; just a literal price level
    // can be set directly against the reference price.
    if (text(tp, "mode") != "price_level" || !is_literal(tp["value"])) return {};
    const double level = tp["value"]["value"].get<double>();
    // An action that is not "buy" is treated as a sale, so callers should pass entry actions.
    const bool buy = text(action, "action") == "buy";
    // Both comparisons are strict, so a level equal to the reference is refused. A buy at 1.1000
    // passes with a target of 1.1050 and fails with 1.1000.
    if (buy ? level > reference_price : level < reference_price) return {};
    return {{"INVALID_TAKE_PROFIT", path + ".take_profit",
             buy ? "En una compra, el Take Profit debe estar por encima del precio de entrada."
                 : "En una venta, el Take Profit debe estar por debajo del precio de entrada.",
             id_of(tp), std::nullopt}};
}

// Gives a general hint for an issue code. Codes without an entry, such as INVALID_STOP or
// DUPLICATE_ID, get the general text at the end, so a new code works before it has its own.
std::string default_hint(std::string_view code) {
    static const std::map<std::string, std::string, std::less<>> hints{
        {"MISSING_INPUT", "Completa el campo o conecta un bloque compatible."},
        {"INVALID_RISK", "Usa un valor mayor que 0 y, si es porcentaje, no mayor que 100."},
        {"INVALID_PERIOD", "Introduce un número entero de velas mayor o igual a 1."},
        {"INVALID_TIMEFRAME", "Selecciona un timeframe válido, por ejemplo M5 o H1."},
        {"DANGLING_REFERENCE", "Vuelve a seleccionar el indicador eliminado."},
        {"INVALID_TYPE", "Mueve este bloque a un conector del mismo tipo."},
        {"INVALID_UNIT", "Elige la unidad que solicita este campo."},
        {"FUTURE_OFFSET", "Usa 0 para la vela actual o un número positivo para velas anteriores."}};
    auto it = hints.find(code);
    return it != hints.end() ? it->second : "Revisa el campo indicado y usa un valor compatible.";
}

}  // namespace corvane::visual
