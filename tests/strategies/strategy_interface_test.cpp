// Coded strategies driven over a simulation on a real market-data store: parameters, indicators
// computed once and read bar by bar, orders through the broker, and the errors that end a run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_strategy.hpp"
#include "corvane_backtester/strategies/host/strategy_adapter.hpp"
#include "error_of.hpp"
#include "tests/engine/market_data_fixture.hpp"
#include "tests/strategies/python_test_support.hpp"

namespace corvane::strategies {
namespace {

namespace py = pybind11;

using common::kMicrosPerHour;
using common::kMicrosPerMinute;
using corvane::testing::error_of;
using engine::testing::at;
using engine::testing::spread_specs;
using ::testing::HasSubstr;
using testing::run_python;
using ::testing::StartsWith;

// Declares a period, computes its average once over the whole column and buys once six bars are
// visible; what it saw on each bar is kept for the test.
constexpr const char* kSmaStrategy = R"PY(
import talib
from corvane_backtester.engine.strategy import Strategy, Param

class SmaBuyer(Strategy):
    symbol = "EURUSD"
    period = Param(3, min=2, max=50, label="Periodo")
    lots = Param(0.1)

    def init(self):
        self.visible_at_init = len(self.data)
        self.sma = self.I(talib.SMA, self.data.close, timeperiod=int(self.period))
        self.full_length = len(self.sma._values)
        self.seen = []
        self.orders = []

    def on_bar(self, bar):
        self.seen.append((len(self.data), self.sma[-1], self.data.close[-1], bar.close_bid))
        if len(self.data) == 6:
            self.orders.append(self.buy(lots=self.lots, sl_pips=20))
)PY";

// The fixture puts a coded strategy on a real simulation: minute bars go into a store on disk, a
// Simulation replays them through the broker, and a StrategyContext joins broker, account, risk
// and the primary history for the strategy to be bound to. Tests build a Python strategy, pass it
// to drive or step the simulation by hand, then read what the Python object recorded and what the
// broker holds. The interpreter has to run before a fixture object exists, because one of its
// members takes the GIL, and that GIL is held through SetUp and the test body.
class StrategyInterfaceRun : public ::testing::Test {
protected:
    // Runs before the first fixture object is constructed, which gil_ needs: pybind11 cannot
    // acquire the GIL without a running interpreter.
    static void SetUpTestSuite() { PythonHost::instance(); }

    // Static because the broker's member initializer calls it while the fixture is still being
    // built. The mode and symbol specs match those SetUp gives the simulation and the context, and
    // the fixed seed keeps slippage the same from run to run.
    static engine::BrokerSettings settings() {
        engine::BrokerSettings s;
        s.mode = engine::PriceMode::m1;
        s.symbols = spread_specs();
        s.slippage_seed = 3;
        return s;
    }

    // Read from SetUp, which gtest calls after construction, so a derived fixture's override takes
    // effect; a call from a constructor would still see this value.
    virtual std::size_t bar_count() const { return 10; }

    // The order matters: the bars are written before the simulation is opened on the store, and
    // the context takes its primary history from the simulation, so sim has to exist first.
    void SetUp() override {
        fx.store.write_partition("EURUSD", engine::testing::minute_bars(t0, bar_count()));
        // The window is wider than the data: ten bars cover 10:00 to 10:09 and the 130 of the
        // longer fixture reach 12:09, both inside the three hours that end at 13:00.
        sim.emplace(fx.root(), broker, std::vector<std::string>{"EURUSD"}, t0, t0 + 3 * kMicrosPerHour,
                    engine::PriceMode::m1, "M1", spread_specs());
        ctx.emplace(broker, account, risk, sim->histories().get("EURUSD"),
                    engine::StrategyContextConfig{.data_root = fx.root(),
                                                  .mode = engine::PriceMode::m1,
                                                  .start = t0,
                                                  .end = t0 + 3 * kMicrosPerHour,
                                                  .symbols_spec = spread_specs()});
    }

    // What a runner does: bind, init, then per event the extra histories, on_tick and on_bar for
    // each bar that closed.
    void drive(engine::Strategy& strategy) {
        // Binding comes before init because strategies already use self.data and self.I there; on
        // an unbound strategy, reading self.data is an error.
        strategy.bind(*ctx);
        strategy.init();
        engine::HistoryView& primary = ctx->primary_history();
        // Counts the bars already handed to on_bar in this call. It starts at zero on each call,
        // while the simulation keeps its position, so a second drive in one test continues from
        // where the first stopped and delivers the visible bars again from the first.
        std::size_t seen = 0;
        // A null result ends the run; the pointer is used only within the iteration that got it.
        while (const engine::StepResult* r = sim->step()) {
            // Other timeframes move forward before the callbacks, so an on_bar that reads an
            // hourly series already sees the hour that closed with this event.
            ctx->advance_extra_histories(r->event.timestamp_utc);
            strategy.on_tick(r->event);
            // One event may make several bars visible, and they are delivered oldest first. The
            // argument counts back from the newest bar, which is 0 here, unlike the series in
            // Python where it is -1. With 5 visible and 3 delivered, the calls are bar(4 - 5) =
            // bar(-1) and then bar(0). The casts keep the unsigned subtraction from wrapping.
            while (seen < primary.size()) {
                ++seen;
                strategy.on_bar(
                    primary.bar(static_cast<std::int64_t>(seen) - static_cast<std::int64_t>(primary.size())));
            }
        }
        strategy.on_finish();
    }

