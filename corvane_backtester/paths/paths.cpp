/*
 * Decides where the program reads and writes its files, and moves data left in older places. Most
 * answers depend on the run mode: a packaged run uses the per-user data root, a development run
 * the source checkout. The data root is itself redirectable through a small pointer file kept in
 * the default application folder. Storage roots are resolved through one rule table, with an
 * explicit path first, then an environment variable, then the run mode's default. The migrations
 * act only in packaged runs and leave existing targets alone.
 */
#include "corvane_backtester/paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef CORVANE_SOURCE_ROOT
#error "CORVANE_SOURCE_ROOT must name the source checkout"
#endif
#ifndef CORVANE_PACKAGED_BUILD
// A build that does not define the flag counts as unpackaged, and is_frozen then relies on the
// marker file beside the executable.
#define CORVANE_PACKAGED_BUILD 0
#endif

namespace fs = std::filesystem;

namespace corvane::paths {

namespace {

// The two fields are independent: a test can force the mode, the executable folder, or both, and
// an empty field keeps the real detection.
struct RunModeOverride {
    std::optional<bool> frozen;
    std::optional<fs::path> exe_dir;
};

std::mutex& override_mutex() {
    static std::mutex m;
    return m;
}

RunModeOverride& run_mode_override() {
    static RunModeOverride value;
    return value;
}

// Returns a copy, so callers work without the lock. That matters because is_frozen also calls
// executable_dir, which comes back here, and the mutex is not recursive.
RunModeOverride current_override() {
    std::lock_guard lock(override_mutex());
    return run_mode_override();
}

// Keeps unset (nullopt) apart from set but empty (""), a difference home_dir relies on. The copy
// also protects callers from later changes to the environment.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

fs::path real_executable_dir() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    // canonical needs the target to exist, so it fails when the running binary has been deleted or
    // replaced on disk; the raw link text still names its folder. Where /proc is absent both calls
    // fail and the working directory stands in.
    if (ec) exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

// Python's str.strip() set: ASCII whitespace, the separators 0x1c-0x1f and Unicode spaces.
std::size_t whitespace_length_at(std::string_view s, std::size_t i) {
    // Answers the byte length of the whitespace character starting at i, or 0 when there is none.
    // The index must be inside the text, since s[i] is read unchecked.
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b >= 0x09 && b <= 0x0d) || (b >= 0x1c && b <= 0x20)) return 1;
    // Decodes an n-byte UTF-8 sequence: payload bits of the lead byte, then six bits from each
    // continuation byte. A sequence that is cut short or malformed gives 0, which matches no space
    // below.
    auto cp_at = [&](std::size_t n) -> char32_t {
        if (i + n > s.size()) return 0;
        char32_t cp = 0;
        if (n == 2) cp = b & 0x1f;
        if (n == 3) cp = b & 0x0f;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return 0;
            cp = (cp << 6) | (c & 0x3f);
        }
        return cp;
    };
    if ((b & 0xe0) == 0xc0) {
        // A no-break space is the bytes c2 a0: c2 leaves 2, and (2 << 6) | 0x20 is 0xa0, so the
        // answer is 2 bytes.
        const char32_t cp = cp_at(2);
        return (cp == 0x85 || cp == 0xa0) ? 2 : 0;
    }
    if ((b & 0xf0) == 0xe0) {
        // An ideographic space is e3 80 80: e3 leaves 3, two shifts by six bits make it 0x3000,
        // and the answer is 3 bytes.
        const char32_t cp = cp_at(3);
        const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x202f || cp == 0x205f || cp == 0x3000;
        return space ? 3 : 0;
    }
    return 0;
}

