// What the journal's views share: a value computed once per key and state of the trades, however
// many requests ask for it at once, and never one from before the last write.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/ui/journal/journal_shared_reads.hpp"

namespace {

using Results = corvane::ui::SharedResults<std::string>;

Results make_results(std::size_t capacity = 8, std::size_t bytes = 1 << 20) {
    return Results(capacity, bytes, [](const std::string& text) { return text.size(); });
}

// A computation counted, answering its text.
struct Counted {
    std::atomic<int> calls{0};
    std::function<Results::Value()> of(const std::string& text) {
        return [this, text] {
            ++calls;
            return std::make_shared<const std::string>(text);
        };
    }
};

}  // namespace

TEST(JournalSharedReads, RequestsAtOnceShareOneComputation) {
    Results results = make_results();
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool release = false;
    std::atomic<int> calls{0};
    const auto slow = [&] {
        ++calls;
        std::unique_lock lock(mutex);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::make_shared<const std::string>("vista");
    };
    std::vector<Results::Value> got(6);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { got[0] = results.get(1, "k", slow); });
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return started; });
    }
    // The first is computing: the others find its slot and wait for it (or, arriving after it,
    // take what it left).
    for (std::size_t i = 1; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = results.get(1, "k", slow); });
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    for (const auto& value : got) {
        ASSERT_TRUE(value);
        EXPECT_EQ(value.get(), got[0].get());
    }
}

TEST(JournalSharedReads, GenerationsKeyAndBoundWhatIsHeld) {
    struct Step {
        std::uint64_t generation;
        const char* key;
        const char* answer;  // what the computation would answer
        const char* expected;
        int calls_after;
    };
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t bytes;
        std::vector<Step> steps;
        std::uint64_t advance_after_first = 0;  // 0: none
    };
    const std::vector<Case> cases = {
        {"held for its generation", 8, 1 << 20, {{1, "k", "a", "a", 1}, {1, "k", "b", "a", 1}}},
        {"a newer generation computes again", 8, 1 << 20, {{1, "k", "a", "a", 1}, {2, "k", "b", "b", 2}}},
        {"an older generation computes alone and is not held",
         8,
         1 << 20,
         {{2, "k", "a", "a", 1}, {1, "k", "b", "b", 2}, {2, "k", "c", "a", 2}}},
        {"keys apart", 8, 1 << 20, {{1, "k", "a", "a", 1}, {1, "j", "b", "b", 2}, {1, "k", "c", "a", 2}}},
        {"at most capacity, the least recently used goes",
         2,
         1 << 20,
         {{1, "k", "a", "a", 1},
          {1, "j", "b", "b", 2},
          {1, "k", "x", "a", 2},
          {1, "i", "c", "c", 3},
          {1, "k", "y", "a", 3},
          {1, "j", "z", "z", 4}}},
        {"at most the byte budget",
         8,
         10,
         {{1, "k", "aaaaaa", "aaaaaa", 1}, {1, "j", "bbbbbb", "bbbbbb", 2}, {1, "k", "cccccc", "cccccc", 3}}},
        // A request that began before the write computes alone, however fresh what it finds.
        {"a write drops what was held", 8, 1 << 20, {{1, "k", "a", "a", 1}, {1, "k", "b", "b", 2}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Results results = make_results(c.capacity, c.bytes);
        Counted counted;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const auto value = results.get(s.generation, s.key, counted.of(s.answer));
            ASSERT_TRUE(value);
            EXPECT_EQ(*value, s.expected) << "step " << i;
            EXPECT_EQ(counted.calls.load(), s.calls_after) << "step " << i;
            if (i == 0 && c.advance_after_first) results.advance(c.advance_after_first);
        }
    }
}

TEST(JournalSharedReads, FailuresReachTheirCallerAndAreNotHeld) {
    Results results = make_results();
    EXPECT_THROW(results.get(1, "k", []() -> Results::Value { throw std::runtime_error("lectura fallida"); }),
                 std::runtime_error);
    Counted counted;
    EXPECT_EQ(*results.get(1, "k", counted.of("a")), "a");
    EXPECT_EQ(counted.calls.load(), 1);
}

// After a write the held value is handed back to be mended, unless a request holds its slot; a
// mended value is held for the new generation unless one is being computed already.
TEST(JournalSharedReads, AdvanceTakingHandsBackOnlyWhatNobodyWaitsFor) {
    Results results = make_results();
    Counted counted;
    results.get(1, "k", counted.of("a"));
    EXPECT_EQ(results.advance_taking(1, "k"), nullptr);  // no newer generation
    const auto taken = results.advance_taking(2, "k");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, "a");
    results.put(2, "k", std::make_shared<const std::string>("a2"));
    EXPECT_EQ(*results.get(2, "k", counted.of("b")), "a2");
    results.put(2, "k", std::make_shared<const std::string>("a3"));  // held already
    EXPECT_EQ(*results.get(2, "k", counted.of("b")), "a2");
    results.put(1, "j", std::make_shared<const std::string>("old"));  // from before the last write
    EXPECT_EQ(*results.get(2, "j", counted.of("j2")), "j2");
    EXPECT_EQ(counted.calls.load(), 2);
    EXPECT_EQ(results.advance_taking(3, "absent"), nullptr);
}
