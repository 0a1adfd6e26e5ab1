/*
 * Supports practising a playbook: it judges whether the playbook's recent results have worsened,
 * picks closed trades to replay, scores the answers and writes the playbook out as Spanish prose.
 * The four public functions are independent and keep no state, so they can be called in any order.
 * The trade functions sort lists of pointers into the caller's span, leaving the caller's order
 * untouched.
 */
#include "corvane_backtester/journal/practice.hpp"

#include <algorithm>

#include "corvane_backtester/common/numbers.hpp"

namespace corvane::journal {

using common::ojson;

namespace {

// Needs a non-empty span whose trades all have an r_multiple, because it dereferences and divides
// unchecked; compute_playbook_status ensures both.
double mean_r_of(std::span<const TradeRecord* const> trades) {
    // Plain left-to-right summation: the margin comparison sits on exact sums in practice.
    double sum = 0.0;
    for (const TradeRecord* t : trades) sum += *t->r_multiple;
    return sum / static_cast<double>(trades.size());
}

// A JSON value as the text a sentence shows: strings as they are, numbers in their shortest form.
std::string thesis_item_text(const ojson& v) {
    // Must come before the dump below, which would put quotes around the text and escape it.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_float()) return common::py_repr(v.get<double>());
    return v.dump();
}

// The text of a playbook field, empty when it is absent, null or not text.
std::string thesis_field(const ojson& playbook, const char* key) {
    const auto it = playbook.find(key);
    if (it == playbook.end() || it->is_null()) return {};
    return thesis_item_text(*it);
}

// Adds a single sentence for the whole list, such as "Contexto: a; b.". A missing key, a value
// that isn't an array or an empty array adds nothing, so no bare title appears.
void add_thesis_list(std::vector<std::string>& sentences, const ojson& playbook, const char* key, const char* title) {
    const auto it = playbook.find(key);
    if (it == playbook.end() || !it->is_array() || it->empty()) return;
    std::string joined;
    for (const auto& item : *it) {
        if (!joined.empty()) joined += "; ";
        joined += thesis_item_text(item);
    }
    sentences.push_back(std::string(title) + ": " + joined + ".");
}

}  // namespace

PlaybookStatus compute_playbook_status(std::span<const TradeRecord> trades, int min_trades, int window,
                                       double margin_r) {
    std::vector<const TradeRecord*> with_r;
    for (const auto& t : trades) {
        if (t.r_multiple) with_r.push_back(&t);
    }
    // Entry time order is what makes the tail of the list the recent trades; equal times keep
    // their input order, so the result is repeatable.
    std::stable_sort(with_r.begin(), with_r.end(),
                     [](const TradeRecord* a, const TradeRecord* b) { return a->entry_time < b->entry_time; });
    const auto n = static_cast<long long>(with_r.size());
    if (n < min_trades) return "validando";
    // Two full windows are required so that the earlier part is at least as long as the recent one
    // and neither is empty. The long long factor keeps the doubling from overflowing int.
    if (window <= 0 || n < 2LL * window) return "estable";
    const std::span<const TradeRecord* const> all(with_r);
    const double earlier = mean_r_of(all.first(static_cast<std::size_t>(n - window)));
    const double recent = mean_r_of(all.last(static_cast<std::size_t>(window)));
    // Both conditions must hold. With a margin of 0.2, a fall from 0.5 to 0.1 stays "estable"
    // because recent trades still gain on average, while a fall from 0.3 to -0.2 is "deterioro".
    return recent < 0.0 && recent <= earlier - margin_r ? "deterioro" : "estable";
}

std::vector<TradeRecord> find_practice_scenarios(std::span<const TradeRecord> trades, const ScenarioFilters& filters,
                                                 int count) {
    if (count <= 0) return {};
    std::vector<const TradeRecord*> kept;
    for (const auto& t : trades) {
        // Only trades with an exit time qualify. The filters combine, and one left unset excludes
        // nothing.
        if (filters.exclude_ids.count(t.id) || !t.exit_time) continue;
        if (filters.symbol && t.symbol != *filters.symbol) continue;
        if (filters.setup && t.setup != filters.setup) continue;
        if (filters.session_label && t.session_label != filters.session_label) continue;
        kept.push_back(&t);
    }
    // Sorted newest first before the cut, so the trades kept are the latest matches and not the
    // first ones found.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const TradeRecord* a, const TradeRecord* b) { return a->entry_time > b->entry_time; });
    if (kept.size() > static_cast<std::size_t>(count)) kept.resize(static_cast<std::size_t>(count));
    // Returns copies, so the result stays valid after the caller's trades are gone.
    std::vector<TradeRecord> out;
    out.reserve(kept.size());
    for (const TradeRecord* t : kept) out.push_back(*t);
    return out;
}

std::optional<double> compute_practice_score(long long correct_count, long long scenario_count) {
    if (scenario_count <= 0) return std::nullopt;
    // Keeps the score within 0 to 100: 7 correct of 5 counts as 5, and a negative count as 0. The
    // check above must come first, since clamp requires its upper bound not to be below the lower.
    // 2 of 3 gives 66.7.
    const long long held = std::clamp(correct_count, 0LL, scenario_count);
    return common::py_round(static_cast<double>(held) / static_cast<double>(scenario_count) * 100.0, 1);
}

// Collects sentences in a fixed order and joins them at the end, so an absent field leaves no gap
// or stray space. Only the name has a fallback text.
std::string build_thesis_from_playbook(const ojson& playbook,
                                       const std::vector<std::pair<std::string, std::string>>& clarifications) {
    std::vector<std::string> sentences;
    std::string name = thesis_field(playbook, "name");
    if (name.empty()) name = "sin nombre";
    sentences.push_back("Estrategia '" + name + "'.");
    if (auto description = thesis_field(playbook, "description"); !description.empty()) {
        sentences.push_back(description);
    }
    const std::pair<const char*, const char*> singles_head[] = {
        {"market", "Mercado"}, {"session", "Sesión"}, {"timeframe", "Timeframe principal"}};
    for (const auto& [key, title] : singles_head) {
        if (auto value = thesis_field(playbook, key); !value.empty()) sentences.push_back(title + (": " + value + "."));
    }
    add_thesis_list(sentences, playbook, "context_rules", "Contexto");
    add_thesis_list(sentences, playbook, "entry_rules", "Condiciones de entrada");
    const std::pair<const char*, const char*> rules[] = {
        {"stop_loss_rule", "Stop Loss"}, {"take_profit_rule", "Take Profit"}, {"management_rule", "Gestión"}};
    for (const auto& [key, title] : rules) {
        if (auto value = thesis_field(playbook, key); !value.empty()) sentences.push_back(title + (": " + value + "."));
    }
    add_thesis_list(sentences, playbook, "invalidations", "No operar cuando");
    // Only a JSON number is accepted, so a percentage stored as text is skipped. Reading it as a
    // double makes an integer 1 appear as "1.0%".
    if (const auto risk = playbook.find("risk_pct"); risk != playbook.end() && risk->is_number()) {
        sentences.push_back("Riesgo por operación: " + common::py_repr(risk->get<double>()) + "% del equity.");
    }
    if (!clarifications.empty()) {
        sentences.push_back("Aclaraciones sobre reglas ambiguas:");
        for (const auto& [question, answer] : clarifications) sentences.push_back("- " + question + " -> " + answer);
    }
    std::string out;
    for (const auto& s : sentences) {
        // Everything ends up on one line, clarifications included: their leading dashes follow a
        // space, not a line break.
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

}  // namespace corvane::journal
