#include "corvane_backtester/strategies/host/strategy_names.hpp"

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <mutex>

#include "corvane_backtester/strategies/host/detail/lock_then_gil.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"

namespace corvane::strategies {

namespace fs = std::filesystem;
namespace py = pybind11;

namespace {

// Only `ast` touches the files: nothing of them is executed here.
constexpr const char* kNamesSource = R"PY(
import ast as _ast
import os as _os

# Far above any strategy file: parsing holds the GIL, and a bigger file is no strategy.
MAX_BYTES = 4 << 20


def _base_name(node):
    if isinstance(node, _ast.Name):
        return node.id
    if isinstance(node, _ast.Attribute):
        return node.attr
    return None


def _classes(path):
    try:
        with open(path, "rb") as f:
            source = f.read(MAX_BYTES + 1)
        if len(source) > MAX_BYTES:
            return None
        tree = _ast.parse(source, path)
    except (OSError, SyntaxError, ValueError, RecursionError, MemoryError):
        return None
    classes = [n for n in tree.body if isinstance(n, _ast.ClassDef)]
    derived = set()
    changed = True
    while changed:
        changed = False
        for c in classes:
            if c.name not in derived and any(
                    _base_name(b) == "Strategy" or _base_name(b) in derived for b in c.bases):
                derived.add(c.name)
                changed = True
    return [c.name for c in classes], [c.name for c in classes if c.name in derived]


def user_file_classes(folder):
    out = []
    try:
        with _os.scandir(folder) as it:
            entries = sorted(it, key=lambda e: e.name)
    except OSError:
        return out
    for entry in entries:
        stem = entry.name[:-3]
        if not entry.name.endswith(".py") or not stem.isidentifier() or stem.startswith("_"):
            continue
        try:
            if not entry.is_file():
                continue
        except OSError:
            continue
        found = _classes(entry.path)
        if found is not None:
            out.append((entry.path, found[0], found[1]))
    return out
)PY";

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
        py::exec(kNamesSource, ns);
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
                out.push_back(std::move(file));
            }
        }
    } catch (py::error_already_set& e) {
        pyhost::rethrow_python_error(e);
    }
    return out;
}

}  // namespace corvane::strategies
