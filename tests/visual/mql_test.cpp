// The MetaTrader export: the compatibility analysis and its refusals, the file name, and the
// generated advisor. No MetaTrader compiler exists here, so the advisor is checked structurally
// (balanced brackets, every name declared and used, each rule's lines, the event handlers, the
// MQL5 indicator handles' life cycle) and against one golden file.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/strategies/visual/mql_compatibility.hpp"
#include "corvane_backtester/strategies/visual/mql_generator.hpp"
#include "mql_fixtures.hpp"

namespace corvane::visual {
namespace {

using common::ojson;
using namespace visual::testing;

// Keeps the order and any duplicates of the issues, so comparing two results also checks the
// sequence in which the analysis reports. Message, hint and node id are left out here and compared
// in a test of their own.
std::vector<std::pair<std::string, std::string>> codes_and_paths(const std::vector<MqlCompatibilityIssue>& issues) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& issue : issues) out.emplace_back(issue.code, issue.path);
    return out;
}

// Goes through the same parser as a real document, so a change made to the JSON has to survive
// parsing before the analysis sees it. The default target is enough for tests whose outcome does
// not depend on the platform.
std::vector<MqlCompatibilityIssue> analyse(const ojson& json, MqlTarget target = MqlTarget::mql5) {
    return analyze_mql_compatibility(parsed(json), target);
}

// Runs the small and the full fixture against both targets. It is the negative half of the table
// test below: an analysis that refused everything would satisfy that table's listed refusals but
// fail here.
TEST(MqlCompatibility, ExportableSpecsHaveNoIssueForEitherTarget) {
    for (const ojson& spec : {rsi_spec(), full_spec()}) {
        for (MqlTarget target : {MqlTarget::mql4, MqlTarget::mql5}) {
            const auto issues = analyse(spec, target);
            // The conditional is needed because front() on an empty vector is undefined, and a
            // vector with no issues is the passing case. On failure only the first issue is
            // printed.
            EXPECT_TRUE(issues.empty()) << (issues.empty() ? "" : issues.front().code + " " + issues.front().path);
            const ojson payload = compatibility_payload(parsed(spec), target);
            EXPECT_EQ(payload["target"], mql_target_name(target));
            EXPECT_EQ(payload["compatible"], true);
            // With nothing to report the payload still carries the key, holding an empty array, so
            // a reader can iterate over it without testing for null.
            EXPECT_EQ(payload["issues"], ojson::array());
            EXPECT_EQ(payload["strategy_id"], spec["id"]);
            EXPECT_EQ(payload["strategy_name"], spec["metadata"]["name"]);
        }
    }
}

