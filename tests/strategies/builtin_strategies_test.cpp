// The five built-in coded strategies run end to end through the runner over M1 data stored in a
// real market-data store: the behaviours that each one owes its expert advisor, and parameters
// sent as fractional-typed numbers (40.0) giving the very same orders as the whole defaults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_strategy.hpp"
#include "tests/engine/market_data_fixture.hpp"
#include "tests/strategies/python_test_support.hpp"

namespace corvane::strategies {
namespace {

namespace py = pybind11;

using common::kMicrosPerHour;
using common::kMicrosPerMinute;
using common::UtcMicros;
using engine::testing::at;
using testing::run_python;

// What the test strategies below record while they run.
constexpr const char* kRecord = R"PY(
import sys, types
record = sys.modules.setdefault("builtin_test_record", types.ModuleType("builtin_test_record"))
record.rows = []
record.modified = 0
)PY";

// A test subclass of a built-in class, written in a source of its own that imports the built-in
// module as any strategy file would.
class SubclassOf final : public engine::StrategyClass {
public:
    SubclassOf(const std::string& module, const std::string& base, std::string source, std::string class_name)
        : source_("from corvane_backtester.strategies." + module + " import " + base + "\n" + std::move(source)),
          class_name_(std::move(class_name)) {}

    std::string name() const override { return class_name_; }
    std::string module_path() const override { return {}; }
    std::string symbol() const override { return create({})->symbol(); }
    std::string timeframe() const override { return create({})->timeframe(); }
    std::string doc() const override { return {}; }
    engine::ParamSpecs param_specs() const override { return create({})->param_specs(); }
    std::unique_ptr<engine::Strategy> create(const engine::ParamOverrides& overrides) const override {
        return load_python_strategy(source_, class_name_, overrides);
    }

private:
    std::string source_;
    std::string class_name_;
};

// ---- Prices ----

struct Ohlc {
    double o, h, l, c;
};

// M1 bars whose `minutes`-long aggregates are exactly `bars`: up to the high in the first
// minute, down to the low in the second, to the close in the third, flat after.
data::BarColumns expand(UtcMicros first, int minutes, const std::vector<Ohlc>& bars) {
    data::BarColumns out;
    out.reserve(bars.size() * static_cast<std::size_t>(minutes));
    const auto push = [&](UtcMicros t, double o, double h, double l, double c) {
        out.push_back(t, {o, h, l, c}, {o + 0.0002, h + 0.0002, l + 0.0002, c + 0.0002}, 10.0);
    };
    for (std::size_t k = 0; k < bars.size(); ++k) {
        const Ohlc& b = bars[k];
        const UtcMicros t = first + static_cast<UtcMicros>(k) * minutes * kMicrosPerMinute;
        push(t, b.o, b.h, b.o, b.h);
        push(t + kMicrosPerMinute, b.h, b.h, b.l, b.l);
        push(t + 2 * kMicrosPerMinute, b.l, b.c, b.l, b.c);
        for (int m = 3; m < minutes; ++m) push(t + m * kMicrosPerMinute, b.c, b.c, b.c, b.c);
    }
    return out;
}

// A random walk of bars from `price`, each moving by `drift` plus up to `step` either way, with
// wicks of up to `wick`.
std::vector<Ohlc> random_walk(std::size_t n, std::uint64_t seed, double price, double step, double wick,
                              double drift = 0.0) {
    testing::Draws d(seed);
    std::vector<Ohlc> out;
    for (std::size_t i = 0; i < n; ++i) {
        const double o = price;
        const double c = o + drift + (d.next() - 0.5) * 2.0 * step;
        out.push_back({o, std::max(o, c) + d.next() * wick, std::min(o, c) - d.next() * wick, c});
        price = c;
    }
    return out;
}

Ohlc flat(double price, double half_range) { return {price, price + half_range, price - half_range, price}; }

// ---- Runs ----

struct OrderSeen {
    std::string side, type;
    double price, volume;
    std::optional<double> stop_loss, take_profit;
    UtcMicros created_at;
    std::optional<UtcMicros> expires_at;
    std::string status;
    auto operator<=>(const OrderSeen&) const = default;
};

std::vector<OrderSeen> orders_of(const engine::SimBroker& broker) {
    std::vector<engine::Order> all = broker.finished_orders();
    for (const engine::Order& o : broker.pending_orders()) all.push_back(o);
    std::vector<OrderSeen> out;
    for (const engine::Order& o : all) {
        out.push_back({std::string(engine::to_string(o.side)), std::string(engine::to_string(o.order_type)),
                       o.price.value_or(0.0), o.volume, o.stop_loss, o.take_profit, o.created_at.value_or(0),
                       o.expires_at, std::string(engine::to_string(o.status))});
    }
    std::sort(out.begin(), out.end(), [](const OrderSeen& a, const OrderSeen& b) {
        return std::tie(a.created_at, a.side, a.price) < std::tie(b.created_at, b.side, b.price);
    });
    return out;
}

class BuiltinStrategies : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PythonHost::instance(); }

    void SetUp() override {
        catalog_ = discover_strategies();
        record_ = run_python(kRecord)["record"];
    }

    const engine::StrategyClass& builtin(const char* name) const {
        const engine::StrategyClassPtr cls = catalog_.find(name);
        if (!cls) throw std::runtime_error(std::string("estrategia no descubierta: ") + name);
        return *cls;
    }

    engine::RunResult run(const engine::StrategyClass& cls, UtcMicros start, UtcMicros end,
                          const engine::ParamOverrides& params = {}) {
        engine::BacktestConfig config;
        config.start = start;
        config.end = end;
        config.mode = engine::PriceMode::m1;
        return engine::run_backtest(cls, params, config, fx_.root(), engine::testing::spread_specs());
    }

    py::list rows() { return record_.attr("rows"); }

    py::gil_scoped_acquire gil_;
    engine::testing::StoreFixture fx_;
    StrategyCatalog catalog_;
    py::object record_;
};

