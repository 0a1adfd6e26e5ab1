/*
 * Plain structs refer to one another by string ids, and the arrays before them list the words that
 * certain text fields may hold. The structs do not enforce those words, so a caller tests a value
 * with is_one_of before storing it, as create_account does with kind. Optional fields keep "not
 * recorded" apart from zero or empty text. A filled record goes through JournalStore to the
 * database, and the to_dict overload for its type gives its JSON form.
 */
#pragma once

// The journal's records, one per row of journal.db, with their closed vocabularies and JSON
// forms. Records hold data only: the store writes them, ingestion builds them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::journal {

using common::ojson;
using common::UtcMicros;
using OptInstant = std::optional<UtcMicros>;
using OptText = std::optional<std::string>;
using OptNumber = std::optional<double>;

// ---- Vocabularies ----------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 2> ACCOUNT_KINDS = {"live", "backtest"};
inline constexpr std::array<std::string_view, 7> TRADE_SOURCES = {
    "replay", "backtest", "import_csv", "import_mt4", "import_mt5", "manual", "manual_backtest"};
inline constexpr std::array<std::string_view, 2> TRADE_DIRECTIONS = {"long", "short"};
// An unanswered trade has no fourth word here: TradeRecord::followed_plan is null instead.
inline constexpr std::array<std::string_view, 3> FOLLOWED_PLAN_VALUES = {"yes", "partial", "no"};
// The same three words that compute_playbook_status answers with, so a change here must be made
// there too.
inline constexpr std::array<std::string_view, 3> PLAYBOOK_STATUSES = {"validando", "estable", "deterioro"};
inline constexpr std::array<std::string_view, 3> GOAL_STATUSES = {"active", "completed", "abandoned"};
inline constexpr std::array<std::string_view, 7> GOAL_CATEGORIES = {
    "disciplina", "riesgo", "consistencia", "entrada", "salida", "calidad_datos", "cumplimiento"};
inline constexpr std::array<std::string_view, 4> HYPOTHESIS_STATUSES = {"pending", "testing", "validated",
                                                                        "not_confirmed"};
inline constexpr std::array<std::string_view, 2> HYPOTHESIS_SOURCES = {"ai_insight", "manual"};
inline constexpr std::array<std::string_view, 2> PRACTICE_SESSION_STATUSES = {"pending", "completed"};
inline constexpr std::array<std::string_view, 2> SCREENSHOT_TYPES = {"before", "after"};
// TradeRecord stores no such word; TradeFilters::result takes one to select trades.
inline constexpr std::array<std::string_view, 3> TRADE_RESULTS = {"win", "loss", "breakeven"};
inline constexpr std::array<std::string_view, 4> HABIT_RULE_KINDS = {"max_trades_per_day", "stop_after_losses",
                                                                     "max_daily_loss_r", "manual"};

// Compares exact text, so case matters: "live" is in ACCOUNT_KINDS, "Live" and "" are not. N is
// deduced, which lets one function serve arrays of different lengths.
template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& values) {
    for (std::string_view v : values) {
        if (v == value) return true;
    }
    return false;
}

// ---- Ids and instants ------------------------------------------------------------------------

// 32 lowercase hex digits of a random UUID4.
std::string new_id();
// The form of every journal id; checked before an id becomes part of a path.
bool is_journal_id(std::string_view id);

// ISO text of an instant (+00:00, fraction only when not zero), or null.
ojson instant_json(const OptInstant& t);

// ---- Records ---------------------------------------------------------------------------------

struct Account {
    std::string id;
    std::string name;
    std::string currency = "USD";
    OptText broker;
    // create_account clears this flag on the other accounts in the transaction that inserts a new
    // default. With no flagged account, ensure_default_account falls back to the oldest one.
    bool is_default = false;
    // The clock is read each time an Account is built without a value for this field, not once at
    // program start.
    UtcMicros created_at = common::now_utc();
    std::string kind = "live";
};

