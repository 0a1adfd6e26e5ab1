#pragma once

// Finished runs as plain folders under the results root: manifest, metrics, trades, equity curve
// and, for a visual strategy, its spec and per-bar decision trace. The folder is the run.
//
// A run folder is written in full into a hidden sibling and renamed into place, so a failed or
// interrupted save never shows as a finished run.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::engine {

// A run file that does not exist; callers turn it into their own not-found errors.
class RunFileNotFoundError : public common::NotFoundError {
public:
    explicit RunFileNotFoundError(const std::string& message) : common::NotFoundError(message) {}
};

// A stored trade that cannot be read back.
class StoredTradeError : public common::BadInputError {
public:
    explicit StoredTradeError(const std::string& message) : common::BadInputError(message) {}
};

inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view METRICS_FILE = "metrics.json";
inline constexpr std::string_view TRADES_PARQUET_FILE = "trades.parquet";
inline constexpr std::string_view TRADES_JSON_FILE = "trades.json";
inline constexpr std::string_view EQUITY_CURVE_FILE = "equity_curve.json";
inline constexpr std::string_view VISUAL_TRACE_FILE = "visual_trace.parquet";
inline constexpr std::string_view STRATEGY_SPEC_FILE = "strategy_spec.json";

struct RunManifest {
    std::string run_id;
    std::string strategy_name;
    common::ojson strategy_params = common::ojson::object();  // name -> number, kinds kept
    std::string symbol;
    std::string timeframe;
    std::string mode;  // "tick" or "m1"
    UtcMicros start = 0;
    UtcMicros end = 0;
    std::string account_currency;
    double initial_balance = 0.0;
    UtcMicros created_at = 0;
    std::optional<std::string> split;  // "in_sample" or "out_of_sample"
    std::string strategy_origin = "python";
    std::optional<std::string> strategy_id;
    std::optional<std::int64_t> strategy_version;
    std::optional<common::ojson> effective_params;
    std::optional<std::string> strategy_revision;
    std::optional<std::string> strategy_fingerprint;
};

common::ojson to_dict(const RunManifest& manifest);

// One per bar of a visual strategy run, as the visual runtime hands it over.
struct VisualTraceRecord {
    UtcMicros timestamp_utc = 0;
    std::int64_t bar_index = 0;
    common::ojson indicators = common::ojson::object();
    common::ojson rules = common::ojson::array();
    common::ojson actions = common::ojson::array();
    common::ojson broker_events = common::ojson::array();
    common::ojson execution_policy = nullptr;
    // The same parts already written as compact JSON, by a producer that holds a whole run of
    // records (a year of M1 held as trees takes gigabytes); when set, the writer takes them.
    std::optional<std::string> indicators_json, rules_json, actions_json, broker_events_json, execution_policy_json;
};

// A visual run's trace written to its Parquet file as the run goes, in place of a list held until
// the save (a year of M1 is most of a gigabyte as text). Records are copied into batches that a
// writer thread compresses into row groups while the run goes on, so memory stays bounded. The
// file grows in a hidden folder of the results root (swept like an interrupted save when its
// process dies) and save_run moves it into the run folder; a spool destroyed unfinished removes
// it. Nothing is created before the first record or finish(): a spool that a run without a trace
// never uses costs nothing.
class VisualTraceSpool {
public:
    explicit VisualTraceSpool(std::filesystem::path results_root);
    ~VisualTraceSpool();
    VisualTraceSpool(const VisualTraceSpool&) = delete;
    VisualTraceSpool& operator=(const VisualTraceSpool&) = delete;

    // One record, its parts as compact JSON text in column order: indicators, rules, actions,
    // broker events, execution policy. The text is copied before the call returns. IoError when
    // the file cannot be written.
    void append(UtcMicros timestamp_utc, std::int64_t bar_index, const std::array<std::string_view, 5>& parts);
    // One record written in place, without a copy: the text of each part (as for append) is
    // appended to the buffer given for it, then commit_record ends the record. The buffers stay
    // valid until commit_record; a record begun again before its commit starts afresh.
    std::array<std::string*, 5> begin_record();
    void commit_record(UtcMicros timestamp_utc, std::int64_t bar_index);
    std::size_t size() const { return records_; }
    // Writes what is left and closes the file (an empty trace gives the columns and no rows).
    void finish();
    // The finished file moved to `target`, a path inside the results root.
    void move_to(const std::filesystem::path& target);

    class Writer;

private:
    void open();

    std::filesystem::path results_root_;
    std::unique_ptr<common::OwnedScratchDir> folder_;
    std::unique_ptr<Writer> writer_;
    std::size_t records_ = 0;
    bool finished_ = false;
};

