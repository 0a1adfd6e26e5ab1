/*
 * Builds ready-made trading strategies as JSON and expands named macros into single condition
 * nodes. Small helpers in the anonymous namespace make the nodes (series, literals, indicators,
 * conditions, rules), template_payload combines them into a whole strategy, and build_template
 * passes that through parse_strategy_spec before handing out its JSON. Two constant lists drive
 * the catalogues, and their ids must agree with the string comparisons in template_payload and
 * expand_macro. Indicators and rules are tied together only by generated UUIDs, so a reference is
 * valid only inside the payload it was made for. Nothing else is shared between calls, and an
 * unknown id or missing macro argument ends in VisualLookupError.
 */
#include "corvane_backtester/strategies/visual/templates.hpp"

#include <functional>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::visual {

using common::ojson;

namespace {

// ---- pieces shared by the templates ---------------------------------------------------------

ojson series(const char* field = "close") {
    return ojson{{"type", "ohlc"}, {"field", field}, {"timeframe", "primary"}};
}
// The value type travels with the value, so a plain number is never ambiguous: bars(12) and
// literal("pips", 12) carry the same 12 but differ in value_type.
ojson literal(const char* value_type, ojson value) {
    return ojson{{"type", "literal"}, {"value_type", value_type}, {"value", value}};
}
ojson bars(long long n) { return literal("bars", n); }
ojson ref(const std::string& indicator_id) { return ojson{{"type", "indicator_ref"}, {"indicator_id", indicator_id}}; }
// Turns a series into one value taken at a bar offset: 0 reads the bar being evaluated, 1 the bar
// before it. The offset is a bare integer here, not a bars literal as indicator periods are.
ojson value_of(ojson s, long long offset = 0) {
    return ojson{{"type", "series_value"}, {"series", std::move(s)}, {"offset_bars", offset}};
}

// Writes id and type first and then copies the fields over, so those two lead the object. A field
// that was itself called id or type would overwrite them.
ojson indicator(const std::string& id, const char* type, ojson fields) {
    ojson out{{"id", id}, {"type", type}};
    for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
    return out;
}
// The method is fixed to EMA on the primary close, so templates using this helper differ only in
// the period.
ojson moving_average(const std::string& id, long long period) {
    return indicator(id, "moving_average", {{"source", series()}, {"period", bars(period)}, {"method", "EMA"}});
}

// Compares two single values, so the templates wrap each operand in value_of first. The result can
// stay true for many bars in a row, unlike a cross.
ojson compare(const char* op, ojson left, ojson right) {
    return ojson{{"type", "compare"}, {"operator", op}, {"left", std::move(left)}, {"right", std::move(right)}};
}
// Takes whole series or a literal level rather than value_of nodes, because detecting a crossing
// needs more than one bar of each side. The bar offset therefore sits on the condition itself.
ojson cross(const char* op, ojson left, ojson right) {
    return ojson{{"type", "cross"},
                 {"operator", op},
                 {"left", std::move(left)},
                 {"right", std::move(right)},
                 {"offset_bars", 0}};
}
// Joins exactly two conditions; nest the calls for more, as the session template does for three.
ojson all_of(ojson a, ojson b) {
    return ojson{{"type", "logic"}, {"operator", "and"}, {"inputs", ojson::array({std::move(a), std::move(b)})}};
}

// Every template entry shares this action: a market order risking 1 percent, with a 30 pip stop
// and a 60 pip target, so the target is twice the stop distance. Changing a number here changes
// all templates.
ojson standard_action(const char* side) {
    const auto protection = [](long long pips) {
        return ojson{{"type", "protection"}, {"mode", "pips"}, {"value", literal("pips", pips)}};
    };
    return ojson{{"action", side},
                 {"order_type", "market"},
                 {"risk", ojson{{"type", "risk"}, {"value", literal("percent", 1)}}},
                 {"stop_loss", protection(30)},
                 {"take_profit", protection(60)}};
}
// Wraps one condition and one standard action into an entry rule. The side is turned into a
// std::string because comparing two const char pointers would compare addresses, not text. A buy
// gets priority 10, and anything else gets 20, so the two rules of a template never share a
// priority.
ojson entry_rule(const char* name, const char* side, ojson when) {
    return ojson{{"type", "rule"},
                 {"name", name},
                 {"priority", std::string(side) == "buy" ? 10 : 20},
                 {"kind", "entry"},
                 {"when", std::move(when)},
                 {"then", ojson::array({standard_action(side)})}};
}

// The common shell of every template: EURUSD on five-minute bars, no parameters, one position at
// most, evaluated at bar close. Entries are edge-triggered, which matters for compare conditions
// that hold over several bars. The strategy id is new on each call, so building the same template
// twice gives two distinct strategies.
ojson base(const TemplateDefinition& t, ojson indicators, ojson rules) {
    return ojson{{"schema_version", 2},
                 {"id", common::uuid4_string()},
                 {"metadata", ojson{{"name", t.name}, {"description", t.description}}},
                 {"symbol", "EURUSD"},
                 {"timeframe", ojson{{"unit", "M"}, {"multiple", 5}}},
                 {"parameters", ojson::array()},
                 {"indicators", std::move(indicators)},
                 {"rules", std::move(rules)},
                 {"execution_policy", ojson{{"evaluation", "bar_close"},
                                            {"max_positions", 1},
                                            {"entry_trigger", "edge"},
                                            {"exit_trigger", "level"},
                                            {"opposite_signal_policy", "close_and_reverse"}}}};
}

// Selects the payload by id and falls through to the session template for whatever is left. That
// is sound only because build_template passes entries of templates(); a new entry there needs its
// own branch above the final one, or it would produce the session strategy.
ojson template_payload(const TemplateDefinition& t) {
    const auto fresh = [] { return common::uuid4_string(); };
    const std::string& id = t.id;
    if (id == "ma_cross") {
        // The ids are made before the payload because each is used twice: once on the indicator
        // and once in the references inside the rules. Calling fresh() at each place would leave
        // the rules pointing at no indicator.
        const std::string fast = fresh(), slow = fresh();
        return base(t, ojson::array({moving_average(fast, 12), moving_average(slow, 26)}),
                    ojson::array({entry_rule("Cruce alcista", "buy", cross("crosses_above", ref(fast), ref(slow))),
                                  entry_rule("Cruce bajista", "sell", cross("crosses_below", ref(fast), ref(slow)))}));
    }
    if (id == "rsi_reversal") {
        const std::string rsi = fresh();
        // The buy side goes through the macro, which also needs an id for the condition node. The
        // sell side is built directly, since this macro can only cross upwards: buy when RSI rises
        // through 30, sell when it falls through 70.
        ojson up = expand_macro("rsi_crosses_above_level",
                                {{"id", fresh()}, {"rsi", ref(rsi)}, {"level", literal("number", 30)}});
        return base(t, ojson::array({indicator(rsi, "rsi", {{"source", series()}, {"period", bars(14)}})}),
                    ojson::array({entry_rule("RSI sale de sobreventa", "buy", up),
                                  entry_rule("RSI sale de sobrecompra", "sell",
                                             cross("crosses_below", ref(rsi), literal("number", 70)))}));
    }
    if (id == "high_low_breakout") {
        const std::string hi = fresh(), lo = fresh();
        // The extremes are read one bar back so that the current bar is not part of its own range.
        // Suppose the previous 20 bars peaked at 1.1050 and this bar has a high of 1.1055 and
        // closes at 1.1052: against 1.1050 the breakout holds, but against a range including this
        // bar the close could never exceed 1.1055.
        return base(t,
                    ojson::array({indicator(hi, "rolling_extrema",
                                            {{"source", series("high")}, {"period", bars(20)}, {"mode", "highest"}}),
                                  indicator(lo, "rolling_extrema",
                                            {{"source", series("low")}, {"period", bars(20)}, {"mode", "lowest"}})}),
                    ojson::array({entry_rule("Cierre rompe máximo previo", "buy",
                                             compare("gt", value_of(series()), value_of(ref(hi), 1))),
                                  entry_rule("Cierre rompe mínimo previo", "sell",
                                             compare("lt", value_of(series()), value_of(ref(lo), 1)))}));
    }
    if (id == "bollinger_breakout") {
        const std::string upper = fresh(), lower = fresh();
        // Both bands share source, period and deviations, so they belong to the same envelope and
        // differ only in which edge they give.
        const auto band = [&](const std::string& bid, const char* which) {
            return indicator(bid, "bollinger_band",
                             {{"source", series()}, {"period", bars(20)}, {"band", which}, {"deviations", 2.0}});
        };
        // Unlike the high/low breakout, the band is read at offset 0, so the close is measured
        // against the band of its own bar.
        return base(t, ojson::array({band(upper, "upper"), band(lower, "lower")}),
                    ojson::array({entry_rule("Cierre sobre banda superior", "buy",
                                             compare("gt", value_of(series()), value_of(ref(upper)))),
                                  entry_rule("Cierre bajo banda inferior", "sell",
                                             compare("lt", value_of(series()), value_of(ref(lower))))}));
    }
    if (id == "macd_cross") {
        const std::string macd = fresh(), signal = fresh();
        // The MACD line and its signal are two separate indicators, so their periods 12, 26 and 9
        // must stay equal; otherwise the cross would compare lines from different calculations.
        const auto line = [&](const std::string& lid, const char* component) {
            return indicator(lid, "macd_component",
                             {{"source", series()},
                              {"fast_period", bars(12)},
                              {"slow_period", bars(26)},
                              {"signal_period", bars(9)},
                              {"component", component}});
        };
        return base(
            t, ojson::array({line(macd, "macd"), line(signal, "signal")}),
            ojson::array({entry_rule("MACD cruza al alza", "buy", cross("crosses_above", ref(macd), ref(signal))),
                          entry_rule("MACD cruza a la baja", "sell", cross("crosses_below", ref(macd), ref(signal)))}));
    }
    if (id == "trend_pullback") {
        const std::string trend = fresh(), pullback = fresh();
        // The 50-bar average gives the direction and the 20-bar one the timing, and both
        // conditions must hold on the same bar. With the averages at 1.1000 and 1.1040, a close
        // moving from 1.1035 to 1.1045 buys: it is above the slow average and has just crossed the
        // fast one.
        return base(t, ojson::array({moving_average(trend, 50), moving_average(pullback, 20)}),
                    ojson::array({entry_rule("Pullback long a favor de tendencia", "buy",
                                             all_of(compare("gt", value_of(series()), value_of(ref(trend))),
                                                    cross("crosses_above", series(), ref(pullback)))),
                                  entry_rule("Pullback short a favor de tendencia", "sell",
                                             all_of(compare("lt", value_of(series()), value_of(ref(trend))),
                                                    cross("crosses_below", series(), ref(pullback))))}));
    }
    if (id == "previous_day_breakout") {
        const std::string hi = fresh(), lo = fresh();
        // A period_offset of 1 selects the day before the current one, so the level does not move
        // with today's prices. Minutes 0 to 1439 span all 1440 minutes of a day.
        const auto level = [](const std::string& lid, const char* field) {
            return indicator(lid, "market_level",
                             {{"period", "day"},
                              {"field", field},
                              {"period_offset", 1},
                              {"session_mode", "instrument"},
                              {"start_minute_utc", 0},
                              {"end_minute_utc", 1439}});
        };
        return base(t, ojson::array({level(hi, "high"), level(lo, "low")}),
                    ojson::array({entry_rule("Ruptura del máximo diario anterior", "buy",
                                             compare("gt", value_of(series()), value_of(ref(hi)))),
                                  entry_rule("Ruptura del mínimo diario anterior", "sell",
                                             compare("lt", value_of(series()), value_of(ref(lo))))}));
    }
    if (id == "candle_patterns") {
        // Both patterns get identical tolerances, direction and offset, so only the pattern name
        // tells them apart. The condition refers to no indicator, which is why the indicator list
        // stays empty.
        const auto pattern = [](const char* which) {
            return ojson{{"type", "candle_pattern"},
                         {"pattern", which},
                         {"direction", "any"},
                         {"body_to_range_max", 0.1},
                         {"engulfing_body_ratio_min", 1.0},
                         {"wick_to_body_min", 2.0},
                         {"opposite_wick_to_body_max", 0.5},
                         {"offset_bars", 0}};
        };
        return base(t, ojson::array(),
                    ojson::array({entry_rule("Hammer pedagógico", "buy", pattern("hammer")),
                                  entry_rule("Shooting Star pedagógico", "sell", pattern("shooting_star"))}));
    }
    // named_session_filter
    const ojson session{{"type", "calendar"},
                        {"operator", "named_session"},
                        {"minute", 0},
                        {"date", "2000-01-01"},
                        {"month", 1},
                        {"period", "day"},
                        {"session_name", "principal"},
                        {"timezone_offset_minutes", 0}};
    // Days 5 and 6 are the ones excluded; with the Monday-to-Friday description in the catalogue,
    // that means counting from Monday as 0, so 5 is Saturday and 6 is Sunday.
    const auto not_day = [](int day) { return ojson{{"type", "weekday"}, {"weekday", day}, {"operator", "is_not"}}; };
    // The only template with a single rule: it buys while the named session is on and the day is
    // neither 5 nor 6. all_of takes two inputs, hence the nesting.
    return base(
        t, ojson::array(),
        ojson::array({entry_rule("Entrada dentro de sesión", "buy", all_of(session, all_of(not_day(5), not_day(6))))}));
}

// Returns a reference into the caller's map, valid only while that map lives. Only absence is an
// error; the kind of value is not checked here.
const ojson& argument(const std::map<std::string, ojson>& arguments, const char* name) {
    auto it = arguments.find(name);
    if (it == arguments.end()) throw VisualLookupError(std::string("Falta el argumento de la macro: ") + name);
    return it->second;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. List order is the order shown by template_catalog. Each id must have its branch in
// template_payload.
const std::vector<TemplateDefinition>& templates() {
    static const std::vector<TemplateDefinition> list{
        {"ma_cross",
         "Cruce de medias",
         "Cruza una media rápida con una lenta.",
         "trend",
         {"tendencia", "medias", "ema", "cruce"},
         "EMA 12 cruza EMA 26."},
        {"rsi_reversal",
         "RSI sobrecompra/sobreventa",
         "Busca el regreso del RSI desde zonas extremas.",
         "reversal",
         {"reversión", "rsi", "sobrecompra", "sobreventa"},
         "RSI cruza 30 al alza."},
        {"high_low_breakout",
         "Ruptura de máximo/mínimo",
         "Entra cuando el cierre supera el extremo previo del rango.",
         "breakout",
         {"ruptura", "máximo", "mínimo", "rango"},
         "El cierre supera el máximo de 20 velas."},
        {"bollinger_breakout",
         "Ruptura de Bandas de Bollinger",
         "Busca cierres que salen de la banda superior o inferior.",
         "volatility",
         {"volatilidad", "bollinger", "bandas", "ruptura"},
         "El cierre cruza la banda superior de Bollinger."},
        {"macd_cross",
         "Cruce MACD",
         "Compara la línea MACD con su línea de señal.",
         "trend",
         {"tendencia", "macd", "señal"},
         "MACD cruza su señal al alza."},
        {"trend_pullback",
         "Tendencia más pullback",
         "Opera una reanudación a favor de una tendencia medida por medias.",
         "trend",
         {"tendencia", "retroceso", "pullback", "media"},
         "El precio recupera la media dentro de una tendencia."},
        {"previous_day_breakout",
         "Ruptura del día anterior",
         "Compra sobre el máximo diario anterior y vende bajo su mínimo.",
         "breakout",
         {"ruptura", "día anterior", "máximo", "mínimo"},
         "El cierre supera el máximo de ayer."},
        {"candle_patterns",
         "Patrones de vela con tolerancias",
         "Compra un Hammer y vende un Shooting Star usando fórmulas visibles.",
         "reversal",
         {"reversión", "velas", "hammer", "shooting star"},
         "Hammer confirmado al cierre."},
        {"named_session_filter",
         "Filtro de sesión y horario",
         "Opera solo dentro de la sesión principal y de lunes a viernes.",
         "sessions",
         {"sesión", "horario", "días", "calendario"},
         "Opera entre las 08:00 y las 17:00 UTC."}};
    return list;
}

// Presentation data only: the expansion of each id is coded in expand_macro, so adding an entry
// here means adding a case there too.
const std::vector<MacroDefinition>& macros() {
    static const std::vector<MacroDefinition> list{
        {"rsi_crosses_above_level", "RSI cruza por encima de un nivel",
         "Se expande a un cruce causal entre RSI y un nivel numérico."},
        {"bar_closes_above_moving_average", "El cierre queda sobre una media móvil",
         "Se expande a una comparación del cierre de la vela con una media móvil."},
        {"stochastic_k_crosses_d", "Stochastic %K cruza %D", "Se expande a un cruce causal entre las líneas %K y %D."},
        {"cci_crosses_above_level", "CCI cruza por encima de un nivel",
         "Se expande a un cruce causal entre CCI y un nivel numérico."},
        {"adx_is_above_level", "ADX está sobre un nivel", "Se expande a una comparación de ADX con un nivel numérico."},
        {"oscillator_crosses_level", "Oscilador cruza un nivel",
         "Macro reutilizable para Momentum, ROC, CCI, Williams %R y otros osciladores."},
        {"aroon_up_crosses_down", "Aroon Up cruza Aroon Down",
         "Se expande a un cruce causal de las dos salidas Aroon."},
        {"average_volume_is_rising", "Average Volume está subiendo",
         "Se expande al operador genérico rising sobre Average Volume."}};
    return list;
}

// Makes a new array on each call, in list order, with descriptive fields only. No strategy is
// built, so no UUIDs are generated for a listing.
ojson template_catalog() {
    ojson out = ojson::array();
    for (const auto& t : templates()) {
        out.push_back(ojson{{"id", t.id},
                            {"name", t.name},
                            {"description", t.description},
                            {"category", t.category},
                            {"tags", t.tags},
                            {"example", t.example}});
    }
    return out;
}

// Lists id, name and description, but not the arguments a macro expects; those are known only from
// the calls in expand_macro.
ojson macro_catalog() {
    ojson out = ojson::array();
    for (const auto& m : macros()) out.push_back(ojson{{"id", m.id}, {"name", m.name}, {"description", m.description}});
    return out;
}

// The id must match exactly, and it is looked up before any payload is made, so an unknown one
// throws instead of reaching the last branch of template_payload. The caller gets the JSON held by
// the parse result, not the raw payload.
ojson build_template(std::string_view template_id) {
    for (const auto& t : templates()) {
        if (t.id == template_id) return parse_strategy_spec(template_payload(t)).json;
    }
    throw VisualLookupError("plantilla desconocida: " + std::string(template_id));
}

// Each macro becomes one condition node built from the caller's arguments, which are inserted as
// given. Every macro needs an id argument; names that a macro does not use are ignored. The result
// is not validated here, so that is left to whatever parses the strategy containing it.
ojson expand_macro(std::string_view name, const std::map<std::string, ojson>& arguments) {
    // The flag says whether the caller may choose the direction. With it set, an operator argument
    // replaces crosses_above; without it, such an argument is ignored and the cross is always
    // upwards.
    const auto crossing = [&](const char* left, const char* right, bool operator_given) {
        std::string op = "crosses_above";
        if (operator_given && arguments.count("operator") != 0) op = argument(arguments, "operator").get<std::string>();
        return ojson{{"id", argument(arguments, "id")},
                     {"type", "cross"},
                     {"operator", op},
                     {"left", argument(arguments, left)},
                     {"right", argument(arguments, right)},
                     {"offset_bars", 0}};
    };
    // The operator is fixed to greater-than, so operand order carries the meaning: left must
    // exceed right. Operands are not wrapped in value_of here, so callers pass nodes already in
    // the form a compare takes.
    const auto comparing = [&](const char* left, const char* right) {
        return ojson{{"id", argument(arguments, "id")},
                     {"type", "compare"},
                     {"operator", "gt"},
                     {"left", argument(arguments, left)},
                     {"right", argument(arguments, right)}};
    };
    if (name == "rsi_crosses_above_level") return crossing("rsi", "level", false);
    if (name == "bar_closes_above_moving_average") return comparing("close", "moving_average");
    if (name == "stochastic_k_crosses_d") return crossing("k", "d", true);
    if (name == "cci_crosses_above_level") return crossing("cci", "level", false);
    if (name == "adx_is_above_level") return comparing("adx", "level");
    if (name == "oscillator_crosses_level") return crossing("oscillator", "level", true);
    if (name == "aroon_up_crosses_down") return crossing("up", "down", true);
    // The one macro that is neither a cross nor a compare: it tests a single series for rising
    // over the lookback supplied by the caller, so there is no second operand.
    if (name == "average_volume_is_rising") {
        return ojson{{"id", argument(arguments, "id")},
                     {"type", "trend"},
                     {"operator", "rising"},
                     {"series", argument(arguments, "average_volume")},
                     {"lookback", argument(arguments, "lookback")},
                     {"offset_bars", 0}};
    }
    // Reached only when no name matched, and before any argument is read, so an unknown macro is
    // reported as such even if its arguments are missing too.
    throw VisualLookupError("Macro desconocida: " + std::string(name));
}

}  // namespace corvane::visual
