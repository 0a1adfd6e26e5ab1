// Every issue code from a small change of one sound spec, with the path, message and node that
// the editor shows.

#include <gtest/gtest.h>

#include <functional>

#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "visual_fixtures.hpp"

namespace corvane::visual {
namespace {

using common::ojson;
using testing::minimal_spec;

// Builds a literal operand node. The value is taken as JSON, so an integer stays an integer and a
// decimal stays a decimal, a difference the period checks depend on: 14 is accepted as a period
// and 14.0 is refused.
ojson lit(const char* value_type, ojson value) {
    return ojson{{"type", "literal"}, {"value_type", value_type}, {"value", value}};
}
// A price literal with a role added on top of the three keys that lit writes. The tests use it
// wherever a close price or a bound needs a price level to be compared with.
ojson level(double v) {
    ojson l = lit("price", v);
    l["price_role"] = "level";
    return l;
}
ojson close_series() { return ojson{{"type", "ohlc"}, {"field", "close"}}; }

// Turns the throwing parser into a value the tests can compare: an empty vector means the spec was
// accepted. Only the validation error is caught, so an exception of another kind leaves the helper
// and fails the test that called it.
std::vector<ValidationIssue> issues_of(const ojson& spec) {
    try {
        // The parsed strategy is dropped, since only whether the call throws matters here.
        parse_strategy_spec(spec);
    } catch (const StrategySpecValidationError& error) {
        return error.issues();
    }
    return {};
}

TEST(VisualValidation, SoundSpecPasses) { EXPECT_TRUE(issues_of(minimal_spec()).empty()); }

// The hint beside a period refusal names the range that refusal asks for; the longest period is
// the one TA-Lib takes, and 2^31 would not even reach it as a whole number.
TEST(VisualValidation, PeriodBoundsWithTheirHints) {
    // One row per period. The name is used only in failure messages, to tell which row broke.
    struct Case {
        const char* name;
        // Applied to a fresh minimal_spec, so no row sees the change of another.
        std::function<void(ojson&)> change;
        const char* path;
        const char* message;  // empty: accepted
        const char* hint;
    };
    // The rows stand on both sides of the upper bound: 100000 passes while 100001 is refused.
    // Below the minimum the hint gives an open range, and above the maximum it gives both ends.
    // The lower end follows the node, 2 for the RSI and 1 for the supertrend ATR.
    const std::vector<Case> cases{
        {"an RSI of 1", [](ojson& s) { s["indicators"][0]["period"]["value"] = 1; }, "indicators[0].period",
         "Este indicador necesita un período entero de al menos 2 velas.",
         "Introduce un número entero de velas mayor o igual a 2."},
        {"an RSI of 2^31", [](ojson& s) { s["indicators"][0]["period"]["value"] = 2147483648LL; },
         "indicators[0].period", "El período no puede superar 100000 velas.",
         "Introduce un número entero de velas entre 2 y 100000."},
        {"an RSI of 2^31 - 1", [](ojson& s) { s["indicators"][0]["period"]["value"] = 2147483647LL; },
         "indicators[0].period", "El período no puede superar 100000 velas.",
         "Introduce un número entero de velas entre 2 y 100000."},
        {"an RSI of 100000", [](ojson& s) { s["indicators"][0]["period"]["value"] = 100000; }, "", "", ""},
        {"a supertrend ATR of 100001",
         [](ojson& s) {
             // The fixture holds one indicator, so the pushed one lands at index 1, which is the
             // index in the expected path.
             s["indicators"].push_back(ojson{{"type", "supertrend"}, {"atr_period", lit("bars", 100001)}});
         },
         "indicators[1].atr_period", "El período no puede superar 100000 velas.",
         "Introduce un número entero de velas entre 1 y 100000."},
        {"a parameter default of 2^31 as the period",
         [](ojson& s) {
             // The same id goes into the parameter and into the reference, which is how the period
             // finds its default.
             const char* id = "44444444-4444-4444-8444-444444444444";
             s["parameters"] = {{{"id", id}, {"name", "p"}, {"value_type", "bars"}, {"default", 2147483648LL}}};
             // The refusal is expected at the period that uses the parameter, not at
             // parameters[0].default, because the bounds belong to the indicator.
             s["indicators"][0]["period"] = ojson{{"type", "parameter_ref"}, {"parameter_id", id}};
         },
         "indicators[0].period", "El período no puede superar 100000 velas.",
         "Introduce un número entero de velas entre 2 y 100000."}};
    for (const auto& c : cases) {
        ojson spec = minimal_spec();
        c.change(spec);
        const std::vector<ValidationIssue> issues = issues_of(spec);
        // The message is a plain char pointer, so it is wrapped in a string to compare the text
        // and not the address.
        if (std::string(c.message).empty()) {
            EXPECT_TRUE(issues.empty()) << c.name;
            continue;
        }
        // A fatal check, as the lines below read issues[0]. It also requires that one bad period
        // gives exactly one issue, with no second report for the same fault.
        ASSERT_EQ(issues.size(), 1u) << c.name;
        EXPECT_EQ(issues[0].code, "INVALID_PERIOD") << c.name;
        EXPECT_EQ(issues[0].path, c.path) << c.name;
        EXPECT_EQ(issues[0].message, c.message) << c.name;
        // Compared as an optional, so a refusal that carries no hint fails here too.
        EXPECT_EQ(issues[0].hint, std::optional<std::string>(c.hint)) << c.name;
    }
}

TEST(VisualValidation, EveryCodeFromOneChange) {
    // One row per refusal. The code, path and message describe the first issue only; further
    // issues raised by the same change are not looked at.
    struct Case {
        const char* code;
        const char* path;
        const char* message;  // empty: not compared
        std::function<void(ojson&)> change;
    };
    // The return type is spelled out because plain deduction would return a copy, and the rows
    // would then change that copy and leave the spec sound. Rows that capture it by reference are
    // run inside this test, while it is still alive.
    const auto rule = [](ojson& s) -> ojson& { return s["rules"][0]; };
    const std::vector<Case> cases{
        {"INVALID_TIMEFRAME", "timeframe",
         "Usa un timeframe válido con formato M, H, D, W o MN seguido de un entero positivo, por ejemplo M5.",
         [](ojson& s) { s["timeframe"]["unit"] = "S"; }},
        {"INVALID_TIMEFRAME", "timeframe.multiple", "El múltiplo del timeframe debe ser un entero positivo.",
         [](ojson& s) { s["timeframe"]["multiple"] = 0; }},
        {"INVALID_TIMEFRAME", "timeframe.multiple", "", [](ojson& s) { s["timeframe"]["multiple"] = 5.0; }},
        {"INVALID_TIMEFRAME", "rules[0].when.left.timeframe", "",
         [&](ojson& s) {
             // A series names its timeframe as one text such as M5, whereas the spec uses an
             // object with unit and multiple. The path therefore ends at timeframe, with no field
             // below it.
             rule(s)["when"]["left"] = ojson{{"type", "ohlc"}, {"field", "close"}, {"timeframe", "X9"}};
         }},
        {"INVALID_PERIOD", "indicators[0].period", "El período debe ser un número entero de velas mayor o igual a 1.",
         [](ojson& s) { s["indicators"][0]["period"]["value"] = 14.0; }},
        // TA-Lib refuses an RSI of period 1: every backtest of such a spec would fail.
        {"INVALID_PERIOD", "indicators[0].period", "Este indicador necesita un período entero de al menos 2 velas.",
         [](ojson& s) { s["indicators"][0]["period"]["value"] = 1; }},
        {"INVALID_PERIOD", "indicators[1].period", "El período debe ser un número entero de velas mayor o igual a 1.",
         [](ojson& s) {
             // A market level takes a word as its period, not a bars literal. An unknown word gets
             // the same code and message as a bad number of bars.
             s["indicators"].push_back(ojson{{"type", "market_level"}, {"period", "year"}, {"field", "high"}});
         }},
        {"INVALID_PERIOD", "indicators[1].atr_period",
         "El período ATR debe ser un número entero de velas mayor o igual a 1.",
         [](ojson& s) {
             // Zero bars gets a message that speaks of the ATR period, unlike the 100001 of the
             // test above, which gets the general text about the maximum.
             s["indicators"].push_back(ojson{{"type", "supertrend"}, {"atr_period", lit("bars", 0)}});
         }},
        {"INVALID_PERIOD", "parameters[0].default", "Un parámetro Bars debe ser un entero igual o mayor que cero.",
         [](ojson& s) {
             // The fraction is what is refused: a bars default written as 14.0 is accepted in a
             // later test. The inner braces make an object and the outer pair an array of one
             // parameter.
             s["parameters"] = {{{"name", "p"}, {"value_type", "bars"}, {"default", 2.5}}};
         }},
        {"INVALID_UNIT", "indicators[0].period", "El período debe tener unidad Bars.",
         [](ojson& s) { s["indicators"][0]["period"]["value_type"] = "number"; }},
        {"INVALID_UNIT", "rules[0].when", "Un cruce requiere dos valores compatibles.",
         [&](ojson& s) { rule(s)["when"]["right"] = level(1.1); }},
        {"INVALID_UNIT", "indicators[0].source", "MA y RSI requieren una serie de niveles de precio.",
         [](ojson& s) {
             // The ATR is added after the RSI that reads it and does exist, so the reference
             // resolves. What is refused is the kind of value: an ATR is not a series of price
             // levels.
             s["indicators"].push_back(
                 ojson{{"id", "22222222-2222-4222-8222-222222222222"}, {"type", "atr"}, {"period", lit("bars", 14)}});
             s["indicators"][0]["source"] =
                 ojson{{"type", "indicator_ref"}, {"indicator_id", "22222222-2222-4222-8222-222222222222"}};
         }},
        // Two averages fed by each other would send the runtime round for ever.
        {"DANGLING_REFERENCE", "indicators[1].source.indicator_id",
         "El indicador depende de sí mismo a través de sus fuentes.",
         [](ojson& s) {
             // A five-bar SMA that reads another indicator by id, so that two calls with the ids
             // swapped close a loop.
             const auto average = [](const char* id, const char* source) {
                 return ojson{{"id", id},
                              {"type", "moving_average"},
                              {"method", "SMA"},
                              {"period", lit("bars", 5)},
                              {"source", {{"type", "indicator_ref"}, {"indicator_id", source}}}};
             };
             // The first average names an id that only the next push adds. With both present the
             // loop is 2222 to 3333 and back to 2222, and it is reported at the first of them,
             // index 1.
             s["indicators"].push_back(
                 average("22222222-2222-4222-8222-222222222222", "33333333-3333-4333-8333-333333333333"));
             s["indicators"].push_back(
                 average("33333333-3333-4333-8333-333333333333", "22222222-2222-4222-8222-222222222222"));
         }},
        {"DANGLING_REFERENCE", "indicators[0].source.indicator_id",
         "El indicador depende de sí mismo a través de sus fuentes.",
         [](ojson& s) {
             // The shortest loop: the fixture's RSI becomes an EMA that keeps its id and its
             // period and takes itself as the source.
             s["indicators"][0]["type"] = "moving_average";
             s["indicators"][0]["method"] = "EMA";
             s["indicators"][0]["source"] = ojson{{"type", "indicator_ref"}, {"indicator_id", testing::kRsiId}};
         }},
        {"FUTURE_OFFSET", "rules[0].when.left.offset_bars",
         "El desplazamiento debe ser 0 o mayor; el Tavinador no permite leer velas futuras.",
         [&](ojson& s) {
             // A close price and a price level are compatible, so the offset of -1, one bar ahead,
             // is the fault left to find.
             rule(s)["when"] =
                 ojson{{"type", "compare"},
                       {"operator", "gt"},
                       {"left", {{"type", "series_value"}, {"series", close_series()}, {"offset_bars", -1}}},
                       {"right", level(1)}};
         }},
        {"FUTURE_OFFSET", "rules[0].when.offset_bars", "", [&](ojson& s) { rule(s)["when"]["offset_bars"] = -2; }},
        {"INVALID_TYPE", "rules[0].when.inputs[0]",
         "AND solo acepta condiciones Boolean; una acción solo puede ir en then.",
         [&](ojson& s) {
             // An action object stands where a condition belongs. The second input is a sound
             // constant, so the path must single out inputs[0].
             rule(s)["when"] = ojson{{"type", "logic"},
                                     {"operator", "or"},
                                     {"inputs", {{{"action", "close"}}, {{"type", "constant"}, {"value", true}}}}};
         }},
        {"MISSING_INPUT", "rules[0].then[0].stop_loss",
         "El Stop Loss es obligatorio cuando el tamaño se calcula por riesgo.",
         [&](ojson& s) { rule(s)["then"][0].erase("stop_loss"); }},
        {"MISSING_INPUT", "rules[0].then[1].stop_loss", "",
         [&](ojson& s) {
             // Added behind the fixture's buy, so it is then[1]. It has a size but no stop loss,
             // and the global mode does not excuse it from one.
             rule(s)["then"].push_back(ojson{{"action", "add_position"}, {"size", {{"mode", "global"}}}});
         }},
        {"INVALID_RISK", "rules[0].then[0].risk.value",
         "El tamaño debe ser positivo y el porcentaje no puede superar 100 %.",
         [&](ojson& s) { rule(s)["then"][0]["risk"]["value"]["value"] = 150; }},
        {"INVALID_RISK", "money_management.value", "El riesgo global no puede superar 100 % del equity.",
         [](ojson& s) {
             // One pair inside one more pair of braces gives an object here, not an array: the
             // result is value set to 100.5, just over the limit of 100.
             s["money_management"] = {{"value", 100.5}};
         }},
        {"INVALID_SCHEMA", "colour", "", [](ojson& s) { s["colour"] = 1; }},
        {"DUPLICATE_ID", "rules[0].id", "Cada bloque debe tener un identificador interno único.",
         [&](ojson& s) { rule(s)["id"] = testing::kRsiId; }},
        {"COMPLEXITY_LIMIT", "rules[0].when", "La condición supera la profundidad máxima de 20 niveles.",
         [&](ojson& s) {
             // The constant counts as the first level and the loop wraps it in 20 nots, so the
             // condition is 21 levels deep, one more than the 20 allowed.
             ojson c{{"type", "constant"}, {"value", true}};
             for (int i = 0; i < 20; ++i)
                 c = ojson{{"type", "logic"}, {"operator", "not"}, {"inputs", ojson::array({c})}};
             rule(s)["when"] = c;
         }},
        {"INVALID_PARAMETER", "parameters[0]", "El mínimo de un parámetro no puede ser mayor que su máximo.",
         [](ojson& s) {
             // The minimum of 5 exceeds the maximum of 2. The fault lies between two fields, so
             // the path stops at the parameter and names neither.
             s["parameters"] = {
                 {{"name", "p"}, {"value_type", "number"}, {"default", 1}, {"minimum", 5}, {"maximum", 2}}};
         }},
        {"INVALID_PARAMETER", "parameters[0].step", "El step de un parámetro debe ser mayor que cero.",
         [](ojson& s) {
             s["parameters"] = {{{"name", "p"}, {"value_type", "number"}, {"default", 1}, {"step", 0}}};
         }},
        // Two parameters of one name: the run would read the other one's value.
        {"INVALID_PARAMETER", "parameters[1].name",
         "Ya existe otro parámetro llamado «p»; cada parámetro necesita un nombre propio.",
         [](ojson& s) {
             // The value types differ and the names still clash. The issue goes to the second
             // parameter, the one that repeats the name.
             s["parameters"] = {{{"name", "p"}, {"value_type", "bars"}, {"default", 14}},
                                {{"name", "p"}, {"value_type", "number"}, {"default", 0.5}}};
         }},
        {"DANGLING_REFERENCE", "rules[0].when.left.indicator_id", "La regla referencia un indicador que ya no existe.",
         [&](ojson& s) { rule(s)["when"]["left"]["indicator_id"] = "33333333-3333-4333-8333-333333333333"; }},
        {"DANGLING_REFERENCE", "rules[0].then[0].stop_loss.atr_indicator_id",
         "Un múltiplo ATR debe referenciar un indicador ATR existente.",
         [&](ojson& s) {
             // The id belongs to the RSI, which exists but is not an ATR. It gets the same code as
             // an id that matches nothing.
             rule(s)["then"][0]["stop_loss"] =
                 ojson{{"mode", "atr_multiple"}, {"value", lit("number", 1.5)}, {"atr_indicator_id", testing::kRsiId}};
         }},
        {"INVALID_STOP", "rules[0].then[0].stop_loss.value", "La protección debe ser mayor que cero.",
         [&](ojson& s) { rule(s)["then"][0]["stop_loss"]["value"]["value"] = 0; }},
        {"INVALID_ENTRY_DISTANCE", "rules[0].then[0].entry_distance",
         "La distancia de entrada debe ser mayor que cero.",
         [&](ojson& s) {
             rule(s)["then"][0]["order_type"] = "limit";
             rule(s)["then"][0]["entry_distance"] = lit("pips", -5);
         }},
        {"INVALID_PERCENT", "rules[0].then[1].percent",
         "El cierre debe ser positivo y el porcentaje no puede superar 100.",
         [&](ojson& s) {
             rule(s)["then"].push_back(ojson{{"action", "close_partial"}, {"percent", lit("percent", 150)}});
         }},
        {"INVALID_DISTANCE", "rules[0].then[1].plus_pips", "El desplazamiento de break-even no puede ser negativo.",
         [&](ojson& s) {
             rule(s)["then"].push_back(ojson{{"action", "move_stop_to_break_even"}, {"plus_pips", lit("pips", -1)}});
         }},
        {"INVALID_DISTANCE", "rules[0].then[1].distance", "La distancia del trailing stop debe ser mayor que cero.",
         [&](ojson& s) {
             // The key written is distance_pips while the expected path ends in distance, so the
             // path is not always the literal key of the document.
             rule(s)["then"].push_back(ojson{{"action", "set_trailing_stop"}, {"distance_pips", lit("pips", 0)}});
         }},
        {"INVALID_RANGE", "rules[0].when", "El límite inferior del rango debe ser menor que el superior.",
         [&](ojson& s) {
             // Each bound is a sound level by itself; only their order, 1.2 below 1.1, is refused,
             // so the path is the whole condition.
             rule(s)["when"] = ojson{{"type", "price_relation"},
                                     {"relation", "enters_range"},
                                     {"series", close_series()},
                                     {"lower", level(1.2)},
                                     {"upper", level(1.1)}};
         }},
    };
    for (const auto& c : cases) {
        ojson spec = minimal_spec();
        c.change(spec);
        const std::vector<ValidationIssue> issues = issues_of(spec);
        // Stops the test before issues[0] is read from an empty vector, which also leaves the
        // remaining rows unrun.
        ASSERT_FALSE(issues.empty()) << c.code << " at " << c.path;
        EXPECT_EQ(issues[0].code, c.code) << c.path << ": " << issues[0].message;
        EXPECT_EQ(issues[0].path, c.path) << c.code;
        // A first character of zero is an empty text: that row checks the code and path only.
        if (*c.message != 0) {
            EXPECT_EQ(issues[0].message, c.message) << c.code;
        }
    }
}

// Two separate faults in one spec, to see that both are reported in order and that the unresolved
// reference brings no extra unit issue.
TEST(VisualValidation, DuplicateIdNamesTheFirstSightingAndDanglingSuppressesUnits) {
    ojson spec = minimal_spec();
    spec["rules"][0]["id"] = testing::kRsiId;
    spec["rules"][0]["when"] =
        ojson{{"type", "compare"},
              {"operator", "gt"},
              {"left",
               {{"type", "series_value"},
                {"series", {{"type", "indicator_ref"}, {"indicator_id", "44444444-4444-4444-8444-444444444444"}}}}},
              {"right", level(1)}};
    const auto issues = issues_of(spec);
    // Exactly two: the comparison with a price level has a left side of unknown unit, and a third
    // issue about units would fail here.
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].hint, std::optional<std::string>("Ya se usó en indicators[0]."));
    EXPECT_EQ(issues[0].node_id, std::optional<std::string>(testing::kRsiId));
    EXPECT_EQ(issues[1].code, "DANGLING_REFERENCE");
    EXPECT_EQ(issues[1].path, "rules[0].when.left.series.indicator_id");
    try {
        // Parsed again for the text of the exception. The size check above has already shown that
        // this spec throws, so the handler does run.
        parse_strategy_spec(spec);
    } catch (const StrategySpecValidationError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "DUPLICATE_ID en rules[0].id: Cada bloque debe tener un identificador interno único.; "
                  "DANGLING_REFERENCE en "
                  "rules[0].when.left.series.indicator_id: La regla referencia un indicador que ya no existe.");
    }
}