struct Playbook {
    std::string id;
    std::string name;
    OptText description;
    OptText market;
    OptText session;
    OptText timeframe;
    std::vector<std::string> context_rules;
    std::vector<std::string> entry_rules;
    OptText stop_loss_rule;
    OptText take_profit_rule;
    OptText management_rule;
    std::vector<std::string> invalidations;
    OptNumber risk_pct;
    // A default-constructed ojson is null; starting from an array makes an unfilled checklist come
    // out as [] in JSON.
    ojson checklist = ojson::array();
    std::string status = "validando";
    UtcMicros created_at = common::now_utc();
    // A second clock reading, which may be later than created_at even in a new playbook, so
    // equality of the two does not tell whether it was edited.
    UtcMicros updated_at = common::now_utc();
};

// Holds open and closed trades alike. Times start at 0, unlike those of Account and Playbook, so
// whoever builds the record must set them.
struct TradeRecord {
    std::string id;
    std::string account_id;
    std::string source;
    std::string symbol;
    std::string direction;
    UtcMicros entry_time = 0;
    double entry_price = 0.0;
    double volume = 0.0;
    UtcMicros created_at = 0;
    UtcMicros updated_at = 0;
    // Together with source and source_position_id, this is what find_trade_by_source searches by.
    OptText source_session_id;
    OptText source_run_id;
    OptText source_position_id;
    OptText import_batch_id;
    OptInstant exit_time;
    OptNumber exit_price;
    OptNumber stop_loss_at_open;
    OptNumber take_profit_at_open;
    OptNumber stop_loss_final;
    bool sl_moved = false;
    double commission = 0.0;
    double swap = 0.0;
    OptNumber pnl_account_currency;
    OptNumber pnl_gross_account_currency;
    OptNumber pnl_percent;
    // Null means the multiple is unknown, while 0.0 is a real result; averaging code must skip the
    // first and count the second.
    OptNumber r_multiple;
    OptNumber mae_price;
    OptNumber mfe_price;
    OptNumber mae_account_currency;
    OptNumber mfe_account_currency;
    OptText close_reason;
    OptText session_label;
    OptText setup;
    OptText playbook_id;
    OptText followed_plan;
    std::optional<long long> execution_rating;
    OptNumber execution_score;
    // Explains execution_score, so the two must change together; rescore_all_trades replaces both
    // at once.
    std::optional<ojson> execution_score_breakdown;
    OptText notes;
    // insert_new_trades stores tags trimmed, de-duplicated and sorted, so {"b", " a", "b"} is read
    // back as {"a", "b"}.
    std::vector<std::string> tags;

    // Needs both the exit time and the price, and tests presence only, so a price of 0.0 still
    // counts. A trade with just an exit time is not closed, yet duration_minutes gives it a value.
    bool is_closed() const { return exit_time.has_value() && exit_price.has_value(); }
    // Minutes as a fraction; negative when the exit precedes the entry.
    OptNumber duration_minutes() const;
};

// Has its own id, but the store saves and fetches it by trade_id.
struct TradePlan {
    std::string id;
    std::string trade_id;
    UtcMicros created_at = 0;
    OptNumber planned_entry;
    OptNumber planned_sl;
    OptNumber planned_tp;
    OptNumber planned_risk_pct;
    OptNumber planned_rr;
    std::vector<std::string> rules;
    ojson checklist = ojson::array();
};

struct TradeScreenshot {
    std::string id;
    std::string trade_id;
    std::string type;
    std::string file_path;
    UtcMicros created_at = 0;
    ojson annotations = ojson::array();
};

struct MissedTrade {
    std::string id;
    std::string account_id;
    std::string instrument;
    UtcMicros occurred_at = 0;
    UtcMicros created_at = 0;
    OptText setup;
    OptText playbook_id;
    OptText screenshot_path;
    OptText reason;
    OptNumber hypothetical_result_r;
};

