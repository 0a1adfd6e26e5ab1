#pragma once

// The typed top of the visual strategy model: the spec and the stored document, their JSON form
// (every default filled in, nulls dropped, ids lower-case) and the canonical text.

#include <cstddef>
#include <optional>
#include <string>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/schema.hpp"

namespace corvane::visual {

inline constexpr int SCHEMA_VERSION = 2;
inline constexpr std::size_t MAX_WORKSPACE_BYTES = 1000000;
// The deepest JSON a spec may have (the outermost object counts 1). Twenty levels of logic take
// about fifty; the bound keeps every recursive pass far from the end of a thread's stack.
inline constexpr std::size_t MAX_SPEC_JSON_DEPTH = 128;

// Any schema fault refuses the whole record.
class StrategySchemaError : public common::UnprocessableError {
public:
    explicit StrategySchemaError(std::vector<SchemaFault> faults);
    const std::vector<SchemaFault>& faults() const { return faults_; }

private:
    std::vector<SchemaFault> faults_;
};

struct Timeframe {
    std::string unit;
    long long multiple = 0;
    // "M5", "H1", "MN1".
    std::string label() const { return unit + std::to_string(multiple); }
};

// A built spec. `json` is its JSON form in declaration order; the typed fields are read from it.
struct StrategySpec {
    std::string id;
    std::string name;
    std::string symbol;
    Timeframe timeframe;
    common::ojson json;

    // Throws StrategySchemaError. The input must already be at SCHEMA_VERSION.
    static StrategySpec from_json(const common::ojson& input);
};

struct VisualStrategyDocument {
    long long revision = 1;
    std::optional<std::string> saved_at_utc;
    StrategySpec spec;
    std::optional<common::ojson> workspace_json;
    std::optional<common::ojson> authoring_metadata;

    // Throws StrategySchemaError, or VisualStrategyWorkspaceTooLargeError.
    static VisualStrategyDocument from_json(const common::ojson& input);
    common::ojson to_json() const;
};

// Keys sorted by code point at every depth, indent 2, ": ", non-ASCII kept, one final newline.
std::string canonical_json(const common::ojson& form);
std::string canonical_json(const StrategySpec& spec);
std::string canonical_json(const VisualStrategyDocument& document);

// A copy with the keys of every object sorted by code point.
common::ojson sorted_keys(const common::ojson& value);

// Depth of a JSON value (a scalar 0, an empty container 1), without recursion.
std::size_t json_depth(const common::ojson& value);

// Throws VisualStrategyWorkspaceTooLargeError when the workspace, written with ", " and ": " and
// non-ASCII kept, is above MAX_WORKSPACE_BYTES. Null passes.
void check_workspace_size(const common::ojson& workspace);

}  // namespace corvane::visual
