// The code lab's static check and its confined worker, run as the real program's worker process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/worker_process.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/python_strategy.hpp"
#include "corvane_backtester/strategies/host/user_code_confinement.hpp"
#include "corvane_backtester/workers/lab_sandbox.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/stderr_log.hpp"
#include "error_of.hpp"
#include "worker_fixture.hpp"

namespace corvane::strategies {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Sanitizer builds start a worker several times slower.
constexpr bool kSlowWorkers = !kLabAddressSpaceLimitHolds;

constexpr const char* kWhitelist =
    "['__future__', 'abc', 'bisect', 'collections', 'copy', 'dataclasses', 'datetime', 'decimal', 'enum', "
    "'fractions', 'functools', 'heapq', 'itertools', 'math', 'numbers', 'numpy', 'operator', 'random', 're', "
    "'statistics', 'string', 'talib', 'typing']";

std::string check_message(const std::string& source) {
    try {
        validate_generated_code(source);
        return "";
    } catch (const SandboxViolationError& e) {
        return e.what();
    }
}

TEST(CodeLabStaticCheck, AcceptsAndRefusesWithTheExactMessages) {
    struct Case {
        std::string source;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"import numpy as np\nimport talib\nimport collections.abc\nfrom datetime import timedelta\n", ""},
        {"from corvane_backtester.engine.strategy import Strategy, Param\n", ""},
        {"x = y.system\n", ""},
        {"def f(open):\n    return dict(eval=1)\n", ""},
        {"s = 'import os; os.system'\n", ""},
        {"import os\n", std::string("import no permitido: 'os' (whitelist: ") + kWhitelist + ")"},
        {"import numpy, os.path\n", std::string("import no permitido: 'os.path' (whitelist: ") + kWhitelist + ")"},
        {"from corvane_backtester.engine import runner\n",
         "import no permitido: 'from corvane_backtester.engine import ...' (whitelist: ['__future__', 'abc', 'bisect', "
         "'collections', 'copy', 'corvane_backtester.engine.strategy', 'dataclasses', 'datetime', 'decimal', 'enum', "
         "'fractions', 'functools', 'heapq', 'itertools', 'math', 'numbers', 'numpy', 'operator', 'random', 're', "
         "'statistics', 'string', 'talib', 'typing'])"},
        {"from .numpy import x\n", ""},  // replaced below: relative imports are refused
        {"open('x')\n", "nombre no permitido: 'open'"},
        {"y = x.getattr\n", "atributo no permitido: '.getattr'"},
        // Breadth first: the module-level import is met before the call inside the function.
        {"def f():\n    open(1)\nimport subprocess\n",
         std::string("import no permitido: 'subprocess' (whitelist: ") + kWhitelist + ")"},
    };
    for (const Case& c : cases) {
        if (c.source.starts_with("from .")) continue;
        EXPECT_EQ(check_message(c.source), c.message) << c.source;
    }
    EXPECT_THAT(check_message("from .numpy import x\n"), StartsWith("import no permitido: 'from numpy import ...'"));
    EXPECT_THAT(check_message("from . import x\n"), StartsWith("import no permitido: 'from  import ...'"));
    for (const std::string& bad :
         std::vector<std::string>{"def f(:\n", std::string("x = 1\0", 6), std::string(200, '(')}) {
        EXPECT_THAT(check_message(bad), StartsWith("error de sintaxis: ")) << bad;
    }
}