    // Appends a line that builds the class and returns the object from the script's namespace.
    // args is Python source pasted between the parentheses, for example period=40.0. Holding the
    // instance lets a test read the attributes that the strategy filled in during the run.
    py::object instance_of(const std::string& source, const std::string& cls, const std::string& args = "") {
        py::dict ns = run_python(source + "\ninstance = " + cls + "(" + args + ")\n");
        return ns["instance"];
    }

    const common::UtcMicros t0 = at(2024, 1, 2, 10);
    engine::testing::StoreFixture fx;
    // Members are built in the order they are declared, so account stands before the broker that
    // is constructed from it.
    engine::Account account{"USD", 10000.0, 100.0, 100.0, 50.0, spread_specs()};
    engine::SimBroker broker{account, settings()};
    engine::RiskManager risk{"USD", engine::DEFAULT_MIN_LOT, engine::DEFAULT_MAX_LOT, engine::DEFAULT_LOT_STEP,
                             spread_specs()};
    // sim and ctx are optional because they can only be built once SetUp has written the bars.
    // Being declared in this order, ctx is destroyed before the simulation whose history it was
    // given.
    std::optional<engine::Simulation> sim;
    std::optional<engine::StrategyContext> ctx;
    // Declared last, so the GIL is taken after the other members are built and released before
    // they are destroyed. A test that lets another thread run Python has to release it explicitly.
    py::gil_scoped_acquire gil_;
};

TEST_F(StrategyInterfaceRun, AnIndicatorComputedOnceIsReadBarByBarAndAnOrderReachesTheBroker) {
    py::object instance = instance_of(kSmaStrategy, "SmaBuyer");
    // The adapter drives this same Python object rather than a new one, which is why the
    // attributes read from instance after the run hold what the callbacks stored.
    auto strategy = pyhost::adapt_strategy(instance);
    EXPECT_EQ(strategy->class_name(), "SmaBuyer");
    EXPECT_EQ(strategy->symbol(), "EURUSD");
    EXPECT_EQ(strategy->timeframe(), "M1");
    EXPECT_FALSE(strategy->wants_ticks());
    const engine::ParamSpecs specs = strategy->param_specs();
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[0].first, "period");
    // The flag in ParamValue records whether the number was written as a whole one: the default 3
    // gives {3.0, true} and 0.1 gives {0.1, false}.
    EXPECT_EQ(specs[0].second.default_value, (engine::ParamValue{3.0, true}));
    EXPECT_EQ(specs[0].second.max, (engine::ParamValue{50.0, true}));
    EXPECT_EQ(specs[0].second.label, "Periodo");
    EXPECT_EQ(specs[1].second.default_value, (engine::ParamValue{0.1, false}));

    drive(*strategy);

    // No bar is visible during init, yet the indicator covers all ten values: self.I works on the
    // full column, and the visible length limits only what can be read back.
    EXPECT_EQ(instance.attr("visible_at_init").cast<int>(), 0);
    EXPECT_EQ(instance.attr("full_length").cast<int>(), 10);  // computed over the whole run once
    auto seen = instance.attr("seen").cast<std::vector<std::tuple<int, std::optional<double>, double, double>>>();
    // The last bar closes after the last event of the run, so it is never visible.
    ASSERT_EQ(seen.size(), 9u);
    // Bid close of the bar with index i, so index 0 gives 1.10010 and index 2 gives 1.10012. This
    // form holds for the few bars used here; the fixture's closes repeat after 97 bars.
    const auto close_of = [](int i) { return 1.1 + 0.00001 * i + 0.0001; };  // the fixture's bid close
    for (int i = 0; i < 9; ++i) {
        const auto& [visible, sma, close, bar_close] = seen[static_cast<std::size_t>(i)];
        EXPECT_EQ(visible, i + 1);
        EXPECT_DOUBLE_EQ(close, close_of(i));
        EXPECT_DOUBLE_EQ(bar_close, close_of(i));
        // An average of three needs three closes, so the bars with index 0 and 1 have none. At
        // index 2 it is the mean of 1.10010, 1.10011 and 1.10012, which is 1.10011.
        if (i < 2) {
            EXPECT_FALSE(sma.has_value()) << i;  // warm-up NaN reads as absent
        } else {
            ASSERT_TRUE(sma.has_value()) << i;
            EXPECT_NEAR(*sma, (close_of(i) + close_of(i - 1) + close_of(i - 2)) / 3.0, 1e-12) << i;
        }
    }
    // The visible count equals 6 on a single bar, so exactly one order is sent however long the
    // run goes on.
    ASSERT_EQ(broker.fills().size(), 1u);
    EXPECT_EQ(broker.fills()[0].volume, 0.1);
    ASSERT_EQ(broker.positions().size(), 1u);
    // Twenty pips of EURUSD are 0.0020, below the open price for a buy. The tolerance allows one
    // pip of difference.
    EXPECT_NEAR(*broker.positions()[0].stop_loss, broker.positions()[0].open_price - 0.0020, 1e-4);
    // self.position still answers after drive returns, because the instance stays bound to the
    // context.
    EXPECT_TRUE(instance.attr("position").attr("position_id").cast<std::string>() == broker.positions()[0].position_id);
}

