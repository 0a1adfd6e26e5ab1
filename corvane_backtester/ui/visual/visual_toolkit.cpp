#include "corvane_backtester/ui/visual/visual_toolkit.hpp"

namespace corvane::ui {

namespace {
inline constexpr const char* kNotCompiledYet =
    "El constructor visual de estrategias no está disponible en esta versión.";
}

std::vector<common::ojson> VisualToolkit::catalogue_entries() const { return {}; }

StrategyResolution VisualToolkit::resolve(std::string_view) const { throw common::ConflictError(kNotCompiledYet); }

std::string VisualToolkit::fingerprint(const common::ojson&) const { throw common::ConflictError(kNotCompiledYet); }

}  // namespace corvane::ui
