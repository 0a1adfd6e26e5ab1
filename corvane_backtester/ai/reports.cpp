/*
 * Turns one ReportData into a report folder with a Markdown text, a PDF and two chart images.
 * generate_report drives the work: it draws the charts, writes the text from render_markdown,
 * builds the PDF from those same charts and then swaps the finished folder into place.
 * render_markdown gathers its text as blocks, taking the table from metric_rows and the analysis
 * sections from markdown_groups. The alternative held by the analysis variant decides which
 * sections appear, and an empty variant leads to fixed notices instead.
 */
#include "corvane_backtester/ai/reports.hpp"

#include <cstdio>
#include <system_error>

#include "corvane_backtester/ai/report_drawing.hpp"
#include "corvane_backtester/common/files.hpp"

namespace corvane::ai {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Returns a pointer into `object`, not a copy, so it is valid while that JSON lives and stays
// unchanged. A key that holds null still yields a pointer, which is why the callers test for a
// null pointer and for a null value.
const ojson* find_key(const ojson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// value × 100 keeping its kind, or null.
ojson scaled_by_100(const ojson* value) {
    if (value == nullptr || value->is_null()) return nullptr;
    // Integers stay integers, so format_metric_value prints them without decimals: a win_rate of 1
    // becomes 100 and shows as "100%", while 0.525 becomes 52.5 and shows as "52.5%".
    if (value->is_number_integer()) return value->get<long long>() * 100;
    if (value->is_number_float()) return value->get<double>() * 100.0;
    return *value;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\n";
        out += lines[i];
    }
    return out;
}

struct Group {
    std::string name;
    std::vector<std::string> items;
};

// The order of the groups here is their order in the document. A group with no findings is still
// returned, so its heading appears, and an empty variant gives no groups.
std::vector<Group> markdown_groups(const ReportAnalysis& analysis) {
    std::vector<Group> groups;
    if (const auto* s = std::get_if<StrategyAnalysis>(&analysis)) {
        auto plain = [](const std::vector<Finding>& list) {
            std::vector<std::string> out;
            for (const auto& f : list) out.push_back("- **" + f.title + "**: " + f.detail);
            return out;
        };
        // Puts the severity inside the bold part, as in "- **[high] Title**: detail".
        auto severity = [](const std::vector<SeverityFinding>& list) {
            std::vector<std::string> out;
            for (const auto& f : list) out.push_back("- **[" + f.severity + "] " + f.title + "**: " + f.detail);
            return out;
        };
        std::vector<std::string> suggestions;
        for (const auto& g : s->robustness_suggestions) {
            suggestions.push_back("- **" + g.suggestion + "** — " + g.rationale);
        }
        groups = {{"Fortalezas", plain(s->strengths)},
                  {"Debilidades", plain(s->weaknesses)},
                  {"Señales de overfitting", severity(s->overfitting_signals)},
                  {"Riesgos estructurales", severity(s->structural_risks)},
                  {"Sugerencias de robustez", suggestions}};
    } else if (const auto* j = std::get_if<JournalAnalysis>(&analysis)) {
        auto plain = [](const std::vector<Finding>& list) {
            std::vector<std::string> out;
            for (const auto& f : list) out.push_back("- **" + f.title + "**: " + f.detail);
            return out;
        };
        std::vector<std::string> biases;
        for (const auto& b : j->biases) biases.push_back("- **" + b.title + "** (" + b.evidence + "): " + b.detail);
        std::vector<std::string> recommendations;
        for (const auto& g : j->recommendations) {
            recommendations.push_back("- **" + g.suggestion + "** — " + g.rationale);
        }
        groups = {{"Errores recurrentes", plain(j->recurring_errors)},
                  {"Gestión de riesgo inconsistente", plain(j->risk_inconsistency)},
                  {"Sesgos detectados", biases},
                  {"Recomendaciones", recommendations}};
    }
    return groups;
}

std::string analysis_summary(const ReportAnalysis& analysis) {
    if (const auto* s = std::get_if<StrategyAnalysis>(&analysis)) return s->summary;
    if (const auto* j = std::get_if<JournalAnalysis>(&analysis)) return j->summary;
    return {};
}

}  // namespace

std::string format_metric_value(const ojson* value, int decimals) {
    if (value == nullptr || value->is_null()) return "—";
    if (value->is_number_float()) {
        // Fixed notation can need 309 digits before the point for the largest double, plus sign,
        // point and decimals, so 400 bytes hold it with the few decimals used here. snprintf would
        // cut a longer text rather than overrun the buffer.
        char buffer[400];
        std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value->get<double>());
        return buffer;
    }
    if (value->is_string()) return value->get<std::string>();
    if (value->is_boolean()) return value->get<bool>() ? "True" : "False";
    // Integers end up here and ignore `decimals`; a nested array or object comes out as compact
    // JSON text.
    return value->dump();
}

