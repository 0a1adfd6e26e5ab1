/*
 * Turns stored journal data into the prompts and compact JSON contexts of a trading coach, and
 * runs three structured model calls: weekly review, search translation and playbook clarification.
 * Each call follows one path: a fixed Spanish system prompt, a user text built from the input, a
 * schema and a token limit go to the client, and the answer is turned into a typed result. The
 * coach chat differs, since here only its system text is built, with the context embedded in it.
 * Readers of stored JSON treat a missing key or wrong type as absent, so an incomplete row thins a
 * context instead of failing it. The prompts are the state kept between calls.
 */
#include "corvane_backtester/ai/journal_coach.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>

#include "corvane_backtester/ai/analyses.hpp"
#include "corvane_backtester/ai/contexts.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::ai {

using common::ojson;

// Shared by the coach and weekly prompts through coach_prompt_with_rules. Rule 3 limits the model
// to figures found in the context, so a number it should be able to quote has to be put there by a
// context builder.
const std::string_view STATISTICAL_SAFETY_RULES =
    "Reglas de seguridad estadística (obligatorias):\n"
    "1. Nunca prometas rentabilidad ni garantices que una estrategia o un cambio de comportamiento vaya a "
    "funcionar.\n"
    "2. Nunca afirmes causalidad sin evidencia: una correlación es, como mucho, una hipótesis.\n"
    "3. Nunca inventes cifras: cita solo las que están en el contexto JSON.\n"
    "4. Nunca recomiendes aumentar el riesgo para recuperar pérdidas.\n"
    "5. Cuando aplique, separa siempre tres niveles: **Hecho** (un número medido, por ejemplo \"12 de 15 "
    "operaciones después de las 11:00 fueron negativas\"), **Inferencia** (una lectura razonable del hecho) e "
    "**Hipótesis** (una causa posible, marcada como algo a validar con más muestra, nunca como una certeza).";