TEST(MqlCompatibility, EachUntranslatableFeatureIsNamedAtItsPath) {
    // Each case is one edit of the small spec plus the exact issues it must cause. The lambdas
    // capture nothing, which is what lets them convert to the plain function pointer; a case that
    // needed a local variable would have to change this member's type.
    struct Case {
        const char* name;
        void (*change)(ojson&);
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const std::vector<Case> cases = {
        {"timeframe M2",
         [](ojson& s) { s["timeframe"]["multiple"] = 2; },
         {{"MQL_UNSUPPORTED_TIMEFRAME", "timeframe"}}},
        {"Bollinger band in a compare",
         [](ojson& s) {
             // Appended after the RSI, so it becomes indicators[1]. The same unsupported indicator
             // is expected twice, once where it is declared and once where the rule reads it.
             s["indicators"].push_back({{"id", "a9000000-0000-4000-8000-000000000009"},
                                        {"type", "bollinger_band"},
                                        {"source", price("close")},
                                        {"period", lit(20, "bars")},
                                        {"band", "upper"}});
             // Only the right operand reads the band. The left one is a plain closing price of the
             // main series, so no issue is expected for it.
             s["rules"][0]["when"] = {{"id", "d9000000-0000-4000-8000-000000000009"},
                                      {"type", "compare"},
                                      {"operator", "gt"},
                                      {"left", at(price("close"), 0)},
                                      {"right", at(ind("a9000000-0000-4000-8000-000000000009"), 0)}};
         },
         {{"MQL_UNSUPPORTED_INDICATOR", "indicators[1]"}, {"MQL_UNSUPPORTED_INDICATOR", "rules[0].when.right.series"}}},
        {"two actions, both examined",
         [](ojson& s) {
             // Copied before the action list is replaced below, since the original entry action is
             // gone after that. It gets its own id so that the two actions remain distinct nodes.
             ojson second = s["rules"][0]["then"][0];
             second["id"] = "e9000000-0000-4000-8000-000000000009";
             second["order_type"] = "limit";
             second["entry_distance"] = lit(5, "pips");
             // The close comes first and the limit order second. Having too many actions does not
             // end the examination: the list gets one issue, then the close at index 0 is refused
             // as not being an entry, and the limit order at index 1 as pending.
             s["rules"][0]["then"] =
                 ojson::array({{{"id", "e8000000-0000-4000-8000-000000000008"}, {"action", "close"}}, second});
         },
         {{"MQL_ONE_ACTION_PER_RULE", "rules[0].then"},
          {"MQL_ENTRY_ACTION_REQUIRED", "rules[0].then[0]"},
          {"MQL_PENDING_NOT_SUPPORTED", "rules[0].then[1]"}}},
        {"limit with scaled targets",
         [](ojson& s) {
             // Two independent refusals on a single action, both reported at the same path. The
             // fractions add up to 100 percent, so the split itself is complete and it is the
             // scaling that is refused.
             ojson& a = s["rules"][0]["then"][0];
             a["order_type"] = "limit";
             a["entry_distance"] = lit(5, "pips");
             a["take_profits"] = ojson::array(
                 {{{"fraction_percent", 50}, {"target", pips(20)}}, {{"fraction_percent", 50}, {"target", pips(40)}}});
         },
         {{"MQL_PENDING_NOT_SUPPORTED", "rules[0].then[0]"}, {"MQL_SCALED_TARGETS_NOT_SUPPORTED", "rules[0].then[0]"}}},
        {"exit that buys, close of the oldest, secondary series",
         [](ojson& s) {
             // Rule 1 becomes an exit rule that holds an entry action. The copied action needs a
             // new id because the original is still present in rule 0.
             s["rules"][1]["then"][0] = s["rules"][0]["then"][0];
             s["rules"][1]["then"][0]["id"] = "e9000000-0000-4000-8000-000000000009";
             // Rule 2 starts as a copy of the already edited rule 1, then has its id, condition
             // and action replaced. This order matters: what the copy keeps from rule 1 makes it
             // an exit rule too, where a close is the right kind of action and only its selector
             // is refused.
             s["rules"].push_back(s["rules"][1]);
             s["rules"][2]["id"] = "c9000000-0000-4000-8000-000000000009";
             // The left operand names its own timeframe, which makes it a secondary series. The
             // issue lands on that operand's series, not on the whole condition.
             s["rules"][2]["when"] = {{"id", "d9000000-0000-4000-8000-000000000009"},
                                      {"type", "compare"},
                                      {"operator", "gt"},
                                      {"left", at({{"type", "ohlc"}, {"field", "close"}, {"timeframe", "H4"}}, 0)},
                                      {"right", lit(1)}};
             s["rules"][2]["then"][0] = {{"id", "e8000000-0000-4000-8000-000000000008"},
                                         {"action", "close"},
                                         {"selector", {{"scope", "oldest"}}}};
         },
         {{"MQL_EXIT_ACTION_REQUIRED", "rules[1].then[0]"},
          {"MQL_SECONDARY_SERIES_NOT_SUPPORTED", "rules[2].when.left.series"},
          {"MQL_CLOSE_SELECTOR_NOT_SUPPORTED", "rules[2].then[0].selector"}}},
        {"unsupported condition and action",
         [](ojson& s) {
             // The condition is replaced as a whole, so the path expected is that of the node
             // itself, with no operand after it. The second edit does the same to the exit rule's
             // action.
             s["rules"][0]["when"] = {
                 {"id", "d9000000-0000-4000-8000-000000000009"}, {"type", "candle_pattern"}, {"pattern", "doji"}};
             s["rules"][1]["then"][0] = {{"id", "e9000000-0000-4000-8000-000000000009"},
                                         {"action", "move_stop_to_break_even"},
                                         {"plus_pips", lit(1, "pips")}};
         },
         {{"MQL_UNSUPPORTED_CONDITION", "rules[0].when"}, {"MQL_UNSUPPORTED_ACTION", "rules[1].then[0]"}}},
        {"dangling parameter and indicator, ATR stop on an RSI",
         [](ojson& s) {
             // Neither this parameter id nor the indicator id on the next line is declared in the
             // spec. The third edit names an indicator that does exist but is an RSI, so it fails
             // on type and not on lookup. The expected list follows the document: indicators, then
             // rule 0, then rule 1, whatever the order of the edits.
             s["indicators"][0]["period"] = param_ref("79000000-0000-4000-8000-000000000009");
             s["rules"][1]["when"]["left"] = ind("a9000000-0000-4000-8000-000000000009");
             s["rules"][0]["then"][0]["stop_loss"] = {
                 {"mode", "atr_multiple"}, {"value", lit(2)}, {"atr_indicator_id", kRsi}};
         },
         {{"MQL_DANGLING_PARAMETER", "indicators[0].period"},
          {"MQL_ATR_REFERENCE_REQUIRED", "rules[0].then[0].stop_loss"},
          {"MQL_DANGLING_INDICATOR", "rules[1].when.left"}}},
        {"hedging mode and a hedge policy",
         [](ojson& s) {
             // Both issues share one code, so the path is what tells the mode from the short
             // side's policy. The side has its own field and is checked apart from the general
             // one.
             s["execution_policy"]["position_mode"] = "hedging";
             s["execution_policy"]["opposite_signal_policy_short"] = "hedge";
         },
         {{"MQL_UNSUPPORTED_EXECUTION_POLICY", "execution_policy.position_mode"},
          {"MQL_UNSUPPORTED_EXECUTION_POLICY", "execution_policy.opposite_signal_policy_short"}}},
        {"limits that must stay unset",
         [](ojson& s) {
             // Three optional limits, each set to a value. Each yields its own issue, so a trader
             // sees the whole list at once and need not fix one to discover the next.
             s["execution_policy"]["cooldown_bars_after_exit"] = 3;
             s["execution_policy"]["max_entries_per_day"] = 2;
             s["execution_policy"]["active_from_utc"] = "2024-01-01T00:00:00Z";
         },
         {{"MQL_UNSUPPORTED_EXECUTION_POLICY", "execution_policy.cooldown_bars_after_exit"},
          {"MQL_UNSUPPORTED_EXECUTION_POLICY", "execution_policy.max_entries_per_day"},
          {"MQL_UNSUPPORTED_EXECUTION_POLICY", "execution_policy.active_from_utc"}}},
        // The runtime keeps to the trading weekdays even on an "always" schedule.
        {"trading weekdays Monday to Friday",
         [](ojson& s) {
             s["execution_policy"]["trading_weekdays"] = ojson::array({0, 1, 2, 3, 4});
         },
         {{"MQL_UNSUPPORTED_EXECUTION_POLICY", "execution_policy.trading_weekdays"}}},
        {"all seven weekdays in another order pass",
         [](ojson& s) {
             // The weekdays are compared as a set: 6 down to 0 holds the same seven days as 0 to
             // 6, so the list of expected issues is empty.
             s["execution_policy"]["trading_weekdays"] = ojson::array({6, 5, 4, 3, 2, 1, 0});
         },
         {}},
        // MetaTrader's iMA and iRSI take an applied price: an RSI of a moving average would be
        // computed on the close.
        {"RSI of a moving average",
         [](ojson& s) {
             // The average is appended at index 1 and the RSI at index 0 then reads it. A moving
             // average of the close is exportable by itself, so the single issue belongs to the
             // source of the RSI.
             s["indicators"].push_back({{"id", kSlowMa},
                                        {"type", "moving_average"},
                                        {"source", price("close")},
                                        {"period", lit(50, "bars")},
                                        {"method", "SMA"}});
             s["indicators"][0]["source"] = ind(kSlowMa);
         },
         {{"MQL_SECONDARY_SERIES_NOT_SUPPORTED", "indicators[0].source"}}},
        {"parameter named as an MQL keyword or as a local of the advisor",
         [](ojson& s) {
             // "double" would break the declaration of the input. "entry" is legal MQL, but the
             // generated entry functions use a local of that name for the price, so both are
             // refused.
             s["parameters"] = ojson::array({{{"name", "double"}, {"value_type", "number"}, {"default", 1}},
                                             {{"name", "entry"}, {"value_type", "number"}, {"default", 1}}});
         },
         {{"MQL_IDENTIFIER_CONFLICT", "parameters[0].name"}, {"MQL_IDENTIFIER_CONFLICT", "parameters[1].name"}}},
        {"parameters whose safe identifiers collide",
         [](ojson& s) {
             // Identifiers are compared after cleaning, where runs of underscores shrink to one
             // and those at the ends go. So fast_ becomes fast and a__b becomes a_b. The first
             // holder of a name keeps it and later ones are reported: index 1 and 4 against index
             // 0, index 3 against index 2.
             s["parameters"] = ojson::array({{{"name", "fast"}, {"value_type", "number"}, {"default", 1}},
                                             {{"name", "fast_"}, {"value_type", "number"}, {"default", 2}},
                                             {{"name", "a__b"}, {"value_type", "number"}, {"default", 3}},
                                             {{"name", "a_b"}, {"value_type", "number"}, {"default", 4}},
                                             {{"name", "fast"}, {"value_type", "number"}, {"default", 5}}});
         },
         {{"MQL_IDENTIFIER_CONFLICT", "parameters[1].name"},
          {"MQL_IDENTIFIER_CONFLICT", "parameters[3].name"},
          {"MQL_IDENTIFIER_CONFLICT", "parameters[4].name"}}},
        {"node ids sharing their first 12 hex digits",
         [](ojson& s) {
             // Generated names end in the first 12 hex digits of a node id, as in
             // CVN_Cond_c00100000000. These two ids differ only in their last digit, so both rules
             // would produce the same names; the second one is reported.
             s["rules"][0]["id"] = "00000000-0000-4000-8000-000000000001";
             s["rules"][1]["id"] = "00000000-0000-4000-8000-000000000002";
         },
         {{"MQL_IDENTIFIER_CONFLICT", "rules[1]"}}},
    };
    // Every case starts from a fresh spec, so edits cannot leak from one to the next. The same
    // list is expected for both targets: a document is not exportable to one platform and refused
    // for the other on these grounds.
    for (const Case& c : cases) {
        ojson spec = rsi_spec();
        c.change(spec);
        EXPECT_EQ(codes_and_paths(analyse(spec)), c.expected) << c.name;
        EXPECT_EQ(codes_and_paths(analyse(spec, MqlTarget::mql4)), c.expected) << c.name;
    }
}

// Pins the Spanish texts literally, since they are shown to the user. The edits are made in
// another order than the one asserted: position_mode is changed before one_entry_per_bar, yet is
// reported after it, because the analysis sets the sequence.
TEST(MqlCompatibility, MessagesHintsAndNodesAreThoseTheTraderSees) {
    ojson spec = rsi_spec();
    spec["timeframe"]["multiple"] = 2;
    spec["execution_policy"]["position_mode"] = "netting";
    spec["execution_policy"]["one_entry_per_bar"] = false;
    spec["execution_policy"]["trading_weekdays"] = ojson::array({0, 1, 2, 3, 4});
    spec["parameters"] = ojson::array(
        {{{"id", "70000000-0000-4000-8000-000000000001"}, {"name", "long"}, {"value_type", "number"}, {"default", 1}}});
    // The size is asserted fatally because the lines below index into the vector; with fewer
    // issues they would read past its end.
    const auto issues = analyse(spec);
    ASSERT_EQ(issues.size(), 5u);
    EXPECT_EQ(issues[0].to_dict(), (ojson{{"code", "MQL_UNSUPPORTED_TIMEFRAME"},
                                          {"path", "timeframe"},
                                          {"message", "H2 no tiene una constante portable común a MT4 y MT5."},
                                          {"node_id", nullptr},
                                          {"hint", "Usa uno de: M1, M5, M15, M30, H1, H4, D1, W1, MN1."}}));
    // Values are written with capitalised booleans and single quoted strings, as in True and
    // 'single'. A change in how JSON values are printed shows up here.
    EXPECT_EQ(issues[1].message, "Se requiere one_entry_per_bar=True; el documento usa False.");
    EXPECT_EQ(issues[2].message, "Se requiere position_mode='single'; el documento usa 'netting'.");
    EXPECT_EQ(issues[2].node_id, std::optional<std::string>("f0010000-0000-4000-8000-000000000000"));
    EXPECT_EQ(issues[3].message,
              "Se requiere trading_weekdays=[0, 1, 2, 3, 4, 5, 6]; el documento usa [0, 1, 2, 3, 4].");
    EXPECT_EQ(issues[4].code, "MQL_IDENTIFIER_CONFLICT");
    EXPECT_EQ(issues[4].message,
              "El parámetro long da el identificador MQL long, que es una palabra reservada o un nombre del EA.");
    EXPECT_EQ(issues[4].node_id, std::optional<std::string>("70000000-0000-4000-8000-000000000001"));

    // Turning the RSI into a band makes every reference to it fail as well, hence three issues
    // from one change. The first two differ in wording, and the hint with the alternatives is
    // checked on the second.
    ojson bollinger = rsi_spec();
    bollinger["indicators"][0]["type"] = "bollinger_band";
    bollinger["indicators"][0]["band"] = "lower";
    const auto refs = analyse(bollinger);
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].message, "bollinger_band aún no tiene una traducción MQL verificada.");
    EXPECT_EQ(refs[1].message, "El indicador bollinger_band aún no tiene traducción MQL verificada.");
    EXPECT_EQ(refs[1].node_id, std::optional<std::string>(kRsi));
    EXPECT_EQ(refs[1].hint,
              std::optional<std::string>("Sustitúyelo por MA, RSI o ATR, o espera a que se publique su traductor."));
}

