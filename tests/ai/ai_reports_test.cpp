// Executive reports: the metric cells, the Markdown byte for byte, the PDF read back as text
// (pdftotext), the charts as PNG files, and a report that fails halfway leaving nothing behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/ai/reports.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "process.hpp"

namespace {

using namespace corvane::ai;
using corvane::common::ojson;
namespace fs = std::filesystem;

std::string pdf_text(const fs::path& pdf) {
    const fs::path out = pdf.parent_path() / "texto.txt";
    const std::string command = "pdftotext -layout '" + pdf.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return corvane::common::read_file(out);
}

ReportData sample_data() {
    ReportData data;
    data.title = "Informe de backtest — EmaCross";
    data.subtitle = "EURUSD H1 · 2024-01-01T00:00:00+00:00 a 2024-02-01T00:00:00+00:00";
    data.config_lines = {{"Estrategia", "EmaCross"}, {"Parámetros", "{'fast': 12, 'slow': 26.0}"}};
    data.metrics = ojson::parse(R"({"total_trades": 3, "winning_trades": 2, "losing_trades": 1, "net_profit": 0,
        "net_profit_pct": 0.0, "profit_factor": 1.23456, "win_rate": 0.5234, "expectancy": 2.675,
        "by_hour_of_day_utc": {"9": {"net_pnl": 12.5}, "14": {"net_pnl": -4.0}}})");
    data.equity_curve = ojson::parse(R"([{"timestamp_utc": "2024-01-01T00:00:00+00:00", "equity": 10000.0},
        {"timestamp_utc": "2024-01-10T00:00:00+00:00", "equity": 9800.0},
        {"timestamp_utc": "2024-02-01T00:00:00+00:00", "equity": 10100.0}])");
    data.generated_at = corvane::common::from_civil({2025, 3, 10, 14, 5, 59, 0});
    return data;
}

TEST(ReportCells, EachMetricRowKeepsItsForm) {
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Trades totales", "3"},
        {"Ganadores / perdedores", "2 / 1"},
        {"Net profit", "0 (0.00%)"},
        {"Profit factor", "1.235"},
        {"Win rate", "52.3%"},
        {"Expectancy", "2.67"},
        {"Payoff ratio", "—"},
        {"Racha máx. de pérdidas", "—"},
        {"Sharpe anualizado", "—"},
        {"Sortino anualizado", "—"},
        {"CAGR", "—"},
        {"Exposición", "—%"},
        {"Max drawdown", "—% (—)"},
    };
    EXPECT_EQ(metric_rows(sample_data().metrics), expected);
    EXPECT_EQ(metric_rows(ojson::object())[2].second, "— (—%)");
    const ojson half = 0.125;
    EXPECT_EQ(format_metric_value(&half), "0.12");
    const ojson text = "n/d";
    EXPECT_EQ(format_metric_value(&text, 3), "n/d");
}

TEST(ReportMarkdown, WithoutAnalysisTheFixedNoticesStand) {
    ReportData data = sample_data();
    data.config_lines = {{"Estrategia", "EmaCross"}};
    data.metrics = ojson::object();
    const std::string md = render_markdown(data);
    const std::string expected =
        "# Informe de backtest — EmaCross\n\n"
        "_EURUSD H1 · 2024-01-01T00:00:00+00:00 a 2024-02-01T00:00:00+00:00_ — generado el 2025-03-10 14:05 UTC\n\n"
        "## Resumen\n\nVer métricas y gráficos abajo.\n\n"
        "## Configuración\n\n- **Estrategia**: EmaCross\n\n"
        "## Métricas\n\n| Métrica | Valor |\n|---|---|\n| Trades totales | — |\n| Ganadores / perdedores | — / — |\n"
        "| Net profit | — (—%) |\n| Profit factor | — |\n| Win rate | — |\n| Expectancy | — |\n| Payoff ratio | — |\n"
        "| Racha máx. de pérdidas | — |\n| Sharpe anualizado | — |\n| Sortino anualizado | — |\n| CAGR | — |\n"
        "| Exposición | —% |\n| Max drawdown | —% (—) |\n\n"
        "## Gráficos\n\n![Equity y drawdown](equity_drawdown.png)\n\n![Distribución "
        "horaria](hourly_distribution.png)\n\n"
        "## Análisis IA\n\n_Análisis IA no disponible para este informe (sin API key configurada, sin conexión, o no "
        "solicitado)._\n\n"
        "## Conclusiones y siguientes pasos\n\n_Revisa las métricas y gráficos anteriores para definir los próximos "
        "pasos._\n";
    EXPECT_EQ(md, expected);
}

