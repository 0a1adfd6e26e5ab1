/*
 * Starts the embedded Python interpreter once per process, prepares its modules and routes what
 * Python code prints. A write to sys.stdout or sys.stderr passes through StreamWriter to
 * OutputRouting, which hands it to the calling thread's OutputCapture or, without one, to the
 * process-wide sink of that stream. Start-up ends with the GIL released, so later callers take it
 * themselves. The fork hooks work as a set: one call before the fork, then the matching one in the
 * parent and in the child.
 */
#include "corvane_backtester/strategies/host/python_host.hpp"

#include <exception>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#endif

#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/detail/modules.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"

#ifndef CORVANE_PYTHON_EXECUTABLE
#error "CORVANE_PYTHON_EXECUTABLE must name the interpreter the program embeds"
#endif
#ifndef CORVANE_PYTHON_HOME
#error "CORVANE_PYTHON_HOME must name that interpreter's sys.prefix"
#endif

namespace corvane::strategies {

namespace py = pybind11;

// ---- Sinks ----

void BufferSink::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_.append(text);
}

std::string BufferSink::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void BufferSink::clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
}

LoggerSink::LoggerSink(std::shared_ptr<spdlog::logger> logger, spdlog::level::level_enum level)
    : logger_(std::move(logger)), level_(level) {}

// Logs a last line that never got its newline, which would otherwise be lost with the sink.
LoggerSink::~LoggerSink() { flush(); }

// Python may deliver a line in pieces, so text waits in pending_ until its newline comes. Writing
// 'ab\ncd' logs 'ab' and keeps 'cd'; a later 'ef\n' then logs 'cdef'.
void LoggerSink::write(std::string_view text) {
    std::lock_guard lock(mutex_);
    pending_.append(text);
    std::size_t start = 0;
    for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
        std::string_view line(pending_.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The line is passed as an argument and not as the format, so braces in strategy output
        // are logged as they are.
        logger_->log(level_, "{}", line);
        start = nl + 1;
    }
    // Complete lines are removed in one go after the loop; with no newline found, start is 0 and
    // nothing is erased.
    pending_.erase(0, start);
}

void LoggerSink::flush() {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return;
    logger_->log(level_, "{}", pending_);
    pending_.clear();
}

// ---- Routing of sys.stdout / sys.stderr ----

namespace {

// The innermost capture of this thread, not owned. Output from other threads does not reach it.
thread_local OutputCapture* t_capture = nullptr;

// Read and replaced only with the GIL held.
struct DefaultSinks {
    // Indexed by StreamWriter::stream: 0 is stdout, 1 is stderr.
    std::shared_ptr<OutputSink> sinks[2];
};

DefaultSinks& default_sinks() {
    // Never deleted, so output written late in the process's exit still finds the sinks.
    static DefaultSinks* d = new DefaultSinks();
    return *d;
}

std::string utf8_of(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        throw py::type_error(
            "write() argument must be str, not " +
            py::handle(reinterpret_cast<PyObject*>(Py_TYPE(text.ptr()))).attr("__name__").cast<std::string>());
    }
    // A lone surrogate cannot be encoded in UTF-8; it comes out as its escape text instead of
    // making a print fail.
    auto encoded =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    if (!encoded) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// A text stream object whose writes go to the capture of the calling thread, else to the
// process-wide sink of its stream.
struct StreamWriter {
    int stream = 0;  // 0 stdout, 1 stderr
};

}  // namespace

struct OutputRouting {
    static void write(int stream, std::string_view text) {
        if (OutputCapture* c = t_capture) {
            (stream == 0 ? c->out_ : c->err_).append(text);
            return;
        }
        // A null sink discards the text.
        if (const auto& sink = default_sinks().sinks[stream]) sink->write(text);
    }
    static void flush(int stream) {
        // Captured text is appended at once, so there is nothing to flush, and the process-wide
        // sink is left alone because this thread is not writing to it.
        if (t_capture) return;
        if (const auto& sink = default_sinks().sinks[stream]) sink->flush();
    }
};

// Captures nest by remembering the one they replace. They must end on the thread that created them
// and in reverse order, or t_capture would be left pointing at the wrong object.
OutputCapture::OutputCapture() : previous_(t_capture) { t_capture = this; }

OutputCapture::~OutputCapture() { t_capture = previous_; }

