/*
 * Carries out what the page asks of the desktop window by passing each request to the hooks it was
 * given. The address check, the file write and the answer format are decided here, while dialogs,
 * the browser and the installer lie behind the hooks. Failures of the write and of the installer
 * launch are caught and logged, so the caller gets a plain result. A successful update ends in the
 * same close operation that the page can request itself.
 */
#include "corvane_backtester/ui/shell/js_api.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ui::shell {

namespace {

constexpr std::string_view kLoggerName = "corvane_backtester.ui.app";
constexpr std::string_view kInvalidInstallerPath = "Ruta de instalador no válida.";
constexpr std::string_view kNoLauncher = "No se pudo iniciar el instalador: no hay un lanzador disponible.";
constexpr std::string_view kUnknownUpdaterError = "error desconocido";

std::shared_ptr<spdlog::logger> app_log() { return logging::get_logger(std::string(kLoggerName)); }

// Both keys are written in either case, with error as JSON null when there is no text.
common::ojson update_answer(bool ok, std::optional<std::string> error) {
    common::ojson answer = common::ojson::object();
    answer["ok"] = ok;
    answer["error"] = error ? common::ojson(*error) : common::ojson(nullptr);
    return answer;
}

}  // namespace

JsApi::JsApi(JsApiHooks hooks) : hooks_(std::move(hooks)) {}

void JsApi::set_hooks(JsApiHooks hooks) { hooks_ = std::move(hooks); }

bool JsApi::is_allowed_external_url(std::string_view url) {
    // Compared as written: "HTTPS://" is refused like any other unknown scheme.
    for (std::string_view prefix :
         {std::string_view("https://"), std::string_view("http://"), std::string_view("mailto:")}) {
        // substr stops at the end of the text, so a short address such as "http" compares unequal
        // instead of reading too far.
        if (url.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

bool JsApi::save_text_file(const std::string& content, const std::string& default_name) {
    if (!hooks_.choose_save_path) return false;
    const std::optional<std::filesystem::path> chosen = hooks_.choose_save_path(default_name);
    // A cancelled dialog and a failed write both give false; the log entry below tells them apart.
    if (!chosen || chosen->empty()) return false;
    try {
        // A temporary sibling renamed into place: a failed write never leaves half an export.
        common::write_file_atomic(*chosen, content);
    } catch (...) {
        logging::log_exception(*app_log(), spdlog::level::err,
                               fmt::format("no se pudo guardar el archivo en {}", chosen->string()),
                               std::current_exception());
        return false;
    }
    return true;
}

bool JsApi::open_external_url(const std::string& url) {
    if (!is_allowed_external_url(url)) {
        app_log()->warn("open_external_url rechazó una URL con esquema no permitido: {}", url);
        return false;
    }
    if (!hooks_.open_uri) return false;
    return hooks_.open_uri(url);
}

bool JsApi::close_app() {
    if (!hooks_.close_window) return false;
    return hooks_.close_window();
}

common::ojson JsApi::apply_update_and_restart(const std::string& installer_path) {
    std::optional<std::filesystem::path> installer;
    // Without a resolver the optional stays empty, which gives the same answer as a refused path.
    if (hooks_.resolve_installer_path) installer = hooks_.resolve_installer_path(installer_path);
    if (!installer) return update_answer(false, std::string(kInvalidInstallerPath));

    std::optional<std::string> failure;
    if (!hooks_.launch_installer) {
        failure = std::string(kNoLauncher);
    } else {
        try {
            hooks_.launch_installer(*installer);
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = std::string(kUnknownUpdaterError);
        }
    }
    // Returning here leaves the window open, so the user can go on working after a failed launch.
    if (failure) {
        app_log()->warn("no se pudo aplicar la actualización: {}", *failure);
        return update_answer(false, failure);
    }
    // The close handler saves live sessions; the installer waits for the process to end.
    close_app();
    // ok means that the launcher returned without throwing; the result of close_app is not part of
    // the answer.
    return update_answer(true, std::nullopt);
}

}  // namespace corvane::ui::shell
