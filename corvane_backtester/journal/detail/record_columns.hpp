/*
 * Ties journal records to their table columns and dictionary keys through specialisations of
 * Columns, each holding one constexpr tuple. The helpers in columns.hpp walk that tuple at compile
 * time, so the order of its entries sets both the column positions and the key order. Entries are
 * not editable unless they name an Edit value, and DictKey entries appear in the dictionary
 * without counting as columns. A record type without a specialisation fails to compile when its
 * list is asked for.
 */
#pragma once

// The column list of each record (internal to corvane_journal), in the order of its dictionary.
// A column's name is the member's name; the first column is the table's key.

#include <tuple>

#include "corvane_backtester/journal/detail/columns.hpp"
#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal::detail {

// No entry names an Edit, so a partial update can set none of these columns, the name and the
// default flag included.
template <>
struct Columns<Account> {
    using T = Account;
    using enum Kind;
    // Every entry is a type of its own, because the member pointer is a template argument; hence a
    // tuple rather than an array. The compiler checks the member's type against the kind but not
    // the quoted name against the member, so a mistyped name still compiles.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::name, text>{"name"},
        Column<&T::currency, text>{"currency"},
        Column<&T::broker, text>{"broker"},
        Column<&T::is_default, boolean>{"is_default"},
        Column<&T::created_at, instant>{"created_at"},
        Column<&T::kind, text>{"kind"},
    };
};

// The facts of the trade (prices, volume, costs, results, source ids) are closed to partial
// updates; the final stop, the session label and the trader's own assessment are open. Of the
// editable columns only sl_moved refuses null.
template <>
struct Columns<TradeRecord> {
    using T = TradeRecord;
    using enum Kind;
    // The list has 41 keys but 39 table columns, since tags and duration_minutes are dictionary
    // keys only. So column_position gives 37 for "notes", 0 for "tags" and 38 for "created_at",
    // although that is the 40th key. Neighbours of the same type, such as mae_price and mfe_price,
    // can be swapped by mistake without a compile error, so check the member and the name
    // together.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::account_id, text>{"account_id"},
        Column<&T::source, text>{"source"},
        Column<&T::source_session_id, text>{"source_session_id"},
        Column<&T::source_run_id, text>{"source_run_id"},
        Column<&T::source_position_id, text>{"source_position_id"},
        Column<&T::import_batch_id, text>{"import_batch_id"},
        Column<&T::symbol, text>{"symbol"},
        Column<&T::direction, text>{"direction"},
        Column<&T::entry_time, instant>{"entry_time"},
        Column<&T::exit_time, instant>{"exit_time"},
        Column<&T::entry_price, real>{"entry_price"},
        Column<&T::exit_price, real>{"exit_price"},
        Column<&T::volume, real>{"volume"},
        Column<&T::stop_loss_at_open, real>{"stop_loss_at_open"},
        Column<&T::take_profit_at_open, real>{"take_profit_at_open"},
        Column<&T::stop_loss_final, real, Edit::nullable>{"stop_loss_final"},
        Column<&T::sl_moved, boolean, Edit::not_null>{"sl_moved"},
        Column<&T::commission, real>{"commission"},
        Column<&T::swap, real>{"swap"},
        Column<&T::pnl_account_currency, real>{"pnl_account_currency"},
        Column<&T::pnl_gross_account_currency, real>{"pnl_gross_account_currency"},
        Column<&T::pnl_percent, real>{"pnl_percent"},
        Column<&T::r_multiple, real>{"r_multiple"},
        Column<&T::mae_price, real>{"mae_price"},
        Column<&T::mfe_price, real>{"mfe_price"},
        Column<&T::mae_account_currency, real>{"mae_account_currency"},
        Column<&T::mfe_account_currency, real>{"mfe_account_currency"},
        Column<&T::close_reason, text>{"close_reason"},
        Column<&T::session_label, text, Edit::nullable>{"session_label"},
        Column<&T::setup, text, Edit::nullable>{"setup"},
        Column<&T::playbook_id, text, Edit::nullable>{"playbook_id"},
        Column<&T::followed_plan, text, Edit::nullable>{"followed_plan"},
        Column<&T::execution_rating, integer, Edit::nullable>{"execution_rating"},
        Column<&T::execution_score, real, Edit::nullable>{"execution_score"},
        Column<&T::execution_score_breakdown, flat_json, Edit::nullable>{"execution_score_breakdown"},
        Column<&T::notes, text, Edit::nullable>{"notes"},
        DictKey<&T::tags, texts>{"tags"},
        DictKey<&T::duration_minutes, real>{"duration_minutes"},
        Column<&T::created_at, instant>{"created_at"},
        Column<&T::updated_at, instant>{"updated_at"},
    };
};

