#pragma once

// Whether the maker's web service publishes a newer version. Purely informative: every problem
// (no connection, a time-out, an answer that is not the expected JSON) reads as no update.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::update_check {

inline constexpr long DEFAULT_TIMEOUT_SECONDS = 10;
inline constexpr std::string_view LATEST_PATH = "/api/updates/latest";

struct UpdateCheckResult {
    bool has_update = false;
    std::optional<std::string> latest_version;
    std::optional<std::string> download_url;
    std::optional<std::string> sha256;  // hex digest of the installer at download_url
};

// "mac" on macOS, "windows" on every other platform.
std::string_view platform_name();

// The version becomes part of a file name: non-empty ASCII letters, digits, dots and hyphens only.
bool is_acceptable_version(std::string_view version);

// -1, 0 or 1 as a is older than, equal to or newer than b. Parts split at dots, each read as a
// whole decimal number (anything else counts as 0); a list that is a prefix of the other is
// older, so 2.8.0 is newer than 2.8.
int compare_versions(std::string_view a, std::string_view b);

// GET {base}/api/updates/latest?platform=...; never throws. The HTTP status is not examined:
// the body decides.
UpdateCheckResult check_for_update(std::string_view current_version,
                                   const std::optional<std::string>& base_url = std::nullopt,
                                   long timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

}  // namespace corvane::update_check
