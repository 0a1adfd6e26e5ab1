// The model's JSON form and canonical text, its refusals, and migration to the current version.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/migration.hpp"
#include "corvane_backtester/strategies/visual/records.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "visual_fixtures.hpp"

namespace corvane::visual {
namespace {

using common::ojson;
using testing::minimal_spec;

// Turns the faults of a refused spec into "path: message" strings, in the order the error holds
// them, and gives an empty vector when the spec is accepted. The refusal table compares the start
// of the first string, the boundary test compares the whole vector with an empty one. An exception
// of another type is not caught here and fails the calling test.
std::vector<std::string> fault_paths(const ojson& input) {
    try {
        // The built spec is thrown away: what counts here is whether the build throws.
        StrategySpec::from_json(input);
    } catch (const StrategySchemaError& error) {
        std::vector<std::string> paths;
        // The path comes first, as in "indicators[0].period.value: ...", which is why the expected
        // prefixes below end their path with a colon and a blank.
        for (const auto& f : error.faults()) paths.push_back(path_text(f.path) + ": " + f.message);
        return paths;
    }
    return {};
}

// Builds the same input twice to show that missing ids are filled with new ones on each build,
// then feeds the canonical text back in to show that a second pass changes nothing.
TEST(VisualModel, IdlessSpecGetsFreshIdsAndCanonicalTextIsAFixedPoint) {
    ojson input = minimal_spec();
    input["indicators"][0].erase("id");
    // The braced form must come out in the spelling of kRsiId. References are compared as text
    // further on, so two spellings of one UUID must not survive the build.
    input["rules"][0]["when"]["left"]["indicator_id"] = "{11111111-1111-4111-8111-111111111111}";  // any UUID spelling
    const StrategySpec first = StrategySpec::from_json(input);
    const StrategySpec second = StrategySpec::from_json(input);
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(canonical_json(first), canonical_json(second));
    EXPECT_EQ(first.json["rules"][0]["when"]["left"]["indicator_id"], testing::kRsiId);

    const std::string text = canonical_json(first);
    // The text already carries the ids given by the first build, so this one has none to invent.
    // If it replaced them, the two texts would differ.
    const StrategySpec again = StrategySpec::from_json(ojson::parse(text));
    EXPECT_EQ(canonical_json(again), text);
    // Decimals of the model are written as decimals even when given as integers.
    EXPECT_NE(text.find("\"value\": 1.0\n"), std::string::npos);  // money management
    // The character after the number tells the two values apart. Keys are sorted, so a literal has
    // value_type after value and the line ends in a comma, while value is the last key of money
    // management and is followed directly by the line break.
    EXPECT_NE(text.find("\"value\": 30,\n"), std::string::npos);  // integer-or-decimal literal keeps its form
    EXPECT_EQ(text.back(), '\n');
}

// Uses Python's json module as the reference writer: the built JSON goes out to a file, Python
// rewrites it with sorted keys and an indent of two, and the result must match canonical_json byte
// for byte.
TEST(VisualModel, CanonicalTextIsWhatPythonWritesWithSortedKeys) {
    // The skip returns from the test before a file or directory is made. The path is the same
    // absolute one that the command below runs.
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    ojson input = minimal_spec();
    input["metadata"]["description"] = "Estrategia «rápida» → señal ✓";
    // Half a second is given with one digit and an offset other than zero; the last check of this
    // test looks for six digits and the same offset.
    input["execution_policy"] = ojson{{"active_from_utc", "2024-03-01T10:00:00.5+02:00"}};
    const StrategySpec spec = StrategySpec::from_json(input);
    // The random suffix keeps test runs that share the temporary directory out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-visual-" + common::random_hex12());
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "in.json") << spec.json.dump(); }
    // The stream that wrote in.json was a temporary, so the file is flushed and closed by the time
    // Python opens it. Python adds the final line break itself, as json.dumps does not write one.
    const std::string command =
        "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
        "open(sys.argv[2],'w',encoding='utf-8').write(json.dumps(d,sort_keys=True,indent=2,ensure_ascii=False)+'\\n')"
        "\" " +
        (dir / "in.json").string() + " " + (dir / "out.json").string();
    // An assertion and not an expectation: if Python fails there is no output worth comparing.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::stringstream expected;
    // The unnamed input stream lives until the end of this statement, long enough for its whole
    // buffer to be copied.
    expected << std::ifstream(dir / "out.json").rdbuf();
    EXPECT_EQ(canonical_json(spec), expected.str());
    // Python sees the time as a plain string and copies it, so the six digits must already be in
    // the JSON that from_json built: 10:00:00.5 became 10:00:00.500000.
    EXPECT_NE(expected.str().find("2024-03-01T10:00:00.500000+02:00"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// The two kinds of emptiness are kept apart: a model field that was not given is left out of the
// text, while a null inside the workspace is content and must be kept.
TEST(VisualModel, DocumentKeepsWorkspaceAsGivenAndDropsAbsentFields) {
    ojson doc{{"schema_version", 2},
              {"strategy_spec_json", minimal_spec()},
              {"workspace_json", ojson{{"blocks", ojson{{"b", nullptr}, {"a", 1.5}}}}}};
    // The document gives no saved_at_utc, and its workspace holds b before a, so both the dropping
    // of absent fields and the sorting of nested keys can be seen in the text.
    const VisualStrategyDocument built = VisualStrategyDocument::from_json(doc);
    const std::string text = canonical_json(built);
    EXPECT_EQ(text.find("saved_at_utc"), std::string::npos);
    EXPECT_NE(text.find("\"b\": null"), std::string::npos);
    EXPECT_LT(text.find("\"a\": 1.5"), text.find("\"b\": null"));  // sorted inside the workspace too
    EXPECT_EQ(canonical_json(VisualStrategyDocument::from_json(ojson::parse(text))), text);

    // The string alone has MAX_WORKSPACE_BYTES characters. The key, quotes, colon and braces
    // around it add at least eight more, so the workspace as JSON is over the limit. The refusal
    // has its own exception type, not a list of faults.
    doc["workspace_json"] = ojson{{"k", std::string(MAX_WORKSPACE_BYTES, 'x')}};
    EXPECT_THROW(VisualStrategyDocument::from_json(doc), VisualStrategyWorkspaceTooLargeError);
}

// Each case spoils one thing in a fresh valid spec and says how the first fault must begin. This
// pins the paths, which tell the user where in the strategy the trouble lies.
TEST(VisualModel, RefusalsNameTheField) {
    // The label appears in failure output, the function alters the spec in place, and the last
    // string is the required start of the first fault.
    struct Case {
        const char* what;
        std::function<void(ojson&)> change;
        const char* expected;
    };
    // Expected strings that stop after the colon pin just the path. Those that go on with a
    // message have a path that ends at the enclosing object, so the message is needed to tell
    // which of the object's rules was broken.
    const std::vector<Case> cases{
        {"extra key at the top", [](ojson& s) { s["colour"] = "red"; }, "colour: "},
        {"extra key in metadata", [](ojson& s) { s["metadata"]["x"] = 1; }, "metadata.x: "},
        {"extra key in a node", [](ojson& s) { s["indicators"][0]["x"] = 1; }, "indicators[0].x: "},
        {"lower-case symbol", [](ojson& s) { s["symbol"] = "eurusd"; }, "symbol: "},
        {"blank in symbol", [](ojson& s) { s["symbol"] = "EUR USD"; }, "symbol: "},
        {"symbol too long", [](ojson& s) { s["symbol"] = std::string(33, 'A'); }, "symbol: "},
        {"indicator without type", [](ojson& s) { s["indicators"][0].erase("type"); }, "indicators[0].type: "},
        {"unknown indicator type", [](ojson& s) { s["indicators"][0]["type"] = "magic"; }, "indicators[0].type: "},
        {"condition without type", [](ojson& s) { s["rules"][0]["when"].erase("type"); }, "rules[0].when.type: "},
        {"empty then", [](ojson& s) { s["rules"][0]["then"] = ojson::array(); }, "rules[0].then: "},
        {"schema version 3", [](ojson& s) { s["schema_version"] = 3; }, "schema_version: "},
        {"schema version 1", [](ojson& s) { s["schema_version"] = 1; }, "schema_version: "},
        {"boolean as integer", [](ojson& s) { s["rules"][0]["priority"] = true; }, "rules[0].priority: "},
        {"bad uuid", [](ojson& s) { s["indicators"][0]["id"] = "nope"; }, "indicators[0].id: "},
        {"non-finite number", [](ojson& s) { s["indicators"][0]["period"]["value"] = std::nan(""); },
         "indicators[0].period.value: "},
        {"psar maximum below acceleration",
         [](ojson& s) {
             // The fixture holds one indicator, so an appended one has index 1 in the expected
             // path. A maximum of 0.01 is below the acceleration of 0.02; the boundary test shows
             // that equal values pass.
             s["indicators"].push_back(ojson{{"type", "psar"}, {"acceleration", 0.02}, {"maximum", 0.01}});
         },
         "indicators[1]: maximum debe ser mayor o igual que acceleration"},
        {"laguerre gamma 1",
         [](ojson& s) {
             // The source is complete, which leaves gamma as the field at fault. The value 1 is
             // refused.
             s["indicators"].push_back(
                 ojson{{"type", "laguerre_rsi"}, {"source", {{"type", "ohlc"}, {"field", "close"}}}, {"gamma", 1}});
         },
         "indicators[1].gamma: "},
        {"fibonacci ratio 5.01",
         [](ojson& s) {
             // 5.01 lies just outside the accepted ratios. On the negative side, -5.0 is accepted
             // in the boundary test.
             s["indicators"].push_back(ojson{{"type", "fibonacci_level"}, {"ratio", 5.01}});
         },
         "indicators[1].ratio: "},
        {"pivot offset 0",
         [](ojson& s) {
             // Zero is refused for a pivot level although a market level accepts it, so the two
             // offsets do not share one lower bound.
             s["indicators"].push_back(ojson{{"type", "pivot_level"}, {"period_offset", 0}});
         },
         "indicators[1].period_offset: "},
        {"and with one input",
         [](ojson& s) {
             // The inner constant is valid by itself. The fault is the count, and it is reported
             // on the logic node and not on its inputs.
             s["rules"][0]["when"] =
                 ojson{{"type", "logic"}, {"operator", "and"}, {"inputs", {{{"type", "constant"}, {"value", true}}}}};
         },
         "rules[0].when: and requiere al menos 2 condición(es)"},
        {"not with two inputs",
         [](ojson& s) {
             // Both constants are valid, so the refusal comes from having two inputs where not
             // takes one.
             s["rules"][0]["when"] =
                 ojson{{"type", "logic"},
                       {"operator", "not"},
                       {"inputs", {{{"type", "constant"}, {"value", true}}, {{"type", "constant"}, {"value", false}}}}};
         },
         "rules[0].when: not requiere exactamente una condición"},
        {"not date",
         [](ojson& s) {
             // The text has the right shape but 30 February does not exist, so the check must know
             // the calendar and not just the digits. The date is checked even though the operator
             // is minute.
             s["rules"][0]["when"] = ojson{{"type", "calendar"}, {"operator", "minute"}, {"date", "2023-02-30"}};
         },
         "rules[0].when: date debe ser una fecha válida YYYY-MM-DD"},
        {"enters range without upper",
         [](ojson& s) {
             // The lower bound is complete and valid, so the missing upper bound is what gets
             // reported.
             s["rules"][0]["when"] = ojson{
                 {"type", "price_relation"},
                 {"relation", "enters_range"},
                 {"series", {{"type", "ohlc"}, {"field", "close"}}},
                 {"lower", {{"type", "literal"}, {"value_type", "price"}, {"price_role", "level"}, {"value", 1}}}};
         },
         "rules[0].when: enters_range requiere lower y upper"},
        {"limit order without distance", [](ojson& s) { s["rules"][0]["then"][0]["order_type"] = "limit"; },
         "rules[0].then[0]: una orden limit requiere entry_distance"},
        {"scaled targets 3 x 33.3",
         [](ojson& s) {
             // Three times 33.3 gives 99.9, which is refused. The boundary test changes the last
             // share to 33.4 and reaches 100.
             const ojson target{
                 {"fraction_percent", 33.3},
                 {"target",
                  {{"mode", "pips"}, {"value", {{"type", "literal"}, {"value_type", "pips"}, {"value", 10}}}}}};
             s["rules"][0]["then"][0]["take_profits"] = ojson::array({target, target, target});
         },
         "rules[0].then[0]: las fracciones de take_profits deben sumar 100"},
        {"trading weekdays repeated",
         [](ojson& s) {
             // Day 0 is a valid weekday, so the repetition is the only thing wrong.
             s["execution_policy"] = ojson{{"trading_weekdays", {0, 0}}};
         },
         "execution_policy: trading_weekdays no admite días duplicados"},
        {"trading weekdays empty",
         [](ojson& s) {
             // The array is spelled out because empty braces would not produce an empty JSON
             // array. The fault is on the field itself, unlike the one for repeated days, which is
             // on the policy.
             s["execution_policy"] = ojson{{"trading_weekdays", ojson::array()}};
         },
         "execution_policy.trading_weekdays: "},
        {"netting, two longs, pyramiding forbidden",
         [](ojson& s) {
             // Two long positions fit within a total of three, but pyramiding is left unset and
             // its default does not allow a second one in the same direction. The same policy with
             // pyramiding set to allow passes in the next test.
             s["execution_policy"] =
                 ojson{{"position_mode", "netting"}, {"max_positions", 3}, {"max_long_positions", 2}};
         },
         "execution_policy: para permitir más de una posición por dirección activa pyramiding='allow'"},
        {"naive active_from",
         [](ojson& s) {
             // A time without an offset does not name one instant, so it is refused. The boundary
             // test gives an offset and passes.
             s["execution_policy"] = ojson{{"active_from_utc", "2024-01-01T00:00:00"}};
         },
         "execution_policy: active_from_utc debe incluir zona horaria UTC"},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so that one change cannot cause the fault expected of the
        // next.
        ojson spec = minimal_spec();
        c.change(spec);
        const std::vector<std::string> faults = fault_paths(spec);
        // Stops the test when a spec is accepted, since the next line reads the first element.
        ASSERT_FALSE(faults.empty()) << c.what;
        // With a start position of 0, rfind can match at the very beginning or not at all, which
        // makes this a prefix test. Later faults are not looked at, so a change may cause more
        // than one.
        EXPECT_EQ(faults[0].rfind(c.expected, 0), 0u) << c.what << ": " << faults[0];
    }
}

// The counterpart of the refusals: values that sit on the edge of a rule and must still be
// accepted, so that a check made too strict is noticed.
TEST(VisualModel, AcceptsTheBoundaryValues) {
    const std::vector<std::function<void(ojson&)>> changes{
        [](ojson& s) {
            // Maximum equal to acceleration: the rule is greater or equal.
            s["indicators"].push_back(ojson{{"type", "psar"}, {"acceleration", 0.02}, {"maximum", 0.02}});
        },
        [](ojson& s) {
            s["indicators"].push_back(ojson{{"type", "fibonacci_level"}, {"ratio", -5.0}});
        },
        [](ojson& s) {
            // Offset 0 passes here, while the pivot level above refuses it.
            s["indicators"].push_back(
                ojson{{"type", "market_level"}, {"period", "day"}, {"field", "high"}, {"period_offset", 0}});
        },
        [](ojson& s) {
            // 2024 is a leap year, so 29 February is a real date.
            s["rules"][0]["when"] = ojson{{"type", "calendar"}, {"operator", "date"}, {"date", "2024-02-29"}};
        },
        [](ojson& s) { s["symbol"] = "XAU_USD.M-1"; },
        [](ojson& s) {
            // Zero long positions is a valid limit and does not count as a missing one.
            s["execution_policy"] = ojson{{"max_long_positions", 0}};
        },
        [](ojson& s) {
            // The offset does not have to be zero, despite the field's name.
            s["execution_policy"] = ojson{{"active_from_utc", "2024-01-01T00:00:00+02:00"}};
        },
        [](ojson& s) {
            // The refused netting policy from the table above, with pyramiding now allowed.
            s["execution_policy"] = ojson{
                {"position_mode", "netting"}, {"max_positions", 3}, {"max_long_positions", 2}, {"pyramiding", "allow"}};
        },
        [](ojson& s) {
            ojson target{{"fraction_percent", 33.3},
                         {"target",
                          {{"mode", "pips"}, {"value", {{"type", "literal"}, {"value_type", "pips"}, {"value", 10}}}}}};
            // Copied before the change, so the first two targets keep 33.3 and the sum is 33.3 +
            // 33.3 + 33.4 = 100.
            ojson last = target;
            last["fraction_percent"] = 33.4;
            s["rules"][0]["then"][0]["take_profits"] = ojson::array({target, target, last});
        },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ojson spec = minimal_spec();
        changes[i](spec);
        // Comparing with an empty vector, rather than asking for its size, makes a failure print
        // the faults themselves. The cases have no labels, so the index identifies them.
        EXPECT_EQ(fault_paths(spec), std::vector<std::string>{}) << "case " << i;
    }
}

// The typed readers work on spec.json after the build, not on the raw input, so they also see
// values that the build filled in.
TEST(VisualModel, TypedViewsReadTheBuiltForm) {
    ojson input = minimal_spec();
    input["parameters"] = {
        {{"name", "nivel"}, {"value_type", "price"}, {"price_role", "level"}, {"default", 1}, {"step", 0.5}}};
    // Sets some fields and leaves out the short limit, the general opposite-signal policy and the
    // weekdays, whose defaults are checked below.
    input["execution_policy"] = ojson{{"position_mode", "hedging"},
                                      {"max_positions", 4},
                                      {"max_long_positions", 2},
                                      {"pyramiding", "allow"},
                                      {"opposite_signal_policy_long", "hedge"},
                                      {"max_entries_per_day", 3}};
    const StrategySpec spec = StrategySpec::from_json(input);
    const ExecutionPolicy policy = execution_policy_of(spec.json);
    EXPECT_EQ(policy.position_mode, "hedging");
    EXPECT_EQ(policy.max_positions, 4);
    // This was not in the input: the default is one short position, even with a long limit of 2
    // and a total of 4.
    EXPECT_EQ(policy.max_short_positions, 1);
    EXPECT_EQ(policy.opposite_signal_policy, "close_and_reverse");
    EXPECT_EQ(policy.opposite_signal_policy_long, std::optional<std::string>("hedge"));
    // An unset side stays empty and does not take over the general policy, so a reader can tell an
    // override from the default.
    EXPECT_EQ(policy.opposite_signal_policy_short, std::nullopt);
    EXPECT_EQ(policy.max_entries_per_day, std::optional<int>(3));
    EXPECT_EQ(policy.trading_weekdays, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    const std::vector<ParameterSpec> params = parameters_of(spec.json);
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].price_role, std::optional<std::string>("level"));
    EXPECT_EQ(params[0].step, std::optional<double>(0.5));
    // A missing optional number reads as no value and not as 0, which would be a real limit.
    EXPECT_EQ(params[0].minimum, std::nullopt);
    const std::vector<Rule> rules = rules_of(spec.json);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].priority, 100);
    EXPECT_EQ(rules[0].then.size(), 1u);
    EXPECT_EQ(money_management_of(spec.json).mode, "percent_equity");
    EXPECT_EQ(metadata_of(spec.json).description, "");
    EXPECT_EQ(spec.timeframe.label(), "H1");
}

