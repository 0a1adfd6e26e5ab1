#pragma once

// The time limits of strategy code, as the worker that runs it and the process that holds the
// worker both read them, and the messages a run that passes one of them ends with.

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::engine {

// The longest one call into strategy code (a module's load or one hook) may run: 120 s, or the
// positive number of seconds in CORVANE_STRATEGY_HOOK_TIMEOUT_SECONDS (anything else is warned
// about once and gives the default). Read at each call: a worker reads it once, at its start.
double strategy_hook_limit_seconds();
// A limit as messages write it: "120", "1.5".
std::string limit_seconds_text(double seconds);

// "{hook} de {class_name} superó el límite de {n} s; la estrategia parece bloqueada".
std::string hook_timeout_message(std::string_view hook, std::string_view class_name, double limit_seconds);
// "la carga de '{path}' superó el límite de {n} s; el archivo parece bloqueado".
std::string load_timeout_message(std::string_view path, double limit_seconds);

// "el backtest de {class_name} no avanzó en {n} s; el proceso de trabajo parece bloqueado".
std::string stall_timeout_message(std::string_view class_name, double limit_seconds);

// The longest one backtest of strategy code may run in a worker, whatever it reports meanwhile:
// 6 hours unless set otherwise here (tests make it short).
std::chrono::milliseconds strategy_run_limit();
void set_strategy_run_limit(std::chrono::milliseconds limit);
// "el backtest de {class_name} superó el límite de {n} s de una ejecución; la estrategia parece
// bloqueada".
std::string run_timeout_message(std::string_view class_name);

}  // namespace corvane::engine
