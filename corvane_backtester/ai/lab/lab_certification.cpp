/*
 * Judges one strategy source by running it in workers and comparing the results with the
 * experiment's limits. certify_candidate drives it all: the out-of-sample run comes first because
 * its declared parameter ranges feed the walk-forward and its stored trades feed the Monte Carlo.
 * Each run gets a time-out from certification_timeout_seconds, and stop_on_lost_worker decides
 * whether a failed run ends the certification or is kept as a result. certification_reasons then
 * turns the figures into texts, and an empty list is what makes a candidate certified. Scratch
 * runs share one folder, which has to live until the stored trades have been read.
 */
#include "corvane_backtester/ai/lab/lab_certification.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane_backtester/ai/lab/lab_store.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/monte_carlo.hpp"
#include "corvane_backtester/engine/optimizer.hpp"
#include "corvane_backtester/engine/results_store.hpp"

namespace corvane::ai::lab {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Walk-forward runs of one window that run at once, each its own worker process.
constexpr unsigned kMaxParallelCertificationRuns = 4;

// Anything but a JSON number counts as absent: a non-object, a missing key, a null, or a score
// held as the text "Infinity". Callers decide what absence means, such as 0 trades or a check that
// passes.
std::optional<double> cert_number(const ojson& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Whole seconds lose their decimals in the messages: 90.0 reads "90", while 4.5 stays "4.5".
std::string seconds_text(double seconds) {
    return seconds == std::floor(seconds) ? common::fixed_text(seconds, 0) : common::py_repr(seconds);
}

// Both certification ranges differ only in their dates, so they are built here. The result is not
// validated; certify_candidate calls validate() on each before any worker starts.
engine::BacktestConfig certification_config(const LabExperimentConfig& c, common::UtcMicros start,
                                            common::UtcMicros end) {
    engine::BacktestConfig config;
    config.start = start;
    config.end = end;
    // An unknown mode falls back to m1 here, whereas in_sample_config in the experiment loop
    // throws on it before the first iteration.
    config.mode = engine::parse_price_mode(c.mode).value_or(engine::PriceMode::m1);
    config.symbol = c.symbol;
    config.timeframe = c.timeframe;
    config.account_currency = c.account_currency;
    config.initial_balance = c.initial_balance;
    return config;
}

std::string run_label(const char* what, const engine::BacktestConfig& config) {
    return std::string(what) + " (" + common::message_utc(config.start) + " a " + common::message_utc(config.end) + ")";
}

// A run that did not end by itself stops the whole certification; any other failure is the run's
// own result.
void stop_on_lost_worker(const strategies::LabWorkerResult& r, const std::string& label, double timeout_seconds) {
    // Returning normally does not mean the run succeeded: error types other than the two below
    // pass through, so callers still have to look at r.ok.
    if (r.ok) return;
    if (r.error_type == "ExecutionTimeout") {
        throw LabCertificationError("La certificación se detuvo: la ejecución " + label + " no terminó en " +
                                    seconds_text(timeout_seconds) +
                                    " s y se cortó (el código parece colgado en un bucle sin cota).");
    }
    if (r.error_type == "WorkerCrashed") {
        throw LabCertificationError("La certificación se detuvo: la ejecución " + label +
                                    " no devolvió resultado: " + r.error + ".");
    }
}

engine::ParamOverrides cert_overrides(const engine::ParamCombination& params) {
    engine::ParamOverrides out;
    for (const auto& [name, value] : params) out[name] = engine::ParamValue{value, false};
    return out;
}

// The stored curve as the walk-forward keeps it.
ojson cert_equity_curve(const fs::path& run_dir) {
    // Only the time and the equity of each point are kept. A point lacking one of them gets null
    // there instead of being dropped, so the curve keeps its length.
    ojson out = ojson::array();
    for (const ojson& point : engine::load_equity_curve(run_dir, engine::RunFiles::plain)) {
        ojson p = ojson::object();
        p["timestamp_utc"] = point.value("timestamp_utc", ojson());
        p["equity"] = point.value("equity", ojson());
        out.push_back(std::move(p));
    }
    return out;
}

// Replays the persisted trades into a new journal in their stored order. A trade that cannot be
// read throws, and certify_candidate turns that into a LabCertificationError.
engine::TradeJournal stored_journal(const fs::path& run_dir) {
    engine::TradeJournal journal;
    for (const ojson& trade : engine::load_trades(run_dir, engine::RunFiles::plain)) {
        journal.record(engine::closed_trade_from_persisted_dict(trade));
    }
    return journal;
}

// The folder of the scratch runs, gone whatever way certification ends.
class ScratchFolder {
public:
    // Clears what an interrupted certification of the same experiment may have left, so old wf_N
    // folders cannot mix with new ones. A failed removal is ignored, but failing to create the
    // folder throws.
    explicit ScratchFolder(fs::path path) : path_(std::move(path)) {
        std::error_code ec;
        fs::remove_all(path_, ec);
        fs::create_directories(path_);
    }
    // Not copyable, since the first copy destroyed would delete the folder under the other.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // The error_code form keeps remove_all from throwing on a file system error, which matters
    // when the destructor runs while a LabCertificationError is already unwinding.
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Every walk-forward task in a worker of its own: the grid of a window spread over a few at a
// time, the out-of-sample run stored so that its curve is read back as data.
engine::WalkForwardTaskRunner confined_runner(const std::string& source, const LabExperimentConfig& c,
                                              const fs::path& data_root, const fs::path& scratch) {
    // Shared through a pointer because an atomic cannot be copied while the runner's callables
    // can; every copy of run_one then draws from the same numbering.
    auto counter = std::make_shared<std::atomic<std::int64_t>>(0);
    engine::WalkForwardTaskRunner runner;
    // source, c and data_root are captured by reference here and in run_one, so they must outlive
    // the runner. certify_candidate holds them for the whole walk-forward.
    runner.run_grid = [&source, &c, &data_root](const std::vector<engine::ParamCombination>& grid,
                                                const engine::BacktestConfig& config) {
        const double timeout = certification_timeout_seconds(c, config.start, config.end);
        const std::string label = run_label("del walk-forward", config);
        // Sized in advance so that each thread writes only the slot of the index it took. The
        // slots need no lock, and the results follow the grid's order whichever run ends first.
        std::vector<engine::GridResult> results(grid.size());
        std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        std::mutex failure_mutex;
        std::exception_ptr failure;
        const auto work = [&] {
            // The atomic increment hands each index to one thread only. Once stop is set no new
            // run begins, but runs already under way are waited for.
            for (std::size_t i = next++; i < grid.size() && !stop; i = next++) {
                try {
                    const strategies::LabWorkerResult r =
                        strategies::run_iteration_backtest(source, cert_overrides(grid[i]), config, data_root, timeout);
                    // A time-out or crash throws and abandons the whole grid. An ordinary strategy
                    // error goes on below and is stored as a failed result with its text.
                    stop_on_lost_worker(r, label, timeout);
                    engine::GridResult& g = results[i];
                    g.params = grid[i];
                    g.run_id = engine::new_run_id();
                    g.ok = r.ok;
                    if (r.ok) {
                        g.metrics = r.metrics;
                    } else {
                        g.error = r.error;
                    }
                } catch (...) {
                    // An exception leaving a thread's function would end the process, so it is
                    // caught and carried over to the calling thread. Only the first is kept.
                    const std::lock_guard lock(failure_mutex);
                    if (!failure) failure = std::current_exception();
                    stop = true;
                }
            }
        };
        // Half the hardware threads, at least one, because hardware_concurrency may return 0. With
        // 16 threads the half is 8 and the cap gives 4 runs at once; a grid of 3 gives 3.
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency() / 2);
        const std::size_t count =
            std::min<std::size_t>({grid.size(), std::size_t{hardware}, std::size_t{kMaxParallelCertificationRuns}});
        std::vector<std::thread> threads;
        try {
            // Counts from 1 because the calling thread is a worker too: 4 runs at once need 3
            // helpers. An empty grid starts none, and work() returns at once.
            for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
        } catch (const std::system_error&) {
            // fewer helpers: the threads started and this one share the grid
        }
        work();
        // Joining has to come before the rethrow: the helpers use locals of this call by
        // reference, and destroying a joinable thread terminates the process.
        for (std::thread& t : threads) t.join();
        if (failure) std::rethrow_exception(failure);
        return results;
    };
    runner.run_one = [&source, &c, &data_root, scratch, counter](const engine::ParamCombination& params,
                                                                 const engine::BacktestConfig& config) {
        const double timeout = certification_timeout_seconds(c, config.start, config.end);
        // A new number for each run, wf_0, wf_1 and so on, keeps one window's stored files from
        // replacing another's.
        const fs::path dir = scratch / ("wf_" + std::to_string((*counter)++));
        const strategies::LabWorkerResult r =
            strategies::run_iteration_backtest(source, cert_overrides(params), config, data_root, timeout, dir);
        stop_on_lost_worker(r, run_label("out-of-sample del walk-forward", config), timeout);
        engine::GridResult g;
        g.params = params;
        g.run_id = engine::new_run_id();
        g.ok = r.ok;
        if (r.ok) {
            g.metrics = r.metrics;
            try {
                // The worker stores its run under a fixed run id inside the folder it was given,
                // so the path is rebuilt from that id and not from g.run_id, which is made here.
                g.equity_curve = cert_equity_curve(dir / std::string(strategies::ITERATION_RUN_ID));
            } catch (const std::exception&) {
                g.equity_curve = ojson::array();  // a run that could not be stored has no curve to join
            }
        } else {
            g.error = r.error;
        }
        return g;
    };
    return runner;
}

// Walks objects and arrays to any depth. The value under an "error" key is left alone, so a
// message keeps its text even if it equals one of the two words.
void null_infinities_in_place(ojson& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text == "Infinity" || text == "-Infinity") value = nullptr;
        return;
    }
    if (value.is_object()) {
        for (auto& [key, item] : value.items()) {
            if (key != "error") null_infinities_in_place(item);
        }
        return;
    }
    if (value.is_array()) {
        for (ojson& item : value) null_infinities_in_place(item);
    }
}

}  // namespace

