// The shipped Spanish content passes the real loaders and the cross-check.
#include <gtest/gtest.h>

#include "corvane_backtester/learning/service.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace corvane;

// Builds a complete service from the content folder in the source tree, so a file the loaders
// refuse throws and fails the test. It then asks for courses and missions and walks the public
// form of the lessons.
TEST(LearningShippedContent, LoadsThroughTheRealLoaders) {
    const fs::path root = fs::path(CORVANE_TEST_SOURCE_DIR) / "corvane_backtester" / "learning_content";
    // A source tree without the Spanish folder skips the test instead of failing it.
    if (!fs::exists(root / "es")) GTEST_SKIP() << "no shipped content in " << root;
    auto catalog = std::make_shared<const learning::LearningCatalog>("es", root);
    auto toolkit = std::make_shared<const learning::LearningToolkit>("es", root);
    corvane::testing::TempDir tmp;
    // tmp is declared before the service, so it is destroyed after it and the folder outlives the
    // store that uses it.
    learning::LearningService service(catalog, std::make_shared<learning::LearningStore>(tmp.path()), toolkit);
    EXPECT_FALSE(service.catalog_payload()["courses"].empty());
    EXPECT_FALSE(service.field_missions_payload()["missions"].empty());
    // Every public copy of the shipped activities hides its answer.
    for (const auto& lesson : catalog->lessons()) {
        const learning::ojson shown = learning::public_lesson(lesson);
        for (const auto& activity : shown["activities"])
            EXPECT_FALSE(activity.contains("correct_answer")) << activity["id"];
    }
}
