/*
 * Runs one candidate strategy through the ordinary backtest engine and gathers what a judgement of
 * it needs: metrics, trace counts and static diagnostics. run_candidate compiles the spec and
 * wraps the result in TraceCountingClass, whose strategies pull trace records from the inner
 * strategy as bars go by, count them in the outcome's TraceSummary and pass them to the run's
 * spool. EvaluationBars hands successive runs one shared set of bars until a stamp of the symbol's
 * stored files changes or too many ranges pile up. The other functions read the protocol's slices,
 * fingerprint a configuration and compare a candidate's complexity with its parent's.
 */
#include "corvane_backtester/ai/tavine/evaluation.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "corvane_backtester/ai/tavine/repository.hpp"
#include "corvane_backtester/ai/tavine/selection.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/strategies/visual/compiler.hpp"
#include "corvane_backtester/strategies/visual/diagnostics.hpp"

namespace corvane::ai::tavine {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Returns a pointer into `protocol`, so the result is usable only while that document lives
// unchanged. Null means that slices.{stage} is missing or has the wrong shape; an empty list comes
// back as a non-null pointer, and callers treat the two cases themselves.
const ojson* slice_list_of(const ojson& protocol, std::string_view stage) {
    if (!protocol.is_object()) return nullptr;
    auto slices = protocol.find("slices");
    if (slices == protocol.end() || !slices->is_object()) return nullptr;
    auto list = slices->find(std::string(stage));
    if (list == slices->end() || !list->is_array()) return nullptr;
    return &*list;
}

// The type is tested before each get_ref, which throws on a value of another type. An entry that
// is neither text nor an object with a text slice_id matches no id.
bool slice_entry_names(const ojson& entry, std::string_view slice_id) {
    if (entry.is_string()) return entry.get_ref<const std::string&>() == slice_id;
    if (!entry.is_object()) return false;
    auto id = entry.find("slice_id");
    return id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == slice_id;
}

// A missing or non-numeric figure counts as 0, so a delta can still be formed from an incomplete
// record.
std::int64_t complexity_figure(const ojson& complexity, const char* key) {
    if (!complexity.is_object()) return 0;
    auto it = complexity.find(key);
    if (it == complexity.end() || !it->is_number()) return 0;
    return it->get<std::int64_t>();
}

// Prefers the figures stored with the candidate and counts them from its strategy_spec only when
// they are absent or not an object.
ojson complexity_of_candidate(const ojson& candidate) {
    auto stored = candidate.find("complexity");
    if (stored != candidate.end() && stored->is_object()) return *stored;
    return strategy_complexity(candidate.value("strategy_spec", ojson::object()));
}

// Name, size, inode and modification time of every stored file of the symbol, so that a rewrite
// (always a new file renamed into place) changes the stamp.
std::string stored_files_stamp(const fs::path& data_root, const std::string& symbol) {
    std::string stamp;
    for (const data::Granularity g : {data::Granularity::tick, data::Granularity::m1}) {
        const fs::path dir = data::partition_dir(data_root, symbol, g);
        std::vector<std::string> entries;
        // A directory that cannot be opened sets `ec` and the loop is skipped, leaving an empty
        // pair of brackets for this granularity. Files that appear there later therefore change
        // the stamp.
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            // A file that vanishes between the listing and the stat is left out of the stamp and
            // does not fail the run.
            if (::stat(it->path().c_str(), &st) != 0) continue;
            entries.push_back(it->path().filename().string() + ':' + std::to_string(st.st_size) + ':' +
                              std::to_string(st.st_ino) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                              std::to_string(st.st_mtim.tv_nsec));
        }
        // Directory order is unspecified. Without the sort, unchanged files could give two
        // different stamps and the shared bars would be dropped for nothing.
        std::sort(entries.begin(), entries.end());
        stamp += std::string(data::granularity_name(g)) + '[';
        for (const std::string& e : entries) stamp += e + ';';
        stamp += ']';
    }
    return stamp;
}

// The visual runtime's records taken as the run goes: each one counted for the evidence digest
// and passed on to the run's spool, so the trace is neither held whole nor read back.
class TraceCountingStrategy final : public engine::Strategy {
public:
    TraceCountingStrategy(std::unique_ptr<engine::Strategy> inner, TraceSummary& summary)
        : inner_(std::move(inner)), summary_(summary) {}

