/*
 * Assembles a Spanish Markdown guide for rebuilding a strategy in StrategyQuant X, and asks a
 * model for the one part that needs interpretation. The two jobs are separate: generate_pseudocode
 * makes the model call, and generate_sqx_sheet makes none, reading the translation from the data's
 * ai_pseudocode field. A caller that wants the translation must therefore store it there before
 * building the sheet. The sheet is a list of blocks joined by blank lines, and save_sqx_sheet then
 * writes the finished text. The helpers return text without a trailing line end, so the joins
 * alone decide the spacing.
 */
#include "corvane_backtester/ai/lab/sqx_sheet.hpp"

#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::ai::lab {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Stands in for the translation when it is absent or holds nothing but whitespace. The underscores
// make it italic in Markdown.
constexpr const char* kSheetNoPseudocode =
    "_Traducción a pseudocódigo SQX no disponible (sin análisis de IA para este run) — revisa el código fuente "
    "incluido más abajo a mano._";
constexpr const char* kSheetNoParams = "_Esta estrategia no declara parámetros optimizables._";
constexpr const char* kSheetParamNote = "Configúralo igual en el bloque correspondiente de SQX.";
// Stays literally in the checklist's command when the data has no run id, giving
// results/{run_id}/trades.parquet for the reader to fill in.
constexpr const char* kSheetMissingRunId = "{run_id}";

// A parameter value as the strategy language prints it: 12, 26.0, True, the text itself.
std::string sheet_param_text(const ojson& value) {
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_integer()) return common::py_repr(value.get<long long>());
    if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
    if (value.is_number_float()) return common::py_repr(value.get<double>());
    // Text goes in without quotes, unlike the JSON dump below, which is left for lists and
    // objects.
    if (value.is_string()) return value.get<std::string>();
    return common::dump_compact(value);
}

// The separator goes between parts only: no parts give an empty string, and one part comes back
// unchanged.
std::string sheet_join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// The source with exactly one line end before a closing fence.
std::string sheet_fenced_source(const std::string& source) {
    // Only a missing line end is added: "x = 1" gains one, while text that already ends in one
    // stays as it is. An empty source gains none either, because the opening fence line already
    // ends in one.
    std::string out = "```python\n" + source;
    if (!out.ends_with('\n')) out += '\n';
    // Nothing follows the closing fence, so a caller that needs a final line end adds it itself.
    return out + "```";
}

