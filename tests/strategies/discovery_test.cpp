// Discovery of coded strategies over real folders: the built-in package, user folders read again
// on every call, broken files skipped, packages that move to another folder, classes loaded back
// by reference, and the watchdog that ends a hook stuck in a loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pybind11/pybind11.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
#include "error_of.hpp"
#include "process.hpp"

namespace corvane::strategies {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;

using corvane::testing::error_of;
using corvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Read once, at the first watched call of the process: set before any test runs.
const bool kOneSecondHookLimit = [] {
    ::setenv("CORVANE_STRATEGY_HOOK_TIMEOUT_SECONDS", "1", 1);
    // The constant exists for the lambda's side effect: a namespace-scope initialiser like this
    // one runs before main, so the limit is in the environment before gtest starts, and the
    // messages expected below can say "1 s".
    return true;
}();

// Goes in front of every file made through the fixture's write(), so test bodies can use Param and
// Strategy at once. Files made with write_file directly must add it themselves.
constexpr const char* kImports = "from corvane_backtester.engine.strategy import Param, Strategy\n\n";

// Creates missing parent folders and replaces an earlier version of the file. Binary mode keeps
// the text byte for byte, and the stream closes on return, so the text is on disk before a
// discovery reads it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// What discovery logs on the runner's logger while alive.
class RunnerLog {
public:
    // The logger belongs to the whole process, so the sink is added beside those already there and
    // stays only as long as this object lives.
    RunnerLog()
        : logger_(logging::get_logger("corvane_backtester.engine.runner")),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(records_)) {
        // Level, a bar, then the bare message: tests can match "warning|..." without a timestamp
        // in the way.
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    // The sink writes into records_, a member of this object. It has to leave the shared logger
    // before records_ is destroyed, or the next message would go to a dead stream.
    ~RunnerLog() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() const { return records_.str(); }

private:
    // Declared before sink_ because the sink is built with a reference to this stream, and members
    // are initialised in declaration order.
    std::ostringstream records_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Runs the built-in discovery on the first call only and hands out copies of that result
// afterwards. The threaded tests call it once up front so that this first run does not fall inside
// their threads.
std::set<std::string> builtin_names() {
    static const std::set<std::string> names = [] {
        const auto v = discover_strategies().names();
        return std::set<std::string>(v.begin(), v.end());
    }();
    return names;
}

// The catalogue's names that are not built-in, in catalogue order.
std::vector<std::string> user_names(const StrategyCatalog& catalog) {
    std::vector<std::string> out;
    for (const auto& name : catalog.names()) {
        // The filter goes by name alone: a user class that takes over a built-in name, such as
        // EmaCross, is left out too, and a test has to look it up with find().
        if (!builtin_names().contains(name)) out.push_back(name);
    }
    return out;
}

// Takes the GIL itself, so callers need not hold it. It looks the name up in sys.modules instead
// of importing it, because an import would load the very module whose absence is being checked.
bool module_loaded(const std::string& name) {
    py::gil_scoped_acquire gil;
    return py::module_::import("sys").attr("modules").contains(name);
}

// Each test gets its own temporary folder, but all share one interpreter and its sys.modules. A
// strategies_user package from an earlier test's folder can therefore still be loaded when the
// next test starts.
class DiscoveryTest : public ::testing::Test {
protected:
    // Brings the host up before a test body takes the GIL or touches Python objects directly.
    void SetUp() override { PythonHost::instance(); }

    // The folder's name doubles as the package name: alpha.py in here becomes the module
    // strategies_user.alpha.
    fs::path user_dir() const { return tmp_.path() / "strategies_user"; }
    void write(const std::string& file, const std::string& body) const {
        write_file(user_dir() / file, kImports + body);
    }
    // The built-in strategies are in the result as well, which is why tests pass it through
    // user_names() before comparing.
    StrategyCatalog discover() const { return discover_strategies(BUILTIN_STRATEGIES_PACKAGE, {user_dir()}); }

    TempDir tmp_;
};

TEST_F(DiscoveryTest, BuiltinStrategiesLoadOnceAndComeBackByReference) {
    const StrategyCatalog catalog = discover_strategies();
    ASSERT_TRUE(catalog.find("EmaCross"));
    const auto ema = catalog.find("EmaCross");
    EXPECT_EQ(ema->module_path(), "corvane_backtester.strategies.ema_cross");
    // Empty marks a class of the built-in package; user classes carry the absolute path of their
    // folder here.
    EXPECT_EQ(ema->package_dir(), "");
    EXPECT_EQ(ema->symbol(), "EURUSD");

    for (const auto& [name, cls] : catalog.entries()) {
        SCOPED_TRACE(name);
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with
        // this prefix".
        EXPECT_EQ(cls->module_path().rfind("corvane_backtester.strategies.", 0), 0u);
        EXPECT_NE(cls->module_path().rfind("corvane_backtester.strategies._", 0), 0u)
            << "support libraries define none";
        // Module path, class name and folder are all a reference holds; a class must be
        // recoverable from these three strings alone.
        const auto again = load_strategy_class({cls->module_path(), cls->name(), cls->package_dir()});
        EXPECT_EQ(again->name(), name);
        EXPECT_EQ(again->module_path(), cls->module_path());
        EXPECT_EQ(again->param_specs(), cls->param_specs());
    }

    // Lives outside the block so the GIL can be released before the next discovery. Holding the
    // reference also keeps the first module alive, so a reloaded one could not appear at the same
    // address and pass for it.
    py::object first_module;
    {
        py::gil_scoped_acquire gil;
        first_module = py::module_::import("sys").attr("modules")["corvane_backtester.strategies.ema_cross"];
    }
    discover_strategies();
    py::gil_scoped_acquire gil;
    py::object second_module = py::module_::import("sys").attr("modules")["corvane_backtester.strategies.ema_cross"];
    EXPECT_TRUE(second_module.is(first_module));
    // Drops the reference while the GIL is held. first_module was declared before gil, so its
    // destructor runs after the GIL has been released, when a reference count must not be touched.
    first_module = py::object();
}

// Only classes defined in the module itself count. The files below add near misses: an imported
// base under two names, a plain class, a subfolder and a text file.
TEST_F(DiscoveryTest, CollectsTheStrategyClassesDefinedInEachModule) {
    // The leading underscore marks a support module: alpha.py can import it, yet HelperBase must
    // not appear in the catalogue although it derives from Strategy.
    write("_helper.py", R"PY(
LEVEL = 7

class HelperBase(Strategy):
    """Base compartida."""
    symbol = "EURUSD"
    period = Param(5)
)PY");
    // Imports the helper by absolute and by relative name, so both forms have to resolve inside
    // the user package. Alpha and Beta inherit symbol and period from HelperBase.
    write("alpha.py", R"PY(
from strategies_user._helper import HelperBase, LEVEL
from ._helper import HelperBase as SameBase

class NotAStrategy:
    pass

class Alpha(HelperBase):
    """Estrategia de prueba.

    Segunda línea."""
    timeframe = "H1"
    level = Param(LEVEL, min=1, max=10, step=0.5, label="Nivel")
    ratio = Param(0.5, min=0.0, max=2.0, step=0.25)

    def on_bar(self, bar):
        pass

class Beta(Alpha):
    def on_bar(self, bar):
        pass
)PY");
    write_file(user_dir() / "nested" / "inner.py",
               std::string(kImports) + "class Inner(Strategy):\n    symbol = 'X'\n");
    write_file(user_dir() / "notes.txt", "class Text(Strategy): pass\n");

    const StrategyCatalog catalog = discover();
    // HelperBase, SameBase, NotAStrategy, Inner and Text are all absent.
    EXPECT_THAT(user_names(catalog), ElementsAre("Alpha", "Beta"));

    const auto alpha = catalog.find("Alpha");
    EXPECT_EQ(alpha->module_path(), "strategies_user.alpha");
    EXPECT_EQ(alpha->package_dir(), fs::absolute(user_dir()).lexically_normal().string());
    EXPECT_EQ(alpha->strategy_id(), "strategies_user.alpha.Alpha");
    EXPECT_EQ(alpha->symbol(), "EURUSD");
    EXPECT_EQ(alpha->timeframe(), "H1");
    // The docstring comes through as written, including the four spaces that indent its second
    // line.
    EXPECT_EQ(alpha->doc(), "Estrategia de prueba.\n\n    Segunda línea.");
    // Every number keeps the kind it was written with; an unwritten step is the interface's 1.0.
    engine::ParamSpecs expected{
        {"period", {{5, true}, std::nullopt, std::nullopt, {1.0, false}, std::nullopt}},
        {"level", {{7, true}, engine::ParamValue{1, true}, engine::ParamValue{10, true}, {0.5, false}, "Nivel"}},
        {"ratio",
         {{0.5, false}, engine::ParamValue{0.0, false}, engine::ParamValue{2.0, false}, {0.25, false}, std::nullopt}},
    };
    // Inherited parameters come first, so period from HelperBase precedes level and ratio. The
    // flag beside each number is true for an integer: min=1 gives {1, true}, while step=0.5 gives
    // {0.5, false}.
    EXPECT_EQ(alpha->param_specs(), expected);

    const auto beta = catalog.find("Beta");
    EXPECT_EQ(beta->doc(), "") << "a docstring of the parent does not describe the subclass";
    EXPECT_EQ(beta->param_specs(), expected);
    EXPECT_EQ(beta->timeframe(), "H1");
}

// The prefixes a_, b_ and c_ fix the order in which the files are read, so b_second.py is the
// later definition of Dup.
TEST_F(DiscoveryTest, ALaterClassOfTheSameNameReplacesTheEarlierInPlace) {
    write("a_first.py",
          "class Dup(Strategy):\n    symbol = 'EURUSD'\n\nclass Other(Strategy):\n    symbol = 'EURUSD'\n");
    write("b_second.py", "class Dup(Strategy):\n    symbol = 'GBPUSD'\n");
    write("c_mine.py", "class EmaCross(Strategy):\n    symbol = 'USDJPY'\n");

    const auto builtin_order = discover_strategies().names();
    const StrategyCatalog catalog = discover();
    // Dup keeps the first position it got from a_first.py, ahead of Other, although its class now
    // comes from b_second.py.
    EXPECT_THAT(user_names(catalog), ElementsAre("Dup", "Other"));
    EXPECT_EQ(catalog.find("Dup")->module_path(), "strategies_user.b_second");
    EXPECT_EQ(catalog.find("Dup")->symbol(), "GBPUSD");

    const auto ema = catalog.find("EmaCross");
    EXPECT_EQ(ema->module_path(), "strategies_user.c_mine");
    EXPECT_EQ(ema->symbol(), "USDJPY");
    EXPECT_EQ(ema->package_dir(), fs::absolute(user_dir()).lexically_normal().string());
    const auto names = catalog.names();
    // Guards the iterator arithmetic below, which would run past the end if the catalogue were
    // shorter than the built-in list.
    ASSERT_GE(names.size(), builtin_order.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(builtin_order.size())),
              builtin_order)
        << "the user's EmaCross takes the built-in one's place";
}

TEST_F(DiscoveryTest, FilesChangedSinceTheLastCallAreReadAgain) {
    write("_shared.py", "DEFAULT = 1\n");
    write("edited.py",
          "from ._shared import DEFAULT\n\nclass Edited(Strategy):\n    symbol = 'EURUSD'\n"
          "    level = Param(DEFAULT)\n");
    write("gone.py", "class Gone(Strategy):\n    symbol = 'EURUSD'\n");
    StrategyCatalog first = discover();
    ASSERT_THAT(user_names(first), ElementsAre("Edited", "Gone"));
    EXPECT_EQ(first.find("Edited")->symbol(), "EURUSD");

    // Same sizes and the same modification times: nothing but the text tells the versions apart.
    const auto shared_time = fs::last_write_time(user_dir() / "_shared.py");
    const auto edited_time = fs::last_write_time(user_dir() / "edited.py");
    // "1" becomes "2" here and EURUSD becomes GBPUSD below, so both files keep their exact length.
    write("_shared.py", "DEFAULT = 2\n");
    write("edited.py",
          "from ._shared import DEFAULT\n\nclass Edited(Strategy):\n    symbol = 'GBPUSD'\n"
          "    level = Param(DEFAULT)\n");
    // The times are put back after the writes, since writing sets new ones. Python normally judges
    // cached bytecode by size and modification time, and both now match the old version.
    fs::last_write_time(user_dir() / "_shared.py", shared_time);
    fs::last_write_time(user_dir() / "edited.py", edited_time);
    fs::remove(user_dir() / "gone.py");

    const StrategyCatalog second = discover();
    EXPECT_THAT(user_names(second), ElementsAre("Edited"));
    EXPECT_EQ(second.find("Edited")->symbol(), "GBPUSD");
    // The default of 2 comes from _shared.py, so this shows that the helper was read again too,
    // not just the file that defines the class.
    EXPECT_EQ(second.find("Edited")->param_specs().at(0).second.default_value.value, 2.0);
    // The class found first stays usable.
    EXPECT_EQ(first.find("Edited")->create({})->symbol(), "EURUSD");
    // No bytecode may be left in the user's folder: with equal size and time it would pass as
    // current and hide the edit.
    EXPECT_FALSE(fs::exists(user_dir() / "__pycache__"));
}

TEST_F(DiscoveryTest, AUserFileThatFailsToLoadIsSkippedAndLogged) {
    // One file that fails, with the text its log entry must contain.
    struct Case {
        const char* file;
        const char* body;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"bad_syntax.py", "class Broken(Strategy:\n    symbol = 'EURUSD'\n", "SyntaxError"},
        {"bad_raise.py", "class Raises(Strategy):\n    symbol = 'EURUSD'\n\nraise RuntimeError('fallo al importar')\n",
         "RuntimeError: fallo al importar"},
        {"bad_import.py", "from ._missing_helper import x\n\nclass NeedsHelper(Strategy):\n    symbol = 'EURUSD'\n",
         "ModuleNotFoundError"},
        {"bad_param.py", "class BadParam(Strategy):\n    symbol = 'EURUSD'\n    period = Param('rápido')\n",
         "BadParam: el parámetro 'period' declara default='rápido', que no es un número"},
        {"bad_loop.py", "while True:\n    pass\n", "superó el límite de 1 s; el archivo parece bloqueado"},
    };
    // All the failing files sit in one folder with good.py, so a single discovery has to get past
    // each of them. bad_loop.py makes that run last until the one-second limit ends it.
    for (const Case& c : cases) write(c.file, c.body);
    write("good.py", "class Good(Strategy):\n    symbol = 'EURUSD'\n");