namespace {

// The sample label quoted near the end has the layout that journal_trade_label produces, number,
// symbol, upper-case side, then day/month and time. If that layout changes, this example has to
// change with it, or the model will cite trades in a form the trader cannot match.
constexpr std::string_view kCoachPromptBody =
    "Eres el AI Coach del Trading Journal de Corvane: una capa de interpretación sobre las operaciones que el "
    "trader ha registrado, sus playbooks, sus estadísticas, sus insights y sus errores. No eres un chatbot "
    "genérico de trading.\n\n"
    "Recibes un contexto JSON comprimido: el rendimiento agregado, el execution score y su desglose, los insights "
    "que ya encontró el motor determinista del journal (son evidencia medida: no los reinventes), el "
    "contrafactual cuando lo hay, los playbooks con su estado y una muestra acotada de operaciones "
    "significativas; nunca el journal completo.\n\n"
    "Cuando te pregunten algo como \"¿por qué estoy perdiendo?\", no des una causa única: lee los insights "
    "detectados, pon primero el más accionable y responde citando cifras concretas y la etiqueta de operaciones "
    "concretas (por ejemplo \"#7 EURUSD LONG 15/03 14:30\"), porque el trader no ve ids internos pero sí puede "
    "contar filas.";

constexpr std::string_view kCoachClosing =
    "Responde en español, de forma conversacional y breve, sin repetir todo el contexto.";

// The names in backquotes `current`, `previous`, `deltas` and `top_insight` are keys written by
// build_weekly_review_context, so a rename there must be repeated here. The text also relies on
// `deltas` being null when there is no earlier week to compare with, which is up to whoever fills
// the input.
constexpr std::string_view kWeeklyPromptBody =
    "Eres el coach del Trading Journal de Corvane y escribes la revisión semanal automática del trader.\n\n"
    "Recibes un contexto JSON: `current` contiene las métricas de la semana ya calculadas (nunca las recalcules "
    "ni las contradigas), `previous` las de la semana anterior cuando existen y `deltas` las diferencias entre "
    "ambas; después, una muestra de operaciones significativas de la semana y `top_insight`, el insight de mayor "
    "prioridad de todo el historial de la cuenta.\n\n"
    "Devuelve exactamente una fortaleza principal y una debilidad principal, cada una con un título corto y un "
    "detalle apoyado en las cifras del contexto, y un objetivo concreto y medible para la próxima semana sobre "
    "disciplina, gestión del riesgo o cumplimiento del plan; nunca un objetivo solo en dinero (como \"ganar "
    "$1000\") ni uno que sugiera asumir más riesgo. `narrative` es un párrafo breve de 2 a 4 frases que menciona "
    "la mejora o el empeoramiento frente a la semana anterior cuando `deltas` no es null, y que dice claramente "
    "cuándo la muestra de la semana es pequeña (menos de unas 10 operaciones en `current.trades_count`).";

constexpr std::string_view kWeeklyClosing = "Responde en español.";

// The text states the number of filters as well as listing them: symbol, direction, session_label,
// setup, result, tag, search, date_from and date_to make nine. Adding or removing one means
// changing the count too. An unused filter is empty text, not null or a missing key.
constexpr std::string_view kSearchPrompt =
    "Traduces una búsqueda en lenguaje natural sobre el journal de trading a filtros de la lista de operaciones. "
    "Solo produces filtros: el usuario los revisa y los confirma antes de aplicarlos, y tú nunca ejecutas la "
    "búsqueda.\n\n"
    "Hay exactamente nueve filtros. Deja cada uno como texto vacío cuando no aplique y nunca lo rellenes con un "
    "valor que el usuario no pidió:\n"
    "- `symbol`: el símbolo interno exacto; traduce los apodos con la lista de símbolos disponibles (por ejemplo "
    "\"US100\" para el Nasdaq y \"XAUUSD\" para el oro); vacío cuando el símbolo nombrado no está en la lista.\n"
    "- `direction`: \"long\" o \"short\".\n"
    "- `session_label`: la sesión de mercado tal como la registra el trader, como \"London\" o \"New York\", "
    "solo cuando el texto la nombra.\n"
    "- `setup`: el setup que nombra el texto.\n"
    "- `result`: \"win\", \"loss\" o \"breakeven\".\n"
    "- `tag`: la etiqueta que nombra el texto.\n"
    "- `search`: texto libre sobre notas, símbolo y setup, solo como último recurso.\n"
    "- `date_from` y `date_to`: fechas ISO (AAAA-MM-DD), solo para un rango de fechas explícito; nunca las "
    "deduzcas de un día de la semana ni de una hora del día, que no tienen filtro: dilo en la explicación.\n\n"
    "`explanation` cuenta en una o dos frases en español qué filtros se aplicaron y por qué, y nombra cada parte "
    "de la consulta que no pudo convertirse en filtro (como un día de la semana o una franja horaria).";

// `has_ambiguous_rules` and `questions` are described together: when every rule is objective the
// flag is false and the list is empty. Readers of the answer can therefore expect the two to
// agree, but only as far as the model follows the text.
constexpr std::string_view kClarificationPrompt =
    "Revisas un playbook de trading antes de enviarlo al Laboratorio IA, que necesita condiciones objetivas y "
    "programables sobre indicadores reales.\n\n"
    "Tu única tarea es encontrar las reglas ambiguas: las que tienen una condición subjetiva que no puede "
    "convertirse en una comparación numérica sobre el precio o los indicadores (por ejemplo \"Entrada cuando el "
    "mercado parece fuerte\"). Para cada una, formula una pregunta clara en español (como \"¿Cómo defines "
    "'mercado fuerte'?\" seguida de formas posibles de medirlo) y ofrece de 2 a 4 opciones concretas y medibles en "
    "`suggested_options` (como \"ADX(14) > 25\" o \"3 máximos crecientes consecutivos en H1\"). Una regla que nombra "
    "un indicador, un nivel de precio, una hora concreta, un número de pips o una condición estructural "
    "verificable ya es objetiva y no lleva pregunta. Cuando todas las reglas son objetivas, `has_ambiguous_rules` "
    "es false y `questions` queda vacía. `summary` dice en una o dos frases en español cuántas reglas son "
    "objetivas y cuántas necesitan aclaración.";

constexpr std::string_view kChatContextHeading =
    "Contexto JSON comprimido sobre el que debes responder preguntas de seguimiento del usuario:";
constexpr std::string_view kWeeklyOpening = "Genera la revisión semanal para este contexto.";
constexpr std::string_view kPlaybookOpening = "Playbook a revisar:";
constexpr std::string_view kNoSymbols = "(ninguno importado)";

// Joins body, statistical rules, plain-language rule and closing with blank lines between them.
// The closing comes last so that the language instruction is the final thing the prompt says,
// after both rule blocks.
std::string coach_prompt_with_rules(std::string_view body, std::string_view closing) {
    std::string out(body);
    out += "\n\n";
    out += STATISTICAL_SAFETY_RULES;
    out += "\n\n";
    out += PLAIN_LANGUAGE_RULE;
    out += "\n\n";
    out += closing;
    return out;
}

// Returns a pointer into the given object, or null when the value is not an object or lacks the
// key. A stored null still gives a non-null pointer, which is why playbook_summary tests is_null
// as well. The pointer must not outlive the object or a change to it.
const ojson* coach_member(const ojson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Returns a copy in which a missing key and a stored null look the same, so a context always has
// the key and the model sees null for what is unknown.
ojson coach_value(const ojson& object, const char* key) {
    const ojson* value = coach_member(object, key);
    return value != nullptr ? *value : ojson(nullptr);
}

// Accepts integers and decimals alike, but does not convert text: a stored "12.5" in quotes counts
// as missing, just like null.
std::optional<double> coach_number(const ojson& object, const char* key) {
    const ojson* value = coach_member(object, key);
    if (value == nullptr || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// A non-empty stored text; anything else counts as missing.
std::optional<std::string> coach_text(const ojson& object, const char* key) {
    const ojson* value = coach_member(object, key);
    // The type test has to come before get_ref, which throws when the stored value is not a
    // string.
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
    return value->get<std::string>();
}

// Missing or unreadable text is absent; text without an offset is UTC.
std::optional<common::UtcMicros> coach_time(const ojson& object, const char* key) {
    const ojson* value = coach_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return common::parse_iso_instant(value->get_ref<const std::string&>(), common::OffsetRule::assume_utc);
}

// The exit time, else the entry time; nullopt (earlier than every time) without either.
std::optional<common::UtcMicros> ordering_time(const ojson& trade) {
    if (auto exit = coach_time(trade, "exit_time")) return exit;
    return coach_time(trade, "entry_time");
}

// A strict ordering for the sorts below, with absent times first. Two absent times compare as
// equal (false both ways), so a stable sort leaves such trades in their given order.
bool coach_earlier(const std::optional<common::UtcMicros>& a, const std::optional<common::UtcMicros>& b) {
    if (!a) return b.has_value();
    return b && *a < *b;
}

// Builds, for number 7, "#7 EURUSD LONG 15/03 14:30". The date comes from the entry time even
// though the number follows the exit time, so labels with rising numbers can show dates that go
// back. A missing symbol or entry time becomes "?".
std::string journal_trade_label(std::size_t number, const ojson& trade) {
    std::string direction = coach_text(trade, "direction").value_or("");
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : direction) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string when = "?";
    if (const auto entry = coach_time(trade, "entry_time")) {
        const common::CivilDateTime c = common::to_civil(*entry);
        char text[32];
        std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d", c.day, c.month, c.hour, c.minute);
        when = text;
    }
    return "#" + std::to_string(number) + " " + coach_text(trade, "symbol").value_or("?") + " " + direction + " " +
           when;
}

// Absent and non-finite values both become null, since JSON has no form for infinity or NaN.
ojson coach_rounded(const std::optional<double>& value, int digits) {
    if (!value || !std::isfinite(*value)) return nullptr;
    return common::py_round(*value, digits);
}

}  // namespace

// Built on the first call and then reused. Being a function-local static, it does not depend on
// the order in which globals of other source files are initialised, and its initialisation is
// thread-safe.
const std::string& journal_coach_system_prompt() {
    static const std::string prompt = coach_prompt_with_rules(kCoachPromptBody, kCoachClosing);
    return prompt;
}

const std::string& weekly_review_system_prompt() {
    static const std::string prompt = coach_prompt_with_rules(kWeeklyPromptBody, kWeeklyClosing);
    return prompt;
}

// Unlike the coach and weekly prompts, this one and the clarification prompt are used as they
// stand, without the statistical or plain-language rules.
const std::string& search_translation_system_prompt() {
    static const std::string prompt(kSearchPrompt);
    return prompt;
}

const std::string& playbook_clarification_system_prompt() {
    static const std::string prompt(kClarificationPrompt);
    return prompt;
}

// Picks a small, tagged sample in three passes: highest results, lowest results, then largest
// adverse excursion. A trade taken by one pass is skipped by the next, so none appears twice.
// Picks are then numbered against the full set of closed trades and written in time order. Input
// that is not an array, or has no closed trade, gives an empty array.
ojson journal_significant_trades(const ojson& trades, std::size_t n) {
    ojson out = ojson::array();
    std::vector<const ojson*> closed;
    if (trades.is_array()) {
        for (const ojson& trade : trades) {
            // A trade counts as closed when it has a numeric result, whatever its exit time says.
            // Rows without one are neither picked nor numbered. The pointers refer to elements of
            // trades, which stays unchanged throughout.
            if (coach_number(trade, "pnl_account_currency")) closed.push_back(&trade);
        }
    }
    if (closed.empty()) return out;

    const std::size_t count = closed.size();
    // A third of the sample for each of the first two passes, but at least one, as n = 2 would
    // otherwise give 0. The explicit template argument is needed because the literal 1 is an int
    // and n / 3 a size_t.
    const std::size_t k = std::max<std::size_t>(1, n / 3);
    // Dereferencing is valid because the filter above admitted only trades with a numeric result.
    const auto pnl = [&](std::size_t i) { return *coach_number(*closed[i], "pnl_account_currency"); };
    // The absolute value ranks an excursion stored as -120 the same as one stored as 120. A trade
    // without the figure counts as 0 and so sorts behind those with a real excursion.
    const auto mae = [&](std::size_t i) {
        return std::fabs(coach_number(*closed[i], "mae_account_currency").value_or(0.0));
    };

    struct Choice {
        std::size_t index;
        const char* tag;
    };
    std::vector<Choice> chosen;
    std::vector<bool> taken(count, false);
    std::vector<std::size_t> order(count);
    // up_to limits the total chosen so far, not the number this pass adds. With n = 12, k is 4 and
    // the limits are 4, 8 and 12, so each pass adds four. With five trades, "best" takes four,
    // "worst" the one left and "outlier_mae" none, so a tag is a rank within the sample and a
    // "best" trade may have lost money.
    const auto choose = [&](auto less, std::size_t up_to, const char* tag) {
        // Starting again from the input order makes ties fall the same way in each pass, whatever
        // the previous sort left behind.
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), less);
        for (std::size_t i : order) {
            if (chosen.size() >= up_to) break;
            if (taken[i]) continue;
            taken[i] = true;
            chosen.push_back({i, tag});
        }
    };
    choose([&](std::size_t a, std::size_t b) { return pnl(a) > pnl(b); }, k, "best");
    choose([&](std::size_t a, std::size_t b) { return pnl(a) < pnl(b); }, 2 * k, "worst");
    choose([&](std::size_t a, std::size_t b) { return mae(a) > mae(b); }, n, "outlier_mae");

