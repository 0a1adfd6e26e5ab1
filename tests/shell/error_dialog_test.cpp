// The error box on a virtual display, dismissed by the test knob.
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "corvane_backtester/ui/shell/error_dialog.hpp"

using namespace corvane::ui::shell;

namespace {

const std::string kTitle = "Corvane Backtester — error inesperado";
const std::string kText =
    "Corvane Backtester encontró un error inesperado.\n\nDetalle: fallo de prueba\n\nEl registro completo está "
    "en:\n/tmp/logs/corvane.log";

// One dismissed box as the test callback saw it. The thread id is that of the thread running the
// callback, which the tests compare with the thread expected to show the box.
struct Shown {
    std::string title;
    std::string text;
    std::thread::id thread;
};

class ErrorDialogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(display_available()); }
    void TearDown() override {
        // The callback handed over by observe() captures this fixture, so the knob is set back
        // before the fixture is destroyed.
        set_dialog_auto_dismiss_for_tests(0);
        ::unsetenv("CORVANE_DIALOG_AUTOCLOSE_MS");
    }
    void observe(int ms) {
        set_dialog_auto_dismiss_for_tests(ms, [this](const std::string& title, const std::string& text) {
            // The callback can run on the loop thread or on a worker, so the list is guarded here
            // and shown() copies it under the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            shown_.push_back({title, text, std::this_thread::get_id()});
        });
    }
    std::vector<Shown> shown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }

    std::mutex mutex_;
    std::vector<Shown> shown_;
};

// The GTK loop runs on this (main) thread; a worker reports a failure.
struct LoopRun {
    GMainLoop* loop = nullptr;
    std::thread worker;
    std::atomic<bool> returned{false};
    // Written by the worker and read by the test only after join(), so it needs no lock.
    std::exception_ptr error;
    bool timed_out = false;
};

TEST_F(ErrorDialogTest, WorkerThreadDialogIsShownOnTheLoopThreadAndReturns) {
    observe(300);
    LoopRun run;
    run.loop = g_main_loop_new(nullptr, FALSE);
    // Started from inside the loop, so the loop surely runs when the worker asks.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* state = static_cast<LoopRun*>(data);
            state->worker = std::thread([state] {
                try {
                    show_error_dialog(kTitle, kText);
                } catch (...) {
                    state->error = std::current_exception();
                }
                // Set only after show_error_dialog has come back. The quit is then posted as an
                // idle source, so it runs on the loop thread once the dialog is finished.
                state->returned = true;
                g_idle_add(
                    [](gpointer loop) -> gboolean {
                        g_main_loop_quit(static_cast<GMainLoop*>(loop));
                        return G_SOURCE_REMOVE;
                    },
                    state->loop);
            });
            return G_SOURCE_REMOVE;
        },
        &run);
    const guint watchdog = g_timeout_add_seconds(
        120,
        [](gpointer data) -> gboolean {
            auto* state = static_cast<LoopRun*>(data);
            state->timed_out = true;
            g_main_loop_quit(state->loop);
            return G_SOURCE_REMOVE;
        },
        &run);
    g_main_loop_run(run.loop);
    // A watchdog that fired has already removed itself by returning G_SOURCE_REMOVE, so its id is
    // valid here only when it did not fire.
    if (!run.timed_out) g_source_remove(watchdog);
    ASSERT_FALSE(run.timed_out) << "the dialog never returned";
    run.worker.join();
    g_main_loop_unref(run.loop);

    EXPECT_TRUE(run.returned);
    EXPECT_FALSE(run.error);
    const auto boxes = shown();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, kTitle);
    EXPECT_EQ(boxes[0].text, kText);
    // This thread ran the loop, so a matching id shows that the worker's request was carried over
    // to it.
    EXPECT_EQ(boxes[0].thread, std::this_thread::get_id()) << "GTK was touched from the worker";
}

TEST_F(ErrorDialogTest, WithoutARunningLoopTheCallingThreadShowsIt) {
    // Dismissed through the environment knob other components' tests use.
    observe(-1);
    ::setenv("CORVANE_DIALOG_AUTOCLOSE_MS", "200", 1);
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            show_error_dialog(kTitle, kText);
        } catch (...) {
            error = std::current_exception();
        }
    });
    // Taken before join(), because a joined std::thread reports the empty id.
    const auto worker_id = worker.get_id();
    worker.join();
    EXPECT_FALSE(error);
    const auto boxes = shown();
    ASSERT_EQ(boxes.size(), 1u);
    // The main thread is blocked in join() and runs no loop, so the box must come from the worker
    // itself.
    EXPECT_EQ(boxes[0].thread, worker_id);
}

}  // namespace
