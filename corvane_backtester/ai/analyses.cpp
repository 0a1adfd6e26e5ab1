/*
 * Builds the prompts for two AI diagnoses, sends each as a single user message to the deep model
 * and turns the structured answer into a typed result. The strategy path sends plain text, while
 * the journal path sends a list of blocks in which captions and images follow the text. Both share
 * the same text layout and the same closing rule on wording. Snapshots are read from disk while
 * the message is being built, and one that cannot be read is left out instead of failing the
 * analysis.
 */
#include "corvane_backtester/ai/analyses.hpp"

#include <system_error>

#include "corvane_backtester/common/base64.hpp"
#include "corvane_backtester/common/files.hpp"

namespace corvane::ai {

namespace fs = std::filesystem;
using common::ojson;

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be private to its source file.
const std::string_view PLAIN_LANGUAGE_RULE =
    "Redacción (obligatoria): el usuario nunca ve el JSON del contexto, así que nunca escribas nombres de campos, "
    "claves ni valores internos (nada con guion bajo ni en forma clave=valor, como sl_distance_pips, "
    "behavior_signals, max_consecutive_losses=4, close_reason=sl_hit o tag=worst); tradúcelos siempre a palabras "
    "de trader (\"la distancia del stop\", \"4 pérdidas seguidas\", \"se cerró en el stop loss\", \"la peor "
    "operación\"). Puedes citar cifras. Nunca menciones fases, secciones ni módulos internos del programa.";

namespace {

// The text names context keys and trade tags literally (by_hour_of_day_utc, by_day_of_week, best,
// worst, outlier_mae). Nothing in the code ties them to the context, so renaming one there means
// editing it here too.
constexpr std::string_view kStrategyPromptBody =
    "Eres un analista cuantitativo experto revisando el backtest de una estrategia de trading algorítmico para un "
    "usuario que la va a operar en real o a seguir optimizando.\n\n"
    "Recibes un contexto JSON comprimido con agregados de métricas, distribuciones en percentiles y una muestra "
    "acotada de trades significativos (los mejores, los peores y los atípicos por excursión adversa), nunca la "
    "lista completa. No inventes cifras que no estén en el contexto: si falta información, dilo en lugar de "
    "extrapolar.\n\n"
    "Evalúa específicamente estas cuatro dimensiones:\n"
    "1. **Fortalezas y debilidades**: cuándo gana y cuándo pierde la estrategia, con una hipótesis plausible, "
    "apoyándote en las etiquetas de los trades significativos (best, worst, outlier_mae) y en los desgloses de "
    "las métricas por hora UTC (by_hour_of_day_utc) y por día de la semana (by_day_of_week).\n"
    "2. **Señales de overfitting**: la degradación de cada métrica de in-sample a out-of-sample cuando la "
    "comparación está presente (una caída fuerte del profit factor o del Sharpe, o una subida fuerte del drawdown "
    "máximo, es la señal clásica); la sensibilidad de las métricas a cambios pequeños de parámetros cuando se dan "
    "varios runs con parámetros distintos (una sensibilidad alta ya es fragilidad); menos de unos 30 trades en "
    "total significa baja significancia estadística aunque las métricas sean buenas.\n"
    "3. **Riesgos estructurales**: P&L neto concentrado en pocas horas o días de la semana, o un puñado de trades "
    "grandes que dominan el resultado (compara el P&L de los trades etiquetados best con el beneficio neto "
    "total).\n"
    "4. **Sugerencias de robustez accionables**: concretas y verificables, ligadas a una cifra del contexto, nunca "
    "consejos genéricos.\n\n"
    "Responde en español citando cifras exactas; cita cada trade por su etiqueta, por ejemplo \"#7 EURUSD BUY "
    "15/03 14:30\", nunca por un id interno.";

// The thresholds live only in this wording. The 0.5 is a coefficient of variation, the standard
// deviation over the mean: stops averaging 20 pips with a deviation of 12 give 0.6 and count as
// erratic.
constexpr std::string_view kJournalPromptBody =
    "Eres un coach de trading revisando el journal de una sesión de replay manual, para ayudar al usuario a "
    "encontrar los patrones de comportamiento que le cuestan dinero.\n\n"
    "Recibes un contexto JSON comprimido con métricas agregadas, estadísticas de consistencia del riesgo "
    "(distancia del stop en pips y tamaño de lote, con su coeficiente de variación), señales de comportamiento "
    "precalculadas y una muestra acotada de trades significativos, nunca el journal completo. Las imágenes "
    "adjuntas son capturas del gráfico en la entrada y la salida de los trades significativos que tienen captura: "
    "enriquecen la lectura de esos trades y no debes usarlas para inventar detalles que no se ven.\n\n"
    "Evalúa específicamente estas cuatro dimensiones:\n"
    "1. **Errores recurrentes de entrada y salida** repetidos entre los trades significativos (por ejemplo, entrar "
    "contra una tendencia visible en la captura, o cierres manuales sistemáticamente peores que dejar trabajar "
    "el stop o el objetivo).\n"
    "2. **Gestión de riesgo inconsistente** según el bloque de consistencia del riesgo: un coeficiente de "
    "variación por encima de 0.5 aproximadamente en la distancia del stop o en el lote significa que el riesgo "
    "varía sin regla aparente; si hay trades sin stop, señálalo explícitamente.\n"
    "3. **Sesgos de comportamiento**: una tasa alta de stops movidos sugiere dejar crecer las pérdidas; muchos "
    "ganadores cortados pronto sugieren cerrar las ganancias demasiado rápido (compara el P&L con el MFE y la "
    "relación MFE/P&L); los candidatos a revancha sugieren revenge trading. Cada sesgo que reportes debe citar "
    "como evidencia las etiquetas o los números de los trades significativos.\n"
    "4. **Recomendaciones accionables**, concretas y comprobables en la próxima sesión, nunca genéricas.\n\n"
    "Responde en español citando cifras y la etiqueta de cada trade, por ejemplo \"#7 EURUSD BUY 15/03 14:30\", "
    "en lugar de cualquier id interno, porque el usuario no ve ids en la aplicación pero sí puede contar filas en "
    "el historial de trades.";

constexpr std::string_view kStrategyOpening =
    "Analiza este backtest (o barrido de backtests) y devuelve tu diagnóstico estructurado.";
constexpr std::string_view kJournalOpening =
    "Analiza esta sesión de replay manual y devuelve tu diagnóstico estructurado.";

// A brace list whose items are all pairs starting with a string becomes a JSON object, not an
// array.
ojson text_block(std::string text) { return ojson{{"type", "text"}, {"text", std::move(text)}}; }

// The media type is fixed, so the bytes must already be a PNG. Base64 writes 4 characters for
// every 3 bytes, so a 300,000 byte image adds 400,000 characters to the request.
ojson image_block(const std::string& png_bytes) {
    ojson source;
    source["type"] = "base64";
    source["media_type"] = "image/png";
    source["data"] = common::encode_base64(png_bytes);
    return ojson{{"type", "image"}, {"source", std::move(source)}};
}

// The file's bytes when it is still there; a snapshot deleted since is skipped.
std::optional<std::string> read_snapshot(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    std::error_code ec;
    // The error_code overload reports a bad path as false instead of throwing, and a directory is
    // turned away as well.
    if (!fs::is_regular_file(*path, ec)) return std::nullopt;
    try {
        // The file can still vanish or prove unreadable after the check above, so a failed read
        // also counts as no snapshot.
        return common::read_file(*path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// The text is joined once, on the first call, and the reference stays valid until the program
// ends. The body has no trailing newline, so the blank line before the rule comes from here.
const std::string& strategy_analysis_system_prompt() {
    static const std::string prompt = std::string(kStrategyPromptBody) + "\n\n" + std::string(PLAIN_LANGUAGE_RULE);
    return prompt;
}

const std::string& journal_analysis_system_prompt() {
    static const std::string prompt = std::string(kJournalPromptBody) + "\n\n" + std::string(PLAIN_LANGUAGE_RULE);
    return prompt;
}

std::string analysis_user_text(std::string_view opening, const ojson& context) {
    // The newline before the closing fence puts it on a line of its own, without which the JSON
    // block would not end.
    return std::string(opening) + "\n\n```json\n" + context_text(context) + "\n```";
}

StrategyAnalysis analyze_strategy_runs(const ojson& context, const AIClient& client, const AIConfig& config) {
    // ojson::array is spelled out because plain braces around one object can be taken for that
    // object instead of a list holding it.
    const ojson messages =
        ojson::array({ojson{{"role", "user"}, {"content", analysis_user_text(kStrategyOpening, context)}}});
    // The schema sent here and the from_dict that reads the answer must agree on field names, so
    // change the two together.
    auto [answer, usage] = client.complete_structured(config.deep_model, strategy_analysis_system_prompt(), messages,
                                                      strategy_analysis_schema(), ANALYSIS_MAX_TOKENS);
    return StrategyAnalysis::from_dict(answer);
}

ojson journal_content_blocks(const ManualJournalContext& context,
                             const std::map<std::string, SnapshotPaths>& snapshot_paths,
                             std::size_t max_trades_with_images) {
    // The text block comes first and is present even when no image follows.
    ojson blocks = ojson::array({text_block(analysis_user_text(kJournalOpening, context.json))});
    if (snapshot_paths.empty()) return blocks;
    std::size_t with_images = 0;
    for (const auto& trade : context.significant) {
        // Tested before each trade, so a limit of 0 gives the text block alone.
        if (with_images >= max_trades_with_images) break;
        // Trades without a snapshot, or without an entry in the map, are passed over and do not
        // count towards the limit.
        if (!trade.has_snapshot) continue;
        const auto paths = snapshot_paths.find(trade.position_id);
        if (paths == snapshot_paths.end()) continue;
        bool added = false;
        // Holds pointers to the optional paths, so no path is copied; the order puts the entry
        // shot before the exit shot.
        const std::pair<const std::optional<fs::path>*, const char*> shots[] = {{&paths->second.entry, "entrada"},
                                                                                {&paths->second.exit, "salida"}};
        for (const auto& [path, kind] : shots) {
            const auto bytes = read_snapshot(*path);
            if (!bytes) continue;
            // The caption is added only once the bytes are in hand, so none is left without its
            // picture, and it comes right before the image to tell the model which trade and
            // moment it shows.
            blocks.push_back(
                text_block("Trade " + trade.label + " (" + trade.tag + ") — captura de " + std::string(kind) + ":"));
            blocks.push_back(image_block(*bytes));
            added = true;
        }
        // The limit counts trades, not images. With 6 trades that have both shots the result is 12
        // images and 25 blocks: the text, then two captions and two images per trade. A trade
        // whose files are all gone uses up no place.
        if (added) ++with_images;
    }
    return blocks;
}

JournalAnalysis analyze_manual_journal(const ManualJournalContext& context, const AIClient& client,
                                       const AIConfig& config,
                                       const std::map<std::string, SnapshotPaths>& snapshot_paths,
                                       std::size_t max_trades_with_images) {
    // All images are read and encoded before the request starts, so the whole message is in memory
    // at once and later changes to the files have no effect on it.
    const ojson messages = ojson::array({ojson{
        {"role", "user"}, {"content", journal_content_blocks(context, snapshot_paths, max_trades_with_images)}}});
    auto [answer, usage] = client.complete_structured(config.deep_model, journal_analysis_system_prompt(), messages,
                                                      journal_analysis_schema(), ANALYSIS_MAX_TOKENS);
    // As in the strategy path, the answer's fields must match journal_analysis_schema.
    return JournalAnalysis::from_dict(answer);
}

}  // namespace corvane::ai