    // Attached before the discovery starts, since a sink receives only what is logged while it is
    // in place.
    RunnerLog log;
    const StrategyCatalog catalog = discover();
    EXPECT_THAT(user_names(catalog), ElementsAre("Good"));
    EXPECT_TRUE(catalog.find("EmaCross"));
    const std::string text = log.text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = (fs::absolute(user_dir()) / c.file).string();
        EXPECT_THAT(text, HasSubstr("warning|no se pudo cargar el archivo de estrategia '" + path + "'; se omite:"));
        EXPECT_THAT(text, HasSubstr(c.logged));
        // A failed import must not leave a half-run module in sys.modules. For bad_raise.py that
        // would be strategies_user.bad_raise, whose class Raises was already defined when the
        // error came.
        EXPECT_FALSE(module_loaded(std::string("strategies_user.") + fs::path(c.file).stem().string()));
    }
    EXPECT_THAT(text, HasSubstr("Traceback (most recent call last)"));
}

// Both folders are called strategies_user, so they claim the same package name in sys.modules, and
// both hold a _helper.py with a different VALUE.
TEST_F(DiscoveryTest, APackageWhoseFolderMovedIsEvicted) {
    const fs::path a = tmp_.path() / "a" / "strategies_user";
    const fs::path b = tmp_.path() / "b" / "strategies_user";
    write_file(a / "_helper.py", "VALUE = 1\n");
    write_file(a / "one.py", std::string(kImports) +
                                 "from strategies_user._helper import VALUE\n\nclass InA(Strategy):\n"
                                 "    symbol = 'EURUSD'\n    level = Param(VALUE)\n");
    write_file(b / "_helper.py", "VALUE = 2\n");
    write_file(b / "two.py", std::string(kImports) +
                                 "from strategies_user._helper import VALUE\n\nclass InB(Strategy):\n"
                                 "    symbol = 'EURUSD'\n    level = Param(VALUE)\n");

    EXPECT_THAT(user_names(discover_strategies(BUILTIN_STRATEGIES_PACKAGE, {a})), ElementsAre("InA"));
    const StrategyCatalog moved = discover_strategies(BUILTIN_STRATEGIES_PACKAGE, {b});
    EXPECT_THAT(user_names(moved), ElementsAre("InB"));
    // InB imports its helper by absolute name. Had the _helper module from folder a stayed in
    // sys.modules, this default would be 1.
    EXPECT_EQ(moved.find("InB")->param_specs().at(0).second.default_value.value, 2.0);
    {
        py::gil_scoped_acquire gil;
        py::list path = py::module_::import("sys").attr("modules")["strategies_user"].attr("__path__");
        // A single entry: the package now points at b alone, and a has not been kept beside it.
        EXPECT_EQ(path.size(), 1u);
        EXPECT_EQ(path[0].cast<std::string>(), fs::absolute(b).string());
    }

    // The same folder, however spelled, keeps the package; another one drops it with its modules.
    const fs::path link = tmp_.path() / "link_to_b";
    fs::create_directory_symlink(b, link);
    // The plain path, one with a trailing dot and a symbolic link: comparing the paths as strings
    // would take the last two for other folders and evict a package still in use.
    for (const fs::path& same : {b, b / ".", link}) {
        evict_stale_package_cache("strategies_user", same);
        EXPECT_TRUE(module_loaded("strategies_user")) << same;
        EXPECT_TRUE(module_loaded("strategies_user._helper")) << same;
    }
    // The package and its submodules have to go together, or a later import could pick up a helper
    // from the old folder.
    evict_stale_package_cache("strategies_user", a);
    EXPECT_FALSE(module_loaded("strategies_user"));
    EXPECT_FALSE(module_loaded("strategies_user._helper"));
    EXPECT_FALSE(module_loaded("strategies_user.two"));
    evict_stale_package_cache("strategies_user", a);  // not loaded: nothing to do
}

