/*
 * Converts the AI settings to and from JSON and keeps them in a file. Loading reads the text,
 * parses it and hands it to from_dict, and a failure at any of these steps ends in the defaults,
 * so callers need no error path. Saving runs the other way, through to_dict and an atomic write,
 * and does not catch a failed write.
 */
#include "corvane_backtester/ai/ai_settings.hpp"

#include <system_error>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"

namespace corvane::ai {

namespace fs = std::filesystem;
using common::ojson;

ojson AIConfig::to_dict() const {
    ojson out;
    out["deep_model"] = deep_model;
    out["cheap_model"] = cheap_model;
    out["session_budget_tokens"] = session_budget_tokens;
    return out;
}

std::optional<AIConfig> AIConfig::from_dict(const ojson& data) {
    if (!data.is_object()) return std::nullopt;
    AIConfig config;
    // A value of another type is used as its text, as the settings screen only ever sends text.
    const auto text_of = [](const ojson& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    // A number 5 becomes the text "5" and a null becomes "null"; the name is not checked against
    // AVAILABLE_MODELS.
    if (const auto it = data.find("deep_model"); it != data.end()) config.deep_model = text_of(*it);
    if (const auto it = data.find("cheap_model"); it != data.end()) config.cheap_model = text_of(*it);
    if (const auto it = data.find("session_budget_tokens"); it != data.end()) {
        if (it->is_number_integer()) {
            config.session_budget_tokens = it->get<std::int64_t>();
        } else if (it->is_number_float()) {
            const double v = it->get<double>();
            // Casting a double outside the int64 range is undefined, so the bounds sit just inside
            // it (about 9.22e18). The negated test also rejects NaN. 1500.9 passes and becomes
            // 1500; 1e19 is refused.
            if (!(v >= -9.2e18 && v <= 9.2e18)) return std::nullopt;
            config.session_budget_tokens = static_cast<std::int64_t>(v);  // int() truncates
        } else if (it->is_string()) {
            const auto v = common::parse_py_int(it->get<std::string>());
            if (!v) return std::nullopt;
            config.session_budget_tokens = *v;
        } else {
            return std::nullopt;
        }
    }
    return config;
}

ojson available_models_json() {
    ojson out = ojson::array();
    for (const ModelOption& m : AVAILABLE_MODELS) {
        out.push_back(ojson{{"id", std::string(m.id)}, {"label", std::string(m.label)}, {"tier", std::string(m.tier)}});
    }
    return out;
}

AIConfig load_config(const fs::path& ai_root) {
    std::string text;
    try {
        text = common::read_file(ai_root / std::string(SETTINGS_FILE));
    } catch (const std::exception&) {
        return {};
    }
    // The last argument turns exceptions off, so malformed text comes back as a discarded value.
    const ojson data = ojson::parse(text, nullptr, false);
    if (data.is_discarded()) return {};
    // One unusable budget drops the whole file, including model names that were fine.
    return AIConfig::from_dict(data).value_or(AIConfig{});
}

fs::path save_config(const AIConfig& config, const fs::path& ai_root) {
    const fs::path path = ai_root / std::string(SETTINGS_FILE);
    common::write_file_atomic(path, common::dump_pretty(config.to_dict(), true));
    return path;
}

}  // namespace corvane::ai
