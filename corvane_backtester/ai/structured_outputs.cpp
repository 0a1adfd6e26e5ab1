/*
 * Checks JSON answers from the model against schemas and converts them to typed structs and back.
 * Each from_dict passes its schema to read_answer, whose recursive read_value checks types and
 * sizes, trims long texts and fills permitted gaps; the struct is then built from that cleaned
 * copy, not from the raw answer. The to_dict methods write the same keys. A field's name therefore
 * has to agree in its schema, its from_dict and its to_dict, and a change to one means a change to
 * all three.
 */
#include "corvane_backtester/ai/structured_outputs.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::ai {

using common::ojson;

namespace {

// The JSON library reads a brace list of pairs that start with a string as an object, so this
// gives {"type": "string"} and not an array.
ojson string_type() { return ojson{{"type", "string"}}; }
ojson string_enum(std::initializer_list<const char*> values) {
    ojson e = ojson::array();
    for (const char* v : values) e.push_back(v);
    return ojson{{"type", "string"}, {"enum", std::move(e)}};
}
ojson array_of(const ojson& items) { return ojson{{"type", "array"}, {"items", items}}; }

// Lists each property as required, even those that a from_dict can fill in by itself: the schema
// asks the model for the full set, and leniency is decided later, when the answer is read. The
// properties are moved out of the by-value parameter, so nested schemas are not copied again here.
ojson object_schema(std::vector<std::pair<const char*, ojson>> properties) {
    ojson props = ojson::object();
    ojson required = ojson::array();
    for (auto& [name, schema] : properties) {
        props[name] = std::move(schema);
        required.push_back(name);
    }
    ojson out;
    out["type"] = "object";
    out["properties"] = std::move(props);
    out["required"] = std::move(required);
    out["additionalProperties"] = false;
    return out;
}

// A default for a field the model left out, by its path with list indices dropped.
using DefaultFor = std::function<std::optional<ojson>(const std::string& path)>;

// At the root the path is empty and the key stands without a leading dot: "summary" at the top,
// "filters.symbol" one level down.
std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// Does not return, which read_value relies on: it dereferences the fallback right after the call
// that reports a missing field.
[[noreturn]] void missing(const std::string& path) {
    throw StructuredOutputError("La respuesta de la IA no trae el campo obligatorio '" + path + "'.");
}
[[noreturn]] void wrong_type(const std::string& path) {
    throw StructuredOutputError("La respuesta de la IA trae un valor de tipo inválido en '" + path + "'.");
}

// The answer read against its schema: the schema's properties in schema order, other keys
// dropped, texts bounded. `shape` is the same path without list indices, for the defaults;
// `text_chars` counts the text read so far.
ojson read_value(const ojson& schema, const ojson& value, const std::string& path, const std::string& shape,
                 const DefaultFor& default_for, std::size_t& text_chars) {
    // The branches below cover the four types the schema helpers produce: string, boolean, array
    // and object. A schema with another type, such as "number", would reach the object branch and
    // be rejected, so a new type needs its own branch first.
    const std::string type = schema.at("type").get<std::string>();
    if (type == "string") {
        if (!value.is_string()) wrong_type(path);
        const std::string& text = value.get_ref<const std::string&>();
        // The full length is counted before the text is trimmed, and in code points rather than
        // bytes. The counter is shared by the whole recursion, so many short texts can reach the
        // limit together: texts of 300 and 500 bring it to 800. Keys outside the schema are not
        // visited and add nothing.
        text_chars += common::code_point_length(text);
        if (text_chars > MAX_MODEL_ANSWER_TEXT_CHARS) {
            throw StructuredOutputError("La respuesta de la IA es demasiado larga: supera los " +
                                        std::to_string(MAX_MODEL_ANSWER_TEXT_CHARS) + " caracteres de texto.");
        }
        return bound_model_text(text);
    }
    if (type == "boolean") {
        if (!value.is_boolean()) wrong_type(path);
        return value;
    }
    if (type == "array") {
        if (!value.is_array()) wrong_type(path);
        // Checked before any element is read, so an oversized list costs no copying. A list of
        // exactly MAX_MODEL_LIST_ITEMS elements is accepted.
        if (value.size() > MAX_MODEL_LIST_ITEMS) {
            throw StructuredOutputError("La respuesta de la IA trae demasiados elementos en '" + path + "' (más de " +
                                        std::to_string(MAX_MODEL_LIST_ITEMS) + ").");
        }
        ojson out = ojson::array();
        std::size_t index = 0;
        for (const ojson& item : value) {
            // The two paths part here: the third question is "questions[2]" in error messages but
            // "questions[]" for the defaults, so one rule serves all elements.
            out.push_back(read_value(schema.at("items"), item, path + "[" + std::to_string(index++) + "]", shape + "[]",
                                     default_for, text_chars));
        }
        return out;
    }
    // The root has an empty path, so the message uses a fixed word for it.
    if (!value.is_object()) wrong_type(path.empty() ? "respuesta" : path);
    ojson out = ojson::object();
    for (const auto& [key, property] : schema.at("properties").items()) {
        const auto it = value.find(key);
        if (it == value.end()) {
            // Defaults apply to absent keys alone. A key that is present with null goes on to
            // read_value and fails there as a wrong type. The fallback is stored as given, without
            // a check against the schema, so it must already have the type the field needs.
            auto fallback = default_for ? default_for(join(shape, key)) : std::nullopt;
            if (!fallback) missing(join(path, key));
            out[key] = std::move(*fallback);
            continue;
        }
        out[key] = read_value(property, *it, join(path, key), join(shape, key), default_for, text_chars);
    }
    return out;
}

// Starts a fresh text count for each answer. Without `default_for` the function object is empty
// and any absent field is an error.
ojson read_answer(const ojson& schema, const ojson& data, const DefaultFor& default_for = {}) {
    std::size_t text_chars = 0;
    return read_value(schema, data, "", "", default_for, text_chars);
}

// Expects a list that has been through read_answer. Indexing a const JSON object with an absent
// key is undefined in the library, and the schema check is what ensures that the keys exist and
// hold text.
std::vector<Finding> findings(const ojson& list) {
    std::vector<Finding> out;
    for (const ojson& f : list) out.push_back({f["title"], f["detail"]});
    return out;
}
std::vector<SeverityFinding> severity_findings(const ojson& list) {
    std::vector<SeverityFinding> out;
    // The braces fill the struct by position. All three values are texts, so a swapped pair would
    // still compile.
    for (const ojson& f : list) out.push_back({f["title"], f["severity"], f["detail"]});
    return out;
}
std::vector<Suggestion> suggestions(const ojson& list) {
    std::vector<Suggestion> out;
    for (const ojson& f : list) out.push_back({f["suggestion"], f["rationale"]});
    return out;
}

// The three overloads start from an explicit array so that an empty list is written as [] and not
// as null.
ojson to_json(const std::vector<Finding>& items) {
    ojson out = ojson::array();
    for (const auto& f : items) out.push_back(ojson{{"title", f.title}, {"detail", f.detail}});
    return out;
}
ojson to_json(const std::vector<SeverityFinding>& items) {
    ojson out = ojson::array();
    for (const auto& f : items) {
        out.push_back(ojson{{"title", f.title}, {"severity", f.severity}, {"detail", f.detail}});
    }
    return out;
}
ojson to_json(const std::vector<Suggestion>& items) {
    ojson out = ojson::array();
    for (const auto& f : items) out.push_back(ojson{{"suggestion", f.suggestion}, {"rationale", f.rationale}});
    return out;
}

}  // namespace