    // Numbers count every closed trade in time order, so the trader finds a trade by counting rows.
    std::vector<std::optional<common::UtcMicros>> times(count);
    // Parsed once up front, so the two sorts below do not read the same ISO text again at every
    // comparison.
    for (std::size_t i = 0; i < count; ++i) times[i] = ordering_time(*closed[i]);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return coach_earlier(times[a], times[b]); });
    std::vector<std::size_t> number(count);
    // Inverts the sorted order into a 1-based number per trade. If trades 0, 1 and 2 closed at
    // 12:00, 09:00 and 10:00, order is {1, 2, 0} and number becomes {3, 1, 2}.
    for (std::size_t place = 0; place < count; ++place) number[order[place]] = place + 1;

    // Mixes the three groups into one timeline. Picks with equal times keep the order in which
    // they were chosen.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [&](const Choice& a, const Choice& b) { return coach_earlier(times[a.index], times[b.index]); });
    for (const Choice& c : chosen) {
        const ojson& t = *closed[c.index];
        ojson s;
        s["trade_number"] = number[c.index];
        s["label"] = journal_trade_label(number[c.index], t);
        s["symbol"] = coach_text(t, "symbol").value_or("?");
        s["direction"] = coach_text(t, "direction").value_or("?");
        // Times are copied as stored, while the label shows the parsed entry time, so the two can
        // differ in form for the same trade.
        s["entry_time"] = coach_value(t, "entry_time");
        s["exit_time"] = coach_value(t, "exit_time");
        s["pnl_account_currency"] = coach_rounded(coach_number(t, "pnl_account_currency"), 2);
        s["r_multiple"] = coach_rounded(coach_number(t, "r_multiple"), 3);
        s["execution_score"] = coach_value(t, "execution_score");
        s["close_reason"] = coach_value(t, "close_reason");
        s["setup"] = coach_value(t, "setup");
        s["tag"] = c.tag;
        out.push_back(std::move(s));
    }
    return out;
}