TEST_F(StrategyInterfaceRun, AFractionalOverrideKeepsItsKindAndServesAsAWholePeriod) {
    // The override is 4.0 flagged as not whole, where the declared default is a whole 3. It
    // reaches talib as 4 because init converts it with int().
    auto strategy = load_python_strategy(kSmaStrategy, "SmaBuyer", {{"period", {4.0, false}}});
    drive(*strategy);
    // Four closes are needed: the first value appears on the fourth bar.
    ASSERT_EQ(broker.positions().size(), 1u);

    py::object instance = instance_of(kSmaStrategy, "SmaBuyer", "period=40.0");
    // The value keeps the type it was passed with: 40.0 stays a float although the default is an
    // int, so a strategy that needs a whole number has to convert it itself.
    EXPECT_TRUE(py::isinstance<py::float_>(instance.attr("period")));
    // An unknown name is refused while loading, before any bar is run. The message lists the
    // declared names alphabetically, lots before period, not in the order of the class.
    EXPECT_EQ(error_of<StrategyError>([&] {
                  load_python_strategy(kSmaStrategy, "SmaBuyer", {{"perido", {5.0, false}}});
              }),
              "SmaBuyer: parámetros desconocidos ['perido'] (declarados: ['lots', 'period'])");
}

TEST_F(StrategyInterfaceRun, ReadingAheadRaisesLookaheadErrorAndPrematureReadsAreRefused) {
    constexpr const char* source = R"PY(
from corvane_backtester.engine.strategy import Strategy, LookaheadError, StrategyError

class Peeker(Strategy):
    symbol = "EURUSD"

    def init(self):
        self.errors = []
        try:
            self.data.close[-1]
        except IndexError as e:
            self.errors.append(str(e))
        try:
            self.buy(lots=0.1)
        except StrategyError as e:
            self.errors.append(str(e))

    def on_bar(self, bar):
        for offset in (0, 1, -1.5):
            try:
                self.data.close[offset]
            except LookaheadError as e:
                self.errors.append(str(e))
        try:
            self.data.close[-3:]
        except StrategyError as e:
            self.errors.append(str(e))
        if len(self.data) == 2:
            self.data.high[0]
)PY";
    py::object instance = instance_of(source, "Peeker");
    auto strategy = pyhost::adapt_strategy(instance);
    // On the second bar the strategy reads high[0] without catching the error, so it leaves Python
    // and ends the run. It arrives in C++ as engine::LookaheadError, not as a general Python
    // error.
    EXPECT_THAT(error_of<engine::LookaheadError>([&] { drive(*strategy); }),
                StartsWith("'high': acceso inválido con offset 0; solo se permiten enteros negativos"));

    auto errors = instance.attr("errors").cast<std::vector<std::string>>();
    // Two messages come from init and four from each of two bars: the offsets 0, 1 and -1.5, then
    // the slice. The second bar records its four before the uncaught read, which makes ten.
    ASSERT_EQ(errors.size(), 2u + 2 * 4u);
    // In init the offset itself is valid but nothing is visible yet, so this is an IndexError and
    // not a lookahead. The order is refused for a similar reason: no event has been played, so
    // there is no price.
    EXPECT_EQ(errors[0], "'close': no hay suficiente histórico para offset -1 (solo 0 valor(es) visibles todavía)");
    EXPECT_THAT(errors[1], StartsWith("EURUSD: todavía no hay precio conocido"));
    EXPECT_EQ(errors[2],
              "'close': acceso inválido con offset 0; solo se permiten enteros negativos relativos a la vela/valor "
              "actual (offset -1 = el más reciente). No existe forma de leer 'el valor de ahora en adelante'.");
    EXPECT_THAT(errors[3], StartsWith("'close': acceso inválido con offset 1;"));
    EXPECT_THAT(errors[4], StartsWith("'close': acceso inválido con offset -1.5;"));
    // A slice is refused even when it only looks back, as -3: does. The strategy catches it as a
    // StrategyError after the loop over the offsets.
    EXPECT_EQ(errors[5],
              "'close': no se soportan slices; usa offsets relativos (serie[-1] = más reciente, serie[-2] = anterior, "
              "...)");
}

TEST_F(StrategyInterfaceRun, AStrategyThatFailsEndsWithAStrategyErrorCarryingTheText) {
    constexpr const char* source = R"PY(
from corvane_backtester.engine.strategy import Strategy, StrategyError

def boom(values):
    raise ValueError("serie demasiado corta")

class Failing(Strategy):
    symbol = "EURUSD"
    mode = "init"

    def init(self):
        if self.mode == "init":
            self.I(boom, self.data.close)

    def on_bar(self, bar):
        raise StrategyError("la estrategia no sabe qué hacer")

class Bare(Strategy):
    def on_bar(self, bar):
        pass

class Lazy(Strategy):
    symbol = "EURUSD"
)PY";
    // An exception raised inside an indicator function is turned into a StrategyError that names
    // the function and keeps its text. This run fails in init, before the first step, so the
    // simulation is still at its start for the next drive.
    EXPECT_EQ(error_of<StrategyError>([&] { drive(*load_python_strategy(source, "Failing")); }),
              "self.I('boom', ...) falló: serie demasiado corta");

    py::object instance = instance_of(source, "Failing");
    // Setting the attribute on the instance hides the class attribute, so init skips the failing
    // indicator and the error comes from on_bar instead.
    instance.attr("mode") = "bar";
    EXPECT_EQ(error_of<StrategyError>([&] { drive(*pyhost::adapt_strategy(instance)); }),
              "la estrategia no sabe qué hacer");

    // A missing symbol is found when the class is loaded, so no drive is needed.
    EXPECT_THAT(error_of<StrategyError>([&] { load_python_strategy(source, "Bare"); }),
                StartsWith("Bare no declara `symbol` — toda estrategia debe fijar"));
    // A missing on_bar does not stop the class from loading; it shows up when the first bar is
    // delivered, and as a PythonError because the base method raises a plain NotImplementedError.
    // The simulation was left partway by the previous drive and simply goes on.
    EXPECT_EQ(error_of<PythonError>([&] { drive(*load_python_strategy(source, "Lazy")); }),
              "Lazy debe implementar on_bar(bar)");

    // This instance was never bound. The attribute is read directly through pybind11, so the
    // Python exception has to be passed to rethrow_python_error to become the C++ type that
    // error_of expects.
    py::object unbound = instance_of(source, "Lazy");
    EXPECT_EQ(error_of<StrategyError>([&] {
                  try {
                      py::getattr(unbound, "data");
                  } catch (py::error_already_set& e) {
                      pyhost::rethrow_python_error(e);
                  }
              }),
              "Lazy: no se puede usar self.data/self.account/self.buy/self.sell todavía — el runner solo inyecta el "
              "contexto una vez que empieza la simulación (en init() ya está disponible para self.I(), pero "
              "self.data no tiene velas visibles)");
}