// The limit covers the kept text, not the result: the notice is added after it, so a trimmed text
// can end up longer than `max_chars`. With a limit of 5, "abcdefgh" becomes "abcde" followed by
// the notice, while a text of exactly 5 is returned unchanged.
std::string bound_model_text(std::string_view text, std::size_t max_chars) {
    if (common::code_point_length(text) <= max_chars) return std::string(text);
    return common::truncate_code_points(text, max_chars) + " … [texto recortado: superaba los " +
           std::to_string(max_chars) + " caracteres]";
}

// Like the other schema functions, builds its schema on the first call and returns a reference to
// it that lasts until the program ends. Building on demand also lets schemas nest one another
// without depending on the order of static initialization.
const ojson& finding_schema() {
    static const ojson s = object_schema({{"title", string_type()}, {"detail", string_type()}});
    return s;
}
const ojson& severity_finding_schema() {
    static const ojson s = object_schema(
        {{"title", string_type()}, {"severity", string_enum({"low", "medium", "high"})}, {"detail", string_type()}});
    return s;
}
const ojson& suggestion_schema() {
    static const ojson s = object_schema({{"suggestion", string_type()}, {"rationale", string_type()}});
    return s;
}
const ojson& behavior_finding_schema() {
    static const ojson s =
        object_schema({{"title", string_type()}, {"evidence", string_type()}, {"detail", string_type()}});
    return s;
}
// Here a list of plain texts sits inside an object that is itself a list element, so its shape
// path is "questions[].suggested_options", the form used by the defaults in
// PlaybookClarificationResult::from_dict.
const ojson& playbook_clarification_question_schema() {
    static const ojson s = object_schema(
        {{"rule_text", string_type()}, {"question", string_type()}, {"suggested_options", array_of(string_type())}});
    return s;
}
// Also nested under "filters" in the search schema, so a filter added here becomes part of both;
// filters_from and to_dict must then gain it too.
const ojson& natural_language_search_filters_schema() {
    static const ojson s = object_schema({{"symbol", string_type()},
                                          {"direction", string_enum({"", "long", "short"})},
                                          {"session_label", string_type()},
                                          {"setup", string_type()},
                                          {"result", string_enum({"", "win", "loss", "breakeven"})},
                                          {"tag", string_type()},
                                          {"search", string_type()},
                                          {"date_from", string_type()},
                                          {"date_to", string_type()}});
    return s;
}
const ojson& strategy_analysis_schema() {
    static const ojson s = object_schema({{"summary", string_type()},
                                          {"strengths", array_of(finding_schema())},
                                          {"weaknesses", array_of(finding_schema())},
                                          {"overfitting_signals", array_of(severity_finding_schema())},
                                          {"structural_risks", array_of(severity_finding_schema())},
                                          {"robustness_suggestions", array_of(suggestion_schema())}});
    return s;
}
const ojson& journal_analysis_schema() {
    static const ojson s = object_schema({{"summary", string_type()},
                                          {"recurring_errors", array_of(finding_schema())},
                                          {"risk_inconsistency", array_of(finding_schema())},
                                          {"biases", array_of(behavior_finding_schema())},
                                          {"recommendations", array_of(suggestion_schema())}});
    return s;
}
const ojson& weekly_review_narrative_schema() {
    static const ojson s = object_schema({{"strength_title", string_type()},
                                          {"strength_detail", string_type()},
                                          {"weakness_title", string_type()},
                                          {"weakness_detail", string_type()},
                                          {"objective", string_type()},
                                          {"narrative", string_type()}});
    return s;
}
const ojson& natural_language_search_schema() {
    static const ojson s =
        object_schema({{"filters", natural_language_search_filters_schema()}, {"explanation", string_type()}});
    return s;
}
const ojson& playbook_clarification_schema() {
    static const ojson s = object_schema({{"has_ambiguous_rules", ojson{{"type", "boolean"}}},
                                          {"questions", array_of(playbook_clarification_question_schema())},
                                          {"summary", string_type()}});
    return s;
}

