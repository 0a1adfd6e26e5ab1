// The per-event path must not allocate once its buffers are warm: counted through the global
// allocation functions of this test program, on the thread that runs the path only. The column
// engine's worker threads may still free and allocate after a read has returned, at times that
// depend on the machine's load; those allocations are not the per-event path's.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "engine_test_support.hpp"
#include "market_data_fixture.hpp"

// The replaced functions below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
thread_local bool t_counted = false;

// Counts the allocations made on this thread while alive.
struct CountOnThisThread {
    CountOnThisThread() { t_counted = true; }
    ~CountOnThisThread() { t_counted = false; }
};
}  // namespace

void* operator new(std::size_t n) {
    if (t_counted) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::engine {
namespace {

using testing::at;
using testing::BrokerFixture;

TEST(HotPath, EventsWithoutFillsAllocateNothing) {
    const CountOnThisThread counting;
    BrokerSettings s = BrokerFixture::base_settings();
    s.slippage = {SlippageMode::random, 0.0, 2.0};
    testing::set_fields(*s.symbols, "EURUSD", {{"swap_long", -1.0}});
    BrokerFixture fx(s, 1e9);
    const common::UtcMicros t0 = at(2024, 1, 3, 10);
    fx.price(1.1000, 1.1002, t0);
    for (int i = 0; i < 10; ++i) {
        Order o = testing::market(i % 2 ? OrderSide::sell : OrderSide::buy, 0.1, i % 2 ? 1.2 : 1.0, i % 2 ? 1.0 : 1.2);
        if (i % 3 == 0) o.trailing_stop_points = 5000;
        fx.broker.place_order(o, t0);
        fx.broker.place_order(
            testing::pending(i % 2 ? OrderSide::sell : OrderSide::buy, OrderType::limit, 0.1, i % 2 ? 1.2 : 1.0), t0);
    }
    std::vector<Fill> out;
    out.reserve(8);
    PriceEvent e = testing::tick("EURUSD", t0, 1.1, 1.1002);
    fx.broker.on_price_event(e, out);  // warms the buffers, the swap one on a first rollover
    e.timestamp_utc = t0 - common::kMicrosPerHour + common::kMicrosPerDay;
    fx.broker.on_price_event(e, out);
    e.timestamp_utc = t0;
    const long before = g_allocations.load();
    for (int i = 0; i < 5000; ++i) {
        e.timestamp_utc = t0 + common::kMicrosPerDay + i * 60 * common::kMicrosPerSecond;  // crosses rollovers too
        e.bid = 1.1 + 0.0001 * (i % 7);
        e.ask = e.bid + 0.0002;
        fx.broker.on_price_event(e, out);
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
    EXPECT_TRUE(out.empty());
    EXPECT_LT(fx.broker.positions()[0].swap_accumulated, 0.0);
}

// Once a stream has loaded its bars or its year of ticks, every further event is produced,
// merged, revealed to the histories and handed to the broker without touching the heap.
TEST(HotPath, SimulationStepsAllocateNothingOnceLoaded) {
    const CountOnThisThread counting;
    testing::StoreFixture store;
    const common::UtcMicros t0 = at(2024, 1, 3, 10);
    store.store.write_partition("EURUSD", testing::minute_bars(t0, 2000));
    data::TickColumns ticks;
    for (int i = 0; i < 5000; ++i) {
        ticks.push_back(t0 + i * 250'000, 1.1 + 0.00001 * (i % 13), 1.1002 + 0.00001 * (i % 13), 1.0, data::kNull);
    }
    store.store.write_partition("GBPUSD", ticks);
    const SymbolSpecMap specs = testing::spread_specs();

    for (const PriceMode mode : {PriceMode::m1, PriceMode::tick}) {
        SCOPED_TRACE(std::string(to_string(mode)));
        BrokerSettings s;
        s.mode = mode;
        s.symbols = specs;
        s.slippage_seed = 1;
        Account account("USD", 1e9, 100.0, 100.0, 50.0, specs);
        SimBroker broker(account, s);
        const std::vector<std::string> symbols =
            mode == PriceMode::m1 ? std::vector<std::string>{"EURUSD"} : std::vector<std::string>{"GBPUSD", "EURUSD"};
        Simulation sim(store.root(), broker, symbols, t0, t0 + common::kMicrosPerDay, mode, "M5", specs);
        ASSERT_NE(sim.step(), nullptr);  // loads the streams
        for (const char* symbol : {"EURUSD", "GBPUSD"}) {
            if (!broker.get_bid_ask(symbol)) continue;
            broker.place_order(testing::market(OrderSide::buy, 0.1, 1.0, 1.2, symbol), t0);
            broker.place_order(testing::pending(OrderSide::sell, OrderType::limit, 0.1, 1.3, std::nullopt, symbol), t0);
        }
        for (int i = 0; i < 10; ++i) ASSERT_NE(sim.step(), nullptr);
        const long before = g_allocations.load();
        for (int i = 0; i < 2000; ++i) ASSERT_NE(sim.step(), nullptr);  // within one trading day
        EXPECT_EQ(g_allocations.load() - before, 0);
        EXPECT_GT(sim.histories().get(symbols.front()).size(), 0u);
    }
}

}  // namespace
}  // namespace corvane::engine
