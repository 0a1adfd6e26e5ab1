/*
 * Rates one trade by turning its plan and record into five sub-scores, rounding each to one
 * decimal and adding them up under configured weights. compute_execution_score_parts does the
 * arithmetic; compute_execution_score wraps its numbers in JSON and append_breakdown_json writes
 * the sub-scores as text, so both forms rest on one calculation. Stored weights come from a
 * settings file under the journal root and go through from_json, which ends in the constructor's
 * sum check. Nothing is kept between calls.
 */
#include "corvane_backtester/journal/execution_score.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json_stream.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/settings_files.hpp"

namespace corvane::journal {

namespace fs = std::filesystem;

namespace {

// A key's position here is its index in from_json's weight array and its argument position in the
// constructor, so reordering one without the others would silently swap weights.
constexpr const char* kWeightKeys[] = {"discipline_weight", "risk_weight", "entry_weight", "exit_weight",
                                       "compliance_weight"};

// Share of checklist items whose "checked" is JSON true: 2 of 3 gives 66.67. Malformed items stay
// in the divisor and so count as unchecked. The neutral 65 for an empty list also avoids dividing
// by zero.
double discipline_score(const std::optional<TradePlan>& plan) {
    if (!plan || !plan->checklist.is_array() || plan->checklist.empty()) return 65.0;
    std::size_t checked = 0;
    for (const auto& item : plan->checklist) {
        if (item.is_object()) {
            auto it = item.find("checked");
            if (it != item.end() && it->is_boolean() && it->get<bool>()) ++checked;
        }
    }
    return 100.0 * static_cast<double>(checked) / static_cast<double>(plan->checklist.size());
}

double risk_score(const TradeRecord& t) {
    // Tested first because sl_moved says nothing without a stop; having none ranks below having
    // moved one, 10 against 40.
    if (!t.stop_loss_at_open) return 10.0;
    return t.sl_moved ? 40.0 : 90.0;
}

double entry_score(const TradeRecord& t) {
    if (!t.execution_rating) return 60.0;
    // The clamp holds the result within 20 to 100: a rating of 3 gives 60, the same as no rating,
    // and a stray 0 gives 20.
    return static_cast<double>(std::clamp(*t.execution_rating, 1LL, 5LL)) * 20.0;
}

// True for a winner whose mfe_account_currency reached at least 1.5 times its result: with a
// result of 100, 150 counts and 149 does not. A missing figure gives false, so exit_score then
// treats a manual close as a normal one.
bool winner_cut_early(const TradeRecord& t) {
    return t.pnl_account_currency && *t.pnl_account_currency > 0.0 && t.mfe_account_currency &&
           *t.mfe_account_currency >= 1.5 * *t.pnl_account_currency;
}

double exit_score(const TradeRecord& t) {
    const std::string reason = t.close_reason.value_or("");
    if (reason == "tp_hit") return 100.0;
    if (reason == "sl_hit" || reason == "stop_out" || reason == "trailing_stop") return t.sl_moved ? 40.0 : 85.0;
    if (reason == "manual_close") return winner_cut_early(t) ? 45.0 : 85.0;
    return 65.0;
}

double compliance_score(const TradeRecord& t) {
    const std::string answer = t.followed_plan.value_or("");
    if (answer == "yes") return 100.0;
    if (answer == "partial") return 50.0;
    if (answer == "no") return 0.0;
    // Reached both without an answer and with a text other than the three above.
    return 70.0;
}

}  // namespace

ExecutionScoreConfig::ExecutionScoreConfig(double discipline, double risk, double entry, double exit, double compliance)
    : discipline_(discipline), risk_(risk), entry_(entry), exit_(exit), compliance_(compliance) {
    const double total = discipline + risk + entry + exit + compliance;
    // Written as a negated comparison so that a NaN total, which fails every ordering test, is
    // refused too.
    if (!(std::abs(total - 1.0) <= 1e-6)) {
        throw JournalValueError("los pesos del Execution Score deben sumar 1.0 (suman " + common::py_repr(total) + ")");
    }
}

ojson ExecutionScoreConfig::to_json() const {
    ojson o = ojson::object();
    o["discipline_weight"] = discipline_;
    o["risk_weight"] = risk_;
    o["entry_weight"] = entry_;
    o["exit_weight"] = exit_;
    o["compliance_weight"] = compliance_;
    return o;
}

ExecutionScoreConfig ExecutionScoreConfig::from_json(const ojson& value) {
    if (!value.is_object()) throw JournalValueError("la configuración del Execution Score debe ser un objeto");
    // Defaults in kWeightKeys order, overwritten by the keys present. The sum is checked on the
    // merged set, so {"discipline_weight": 0.3} alone is refused: the total becomes 1.1.
    double w[5] = {0.2, 0.25, 0.2, 0.2, 0.15};
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto* key =
            std::find_if(std::begin(kWeightKeys), std::end(kWeightKeys), [&](const char* k) { return it.key() == k; });
        if (key == std::end(kWeightKeys)) {
            throw JournalValueError("clave desconocida en la configuración del Execution Score: " +
                                    common::py_repr_str(it.key()));
        }
        if (!it.value().is_number() || it.value().is_boolean()) {
            throw JournalValueError("el peso " + common::py_repr_str(it.key()) + " debe ser un número");
        }
        w[key - std::begin(kWeightKeys)] = it.value().get<double>();
    }
    return ExecutionScoreConfig(w[0], w[1], w[2], w[3], w[4]);
}

