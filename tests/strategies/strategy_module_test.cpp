// The strategy module: enumerations with their stored values, the broker records as Python
// sees them, and engine errors crossing between C++ and Python in both directions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "tests/engine/engine_test_support.hpp"
#include "tests/strategies/python_test_support.hpp"

namespace corvane::strategies {
namespace {

namespace py = pybind11;

using engine::testing::at;
using engine::testing::BrokerFixture;
using ::testing::HasSubstr;
using testing::run_python;
using ::testing::StartsWith;

// gil_ is a member, so the GIL is taken while each fixture object is being constructed, and that
// needs a live interpreter. GoogleTest runs SetUpTestSuite before the first fixture object is
// built, which is why PythonHost is obtained there and not in SetUp.
class StrategyModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PythonHost::instance(); }

    // "None" when the snippet raises nothing, else "Type: text".
    static std::string outcome_of(const std::string& statement, py::dict ns = py::dict()) {
        // The statement becomes the body of a one-line `try` block with a fixed four-space indent,
        // so it has to be a single line. The snippet sets `outcome` on both paths, which lets the
        // cast below find a string either way. `ns` is a handle, so what Python stores is visible
        // here, and the default argument gives each call a fresh dict.
        run_python("try:\n    " + statement +
                       "\n    outcome = 'None'\n"
                       "except Exception as e:\n    outcome = type(e).__name__ + ': ' + str(e)\n",
                   ns);
        return ns["outcome"].cast<std::string>();
    }

    // Held from construction to destruction, so that every Python object of the fixture lives
    // and dies under it.
    py::gil_scoped_acquire gil_;
};

