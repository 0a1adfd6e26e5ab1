/*
 * Loggers handed out by get_logger write to one shared distributing sink, whose children are first
 * the console alone and, after configure_logging, a rotating file plus the console. One mutex in
 * the lazily built state covers logger creation, configuration and the remembered file path. The
 * exception helpers turn an exception_ptr into text by rethrowing it and walking its nested
 * causes, and log_exception appends that text to a message.
 */
#include "corvane_backtester/logging/logging_setup.hpp"

#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "corvane_backtester/logging/rotating_file_sink.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace fs = std::filesystem;

namespace corvane::logging {

namespace {

class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
        // Pads short names to eight columns: INFO gets four spaces, CRITICAL already has eight
        // letters and gets none.
        for (std::size_t i = name.size(); i < 8; ++i) dest.push_back(' ');
    }
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// Every logger holds this one sink; swapping its children re-points them all at once, under the
// sink's own lock, so loggers made before or after configure_logging always share the same sinks.
struct LogState {
    std::mutex mutex;  // logger creation and configuration
    std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink;
    std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
    std::optional<fs::path> log_file;
};

spdlog::sink_ptr console_sink() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(make_record_formatter());
    return sink;
}

// Never destroyed: daemon threads may still log while the process exits.
LogState& state() {
    static LogState* s = [] {
        auto* created = new LogState;
        created->shared_sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
        created->shared_sink->set_sinks({console_sink()});
        return created;
    }();
    return *s;
}

std::string demangle(const char* mangled) {
    int status = 0;
    // With null buffers the library allocates the result with malloc, hence the free below;
    // free(nullptr) is harmless when demangling fails, and the mangled name is then the answer.
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && readable != nullptr) ? readable : mangled;
    std::free(readable);
    // std::throw_with_nested wraps the thrown type; name the type the code threw.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    // For example, std::_Nested_exception<std::runtime_error> loses its 23-character prefix and
    // the closing bracket, leaving std::runtime_error.
    if (name.starts_with(wrapper) && name.ends_with('>')) {
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    return name;
}

std::string current_exception_type_name() {
    // Has an answer only while a handler is running, so callers ask from inside a catch block;
    // elsewhere the pointer is null and the fallback word is returned.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : std::string("desconocida");
}

std::shared_ptr<spdlog::logger> get_logger_locked(LogState& s, const std::string& name) {
    // The caller holds the state mutex: without it two threads could both miss here, and the
    // second register_logger would throw on the duplicate name.
    if (auto existing = spdlog::get(name)) return existing;
    auto created = std::make_shared<spdlog::logger>(name, s.shared_sink);
    created->set_level(s.level.load());
    spdlog::register_logger(created);
    return created;
}

}  // namespace

fs::path log_root() { return paths::log_root(); }

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

std::unique_ptr<spdlog::formatter> make_record_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before set_pattern, because the pattern is compiled there and
    // %* is resolved to LevelNameFlag at that moment.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S %* %n: %v");
    return formatter;
}

fs::path configure_logging(spdlog::level::level_enum level, const LogRotation& rotation) {
    const fs::path dir = log_root();
    fs::create_directories(dir);
    const fs::path file = dir / LOG_FILE_NAME;

    // Opened before the lock and the swap, so a file that cannot be opened throws while the
    // previous sinks, level and path are still in place.
    auto file_sink = std::make_shared<RotatingFileSink>(file, rotation.max_bytes, rotation.backup_count);
    file_sink->set_formatter(make_record_formatter());

    LogState& s = state();
    std::lock_guard lock(s.mutex);
    s.shared_sink->set_sinks({file_sink, console_sink()});
    s.level = level;
    s.log_file = file;
    // apply_all holds spdlog's registry lock while it runs the lambda, so the lambda must not look
    // up or register loggers; the root logger is fetched only afterwards.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        auto& sinks = logger->sinks();
        if (sinks.size() != 1 || sinks.front() != s.shared_sink) sinks = {s.shared_sink};
        logger->set_level(level);
    });
    auto root = get_logger_locked(s, std::string(ROOT_LOGGER_NAME));
    spdlog::set_default_logger(root);
    return file;
}

std::optional<fs::path> configured_log_file() {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return s.log_file;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& dotted_name) {
    LogState& s = state();
    std::lock_guard lock(s.mutex);
    return get_logger_locked(s, dotted_name);
}

std::string describe_exception(std::exception_ptr error) {
    std::vector<std::string> chain;  // outermost first
    std::exception_ptr current = error;
    while (current && chain.size() < 64) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            chain.push_back(current_exception_type_name() + ": " + e.what());
            // The wrapper made by throw_with_nested derives from both the thrown type and
            // std::nested_exception, so this cross-cast finds the cause; a plain exception gives
            // null and ends the chain.
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            current = nested != nullptr ? nested->nested_ptr() : nullptr;
        } catch (const std::nested_exception& e) {
            chain.push_back(current_exception_type_name());
            current = e.nested_ptr();
        } catch (...) {
            chain.push_back(current_exception_type_name());
            current = nullptr;
        }
    }
    std::string text;
    // Collected outermost first, printed in reverse: a runtime_error "outer" wrapping an
    // invalid_argument "inner" gives "std::invalid_argument: inner", then "std::runtime_error:
    // outer".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!text.empty()) text += '\n';
        text += *it;
    }
    return text;
}

std::string exception_text(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return current_exception_type_name();
    }
}

void log_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                   std::exception_ptr error) {
    std::string text(message);
    if (error) {
        text += '\n';
        text += describe_exception(error);
    }
    // Passed as a string view, not as a format string, so braces inside an exception's text are
    // logged literally.
    logger.log(level, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace corvane::logging
