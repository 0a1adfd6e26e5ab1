#include "corvane_backtester/strategies/host/strategy_names.hpp"

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <mutex>

#include "corvane_backtester/strategies/host/detail/lock_then_gil.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
#include "corvane_backtester/strategies/host/python_sources.hpp"

namespace corvane::strategies {

namespace fs = std::filesystem;
namespace py = pybind11;

namespace {

// Taken before the GIL (detail::LockThenGil), so that the helper is built once under it rather
// than behind a function-local static's guard, on which a thread would wait with the GIL held.
std::mutex g_names_mutex;
py::object* g_reader = nullptr;

// Lock and GIL held.
py::object& reader() {
    if (g_reader == nullptr) {
        py::dict ns;
        ns["__builtins__"] = py::module_::import("builtins");
        ns["__name__"] = "corvane_backtester.strategies.names";
        py::exec(py::str(std::string(pyhost::python_sources::strategy_names())), ns);  // only `ast` reads the files
        g_reader = new py::object(ns["user_file_classes"]);
    }
    return *g_reader;
}

}  // namespace

std::vector<UserFileClasses> user_file_classes(const std::vector<fs::path>& folders) {
    PythonHost::instance();
    const detail::LockThenGil lock(g_names_mutex);
    std::vector<UserFileClasses> out;
    try {
        for (const fs::path& folder : folders) {
            for (py::handle item : py::list(reader()(folder.string()))) {
                UserFileClasses file;
                file.file = item[py::int_(0)].cast<std::string>();
                file.classes = item[py::int_(1)].cast<std::vector<std::string>>();
                file.strategies = item[py::int_(2)].cast<std::vector<std::string>>();
                if (py::object failure = item[py::int_(3)]; !failure.is_none())
                    file.failure = failure.cast<std::string>();
                out.push_back(std::move(file));
            }
        }
    } catch (py::error_already_set& e) {
        pyhost::rethrow_python_error(e);
    }
    return out;
}

}  // namespace corvane::strategies
