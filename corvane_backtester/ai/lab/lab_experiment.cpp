/*
 * Lets a model write a trading strategy turn by turn and tests each version over the in-sample
 * range. run_lab_experiment sends one message per turn, built from the previous turn's outcome,
 * then validates the code, backtests it in a worker and stores the iteration before going on. The
 * loop ends at the turn limit, on "give_up", or on a declared candidate whose run succeeded; if
 * the last iteration ran, its code goes to certify_candidate. The system prompt and the answer
 * schema are built once per process and shared by all experiments. lab_config_problems is a
 * separate check that the loop does not call.
 */
#include "corvane_backtester/ai/lab/lab_experiment.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/lab/lab_certification.hpp"
#include "corvane_backtester/ai/lab/lab_store.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"

namespace corvane::ai::lab {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// The launch body's field rules, in the wording the request validator uses for the same bounds,
// so a refusal reads the same whether it came from the body or from a caller's own config.
class LabConfigRules {
public:
    // Keeps a reference to the caller's list, which must outlive this object; real() also reads
    // the list's size to learn whether a bound has just failed.
    explicit LabConfigRules(std::vector<std::string>& out) : out_(out) {}

    // Returns false so that the caller skips the bounds: a NaN would fail each of them and add a
    // second message to the one that matters.
    bool finite(const char* name, double value) {
        if (std::isfinite(value)) return true;
        add(name, "Input should be a finite number");
        return false;
    }
    // The test is a negated comparison on purpose: a NaN compares false with everything, so it is
    // reported instead of slipping through. The other three bounds are written the same way. The
    // bound stays an integer so that the message reads "1" and not "1.000000".
    template <class N>
    void ge(const char* name, N value, long long bound) {
        if (!(static_cast<double>(value) >= static_cast<double>(bound)))
            add(name, "Input should be greater than or equal to " + std::to_string(bound));
    }
    template <class N>
    void gt(const char* name, N value, long long bound) {
        if (!(static_cast<double>(value) > static_cast<double>(bound)))
            add(name, "Input should be greater than " + std::to_string(bound));
    }
    template <class N>
    void le(const char* name, N value, long long bound) {
        if (!(static_cast<double>(value) <= static_cast<double>(bound)))
            add(name, "Input should be less than or equal to " + std::to_string(bound));
    }
    template <class N>
    void lt(const char* name, N value, long long bound) {
        if (!(static_cast<double>(value) < static_cast<double>(bound)))
            add(name, "Input should be less than " + std::to_string(bound));
    }
    // A real field with both bounds; each bound reported on its own, as the validator does.
    void real(const char* name, double value, std::optional<long long> gt_bound, std::optional<long long> ge_bound,
              std::optional<long long> lt_bound, std::optional<long long> le_bound) {
        if (!finite(name, value)) return;
        const std::size_t before = out_.size();
        if (gt_bound) gt(name, value, *gt_bound);
        if (ge_bound) ge(name, value, *ge_bound);
        // A value that broke its lower bound is not compared with the upper one: -5 in a field
        // from 0 to 100 gives one problem.
        if (out_.size() != before) return;
        if (lt_bound) lt(name, value, *lt_bound);
        if (le_bound) le(name, value, *le_bound);
    }
    void add(const char* name, const std::string& message) { out_.push_back(std::string(name) + ": " + message); }

private:
    std::vector<std::string>& out_;
};

}  // namespace

// Unset optionals are written as null instead of being left out, so a stored config has the same
// keys whatever was chosen. Dates are written as UTC text.
ojson to_dict(const LabExperimentConfig& c) {
    ojson out = ojson::object();
    out["symbol"] = c.symbol;
    out["timeframe"] = c.timeframe;
    out["is_start"] = common::iso_utc(c.is_start);
    out["is_end"] = common::iso_utc(c.is_end);
    out["oos_start"] = common::iso_utc(c.oos_start);
    out["oos_end"] = common::iso_utc(c.oos_end);
    out["thesis"] = common::value_or_null(c.thesis);
    out["allowed_indicator_hint"] = common::value_or_null(c.allowed_indicator_hint);
    out["max_iterations"] = c.max_iterations;
    out["timeout_seconds_per_backtest"] = c.timeout_seconds_per_backtest;
    out["deep_model_last_n_iterations"] = c.deep_model_last_n_iterations;
    out["account_currency"] = c.account_currency;
    out["initial_balance"] = c.initial_balance;
    out["mode"] = c.mode;
    out["min_trades"] = c.min_trades;
    out["min_oos_profit_factor"] = c.min_oos_profit_factor;
    out["max_oos_drawdown_pct"] = c.max_oos_drawdown_pct;
    out["min_pct_windows_oos_positive"] = c.min_pct_windows_oos_positive;
    out["max_prop_violation_pct"] = common::value_or_null(c.max_prop_violation_pct);
    out["n_windows"] = c.n_windows;
    out["oos_fraction"] = c.oos_fraction;
    out["n_monte_carlo_simulations"] = c.n_monte_carlo_simulations;
    out["origin_playbook_id"] = common::value_or_null(c.origin_playbook_id);
    return out;
}

