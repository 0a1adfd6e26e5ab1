#include "corvane_backtester/engine/worker_process.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "corvane_backtester/workers/descriptor_passing.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/orphan_fork.hpp"
#include "corvane_backtester/workers/worker_channel.hpp"

namespace corvane::engine {

namespace {

// Only a process with one thread can fork a copy that works: the threads a fork leaves behind
// may hold locks the copy needs.
bool single_threaded() {
    std::error_code ec;
    std::size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++threads;
    }
    return !ec && threads == 1;
}

// One request: the new worker's channel end and, when sent, its stderr (a request that came
// without a descriptor has no channel and forks nothing).
workers::DescriptorsReceived receive_request(int fd, bool wait, workers::OrphanEnds& request) {
    std::vector<int> fds;
    const workers::DescriptorsReceived got = workers::receive_descriptors(fd, wait, 2, fds);
    request = {};
    if (!fds.empty()) request.channel = fds[0];
    if (fds.size() > 1) request.stderr_end = fds[1];
    return got;
}

void close_request(const workers::OrphanEnds& request) {
    if (request.channel >= 0) ::close(request.channel);
    if (request.stderr_end >= 0) ::close(request.stderr_end);
}

}  // namespace

int serve_worker_fork_server(const WorkerForkHooks& hooks, const StrategyClassLoader& load_class) {
    workers::WorkerChannel channel;
    if (!workers::take_worker_channel("servidor de procesos de trabajo", 3, channel)) return 2;
    if (hooks.prepare) {
        try {
            hooks.prepare();
        } catch (...) {
            // Each worker meets the same failure at its first job, as a started one would.
        }
    }
    const bool can_fork = single_threaded();
    if (!can_fork) std::fprintf(stderr, "servidor de procesos de trabajo: el proceso tiene más de un hilo\n");
    // The workers are adopted by, and tied to, the process that asks for them.
    const pid_t asker = ::getppid();
    const workers::ForkAround around{hooks.before_fork, hooks.after_fork_in_parent, hooks.after_fork_in_child};
    std::vector<workers::OrphanEnds> requests;
    for (bool open = true; open;) {
        requests.clear();
        workers::OrphanEnds request;
        if (receive_request(channel.in, true, request) != workers::DescriptorsReceived::message) return 0;
        requests.push_back(request);
        // The requests already waiting (a batch asks for all its workers at once) are forked together.
        for (;;) {
            const workers::DescriptorsReceived more = receive_request(channel.in, false, request);
            if (more == workers::DescriptorsReceived::message) {
                requests.push_back(request);
                continue;
            }
            open = more == workers::DescriptorsReceived::none_waiting;
            break;
        }
        const std::vector<pid_t> pids =
            can_fork ? workers::fork_orphans(requests, asker, around, [&] { return serve_batch_worker(load_class); })
                     : std::vector<pid_t>(requests.size(), -1);
        std::string answers;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            close_request(requests[i]);
            answers += std::to_string(pids[i]);
            answers += '\n';
        }
        if (!workers::send_all(channel.out, answers)) return 1;
    }
    return 0;
}

}  // namespace corvane::engine