TEST_F(DiscoveryTest, AFolderThatCannotBeAPackageIsSkippedAndHarmsNoModule) {
    RunnerLog log;
    // The first three names belong to real modules, which a user package of that name would
    // replace or be confused with. The last has a hyphen and so is not a valid Python identifier.
    for (const char* name : {"json", "numpy", "corvane_backtester", "mis-estrategias"}) {
        SCOPED_TRACE(name);
        const fs::path folder = tmp_.path() / name;
        write_file(folder / "clash.py", std::string(kImports) + "class Clash(Strategy):\n    symbol = 'EURUSD'\n");
        const StrategyCatalog catalog = discover_strategies(BUILTIN_STRATEGIES_PACKAGE, {folder});
        EXPECT_FALSE(catalog.find("Clash"));
        // The log keeps growing over the loop, but each message names its own folder, so a match
        // cannot come from an earlier round.
        EXPECT_THAT(log.text(), HasSubstr("se omite la carpeta de estrategias '" + folder.string() + "'"));
        // Asks for eviction by the name of a real module with a folder that is not its own. The
        // checks after the loop need json, numpy and the program's package to still work.
        evict_stale_package_cache(name, folder);
    }
    py::gil_scoped_acquire gil;
    EXPECT_EQ(py::module_::import("json").attr("dumps")(py::make_tuple(1)).cast<std::string>(), "[1]");
    EXPECT_TRUE(py::hasattr(py::module_::import("numpy"), "ndarray"));
    EXPECT_TRUE(py::hasattr(py::module_::import("corvane_backtester.engine.strategy"), "Strategy"));
}

