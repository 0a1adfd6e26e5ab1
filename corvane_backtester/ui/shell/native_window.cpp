/*
 * Hosts a WebKitGTK view in a GTK window and connects its page to JsApi through a script bridge. A
 * page message travels from the WebKit signal to a job on the GUI loop, is checked against the
 * window's token and origin, dispatched, and answered by evaluating a script in the page.
 * Construction builds the widgets, and run() then loads the page and blocks until the window is
 * destroyed. The state sits in a shared Impl that queued jobs may keep alive after NativeWindow
 * has gone, and a flag set by the destructor tells them to leave the window alone.
 */
#include "corvane_backtester/ui/shell/native_window.hpp"

#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/shell/bridge.hpp"
#include "corvane_backtester/ui/shell/gtk_support.hpp"

namespace corvane::ui::shell {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> window_log() { return logging::get_logger("corvane_backtester.ui.shell"); }

// Takes ownership of the error: the message is copied before the error is freed, and a null error
// gives a generic text. The pointer arrives by value, so the caller's variable is not reset and
// must not be read afterwards.
std::string take_gerror(GError* error) {
    std::string message = error && error->message ? error->message : "error desconocido";
    g_clear_error(&error);
    return message;
}

// Queues work for the GUI loop; the shared pointer keeps the window state alive until it ran.
template <typename Fn>
void post_to_gui(const std::shared_ptr<NativeWindow::Impl>& impl, Fn fn) {
    // The GLib callback receives a single pointer, so the state and the function travel together
    // in one heap object.
    struct Job {
        std::shared_ptr<NativeWindow::Impl> impl;
        Fn fn;
    };
    // May be called from any thread, since GLib locks the main context when a source is added. The
    // default priority puts the job ahead of GTK's redraws, where an ordinary idle source would
    // wait behind them. The source runs once, and its destroy function deletes the job even if the
    // source is removed before it ran.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            job->fn(*job->impl);
            return G_SOURCE_REMOVE;
        },
        new Job{impl, std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
}

}  // namespace

// Must be owned by a shared_ptr, because on_script_message calls shared_from_this to queue its
// work. Signal handlers receive a raw pointer instead, so teardown has to disconnect them before
// this object goes away.
struct NativeWindow::Impl : std::enable_shared_from_this<NativeWindow::Impl> {
    Impl(WindowOptions opts, JsApi& js_api, std::function<void()> closing)
        : options(std::move(opts)), api(js_api), on_closing(std::move(closing)) {}
    // Also covers a build() that throws: ~NativeWindow does not run then, but releasing impl_ ends
    // here.
    ~Impl() { teardown(); }

    WindowOptions options;
    // Held by reference, so the JsApi must outlive the window whose messages are dispatched into
    // it.
    JsApi& api;
    std::function<void()> on_closing;
    // Stays empty when the URL has no web origin. handle_message then refuses each message, and
    // clicked links open outside.
    std::string app_origin;
    // Drawn anew for each window and given both to bridge_script and to parse_bridge_message, so
    // the two ends share it.
    std::string token = common::random_hex32();

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content_manager = nullptr;
    WebKitWebsiteDataManager* data_manager = nullptr;
    WebKitWebContext* web_context = nullptr;
    // Created by run(), so a window destroyed before that has no loop to quit.
    GMainLoop* loop = nullptr;

    // Set on the first close and not reset, so on_closing runs at most once although two paths
    // lead to it.
    bool closing = false;
    // Set once the owning NativeWindow is gone: queued work then does nothing.
    bool retired = false;

    void build();
    void teardown();
    void run_close_handler();
    void close_now();
    void open_outside(const std::string& uri);
    void handle_message(const std::string& message);
    void evaluate(const std::string& js);
    std::optional<fs::path> choose_save_path(const std::string& default_name);

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
};