TEST(VisualValidation, PeriodMinimumFollowsTheFunctionBehindTheNode) {
    struct Case {
        ojson indicator;
        bool refused;
    };
    // Starts from an indicator with a period of one bar and lays the extra keys over it; a key
    // already present would be replaced.
    const auto with = [](const char* type, ojson extra) {
        ojson i{{"type", type}, {"period", lit("bars", 1)}};
        for (auto it = extra.begin(); it != extra.end(); ++it) i[it.key()] = it.value();
        return i;
    };
    // The minimum depends on more than the type: an adx_component of one bar is refused for adx
    // and accepted for plus_di.
    const std::vector<Case> cases{
        {with("moving_average", {{"source", close_series()}, {"method", "SMA"}}), true},
        {with("bollinger_band", {{"source", close_series()}, {"band", "upper"}}), true},
        {with("rolling_extrema", {{"source", close_series()}, {"mode", "highest"}}), true},
        {with("stddev", {{"source", close_series()}}), true},
        {with("cci", ojson::object()), true},
        {with("williams_r", ojson::object()), true},
        {with("adx_component", {{"component", "adx"}}), true},
        {with("aroon_component", {{"component", "up"}}), true},
        {with("kama", {{"source", close_series()}}), true},
        {with("linear_regression", {{"source", close_series()}}), true},
        {with("average_volume", ojson::object()), true},
        {with("adx_component", {{"component", "plus_di"}}), false},
        {with("atr", ojson::object()), false},
        {with("momentum", {{"source", close_series()}}), false},
        {with("roc", {{"source", close_series()}}), false},
    };
    for (const auto& c : cases) {
        ojson spec = minimal_spec();
        spec["indicators"].push_back(c.indicator);
        const auto issues = issues_of(spec);
        // Checks both directions, so a minimum that is too strict fails as well as one that is too
        // loose.
        EXPECT_EQ(!issues.empty(), c.refused) << c.indicator.dump();
        if (!issues.empty()) {
            EXPECT_EQ(issues[0].path, "indicators[1].period");
        }
    }
    // A period parameter's default counts like a literal.
    ojson spec = minimal_spec();
    // A default of 1 reaches the RSI through the reference and falls below its minimum of 2.
    spec["parameters"] = {
        {{"id", "55555555-5555-4555-8555-555555555555"}, {"name", "n"}, {"value_type", "bars"}, {"default", 1}}};
    spec["indicators"][0]["period"] =
        ojson{{"type", "parameter_ref"}, {"parameter_id", "55555555-5555-4555-8555-555555555555"}};
    ASSERT_EQ(issues_of(spec).size(), 1u);
    spec["parameters"][0]["default"] = 14.0;  // a whole decimal passes as a parameter default
    // The same 14.0 written directly as the period literal is refused in EveryCodeFromOneChange.
    EXPECT_TRUE(issues_of(spec).empty());
}