// The interface's own frames in a traceback keep their file name and line, so that a trader's
// traceback points where it always did: one raised by the interface itself, and one from a read
// that the series hands back to the interface's Python.
TEST_F(StrategyInterfaceRun, ATracebackThroughTheInterfaceNamesItsFileAndLine) {
    constexpr const char* source = R"PY(
from corvane_backtester.engine.strategy import Strategy

class Lazy(Strategy):
    symbol = "EURUSD"

class FarBack(Strategy):
    symbol = "EURUSD"

    def on_bar(self, bar):
        return self.data.close[-1000]
)PY";
    const auto traceback_of = [&](const char* cls) -> std::string {
        try {
            drive(*load_python_strategy(source, cls));
        } catch (const PythonError& e) {
            return e.traceback();
        }
        // Returned when the run finishes without an error, so the comparison fails with a readable
        // text instead of an empty traceback.
        return "sin error";
    };
    // The line numbers are part of the expected text: 170 and 55 are lines of the interface's own
    // Python and have to follow it when code above them moves, while 12 depends on the script in
    // this test.
    EXPECT_EQ(traceback_of("Lazy"),
              "Traceback (most recent call last):\n"
              "  File \"<string>\", line 170, in on_bar\n"
              "NotImplementedError: Lazy debe implementar on_bar(bar)\n");
    // The run with Lazy stopped at its first bar and left the simulation there. This one continues
    // from that point and gets the same bar on its next event, which is why the message counts one
    // visible value.
    EXPECT_EQ(
        traceback_of("FarBack"),
        "Traceback (most recent call last):\n"
        "  File \"<string>\", line 12, in on_bar\n"
        "  File \"<string>\", line 55, in _series_item\n"
        "IndexError: 'close': no hay suficiente histórico para offset -1000 (solo 1 valor(es) visibles todavía)\n");
}

TEST_F(StrategyInterfaceRun, HistoryColumnsAreReadOnlyViewsOfTheVisibleBarsAndLookaheadCrossesBothWays) {
    engine::HistoryView& primary = ctx->primary_history();
    // Twelve events are enough for two minute bars to close. The loop also stops if the run ends
    // early, and the size check that follows would then fail.
    for (int i = 0; i < 12 && sim->step(); ++i) {
    }
    ASSERT_EQ(primary.size(), 2u);
    py::dict ns;
    // The reference policy leaves ownership with C++. For a raw pointer, pybind11's default is to
    // take ownership, and Python would then delete a history it does not own.
    ns["h"] = py::cast(&primary, py::return_value_policy::reference);
    // A C++ function that throws, called from the script, shows that the C++ exception can be
    // caught in Python as LookaheadError with its text intact.
    ns["peek"] = py::cpp_function([] { throw engine::LookaheadError("vela aún abierta"); });
    run_python(
        "col = h.column('close_bid')\n"
        "full = h.full_column('close_bid')\n"
        "ts = h.timestamps()\n"
        "try:\n"
        "    col[0] = 0.0\n"
        "    wrote = True\n"
        "except ValueError:\n"
        "    wrote = False\n"
        "try:\n"
        "    peek()\n"
        "except s.LookaheadError as e:\n"
        "    caught = str(e)\n",
        ns);
    EXPECT_EQ(ns["col"].attr("__len__")().cast<int>(), 2);
    // column stops at the two visible bars, while full_column returns all ten of the run,
    // including those not yet closed.
    EXPECT_EQ(ns["full"].attr("__len__")().cast<int>(), 10);
    EXPECT_EQ(ns["ts"].attr("__len__")().cast<int>(), 2);
    EXPECT_FALSE(ns["wrote"].cast<bool>());
    EXPECT_EQ(ns["caught"].cast<std::string>(), "vela aún abierta");
    // Zero copy: the array reads the view's own memory.
    const auto data_ptr = ns["col"].attr("__array_interface__")["data"].cast<py::tuple>()[0].cast<std::uintptr_t>();
    // The address is compared with the start of the full column: the visible column is the first
    // two of the same ten values, not a copy of them.
    EXPECT_EQ(data_ptr, reinterpret_cast<std::uintptr_t>(primary.full_column("close_bid").data()));

    // The opposite direction: an error raised in Python is rethrown as the C++ type. The code runs
    // through exec so that the exception leaves the script uncaught.
    ns["code"] = "raise s.LookaheadError('offset 0')";
    try {
        run_python("exec(code)", ns);
        ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_EQ(error_of<engine::LookaheadError>([&] { pyhost::rethrow_python_error(e); }), "offset 0");
    }
}

