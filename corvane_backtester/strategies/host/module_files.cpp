/*
 * Locates the Python source of a strategy class from the disk itself. Folders are normalised into
 * text keys, their .py files indexed by folder and module path, and a class is matched against
 * that index; a class with an empty package_dir is looked up in the built-in folder instead.
 * Either way a file counts only if its resolved path lies directly in the resolved folder.
 */
#include "corvane_backtester/strategies/host/module_files.hpp"

#include <system_error>

#include "corvane_backtester/strategies/host/discovery.hpp"

namespace corvane::strategies {

namespace fs = std::filesystem;

namespace {

fs::path normal_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::absolute(folder, ec).lexically_normal();
    // A trailing separator leaves an empty last part: '/a/b/' becomes '/a/b', so both spellings
    // give the same key.
    if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
    return p;
}

// The file, when it is a regular file once resolved and resolves into the folder.
bool resolves_into(const fs::path& file, const fs::path& resolved_folder) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(file, ec);
    // Links are followed first, so one to a sibling file passes and one leading elsewhere, or
    // nowhere, fails.
    return !ec && resolved.parent_path() == resolved_folder && fs::is_regular_file(resolved, ec);
}

}  // namespace

ModuleFiles user_module_files(const std::vector<fs::path>& folders) {
    ModuleFiles out;
    for (const fs::path& given : folders) {
        const fs::path folder = normal_folder(given);
        std::error_code ec;
        const fs::path resolved_folder = fs::canonical(folder, ec);
        if (ec) continue;
        const std::string package = folder.filename().string();
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& file = it->path();
            if (file.extension() != ".py" || !resolves_into(file, resolved_folder)) continue;
            // For '/a/b/cruce.py' the key is ('/a/b', 'b.cruce'); a folder given twice adds
            // nothing new.
            out.emplace(std::pair{folder.string(), package + "." + file.stem().string()}, file);
        }
    }
    return out;
}

std::optional<fs::path> class_module_file(const engine::StrategyClass& cls, const std::vector<fs::path>& user_folders) {
    const std::string module = cls.module_path();
    if (cls.package_dir().empty()) {
        const std::string prefix = std::string(BUILTIN_STRATEGIES_PACKAGE) + ".";
        if (!module.starts_with(prefix)) return std::nullopt;
        const std::string stem = module.substr(prefix.size());
        // Only a stem without dots or slashes goes on, so 'x.y' and '../x' give no file.
        if (stem.empty() || stem.find_first_of("./") != std::string::npos) return std::nullopt;
        const fs::path folder = builtin_strategies_dir();
        std::error_code ec;
        const fs::path resolved_folder = fs::canonical(folder, ec);
        const fs::path file = folder / (stem + ".py");
        if (ec || !resolves_into(file, resolved_folder)) return std::nullopt;
        return file;
    }
    for (const fs::path& folder : user_folders) {
        if (normal_folder(folder).string() != cls.package_dir()) continue;
        const ModuleFiles files = user_module_files({folder});
        const auto it = files.find({cls.package_dir(), module});
        if (it != files.end()) return it->second;
    }
    return std::nullopt;
}

}  // namespace corvane::strategies