    std::string class_name() const override { return inner_->class_name(); }
    std::string symbol() const override { return inner_->symbol(); }
    std::string timeframe() const override { return inner_->timeframe(); }
    engine::ParamSpecs param_specs() const override { return inner_->param_specs(); }
    void set_symbol(const std::string& symbol) override { inner_->set_symbol(symbol); }
    void set_timeframe(const std::string& timeframe) override { inner_->set_timeframe(timeframe); }
    void bind(engine::StrategyContext& context) override { inner_->bind(context); }
    void init() override {
        inner_->init();
        drain();
    }
    // Draining after every bar keeps the inner strategy from piling up the whole run's records.
    void on_bar(const engine::Bar& bar) override {
        inner_->on_bar(bar);
        drain();
    }
    // Nothing is drained here: records left by a tick wait for the next bar or for on_finish().
    void on_tick(const engine::PriceEvent& event) override { inner_->on_tick(event); }
    void on_finish() override {
        inner_->on_finish();
        drain();
    }
    bool wants_ticks() const override { return inner_->wants_ticks(); }
    bool wants_finish() const override { return inner_->wants_finish(); }
    // The spool stays in this wrapper and is not handed to the inner strategy, so the records
    // still pass through drain() and get counted. Records drained before this call went to kept_
    // and do not reach the spool, so the call has to come before init().
    bool stream_visual_trace(engine::VisualTraceSpool& spool) override {
        spool_ = &spool;
        return true;
    }
    std::optional<std::vector<engine::VisualTraceRecord>> take_visual_trace() override {
        drain();
        // With a spool the records have already been delivered, so there is nothing to hand back.
        // Without one, the caller receives those collected in kept_ since the last call.
        if (spool_) return std::nullopt;
        return std::move(kept_);
    }
    std::optional<ojson> spec_json() const override { return inner_->spec_json(); }

private:
    // A record part may come as written JSON text or as a tree, and the text wins when present.
    // Text that does not parse becomes an empty array: the record still counts, but adds no rule
    // or action.
    static ojson part_of(const std::optional<std::string>& text, const ojson& tree) {
        if (!text) return tree;
        try {
            return ojson::parse(*text);
        } catch (const std::exception&) {
            return ojson::array();
        }
    }

    void drain() {
        auto taken = inner_->take_visual_trace();
        if (!taken) return;
        for (engine::VisualTraceRecord& r : *taken) {
            // Records come once each, in bar order; one seen before is never counted twice.
            if (last_bar_index_ && r.bar_index <= *last_bar_index_) continue;
            last_bar_index_ = r.bar_index;
            // Counting has to come before the move into kept_ below, which empties the record.
            summary_.add_record(part_of(r.rules_json, r.rules), part_of(r.actions_json, r.actions));
            if (!spool_) {
                kept_.push_back(std::move(r));
                continue;
            }
            // Backing storage for parts that exist only as trees. The views given to append()
            // point into these strings, so each part needs a slot of its own and all of them must
            // live until the call returns.
            std::array<std::string, 5> dumped;
            const auto text = [](const std::optional<std::string>& written, const ojson& tree,
                                 std::string& out) -> std::string_view {
                if (written) return *written;
                out = common::dump_compact(tree);
                return out;
            };
            // Broker events with neither text nor a tree are written as "[]" and not as "null", so
            // that column still holds a list.
            spool_->append(r.timestamp_utc, r.bar_index,
                           {text(r.indicators_json, r.indicators, dumped[0]), text(r.rules_json, r.rules, dumped[1]),
                            text(r.actions_json, r.actions, dumped[2]),
                            r.broker_events_json || !r.broker_events.is_null()
                                ? text(r.broker_events_json, r.broker_events, dumped[3])
                                : std::string_view("[]"),
                            text(r.execution_policy_json, r.execution_policy, dumped[4])});
        }
    }

    std::unique_ptr<engine::Strategy> inner_;
    // Not owned. In run_candidate it is the trace of the outcome being filled, which outlives the
    // strategy and the run.
    TraceSummary& summary_;
    engine::VisualTraceSpool* spool_ = nullptr;
    std::vector<engine::VisualTraceRecord> kept_;
    // Empty until the first record, so that index 0 is accepted. After index 41, a record for 41
    // or lower is dropped from both the counts and the output.
    std::optional<std::int64_t> last_bar_index_;
};