// The symbol, timeframe, intrabar mode and daily close hour come from the data; the rest is fixed
// advice. The spread is given by the name of its setting, since the sheet's data carries no spread
// value.
std::string sheet_settings_block(const SqxSheetData& d) {
    const std::string symbol = "`" + d.symbol + "`";
    // Adjacent literals merge at compile time, before any + is applied, so each + here has a
    // std::string on one side. Splitting a literal with + could leave two plain pointers to add,
    // which does not compile.
    std::vector<std::string> bullets = {
        "- **Datos**: el mismo símbolo (" + symbol +
            ") y el mismo rango de fechas que el run, construidos sobre los mismos datos M1 ya importados en "
            "`data/`. Una vela " +
            d.timeframe +
            " es la agregación estándar de M1 (open de la primera, high el máximo, low el mínimo, close de la "
            "última), sin relleno sintético de los huecos de fin de semana.",
        "- **Spread**: fijo, no variable ni histórico, igual al `spread_typical_points` de `config/symbols.json` "
        "para " +
            symbol +
            " en el momento de la comparación (el motor usa un spread fijo en modo M1 porque el OHLC por sí solo no "
            "dice cuál fue el spread real de cada instante).",
        "- **Slippage**: 0, salvo que el run se haya configurado con un slippage distinto de cero.",
        "- **Timing de ejecución**: la señal se evalúa al cierre de la vela " + d.timeframe +
            ", pero la orden se ejecuta al precio del primer evento de la vela siguiente (su open); configura "
            "StrategyQuant X en \"Enter/Exit at Open\" de la vela siguiente, no en \"Enter at Close\".",
        "- **Semilla de indicadores**: si StrategyQuant X deja elegir la semilla de la media móvil, usa la de "
        "TA-Lib (la media simple de los primeros N valores como semilla); con semillas distintas los primeros "
        "valores, unas dos veces el periodo, pueden divergir antes de converger.",
        "- **Resolución SL/TP en la misma vela**: el run usó `intrabar_resolution=\"" + d.intrabar_resolution +
            "\"`; cuando ambos niveles caen dentro de una misma vela, el motor decide de forma determinista por el "
            "orden interpolado O→H→L→C en una vela alcista y O→L→H→C en una bajista en modo \"path\", o siempre "
            "en el stop loss en modo \"worst_case\". StrategyQuant X suele aplicar su propia regla (a menudo el "
            "stop loss primero), que puede diferir; esto solo afecta a los trades cuyo stop y objetivo caben "
            "ambos en la vela de cierre.",
        "- **Corte de vela diaria**: `daily_close_hour_utc=" +
            common::py_repr(static_cast<long long>(d.daily_close_hour_utc)) +
            "` (0 = medianoche UTC). Si StrategyQuant X ancla sus velas D1 y W1 a otra hora (por ejemplo al cierre "
            "de Nueva York, hacia las 22:00 UTC), ajusta ese parámetro para que coincidan.",
    };
    // Single line ends keep the bullets in one Markdown list.
    return "## Configuración de réplica justa\n\n" + sheet_join(bullets, "\n");
}

std::string sheet_checklist_block(const SqxSheetData& d) {
    const std::string run_id = d.run_id ? *d.run_id : std::string(kSheetMissingRunId);
    std::string out = "## Checklist de validación cruzada\n\n";
    out += "1. Configura StrategyQuant X con la estrategia replicada como se indica arriba, sobre `" + d.symbol +
           "` y en el mismo rango que el run.\n";
    out += "2. Ejecuta el backtest en StrategyQuant X y exporta sus trades a CSV.\n";
    out += "3. Compara las dos listas de trades:\n\n";
    // The three-space indent keeps the code block inside item 3. Without it the list would end
    // here, and item 4 would start a new one.
    out += "   ```\n   corvane engine validate-sqx <export_sqx.csv> results/" + run_id + "/trades.parquet\n   ```\n\n";
    out +=
        "4. Lee el informe de la comparación: diferencias sistemáticas de alrededor de una vela suelen significar "
        "que StrategyQuant X quedó en \"Enter at Close\" en lugar de \"Enter at Open de la vela siguiente\"; "
        "diferencias aisladas en velas donde el stop y el objetivo estaban ambos al alcance son la regla intrabar "
        "descrita arriba, no un defecto.";
    return out;
}

}  // namespace

const std::string& sqx_pseudocode_system_prompt() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid for callers.
    static const std::string prompt =
        "Eres un experto en StrategyQuant X (SQX). Traduces estrategias escritas en Python contra la \"Strategy API "
        "propia de Corvane Backtester\" a la lógica de bloques o de AlgoWizard que un usuario de SQX seguiría para "
        "reconstruirlas a mano.\n\n"
        "Recibirás el código fuente completo de una clase `Strategy`. Responde únicamente con estas dos secciones "
        "Markdown, y nada más:\n\n"
        "## Lógica de entrada\n"
        "Pseudocódigo en términos de bloques típicos de SQX (bloques de indicadores, condiciones de entrada, money "
        "management). No escribas código literal: da la traducción conceptual que un usuario de SQX reconocería. "
        "Ejemplo: \"Indicator1: EMA(Close, 12) cruza por encima de Indicator2: EMA(Close, 26) -> Entry Long, Money "
        "Management: % Risk del equity con SL en pips\".\n\n"
        "## Lógica de salida\n"
        "Lo mismo para el cierre de posiciones, el stop loss, el take profit y el trailing stop cuando los haya.\n\n"
        "No inventes indicadores ni condiciones que no estén en el código. Si una parte de la lógica no tiene un "
        "equivalente directo entre los bloques estándar de SQX, dilo claramente.";
    return prompt;
}