ExecutionScoreParts compute_execution_score_parts(const TradeRecord& trade, const std::optional<TradePlan>& plan,
                                                  const ExecutionScoreConfig& config) {
    // Sub-scores are rounded before weighting, so the score is built from what the breakdown shows.
    ExecutionScoreParts p;
    p.disciplina = common::py_round(discipline_score(plan), 1);
    p.riesgo = common::py_round(risk_score(trade), 1);
    p.entrada = common::py_round(entry_score(trade), 1);
    p.salida = common::py_round(exit_score(trade), 1);
    p.cumplimiento = common::py_round(compliance_score(trade), 1);
    // With the default weights, sub-scores 65, 90, 60, 85 and 70 give 13 + 22.5 + 12 + 17 + 10.5 =
    // 75.0.
    const double total = p.disciplina * config.discipline_weight() + p.riesgo * config.risk_weight() +
                         p.entrada * config.entry_weight() + p.salida * config.exit_weight() +
                         p.cumplimiento * config.compliance_weight();
    p.score = common::py_round(total, 1);
    return p;
}

// Appends to whatever out already holds. Key names, order and spacing are fixed by hand here and
// have to stay in step with the breakdown built in compute_execution_score.
void ExecutionScoreParts::append_breakdown_json(std::string& out) const {
    out += "{\"disciplina\": ";
    common::json_text::append_float(out, disciplina);
    out += ", \"riesgo\": ";
    common::json_text::append_float(out, riesgo);
    out += ", \"entrada\": ";
    common::json_text::append_float(out, entrada);
    out += ", \"salida\": ";
    common::json_text::append_float(out, salida);
    out += ", \"cumplimiento\": ";
    common::json_text::append_float(out, cumplimiento);
    out.push_back('}');
}

ExecutionScoreResult compute_execution_score(const TradeRecord& trade, const std::optional<TradePlan>& plan,
                                             const ExecutionScoreConfig& config) {
    const ExecutionScoreParts p = compute_execution_score_parts(trade, plan, config);
    ExecutionScoreResult result;
    result.score = p.score;
    result.breakdown = ojson::object();
    result.breakdown["disciplina"] = p.disciplina;
    result.breakdown["riesgo"] = p.riesgo;
    result.breakdown["entrada"] = p.entrada;
    result.breakdown["salida"] = p.salida;
    result.breakdown["cumplimiento"] = p.cumplimiento;
    return result;
}

ExecutionScoreConfig load_execution_score_config(const fs::path& journal_root) {
    const auto parsed = read_settings_file(journal_root / kExecutionScoreConfigFileName);
    // Only an absent result selects the defaults; a file with bad keys or weights throws from
    // from_json.
    return parsed ? ExecutionScoreConfig::from_json(*parsed) : ExecutionScoreConfig{};
}

// Writes the five weights in full, so a saved configuration does not shift if the built-in
// defaults change later.
void save_execution_score_config(const fs::path& journal_root, const ExecutionScoreConfig& config) {
    write_settings_file(journal_root / kExecutionScoreConfigFileName, config.to_json());
}

}  // namespace corvane::journal
