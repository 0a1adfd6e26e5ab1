#pragma once

// The journal's facade: the one component that joins the journal's store and calculations with
// replay sessions, backtest results and market data. Every journal route calls one operation;
// results are the records' JSON forms. Beyond its roots and the store it holds what the views
// share: one read of every trade and the views' answers, both renewed by every write of trades
// made through it; trades written to the store by anything else reach the views once the
// manager starts again. The store serialises each call.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/execution_score.hpp"
#include "corvane_backtester/journal/importers/csv_generic.hpp"
#include "corvane_backtester/journal/importers/metatrader.hpp"
#include "corvane_backtester/journal/insights.hpp"
#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "corvane_backtester/ui/journal/journal_practice_types.hpp"
#include "corvane_backtester/ui/journal/journal_shared_reads.hpp"

namespace corvane::ui {

class SessionManager;
class BacktestManager;

using common::ojson;

// A view's answer as tight JSON text, shared by the requests that asked for it.
using JsonText = std::shared_ptr<const std::string>;

// The body of an export, produced a piece at a time: each call appends the next piece and
// answers false once nothing is left (an export that answers nothing is empty).
using ExportPieces = std::function<bool(std::string& out)>;

// A trade entered by hand.
struct ManualTradeInput {
    std::string symbol;
    std::string direction;
    common::UtcMicros entry_time = 0;
    double entry_price = 0.0;
    double volume = 0.0;
    std::optional<std::string> account_id;
    std::optional<common::UtcMicros> exit_time;
    std::optional<double> exit_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    double commission = 0.0;
    double swap = 0.0;
    std::optional<double> pnl;
    std::optional<std::string> setup;
    std::optional<std::string> playbook_id;
    std::optional<std::string> followed_plan;
    std::optional<long long> execution_rating;
    std::optional<std::string> notes;
    std::vector<std::string> tags;
};

// A pre-trade plan; saving one replaces every field.
struct TradePlanInput {
    std::optional<double> planned_entry;
    std::optional<double> planned_sl;
    std::optional<double> planned_tp;
    std::optional<double> planned_risk_pct;
    std::optional<double> planned_rr;
    std::vector<std::string> rules;
    ojson checklist = ojson::array();
};

// The saved form of a live replay session (the object of its session file), or nullopt when the
// session is not live. Composition sets it: it hands the read to the server's event loop and
// never resumes a session.
using LiveSessionReader = std::function<std::optional<ojson>(const std::string& session_id)>;

// The largest screenshot an upload may carry.
inline constexpr std::uintmax_t kMaxScreenshotBytes = 20ull * 1024 * 1024;

// A screenshot whose record stands but whose file is gone (found by the manager or, later, by the
// route that serves it).
inline constexpr const char* kScreenshotMissingOnDisk = "archivo de captura no encontrado en disco";

class JournalManager {
public:
    JournalManager(std::filesystem::path journal_root, std::shared_ptr<SessionManager> session_manager,
                   std::filesystem::path results_root, std::filesystem::path data_root,
                   std::shared_ptr<BacktestManager> backtest_manager, std::filesystem::path sessions_root);

    // Set once before serving; without one every session is read from its saved file.
    void set_live_session_reader(LiveSessionReader reader) { live_session_reader_ = std::move(reader); }

    journal::JournalStore& store() { return store_; }
    const std::filesystem::path& journal_root() const { return journal_root_; }

    // Accounts.
    ojson list_accounts();
    ojson create_account(const std::string& name, const std::optional<std::string>& broker,
                         const std::string& currency = "USD", const std::string& kind = "live");

    // Trades.
    ojson list_trades(const journal::TradeFilters& filters);
    ojson get_trade(const std::string& trade_id);
    ojson create_manual_trade(const ManualTradeInput& input);
    // fields: the editable fields sent (null included); tags replace the trade's when given.
    ojson update_trade(const std::string& trade_id, const ojson& fields,
                       const std::optional<std::vector<std::string>>& tags);
    bool delete_trade(const std::string& trade_id);
    ojson list_tags();
    ojson list_setups();

    // Plans.
    ojson upsert_trade_plan(const std::string& trade_id, const TradePlanInput& plan);
    ojson get_trade_plan(const std::string& trade_id);

