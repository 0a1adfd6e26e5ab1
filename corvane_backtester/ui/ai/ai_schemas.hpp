#pragma once

// Request bodies of the /api/ai routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/ai/chats.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// Runs analysed together: each adds its metrics to the prompt, so the prompt stays bounded.
inline constexpr std::size_t kMaxRunsPerAnalysis = 20;

namespace detail {

inline void list_length(http::FieldReader& r, const char* name, std::size_t size, std::size_t min, std::size_t max,
                        const common::ojson& input) {
    const auto item_word = [](std::size_t n) { return n == 1 ? std::string(" item") : std::string(" items"); };
    if (size < min) {
        r.add_problem(r.child_loc(name),
                      "List should have at least " + std::to_string(min) + item_word(min) + " after validation, not " +
                          std::to_string(size),
                      "too_short", input,
                      common::ojson{{"field_type", "List"}, {"min_length", min}, {"actual_length", size}});
    } else if (size > max) {
        r.add_problem(r.child_loc(name),
                      "List should have at most " + std::to_string(max) + item_word(max) + " after validation, not " +
                          std::to_string(size),
                      "too_long", input,
                      common::ojson{{"field_type", "List"}, {"max_length", max}, {"actual_length", size}});
    }
}

}  // namespace detail

// PUT /api/ai/settings: null or absent leaves a setting as it is.
struct UpdateAISettingsRequest {
    std::optional<std::string> deep_model;
    std::optional<std::string> cheap_model;
    std::optional<std::int64_t> session_budget_tokens;

    static UpdateAISettingsRequest from_body(http::FieldReader& r) {
        UpdateAISettingsRequest m;
        r.optional("deep_model", m.deep_model);
        r.optional("cheap_model", m.cheap_model);
        if (r.optional("session_budget_tokens", m.session_budget_tokens) && m.session_budget_tokens) {
            r.gt("session_budget_tokens", *m.session_budget_tokens, std::int64_t{0});
        }
        return m;
    }
};

// POST /api/ai/settings/api-key.
struct SetApiKeyRequest {
    std::string api_key;

    static SetApiKeyRequest from_body(http::FieldReader& r) {
        SetApiKeyRequest m;
        r.required("api_key", m.api_key);
        return m;
    }
};

// POST /api/ai/analyses/strategy.
struct AnalyzeStrategyRequest {
    std::vector<std::string> run_ids;

    static AnalyzeStrategyRequest from_body(http::FieldReader& r) {
        AnalyzeStrategyRequest m;
        if (r.required("run_ids", m.run_ids)) {
            detail::list_length(r, "run_ids", m.run_ids.size(), 1, kMaxRunsPerAnalysis, r.object().at("run_ids"));
        }
        return m;
    }
};

// POST /api/ai/analyses/journal.
struct AnalyzeJournalRequest {
    std::string session_id;
    std::int64_t max_trades_with_images = 6;

    static AnalyzeJournalRequest from_body(http::FieldReader& r) {
        AnalyzeJournalRequest m;
        r.required("session_id", m.session_id);
        if (r.optional_default("max_trades_with_images", m.max_trades_with_images)) {
            r.ge("max_trades_with_images", m.max_trades_with_images, std::int64_t{0});
        }
        return m;
    }
};

// POST /api/ai/chat/messages.
struct ChatMessageRequest {
    std::string context_id;
    std::string text;

    static ChatMessageRequest from_body(http::FieldReader& r) {
        ChatMessageRequest m;
        r.required("context_id", m.context_id);
        if (r.required("text", m.text) && r.min_length("text", m.text, 1)) {
            r.max_length("text", m.text, ai::MAX_CHAT_MESSAGE_CHARS);
        }
        return m;
    }
};

// POST /api/ai/reports/...: the body must be sent; an empty object will do.
struct GenerateReportRequest {
    bool include_ai_analysis = true;

    static GenerateReportRequest from_body(http::FieldReader& r) {
        GenerateReportRequest m;
        r.optional_default("include_ai_analysis", m.include_ai_analysis);
        return m;
    }
};

}  // namespace corvane::ui::schemas