// Gathers every problem instead of stopping at the first, and an empty list means that the config
// passed. Symbol, timeframe and account currency are not examined here.
std::vector<std::string> lab_config_problems(const LabExperimentConfig& c) {
    std::vector<std::string> problems;
    LabConfigRules rules(problems);

    // A later date is compared only with an earlier one that passed its own check.
    bool is_end_valid = true;
    if (c.is_end <= c.is_start) {
        rules.add("is_end", "is_end debe ser posterior a is_start");
        is_end_valid = false;
    }
    bool oos_start_valid = true;
    // Equality is allowed, so the out-of-sample range may begin at the very instant the in-sample
    // range ends. A later start, leaving a gap, passes too.
    if (is_end_valid && c.oos_start < c.is_end) {
        rules.add("oos_start",
                  "oos_start no puede ser anterior a is_end (el OOS debe quedar reservado, nunca visto durante la "
                  "iteración)");
        oos_start_valid = false;
    }
    // Skipped when oos_start was refused, to avoid a second message about the same date. When
    // is_end was the one refused, oos_start was never judged and counts as valid, so this
    // comparison still runs.
    if (oos_start_valid && c.oos_end <= c.oos_start) rules.add("oos_end", "oos_end debe ser posterior a oos_start");

    rules.ge("max_iterations", c.max_iterations, 1);
    rules.le("max_iterations", c.max_iterations, 30);
    // The last four arguments are, in order, above, at least, below and at most, with {} for no
    // bound. Here the time-out must be greater than 0 and has no ceiling.
    rules.real("timeout_seconds_per_backtest", c.timeout_seconds_per_backtest, 0, {}, {}, {});
    // May exceed max_iterations, in which case lab_model_for_turn picks the deep model for every
    // turn.
    rules.ge("deep_model_last_n_iterations", c.deep_model_last_n_iterations, 0);
    rules.real("initial_balance", c.initial_balance, 0, {}, {}, {});
    if (c.mode != "tick" && c.mode != "m1") rules.add("mode", "Input should be 'tick' or 'm1'");
    rules.ge("min_trades", c.min_trades, 0);
    rules.real("min_oos_profit_factor", c.min_oos_profit_factor, {}, 0, {}, {});
    rules.real("max_oos_drawdown_pct", c.max_oos_drawdown_pct, 0, {}, {}, {});
    rules.real("min_pct_windows_oos_positive", c.min_pct_windows_oos_positive, {}, 0, {}, 100);
    // An unset limit is valid and switches the prop-firm check off during certification.
    if (c.max_prop_violation_pct) rules.real("max_prop_violation_pct", *c.max_prop_violation_pct, {}, 0, {}, 100);
    rules.ge("n_windows", c.n_windows, 1);
    // Both ends are excluded: 0.3 passes, while 0 and 1 are refused.
    rules.real("oos_fraction", c.oos_fraction, 0, {}, 1, {});
    rules.ge("n_monte_carlo_simulations", c.n_monte_carlo_simulations, 1);
    return problems;
}

// The same form goes to persist_iteration after each turn and into the final experiment, so both
// hold identical entries. A value that was never set is written as null.
ojson to_dict(const LabIteration& it) {
    ojson out = ojson::object();
    out["index"] = it.index;
    out["model"] = it.model;
    out["reasoning"] = it.reasoning;
    out["code"] = it.code;
    out["action"] = it.action;
    out["ok"] = it.ok;
    out["metrics"] = it.metrics ? *it.metrics : ojson(nullptr);
    out["strategy_params"] = it.strategy_params ? *it.strategy_params : ojson(nullptr);
    out["error"] = common::value_or_null(it.error);
    out["input_tokens"] = it.input_tokens;
    out["output_tokens"] = it.output_tokens;
    return out;
}

}  // namespace corvane::ai::lab