// Reduces a playbook row to six fields. Status and trade count get a default when missing or null
// ("validando" and 0), whereas profit factor and win rate stay null, so an unknown ratio is not
// read as a measured zero.
ojson playbook_summary(const ojson& row) {
    const ojson* status = coach_member(row, "status");
    const ojson* trades = coach_member(row, "trades");
    ojson s;
    s["id"] = coach_value(row, "id");
    s["name"] = coach_value(row, "name");
    s["status"] = status != nullptr && !status->is_null() ? *status : ojson("validando");
    s["trades"] = trades != nullptr && !trades->is_null() ? *trades : ojson(0);
    s["profit_factor"] = coach_value(row, "profit_factor");
    s["win_rate"] = coach_value(row, "win_rate");
    return s;
}

// Performance, score and breakdown pass through untouched; the lists are what gets cut or reduced.
// A report that is not an object yields an empty insight list and a null counterfactual.
ojson build_journal_coach_context(const JournalCoachInput& input) {
    ojson insights = ojson::array();
    if (const ojson* listed = coach_member(input.insight_report, "insights"); listed != nullptr && listed->is_array()) {
        for (const ojson& insight : *listed) {
            // Insights are kept from the front in the order given, with no sorting here, so the
            // report must already list the most important first. A limit of 0 gives an empty list.
            if (insights.size() >= input.max_insights) break;
            insights.push_back(insight);
        }
    }
    ojson playbooks = ojson::array();
    if (input.playbook_rows.is_array()) {
        for (const ojson& row : input.playbook_rows) playbooks.push_back(playbook_summary(row));
    }
    ojson ctx;
    ctx["account_id"] = input.account_id;
    ctx["account_name"] = input.account_name;
    ctx["period_label"] = input.period_label;
    ctx["performance"] = input.performance;
    ctx["execution_score"] = input.execution_score;
    ctx["execution_score_breakdown"] = input.execution_score_breakdown;
    ctx["insights"] = std::move(insights);
    ctx["counterfactual"] = coach_value(input.insight_report, "counterfactual");
    ctx["playbooks"] = std::move(playbooks);
    ctx["significant_trades"] = journal_significant_trades(input.trades, input.sample_size);
    return ctx;
}

