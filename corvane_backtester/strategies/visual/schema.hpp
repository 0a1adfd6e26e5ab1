#pragma once

// The records of the visual strategy model, declared as tables of fields, and the one builder
// that turns outside JSON into their JSON form: unknown keys refused, every field checked against
// its kind, bounds and pattern, defaults filled in, decimals held as decimals, node ids normalised
// to lower-case hyphenated UUIDs (a fresh one when absent), nulls of optional fields dropped, then
// the record's construction rule. The output keeps each record's declaration order.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/issues.hpp"

namespace corvane::visual {

using common::ojson;

// One fault of the model; `missing` tells a required field that was absent from every other fault.
struct SchemaFault {
    Path path;
    bool missing = false;
    std::string message;
};

// Builds the record named `record` (StrategySpec, VisualStrategyDocument, or any record or union
// name of the model: "Condition", "Action", "IndicatorSpec", "ProtectionSpec", ...) at `at`.
// Faults are appended; the result is meaningful only when none was added.
ojson build_record(std::string_view record, const ojson& input, const Path& at, std::vector<SchemaFault>& faults);

// Lower-case hyphenated form of any UUID spelling (hyphens anywhere, braces, "urn:uuid:").
std::optional<std::string> normalise_uuid(std::string_view text);

// The instant text in its written form: "YYYY-MM-DDTHH:MM:SS[.ffffff]" and "Z" for a zero offset
// or "+HH:MM"; an instant without offset stays without one. nullopt for text that is no instant.
std::optional<std::string> normalise_instant(std::string_view text);
bool instant_has_offset(std::string_view normalised);

// Whether `type` is a discriminator value of the union (the indicator types, condition types,
// action names).
bool union_has_member(std::string_view union_name, std::string_view value);
std::vector<std::string> union_members(std::string_view union_name);

}  // namespace corvane::visual
