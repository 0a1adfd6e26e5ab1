/*
 * Supplies the time limits for strategy code and words the Spanish errors for runs that pass one.
 * The per-call limit is read from the environment each time, while the whole-run limit is a
 * process-wide value that can be replaced while the program runs. Callers pass the limit into the
 * messages, except the run message, which reads the current one itself.
 */
#include "corvane_backtester/engine/strategy_limits.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::engine {

namespace {

constexpr double kDefaultHookLimitSeconds = 120.0;
constexpr const char* kHookLimitVariable = "CORVANE_STRATEGY_HOOK_TIMEOUT_SECONDS";
constexpr double kMaxLimitSeconds = 1e9;  // keeps deadlines far from overflow

// 21,600,000 ms; atomic so one thread may set it while another reads it without a lock.
std::atomic<std::int64_t> g_run_limit_ms{6LL * 3600 * 1000};

}  // namespace

std::string limit_seconds_text(double seconds) {
    // A whole value goes through an integer to lose its fraction: 120.0 gives "120", while 1.5
    // stays "1.5".
    if (seconds == std::floor(seconds)) return common::py_repr(static_cast<long long>(seconds));
    return common::py_repr(seconds);
}

double strategy_hook_limit_seconds() {
    const char* raw = std::getenv(kHookLimitVariable);
    // A variable set to empty text counts as unset and gives the default without a warning.
    if (raw == nullptr || *raw == '\0') return kDefaultHookLimitSeconds;
    const std::optional<double> seconds = common::parse_py_float(raw);
    // Zero, negatives and NaN fail the comparison and fall through to the warning; 5e9 is accepted
    // but cut to 1e9.
    if (seconds && *seconds > 0.0) return std::min(*seconds, kMaxLimitSeconds);
    // Once per value: the parent reads it at every batch.
    static std::mutex warned_mutex;
    // Holds the latest rejected text, shared by all callers, hence the lock.
    static std::string warned;
    const std::lock_guard lock(warned_mutex);
    if (warned != raw) {
        warned = raw;
        logging::get_logger("corvane_backtester.engine.runner")
            ->warn("{}='{}' no es un número positivo de segundos; se usa el límite de {} s", kHookLimitVariable, raw,
                   limit_seconds_text(kDefaultHookLimitSeconds));
    }
    return kDefaultHookLimitSeconds;
}

std::string hook_timeout_message(std::string_view hook, std::string_view class_name, double limit_seconds) {
    return std::string(hook) + " de " + std::string(class_name) + " superó el límite de " +
           limit_seconds_text(limit_seconds) + " s; la estrategia parece bloqueada";
}

std::string load_timeout_message(std::string_view path, double limit_seconds) {
    return "la carga de '" + std::string(path) + "' superó el límite de " + limit_seconds_text(limit_seconds) +
           " s; el archivo parece bloqueado";
}

std::string stall_timeout_message(std::string_view class_name, double limit_seconds) {
    return "el backtest de " + std::string(class_name) + " no avanzó en " + limit_seconds_text(limit_seconds) +
           " s; el proceso de trabajo parece bloqueado";
}

std::chrono::milliseconds strategy_run_limit() { return std::chrono::milliseconds(g_run_limit_ms.load()); }

void set_strategy_run_limit(std::chrono::milliseconds limit) { g_run_limit_ms.store(limit.count()); }

std::string run_timeout_message(std::string_view class_name) {
    // Divides as a double so that part seconds survive: 1500 ms reads "1.5", the default "21600".
    const double seconds = static_cast<double>(strategy_run_limit().count()) / 1000.0;
    return "el backtest de " + std::string(class_name) + " superó el límite de " + limit_seconds_text(seconds) +
           " s de una ejecución; la estrategia parece bloqueada";
}

}  // namespace corvane::engine