TEST_F(DiscoveryTest, AClassComesBackByReferenceFromItsOwnFolder) {
    // SEEN records the Python type in which each parameter reaches the strategy, which the C++
    // side cannot see from the value alone.
    write("alpha.py", R"PY(
SEEN = []

class Alpha(Strategy):
    """Registra el tipo de sus parámetros."""
    symbol = "EURUSD"
    period = Param(3)
    ratio = Param(0.5, min=0.0, max=2.0, step=0.25)

    def on_bar(self, bar):
        SEEN.append((type(self.period).__name__, self.period, type(self.ratio).__name__))

class NotAStrategy:
    pass
)PY");
    const auto found = discover().find("Alpha");
    ASSERT_TRUE(found);
    const engine::StrategyClassRef ref{found->module_path(), found->name(), found->package_dir()};

    // Another folder of the same package name meanwhile: the reference still names the first.
    const fs::path other = tmp_.path() / "other" / "strategies_user";
    write_file(other / "alpha.py", std::string(kImports) + "class Alpha(Strategy):\n    symbol = 'GBPUSD'\n");
    // This discovery makes the other folder the current strategies_user, so the load below has to
    // switch back by using the folder in the reference.
    ASSERT_EQ(discover_strategies(BUILTIN_STRATEGIES_PACKAGE, {other}).find("Alpha")->symbol(), "GBPUSD");

    const auto loaded = load_strategy_class(ref);
    EXPECT_EQ(loaded->name(), "Alpha");
    EXPECT_EQ(loaded->module_path(), "strategies_user.alpha");
    EXPECT_EQ(loaded->package_dir(), found->package_dir());
    EXPECT_EQ(loaded->symbol(), "EURUSD");
    EXPECT_EQ(loaded->doc(), "Registra el tipo de sus parámetros.");
    EXPECT_EQ(loaded->param_specs(), found->param_specs());

    auto with_defaults = loaded->create({});
    with_defaults->on_bar(engine::Bar{});
    // The kinds are swapped on purpose: period, declared as an integer, gets a float, and ratio,
    // declared as a float, gets an integer. The value's own flag decides the Python type, not the
    // declaration.
    auto overridden = loaded->create({{"period", {40.0, false}}, {"ratio", {2.0, true}}});
    overridden->on_bar(engine::Bar{});
    {
        py::gil_scoped_acquire gil;
        // Both instances come from the same loaded class, so their calls land in one SEEN list, in
        // the order they were made.
        py::list seen = py::module_::import("sys").attr("modules")["strategies_user.alpha"].attr("SEEN");
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(py::repr(seen[0]).cast<std::string>(), "('int', 3, 'float')");
        EXPECT_EQ(py::repr(seen[1]).cast<std::string>(), "('float', 40.0, 'int')");
    }
    EXPECT_THAT(error_of<StrategyError>([&] {
                    loaded->create({{"nope", {1.0, false}}});
                }),
                HasSubstr("Alpha: parámetros desconocidos ['nope'] (declarados: ['period', 'ratio'])"));

    const std::string dir = ref.package_dir;
    // Different ways to miss: an absent class or module, a class that is no strategy, Strategy
    // itself, which alpha.py only imports, a package name that does not fit the folder, and module
    // paths with "/.." in them that must not be followed as file paths. All end in the same
    // message.
    const std::vector<engine::StrategyClassRef> missing = {
        {"strategies_user.alpha", "Missing", dir},
        {"strategies_user.alpha", "NotAStrategy", dir},
        {"strategies_user.alpha", "Strategy", dir},
        {"strategies_user.nothere", "Alpha", dir},
        {"strategies_user.sub/../alpha", "Alpha", dir},
        {"other_package.alpha", "Alpha", dir},
        {"corvane_backtester.strategies.nothere", "EmaCross", ""},
        {"corvane_backtester.strategies.ema_cross", "Missing", ""},
        {"corvane_backtester.strategies._sqx_indicators", "UnsupportedTimeframeError", ""},
        {"corvane_backtester.strategies.../strategies_user/alpha", "Alpha", ""},
    };
    for (const auto& bad : missing) {
        EXPECT_EQ(error_of<StrategyError>([&] { load_strategy_class(bad); }),
                  "no se encuentra la estrategia '" + bad.module_path + "." + bad.class_name + "'");
    }
}