TEST_F(StrategyInterfaceRun, OrdersAccountAndClosesGoThroughTheBoundContext) {
    constexpr const char* source = R"PY(
from corvane_backtester.engine.strategy import Strategy

class Manual(Strategy):
    symbol = "EURUSD"

    def on_bar(self, bar):
        pass
)PY";
    py::object instance = instance_of(source, "Manual");
    auto strategy = pyhost::adapt_strategy(instance);
    strategy->bind(*ctx);
    // Six events are played without calling the strategy, which gives the broker a price for
    // market orders. No event follows, so nothing can fill or expire while the script runs.
    for (int i = 0; i < 6; ++i) ctx->advance_extra_histories(sim->step()->event.timestamp_utc);

    py::dict ns;
    ns["st"] = instance;
    run_python(
        "import datetime\n"
        "expiry = datetime.datetime(2024, 1, 2, 12, tzinfo=datetime.timezone.utc)\n"
        "limit = st.sell(lots=0.2, price=1.1100, order_type='limit', sl_pips=20, expires_at=expiry,\n"
        "                expires_policy='timestamp', comment='x')\n"
        "legs = st.buy(lots=0.2, sl_pips=10, tps=[(0.5, 1.2), (0.5, 1.3)])\n"
        "first = st.buy(lots=0.1)\n"
        "second = st.sell(lots=0.3, client_order_id='b')\n"
        "latest = st.position\n"
        "count = len(st.positions)\n"
        "pending = [o.order_id for o in st.pending_orders]\n"
        "acct = (st.account.currency, st.account.equity > 0, st.account.margin_level_pct is not None)\n"
        "st.cancel(limit)\n"
        "closed = st.close()\n"
        "after = (len(st.positions), st.account.margin_level_pct)\n",
        ns);
    py::object limit = ns["limit"];
    // The stop of the limit order is measured from its own price, not from the market: for a sell
    // at 1.1100, 20 pips above is 1.1120.
    EXPECT_NEAR(limit.attr("stop_loss").cast<double>(), 1.1120, 1e-12);
    EXPECT_EQ(limit.attr("expires_policy").cast<std::string>(), "timestamp");
    EXPECT_EQ(py::len(ns["legs"]), 2u);
    // The two take-profit parts split one buy into two positions; with the plain buy and the sell
    // that makes four. The limit order is only pending and is not counted.
    EXPECT_EQ(ns["count"].cast<int>(), 4);
    // self.position is the position opened last, here the sell sent with client_order_id b,
    // although buys are open beside it.
    EXPECT_EQ(ns["latest"].attr("client_order_id").cast<std::string>(), "b");
    EXPECT_EQ(ns["pending"].cast<std::vector<std::string>>(),
              std::vector<std::string>{limit.attr("order_id").cast<std::string>()});
    using AccountSeen = std::tuple<std::string, bool, bool>;
    EXPECT_EQ(ns["acct"].cast<AccountSeen>(), AccountSeen("USD", true, true));
    // close() without arguments closes all four positions. The pending order is a separate matter
    // and was removed by cancel.
    EXPECT_EQ(py::len(ns["closed"]), 4u);
    EXPECT_TRUE(broker.pending_orders().empty());
    EXPECT_EQ(ns["after"].cast<py::tuple>()[0].cast<int>(), 0);
    // With no position open there is no margin level to give, so it reads as None rather than
    // zero; with the four positions open it had a value.
    EXPECT_TRUE(ns["after"].cast<py::tuple>()[1].is_none());
}

// A misspelt order argument names itself and every argument buy and sell take; each one it names
// is taken (a wrong value for it fails otherwise).
TEST_F(StrategyInterfaceRun, AnUnknownOrderArgumentListsTheAcceptedOnes) {
    constexpr const char* source = R"PY(
from corvane_backtester.engine.strategy import Strategy

class Manual(Strategy):
    symbol = "EURUSD"

    def on_bar(self, bar):
        pass
)PY";
    py::object instance = instance_of(source, "Manual");
    auto strategy = pyhost::adapt_strategy(instance);
    strategy->bind(*ctx);
    for (int i = 0; i < 6; ++i) ctx->advance_extra_histories(sim->step()->event.timestamp_utc);

    py::dict ns;
    ns["st"] = instance;
    // The accepted names are taken from the error text itself, by cutting after the marker and
    // dropping the closing parenthesis, so the loop checks whatever the message promises. A bare
    // object() is a wrong value for each of them, so a refusal that does not call the name unknown
    // proves that the name is taken.
    run_python(
        "import ast\n"
        "def refusal(**kwargs):\n"
        "    try:\n"
        "        st.buy(**kwargs)\n"
        "    except Exception as e:\n"
        "        return type(e).__name__, str(e)\n"
        "    return None\n"
        "unknown = refusal(volume=0.1)\n"
        "listed = ast.literal_eval(unknown[1].split('(aceptados: ', 1)[1][:-1])\n"
        "others = [refusal(**{name: object()}) for name in listed]\n",
        ns);
    const auto unknown = ns["unknown"].cast<std::pair<std::string, std::string>>();
    EXPECT_EQ(unknown.first, "TypeError");
    EXPECT_EQ(unknown.second,
              "argumento de orden desconocido: 'volume' (aceptados: ['lots', 'risk_pct', 'risk_amount', 'sl_pips', "
              "'sl_price', 'tp_pips', 'tp_price', 'tps', 'be_on_tp1', 'be_plus_pips', 'trailing_pips', "
              "'trailing_activation_pips', 'trailing_step_pips', 'price', 'order_type', 'stop_limit_price', "
              "'expires_at', 'expires_policy', 'client_order_id', 'comment'])");
    const auto listed = ns["listed"].cast<std::vector<std::string>>();
    const auto others = ns["others"].cast<std::vector<std::optional<std::pair<std::string, std::string>>>>();
    ASSERT_EQ(others.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(listed[i]);
        // refusal returns None when the order goes through, so an empty entry means that a
        // meaningless value was accepted for that argument.
        ASSERT_TRUE(others[i].has_value());
        EXPECT_EQ(others[i]->second.find("argumento de orden desconocido"), std::string::npos) << others[i]->second;
    }
    // None of the refused calls may have reached the broker on the way to its error.
    EXPECT_TRUE(broker.positions().empty());

    // The strategy writer's document has a row for each of them.
    const std::string document =
        common::read_file(std::filesystem::path(CORVANE_TEST_SOURCE_DIR) / "docs" / "strategies.md");
    // A new order argument therefore also needs a table row in the document, with its name in
    // backticks as the first cell.
    for (const std::string& name : listed) {
        EXPECT_NE(document.find("| `" + name + "` |"), std::string::npos) << name;
    }
}