namespace corvane::ai::lab {

namespace {

// The prompt is kept in separate pieces, which build_lab_system_prompt joins with blank lines.
// They are sent to the model as they stand, so an edit to the wording changes what the model is
// told.
constexpr const char* kPromptRole =
    "Eres un ingeniero cuantitativo que escribe estrategias de trading algorítmico en Python contra la API propia "
    "del programa (\"Strategy API de Corvane Backtester\"), no en Pine Script ni en MQL5. Tu código corre sobre un "
    "motor de backtesting real, con spread, slippage, comisión y un guardián anti look-ahead: cualquier lectura de "
    "datos futuros lanza `LookaheadError` al instante.";

// The heading tells the model that no other methods exist, so a method added to the strategy API
// stays unknown to it until it is listed here, and one removed there must go from here too.
constexpr const char* kPromptApi = R"TXT(## Referencia de la API (íntegra, no hay más métodos que estos)

- Importa solo `from corvane_backtester.engine.strategy import Strategy, Param` y escribe UNA subclase de `Strategy`.
- Atributos de clase obligatorios: `symbol` (por ejemplo "EURUSD") y `timeframe` (por ejemplo "M15"). El experimento los sustituye en cada ejecución por su símbolo y su timeframe.
- Parámetros optimizables como atributos de clase: `nombre = Param(default, min=..., max=..., step=..., label="...")`. Dentro de la estrategia `self.nombre` ya es el número resuelto (puede llegar como float: usa `int(self.periodo)` para un período).
- `init(self)`: se llama una vez, antes de que haya ninguna vela visible. Úsalo solo para declarar indicadores con `self.I(funcion, serie_de_entrada, ..., name="opcional", **parametros_de_la_funcion)`, por ejemplo `self.ema = self.I(talib.EMA, self.data.close, timeperiod=20)`. Funciones TA-Lib habituales: SMA, EMA, WMA, DEMA, TEMA, KAMA, BBANDS, RSI, MACD, STOCH, STOCHRSI, ADX, CCI, MOM, ROC, WILLR, MFI, ATR, NATR, TRANGE, OBV, SAR, TRIX, ULTOSC, AROON, AROONOSC, CMO, PPO, APO, BOP, DX, MINUS_DI, PLUS_DI, STDDEV, VAR, LINEARREG.
- Las series se indexan con offsets negativos: `serie[-1]` es el último valor cerrado, `serie[-2]` el anterior. Un offset de 0 o mayor lanza `LookaheadError`. Una función con varias salidas (BBANDS, MACD, STOCH, AROON...) devuelve una tupla de series.
- `on_bar(self, bar)`: se llama una vez por vela cerrada; la vela cerrada y las anteriores están en `self.data` (`open`, `high`, `low`, `close`, `volume`, `timestamp`).
- La hora de la vela es `self.data.timestamp[-1]`, un instante UTC (un `numpy.datetime64` sin zona): es la única forma de saber la hora. Pásalo a datetime UTC con `t = self.data.timestamp[-1].astype("datetime64[us]").item().replace(tzinfo=datetime.timezone.utc)` (con `import datetime`) y usa `t.hour`, `t.minute`, `t.weekday()` o `t.date()`; `expires_at` pide un datetime con zona como ese. Ejemplo de rango asiático y ruptura de Londres por hora UTC: acumula máximo y mínimo mientras la hora está entre 0 y 6, reinícialos cuando cambia la fecha, y prueba la ruptura mientras la hora está entre 7 y 11. Las sesiones caen en horas UTC fijas, sin horario de verano.
- Las series no admiten slices (`serie[-10:]` falla): recorre los offsets uno a uno con una cota fija (`for k in range(1, 11): serie[-k]`) o guarda estado propio en el objeto de la estrategia.
- Órdenes: `self.buy(...)` y `self.sell(...)` con exactamente uno de `lots` o `risk_pct`; `risk_pct` necesita `sl_pips` o `sl_price`; opcionales `tp_pips`/`tp_price` y `trailing_pips`; nunca mezcles pips y precio en la misma orden. Órdenes pendientes con `order_type="limit"` o `order_type="stop"` y `price=...`, y `expires_at=...` (un datetime UTC) para que se cancelen solas. Devuelven la orden creada (guárdala si es pendiente, para cancelarla después).
- `self.data.tf("H1")` da otro timeframe del mismo símbolo, también como entrada de indicadores.
- `self.position` (la posición abierta o None), `self.positions` (todas), `self.close()` (todas) o `self.close(posicion, volume=...)` (una, opcionalmente parcial) y `self.cancel(orden)` (una orden pendiente).
- Valores de cuenta de solo lectura en `self.account`: `balance`, `equity`, `used_margin`, `free_margin`, `margin_level_pct`.
- Todo mal uso lanza `StrategyError` con un mensaje explícito: corrígelo a partir de su texto literal.)TXT";

// Only informs the model; the source is judged by validate_generated_code. The two have to agree,
// or the model would lose turns on imports that this text allows and the validation refuses.
constexpr const char* kPromptWhitelist =
    R"TXT(## Whitelist de imports (estricta, cualquier otra cosa hace fallar la validación)

Módulos permitidos (y sus submódulos): ['__future__', 'abc', 'bisect', 'collections', 'copy', 'dataclasses', 'datetime', 'decimal', 'enum', 'fractions', 'functools', 'heapq', 'itertools', 'math', 'numbers', 'numpy', 'operator', 'random', 're', 'statistics', 'string', 'talib', 'typing']. El único import del proyecto es `from corvane_backtester.engine.strategy import Strategy, Param`. Nada que toque la red, el sistema de archivos o la ejecución dinámica (ni `open`, ni `eval`, ni `exec`, ni `getattr`...). El código corre en un proceso aislado con un tiempo límite; un import fuera de la lista o un error de sintaxis se rechaza antes de ejecutarse y cuenta como una iteración fallida.)TXT";