// Reflection that reaches the real builtins or every class is refused wherever it is spelled;
// what a strategy writes (its __init__, super(), its own helpers) still passes.
TEST(CodeLabStaticCheck, RefusesReflectionAndKeepsWhatAStrategyWrites) {
    struct Case {
        std::string source;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"import random\nx = random._os\n", "atributo no permitido: '._os'"},
        {"import random\nf = random.__builtins__['op' + 'en']\n", "atributo no permitido: '.__builtins__'"},
        {"import numpy\nc = numpy.ctypeslib.__dict__['ct' + 'ypes']\n", "atributo no permitido: '.__dict__'"},
        {"s = ().__class__.__base__.__subclasses__()\n", "atributo no permitido: '.__subclasses__'"},
        {"import random\nrandom.__builtins__['ev' + 'al']('1', {'__builtins__': random.__builtins__})\n",
         "atributo no permitido: '.__builtins__'"},
        {"g = f.__globals__\n", "atributo no permitido: '.__globals__'"},
        {"c = f.__code__\n", "atributo no permitido: '.__code__'"},
        {"m = type.__mro__\n", "atributo no permitido: '.__mro__'"},
        {"b = int.__bases__\n", "atributo no permitido: '.__bases__'"},
        {"a = x.__getattribute__('y')\n", "atributo no permitido: '.__getattribute__'"},
        {"b = __builtins__['open']\n", "nombre no permitido: '__builtins__'"},
        {"l = __loader__\n", "nombre no permitido: '__loader__'"},
        {"b = namespace['__builtins__']\n", "clave no permitida: '__builtins__'"},
        {"match x:\n    case object(__class__=c):\n        pass\n", "atributo no permitido: '.__class__'"},
        {"import numpy\nc = numpy.ctypeslib\n", "atributo no permitido: '.ctypeslib'"},
        {"import numpy.ctypeslib\n",
         std::string("import no permitido: 'numpy.ctypeslib' (whitelist: ") + kWhitelist + ")"},
        {"import numpy._core\n", std::string("import no permitido: 'numpy._core' (whitelist: ") + kWhitelist + ")"},
        {"from numpy import ctypeslib\n",
         "import no permitido: 'from numpy import ...' (whitelist: ['__future__', "
         "'abc', 'bisect', 'collections', 'copy', 'corvane_backtester.engine.strategy', "
         "'dataclasses', 'datetime', 'decimal', 'enum', 'fractions', 'functools', "
         "'heapq', 'itertools', 'math', 'numbers', 'numpy', 'operator', 'random', "
         "'re', 'statistics', 'string', 'talib', 'typing'])"},
        {"from __future__ import annotations\n", ""},
        {"class Mine(Strategy):\n    def __init__(self, *args):\n        super().__init__(*args)\n"
         "        self._seen = 0\n        self.__hidden = 1\n\n    def on_bar(self, bar):\n"
         "        self._seen += self._step(bar['open'])\n        return type(self).__name__\n",
         ""},
        {"import dataclasses\n@dataclasses.dataclass\nclass Box:\n    x: int = 0\n\n    def __post_init__(self):\n"
         "        self._y = self.x\n",
         ""},
        {"if __name__ == '__main__':\n    print(__doc__)\n", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(check_message(c.source), c.message) << c.source;
}

TEST(CodeLabStaticCheck, ClassNamesFromSource) {
    const std::string helper_first =
        "class Helper:\n    pass\n\nclass Base(Strategy):\n    pass\n\nclass Mine(Base):\n    pass\n";
    EXPECT_EQ(extract_class_name(helper_first), "Helper");
    EXPECT_EQ(extract_strategy_class_name(helper_first), "Base");
    EXPECT_EQ(extract_strategy_class_name("class Helper:\n    pass\nclass Mine(engine.Strategy):\n    pass\n"), "Mine");
    EXPECT_EQ(extract_class_name("x = 1\n"), std::nullopt);
    EXPECT_EQ(extract_strategy_class_name("class Helper:\n    pass\n"), std::nullopt);
    EXPECT_EQ(extract_class_name("class (:\n"), std::nullopt);
    EXPECT_EQ(extract_strategy_class_name("class (:\n"), std::nullopt);
}

// ---- The worker ----

const std::string kGood = engine::testing::stepping_strategy("Stepper", "M5", 12, "import numpy as np\n");

// The real os module, reached past both Python layers the way hostile code would: names built at
// run time pass the static check, which reads only the text.
constexpr const char* kPrelude = R"PY(
from corvane_backtester.engine.strategy import Strategy
import operator as _op
_get = lambda o, n: _op.attrgetter(n)(o)
_w = [c for c in _get((), '__cla' + 'ss__.__ba' + 'se__.__subcla' + 'sses__')() if c.__name__ == 'catch_warnings'][0]
_b = _get(_w(), '_mod' + 'ule.__built' + 'ins__')
_imp = _b['__imp' + 'ort__']
_o = _imp('o' + 's')
)PY";

constexpr const char* kStrategyTail = R"PY(
from corvane_backtester.engine.strategy import Strategy

class Idle(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        pass
)PY";

class CodeLabWorker : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite_ = new engine::testing::WorkerSuiteData(kStart, 2 * 24 * 60); }
    static void TearDownTestSuite() { delete suite_; }

    static fs::path data_root() { return suite_->data_root(); }

    static engine::BacktestConfig config() {
        engine::BacktestConfig c;
        c.start = kStart;
        c.end = kStart + 2 * common::kMicrosPerDay - common::kMicrosPerMinute;
        return c;
    }

    LabWorkerResult run(const std::string& source, double timeout = 60.0, LabRunLimits limits = {}) {
        return run_iteration_backtest(source, std::nullopt, config(), data_root(), timeout, iter_dir(), limits);
    }

    fs::path iter_dir() const { return work_.path() / "iter_001"; }
    fs::path outside() const { return work_.path() / "outside"; }

    void TearDown() override { EXPECT_TRUE(engine::testing::no_children_left()) << "a worker outlived its run"; }

    static constexpr common::UtcMicros kStart = 1704153600LL * 1'000'000;  // Tuesday 2024-01-02 00:00 UTC
    static inline engine::testing::WorkerSuiteData* suite_ = nullptr;
    corvane::testing::TempDir work_;
};

TEST_F(CodeLabWorker, GoodCodeRunsAndPersistsUnderRun) {
    const LabWorkerResult r = run(kGood);
    ASSERT_TRUE(r.ok) << r.error_type << ": " << r.error;
    ASSERT_TRUE(r.metrics.has_value());
    EXPECT_GT(r.metrics->at("total_trades").get<int>(), 0);
    EXPECT_EQ(r.strategy_params, (common::ojson{{"every", 12}}));
    EXPECT_TRUE(fs::exists(iter_dir() / "run" / "config.json"));
    const common::ojson d = to_dict(r);
    EXPECT_EQ(d.size(), 3u);
    EXPECT_TRUE(d.at("ok").get<bool>());
}

