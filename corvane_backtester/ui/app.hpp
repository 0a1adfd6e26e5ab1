#pragma once
// Start-up, the native window and shutdown of the desktop application.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ui {

class Application;

struct ShellOptions {
    bool headless = false;  // the server alone, also chosen when no display is available
};

struct ShellCommandLine {
    ShellOptions options;
    std::optional<int> exit_code;  // the program ends here: 0 after the help, 2 for a refused argument
};

// The arguments after the program's name. --help (-h) prints the usage to `out`; an argument
// that is not an option of the shell is named on `err`, followed by the usage.
ShellCommandLine parse_shell_options(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Blocks until the window is closed (or, headless, until SIGINT/SIGTERM); answers the exit code.
int main(const ShellOptions& options);

// The window's close handler: saves live sessions through the server's loop and never
// prevents closing.
void run_close_handler(Application& application);

}  // namespace corvane::ui
