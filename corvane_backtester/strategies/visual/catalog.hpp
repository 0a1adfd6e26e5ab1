#pragma once

// The block catalogue of the editor and its technical reference: static data, built into plain
// JSON on each call; nothing here runs a strategy.

#include <string_view>

#include "corvane_backtester/common/json.hpp"

namespace corvane::visual {

inline constexpr int CATALOG_SCHEMA_VERSION = 1;

// {"schema_version": 1, "blocks": [...]} with each block's generated `search` entry.
common::ojson catalog_payload();

// {"schema_version": 1, "block_count": 73, "blocks": [...]}: formula, units, warm-up, example and
// limitations of every block, in catalogue order.
common::ojson technical_reference_payload();

// Port types connect only when equal: no implicit conversion.
bool ports_compatible(std::string_view output_type, std::string_view input_type);

namespace detail {
// The raw blocks as JSON text in pieces, ending with nullptr.
extern const char* const kBlockData[];
}  // namespace detail

}  // namespace corvane::visual