// Creates the objects in the order they depend on each other: data manager, web context, content
// manager, view, window. Both explicit throws come before the first of them exists. Nothing is
// shown or loaded here; run() does that.
void NativeWindow::Impl::build() {
    if (!detail::ensure_gtk_initialised()) {
        throw std::runtime_error("no hay una pantalla disponible para abrir la ventana");
    }
    // With an error_code a folder that already exists is no error, and a real failure can be
    // reported with the folder's name.
    std::error_code ec;
    fs::create_directories(options.profile_dir, ec);
    if (ec) {
        throw std::runtime_error(fmt::format("no se pudo crear la carpeta del perfil de la vista web {}: {}",
                                             options.profile_dir.string(), ec.message()));
    }
    const fs::path data_dir = options.profile_dir / "data";
    const fs::path cache_dir = options.profile_dir / "cache";

    // A persistent (not ephemeral) profile: the page's preferences survive restarts.
    data_manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                   cache_dir.c_str(), nullptr);
    // The cookie manager belongs to the data manager, so it is not released separately.
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(data_manager);
    webkit_cookie_manager_set_persistent_storage(cookies, (data_dir / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
    web_context = webkit_web_context_new_with_website_data_manager(data_manager);

    content_manager = webkit_user_content_manager_new();
    if (auto origin = origin_of(options.url)) {
        app_origin = *origin;
        const std::string source = bridge_script(app_origin, token);
        // Injected at document start, so the bridge is there before the page's own scripts run,
        // and in the top frame alone, so embedded frames are not given the script that carries the
        // token.
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_manager, script);
        // The content manager holds its own reference to the script, so this one can be dropped.
        webkit_user_script_unref(script);
        const std::string signal = "script-message-received::" + std::string(kBridgeHandlerName);
        // Connected before the handler is registered, so no message can arrive while nobody
        // listens. The part after "::" limits the signal to this bridge's handler name.
        g_signal_connect(content_manager, signal.c_str(), G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(content_manager,
                                                                    std::string(kBridgeHandlerName).c_str());
    } else {
        window_log()->warn("la dirección {} no tiene un origen web: el puente de la página queda desactivado",
                           options.url);
    }

    // Both objects can be given to a view only at construction, hence g_object_new with
    // properties.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                        content_manager, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (options.icon) {
        GError* error = nullptr;
        // A missing or unreadable icon is logged and the window opens without it.
        if (!gtk_window_set_icon_from_file(GTK_WINDOW(window), options.icon->c_str(), &error)) {
            window_log()->warn("no se pudo cargar el icono de la app {}: {}", options.icon->string(),
                               take_gerror(error));
        }
    }
    // The container takes over the view's floating reference. From here the window owns the view,
    // which is why teardown destroys the window and merely clears the view pointer.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
}

// Runs from ~NativeWindow and again from ~Impl; each pointer is cleared as it is released, so the
// second pass finds nothing to do. If the user closed the window earlier, on_destroy has already
// cleared window and view, and only the WebKit objects and the loop are left.
void NativeWindow::Impl::teardown() {
    if (window) {
        // Disconnected first, so destroying the window here does not call on_destroy. This path
        // does not run the close handler either.
        g_signal_handlers_disconnect_by_data(window, this);
        if (view) g_signal_handlers_disconnect_by_data(view, this);
        gtk_widget_destroy(window);
        window = nullptr;
        view = nullptr;
    }
    if (content_manager) {
        g_signal_handlers_disconnect_by_data(content_manager, this);
        g_clear_object(&content_manager);
    }
    g_clear_object(&web_context);
    g_clear_object(&data_manager);
    if (loop) {
        g_main_loop_unref(loop);
        loop = nullptr;
    }
}

// The flag is set before the call, so a handler that leads back into closing is not run twice.
// Exceptions stop here because the callers are reached from GTK and GLib callbacks, and C++
// exceptions must not unwind through C frames.
void NativeWindow::Impl::run_close_handler() {
    if (closing) return;
    closing = true;
    if (!on_closing) return;
    try {
        on_closing();
    } catch (...) {
        logging::log_exception(*window_log(), spdlog::level::err, "fallo en el manejador de cierre de la ventana",
                               std::current_exception());
    }
}

void NativeWindow::Impl::close_now() {
    if (retired || !window) return;
    // gtk_widget_destroy does not emit delete-event, so the handler has to be called by hand on
    // this path.
    run_close_handler();
    // Tested again because the handler may have let the window be destroyed meanwhile. Destroying
    // it calls on_destroy, which ends the loop.
    if (window) gtk_widget_destroy(window);
}

// Reached through the close box. Returning FALSE lets GTK go on to destroy the window, which leads
// to on_destroy.
gboolean NativeWindow::Impl::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Impl*>(self)->run_close_handler();
    return FALSE;  // closing is never cancelled
}

