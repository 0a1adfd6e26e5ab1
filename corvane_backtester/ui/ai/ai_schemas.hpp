/*
 * Turns JSON bodies into typed structs and checks them field by field. Each request struct has a
 * static from_body that reads through an http::FieldReader, whose calls tell whether a value was
 * usable; a limit is tested only after a good read. No from_body returns early, so one pass goes
 * over every field, and the struct comes back even when a check failed, with that field perhaps
 * still at its default. The code-lab request also has its four dates compared with one another,
 * and to_config then copies it into the lab's own configuration.
 */
#pragma once

// Request bodies of the /api/ai routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/ai/chats.hpp"
#include "corvane_backtester/ai/lab/lab_experiment.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/aware_instant.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// Runs analysed together: each adds its metrics to the prompt, so the prompt stays bounded.
inline constexpr std::size_t kMaxRunsPerAnalysis = 20;

namespace detail {

// Both bounds are inclusive and at most one problem is added. With min 1 and max 20, an empty list
// gives "at least 1 item after validation, not 0", 21 entries give "at most 20 items after
// validation, not 21", and 1 or 20 entries pass. The input argument is the value the problem is
// reported with.
inline void list_length(http::FieldReader& r, const char* name, std::size_t size, std::size_t min, std::size_t max,
                        const common::ojson& input) {
    const auto item_word = [](std::size_t n) { return n == 1 ? std::string(" item") : std::string(" items"); };
    if (size < min) {
        r.add_problem(r.child_loc(name),
                      "List should have at least " + std::to_string(min) + item_word(min) + " after validation, not " +
                          std::to_string(size),
                      "too_short", input,
                      common::ojson{{"field_type", "List"}, {"min_length", min}, {"actual_length", size}});
    } else if (size > max) {
        r.add_problem(r.child_loc(name),
                      "List should have at most " + std::to_string(max) + item_word(max) + " after validation, not " +
                          std::to_string(size),
                      "too_long", input,
                      common::ojson{{"field_type", "List"}, {"max_length", max}, {"actual_length", size}});
    }
}

// The three date checks of a code-lab launch, in the lab's own words, each at its field. A date
// that did not parse takes part in no check, and neither does a later date compared with it
// (nor, through the lab's rule, one compared with a date whose own check failed).
inline void lab_date_checks(http::FieldReader& r, const std::optional<common::UtcMicros>& is_start,
                            const std::optional<common::UtcMicros>& is_end,
                            const std::optional<common::UtcMicros>& oos_start,
                            const std::optional<common::UtcMicros>& oos_end) {
    ai::lab::LabExperimentConfig dates;
    // A missing is_end is one that failed its check; a missing is_start one that every is_end passes.
    dates.is_end = is_end.value_or(is_start.value_or(0));
    // With only is_end = 200 known, is_start becomes 199, so the order holds. With only is_start =
    // 100 known, both dates end up at 100 after the next line, so is_end does not come after
    // is_start. That next line must follow this one, because it copies the start chosen here.
    dates.is_start = is_start.value_or(dates.is_end - 1);
    if (!is_end) dates.is_end = dates.is_start;
    // These two build on the is_end settled above, so the order of the assignments matters: a
    // missing oos_start equals is_end, and a missing oos_end falls one microsecond after
    // oos_start.
    dates.oos_start = oos_start.value_or(dates.is_end);
    dates.oos_end = oos_end.value_or(dates.oos_start + 1);
    struct Check {
        std::string_view field;
        bool compared;
    };
    // A problem is passed on only if both dates of its comparison came from the request. This
    // keeps complaints caused by a filled-in date away from the caller.
    const Check checks[] = {
        {"is_end", is_start && is_end}, {"oos_start", is_end && oos_start}, {"oos_end", oos_start && oos_end}};
    for (const std::string& problem : ai::lab::lab_config_problems(dates)) {
        // Problems are expected as "field: text". One without that separator cannot be tied to a
        // field and is skipped, so a change to the lab's wording must keep the prefix.
        const auto colon = problem.find(": ");
        if (colon == std::string::npos) continue;
        // A view into problem, valid only within this turn of the loop; it is copied into a string
        // before being handed to the reader.
        const std::string_view field(problem.data(), colon);
        for (const Check& check : checks) {
            if (check.field != field || !check.compared) continue;
            // The lab has already found the failure, so the condition is a plain false. The offset
            // of 2 drops the colon and the space: "is_end: text" is reported at is_end as "Value
            // error, text".
            r.check(false, {std::string(field)}, "Value error, " + problem.substr(colon + 2));
        }
    }
}

}  // namespace detail

// PUT /api/ai/settings: null or absent leaves a setting as it is.
struct UpdateAISettingsRequest {
    std::optional<std::string> deep_model;
    std::optional<std::string> cheap_model;
    std::optional<std::int64_t> session_budget_tokens;

