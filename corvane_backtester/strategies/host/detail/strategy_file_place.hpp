#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace corvane::strategies::pyhost::detail {

// Where the traceback's innermost frame of a strategy file (a file of a registered strategy
// folder, built-in or the user's) stood: "(mi_estrategia.py, línea 12, en on_bar)"; empty when
// no frame of one is in it. GIL held.
std::string strategy_file_place(pybind11::handle traceback);

}  // namespace corvane::strategies::pyhost::detail
