#pragma once

// What the visual builder brings to the backtest and optimisation managers: its stored strategies
// in the strategy catalogue, "visual:" names compiled into strategy classes, and the operations
// on the spec stored with a tested run (comparison, MetaTrader compatibility and export).

#include <memory>

#include "corvane_backtester/strategies/visual/repository.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"

namespace corvane::ui {

class VisualToolkit final : public VisualStrategyToolkit {
public:
    explicit VisualToolkit(std::shared_ptr<visual::VisualStrategyRepository> repository)
        : repository_(std::move(repository)) {}

    // visual_toolkit.cpp: the catalogue, name resolution and the fingerprint.
    std::vector<common::ojson> catalogue_entries() const override;
    StrategyResolution resolve(std::string_view name) const override;
    std::string fingerprint(const common::ojson& spec) const override;

    // visual_toolkit_mql.cpp: the operations on a tested spec.
    common::ojson mql_compatibility(const common::ojson& spec, std::string_view target) const override;
    MqlArtifact export_mql(const common::ojson& spec, std::string_view target, std::string_view source_run_id,
                           std::string_view fingerprint) const override;
    common::ojson compare(const std::filesystem::path& results_root, std::string_view left_run_id,
                          std::string_view right_run_id) const override;

private:
    std::shared_ptr<visual::VisualStrategyRepository> repository_;
};

}  // namespace corvane::ui
