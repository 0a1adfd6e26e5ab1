// The child the worker-process tests start: the role named by its first argument.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/lab_sandbox.hpp"
#include "corvane_backtester/workers/lifeline.hpp"
#include "corvane_backtester/workers/line_channel.hpp"

namespace {

using namespace corvane::workers;

[[noreturn]] void hold_forever() {
    for (;;) ::pause();
}

void say(const std::string& line) { send_all(STDOUT_FILENO, line + "\n"); }

// Starts this program again as `role`, with a channel, and waits for its first line.
ChildProcess start_self(const std::string& role, std::string& first_line) {
    const ChannelEnds ends = make_channel();
    SpawnOptions options;
    options.executable = std::filesystem::read_symlink("/proc/self/exe");
    options.args = {role};
    options.channel = ends.child_end;
    ChildProcess child = ChildProcess::spawn(options);
    ::close(ends.child_end);
    child.hold_channel(ends.parent_end);
    LineReader reader(child.channel(), 1024);
    if (reader.next(first_line) != LineRead::line) std::exit(4);
    return child;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    // Tied first, as a worker is.
    const bool tied = tie_to_parent();
    if (role == "tied") {
        // Answers "tied" or "untied", then echoes every line until its input ends.
        say(tied ? "tied" : "untied");
        LineReader reader(STDIN_FILENO, 16 << 20, true);
        std::string line;
        while (reader.next(line) == LineRead::line) say("eco " + line);
        return 0;
    }
    if (role == "variable") {
        const char* left = std::getenv(WORKER_PARENT_VARIABLE);
        say(left == nullptr ? "sin variable" : left);
        return 0;
    }
    if (role == "fds") {
        // Its open descriptors, one line each, then waits for its input to end.
        std::string text;
        for (int fd = 0; fd < 1024; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0) text += (text.empty() ? "" : " ") + std::to_string(fd);
        }
        say(text);
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        return 0;
    }
    if (role == "exit") return argc > 2 ? std::atoi(argv[2]) : 0;
    if (role == "abort") ::abort();
    if (role == "stubborn") {
        // Ignores TERM, as does a child of its own in its group; tells that child's pid.
        ::signal(SIGTERM, SIG_IGN);
        const pid_t kept = ::fork();
        if (kept == 0) hold_forever();
        say(std::to_string(kept));
        hold_forever();
    }
    if (role == "spawns") {
        // Starts a tied child of its own and tells its pid.
        std::string first;
        ChildProcess child = start_self("tied", first);
        if (first != "tied") return 5;
        say(std::to_string(child.pid()));
        hold_forever();
    }
    if (role == "forks") {
        // Forks a child of its own and tells its pid.
        ChildProcess child;
        if (ChildProcess::fork(child)) hold_forever();
        say(std::to_string(child.pid()));
        hold_forever();
    }
    if (role == "confined-parent") {
        // Forks a child that holds a lifeline, then confines itself (Landlock's signal scope
        // among the layers) and tells the child's pid.
        const Lifeline lifeline = make_lifeline();
        ChildProcess child;
        if (ChildProcess::fork(child)) {
            ::close(lifeline.parent_end);
            watch_lifeline(lifeline.child_end);
            hold_forever();
        }
        ::close(lifeline.child_end);
        LabSandboxReport report;
        apply_lab_sandbox(LabSandboxPaths{}, LabSandboxLimits{}, report);
        for (const std::string& layer : missing_lab_layers(report))
            std::fprintf(stderr, "sin capa: %s\n", layer.c_str());
        say(std::to_string(child.pid()));
        hold_forever();
    }
    std::fprintf(stderr, "papel desconocido: %s\n", role.c_str());
    return 2;
}