std::string strip_text(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = whitespace_length_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Walk back to the start of the last code point, then test it.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
        const std::size_t n = whitespace_length_at(s, start);
        // The character must end exactly at end. In the bytes 78 20 a0 the walk back skips the
        // stray a0 and lands on the space, but 1 + 1 is not 3, so the malformed tail is kept.
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

// Lives in the default folder, not under user_data_root, because the pointer is what decides that
// root; looking for it there would be circular.
fs::path pointer_file() { return default_app_dir() / OVERRIDE_POINTER_FILE_NAME; }

// The pointer must never be seen half-written: a reader would take a truncated path as the data
// root for the rest of the run.
void write_text_atomic(const fs::path& target, const std::string& content) {
    std::random_device rd;
    // Placed beside the target so the rename stays within one filesystem, where it replaces the
    // old file in a single step. The random number keeps concurrent writers off each other's
    // temporary file.
    const fs::path tmp =
        target.parent_path() / ("." + target.filename().string() + "." + std::to_string(rd()) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw fs::filesystem_error("no se pudo escribir el archivo", tmp,
                                       std::error_code(errno, std::generic_category()));
        }
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // Pushes the buffered bytes out now, so a write error such as a full disk shows in the
        // stream state before the rename, while the old pointer is still intact.
        out.flush();
        if (!out) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw fs::filesystem_error("no se pudo escribir el archivo", tmp,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw fs::filesystem_error("no se pudo escribir el archivo", target, ec);
    }
}

// Looks at the entry itself, so a dangling symlink counts as existing and a migration does not
// replace it.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Rows are found by their root value, not by position. Progression, campaign, rewards and
// ascension carry the same directory names, so they share one folder by default and differ only in
// their environment variable. Adding a row means raising the array size too.
constexpr std::array<StorageRootRule, 15> STORAGE_ROOT_RULES = {{
    {StorageRoot::data, "CORVANE_DATA_ROOT", "data", "data"},
    {StorageRoot::news, "CORVANE_NEWS_ROOT", "news_data", "news_data"},
    {StorageRoot::learned_symbols, "CORVANE_LEARNED_SYMBOLS_ROOT", "learned_symbols_data", "learned_symbols_data"},
    {StorageRoot::results, "CORVANE_RESULTS_ROOT", "results", "results"},
    {StorageRoot::user_strategies, "CORVANE_USER_STRATEGIES_ROOT", "strategies_user", "strategies_user"},
    {StorageRoot::sessions, "CORVANE_SESSIONS_ROOT", "sessions", "sessions"},
    {StorageRoot::strategies, "CORVANE_STRATEGIES_ROOT", "strategies_visual", "strategies_visual"},
    {StorageRoot::journal, "CORVANE_JOURNAL_ROOT", "journal", "journal_data"},
    {StorageRoot::ai, "CORVANE_AI_ROOT", "ai_data", "ai_data"},
    {StorageRoot::learning, "CORVANE_LEARNING_ROOT", "learning", "learning_data"},
    {StorageRoot::progression, "CORVANE_PROGRESSION_ROOT", "progression", "progression_data"},
    {StorageRoot::campaign, "CORVANE_CAMPAIGN_ROOT", "progression", "progression_data"},
    {StorageRoot::rewards, "CORVANE_REWARDS_ROOT", "progression", "progression_data"},
    {StorageRoot::ascension, "CORVANE_ASCENSION_ROOT", "progression", "progression_data"},
    {StorageRoot::update_cache, "CORVANE_UPDATE_CACHE_ROOT", "updates", "update_cache"},
}};

}  // namespace

// ---- Run mode -------------------------------------------------------------------------------

bool built_as_packaged() { return CORVANE_PACKAGED_BUILD != 0; }

fs::path executable_dir() {
    const RunModeOverride forced = current_override();
    if (forced.exe_dir) return *forced.exe_dir;
    return real_executable_dir();
}

// Replaces both overrides at once; passing two empty optionals restores normal detection.
void set_run_mode_for_tests(std::optional<bool> frozen, std::optional<fs::path> exe_dir) {
    std::lock_guard lock(override_mutex());
    run_mode_override() = RunModeOverride{frozen, std::move(exe_dir)};
}

// The forced value wins, then the build flag, and only then the disk is asked for the marker. A
// missing or unreadable marker means a development run.
bool is_frozen() {
    const RunModeOverride forced = current_override();
    if (forced.frozen) return *forced.frozen;
    if (built_as_packaged()) return true;
    std::error_code ec;
    return fs::is_regular_file(executable_dir() / PACKAGED_MARKER_FILE_NAME, ec);
}

fs::path source_checkout_root() { return fs::path(CORVANE_SOURCE_ROOT); }

fs::path package_resource_dir() {
    // For an executable in /opt/x/bin this is /opt/x/share/corvane_backtester/corvane_backtester;
    // normalising removes the "bin/.." pair textually. When that folder is absent the resources
    // come from the checkout.
    const fs::path installed =
        (executable_dir() / ".." / "share" / "corvane_backtester" / "corvane_backtester").lexically_normal();
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed;
    return source_checkout_root() / "corvane_backtester";
}

