#pragma once

// The portable strategy package (one JSON file that carries a stored document between
// installations, sealed by a checksum) and the two guards the repository shares with it: the
// passive-JSON check and the payload checksum.

#include <cstddef>
#include <string>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::visual {

inline constexpr const char* PORTABLE_FORMAT = "corvane.visual-strategy";
inline constexpr int PORTABLE_FORMAT_VERSION = 1;
inline constexpr const char* WORKSPACE_FORMAT = "blockly.serialization.v12";
inline constexpr int MIN_SUPPORTED_STRATEGY_SCHEMA = 1;
inline constexpr std::size_t MAX_PASSIVE_JSON_DEPTH = 64;
inline constexpr std::size_t MAX_PASSIVE_STRING_LENGTH = 20000;

// A package or value that is not intact, compatible or purely declarative.
class VisualStrategyPortabilityError : public common::UnprocessableError {
public:
    explicit VisualStrategyPortabilityError(const std::string& message) : common::UnprocessableError(message) {}
};

// Plain, bounded, declarative JSON: depth at most 64 below `path`, finite numbers, texts of at
// most 20000 code points without control characters other than line feed, carriage return and
// tab, keys of at most 20000 code points, no key "__proto__", "prototype" or "constructor".
// Nothing is interpreted; the time taken is linear in the size of the value.
void validate_passive_json(const common::ojson& value, const std::string& path = "payload", std::size_t depth = 0);

// SHA-256 of the value written with sorted keys, "," and ":", non-ASCII kept.
std::string payload_checksum(const common::ojson& value);

common::ojson build_portable_package(const VisualStrategyDocument& document);

// A package, or a bare document (no `format`), as a document at the current schema; its
// revision and save time are for the caller to replace.
VisualStrategyDocument parse_portable_package(const common::ojson& payload);

}  // namespace corvane::visual
