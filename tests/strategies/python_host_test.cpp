// Start-up of the embedded interpreter, its hands-off signal policy, the GIL policy across
// threads, and where Python's standard streams go.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/strategies/python_test_support.hpp"

namespace corvane::strategies {
namespace {

namespace py = pybind11;

using ::testing::HasSubstr;
using testing::run_python;

// The program's own signal set-up, made before anything starts Python.
void program_sigterm_handler(int) {}

// The constructor installs the program's SIGTERM handler and records how SIGINT and SIGPIPE are
// set at that moment. LeavesSignalHandlingToTheProgram later compares the live settings with
// these.
struct SignalsBeforePython {
    struct sigaction sigint {};
    struct sigaction sigpipe {};
    SignalsBeforePython() {
        struct sigaction ours {};
        ours.sa_handler = &program_sigterm_handler;
        sigemptyset(&ours.sa_mask);
        sigaction(SIGTERM, &ours, nullptr);
        // Passing a null new action makes sigaction report the current setting without changing
        // it.
        sigaction(SIGINT, nullptr, &sigint);
        sigaction(SIGPIPE, nullptr, &sigpipe);
    }
};
// Built at namespace scope so that it runs before the tests, which are what start the interpreter
// here. A local in the signal test could come too late, since an earlier test may already have
// started Python.
const SignalsBeforePython g_signals_before;

TEST(PythonHostTest, StartsDebiansInterpreterOnceWithNumpyAndTheProgramModules) {
    PythonHost& host = PythonHost::instance();
    EXPECT_EQ(&host, &PythonHost::instance());
    EXPECT_THAT(host.python_version(), ::testing::StartsWith("3.11."));
    EXPECT_EQ(host.prefix(), "/usr");

    // Taken before the namespace dictionary is created, so it is released after the dictionary is
    // destroyed; dropping a Python reference needs the GIL.
    py::gil_scoped_acquire gil;
    // The identity check on the strategy module confirms that importing it by name yields the same
    // object run_python offers as s, not a second copy with its own classes.
    auto ns = run_python(
        "import sys, numpy, talib\n"
        "from corvane_backtester.engine.strategy import OrderSide, BrokerError\n"
        "import corvane_backtester.engine.strategy as strategy_module\n"
        "facts = (sys.prefix, sys.executable, numpy.__file__.startswith('/usr/lib/python3/dist-packages/'),\n"
        "         sys.flags.isolated, strategy_module is s, float(np.mean([1.0, 2.0])))\n");
    // Comparing the repr of the whole tuple checks types as well as values: the isolated flag must
    // print as 1, not True.
    EXPECT_EQ(py::repr(ns["facts"]).cast<std::string>(), "('/usr', '/usr/bin/python3', True, 1, True, 1.5)");
}

TEST(PythonHostTest, LeavesSignalHandlingToTheProgram) {
    PythonHost::instance();
    {
        py::gil_scoped_acquire gil;
        // Strategy code and the modules it imports may import signal at any time.
        auto ns = run_python(
            "import signal, subprocess, asyncio\n"
            "sigint_default = signal.getsignal(signal.SIGINT) is signal.SIG_DFL\n");
        // Python normally installs its own SIGINT handler at start-up, and SIG_DFL shows that it
        // did not. The check relies on the test process itself having SIGINT at its default.
        EXPECT_TRUE(ns["sigint_default"].cast<bool>());
    }
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, g_signals_before.sigint.sa_handler);
    sigaction(SIGPIPE, nullptr, &now);
    // Python's usual start-up sets SIGPIPE to ignored, which would show up here as a changed
    // handler.
    EXPECT_EQ(now.sa_handler, g_signals_before.sigpipe.sa_handler);
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &program_sigterm_handler);
}

TEST(PythonHostTest, GilIsFreeBetweenCallsAndEveryThreadCanCallPython) {
    PythonHost::instance();
    // If this thread still held the GIL, the joins below would never return, because the workers
    // need it to run.
    EXPECT_EQ(PyGILState_Check(), 0) << "start-up must release the GIL";

    constexpr int kThreads = 4;
    // Both vectors are sized before the threads start and each thread writes just its own slot, so
    // no lock is needed.
    std::vector<double> results(kThreads, 0.0);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &results, &errors] {
            // An exception that leaves a thread's function terminates the process, so its text is
            // stored and checked after the join.
            try {
                for (int round = 0; round < 20; ++round) {
                    // Taken anew in each round and released at its end, which lets the four
                    // threads interleave instead of running one after another.
                    py::gil_scoped_acquire gil;
                    py::dict ns;
                    // A different factor per thread exposes any mixing of namespaces: thread 0
                    // expects 194.5 * 2 = 389 and thread 3 expects 194.5 * 5 = 972.5.
                    ns["k"] = t + 2;
                    run_python("x = np.arange(200, dtype=float) * k\nr = float(talib.SMA(x, 10)[-1])", ns);
                    results[t] = ns["r"].cast<double>();
                }
            } catch (const std::exception& e) {
                errors[t] = e.what();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "");
        EXPECT_DOUBLE_EQ(results[t], 194.5 * (t + 2));  // mean of 190..199
    }
    EXPECT_EQ(PyGILState_Check(), 0);
}

