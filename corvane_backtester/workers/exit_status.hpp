#pragma once

// How a child process ended, as its wait status tells it.

#include <string>

namespace corvane::workers {

struct ExitStatus {
    int raw = 0;  // the wait status

    bool exited() const;
    int code() const;  // the exit code when it exited, else -1
    bool signaled() const;
    int signal() const;  // the signal that ended it, else 0
    // The exit code, or minus the signal that ended it.
    int code_or_signal() const;
    // "salió con código N", "lo terminó la señal N".
    std::string text() const;
};

}  // namespace corvane::workers