TEST(VisualValidation, LimitsDoNotStopThePass) {
    ojson spec = minimal_spec();
    // A copy and not a reference, because push_back may move the array's elements. The rule has no
    // id of its own, so its repeats do not share one.
    const ojson first_rule = spec["rules"][0];
    for (int i = 0; i < 100; ++i) spec["rules"].push_back(first_rule);
    // One rule plus 100 copies makes 101, so index 100 is the last. A fault there is found only if
    // the pass goes on after the limits are exceeded.
    spec["rules"][100]["then"][0]["stop_loss"]["value"]["value"] = -1;
    const auto issues = issues_of(spec);
    ASSERT_GE(issues.size(), 2u);
    EXPECT_EQ(issues[0].code, "COMPLEXITY_LIMIT");
    EXPECT_EQ(issues[0].path, "strategy_spec");  // 101 rules of 7 ids each
    EXPECT_EQ(issues[1].path, "rules");
    EXPECT_EQ(issues.back().code, "INVALID_STOP");
    EXPECT_EQ(issues.back().path, "rules[100].then[0].stop_loss.value");
}

TEST(VisualValidation, DeepDocumentIsRefusedBeforeAnyWalk) {
    ojson deep = ojson::array();
    // Each turn moves the nest into a new array. A copy would have to go through all the levels
    // built so far, every time.
    for (int i = 0; i < 100000; ++i) deep = ojson::array({std::move(deep)});
    ojson spec = minimal_spec();
    spec["metadata"]["description"] = ojson();
    // An unknown key, like colour above, so it would be a schema fault as well; it is moved in to
    // avoid copying the nest.
    spec["extra"] = std::move(deep);
    const auto issues = issues_of(spec);
    // The depth issue stands alone, without one for the unknown key: unlike the limits in the test
    // above, this one ends the validation.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].code, "COMPLEXITY_LIMIT");
    EXPECT_EQ(issues[0].message, "La estrategia supera la profundidad máxima de 128 niveles de JSON.");
}

TEST(VisualValidation, PriceProtectionOfATakeProfitLevel) {
    // The check takes a single action and an entry price, so no whole spec is needed.
    ojson action{{"action", "buy"},
                 {"take_profit",
                  {{"id", "66666666-6666-4666-8666-666666666666"}, {"mode", "price_level"}, {"value", level(1.1)}}}};
    EXPECT_TRUE(validate_price_protection(action, 1.0).empty());
    // The level of 1.1 was above an entry of 1.0 and is now below 1.2, which a buy may not have.
    // The last argument is the prefix of the reported path.
    const auto issues = validate_price_protection(action, 1.2, "rules[2].then[1]");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].code, "INVALID_TAKE_PROFIT");
    EXPECT_EQ(issues[0].path, "rules[2].then[1].take_profit");
    EXPECT_EQ(issues[0].message, "En una compra, el Take Profit debe estar por encima del precio de entrada.");
    action["action"] = "sell";
    // The level and entry that passed for the buy, 1.1 over 1.0, are refused for a sell.
    EXPECT_EQ(validate_price_protection(action, 1.0)[0].message,
              "En una venta, el Take Profit debe estar por debajo del precio de entrada.");
}

}  // namespace
}  // namespace corvane::visual
