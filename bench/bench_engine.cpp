// Throughput of the engine's hot path: price events through the broker, a year of M1 sub-events
// through the whole simulation loop, and metrics of a run.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/simulation.hpp"

namespace {

using namespace corvane::engine;

// Both the account and the broker settings are built from this map, so the two agree on the
// contract and its costs.
SymbolSpecMap specs() {
    const corvane::common::ojson eurusd = {
        {"digits", 5},
        {"pip_size", 0.0001},
        {"tick_size", 0.00001},
        {"tick_value", 1.0},
        {"contract_size", 100000},
        {"base_currency", "EUR"},
        {"quote_currency", "USD"},
        {"commission_per_lot", 7.0},
        {"spread_typical_points", 8},
        {"swap_long", -3.0},
        {"swap_short", 1.0},
    };
    return {{"EURUSD", corvane::config::SymbolSpec("EURUSD", eurusd)}};
}

// The bid swings 0.0005 around 1.1000 and the ask sits 0.00012 above it, so prices stay between
// 1.0995 and 1.10062. Events are 250 ms apart; the 65,536 used below cover about four and a half
// hours. The levels in BM_BrokerEvents rely on this narrow range.
std::vector<PriceEvent> events(std::size_t n) {
    std::vector<PriceEvent> out;
    out.reserve(n);
    const Symbol eurusd("EURUSD");
    const corvane::common::UtcMicros start = 1704103200LL * 1'000'000;  // 2024-01-01 10:00 UTC
    for (std::size_t i = 0; i < n; ++i) {
        PriceEvent e;
        e.symbol = eurusd;
        e.timestamp_utc = start + static_cast<corvane::common::UtcMicros>(i) * 250'000;
        e.bid = 1.1000 + 0.0005 * std::sin(static_cast<double>(i) * 0.01);
        e.ask = e.bid + 0.00012;
        out.push_back(e);
    }
    return out;
}

// Positions with levels far from the market and pending orders that never trigger, so that every
// event does the full per-position work without closing anything.
void BM_BrokerEvents(benchmark::State& state) {
    // The argument sets both loads at once: this many market orders and as many pending limit
    // orders, so 100 means up to 100 positions and 100 waiting orders checked per event.
    const auto open = static_cast<int>(state.range(0));
    Account account("USD", 1e9, 100.0, 100.0, 50.0, specs());
    BrokerSettings settings;
    settings.mode = PriceMode::m1;
    settings.symbols = specs();
    settings.slippage_seed = 1;
    SimBroker broker(account, settings);
    const auto stream = events(1 << 16);
    // The broker sees a first quote before the market orders are placed, and the orders carry that
    // quote's timestamp.
    broker.on_price_event(stream[0]);
    for (int i = 0; i < open; ++i) {
        Order o{.symbol = "EURUSD",
                .side = i % 2 ? OrderSide::sell : OrderSide::buy,
                .order_type = OrderType::market,
                .volume = 0.1};
        // Odd orders are sells with the stop above at 1.2 and the target below at 1.0; even ones
        // are buys with the two swapped. Both levels lie about 0.1 from a market that moves by
        // 0.001, so neither is reached. Moving them inside the range of events() would close
        // positions and change the work measured.
        o.stop_loss = i % 2 ? 1.2 : 1.0;
        o.take_profit = i % 2 ? 1.0 : 1.2;
        // Orders 0, 3, 6 and so on also trail, which is 4 of 10 and 34 of 100. With a point as the
        // fifth decimal the distance is 0.05, far wider than the price swing.
        if (i % 3 == 0) o.trailing_stop_points = 5000;
        broker.place_order(o, stream[0].timestamp_utc);
        // The sell limits wait at 1.2 above the market and the buy limits at 1.0 below it, so they
        // remain pending and are examined again on each event.
        Order p{.symbol = "EURUSD",
                .side = i % 2 ? OrderSide::sell : OrderSide::buy,
                .order_type = OrderType::limit,
                .volume = 0.1,
                .price = i % 2 ? 1.2 : 1.0};
        broker.place_order(p, stream[0].timestamp_utc);
    }
    std::vector<Fill> fills;
    // clear() keeps a vector's capacity, so reserving here keeps allocation for the fills list out
    // of the timed loop.
    fills.reserve(16);
    std::size_t i = 0;
    for (auto _ : state) {
        fills.clear();
        broker.on_price_event(stream[i], fills);
        benchmark::DoNotOptimize(fills.data());
        // The run can need more iterations than there are events, so the stream starts over.
        // Timestamps then step back to the first event, which any new time check in the broker
        // would notice.
        if (++i == stream.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["events_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BrokerEvents)->Arg(0)->Arg(10)->Arg(100);

// One year of M1 bars on the weekdays of 2023 (374,400 bars) in a store of its own, removed when
// the program ends.
struct YearOfBars {
    std::filesystem::path root;
    std::size_t bars = 0;
    corvane::common::UtcMicros start = 0;
    corvane::common::UtcMicros end = 0;

    YearOfBars() {
        namespace common = corvane::common;
        // The random suffix gives each process its own store, so runs side by side neither share
        // nor delete each other's bars.
        root = std::filesystem::temp_directory_path() / ("corvane-bench-engine-" + common::random_hex12());
        start = common::from_civil({2023, 1, 1, 0, 0, 0, 0});
        end = common::from_civil({2023, 12, 31, 23, 59, 59, 0});
        corvane::data::BarColumns table;
        // 2023 starts and ends on a Sunday, leaving 260 weekdays of 1,440 minutes, or 374,400
        // bars, so the table fills without growing.
        table.reserve(380'000);
        double price = 1.07;
        std::size_t i = 0;
        // The counter advances in the loop header, so it also counts the skipped weekend minutes.
        // The price stands still over a weekend while the phase of the sine moves on.
        for (common::UtcMicros t = start; t <= end; t += common::kMicrosPerMinute, ++i) {
            if (common::weekday(t) >= 5) continue;
            const double drift = 0.00005 * std::sin(static_cast<double>(i) * 0.013);
            const double o = price;
            const double c = price + drift;
            // The wicks reach 0.00004 past the body, which keeps the high above and the low below
            // both open and close even when the drift is close to zero.
            const double hi = std::max(o, c) + 0.00004;
            const double lo = std::min(o, c) - 0.00004;
            // The second set of prices is the first raised by 0.0001, a constant spread of one
            // pip, so both sets keep the same bar shape.
            table.push_back(t, {o, hi, lo, c}, {o + 0.0001, hi + 0.0001, lo + 0.0001, c + 0.0001}, 12.0);
            price = c;
        }
        bars = table.size();
        corvane::data::MarketDataStore(root).write_partition("EURUSD", table);
    }
    ~YearOfBars() {
        // The error_code overload reports a failed removal instead of throwing, since an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// The static is built on the first call and destroyed at program exit, so both timeframe variants
// replay one store and pay for writing it once, before their timed loops.
const YearOfBars& year_of_bars() {
    static const YearOfBars year;
    return year;
}

// Every sub-event of the year through the history view and the broker, with no strategy. Building
// the simulation (which loads the history) is left out; the stream's own load of the bars, at the
// first step, is part of the measure.
void BM_SimulationYearOfM1(benchmark::State& state, const char* history_timeframe) {
    const YearOfBars& year = year_of_bars();
    std::int64_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Account, broker and simulation are built anew for each pass, because a run leaves them
        // at the end of the year.
        auto account = std::make_unique<Account>("USD", 100000.0, 100.0, 100.0, 50.0, specs());
        BrokerSettings settings;
        settings.mode = PriceMode::m1;
        settings.symbols = specs();
        settings.slippage_seed = 1;
        auto broker = std::make_unique<SimBroker>(*account, settings);
        auto sim = std::make_unique<Simulation>(year.root, *broker, std::vector<std::string>{"EURUSD"}, year.start,
                                                year.end, PriceMode::m1, history_timeframe, specs());
        state.ResumeTiming();
        sim->run([&](const StepResult& r) {
            // The count runs on over all iterations, so it is divided by their number below to
            // give the events of a single run.
            ++events;
            benchmark::DoNotOptimize(r.event.bid);
        });
        state.PauseTiming();
        benchmark::DoNotOptimize(sim->histories().view(0).size());
        // Teardown goes in reverse order of construction, since the simulation was given the
        // broker and the broker the account. It happens while the clock is stopped, so freeing a
        // year of history is not measured.
        sim.reset();
        broker.reset();
        account.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(events);
    state.counters["bars"] = static_cast<double>(year.bars);
    state.counters["events_per_run"] = static_cast<double>(events) / static_cast<double>(state.iterations());
    state.counters["events_per_second"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
// The two captures differ only in the history timeframe, so the gap between them is the cost of
// keeping M1 rather than H1 history.
BENCHMARK_CAPTURE(BM_SimulationYearOfM1, m1_history, "M1")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_SimulationYearOfM1, h1_history, "H1")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Metrics(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<ClosedTrade> trades;
    std::vector<EquityPoint> curve;
    trades.reserve(n);
    curve.reserve(n);
    const corvane::common::UtcMicros start = 1704067200LL * 1'000'000;
    const corvane::common::UtcMicros hour = 3600LL * 1'000'000;
    double equity = 10000.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Results run from -48 to +52 and average about 2, giving a mix of wins and losses with
        // drawdowns. Over 100,000 trades the equity climbs from 10,000 to roughly 210,000.
        const double pnl = 50.0 * std::sin(static_cast<double>(i) * 0.7) + 2.0;
        equity += pnl;
        ClosedTrade t;
        t.position_id = "P000000000000";
        t.symbol = "EURUSD";
        t.volume = 0.1;
        // Trades open an hour apart and close after half an hour, so they are in time order and do
        // not overlap.
        t.open_time = start + static_cast<corvane::common::UtcMicros>(i) * hour;
        t.close_time = t.open_time + hour / 2;
        t.pnl_account_currency = pnl;
        t.mae_account_currency = -std::abs(pnl);
        t.mfe_account_currency = std::abs(pnl) * 1.5;
        t.mode = "m1";
        trades.push_back(std::move(t));
        curve.push_back(EquityPoint{start + static_cast<corvane::common::UtcMicros>(i) * hour, equity, equity, 0.0,
                                    equity, std::nullopt});
    }
    // The period ends one hour after the last curve point, so every trade closes inside it.
    const corvane::common::UtcMicros end = start + static_cast<corvane::common::UtcMicros>(n) * hour;
    for (auto _ : state) {
        Metrics m = compute_metrics(trades, curve, 10000.0, start, end);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Metrics)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