TEST_F(BuiltinStrategies, DiscoveryListsTheFiveClassesWithTheirOwnTexts) {
    struct Listed {
        const char* cls;
        const char* symbol;
        const char* timeframe;
        const char* doc;
    };
    const std::vector<Listed> listed = {
        {"AO_ICH105_103_107_H1", "EURUSD", "H1",
         "AO forma un pico local + entrada limit sobre la Tenkan(105,103,107)\n    a distancia ATR(14), con trailing "
         "dinámico SqATR(5). EURUSD H1."},
        {"EmaCross", "EURUSD", "M5", ""},
        {"EuH1ShortwfMatrix", "EURUSD", "H1", ""},
        {"PSAR_CCI40_BP20_M15", "GBPUSD", "M15",
         "PSAR(H1) + cruce de CCI(40) + Bears/BullsPower(20), entrada stop en\n    el extremo diario de hace 2 días. "
         "GBPUSD M15."},
        {"STOCH21_3_154_LWMA126_H1", "EURUSD", "H1",
         "%D del estocástico(21,3,154) bajo 45 -> limit de compra en la\n    LWMA(126) del máximo. EURUSD H1."},
    };
    for (const Listed& l : listed) {
        const engine::StrategyClass& cls = builtin(l.cls);
        EXPECT_EQ(cls.symbol(), l.symbol) << l.cls;
        EXPECT_EQ(cls.timeframe(), l.timeframe) << l.cls;
        EXPECT_EQ(cls.doc(), l.doc) << l.cls;
    }
    // The helper library defines no strategy.
    for (const auto& [name, cls] : catalog_.entries()) {
        EXPECT_EQ(cls->module_path().find("_sqx_indicators"), std::string::npos) << name;
    }
}

// Opens a position of the given side through the strategy interface on the first bar, then
// lets EmaCross decide; what it saw on each bar goes to the record.
constexpr const char* kEmaWithStart = R"PY(
import builtin_test_record as _record

