#pragma once

// Ready-made strategies (templates) and the editor's shortcuts (macros), each of which expands
// into one primitive condition node.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::visual {

struct TemplateDefinition {
    std::string id;
    std::string name;
    std::string description;
    std::string category;
    std::vector<std::string> tags;
    std::string example;
};

struct MacroDefinition {
    std::string id;
    std::string name;
    std::string description;
};

// An unknown template or macro, or a macro argument that was not given.
class VisualLookupError : public common::NotFoundError {
public:
    explicit VisualLookupError(const std::string& message) : common::NotFoundError(message) {}
};

const std::vector<TemplateDefinition>& templates();
const std::vector<MacroDefinition>& macros();

// One entry per template, in order: id, name, description, category, tags, example.
common::ojson template_catalog();
common::ojson macro_catalog();

// The JSON form of the template's validated spec, with fresh ids on every call. Throws
// VisualLookupError "plantilla desconocida: {id}" for an unknown id.
common::ojson build_template(std::string_view template_id);

// One condition node; `arguments` holds "id" (the new node's id) and the nodes the macro names.
common::ojson expand_macro(std::string_view name, const std::map<std::string, common::ojson>& arguments);

}  // namespace corvane::visual