// The complete example of the strategy writer's document is the shipped file, byte for byte.
TEST(StrategyDocument, TheCompleteExampleIsTheShippedEmaCross) {
    const std::filesystem::path root(CORVANE_TEST_SOURCE_DIR);
    const std::string document = common::read_file(root / "docs" / "strategies.md");
    const std::string shipped = common::read_file(root / "corvane_backtester" / "strategies" / "ema_cross.py");
    // The search starts at the heading so that earlier Python blocks are not picked up; the
    // example has to be the first Python block after it.
    const auto section = document.find("## A complete example");
    ASSERT_NE(section, std::string::npos);
    const std::string fence = "```python\n";
    const auto open = document.find(fence, section);
    ASSERT_NE(open, std::string::npos);
    // The first closing fence after the opening one ends the example, so the shipped file cannot
    // contain that sequence itself.
    const auto close = document.find("```\n", open + fence.size());
    ASSERT_NE(close, std::string::npos);
    // The ten characters of the opening fence are left out and the last newline before the closing
    // fence is kept, so line endings and the final newline have to match too.
    EXPECT_EQ(document.substr(open + fence.size(), close - open - fence.size()), shipped);
}

// Every read a strategy makes is answered twice: by the series as the run sees it and by the
// Python reading that the series falls back to, which must agree value for value and error for
// error, whatever the values are (floats with a warm-up, whole numbers, objects) and after the
// values are replaced.
TEST_F(StrategyInterfaceRun, SeriesReadsAgreeWithThePythonReadingForEveryKindOfValue) {
    // answer turns a read into a pair, either "ok" with the value or the error's type and text, so
    // values and errors are compared in the same way. The offsets include one past the oldest bar,
    // numbers too large for 64 bits and values that are not plain integers. The result's type is
    // compared as well, because 1, 1.0 and True are equal in Python. Doubled checks that a
    // subclass's own __getitem__ is still used.
    constexpr const char* source = R"PY(
import numpy as np
import talib
from corvane_backtester.engine.strategy import Series, Strategy, _series_item

def answer(read):
    try:
        return ("ok", read())
    except Exception as e:
        return (type(e).__name__, str(e))

class Doubled(Series):
    __slots__ = ()

    def __getitem__(self, offset):
        return 2 * super().__getitem__(offset)

class Reader(Strategy):
    symbol = "EURUSD"

    def init(self):
        self.series = [
            self.I(talib.SMA, self.data.close, timeperiod=3),
            self.I(lambda c: np.arange(len(c)), self.data.close, name="whole"),
            self.I(lambda c: np.array([str(i) for i in range(len(c))], dtype=object), self.data.close, name="obj"),
            self.data.close,
        ]
        self.doubled = Doubled("doble", self.series[3]._values, self.series[3]._history)
        self.replaced = self.I(talib.SMA, self.data.close, timeperiod=2, name="replaced")
        self.replaced._values = np.arange(len(self.replaced._values), dtype=float) * 0.5
        self.series.append(self.replaced)
        self.mismatches = []
        self.reads = 0
        self.doubled_seen = []

    def on_bar(self, bar):
        for series in self.series:
            if len(series) != len(self.data):
                self.mismatches.append(("len", series.name, len(series)))
            for offset in (-1, -2, -3, -len(series), -len(series) - 1, 0, 1, -1.0, True, np.int64(-1),
                           slice(-2, None), 2 ** 70, -(2 ** 70)):
                fast, reference = answer(lambda: series[offset]), answer(lambda: _series_item(series, offset))
                self.reads += 1
                if fast != reference or type(fast[1]) is not type(reference[1]):
                    self.mismatches.append((series.name, repr(offset), fast, reference))
        self.doubled_seen.append(self.doubled[-1] == 2 * self.data.close[-1])
)PY";
    py::object instance = instance_of(source, "Reader");
    drive(*pyhost::adapt_strategy(instance));
    EXPECT_EQ(py::len(instance.attr("mismatches")), 0u) << py::repr(instance.attr("mismatches")).cast<std::string>();
    // Nine bars, five series (the three indicators, the close and the replaced one) and thirteen
    // offsets make 585 reads. The count guards against a loop that compared nothing and so found
    // no mismatch.
    EXPECT_EQ(instance.attr("reads").cast<int>(), 9 * 5 * 13);
    EXPECT_EQ(instance.attr("doubled_seen").cast<std::vector<bool>>(), std::vector<bool>(9, true));
}