TEST(MqlExport, RefusalCarriesEveryIssueAndExportNamesTheFile) {
    // Two unrelated problems, a timeframe of M2 and no rules at all, show that a refusal gathers
    // all issues before throwing and does not stop at the first.
    ojson empty = rsi_spec();
    empty["timeframe"]["multiple"] = 2;
    empty["timeframe"]["unit"] = "M";
    empty["rules"] = ojson::array();
    // FAIL is reached only if the export returns normally. The exception text joins each issue as
    // code, "en" and path, separated by semicolons, while issues() keeps the structured list for
    // callers that need more than the text.
    try {
        export_mql(parsed(empty), MqlTarget::mql4, "3f2a9c0d41be", "f");
        FAIL() << "exported";
    } catch (const MqlExportError& refused) {
        EXPECT_STREQ(refused.what(), "MQL_UNSUPPORTED_TIMEFRAME en timeframe; MQL_NO_RULES en rules");
        EXPECT_EQ(refused.issues().size(), 2u);
    }

    // The name is the cleaned strategy name, the run id and the target's extension. In "¡Mi
    // estrategia #1!" the space and # together give one underscore and the marks at the ends
    // vanish, leaving Mi_estrategia_1. A name with nothing usable falls back to CorvaneStrategy,
    // so a file name never starts with a bare run id.
    const struct {
        const char* name;
        MqlTarget target;
        const char* filename;
    } names[] = {{"¡Mi estrategia #1!", MqlTarget::mql4, "Mi_estrategia_1_3f2a9c0d41be.mq4"},
                 {"EMA Cross", MqlTarget::mql5, "EMA_Cross_3f2a9c0d41be.mq5"},
                 {"¡¿#?!", MqlTarget::mql5, "CorvaneStrategy_3f2a9c0d41be.mq5"},
                 {"__a___b__", MqlTarget::mql4, "a_b_3f2a9c0d41be.mq4"}};
    for (const auto& n : names) {
        ojson spec = rsi_spec();
        spec["metadata"]["name"] = n.name;
        const MqlExportArtifact artifact = export_mql(parsed(spec), n.target, "3f2a9c0d41be", "abc123");
        EXPECT_EQ(artifact.filename, n.filename) << n.name;
        EXPECT_EQ(artifact.strategy_id, kSpecId);
        EXPECT_EQ(artifact.strategy_fingerprint, "abc123");
        EXPECT_EQ(artifact.source_run_id, "3f2a9c0d41be");
        // The artifact has to hold exactly what the renderer gives for the same arguments, so
        // tests of the renderer also cover the exported file.
        EXPECT_EQ(artifact.source, render_mql_advisor(parsed(spec), n.target, "3f2a9c0d41be", "abc123"));
    }
    // The cut is at 80 characters: 100 letters and a trailing mark come out as 80 letters.
    EXPECT_EQ(mql_safe_identifier(std::string(100, 'x') + "!"), std::string(80, 'x'));
}