// Advice and not a set of checks: the loop judges an iteration only by the validation of its code
// and by whether its run succeeded.
constexpr const char* kPromptSurvival = R"TXT(## Cómo se construye una estrategia que sobrevive la certificación

Las tres estrategias de referencia del proyecto lo demuestran: `PSAR_CCI40_BP20_M15` en GBPUSD M15 (profit factor 1.35), `AO_ICH105_103_107_H1` en EURUSD H1 (1.42) y `STOCH21_3_154_LWMA126_H1` en EURUSD H1 (1.34). Reglas:

1. Comprueba que cada indicador no sea None antes de usarlo: los indicadores valen None mientras se calientan, y el error que resulta es el más común.
2. Retorna pronto mientras no haya velas suficientes, en el timeframe principal y en cualquier timeframe superior que leas.
3. Guarda la última orden pendiente de una señal y cancélala antes de poner la siguiente, por ejemplo: `if self.pending is not None: self.cancel(self.pending)` y luego `self.pending = self.buy(order_type="stop", price=nivel, ...)`.
4. Con una orden pendiente da el stop loss y el take profit como precios (`sl_price`, `tp_price`), no en pips: los pips cuentan desde el precio de mercado actual, no desde el precio de la orden.
5. Filtra por la hora de la vela, por ejemplo cierra las posiciones el viernes a partir de las 17:00 UTC.
6. Una estrategia con muy pocos trades no certifica; los filtros que dejan unos 20 trades en varios años suelen ser sobreajuste.
7. Prefiere pocos parámetros con sentido económico.
8. Nunca escribas un bucle sin una cota fija: la ejecución se mata tras 30s reales y entonces solo sabrás hasta qué punto del rango llegó (0 % significa que se colgó en `init` o en la primera vela).)TXT";

// The three action words must match the enum in lab_iteration_schema and the comparisons in
// run_lab_experiment. The loop accepts a declaration when the run of that same turn succeeds; it
// does not compare the code with the previous turn's.
constexpr const char* kPromptTask = R"TXT(## Tu tarea en cada turno

Responde siempre `reasoning` (breve), `code` (el código fuente completo: una sola clase, nunca un fragmento) y `action`: "iterate" para seguir ajustando en el turno siguiente, "declare_candidate" cuando el código es lo bastante bueno para certificarse sobre datos out-of-sample que no has visto (solo si el código de este turno ya corrió sin error en el turno anterior), o "give_up" cuando no se puede encontrar nada razonable. `reasoning` en español; identificadores y comentarios en inglés o en español.)TXT";