// on_bar's bar object is handed over again only when nothing kept it: a bar that strategy code
// kept, strongly or weakly, keeps its own values.
TEST_F(StrategyInterfaceRun, ABarKeptByTheStrategyKeepsItsValuesWhileTheOthersAreRefilled) {
    constexpr const char* source = R"PY(
import weakref
from corvane_backtester.engine.strategy import Strategy

class Keeper(Strategy):
    symbol = "EURUSD"

    def init(self):
        self.kept = []
        self.weak = []
        self.seen = []

    def on_bar(self, bar):
        self.seen.append((bar.close_bid, self.data.close[-1], bar.timestamp_utc))
        if len(self.data) % 3 == 0:
            self.kept.append((bar, bar.close_bid, bar.timestamp_utc))
        elif len(self.data) % 3 == 1:
            self.weak.append((weakref.ref(bar), bar.close_bid))
)PY";
    py::object instance = instance_of(source, "Keeper");
    drive(*pyhost::adapt_strategy(instance));
    const auto seen = instance.attr("seen").cast<py::list>();
    ASSERT_EQ(seen.size(), 9u);
    for (const py::handle item : seen) {
        const auto t = item.cast<py::tuple>();
        // The bar passed to on_bar and the newest value of the series must be the same bar, even
        // when the bar object has been used before.
        EXPECT_EQ(t[0].cast<double>(), t[1].cast<double>());
    }
    const auto kept = instance.attr("kept").cast<py::list>();
    // Bars 3, 6 and 9 are kept strongly and 1, 4 and 7 weakly. Bars 2, 5 and 8 are not kept, which
    // leaves objects free to be refilled between the kept ones.
    ASSERT_EQ(kept.size(), 3u);
    for (const py::handle item : kept) {
        const auto t = item.cast<py::tuple>();
        EXPECT_EQ(t[0].attr("close_bid").cast<double>(), t[1].cast<double>());
        EXPECT_TRUE(py::object(t[0].attr("timestamp_utc")).equal(py::object(t[2])));
    }
    const auto weak = instance.attr("weak").cast<py::list>();
    ASSERT_EQ(weak.size(), 3u);
    for (const py::handle item : weak) {
        const auto t = item.cast<py::tuple>();
        const py::object target = t[0]();
        // A weak reference does not keep the bar alive, so finding it gone is fine. What must not
        // happen is finding it alive with another bar's values.
        if (!target.is_none()) {
            EXPECT_EQ(target.attr("close_bid").cast<double>(), t[1].cast<double>());
        }
    }
}

// self.position while a position is open: every read answers the broker's position of that
// moment, and an answer the strategy kept, strongly or weakly, never changes under it.
TEST_F(StrategyInterfaceRun, APositionKeptByTheStrategyKeepsItsValuesAndEveryReadIsCurrent) {
    // Each bar reads the position three times and drops it with del, so that an object nobody
    // holds can be handed over again, and compares it with the last entry of self.positions. A
    // fourth read is then kept, strongly on even bars and weakly on odd ones.
    constexpr const char* source = R"PY(
import weakref
from corvane_backtester.engine.strategy import Strategy

class Holder(Strategy):
    symbol = "EURUSD"

    def init(self):
        self.kept = []
        self.weak = []
        self.reads = 0
        self.mismatches = []

    def on_bar(self, bar):
        if len(self.data) == 2:
            self.buy(lots=0.1)
        for _ in range(3):
            p = self.position
            if p is None:
                continue
            self.reads += 1
            if p != self.positions[-1]:
                self.mismatches.append((len(self.data), p.spread_count, self.positions[-1].spread_count))
            del p
        p = self.position
        if p is not None:
            if len(self.data) % 2 == 0:
                self.kept.append((p, p.spread_count, p.worst_price, p.best_price))
            else:
                self.weak.append((weakref.ref(p), p.spread_count))
)PY";
    py::object instance = instance_of(source, "Holder");
    drive(*pyhost::adapt_strategy(instance));
    // The buy is sent on the second of nine bars. The minimum of 18 stands for six bars of three
    // reads, so the empty list of mismatches cannot come from a position that was never open.
    EXPECT_GE(instance.attr("reads").cast<int>(), 18);
    EXPECT_EQ(py::len(instance.attr("mismatches")), 0u) << py::str(instance.attr("mismatches")).cast<std::string>();
    const auto kept = instance.attr("kept").cast<py::list>();
    ASSERT_GE(kept.size(), 3u);
    std::set<int> counts;
    for (const py::handle item : kept) {
        const auto t = item.cast<py::tuple>();
        EXPECT_EQ(t[0].attr("spread_count").cast<int>(), t[1].cast<int>());
        EXPECT_EQ(t[0].attr("worst_price").cast<double>(), t[2].cast<double>());
        EXPECT_EQ(t[0].attr("best_price").cast<double>(), t[3].cast<double>());
        counts.insert(t[1].cast<int>());
    }
    // Without this the checks above would prove little: if the position had not changed between
    // the kept reads, a shared object would show the right values too.
    EXPECT_EQ(counts.size(), kept.size());  // the position moved between the kept reads
    const auto weak = instance.attr("weak").cast<py::list>();
    ASSERT_GE(weak.size(), 3u);
    for (const py::handle item : weak) {
        const auto t = item.cast<py::tuple>();
        const py::object target = t[0]();
        if (!target.is_none()) {
            EXPECT_EQ(target.attr("spread_count").cast<int>(), t[1].cast<int>());
        }
    }
}