    // Screenshots.
    ojson add_screenshot(const std::string& trade_id, const std::string& type, std::string_view bytes);
    ojson list_screenshots(const std::string& trade_id);
    std::filesystem::path screenshot_file_path(const std::string& screenshot_id);
    ojson update_screenshot_annotations(const std::string& screenshot_id, const ojson& annotations);
    bool delete_screenshot(const std::string& screenshot_id);

    // Recomputes and stores the trade's execution score with the current weights.
    journal::TradeRecord recompute_execution_score(const std::string& trade_id);
    // The same for every stored trade (after the weights change); answers how many.
    long long recompute_all_execution_scores();

    // Imports. Each one is one transaction that ends with its finished batch: an import that
    // fails leaves neither its batch nor any of its trades. A trade imported again from the same
    // origin (session, run or broker account and ticket) updates its row; CSV rows are new rows.
    ojson import_from_session(const std::string& session_id, const std::optional<std::string>& account_id);
    ojson import_from_backtest(const std::string& run_id, const std::optional<std::string>& account_id);
    // The preview object as JSON text: a sample row may hold a million cells, which as a tree of
    // JSON values would take tens of times the upload.
    std::string preview_csv(std::string_view text);
    ojson import_csv(std::string_view text, const journal::importers::CsvMapping& mapping,
                     const std::optional<std::string>& file_name, const std::optional<std::string>& account_id);
    ojson preview_mt_report(std::string_view bytes, const std::optional<std::string>& account_id);
    ojson import_mt_report(std::string_view bytes, const std::map<std::string, std::string>& symbol_map,
                           const std::string& tz_mode, double fixed_offset_hours,
                           const std::optional<std::string>& account_id, const std::optional<std::string>& file_name);
    ojson get_import_batch(const std::string& batch_id);
    ojson list_import_batches();

    // ---- Views: dashboard, calendar, trade chart, analytics, insights, settings, exports ----
    // The account's trades of the filters (source, entry-time range) with their visuals,
    // performance, focus insight and top playbooks. JournalError for an unknown account.
    JsonText dashboard(const std::optional<std::string>& account_id, const std::optional<std::string>& source,
                       std::optional<common::UtcMicros> date_from, std::optional<common::UtcMicros> date_to);
    // Closed trades entered in the UTC month, by entry day, newest first. JournalValueError for a
    // month outside 1..12.
    ojson calendar(int year, int month, const std::optional<std::string>& account_id);
    // A bid chart from shortly before the entry up to the exit, at most about 400 bars.
    ojson trade_chart(const std::string& trade_id);
    JsonText analytics(const journal::TradeFilters& filters);
    JsonText generate_insights(const journal::TradeFilters& filters);
    journal::ExecutionScoreConfig get_execution_score_config();
    ojson get_execution_score_config_dict();
    ojson update_execution_score_config(double discipline, double risk, double entry, double exit, double compliance);
    journal::InsightConfig get_insight_config();
    ojson get_insight_config_dict();
    ojson update_insight_config(const journal::InsightConfig& config);
    // The exports of the trades as they stand when called, newest entry first.
    ExportPieces export_trades_csv(const journal::TradeFilters& filters);
    ExportPieces export_trades_json(const journal::TradeFilters& filters);

    // ---- Coaching: habit rules and check-ins, missed trades, goals, progress and milestones ----
    // Bodies arrive as JSON objects with date-times as ISO 8601 text.
    ojson list_habit_rules();
    ojson create_habit_rule(const std::string& name, const std::string& kind, const std::optional<double>& value);
    // fields: `name`, `value`, `active` as sent.
    ojson update_habit_rule(const std::string& rule_id, const ojson& fields);
    bool delete_habit_rule(const std::string& rule_id);
    ojson get_checkin(const std::string& day);
    ojson save_checkin(const std::string& day, const ojson& checkin);
    // today: "YYYY-MM-DD", else the current UTC time plus the offset.
    ojson habits_summary(const std::optional<std::string>& account_id, long long days = 30,
                         long long tz_offset_minutes = 0, const std::optional<std::string>& today = std::nullopt);
    ojson create_missed_trade(const ojson& missed);
    ojson list_missed_trades();
    ojson get_missed_trade(const std::string& missed_id);
    ojson update_missed_trade(const std::string& missed_id, const ojson& fields);
    bool delete_missed_trade(const std::string& missed_id);
    ojson list_goal_metrics();
    ojson goal_from_insight(const ojson& insight);
    // goal: category, description, target (metric and the target fields sent), account_id,
    // start_date, source_insight_id.
    ojson create_goal(const ojson& goal);
    // Filtered by the stored status; each goal answered with fresh progress, written back.
    ojson list_goals(const std::optional<std::string>& account_id, const std::optional<std::string>& status);
    ojson get_goal(const std::string& goal_id);
    // A target sent is merged over the stored one and checked like a new one.
    ojson update_goal(const std::string& goal_id, const ojson& fields);
    bool delete_goal(const std::string& goal_id);
    JsonText progress(const std::optional<std::string>& account_id);
    JsonText milestones(const std::optional<std::string>& account_id);