// The example strategy is read from the built-in strategies folder, not copied into the prompt
// text, so the model is shown the file the program itself has.
std::string build_lab_system_prompt() {
    const std::string template_source = common::read_file(strategies::builtin_strategies_dir() / "ema_cross.py");
    std::string prompt;
    prompt += kPromptRole;
    prompt += "\n\n";
    prompt += kPromptApi;
    prompt += "\n\n";
    prompt += kPromptWhitelist;
    prompt += "\n\n";
    prompt += kPromptSurvival;
    prompt += "\n\n## Plantilla de referencia completa (estrategia real del propio proyecto)\n\n```python\n";
    prompt += template_source;
    // The closing fence must begin a line of its own, so a newline is added when the strategy's
    // file does not end with one.
    if (!template_source.ends_with('\n')) prompt += '\n';
    prompt += "```\n\n";
    prompt += kPromptTask;
    return prompt;
}

// Drops the time of day, because the prompt only names the days of the range: an instant at 14:30
// on 5 January 2024 gives "2024-01-05".
std::string date_only(common::UtcMicros t) {
    const common::CivilDateTime c = common::to_civil(t);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", c.year, c.month, c.day);
    return text;
}

// An optional that is set but empty counts as not given, so an empty thesis selects the free
// exploration text.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// Checks the answer even though a schema was sent with the request. The result is a reference into
// answer, which has to stay alive while it is used. Only presence and type are checked, so an
// action outside the three words is let through and behaves like "iterate".
const ojson& lab_answer_field(const ojson& answer, const char* key) {
    if (!answer.is_object()) {
        throw StructuredOutputError("La respuesta de la IA trae un valor de tipo inválido en 'respuesta'.");
    }
    const auto it = answer.find(key);
    if (it == answer.end()) {
        throw StructuredOutputError(std::string("La respuesta de la IA no trae el campo obligatorio '") + key + "'.");
    }
    if (!it->is_string()) {
        throw StructuredOutputError(std::string("La respuesta de la IA trae un valor de tipo inválido en '") + key +
                                    "'.");
    }
    return *it;
}

// Gives the iterations the in-sample dates and nothing else, which is what keeps the reserved
// range out of their backtests. An unknown mode or an invalid range throws here.
engine::BacktestConfig in_sample_config(const LabExperimentConfig& c) {
    engine::BacktestConfig config;
    config.start = c.is_start;
    config.end = c.is_end;
    const auto mode = engine::parse_price_mode(c.mode);
    if (!mode) {
        throw engine::InvalidArgumentError("modo de simulación desconocido: " + common::py_repr_str(c.mode) +
                                           " (usa 'tick' o 'm1')");
    }
    config.mode = *mode;
    config.symbol = c.symbol;
    config.timeframe = c.timeframe;
    config.account_currency = c.account_currency;
    config.initial_balance = c.initial_balance;
    config.validate();
    return config;
}

}  // namespace

// Built on the first call and kept for the life of the process, so a later change to the example
// strategy's file is not seen until a restart. If building throws, the next call tries again.
const std::string& lab_system_prompt() {
    static const std::string prompt = build_lab_system_prompt();
    return prompt;
}

// The property names must equal the keys that run_lab_experiment reads through lab_answer_field,
// since a missing one ends the experiment.
const ojson& lab_iteration_schema() {
    static const ojson schema = [] {
        ojson properties = ojson::object();
        properties["reasoning"] = ojson{{"type", "string"}};
        properties["code"] = ojson{{"type", "string"}};
        properties["action"] =
            ojson{{"type", "string"}, {"enum", ojson::array({"iterate", "declare_candidate", "give_up"})}};
        ojson s = ojson::object();
        s["type"] = "object";
        s["properties"] = std::move(properties);
        s["required"] = ojson::array({"reasoning", "code", "action"});
        // No extra fields are allowed, and all three are required, so each answer has to carry the
        // reasoning, the full code and a decision.
        s["additionalProperties"] = false;
        return s;
    }();
    return schema;
}