// With 30 s per backtest and two years in sample, a three-year range scales by 1.5 and gets 30 * 3
// * 1.5 = 135 s. A one-year range would scale by 0.5, is raised to 1 and gets 90 s. An empty or
// reversed in-sample range also counts as 1.
double certification_timeout_seconds(const LabExperimentConfig& config, common::UtcMicros start,
                                     common::UtcMicros end) {
    const double in_sample = static_cast<double>(config.is_end - config.is_start);
    const double range = static_cast<double>(end - start);
    const double scale = in_sample > 0.0 ? std::max(1.0, range / in_sample) : 1.0;
    return config.timeout_seconds_per_backtest * CERTIFICATION_TIMEOUT_FACTOR * scale;
}

// Every check runs, so a refusal lists all its causes together. The comparisons are strict: a
// value equal to its limit passes.
std::vector<std::string> certification_reasons(const LabExperimentConfig& c, const ojson& oos_metrics,
                                               double pct_windows_oos_positive,
                                               const std::optional<double>& prop_violation_pct) {
    std::vector<std::string> reasons;
    // A missing count is taken as 0 trades, which refuses the candidate unless min_trades is 0.
    const auto trades = static_cast<std::int64_t>(cert_number(oos_metrics, "total_trades").value_or(0.0));
    if (trades < c.min_trades) {
        reasons.push_back("OOS con solo " + std::to_string(trades) + " trades (mínimo " + std::to_string(c.min_trades) +
                          ")");
    }
    if (const auto pf = cert_number(oos_metrics, "profit_factor"); pf && *pf < c.min_oos_profit_factor) {
        reasons.push_back("profit factor OOS " + common::fixed_text(*pf, 2) + " bajo el mínimo " +
                          common::py_repr(c.min_oos_profit_factor));
    }
    // The drawdown figures sit in a nested object; if that object or its percentage is absent, the
    // check adds no reason.
    const ojson drawdown = oos_metrics.is_object() ? oos_metrics.value("drawdown", ojson()) : ojson();
    if (const auto dd = cert_number(drawdown, "max_drawdown_pct"); dd && *dd > c.max_oos_drawdown_pct) {
        reasons.push_back("drawdown OOS " + common::fixed_text(*dd, 1) + "% por encima del máximo " +
                          common::py_repr(c.max_oos_drawdown_pct) + "%");
    }
    if (pct_windows_oos_positive < c.min_pct_windows_oos_positive) {
        reasons.push_back("solo " + common::fixed_text(pct_windows_oos_positive, 0) +
                          "% de ventanas walk-forward con OOS positivo (mínimo " +
                          common::fixed_text(c.min_pct_windows_oos_positive, 0) + "%)");
    }
    // Needs both a configured limit and a probability, so the check is skipped when no Monte Carlo
    // ran.
    if (c.max_prop_violation_pct && prop_violation_pct && *prop_violation_pct > *c.max_prop_violation_pct) {
        reasons.push_back("probabilidad de violar reglas de prop-firm " + common::fixed_text(*prop_violation_pct, 0) +
                          "% por encima del máximo " + common::fixed_text(*c.max_prop_violation_pct, 0) + "%");
    }
    return reasons;
}