// Does no arithmetic: the week's figures, the previous week's and the differences must be computed
// and consistent before they arrive. Only the trades are reduced here, and their numbers count
// within week_trades, so #1 is the first of that list and not of the whole journal.
ojson build_weekly_review_context(const WeeklyReviewInput& input) {
    ojson ctx;
    ctx["account_name"] = input.account_name;
    ctx["week_start"] = input.week_start;
    ctx["week_end"] = input.week_end;
    ctx["current"] = input.current;
    ctx["previous"] = input.previous;
    ctx["deltas"] = input.deltas;
    ctx["significant_trades"] = journal_significant_trades(input.week_trades, input.sample_size);
    ctx["top_insight"] = input.top_insight;
    return ctx;
}

// Puts the context in the system text, so follow-up questions need not repeat it. context_text
// writes a single line, which keeps line breaks in stored values from splitting the fenced block.
std::string build_chat_system_context(const ojson& coach_context) {
    return journal_coach_system_prompt() + "\n\n" + std::string(kChatContextHeading) + "\n\n```json\n" +
           context_text(coach_context) + "\n```";
}

std::string weekly_review_user_text(const ojson& context) { return analysis_user_text(kWeeklyOpening, context); }

// For EURUSD and US100 the first line lists "EURUSD, US100". With no symbols it shows a
// placeholder instead of a blank, and the prompt then has the model leave `symbol` empty. The
// query is appended unchanged.
std::string search_translation_user_text(const std::string& query, const std::vector<std::string>& symbols) {
    std::string listed;
    for (const std::string& symbol : symbols) {
        if (!listed.empty()) listed += ", ";
        listed += symbol;
    }
    if (symbols.empty()) listed = kNoSymbols;
    return "Símbolos disponibles: " + listed + "\n\nConsulta del usuario:\n" + query;
}

