#pragma once

// Internal to the window component: one GTK initialisation for the whole process.

namespace corvane::ui::shell::detail {

// Initialises GTK on first success; false while no display can be opened (a later call tries
// again, so a display that appears later is still used).
bool ensure_gtk_initialised();

}  // namespace corvane::ui::shell::detail