// GTK is already destroying the widgets, so the pointers are only dropped. A null window is how
// the other methods recognise a closed one, and quitting the loop lets run() return.
void NativeWindow::Impl::on_destroy(GtkWidget*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->window = nullptr;
    impl->view = nullptr;
    if (impl->loop) g_main_loop_quit(impl->loop);
}

void NativeWindow::Impl::open_outside(const std::string& uri) {
    // Same rule as the page's own request: only web and mail addresses reach the system.
    api.open_external_url(uri);
}

void NativeWindow::Impl::evaluate(const std::string& js) {
    if (!view) return;
    // No completion callback is given, so the script's result and any error it raises are not seen
    // here.
    webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void NativeWindow::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Anything but a string is dropped without an answer.
    if (!value || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    // Handled from the loop, not inside the signal, so dialogs may run their own loops.
    post_to_gui(impl->shared_from_this(), [message = std::move(message)](Impl& self) {
        // Tested when the job runs, as the owner may have gone since the message was queued.
        if (!self.retired) self.handle_message(message);
    });
}

// Acts on a message only if it parses with this window's token and the page now in the view has
// the application's origin. The address is read here rather than on arrival, so a message still
// queued when the view moves to another origin is refused. A view without an address gives
// nullopt, which never equals a stored origin.
void NativeWindow::Impl::handle_message(const std::string& message) {
    if (!view) return;
    const std::optional<BridgeCall> call = parse_bridge_message(message, token);
    const char* page_uri = webkit_web_view_get_uri(view);
    const std::optional<std::string> page_origin = page_uri ? origin_of(page_uri) : std::nullopt;
    if (!call || app_origin.empty() || page_origin != app_origin) {
        window_log()->warn("mensaje del puente ignorado: no procede de la página de la aplicación");
        return;
    }
    std::string answer;
    try {
        // An exception from the call or from building its answer becomes a reject script with the
        // same id, so the page can match the failure to its request.
        answer = resolve_script(call->id, dispatch_bridge_call(api, *call));
    } catch (const std::exception& error) {
        logging::log_exception(*window_log(), spdlog::level::err,
                               fmt::format("fallo en la llamada del puente {}", call->op), std::current_exception());
        answer = reject_script(call->id, error.what());
    }
    // The call may have run a dialog during which the window closed; evaluate tests the view again
    // for that reason.
    evaluate(answer);
}

// TRUE tells WebKit that the decision was taken here, FALSE leaves it to the default handling.
// Clicked links are judged before loading, other main-frame loads when their response arrives.
gboolean NativeWindow::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            // The application has one window: new windows become the system browser.
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            webkit_policy_decision_ignore(decision);
            if (uri) impl->open_outside(uri);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            // Loads that are not clicks, such as the first one from run(), go on to the response
            // case below.
            if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
                return FALSE;
            }
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // With an empty app_origin the comparison is skipped, so each clicked link that has an
            // address goes outside.
            if (!uri || (!impl->app_origin.empty() && origin_of(uri) == impl->app_origin)) return FALSE;
            webkit_policy_decision_ignore(decision);
            impl->open_outside(uri);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Whatever leads the window itself away from the application (a script, a redirect)
            // opens outside instead.
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Images, scripts and embedded frames do not move the window itself, so their
            // responses are not compared with the origin.
            if (impl->app_origin.empty() ||
                !webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
                return FALSE;
            }
            const char* uri =
                webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
            if (!uri || origin_of(uri) == impl->app_origin) return FALSE;
            webkit_policy_decision_ignore(decision);
            impl->open_outside(uri);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

// The end of the web process is only logged; the view is not reloaded here.
gboolean NativeWindow::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                                       gpointer) {
    window_log()->warn("el proceso de la vista web terminó de forma inesperada (motivo {})", static_cast<int>(reason));
    return FALSE;
}