// Stands in for the compiled class so that the engine, which creates the strategy itself, gets a
// counting one. All else is answered by the inner class, so the run reports the same name, symbol
// and parameters.
class TraceCountingClass final : public engine::StrategyClass {
public:
    TraceCountingClass(std::shared_ptr<const engine::StrategyClass> inner, TraceSummary& summary)
        : inner_(std::move(inner)), summary_(summary) {}

    std::string name() const override { return inner_->name(); }
    // Built in memory, like the class it wraps: never sent to a worker process.
    std::string module_path() const override { return {}; }
    std::string symbol() const override { return inner_->symbol(); }
    std::string timeframe() const override { return inner_->timeframe(); }
    std::string doc() const override { return inner_->doc(); }
    engine::ParamSpecs param_specs() const override { return inner_->param_specs(); }
    // Every strategy created here adds to the same summary, while the duplicate check is kept per
    // strategy. One instance of this class should therefore serve a single run, as in
    // run_candidate.
    std::unique_ptr<engine::Strategy> create(const engine::ParamOverrides& overrides) const override {
        return std::make_unique<TraceCountingStrategy>(inner_->create(overrides), summary_);
    }

private:
    std::shared_ptr<const engine::StrategyClass> inner_;
    TraceSummary& summary_;
};

}  // namespace

bool is_evaluation_stage(std::string_view stage) {
    return stage == "smoke" || stage == "development" || stage == "validation" || stage == "robustness" ||
           stage == STAGE_HOLDOUT;
}

// Overwrites the two instants that to_dict() gives with one fixed UTC text form, since the
// fingerprint hashes this document and a different spelling of the same instant would change it.
ojson config_fingerprint_form(const engine::BacktestConfig& config) {
    ojson form = engine::to_dict(config);
    form["start"] = common::message_utc(config.start);
    form["end"] = common::message_utc(config.end);
    return form;
}

std::string config_fingerprint(const engine::BacktestConfig& config) {
    return json_hash(config_fingerprint_form(config));
}

// A stage without a list puts no restriction on ids, so the answer is true. holdout_slice_identity
// is stricter: without a list it gives no identity.
bool slice_belongs_to_stage(const ojson& protocol, std::string_view stage, std::string_view slice_id) {
    const ojson* list = slice_list_of(protocol, stage);
    if (!list || list->empty()) return true;
    return std::any_of(list->begin(), list->end(), [&](const ojson& e) { return slice_entry_names(e, slice_id); });
}

// The first matching entry wins if an id is listed twice.
std::optional<ojson> holdout_slice_identity(const ojson& protocol, std::string_view slice_id) {
    const ojson* list = slice_list_of(protocol, STAGE_HOLDOUT);
    if (!list) return std::nullopt;
    for (const ojson& entry : *list) {
        if (!slice_entry_names(entry, slice_id)) continue;
        if (entry.is_object()) return entry;
        return ojson{{"slice_id", std::string(slice_id)}};
    }
    return std::nullopt;
}

std::vector<std::pair<engine::UtcMicros, engine::UtcMicros>> holdout_periods(const ojson& protocol) {
    std::vector<std::pair<engine::UtcMicros, engine::UtcMicros>> out;
    const ojson* list = slice_list_of(protocol, STAGE_HOLDOUT);
    if (!list) return out;
    for (const ojson& entry : *list) {
        if (!entry.is_object()) continue;
        const auto instant = [&](const char* key) -> std::optional<engine::UtcMicros> {
            auto it = entry.find(key);
            if (it == entry.end() || !it->is_string()) return std::nullopt;
            return common::parse_iso_instant(it->get_ref<const std::string&>(), common::OffsetRule::assume_utc);
        };
        const auto start = instant("start");
        const auto end = instant("end");
        // Both ends must parse and start must lie strictly before end; equal or reversed instants
        // add no period.
        if (start && end && *start < *end) out.emplace_back(*start, *end);
    }
    return out;
}