class EmaFrom(EmaCross):
    start_side = "none"

    def on_bar(self, bar):
        if not _record.rows and self.start_side != "none":
            getattr(self, self.start_side)(lots=0.1)
        _record.rows.append(len(self.data))
        super().on_bar(bar)

class EmaFromShort(EmaFrom):
    start_side = "sell"

class EmaFromLong(EmaFrom):
    start_side = "buy"
)PY";

TEST_F(BuiltinStrategies, EmaCrossTurnsAShortIntoALongOnTheCrossAndLeavesALongAlone) {
    // M5 bars falling for two hours and then rising: the fast average crosses the slow one once, upwards.
    std::vector<Ohlc> bars;
    double price = 1.1100;
    for (int i = 0; i < 24; ++i, price -= 0.0004)
        bars.push_back({price, price + 0.0001, price - 0.0005, price - 0.0004});
    for (int i = 0; i < 12; ++i, price += 0.0004)
        bars.push_back({price, price + 0.0005, price - 0.0001, price + 0.0004});
    const UtcMicros t0 = at(2024, 1, 2, 8);
    fx_.store.write_partition("EURUSD", expand(t0, 5, bars));
    const engine::ParamOverrides periods = {{"fast_period", {3.0, true}}, {"slow_period", {6.0, true}}};

    struct Case {
        const char* cls;
        std::vector<std::string> sides_at_cross;  // fills of the cross bar, in order
        std::size_t fills_before_cross;
    };
    const std::vector<Case> cases = {
        {"EmaFrom", {"buy"}, 0},
        {"EmaFromShort", {"buy", "buy"}, 1},  // the short closes and the long opens in the same bar
        {"EmaFromLong", {}, 1},               // already long: nothing
    };
    std::optional<UtcMicros> cross_time;
    for (const Case& c : cases) {
        rows().attr("clear")();
        const SubclassOf cls("ema_cross", "EmaCross", kEmaWithStart, c.cls);
        const engine::RunResult r = run(cls, t0, t0 + 3 * kMicrosPerHour, periods);
        const std::vector<engine::Fill>& fills = r.broker->fills();
        if (!cross_time) {
            ASSERT_EQ(fills.size(), 1u) << c.cls;
            cross_time = fills[0].timestamp_utc;
            // The cross comes with the rise, well after the first bar.
            EXPECT_GT(*cross_time, t0 + 2 * kMicrosPerHour);
        }
        std::vector<std::string> at_cross;
        std::size_t before = 0;
        for (const engine::Fill& f : fills) {
            if (f.timestamp_utc == *cross_time) at_cross.emplace_back(engine::to_string(f.side));
            if (f.timestamp_utc < *cross_time) ++before;
        }
        EXPECT_EQ(at_cross, c.sides_at_cross) << c.cls;
        EXPECT_EQ(before, c.fills_before_cross) << c.cls;
        if (std::string(c.cls) == "EmaFromShort") {
            ASSERT_EQ(r.journal->size(), 1u);
            EXPECT_EQ(r.journal->trades_view()[0].side, engine::OrderSide::sell);
            EXPECT_EQ(r.journal->trades_view()[0].close_time, *cross_time);
            ASSERT_EQ(r.broker->positions().size(), 1u);
            EXPECT_EQ(r.broker->positions()[0].side, engine::OrderSide::buy);
        }
        if (std::string(c.cls) == "EmaFromLong") {
            EXPECT_EQ(orders_of(*r.broker).size(), 1u);  // only the test's own
        }
    }
}