// ---- the generated text ---------------------------------------------------------------------

// Code with comments, string literals and preprocessor lines blanked, so brackets and names are
// read from code only.
std::string code_only(const std::string& source) {
    std::string out;
    std::istringstream lines(source);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines with #define are kept on purpose, because names_of reads declarations from them. A
        // blanked line still yields a newline, so the result has as many lines as the source.
        if (line.rfind("#property", 0) == 0 || line.rfind("#include", 0) == 0) {
            out += "\n";
            continue;
        }
        if (line.rfind("//", 0) == 0) {
            out += "\n";
            continue;
        }
        std::string kept;
        bool in_string = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            // Being inside a literal is tested before anything else, so a // or a bracket in a
            // string is neither a comment nor code. The content is dropped, but the pair of quotes
            // stays to mark where an argument was.
            if (in_string) {
                // This scanner ends a literal at the next quote and knows no escapes. It can do so
                // only because mql_comment_text turns backslashes into blanks; an escaped quote
                // would make it take the rest of the line for code.
                EXPECT_NE(c, '\\') << "an escape inside a literal: " << line;
                if (c == '"') in_string = false;
                continue;
            }
            if (c == '"') {
                in_string = true;
                kept += "\"\"";
                continue;
            }
            if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
            kept.push_back(c);
        }
        // The state starts anew on each line, so a literal must close on the line where it opened.
        EXPECT_FALSE(in_string) << "a literal left open: " << line;
        out += kept + "\n";
    }
    return out;
}

// Expects the output of code_only: a bracket inside an order comment would otherwise be counted.
// The code is read once with a stack, so crossed pairs such as ( [ ) ] are found, which plain
// counting would miss.
void expect_balanced(const std::string& code) {
    std::vector<char> stack;
    for (char c : code) {
        if (c == '(' || c == '{' || c == '[') stack.push_back(c);
        if (c == ')' || c == '}' || c == ']') {
            // Fatal because back() on an empty stack is undefined. It ends this helper only; the
            // calling test goes on with its other checks.
            ASSERT_FALSE(stack.empty()) << "closing " << c << " without opening";
            const char open = stack.back();
            stack.pop_back();
            EXPECT_TRUE((open == '(' && c == ')') || (open == '{' && c == '}') || (open == '[' && c == ']'))
                << open << " closed by " << c;
        }
    }
    EXPECT_TRUE(stack.empty()) << stack.size() << " brackets left open";
}

