/*
 * Presents the stored visual strategies as catalogue entries and turns an entry's name back into a
 * runnable strategy. The name is the link between the two: the prefix, the strategy's id and, for
 * a stored version, "@" with the version's id. Both directions load documents from the same
 * repository, so a change to the name's form must be made in both.
 */
#include "corvane_backtester/ui/visual/visual_toolkit.hpp"

#include "corvane_backtester/strategies/visual/compiler.hpp"
#include "corvane_backtester/strategies/visual/diagnostics.hpp"
#include "corvane_backtester/strategies/visual/records.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::ui {

using common::ojson;

namespace {

ojson optional_number(const std::optional<double>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Parameters are keyed by their name, which is also their label. A missing bound becomes null,
// while a missing step becomes 1.0.
ojson entry_of(const visual::StrategySpec& spec, std::string name, std::string label, std::string doc) {
    ojson params = ojson::object();
    for (const visual::ParameterSpec& p : visual::parameters_of(spec.json)) {
        params[p.name] = ojson{{"default", p.default_value},
                               {"min", optional_number(p.minimum)},
                               {"max", optional_number(p.maximum)},
                               {"step", p.step.value_or(1.0)},
                               {"label", p.name}};
    }
    return ojson{{"name", std::move(name)}, {"label", std::move(label)},
                 {"symbol", spec.symbol},   {"timeframe", spec.timeframe.label()},
                 {"doc", std::move(doc)},   {"params", std::move(params)}};
}

}  // namespace

// Each strategy gives its current entry followed by one per stored version, so a strategy with two
// versions gives three. Documents are loaded one by one, since an entry needs the full spec for
// its parameters.
std::vector<ojson> VisualToolkit::catalogue_entries() const {
    std::vector<ojson> entries;
    for (const visual::VisualStrategySummary& summary : repository_->list()) {
        const visual::VisualStrategyDocument current = repository_->get(summary.id);
        const std::string id = current.spec.id;
        entries.push_back(entry_of(current.spec, kVisualPrefix + id, "🧱 " + current.spec.name,
                                   "Estrategia creada con el Tavinador manual."));
        for (const visual::VisualStrategyVersion& version : repository_->list_versions(id)) {
            const visual::VisualStrategyDocument stored = repository_->get_version(id, version.id);
            ojson entry = entry_of(stored.spec, kVisualPrefix + id + "@" + version.id,
                                   "🕘 " + stored.spec.name + " · " + version.created_at,
                                   "Versión histórica inmutable para comparación reproducible.");
            entry["strategy_revision"] = version.id;
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// The name must start with the visual prefix, which is cut off by length without being compared.
// After it, "abc@v2" gives strategy "abc" and version "v2"; plain "abc" has no "@", so the whole
// rest is the id and the current document is loaded.
StrategyResolution VisualToolkit::resolve(std::string_view name) const {
    std::string_view rest = name.substr(std::string_view(kVisualPrefix).size());
    const auto at = rest.find('@');
    const std::string strategy_id(rest.substr(0, at));
    const std::optional<std::string> version_id =
        at == std::string_view::npos ? std::nullopt : std::optional<std::string>(rest.substr(at + 1));
    visual::VisualStrategyDocument document;
    try {
        document = version_id ? repository_->get_version(strategy_id, *version_id) : repository_->get(strategy_id);
    } catch (const visual::VisualStrategyNotFoundError&) {
        // A missing strategy and a missing version end in the same error, which names the
        // strategy's id alone.
        throw UnknownStrategyError("estrategia visual desconocida: '" + strategy_id + "'");
    }
    // The spec is moved out of document, so from here on it is read through this pointer, which is
    // also handed to the strategy builder.
    auto spec = std::make_shared<const visual::StrategySpec>(std::move(document.spec));
    StrategyResolution resolution;
    resolution.strategy_cls = visual::build_visual_strategy(spec);
    resolution.display_name = spec->name;
    resolution.origin = "visual";
    resolution.strategy_id = spec->id;
    resolution.strategy_version = visual::SCHEMA_VERSION;
    // A name without a version is recorded as "current"; the fingerprint below is what ties the
    // result to the spec's content.
    resolution.strategy_revision = version_id.value_or("current");
    resolution.strategy_fingerprint = visual::strategy_fingerprint(*spec);
    resolution.strategy_spec_json = spec->json;
    return resolution;
}

// The spec is parsed again before it is fingerprinted. A spec refused as unprocessable becomes a
// conflict, because the fault lies in saved data and not in the request.
std::string VisualToolkit::fingerprint(const ojson& spec) const {
    try {
        return visual::strategy_fingerprint(visual::parse_strategy_spec(spec));
    } catch (const common::UnprocessableError& e) {
        throw common::ConflictError(std::string("El StrategySpec guardado no es válido: ") + e.what());
    }
}

}  // namespace corvane::ui