// Checks that each member behaves as a plain string carrying its stored value, so that strategy
// code can compare or look it up by text.
TEST_F(StrategyModuleTest, EnumerationsCarryTheirStoredValues) {
    struct Case {
        std::string member;
        std::string value;
    };
    // The first row takes its value from the engine's own to_string, and the others are literals.
    // CloseReason is where member name and value differ: `stop_loss` is stored as 'sl_hit', so a
    // binding that exposed names as values would fail here.
    const std::vector<Case> cases = {
        {"OrderSide.buy", std::string(engine::to_string(engine::OrderSide::buy))},
        {"OrderSide.sell", "sell"},
        {"OrderType.market", "market"},
        {"OrderType.limit", "limit"},
        {"OrderType.stop", "stop"},
        {"OrderType.stop_limit", "stop_limit"},
        {"OrderStatus.pending", "pending"},
        {"OrderStatus.filled", "filled"},
        {"OrderStatus.cancelled", "cancelled"},
        {"OrderStatus.rejected", "rejected"},
        {"CloseReason.manual", "manual_close"},
        {"CloseReason.stop_loss", "sl_hit"},
        {"CloseReason.take_profit", "tp_hit"},
        {"CloseReason.trailing_stop", "trailing_stop"},
        {"CloseReason.stop_out", "stop_out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        py::dict ns;
        // The five facts are the value, equality with the bare string, lookup by value giving the
        // identical member, being a `str`, and the module the class claims. For
        // CloseReason.stop_loss the repr starts with ('sl_hit', True, True, True.
        run_python("m = s." + c.member +
                       "\nfacts = (m.value, m == m.value, type(m)(m.value) is m, isinstance(m, str),"
                       " type(m).__module__)",
                   ns);
        EXPECT_EQ(py::repr(ns["facts"]).cast<std::string>(),
                  "('" + c.value + "', True, True, True, 'corvane_backtester.engine.strategy')");
    }
    // Iterating a Python enum follows definition order, so the name list pins the order of
    // CloseReason as well as its members.
    auto ns = run_python(
        "facts = (s.OrderSide.buy.sign, s.OrderSide.sell.sign, s.OrderSide.buy.opposite is s.OrderSide.sell,"
        " [m.name for m in s.CloseReason])");
    EXPECT_EQ(py::repr(ns["facts"]).cast<std::string>(),
              "(1, -1, True, ['manual', 'stop_loss', 'take_profit', 'trailing_stop', 'stop_out'])");
}

TEST_F(StrategyModuleTest, OrdersAreBuiltByFieldWithTheRecordChecks) {
    // The inputs are chosen to need conversion: side is the text 'sell' and comes back as the enum
    // member, volume 2 becomes 2.0, and 12:00 at UTC+2 becomes 10:00 UTC. The generated id is 'O'
    // followed by twelve more characters, hence the length of 13.
    auto ns = run_python(
        "import datetime as dt\n"
        "o = s.Order('EURUSD', 'sell', s.OrderType.limit, 2, price=1.1,"
        " expires_at=dt.datetime(2024, 1, 2, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))),"
        " expires_policy='bars', comment='x')\n"
        "facts = (o.symbol, o.side is s.OrderSide.sell, o.volume, o.price, o.stop_loss, o.status,"
        " o.expires_at.isoformat(), o.expires_policy, o.order_id[:1], len(o.order_id), o.comment)\n"
        "r = repr(o)\n");
    EXPECT_EQ(py::repr(ns["facts"]).cast<std::string>(),
              "('EURUSD', True, 2.0, 1.1, None, <OrderStatus.pending: 'pending'>, '2024-01-02T10:00:00+00:00', "
              "'bars', 'O', 13, 'x')");
    EXPECT_THAT(ns["r"].cast<std::string>(),
                StartsWith("Order(symbol='EURUSD', side=<OrderSide.sell: 'sell'>, order_type=<OrderType.limit: "
                           "'limit'>, volume=2.0, price=1.1, stop_limit_price=None"));

    struct Case {
        std::string statement;
        std::string outcome;
    };
    // The 'stop' row breaks two rules, no price and zero volume, and expects the price message, so
    // it fixes the order of the checks. The market row needs no price and therefore reaches the
    // volume check. The last row shows that fields cannot be assigned after construction; its
    // expected text stops after the type, leaving the wording open.
    const std::vector<Case> cases = {
        {"s.Order('EURUSD', 'buy', 'market', 1.0)", "None"},
        {"s.Order('EURUSD', 'buy', 'limit', 1.0)", "ValueError: una orden limit requiere `price`"},
        {"s.Order('EURUSD', 'buy', 'stop_limit', 1.0, price=1.2)",
         "ValueError: una orden stop_limit requiere `stop_limit_price`"},
        {"s.Order('EURUSD', 'buy', 'stop', 0.0)", "ValueError: una orden stop requiere `price`"},
        {"s.Order('EURUSD', 'buy', 'market', 0.0)", "ValueError: volume debe ser positivo"},
        {"s.Order('EURUSD', 'long', 'market', 1.0)",
         "ValueError: valor no válido para OrderSide: 'long' (admitidos: ['buy', 'sell'])"},
        {"s.Order('EURUSD', 'buy', 'market', 1.0, expires_policy='nunca')",
         "ValueError: expires_policy no válido: 'nunca' (admitidos: ['gtc', 'timestamp', 'bars', 'session_end', "
         "'hourly_window'])"},
        {"s.Order('EURUSD', 'buy', 'market', 1.0, expires_at=__import__('datetime').datetime(2024, 1, 1))",
         "ValueError: expires_at: el datetime debe llevar zona horaria (UTC), datetime.datetime(2024, 1, 1, 0, 0) "
         "no la tiene"},
        {"setattr(s.Order('EURUSD', 'buy', 'market', 1.0), 'volume', 3.0)", "AttributeError: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        EXPECT_THAT(outcome_of(c.statement), StartsWith(c.outcome));
    }
}

// A real broker behind a few bound calls, as the strategy interface will offer it.
class BrokerBindingTest : public StrategyModuleTest {
protected:
    // The bound functions capture a raw pointer to the fixture, so fixture_ has to exist before
    // them and outlast their last call. Their lambdas deduce a by-value return type, so a
    // reference returned by the broker is copied before it is converted for Python.
    void SetUp() override {
        StrategyModuleTest::SetUp();
        fixture_ = std::make_unique<BrokerFixture>();
        fixture_->price(1.1000, 1.1002, at(2024, 1, 2, 10));
        BrokerFixture* f = fixture_.get();
        ns_["buy"] = py::cpp_function([f](double lots) {
            return f->broker.place_order(engine::testing::market(engine::OrderSide::buy, lots), at(2024, 1, 2, 10));
        });
        ns_["cancel"] = py::cpp_function([f](const std::string& id) { f->broker.cancel_order(id); });
        ns_["positions"] = py::cpp_function([f] { return f->broker.positions(); });
        // Closing first moves the market to 11:00, one hour after the 10:00 entry. That hour is
        // what the trade's duration of 3600 seconds is checked against.
        ns_["close"] = py::cpp_function([f](const std::string& id) {
            f->price(1.1010, 1.1012, at(2024, 1, 2, 11));
            return f->broker.close_position(id, at(2024, 1, 2, 11));
        });
        ns_["trades"] = py::cpp_function([f] { return f->broker.journal().trades(); });
        // Throws from C++ without touching the broker, so the translation of StrategyError is
        // exercised on its own.
        ns_["misuse"] = py::cpp_function([] { throw StrategyError("EmaCross: parámetros desconocidos ['x']"); });
    }
    void TearDown() override {
        // The namespace goes first because its functions point into the broker fixture. Resetting
        // fixture_ before this would leave them with a dangling pointer while still reachable
        // through ns_.
        ns_ = py::dict();
        StrategyModuleTest::TearDown();
        fixture_.reset();
    }

    std::unique_ptr<BrokerFixture> fixture_;
    py::dict ns_;
};

TEST_F(BrokerBindingTest, RecordsOfARealBrokerReachPython) {
    // The position is fetched before the close and read again after it, so the record must remain
    // usable once the broker no longer lists it. The final positions() call confirms that the
    // broker's own list is empty by then.
    run_python(
        "order = buy(0.5)\n"
        "p = positions()[0]\n"
        "fill = close(p.position_id)\n"
        "t = trades()[0]\n"
        "facts = (order.status, p.side, p.volume, p.open_time.isoformat(), p.is_trailing, p.position_id[:1],\n"
        "         fill.reason, fill.side, fill.position_id == p.position_id, fill.timestamp_utc.isoformat(),\n"
        "         t.close_reason, t.side, t.duration_seconds, positions())\n",
        ns_);
    // The fill's side is sell because closing a buy sells it, while the trade keeps the entry
    // side. The fill's reason is a plain string, whereas the trade's close_reason is the enum
    // member with the same value.
    EXPECT_EQ(py::repr(ns_["facts"]).cast<std::string>(),
              "(<OrderStatus.filled: 'filled'>, <OrderSide.buy: 'buy'>, 0.5, '2024-01-02T10:00:00+00:00', False, "
              "'P', 'manual_close', <OrderSide.sell: 'sell'>, True, '2024-01-02T11:00:00+00:00', "
              "<CloseReason.manual: 'manual_close'>, <OrderSide.buy: 'buy'>, 3600.0, [])");
}

TEST_F(BrokerBindingTest, EngineErrorsArriveAsTheModulesExceptionClasses) {
    // The margin refusal is caught through its base class and then identified by its concrete
    // type, proving that translation keeps the most derived class. StrategyError is caught as
    // RuntimeError for the same reason. The `tree` tuple also records that LookaheadError is not a
    // StrategyError.
    run_python(
        "caught = []\n"
        "try:\n"
        "    cancel('Onoexiste0000')\n"
        "except s.BrokerError as e:\n"
        "    caught.append((type(e).__name__, str(e)))\n"
        "try:\n"
        "    buy(90.0)\n"
        "except s.BrokerError as e:\n"
        "    caught.append((type(e).__name__, isinstance(e, s.InsufficientMarginError), str(e).startswith('margen "
        "insuficiente para abrir 90.0 lotes de EURUSD: ')))\n"
        "try:\n"
        "    misuse()\n"
        "except RuntimeError as e:\n"
        "    caught.append((type(e).__name__, isinstance(e, s.StrategyError), str(e)))\n"
        "tree = (issubclass(s.MarginCallActiveError, s.BrokerError), issubclass(s.LookaheadError, s.StrategyError),\n"
        "        issubclass(s.StrategyError, RuntimeError), s.BrokerError.__module__)\n",
        ns_);
    EXPECT_EQ(py::repr(ns_["caught"]).cast<std::string>(),
              "[('BrokerError', 'orden pendiente desconocida: Onoexiste0000'), "
              "('InsufficientMarginError', True, True), "
              "('StrategyError', True, \"EmaCross: parámetros desconocidos ['x']\")]");
    EXPECT_EQ(py::repr(ns_["tree"]).cast<std::string>(), "(True, False, True, 'corvane_backtester.engine.strategy')");
}

TEST_F(BrokerBindingTest, PythonErrorsComeBackToCppAsTheEngineFamily) {
    // A hook that lets an engine refusal pass, and hooks that raise on their own.
    run_python(
        "def hook_cancel():\n    cancel('Onoexiste0000')\n"
        "def hook_margin():\n    raise s.InsufficientMarginError('sin margen')\n"
        "def hook_strategy():\n    raise s.StrategyError('mal uso')\n"
        "def hook_bug():\n    return 1 / 0\n",
        ns_);
    // Stands in for a C++ caller of a Python hook: any Python exception is handed to
    // rethrow_python_error, which must throw in turn. If it returned instead, the lambda would end
    // normally and the FAIL after each call would report it.
    auto call = [&](const char* name) {
        try {
            ns_[name]();
        } catch (py::error_already_set& e) {
            pyhost::rethrow_python_error(e);
        }
    };
    // This error makes the full round trip: it is thrown by the C++ broker, passes through the
    // Python hook as an exception, and is a C++ BrokerError again with its text unchanged and no
    // type name prepended.
    try {
        call("hook_cancel");
        FAIL() << "no error";
    } catch (const engine::BrokerError& e) {
        EXPECT_STREQ(e.what(), "orden pendiente desconocida: Onoexiste0000");
    }
    EXPECT_THROW(call("hook_margin"), engine::InsufficientMarginError);
    try {
        call("hook_strategy");
        FAIL() << "no error";
    } catch (const StrategyError& e) {
        EXPECT_STREQ(e.what(), "mal uso");
    }
    // An exception outside the engine family has no C++ counterpart, so it arrives as PythonError.
    // The Python type name, the message and the traceback stay separate, and the traceback must
    // name the failing hook.
    try {
        call("hook_bug");
        FAIL() << "no error";
    } catch (const PythonError& e) {
        EXPECT_EQ(e.type_name(), "ZeroDivisionError");
        EXPECT_STREQ(e.what(), "division by zero");
        EXPECT_THAT(e.traceback(), HasSubstr("in hook_bug"));
    }
}

}  // namespace
}  // namespace corvane::strategies