// The whole answer is checked before any field is built, so a bad answer throws and no partly
// filled struct is returned. No defaults are given: each field must be present, though its lists
// may be empty.
StrategyAnalysis StrategyAnalysis::from_dict(const ojson& data) {
    const ojson a = read_answer(strategy_analysis_schema(), data);
    return {a["summary"],
            findings(a["strengths"]),
            findings(a["weaknesses"]),
            severity_findings(a["overfitting_signals"]),
            severity_findings(a["structural_risks"]),
            suggestions(a["robustness_suggestions"])};
}

ojson StrategyAnalysis::to_dict() const {
    // Starts as null and becomes an object with the first assignment by key.
    ojson out;
    out["summary"] = summary;
    out["strengths"] = to_json(strengths);
    out["weaknesses"] = to_json(weaknesses);
    out["overfitting_signals"] = to_json(overfitting_signals);
    out["structural_risks"] = to_json(structural_risks);
    out["robustness_suggestions"] = to_json(robustness_suggestions);
    return out;
}

JournalAnalysis JournalAnalysis::from_dict(const ojson& data) {
    const ojson a = read_answer(journal_analysis_schema(), data);
    // The biases are left empty in the braces and filled by the loop below, since they carry an
    // evidence text that the findings helper does not read.
    JournalAnalysis out{a["summary"],
                        findings(a["recurring_errors"]),
                        findings(a["risk_inconsistency"]),
                        {},
                        suggestions(a["recommendations"])};
    for (const ojson& b : a["biases"]) out.biases.push_back({b["title"], b["evidence"], b["detail"]});
    return out;
}

ojson JournalAnalysis::to_dict() const {
    ojson out;
    out["summary"] = summary;
    out["recurring_errors"] = to_json(recurring_errors);
    out["risk_inconsistency"] = to_json(risk_inconsistency);
    ojson list = ojson::array();
    for (const auto& b : biases)
        list.push_back(ojson{{"title", b.title}, {"evidence", b.evidence}, {"detail", b.detail}});
    out["biases"] = std::move(list);
    out["recommendations"] = to_json(recommendations);
    return out;
}