TEST_F(BuiltinStrategies, EuH1ShortwfMatrixClosesOnFridayFromFiveAndPlacesTheNextSellInTheSameBar) {
    // H1 bars from Thursday 00:00. A gap under the lower band on Friday 06:00 places a sell
    // limit that the 07:00 rally fills; the short is held until the 17:00 bar, which gaps under
    // the band again.
    std::vector<Ohlc> bars(30, flat(1.1000, 0.0002));
    bars.push_back(flat(1.0980, 0.0002));              // Fri 06:00: the signal
    bars.push_back({1.0980, 1.1010, 1.0980, 1.1008});  // Fri 07:00: fills the sell limit
    for (int i = 0; i < 9; ++i) bars.push_back(flat(1.1008, 0.0002));
    bars.push_back(flat(1.0985, 0.0002));  // Fri 17:00
    bars.push_back(flat(1.1008, 0.0002));
    bars.push_back(flat(1.1008, 0.0002));
    const UtcMicros thursday = at(2024, 1, 4);
    fx_.store.write_partition("EURUSD", expand(thursday, 60, bars));
    const UtcMicros friday_17 = at(2024, 1, 5, 17);
    const UtcMicros friday_18 = at(2024, 1, 5, 18);

    // The target kept out of the way so that the Friday rule alone closes the trade.
    const engine::StrategyClass& cls = builtin("EuH1ShortwfMatrix");
    const engine::RunResult r = run(cls, thursday, at(2024, 1, 5, 20), {{"profit_target_coef", {20.0, false}}});

    const auto& trades = r.journal->trades_view();
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].side, engine::OrderSide::sell);
    EXPECT_LT(trades[0].open_time, at(2024, 1, 5, 8));
    EXPECT_EQ(trades[0].close_reason, engine::CloseReason::manual);
    // Not when the 16:00 bar closes, but when the 17:00 one does.
    EXPECT_GT(trades[0].close_time, friday_17);
    EXPECT_EQ(trades[0].close_time, friday_18);

    const std::vector<OrderSeen> orders = orders_of(*r.broker);
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].created_at, at(2024, 1, 5, 7));
    EXPECT_EQ(orders[0].status, "filled");
    // close[-3] (the 15:00 bar) + 1.98 x the range of the 17:00 bar, valid for 1 + 8 bars.
    EXPECT_EQ(orders[1].created_at, friday_18);
    EXPECT_EQ(orders[1].side, "sell");
    EXPECT_EQ(orders[1].type, "limit");
    EXPECT_NEAR(orders[1].price, 1.1008 + 1.98 * 0.0004, 1e-9);
    EXPECT_EQ(orders[1].expires_at, friday_17 + 9 * kMicrosPerHour);
    EXPECT_EQ(orders[1].status, "pending");
}

// Records, after every bar, each open position's stop and the level the trailing rule aimed at,
// and counts the stop changes asked of the context.
constexpr const char* kAoRecording = R"PY(
import builtin_test_record as _record

class _CountingContext:
    def __init__(self, ctx):
        self._ctx = ctx

    def modify_position(self, *args, **kwargs):
        _record.modified += 1
        return self._ctx.modify_position(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._ctx, name)

class AoRecorded(AO_ICH105_103_107_H1):
    def _require_ctx(self):
        return _CountingContext(super()._require_ctx())

    def on_bar(self, bar):
        try:
            super().on_bar(bar)
        finally:
            atr = self.trailing_atr[-1]
            aim = None if atr is None else self.data.close[-1] - self.trailing_coef * atr
            for p in self.positions:
                _record.rows.append((p.position_id, p.stop_loss, aim))
)PY";