// Goes one level deeper than the test before: indicators, conditions and actions are variants, and
// the fields of the held record are compared with the fixture.
TEST(VisualModel, TypedNodeRecordsReadTheBuiltForm) {
    const StrategySpec spec = StrategySpec::from_json(minimal_spec());
    const std::vector<IndicatorSpec> indicators = indicators_of(spec.json);
    ASSERT_EQ(indicators.size(), 1u);
    // get_if gives a null pointer when the variant holds another kind, so the pointer is asserted
    // before use. The plain std::get calls below throw in that case, which also fails the test.
    const auto* rsi = std::get_if<RsiIndicator>(&indicators[0]);
    ASSERT_NE(rsi, nullptr);
    EXPECT_EQ(rsi->id, testing::kRsiId);
    EXPECT_EQ(std::get<LiteralValue>(rsi->period).value, 14.0);
    EXPECT_EQ(std::get<OHLCSeries>(rsi->source).timeframe, "primary");
    // Kept in a local because the pointers to the condition and the action taken below point
    // inside it.
    const Rule rule = rules_of(spec.json)[0];
    const auto* cross = std::get_if<CrossCondition>(&rule.when.node);
    ASSERT_NE(cross, nullptr);
    EXPECT_EQ(cross->operator_, "crosses_above");
    EXPECT_EQ(std::get<IndicatorSeriesReference>(cross->left).indicator_id, testing::kRsiId);
    EXPECT_EQ(std::get<LiteralValue>(cross->right).value, 30.0);
    const auto* buy = std::get_if<BuyAction>(&rule.then[0]);
    ASSERT_NE(buy, nullptr);
    EXPECT_EQ(buy->risk.mode, "percent_equity");
    EXPECT_EQ(buy->stop_loss.mode, "pips");
    EXPECT_EQ(buy->expiration.mode, "gtc");
    EXPECT_FALSE(buy->take_profit.has_value());
}