    static UpdateAISettingsRequest from_body(http::FieldReader& r) {
        UpdateAISettingsRequest m;
        r.optional("deep_model", m.deep_model);
        r.optional("cheap_model", m.cheap_model);
        // The extra test of the optional guards the dereference, as a null budget is accepted and
        // holds no value. The limit is strict: 0 is refused and 1 passes.
        if (r.optional("session_budget_tokens", m.session_budget_tokens) && m.session_budget_tokens) {
            r.gt("session_budget_tokens", *m.session_budget_tokens, std::int64_t{0});
        }
        return m;
    }
};

// POST /api/ai/settings/api-key.
struct SetApiKeyRequest {
    std::string api_key;

    static SetApiKeyRequest from_body(http::FieldReader& r) {
        SetApiKeyRequest m;
        r.required("api_key", m.api_key);
        return m;
    }
};

// POST /api/ai/analyses/strategy.
struct AnalyzeStrategyRequest {
    std::vector<std::string> run_ids;

    static AnalyzeStrategyRequest from_body(http::FieldReader& r) {
        AnalyzeStrategyRequest m;
        // The length is checked only after a good read, which also means the key is there for at()
        // to find. Entries are counted as sent, so a repeated run id counts twice towards the
        // limit.
        if (r.required("run_ids", m.run_ids)) {
            detail::list_length(r, "run_ids", m.run_ids.size(), 1, kMaxRunsPerAnalysis, r.object().at("run_ids"));
        }
        return m;
    }
};

// POST /api/ai/analyses/journal.
struct AnalyzeJournalRequest {
    std::string session_id;
    std::int64_t max_trades_with_images = 6;

    static AnalyzeJournalRequest from_body(http::FieldReader& r) {
        AnalyzeJournalRequest m;
        r.required("session_id", m.session_id);
        // An absent value keeps the default of 6. Zero is accepted.
        if (r.optional_default("max_trades_with_images", m.max_trades_with_images)) {
            r.ge("max_trades_with_images", m.max_trades_with_images, std::int64_t{0});
        }
        return m;
    }
};

// POST /api/ai/chat/messages.
struct ChatMessageRequest {
    std::string context_id;
    std::string text;

    static ChatMessageRequest from_body(http::FieldReader& r) {
        ChatMessageRequest m;
        r.required("context_id", m.context_id);
        // The chained conditions let the text yield one problem at most: an unreadable value skips
        // both length checks, and an empty one skips the upper limit.
        if (r.required("text", m.text) && r.min_length("text", m.text, 1)) {
            r.max_length("text", m.text, ai::MAX_CHAT_MESSAGE_CHARS);
        }
        return m;
    }
};

// POST /api/ai/reports/...: the body must be sent; an empty object will do.
struct GenerateReportRequest {
    // An empty object leaves this true, so the analysis is left out only when the body says false.
    bool include_ai_analysis = true;

    static GenerateReportRequest from_body(http::FieldReader& r) {
        GenerateReportRequest m;
        r.optional_default("include_ai_analysis", m.include_ai_analysis);
        return m;
    }
};

// POST /api/ai/lab/experiments: every field becomes the experiment's setting of that name.
struct CreateLabExperimentRequest {
    // The initial values below are the defaults for fields the body leaves out; the members
    // without one are either required or optional. A new setting needs a member here, a read in
    // from_body and a copy in to_config, or the value sent never reaches the experiment.
    std::string symbol;
    std::string timeframe;
    http::AwareInstant is_start;
    http::AwareInstant is_end;
    http::AwareInstant oos_start;
    http::AwareInstant oos_end;
    std::optional<std::string> thesis;
    std::optional<std::string> allowed_indicator_hint;
    std::int64_t max_iterations = 8;
    double timeout_seconds_per_backtest = 30.0;
    std::int64_t deep_model_last_n_iterations = 2;
    std::string account_currency = "USD";
    double initial_balance = 10000.0;
    std::string mode = "m1";
    std::int64_t min_trades = 20;
    double min_oos_profit_factor = 1.0;
    double max_oos_drawdown_pct = 30.0;
    double min_pct_windows_oos_positive = 50.0;
    // No value is distinct from 0: null means no limit was given and skips the range check, while
    // 0 is a valid limit.
    std::optional<double> max_prop_violation_pct;
    std::int64_t n_windows = 3;
    double oos_fraction = 0.25;
    std::int64_t n_monte_carlo_simulations = 500;