TEST(PythonHostTest, CapturesPrintsPerThreadAndNests) {
    PythonHost::instance();
    std::string other_thread_out;
    // Lives through the whole test, so it receives what this thread prints before and after the
    // inner capture, but nothing printed while the inner one is active.
    OutputCapture outer;
    {
        py::gil_scoped_acquire gil;
        run_python("print('uno')\nimport sys\nprint('aviso', file=sys.stderr)\nsys.stdout.write('sin fin')");
    }
    {
        OutputCapture inner;
        // Runs while the inner capture is active on the main thread. Since that capture ends up
        // with just its own line, captures apply per thread.
        std::thread other([&] {
            OutputCapture mine;
            py::gil_scoped_acquire gil;
            run_python("print('del otro hilo')");
            // Read inside the thread, since this capture ends with the lambda.
            other_thread_out = mine.stdout_text();
        });
        // The join comes before this thread takes the GIL; holding it while waiting would deadlock
        // with the worker's own acquire.
        other.join();
        py::gil_scoped_acquire gil;
        run_python("print('dentro', 'ñ', 3)");
        EXPECT_EQ(inner.stdout_text(), "dentro ñ 3\n");
    }
    {
        py::gil_scoped_acquire gil;
        // An uncaught error's traceback goes where stderr goes.
        run_python("try:\n    1 / 0\nexcept ZeroDivisionError:\n    import traceback; traceback.print_exc()");
    }
    // Text without a final newline is kept exactly as written, and the lines printed under the
    // inner capture and in the other thread are missing from it.
    EXPECT_EQ(outer.stdout_text(), "uno\nsin fin");
    EXPECT_THAT(outer.stderr_text(), ::testing::StartsWith("aviso\nTraceback"));
    EXPECT_THAT(outer.stderr_text(), HasSubstr("ZeroDivisionError: division by zero"));
    EXPECT_EQ(other_thread_out, "del otro hilo\n");
}

TEST(PythonHostTest, UncapturedOutputGoesToTheSinksAndNeverToTheProcessStdout) {
    PythonHost& host = PythonHost::instance();

    // The process's descriptor 1 is pointed at a file while Python prints with the start-up
    // sinks (the logger) in place.
    const auto path = std::filesystem::temp_directory_path() / ("corvane_stdout_" + std::to_string(::getpid()));
    // Empties the test program's own buffered output to the real stdout first. Otherwise it would
    // land in the file and spoil the check for empty content.
    std::fflush(stdout);
    // Keeps a second descriptor for the real stdout so that descriptor 1 can be put back
    // afterwards.
    const int saved = ::dup(1);
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ::dup2(::fileno(file), 1);
    {
        py::gil_scoped_acquire gil;
        // Also writes through sys.__stdout__, the stream Python keeps from start-up, because
        // strategy code can reach it even when sys.stdout is replaced.
        run_python("print('hola desde la estrategia')\nimport sys\nsys.__stdout__.write('x\\n')\nsys.stdout.flush()");
    }
    // Flushed while descriptor 1 still points at the file, so text waiting in the C buffer is
    // counted instead of slipping out after the restore.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::fclose(file);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    std::filesystem::remove(path);
    EXPECT_EQ(content.str(), "");

    auto out = std::make_shared<BufferSink>();
    auto err = std::make_shared<BufferSink>();
    host.set_output_sinks(out, err);
    {
        py::gil_scoped_acquire gil;
        run_python("import sys\nprint('a', 1)\nprint('b', file=sys.stderr)\nprint('c', end='')");
    }
    // The buffer sink receives the unfinished line "c" without needing a newline or a flush,
    // unlike the logger sink below.
    EXPECT_EQ(out->text(), "a 1\nc");
    EXPECT_EQ(err->text(), "b\n");

    // Line records through a logger; a partial line comes out on flush.
    std::ostringstream records;
    auto logger = std::make_shared<spdlog::logger>("python_output_test",
                                                   std::make_shared<spdlog::sinks::ostream_sink_st>(records));
    // Prints the level name and the message, so a line logged at info reads "info|uno" and one at
    // warn reads "warning|tres".
    logger->set_pattern("%l|%v");
    host.set_output_sinks(std::make_shared<LoggerSink>(logger, spdlog::level::info),
                          std::make_shared<LoggerSink>(logger, spdlog::level::warn));
    {
        py::gil_scoped_acquire gil;
        run_python(
            "import sys\nprint('uno\\ndos')\nprint('tres', file=sys.stderr)\nprint('cuatro', end='')\n"
            "sys.stdout.flush()");
    }
    // One print holding a newline becomes two records, and "cuatro" is recorded once, on the
    // explicit flush.
    EXPECT_EQ(records.str(), "info|uno\ninfo|dos\nwarning|tres\ninfo|cuatro\n");

    // Null sinks discard output. This also detaches the logger sinks, whose stream is a local of
    // this test while the host lives on for later tests.
    host.set_output_sinks(nullptr, nullptr);
    {
        py::gil_scoped_acquire gil;
        run_python("print('descartado')");
    }
    EXPECT_EQ(out->text(), "a 1\nc");
}

}  // namespace
}  // namespace corvane::strategies