ojson semantic_difference(const ojson& candidate, const ojson* parent) {
    ojson out = ojson::object();
    const ojson mine = complexity_of_candidate(candidate);
    // Without a parent the candidate is compared with itself, which makes each delta 0. With one,
    // 12 nodes against the parent's 9 give a nodes_delta of 3, and a simpler candidate gives
    // negative figures.
    const ojson theirs = parent ? complexity_of_candidate(*parent) : mine;
    out["parent_candidate_id"] = parent ? parent->value("candidate_id", ojson(nullptr)) : ojson(nullptr);
    for (const auto& [delta, figure] : {std::pair{"nodes_delta", "nodes"}, std::pair{"indicators_delta", "indicators"},
                                        std::pair{"rules_delta", "rules"}})
        out[delta] = complexity_figure(mine, figure) - complexity_figure(theirs, figure);
    return out;
}

std::shared_ptr<engine::SharedBars> EvaluationBars::for_run(const fs::path& data_root, const std::string& symbol,
                                                            const engine::BacktestConfig& config) {
    // Taken before the run reads any bars: if files are replaced after this point, the next call
    // sees another stamp and starts afresh. It also keeps the file system work outside the lock.
    const std::string stamp = stored_files_stamp(data_root, symbol);
    const std::string source = data_root.lexically_normal().string() + '\n' + symbol;
    // Identifies one distinct read: source, price mode, period and daily close hour. Two
    // configurations that differ only in other fields count as the same range.
    const std::string range = source + '\n' + std::string(config.mode == engine::PriceMode::tick ? "tick" : "m1") +
                              '\n' + std::to_string(config.start) + '\n' + std::to_string(config.end) + '\n' +
                              std::to_string(config.daily_close_hour_utc);
    const std::lock_guard lock(mutex_);
    auto known = stamps_.find(source);
    const bool changed = known != stamps_.end() && known->second != stamp;
    const bool new_range = std::find(ranges_.begin(), ranges_.end(), range) == ranges_.end();
    // With the default limit of 4, a fifth distinct range replaces the shared bars, while a repeat
    // of one of the four goes on using them. A changed stamp for this source replaces them
    // whatever the range, including what was read for other symbols.
    if (!bars_ || changed || (new_range && ranges_.size() >= max_ranges_)) {
        // Runs still going keep the bars they hold; only later runs read afresh.
        bars_ = std::make_shared<engine::SharedBars>();
        // Stamps and ranges describe what the current bars may hold, so they are emptied together
        // with them.
        stamps_.clear();
        ranges_.clear();
    }
    stamps_[source] = stamp;
    if (std::find(ranges_.begin(), ranges_.end(), range) == ranges_.end()) ranges_.push_back(range);
    return bars_;
}

// The order matters: the run fills out.trace through the counting class, the identity fields are
// set on the result, and only then is it persisted, so the stored run carries them.
CandidateRunOutcome run_candidate(const CandidateRunRequest& request, const fs::path& data_root,
                                  const fs::path& results_root, EvaluationBars* bars) {
    const visual::StrategySpec& spec = *request.spec;
    CandidateRunOutcome out;
    const auto compiled = visual::build_visual_strategy(request.spec);
    const TraceCountingClass counting(compiled, out.trace);
    // Held until the function returns, because the engine gets only a raw pointer and another
    // thread may make `bars` replace its own copy during the run.
    std::shared_ptr<engine::SharedBars> shared;
    if (bars) shared = bars->for_run(data_root, request.config.symbol.value_or(spec.symbol), request.config);
    engine::RunResult result = engine::run_backtest(counting, {}, request.config, data_root, std::nullopt, {},
                                                    std::nullopt, std::nullopt, results_root, shared.get());
    result.strategy_origin = "visual";
    result.strategy_id = spec.id;
    result.strategy_version = visual::SCHEMA_VERSION;
    result.strategy_revision = "tavine-candidate:" + request.candidate_id;
    result.strategy_fingerprint = request.fingerprint;
    engine::persist(result, results_root);
    out.run_id = result.run_id;
    out.metrics = engine::to_dict(result.metrics);
    out.diagnostics = ojson::array();
    for (const visual::StaticDiagnostic& d : visual::analyze_strategy(spec)) out.diagnostics.push_back(d.to_dict());
    return out;
}

}  // namespace corvane::ai::tavine
