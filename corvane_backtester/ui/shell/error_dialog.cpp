/*
 * Shows a modal GTK error box from whichever thread asks, choosing the route by who owns the
 * default main context. The owner, or a thread that can acquire the context, runs the dialog
 * directly. Otherwise the call is queued on the context as a Marshalled record and the caller
 * waits for its done flag. Both routes end in run_dialog, which also applies the automatic
 * dismissal and the callback kept in the shared knobs.
 */
#include "corvane_backtester/ui/shell/error_dialog.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <gtk/gtk.h>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/ui/shell/gtk_support.hpp"

namespace corvane::ui::shell {

namespace {

constexpr const char* kNoDisplay = "no hay una pantalla disponible para mostrar el diálogo de error";

// The mutex guards both fields, which one thread may set while another shows a box. A negative ms
// means not set.
struct TestKnobs {
    std::mutex mutex;
    int ms = -1;
    std::function<void(const std::string&, const std::string&)> on_shown;
};

TestKnobs& knobs() {
    static TestKnobs instance;
    return instance;
}

// A knob of 0 or more wins over the environment; a result of 0 means no timer.
int auto_dismiss_ms() {
    {
        std::lock_guard<std::mutex> lock(knobs().mutex);
        if (knobs().ms >= 0) return knobs().ms;
    }
    const char* env = std::getenv("CORVANE_DIALOG_AUTOCLOSE_MS");
    if (!env) return 0;
    const auto value = common::parse_py_int(env);
    // Text that does not parse and values outside 1 to 3,599,999 count as 0; the bound also keeps
    // the cast to int in range.
    return value && *value > 0 && *value < 3'600'000 ? static_cast<int>(*value) : 0;
}

// Lives on run_dialog's stack while the timer holds a pointer to it.
struct AutoDismiss {
    GtkWidget* dialog = nullptr;
    guint source = 0;
    bool fired = false;
};

// Returning G_SOURCE_REMOVE destroys the timer, so `fired` tells run_dialog that the source id is
// no longer valid.
gboolean dismiss_now(gpointer data) {
    auto* state = static_cast<AutoDismiss*>(data);
    state->fired = true;
    gtk_dialog_response(GTK_DIALOG(state->dialog), GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
}

// An application window to stay in front of, when one is showing.
GtkWindow* visible_toplevel() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) && gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
            !GTK_IS_DIALOG(window)) {
            found = window;
            break;
        }
    }
    // Frees only the list; the window returned is borrowed, not owned.
    g_list_free(windows);
    return found;
}

// Runs on the thread that owns the default main context.
void run_dialog(const std::string& title, const std::string& text) {
    if (!detail::ensure_gtk_initialised()) throw std::runtime_error(kNoDisplay);

    // The "%s" keeps percent signs in the text from being read as format directives. A null parent
    // is allowed.
    GtkWidget* dialog = gtk_message_dialog_new(visible_toplevel(), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                               "%s", text.c_str());
    // This extra reference keeps the object valid through gtk_widget_destroy until the unref at
    // the end.
    g_object_ref_sink(dialog);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

    AutoDismiss dismiss{dialog, 0, false};
    const int ms = auto_dismiss_ms();
    if (ms > 0) dismiss.source = g_timeout_add(static_cast<guint>(ms), dismiss_now, &dismiss);

    // Copied under the lock but called outside it, so the callback may itself change the knobs
    // without deadlocking.
    std::function<void(const std::string&, const std::string&)> on_shown;
    {
        std::lock_guard<std::mutex> lock(knobs().mutex);
        on_shown = knobs().on_shown;
    }
    if (on_shown) on_shown(title, text);

    gtk_dialog_run(GTK_DIALOG(dialog));
    // A timer still pending after the user's answer would later write to a stack object that is
    // gone.
    if (dismiss.source != 0 && !dismiss.fired) g_source_remove(dismiss.source);
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
}

// Title and text are set before the hand-over and only read afterwards; the mutex covers done and
// error.
struct Marshalled {
    std::string title;
    std::string text;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    std::exception_ptr error;
};

// An exception must not unwind through GLib's C frames, so it is stored here and rethrown by the
// waiting thread.
gboolean run_marshalled(gpointer data) {
    auto& call = **static_cast<std::shared_ptr<Marshalled>*>(data);
    std::exception_ptr error;
    try {
        run_dialog(call.title, call.text);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(call.mutex);
        call.error = error;
        call.done = true;
    }
    call.done_signal.notify_all();
    return G_SOURCE_REMOVE;
}

// Drops only the queue's share of the record; the waiting caller holds its own.
void free_marshalled(gpointer data) { delete static_cast<std::shared_ptr<Marshalled>*>(data); }

bool is_done(Marshalled& call) {
    std::lock_guard<std::mutex> lock(call.mutex);
    return call.done;
}

}  // namespace

bool display_available() { return detail::ensure_gtk_initialised(); }

void set_dialog_auto_dismiss_for_tests(int ms, std::function<void(const std::string&, const std::string&)> on_shown) {
    std::lock_guard<std::mutex> lock(knobs().mutex);
    knobs().ms = ms;
    knobs().on_shown = std::move(on_shown);
}

void show_error_dialog(const std::string& title, const std::string& text) {
    GMainContext* context = g_main_context_default();

    // Inside the GTK loop's own thread: a nested dialog loop is fine.
    if (g_main_context_is_owner(context)) {
        run_dialog(title, text);
        return;
    }
    // No loop runs anywhere: this thread may drive GTK for the dialog's lifetime.
    if (g_main_context_acquire(context)) {
        // Gives the context back even when run_dialog throws.
        struct Release {
            GMainContext* context;
            ~Release() { g_main_context_release(context); }
        } release{context};
        run_dialog(title, text);
        return;
    }

    // The GTK loop runs on another thread, which alone may touch the toolkit.
    auto call = std::make_shared<Marshalled>();
    call->title = title;
    call->text = text;
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_marshalled, new std::shared_ptr<Marshalled>(call),
                               free_marshalled);
    std::unique_lock<std::mutex> lock(call->mutex);
    while (!call->done) {
        // The 200 ms limit makes the waiter look up regularly, since a loop that has ended would
        // never signal.
        call->done_signal.wait_for(lock, std::chrono::milliseconds(200));
        if (call->done) break;
        // run_marshalled locks this same mutex, perhaps on this very thread during the iteration
        // below, so it must be free by then.
        lock.unlock();
        // The loop ended before it got to the call: dispatch the queued call here instead.
        if (g_main_context_acquire(context)) {
            while (!is_done(*call)) g_main_context_iteration(context, TRUE);
            g_main_context_release(context);
        }
        lock.lock();
    }
    // Errors such as a missing display thus reach the caller as if the box had run on its own
    // thread.
    if (call->error) std::rethrow_exception(call->error);
}

}  // namespace corvane::ui::shell
