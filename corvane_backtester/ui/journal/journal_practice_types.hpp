#pragma once

// What the journal's replay, practice and hypothesis operations take and raise.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::ui {

namespace replay {
struct SessionConfig;
}

// No stored market data covers the replay window of a trade.
class NoDataCoverageError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

// A hypothesis that cannot be turned into a backtest or a comparison as it stands.
class HypothesisMappingError : public common::UnprocessableError {
public:
    using UnprocessableError::UnprocessableError;
};

// Builds, registers and saves a new replay session on the loop that owns the live sessions and
// answers its id. The refusal of the session's own rules passes as a replay::SessionError.
using ReplaySessionCreator = std::function<std::string(const std::string& name, const replay::SessionConfig& config)>;

struct ScenarioSearch {
    std::optional<std::string> account_id;
    std::optional<std::string> symbol;
    std::optional<std::string> setup;
    std::optional<std::string> session_label;
    std::vector<std::string> exclude_trade_ids;
    int count = 5;
};

struct PracticeSessionInput {
    std::vector<std::string> trade_ids;
    std::optional<std::string> account_id;
    std::optional<std::string> insight_kind;
    std::optional<std::string> symbol;
};

struct HypothesisInput {
    std::string description;
    std::string source = "manual";
    std::optional<std::string> account_id;
    std::optional<std::string> source_insight_id;
    std::optional<std::string> playbook_id;
    std::optional<std::vector<std::string>> insight_trade_ids;
};

struct InvestigationInput {
    std::string strategy_name;
    common::ojson params = common::ojson::object();  // name -> number
    std::optional<std::string> symbol;
    std::optional<std::string> timeframe;
    std::optional<common::UtcMicros> date_from;
    std::optional<common::UtcMicros> date_to;
    std::optional<std::string> account_currency;
    double initial_balance = 10000.0;
    std::string mode = "m1";
};

}  // namespace corvane::ui