// A run on a thread of its own, as a backtest job runs: the thread keeps one Python thread state
// for the whole run (thread-local Python data survives from bar to bar) and gives it back when its
// strategy is gone, with the GIL free for every other thread meanwhile.
TEST_F(StrategyInterfaceRun, AJobThreadKeepsOnePythonThreadStateForTheRunAndReleasesItAfter) {
    // threading.local data belongs to a Python thread state. fresh_state answers True once per
    // state, so a state made anew for each bar would raise the counter on each of them.
    constexpr const char* source = R"PY(
import threading
from corvane_backtester.engine.strategy import Strategy

_local = threading.local()

def fresh_state():
    if getattr(_local, "seen", False):
        return False
    _local.seen = True
    return True

class Counter(Strategy):
    symbol = "EURUSD"

    def init(self):
        self.fresh = 0
        self.bars = 0

    def on_bar(self, bar):
        self.bars += 1
        self.fresh += fresh_state()
)PY";
    py::dict ns = run_python(std::string(source) + "\ninstance = Counter()\n");
    py::object instance = ns["instance"];
    std::unique_ptr<engine::Strategy> strategy = pyhost::adapt_strategy(instance);
    bool fresh_after_run = false;
    {
        // The fixture holds the GIL on this thread. Without releasing it, the job could not enter
        // Python and join would wait for ever.
        py::gil_scoped_release free_gil;
        std::thread job([&] {
            // drive is called without the GIL, so entering Python for the callbacks is left to the
            // strategy's adapter.
            drive(*strategy);
            {
                // This scope ends before the strategy is destroyed. While the strategy lives,
                // acquiring the GIL finds the run's thread state again, so fresh_state must answer
                // False.
                py::gil_scoped_acquire gil;
                instance.attr("fresh_after_drive") = ns["fresh_state"]();
            }
            // The strategy is destroyed on the job's own thread, since the state it gives back
            // belongs to that thread. The next acquire has to create a new state, for which
            // fresh_state answers True.
            strategy.reset();
            py::gil_scoped_acquire gil;
            fresh_after_run = ns["fresh_state"]().cast<bool>();
        });
        job.join();
    }
    EXPECT_EQ(instance.attr("bars").cast<int>(), 9);
    // The first bar sees a new state and adds one; the other eight see the same state and add
    // nothing.
    EXPECT_EQ(instance.attr("fresh").cast<int>(), 1) << "one thread state for every bar of the run";
    EXPECT_FALSE(instance.attr("fresh_after_drive").cast<bool>()) << "still the run's state before the strategy goes";
    EXPECT_TRUE(fresh_after_run) << "the run's state is given back once its strategy is gone";
}

// Enough minute bars to close two whole hours, 10:00 and 11:00, and to run ten minutes into a
// third.
class StrategyInterfaceTwoHours : public StrategyInterfaceRun {
protected:
    std::size_t bar_count() const override { return 130; }
};

TEST_F(StrategyInterfaceTwoHours, AnotherTimeframeSharesOneHistoryAndGrowsAtItsOwnPace) {
    constexpr const char* source = R"PY(
from corvane_backtester.engine.strategy import Strategy

class Hourly(Strategy):
    symbol = "EURUSD"

    def init(self):
        self.hourly = self.data.tf("H1")
        self.seen = []

    def on_bar(self, bar):
        again = self.data.tf("H1")
        assert again._history is self.hourly._history
        close = self.hourly.close
        self.seen.append((len(self.data), len(close), close[-1] if len(close) else None))
)PY";
    py::object instance = instance_of(source, "Hourly");
    drive(*pyhost::adapt_strategy(instance));
    // tf is called once in init and again on each bar, yet the context holds a single extra
    // history: views of the same timeframe share it.
    EXPECT_EQ(ctx->extra_history_count(), 1u);
    auto seen = instance.attr("seen").cast<std::vector<std::tuple<int, int, std::optional<double>>>>();
    ASSERT_EQ(seen.size(), 129u);
    // The fixture's closes repeat after 97 bars, which matters here: the bar with index 59 closes
    // at 1.10069, but index 119 counts as 22 and closes at 1.10032.
    const auto close_of = [](int i) { return 1.1 + 0.00001 * (i % 97) + 0.0001; };
    for (const auto& [visible, hourly, close] : seen) {
        // The 10:00 hour closes with the bar that opened at 10:59, the 11:00 hour with 11:59's.
        const int expected = visible >= 120 ? 2 : visible >= 60 ? 1 : 0;
        ASSERT_EQ(hourly, expected) << visible;
        if (expected == 0) {
            EXPECT_FALSE(close.has_value());
        } else {
            ASSERT_TRUE(close.has_value());
            // An hour closes at the close of its last minute, index 59 for the first and 119 for
            // the second, and keeps that value until the next hour closes.
            EXPECT_DOUBLE_EQ(*close, close_of(60 * expected - 1)) << visible;
        }
    }
}

}  // namespace
}  // namespace corvane::strategies
