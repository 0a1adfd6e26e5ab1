#pragma once

// Where every per-user file of the program lives. This layer depends on nothing else of the
// program, so every other layer may use it.
//
// Two run modes: the installed application keeps all user data under the user data root (the
// program folder may be read-only and is replaced by updates); a run from the source checkout
// keeps each kind of data in a folder of the checkout.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::paths {

inline constexpr std::string_view APP_DIR_NAME = "CorvaneBacktester";
inline constexpr std::string_view LEGACY_APP_DIR_NAME = "PellamBacktester";
inline constexpr std::string_view OVERRIDE_POINTER_FILE_NAME = "data_root_override.txt";
inline constexpr std::string_view WEBVIEW_DIR_NAME = "webview";
inline constexpr std::string_view LOGS_DIR_NAME = "logs";
inline constexpr std::string_view ONBOARDING_FILE_NAME = "onboarding.json";
inline constexpr std::string_view CRASH_REPORTING_FILE_NAME = "crash_reporting.json";
// Written by the installer beside the executable; its presence marks an installed run.
inline constexpr std::string_view PACKAGED_MARKER_FILE_NAME = "corvane_packaged";

// Data folders that a former version may have left beside the executable, in move order.
inline constexpr std::array<std::string_view, 6> USER_DATA_SUBDIRS = {"data",    "sessions",          "results",
                                                                      "ai_data", "strategies_visual", "learning"};

// ---- Run mode -------------------------------------------------------------------------------

// True when the process runs as the installed application: either the build itself was made as
// the packaged one (CMake option CORVANE_PACKAGED_BUILD), or the installer left the marker file
// `corvane_packaged` beside the executable. The marker lets one binary serve both ways, so a
// build from the checkout never scatters user data into the install prefix and vice versa.
bool is_frozen();

// Whether this binary was compiled as the packaged application (the CMake option alone).
bool built_as_packaged();

// Folder of the running executable with links resolved (or the one forced for tests).
std::filesystem::path executable_dir();

// Forces the run mode and/or the executable folder; nullopt restores the real value.
void set_run_mode_for_tests(std::optional<bool> frozen, std::optional<std::filesystem::path> exe_dir);

// Root of the source checkout this binary was built from (holds the `corvane_backtester` folder).
std::filesystem::path source_checkout_root();

// Folder holding the shipped files (front end, catalogue, content, strategy sources):
// `<exe_dir>/../share/corvane_backtester/corvane_backtester` when installed there, else the
// `corvane_backtester` folder of the source checkout.
std::filesystem::path package_resource_dir();

// ---- Default folder and user data root -------------------------------------------------------

enum class Platform { macos, other };

// The platform whose folder rule applies to this build (a Linux build follows "other").
Platform current_platform();

// Home folder: $HOME when set, else the account's home from the password database.
std::filesystem::path home_dir();

// Folder that holds the per-user application folder: "Library/Application Support" of the home on
// macOS; elsewhere $LOCALAPPDATA, or "AppData/Local" of the home when it is unset or empty.
std::filesystem::path app_base_dir_for(Platform platform, const std::optional<std::string>& local_app_data,
                                       const std::filesystem::path& home);

// The per-user application folder with no override applied: app_base_dir_for(...)/APP_DIR_NAME.
std::filesystem::path default_app_dir_for(Platform platform, const std::optional<std::string>& local_app_data,
                                          const std::filesystem::path& home);

// The two above for this process (platform, environment and home of this moment).
std::filesystem::path app_base_dir();
std::filesystem::path default_app_dir();

// The path written in the override pointer, stripped; nullopt when the file is missing or blank.
std::optional<std::filesystem::path> get_user_data_root_override();

// nullopt deletes the pointer (a missing one is no error). A path is stored made absolute, so
// that a later start from another working folder still finds the same folder.
void set_user_data_root_override(const std::optional<std::filesystem::path>& root);

// The override when present, else the default folder; read afresh on every call; creates nothing.
std::filesystem::path user_data_root();

// `webview` in the default folder, whatever the override says; creates nothing.
std::filesystem::path webview_storage_root();

// Installed run: the executable's folder; run from the checkout: nullopt.
std::optional<std::filesystem::path> legacy_exe_adjacent_root();

// ---- Other per-user places -------------------------------------------------------------------

// `logs` under the user data root when installed, `logs` in the source checkout otherwise.
std::filesystem::path log_root();
// `onboarding.json` in the user data root when installed, in the source checkout otherwise.
std::filesystem::path onboarding_marker_path();
// `crash_reporting.json` in the user data root in both run modes.
std::filesystem::path crash_reporting_settings_path();

// ---- Storage roots ---------------------------------------------------------------------------

enum class StorageRoot {
    data,
    news,
    learned_symbols,
    results,
    user_strategies,
    sessions,
    strategies,
    journal,
    ai,
    learning,
    progression,
    campaign,
    rewards,
    ascension,
    update_cache,
};

struct StorageRootRule {
    StorageRoot root;
    std::string_view env_var;
    std::string_view packaged_dir;     // under the user data root
    std::string_view development_dir;  // in the source checkout
};

const StorageRootRule& storage_root_rule(StorageRoot root);

// Explicit path, else the environment variable when set and not empty, else the packaged folder
// under the user data root of this moment, else the development folder. Creates nothing.
std::filesystem::path resolve_storage_root(StorageRoot root,
                                           const std::optional<std::filesystem::path>& explicit_root = std::nullopt);

using OptionalPath = std::optional<std::filesystem::path>;

std::filesystem::path resolve_data_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_news_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_learned_symbols_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_results_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_user_strategies_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_sessions_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_strategies_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_journal_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_ai_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_learning_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_progression_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_campaign_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_rewards_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_ascension_root(const OptionalPath& explicit_root = std::nullopt);
std::filesystem::path resolve_update_cache_dir(const OptionalPath& explicit_root = std::nullopt);

// ---- Migrations ------------------------------------------------------------------------------

// Installed run only: renames "PellamBacktester" in the base folder to "CorvaneBacktester" when
// nothing of the new name exists there. Never merges or overwrites. True when it moved.
// File-system errors propagate.
bool migrate_legacy_app_dir_name_if_needed();

// Installed run only: moves each of USER_DATA_SUBDIRS found beside the executable into the user
// data root when nothing of that name is there yet. Answers the names moved, in list order.
// File-system errors propagate.
std::vector<std::string> migrate_legacy_data_if_needed();

// Moves a file or folder: a rename within one volume; across volumes the tree is copied into a
// hidden sibling of the target, renamed into place, and only then the source removed, so a failed
// copy never leaves a half target that would block a later attempt.
void move_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvane::paths
