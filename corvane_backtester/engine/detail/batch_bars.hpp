#pragma once

// The bars a BatchWorkers hands out to its workers in a file of its own, kept with parked
// workers (IdleBatchWorkers) for the next caller over the same bars.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/batch.hpp"

namespace corvane::engine {

struct BatchWorkers::BarsHandOut {
    StrategyClassRef ref;
    // The class's code version when the bars were first shared, before any worker loaded it.
    std::string code_version;
    std::string symbol;
    std::string timeframe;
    std::unique_ptr<common::OwnedScratchDir> folder;
    std::uint64_t files_written = 0;
    // What the current file holds (root, symbol, timeframe, range, mode, daily close), and the file.
    std::string scope;
    std::optional<SharedBarsFile> file;
    // The symbol's stored files as they were before the file's read; a file kept from an earlier
    // caller's batches is used again only while they are unchanged.
    std::string stored_stamp;
    bool recheck_store = false;

    // Whether a file kept from an earlier caller still holds what the store holds; a store that
    // cannot be listed counts as changed (the read again meets the same failure or not).
    bool store_unchanged(const std::filesystem::path& data_root, const std::string& symbol) const {
        try {
            return file && data::stored_year_files_stamp(data_root, symbol) == stored_stamp;
        } catch (...) {
            return false;
        }
    }

    void drop_file() {
        if (file) {
            std::error_code ec;
            std::filesystem::remove(file->path, ec);
        }
        file.reset();
        scope.clear();
    }
};

}  // namespace corvane::engine
