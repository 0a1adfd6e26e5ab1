/*
 * Carries a strategy class between processes as JSON. describe_strategy_class flattens a class
 * into an object of texts plus a params array, and listed_strategy_class turns such an object back
 * into a class whose getters answer from stored values. Both sides use the same key names and rely
 * on the JSON number type to tell whole parameters from fractional ones, so they must change
 * together. Reading stops at the first defect it checks for and throws StrategyError.
 */
#include "corvane_backtester/strategies/host/listed_strategy.hpp"

#include <string>
#include <utility>

#include "corvane_backtester/strategies/host/errors.hpp"

namespace corvane::strategies {

using common::ojson;

namespace {

// A declared number keeps its kind on the way: 40 stays 40, 1.0 stays 1.0.
ojson listed_number_json(const engine::ParamValue& value) {
    // The JSON type itself carries the flag: an integer here is what listed_number_of later
    // recognises as whole. The cast drops fractions, so whole belongs only with integral values.
    if (value.whole) return ojson(static_cast<long long>(value.value));
    return ojson(value.value);
}

[[noreturn]] void bad_listed_description(const std::string& what) {
    throw StrategyError("Descripción de estrategia no válida del proceso de trabajo: " + what + ".");
}

engine::ParamValue listed_number_of(const ojson& value, const std::string& what) {
    if (!value.is_number()) bad_listed_description(what + " no es un número");
    // The amount is held as a double whatever its kind: 40 gives {40.0, true} and 0.5 gives {0.5,
    // false}. Integers beyond 2^53 may be rounded.
    return {value.get<double>(), value.is_number_integer()};
}

std::optional<engine::ParamValue> optional_listed_number_of(const ojson& object, const char* key,
                                                            const std::string& what) {
    const auto it = object.find(key);
    // Absent and null both mean no bound, which matches the null that describe_strategy_class
    // writes; any other non-number still throws.
    if (it == object.end() || it->is_null()) return std::nullopt;
    return listed_number_of(*it, what);
}

std::string listed_text_of(const ojson& object, const char* key) {
    const auto it = object.find(key);
    // A missing key and a value of another type give the same error, while an empty string is
    // accepted.
    if (it == object.end() || !it->is_string()) bad_listed_description(std::string("falta el texto '") + key + "'");
    return it->get<std::string>();
}

class ListedStrategyClass final : public engine::StrategyClass {
public:
    ListedStrategyClass(std::string name, std::string module_path, std::string package_dir, std::string symbol,
                        std::string timeframe, std::string doc, engine::ParamSpecs params)
        : name_(std::move(name)),
          module_path_(std::move(module_path)),
          package_dir_(std::move(package_dir)),
          symbol_(std::move(symbol)),
          timeframe_(std::move(timeframe)),
          doc_(std::move(doc)),
          params_(std::move(params)) {}

    std::string name() const override { return name_; }
    std::string module_path() const override { return module_path_; }
    std::string package_dir() const override { return package_dir_; }
    std::string symbol() const override { return symbol_; }
    std::string timeframe() const override { return timeframe_; }
    std::string doc() const override { return doc_; }
    engine::ParamSpecs param_specs() const override { return params_; }
    bool confined() const override { return true; }

    std::unique_ptr<engine::Strategy> create(const engine::ParamOverrides&) const override {
        throw StrategyError("La estrategia de usuario " + name_ +
                            " solo se ejecuta en un proceso de trabajo aislado, nunca en la aplicación.");
    }

private:
    std::string name_;
    std::string module_path_;
    std::string package_dir_;
    std::string symbol_;
    std::string timeframe_;
    std::string doc_;
    engine::ParamSpecs params_;
};

}  // namespace

ojson describe_strategy_class(const engine::StrategyClass& cls) {
    ojson params = ojson::array();
    // An array keeps the parameters in the order param_specs gives them.
    for (const auto& [name, param] : cls.param_specs()) {
        ojson p = ojson::object();
        p["name"] = name;
        p["default"] = listed_number_json(param.default_value);
        p["min"] = param.min ? listed_number_json(*param.min) : ojson(nullptr);
        p["max"] = param.max ? listed_number_json(*param.max) : ojson(nullptr);
        p["step"] = listed_number_json(param.step);
        p["label"] = param.label ? ojson(*param.label) : ojson(nullptr);
        params.push_back(std::move(p));
    }
    ojson out = ojson::object();
    out["name"] = cls.name();
    out["module_path"] = cls.module_path();
    out["package_dir"] = cls.package_dir();
    out["symbol"] = cls.symbol();
    out["timeframe"] = cls.timeframe();
    out["doc"] = cls.doc();
    out["params"] = std::move(params);
    return out;
}

engine::StrategyClassPtr listed_strategy_class(const ojson& description) {
    if (!description.is_object()) bad_listed_description("no es un objeto");
    const std::string name = listed_text_of(description, "name");
    engine::ParamSpecs params;
    const auto list = description.find("params");
    // An empty array passes: a class may declare no parameters.
    if (list == description.end() || !list->is_array()) bad_listed_description("falta la lista de parámetros");
    for (const ojson& item : *list) {
        if (!item.is_object()) bad_listed_description("un parámetro no es un objeto");
        const std::string param_name = listed_text_of(item, "name");
        const std::string what = name + "." + param_name;
        engine::Param param;
        // A missing key is replaced by null, which then fails the number check, so default and
        // step are mandatory. The error names the place, for example 'Cruce.rapida (default) no es
        // un número'.
        param.default_value = listed_number_of(item.value("default", ojson()), what + " (default)");
        param.min = optional_listed_number_of(item, "min", what + " (min)");
        param.max = optional_listed_number_of(item, "max", what + " (max)");
        param.step = listed_number_of(item.value("step", ojson()), what + " (step)");
        const auto label = item.find("label");
        // Unlike the other fields, a label of the wrong type is ignored and leaves the parameter
        // without one.
        if (label != item.end() && label->is_string()) param.label = label->get<std::string>();
        params.emplace_back(param_name, std::move(param));
    }
    // These texts must all be present, but package_dir may be empty, which class_module_file reads
    // as the mark of a built-in.
    return std::make_shared<ListedStrategyClass>(
        name, listed_text_of(description, "module_path"), listed_text_of(description, "package_dir"),
        listed_text_of(description, "symbol"), listed_text_of(description, "timeframe"),
        listed_text_of(description, "doc"), std::move(params));
}

}  // namespace corvane::strategies
