#pragma once

// The embedded CPython interpreter of the process, started once and shared by every thread.
//
// Start-up installs no signal handlers (SIGINT and the rest stay with the program), uses the
// interpreter and standard library of the build's Python (Debian's /usr/bin/python3), ignores
// PYTHON* environment variables and the user site folder, imports numpy, registers the `talib`
// and `corvane_backtester.engine.strategy` modules and points sys.stdout and sys.stderr at
// C++ sinks. The GIL is then released: C++ code holds it only around its calls into Python
// (pybind11::gil_scoped_acquire). The interpreter is never finalised.
//
// This header is deliberately free of Python and pybind11 headers; the binding helpers live
// in pybind_support.hpp.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/logger.h>

namespace corvane::strategies {

// Receives what Python writes to one of its standard streams. Called with the GIL held, in
// chunks as Python writes them (print writes the text and the line end separately).
class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(std::string_view text) = 0;
    virtual void flush() {}
};

// Collects the text.
class BufferSink final : public OutputSink {
public:
    void write(std::string_view text) override;
    std::string text() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// One log record per complete line; flush() logs a pending partial line.
class LoggerSink final : public OutputSink {
public:
    LoggerSink(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level);
    ~LoggerSink() override;
    void write(std::string_view text) override;
    void flush() override;

private:
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum level_;
    std::mutex mutex_;
    std::string pending_;
};

// The logger that receives strategy prints unless the program says otherwise.
inline constexpr std::string_view STRATEGY_OUTPUT_LOGGER = "corvane_backtester.strategies.output";

class PythonHost {
public:
    // Starts the interpreter on the first call, from any thread; PythonStartupError when it
    // cannot be started. Later calls return the same host.
    static PythonHost& instance();

    PythonHost(const PythonHost&) = delete;
    PythonHost& operator=(const PythonHost&) = delete;

    // "3.11.2"
    const std::string& python_version() const { return version_; }
    // sys.prefix, "/usr" for Debian's interpreter.
    const std::string& prefix() const { return prefix_; }

    // Where sys.stdout and sys.stderr go for threads without an OutputCapture. A null sink
    // discards. At start-up both go to STRATEGY_OUTPUT_LOGGER, stdout at info and stderr at
    // warning, so that nothing a strategy prints reaches the process's own stdout.
    void set_output_sinks(std::shared_ptr<OutputSink> stdout_sink, std::shared_ptr<OutputSink> stderr_sink);

private:
    PythonHost();

    std::string version_;
    std::string prefix_;
};

// Around a fork of a process whose one thread calls these: the GIL and the interpreter's own
// locks are taken before the fork and set up again on each side after it. No-ops when the
// interpreter is not running.
void before_interpreter_fork();
void after_interpreter_fork_in_parent();
void after_interpreter_fork_in_child();

// While alive, what Python code running on the constructing thread writes to sys.stdout and
// sys.stderr is collected here instead of reaching the process-wide sinks. Captures nest; the
// innermost one collects. Must be destroyed on the thread that made it. Threads that Python
// code starts itself are not captured.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    const std::string& stdout_text() const { return out_; }
    const std::string& stderr_text() const { return err_; }

private:
    friend struct OutputRouting;
    OutputCapture* previous_;
    std::string out_;
    std::string err_;
};

}  // namespace corvane::strategies