// Runs the shipped templates through the model and the typed readers, comparing counts and ids
// with the JSON, so a node kind the readers cannot handle, or a node they drop, shows up by
// template id.
TEST(VisualModel, EveryTemplateReadsIntoTypedRecords) {
    for (const auto& t : templates()) {
        const StrategySpec spec = StrategySpec::from_json(build_template(t.id));
        EXPECT_EQ(indicators_of(spec.json).size(), spec.json["indicators"].size()) << t.id;
        const std::vector<Rule> rules = rules_of(spec.json);
        // The loop uses one index for both the records and the JSON, so unequal sizes must stop
        // the test first.
        ASSERT_EQ(rules.size(), spec.json["rules"].size()) << t.id;
        for (std::size_t i = 0; i < rules.size(); ++i) {
            EXPECT_EQ(rules[i].id, spec.json["rules"][i]["id"]) << t.id;
            EXPECT_EQ(rules[i].then.size(), spec.json["rules"][i]["then"].size()) << t.id;
            // The generic lambda has to compile for each alternative of the condition variant, so
            // a new condition record without an id breaks the build here.
            EXPECT_EQ(std::visit([](const auto& c) { return c.id; }, rules[i].when.node),
                      spec.json["rules"][i]["when"]["id"])
                << t.id;
        }
    }
}