TEST_F(DiscoveryTest, TheWatchdogEndsAHookStuckInALoop) {
    // Looper is the plain case. Swallower catches every Exception inside its loop, so the
    // interruption has to get past that handler. SlowStart never leaves its constructor, and Quick
    // counts its completed calls.
    write("loops.py", R"PY(
CALLS = []

class Looper(Strategy):
    symbol = "EURUSD"

    def on_bar(self, bar):
        while True:
            pass

class Swallower(Strategy):
    symbol = "EURUSD"

    def on_bar(self, bar):
        while True:
            try:
                while True:
                    pass
            except Exception:
                pass

class SlowStart(Strategy):
    symbol = "EURUSD"

    def __init__(self, **params):
        super().__init__(**params)
        while True:
            pass

class Quick(Strategy):
    symbol = "EURUSD"

    def on_bar(self, bar):
        CALLS.append(1)
)PY");
    const StrategyCatalog catalog = discover();
    auto quick = catalog.find("Quick")->create({});

    // A looping hook on another thread is interrupted there, not in this thread's calls.
    std::string looper_error;
    // Atomic because this thread polls it while the other sets it. looper_error needs no lock: it
    // is read only after the join.
    std::atomic<bool> done{false};
    std::thread looping([&] {
        auto looper = catalog.find("Looper")->create({});
        // error_of turns the exception into text inside this thread; one that left the thread
        // function would end the program.
        looper_error = error_of<StrategyError>([&] { looper->on_bar(engine::Bar{}); });
        done = true;
    });
    int quick_calls = 0;
    // Keeps making short watched calls until the looping hook has been ended. An interruption sent
    // to the wrong thread would surface here as an exception or a missing entry in CALLS.
    while (!done) {
        quick->on_bar(engine::Bar{});
        ++quick_calls;
    }
    looping.join();
    EXPECT_EQ(looper_error, "on_bar de Looper superó el límite de 1 s; la estrategia parece bloqueada");

    auto swallower = catalog.find("Swallower")->create({});
    EXPECT_EQ(error_of<StrategyError>([&] { swallower->on_bar(engine::Bar{}); }),
              "on_bar de Swallower superó el límite de 1 s; la estrategia parece bloqueada");
    EXPECT_EQ(error_of<StrategyError>([&] { catalog.find("SlowStart")->create({}); }),
              "__init__ de SlowStart superó el límite de 1 s; la estrategia parece bloqueada");

    // Nothing is left pending for the next call of this thread.
    quick->on_bar(engine::Bar{});
    // Counts the call made after the timeouts, so the total covers calls before and after an
    // interruption on this thread.
    ++quick_calls;
    py::gil_scoped_acquire gil;
    // Every call that returned to C++ must have appended exactly one entry; a hook cut short
    // before its append would make the list shorter than the count.
    EXPECT_EQ(py::len(py::module_::import("sys").attr("modules")["strategies_user.loops"].attr("CALLS")),
              static_cast<std::size_t>(quick_calls));
}

