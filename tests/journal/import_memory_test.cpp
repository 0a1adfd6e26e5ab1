// What an import holds in memory, counted as the heap bytes requested through the global
// allocation functions of this program, on every thread (an import reads its rows on one of its
// own) while counting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/importers/csv_import.hpp"
#include "csv_import_fixture.hpp"
#include "process.hpp"

// The replaced functions below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::size_t> g_requested_bytes{0};
std::atomic<bool> g_counting{false};

struct CountBytes {
    CountBytes() {
        g_requested_bytes = 0;
        g_counting = true;
    }
    ~CountBytes() { g_counting = false; }
};
}  // namespace

void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_requested_bytes.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(ImportMemory, EmptyCsvCellsCostNoStringEachInThePreviewOrTheImport) {
    corvane::testing::TempDir tmp;
    corvane::journal::JournalStore store(tmp.path() / "journal");
    constexpr std::size_t kCells = 100'000;
    std::string text = "s,d,t,p,v" + std::string(kCells - 5, ',') + "\n";
    for (int i = 0; i < 12; ++i) text += std::string(kCells - 1, ',') + "\n";

    std::string preview;
    {
        const CountBytes counting;
        preview = corvane::journal::importers::preview_csv_json(text);
    }
    // The answer itself is three bytes per empty cell; a string or a JSON value per cell is ten
    // times more.
    EXPECT_LT(g_requested_bytes.load(), 16 * text.size()) << g_requested_bytes.load();
    const auto p = corvane::common::ojson::parse(preview);
    EXPECT_EQ(p["headers"].size(), kCells);
    EXPECT_EQ(p["headers"][4], "v");
    ASSERT_EQ(p["sample_rows"].size(), 10u);
    EXPECT_EQ(p["sample_rows"][9].size(), kCells);
    EXPECT_EQ(p["total_rows"], 12);

    {
        const CountBytes counting;
        const auto batch = corvane::testing::import_csv_file(
            store, text,
            {{"symbol", "s"}, {"direction", "d"}, {"entry_time", "t"}, {"entry_price", "p"}, {"volume", "v"}});
        EXPECT_EQ(batch["imported_count"], 0);
    }
    EXPECT_LT(g_requested_bytes.load(), 2 * text.size()) << g_requested_bytes.load();
}
