#pragma once

// The user's non-secret AI settings in settings.json under the AI root, the model table of the
// settings screen, and the one shared settings object that jobs read and the settings request
// replaces whole (a job that is running keeps reading a consistent snapshot).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ai {

inline constexpr std::string_view SETTINGS_FILE = "settings.json";
inline constexpr std::string_view DEFAULT_DEEP_MODEL = "claude-opus-4-8";
inline constexpr std::string_view DEFAULT_CHEAP_MODEL = "claude-haiku-4-5";
inline constexpr std::int64_t DEFAULT_SESSION_BUDGET_TOKENS = 200000;

struct AIConfig {
    std::string deep_model = std::string(DEFAULT_DEEP_MODEL);
    std::string cheap_model = std::string(DEFAULT_CHEAP_MODEL);
    std::int64_t session_budget_tokens = DEFAULT_SESSION_BUDGET_TOKENS;

    // deep_model, cheap_model, session_budget_tokens.
    common::ojson to_dict() const;
    // Keys present replace the defaults; nullopt when the value is unusable as a whole.
    static std::optional<AIConfig> from_dict(const common::ojson& data);
};

struct ModelOption {
    std::string_view id;
    std::string_view label;
    std::string_view tier;
};

inline constexpr ModelOption AVAILABLE_MODELS[] = {
    {"claude-opus-4-8", "Claude Opus 4.8", "deep"},    {"claude-opus-4-7", "Claude Opus 4.7", "deep"},
    {"claude-sonnet-5", "Claude Sonnet 5", "deep"},    {"claude-sonnet-4-6", "Claude Sonnet 4.6", "deep"},
    {"claude-haiku-4-5", "Claude Haiku 4.5", "cheap"},
};

// [{id, label, tier}, ...] in table order.
common::ojson available_models_json();

// The defaults for a missing, unreadable or unusable file.
AIConfig load_config(const std::filesystem::path& ai_root);
// Writes settings.json atomically (indent 2, non-ASCII escaped) and answers its path.
std::filesystem::path save_config(const AIConfig& config, const std::filesystem::path& ai_root);

// The settings shared by every AI feature of one program run.
class SharedAIConfig {
public:
    explicit SharedAIConfig(AIConfig initial) : current_(std::make_shared<const AIConfig>(std::move(initial))) {}
    std::shared_ptr<const AIConfig> get() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void set(AIConfig config) {
        auto next = std::make_shared<const AIConfig>(std::move(config));
        std::lock_guard lock(mutex_);
        current_ = std::move(next);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const AIConfig> current_;
};

}  // namespace corvane::ai