std::string playbook_clarification_user_text(const ojson& playbook) {
    return analysis_user_text(kPlaybookOpening, playbook);
}

namespace {

// The explicit ojson::array keeps the result a list of one message. The inner braces become an
// object because each element is a pair that starts with a string.
ojson coach_user_message(std::string text) {
    return ojson::array({ojson{{"role", "user"}, {"content", std::move(text)}}});
}

}  // namespace

// Uses the deep model. Nothing is caught here, so a failed call reaches the caller as the client
// threw it, and the token usage returned with the answer is not passed on.
WeeklyReviewNarrative generate_weekly_review_narrative(const ojson& context, const AIClient& client,
                                                       const AIConfig& config) {
    auto [answer, usage] = client.complete_structured(config.deep_model, weekly_review_system_prompt(),
                                                      coach_user_message(weekly_review_user_text(context)),
                                                      weekly_review_narrative_schema(), WEEKLY_REVIEW_MAX_TOKENS);
    return WeeklyReviewNarrative::from_dict(answer);
}

// Uses the cheap model and returns proposed filters without running any search; applying them is
// left to the caller, in line with the prompt's promise that the user confirms first.
NaturalLanguageSearchResult translate_natural_language_query(const std::string& query,
                                                             const std::vector<std::string>& symbols,
                                                             const AIClient& client, const AIConfig& config) {
    auto [answer, usage] = client.complete_structured(config.cheap_model, search_translation_system_prompt(),
                                                      coach_user_message(search_translation_user_text(query, symbols)),
                                                      natural_language_search_schema(), SEARCH_TRANSLATION_MAX_TOKENS);
    return NaturalLanguageSearchResult::from_dict(answer);
}

// Sends the playbook as given, without the reduction done by playbook_summary, because the model
// has to read the rules themselves.
PlaybookClarificationResult clarify_playbook_rules(const ojson& playbook, const AIClient& client,
                                                   const AIConfig& config) {
    auto [answer, usage] =
        client.complete_structured(config.deep_model, playbook_clarification_system_prompt(),
                                   coach_user_message(playbook_clarification_user_text(playbook)),
                                   playbook_clarification_schema(), PLAYBOOK_CLARIFICATION_MAX_TOKENS);
    return PlaybookClarificationResult::from_dict(answer);
}

}  // namespace corvane::ai
