#pragma once
// The one version string of the program: health, update check, crash and bug reports read it.
#include <string_view>

namespace corvane {
inline constexpr std::string_view kVersion = "2.8";
inline constexpr std::string_view kAppTitle = "Corvane Backtester";
}  // namespace corvane