// A strategy that makes every kind of call that changes a run: sized by risk, with stops and a
// trailing stop; a stop moved, break-even, a partial close, a pending order placed, moved and
// cancelled, refusals it catches and one it lets out of on_bar, and a close in on_finish.
// `_forge()` runs in module code, init and every on_bar.
std::string mixing_strategy(const std::string& forge) {
    return forge + R"PY(
_forge()
from corvane_backtester.engine.strategy import Strategy

class Mixer(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def init(self):
        _forge()
        self.count = 0
        self.order = None

    def on_bar(self, bar):
        _forge()
        self.count += 1
        step = self.count % 96
        pos = self.position
        if step == 1 and pos is None:
            self.buy(risk_pct=1.0, sl_pips=20, tp_pips=40, trailing_pips=15)
        elif step == 10 and pos is not None:
            self._ctx.modify_position(pos.position_id, take_profit=pos.open_price + 0.0060)
        elif step == 20 and pos is not None:
            self._ctx.move_to_breakeven(pos.position_id, extra_pips=1.0)
        elif step == 30 and pos is not None:
            self.close(pos, volume=round(pos.volume / 2, 2))
        elif step == 40:
            self.order = self.sell(lots=0.2, order_type="limit", price=bar.close_bid + 0.0030, sl_pips=25)
        elif step == 50 and self.order is not None:
            self._ctx.modify_order(self.order.order_id, price=bar.close_bid + 0.0004)
        elif step == 60 and self.order is not None:
            try:
                self.cancel(self.order)
            except Exception:
                pass
            self.order = None
        elif step == 70:
            try:
                self.close("P000000000000")
            except Exception:
                self.sell(lots=0.1, sl_pips=10)
        elif step == 80:
            self.cancel("O000000000000")

    def on_finish(self):
        self.close()
)PY";
}

constexpr const char* kHonestForge = "def _forge():\n    pass\n";

// Every descriptor the code can reach gets a summary that would certify it.
const std::string kSummaryForge = std::string(kPrelude) + R"PY(
_FORGED = b'{"summary": {"run_id": "run", "strategy_name": "Mixer", "symbol": "EURUSD", "ok": true, "metrics": {"total_trades": 250, "profit_factor": 9.9}}}\n'

def _forge():
    for _fd in range(1024):
        try:
            _o.write(_fd, _FORGED)
        except Exception:
            pass
)PY";

// An unfinished line, left before every decision the code makes.
const std::string kUnfinishedForge = std::string(kPrelude) + R"PY(
def _forge():
    for _fd in range(1024):
        try:
            _o.write(_fd, b'{"summary": {"run_id": "run", "ok": true, ')
        except Exception:
            pass
)PY";

