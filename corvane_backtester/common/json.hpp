#pragma once

// JSON text byte for byte as Python's json.dumps writes it. Key order is the insertion order of
// ordered_json; floats are Python reprs; whole numbers stay whole.

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::common {

using ojson = nlohmann::ordered_json;

// json.dumps(value, indent=2, ensure_ascii=...): "," at line ends, ": " between key and value,
// "{}" and "[]" for empty containers, no final line end. Throws std::invalid_argument for a
// non-finite float.
std::string dump_pretty(const ojson& value, bool ensure_ascii = false);

// json.dumps(value, ensure_ascii=...): one line with ", " and ": ".
std::string dump_compact(const ojson& value, bool ensure_ascii = false);

// json.dumps(value, separators=(",", ":"), ensure_ascii=False): one line, no blanks.
std::string dump_tight(const ojson& value);

// Whether a NaN or infinity hides anywhere in the value, so callers can refuse it.
bool has_non_finite(const ojson& value);

}  // namespace corvane::common