// ---- migration ----

ojson v1_spec() {
    // Only the version number is lowered; the rest keeps the shape of the fixture. Each call gives
    // a separate value that a test may change freely.
    ojson spec = minimal_spec();
    spec["schema_version"] = 1;
    return spec;
}

// The version is looked at in steps: the payload must be an object, the version must be present,
// be an integer and be a supported one. Versions above the current one have their own exception
// type, so a caller can tell "too new" from "broken".
TEST(VisualMigration, RefusalsInTheirOrder) {
    // 2.0, "2" and true are refused by JSON type, even where the value would equal 2. 0 and -1
    // have the right type and fail on their value, so their message differs.
    const std::vector<std::pair<ojson, std::string>> cases{
        {ojson{{"symbol", "EURUSD"}}, "Falta schema_version en la estrategia visual."},
        {ojson{{"schema_version", 2.0}}, "schema_version debe ser un entero."},
        {ojson{{"schema_version", "2"}}, "schema_version debe ser un entero."},
        {ojson{{"schema_version", true}}, "schema_version debe ser un entero."},
        {ojson{{"schema_version", 0}}, "schema_version=0 no es una versión soportada."},
        {ojson{{"schema_version", -1}}, "schema_version=-1 no es una versión soportada."},
        {ojson::array(), "La estrategia visual debe ser un objeto JSON."},
    };
    for (const auto& [payload, message] : cases) {
        try {
            migrate_strategy_payload(payload);
            ADD_FAILURE() << payload.dump();
        } catch (const FutureSchemaVersionError&) {
            // This handler stands before the general one so that a FutureSchemaVersionError cannot
            // pass as an ordinary refusal.
            ADD_FAILURE() << payload.dump();
        } catch (const StrategyMigrationError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    try {
        // 3 is the first version above the supported 2.
        migrate_strategy_payload(ojson{{"schema_version", 3}});
        ADD_FAILURE();
    } catch (const FutureSchemaVersionError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "La estrategia usa schema_version=3, pero esta versión de Corvane solo admite hasta v2. Actualiza la "
                  "aplicación antes de abrirla.");
    }
}

// Checks the policy that migration derives from the rules of a version-1 spec, with and without an
// add_position action, and that an explicit limit is kept.
TEST(VisualMigration, AddPositionGivesNettingAndEveryShapeValidates) {
    ojson spec = v1_spec();
    // The new action is built in full, with its own copy of the buy's stop loss, before push_back
    // touches the array it was read from.
    spec["rules"][0]["then"].push_back(
        ojson{{"action", "add_position"},
              {"size", {{"value", {{"type", "literal"}, {"value_type", "percent"}, {"value", 1}}}}},
              {"stop_loss", spec["rules"][0]["then"][0]["stop_loss"]},
              {"max_positions", 3}});
    const ojson before = spec;
    const ojson migrated = migrate_strategy_payload(spec);
    EXPECT_EQ(spec, before);  // the caller's payload is untouched
    // A second run must give an equal result, so migration may not put in anything random, such as
    // newly made ids.
    EXPECT_EQ(migrate_strategy_payload(spec), migrated);
    const ojson& policy = migrated["execution_policy"];
    // The 3 asked for by add_position becomes the total limit and the limit of each side. Adding
    // to a position also needs netting, pyramiding and more than one entry per bar, so those are
    // opened as well.
    EXPECT_EQ(policy["max_positions"], 3);
    EXPECT_EQ(policy["max_long_positions"], 3);
    EXPECT_EQ(policy["max_short_positions"], 3);
    EXPECT_EQ(policy["one_entry_per_bar"], false);
    EXPECT_EQ(policy["position_mode"], "netting");
    EXPECT_EQ(policy["pyramiding"], "allow");
    // This takes the version-1 spec as it is. The model alone refuses version 1, so
    // parse_strategy_spec must migrate before it builds.
    EXPECT_NO_THROW(parse_strategy_spec(spec));

    // Without add_position the derived policy is the strict one: one position, no pyramiding, one
    // entry per bar.
    const ojson plain = migrate_strategy_payload(v1_spec());
    EXPECT_EQ(plain["execution_policy"]["max_positions"], 1);
    EXPECT_EQ(plain["execution_policy"]["position_mode"], "single");
    EXPECT_EQ(plain["execution_policy"]["pyramiding"], "forbid");
    EXPECT_EQ(plain["execution_policy"]["one_entry_per_bar"], true);
    EXPECT_NO_THROW(parse_strategy_spec(v1_spec()));

    // A policy that states its own limit keeps it: the 5 stays although the action asks for 2.
    ojson kept = spec;
    kept["execution_policy"] = ojson{{"max_positions", 5}};
    kept["rules"][0]["then"][1]["max_positions"] = 2;
    EXPECT_EQ(migrate_strategy_payload(kept)["execution_policy"]["max_positions"], 5);
    EXPECT_NO_THROW(parse_strategy_spec(kept));
}

// A version-1 policy of five positions without add_position used to be filled in as 'single',
// which its own coherence rule refuses: the stored strategy became unreadable.
TEST(VisualMigration, SeveralPositionsWithoutAddPositionStayReadable) {
    ojson spec = v1_spec();
    // Only the limit is given. Five positions cannot go with the mode single, so the missing
    // fields must be filled in from the limit as well as from the rules.
    spec["execution_policy"] = ojson{{"max_positions", 5}};
    const ojson migrated = migrate_strategy_payload(spec);
    EXPECT_EQ(migrated["execution_policy"]["position_mode"], "netting");
    EXPECT_EQ(migrated["execution_policy"]["pyramiding"], "allow");
    EXPECT_NO_THROW(parse_strategy_spec(spec));
}

// A document carries a version of its own and one in the spec inside it, and both must be raised.
// The second half covers broken payloads, which migration hands on so that validation can report
// them.
TEST(VisualMigration, DocumentMigratesAtBothLevelsAndMalformedShapesReachTheModel) {
    const ojson doc{
        {"schema_version", 1}, {"revision", 4}, {"strategy_spec_json", v1_spec()}, {"workspace_json", {{"x", 1}}}};
    const ojson migrated = migrate_strategy_payload(doc);
    EXPECT_EQ(migrated["schema_version"], 2);
    EXPECT_EQ(migrated["strategy_spec_json"]["schema_version"], 2);
    // The workspace and the revision pass through unchanged.
    EXPECT_EQ(migrated["workspace_json"], doc["workspace_json"]);
    EXPECT_EQ(migrated["revision"], 4);
    EXPECT_NO_THROW(VisualStrategyDocument::from_json(migrated));

    // Wrong types at the places migration reads: rules that are a string, a limit that is text, a
    // policy that is a list, a limit of 1e308, and rules that are a number and a null.
    for (const ojson& bad :
         {ojson{{"schema_version", 1}, {"rules", "nope"}},
          ojson{{"schema_version", 1}, {"rules", {{{"then", {{{"action", "add_position"}, {"max_positions", "x"}}}}}}}},
          ojson{{"schema_version", 1}, {"execution_policy", {1, 2}}},
          // A float limit far beyond any whole number used to be cast unchecked.
          ojson{{"schema_version", 1},
                {"rules", {{{"then", {{{"action", "add_position"}, {"max_positions", 1e308}}}}}}}},
          ojson{{"schema_version", 1}, {"rules", {1, nullptr}}}}) {
        // The two lines belong together: migration must not throw on its own account, and the same
        // payload must then be refused with the validation error callers expect.
        EXPECT_NO_THROW(migrate_strategy_payload(bad)) << bad.dump();
        EXPECT_THROW(parse_strategy_spec(bad), StrategySpecValidationError) << bad.dump();
    }
}

}  // namespace
}  // namespace corvane::visual