namespace {

void install_output_writers() {
    auto host_module = py::reinterpret_steal<py::module_>(PyModule_New("corvane_backtester._host"));
    if (!host_module) throw py::error_already_set();
    py::module_::import("sys").attr("modules")["corvane_backtester._host"] = host_module;

    py::class_<StreamWriter>(host_module, "StreamWriter")
        .def("write",
             [](const StreamWriter& w, py::handle text) {
                 const std::string bytes = utf8_of(text);
                 OutputRouting::write(w.stream, bytes);
                 // Python expects the count of characters, not of bytes: 'año\n' returns 4
                 // although 5 bytes were sent on.
                 return PyUnicode_GET_LENGTH(text.ptr());
             })
        .def("writelines",
             [](const StreamWriter& w, py::iterable lines) {
                 // Items go out one by one, so a non-string raises TypeError after the earlier
                 // ones have been written.
                 for (py::handle line : lines) OutputRouting::write(w.stream, utf8_of(line));
             })
        .def("flush", [](const StreamWriter& w) { OutputRouting::flush(w.stream); })
        .def("isatty", [](const StreamWriter&) { return false; })
        .def("writable", [](const StreamWriter&) { return true; })
        .def("readable", [](const StreamWriter&) { return false; })
        .def("seekable", [](const StreamWriter&) { return false; })
        .def("fileno",
             [](const StreamWriter&) -> int {
                 // io.UnsupportedOperation is what Python's own streams raise when they have no
                 // descriptor, so callers that probe for one can handle it.
                 PyErr_SetString(py::module_::import("io").attr("UnsupportedOperation").ptr(), "fileno");
                 throw py::error_already_set();
             })
        .def_property_readonly("closed", [](const StreamWriter&) { return false; })
        .def_property_readonly("encoding", [](const StreamWriter&) { return "utf-8"; })
        .def_property_readonly("errors", [](const StreamWriter&) { return "backslashreplace"; })
        .def_property_readonly("name", [](const StreamWriter& w) { return w.stream == 0 ? "<stdout>" : "<stderr>"; });

    py::module_ sys = py::module_::import("sys");
    py::object out = py::cast(StreamWriter{0});
    py::object err = py::cast(StreamWriter{1});
    // The originals point at the process's own descriptors, which must stay clean.
    sys.attr("stdout") = out;
    // The dunder names are replaced too, so code that restores sys.stdout from sys.__stdout__
    // stays on this route.
    sys.attr("__stdout__") = out;
    sys.attr("stderr") = err;
    sys.attr("__stderr__") = err;

    auto logger = logging::get_logger(std::string(STRATEGY_OUTPUT_LOGGER));
    default_sinks().sinks[0] = std::make_shared<LoggerSink>(logger, spdlog::level::info);
    default_sinks().sinks[1] = std::make_shared<LoggerSink>(logger, spdlog::level::warn);
}

// Gives 'ValueError: text', or just 'ValueError' when the exception has no text. If str() on the
// exception itself fails, what() is used.
std::string python_error_text(py::error_already_set& e) {
    try {
        return py::str(e.value()).cast<std::string>().empty()
                   ? py::handle(e.type()).attr("__name__").cast<std::string>()
                   : py::handle(e.type()).attr("__name__").cast<std::string>() + ": " +
                         py::str(e.value()).cast<std::string>();
    } catch (...) {
        return e.what();
    }
}

// Importing `signal` takes SIGINT for KeyboardInterrupt whenever it finds SIGINT at its default,
// whatever the interpreter's configuration says. It is imported once here, and SIGINT is
// handed back to the program, both at the C level and in Python's own record.
void keep_sigint_with_the_program() {
#ifndef _WIN32
    struct sigaction before {};
    sigaction(SIGINT, nullptr, &before);
    py::module_ signal_module = py::module_::import("signal");
    struct sigaction after {};
    sigaction(SIGINT, nullptr, &after);
    if (after.sa_handler != before.sa_handler) {
        // Python's record is reset first because signal.signal also installs a C-level handler.
        // The sigaction after it must come last, to bring back the program's full settings, flags
        // and mask included.
        if (before.sa_handler == SIG_DFL) signal_module.attr("signal")(SIGINT, signal_module.attr("SIG_DFL"));
        sigaction(SIGINT, &before, nullptr);
    }
#else
    py::module_ signal_module = py::module_::import("signal");
    // No comparison with the earlier state is made here: SIGINT is set to its default whatever it
    // was.
    signal_module.attr("signal")(signal_module.attr("SIGINT"), signal_module.attr("SIG_DFL"));
#endif
}

// Outcome of the single start-up attempt: either host or error is set.
struct StartResult {
    PythonHost* host = nullptr;
    std::exception_ptr error;
};

}  // namespace