std::string generate_pseudocode(const std::string& source_code, const AIClient& client, const AIConfig& config) {
    // Uses the same fencing as the sheet's source section, so the model can tell the code from the
    // sentence before it.
    const std::string user = "Código fuente de la estrategia:\n\n" + sheet_fenced_source(source_code);
    // The inner braces build one object with role and content; ojson::array wraps it, so the
    // conversation is a list even with a single message.
    const ojson messages = ojson::array({ojson{{"role", "user"}, {"content", user}}});
    // The call gives back the text and its usage; only the text is passed on. It is not trimmed
    // here, because generate_sqx_sheet strips it.
    auto [text, usage] =
        client.complete_text(config.deep_model, sqx_pseudocode_system_prompt(), messages, SQX_PSEUDOCODE_MAX_TOKENS);
    return text;
}

// Pushes seven blocks in reading order: title, header, translation, parameters, settings,
// checklist and source. Missing optional data shortens a block or swaps in a notice, but never
// drops a block.
std::string generate_sqx_sheet(const SqxSheetData& d) {
    std::vector<std::string> blocks;
    blocks.push_back("# Hoja de implementación SQX — " + d.strategy_name);

    std::vector<std::string> header = {"Símbolo: `" + d.symbol + "`  Timeframe: `" + d.timeframe + "`"};
    if (d.thesis) header.push_back("**Tesis original**: " + *d.thesis);
    if (d.lab_id) header.push_back("**lab_id**: `" + *d.lab_id + "`");
    if (d.run_id) header.push_back("**run_id**: `" + *d.run_id + "`");
    // Two spaces before the line end are a Markdown hard break, so the header's entries stay on
    // separate lines within one paragraph.
    blocks.push_back(sheet_join(header, "  \n"));

    // Stripping first makes an answer of only spaces or line ends count as missing, so the notice
    // appears instead of an empty section.
    const std::string pseudocode = d.ai_pseudocode ? common::strip(*d.ai_pseudocode) : std::string();
    blocks.push_back("## Traducción a bloques SQX (IA)\n\n" + (pseudocode.empty() ? kSheetNoPseudocode : pseudocode));

    std::string params = "## Mapeo de parámetros\n\n";
    // An empty or non-object value gets a sentence, since a table would have a heading and no
    // rows.
    if (d.strategy_params.is_object() && !d.strategy_params.empty()) {
        params += "| Parámetro | Valor | Notas |\n|---|---|---|";
        // Each row brings its own leading line end, so the table has no blank line inside it,
        // which would end it early.
        for (const auto& [name, value] : d.strategy_params.items()) {
            params += "\n| `" + name + "` | " + sheet_param_text(value) + " | " + kSheetParamNote + " |";
        }
    } else {
        params += kSheetNoParams;
    }
    blocks.push_back(std::move(params));

    blocks.push_back(sheet_settings_block(d));
    blocks.push_back(sheet_checklist_block(d));
    // The added line end closes the whole document, because the join puts nothing after the last
    // block.
    blocks.push_back("## Código fuente de referencia\n\n" + sheet_fenced_source(d.source_code) + "\n");
    return sheet_join(blocks, "\n\n");
}

fs::path save_sqx_sheet(const std::string& markdown, const fs::path& folder) {
    // An existing folder is no error here, so a sheet can be saved again into the same place.
    fs::create_directories(folder);
    const fs::path path = folder / SQX_SHEET_FILE;
    common::write_file_atomic(path, markdown);
    return path;
}

}  // namespace corvane::ai::lab