// ---- Default folder and user data root -------------------------------------------------------

Platform current_platform() {
#if defined(__APPLE__)
    return Platform::macos;
#else
    return Platform::other;
#endif
}

fs::path home_dir() {
    // An empty HOME means the root folder and does not fall through to the password database,
    // which is consulted only when the variable is unset.
    if (auto home = env_value("HOME")) {
        return home->empty() ? fs::path("/") : fs::path(*home);
    }
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        // getpwuid returns storage that later calls may overwrite, so the folder is copied into a
        // path straight away.
        return fs::path(pw->pw_dir);
    }
    return fs::path("/");
}

// Pure function of its arguments, so each platform's layout can be computed on any machine. macOS
// ignores local_app_data; elsewhere an empty value counts as unset, and home /home/u then gives
// /home/u/AppData/Local.
fs::path app_base_dir_for(Platform platform, const std::optional<std::string>& local_app_data, const fs::path& home) {
    if (platform == Platform::macos) return home / "Library" / "Application Support";
    if (local_app_data && !local_app_data->empty()) return fs::path(*local_app_data);
    return home / "AppData" / "Local";
}

fs::path default_app_dir_for(Platform platform, const std::optional<std::string>& local_app_data,
                             const fs::path& home) {
    return app_base_dir_for(platform, local_app_data, home) / APP_DIR_NAME;
}

fs::path app_base_dir() { return app_base_dir_for(current_platform(), env_value("LOCALAPPDATA"), home_dir()); }

fs::path default_app_dir() { return app_base_dir() / APP_DIR_NAME; }

// Reads the file on each call, so a changed pointer takes effect at the next lookup. A pointer
// that cannot be opened, is empty or holds only whitespace means no override.
std::optional<fs::path> get_user_data_root_override() {
    std::ifstream in(pointer_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    const std::string stripped = strip_text(text.str());
    if (stripped.empty()) return std::nullopt;
    return fs::path(stripped);
}

// Only records the choice, or removes the record when no root is given; it neither creates the
// chosen folder nor moves data into it.
void set_user_data_root_override(const std::optional<fs::path>& root) {
    const fs::path pointer = pointer_file();
    if (!root) {
        fs::remove(pointer);  // false for a missing file; real errors throw
        return;
    }
    fs::create_directories(pointer.parent_path());
    // Stored absolute so the choice does not depend on the working directory of a later run:
    // "../x/./data" chosen from /home/u is written as /home/x/data.
    write_text_atomic(pointer, fs::absolute(*root).lexically_normal().string());
}

fs::path user_data_root() {
    if (auto chosen = get_user_data_root_override()) return *chosen;
    return default_app_dir();
}

fs::path webview_storage_root() { return default_app_dir() / WEBVIEW_DIR_NAME; }

// The executable's own folder, where packaged runs may still have old data. In development there
// is none, which is what makes migrate_legacy_data_if_needed do nothing there.
std::optional<fs::path> legacy_exe_adjacent_root() {
    if (!is_frozen()) return std::nullopt;
    const fs::path dir = executable_dir();
    std::error_code ec;
    // Resolves symlinks but tolerates trailing parts that do not exist; on any other error the
    // unresolved folder is used.
    fs::path resolved = fs::weakly_canonical(dir, ec);
    return ec ? dir : resolved;
}

// ---- Other per-user places -------------------------------------------------------------------

fs::path log_root() { return (is_frozen() ? user_data_root() : source_checkout_root()) / LOGS_DIR_NAME; }

fs::path onboarding_marker_path() {
    return (is_frozen() ? user_data_root() : source_checkout_root()) / ONBOARDING_FILE_NAME;
}

// Follows the user data root in both run modes, unlike the log folder and the onboarding marker,
// which stay in the checkout during development.
fs::path crash_reporting_settings_path() { return user_data_root() / CRASH_REPORTING_FILE_NAME; }

// ---- Storage roots ---------------------------------------------------------------------------

const StorageRootRule& storage_root_rule(StorageRoot root) {
    for (const auto& rule : STORAGE_ROOT_RULES) {
        if (rule.root == root) return rule;
    }
    throw std::invalid_argument("raíz de almacenamiento desconocida");
}

// An explicit path wins even over the environment and is returned as given. With
// CORVANE_DATA_ROOT=/mnt/d and no explicit path the data root is /mnt/d; an empty variable falls
// through to the default. Nothing is created on disk here.
fs::path resolve_storage_root(StorageRoot root, const std::optional<fs::path>& explicit_root) {
    if (explicit_root) return *explicit_root;
    const StorageRootRule& rule = storage_root_rule(root);
    // getenv needs a null-terminated name, so a temporary string is built; it lives until
    // env_value has returned.
    if (auto env = env_value(std::string(rule.env_var).c_str()); env && !env->empty()) {
        return fs::path(*env);
    }
    if (is_frozen()) return user_data_root() / rule.packaged_dir;
    return source_checkout_root() / rule.development_dir;
}

// The wrappers below fix one storage root each and leave the whole precedence to
// resolve_storage_root.
fs::path resolve_data_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::data, r); }
fs::path resolve_news_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::news, r); }
fs::path resolve_learned_symbols_root(const OptionalPath& r) {
    return resolve_storage_root(StorageRoot::learned_symbols, r);
}
fs::path resolve_results_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::results, r); }
fs::path resolve_user_strategies_root(const OptionalPath& r) {
    return resolve_storage_root(StorageRoot::user_strategies, r);
}
fs::path resolve_sessions_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::sessions, r); }
fs::path resolve_strategies_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::strategies, r); }
fs::path resolve_journal_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::journal, r); }
fs::path resolve_ai_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::ai, r); }
fs::path resolve_learning_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::learning, r); }
fs::path resolve_progression_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::progression, r); }
fs::path resolve_campaign_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::campaign, r); }
fs::path resolve_rewards_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::rewards, r); }
fs::path resolve_ascension_root(const OptionalPath& r) { return resolve_storage_root(StorageRoot::ascension, r); }
fs::path resolve_update_cache_dir(const OptionalPath& r) { return resolve_storage_root(StorageRoot::update_cache, r); }

