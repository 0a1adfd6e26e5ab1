/*
 * Answers MQL compatibility questions, exports and run comparisons by handing them to the visual
 * strategy library. What is left here is translation at the edge: stored JSON into a spec, target
 * text into an enum, and the library's export refusal into this interface's own error. The spec
 * comes from the caller, not from the strategy repository.
 */
#include "corvane_backtester/strategies/visual/comparison.hpp"
#include "corvane_backtester/strategies/visual/mql_compatibility.hpp"
#include "corvane_backtester/ui/visual/visual_toolkit.hpp"

namespace corvane::ui {

namespace {

// The stored spec of a tested run; a spec the model refuses is a stored result that allows no
// export (409), not bad input of the request.
visual::StrategySpec tested_spec(const common::ojson& spec) {
    try {
        return visual::StrategySpec::from_json(spec);
    } catch (const common::UnprocessableError& refused) {
        throw common::ConflictError(refused.what());
    }
}

// Refuses an unknown target instead of falling back to a default one.
visual::MqlTarget target_of(std::string_view target) {
    const auto parsed = visual::mql_target_of(target);
    if (!parsed) throw common::BadInputError("target debe ser mql4 o mql5");
    return *parsed;
}

}  // namespace

// The two arguments are evaluated in no fixed order: with both a refused spec and an unknown
// target, either error may come out.
common::ojson VisualToolkit::mql_compatibility(const common::ojson& spec, std::string_view target) const {
    return visual::compatibility_payload(tested_spec(spec), target_of(target));
}

MqlArtifact VisualToolkit::export_mql(const common::ojson& spec, std::string_view target,
                                      std::string_view source_run_id, std::string_view fingerprint) const {
    try {
        visual::MqlExportArtifact artifact =
            visual::export_mql(tested_spec(spec), target_of(target), source_run_id, fingerprint);
        return MqlArtifact{std::move(artifact.filename), std::move(artifact.source)};
    } catch (const visual::MqlExportError& refused) {
        // Each issue stays an object of its own beside the message, so a caller need not parse the
        // text.
        common::ojson issues = common::ojson::array();
        for (const auto& issue : refused.issues()) issues.push_back(issue.to_dict());
        throw MqlExportUnsupportedError(refused.what(), std::move(issues));
    }
}

common::ojson VisualToolkit::compare(const std::filesystem::path& results_root, std::string_view left_run_id,
                                     std::string_view right_run_id) const {
    return visual::compare_backtest_runs(results_root, left_run_id, right_run_id);
}

}  // namespace corvane::ui
