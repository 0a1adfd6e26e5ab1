/*
 * Reads the bars a strategy's jobs need once and writes them to a file that the workers can share.
 * share_bars names the strategy; bars_file_for then answers, job by job, the current file as long
 * as the job asks for the same bars, and replaces it when the request or the stored data differs.
 * One file is current at a time, in a scratch folder made at the first need and held by the
 * hand-out.
 */
#include "corvane_backtester/engine/detail/batch_bars.hpp"

#include <string_view>
#include <utility>

#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/history.hpp"
#include "corvane_backtester/engine/simulation.hpp"

namespace corvane::engine {

std::filesystem::path bars_folder_parent() { return std::filesystem::temp_directory_path() / "corvane-bars"; }

std::size_t sweep_stale_bars_folders() {
    // With the error code, a missing temp folder gives 0 here, where bars_folder_parent would
    // throw.
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) return 0;
    std::size_t removed = 0;
    for (const std::string_view prefix : {SWEEP_BARS_FOLDER_PREFIX, LAB_BARS_FOLDER_PREFIX}) {
        removed += common::sweep_unowned_scratch_dirs(temp / "corvane-bars", prefix);
    }
    return removed;
}

// Replaces the whole hand-out, so no scope, file or folder of an earlier strategy carries over.
void BatchWorkers::share_bars(const StrategyClass& strategy_cls) {
    auto hand_out = std::make_unique<BarsHandOut>();
    hand_out->ref = reference_of(strategy_cls);
    hand_out->code_version = strategy_code_version(hand_out->ref);
    hand_out->symbol = strategy_cls.symbol();
    hand_out->timeframe = strategy_cls.timeframe();
    bars_ = std::move(hand_out);
}

std::optional<SharedBarsFile> BatchWorkers::bars_file_for(const BacktestJob& job) {
    if (!bars_ || job.strategy_cls.module_path != bars_->ref.module_path ||
        job.strategy_cls.class_name != bars_->ref.class_name ||
        job.strategy_cls.package_dir != bars_->ref.package_dir) {
        return std::nullopt;
    }
    const BacktestConfig& config = job.config;
    const std::string symbol = config.symbol.value_or(bars_->symbol);
    const std::string timeframe = config.timeframe.value_or(bars_->timeframe);
    // The key holds each argument of the bars read below. Line breaks keep the fields apart:
    // symbol AB with timeframe 1h must not give the same key as symbol A with timeframe B1h.
    std::string scope = job.data_root.string();
    scope.append(1, '\n').append(symbol).append(1, '\n').append(timeframe);
    scope += '\n' + std::to_string(config.start) + '\n' + std::to_string(config.end) + '\n' +
             std::string(to_string(config.mode)) + '\n' + std::to_string(config.daily_close_hour_utc);
    // Cleared whatever the scope turns out to be: the stored files are compared once, and later
    // jobs of the same scope skip that check until the flag is set again.
    const bool from_earlier_caller = std::exchange(bars_->recheck_store, false);
    if (scope == bars_->scope && (!from_earlier_caller || bars_->store_unchanged(job.data_root, symbol))) {
        return bars_->file;
    }

    // The workers of the batch before are idle: its file has been read by all who needed it.
    bars_->drop_file();
    // Set before the read, so a failure is remembered too: the next job of this scope gets null
    // without a second try.
    bars_->scope = std::move(scope);
    try {
        if (!bars_->folder) {
            const std::filesystem::path parent = bars_folder_parent();
            common::sweep_unowned_scratch_dirs(parent, SWEEP_BARS_FOLDER_PREFIX);
            bars_->folder = std::make_unique<common::OwnedScratchDir>(parent, SWEEP_BARS_FOLDER_PREFIX);
        }
        // Taken first: a write during the read leaves a stamp that no longer matches.
        bars_->stored_stamp = data::stored_year_files_stamp(job.data_root, symbol);
        SharedBars bars;
        simulation_bars(*data::shared_store(job.data_root), symbol, config.start, config.end, config.mode, timeframe,
                        config.daily_close_hour_utc, &bars);
        // The number grows even when the write then fails, so no name repeats within this folder.
        const std::filesystem::path path =
            bars_->folder->path() / ("bars-" + std::to_string(++bars_->files_written) + ".bin");
        const std::uint64_t bytes = write_shared_bars_file(bars, path);
        bars_->file = SharedBarsFile{path, bytes};
    } catch (...) {
        // Whatever failed here (a symbol without data, a full disk), each worker meets it again in
        // its own read, and reports it as today.
        bars_->file.reset();
    }
    return bars_->file;
}

}  // namespace corvane::engine
