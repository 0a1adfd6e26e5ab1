#pragma once

// Per-year row buffers of an import (internal to corvane_data, public only to its tests). Rows
// are grouped by their UTC year in arrival order; once the rows held in memory reach the
// budget, every year's rows are appended to that year's file in a private spill folder and
// the memory is released. Taking a year gives its rows back in arrival order (spilled ones
// first), so "the last row per timestamp" still means the last one in the file. The spill
// folder ({spill_parent}/.sqx_import_{id}, see kSpillPrefix) is created only when needed, held
// under its owner lock, and removed with the buffers; one left by a killed import is swept at
// the next start (sweep_unowned_scratch_dirs).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/data/schema.hpp"

namespace corvane::data::sqx {

inline constexpr std::string_view kSpillPrefix = ".sqx_import_";

template <class Table>
class YearBuffers {
public:
    // spill_parent: the folder that receives the hidden spill folder (the data root, so the
    // spill lands on the disk the data is going to, never in a memory-backed temp folder).
    YearBuffers(std::size_t budget_rows, std::filesystem::path spill_parent);
    ~YearBuffers();
    YearBuffers(const YearBuffers&) = delete;
    YearBuffers& operator=(const YearBuffers&) = delete;

    // values: Table::value_count values in schema order.
    void push(UtcMicros ts, const double* values);

    // Years holding rows, ascending.
    std::vector<int> years() const;
    // The rows of a year in arrival order; the year is dropped from the buffers.
    Table take(int year);

    std::size_t rows_in_memory() const { return in_memory_; }
    std::size_t peak_rows_in_memory() const { return peak_; }
    std::int64_t rows_spilled() const { return spilled_total_; }
    // Empty until the first spill.
    const std::filesystem::path& spill_dir() const;

private:
    struct Year {
        Table rows;
        std::int64_t spilled = 0;
    };
    Year& year_of(UtcMicros ts);
    void spill_all();
    std::filesystem::path spill_file(int year) const;

    std::size_t budget_;
    std::filesystem::path spill_parent_;
    std::unique_ptr<common::OwnedScratchDir> spill_dir_;
    std::map<int, Year> years_;
    std::size_t in_memory_ = 0;
    std::size_t peak_ = 0;
    std::int64_t spilled_total_ = 0;
    // The year of the previous row, so a sorted file computes no calendar per row.
    Year* current_ = nullptr;
    UtcMicros current_start_ = 0;
    UtcMicros current_end_ = 0;
    std::vector<unsigned char> io_;
};

extern template class YearBuffers<TickColumns>;
extern template class YearBuffers<BarColumns>;

}  // namespace corvane::data::sqx