// What MetaTrader itself provides to the generated code (functions, constants, types, keywords).
const std::set<std::string>& platform_names() {
    // One set serves both targets and also holds struct members such as hour, bid and ask, since
    // names_of does not tell a member from a variable. When the generator starts to use another
    // platform function or constant, it has to be added here or expect_names_close reports it as
    // undeclared.
    static const std::set<std::string> names = {
        // keywords and types
        "input", "string", "long", "int", "double", "bool", "datetime", "void", "return", "if", "else", "for",
        "continue", "true", "false", "const", "ulong", "define", "CTrade", "MqlTick", "MqlDateTime",
        // common
        "EMPTY_VALUE", "MathIsValidNumber", "MathMax", "MathMin", "MathFloor", "MathAbs", "TimeToStruct", "hour",
        "day_of_week", "iTime", "iOpen", "iHigh", "iLow", "iClose", "iMA", "iRSI", "iATR", "MODE_SMA", "MODE_EMA",
        "MODE_LWMA", "PRICE_OPEN", "PRICE_HIGH", "PRICE_LOW", "PRICE_CLOSE", "INIT_SUCCEEDED", "INIT_FAILED", "OnInit",
        "OnDeinit", "OnTick", "PERIOD_M1", "PERIOD_M5", "PERIOD_M15", "PERIOD_M30", "PERIOD_H1", "PERIOD_H4",
        "PERIOD_D1", "PERIOD_W1", "PERIOD_MN1",
        // MQL5
        "SymbolInfoDouble", "SymbolInfoInteger", "SymbolInfoTick", "AccountInfoDouble", "SYMBOL_POINT", "SYMBOL_DIGITS",
        "SYMBOL_TRADE_TICK_SIZE", "SYMBOL_TRADE_TICK_VALUE", "SYMBOL_VOLUME_STEP", "SYMBOL_VOLUME_MIN",
        "SYMBOL_VOLUME_MAX", "ACCOUNT_EQUITY", "bid", "ask", "INVALID_HANDLE", "CopyBuffer", "IndicatorRelease",
        "PositionsTotal", "PositionGetTicket", "PositionGetString", "PositionGetInteger", "POSITION_SYMBOL",
        "POSITION_MAGIC", "POSITION_TYPE", "POSITION_TYPE_BUY", "POSITION_TYPE_SELL", "SetExpertMagicNumber",
        "SetDeviationInPoints", "PositionClose", "Buy", "Sell",
        // MQL4
        "MarketInfo", "MODE_POINT", "MODE_DIGITS", "MODE_TICKSIZE", "MODE_TICKVALUE", "MODE_BID", "MODE_ASK",
        "MODE_LOTSTEP", "MODE_MINLOT", "MODE_MAXLOT", "AccountEquity", "OrdersTotal", "OrderSelect", "SELECT_BY_POS",
        "MODE_TRADES", "OrderSymbol", "OrderMagicNumber", "OrderType", "OP_BUY", "OP_SELL", "OrderClose", "OrderTicket",
        "OrderLots", "OrderSend", "clrNONE"};
    return names;
}

// The counts in uses include the place of declaration, so a name that is declared and then used
// once has a count of 2.
struct Names {
    std::set<std::string> declared;
    std::map<std::string, int> uses;
};

Names names_of(const std::string& code) {
    Names names;
    // Takes a known type followed by a name, which covers variables, functions and parameters
    // alike. A cast such as (int)(fast) does not match because no space and name follow the type.
    // In "int a, b" only a would be caught, so generated code has to give each name its own type,
    // and a new type has to be added to the list.
    static const std::regex declaration(
        R"((?:^|[\s(,])(?:input\s+)?(?:const\s+)?(?:string|long|ulong|int|double|bool|datetime|void|CTrade|MqlTick|MqlDateTime)\s+([A-Za-z_]\w*))");
    static const std::regex define(R"(#define\s+([A-Za-z_]\w*))");
    for (auto it = std::sregex_iterator(code.begin(), code.end(), declaration); it != std::sregex_iterator(); ++it) {
        names.declared.insert((*it)[1]);
    }
    for (auto it = std::sregex_iterator(code.begin(), code.end(), define); it != std::sregex_iterator(); ++it) {
        names.declared.insert((*it)[1]);
    }
    static const std::regex identifier(R"([A-Za-z_]\w*)");
    // Numbers such as 1e-05 are not names.
    static const std::regex number(R"(\b\d+(\.\d+)?(e[+-]?\d+)?\b)");
    // Without this step the e of 1e-05 would be read as an undeclared name. Digits within an
    // identifier stay, because the pattern needs a word boundary before the first digit and
    // CVN_Cond_c00100000000 has none there.
    const std::string without_numbers = std::regex_replace(code, number, "0");
    for (auto it = std::sregex_iterator(without_numbers.begin(), without_numbers.end(), identifier);
         it != std::sregex_iterator(); ++it) {
        ++names.uses[(*it)[0]];
    }
    return names;
}

// Every name used is declared or the platform's; every name declared is used again, unless it is
// one of the fixed platform helpers a small spec may not need.
void expect_names_close(const std::string& code, bool every_helper_used) {
    const Names names = names_of(code);
    for (const auto& [name, count] : names.uses) {
        EXPECT_TRUE(names.declared.contains(name) || platform_names().contains(name)) << "undeclared: " << name;
    }
    // The platform calls these handlers, so they appear once in the source and would fail the
    // count below. "reason" is a parameter that the signature of OnDeinit demands even when the
    // body ignores it.
    static const std::set<std::string> handlers = {"OnInit", "OnDeinit", "OnTick", "reason"};
    static const std::regex helper(
        "^CVN_(Point|Digits|TickSize|Equity|Bid|Ask|ReadHandle|NormalizeLots|LotsForRisk|"
        "PositionDirection|CloseSelected|Valid|PipSize|Hour|Weekday|ClosedBarUtc|Missing|Ready)$");
    for (const std::string& name : names.declared) {
        if (handlers.contains(name)) continue;
        // With the full spec the caller passes true and even the fixed helpers must be used, so a
        // helper that has lost its last caller is still noticed there.
        if (!every_helper_used && std::regex_match(name, helper)) continue;
        const auto it = names.uses.find(name);
        EXPECT_GE(it == names.uses.end() ? 0 : it->second, 2) << "declared, never used: " << name;
    }
}