// ---- Migrations ------------------------------------------------------------------------------

void move_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    // Only a cross-device failure is worth a copy; other errors, such as missing permissions, are
    // reported with the source still in place.
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("no se pudo mover", from, to, ec);

    std::random_device rd;
    const fs::path staged = to.parent_path() / ("." + to.filename().string() + "." + std::to_string(rd()) + ".partial");
    try {
        // copy_symlinks recreates links as links; without it the copy would follow them and
        // duplicate what they point to.
        fs::copy(from, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::rename(staged, to);
    } catch (...) {
        std::error_code ignored;
        // Clears the partial copy before passing the error on. The source has not been touched
        // yet, so the move can be tried again.
        fs::remove_all(staged, ignored);
        throw;
    }
    // Reached only once the target is complete. If deleting fails the error propagates and both
    // trees may exist, but no data is lost.
    fs::remove_all(from);
}

// Belongs before anything that creates the new application folder, including
// migrate_legacy_data_if_needed, whose default root is that folder: once the target exists this
// returns false and the old folder stays where it is.
bool migrate_legacy_app_dir_name_if_needed() {
    if (!is_frozen()) return false;
    const fs::path base = app_base_dir();
    const fs::path legacy = base / LEGACY_APP_DIR_NAME;
    const fs::path target = base / APP_DIR_NAME;
    std::error_code ec;
    if (!fs::is_directory(legacy, ec) || exists_no_follow(target)) return false;
    fs::create_directories(base);
    move_tree(legacy, target);
    return true;
}

std::vector<std::string> migrate_legacy_data_if_needed() {
    std::vector<std::string> moved;
    const std::optional<fs::path> exe_root = legacy_exe_adjacent_root();
    if (!exe_root) return moved;
    const fs::path root = user_data_root();
    // Each subfolder moves on its own, so after an error a later call carries on with the rest:
    // those already moved no longer exist at the source.
    for (std::string_view name : USER_DATA_SUBDIRS) {
        const fs::path source = *exe_root / name;
        const fs::path target = root / name;
        std::error_code ec;
        // An existing target is never merged or overwritten. This also covers a data root that is
        // the executable's own folder, where source and target are the same path.
        if (!fs::is_directory(source, ec) || exists_no_follow(target)) continue;
        fs::create_directories(root);
        move_tree(source, target);
        moved.emplace_back(name);
    }
    return moved;
}

}  // namespace corvane::paths
