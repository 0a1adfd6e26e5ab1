#pragma once

// The four operations the page may ask of the desktop window. Platform effects (dialogs, the
// system browser, closing, the installer) come in through hooks so the rules stay testable
// without a window.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ui::shell {

struct JsApiHooks {
    // Native save dialog with the default name filled in; nullopt when cancelled. Unset means
    // there is no window.
    std::function<std::optional<std::filesystem::path>(const std::string& default_name)> choose_save_path;
    // Hands the URL to the system's browser or mail client; true when the system accepted it.
    std::function<bool(const std::string& url)> open_uri;
    // Closes the window as its close box does; false when there is no window.
    std::function<bool()> close_window;
    // The confirmed installer inside the update cache, or nullopt for a path that is refused.
    std::function<std::optional<std::filesystem::path>(const std::string& text)> resolve_installer_path;
    // Starts the installer detached; throws on failure with a message for the user.
    std::function<void(const std::filesystem::path&)> launch_installer;
};

// Calls arrive on the window's GUI thread; hooks are set before the window runs.
class JsApi {
public:
    explicit JsApi(JsApiHooks hooks = {});

    void set_hooks(JsApiHooks hooks);
    const JsApiHooks& hooks() const { return hooks_; }

    bool save_text_file(const std::string& content, const std::string& default_name);
    bool open_external_url(const std::string& url);
    bool close_app();
    // {"ok": bool, "error": text or null}
    common::ojson apply_update_and_restart(const std::string& installer_path);

    // Only web and mail addresses leave the application, with the scheme written in lowercase.
    static bool is_allowed_external_url(std::string_view url);

private:
    JsApiHooks hooks_;
};

}  // namespace corvane::ui::shell