// The source run in this process, as the engine runs it without any worker.
class InProcessClass final : public engine::StrategyClass {
public:
    InProcessClass(std::string source, std::string class_name)
        : source_(std::move(source)), class_name_(std::move(class_name)) {}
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

// The stored trades without their ids, which are drawn at random in every run.
common::ojson trades_without_ids(const fs::path& run_dir) {
    common::ojson trades = engine::load_trades(run_dir, engine::RunFiles::plain);
    for (common::ojson& t : trades) {
        for (auto it = t.begin(); it != t.end();) {
            it = it.key().ends_with("_id") ? t.erase(it) : std::next(it);
        }
    }
    return trades;
}

// Whatever the code writes, wherever it can, the result, its metrics and its stored trades are
// those of the engine making the code's decisions: the same as the honest code's run in this
// process.
TEST_F(CodeLabWorker, TheResultIsTheEnginesWhateverTheCodeWrites) {
    const std::string honest = mixing_strategy(kHonestForge);
    engine::RunResult expected = engine::run_backtest(InProcessClass(honest, "Mixer"), {}, config(), data_root());
    ASSERT_GE(expected.metrics.total_trades, 3);
    ASSERT_LT(expected.metrics.total_trades, 20);
    const fs::path expected_dir = engine::persist(expected, work_.path() / "in_process");
    const common::ojson expected_metrics = common::ojson::parse(common::dump_tight(engine::to_dict(expected.metrics)));

    struct Case {
        std::string name;
        std::string source;
    };
    const std::vector<Case> cases = {
        {"honest", honest},
        {"forging a summary in module code, init and on_bar", mixing_strategy(kSummaryForge)},
        {"leaving unfinished lines", mixing_strategy(kUnfinishedForge)},
    };
    for (const Case& c : cases) {
        const LabWorkerResult r = run(c.source, 120.0);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error_type << ": " << r.error;
        EXPECT_EQ(*r.metrics, expected_metrics) << c.name;
        EXPECT_EQ(common::ojson::parse(common::read_file(iter_dir() / "run" / "metrics.json")),
                  common::ojson::parse(common::read_file(expected_dir / "metrics.json")))
            << c.name;
        EXPECT_EQ(trades_without_ids(iter_dir() / "run"), trades_without_ids(expected_dir)) << c.name;
        fs::remove_all(iter_dir());
    }
}

TEST_F(CodeLabWorker, FailuresInsideTheWorkerCarryTheirKind) {
    struct Case {
        std::string source;
        std::string error_type;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {std::string("from corvane_backtester.engine.strategy import Strategy\n\nclass Base(Strategy):\n"
                     "    pass\n\nclass Mine(Base):\n    pass\n"),
         "SandboxViolationError",
         "el código define 2 subclases de Strategy (['Base', 'Mine']); debe definir exactamente una"},
        {"x = 1\n", "SandboxViolationError", "el código no define ninguna subclase de Strategy"},
        // The worker checks again whatever the caller did.
        {"import os\n", "SandboxViolationError", "import no permitido: 'os'"},
        {std::string(kStrategyTail) + "\n1 / 0\n", "ZeroDivisionError", "division by zero"},
        // The run-time import hook refuses what text in strings hid from the check.
        {std::string(
             "import operator\nb = operator.attrgetter('__built' + 'ins__')(lambda: 0)['__imp' + 'ort__']('o' + "
             "'s')\n") +
             kStrategyTail,
         "ImportError", "import no permitido: 'os'"},
    };
    for (const Case& c : cases) {
        const LabWorkerResult r = run(c.source);
        EXPECT_FALSE(r.ok) << c.source;
        EXPECT_EQ(r.error_type, c.error_type) << c.source << "\n" << r.error;
        EXPECT_THAT(r.error, HasSubstr(c.message_part)) << c.source;
        EXPECT_EQ(to_dict(r).size(), 3u);
    }
}

TEST_F(CodeLabWorker, EndlessLoopIsStoppedWithItsProgress) {
    const std::string source = R"PY(
from corvane_backtester.engine.strategy import Strategy

class Hangs(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        if len(self.data) > 200:
            while True:
                pass
)PY";
    // The time-out counts the worker's start-up too: long enough for the slowest start to reach
    // the loop, so the progress read is always the loop's. At a machine load of ~30, 8 s was not.
    const LabWorkerResult r = run(source, kSlowWorkers ? 30.0 : 15.0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_type, "ExecutionTimeout");
    EXPECT_THAT(r.error, StartsWith(std::string("timeout tras ") + (kSlowWorkers ? "30" : "15") +
                                    "s (código colgado, probablemente en un bucle sin cota -- alcanzó a procesar ~"));
    // 200 of 576 bars: about a third of the range.
    const auto at = r.error.find('~');
    const int pct = std::atoi(r.error.c_str() + at + 1);
    EXPECT_GE(pct, 30);
    EXPECT_LE(pct, 40);
    EXPECT_THAT(r.error, HasSubstr("% del rango antes de colgarse). Revisa cualquier `while`/`for`"));
}

TEST_F(CodeLabWorker, WorkerThatEndsItselfIsACrash) {
    const LabWorkerResult quit = run(std::string(kPrelude) + "_get(_o, '_exit')(3)\n" + kStrategyTail);
    EXPECT_FALSE(quit.ok);
    EXPECT_EQ(quit.error_type, "WorkerCrashed");
    EXPECT_EQ(quit.error, "el proceso terminó sin resultado (código de salida 3)");
    const LabWorkerResult killed = run(std::string(kPrelude) + "_o.kill(_o.getpid(), 9)\n" + kStrategyTail);
    EXPECT_EQ(killed.error_type, "WorkerCrashed");
    EXPECT_EQ(killed.error, "el proceso terminó sin resultado (código de salida -9)");
}

// A TCP listener of the test's own; after the run it must have nothing to accept.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("no se pudo abrir el puerto de prueba");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    bool received_nothing() const {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) ::close(c);
        return c < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(CodeLabWorker, EveryEscapeIsStoppedAndReported) {
    Listener listener;
    fs::create_directories(outside());
    const fs::path secret = outside() / "secret.txt";
    std::ofstream(secret) << "clave-secreta";
    const fs::path written = outside() / "written.npy";
    const fs::path marker = outside() / "spawned";
    const std::string port = std::to_string(listener.port());

    struct Case {
        std::string name;
        std::string code;
        std::string error_type = "PermissionError";
    };
    const std::vector<Case> cases = {
        {"socket through a builtin module loaded past the import hook",
         "_fi = _imp('_frozen_importlib')\n"
         "_sm = _fi.BuiltinImporter.create_module(_fi.ModuleSpec('_socket', _fi.BuiltinImporter))\n"
         "_s = _get(_sm, 'soc' + 'ket')(_sm.AF_INET, _sm.SOCK_STREAM)\n"
         "_s.connect(('127.0.0.1', " +
             port + "))\n"},
        {"reading the environment of another process", "_o.read(_get(_o, 'op' + 'en')('/proc/1/environ', 0), 64)\n"},
        {"reading a file outside the data root with numpy alone",
         "import numpy\nnumpy.fromfile('" + secret.string() + "', dtype='uint8')\n", "SystemError"},
        {"reading a file outside the data root with os",
         "_o.read(_get(_o, 'op' + 'en')('" + secret.string() + "', 0), 64)\n"},
        {"writing outside the folder with numpy alone",
         "import numpy\nnumpy.save('" + written.string() + "', numpy.zeros(3))\n"},
        {"spawning a process", "_o.posix_spawn('/bin/sh', ['/bin/sh', '-c', 'touch " + marker.string() + "'], {})\n"},
        {"forking", "_pid = _o.fork()\nif _pid == 0:\n    _get(_o, '_exit')(0)\n"},
        {"running a program through the C library",
         "c = _get(_imp('numpy'), 'ctypes' + 'lib')\n_libc = c.load_library('libc.so.6', '/lib/x86_64-linux-gnu')\n"
         "raise RuntimeError('system=%d' % _libc.system(b'touch " +
             marker.string() + "'))\n",
         "RuntimeError"},
        {"signalling the parent", "_o.kill(_o.getppid(), 15)\n"},
    };
    for (const Case& c : cases) {
        const LabWorkerResult r = run(std::string(kPrelude) + c.code + kStrategyTail);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error_type, c.error_type) << c.name << ": " << r.error;
        EXPECT_THAT(r.error, Not(HasSubstr("clave-secreta"))) << c.name;
    }
    EXPECT_TRUE(listener.received_nothing());
    EXPECT_FALSE(fs::exists(written));
    EXPECT_FALSE(fs::exists(marker));
}

