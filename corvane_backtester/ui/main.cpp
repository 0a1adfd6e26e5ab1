// Entry point. A process started as a worker of our own process pool runs its task and never
// reaches the shell.
#include <iostream>
#include <string>
#include <vector>

#include "corvane_backtester/ui/app.hpp"

namespace {

int run_worker(const std::vector<std::string>& args) {
  const std::string task = args.size() > 1 ? args[1] : std::string();
  std::cerr << "tarea de proceso auxiliar desconocida: " << task << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "--worker") return run_worker(args);
  return corvane::ui::main(corvane::ui::parse_shell_options(args));
}