TEST_F(BuiltinStrategies, AoTrailingStopOnlyRisesAndStaysPutWithoutADistance) {
    const UtcMicros monday = at(2024, 1, 8);
    fx_.store.write_partition("EURUSD", expand(monday, 60, random_walk(160, 41, 1.1000, 0.0012, 0.0008)));
    const SubclassOf cls("ao_ichimoku_h1", "AO_ICH105_103_107_H1", kAoRecording, "AoRecorded");
    // Shorter windows, a far target and a tighter trail, so that trades live long enough to trail.
    const engine::ParamOverrides short_windows = {{"tenkan_period", {9.0, true}},
                                                  {"kijun_period", {26.0, true}},
                                                  {"senkou_b_period", {52.0, true}},
                                                  {"tp_pips", {150.0, true}},
                                                  {"trailing_coef", {1.5, false}}};
    const UtcMicros end = monday + 160 * kMicrosPerHour;

    record_.attr("modified") = 0;
    const engine::RunResult trailed = run(cls, monday, end, short_windows);
    EXPECT_GT(record_.attr("modified").cast<int>(), 0);
    const auto seen = rows().cast<std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>>>>();
    ASSERT_FALSE(seen.empty()) << "no position was ever opened";
    std::map<std::string, double> last_stop;
    int raised = 0;
    int held_against_a_lower_aim = 0;
    for (const auto& [id, stop, aim] : seen) {
        ASSERT_TRUE(stop.has_value());
        if (auto it = last_stop.find(id); it != last_stop.end()) {
            EXPECT_GE(*stop, it->second) << id;
            if (*stop > it->second) ++raised;
            if (aim && *aim < it->second) ++held_against_a_lower_aim;
        }
        last_stop[id] = *stop;
    }
    EXPECT_GT(raised, 0);
    EXPECT_GT(held_against_a_lower_aim, 0);
    EXPECT_TRUE(std::any_of(trailed.journal->trades_view().begin(), trailed.journal->trades_view().end(),
                            [](const engine::ClosedTrade& t) { return t.sl_moved; }));

    engine::ParamOverrides no_distance = short_windows;
    no_distance["trailing_coef"] = {0.0, false};
    rows().attr("clear")();
    record_.attr("modified") = 0;
    const engine::RunResult fixed = run(cls, monday, end, no_distance);
    ASSERT_FALSE(fixed.journal->trades_view().empty());
    EXPECT_FALSE(rows().empty());  // bars with a position open came and went
    EXPECT_EQ(record_.attr("modified").cast<int>(), 0);
    for (const engine::ClosedTrade& t : fixed.journal->trades_view()) EXPECT_FALSE(t.sl_moved) << t.position_id;
}

TEST_F(BuiltinStrategies, PsarCciBullsBearsWaitsForThreeDailyBarsAndEntersAtTheExtremeOfTwoDaysBack) {
    // M15 GBPUSD from Monday. Monday to Wednesday carry a wide daily range, so that stop entries
    // at their extremes would lie on the right side of the market two days later; this walk
    // also signals on Wednesday, when only two daily bars are visible.
    std::vector<Ohlc> bars = random_walk(5 * 96, 82, 1.2700, 0.0010, 0.0006);
    for (int day : {0, 1, 2}) {
        Ohlc& spike_up = bars[static_cast<std::size_t>(day * 96 + 40)];
        spike_up.h += 0.0200;
        Ohlc& spike_down = bars[static_cast<std::size_t>(day * 96 + 60)];
        spike_down.l -= 0.0200;
    }
    const UtcMicros monday = at(2024, 1, 8);
    fx_.store.write_partition("GBPUSD", expand(monday, 15, bars));
    const engine::StrategyClass& cls = builtin("PSAR_CCI40_BP20_M15");
    const engine::RunResult r = run(cls, monday, monday + 5 * 24 * kMicrosPerHour);

    const std::vector<OrderSeen> orders = orders_of(*r.broker);
    ASSERT_GE(orders.size(), 2u);
    const UtcMicros thursday = at(2024, 1, 11);
    const auto day_high = [&](int day) {
        double h = 0.0;
        for (int i = 0; i < 96; ++i) h = std::max(h, bars[static_cast<std::size_t>(day * 96 + i)].h);
        return h;
    };
    const auto day_low = [&](int day) {
        double l = 1e9;
        for (int i = 0; i < 96; ++i) l = std::min(l, bars[static_cast<std::size_t>(day * 96 + i)].l);
        return l;
    };
    for (const OrderSeen& o : orders) {
        // Three daily bars (Monday to Wednesday) are visible from Thursday 00:00 on.
        EXPECT_GE(o.created_at, thursday);
        EXPECT_EQ(o.type, "stop");
        const int two_days_back = static_cast<int>((o.created_at - monday) / (24 * kMicrosPerHour)) - 2;
        const double entry = o.side == "buy" ? day_high(two_days_back) : day_low(two_days_back);
        EXPECT_DOUBLE_EQ(o.price, entry);
        const double sign = o.side == "buy" ? 1.0 : -1.0;
        EXPECT_NEAR(*o.stop_loss, entry - sign * 90 * 0.0001, 1e-9);
        EXPECT_NEAR(*o.take_profit, entry + sign * 55 * 0.0001, 1e-9);
        // Expiry: open of the latest closed M15 bar + 7 bars.
        const UtcMicros bar_open = o.created_at - 15 * kMicrosPerMinute;
        EXPECT_EQ(o.expires_at, bar_open + 7 * 15 * kMicrosPerMinute);
    }
    // Each new order of a direction replaced the previous one.
    std::map<std::string, int> pending;
    for (const engine::Order& o : r.broker->pending_orders()) ++pending[std::string(engine::to_string(o.side))];
    for (const auto& [side, count] : pending) EXPECT_LE(count, 1) << side;
}

