#pragma once

// The StrategyQuant X replication sheet: a Markdown guide for rebuilding a coded strategy there
// and cross-checking both backtests trade by trade. Only the translation of the source into SQX
// block logic comes from the model; everything else is fixed text filled from the sheet's data,
// so a sheet is always produced, with a fixed notice when the model is not available.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane_backtester/ai/ai_settings.hpp"
#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::ai::lab {

inline constexpr const char* SQX_SHEET_FILE = "sqx_sheet.md";
inline constexpr int SQX_PSEUDOCODE_MAX_TOKENS = 3000;

struct SqxSheetData {
    std::string strategy_name;  // the strategy's class name
    std::string symbol;
    std::string timeframe;
    common::ojson strategy_params = common::ojson::object();  // name -> value, in the strategy's order
    std::string source_code;
    std::int64_t daily_close_hour_utc = 0;
    std::string intrabar_resolution = "path";  // "path" or "worst_case"
    std::optional<std::string> ai_pseudocode;
    std::optional<std::string> thesis;
    std::optional<std::string> lab_id;
    std::optional<std::string> run_id;
};

// The system prompt of the translation call.
const std::string& sqx_pseudocode_system_prompt();

// One free-text call with the deep model; the AI errors pass unchanged.
std::string generate_pseudocode(const std::string& source_code, const AIClient& client, const AIConfig& config);

// The sheet's Markdown; never fails for lack of AI or of optional data.
std::string generate_sqx_sheet(const SqxSheetData& data);

// Creates the folder with its parents and writes sqx_sheet.md atomically, replacing an earlier
// one; answers its path.
std::filesystem::path save_sqx_sheet(const std::string& markdown, const std::filesystem::path& folder);

}  // namespace corvane::ai::lab