WeeklyReviewNarrative WeeklyReviewNarrative::from_dict(const ojson& data) {
    const ojson a = read_answer(weekly_review_narrative_schema(), data);
    // Six texts matched by position, so this order has to follow the struct's fields.
    return {a["strength_title"],  a["strength_detail"], a["weakness_title"],
            a["weakness_detail"], a["objective"],       a["narrative"]};
}

ojson WeeklyReviewNarrative::to_dict() const {
    ojson out;
    out["strength_title"] = strength_title;
    out["strength_detail"] = strength_detail;
    out["weakness_title"] = weakness_title;
    out["weakness_detail"] = weakness_detail;
    out["objective"] = objective;
    out["narrative"] = narrative;
    return out;
}

namespace {
// Shared by both readers of filters, which differ in the shape of the answer around them. It needs
// all nine keys present, and the defaults passed to read_answer see to that.
NaturalLanguageSearchFilters filters_from(const ojson& f) {
    return {f["symbol"], f["direction"], f["session_label"], f["setup"],  f["result"],
            f["tag"],    f["search"],    f["date_from"],     f["date_to"]};
}
}  // namespace

NaturalLanguageSearchFilters NaturalLanguageSearchFilters::from_dict(const ojson& data) {
    // The fallback ignores the path, so no filter is mandatory. A filter that is present but is
    // not text is still rejected.
    return filters_from(read_answer(natural_language_search_filters_schema(), data,
                                    [](const std::string&) -> std::optional<ojson> { return ojson(""); }));
}

ojson NaturalLanguageSearchFilters::to_dict() const {
    ojson out;
    out["symbol"] = symbol;
    out["direction"] = direction;
    out["session_label"] = session_label;
    out["setup"] = setup;
    out["result"] = result;
    out["tag"] = tag;
    out["search"] = search;
    out["date_from"] = date_from;
    out["date_to"] = date_to;
    return out;
}

// Keeps just the filters that hold text: with symbol "EURUSD", direction "long" and the others
// empty, the result has two keys. With none set it is an empty object, not null.
ojson NaturalLanguageSearchFilters::to_query_filters() const {
    ojson out = ojson::object();
    // Kept in a named variable because items() refers to the object it is called on; looping over
    // a temporary would leave that reference dangling.
    const ojson all = to_dict();
    for (const auto& [key, value] : all.items()) {
        if (!value.get<std::string>().empty()) out[key] = value;
    }
    return out;
}

NaturalLanguageSearchResult NaturalLanguageSearchResult::from_dict(const ojson& data) {
    // The prefix with its dot matches the fields inside the filters, such as "filters.symbol", but
    // not "filters" itself. An answer without the whole filters object, or without the
    // explanation, is therefore an error.
    const ojson a = read_answer(natural_language_search_schema(), data, [](const std::string& path) {
        return path.starts_with("filters.") ? std::optional<ojson>(ojson("")) : std::nullopt;
    });
    return {filters_from(a["filters"]), a["explanation"]};
}

ojson NaturalLanguageSearchResult::to_dict() const {
    ojson out;
    out["filters"] = filters.to_dict();
    out["explanation"] = explanation;
    return out;
}

PlaybookClarificationResult PlaybookClarificationResult::from_dict(const ojson& data) {
    // The two lists may be absent and are then read as empty. The path has no index, so the second
    // test covers every question. Other absent fields, such as a question's rule_text, still raise
    // an error.
    const ojson a = read_answer(playbook_clarification_schema(), data, [](const std::string& path) {
        if (path == "questions" || path == "questions[].suggested_options") return std::optional<ojson>(ojson::array());
        // An empty optional means that there is no default; a JSON null in its place would be
        // taken as one and stored.
        return std::optional<ojson>();
    });
    PlaybookClarificationResult out;
    out.has_ambiguous_rules = a["has_ambiguous_rules"].get<bool>();
    for (const ojson& q : a["questions"]) {
        // The conversion to a vector of strings would throw the library's own type error on a
        // non-text option, but read_value has by then rejected such an answer with a
        // StructuredOutputError.
        out.questions.push_back(
            {q["rule_text"], q["question"], q["suggested_options"].get<std::vector<std::string>>()});
    }
    out.summary = a["summary"];
    return out;
}

ojson PlaybookClarificationResult::to_dict() const {
    ojson out;
    out["has_ambiguous_rules"] = has_ambiguous_rules;
    // Created as an array so that a result without questions still writes an empty list.
    ojson list = ojson::array();
    for (const auto& q : questions) {
        list.push_back(
            ojson{{"rule_text", q.rule_text}, {"question", q.question}, {"suggested_options", q.suggested_options}});
    }
    out["questions"] = std::move(list);
    out["summary"] = summary;
    return out;
}

}  // namespace corvane::ai
