// A class's source file as the application finds it on disk, whatever module and folder the
// class's description names: files directly in a user folder that resolve into it, or built-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/strategies/host/listed_strategy.hpp"
#include "corvane_backtester/strategies/host/module_files.hpp"
#include "process.hpp"

namespace corvane::strategies {
namespace {

namespace fs = std::filesystem;
using common::ojson;
using ::testing::UnorderedElementsAre;

// Builds a class description in which just the module path and the package folder vary; the other
// fields are fixed filler. Two results that differ in the tests therefore differ because of those
// two values. The built-in cases pass an empty package folder.
engine::StrategyClassPtr described(const std::string& module_path, const std::string& package_dir) {
    return listed_strategy_class(ojson{{"name", "Cruce"},
                                       {"module_path", module_path},
                                       {"package_dir", package_dir},
                                       {"symbol", "EURUSD"},
                                       {"timeframe", "H1"},
                                       {"doc", ""},
                                       {"params", ojson::array()}});
}

struct ModuleFilesTest : ::testing::Test {
    // Stays above the two paths, because members are initialised in declaration order and both
    // paths are computed from this folder.
    testing::TempDir tmp;
    fs::path user = tmp.path() / "strategies_user";
    fs::path outside = tmp.path() / "fuera";

    void SetUp() override {
        common::write_file_atomic(user / "cruce.py", "class Cruce: pass\n");
        common::write_file_atomic(user / "_ayuda.py", "X = 1\n");
        common::write_file_atomic(user / "sub" / "otro.py", "class Cruce: pass\n");
        common::write_file_atomic(outside / "secreto.py", "CLAVE = 1\n");
        // The link's own name lies in the user folder but its target does not, so the listing has
        // to drop it. The next link, alias.py, points inside the folder and is kept.
        fs::create_symlink(outside / "secreto.py", user / "fuga.py");
        fs::create_symlink(user / "cruce.py", user / "alias.py");
        // A directory whose name ends in .py shows that the extension alone does not make a
        // module.
        fs::create_directory(user / "carpeta.py");
    }
};

TEST_F(ModuleFilesTest, AUserFoldersModulesAreItsOwnFilesResolvedInsideIt) {
    std::vector<std::string> modules;
    // Each key pairs the folder with a module name made of the folder's last component and the
    // file's stem, so cruce.py becomes strategies_user.cruce.
    for (const auto& [key, file] : user_module_files({user})) {
        EXPECT_EQ(key.first, user.string());
        EXPECT_EQ(file.parent_path(), user) << file;
        modules.push_back(key.second);
    }
    // The nested sub/otro.py, the outward link and the directory are absent, while a leading
    // underscore does not hide a module.
    EXPECT_THAT(modules,
                UnorderedElementsAre("strategies_user.cruce", "strategies_user._ayuda", "strategies_user.alias"));
    // A folder that does not exist gives an empty result rather than an exception.
    EXPECT_TRUE(user_module_files({tmp.path() / "no_existe"}).empty());
}

TEST_F(ModuleFilesTest, AClassFileIsFoundOnlyAmongTheFilesOfItsFolder) {
    struct Case {
        std::string module_path;
        std::string package_dir;
        std::optional<fs::path> file;
    };
    // An absolute path without its extension. Joining an absolute path onto a folder with the
    // filesystem library discards the folder, so plain joining would reach this existing file.
    const std::string secret_stem = (outside / "secreto").string();
    const std::vector<Case> cases = {
        {"strategies_user.cruce", user.string(), user / "cruce.py"},
        {"strategies_user.alias", user.string(), user / "alias.py"},
        {"strategies_user." + secret_stem, user.string(), std::nullopt},
        {"strategies_user.." + secret_stem, user.string(), std::nullopt},
        {"strategies_user.fuga", user.string(), std::nullopt},
        {"strategies_user.sub.otro", user.string(), std::nullopt},
        {"strategies_user.carpeta", user.string(), std::nullopt},
        {"strategies_user.falta", user.string(), std::nullopt},
        {"otra.cruce", user.string(), std::nullopt},
        // A folder that is no user folder, even one holding such a file.
        {"fuera.secreto", outside.string(), std::nullopt},
        {"corvane_backtester.strategies.ema_cross", "", builtin_strategies_dir() / "ema_cross.py"},
        {"corvane_backtester.strategies." + secret_stem, "", std::nullopt},
        {"corvane_backtester.strategies.../../ema_cross", "", std::nullopt},
        {"strategies_user.cruce", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module_path + " in '" + c.package_dir + "'");
        // The expected alias is alias.py itself, not the file it links to, so the link must
        // resolve inside the folder but the answer keeps the link's name.
        EXPECT_EQ(class_module_file(*described(c.module_path, c.package_dir), {user}), c.file);
    }
    // The user folder as configured may end in a separator.
    EXPECT_EQ(class_module_file(*described("strategies_user.cruce", user.string()), {user / ""}), user / "cruce.py");
}

}  // namespace
}  // namespace corvane::strategies
