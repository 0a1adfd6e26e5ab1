#pragma once

// The two structured diagnoses by the deep model: a strategy analysis of one or more backtest
// runs, and a replay-journal analysis of a manual session with its trade snapshots as images.
// Neither catches anything: AIError and StructuredOutputError reach the caller.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/ai/ai_settings.hpp"
#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/ai/contexts.hpp"
#include "corvane_backtester/ai/structured_outputs.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::ai {

extern const std::string_view PLAIN_LANGUAGE_RULE;
// Each ends with a blank line and the plain-language rule; the chats open with them too.
const std::string& strategy_analysis_system_prompt();
const std::string& journal_analysis_system_prompt();

inline constexpr int ANALYSIS_MAX_TOKENS = 8000;
inline constexpr std::size_t DEFAULT_MAX_TRADES_WITH_IMAGES = 6;

// The entry and exit PNG of one trade, either absent.
struct SnapshotPaths {
    std::optional<std::filesystem::path> entry;
    std::optional<std::filesystem::path> exit;
};

// "Analiza ...", a blank line and the context in a json fence.
std::string analysis_user_text(std::string_view opening, const common::ojson& context);

StrategyAnalysis analyze_strategy_runs(const common::ojson& context, const AIClient& client, const AIConfig& config);

// The content blocks of the journal analysis: the text block, then per trade with images (in
// the context's order, at most max_trades_with_images) a caption and an image for each snapshot
// that still exists, read only now.
common::ojson journal_content_blocks(const ManualJournalContext& context,
                                     const std::map<std::string, SnapshotPaths>& snapshot_paths,
                                     std::size_t max_trades_with_images);

JournalAnalysis analyze_manual_journal(const ManualJournalContext& context, const AIClient& client,
                                       const AIConfig& config,
                                       const std::map<std::string, SnapshotPaths>& snapshot_paths = {},
                                       std::size_t max_trades_with_images = DEFAULT_MAX_TRADES_WITH_IMAGES);

}  // namespace corvane::ai
