/*
 * Starts GTK under a lock and remembers only success, so later calls return at once.
 */
#include "corvane_backtester/ui/shell/gtk_support.hpp"

#include <cstdlib>
#include <mutex>

#include <gtk/gtk.h>

namespace corvane::ui::shell::detail {

bool ensure_gtk_initialised() {
    static std::mutex mutex;
    static bool initialised = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (initialised) return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // With both variables unset or empty, the attempt ends here before GTK is touched.
    if ((!x11 || !*x11) && (!wayland || !*wayland)) return false;
    initialised = gtk_init_check(nullptr, nullptr) && gdk_display_get_default() != nullptr;
    return initialised;
}

}  // namespace corvane::ui::shell::detail