// Cuts from the signature to the first closing brace in column 0, which works because inner blocks
// are indented. An unknown signature gives an empty text, so a search that must succeed fails as
// it should; a check that something is absent needs such a search beside it to mean anything.
std::string body_of(const std::string& source, const std::string& signature) {
    const std::size_t start = source.find(signature);
    if (start == std::string::npos) return {};
    const std::size_t end = source.find("\n}\n", start);
    return source.substr(start, end - start);
}

TEST(MqlAdvisor, EveryNodeKindGivesWellFormedCodeWithEveryNameDeclaredAndUsed) {
    const StrategySpec spec = parsed(full_spec());
    for (MqlTarget target : {MqlTarget::mql4, MqlTarget::mql5}) {
        SCOPED_TRACE(mql_target_name(target));
        const std::string source = render_mql_advisor(spec, target, "0123456789ab", "fp");
        const std::string code = code_only(source);
        expect_balanced(code);
        expect_names_close(code, true);
        EXPECT_EQ(source.back(), '\n');
        EXPECT_EQ(source.find("\n\n\n"), std::string::npos);
        for (const char* handler : {"int OnInit() {", "void OnDeinit(const int reason) {", "void OnTick() {"}) {
            EXPECT_NE(source.find(handler), std::string::npos) << handler;
        }
        // Each rule's lines, in the handler's order: exits first, then priority, then position.
        const std::string handler = body_of(source, "void CVN_OnClosedBar() {");
        // All conditions are computed before anything acts, so a close cannot alter what a later
        // rule sees. Rule c002 fires only when its condition turns true: with false, true, true it
        // fires on the second bar alone. Its previous value is stored ahead of the actions, so no
        // action can keep it from being updated.
        const std::vector<std::string> in_order = {
            "bool CVN_Cond_c00500000000 = CVN_Ready(CVN_Condition_d01000000000());",
            "bool CVN_Cond_c00400000000 = CVN_Ready(CVN_Condition_d00f00000000());",
            "bool CVN_Cond_c00200000000 = CVN_Ready(CVN_Condition_d00b00000000());",
            "bool CVN_Fire_c00200000000 = CVN_Cond_c00200000000 && !CVN_Previous_c00200000000;",
            "bool CVN_Cond_c00100000000 = CVN_Ready(CVN_Condition_d00100000000());",
            "bool CVN_Cond_c00300000000 = CVN_Ready(CVN_Condition_d00200000000());",
            "CVN_Previous_c00200000000 = CVN_Cond_c00200000000;", "if (CVN_Cond_c00500000000) CVN_CloseSelected(0);",
            "if (CVN_Cond_c00400000000) CVN_CloseSelected(1);", "bool CVN_EntryTaken = false;",
            "if (!CVN_ClosedThisBar && !CVN_EntryTaken && CVN_Fire_c00200000000) {",
            // A sell against a long follows opposite_signal_policy_long: close only.
            "} else if (direction == 1) {\n         CVN_CloseSelected(0);",
            "if (!CVN_ClosedThisBar && !CVN_EntryTaken && CVN_Fire_c00100000000) {",
            // A buy against a short follows the general policy: close and reverse.
            "if (CVN_CloseSelected(0) && CVN_PositionDirection() == 0) CVN_Enter_e00100000000();",
            "if (!CVN_ClosedThisBar && !CVN_EntryTaken && CVN_Fire_c00300000000) {"};
        // Each search begins after the previous match, which is what enforces the order. After a
        // miss the position stays put, so one missing line does not make all the following ones
        // fail too.
        std::size_t from = 0;
        for (const std::string& line : in_order) {
            const std::size_t found = handler.find(line, from);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
            if (found != std::string::npos) from = found + line.size();
        }
        // A shared condition node has one function; a bearish bar includes close == open.
        EXPECT_EQ(names_of(code).uses["CVN_Condition_d00200000000"], 3);
        // The first and the last occurrence being the same shows a single definition. The count of
        // 3 above is that definition plus two calls, from the combined condition and from a rule
        // of its own.
        EXPECT_EQ(source.find("bool CVN_Condition_d00200000000() {"),
                  source.rfind("bool CVN_Condition_d00200000000() {"));
        // With open and close both at 1.1000 this form leaves ok true, while the negated form in
        // the next check sets it to false. An unchanged bar therefore counts for exactly one of
        // the two directions.
        EXPECT_NE(
            body_of(source, "bool CVN_Condition_d00d00000000() {").find("if (close_price > open_price) ok = false;"),
            std::string::npos);
        EXPECT_NE(
            body_of(source, "bool CVN_Condition_d00700000000() {").find("if (!(close_price > open_price)) ok = false;"),
            std::string::npos);
        // A value not ready yet makes the whole rule not ready, also under "not" and "or": every
        // input is evaluated and the flag is read per rule.
        const std::string all_of = body_of(source, "bool CVN_Condition_d00100000000() {");
        // The inputs are counted, not chained: n must reach 8 for "and", and merely exceed 0 for
        // "or". A && would stop at the first false input and skip the rest, so a missing value
        // further on would never set the flag.
        EXPECT_NE(all_of.find("if (CVN_Condition_d00200000000()) n++;"), std::string::npos);
        EXPECT_NE(all_of.find("if (CVN_Condition_d00900000000()) n++;"), std::string::npos);
        EXPECT_NE(all_of.find("return n == 8;"), std::string::npos);
        EXPECT_EQ(all_of.find("&&"), std::string::npos);
        EXPECT_NE(body_of(source, "bool CVN_Condition_d00b00000000() {").find("return n > 0;"), std::string::npos);
        EXPECT_NE(body_of(source, "bool CVN_Condition_d00300000000() {")
                      .find("if (!CVN_Valid(a) || !CVN_Valid(b)) return CVN_Missing();"),
                  std::string::npos);
        EXPECT_NE(body_of(source, "bool CVN_Condition_d00400000000() {")
                      .find("if (!CVN_Valid(now) || !CVN_Valid(older)) return CVN_Missing();"),
                  std::string::npos);
        // The flag is cleared in the handler so that a missing value found for one rule does not
        // mark another as not ready.
        EXPECT_NE(handler.find("   CVN_NotReady = false;\n"), std::string::npos);
        // The close at offset 0 is shift 1; the average at offset 1 is shift 2.
        const std::string exit_long = body_of(source, "bool CVN_Condition_d00f00000000() {");
        // In MetaTrader shift 0 is the bar still forming, whose close moves with each tick. Adding
        // one to the offset of the document keeps the rules on closed bars.
        EXPECT_NE(exit_long.find("double a = iClose(CVN_Symbol, CVN_TIMEFRAME, 1);"), std::string::npos);
        EXPECT_NE(exit_long.find("double b = CVN_Indicator_a20000000000(2);"), std::string::npos);
        // Time conditions read the instant the last bar closed, as the backtest's clock does.
        EXPECT_NE(source.find("datetime CVN_ClosedBarUtc() { return iTime(CVN_Symbol, CVN_TIMEFRAME, 0) - "
                              "CVN_BrokerUtcOffsetMinutes * 60; }"),
                  std::string::npos);
        // An ATR stop without a value places no order.
        const std::string enter_buy = body_of(source, "bool CVN_Enter_e00100000000() {");
        // Read at shift 1, the last closed bar, like the conditions. The distances then mirror
        // each other: a buy subtracts the stop and adds the target, a sell does the opposite, and
        // a wrong sign would put the stop on the winning side.
        EXPECT_NE(enter_buy.find("double stop_atr = CVN_Indicator_a40000000000(1);"), std::string::npos);
        EXPECT_NE(enter_buy.find("!CVN_Valid(stop_atr)"), std::string::npos);
        EXPECT_NE(enter_buy.find("double stop = entry - (2) * stop_atr;"), std::string::npos);
        EXPECT_NE(enter_buy.find("double target = entry + (60) * CVN_PipSize();"), std::string::npos);
        // Risk is an amount of money and a price distance. An equity of 10000 with risk_pct at 1
        // gives 100 to lose between entry and stop; MathAbs makes the same expression serve both
        // sides. The third entry passes a fixed 100 and needs no equity.
        EXPECT_NE(enter_buy.find("CVN_LotsForRisk(CVN_Equity() * risk_pct / 100.0, MathAbs(entry - stop))"),
                  std::string::npos);
        const std::string enter_sell = body_of(source, "bool CVN_Enter_e00200000000() {");
        EXPECT_NE(enter_sell.find("double stop = entry + (300) * CVN_TickSize();"), std::string::npos);
        EXPECT_NE(enter_sell.find("double target = entry - (3) * target_atr;"), std::string::npos);
        EXPECT_NE(enter_sell.find("\"venta 'rápida'  línea\""), std::string::npos);
        const std::string enter_global = body_of(source, "bool CVN_Enter_e00300000000() {");
        EXPECT_NE(enter_global.find("CVN_LotsForRisk((100), MathAbs(entry - stop))"), std::string::npos);
        EXPECT_NE(enter_global.find("\"Cruce 'completo' ¡ñ!\""), std::string::npos);
        EXPECT_NE(source.find("input long CVN_Magic = 602321122;"), std::string::npos);
        EXPECT_NE(source.find("input double rsi_level = 55.5;"), std::string::npos);
        EXPECT_NE(source.find("#define CVN_TIMEFRAME PERIOD_M15"), std::string::npos);
    }
}

