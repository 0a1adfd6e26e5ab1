#include "corvane_backtester/ui/app.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>
#include <memory>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/desktop/crash_reports.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/strategies/host/strategy_listing.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/desktop/update_manager.hpp"
#include "corvane_backtester/ui/http/port.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/market_data/data_cli.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "corvane_backtester/ui/shell/error_dialog.hpp"
#include "corvane_backtester/ui/shell/js_api.hpp"
#include "corvane_backtester/ui/shell/native_window.hpp"
#include "corvane_backtester/version.hpp"
#include "corvane_backtester/workers/child_process.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> shell_log() { return logging::get_logger("corvane_backtester.ui.app"); }

// Headless: SIGINT/SIGTERM only wake the main thread through a pipe, so the save runs on a
// normal thread rather than inside the handler. A handler (not a signal mask) catches the signal
// whichever thread it lands on, including threads that libraries start before main.
int g_shutdown_pipe[2] = {-1, -1};

void on_shutdown_signal(int sig) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto written = write(g_shutdown_pipe[1], &byte, 1);
}

void install_shutdown_handlers() {
    if (pipe2(g_shutdown_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no se pudo preparar la espera de señales");
    struct sigaction action {};
    action.sa_handler = on_shutdown_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void wait_for_shutdown_signal() {
    unsigned char received = 0;
    while (read(g_shutdown_pipe[0], &received, 1) < 0 && errno == EINTR) {
    }
    shell_log()->info("señal {} recibida: cerrando", static_cast<int>(received));
}

fs::path icon_path() { return paths::package_resource_dir() / "ui" / "frontend" / "assets" / "app_icon.ico"; }

}  // namespace

ShellCommandLine parse_shell_options(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    ShellCommandLine command_line;
    CLI::App app("Abre el backtester en su ventana, con el servidor local en 127.0.0.1.", "corvane_backtester");
    auto formatter = std::make_shared<CLI::Formatter>();
    formatter->label("Usage", "Uso");
    formatter->label("OPTIONS", "OPCIONES");
    app.formatter(formatter);
    app.option_defaults()->group("Opciones");
    app.set_help_flag("-h,--help", "Muestra esta ayuda y termina");
    app.add_flag("--headless", command_line.options.headless,
                 "Solo el servidor local, sin ventana (también cuando no hay pantalla)");
    app.footer("Las órdenes de datos " + std::string(IMPORT_SQX_COMMAND) + " y " +
               std::string(DOWNLOAD_DUKASCOPY_COMMAND) + " muestran su propia ayuda con --help.");
    // Unknown arguments are collected rather than thrown, so that they can be named.
    app.allow_extras();

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        command_line.exit_code = 0;
        return command_line;
    } catch (const CLI::ParseError& e) {
        err << "Argumentos no válidos: " << e.what() << "\n\n" << app.help();
        command_line.exit_code = 2;
        return command_line;
    }
    if (const std::vector<std::string> unknown = app.remaining(); !unknown.empty()) {
        err << (unknown.size() == 1 ? "Argumento desconocido:" : "Argumentos desconocidos:");
        for (const std::string& arg : unknown) err << ' ' << arg;
        err << "\n\n" << app.help();
        command_line.exit_code = 2;
    }
    return command_line;
}

void run_close_handler(Application& application) {
    SaveAllReport report;
    try {
        report = save_live_sessions(application);
    } catch (...) {
        logging::log_exception(*shell_log(), spdlog::level::err, "fallo al guardar sesiones activas durante el cierre",
                               std::current_exception());
    }
    if (!report.saved.empty())
        shell_log()->info("Sesiones guardadas al cerrar: {}", common::py_repr_list(report.saved));
    for (const auto& failure : report.failures) {
        shell_log()->error("fallo al guardar la sesión {} durante el cierre: {}", failure.session_id, failure.error);
    }
}

int main(const ShellOptions& requested) {
    // Installed first, so a signal during start-up is not lost: headless waits for it below; the
    // window replaces the handlers with its loop's own signal sources.
    install_shutdown_handlers();

    const bool legacy_moved = paths::migrate_legacy_app_dir_name_if_needed();
    const fs::path log_file = logging::configure_logging();
    logging::install_global_exception_hook(log_file);
    logging::set_crash_reporter([](std::exception_ptr error, std::string_view source) {
        return crash_reports::report_exception(error, source);
    });

    ShellOptions options = requested;
    if (!options.headless && !shell::display_available()) options.headless = true;
    if (!options.headless) logging::set_error_dialog_presenter(shell::show_error_dialog);

    try {
        auto log = shell_log();
        log->info("Log de esta ejecución: {}", log_file.string());
        if (legacy_moved) {
            log->info("Carpeta de datos migrada del nombre anterior del producto (PellamBacktester) a {}",
                      log_file.parent_path().parent_path().string());
        }
        const auto moved = paths::migrate_legacy_data_if_needed();
        if (!moved.empty())
            log->info("Datos migrados desde el directorio del ejecutable: {}", common::py_repr_list(moved));

        auto application = create_app();
        // The probe and the bind are two steps: another program (a second copy starting at the
        // same moment) may take the preferred port in between; then any free port serves.
        const unsigned short port = http::pick_app_port(HOST, PREFERRED_APP_PORT);
        std::unique_ptr<http::Server> bound;
        try {
            bound = std::make_unique<http::Server>(application->http(), HOST, port);
        } catch (const std::runtime_error&) {
            if (port != PREFERRED_APP_PORT) throw;
            bound = std::make_unique<http::Server>(application->http(), HOST, 0);
        }
        http::Server& server = *bound;
        server.start_background("corvane-server");
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
        log->info("Backend arrancando en {}", url);
        // Behind the first answers, so that the first job does not pay for them; joined before
        // the application goes, so that no engine is in use while the process ends.
        const std::jthread warm_up([manager = application->state().backtest_manager()] {
            try {
                manager->warm_up();
            } catch (...) {
                // The first job meets the same failure and reports it.
                logging::log_exception(*shell_log(), spdlog::level::warn, "la preparación en segundo plano falló",
                                       std::current_exception());
            }
        });

        if (options.headless) {
            wait_for_shutdown_signal();
            // No worker outlives the program, nor holds up its end (a hook asleep in C, a listing).
            strategies::end_strategy_listings();
            workers::end_every_child();
            run_close_handler(*application);
            return 0;
        }

        shell::WindowOptions window_options;
        window_options.title = std::string(kAppTitle);
        window_options.url = url;
        window_options.profile_dir = paths::webview_storage_root();
        std::error_code ec;
        fs::create_directories(window_options.profile_dir, ec);
        const fs::path icon = icon_path();
        if (fs::exists(icon, ec)) {
            window_options.icon = icon;
        } else {
            log->warn("icono de la app no encontrado en {}", icon.string());
        }

        shell::JsApi api;
        shell::NativeWindow window(window_options, api, [&] { run_close_handler(*application); });
        shell::JsApiHooks hooks = window.platform_hooks();
        auto update_manager = application->state().update_manager;
        hooks.resolve_installer_path = [update_manager](const std::string& text) {
            return update_manager->resolve_installer_path(text);
        };
        hooks.launch_installer = [](const fs::path& installer) { launch_installer(installer); };
        api.set_hooks(std::move(hooks));
        // SIGINT/SIGTERM close the window the way its close box does, so live sessions are saved.
        auto close_on_signal = [](gpointer data) -> gboolean {
            static_cast<shell::NativeWindow*>(data)->close();
            return G_SOURCE_REMOVE;
        };
        g_unix_signal_add(SIGINT, close_on_signal, &window);
        g_unix_signal_add(SIGTERM, close_on_signal, &window);
        window.run();
        strategies::end_strategy_listings();
        workers::end_every_child();
        return 0;
    } catch (...) {
        strategies::end_strategy_listings();
        workers::end_every_child();
        logging::report_unhandled_exception(std::current_exception(), "hilo principal");
        return 1;
    }
}

}  // namespace corvane::ui