// Builds the whole user message of a turn from the config and at most one earlier outcome. The
// out-of-sample dates are left out; the model is told only that such a range is reserved.
std::string lab_user_message(const LabExperimentConfig& c, const std::optional<std::string>& previous_error,
                             const std::optional<ojson>& previous_metrics) {
    std::vector<std::string> paragraphs;
    paragraphs.push_back("Símbolo: " + c.symbol + "  Timeframe: " + c.timeframe +
                         "  Rango in-sample: " + date_only(c.is_start) + " a " + date_only(c.is_end) +
                         " (el rango out-of-sample está reservado, nunca lo verás).");
    paragraphs.push_back(has_text(c.thesis)
                             ? "Tesis del usuario: " + *c.thesis
                             : "Sin tesis concreta: modo exploración libre dentro de las restricciones dadas.");
    if (has_text(c.allowed_indicator_hint)) {
        paragraphs.push_back("Restricción de familia de indicadores: " + *c.allowed_indicator_hint);
    }
    // Tests whether an error is present, not whether it has text, so a failure with an empty
    // message is still reported as a failure. It also takes precedence over metrics if both were
    // passed.
    if (previous_error) {
        paragraphs.push_back("Tu código de la iteración anterior FALLÓ:\n" + *previous_error +
                             "\nCorrige el problema concreto que indica el mensaje.");
    } else if (previous_metrics) {
        // Sends six chosen figures instead of the full metrics, which keeps the message short
        // however much the worker returns.
        ojson summary = ojson::object();
        for (const char* key :
             {"total_trades", "net_profit_pct", "profit_factor", "win_rate", "sharpe_annualized", "drawdown"}) {
            // A figure the worker did not return is sent as null, so the model sees the same six
            // keys each time. Metrics that are not an object give six nulls.
            const auto it = previous_metrics->is_object() ? previous_metrics->find(key) : previous_metrics->end();
            summary[key] = previous_metrics->is_object() && it != previous_metrics->end() ? *it : ojson(nullptr);
        }
        paragraphs.push_back("Tu código de la iteración anterior corrió bien. Métricas in-sample (resumidas): " +
                             common::dump_compact(summary) +
                             "\nDecide si iterar (mejorar/ajustar) o declarar candidata.");
    } else {
        paragraphs.push_back("Esta es tu primera iteración: escribe una primera versión razonable.");
    }
    std::string out;
    // Paragraphs are separated by one blank line, with none before the first.
    for (const std::string& p : paragraphs) {
        if (!out.empty()) out += "\n\n";
        out += p;
    }
    return out;
}

// With 10 iterations and 3 deep ones, turns 0 to 6 use the cheap model and turns 7, 8 and 9 the
// deep one; a setting of 0 never uses the deep one. The count runs back from the limit, so an
// experiment that stops early may not reach it. The result refers into ai_config, which must
// outlive its use.
const std::string& lab_model_for_turn(std::int64_t index, const LabExperimentConfig& c, const AIConfig& ai_config) {
    return index >= c.max_iterations - c.deep_model_last_n_iterations ? ai_config.deep_model : ai_config.cheap_model;
}