struct WeeklyReview {
    std::string id;
    std::string account_id;
    UtcMicros week_start = 0;
    UtcMicros week_end = 0;
    long long trades_count = 0;
    UtcMicros created_at = 0;
    OptNumber result_r;
    OptNumber execution_score;
    OptNumber compliance_pct;
    OptText strength;
    OptText weakness;
    OptText objective;
    OptText ai_narrative;
};

struct Goal {
    std::string id;
    std::string account_id;
    std::string category;
    std::string description;
    // Starts as an empty object, so an unset target is {} in JSON, whereas an unset progress is an
    // absent optional.
    ojson target = ojson::object();
    UtcMicros start_date = 0;
    UtcMicros created_at = 0;
    UtcMicros updated_at = 0;
    std::optional<ojson> progress;
    OptInstant end_date;
    std::string status = "active";
    OptText source_insight_id;
};

struct Hypothesis {
    std::string id;
    std::string description;
    std::string source;
    std::string account_id;
    UtcMicros created_at = 0;
    UtcMicros updated_at = 0;
    OptText source_insight_id;
    OptText playbook_id;
    std::optional<ojson> journal_evidence;
    OptText backtest_run_id;
    std::optional<ojson> backtest_metrics;
    OptText conclusion;
    std::string status = "pending";
};

struct PracticeSession {
    std::string id;
    std::string account_id;
    std::vector<std::string> scenario_trade_ids;
    // Stored apart from scenario_trade_ids and not derived from its size; whoever fills the
    // session must keep the two in agreement.
    long long scenario_count = 0;
    UtcMicros created_at = 0;
    OptText insight_kind;
    OptText symbol;
    long long correct_count = 0;
    // The percentage form of correct_count over scenario_count: 2 of 3 gives 66.7. It is null when
    // there are no scenarios to divide by.
    OptNumber score;
    std::string status = "pending";
    OptInstant completed_at;
};

struct ImportBatch {
    std::string id;
    std::string source_type;
    UtcMicros created_at = 0;
    OptText file_name;
    // The three counts and errors are overwritten together by update_import_batch_counts, so a
    // caller passes totals, not increments.
    long long imported_count = 0;
    long long skipped_count = 0;
    long long error_count = 0;
    std::vector<std::string> errors;
};

struct HabitRule {
    std::string id;
    std::string name;
    std::string kind;
    OptNumber value;
    bool active = true;
    UtcMicros created_at = 0;
    UtcMicros updated_at = 0;

    // Only the exact word "manual" gives false. An empty or unknown kind counts as measurable, so
    // kind must be checked against HABIT_RULE_KINDS beforehand.
    bool measurable() const { return kind != "manual"; }
};

struct DailyCheckin {
    // Serves as the key in place of an id: get_checkin looks a check-in up by this text.
    // Zero-padded year-first dates also sort in calendar order.
    std::string day;  // "YYYY-MM-DD", the trader's local day
    OptNumber sleep_hours;
    std::optional<long long> mood;
    // Three states: null is unanswered, which must not be read as a "no".
    std::optional<bool> news_checked;
    std::optional<bool> has_plan;
    ojson manual_rules = ojson::object();  // habit-rule id -> kept
    OptText note;
    UtcMicros created_at = 0;
    UtcMicros updated_at = 0;
};

// JSON forms, keys in their documented order.
ojson to_dict(const Account& r);
ojson to_dict(const Playbook& r);
ojson to_dict(const TradeRecord& r);
ojson to_dict(const TradePlan& r);
ojson to_dict(const TradeScreenshot& r);
ojson to_dict(const MissedTrade& r);
ojson to_dict(const WeeklyReview& r);
ojson to_dict(const Goal& r);
ojson to_dict(const Hypothesis& r);
ojson to_dict(const PracticeSession& r);
ojson to_dict(const ImportBatch& r);
ojson to_dict(const HabitRule& r);
ojson to_dict(const DailyCheckin& r);

}  // namespace corvane::journal