// A run's equity curve written to its file as the run goes, in place of the whole list formatted
// and synced at the save: points are final once sampled, so blocks of them are formatted and
// written by a thread of the spool while the run goes on (the disk taking the file's pages as it
// grows), and the save is left with the last block and the last stretch to sync. The bytes are
// those save_run writes from the list. The file grows in a hidden folder of the results root
// (swept like an interrupted save when its process dies); save_run moves it into the run folder,
// and a spool destroyed before that removes it. A spool that receives no point creates nothing
// until finish().
class EquityCurveSpool {
public:
    explicit EquityCurveSpool(std::filesystem::path results_root);
    ~EquityCurveSpool();
    EquityCurveSpool(const EquityCurveSpool&) = delete;
    EquityCurveSpool& operator=(const EquityCurveSpool&) = delete;

    // The next point of the curve, copied. IoError when the file cannot be written (then, or at
    // an append soon after: the writing is behind by a few blocks at most).
    void append(const EquityPoint& point);
    std::size_t size() const { return points_; }
    // Writes what is left, closes the list and syncs the file. IoError when it cannot.
    void finish();
    // The finished file moved to `target`, a path inside the results root.
    void move_to(const std::filesystem::path& target);

    class Writer;

private:
    void hand_over();

    std::filesystem::path results_root_;
    std::unique_ptr<common::OwnedScratchDir> folder_;
    std::unique_ptr<Writer> writer_;
    std::vector<EquityPoint> block_;
    std::size_t points_ = 0;
    bool finished_ = false;
};

std::filesystem::path resolve_results_root(const std::optional<std::filesystem::path>& root = std::nullopt);

// 12 lowercase hex digits of a fresh UUID4.
std::string new_run_id();
bool is_valid_run_id(std::string_view run_id);
// The folder of a run id that has the id form; nullopt for any other id (never a path).
std::optional<std::filesystem::path> run_folder(const std::filesystem::path& results_root, std::string_view run_id);

// Writes the run folder and answers it. IoError when it cannot be written or the run exists. The
// trace is the list given, else the spool's file (finished here when it is not yet). The equity
// curve is the streamed one when it holds as many points as the list, else written from the list.
std::filesystem::path save_run(const std::filesystem::path& results_root, const RunManifest& manifest,
                               const TradeJournal& journal, std::span<const EquityPoint> equity_curve,
                               const Metrics& metrics,
                               const std::optional<std::vector<VisualTraceRecord>>& visual_trace = std::nullopt,
                               const std::optional<common::ojson>& strategy_spec_json = std::nullopt,
                               VisualTraceSpool* streamed_trace = nullptr, EquityCurveSpool* streamed_curve = nullptr);

// Opens what the first save would open itself (the engine that writes the trades' file), for a
// warm-up before the first run.
void prepare_run_saves();

// Removes the staging folders of saves that were killed (a save still running, of this process
// or another, keeps its own); answers how many were removed.
std::size_t sweep_interrupted_run_saves(const std::filesystem::path& results_root);

// How a run folder's files are opened: `any` as any path; `plain` for a folder that another process
// filled (a code-lab candidate's run), where the folder and the file must be no links and the file
// a regular one (common::read_plain_file), else IoError.
enum class RunFiles { any, plain };

// A JSON file of a run folder: RunFileNotFoundError when missing, IoError when it is no JSON.
common::ojson read_run_json(const std::filesystem::path& path, RunFiles files = RunFiles::any);

// The manifest map with defaults for files written before the newer fields.
common::ojson load_manifest(const std::filesystem::path& run_dir, RunFiles files = RunFiles::any);
common::ojson load_metrics(const std::filesystem::path& run_dir, RunFiles files = RunFiles::any);
common::ojson load_equity_curve(const std::filesystem::path& run_dir, RunFiles files = RunFiles::any);
common::ojson load_trades(const std::filesystem::path& run_dir, RunFiles files = RunFiles::any);

common::ojson visual_trace_metadata(const std::filesystem::path& run_dir);
// One page of the trace, time-filtered and sorted by time.
common::ojson load_visual_trace(const std::filesystem::path& run_dir, std::optional<UtcMicros> start = std::nullopt,
                                std::optional<UtcMicros> end = std::nullopt, std::int64_t offset = 0,
                                std::int64_t limit = 500);

// Manifests of every stored run, newest first.
std::vector<common::ojson> list_runs(const std::filesystem::path& results_root);

// Removes the run folder; nothing happens for an id without a folder or without the id form.
void delete_run(const std::filesystem::path& results_root, std::string_view run_id);

// The reader of one element of trades.json.
ClosedTrade closed_trade_from_persisted_dict(const common::ojson& data);

}  // namespace corvane::engine