    // ---- Playbooks, open in replay, practice and hypotheses ----
    ojson create_playbook(journal::Playbook draft);
    ojson list_playbooks();
    ojson get_playbook(const std::string& playbook_id);
    // fields: the content fields sent (null included).
    ojson update_playbook(const std::string& playbook_id, const ojson& fields);
    bool delete_playbook(const std::string& playbook_id);
    // Stores the status recomputed from the playbook's trades when it changed.
    ojson playbook_stats(const std::string& playbook_id);

    // A new replay session over the trade's window (a new one on every call); answers its id.
    std::string open_in_replay(const std::string& trade_id, const ReplaySessionCreator& create_session,
                               double lookback_hours = 24.0);
    ojson find_practice_scenarios(const ScenarioSearch& search);
    ojson create_practice_session(const PracticeSessionInput& input);
    ojson get_practice_session(const std::string& session_id);
    ojson list_practice_sessions(const std::optional<std::string>& account_id);
    ojson record_practice_result(const std::string& session_id, long long correct_count);
    std::string open_practice_scenario_in_replay(const std::string& session_id, const std::string& trade_id,
                                                 const ReplaySessionCreator& create_session);

    ojson create_hypothesis(const HypothesisInput& input);
    ojson get_hypothesis(const std::string& hypothesis_id);
    ojson list_hypotheses(const std::optional<std::string>& account_id, const std::optional<std::string>& playbook_id,
                          const std::optional<std::string>& status);
    ojson update_hypothesis(const std::string& hypothesis_id, const ojson& fields);
    bool delete_hypothesis(const std::string& hypothesis_id);
    // Launches the backtest and answers run_id, symbol and timeframe; a refusal leaves the
    // hypothesis unchanged.
    ojson investigate_hypothesis_in_backtester(const std::string& hypothesis_id, const InvestigationInput& input);
    ojson compare_hypothesis_with_backtest(const std::string& hypothesis_id);

private:
    // ---- What the views share ----
    // The trades of the filters, newest entry first, from the shared read where it can answer
    // them (the store otherwise); valid while the selection lives.
    class TradeSelection {
    public:
        std::span<const journal::TradeRecord> trades() const {
            return own_ ? std::span<const journal::TradeRecord>(*own_)
                        : std::span<const journal::TradeRecord>(snapshot_->trades);
        }

    private:
        friend class JournalManager;
        std::shared_ptr<const TradeSnapshot> snapshot_;
        std::optional<std::vector<journal::TradeRecord>> own_;
    };
    // What a write did to the trades, applied to the shared read of every trade instead of reading
    // it whole again. A read that raced the write may hold its result already: a mend places and
    // patches trades by id, so that applying it twice changes nothing.
    using TradesMend = std::function<void(std::vector<journal::TradeRecord>&)>;
    // Ends every write of trades made through the manager, also one that failed half-way: what
    // the views hold belongs to the trades before it.
    // A write of one trade names it: the shared read of every trade is then mended with that
    // trade read again instead of read whole. A larger write that succeeded may say what it did
    // with mend_with(); one that failed leaves the shared read to be read again.
    class TradesWrite {
    public:
        explicit TradesWrite(JournalManager& manager, std::string trade_id = {})
            : manager_(manager), trade_id_(std::move(trade_id)), generation_(manager.begin_trades_write()) {}
        ~TradesWrite() { manager_.trades_changed(trade_id_, std::move(mend_), generation_); }
        TradesWrite(const TradesWrite&) = delete;
        TradesWrite& operator=(const TradesWrite&) = delete;