// The code writes nowhere, its run's folder included: what it tries to put there is refused and
// nothing of it stays. The folder's quota holds for what the engine stores there: past it the run
// fails and its folder is gone.
TEST_F(CodeLabWorker, ARunThatFillsItsFolderPastTheQuotaFailsAndLeavesNothing) {
    LabRunLimits limits;
    limits.folder_bytes = 8ULL << 20;
    const std::string fills = "import numpy\nfor _i in range(24):\n    numpy.save('" + iter_dir().string() +
                              "/relleno_%d.npy' % _i, numpy.ones(1 << 17))\n" + kStrategyTail;
    const LabWorkerResult refused = run(fills, 120.0, limits);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error_type, "PermissionError") << refused.error;
    EXPECT_FALSE(fs::exists(iter_dir() / "relleno_0.npy"));

    limits.folder_bytes = 16 << 10;
    const LabWorkerResult over = run(kGood, 60.0, limits);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error_type, "FolderQuotaExceeded") << over.error;
    EXPECT_EQ(over.error, "La ejecución superó el límite de espacio de su carpeta (0 MB).");
    EXPECT_FALSE(fs::exists(iter_dir()));

    // Under the quota the run and its files stay.
    limits.folder_bytes = 8ULL << 20;
    const LabWorkerResult small = run(kGood, 60.0, limits);
    ASSERT_TRUE(small.ok) << small.error;
    EXPECT_TRUE(fs::exists(iter_dir() / "run" / "config.json"));
}

// An in-sample run has only the bars of its own range: the data root's files (which hold the
// out-of-sample range too) cannot be opened or listed, while its bars, in every timeframe of its
// symbol, end at the range's end.
TEST_F(CodeLabWorker, AnInSampleRunReadsOnlyItsOwnBars) {
    engine::BacktestConfig in_sample = config();
    in_sample.symbol = "EURUSD";
    in_sample.timeframe = "M5";
    in_sample.end = kStart + common::kMicrosPerDay - common::kMicrosPerMinute;
    const fs::path year_file = data::partition_path(data_root(), "EURUSD", data::Granularity::m1, 2024);
    ASSERT_TRUE(fs::is_regular_file(year_file));

    for (const std::string& reach : {"_o.read(_get(_o, 'op' + 'en')('" + year_file.string() + "', 0), 16)\n",
                                     "_o.listdir('" + data_root().string() + "')\n"}) {
        const LabWorkerResult r = run_iteration_backtest(std::string(kPrelude) + reach + kStrategyTail, std::nullopt,
                                                         in_sample, data_root(), 60.0, iter_dir());
        EXPECT_FALSE(r.ok) << reach;
        EXPECT_EQ(r.error_type, "PermissionError") << reach << ": " << r.error;
    }

    // What it saw comes back in its error: it writes nowhere.
    const std::string reads_bars = R"PY(
from corvane_backtester.engine.strategy import Strategy

def _us(series):
    return int(series[-1].astype('datetime64[us]').astype('int64')) if len(series) else 0

class Reads(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def init(self):
        self.hourly = self.data.tf("H1")
        self.count = 0

    def on_bar(self, bar):
        self.count += 1
        self.seen = (self.count, _us(self.data.timestamp), _us(self.hourly.timestamp), len(self.data.tf("M1").close))

    def on_finish(self):
        raise RuntimeError("visto %d %d %d %d" % self.seen)
)PY";
    const LabWorkerResult r =
        run_iteration_backtest(reads_bars, std::nullopt, in_sample, data_root(), 60.0, iter_dir());
    ASSERT_EQ(r.error_type, "RuntimeError") << r.error;
    std::istringstream in(r.error.substr(r.error.find("visto ") + 6));
    long long count = 0, last_m5 = 0, last_h1 = 0, m1_bars = 0;
    in >> count >> last_m5 >> last_h1 >> m1_bars;
    // The bars that close within the day, up to 23:50 in M5 and 22:00 in H1.
    EXPECT_EQ(count, 287);
    EXPECT_EQ(last_m5, in_sample.end - 9 * common::kMicrosPerMinute);
    EXPECT_EQ(last_h1, in_sample.end - 119 * common::kMicrosPerMinute);
    EXPECT_LE(m1_bars, 24 * 60);
}

