// Mutated sound documents, from a fixed seed: every one is either built or refused with issues,
// never a crash or another error; whatever is built is a fixed point of its canonical text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>

#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/migration.hpp"
#include "corvane_backtester/strategies/visual/records.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::visual {
namespace {

using common::ojson;

// Every container of the value, as pointers into it.
void containers(ojson& value, std::vector<ojson*>& out) {
    // Scalars are left out; they are reached through the container that holds them. A parent is
    // listed before its children, so the first entry is the root.
    if (!value.is_structured()) return;
    out.push_back(&value);
    for (auto& item : value) containers(item, out);
}

// Some cases draw further numbers from rng, so adding or changing a case shifts all later
// mutations of the same seed.
ojson random_value(std::mt19937& rng, const ojson& sample) {
    switch (rng() % 14) {
        case 12: {
            ojson chain{{"type", "constant"}, {"value", true}};
            // Gives 0 to 39 nested negations; with 0 the plain constant is returned.
            const int levels = static_cast<int>(rng() % 40);
            for (int i = 0; i < levels; ++i)
                chain = ojson{{"type", "logic"}, {"operator", "not"}, {"inputs", ojson::array({chain})}};
            return chain;
        }
        case 13:
            // Borrows the id of the sampled node if it has one, so the reference can point at a
            // real node of the wrong kind; "x" otherwise.
            return ojson{{"type", "indicator_ref"},
                         {"indicator_id", sample.is_object() && sample.contains("id") ? sample["id"] : ojson("x")}};
        case 0:
            return nullptr;
        case 1:
            return rng() % 2 == 0;
        case 2:
            return -1;
        case 3:
            return 0;
        case 4:
            // Close to the largest finite double, so multiplying it by ten already overflows to
            // infinity.
            return 1e308;
        case 5:
            return 2.5;
        case 6:
            return "ñ«»";
        case 7:
            return ojson::array();
        case 8:
            return ojson::object();
        case 9:
            // Above 2^53, where a double can no longer hold every integer: converted to one, this
            // value is rounded.
            return std::numeric_limits<std::int64_t>::max();
        case 10:
            return sample;  // a subtree elsewhere: duplicate ids, wrong kinds
        default:
            return "FFFFFFFF-FFFF-4FFF-8FFF-FFFFFFFFFFFF";
    }
}

// Changes at most one place. The root itself is never replaced, only its contents, so a spec stays
// an object and the list of containers is never empty.
void mutate(ojson& spec, std::mt19937& rng) {
    std::vector<ojson*> nodes;
    containers(spec, nodes);
    ojson& target = *nodes[rng() % nodes.size()];
    // A copy, because the sample may lie inside the target or contain it, and the write below
    // would change it or invalidate the pointer.
    const ojson sample = *nodes[rng() % nodes.size()];
    // Also keeps the modulo below from dividing by zero. An empty object is left as it is, so a
    // round may change nothing.
    if (target.empty()) {
        if (target.is_array()) target.push_back(random_value(rng, sample));
        return;
    }
    const std::size_t index = rng() % target.size();
    if (target.is_array()) {
        if (rng() % 3 == 0) {
            target.erase(index);
        } else {
            target[index] = random_value(rng, sample);
        }
        return;
    }
    auto it = std::next(target.begin(), static_cast<long>(index));
    // Copied because erasing the entry would leave the iterator, and the key it refers to,
    // invalid.
    const std::string key = it.key();
    switch (rng() % 4) {
        case 0:
            target.erase(key);
            break;
        case 1:
            target["unknown_" + key] = 1;
            break;
        default:
            // Reached by two of the four draws, so half of the edits to objects replace a value
            // under its own key.
            target[key] = random_value(rng, sample);
    }
}

TEST(VisualFuzz, MutatedTemplatesAreBuiltOrRefusedWithIssues) {
    // CORVANE_VISUAL_FUZZ_ROUNDS and CORVANE_VISUAL_FUZZ_SEED widen a hunt by hand.
    const char* rounds_env = std::getenv("CORVANE_VISUAL_FUZZ_ROUNDS");
    const char* seed_env = std::getenv("CORVANE_VISUAL_FUZZ_SEED");
    // Text that is not a number becomes 0 rounds, and the test then fails at its last two checks.
    const int rounds = rounds_env != nullptr ? std::atoi(rounds_env) : 3000;
    // The sequence of mt19937 is fixed by the C++ standard, so a seed gives the same numbers on
    // every platform.
    std::mt19937 rng(seed_env != nullptr ? static_cast<unsigned>(std::atoi(seed_env)) : 20261215u);
    std::vector<ojson> seeds;
    for (const auto& t : templates()) seeds.push_back(build_template(t.id));
    std::size_t built = 0, refused = 0;
    for (int round = 0; round < rounds; ++round) {
        ojson spec = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const int mutations = 1 + static_cast<int>(rng() % 3);
        for (int m = 0; m < mutations; ++m) mutate(spec, rng);
        // Rounds 3, 7, 11 and so on also run this part, then go on to the plain spec below. Its
        // outcomes are not counted in built or refused.
        if (round % 4 == 3) {
            // A whole stored document, mutated at any level, through migration and the model.
            ojson document{{"schema_version", 2},
                           {"revision", 1},
                           {"strategy_spec_json", seeds[0]},
                           {"workspace_json", {{"blocks", spec}}}};
            mutate(document, rng);
            try {
                const VisualStrategyDocument built =
                    VisualStrategyDocument::from_json(migrate_strategy_payload(document));
                const std::string text = canonical_json(built);
                // Reading the text back must give the same text; a difference means that loading
                // alone alters a stored document.
                ASSERT_EQ(canonical_json(VisualStrategyDocument::from_json(ojson::parse(text))), text)
                    << document.dump();
            } catch (const StrategySchemaError&) {
            } catch (const StrategyMigrationError&) {
            } catch (const std::exception& error) {
                FAIL() << error.what() << "\n" << document.dump();
            }
        }
        try {
            const StrategySpec parsed = parse_strategy_spec(spec);
            // Whatever validates reads into typed records.
            EXPECT_EQ(indicators_of(parsed.json).size(), parsed.json["indicators"].size());
            // Equal sizes show that no rule is dropped on the way into records.
            EXPECT_EQ(rules_of(parsed.json).size(), parsed.json["rules"].size());
            const std::string text = canonical_json(parsed);
            ASSERT_EQ(canonical_json(parse_strategy_spec(ojson::parse(text))), text) << spec.dump();
            ++built;
        } catch (const StrategySpecValidationError& error) {
            // A refusal without issues would leave the user with nothing to correct.
            ASSERT_FALSE(error.issues().empty());
            ++refused;
        } catch (const StrategyMigrationError&) {
            ++refused;
        } catch (const std::exception& error) {
            // Ends the test at the first foreign error and prints the spec, which is enough to
            // reproduce it.
            FAIL() << error.what() << "\n" << spec.dump();
        }
    }
    // Both outcomes must occur: a parser that refused everything, or accepted everything, would
    // otherwise pass unnoticed.
    EXPECT_GT(built, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace corvane::visual