    static CreateLabExperimentRequest from_body(http::FieldReader& r) {
        CreateLabExperimentRequest m;
        r.required("symbol", m.symbol);
        r.required("timeframe", m.timeframe);
        // The three arrays run in parallel, so an index must mean the same date in each, in the
        // order lab_date_checks takes them. An entry here stays empty when its date could not be
        // read, which the plain member cannot show.
        std::optional<common::UtcMicros> dates[4];
        http::AwareInstant* fields[4] = {&m.is_start, &m.is_end, &m.oos_start, &m.oos_end};
        const char* names[4] = {"is_start", "is_end", "oos_start", "oos_end"};
        for (int i = 0; i < 4; ++i) {
            if (r.required(names[i], *fields[i])) dates[i] = fields[i]->value;
        }
        // Runs after the loop because each comparison needs two dates that have both been read.
        detail::lab_date_checks(r, dates[0], dates[1], dates[2], dates[3]);
        r.optional("thesis", m.thesis);
        r.optional("allowed_indicator_hint", m.allowed_indicator_hint);
        // Out-of-range values are reported, not clamped. Both ends are allowed: 1 and 30 pass, 0
        // and 31 do not.
        if (r.optional_default("max_iterations", m.max_iterations) &&
            r.ge("max_iterations", m.max_iterations, std::int64_t{1})) {
            r.le("max_iterations", m.max_iterations, std::int64_t{30});
        }
        if (r.optional_default("timeout_seconds_per_backtest", m.timeout_seconds_per_backtest)) {
            r.gt("timeout_seconds_per_backtest", m.timeout_seconds_per_backtest, 0.0);
        }
        if (r.optional_default("deep_model_last_n_iterations", m.deep_model_last_n_iterations)) {
            r.ge("deep_model_last_n_iterations", m.deep_model_last_n_iterations, std::int64_t{0});
        }
        r.optional_default("account_currency", m.account_currency);
        if (r.optional_default("initial_balance", m.initial_balance)) {
            r.gt("initial_balance", m.initial_balance, 0.0);
        }
        if (r.optional_default("mode", m.mode)) r.literal("mode", m.mode, {"tick", "m1"});
        if (r.optional_default("min_trades", m.min_trades)) r.ge("min_trades", m.min_trades, std::int64_t{0});
        if (r.optional_default("min_oos_profit_factor", m.min_oos_profit_factor)) {
            r.ge("min_oos_profit_factor", m.min_oos_profit_factor, 0.0);
        }
        if (r.optional_default("max_oos_drawdown_pct", m.max_oos_drawdown_pct)) {
            r.gt("max_oos_drawdown_pct", m.max_oos_drawdown_pct, 0.0);
        }
        if (r.optional_default("min_pct_windows_oos_positive", m.min_pct_windows_oos_positive) &&
            r.ge("min_pct_windows_oos_positive", m.min_pct_windows_oos_positive, 0.0)) {
            r.le("min_pct_windows_oos_positive", m.min_pct_windows_oos_positive, 100.0);
        }
        // The presence test must come before the dereference in the range checks. Both 0 and 100
        // are allowed.
        if (r.optional("max_prop_violation_pct", m.max_prop_violation_pct) && m.max_prop_violation_pct &&
            r.ge("max_prop_violation_pct", *m.max_prop_violation_pct, 0.0)) {
            r.le("max_prop_violation_pct", *m.max_prop_violation_pct, 100.0);
        }
        if (r.optional_default("n_windows", m.n_windows)) r.ge("n_windows", m.n_windows, std::int64_t{1});
        // Both ends are excluded: 0.25 passes, while 0 and 1 are refused.
        if (r.optional_default("oos_fraction", m.oos_fraction) && r.gt("oos_fraction", m.oos_fraction, 0.0)) {
            r.lt("oos_fraction", m.oos_fraction, 1.0);
        }
        if (r.optional_default("n_monte_carlo_simulations", m.n_monte_carlo_simulations)) {
            r.ge("n_monte_carlo_simulations", m.n_monte_carlo_simulations, std::int64_t{1});
        }
        return m;
    }

    // Does no checking of its own, so it is meant for a request whose from_body raised no problem.
    // Dates are reduced to their UTC microsecond values; the rest is copied under the same name.
    ai::lab::LabExperimentConfig to_config() const {
        ai::lab::LabExperimentConfig c;
        c.symbol = symbol;
        c.timeframe = timeframe;
        c.is_start = is_start.value;
        c.is_end = is_end.value;
        c.oos_start = oos_start.value;
        c.oos_end = oos_end.value;
        c.thesis = thesis;
        c.allowed_indicator_hint = allowed_indicator_hint;
        c.max_iterations = max_iterations;
        c.timeout_seconds_per_backtest = timeout_seconds_per_backtest;
        c.deep_model_last_n_iterations = deep_model_last_n_iterations;
        c.account_currency = account_currency;
        c.initial_balance = initial_balance;
        c.mode = mode;
        c.min_trades = min_trades;
        c.min_oos_profit_factor = min_oos_profit_factor;
        c.max_oos_drawdown_pct = max_oos_drawdown_pct;
        c.min_pct_windows_oos_positive = min_pct_windows_oos_positive;
        c.max_prop_violation_pct = max_prop_violation_pct;
        c.n_windows = n_windows;
        c.oos_fraction = oos_fraction;
        c.n_monte_carlo_simulations = n_monte_carlo_simulations;
        return c;  // origin_playbook_id stays null: only the journal sets it
    }
};

}  // namespace corvane::ui::schemas