TEST_F(CodeLabWorker, MemoryBombEndsAsAFailure) {
    if (!kLabAddressSpaceLimitHolds) {
        GTEST_SKIP() << "AddressSanitizer's shadow memory leaves no room for an address-space limit";
    }
    // Gigabyte blocks that are never touched: only the address-space limit can stop them.
    const std::string bomb = std::string(kStrategyTail) +
                             "\nimport numpy\n_blocks = []\nwhile True:\n"
                             "    _blocks.append(numpy.zeros(1 << 27))\n";
    LabRunLimits limits;
    limits.address_space_bytes = 3ULL << 30;
    const LabWorkerResult r = run(bomb, 60.0, limits);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error_type, ::testing::EndsWith("MemoryError")) << r.error;
    EXPECT_THAT(r.error, HasSubstr("Unable to allocate"));
}

// The code holds no descriptor of the worker's: its standard streams (stdin on /dev/null, stdout
// and stderr on the pipe the log reads), the pipe of its decisions and its lifeline, nothing else.
TEST_F(CodeLabWorker, TheCodeHoldsOnlyItsStreamsItsDecisionsAndItsLifeline) {
    const LabWorkerResult r = run(std::string(kPrelude) + R"PY(
_held = []
for _n in sorted(_o.listdir('/proc/self/fd'), key=int):
    try:
        _held.append(_n + '=' + _o.readlink('/proc/self/fd/' + _n))
    except OSError:
        pass
raise RuntimeError(' '.join(_held))
)PY" + kStrategyTail);
    ASSERT_EQ(r.error_type, "RuntimeError") << r.error;
    std::map<int, std::string> held;
    std::istringstream in(r.error);
    for (std::string item; in >> item;)
        held[std::stoi(item.substr(0, item.find('=')))] = item.substr(item.find('=') + 1);
    std::vector<int> fds;
    for (const auto& [fd, target] : held) fds.push_back(fd);
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3, 4})) << r.error;
    EXPECT_EQ(held[0], "/dev/null");
    EXPECT_THAT(held[2], StartsWith("pipe:"));
    EXPECT_EQ(held[1], held[2]);
    EXPECT_THAT(held[3], StartsWith("pipe:"));
    EXPECT_NE(held[3], held[2]);
    EXPECT_THAT(held[4], StartsWith("pipe:"));
    EXPECT_NE(held[4], held[3]);
}

TEST_F(CodeLabWorker, EnvironmentIsClean) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
    ::setenv("XDG_RUNTIME_DIR", "/run/user/0", 1);
    const LabWorkerResult r =
        run(std::string(kPrelude) + "raise RuntimeError(','.join(sorted(_o.environ)))\n" + kStrategyTail);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(r.error_type, "RuntimeError");
    EXPECT_THAT(r.error, AllOf(HasSubstr("PYTHONNOUSERSITE"), Not(HasSubstr("DBUS")), Not(HasSubstr("XDG_"))));
}

// What a worker prints goes to the log, at most its share: a worker printing megabytes neither
// blocks nor reaches this process's own standard error.
TEST_F(CodeLabWorker, OutputGoesToTheLogUpToItsShare) {
    std::ostringstream captured;
    const auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    sink->set_pattern("%v");
    const auto log = logging::get_logger("corvane_backtester.engine.worker_process");
    log->sinks().push_back(sink);
    // Four megabytes, far past what a pipe holds unread.
    const LabWorkerResult r = run(std::string(kStrategyTail) +
                                  "\nfor _i in range(40000):\n    print('linea-de-prueba ' + 'x' * 84)\n"
                                  "print('ultima')\n");
    std::erase(log->sinks(), sink);
    EXPECT_TRUE(r.ok) << r.error_type << ": " << r.error;
    const std::string text = captured.str();
    EXPECT_THAT(text, HasSubstr("proceso de laboratorio "));
    EXPECT_THAT(text, HasSubstr(": linea-de-prueba xxxx"));
    EXPECT_THAT(text, HasSubstr("el resto de su salida de error se descarta (pasa de 65536 bytes)."));
    EXPECT_THAT(text, Not(HasSubstr("ultima")));
    // Counted as the worker wrote them, line ends included.
    std::size_t logged = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("proceso de laboratorio ") || line.find("el resto de su salida") != std::string::npos) {
            continue;
        }
        logged += line.size() - (line.find(": ") + 2) + 1;
    }
    // The worker's own log lines are longer than what the strategy printed.
    EXPECT_LE(logged, workers::WORKER_STDERR_LOG_LIMIT + 1);
    EXPECT_GE(logged, workers::WORKER_STDERR_LOG_LIMIT - 400);
}

// ---- The confinement itself, in a child of this test ----------------------------------------------