std::vector<std::pair<std::string, std::string>> metric_rows(const ojson& m) {
    const auto fmt = [&](const char* key, int decimals = 2) { return format_metric_value(find_key(m, key), decimals); };
    // For metrics stored as fractions. The null test comes before the scaling so that a missing
    // value shows as a bare dash, without a percent sign.
    const auto percent_or_dash = [&](const char* key, int decimals) -> std::string {
        const ojson* value = find_key(m, key);
        if (value == nullptr || value->is_null()) return "—";
        const ojson scaled = scaled_by_100(value);
        return format_metric_value(&scaled, decimals) + "%";
    };
    const ojson* drawdown = find_key(m, "drawdown");
    const ojson empty = ojson::object();
    // A missing or non-object drawdown is read as an empty object, so both of its values become
    // dashes. `empty` is a named local because `dd` is a reference that must stay valid until the
    // rows are built.
    const ojson& dd = drawdown != nullptr && drawdown->is_object() ? *drawdown : empty;
    return {
        {"Trades totales", fmt("total_trades")},
        {"Ganadores / perdedores", fmt("winning_trades") + " / " + fmt("losing_trades")},
        {"Net profit", fmt("net_profit") + " (" + fmt("net_profit_pct") + "%)"},
        {"Profit factor", fmt("profit_factor", 3)},
        {"Win rate", percent_or_dash("win_rate", 1)},
        {"Expectancy", fmt("expectancy")},
        {"Payoff ratio", fmt("payoff_ratio", 3)},
        {"Racha máx. de pérdidas", fmt("max_consecutive_losses")},
        {"Sharpe anualizado", fmt("sharpe_annualized", 3)},
        {"Sortino anualizado", fmt("sortino_annualized", 3)},
        {"CAGR", percent_or_dash("cagr", 2)},
        {"Exposición", fmt("exposure_pct", 1) + "%"},
        {"Max drawdown", format_metric_value(find_key(dd, "max_drawdown_pct"), 2) + "% (" +
                             format_metric_value(find_key(dd, "max_drawdown_abs"), 2) + ")"},
    };
}

std::string render_markdown(const ReportData& data) {
    const bool has_analysis = !std::holds_alternative<std::monostate>(data.ai_analysis);
    // Blocks are joined by a blank line at the end. Lists and tables therefore go in as one block
    // from join_lines, since a blank line between table rows would end the table in Markdown.
    std::vector<std::string> blocks;
    blocks.push_back("# " + data.title);
    blocks.push_back("_" + data.subtitle + "_ — generado el " + report_drawing::report_time_text(data.generated_at) +
                     " UTC");
    blocks.push_back("## Resumen");
    blocks.push_back(has_analysis ? analysis_summary(data.ai_analysis) : "Ver métricas y gráficos abajo.");
    blocks.push_back("## Configuración");
    std::vector<std::string> config;
    for (const auto& [label, value] : data.config_lines) config.push_back("- **" + label + "**: " + value);
    if (!config.empty()) blocks.push_back(join_lines(config));
    blocks.push_back("## Métricas");
    std::vector<std::string> table = {"| Métrica | Valor |", "|---|---|"};
    for (const auto& [label, value] : metric_rows(data.metrics)) table.push_back("| " + label + " | " + value + " |");
    blocks.push_back(join_lines(table));
    blocks.push_back("## Gráficos");
    // These relative links work because the images sit beside the document. The names must match
    // EQUITY_CHART_FILE and HOURLY_CHART_FILE, which name the same charts in the returned paths.
    blocks.push_back("![Equity y drawdown](equity_drawdown.png)");
    blocks.push_back("![Distribución horaria](hourly_distribution.png)");
    blocks.push_back("## Análisis IA");
    if (!has_analysis) {
        blocks.push_back(
            "_Análisis IA no disponible para este informe (sin API key configurada, sin conexión, o no "
            "solicitado)._");
    } else {
        blocks.push_back("**Resumen**: " + analysis_summary(data.ai_analysis));
        for (const Group& group : markdown_groups(data.ai_analysis)) {
            blocks.push_back("### " + group.name);
            if (!group.items.empty()) blocks.push_back(join_lines(group.items));
        }
    }
    blocks.push_back("## Conclusiones y siguientes pasos");
    if (!has_analysis) {
        blocks.push_back("_Revisa las métricas y gráficos anteriores para definir los próximos pasos._");
    } else {
        std::vector<std::string> next;
        // The closing list repeats the suggestions without their rationale, which already stands
        // in the analysis section above.
        if (const auto* s = std::get_if<StrategyAnalysis>(&data.ai_analysis)) {
            for (const auto& g : s->robustness_suggestions) next.push_back("- " + g.suggestion);
        } else if (const auto* j = std::get_if<JournalAnalysis>(&data.ai_analysis)) {
            for (const auto& g : j->recommendations) next.push_back("- " + g.suggestion);
        }
        if (!next.empty()) blocks.push_back(join_lines(next));
    }
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += blocks[i];
    }
    out += "\n";
    return out;
}

ReportPaths generate_report(const ReportData& data, const fs::path& folder) {
    std::error_code ec;
    // An error is ignored at this point because creating the staging folder below throws if the
    // parent could not be made.
    fs::create_directories(folder.parent_path(), ec);
    // Hidden, so neither the status from disk nor a listing ever reads it as a report.
    const fs::path staged =
        common::unique_temp_sibling(folder.parent_path() / ("." + folder.filename().string()), ".staging");
    fs::create_directories(staged);
    try {
        // The charts come first because render_pdf takes their paths. Everything is written under
        // `staged`, so an older report in `folder` stays untouched until the swap.
        const ReportPaths charts = generate_charts(data, staged);
        common::write_file_atomic(staged / REPORT_MARKDOWN_FILE, render_markdown(data));
        render_pdf(data, charts, staged / REPORT_PDF_FILE);
        // Must stay the last step in the block: once it succeeds the report is visible. Staging in
        // the same parent directory keeps the move within one directory rather than across distant
        // paths.
        common::replace_directory_atomic(staged, folder);
    } catch (...) {
        // The error code overload keeps a failed cleanup from replacing the exception that is
        // being rethrown.
        fs::remove_all(staged, ec);
        throw;
    }
    // The paths are rebuilt on `folder` because those in `charts` point into the staging
    // directory, which has been moved away by now.
    return {{"markdown", folder / REPORT_MARKDOWN_FILE},
            {"pdf", folder / REPORT_PDF_FILE},
            {"equity_drawdown", folder / EQUITY_CHART_FILE},
            {"hourly_distribution", folder / HOURLY_CHART_FILE}};
}

}  // namespace corvane::ai