ojson run_lab_experiment(const LabExperimentConfig& config, AIClient& client, const AIConfig& ai_config,
                         const fs::path& data_root, const fs::path& ai_root, const std::optional<std::string>& lab_id,
                         const OnLabIteration& on_iteration) {
    // The id names the experiment's folder, so a caller's id is checked before any path is built
    // from it.
    if (lab_id && !is_valid_lab_id(*lab_id)) throw strategies::LabError("id de laboratorio no válido: " + *lab_id);
    const std::string id = lab_id ? *lab_id : new_lab_id();
    const fs::path experiment_dir = resolve_lab_runs_root(ai_root) / id;
    fs::create_directories(experiment_dir);
    // Built before the first model call, so an unusable mode or range throws before any tokens are
    // spent. Every iteration then runs with the same config.
    const engine::BacktestConfig run_config = in_sample_config(config);
    const std::string& system = lab_system_prompt();

    std::vector<LabIteration> iterations;
    // These three describe the last finished iteration alone. previous_error and previous_metrics
    // are never both set, and candidate holds code only while that iteration ran without error.
    std::optional<std::string> previous_error;
    std::optional<ojson> previous_metrics;
    std::optional<std::string> candidate;
    for (std::int64_t i = 0; i < config.max_iterations; ++i) {
        const std::string& model = lab_model_for_turn(i, config, ai_config);
        // The list is made anew each turn with a single user message, so the request does not grow
        // with the number of iterations.
        const ojson messages = ojson::array(
            {ojson{{"role", "user"}, {"content", lab_user_message(config, previous_error, previous_metrics)}}});
        // An error raised by the client is not caught here and ends the experiment. Iterations
        // already persisted stay on disk, but save_experiment is not reached.
        auto [answer, usage] =
            client.complete_structured(model, system, messages, lab_iteration_schema(), LAB_ITERATION_MAX_TOKENS);

        LabIteration it;
        it.index = i;
        it.model = model;
        // All three fields are read before anything is run, so a malformed answer throws without
        // starting a backtest.
        it.reasoning = lab_answer_field(answer, "reasoning").get<std::string>();
        it.code = lab_answer_field(answer, "code").get<std::string>();
        it.action = lab_answer_field(answer, "action").get<std::string>();
        it.input_tokens = usage.input_tokens;
        it.output_tokens = usage.output_tokens;

        bool checked = true;
        // Refused code is an ordinary failed iteration: it uses up a turn, and the refusal's text
        // goes to the model in the next message. Exceptions of other types are not caught.
        try {
            strategies::validate_generated_code(it.code);
        } catch (const strategies::SandboxViolationError& e) {
            checked = false;
            it.error = e.what();
        }
        const fs::path iter_dir = experiment_dir / ("iter_" + std::to_string(i));
        // Code that failed the validation is not handed to a worker; the iteration is still stored
        // and reported below.
        if (checked) {
            // The run uses no parameter overrides and gets a folder of its own, iter_0, iter_1 and
            // so on, matching the iteration's index.
            const strategies::LabWorkerResult r = strategies::run_iteration_backtest(
                it.code, std::nullopt, run_config, data_root, config.timeout_seconds_per_backtest, iter_dir);
            it.ok = r.ok;
            if (r.ok) {
                it.metrics = r.metrics;
                it.strategy_params = r.strategy_params;
            } else {
                // A time-out or a crash is only error text at this stage, and the model may
                // correct it in the next turn. During certification the same failures stop
                // everything.
                it.error = r.error;
            }
        }
        // Stored before the callback and before the next model call, so a listener finds the
        // iteration persisted and a later exception does not lose it.
        persist_iteration(experiment_dir, to_dict(it));
        iterations.push_back(it);
        // The callback may be empty. Its argument refers into the vector, which may move its
        // elements when the next iteration is added, so a listener that needs it later should copy
        // it.
        if (on_iteration) on_iteration(iterations.back());

        if (it.ok) {
            previous_error.reset();
            previous_metrics = it.metrics;
            candidate = it.code;
        } else {
            // The empty fallback keeps the optional set, so that the next message takes its
            // failure branch even when the worker gave no text.
            previous_error = it.error.value_or("");
            previous_metrics.reset();
            // A failure also discards the code of an earlier success. If turns 0 and 1 run well
            // and turn 2, the last, fails, there is no candidate and nothing is certified.
            candidate.reset();
        }
        // A declaration whose own run failed does not end the loop: the error goes into the next
        // message and the model gets another turn, if any is left.
        if (it.action == "give_up" || (it.action == "declare_candidate" && it.ok)) break;
    }

    ojson experiment = ojson::object();
    experiment["lab_id"] = id;
    experiment["config"] = to_dict(config);
    ojson stored = ojson::array();
    for (const LabIteration& it : iterations) stored.push_back(to_dict(it));
    experiment["iterations"] = std::move(stored);
    experiment["candidate_code"] = candidate ? ojson(*candidate) : ojson(nullptr);
    // Set to null first so that both keys exist even when there is no candidate to certify.
    experiment["candidate_module_path"] = nullptr;
    experiment["certification"] = nullptr;
    if (candidate) {
        // Runs under the same id, so its scratch folder lies inside this experiment's folder. If
        // it throws, the iterations remain stored but the summary below is not written.
        CertificationOutcome outcome = certify_candidate(*candidate, config, data_root, ai_root, id);
        experiment["candidate_module_path"] = outcome.module_name;
        experiment["certification"] = std::move(outcome.certification);
    }
    experiment["created_at"] = common::iso_utc(common::now_utc());
    // Written last, once the certification result is in, so a saved experiment is a finished one.
    // The same object is returned to the caller.
    save_experiment(experiment_dir, experiment);
    return experiment;
}

}  // namespace corvane::ai::lab