// ---- Parameters as fractional-typed numbers ----

struct BuiltinCase {
    const char* file;
    const char* cls;
    const char* symbol;
    int bar_minutes;
    std::vector<Ohlc> bars;
};

// Random walks of 12 days; a trend where a long-only strategy needs its limit entries below
// the market, and for the stochastic a long fall (its 154-bar smoothing deep under 45) followed
// by a rally above the weighted average of the highs.
std::vector<BuiltinCase> fractional_cases() {
    const auto walk = [](std::size_t n, double drift) { return random_walk(n, 5, 1.1000, 0.0012, 0.0008, drift); };
    std::vector<Ohlc> fall_then_rally = random_walk(200, 6, 1.1000, 0.0012, 0.0008, -0.0004);
    for (const Ohlc& b : random_walk(88, 7, fall_then_rally.back().c, 0.0012, 0.0008, 0.0015)) {
        fall_then_rally.push_back(b);
    }
    return {
        {"ema_cross", "EmaCross", "EURUSD", 60, walk(288, 0.0)},
        {"ao_ichimoku_h1", "AO_ICH105_103_107_H1", "EURUSD", 60, walk(288, 0.0004)},
        {"eu_h1_shortwf_matrix", "EuH1ShortwfMatrix", "EURUSD", 60, walk(288, -0.0004)},
        {"psar_cci_bp_m15", "PSAR_CCI40_BP20_M15", "GBPUSD", 15, walk(12 * 96, 0.0)},
        {"stoch_lwma_h1", "STOCH21_3_154_LWMA126_H1", "EURUSD", 60, fall_then_rally},
    };
}

TEST_F(BuiltinStrategies, FractionalTypedParametersGiveTheSameOrdersAsWholeDefaults) {
    const UtcMicros monday = at(2024, 1, 8);
    const UtcMicros end = monday + 12 * 24 * kMicrosPerHour;
    for (const BuiltinCase& c : fractional_cases()) {
        engine::testing::StoreFixture fx;
        fx.store.write_partition(c.symbol, expand(monday, c.bar_minutes, c.bars));
        const engine::StrategyClass& cls = builtin(c.cls);
        EXPECT_EQ(cls.module_path(), std::string("corvane_backtester.strategies.") + c.file);
        engine::ParamOverrides fractional;
        for (const auto& [name, param] : cls.param_specs()) {
            fractional[name] = {param.default_value.value, false};
        }
        engine::BacktestConfig config;
        config.start = monday;
        config.end = end;
        const engine::RunResult whole =
            engine::run_backtest(cls, {}, config, fx.root(), engine::testing::spread_specs());
        const engine::RunResult sent =
            engine::run_backtest(cls, fractional, config, fx.root(), engine::testing::spread_specs());
        const std::vector<OrderSeen> orders = orders_of(*whole.broker);
        EXPECT_FALSE(orders.empty()) << c.cls;
        EXPECT_EQ(orders_of(*sent.broker), orders) << c.cls;
        EXPECT_EQ(sent.broker->fills().size(), whole.broker->fills().size()) << c.cls;
        EXPECT_EQ(sent.symbol, c.symbol);
        EXPECT_FALSE(sent.strategy_params.front().second.whole) << c.cls;
    }
}

}  // namespace
}  // namespace corvane::strategies
