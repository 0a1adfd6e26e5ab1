#pragma once

// The native error message box of the application.

#include <functional>
#include <string>

namespace corvane::ui::shell {

// Whether a GDK display can be used; initialises GTK on first success.
bool display_available();

// Modal error box with one OK button, kept above other windows; returns once dismissed.
// Safe from any thread: while the GTK loop runs on another thread the box is shown there and
// the caller waits. Throws std::runtime_error when no display is available.
void show_error_dialog(const std::string& title, const std::string& text);

// For tests: dismiss every box `ms` milliseconds after it appears (0 turns this off, a negative
// value falls back to the CORVANE_DIALOG_AUTOCLOSE_MS environment variable) and report each box
// to `on_shown`, called on the thread that shows it.
void set_dialog_auto_dismiss_for_tests(
    int ms, std::function<void(const std::string& title, const std::string& text)> on_shown = {});

}  // namespace corvane::ui::shell