TEST(MqlAdvisor, Mql5CreatesEachHandleOnceAndReleasesItMql4HasNoTradeLibrary) {
    const StrategySpec spec = parsed(full_spec());
    const std::string mql5 = render_mql_advisor(spec, MqlTarget::mql5, "0123456789ab", "fp");
    const std::string init = body_of(mql5, "int OnInit() {");
    const std::string deinit = body_of(mql5, "void OnDeinit(const int reason) {");
    // Follows each handle through its four places: declared invalid, created in OnInit, read
    // through CVN_ReadHandle and released in OnDeinit. The search for " = i" accepts iMA, iRSI and
    // iATR alike, so the loop need not know the kind of each indicator.
    for (const char* id : {"a10000000000", "a20000000000", "a30000000000", "a40000000000"}) {
        const std::string handle = std::string("CVN_Handle_") + id;
        EXPECT_NE(mql5.find("int " + handle + " = INVALID_HANDLE;"), std::string::npos) << id;
        EXPECT_NE(init.find(handle + " = i"), std::string::npos) << id;
        EXPECT_NE(deinit.find("IndicatorRelease(" + handle + ")"), std::string::npos) << id;
        EXPECT_NE(mql5.find("return CVN_ReadHandle(" + handle + ", 0, shift);"), std::string::npos) << id;
    }
    // The period is an input of the advisor, so it goes in by name and the trader can change it.
    // The cast is there because the platform functions take an integer period.
    EXPECT_NE(
        init.find("CVN_Handle_a10000000000 = iMA(CVN_Symbol, CVN_TIMEFRAME, (int)(fast), 0, MODE_EMA, PRICE_CLOSE);"),
        std::string::npos);
    EXPECT_NE(init.find("CVN_Handle_a30000000000 = iRSI(CVN_Symbol, CVN_TIMEFRAME, (int)((14)), PRICE_OPEN);"),
              std::string::npos);
    // Outside OnInit no indicator is created, and nothing but OnDeinit releases one.
    const std::size_t init_at = mql5.find("int OnInit() {");
    // Looks at the text ahead of OnInit, where the per-indicator functions are. Creating a handle
    // there would repeat the work on each read rather than once at start.
    EXPECT_EQ(mql5.substr(0, init_at).find(" = iMA("), std::string::npos);
    EXPECT_EQ(mql5.substr(0, init_at).find("IndicatorRelease"), std::string::npos);
    EXPECT_NE(mql5.find("#include <Trade/Trade.mqh>\nCTrade CVN_Trade;"), std::string::npos);

    // In MQL4 the indicator functions take the shift and return the value directly, so there are
    // no handles to keep and the same calls carry one more argument.
    const std::string mql4 = render_mql_advisor(spec, MqlTarget::mql4, "0123456789ab", "fp");
    EXPECT_EQ(mql4.find("#include"), std::string::npos);
    EXPECT_EQ(mql4.find("CVN_Trade"), std::string::npos);
    EXPECT_EQ(mql4.find("CVN_ReadHandle"), std::string::npos);
    EXPECT_NE(mql4.find("return iMA(CVN_Symbol, CVN_TIMEFRAME, (int)(fast), 0, MODE_EMA, PRICE_CLOSE, shift);"),
              std::string::npos);
    EXPECT_NE(mql4.find("return iATR(CVN_Symbol, CVN_TIMEFRAME, (int)((14)), shift);"), std::string::npos);
}

