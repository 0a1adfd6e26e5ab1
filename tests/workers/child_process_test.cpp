// The child-process type against real children: the test program's own helper, started,
// forked and ended as the workers are.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "process.hpp"

namespace {

using namespace corvane::workers;
using namespace std::chrono_literals;

// A started helper with its channel and a reader over it.
struct Helper {
    ChildProcess process;
    std::unique_ptr<LineReader> reader;

    std::string line(std::chrono::seconds within = 20s) {
        std::string text;
        const LineRead got = reader->next(text, std::chrono::steady_clock::now() + within);
        EXPECT_EQ(got, LineRead::line);
        return text;
    }
};

Helper start_helper(std::vector<std::string> args, int fd_on_3 = -1) {
    const ChannelEnds ends = make_channel();
    SpawnOptions options;
    options.executable = WORKERS_TEST_CHILD;
    options.args = std::move(args);
    options.channel = ends.child_end;
    options.fd_on_3 = fd_on_3;
    Helper helper{ChildProcess::spawn(options), nullptr};
    ::close(ends.child_end);
    helper.process.hold_channel(ends.parent_end);
    helper.reader = std::make_unique<LineReader>(ends.parent_end, 16 << 20);
    return helper;
}

// The fields of /proc/PID/stat after the name: state, parent, group, session.
struct ProcStat {
    char state = '?';
    long parent = 0;
    long group = 0;
    long session = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
    const std::string text = corvane::testing::read_proc_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    ProcStat s;
    rest >> s.state >> s.parent >> s.group >> s.session;
    return s;
}

// Gone, or a zombie nobody of ours waits for: nothing of it runs any more.
bool gone_within(pid_t pid, std::chrono::seconds ceiling) {
    const auto deadline = std::chrono::steady_clock::now() + ceiling;
    for (;;) {
        const std::optional<ProcStat> s = proc_stat(pid);
        if (!s || s->state == 'Z' || s->state == 'X') return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(ChildProcess, SpawnedChildHasAGroupOfItsOwnAndOnlyTheDescriptorsItWasGiven) {
    // Neither close-on-exec nor given: not the child's.
    const int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    int given[2];
    ASSERT_EQ(::pipe2(given, O_CLOEXEC), 0);
    Helper helper = start_helper({"fds"}, given[0]);
    EXPECT_EQ(helper.line(), "0 1 2 3");
    const std::optional<ProcStat> s = proc_stat(helper.process.pid());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->parent, ::getpid());
    EXPECT_EQ(s->group, helper.process.pid());
    EXPECT_EQ(s->session, helper.process.pid());
    // Its input ends with the channel, and it leaves by itself.
    helper.process.close_channel();
    ASSERT_TRUE(helper.process.wait_until(std::chrono::steady_clock::now() + 20s));
    EXPECT_TRUE(helper.process.status().exited());
    EXPECT_EQ(helper.process.status().code(), 0);
    ::close(stray);
    ::close(given[0]);
    ::close(given[1]);
}

TEST(ChildProcess, SpawnedChildOutlivesTheThreadThatAskedForIt) {
    std::optional<Helper> helper;
    std::thread asker([&] {
        helper.emplace(start_helper({"tied"}));
        // Tied by now: a parent-death signal bound to this thread would come as it ends.
        EXPECT_EQ(helper->line(), "tied");
    });
    asker.join();
    ASSERT_TRUE(send_all(helper->process.channel(), "hola\n"));
    EXPECT_EQ(helper->line(), "eco hola");
    EXPECT_FALSE(helper->process.poll_exit());

    // The variable that told it its parent is gone before its code runs.
    Helper told = start_helper({"variable"});
    EXPECT_EQ(told.line(), "sin variable");
}

TEST(ChildProcess, ChildrenDieWithTheProcessThatStartedThem) {
    // A child that program spawned, and one it forked: neither is in its group, so only the
    // parent-death signal ends them when it is killed.
    for (const std::string role : {"spawns", "forks"}) {
        SCOPED_TRACE(role);
        Helper middle = start_helper({role});
        const pid_t grandchild = std::stoi(middle.line());
        const std::optional<ProcStat> s = proc_stat(grandchild);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->parent, middle.process.pid());
        EXPECT_EQ(s->group, grandchild);
        middle.process.kill();
        EXPECT_TRUE(middle.process.status().signaled());
        EXPECT_TRUE(gone_within(grandchild, 20s)) << grandchild;
    }
}

TEST(ChildProcess, AChildWithALifelineDiesWithAParentThatConfinedItself) {
    // A parent whose Landlock domain scopes signals cannot deliver its child's parent-death
    // signal: the lifeline ends the child all the same.
    Helper parent = start_helper({"confined-parent"});
    const pid_t child = std::stoi(parent.line());
    ASSERT_EQ(proc_stat(child)->parent, parent.process.pid());
    parent.process.kill();
    EXPECT_TRUE(gone_within(child, 20s)) << child;
    if (proc_stat(child)) ::kill(child, SIGKILL);
}

TEST(ChildProcess, StopEndsTheWholeGroupAfterTheGrace) {
    Helper helper = start_helper({"stubborn"});
    const pid_t kept = std::stoi(helper.line());
    const auto asked = std::chrono::steady_clock::now();
    helper.process.stop(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
    EXPECT_EQ(helper.process.status().signal(), SIGKILL);
    EXPECT_TRUE(gone_within(kept, 20s)) << kept;
}

TEST(ChildProcess, StatusTellsTheCodeOrTheSignal) {
    struct Case {
        std::vector<std::string> args;
        int code_or_signal;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"exit", "3"}, 3, "salió con código 3"},
        {{"abort"}, -SIGABRT, "lo terminó la señal " + std::to_string(SIGABRT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        Helper helper = start_helper(c.args);
        helper.process.wait();
        EXPECT_TRUE(helper.process.reaped());
        EXPECT_EQ(helper.process.status().code_or_signal(), c.code_or_signal);
        EXPECT_EQ(helper.process.status().text(), c.text);
    }
    // One that leaves on TERM is not killed.
    Helper polite = start_helper({"tied"});
    EXPECT_EQ(polite.line(), "tied");
    polite.process.stop(60s);
    EXPECT_EQ(polite.process.status().signal(), SIGTERM);
}

TEST(ChildProcess, WaitEndsAtTheDeadlineWhileTheChildRuns) {
    Helper helper = start_helper({"tied"});
    EXPECT_EQ(helper.line(), "tied");
    EXPECT_FALSE(helper.process.wait_until(std::chrono::steady_clock::now() + 50ms));
    EXPECT_FALSE(helper.process.poll_exit());
    EXPECT_FALSE(helper.process.reaped());
    helper.process.close_channel();
    ASSERT_TRUE(helper.process.wait_until(std::chrono::steady_clock::now() + 20s));
    EXPECT_EQ(helper.process.status().code(), 0);
}

TEST(ChildProcess, EndEveryChildKillsTheGroupsStillAlive) {
    std::vector<Helper> helpers;
    for (int i = 0; i < 2; ++i) {
        helpers.push_back(start_helper({"stubborn"}));
        helpers.back().line();
    }
    ChildProcess forked;
    if (ChildProcess::fork(forked)) {
        for (;;) ::pause();
    }
    end_every_child();
    for (Helper& h : helpers) {
        h.process.wait();
        EXPECT_EQ(h.process.status().signal(), SIGKILL);
    }
    forked.wait();
    EXPECT_EQ(forked.status().signal(), SIGKILL);
}

TEST(ChildProcess, ForkedChildIsInAGroupOfItsOwnAndReapedOnce) {
    ChildProcess child;
    if (ChildProcess::fork(child)) ::_exit(7);
    const pid_t pid = child.pid();
    ASSERT_TRUE(child.wait_until(std::chrono::steady_clock::now() + 20s));
    EXPECT_EQ(child.status().code(), 7);
    // Reaped: not a child of ours any more.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);

    ChildProcess held;
    if (ChildProcess::fork(held)) {
        for (;;) ::pause();
    }
    const std::optional<ProcStat> s = proc_stat(held.pid());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->group, held.pid());
    // Moved, it is still one child, ended once by its last owner.
    ChildProcess moved = std::move(held);
    EXPECT_FALSE(held.started());
    moved.kill();
    EXPECT_EQ(moved.status().signal(), SIGKILL);
}

}  // namespace