std::optional<fs::path> NativeWindow::Impl::choose_save_path(const std::string& default_name) {
    if (!window) return std::nullopt;
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("Guardar archivo", GTK_WINDOW(window), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancelar",
                                    GTK_RESPONSE_CANCEL, "_Guardar", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // The page replaces the file it exports; asking again would only add a step.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    gtk_file_chooser_set_current_name(chooser, default_name.c_str());
    std::optional<fs::path> chosen;
    // gtk_dialog_run spins a nested loop, so queued jobs, including one that closes the window,
    // can run before it returns. Code after this call must not assume that the window is still
    // there.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // The name is null for a choice without a local path; chosen then stays empty and the
        // caller treats it as a cancel.
        if (gchar* filename = gtk_file_chooser_get_filename(chooser)) {
            chosen = fs::path(filename);
            g_free(filename);
        }
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

NativeWindow::NativeWindow(WindowOptions options, JsApi& api, std::function<void()> on_closing)
    : impl_(std::make_shared<Impl>(std::move(options), api, std::move(on_closing))) {
    impl_->build();
}

// The flag goes first, so that jobs still holding the Impl find it set. Calling teardown here
// releases the widgets now, on the GUI thread, instead of whenever the last queued job drops its
// reference.
NativeWindow::~NativeWindow() {
    impl_->retired = true;
    impl_->teardown();
}

void NativeWindow::run() {
    Impl& impl = *impl_;
    // A window that has already closed cannot be run again, because on_destroy cleared this
    // pointer.
    if (!impl.window) return;
    if (!impl.loop) impl.loop = g_main_loop_new(nullptr, FALSE);
    gtk_widget_show_all(impl.window);
    if (impl.options.fullscreen) gtk_window_fullscreen(GTK_WINDOW(impl.window));
    webkit_web_view_load_uri(impl.view, impl.options.url.c_str());
    g_main_loop_run(impl.loop);
}

// The checks are made in close_now when the job runs, so a second close finds no window and does
// nothing.
void NativeWindow::close() {
    post_to_gui(impl_, [](Impl& impl) { impl.close_now(); });
}

// The window hooks hold a weak pointer, so a JsApi that keeps them does not keep the window state
// alive; once it is gone they report a cancelled dialog or false. open_uri captures nothing and
// does not need the window.
JsApiHooks NativeWindow::platform_hooks() {
    JsApiHooks hooks;
    std::weak_ptr<Impl> weak = impl_;
    hooks.choose_save_path = [weak](const std::string& default_name) -> std::optional<fs::path> {
        auto impl = weak.lock();
        if (!impl || impl->retired) return std::nullopt;
        return impl->choose_save_path(default_name);
    };
    hooks.open_uri = [](const std::string& url) {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return true;
        window_log()->warn("el sistema no pudo abrir {}: {}", url, take_gerror(error));
        return false;
    };
    hooks.close_window = [weak]() {
        auto impl = weak.lock();
        if (!impl || impl->retired || !impl->window) return false;
        // After the page has its answer: the close handler may take a while.
        post_to_gui(impl, [](Impl& self) { self.close_now(); });
        // True means that closing has been queued; the window is still open at this point.
        return true;
    };
    return hooks;
}

void NativeWindow::evaluate_script(const std::string& js) {
    // The script is copied into the job, because the caller's string may be gone by the time the
    // GUI loop runs it.
    post_to_gui(impl_, [js](Impl& impl) {
        if (!impl.retired) impl.evaluate(js);
    });
}

// Works in two steps: a job on the GUI loop starts the capture, and WebKit calls back when the
// image is ready. The done function moves from the job into the request, and may be empty.
void NativeWindow::save_snapshot_png(const fs::path& target, std::function<void(bool)> done) {
    post_to_gui(impl_, [target, done = std::move(done)](Impl& impl) mutable {
        if (impl.retired || !impl.view) {
            if (done) done(false);
            return;
        }
        struct Request {
            fs::path target;
            std::function<void(bool)> done;
        };
        webkit_web_view_get_snapshot(
            impl.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back ownership of the request, so it is freed on each way out. The
                // callback uses only the request and the source view, not the Impl, so it does not
                // depend on the window state still being there.
                std::unique_ptr<Request> request(static_cast<Request*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                bool ok = false;
                if (surface) {
                    // A PNG that cannot be written is reported through done as false, without a
                    // log entry.
                    ok = cairo_surface_write_to_png(surface, request->target.c_str()) == CAIRO_STATUS_SUCCESS;
                    cairo_surface_destroy(surface);
                } else {
                    window_log()->warn("no se pudo capturar la vista web: {}", take_gerror(error));
                }
                if (request->done) request->done(ok);
            },
            new Request{std::move(target), std::move(done)});
    });
}

}  // namespace corvane::ui::shell
