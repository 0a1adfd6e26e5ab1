#include "corvane_backtester/ui/visual/visual_toolkit.hpp"

namespace corvane::ui {

namespace {
inline constexpr const char* kNotExportableYet =
    "El constructor visual de estrategias no está disponible en esta versión.";
}

common::ojson VisualToolkit::mql_compatibility(const common::ojson&, std::string_view) const {
    throw common::ConflictError(kNotExportableYet);
}

MqlArtifact VisualToolkit::export_mql(const common::ojson&, std::string_view, std::string_view,
                                      std::string_view) const {
    throw common::ConflictError(kNotExportableYet);
}

common::ojson VisualToolkit::compare(const std::filesystem::path&, std::string_view, std::string_view) const {
    throw common::ConflictError(kNotExportableYet);
}

}  // namespace corvane::ui
