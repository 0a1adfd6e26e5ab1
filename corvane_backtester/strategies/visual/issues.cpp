/*
 * Renders paths into a spec, and lists of issues that carry them, as single lines of text for
 * messages.
 */
#include "corvane_backtester/strategies/visual/issues.hpp"

namespace corvane::visual {

std::string path_text(const Path& path) {
    std::string out;
    for (const auto& part : path) {
        if (const auto* key = std::get_if<std::string>(&part)) {
            if (!out.empty()) out += ".";
            out += *key;
        } else {
            out += "[" + std::to_string(std::get<std::size_t>(part)) + "]";
        }
    }
    return out.empty() ? "strategy_spec" : out;
}

// Takes the path by value, so the caller's own path stays unchanged and can be extended again for
// the next sibling.
Path child(Path path, PathPart part) {
    path.push_back(std::move(part));
    return path;
}

std::string join_issues(const std::vector<ValidationIssue>& issues) {
    std::string out;
    for (const auto& issue : issues) {
        if (!out.empty()) out += "; ";
        out += issue.code + " en " + issue.path + ": " + issue.message;
    }
    return out;
}

}  // namespace corvane::visual
