/*
 * Splits parsed rows by UTC calendar year and keeps memory bounded by moving them to disk. Rows go
 * in through push, which appends to the buffer of their year; once the rows of all years together
 * reach the budget, every buffer is appended to its year's spill file and emptied. Afterwards
 * years lists what is held and take hands over one year, spilled rows first and buffered rows
 * after them, so rows come back in the order they were pushed. One byte buffer, io_, serves both
 * writing and reading.
 */
#include "corvane_backtester/data/sqx_year_buffers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/detail/column_ops.hpp"

namespace corvane::data::sqx {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIoRows = 1 << 15;

// Owns one stdio handle and turns failures into IoError. It cannot be copied, since two owners
// would close the same handle twice.
class File {
public:
    File(const fs::path& path, const char* mode) : path_(path), f_(std::fopen(path.c_str(), mode)) {
        if (f_ == nullptr) fail("abrir");
    }
    ~File() {
        if (f_ != nullptr) std::fclose(f_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    void write(const void* data, std::size_t bytes) {
        if (bytes != 0 && std::fwrite(data, 1, bytes, f_) != bytes) fail("escribir");
    }
    void read(void* data, std::size_t bytes) {
        if (bytes != 0 && std::fread(data, 1, bytes, f_) != bytes) fail("leer");
    }
    // Buffered bytes may reach the disk only here, so a writer must call this to learn of a late
    // failure; the destructor drops the result. f_ is cleared first so that the destructor does
    // not close the handle again when fail throws.
    void close() {
        std::FILE* f = f_;
        f_ = nullptr;
        if (std::fclose(f) != 0) fail("escribir");
    }

private:
    [[noreturn]] void fail(const char* what) {
        throw common::IoError(std::string("No se pudo ") + what + " el archivo temporal de importación " +
                              path_.string() + ": " + std::strerror(errno));
    }
    fs::path path_;
    std::FILE* f_;
};

}  // namespace

// A budget of 0 becomes 1, which spills after each row.
template <class Table>
YearBuffers<Table>::YearBuffers(std::size_t budget_rows, fs::path spill_parent)
    : budget_(budget_rows == 0 ? 1 : budget_rows), spill_parent_(std::move(spill_parent)) {}

template <class Table>
YearBuffers<Table>::~YearBuffers() = default;

// Empty path until the first spill creates the folder.
template <class Table>
const fs::path& YearBuffers<Table>::spill_dir() const {
    static const fs::path none;
    return spill_dir_ ? spill_dir_->path() : none;
}

template <class Table>
typename YearBuffers<Table>::Year& YearBuffers<Table>::year_of(UtcMicros ts) {
    // Neighbouring rows mostly share a year, so the bounds of the last one spare the date
    // conversion and map lookup. The end is exclusive: midnight of 1 January belongs to the new
    // year.
    if (current_ != nullptr && ts >= current_start_ && ts < current_end_) return *current_;
    const int year = common::to_civil(ts).year;
    current_start_ = common::days_from_civil(year, 1, 1) * common::kMicrosPerDay;
    current_end_ = common::days_from_civil(year + 1, 1, 1) * common::kMicrosPerDay;
    current_ = &years_[year];  // std::map keeps element addresses stable
    return *current_;
}

template <class Table>
void YearBuffers<Table>::push(UtcMicros ts, const double* values) {
    Table& rows = year_of(ts).rows;
    rows.timestamp_utc.push_back(ts);
    for (std::size_t i = 0; i < Table::value_count; ++i) (rows.*Table::values[i]).push_back(values[i]);
    ++in_memory_;
    // Taken before the spill, so the peak counts the row that triggers it.
    if (in_memory_ > peak_) peak_ = in_memory_;
    if (in_memory_ >= budget_) spill_all();
}

// Needs spill_dir_ to exist: spill_all creates it first, and take asks only for years with spilled
// rows.
template <class Table>
fs::path YearBuffers<Table>::spill_file(int year) const {
    return spill_dir_->path() / (std::to_string(year) + ".rows");
}

template <class Table>
void YearBuffers<Table>::spill_all() {
    if (!spill_dir_) spill_dir_ = std::make_unique<common::OwnedScratchDir>(spill_parent_, kSpillPrefix);
    constexpr std::size_t row_bytes = sizeof(std::int64_t) + Table::value_count * sizeof(double);
    for (auto& [year, entry] : years_) {
        const std::size_t n = entry.rows.size();
        if (n == 0) continue;
        // Append mode keeps earlier spills of the same year and puts the newer rows behind them.
        File out(spill_file(year), "abe");
        for (std::size_t begin = 0; begin < n; begin += kIoRows) {
            const std::size_t count = std::min(kIoRows, n - begin);
            io_.resize(count * row_bytes);
            unsigned char* p = io_.data();
            for (std::size_t r = begin; r < begin + count; ++r) {
                std::memcpy(p, &entry.rows.timestamp_utc[r], sizeof(std::int64_t));
                p += sizeof(std::int64_t);
                for (std::size_t v = 0; v < Table::value_count; ++v) {
                    std::memcpy(p, &(entry.rows.*Table::values[v])[r], sizeof(double));
                    p += sizeof(double);
                }
            }
            out.write(io_.data(), io_.size());
        }
        out.close();
        entry.spilled += static_cast<std::int64_t>(n);
        spilled_total_ += static_cast<std::int64_t>(n);
        entry.rows = Table{};  // gives the memory back, not just the size
    }
    in_memory_ = 0;
}

// Ascending, as the map is ordered by year.
template <class Table>
std::vector<int> YearBuffers<Table>::years() const {
    std::vector<int> out;
    for (const auto& [year, entry] : years_) {
        if (entry.spilled > 0 || !entry.rows.empty()) out.push_back(year);
    }
    return out;
}

// Removes the year from the buffers, so a second call for it gives an empty table.
template <class Table>
Table YearBuffers<Table>::take(int year) {
    const auto it = years_.find(year);
    if (it == years_.end()) return Table{};
    Year& entry = it->second;
    Table out;
    if (entry.spilled > 0) {
        constexpr std::size_t row_bytes = sizeof(std::int64_t) + Table::value_count * sizeof(double);
        const auto total = static_cast<std::size_t>(entry.spilled);
        detail::reserve_all(out, total + entry.rows.size());
        const fs::path file = spill_file(year);
        {
            File in(file, "rbe");
            for (std::size_t done = 0; done < total;) {
                const std::size_t count = std::min(kIoRows, total - done);
                io_.resize(count * row_bytes);
                in.read(io_.data(), io_.size());
                const unsigned char* p = io_.data();
                for (std::size_t r = 0; r < count; ++r) {
                    std::int64_t ts = 0;
                    std::memcpy(&ts, p, sizeof ts);
                    p += sizeof ts;
                    out.timestamp_utc.push_back(ts);
                    for (std::size_t v = 0; v < Table::value_count; ++v) {
                        double value = 0.0;
                        std::memcpy(&value, p, sizeof value);
                        p += sizeof value;
                        (out.*Table::values[v]).push_back(value);
                    }
                }
                done += count;
            }
        }
        std::error_code ec;
        fs::remove(file, ec);
        // Buffered rows are newer than the spilled ones and must follow them, because cleaning
        // keeps the last row per timestamp.
        detail::append_rows(out, entry.rows, 0, entry.rows.size());
    } else {
        out = std::move(entry.rows);
    }
    // Only rows that were still in memory count: with 250 spilled and 30 buffered, out holds 280
    // and 30 are subtracted.
    in_memory_ -= std::min(in_memory_, out.size() - static_cast<std::size_t>(entry.spilled));
    // The erase below destroys the entry, and a later push of the same year would otherwise write
    // through a dangling pointer.
    if (current_ == &entry) current_ = nullptr;
    years_.erase(it);
    return out;
}

// The member definitions live in this source file, so other units can link only against the two
// tables instantiated here.
template class YearBuffers<TickColumns>;
template class YearBuffers<BarColumns>;

}  // namespace corvane::data::sqx