// A batch is closed to partial updates throughout: its counts and errors have no Edit value.
template <>
struct Columns<ImportBatch> {
    using T = ImportBatch;
    using enum Kind;
    // The messages in errors share one column as a JSON array of texts, while error_count is a
    // separate number. Nothing in the list keeps the two in step; whoever fills the record must.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::source_type, text>{"source_type"},
        Column<&T::file_name, text>{"file_name"},
        Column<&T::imported_count, integer>{"imported_count"},
        Column<&T::skipped_count, integer>{"skipped_count"},
        Column<&T::error_count, integer>{"error_count"},
        Column<&T::errors, texts>{"errors"},
        Column<&T::created_at, instant>{"created_at"},
    };
};

// The plan has no editable column, so a partial update cannot alter what was planned.
template <>
struct Columns<TradePlan> {
    using T = TradePlan;
    using enum Kind;
    // Both rules and checklist are stored as JSON arrays, but rules is a vector of strings in the
    // record, while checklist is a JSON value whose items may have any shape. Neither member may
    // be optional, or the kind check in Column fails.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::trade_id, text>{"trade_id"},
        Column<&T::planned_entry, real>{"planned_entry"},
        Column<&T::planned_sl, real>{"planned_sl"},
        Column<&T::planned_tp, real>{"planned_tp"},
        Column<&T::planned_risk_pct, real>{"planned_risk_pct"},
        Column<&T::planned_rr, real>{"planned_rr"},
        Column<&T::rules, texts>{"rules"},
        Column<&T::checklist, json_array>{"checklist"},
        Column<&T::created_at, instant>{"created_at"},
    };
};

// Nothing here is editable, annotations included.
template <>
struct Columns<TradeScreenshot> {
    using T = TradeScreenshot;
    using enum Kind;
    // The row holds a path to the image, not its bytes. A NULL in annotations reads as an empty
    // array, so readers of the record need no null case.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::trade_id, text>{"trade_id"},
        Column<&T::type, text>{"type"},
        Column<&T::file_path, text>{"file_path"},
        Column<&T::annotations, json_array>{"annotations"},
        Column<&T::created_at, instant>{"created_at"},
    };
};

// An edit may clear the setup, playbook, screenshot, reason or hypothetical result, but instrument
// and occurred_at can only be replaced, never set to null. The account is fixed.
template <>
struct Columns<MissedTrade> {
    using T = MissedTrade;
    using enum Kind;
    // An absent optional, such as a missing hypothetical_result_r, still gets its key in the
    // dictionary, with null as the value.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::account_id, text>{"account_id"},
        Column<&T::instrument, text, Edit::not_null>{"instrument"},
        Column<&T::setup, text, Edit::nullable>{"setup"},
        Column<&T::playbook_id, text, Edit::nullable>{"playbook_id"},
        Column<&T::occurred_at, instant, Edit::not_null>{"occurred_at"},
        Column<&T::screenshot_path, text, Edit::nullable>{"screenshot_path"},
        Column<&T::reason, text, Edit::nullable>{"reason"},
        Column<&T::hypothetical_result_r, real, Edit::nullable>{"hypothetical_result_r"},
        Column<&T::created_at, instant>{"created_at"},
    };
};