        // Whether there is a shared read to mend: what a mend needs may be left uncollected otherwise.
        bool worth_mending() const { return manager_.snapshots_.holds({}); }
        void mend_with(TradesMend mend) { mend_ = std::move(mend); }

    private:
        JournalManager& manager_;
        std::string trade_id_;
        std::uint64_t generation_;
        TradesMend mend_;
    };
    // Answers the generation of the trades as the write begins.
    std::uint64_t begin_trades_write();
    // Never throws: what cannot be mended is dropped. A write's mend is applied only when no other
    // write of trades ended or was under way during it, so that the read it mends holds the trades
    // as they were just before it.
    void trades_changed(const std::string& trade_id, TradesMend mend, std::uint64_t began_at) noexcept;
    std::uint64_t trades_generation() const { return trades_generation_.load(); }
    std::shared_ptr<const TradeSnapshot> trade_snapshot(std::uint64_t generation);
    TradeSelection select_trades(std::uint64_t generation, const journal::TradeFilters& filters);
    TradeSelection select_trades(std::uint64_t generation,
                                 const std::function<bool(const journal::TradeRecord&)>& keep);
    // The view of `key` computed once for the trades as they stand.
    JsonText shared_view(std::uint64_t generation, const std::string& key, const std::function<ojson()>& compute);

    // ---- Coaching helpers ----
    // The named account, which must exist, or the default one (an empty id counts as none).
    journal::Account coaching_account(const std::optional<std::string>& account_id);
    // The id a new missed trade or goal is stored under: the body's `account_id` (which must
    // name an account) or the default account's.
    std::string coaching_owner_id(const ojson& body);
    TradeSelection coaching_account_trades(const std::string& account_id);
    // Stores the goal's fresh progress (and its status when it changes) and answers it.
    ojson recompute_goal(const journal::Goal& goal, std::span<const journal::TradeRecord> account_trades);

    // ---- Playbooks, open in replay, practice and hypotheses ----
    journal::PracticeSession require_practice_session(const std::string& session_id);
    journal::Hypothesis require_hypothesis(const std::string& hypothesis_id);
    journal::TradeRecord recompute_execution_score(const std::string& trade_id,
                                                   const journal::ExecutionScoreConfig& weights);
    // The account that receives an import: the named one, which must exist, or the default.
    journal::Account strict_import_account(const std::optional<std::string>& account_id);
    // The named account when it exists, else the default.
    journal::Account lenient_import_account(const std::optional<std::string>& account_id);
    // Copies a replay trade's snapshots as its missing before/after screenshots; answers the
    // image files written.
    std::vector<std::filesystem::path> attach_replay_snapshots(const journal::TradeRecord& trade,
                                                               const std::string& session_id);
    // Runs the import's writes as one transaction of about `expected_rows` new trades; image
    // files written by a failed one are removed.
    // Each trade it writes may be handed to `stored` as a listing reads it back; they mend the
    // shared read once the transaction has committed.
    using StoredTrades = std::function<void(journal::TradeRecord&&)>;
    void run_import(
        const std::function<void(std::vector<std::filesystem::path>& written, const StoredTrades& stored)>& body,
        std::size_t expected_rows = 0);
    std::filesystem::path screenshots_root() const;
    // The folder of a trade's images; its id is checked before it becomes part of the path.
    std::optional<std::filesystem::path> trade_screenshot_dir(const std::string& trade_id) const;
    std::optional<std::filesystem::path> checked_screenshot_path(const journal::TradeScreenshot& shot) const;

    std::filesystem::path journal_root_;
    std::shared_ptr<SessionManager> session_manager_;
    std::filesystem::path results_root_;
    std::filesystem::path data_root_;
    std::shared_ptr<BacktestManager> backtest_manager_;
    std::filesystem::path sessions_root_;
    LiveSessionReader live_session_reader_;
    journal::JournalStore store_;
    std::atomic<std::uint64_t> trades_generation_{1};
    std::atomic<int> trades_writes_under_way_{0};
    std::mutex mend_mutex_;  // each mend starts from the one before
    SharedResults<TradeSnapshot> snapshots_;
    SharedResults<std::string> views_;
};

}  // namespace corvane::ui