StrategyAnalysis analysis_with_markup() {
    StrategyAnalysis a;
    a.summary = "Gana con R<1 & pierde poco.";
    a.strengths = {{"Tendencia", "Funciona <bien> en H1"}};
    a.overfitting_signals = {{"Pocos trades", "high", "Solo 3 & nada más"}};
    a.robustness_suggestions = {{"Probar en M15", "más muestra"}};
    return a;
}

TEST(ReportMarkdown, AnEmptyGroupKeepsItsHeading) {
    ReportData data = sample_data();
    data.ai_analysis = analysis_with_markup();
    const std::string md = render_markdown(data);
    EXPECT_NE(md.find("## Resumen\n\nGana con R<1 & pierde poco.\n\n"), std::string::npos);
    EXPECT_NE(md.find("**Resumen**: Gana con R<1 & pierde poco.\n\n### Fortalezas\n\n- **Tendencia**: Funciona <bien> "
                      "en H1\n\n### Debilidades\n\n### Señales de overfitting\n\n- **[high] Pocos trades**: Solo 3 & "
                      "nada más\n\n### Riesgos estructurales\n\n### Sugerencias de robustez\n\n- **Probar en M15** — "
                      "más muestra\n\n## Conclusiones y siguientes pasos\n\n- Probar en M15\n"),
              std::string::npos)
        << md;
}

TEST(ReportFiles, TheFolderHoldsChartsMarkdownAndAPdfWhoseTextReadsBack) {
    corvane::testing::TempDir dir;
    ReportData data = sample_data();
    data.ai_analysis = analysis_with_markup();
    const fs::path folder = dir.path() / "reports" / "backtest-0123456789ab";
    const ReportPaths paths = generate_report(data, folder);
    EXPECT_EQ(paths.at("pdf"), folder / "report.pdf");
    for (const char* name : {"report.md", "report.pdf", "equity_drawdown.png", "hourly_distribution.png"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
    }
    EXPECT_EQ(corvane::common::read_file(folder / "equity_drawdown.png").substr(1, 3), "PNG");
    // Only the report folder: the staging folder is gone.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder.parent_path())) entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, (std::vector<std::string>{"backtest-0123456789ab"}));

    const std::string text = pdf_text(folder / "report.pdf");
    // The cover title wraps on its own line width.
    for (const char* expected :
         {"Informe de backtest —", "Informe generado el 2025-03-10 14:05 UTC — Corvane Backtester", "Configuración",
          "Parámetros: {'fast': 12, 'slow': 26.0}", "Profit factor", "1.235", "52.3%", "Análisis IA",
          "Gana con R<1 & pierde poco.", "• Tendencia: Funciona <bien> en H1", "Sin hallazgos en esta categoría.",
          "• [high] Pocos trades: Solo 3 & nada más", "• Probar en M15 — más muestra"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // No summary or conclusions sections in the PDF.
    EXPECT_EQ(text.find("Conclusiones"), std::string::npos);

    // A second report replaces the first whole.
    data.ai_analysis = std::monostate{};
    generate_report(data, folder);
    EXPECT_NE(pdf_text(folder / "report.pdf").find("Análisis IA no disponible para este informe"), std::string::npos);
}

TEST(ReportFiles, ALongAnalysisFlowsOverPagesAndAnEmptyCurveStillDraws) {
    corvane::testing::TempDir dir;
    ReportData data = sample_data();
    data.equity_curve = ojson::array();
    data.metrics = ojson::object();
    JournalAnalysis long_one;
    long_one.summary = "Sesión larga.";
    for (int i = 0; i < 120; ++i) {
        long_one.recurring_errors.push_back(
            {"Error " + std::to_string(i), std::string(300, 'x') + " fin" + std::to_string(i)});
    }
    long_one.biases = {{"Revancha", "#2, #5", "Tras perder, dobla el lote."}};
    data.ai_analysis = long_one;
    const fs::path folder = dir.path() / "manual-0123456789ab";
    generate_report(data, folder);
    const std::string text = pdf_text(folder / "report.pdf");
    const auto pages = std::count(text.begin(), text.end(), '\f');
    EXPECT_GT(pages, 8);
    EXPECT_NE(text.find("fin119"), std::string::npos);
    EXPECT_NE(text.find("• Revancha (#2, #5): Tras perder, dobla el lote."), std::string::npos);
    EXPECT_NE(text.find("Gestión de riesgo inconsistente"), std::string::npos);
}

TEST(ReportFiles, SeveralReportsRenderAtOnce) {
    corvane::testing::TempDir dir;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            ReportData data = sample_data();
            data.ai_analysis = analysis_with_markup();
            generate_report(data, dir.path() / ("r" + std::to_string(i)));
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(pdf_text(dir.path() / ("r" + std::to_string(i)) / "report.pdf").find("Gana con R<1"),
                  std::string::npos);
    }
}

}  // namespace
