#pragma once

// The execution score: the quality of the trader's process on one trade, 0 to 100, as the
// weighted sum of five sub-scores that take fixed neutral values where their data is missing.

#include <filesystem>
#include <optional>

#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

inline constexpr const char* kExecutionScoreConfigFileName = "execution_score_config.json";

class ExecutionScoreConfig {
public:
    // The defaults 0.2, 0.25, 0.2, 0.2, 0.15.
    ExecutionScoreConfig() = default;
    // JournalValueError "los pesos del Execution Score deben sumar 1.0 (suman {total})" unless the
    // five weights, added in field order, sum to 1 within 1e-6.
    ExecutionScoreConfig(double discipline, double risk, double entry, double exit, double compliance);

    double discipline_weight() const { return discipline_; }
    double risk_weight() const { return risk_; }
    double entry_weight() const { return entry_; }
    double exit_weight() const { return exit_; }
    double compliance_weight() const { return compliance_; }

    ojson to_json() const;
    // Missing keys take their defaults; an unknown key or a weight that is no number is refused.
    static ExecutionScoreConfig from_json(const ojson& value);

private:
    double discipline_ = 0.2;
    double risk_ = 0.25;
    double entry_ = 0.2;
    double exit_ = 0.2;
    double compliance_ = 0.15;
};

struct ExecutionScoreResult {
    double score = 0.0;
    ojson breakdown;  // disciplina, riesgo, entrada, salida, cumplimiento

    ojson to_json() const { return ojson{{"score", score}, {"breakdown", breakdown}}; }
};

ExecutionScoreResult compute_execution_score(const TradeRecord& trade, const std::optional<TradePlan>& plan,
                                             const ExecutionScoreConfig& config = {});

// The same score as plain numbers, for writers of many trades that store the breakdown as text.
struct ExecutionScoreParts {
    double score = 0.0;
    double disciplina = 0.0;
    double riesgo = 0.0;
    double entrada = 0.0;
    double salida = 0.0;
    double cumplimiento = 0.0;

    // The stored text of the breakdown: dump_compact of compute_execution_score's breakdown.
    void append_breakdown_json(std::string& out) const;
};

ExecutionScoreParts compute_execution_score_parts(const TradeRecord& trade, const std::optional<TradePlan>& plan,
                                                  const ExecutionScoreConfig& config = {});

// The stored weights, or the defaults when the file does not exist. An unreadable file fails;
// nothing falls back to the defaults.
ExecutionScoreConfig load_execution_score_config(const std::filesystem::path& journal_root);
// Written through a temporary sibling and a rename, so a crash never leaves a torn file.
void save_execution_score_config(const std::filesystem::path& journal_root, const ExecutionScoreConfig& config);

}  // namespace corvane::journal
