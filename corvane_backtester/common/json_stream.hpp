#pragma once

// Pieces of the JSON text of json.hpp appended to a buffer, for documents written piece by piece
// (a run's equity curve, its trades) instead of as one tree: put together in dump_pretty's
// layout they give the same bytes as dump_pretty of the whole.

#include <string>
#include <string_view>

#include "corvane_backtester/common/json.hpp"

namespace corvane::common::json_text {

// A string with its quotes, escaped as dump_pretty escapes it.
void append_string(std::string& out, std::string_view text, bool ensure_ascii = false);

// A float as dump_pretty writes it (Python's repr); std::invalid_argument for a non-finite one.
void append_float(std::string& out, double value);

// dump_compact(value) appended to the buffer, which is reused instead of a fresh string.
void append_compact(std::string& out, const ojson& value, bool ensure_ascii = false);

// dump_pretty(value) as it reads `depth` levels deep in an indented document: nested lines carry
// (depth + 1) * 2 blanks, the closing bracket depth * 2.
void append_pretty(std::string& out, const ojson& value, int depth, bool ensure_ascii = false);

}  // namespace corvane::common::json_text