PythonHost::PythonHost() {
    PyConfig config;
    // Isolated: no PYTHON* variables, no user site folder, no signal handlers, no changes to
    // the C standard streams.
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    config.configure_c_stdio = 0;
    // Strategy files are compiled from their source on every load; no byte-code beside them.
    config.write_bytecode = 0;
    // Each step runs only if those before it succeeded, so status keeps the first failure for the
    // message below.
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, CORVANE_PYTHON_EXECUTABLE);
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetBytesString(&config, &config.executable, CORVANE_PYTHON_EXECUTABLE);
    }
    if (!PyStatus_Exception(status)) status = PyConfig_SetBytesString(&config, &config.home, CORVANE_PYTHON_HOME);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    // PyConfig has no destructor; it is cleared before the throw so that both outcomes free its
    // strings.
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        throw PythonStartupError(std::string("no se pudo iniciar el intérprete de Python: ") +
                                 (status.err_msg ? status.err_msg : "error desconocido"));
    }

    // Failures are kept as text and thrown only after the GIL is released. A Python exception
    // object could not be carried out that way, since it needs the GIL even to be destroyed.
    std::string failure;
    {
        // The GIL is held here, by the thread that initialised the interpreter.
        try {
            // Goes before the other imports, since any of them could load signal first and change
            // SIGINT unnoticed.
            keep_sigint_with_the_program();
            try {
                py::module_::import("numpy");
            } catch (py::error_already_set& e) {
                failure = "no se pudo importar numpy en el intérprete de Python: " + python_error_text(e);
            }
            // After a failed numpy import the remaining setup is skipped and its more specific
            // message is kept.
            if (failure.empty()) {
                pyhost::detail::install_strategy_modules();
                pyhost::detail::install_talib_module();
                pyhost::detail::install_indicator_kernels_module();
                install_output_writers();
                py::module_ sys = py::module_::import("sys");
                py::object info = sys.attr("version_info");
                version_ = std::to_string(info.attr("major").cast<int>()) + "." +
                           std::to_string(info.attr("minor").cast<int>()) + "." +
                           std::to_string(info.attr("micro").cast<int>());
                prefix_ = sys.attr("prefix").cast<std::string>();
            }
        } catch (py::error_already_set& e) {
            failure = "no se pudo preparar el intérprete de Python: " + python_error_text(e);
        } catch (const std::exception& e) {
            failure = std::string("no se pudo preparar el intérprete de Python: ") + e.what();
        }
    }
    // From here on every caller takes the GIL for itself.
    PyEval_SaveThread();
    if (!failure.empty()) throw PythonStartupError(failure);
}

PythonHost& PythonHost::instance() {
    // The interpreter cannot be started twice: a failed start-up is reported to every caller.
    static StartResult result = [] {
        StartResult r;
        try {
            r.host = new PythonHost();
        } catch (...) {
            // The exception must not leave the initialiser: the static would then count as
            // uninitialised, and the next call would try to start the interpreter again.
            r.error = std::current_exception();
        }
        return r;
    }();
    if (result.error) std::rethrow_exception(result.error);
    return *result.host;
}

namespace {

// Written before the fork and inherited by the child's copy of memory, so both sides can undo the
// same acquisition.
PyGILState_STATE g_fork_gil;
bool g_fork_holds_gil = false;

// Asking starts the interpreter if nothing has done so yet. Only PythonStartupError means no;
// other exceptions pass through.
bool interpreter_running() {
    try {
        PythonHost::instance();
        return true;
    } catch (const PythonStartupError&) {
        return false;
    }
}

}  // namespace

void before_interpreter_fork() {
    if (!interpreter_running()) return;
    // The GIL comes first because PyOS_BeforeFork requires it. It stays held across the fork, so
    // no other thread is running Python code when the process is copied.
    g_fork_gil = PyGILState_Ensure();
    g_fork_holds_gil = true;
    PyOS_BeforeFork();
}

void after_interpreter_fork_in_parent() {
    // Reading and clearing the flag together makes this a no-op when the hook before the fork did
    // nothing, and stops a second release.
    if (!std::exchange(g_fork_holds_gil, false)) return;
    PyOS_AfterFork_Parent();
    PyGILState_Release(g_fork_gil);
}

void after_interpreter_fork_in_child() {
    if (!std::exchange(g_fork_holds_gil, false)) return;
    // Repairs the interpreter's locks and thread records for a process where only the forking
    // thread survives, so it must precede any other Python work in the child.
    PyOS_AfterFork_Child();
    PyGILState_Release(g_fork_gil);
}

void PythonHost::set_output_sinks(std::shared_ptr<OutputSink> stdout_sink, std::shared_ptr<OutputSink> stderr_sink) {
    std::shared_ptr<OutputSink> old_out;
    std::shared_ptr<OutputSink> old_err;
    {
        py::gil_scoped_acquire gil;
        old_out = std::exchange(default_sinks().sinks[0], std::move(stdout_sink));
        old_err = std::exchange(default_sinks().sinks[1], std::move(stderr_sink));
    }
    // The replaced sinks are flushed after the GIL is released, so a slow sink does not hold up
    // Python threads. An unfinished line reaches the old sink, not the new one.
    if (old_out) old_out->flush();
    if (old_err) old_err->flush();
}

}  // namespace corvane::strategies
