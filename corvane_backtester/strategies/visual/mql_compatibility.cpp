/*
 * Decides whether a strategy can be written as an MQL advisor, and exports it if so.
 * CompatibilityAnalysis walks the spec's JSON and, without stopping at the first problem, records
 * an issue for each part outside the supported sets. export_mql runs that analysis itself and
 * reaches render_mql_advisor only with an empty list; otherwise it throws MqlExportError with the
 * issues. compatibility_payload gives the same result as JSON instead. The naming helpers at the
 * end also serve the analysis, which uses them to find names that would clash.
 */
#include "corvane_backtester/strategies/visual/mql_compatibility.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/strategies/visual/detail/json_access.hpp"
#include "corvane_backtester/strategies/visual/mql_generator.hpp"

namespace corvane::visual {

using common::ojson;

namespace {

using detail::member;
using detail::text;

// The first half is unit plus multiple, as Timeframe::label writes it. timeframe() tests
// membership here and repeats the names in its hint, so a change to the table has to reach that
// text too.
constexpr std::array<std::pair<const char*, const char*>, 9> kTimeframes{{{"M1", "PERIOD_M1"},
                                                                          {"M5", "PERIOD_M5"},
                                                                          {"M15", "PERIOD_M15"},
                                                                          {"M30", "PERIOD_M30"},
                                                                          {"H1", "PERIOD_H1"},
                                                                          {"H4", "PERIOD_H4"},
                                                                          {"D1", "PERIOD_D1"},
                                                                          {"W1", "PERIOD_W1"},
                                                                          {"MN1", "PERIOD_MN1"}}};

// This set and the four after it are what the analysis lets through. A name added here reaches
// render_mql_advisor, so the generator must be able to translate it first.
const std::set<std::string, std::less<>> kIndicators{"atr", "rsi", "moving_average"};
// For cross, logic, trend and compare, condition() also checks the operands or inputs; the others
// are accepted by their type alone.
const std::set<std::string, std::less<>> kConditions{
    "cross", "logic", "trend", "compare", "weekday", "constant", "time_window", "bar_direction", "position_state"};
const std::set<std::string, std::less<>> kActions{"buy", "sell", "close"};
const std::set<std::string, std::less<>> kProtections{"pips", "ticks", "price_level", "atr_multiple"};
const std::set<std::string, std::less<>> kCloseScopes{"all", "long", "short"};

// Names that a parameter's input may not take: what MQL reserves, and what the generated
// functions declare themselves (a parameter of that name would be shadowed inside them).
const std::set<std::string, std::less<>> kReservedWords{
    "bool",     "char",   "class",     "color",        "complex",  "const",    "continue", "datetime", "default",
    "delete",   "do",     "double",    "dynamic_cast", "else",     "enum",     "export",   "extern",   "false",
    "final",    "float",  "for",       "group",        "if",       "import",   "input",    "int",      "interface",
    "long",     "matrix", "namespace", "new",          "offsetof", "operator", "override", "private",  "protected",
    "public",   "return", "short",     "sinput",       "sizeof",   "static",   "string",   "struct",   "switch",
    "template", "this",   "true",      "typedef",      "typename", "uchar",    "uint",     "ulong",    "union",
    "ushort",   "using",  "vector",    "virtual",      "void",     "while",    "break",    "case",     "null"};

// Unlike detail::id_of, an empty id counts as none.
std::optional<std::string> non_empty_id(const ojson& node) {
    std::string id = text(node, "id");
    if (id.empty()) return std::nullopt;
    return id;
}

// A value as the system writes literal values in messages: 'text', True/False, digits.
std::string literal_text(const ojson& value) {
    if (value.is_string()) return common::py_repr_str(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    if (value.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + literal_text(value[i]);
        return out + "]";
    }
    // What is left is numbers and objects, written as compact JSON.
    return common::dump_tight(value);
}

// Gathers the issues of one spec. The form is held by reference and must outlive the object;
// analyze_mql_compatibility builds a temporary around spec.json and runs it at once.
class CompatibilityAnalysis {
public:
    explicit CompatibilityAnalysis(const ojson& form) : form_(form) {
        // Ids are indexed before the walk, so a reference can be resolved wherever it appears. A
        // missing list reads as null, over which the loop runs zero times.
        for (const ojson& p : member(form, "parameters")) parameters_.insert(text(p, "id"));
        // emplace keeps the first type if two indicators share an id.
        for (const ojson& i : member(form, "indicators")) indicators_.emplace(text(i, "id"), text(i, "type"));
    }

    // The order of the calls is the order of the issues in the result. A check that fails does not
    // hold back the next one, so the user gets the problems together.
    std::vector<MqlCompatibilityIssue> run() {
        timeframe();
        const ojson& rules = member(form_, "rules");
        if (!rules.is_array() || rules.empty()) add("MQL_NO_RULES", "rules", kNoRules);
        indicators();
        if (rules.is_array()) {
            for (std::size_t i = 0; i < rules.size(); ++i) rule(rules[i], "rules[" + std::to_string(i) + "]");
        }
        execution_policy();
        identifiers();
        return deduplicated();
    }

private:
    static constexpr const char* kNoRules = "No se genera un EA vacío: la estrategia necesita al menos una regla.";

    // The issue is filled by position, so the order inside the braces must follow the order of its
    // fields.
    void add(std::string code, std::string path, std::string message, std::optional<std::string> node_id = {},
             std::optional<std::string> hint = {}) {
        issues_.push_back({std::move(code), std::move(path), std::move(message), std::move(node_id), std::move(hint)});
    }

    void timeframe() {
        const ojson& tf = member(form_, "timeframe");
        // Unit "M" with multiple 5 gives "M5", which is in the table; multiple 2 gives "M2", which
        // is not and is reported. A missing multiple is written as "null" and fails the same way.
        const std::string label = text(tf, "unit") + member(tf, "multiple").dump();
        const bool known = std::any_of(kTimeframes.begin(), kTimeframes.end(),
                                       [&](const auto& entry) { return label == entry.first; });
        if (!known) {
            add("MQL_UNSUPPORTED_TIMEFRAME", "timeframe", label + " no tiene una constante portable común a MT4 y MT5.",
                std::nullopt, "Usa uno de: M1, M5, M15, M30, H1, H4, D1, W1, MN1.");
        }
    }

    void indicators() {
        const ojson& list = member(form_, "indicators");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const ojson& node = list[i];
            const std::string path = "indicators[" + std::to_string(i) + "]";
            const std::string type = text(node, "type");
            if (!kIndicators.contains(type)) {
                add("MQL_UNSUPPORTED_INDICATOR", path, type + " aún no tiene una traducción MQL verificada.",
                    non_empty_id(node));
                // The fields of an unknown type are not examined, so an unsupported indicator
                // yields just this one issue here.
                continue;
            }
            // Only these two have their source checked; an atr goes straight to its period.
            if (type == "rsi" || type == "moving_average") {
                const ojson& source = member(node, "source");
                // series() accepts a valid indicator_ref, since conditions may use one, so the
                // test that follows has to refuse it for a source. A dangling reference gets both
                // issues, under different codes.
                series(source, path + ".source");
                // MetaTrader's own functions take an applied price only; computing them on another
                // indicator would silently give the close's values.
                if (text(source, "type") == "indicator_ref") {
                    add("MQL_SECONDARY_SERIES_NOT_SUPPORTED", path + ".source",
                        "La primera versión calcula MA y RSI solo sobre un precio (open, high, low o close), no sobre "
                        "otro indicador.",
                        non_empty_id(source), "Usa un precio como fuente del indicador.");
                }
            }
            value(member(node, "period"), path + ".period");
        }
    }

    // Checks a number that is written in place or taken from a parameter. A missing node has the
    // empty type and ends as MQL_UNSUPPORTED_VALUE, so callers can pass member() straight in
    // without a test for presence.
    void value(const ojson& node, const std::string& path) {
        const std::string type = text(node, "type");
        if (type == "literal") return;
        if (type == "parameter_ref") {
            if (!parameters_.contains(text(node, "parameter_id"))) {
                add("MQL_DANGLING_PARAMETER", path, "La referencia no existe.", non_empty_id(node));
            }
            return;
        }
        add("MQL_UNSUPPORTED_VALUE", path, "Valor " + type + " no soportado.", non_empty_id(node));
    }

    // Accepts prices of the main symbol and timeframe, and references to a supported indicator.
    // Any other type, a missing one included, falls through to the last issue.
    void series(const ojson& node, const std::string& path) {
        const std::string type = text(node, "type");
        if (type == "ohlc") {
            const std::string tf = text(node, "timeframe");
            // An absent or empty timeframe counts as the primary one. Any text under "symbol" is
            // refused, even if it names the strategy's own symbol.
            if ((!tf.empty() && tf != "primary") || member(node, "symbol").is_string()) {
                add("MQL_SECONDARY_SERIES_NOT_SUPPORTED", path,
                    "La primera versión exporta solo el símbolo y timeframe principales.", non_empty_id(node));
            }
            return;
        }
        if (type == "indicator_ref") {
            const std::string indicator_id = text(node, "indicator_id");
            const auto it = indicators_.find(indicator_id);
            if (it == indicators_.end()) {
                add("MQL_DANGLING_INDICATOR", path, "El indicador no existe.", non_empty_id(node));
            } else if (!kIndicators.contains(it->second)) {
                // Carries the id of the referenced indicator and not of this node, because the
                // indicator is what has to be replaced.
                add("MQL_UNSUPPORTED_INDICATOR", path,
                    "El indicador " + it->second + " aún no tiene traducción MQL verificada.", indicator_id,
                    "Sustitúyelo por MA, RSI o ATR, o espera a que se publique su traductor.");
            }
            return;
        }
        add("MQL_SECONDARY_SERIES_NOT_SUPPORTED", path,
            "La primera versión exporta solo el símbolo y timeframe principales.", non_empty_id(node));
    }

    // Checks one side of a compare. A series is wrapped here in a "series_value" node, whereas
    // cross and trend hold the series directly.
    void scalar(const ojson& node, const std::string& path) {
        const std::string type = text(node, "type");
        if (type == "literal" || type == "parameter_ref") {
            value(node, path);
        } else if (type == "series_value") {
            series(member(node, "series"), path + ".series");
        } else {
            add("MQL_UNSUPPORTED_SCALAR", path, "Escalar no soportado.", non_empty_id(node));
        }
    }

    // Descends through logic groups, extending the path at each level so that an issue points at
    // the exact input. A type outside kConditions is reported once and its contents are skipped.
    void condition(const ojson& node, const std::string& path) {
        const std::string type = text(node, "type");
        if (!kConditions.contains(type)) {
            add("MQL_UNSUPPORTED_CONDITION", path, "La condición " + type + " aún no tiene traducción MQL verificada.",
                non_empty_id(node));
            return;
        }
        if (type == "compare") {
            scalar(member(node, "left"), path + ".left");
            scalar(member(node, "right"), path + ".right");
        } else if (type == "cross") {
            series(member(node, "left"), path + ".left");
            // The right side of a cross may be a series or a fixed level, so its type picks the
            // checker. An unknown type goes to value() and is reported there as an unsupported
            // value.
            const ojson& right = member(node, "right");
            const std::string right_type = text(right, "type");
            if (right_type == "ohlc" || right_type == "indicator_ref") {
                series(right, path + ".right");
            } else {
                value(right, path + ".right");
            }
        } else if (type == "trend") {
            series(member(node, "series"), path + ".series");
            value(member(node, "lookback"), path + ".lookback");
        } else if (type == "logic") {
            const ojson& inputs = member(node, "inputs");
            // A missing "inputs" reads as null, whose size is 0, so nothing is indexed.
            for (std::size_t k = 0; k < inputs.size(); ++k) {
                condition(inputs[k], path + ".inputs[" + std::to_string(k) + "]");
            }
        }
    }

    // Checks a stop loss or a take profit. A missing node has the empty mode, which is not in
    // kProtections, so it is reported like an unknown mode.
    void protection(const ojson& node, const std::string& path) {
        const std::string mode = text(node, "mode");
        if (!kProtections.contains(mode)) {
            add("MQL_UNSUPPORTED_PROTECTION", path, "Protección no soportada.", non_empty_id(node));
            return;
        }
        value(member(node, "value"), path + ".value");
        if (mode == "atr_multiple") {
            const auto it = indicators_.find(text(node, "atr_indicator_id"));
            // An id that leads nowhere and one that leads to, say, an rsi give the same issue: the
            // multiple needs an ATR to apply to.
            if (it == indicators_.end() || it->second != "atr") {
                add("MQL_ATR_REFERENCE_REQUIRED", path, "La protección ATR debe referenciar un ATR exportable.",
                    non_empty_id(node));
            }
        }
    }

    // Checks the condition and then the actions of one rule. The count of actions does not end the
    // check: with two actions the rule gets its issue and both are still examined.
    void rule(const ojson& node, const std::string& path) {
        condition(member(node, "when"), path + ".when");
        const ojson& actions = member(node, "then");
        if (actions.size() != 1) {
            add("MQL_ONE_ACTION_PER_RULE", path + ".then",
                "La primera versión requiere exactamente una acción por regla.", non_empty_id(node));
        }
        // Any kind other than "entry" is held to the terms of an exit.
        const bool entry = text(node, "kind") == "entry";
        for (std::size_t j = 0; j < actions.size(); ++j) {
            const ojson& action = actions[j];
            const std::string at = path + ".then[" + std::to_string(j) + "]";
            const std::string name = text(action, "action");
            if (!kActions.contains(name)) {
                add("MQL_UNSUPPORTED_ACTION", at, "La acción " + name + " aún no tiene traducción MQL verificada.",
                    non_empty_id(action));
                continue;
            }
            if (entry && name == "close")
                add("MQL_ENTRY_ACTION_REQUIRED", at, "Una entrada debe comprar o vender.", non_empty_id(action));
            if (!entry && name != "close")
                add("MQL_EXIT_ACTION_REQUIRED", at, "Una salida debe cerrar.", non_empty_id(action));
            // A close is checked for its scope only, and an absent or empty scope is accepted.
            // What follows the continue concerns buy and sell.
            if (name == "close") {
                const std::string scope = text(member(action, "selector"), "scope");
                if (!scope.empty() && !kCloseScopes.contains(scope)) {
                    add("MQL_CLOSE_SELECTOR_NOT_SUPPORTED", at + ".selector",
                        "Solo se exportan cierres de todas, largas o cortas.", non_empty_id(action));
                }
                continue;
            }
            const std::string order_type = text(action, "order_type");
            // An absent order_type counts as "market".
            if (!order_type.empty() && order_type != "market") {
                add("MQL_PENDING_NOT_SUPPORTED", at,
                    "Limit y Stop quedan bloqueadas hasta validar su ciclo de vida en MetaTrader.",
                    non_empty_id(action));
            }
            // empty() holds for null and for an empty list, so only a list with targets in it is
            // refused.
            if (!member(action, "take_profits").empty()) {
                add("MQL_SCALED_TARGETS_NOT_SUPPORTED", at, "Los objetivos escalonados aún no se exportan.",
                    non_empty_id(action));
            }
            const ojson& risk = member(action, "risk");
            // With mode "global" the value is not looked at. In any other case, a missing mode
            // included, it must be a literal or a known parameter.
            if (text(risk, "mode") != "global") value(member(risk, "value"), at + ".risk.value");
            // The stop loss is checked unconditionally, which makes it mandatory for an entry; the
            // take profit is checked only where there is one.
            protection(member(action, "stop_loss"), at + ".stop_loss");
            if (member(action, "take_profit").is_object())
                protection(member(action, "take_profit"), at + ".take_profit");
        }
    }

    // Holds the policy to the one behaviour that the export supports. It counts on the defaults
    // being filled in, as in a form built by StrategySpec::from_json: a missing field reads as
    // null and fails its comparison.
    void execution_policy() {
        const ojson& policy = member(form_, "execution_policy");
        const auto policy_id = non_empty_id(policy);
        // Compares JSON values, so the kind matters: true does not equal 1, while 1 and 1.0 are
        // equal numbers. A maximum of 3 gives a message that max_positions=1 is required and the
        // document uses 3.
        auto require = [&](const char* field, const ojson& expected) {
            const ojson& actual = member(policy, field);
            if (actual != expected) {
                add("MQL_UNSUPPORTED_EXECUTION_POLICY", std::string("execution_policy.") + field,
                    std::string("Se requiere ") + field + "=" + literal_text(expected) + "; el documento usa " +
                        literal_text(actual) + ".",
                    policy_id);
            }
        };
        require("max_positions", 1);
        require("max_long_positions", 1);
        require("max_short_positions", 1);
        require("one_entry_per_bar", true);
        require("allow_duplicate_entries", false);
        require("position_mode", "single");
        require("pyramiding", "forbid");
        require("entry_trigger", "edge");
        require("exit_trigger", "level");
        require("rule_order", "exits_first");
        require("entry_conflict_policy", "first_match");
        require("trading_schedule", "always");
        // The runtime keeps to these weekdays even on an "always" schedule; the advisor trades
        // every day, so only the full week translates.
        {
            // A set, so order and repeats do not matter: 6 down to 0 passes, while 0, 1, 2, 3, 4,
            // 5, 5 holds six days and is refused. A missing list gives no days and is refused as
            // well.
            std::set<long long> days;
            for (const ojson& d : member(policy, "trading_weekdays")) {
                if (d.is_number_integer()) days.insert(d.get<long long>());
            }
            if (days.size() != 7) {
                const ojson week = ojson::array({0, 1, 2, 3, 4, 5, 6});
                add("MQL_UNSUPPORTED_EXECUTION_POLICY", "execution_policy.trading_weekdays",
                    "Se requiere trading_weekdays=" + literal_text(week) + "; el documento usa " +
                        literal_text(member(policy, "trading_weekdays")) + ".",
                    policy_id);
            }
        }
        require("close_positions_at_session_end", false);
        require("close_positions_at_backtest_end", false);
        // The policy can be given for both sides or for one, so each of the three fields is
        // tested. Values other than "hedge" raise no issue here.
        for (const char* field :
             {"opposite_signal_policy", "opposite_signal_policy_long", "opposite_signal_policy_short"}) {
            if (text(policy, field) == "hedge") {
                add("MQL_UNSUPPORTED_EXECUTION_POLICY", std::string("execution_policy.") + field,
                    "La primera versión exportable no admite hedge.", policy_id);
            }
        }
        for (const char* field :
             {"minimum_bars_between_entries", "cooldown_bars_after_exit", "max_entries_per_day",
              "max_entries_per_session", "block_after_consecutive_losses", "active_from_utc", "active_until_utc"}) {
            const ojson& v = member(policy, field);
            // Null, 0 and 0.0 count as not set. Any text counts as set, which covers the two
            // fields that hold a point in time.
            const bool unset = v.is_null() || (v.is_number() && v.get<double>() == 0.0);
            if (!unset) {
                add("MQL_UNSUPPORTED_EXECUTION_POLICY", std::string("execution_policy.") + field,
                    std::string(field) + " aún no se exporta.", policy_id);
            }
        }
    }

    // The advisor's names come from user data: parameter inputs by their safe identifier and
    // per-node names by the first 12 hex digits of a node id. Either may clash and stop the
    // advisor from compiling, so the analysis refuses what it cannot name apart.
    void identifiers() {
        std::map<std::string, std::string> taken;  // safe identifier -> parameter name
        const ojson& params = member(form_, "parameters");
        for (std::size_t i = 0; i < params.size(); ++i) {
            const std::string name = text(params[i], "name");
            const std::string ident = mql_safe_identifier(name);
            const std::string path = "parameters[" + std::to_string(i) + "].name";
            // Tested before the name is claimed, so two parameters that both give "input" each get
            // this issue and are not reported against each other. The match with kReservedWords is
            // case-sensitive: "Input" is not in the set.
            if (kReservedWords.contains(ident) || is_mql_generator_local(ident)) {
                add("MQL_IDENTIFIER_CONFLICT", path,
                    "El parámetro " + name + " da el identificador MQL " + ident +
                        ", que es una palabra reservada o un nombre del EA.",
                    non_empty_id(params[i]), "Renombra el parámetro.");
                continue;
            }
            // emplace leaves the first holder in place. "stop loss" and "stop__loss" both become
            // stop_loss, so the second is reported and its message names the first.
            const auto [it, fresh] = taken.emplace(ident, name);
            if (!fresh) {
                add("MQL_IDENTIFIER_CONFLICT", path,
                    "El parámetro " + name + " da el identificador MQL " + ident + ", que ya usa el parámetro " +
                        it->second + ".",
                    non_empty_id(params[i]),
                    "Renombra uno de los dos: sus nombres no deben coincidir al unir o quitar guiones bajos.");
            }
        }

        // One family per prefix of per-node names; the same id met twice is one node.
        std::map<std::string, std::string> indicators, rules, actions, conditions;  // prefix -> id
        // Records an id under its prefix and reports a different id that arrives at the same
        // prefix. The families are separate maps, so a rule and an indicator may share a prefix.
        auto claim = [&](std::map<std::string, std::string>& family, const std::string& id, const std::string& path) {
            if (id.empty()) return;
            const auto [it, fresh] = family.emplace(mql_node_prefix(id), id);
            if (!fresh && it->second != id) {
                add("MQL_IDENTIFIER_CONFLICT", path,
                    "Los 12 primeros dígitos del id " + id + " coinciden con los de " + it->second +
                        "; el EA tendría dos nombres iguales.",
                    id, "Genera un id nuevo para uno de los dos nodos.");
            }
        };
        const ojson& list = member(form_, "indicators");
        for (std::size_t i = 0; i < list.size(); ++i) {
            claim(indicators, text(list[i], "id"), "indicators[" + std::to_string(i) + "]");
        }
        const ojson& rule_list = member(form_, "rules");
        for (std::size_t i = 0; i < rule_list.size(); ++i) {
            const ojson& r = rule_list[i];
            const std::string path = "rules[" + std::to_string(i) + "]";
            claim(rules, text(r, "id"), path);
            // The conditions of all rules go into one family, so a clash between two rules is
            // found too.
            walk_conditions(member(r, "when"), path + ".when",
                            [&](const ojson& node, const std::string& at) { claim(conditions, text(node, "id"), at); });
            // Actions are claimed for entry rules only; those of other rules may share a prefix
            // without an issue.
            if (text(r, "kind") == "entry") {
                const ojson& then = member(r, "then");
                for (std::size_t j = 0; j < then.size(); ++j) {
                    claim(actions, text(then[j], "id"), path + ".then[" + std::to_string(j) + "]");
                }
            }
        }
    }

    // Visits each condition of a tree, inputs before the group that holds them. If a group and one
    // of its inputs clash, the input therefore keeps the name and the group gets the issue.
    // Operands of a compare or a cross are not conditions and are not visited.
    template <typename Visit>
    static void walk_conditions(const ojson& node, const std::string& path, const Visit& visit) {
        if (text(node, "type") == "logic") {
            const ojson& inputs = member(node, "inputs");
            for (std::size_t k = 0; k < inputs.size(); ++k) {
                walk_conditions(inputs[k], path + ".inputs[" + std::to_string(k) + "]", visit);
            }
        }
        visit(node, path);
    }

    // Leaves one issue per code, path and node id, in the place of the first but with the content
    // of the last: from A1, B, A2, where A1 and A2 share a key, come A2, B.
    std::vector<MqlCompatibilityIssue> deduplicated() const {
        using Key = std::tuple<std::string, std::string, std::optional<std::string>>;
        std::vector<MqlCompatibilityIssue> out;
        // Holds positions and not pointers, because push_back may move the elements of out.
        std::map<Key, std::size_t> at;
        for (const auto& issue : issues_) {
            const Key key{issue.code, issue.path, issue.node_id};
            const auto it = at.find(key);
            if (it == at.end()) {
                at.emplace(key, out.size());
                out.push_back(issue);
            } else {
                out[it->second] = issue;
            }
        }
        return out;
    }

    const ojson& form_;
    std::set<std::string> parameters_;
    std::map<std::string, std::string> indicators_;  // id -> type
    // In the order found, repeats included, until deduplicated() copies them out.
    std::vector<MqlCompatibilityIssue> issues_;
};

// Puts only code and path in the text; messages and hints stay in the list that the error carries.
std::string join_mql_issues(const std::vector<MqlCompatibilityIssue>& issues) {
    std::string out;
    for (const auto& issue : issues) out += (out.empty() ? "" : "; ") + issue.code + " en " + issue.path;
    return out;
}

}  // namespace

// Matches exactly, so "MQL5" in capitals gives nullopt.
std::optional<MqlTarget> mql_target_of(std::string_view text) {
    if (text == "mql4") return MqlTarget::mql4;
    if (text == "mql5") return MqlTarget::mql5;
    return std::nullopt;
}

const char* mql_target_name(MqlTarget target) { return target == MqlTarget::mql4 ? "mql4" : "mql5"; }

ojson MqlCompatibilityIssue::to_dict() const {
    // Starts as null and becomes an object with the first key. Absent ids and hints are written as
    // null, so the keys are the same for each issue.
    ojson out;
    out["code"] = code;
    out["path"] = path;
    out["message"] = message;
    out["node_id"] = node_id ? ojson(*node_id) : ojson(nullptr);
    out["hint"] = hint ? ojson(*hint) : ojson(nullptr);
    return out;
}

// The message is joined in the base class, which is built first, so the list is still whole when
// it is read.
MqlExportError::MqlExportError(std::vector<MqlCompatibilityIssue> issues)
    : common::UnprocessableError(join_mql_issues(issues)), issues_(std::move(issues)) {}

// The target is not used: one set of limits serves MT4 and MT5, so a spec passes for both or for
// neither.
std::vector<MqlCompatibilityIssue> analyze_mql_compatibility(const StrategySpec& spec, MqlTarget) {
    return CompatibilityAnalysis(spec.json).run();
}

// Reports instead of throwing: an incompatible spec comes back with "compatible" false and its
// issues.
ojson compatibility_payload(const StrategySpec& spec, MqlTarget target) {
    const auto issues = analyze_mql_compatibility(spec, target);
    ojson list = ojson::array();
    for (const auto& issue : issues) list.push_back(issue.to_dict());
    ojson out;
    out["target"] = mql_target_name(target);
    out["compatible"] = issues.empty();
    out["issues"] = std::move(list);
    out["strategy_id"] = spec.id;
    out["strategy_name"] = spec.name;
    return out;
}

// The file name joins the cleaned strategy name, the run id as given and the extension of the
// target. "RSI 14 (H1)" with run id 42 for mql5 gives RSI_14_H1_42.mq5.
MqlExportArtifact export_mql(const StrategySpec& spec, MqlTarget target, std::string_view source_run_id,
                             std::string_view strategy_fingerprint) {
    // Run here even if the caller has asked before, so that no spec with an open issue is
    // rendered.
    auto issues = analyze_mql_compatibility(spec, target);
    if (!issues.empty()) throw MqlExportError(std::move(issues));
    MqlExportArtifact artifact;
    artifact.target = target;
    artifact.filename = mql_safe_identifier(spec.name) + "_" + std::string(source_run_id) +
                        (target == MqlTarget::mql4 ? ".mq4" : ".mq5");
    artifact.source = render_mql_advisor(spec, target, source_run_id, strategy_fingerprint);
    artifact.strategy_id = spec.id;
    artifact.strategy_fingerprint = std::string(strategy_fingerprint);
    artifact.source_run_id = std::string(source_run_id);
    return artifact;
}

// Replaces each character other than ASCII letters, digits and the underscore by one underscore,
// trims underscores at both ends and merges runs of them. "¿Cruce  rápido?" becomes Cruce_r_pido:
// the two bytes of the accented letter give one underscore, and the two spaces are merged.
std::string mql_safe_identifier(std::string_view text) {
    std::string replaced;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        replaced.push_back(kept ? static_cast<char>(c) : '_');
    }
    const std::size_t first = replaced.find_first_not_of('_');
    // An empty text, or one with no usable character, leaves nothing to build a name from. Two
    // parameters that both end here get the same identifier, which identifiers() reports.
    if (first == std::string::npos) return "CorvaneStrategy";
    const std::size_t last = replaced.find_last_not_of('_');
    std::string out;
    for (std::size_t i = first; i <= last; ++i) {
        if (replaced[i] == '_' && !out.empty() && out.back() == '_') continue;
        out.push_back(replaced[i]);
    }
    // Cut after the runs are merged, so the 80 counts characters that remain. Names that differ
    // only beyond that point become equal, and for parameters identifiers() reports the clash.
    if (out.size() > 80) out.resize(80);
    return out.empty() ? "CorvaneStrategy" : out;
}

// Takes the first 12 characters that are not hyphens: 1234abcd-56ef-7890 gives 1234abcd56ef. A
// shorter id comes back whole, without its hyphens.
std::string mql_node_prefix(std::string_view id) {
    std::string hex;
    for (char c : id) {
        if (c != '-') hex.push_back(c);
        if (hex.size() == 12) break;
    }
    return hex;
}

// The label is formed as timeframe() forms it from the JSON, so a spec that passed the analysis
// finds its constant here; others give nullopt.
std::optional<std::string> mql_timeframe_constant(const Timeframe& timeframe) {
    const std::string label = timeframe.label();
    for (const auto& [name, constant] : kTimeframes) {
        if (label == name) return std::string(constant);
    }
    return std::nullopt;
}

}  // namespace corvane::visual