TEST_F(DiscoveryTest, ConcurrentDiscoveriesSeeTheSameCatalogue) {
    write("_base.py", "class Base(Strategy):\n    symbol = 'EURUSD'\n");
    for (const char* name : {"one", "two", "three"}) {
        write(std::string(name) + ".py",
              "from ._base import Base\n\nclass S_" + std::string(name) + "(Base):\n    pass\n");
    }
    std::vector<std::thread> threads;
    // One slot per thread, sized before any thread starts: each writes only to its own index, so
    // no lock is needed.
    std::vector<std::vector<std::string>> seen(4);
    std::vector<std::string> errors(4);
    // Fills the cached set before the threads start, leaving them to compete only over their own
    // discoveries.
    builtin_names();
    for (std::size_t t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < 10; ++i) seen[t] = user_names(discover());
            } catch (const std::exception& e) {
                // Kept as text for the main thread to check, since an exception escaping a thread
                // calls std::terminate.
                errors[t] = e.what();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < 4; ++t) {
        EXPECT_EQ(errors[t], "");
        // The order follows the file names, one, three, two, and not the order in which they were
        // written.
        EXPECT_THAT(seen[t], ElementsAre("S_one", "S_three", "S_two"));
    }
}

// A caller that holds the GIL (Python code calling back into the program) asks for a discovery
// while another thread is inside one and waits for the GIL: the caller lets the GIL go while it
// waits for the discovery lock, so neither waits for the other for good.
TEST_F(DiscoveryTest, ACallerHoldingTheGilWaitsForTheDiscoveryLockWithoutIt) {
    for (const std::string name : {"one", "two", "three"}) {
        write(name + ".py", "class S_" + name + "(Strategy):\n    pass\n");
    }
    builtin_names();
    std::atomic<bool> stop{false};
    std::string busy_error;
    // Keeps a discovery running nearly all the time, so the other thread's requests are likely to
    // meet a taken lock.
    std::thread busy([&] {
        try {
            while (!stop) discover();
        } catch (const std::exception& e) {
            busy_error = e.what();
        }
    });
    // launch::async forces a separate thread; a deferred task would not start until get(), and the
    // timed wait below could not detect a deadlock.
    auto held = std::async(std::launch::async, [&] {
        std::vector<std::string> seen;
        for (int i = 0; i < 20; ++i) {
            // Taken afresh each round and held across the whole discovery call, as Python code
            // calling in would hold it. Letting it go between rounds gives the busy thread its
            // turn.
            py::gil_scoped_acquire gil;
            seen = user_names(discover());
        }
        return seen;
    });
    if (held.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        // Both threads are stuck for good: nothing can be joined, so the program ends here.
        std::fprintf(stderr, "a discovery asked for with the GIL held never ended: the GIL and the lock deadlocked\n");
        // _Exit runs no destructors. A normal exit from this scope would wait for the stuck task
        // in the future's destructor, and the failure would never be reported.
        std::_Exit(1);
    }
    // Set only once all twenty rounds are over, so the competing discoveries last as long as the
    // test needs them.
    stop = true;
    busy.join();
    // get() also rethrows anything the task threw, so an error on that thread fails the test
    // instead of passing unseen.
    EXPECT_THAT(held.get(), ElementsAre("S_one", "S_three", "S_two"));
    EXPECT_EQ(busy_error, "");
}

}  // namespace
}  // namespace corvane::strategies