// Nearly the whole playbook is editable; only the id and the two timestamps are closed. The name
// and status may change but not become null.
template <>
struct Columns<Playbook> {
    using T = Playbook;
    using enum Kind;
    // The texts and json_array columns accept null in an edit although their members cannot be
    // optional. A checklist stored as NULL therefore comes back as an empty array, not as an
    // absent value.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::name, text, Edit::not_null>{"name"},
        Column<&T::description, text, Edit::nullable>{"description"},
        Column<&T::market, text, Edit::nullable>{"market"},
        Column<&T::session, text, Edit::nullable>{"session"},
        Column<&T::timeframe, text, Edit::nullable>{"timeframe"},
        Column<&T::context_rules, texts, Edit::nullable>{"context_rules"},
        Column<&T::entry_rules, texts, Edit::nullable>{"entry_rules"},
        Column<&T::stop_loss_rule, text, Edit::nullable>{"stop_loss_rule"},
        Column<&T::take_profit_rule, text, Edit::nullable>{"take_profit_rule"},
        Column<&T::management_rule, text, Edit::nullable>{"management_rule"},
        Column<&T::invalidations, texts, Edit::nullable>{"invalidations"},
        Column<&T::risk_pct, real, Edit::nullable>{"risk_pct"},
        Column<&T::checklist, json_array, Edit::nullable>{"checklist"},
        Column<&T::status, text, Edit::not_null>{"status"},
        Column<&T::created_at, instant>{"created_at"},
        Column<&T::updated_at, instant>{"updated_at"},
    };
};

// No column is editable, the narrative and the objective included.
template <>
struct Columns<WeeklyReview> {
    using T = WeeklyReview;
    using enum Kind;
    // The count, result, score and compliance are table columns, not computed keys: the dictionary
    // shows the figures stored with the review and does not derive them from the trades again.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::account_id, text>{"account_id"},
        Column<&T::week_start, instant>{"week_start"},
        Column<&T::week_end, instant>{"week_end"},
        Column<&T::trades_count, integer>{"trades_count"},
        Column<&T::result_r, real>{"result_r"},
        Column<&T::execution_score, real>{"execution_score"},
        Column<&T::compliance_pct, real>{"compliance_pct"},
        Column<&T::strength, text>{"strength"},
        Column<&T::weakness, text>{"weakness"},
        Column<&T::objective, text>{"objective"},
        Column<&T::ai_narrative, text>{"ai_narrative"},
        Column<&T::created_at, instant>{"created_at"},
    };
};

// An edit can change the wording, target, progress, end date and status. The start date, the
// account and the originating insight stay as first stored.
template <>
struct Columns<Goal> {
    using T = Goal;
    using enum Kind;
    // The two JSON columns treat absence differently. Target is a plain member, so NULL reads as
    // an empty object and an edit may not clear it; progress is optional, so NULL stays absent and
    // shows as null in the dictionary.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::account_id, text>{"account_id"},
        Column<&T::category, text, Edit::not_null>{"category"},
        Column<&T::description, text, Edit::not_null>{"description"},
        Column<&T::target, json_object, Edit::not_null>{"target"},
        Column<&T::progress, json, Edit::nullable>{"progress"},
        Column<&T::start_date, instant>{"start_date"},
        Column<&T::end_date, instant, Edit::nullable>{"end_date"},
        Column<&T::status, text, Edit::not_null>{"status"},
        Column<&T::source_insight_id, text>{"source_insight_id"},
        Column<&T::created_at, instant>{"created_at"},
        Column<&T::updated_at, instant>{"updated_at"},
    };
};

