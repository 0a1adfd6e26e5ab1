/*
 * Checks how the program picks its folders: data roots, logs, the webview profile, the default
 * folder and the moves out of older locations. A test usually forces a run mode, writes or clears
 * an environment variable or the data_root_override.txt pointer, then compares the returned path
 * with one put together by hand. Environment, working folder and run mode belong to the whole
 * process, so the fixture saves or resets them around each test. The migration tests go further
 * and look at the files on disk before and after a move.
 */
#include "corvane_backtester/paths/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace paths = corvane::paths;

namespace {

using Resolver = fs::path (*)(const paths::OptionalPath&);

// Both folder names are relative: packaged_dir goes under the user data root, development_dir
// under the source checkout. They can differ: the journal is "journal" when packaged and
// "journal_data" in development.
struct ExpectedRoot {
    Resolver resolve;
    const char* env_var;
    const char* packaged_dir;
    const char* development_dir;
};

// Written out by hand so a slip in the program's own table shows up here.
const std::vector<ExpectedRoot> kRoots = {
    {paths::resolve_data_root, "CORVANE_DATA_ROOT", "data", "data"},
    {paths::resolve_news_root, "CORVANE_NEWS_ROOT", "news_data", "news_data"},
    {paths::resolve_learned_symbols_root, "CORVANE_LEARNED_SYMBOLS_ROOT", "learned_symbols_data",
     "learned_symbols_data"},
    {paths::resolve_results_root, "CORVANE_RESULTS_ROOT", "results", "results"},
    {paths::resolve_user_strategies_root, "CORVANE_USER_STRATEGIES_ROOT", "strategies_user", "strategies_user"},
    {paths::resolve_sessions_root, "CORVANE_SESSIONS_ROOT", "sessions", "sessions"},
    {paths::resolve_strategies_root, "CORVANE_STRATEGIES_ROOT", "strategies_visual", "strategies_visual"},
    {paths::resolve_journal_root, "CORVANE_JOURNAL_ROOT", "journal", "journal_data"},
    {paths::resolve_ai_root, "CORVANE_AI_ROOT", "ai_data", "ai_data"},
    {paths::resolve_learning_root, "CORVANE_LEARNING_ROOT", "learning", "learning_data"},
    {paths::resolve_progression_root, "CORVANE_PROGRESSION_ROOT", "progression", "progression_data"},
    {paths::resolve_campaign_root, "CORVANE_CAMPAIGN_ROOT", "progression", "progression_data"},
    {paths::resolve_rewards_root, "CORVANE_REWARDS_ROOT", "progression", "progression_data"},
    {paths::resolve_ascension_root, "CORVANE_ASCENSION_ROOT", "progression", "progression_data"},
    {paths::resolve_update_cache_dir, "CORVANE_UPDATE_CACHE_ROOT", "updates", "update_cache"},
};

// Creates the parent folders first, because opening a stream does not. An existing file is
// replaced, and binary mode keeps line endings exactly as given.
void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// A file that cannot be opened yields an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own HOME and LOCALAPPDATA in a fresh temp folder, no CORVANE_* roots, and
// the real run mode back afterwards.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so this has to be a writable array rather
        // than a pointer to a literal.
        char tmpl[] = "/tmp/corvane_paths_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Links are resolved here because later tests compare against the working folder and the
        // executable's folder, which come back with links resolved.
        tmp_ = fs::canonical(tmpl);
        home_ = tmp_ / "home";
        local_ = tmp_ / "local";
        // Only the home folder is created. The local folder stays absent, so the default app
        // folder does not exist until a test or the code makes it.
        fs::create_directories(home_);
        save_env("HOME");
        save_env("LOCALAPPDATA");
        // Every variable has to be saved before the lines below change it, or TearDown would
        // restore the test's own values.
        for (const auto& root : kRoots) save_env(root.env_var);
        setenv("HOME", home_.c_str(), 1);
        setenv("LOCALAPPDATA", local_.c_str(), 1);
        for (const auto& root : kRoots) unsetenv(root.env_var);
        old_cwd_ = fs::current_path();
    }

    void TearDown() override {
        // Two empty values drop both the forced mode and the forced executable folder.
        paths::set_run_mode_for_tests(std::nullopt, std::nullopt);
        // Leaves the temp folder before it is deleted, since a test may have made it the working
        // folder.
        fs::current_path(old_cwd_);
        for (const auto& [name, value] : saved_env_) {
            // A variable that was unset is unset again, not set to an empty string.
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        // The error_code overload reports a failed cleanup without throwing.
        std::error_code ec;
        fs::remove_all(tmp_, ec);
    }

    void save_env(const std::string& name) {
        // The text is copied at once, because a later setenv or unsetenv may invalidate the
        // pointer from getenv.
        const char* v = std::getenv(name.c_str());
        saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }

    void packaged(const fs::path& exe_dir) { paths::set_run_mode_for_tests(true, exe_dir); }
    void development() { paths::set_run_mode_for_tests(false, tmp_ / "bin"); }

    // Joined by hand from the value given to LOCALAPPDATA, so expectations do not rest on the
    // function under test.
    fs::path default_dir() const { return local_ / "CorvaneBacktester"; }

    fs::path tmp_, home_, local_, old_cwd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Walks each root down the order of precedence: explicit argument, environment variable, then the
// checkout in development or, when packaged, the pointer's folder before the default one.
TEST_F(PathsTest, EveryResolverFollowsTheFourLevelRule) {
    const fs::path source(CORVANE_TEST_SOURCE_DIR);
    const fs::path chosen_a = tmp_ / "chosen_a";
    const fs::path chosen_b = tmp_ / "chosen_b";
    for (const auto& root : kRoots) {
        SCOPED_TRACE(root.env_var);
        const fs::path explicit_root = tmp_ / "explicit";
        const fs::path from_env = tmp_ / "from_env";

        development();
        EXPECT_EQ(root.resolve(std::nullopt), source / root.development_dir);

        setenv(root.env_var, from_env.c_str(), 1);
        EXPECT_EQ(root.resolve(std::nullopt), from_env);
        // The variable is still set here, so this shows that the argument wins over it.
        EXPECT_EQ(root.resolve(explicit_root), explicit_root);

        // An empty variable counts as unset.
        setenv(root.env_var, "", 1);
        EXPECT_EQ(root.resolve(std::nullopt), source / root.development_dir);

        packaged(tmp_ / "bin");
        // The variable is still empty from the step above, so the packaged default applies; for
        // the journal that is the default folder plus "journal".
        EXPECT_EQ(root.resolve(std::nullopt), default_dir() / root.packaged_dir);
        EXPECT_EQ(root.resolve(explicit_root), explicit_root);

        // The pointer is read at call time: a change during the run moves every later resolution.
        paths::set_user_data_root_override(chosen_a);
        EXPECT_EQ(root.resolve(std::nullopt), chosen_a / root.packaged_dir);
        paths::set_user_data_root_override(chosen_b);
        EXPECT_EQ(root.resolve(std::nullopt), chosen_b / root.packaged_dir);
        // The pointer and the variable must be cleared before the next root, whose packaged
        // default would otherwise resolve under chosen_b.
        paths::set_user_data_root_override(std::nullopt);
        unsetenv(root.env_var);
    }
    EXPECT_FALSE(fs::exists(chosen_a)) << "resolving must create nothing";
    // Storing the pointer may create the default folder itself, so the check is on a data folder
    // inside it.
    EXPECT_FALSE(fs::exists(default_dir() / "data"));
}

TEST_F(PathsTest, BlankPointerMeansNoOverride) {
    // Covers an empty file, ASCII spaces and line ends, and a last entry that also holds bytes
    // outside ASCII.
    const std::vector<std::string> blanks = {"", "   ", "\n", " \r\n\t \n", "\xc2\xa0\xe3\x80\x80 \n"};
    for (const auto& content : blanks) {
        // PrintToString escapes the control characters, which makes the failing entry recognisable
        // in the output.
        SCOPED_TRACE(::testing::PrintToString(content));
        write_file(default_dir() / "data_root_override.txt", content);
        EXPECT_EQ(paths::get_user_data_root_override(), std::nullopt);
        EXPECT_EQ(paths::user_data_root(), default_dir());
    }
    // Only the surrounding whitespace goes; the space inside the folder name has to survive.
    write_file(default_dir() / "data_root_override.txt", "  /srv/corvane datos \r\n");
    EXPECT_EQ(paths::get_user_data_root_override(), fs::path("/srv/corvane datos"));
}

TEST_F(PathsTest, OverrideIsStoredAbsoluteAndOldRelativePointersAreReadAsWritten) {
    const fs::path work = tmp_ / "work";
    fs::create_directories(work);
    fs::current_path(work);

    paths::set_user_data_root_override(fs::path("mis datos/corvane"));
    const fs::path pointer = default_dir() / "data_root_override.txt";
    // The relative path is joined to the working folder at the time of the call, and the exact
    // match also rules out a trailing newline.
    EXPECT_EQ(read_file(pointer), (work / "mis datos" / "corvane").string());
    EXPECT_EQ(paths::user_data_root(), work / "mis datos" / "corvane");

    // A later start from another working folder still lands in the same place.
    fs::current_path(tmp_);
    EXPECT_EQ(paths::user_data_root(), work / "mis datos" / "corvane");

    // Writing the file directly bypasses the setter, so the getter must hand back the relative
    // text without joining it to anything.
    write_file(pointer, "relativo/datos");
    EXPECT_EQ(paths::get_user_data_root_override(), fs::path("relativo/datos"));

    paths::set_user_data_root_override(std::nullopt);
    EXPECT_FALSE(fs::exists(pointer));
    EXPECT_EQ(paths::user_data_root(), default_dir());
    // Clearing an override that is already gone is allowed.
    EXPECT_NO_THROW(paths::set_user_data_root_override(std::nullopt));
}

TEST_F(PathsTest, WebviewProfileStaysInTheDefaultFolder) {
    paths::set_user_data_root_override(tmp_ / "elsewhere");
    EXPECT_EQ(paths::user_data_root(), tmp_ / "elsewhere");
    // The profile ignores the override, and asking for its path does not create the folder.
    EXPECT_EQ(paths::webview_storage_root(), default_dir() / "webview");
    EXPECT_FALSE(fs::exists(default_dir() / "webview"));
}

TEST_F(PathsTest, DefaultFolderRule) {
    EXPECT_EQ(paths::default_app_dir(), local_ / "CorvaneBacktester");
    // The word "unset" is a marker that makes the loop remove the variable; the empty entry sets
    // it to an empty string. Both must fall back to the home folder.
    for (const char* unset_form : {"unset", ""}) {
        SCOPED_TRACE(unset_form);
        if (std::string(unset_form) == "unset")
            unsetenv("LOCALAPPDATA");
        else
            setenv("LOCALAPPDATA", "", 1);
        EXPECT_EQ(paths::default_app_dir(), home_ / "AppData" / "Local" / "CorvaneBacktester");
    }

    using paths::Platform;
    // Platform, local folder and home are passed in, so the rules for both platforms run on any
    // host. macOS ignores the local folder even when one is given.
    const fs::path home("/Users/ana");
    EXPECT_EQ(paths::default_app_dir_for(Platform::macos, std::string("C:/Local"), home),
              home / "Library" / "Application Support" / "CorvaneBacktester");
    EXPECT_EQ(paths::default_app_dir_for(Platform::macos, std::nullopt, home),
              home / "Library" / "Application Support" / "CorvaneBacktester");
    EXPECT_EQ(paths::default_app_dir_for(Platform::other, std::string("C:/Local"), home),
              fs::path("C:/Local") / "CorvaneBacktester");
    EXPECT_EQ(paths::default_app_dir_for(Platform::other, std::string(""), home),
              home / "AppData" / "Local" / "CorvaneBacktester");
}

TEST_F(PathsTest, LegacyAppFolderMovesOnceAndNeverMerges) {
    const fs::path legacy = local_ / "PellamBacktester";
    write_file(legacy / "logs" / "corvane.log", "viejo");
    write_file(legacy / "data_root_override.txt", (tmp_ / "elegida").string());
    write_file(legacy / "data" / "EURUSD" / "m1" / "2020.parquet", "x");

    development();
    // In development the call does nothing and returns false; the legacy folder must still be
    // there for the packaged step.
    EXPECT_FALSE(paths::migrate_legacy_app_dir_name_if_needed());
    EXPECT_TRUE(fs::exists(legacy));

    packaged(tmp_ / "bin");
    EXPECT_TRUE(paths::migrate_legacy_app_dir_name_if_needed());
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(read_file(default_dir() / "logs" / "corvane.log"), "viejo");
    EXPECT_TRUE(fs::exists(default_dir() / "data" / "EURUSD" / "m1" / "2020.parquet"));
    EXPECT_EQ(paths::user_data_root(), tmp_ / "elegida") << "the pointer travels with its folder";
    // The legacy folder is gone by now, so a repeated call has nothing to move.
    EXPECT_FALSE(paths::migrate_legacy_app_dir_name_if_needed());

    // Once the new folder exists, even empty, a legacy folder is left alone.
    fs::remove_all(default_dir());
    fs::create_directories(default_dir());
    write_file(legacy / "logs" / "corvane.log", "otro");
    EXPECT_FALSE(paths::migrate_legacy_app_dir_name_if_needed());
    // Returning false is not enough: the new folder must still be empty and the legacy log
    // unchanged.
    EXPECT_TRUE(fs::is_empty(default_dir()));
    EXPECT_EQ(read_file(legacy / "logs" / "corvane.log"), "otro");
}

TEST_F(PathsTest, DataBesideTheExecutableMovesOnlyWhereNothingIsInTheWay) {
    const fs::path exe_dir = tmp_ / "program";
    write_file(exe_dir / "data" / "EURUSD" / "tick" / "2021.parquet", "ticks");
    write_file(exe_dir / "results" / "abc" / "manifest.json", "beside exe");
    write_file(exe_dir / "corvane.exe", "");

    development();
    EXPECT_TRUE(paths::migrate_legacy_data_if_needed().empty());
    EXPECT_TRUE(fs::exists(exe_dir / "data"));

    const fs::path root = tmp_ / "chosen root";
    paths::set_user_data_root_override(root);
    // An existing results folder in the target is what blocks that move, even though its contents
    // differ from those beside the executable.
    write_file(root / "results" / "keep.json", "already here");
    packaged(exe_dir);
    // The result lists the folders that moved. "data" has a free target, while "results" is
    // blocked and stays whole beside the executable.
    EXPECT_EQ(paths::migrate_legacy_data_if_needed(), std::vector<std::string>{"data"});
    EXPECT_EQ(read_file(root / "data" / "EURUSD" / "tick" / "2021.parquet"), "ticks");
    EXPECT_FALSE(fs::exists(exe_dir / "data"));
    EXPECT_EQ(read_file(exe_dir / "results" / "abc" / "manifest.json"), "beside exe");
    EXPECT_EQ(read_file(root / "results" / "keep.json"), "already here");
    EXPECT_FALSE(fs::exists(root / "results" / "abc"));
    // Nothing is left to do: "data" has gone and "results" is still blocked.
    EXPECT_TRUE(paths::migrate_legacy_data_if_needed().empty());
}

TEST_F(PathsTest, MoveAcrossVolumesCopiesThenRemoves) {
    struct stat shm {
    }, tmp{};
    // A plain rename cannot cross file systems, so the test needs two different device numbers and
    // is skipped without them.
    if (stat("/dev/shm", &shm) != 0 || stat(tmp_.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second volume to move across";
    }
    char tmpl[] = "/dev/shm/corvane_move_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path from = fs::path(tmpl) / "PellamBacktester";
    write_file(from / "logs" / "corvane.log", "registro");
    write_file(from / "sessions" / "s1.json", "{}");
    // The link target is relative, and the check after the move expects a link rather than a copy
    // of the file behind it.
    fs::create_symlink("sessions/s1.json", from / "enlace");

    const fs::path to = tmp_ / "CorvaneBacktester";
    paths::move_tree(from, to);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read_file(to / "logs" / "corvane.log"), "registro");
    EXPECT_EQ(read_file(to / "sessions" / "s1.json"), "{}");
    EXPECT_TRUE(fs::is_symlink(to / "enlace"));
    for (const auto& entry : fs::directory_iterator(tmp_)) {
        // No entry with ".partial" in its name may remain beside the target once the move is
        // complete.
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
    }
    // This folder lies outside the fixture's temp folder, so TearDown would not remove it.
    fs::remove_all(tmpl);
}

TEST_F(PathsTest, RunModeAndProgramFolders) {
    const fs::path bin = tmp_ / "prefix" / "bin";
    fs::create_directories(bin);

    // With no forced mode, the answer comes from the build setting or from a marker file beside
    // the executable. The marker is empty, so its presence alone decides.
    paths::set_run_mode_for_tests(std::nullopt, bin);
    EXPECT_EQ(paths::is_frozen(), paths::built_as_packaged());
    write_file(bin / "corvane_packaged", "");
    EXPECT_TRUE(paths::is_frozen());

    // Shipped files: the install prefix when it holds them, else the checkout.
    const fs::path source(CORVANE_TEST_SOURCE_DIR);
    EXPECT_EQ(paths::source_checkout_root(), source);
    EXPECT_EQ(paths::package_resource_dir(), source / "corvane_backtester");
    // The shared folder is a sibling of bin under the same prefix. Until it exists, the lookup
    // falls back to the checkout.
    const fs::path shared = tmp_ / "prefix" / "share" / "corvane_backtester" / "corvane_backtester";
    fs::create_directories(shared);
    EXPECT_EQ(paths::package_resource_dir(), shared);

    // The executable's folder is reported with links resolved.
    const fs::path link = tmp_ / "link_to_bin";
    fs::create_directory_symlink(bin, link);
    packaged(link);
    EXPECT_EQ(paths::legacy_exe_adjacent_root(), bin);
    development();
    EXPECT_EQ(paths::legacy_exe_adjacent_root(), std::nullopt);
}

TEST_F(PathsTest, LogsMarkerAndCrashSettingFollowTheRunMode) {
    const fs::path source(CORVANE_TEST_SOURCE_DIR);
    const fs::path root = tmp_ / "chosen";
    paths::set_user_data_root_override(root);

    packaged(tmp_ / "bin");
    EXPECT_EQ(paths::log_root(), root / "logs");
    EXPECT_EQ(paths::onboarding_marker_path(), root / "onboarding.json");
    EXPECT_EQ(paths::crash_reporting_settings_path(), root / "crash_reporting.json");

    development();
    EXPECT_EQ(paths::log_root(), source / "logs");
    EXPECT_EQ(paths::onboarding_marker_path(), source / "onboarding.json");
    // Unlike the log folder and the onboarding marker, the crash setting stays under the chosen
    // user root in development too.
    EXPECT_EQ(paths::crash_reporting_settings_path(), root / "crash_reporting.json");
}

}  // namespace
