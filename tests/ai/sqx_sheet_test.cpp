// The StrategyQuant X replication sheet's text, byte for byte, and its file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane_backtester/ai/lab/sqx_sheet.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "process.hpp"

namespace corvane::ai::lab {
namespace {

namespace fs = std::filesystem;
using common::ojson;

const std::string kSheetSettings =
    "## Configuración de réplica justa\n\n"
    "- **Datos**: el mismo símbolo (`EURUSD`) y el mismo rango de fechas que el run, construidos sobre los mismos "
    "datos M1 ya importados en `data/`. Una vela H1 es la agregación estándar de M1 (open de la primera, high el "
    "máximo, low el mínimo, close de la última), sin relleno sintético de los huecos de fin de semana.\n"
    "- **Spread**: fijo, no variable ni histórico, igual al `spread_typical_points` de `config/symbols.json` para "
    "`EURUSD` en el momento de la comparación (el motor usa un spread fijo en modo M1 porque el OHLC por sí solo no "
    "dice cuál fue el spread real de cada instante).\n"
    "- **Slippage**: 0, salvo que el run se haya configurado con un slippage distinto de cero.\n"
    "- **Timing de ejecución**: la señal se evalúa al cierre de la vela H1, pero la orden se ejecuta al precio del "
    "primer evento de la vela siguiente (su open); configura StrategyQuant X en \"Enter/Exit at Open\" de la vela "
    "siguiente, no en \"Enter at Close\".\n"
    "- **Semilla de indicadores**: si StrategyQuant X deja elegir la semilla de la media móvil, usa la de TA-Lib "
    "(la media simple de los primeros N valores como semilla); con semillas distintas los primeros valores, unas "
    "dos veces el periodo, pueden divergir antes de converger.\n"
    "- **Resolución SL/TP en la misma vela**: el run usó `intrabar_resolution=\"path\"`; cuando ambos niveles caen "
    "dentro de una misma vela, el motor decide de forma determinista por el orden interpolado O→H→L→C en una vela "
    "alcista y O→L→H→C en una bajista en modo \"path\", o siempre en el stop loss en modo \"worst_case\". "
    "StrategyQuant X suele aplicar su propia regla (a menudo el stop loss primero), que puede diferir; esto solo "
    "afecta a los trades cuyo stop y objetivo caben ambos en la vela de cierre.\n"
    "- **Corte de vela diaria**: `daily_close_hour_utc=0` (0 = medianoche UTC). Si StrategyQuant X ancla sus velas "
    "D1 y W1 a otra hora (por ejemplo al cierre de Nueva York, hacia las 22:00 UTC), ajusta ese parámetro para que "
    "coincidan.\n\n";

std::string sheet_checklist(const std::string& run_id) {
    return "## Checklist de validación cruzada\n\n"
           "1. Configura StrategyQuant X con la estrategia replicada como se indica arriba, sobre `EURUSD` y en el "
           "mismo rango que el run.\n"
           "2. Ejecuta el backtest en StrategyQuant X y exporta sus trades a CSV.\n"
           "3. Compara las dos listas de trades:\n\n"
           "   ```\n"
           "   corvane engine validate-sqx <export_sqx.csv> results/" +
           run_id +
           "/trades.parquet\n"
           "   ```\n\n"
           "4. Lee el informe de la comparación: diferencias sistemáticas de alrededor de una vela suelen significar "
           "que StrategyQuant X quedó en \"Enter at Close\" en lugar de \"Enter at Open de la vela siguiente\"; "
           "diferencias aisladas en velas donde el stop y el objetivo estaban ambos al alcance son la regla "
           "intrabar descrita arriba, no un defecto.\n\n";
}

SqxSheetData sheet_of_run() {
    SqxSheetData d;
    d.strategy_name = "EmaCross";
    d.symbol = "EURUSD";
    d.timeframe = "H1";
    d.strategy_params = ojson{{"slow", 26}, {"fast", 12.0}, {"risk", 0.5}, {"confirm", true}};
    d.source_code = "class EmaCross(Strategy):\n    pass\n";
    d.run_id = "0123456789ab";
    return d;
}

TEST(SqxSheet, BacktestSheetWithoutPseudocodeHasTheWholeLayout) {
    const std::string expected =
        "# Hoja de implementación SQX — EmaCross\n\n"
        "Símbolo: `EURUSD`  Timeframe: `H1`  \n"
        "**run_id**: `0123456789ab`\n\n"
        "## Traducción a bloques SQX (IA)\n\n"
        "_Traducción a pseudocódigo SQX no disponible (sin análisis de IA para este run) — revisa el código fuente "
        "incluido más abajo a mano._\n\n"
        "## Mapeo de parámetros\n\n"
        "| Parámetro | Valor | Notas |\n"
        "|---|---|---|\n"
        "| `slow` | 26 | Configúralo igual en el bloque correspondiente de SQX. |\n"
        "| `fast` | 12.0 | Configúralo igual en el bloque correspondiente de SQX. |\n"
        "| `risk` | 0.5 | Configúralo igual en el bloque correspondiente de SQX. |\n"
        "| `confirm` | True | Configúralo igual en el bloque correspondiente de SQX. |\n\n" +
        kSheetSettings + sheet_checklist("0123456789ab") +
        "## Código fuente de referencia\n\n"
        "```python\n"
        "class EmaCross(Strategy):\n"
        "    pass\n"
        "```\n";
    EXPECT_EQ(generate_sqx_sheet(sheet_of_run()), expected);

    // A blank answer of the model is no translation either.
    SqxSheetData blank = sheet_of_run();
    blank.ai_pseudocode = " \n";
    EXPECT_EQ(generate_sqx_sheet(blank), expected);
}

TEST(SqxSheet, LabSheetCarriesThesisAndLabIdAndKeepsTheRunIdPlaceholder) {
    SqxSheetData d;
    d.strategy_name = "LabBreakout";
    d.symbol = "EURUSD";
    d.timeframe = "H1";
    d.source_code = "class LabBreakout(Strategy):\n    pass";  // no final line end
    d.thesis = "Ruptura del rango asiático";
    d.lab_id = "aaaaaaaaaaaa";
    d.ai_pseudocode = "## Lógica de entrada\nIndicator1: EMA(Close, 12)\n\n## Lógica de salida\nSL 30 pips\n";
    const std::string expected =
        "# Hoja de implementación SQX — LabBreakout\n\n"
        "Símbolo: `EURUSD`  Timeframe: `H1`  \n"
        "**Tesis original**: Ruptura del rango asiático  \n"
        "**lab_id**: `aaaaaaaaaaaa`\n\n"
        "## Traducción a bloques SQX (IA)\n\n"
        "## Lógica de entrada\nIndicator1: EMA(Close, 12)\n\n## Lógica de salida\nSL 30 pips\n\n"
        "## Mapeo de parámetros\n\n"
        "_Esta estrategia no declara parámetros optimizables._\n\n" +
        kSheetSettings + sheet_checklist("{run_id}") +
        "## Código fuente de referencia\n\n"
        "```python\n"
        "class LabBreakout(Strategy):\n"
        "    pass\n"
        "```\n";
    EXPECT_EQ(generate_sqx_sheet(d), expected);
}

TEST(SqxSheet, SavingCreatesTheFolderAndReplacesAnEarlierSheet) {
    corvane::testing::TempDir dir;
    const fs::path folder = dir.path() / "lab_runs" / "aaaaaaaaaaaa";
    EXPECT_EQ(save_sqx_sheet("primera", folder), folder / "sqx_sheet.md");
    EXPECT_EQ(save_sqx_sheet("segunda ñ", folder), folder / "sqx_sheet.md");
    EXPECT_EQ(common::read_file(folder / "sqx_sheet.md"), "segunda ñ");
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);  // no temporary file left
}

TEST(SqxSheet, AClassSourceIsReadAloneByParsing) {
    const std::string file =
        "import math\n"
        "\n"
        "class Helper:\n"
        "    x = 1\n"
        "\n"
        "@decorate\n"
        "class Mine(Helper, Strategy):\n"
        "    def on_bar(self):\n"
        "        pass\n"
        "\n"
        "open('/tmp/never-run', 'w')\n";
    EXPECT_EQ(strategies::class_source_segment(file, "Mine"),
              "@decorate\nclass Mine(Helper, Strategy):\n    def on_bar(self):\n        pass\n");
    EXPECT_EQ(strategies::class_source_segment(file, "Helper"), "class Helper:\n    x = 1\n");
    EXPECT_EQ(strategies::class_source_segment(file, "Other"), std::nullopt);
    EXPECT_EQ(strategies::class_source_segment("class Mine(:\n", "Mine"), std::nullopt);
    EXPECT_FALSE(fs::exists("/tmp/never-run"));
}

}  // namespace
}  // namespace corvane::ai::lab
