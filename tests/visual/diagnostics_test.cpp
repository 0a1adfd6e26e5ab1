// Static diagnostics of a rule tree (what can be proven without market data) and the fingerprint
// of a spec, on specs parsed the way the editor's are.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/strategies/visual/diagnostics.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "visual_fixtures.hpp"

namespace corvane::visual {
namespace {

using common::ojson;

// The parameter is a double, so number(5) stores 5.0: every threshold in the table below is of the
// decimal kind, and two calls with the same argument give equal nodes, which the cases on repeats
// rely on.
ojson number(double v) { return ojson{{"type", "literal"}, {"value_type", "number"}, {"value", v}}; }
// The RSI now (x) and one bar back (y): two terms.
ojson rsi(int offset) {
    // Only offset_bars sets the two terms apart. The case "bounds on different terms" (x > 5 with
    // y < 3) expects no finding, so the offset has to count as part of a term's identity.
    return ojson{{"type", "series_value"},
                 {"series", {{"type", "indicator_ref"}, {"indicator_id", testing::kRsiId}}},
                 {"offset_bars", offset}};
}
// Namespace-scope constants of one source file are initialized from top to bottom, and A and B are
// built from x and y, so these two must stay above them.
const ojson x = rsi(0);
const ojson y = rsi(1);
// Both sides are whole nodes, so a literal can stand on the left. cmp("lt", number(3), x) means 3
// < x, a lower bound on x, and the mirrored cases depend on it. No id is set here; the ids that
// the findings are checked against come from the parsed spec.
ojson cmp(const char* op, const ojson& left, const ojson& right) {
    return ojson{{"type", "compare"}, {"operator", op}, {"left", left}, {"right", right}};
}
// The list is filled with push_back rather than a braced list, because braces around pairs that
// start with a string can be read as a JSON object. The vector is taken by value, so its nodes can
// be moved out without touching the caller's.
ojson group(const char* op, std::vector<ojson> inputs) {
    ojson list = ojson::array();
    for (auto& input : inputs) list.push_back(std::move(input));
    return ojson{{"type", "logic"}, {"operator", op}, {"inputs", std::move(list)}};
}
ojson all(std::vector<ojson> inputs) { return group("and", std::move(inputs)); }
ojson any(std::vector<ojson> inputs) { return group("or", std::move(inputs)); }
// A negation has the same shape as the other groups, with a single entry in its inputs, so
// whatever it negates sits at ".inputs[0]" of its path.
ojson negation(ojson input) { return group("not", {std::move(input)}); }
ojson constant(bool value) { return ojson{{"type", "constant"}, {"value", value}}; }
// Two conditions whose truth depends on the market.
const ojson A = cmp("gt", x, number(50));
// A bounds x and B bounds y, so the two share no term: all({A, B}) can serve as the sound rule
// that has no finding.
const ojson B = cmp("lt", y, number(20));

// Builds one rule per condition, in order, so conditions[i] ends up at "rules[i].when". The
// conditions must be valid for the parser, which reports a bad spec by throwing, and the test
// would then end before analysing anything.
StrategySpec spec_with(std::vector<ojson> conditions) {
    ojson spec = testing::minimal_spec();
    // Has to be a copy, taken before the next line empties the rules: it is the mould that gives
    // each new rule everything except its name and condition.
    const ojson first = spec["rules"][0];
    spec["rules"] = ojson::array();
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        ojson rule = first;
        // The number matches the index in the path, and the messages quote this name: the rule at
        // rules[2] is reported as «Regla 2».
        rule["name"] = "Regla " + std::to_string(i);
        rule["when"] = std::move(conditions[i]);
        spec["rules"].push_back(std::move(rule));
    }
    return parse_strategy_spec(spec);
}

// The node at a path such as "rules[0].when.inputs[1]" in the parsed spec.
const ojson& node_at(const ojson& root, const std::string& path) {
    // Each turn of the loop takes one key and then any indices behind it. For
    // "rules[0].when.inputs[1]" the first turn reads "rules" and [0] and leaves i at 8, on the
    // dot; the second reads "when"; the third reads "inputs" and [1], which brings i to 23, the
    // length of the path.
    const ojson* at = &root;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '.') ++i;
        const std::size_t end = path.find_first_of(".[", i);
        // The test on end skips an empty key, as when a path begins with an index. For the last
        // key end is npos, and substr cuts the oversized length at the end of the text. Access
        // goes through a const value, so nothing is inserted for a missing key: the path has to
        // exist in the tree.
        if (end != i) at = &(*at)[path.substr(i, end - i)];
        // Turning npos into the length of the path lets both loop conditions stop after a final
        // key that has no index.
        i = end == std::string::npos ? path.size() : end;
        while (i < path.size() && path[i] == '[') {
            const std::size_t close = path.find(']', i);
            // The digits lie strictly between the brackets: with '[' at 20 and ']' at 22, one
            // character is read from 21.
            at = &(*at)[std::stoul(path.substr(i + 1, close - i - 1))];
            i = close + 1;
        }
    }
    return *at;
}

