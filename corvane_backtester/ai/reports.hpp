#pragma once

// Executive reports: a stored run or a replay session as a folder with two PNG charts, a
// Markdown document and a PDF with a cover page, both drawn from the same data. The analysis is
// optional; without it the report is complete with a fixed notice in its place.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_backtester/ai/structured_outputs.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::ai {

inline constexpr const char* REPORT_MARKDOWN_FILE = "report.md";
inline constexpr const char* REPORT_PDF_FILE = "report.pdf";
inline constexpr const char* EQUITY_CHART_FILE = "equity_drawdown.png";
inline constexpr const char* HOURLY_CHART_FILE = "hourly_distribution.png";

using ReportAnalysis = std::variant<std::monostate, StrategyAnalysis, JournalAnalysis>;

struct ReportData {
    std::string title;
    std::string subtitle;
    std::vector<std::pair<std::string, std::string>> config_lines;
    common::ojson metrics = common::ojson::object();
    common::ojson equity_curve = common::ojson::array();  // points with timestamp_utc and equity
    ReportAnalysis ai_analysis;
    common::UtcMicros generated_at = common::now_utc();
};

using ReportPaths = std::map<std::string, std::filesystem::path>;

// A metric cell: "—" for null or missing, a real with `decimals` (halves to even on the exact
// binary value), an integer or a text as it is.
std::string format_metric_value(const common::ojson* value, int decimals = 2);

// The thirteen (label, value) rows of the metrics table.
std::vector<std::pair<std::string, std::string>> metric_rows(const common::ojson& metrics);

std::string render_markdown(const ReportData& data);

// Keys "equity_drawdown" and "hourly_distribution".
ReportPaths generate_charts(const ReportData& data, const std::filesystem::path& folder);

std::filesystem::path render_pdf(const ReportData& data, const ReportPaths& charts,
                                 const std::filesystem::path& target);

// Builds the whole report in a hidden sibling of `folder` and then moves it into place (replacing
// an older report in one exchange), so a report that failed halfway never stands as a finished
// one. Keys "markdown", "pdf", "equity_drawdown", "hourly_distribution".
ReportPaths generate_report(const ReportData& data, const std::filesystem::path& folder);

}  // namespace corvane::ai
