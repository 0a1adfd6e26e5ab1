#pragma once

// The host's own Python, kept as files under python/ and embedded byte for byte at build time
// (corvane_embed_text). Each text is run as it always was, under the same module and file names,
// so that its tracebacks keep their lines.

#include <string_view>

namespace corvane::strategies::pyhost::python_sources {

// Param, Series, BarData, AccountView and Strategy, run in the strategy module.
std::string_view strategy_interface();
// The strategy module's exception classes.
std::string_view strategy_errors();
// The finder and loaders of strategy packages.
std::string_view discovery();
// The class names of user files, read with `ast` only.
std::string_view strategy_names();
// The code lab's static check, class-name readers and guarded loading of a candidate.
std::string_view code_lab();

}  // namespace corvane::strategies::pyhost::python_sources
