#pragma once

#include <pybind11/pybind11.h>

// The interface's Series derives from _SeriesBase, a type written in C so that a strategy's
// per-bar reads of its series cost no Python frame.

namespace corvane::strategies::pyhost::detail {

// Adds _SeriesBase to the strategy module `m`.
void bind_series_base(pybind11::module_& m);

// The Python reading that _SeriesBase hands every other read to (slices, positive or
// non-integer offsets, too little history, values that are not float64); kept for the life of the
// process.
void use_series_item_fallback(pybind11::handle fallback);

}  // namespace corvane::strategies::pyhost::detail
