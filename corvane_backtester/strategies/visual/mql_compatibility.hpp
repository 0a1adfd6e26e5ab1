#pragma once

// Whether a tested visual strategy can be exported as a MetaTrader 4 or 5 expert advisor, and the
// export itself. The exporter translates the whole strategy faithfully or names every reason why
// it cannot; it works only from a parsed spec and runs no user code.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::visual {

enum class MqlTarget { mql4, mql5 };

// "mql4" or "mql5"; nullopt for any other text.
std::optional<MqlTarget> mql_target_of(std::string_view text);
const char* mql_target_name(MqlTarget target);

struct MqlCompatibilityIssue {
    std::string code;
    std::string path;
    std::string message;
    std::optional<std::string> node_id;
    std::optional<std::string> hint;

    common::ojson to_dict() const;
    bool operator==(const MqlCompatibilityIssue&) const = default;
};

struct MqlExportArtifact {
    MqlTarget target = MqlTarget::mql5;
    std::string filename;
    std::string source;
    std::string strategy_id;
    std::string strategy_fingerprint;
    std::string source_run_id;
};

// The exporter's refusal: every issue, joined as "{code} en {path}" by "; ".
class MqlExportError : public common::UnprocessableError {
public:
    explicit MqlExportError(std::vector<MqlCompatibilityIssue> issues);
    const std::vector<MqlCompatibilityIssue>& issues() const { return issues_; }

private:
    std::vector<MqlCompatibilityIssue> issues_;
};

// Empty when the spec can be exported; the analysis is the same for both targets.
std::vector<MqlCompatibilityIssue> analyze_mql_compatibility(const StrategySpec& spec, MqlTarget target);

// target, compatible, issues (their maps), strategy_id, strategy_name.
common::ojson compatibility_payload(const StrategySpec& spec, MqlTarget target);

// Throws MqlExportError with every issue when the analysis finds any.
MqlExportArtifact export_mql(const StrategySpec& spec, MqlTarget target, std::string_view source_run_id,
                             std::string_view strategy_fingerprint);

// Every character outside A-Z, a-z, 0-9 and "_" becomes "_", leading and trailing underscores go,
// runs of underscores become one, at most 80 characters; an empty result is "CorvaneStrategy".
std::string mql_safe_identifier(std::string_view text);

// The first 12 hex digits of a node id: the advisor's names are built from it, so the analysis
// checks for colliding prefixes with the same function.
std::string mql_node_prefix(std::string_view id);

// "PERIOD_H1" for H1; nullopt for a timeframe without a constant common to both platforms.
std::optional<std::string> mql_timeframe_constant(const Timeframe& timeframe);

}  // namespace corvane::visual
