#include "corvane_backtester/workers/adoption.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/workers/detail/child_registry.hpp"

namespace corvane::workers {

namespace {

std::mutex g_adoption_mutex;
std::size_t g_outstanding = 0;
// Set when a request went unanswered or an answer untaken; cleared by a sweep that finds no
// worker left that nobody owns.
bool g_strays_possible = false;
std::atomic<bool> g_strays_possible_hint{false};
// The file name of the program whose fork servers fork the children adopted here.
std::string g_adopted_program;
// A thread sweeps while strays may still be running: nothing else may come to reap them.
bool g_watching = false;

void arrived_locked(std::size_t count) {
    g_outstanding -= std::min(count, g_outstanding);
    if (g_outstanding == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

enum class Stray { no, running, ended };

// A group leader named `program` (the kernel keeps 15 bytes of a name), and whether it ended: a
// fork server's worker (a session of its own) or its middle process (a group of its own).
Stray stray_of(pid_t pid, std::string_view program) {
    std::string text;
    try {
        text = common::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const common::CorvaneError&) {
        return Stray::no;
    }
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return Stray::no;
    const std::string_view name = std::string_view(text).substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    rest >> state >> parent >> group >> session;
    if (group != pid || name != program.substr(0, 15)) return Stray::no;
    return state == 'Z' ? Stray::ended : Stray::running;
}

// Called with the lock held, once a stray may exist.
void strays_possible_locked() {
    g_strays_possible = true;
    g_strays_possible_hint.store(true, std::memory_order_relaxed);
    if (std::exchange(g_watching, true)) return;
    logging::start_daemon_thread("corvane-strays", [] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            reap_stray_children();
            const std::lock_guard lock(g_adoption_mutex);
            if (!g_strays_possible) {
                g_watching = false;
                return;
            }
        }
    });
}

}  // namespace

bool expect_adopted_child(std::string_view program) {
    const std::lock_guard lock(g_adoption_mutex);
    g_adopted_program = program;
    if (g_outstanding == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    ++g_outstanding;
    return true;
}

void adopted_child_answered(pid_t pid) {
    // Owned before the count falls: a sweep that sees no fork outstanding sees it owned.
    if (pid > 0) detail::register_child(pid);
    const std::lock_guard lock(g_adoption_mutex);
    arrived_locked(1);
}

void adoptions_abandoned(std::size_t count) {
    if (count == 0) return;
    const std::lock_guard lock(g_adoption_mutex);
    strays_possible_locked();
    arrived_locked(count);
}

void adopted_child_unclaimed(pid_t pid) {
    if (pid <= 0) return;
    detail::forget_child(pid);
    const std::lock_guard lock(g_adoption_mutex);
    strays_possible_locked();
}

std::size_t reap_stray_children() {
    // Cheap when nothing went astray: every reap asks.
    if (!g_strays_possible_hint.load(std::memory_order_relaxed)) return 0;
    const std::lock_guard lock(g_adoption_mutex);
    const std::string_view program = g_adopted_program;
    // Reading every thread's children costs: only after a request or an answer went astray.
    if (g_outstanding != 0 || !g_strays_possible) return 0;
    bool running = false;
    const std::size_t reaped = detail::reap_unregistered([&](pid_t pid) {
        const Stray stray = stray_of(pid, program);
        running = running || stray == Stray::running;
        return stray == Stray::ended;
    });
    g_strays_possible = running;
    g_strays_possible_hint.store(running, std::memory_order_relaxed);
    return reaped;
}

}  // namespace corvane::workers
