#pragma once

// Validation issues: a stable code, a dotted path into the spec, a Spanish message, the node to
// highlight and an optional hint.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane::visual {

// A key or a list index; "rules[0].when.inputs[1]" is {"rules", 0, "when", "inputs", 1}.
using PathPart = std::variant<std::string, std::size_t>;
using Path = std::vector<PathPart>;

// Keys joined by dots, indices in brackets; the empty path is "strategy_spec".
std::string path_text(const Path& path);
Path child(Path path, PathPart part);

struct ValidationIssue {
    std::string code;
    std::string path;
    std::string message;
    std::optional<std::string> node_id;
    std::optional<std::string> hint;

    bool operator==(const ValidationIssue&) const = default;
};

// "{code} en {path}: {message}" joined by "; ".
std::string join_issues(const std::vector<ValidationIssue>& issues);

}  // namespace corvane::visual
