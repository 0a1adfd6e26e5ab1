// The visual strategy repository on a real folder: serialised writes of one id, damaged files,
// version-1 files read without being rewritten.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/package.hpp"
#include "corvane_backtester/strategies/visual/repository.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "process.hpp"
#include "visual_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::common::ojson;
using namespace corvane::visual;

TEST(VisualRepository, ConcurrentUpdatesWithOneExpectedRevisionHaveOneWinner) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    repo.create(spec, std::nullopt, std::nullopt);
    for (int round = 0; round < 20; ++round) {
        const long long expected = repo.get(spec.id).revision;
        std::atomic<int> wins{0}, conflicts{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                VisualStrategyDocument doc;
                doc.spec = spec;
                try {
                    repo.update(doc, expected);
                    ++wins;
                } catch (const VisualStrategyConflictError&) {
                    ++conflicts;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(wins, 1);
        EXPECT_EQ(conflicts, 3);
        EXPECT_EQ(repo.get(spec.id).revision, expected + 1);
    }
    EXPECT_EQ(repo.list_versions(spec.id).size(), 20u);
}

TEST(VisualRepository, ConcurrentCreatesOfOneIdNeverOverwrite) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    std::atomic<int> wins{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            try {
                repo.create(spec, ojson{{"writer", t}}, std::nullopt);
                ++wins;
            } catch (const VisualStrategyAlreadyExistsError&) {
                ++refused;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(repo.get(spec.id).revision, 1);
    EXPECT_FALSE(fs::exists(dir.path() / ".history"));
}

TEST(VisualRepository, DamagedFilesAreSkippedInListsAndRefusedById) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    repo.create(spec, std::nullopt, std::nullopt);
    corvane::common::write_file_atomic(dir.path() / "broken.visual.json", "{not json");
    ojson future = repo.get(spec.id).to_json();
    future["schema_version"] = 3;
    corvane::common::write_file_atomic(dir.path() / "future.visual.json", future.dump());
    const auto listed = repo.list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, spec.id);
    EXPECT_THROW(repo.get("broken"), VisualStrategyCorruptedError);
    EXPECT_THROW(repo.get("future"), VisualStrategyCorruptedError);
    EXPECT_THROW(repo.get("../x"), VisualStrategyNotFoundError);
    EXPECT_EQ(corvane::common::read_file(dir.path() / "broken.visual.json"), "{not json");
}

TEST(VisualRepository, VersionOneFileIsMigratedOnReadAndLeftUnchanged) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    ojson spec = corvane::visual::testing::minimal_spec();
    spec["schema_version"] = 1;
    spec["id"] = "22222222-2222-4222-8222-222222222222";
    const std::string bytes = ojson{{"schema_version", 1}, {"revision", 3}, {"strategy_spec_json", spec}}.dump(2);
    const fs::path file = dir.path() / "22222222-2222-4222-8222-222222222222.visual.json";
    corvane::common::write_file_atomic(file, bytes);
    const VisualStrategyDocument doc = repo.get("22222222-2222-4222-8222-222222222222");
    EXPECT_EQ(doc.revision, 3);
    EXPECT_EQ(doc.to_json()["strategy_spec_json"]["schema_version"], 2);
    EXPECT_EQ(repo.list().size(), 1u);
    EXPECT_EQ(corvane::common::read_file(file), bytes);
}

TEST(VisualRepository, OversizedWorkspaceAndDeepPackagesAreRefused) {
    corvane::testing::TempDir dir;
    VisualStrategyRepository repo(dir.path());
    const StrategySpec spec = parse_strategy_spec(corvane::visual::testing::minimal_spec());
    EXPECT_THROW(repo.create(spec, ojson{{"k", std::string(1000000, 'a')}}, std::nullopt),
                 VisualStrategyWorkspaceTooLargeError);
    ojson deep = ojson::object();
    ojson* at = &deep;
    for (int i = 0; i < 70; ++i) at = &((*at)["n"] = ojson::object());
    const VisualStrategyDocument stored = repo.create(spec, std::nullopt, std::nullopt);
    ojson package = build_portable_package(stored);
    EXPECT_NO_THROW(parse_portable_package(package));
    package["document"]["workspace_json"] = deep;
    try {
        parse_portable_package(package);
        FAIL();
    } catch (const VisualStrategyPortabilityError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("payload.document.workspace_json.n", 0), 0u) << e.what();
    }
}

}  // namespace
