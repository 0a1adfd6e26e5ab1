#pragma once

// A validated spec assembled into a strategy class from data: no code is generated. Every call
// validates again and gives a new class; its instances interpret the spec natively.

#include <memory>
#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/runtime.hpp"

namespace corvane::visual {

// A spec with semantic issues; the message lists them as "{code} en {path}" joined by "; ".
class VisualCompileError : public common::BadInputError {
public:
    explicit VisualCompileError(std::vector<ValidationIssue> issues);
    const std::vector<ValidationIssue>& issues() const { return issues_; }

private:
    std::vector<ValidationIssue> issues_;
};

class VisualStrategyClass final : public engine::StrategyClass {
public:
    VisualStrategyClass(std::shared_ptr<const CompiledSpec> model, std::string class_name, engine::ParamSpecs params);

    std::string name() const override { return class_name_; }
    // Built in memory: never sent to a worker process.
    std::string module_path() const override { return {}; }
    std::string symbol() const override { return model_->spec->symbol; }
    std::string timeframe() const override { return model_->spec->timeframe.label(); }
    std::string doc() const override { return {}; }
    engine::ParamSpecs param_specs() const override { return params_; }
    std::unique_ptr<engine::Strategy> create(const engine::ParamOverrides& overrides) const override;

    const StrategySpec& spec() const { return *model_->spec; }

private:
    std::shared_ptr<const CompiledSpec> model_;
    std::string class_name_;
    engine::ParamSpecs params_;
};

// "Visual_" + the metadata name with every character other than [A-Za-z0-9_] made an underscore
// and outer underscores trimmed ("VisualStrategy" when nothing is left) + "_" + 8 hex digits of
// the spec id.
std::string visual_class_name(const StrategySpec& spec);

// VisualCompileError when the spec has validation issues.
std::shared_ptr<const VisualStrategyClass> build_visual_strategy(std::shared_ptr<const StrategySpec> spec);
std::shared_ptr<const VisualStrategyClass> build_visual_strategy(const StrategySpec& spec);

}  // namespace corvane::visual