// The origin of the idea (source, account, insight and journal_evidence) is closed to edits, while
// the backtest fields, the conclusion and the status can be filled in later.
template <>
struct Columns<Hypothesis> {
    using T = Hypothesis;
    using enum Kind;
    // Both JSON members are optional: before a backtest is attached, backtest_metrics is NULL in
    // the table and null in the dictionary, not an empty object.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::description, text, Edit::not_null>{"description"},
        Column<&T::source, text>{"source"},
        Column<&T::account_id, text>{"account_id"},
        Column<&T::source_insight_id, text>{"source_insight_id"},
        Column<&T::playbook_id, text, Edit::nullable>{"playbook_id"},
        Column<&T::journal_evidence, json>{"journal_evidence"},
        Column<&T::backtest_run_id, text, Edit::nullable>{"backtest_run_id"},
        Column<&T::backtest_metrics, json, Edit::nullable>{"backtest_metrics"},
        Column<&T::conclusion, text, Edit::nullable>{"conclusion"},
        Column<&T::status, text, Edit::not_null>{"status"},
        Column<&T::created_at, instant>{"created_at"},
        Column<&T::updated_at, instant>{"updated_at"},
    };
};

// The scenarios are fixed once stored; edits reach only the outcome: correct_count, score, status
// and completed_at. Score and completed_at may go back to null.
template <>
struct Columns<PracticeSession> {
    using T = PracticeSession;
    using enum Kind;
    // The trade ids sit in one column as a JSON array, so a foreign key cannot cover them: an id
    // in the list may name a trade that no longer exists. The separate scenario_count is not
    // derived from the array here.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::account_id, text>{"account_id"},
        Column<&T::scenario_trade_ids, texts>{"scenario_trade_ids"},
        Column<&T::scenario_count, integer>{"scenario_count"},
        Column<&T::insight_kind, text>{"insight_kind"},
        Column<&T::symbol, text>{"symbol"},
        Column<&T::correct_count, integer, Edit::not_null>{"correct_count"},
        Column<&T::score, real, Edit::nullable>{"score"},
        Column<&T::status, text, Edit::not_null>{"status"},
        Column<&T::created_at, instant>{"created_at"},
        Column<&T::completed_at, instant, Edit::nullable>{"completed_at"},
    };
};

// The kind of a rule is fixed, while its name, value and active flag can be edited; only the value
// may be null.
template <>
struct Columns<HabitRule> {
    using T = HabitRule;
    using enum Kind;
    // There are 8 keys but 7 table columns: measurable is a dictionary key only, so created_at has
    // position 6 although it is the seventh key. The instant_or_now kind requires plain timestamps
    // and reads a NULL as the current time, so such a row shows a different time at each reading.
    static constexpr std::tuple list{
        Column<&T::id, text>{"id"},
        Column<&T::name, text, Edit::not_null>{"name"},
        Column<&T::kind, text>{"kind"},
        Column<&T::value, real, Edit::nullable>{"value"},
        Column<&T::active, boolean, Edit::not_null>{"active"},
        DictKey<&T::measurable, boolean>{"measurable"},
        Column<&T::created_at, instant_or_now>{"created_at"},
        Column<&T::updated_at, instant_or_now>{"updated_at"},
    };
};

// The key is the day itself, as text, rather than a separate id, so a day has at most one row. No
// column is open to a partial update.
template <>
struct Columns<DailyCheckin> {
    using T = DailyCheckin;
    using enum Kind;
    // The flags kind reduces manual_rules to true or false per rule: a stored text "x" reads as
    // true and "" as false. A NULL is written as {}, so a day without manual rules still has an
    // object.
    static constexpr std::tuple list{
        Column<&T::day, text>{"day"},
        Column<&T::sleep_hours, real>{"sleep_hours"},
        Column<&T::mood, integer>{"mood"},
        Column<&T::news_checked, boolean>{"news_checked"},
        Column<&T::has_plan, boolean>{"has_plan"},
        Column<&T::manual_rules, flags>{"manual_rules"},
        Column<&T::note, text>{"note"},
        Column<&T::created_at, instant_or_now>{"created_at"},
        Column<&T::updated_at, instant_or_now>{"updated_at"},
    };
};

}  // namespace corvane::journal::detail
