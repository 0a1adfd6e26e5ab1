#pragma once

// The desktop window: a GTK window hosting the web view that shows the front end, with the
// script bridge, a persistent web-view profile and the closing event.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane_backtester/ui/shell/js_api.hpp"

namespace corvane::ui::shell {

struct WindowOptions {
    std::string title;
    std::string url;
    int width = 1280;
    int height = 800;
    int min_width = 960;
    int min_height = 600;
    bool fullscreen = true;
    // Cookies, local storage and caches of the page live here across runs.
    std::filesystem::path profile_dir;
    std::optional<std::filesystem::path> icon;
};

class NativeWindow {
public:
    // On the main thread, which then runs the loop. `on_closing` runs on the GUI thread when the
    // window is about to close, whatever closed it; it cannot cancel closing. Throws
    // std::runtime_error when no display is available.
    NativeWindow(WindowOptions options, JsApi& api, std::function<void()> on_closing);
    ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    // Shows the window and runs the GTK loop until the window has closed.
    void run();

    // From any thread: closes the window as its close box does.
    void close();

    // The window's save dialog, system browser and close; the update hooks stay unset.
    JsApiHooks platform_hooks();

    // From any thread: runs script in the page's main world.
    void evaluate_script(const std::string& js);

    // From any thread: writes what the web view shows as a PNG; `done` runs on the GUI thread
    // with whether the file was written.
    void save_snapshot_png(const std::filesystem::path& target, std::function<void(bool)> done);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace corvane::ui::shell
