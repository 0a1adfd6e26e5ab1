/*
 * Decodes a raw wait status with the wait macros, checking which kind of end it records before
 * reading a code or signal from it.
 */
#include "corvane_backtester/workers/exit_status.hpp"

#include <sys/wait.h>

namespace corvane::workers {

bool ExitStatus::exited() const { return WIFEXITED(raw); }

int ExitStatus::code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }

int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

// Exit code 3 gives 3 and signal 9 gives -9; a status of neither kind gives -1.
int ExitStatus::code_or_signal() const {
    if (exited()) return code();
    if (signaled()) return -signal();
    return -1;
}

std::string ExitStatus::text() const {
    if (exited()) return "salió con código " + std::to_string(code());
    if (signaled()) return "lo terminó la señal " + std::to_string(signal());
    return "terminó de forma desconocida";
}

}  // namespace corvane::workers
