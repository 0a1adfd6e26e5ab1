/*
 * Turns a strategy spec into a strategy class that the engine can instantiate. Validation comes
 * first and ends the build on any issue; only then is the spec's JSON split into typed parts and
 * its parameters translated to the engine's form. The class and the instances it creates share one
 * constant model through shared pointers, while each instance gets its own resolved parameter
 * values.
 */
#include "corvane_backtester/strategies/visual/compiler.hpp"

#include <cctype>

#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::visual {

namespace {

std::shared_ptr<spdlog::logger> compiler_log() {
    return logging::get_logger("corvane_backtester.strategies.visual.compiler");
}

std::string compile_message(const std::vector<ValidationIssue>& issues) {
    std::string text;
    for (const auto& issue : issues) text += (text.empty() ? "" : "; ") + issue.code + " en " + issue.path;
    return text;
}

// Expects a spec that has passed validation: "indicators" is read without checking that the key
// exists. indicator_types gets one entry per node, in list order, empty for a node without a type.
std::shared_ptr<const CompiledSpec> compile_model(std::shared_ptr<const StrategySpec> spec) {
    auto model = std::make_shared<CompiledSpec>();
    const common::ojson& form = spec->json;
    model->indicators = indicators_of(form);
    for (const auto& node : form["indicators"]) model->indicator_types.push_back(node.value("type", std::string()));
    model->parameters = parameters_of(form);
    model->money_management = money_management_of(form);
    model->policy = execution_policy_of(form);
    model->rules = rules_of(form);
    // Only the pointer moves, so `form` still refers to a live object, now kept alive by the
    // model.
    model->spec = std::move(spec);
    return model;
}

// Declared in list order; a later parameter of the same name replaces the earlier one in place.
engine::ParamSpecs params_of(const std::vector<ParameterSpec>& parameters) {
    engine::ParamSpecs out;
    for (const ParameterSpec& p : parameters) {
        engine::Param param;
        param.default_value = {p.default_value, false};
        if (p.minimum) param.min = engine::ParamValue{*p.minimum, false};
        if (p.maximum) param.max = engine::ParamValue{*p.maximum, false};
        // A missing step becomes 1.0, whereas a missing minimum or maximum stays unset.
        param.step = {p.step.value_or(1.0), false};
        param.label = p.name;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == p.name; });
        if (it != out.end()) {
            it->second = std::move(param);
        } else {
            out.emplace_back(p.name, std::move(param));
        }
    }
    return out;
}

}  // namespace

// The base class is initialised before issues_, so the message is built while `issues` is still
// full.
VisualCompileError::VisualCompileError(std::vector<ValidationIssue> issues)
    : common::BadInputError(compile_message(issues)), issues_(std::move(issues)) {}

VisualStrategyClass::VisualStrategyClass(std::shared_ptr<const CompiledSpec> model, std::string class_name,
                                         engine::ParamSpecs params)
    : model_(std::move(model)), class_name_(std::move(class_name)), params_(std::move(params)) {}

// Resolves the overrides against the declared parameters on every call, so instances with
// different values can come from one class.
std::unique_ptr<engine::Strategy> VisualStrategyClass::create(const engine::ParamOverrides& overrides) const {
    engine::ParamValues values = engine::resolve_params(class_name_, params_, overrides);
    return std::make_unique<VisualStrategyRuntime>(model_, class_name_, params_, std::move(values));
}

// For example, the name " RSI-Cruce 2" with an id starting "3f2a-91bc" gives
// "Visual_RSI_Cruce_2_3f2a91bc". Underscores inside the name are kept, even in a row.
std::string visual_class_name(const StrategySpec& spec) {
    std::string cleaned;
    for (const char c : metadata_of(spec.json).name) {
        const auto u = static_cast<unsigned char>(c);
        // Each UTF-8 character becomes one underscore: continuation bytes add nothing.
        if ((u & 0xC0) == 0x80) continue;
        // isalnum depends on the locale, so the test below 0x80 keeps the name to ASCII.
        cleaned += (std::isalnum(u) && u < 0x80) || c == '_' ? c : '_';
    }
    const auto first = cleaned.find_first_not_of('_');
    cleaned =
        first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of('_') - first + 1);
    if (cleaned.empty()) cleaned = "VisualStrategy";
    std::string hex;
    for (const char c : spec.id) {
        // Dashes are skipped; an id with fewer than eight other characters gives a shorter suffix.
        if (c != '-' && hex.size() < 8) hex += c;
    }
    return "Visual_" + cleaned + "_" + hex;
}

std::shared_ptr<const VisualStrategyClass> build_visual_strategy(std::shared_ptr<const StrategySpec> spec) {
    std::vector<ValidationIssue> issues = validate_strategy_spec(*spec);
    if (!issues.empty()) {
        std::string codes;
        for (const auto& issue : issues) codes += (codes.empty() ? "" : ",") + issue.code;
        compiler_log()->warn("visual_strategy_compile_rejected strategy_id={} issue_codes=[{}]", spec->id, codes);
        throw VisualCompileError(std::move(issues));
    }
    std::string name = visual_class_name(*spec);
    // The pointer is copied, not moved, because `spec` is read again for the log line below.
    auto model = compile_model(spec);
    auto cls = std::make_shared<const VisualStrategyClass>(model, std::move(name), params_of(model->parameters));
    compiler_log()->info("visual_strategy_compiled strategy_id={} schema_version={}", spec->id, SCHEMA_VERSION);
    return cls;
}

// Copies the spec, so the class does not depend on how long the caller's object lives.
std::shared_ptr<const VisualStrategyClass> build_visual_strategy(const StrategySpec& spec) {
    return build_visual_strategy(std::make_shared<const StrategySpec>(spec));
}

}  // namespace corvane::visual