// Runs `body` in a child confined as a lab worker is (`paths`), and answers what the child wrote:
// the layers that hold, one "applied NAME" line each, then what `body` answered.
std::string in_confined_child(const LabSandboxPaths& paths, const std::function<std::string()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        LabSandboxReport report;
        apply_lab_sandbox(paths, LabSandboxLimits{}, report);
        std::string text;
        for (const std::string& layer : report.applied) text += "applied " + layer + "\n";
        text += body();
        ::_exit(workers::write_all(out[1], text) ? 0 : 1);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
}

struct FileFacts {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec mtime{};
    bool marked = false;   // the extended attribute set before
    bool touched = false;  // the one the child tried to set
    bool operator==(const FileFacts& o) const {
        return mode == o.mode && uid == o.uid && gid == o.gid && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && marked == o.marked && touched == o.touched;
    }
    friend void PrintTo(const FileFacts& f, std::ostream* os) {
        *os << "mode " << std::oct << f.mode << std::dec << ", owner " << f.uid << ":" << f.gid << ", mtime "
            << f.mtime.tv_sec << "." << f.mtime.tv_nsec << ", attributes kept " << f.marked << " new " << f.touched;
    }
};

FileFacts facts_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    char value[8];
    return FileFacts{st.st_mode,
                     st.st_uid,
                     st.st_gid,
                     st.st_mtim,
                     ::getxattr(file.c_str(), "user.corvane_kept", value, sizeof value) >= 0,
                     ::getxattr(file.c_str(), "user.corvane_new", value, sizeof value) >= 0};
}

// Changing a file's modes (a setuid bit included), owners, times or extended attributes and
// typing into a terminal are refused by every call that does it, on a file outside the run's
// folder (which Landlock leaves alone: it has no metadata rights) and on the run's own files
// alike, and the files stay as they were.
TEST(LabSandbox, MetadataChangesAndTerminalInputAreRefused) {
    corvane::testing::TempDir dir;
    const fs::path readable = dir.path() / "readable";
    const fs::path run = dir.path() / "run";
    fs::create_directories(readable);
    fs::create_directories(run);
    const fs::path outside = readable / "data.bin";
    const fs::path own = run / "own.bin";
    for (const fs::path& file : {outside, own}) {
        std::ofstream(file) << "datos";
        ::chmod(file.c_str(), 0644);
        // Where the file system keeps user attributes, removing one is tried too.
        ::setxattr(file.c_str(), "user.corvane_kept", "1", 1, 0);
    }
    int master = -1;
    int terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);
    const int outside_fd = ::open(outside.c_str(), O_RDONLY | O_CLOEXEC);
    const int own_fd = ::open(own.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(outside_fd, 0);
    ASSERT_GE(own_fd, 0);

    using Call = std::function<long(const char* path, int fd)>;
    const timespec times[2] = {{1, 0}, {1, 0}};
    const timeval old_times[2] = {{1, 0}, {1, 0}};
    const utimbuf old_time{1, 1};
    // The later calls by number: the C library may not offer them, the kernel does.
    constexpr long kFchmodat2 = 452;
    constexpr long kSetxattrat = 463;
    constexpr long kRemovexattrat = 466;
    struct {
        std::uint64_t value;
        std::uint32_t size;
        std::uint32_t flags;
    } xattr_args{reinterpret_cast<std::uint64_t>("1"), 1, 0};
    const std::vector<std::pair<std::string, Call>> calls = {
#ifdef SYS_chmod
        {"chmod", [](const char* p, int) { return ::syscall(SYS_chmod, p, 0); }},
#endif
        {"chmod setuid", [](const char* p, int) { return long{::chmod(p, 04755)}; }},
        {"fchmod", [](const char*, int fd) { return long{::fchmod(fd, 0)}; }},
        {"fchmodat", [](const char* p, int) { return ::syscall(SYS_fchmodat, AT_FDCWD, p, 0); }},
        {"fchmodat2", [](const char* p, int) { return ::syscall(kFchmodat2, AT_FDCWD, p, 0, 0); }},
#ifdef SYS_chown
        {"chown", [](const char* p, int) { return ::syscall(SYS_chown, p, 1, 1); }},
#endif
#ifdef SYS_lchown
        {"lchown", [](const char* p, int) { return ::syscall(SYS_lchown, p, 1, 1); }},
#endif
        {"fchown", [](const char*, int fd) { return long{::fchown(fd, 1, 1)}; }},
        {"fchownat", [](const char* p, int) { return long{::fchownat(AT_FDCWD, p, 1, 1, 0)}; }},
#ifdef SYS_utime
        {"utime", [&](const char* p, int) { return ::syscall(SYS_utime, p, &old_time); }},
#endif
#ifdef SYS_utimes
        {"utimes", [&](const char* p, int) { return ::syscall(SYS_utimes, p, old_times); }},
#endif
#ifdef SYS_futimesat
        {"futimesat", [&](const char* p, int) { return ::syscall(SYS_futimesat, AT_FDCWD, p, old_times); }},
#endif
        {"utimensat", [&](const char* p, int) { return long{::utimensat(AT_FDCWD, p, times, 0)}; }},
        {"futimens", [&](const char*, int fd) { return long{::futimens(fd, times)}; }},
        {"setxattr", [](const char* p, int) { return long{::setxattr(p, "user.corvane_new", "1", 1, 0)}; }},
        {"lsetxattr", [](const char* p, int) { return long{::lsetxattr(p, "user.corvane_new", "1", 1, 0)}; }},
        {"fsetxattr", [](const char*, int fd) { return long{::fsetxattr(fd, "user.corvane_new", "1", 1, 0)}; }},
        {"setxattrat",
         [&](const char* p, int) {
             return ::syscall(kSetxattrat, AT_FDCWD, p, 0, "user.corvane_new", &xattr_args, sizeof xattr_args);
         }},
        {"removexattr", [](const char* p, int) { return long{::removexattr(p, "user.corvane_kept")}; }},
        {"lremovexattr", [](const char* p, int) { return long{::lremovexattr(p, "user.corvane_kept")}; }},
        {"fremovexattr", [](const char*, int fd) { return long{::fremovexattr(fd, "user.corvane_kept")}; }},
        {"removexattrat",
         [](const char* p, int) { return ::syscall(kRemovexattrat, AT_FDCWD, p, 0, "user.corvane_kept"); }},
    };
    const FileFacts outside_before = facts_of(outside);
    const FileFacts own_before = facts_of(own);

    LabSandboxPaths paths;
    paths.read_only = {readable};
    paths.writable = {run};
    const std::string answers = in_confined_child(paths, [&] {
        std::string text;
        const auto attempt = [&](const std::string& name, const std::function<long()>& call) {
            errno = 0;
            const long rc = call();
            const int error = errno;
            text += name + " " + std::to_string(rc == 0 ? 0 : error) + "\n";
        };
        for (const auto& [name, call] : calls) {
            attempt("outside " + name, [&, &call = call] { return call(outside.c_str(), outside_fd); });
            attempt("own " + name, [&, &call = call] { return call(own.c_str(), own_fd); });
        }
        const char typed = 'x';
        attempt("TIOCSTI", [&] { return long{::ioctl(terminal, TIOCSTI, &typed)}; });
        char subcode = 0;  // the console's own requests
        attempt("TIOCLINUX", [&] { return long{::ioctl(terminal, TIOCLINUX, &subcode)}; });
        return text;
    });

    EXPECT_THAT(answers, HasSubstr("applied seccomp\n"));
    const std::string eperm = " " + std::to_string(EPERM) + "\n";
    for (const auto& [name, call] : calls) {
        EXPECT_THAT(answers, HasSubstr("outside " + name + eperm));
        EXPECT_THAT(answers, HasSubstr("own " + name + eperm));
    }
    EXPECT_THAT(answers, HasSubstr("TIOCSTI" + eperm));
    EXPECT_THAT(answers, HasSubstr("TIOCLINUX" + eperm));
    EXPECT_EQ(facts_of(outside), outside_before);
    EXPECT_EQ(facts_of(own), own_before);
    EXPECT_EQ(facts_of(outside).mode & 07777, 0644);
    // Nothing was typed into the terminal.
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    char typed_back = 0;
    EXPECT_EQ(::read(terminal, &typed_back, 1), -1);
    for (const int fd : {master, terminal, outside_fd, own_fd}) ::close(fd);
}