TEST(MqlAdvisor, CommentStaysInsideItsLiteralAndIsCutAtWholeCharacters) {
    struct Case {
        std::string comment;
        std::string expected;
    };
    std::string accents;
    // Each é takes two bytes in UTF-8, which makes this 200 characters but 400 bytes and separates
    // a cut by characters from one by bytes.
    for (int i = 0; i < 200; ++i) accents += "é";
    // Replacement is one for one: a double quote becomes a single one, and a backslash or control
    // character becomes a blank. So CR and tab together leave two blanks, while the two bytes C2
    // 85 are one control character and leave one.
    const std::vector<Case> cases = {
        {std::string(200, 'x'), std::string(120, 'x')},
        {accents, common::truncate_code_points(accents, 120)},
        {"a\"b", "a'b"},
        {"a\\\"; Alert(1); //", "a '; Alert(1); //"},
        {"uno\ndos\r\ttres\x7f", "uno dos  tres "},
        {"c1\xc2\x85x", "c1 x"},
    };
    for (const Case& c : cases) {
        const std::string out = mql_comment_text(c.comment);
        EXPECT_EQ(out, c.expected);
        EXPECT_TRUE(common::is_valid_utf8(out));
        EXPECT_LE(common::code_point_length(out), 120u);
        // These are the characters that could end or break the literal. Checking them on every
        // output holds the rule even where an expected text was typed wrongly.
        EXPECT_EQ(out.find_first_of("\"\\\n\r"), std::string::npos);
    }
    EXPECT_EQ(common::code_point_length(mql_comment_text(accents)), 120u);
    // 120 characters of two bytes each: the limit counts characters, and no character is cut in
    // half.
    EXPECT_EQ(mql_comment_text(accents).size(), 240u);

    // Through the generator: the action's comment, else the strategy name.
    ojson spec = rsi_spec();
    // A comment that tries to close the call and start another. Its quotes turn single, so the
    // brackets and the name stay inside one literal, and the balance check at the end confirms
    // that the surrounding call is still whole.
    spec["rules"][0]["then"][0]["comment"] = "x\"); OrderSend(\"";
    const std::string source = render_mql_advisor(parsed(spec), MqlTarget::mql4, "0123456789ab", "fp");
    EXPECT_NE(source.find("\"x'); OrderSend('\""), std::string::npos);
    expect_balanced(code_only(source));
}

// The format drops trailing zeros, so 14 has no decimal point, and it changes to an exponent below
// 0.0001, which is why 0.00001 appears as 1e-05. Twelve significant digits also hide binary
// rounding noise.
TEST(MqlAdvisor, NumbersAreWrittenAsPrintfTwelveDigits) {
    EXPECT_EQ(mql_number(14), "14");
    EXPECT_EQ(mql_number(0.5), "0.5");
    EXPECT_EQ(mql_number(0.00001), "1e-05");
    EXPECT_EQ(mql_number(1.0 / 3.0), "0.333333333333");
    EXPECT_EQ(mql_number(-5), "-5");
}

// The golden advisor of a small spec, MQL4 and MQL5. It shows what the backtest does and a
// literal reading would lose: a bar whose close equals its open is bearish, an exit that closed a
// position leaves the bar without an entry, and the hour is that of the instant the bar closed.
TEST(MqlAdvisor, SmallSpecMatchesItsGoldenFiles) {
    ojson json = rsi_spec();
    // The fixture's own condition becomes the first input of the new "and". The right side is
    // built in full before the assignment, so it still reads the old condition, not the one being
    // written.
    json["rules"][0]["when"] = {
        {"id", "d3000000-0000-4000-8000-000000000003"},
        {"type", "logic"},
        {"operator", "and"},
        {"inputs",
         ojson::array(
             {json["rules"][0]["when"],
              {{"id", "d4000000-0000-4000-8000-000000000004"}, {"type", "bar_direction"}, {"direction", "bearish"}},
              {{"id", "d5000000-0000-4000-8000-000000000005"},
               {"type", "time_window"},
               {"start_hour", 8},
               {"end_hour", 17}}})}};
    const StrategySpec spec = parsed(json);
    for (MqlTarget target : {MqlTarget::mql4, MqlTarget::mql5}) {
        const std::string name = std::string("rsi_rebote.") + (target == MqlTarget::mql4 ? "mq4" : "mq5");
        // Opened in binary so that line endings are compared as stored, without translation on any
        // system. The path starts at the source directory given by the build, so the test does not
        // depend on where it is run.
        std::ifstream in(std::string(CORVANE_TEST_SOURCE_DIR) + "/tests/visual/golden/" + name, std::ios::binary);
        // Fatal, so a missing golden file is reported by name and not as a long difference against
        // an empty text.
        ASSERT_TRUE(in) << name;
        // The extra brackets around the first iterator keep the line from being parsed as a
        // function declaration.
        const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The run id and fingerprint are fixed, so the text is the same on every run. Any
        // deliberate change in the generator's output needs both golden files updated with it.
        const std::string source = render_mql_advisor(spec, target, "3f2a9c0d41be", "5e1f");
        EXPECT_EQ(source, golden) << name;
        expect_balanced(code_only(source));
        // Passes false because this spec does not need every platform helper; names made for its
        // own rules, indicators and inputs must still be used.
        expect_names_close(code_only(source), false);
    }
}

}  // namespace
}  // namespace corvane::visual