// The node id is not part of an expectation because it differs from one parse to the next; the
// test looks it up from the path instead.
struct Finding {
    std::string code;
    std::string path;
};

// Every case goes through the real parser before the analysis. Codes, paths, their number and
// their order must all match, so an extra finding fails a case just as a lost one does.
TEST(VisualDiagnostics, FindingsOfEachTreeShape) {
    struct Case {
        const char* name;
        std::vector<ojson> conditions;  // one rule each
        std::vector<Finding> expected;  // in the order found
    };
    // Serves the cases with a single rule; the case with three rules writes its paths in full.
    const std::string when = "rules[0].when";
    // Contradictions are reported at the conjunction, repeats at the later copy. For {A, not A, A,
    // not A} that gives inputs[2] and inputs[3] as repeats, then a single contradiction at the
    // group. Bounds are judged by the values they leave: x >= 5 with x <= 5 leaves 5, but x > 5
    // with x <= 5 leaves nothing. Among several lower bounds the highest counts, so x > 5, x > 7
    // and x < 6 contradict each other although 5 and 6 alone would not.
    const std::vector<Case> cases{
        {"bounds that exclude each other",
         {all({cmp("gt", x, number(5)), cmp("lt", x, number(3))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"closed bounds that meet", {all({cmp("gte", x, number(5)), cmp("lte", x, number(5))})}, {}},
        {"a strict bound at the meeting point",
         {all({cmp("gt", x, number(5)), cmp("lte", x, number(5))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"two different equalities",
         {all({cmp("eq", x, number(2)), cmp("eq", x, number(3))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"an equality outside a strict lower bound",
         {all({cmp("eq", x, number(4)), cmp("gt", x, number(4))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"an equality inside closed bounds",
         {all({cmp("eq", x, number(4)), cmp("gte", x, number(4)), cmp("lte", x, number(4))})},
         {}},
        {"an inequality never contradicts", {all({cmp("neq", x, number(5)), cmp("eq", x, number(5))})}, {}},
        {"the tightest lower bound wins",
         {all({cmp("gt", x, number(5)), cmp("gt", x, number(7)), cmp("lt", x, number(6))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"the tightest upper bound wins",
         {all({cmp("lt", x, number(6)), cmp("lt", x, number(4)), cmp("gt", x, number(5))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"a strict bound wins a tie whatever its place",
         {all({cmp("gte", x, number(5)), cmp("gt", x, number(5)), cmp("lte", x, number(5))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"a literal on the left is mirrored",
         {all({cmp("lt", number(3), x), cmp("lt", x, number(2))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"a mirrored lower bound",
         {all({cmp("gt", number(2), x), cmp("gt", x, number(3))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"mirrored bounds that agree", {all({cmp("lt", number(5), x), cmp("gt", x, number(6))})}, {}},
        {"bounds on different terms", {all({cmp("gt", x, number(5)), cmp("lt", y, number(3))})}, {}},
        {"two contradicting terms in one group",
         {all({cmp("gt", x, number(5)), cmp("lt", x, number(3)), cmp("gt", y, number(5)), cmp("lt", y, number(3))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"two literals: a bound on the left one",
         {all({cmp("gt", number(5), number(3)), cmp("lt", number(5), number(3))})},
         {{"STATIC_BOUND_CONTRADICTION", when}}},
        {"bounds in a disjunction", {any({cmp("gt", x, number(5)), cmp("lt", x, number(3))})}, {}},
        {"a branch three times",
         {all({A, A, A})},
         {{"STATIC_REDUNDANT_CONDITION", when + ".inputs[1]"}, {"STATIC_REDUNDANT_CONDITION", when + ".inputs[2]"}}},
        {"a repeat in a disjunction", {any({B, A, B})}, {{"STATIC_REDUNDANT_CONDITION", when + ".inputs[2]"}}},
        {"a repeated equality is a repeat, not a contradiction",
         {all({cmp("eq", x, number(2)), cmp("eq", x, number(2))})},
         {{"STATIC_REDUNDANT_CONDITION", when + ".inputs[1]"}}},
        {"a condition beside its negation", {all({A, negation(A)})}, {{"STATIC_NEGATION_CONTRADICTION", when}}},
        {"a negation first", {all({negation(B), A, B})}, {{"STATIC_NEGATION_CONTRADICTION", when}}},
        {"a condition or its negation", {any({A, negation(A)})}, {}},
        {"a negated group is never matched", {all({negation(all({A, B})), all({A, B})})}, {}},
        {"repeats and a negation, each once",
         {all({A, negation(A), A, negation(A)})},
         {{"STATIC_REDUNDANT_CONDITION", when + ".inputs[2]"},
          {"STATIC_REDUNDANT_CONDITION", when + ".inputs[3]"},
          {"STATIC_NEGATION_CONTRADICTION", when}}},
        {"constant false", {constant(false)}, {{"STATIC_UNREACHABLE_RULE", when}}},
        {"a conjunction with a false input", {all({constant(false), A})}, {{"STATIC_UNREACHABLE_RULE", when}}},
        {"a disjunction with a true input", {any({A, constant(true)})}, {{"STATIC_ALWAYS_TRUE_RULE", when}}},
        {"a negated falsehood", {negation(constant(false))}, {{"STATIC_ALWAYS_TRUE_RULE", when}}},
        {"a disjunction of falsehoods",
         {any({constant(false), negation(constant(true))})},
         {{"STATIC_UNREACHABLE_RULE", when}}},
        {"group findings come before the rule's truth",
         {all({constant(true), constant(true)})},
         {{"STATIC_REDUNDANT_CONDITION", when + ".inputs[1]"}, {"STATIC_ALWAYS_TRUE_RULE", when}}},
        {"a conjunction with a true input is undetermined", {all({A, constant(true)})}, {}},
        {"nested groups carry their path",
         {any({B, all({A, negation(A)}), all({cmp("gt", x, number(5)), cmp("lt", x, number(3))})})},
         {{"STATIC_NEGATION_CONTRADICTION", when + ".inputs[1]"}, {"STATIC_BOUND_CONTRADICTION", when + ".inputs[2]"}}},
        {"deep nesting",
         {all({B, any({A, all({B, negation(B)})})})},
         {{"STATIC_NEGATION_CONTRADICTION", when + ".inputs[1].inputs[1]"}}},
        {"each rule by its position",
         {A, all({A, A}), constant(false)},
         {{"STATIC_REDUNDANT_CONDITION", "rules[1].when.inputs[1]"}, {"STATIC_UNREACHABLE_RULE", "rules[2].when"}}},
        {"a sound rule", {all({A, B})}, {}},
    };
    for (const Case& c : cases) {
        const StrategySpec spec = spec_with(c.conditions);
        const auto found = analyze_strategy(spec);
        // Must be an ASSERT: the loop below indexes expected by the position in found, and a
        // longer result would read past its end. A failure here also ends the test, so later cases
        // are not run.
        ASSERT_EQ(found.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const Finding& want = c.expected[i];
            EXPECT_EQ(found[i].code, want.code) << c.name;
            EXPECT_EQ(found[i].path, want.path) << c.name;
            // A rule's finding names the rule; the others name the node at their path.
            const bool of_rule = want.code == "STATIC_UNREACHABLE_RULE" || want.code == "STATIC_ALWAYS_TRUE_RULE";
            // Drops the five characters of ".when", so "rules[0].when" becomes "rules[0]", the
            // rule itself.
            const std::string owner = of_rule ? want.path.substr(0, want.path.size() - 5) : want.path;
            // The id is read from the very spec that was analysed; a second parse of the same
            // conditions would not carry the same ids.
            EXPECT_EQ(found[i].node_id, node_at(spec.json, owner)["id"].get<std::string>()) << c.name;
        }
    }
}

// One spec brings out all five codes. Rule 1 gives two of them: its third input repeats the first,
// and its second negates the first.
TEST(VisualDiagnostics, EachCodeWithItsSeverityMessageAndHint) {
    const StrategySpec spec = spec_with({constant(false), all({A, negation(A), A}), constant(true),
                                         all({cmp("gt", x, number(5)), cmp("lt", x, number(3))})});
    ojson answered = ojson::array();
    // Findings come rule by rule, and within rule 1 the repeat precedes the contradiction, so the
    // expected array is in that order too.
    for (const auto& d : analyze_strategy(spec)) answered.push_back(d.to_dict());
    for (auto& d : answered) d.erase("node_id");  // random; checked above
    EXPECT_EQ(answered, ojson::parse(R"([
      {"severity":"error","code":"STATIC_UNREACHABLE_RULE","path":"rules[0].when",
       "message":"La regla «Regla 0» nunca puede cumplirse.",
       "hint":"Corrige la contradicción o elimina la condición constante falsa.","certainty":"proven"},
      {"severity":"warning","code":"STATIC_REDUNDANT_CONDITION","path":"rules[1].when.inputs[2]",
       "message":"Esta condición repite exactamente otra rama del mismo grupo.",
       "hint":"Elimina la copia si no aporta una intención visual distinta.","certainty":"proven"},
      {"severity":"error","code":"STATIC_NEGATION_CONTRADICTION","path":"rules[1].when",
       "message":"La conjunción exige una condición y su negación al mismo tiempo.",
       "hint":"Quita una de las dos ramas o cambia Y por O si esa era la intención.","certainty":"proven"},
      {"severity":"info","code":"STATIC_ALWAYS_TRUE_RULE","path":"rules[2].when",
       "message":"La regla «Regla 2» se cumple en cada evaluación.",
       "hint":"Confirma que una regla incondicional es realmente intencional.","certainty":"proven"},
      {"severity":"error","code":"STATIC_BOUND_CONTRADICTION","path":"rules[3].when",
       "message":"Los límites de esta conjunción no comparten ningún valor posible.",
       "hint":"Revisa los operadores y umbrales aplicados al mismo término.","certainty":"proven"}])"));
    // The map keeps the seven fields in their order.
    const ojson first = analyze_strategy(spec)[0].to_dict();
    // The maps in answered have lost their node_id, so the order is read from a fresh one.
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"severity", "code", "path", "node_id", "message", "hint", "certainty"}));
}

// The stored form with every object's keys in reverse order.
ojson reversed_keys(const ojson& value) {
    if (value.is_array()) {
        // Items keep their order, since the order of an array is part of its meaning; only the
        // objects inside are turned round.
        ojson out = ojson::array();
        for (const auto& item : value) out.push_back(reversed_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    // Holds pointers to the values instead of copies. They stay valid because value is const and
    // outlives the loop below.
    std::vector<std::pair<std::string, const ojson*>> items;
    for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key(), &it.value());
    ojson out = ojson::object();
    // Works because ojson keeps keys in the order of insertion: {"a": 1, "b": 2} comes out as
    // {"b": 2, "a": 1}.
    for (auto it = items.rbegin(); it != items.rend(); ++it) out[it->first] = reversed_keys(*it->second);
    return out;
}

// Follows one spec through storage and back, then checks that single edits do change the
// fingerprint. Without the second half a constant result would pass.
TEST(VisualFingerprint, SpecAndItsStoredJsonShareOneFingerprint) {
    ojson raw = testing::minimal_spec();
    // The ñ is there so that escaped and raw text differ in the stored form.
    raw["metadata"]["name"] = "Señal ñ";
    raw["money_management"] = ojson{{"value", 2}};  // a decimal field given as an integer
    raw["rules"][0]["when"]["right"]["value"] = 30.0;
    const StrategySpec spec = parse_strategy_spec(raw);
    const std::string fingerprint = strategy_fingerprint(spec);
    // A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits; the next check admits lowercase
    // ones only.
    ASSERT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

    // The spec as a run stores it and reads it back: other key order, other indentation, escaped
    // non-ASCII text; decimals keep their kind through the text.
    const std::string stored_text = reversed_keys(spec.json).dump(4, ' ', true);
    // These two checks make sure the stored text really has an escaped letter and a decimal with
    // its ".0"; otherwise the equalities below would pass without testing either.
    ASSERT_NE(stored_text.find("\\u00f1"), std::string::npos);
    ASSERT_NE(stored_text.find("30.0"), std::string::npos);
    EXPECT_EQ(strategy_fingerprint(ojson::parse(stored_text)), fingerprint);
    EXPECT_EQ(strategy_fingerprint(spec.json), fingerprint);

    // Every node now carries its id, so parsing the stored form again is the same spec, also with
    // the decimal field written as a decimal.
    ojson again = ojson::parse(stored_text);
    // Holds only if the parser keeps the ids it finds: a fresh id would alter the fingerprint, as
    // the first edit further down shows.
    EXPECT_EQ(strategy_fingerprint(parse_strategy_spec(again)), fingerprint);
    again["money_management"]["value"] = 2.0;
    EXPECT_EQ(strategy_fingerprint(parse_strategy_spec(again)), fingerprint);

    // Each edit starts from its own copy of the parsed spec, so edits don't add up. The result is
    // fingerprinted both after parsing and as plain JSON, and it must still be a valid spec, or
    // the parser would throw.
    const auto changed = [&](const char* what, auto&& change) {
        ojson edited = spec.json;
        change(edited);
        EXPECT_NE(strategy_fingerprint(parse_strategy_spec(edited)), fingerprint) << what;
        EXPECT_NE(strategy_fingerprint(edited), fingerprint) << what;
    };
    changed("a node id", [](ojson& s) { s["rules"][0]["when"]["id"] = "77777777-7777-4777-8777-777777777777"; });
    changed("a threshold", [](ojson& s) { s["rules"][0]["when"]["right"]["value"] = 30.5; });
    changed("the money management", [](ojson& s) { s["money_management"]["value"] = 2.5; });
    // Differs from the original name only in ñ against n, so text may not be reduced to plain
    // letters before hashing.
    changed("the name", [](ojson& s) { s["metadata"]["name"] = "Señal n"; });
    changed("the symbol", [](ojson& s) { s["symbol"] = "GBPUSD"; });
}

// Pins the exact bytes that are hashed. The other test compares fingerprints only with each other
// and would still pass if the layout changed, while fingerprints computed earlier would no longer
// match.
TEST(VisualFingerprint, IsTheDigestOfTheCanonicalText) {
    // sha256 of "{\n  \"a\": \"ñ\",\n  \"b\": [\n    1,\n    2.0,\n    1e-05\n  ]\n}\n": sorted keys, two
    // spaces, raw non-ASCII, decimals written as decimals, one newline at the end.
    const ojson stored = ojson::parse(R"({"b": [1, 2.0, 1e-05], "a": "ñ"})");
    // The input is no strategy spec at all: plain JSON is hashed without validation. Its keys
    // arrive as b, a, so the digest also proves the sorting.
    EXPECT_EQ(strategy_fingerprint(stored), "452709aa850dd00709ca711da6166a480f03f4bbed3c51970c7081acf950a828");
}

}  // namespace
}  // namespace corvane::visual