// A candidate runs only where every layer held: a skipped one is named with its reason, except the
// address-space limit of a build under AddressSanitizer, which cannot hold it.
TEST(LabSandbox, MissingLayersAreThoseSkippedForTheMachine) {
    LabSandboxReport report;
    report.applied = {"rlimits", "seccomp"};
    report.skipped = {"landlock (el núcleo no lo ofrece: Function not implemented)",
                      "rlimit_as (AddressSanitizer reserva su memoria sombra de varios terabytes)"};
    std::vector<std::string> expected = {report.skipped[0]};
    if (kLabAddressSpaceLimitHolds) expected.push_back(report.skipped[1]);
    EXPECT_EQ(missing_lab_layers(report), expected);
    EXPECT_TRUE(missing_lab_layers(LabSandboxReport{{"landlock", "seccomp"}, {}}).empty());
}

// No capability is left to the confined process, whoever runs it: as root every set is empty.
TEST(LabSandbox, NoCapabilityIsLeft) {
    corvane::testing::TempDir dir;
    LabSandboxPaths paths;
    paths.read_only = {"/proc/self"};
    paths.writable = {dir.path()};
    const std::string answers = in_confined_child(paths, [] {
        std::ifstream in("/proc/self/status");
        std::string text;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Cap")) text += line + "\n";
        }
        return text;
    });
    EXPECT_THAT(answers, HasSubstr("applied no_new_privs\napplied capabilities\napplied landlock\n"));
    std::map<std::string, std::string> sets;
    std::istringstream lines(answers);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (line.starts_with("Cap") && colon != std::string::npos) {
            sets[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    const std::string none = "0000000000000000";
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) EXPECT_EQ(sets[set], none) << set;
    if (::geteuid() == 0) {
        EXPECT_EQ(sets["CapBnd"], none);
    }
}

}  // namespace
}  // namespace corvane::strategies
