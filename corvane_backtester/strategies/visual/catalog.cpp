/*
 * Parses the embedded block data once and reshapes it into two JSON payloads, the editor's
 * catalogue and the technical reference. Each raw block passes through one builder that adds label
 * keys, search tags and Spanish help sentences around the raw fields. The reference is derived
 * from a freshly built catalogue and goes back to the raw data for the formula alone, pairing the
 * two by position, so both must keep the same order. Payloads are returned by value, so a caller
 * may change its copy without touching the shared parse.
 */
#include "corvane_backtester/strategies/visual/catalog.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

namespace corvane::visual {

using common::ojson;

namespace {

// The pieces are joined before parsing, so a single piece need not be valid JSON by itself. The
// static is initialised on the first call, once even with concurrent callers; if parsing throws,
// the next call tries again.
const ojson& raw_blocks() {
    static const ojson blocks = [] {
        std::string text;
        for (const char* const* piece = detail::kBlockData; *piece != nullptr; ++piece) text += *piece;
        return ojson::parse(text);
    }();
    return blocks;
}

// Blocks whose "level" output is labelled as a price by port_label.
const std::set<std::string>& level_sources() {
    static const std::set<std::string> ids{"source.market_level", "source.range_level", "source.pivot_level",
                                           "source.fibonacci_level", "source.custom_level"};
    return ids;
}

// For example, output "level" of "source.range_level" gives "strategy_tavine.port.price", while an
// input "level", or the same output on a block outside the set, gives
// "strategy_tavine.port.level".
std::string port_label(const std::string& block, const std::string& port, bool output) {
    if (output && port == "level" && level_sources().count(block) != 0) return "strategy_tavine.port.price";
    return "strategy_tavine.port." + port;
}

// A parameter's label key follows its own id unless the pair of block and parameter is in the
// table: "operator" of "time.calendar" gives "strategy_tavine.param.calendar", and "operator"
// elsewhere gives "strategy_tavine.param.operator".
std::string parameter_label(const std::string& block, const std::string& parameter) {
    static const std::map<std::pair<std::string, std::string>, std::string> exceptions{
        {{"source.market_level", "period_offset"}, "offset"},
        {{"source.range_level", "start_minute_utc"}, "start"},
        {{"source.range_level", "end_minute_utc"}, "end"},
        {{"condition.candle_pattern", "body_to_range_max"}, "body_ratio"},
        {{"condition.candle_pattern", "wick_to_body_min"}, "wick_ratio"},
        {{"time.calendar", "operator"}, "calendar"},
        {{"time.calendar", "timezone_offset_minutes"}, "timezone_offset"}};
    // Handled apart from the table because this key sits under "port.", while table values are
    // given the "param." prefix.
    if (block == "action.close_partial" && parameter == "value") return "strategy_tavine.port.value";
    auto it = exceptions.find({block, parameter});
    return "strategy_tavine.param." + (it != exceptions.end() ? it->second : parameter);
}

// Makes an id readable as words: "source.market_level" becomes "source market level".
std::string spaced(std::string id) {
    std::replace(id.begin(), id.end(), '.', ' ');
    std::replace(id.begin(), id.end(), '_', ' ');
    return id;
}

// Keeps the raw order of the ports. The fields are read without checking that they exist, so each
// raw port must hold "id", "type" and "optional".
ojson ports_of(const std::string& block, const ojson& ports, bool output) {
    ojson out = ojson::array();
    for (const auto& p : ports) {
        const std::string id = p["id"].get<std::string>();
        out.push_back(ojson{{"id", id},
                            {"label_key", port_label(block, id, output)},
                            {"type", p["type"]},
                            {"optional", p["optional"]}});
    }
    return out;
}

ojson block_entry(const ojson& raw) {
    const std::string id = raw["id"].get<std::string>();
    const std::string category = raw["category"].get<std::string>();
    ojson parameters = ojson::array();
    for (const auto& p : raw["parameters"]) {
        const std::string pid = p["id"].get<std::string>();
        parameters.push_back(ojson{{"id", pid},
                                   {"label_key", parameter_label(id, pid)},
                                   {"type", p["type"]},
                                   {"default", p["default"]},
                                   {"minimum", p["minimum"]},
                                   {"maximum", p["maximum"]},
                                   {"choices", p["choices"]}});
    }
    const std::string warmup = raw["warmup"].get<std::string>();
    // A set, so an id used both by an input and by an output appears once, and the tags come out
    // in alphabetical order whatever the order in the raw block.
    std::set<std::string> tags{spaced(id), category};
    for (const auto& p : raw["parameters"]) tags.insert(p["id"].get<std::string>());
    for (const auto& p : raw["inputs"]) tags.insert(p["id"].get<std::string>());
    for (const auto& p : raw["outputs"]) tags.insert(p["id"].get<std::string>());
    ojson search{{"tags", ojson(std::vector<std::string>(tags.begin(), tags.end()))},
                 {"description", "Bloque causal de " + category + ": " + spaced(id) + "."},
                 {"formula", warmup},
                 {"example", "Conecta " + id + " a un puerto compatible de la estrategia."}};
    return ojson{{"id", id},
                 {"label_key", "strategy_tavine.blocks." + id + ".label"},
                 {"category", category},
                 {"inputs", ports_of(id, raw["inputs"], false)},
                 {"outputs", ports_of(id, raw["outputs"], true)},
                 {"parameters", std::move(parameters)},
                 {"warmup", warmup},
                 {"causal", true},
                 {"chart", raw["chart"]},
                 {"search", std::move(search)}};
}

}  // namespace

ojson catalog_payload() {
    ojson blocks = ojson::array();
    for (const auto& raw : raw_blocks()) blocks.push_back(block_entry(raw));
    return ojson{{"schema_version", CATALOG_SCHEMA_VERSION}, {"blocks", std::move(blocks)}};
}

ojson technical_reference_payload() {
    const ojson catalog = catalog_payload();
    const ojson& raw = raw_blocks();
    ojson entries = ojson::array();
    // The index i addresses the same block in both lists, because catalog_payload adds exactly one
    // entry per raw block, in order. Filtering or sorting there would attach formulas to the wrong
    // blocks here.
    for (std::size_t i = 0; i < catalog["blocks"].size(); ++i) {
        const ojson& block = catalog["blocks"][i];
        // Units are the distinct port and parameter types, leaving out the four that carry no
        // measure. A block with only "Boolean" ports and "enum" parameters ends with an empty set
        // and gets "sin unidad".
        std::set<std::string> units;
        for (const char* list : {"inputs", "outputs", "parameters"}) {
            for (const auto& item : block[list]) {
                const std::string type = item["type"].get<std::string>();
                if (type != "enum" && type != "text" && type != "Action" && type != "Boolean") units.insert(type);
            }
        }
        if (units.empty()) units.insert("sin unidad");
        const std::string warmup = block["warmup"].get<std::string>();
        ojson limitations = ojson::array({"Solo usa datos visibles hasta la vela cerrada evaluada."});
        // "none" is the one warm-up text that means values are ready at once; any other text adds
        // the limitation.
        if (warmup != "none") limitations.push_back("Produce VALUE_NOT_READY hasta completar el warmup.");
        if (block["category"] == "actions")
            limitations.push_back("La ejecución final depende del mismo Strategy/SimBroker.");
        entries.push_back(ojson{{"id", block["id"]},
                                {"category", block["category"]},
                                {"formula", raw[i]["formula"]},
                                {"units", ojson(std::vector<std::string>(units.begin(), units.end()))},
                                {"parameters", block["parameters"]},
                                {"inputs", block["inputs"]},
                                {"outputs", block["outputs"]},
                                {"warmup", warmup},
                                {"example", block["search"]["example"]},
                                {"limitations", std::move(limitations)}});
    }
    // A braced list is evaluated left to right, so the size is read before entries is moved from.
    // Putting "blocks" ahead of "block_count" would count a moved-from value.
    return ojson{
        {"schema_version", CATALOG_SCHEMA_VERSION}, {"block_count", entries.size()}, {"blocks", std::move(entries)}};
}

bool ports_compatible(std::string_view output_type, std::string_view input_type) { return output_type == input_type; }

}  // namespace corvane::visual