ojson with_null_infinities(ojson value) {
    null_infinities_in_place(value);
    return value;
}

CertificationOutcome certify_candidate(const std::string& source, const LabExperimentConfig& c,
                                       const fs::path& data_root, const fs::path& ai_root, const std::string& lab_id) {
    // The id becomes part of a file name and of folder paths below, so it is checked before
    // anything is written.
    if (!is_valid_lab_id(lab_id)) throw strategies::LabError("id de laboratorio no válido: " + lab_id);

    // The candidate as a module of the lab_candidates package: kept beside the experiment for
    // reading and promotion, never imported here.
    const fs::path candidates = resolve_lab_candidates_root(ai_root);
    fs::create_directories(candidates);
    // The marker is written only when absent, while the candidate's file is replaced each time the
    // same id is certified.
    if (!fs::exists(candidates / "__init__.py")) common::write_file_atomic(candidates / "__init__.py", "");
    common::write_file_atomic(candidates / ("lab_candidate_" + lab_id + ".py"), source);
    CertificationOutcome outcome;
    outcome.module_name = "lab_candidates.lab_candidate_" + lab_id;

    const engine::BacktestConfig oos_config = certification_config(c, c.oos_start, c.oos_end);
    oos_config.validate();
    // Spans from the in-sample start to the out-of-sample end, including the gap between them when
    // oos_start is later than is_end.
    const engine::BacktestConfig whole_config = certification_config(c, c.is_start, c.oos_end);
    whole_config.validate();

    // Declared before the runs so that it outlives them: the folder is removed on return and on
    // every throw from here on.
    const ScratchFolder scratch(resolve_lab_runs_root(ai_root) / lab_id / ".certification");
    const fs::path oos_dir = scratch.path() / "oos";
    const double oos_timeout = certification_timeout_seconds(c, c.oos_start, c.oos_end);
    // No overrides are passed to this run; the walk-forward runs pass the parameters of their grid
    // combination.
    const strategies::LabWorkerResult oos =
        strategies::run_iteration_backtest(source, std::nullopt, oos_config, data_root, oos_timeout, oos_dir);
    stop_on_lost_worker(oos, run_label("out-of-sample", oos_config), oos_timeout);
    // A strategy error is fatal in this run, unlike in a walk-forward task, because the later
    // steps need its parameter ranges and trades.
    if (!oos.ok) throw LabCertificationError("La certificación falló en la ejecución out-of-sample: " + oos.error);
    const ojson oos_metrics = oos.metrics.value_or(ojson::object());

    engine::WalkForwardOptions wf;
    wf.n_windows = c.n_windows;
    wf.oos_fraction = c.oos_fraction;
    wf.top_k = 1;
    const auto [windows, aggregates] = engine::run_walk_forward(confined_runner(source, c, data_root, scratch.path()),
                                                                oos.param_ranges, whole_config, wf);

    std::optional<engine::MonteCarloResult> monte_carlo;
    // Without a trade there is nothing to simulate: monte_carlo is stored as null and the
    // prop-firm check is left out.
    if (cert_number(oos_metrics, "total_trades").value_or(0.0) >= 1.0) {
        engine::TradeJournal journal;
        try {
            journal = stored_journal(oos_dir / std::string(strategies::ITERATION_RUN_ID));
        } catch (const std::exception& e) {
            throw LabCertificationError(
                std::string("La certificación falló: no se pudieron leer los trades de la ejecución out-of-sample: ") +
                e.what());
        }
        engine::MonteCarloConfig mc;
        mc.n_simulations = c.n_monte_carlo_simulations;
        mc.seed = 1;
        // The two settings play different parts: max_oos_drawdown_pct is the loss that counts as a
        // violation in a simulation, and max_prop_violation_pct is the highest accepted
        // probability of one.
        if (c.max_prop_violation_pct) mc.prop_max_drawdown_pct = c.max_oos_drawdown_pct;
        monte_carlo = engine::run_monte_carlo(journal, c.initial_balance, mc);
    }

    const std::vector<std::string> reasons =
        certification_reasons(c, oos_metrics, aggregates.pct_windows_oos_positive,
                              monte_carlo ? monte_carlo->probability_of_prop_violation_pct : std::nullopt);

    ojson walk_forward = ojson::array();
    for (const engine::WalkForwardWindowResult& w : windows) walk_forward.push_back(engine::to_dict(w));
    ojson& cert = outcome.certification;
    cert = ojson::object();
    cert["certified"] = reasons.empty();
    cert["reasons"] = reasons;
    cert["oos_metrics"] = oos_metrics;
    // Only the two walk-forward parts have their infinity texts replaced; oos_metrics and
    // monte_carlo are stored as they come.
    cert["walk_forward"] = with_null_infinities(std::move(walk_forward));
    cert["walk_forward_aggregates"] = with_null_infinities(engine::to_dict(aggregates));
    cert["monte_carlo"] = monte_carlo ? engine::to_dict(*monte_carlo) : ojson(nullptr);
    return outcome;
}

}  // namespace corvane::ai::lab
