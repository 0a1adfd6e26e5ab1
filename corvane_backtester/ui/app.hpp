#pragma once
// Start-up, the native window and shutdown of the desktop application.
#include <string>
#include <vector>

namespace corvane::ui {

class Application;

struct ShellOptions {
    bool headless = false;  // the server alone, also chosen when no display is available
};

ShellOptions parse_shell_options(const std::vector<std::string>& args);

// Blocks until the window is closed (or, headless, until SIGINT/SIGTERM); answers the exit code.
int main(const ShellOptions& options);

// The window's close handler: saves live sessions through the server's loop and never
// prevents closing.
void run_close_handler(Application& application);

}  // namespace corvane::ui
