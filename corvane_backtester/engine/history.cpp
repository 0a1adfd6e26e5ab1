/*
 * Serves price bars to a simulation without letting it read past its current instant, and shares
 * loaded bars between runs and processes. A HistoryView holds immutable, time-sorted columns and a
 * count of visible rows; its bar, window and at reads stop at that count. MultiSymbolHistory finds
 * a view by symbol. SharedBars loads each key once under concurrent requests, and its finished
 * entries can be written to a file that another process maps, checks and copies into its own
 * SharedBars.
 */
#include "corvane_backtester/engine/history.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/memory.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine {

using common::message_utc;

namespace {

std::string offset_text(std::int64_t offset) { return std::to_string(offset); }

// ---- The shared-bars file -----------------------------------------------------------------------

constexpr std::array<char, 8> kBarsFileMagic = {'C', 'V', 'B', 'A', 'R', 'S', '0', '1'};
// Nine value columns, for instance, would make ten columns and so 80 bytes a row.
constexpr std::uint64_t kBarsFileColumns = data::BarColumns::value_count + 1;  // timestamps first
// More than any run asks for (one symbol: its M1 bars, its view and a few extra timeframes).
constexpr std::uint64_t kBarsFileMaxEntries = 4096;

// Header and entries are written to the file as they lie in memory, so a change to their fields
// changes the format and calls for another magic.
struct BarsFileHeader {
    std::array<char, 8> magic;
    std::uint64_t total_bytes;
    std::uint64_t entry_count;
    std::uint64_t columns;
};

// Offsets count from the start of the file.
struct BarsFileEntry {
    std::uint64_t key_offset;
    std::uint64_t key_bytes;
    std::uint64_t data_offset;  // kBarsFileColumns arrays of `rows` 8-byte values
    std::uint64_t rows;
};

// Rules out padding, whose bytes would otherwise end up in the file, and fixes the sizes that the
// offsets are computed from.
static_assert(sizeof(BarsFileHeader) == 32 && sizeof(BarsFileEntry) == 32);
static_assert(sizeof(UtcMicros) == 8 && sizeof(double) == 8);

// Rounds up to a multiple of 8: 159 becomes 160, and 160 stays.
constexpr std::uint64_t aligned8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

[[noreturn]] void fail_bars_file(const std::filesystem::path& target, int err) {
    throw common::IoError("no se pudo escribir el archivo " + target.string() + ": " + std::strerror(err));
}

// Writes all the pieces in order, going on after partial writes. It uses up the vector by changing
// its elements; on failure it returns false with errno left for the caller.
bool write_pieces(int fd, std::vector<iovec>& pieces) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        // At most IOV_MAX pieces per call; this file has a few dozen.
        const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, 512));
        const ssize_t n = ::writev(fd, pieces.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Skips the pieces written whole and trims the one cut short: with pieces of 32 and 64
        // bytes and 40 written, the first is done and the second goes on from its byte 8 with 56
        // left.
        auto left = static_cast<std::size_t>(n);
        while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
        if (left > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    return true;
}

// The result is ignored because the advice affects only speed and memory held, not the values
// read.
void advise(std::uintptr_t first, std::uintptr_t last, int advice) {
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

// A column of the mapped file at `from` copied into fresh memory advised for huge pages. Both
// sides' pages are populated by one call each first: on a virtual machine a fault per page on the
// copy's first touches costs far more than the copy. The column's file pages are let go after it
// (all but a last page shared with the next column), so that the mapping never adds more than a
// column to what the process holds.
template <class T>
void take_column(std::vector<T>& out, const unsigned char* from, std::size_t rows) {
    // Take pages of 4096 bytes and a column from address 5000 to 15000. Populating covers 4096 to
    // 16384, every page touched; letting go covers 4096 to 12288, so the last page stays for the
    // next column.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto floor_page = [page](std::uintptr_t a) { return a & ~(page - 1); };
    const std::size_t bytes = rows * sizeof(T);
    const auto begin = reinterpret_cast<std::uintptr_t>(from);
    common::reserve_populated(out, rows);
#ifdef MADV_POPULATE_READ
    advise(floor_page(begin), floor_page(begin + bytes + page - 1), MADV_POPULATE_READ);
#endif
    // Needs from to be aligned for T, which holds because the reader accepts only data offsets
    // that are multiples of 8.
    const T* values = reinterpret_cast<const T*>(from);
    out.assign(values, values + rows);
    // Pages dropped here are read from the file again if touched later, so sharing the first page
    // with earlier data does no harm.
    advise(floor_page(begin), floor_page(begin + bytes), MADV_DONTNEED);
}
}  // namespace

// Gathers one row from the parallel columns; i must be below the window's row count, as it is not
// checked.
Bar BarWindow::operator[](std::size_t i) const {
    return Bar{timestamp_utc[i], open_bid[i], high_bid[i], low_bid[i],   close_bid[i],
               open_ask[i],      high_ask[i], low_ask[i],  close_ask[i], volume[i]};
}

// Wraps the columns in a shared pointer and leaves the checks and the close times to the
// constructor below.
HistoryView::HistoryView(std::string symbol, data::BarColumns bars, UtcMicros bar_length, CloseTimeFn close_time_fn)
    : HistoryView(std::move(symbol), std::make_shared<const data::BarColumns>(std::move(bars)), bar_length,
                  std::move(close_time_fn)) {}

HistoryView::HistoryView(std::string symbol, std::shared_ptr<const data::BarColumns> bars, UtcMicros bar_length,
                         CloseTimeFn close_time_fn)
    : symbol_(std::move(symbol)), symbol_id_(symbol_), bar_length_(bar_length) {
    // A fixed length is needed only when no function supplies the close times.
    if (!close_time_fn && bar_length <= 0) {
        throw InvalidArgumentError(symbol_ + ": la duración de la vela debe ser positiva");
    }
    if (!bars) bars = std::make_shared<const data::BarColumns>();
    data::check_schema(*bars);
    // Columns already in order are shared as they are; others are replaced by a sorted copy, so
    // the caller's columns stay untouched. The binary search in at depends on this order.
    bars_ = data::is_sorted_by_time(bars->timestamp_utc)
                ? std::move(bars)
                : std::make_shared<const data::BarColumns>(data::sorted_by_time(*bars));
    const std::vector<UtcMicros>& opens = bars_->timestamp_utc;
    common::reserve_populated(close_, opens.size());
    close_.resize(opens.size());
    for (std::size_t i = 0; i < opens.size(); ++i) {
        // close_ runs parallel to the open times. A bar opened at 1000 with a length of 60 closes
        // at 1060, unless close_time_fn decides otherwise.
        close_[i] = close_time_fn ? close_time_fn(opens[i]) : opens[i] + bar_length;
    }
}

// Reads current_ for its message, so it may be called only once an instant has been set.
void HistoryView::fail_backwards(UtcMicros t) const {
    throw InvalidArgumentError(symbol_ + ": advance_to recibió un timestamp hacia atrás (" + message_utc(t) + " < " +
                               message_utc(*current_) + ")");
}

// Moves the visible count freely below the highest count already revealed, and leaves the current
// instant alone. With 100 revealed, going to 40 and back to 100 works, while 101 throws.
void HistoryView::reveal_up_to(std::size_t count) {
    if (count > max_revealed_) {
        throw InvalidArgumentError(symbol_ + ": _reveal_up_to(" + std::to_string(count) +
                                   ") supera lo ya revelado por advance_to (" + std::to_string(max_revealed_) +
                                   ") — violaría anti-lookahead");
    }
    visible_ = count;
}

// Does not look at visible_; bar and at make sure the index is visible before they call it.
Bar HistoryView::bar_at_index(std::size_t i) const {
    return Bar{bars_->timestamp_utc[i], bars_->open_bid[i], bars_->high_bid[i], bars_->low_bid[i],
               bars_->close_bid[i],     bars_->open_ask[i], bars_->high_ask[i], bars_->low_ask[i],
               bars_->close_ask[i],     bars_->volume[i]};
}

// Offset 0 is the newest visible bar and negative offsets go back from it. With 5 visible, -4
// gives row 0 and -5 throws OutOfRangeError. A positive offset counts as looking ahead even when
// nothing is visible.
Bar HistoryView::bar(std::int64_t offset) const {
    if (offset > 0) {
        throw LookaheadError(symbol_ + ": intento de leer una vela futura (offset=" + offset_text(offset) + ")");
    }
    const auto index = static_cast<std::int64_t>(visible_) - 1 + offset;
    if (visible_ == 0 || index < 0) {
        throw OutOfRangeError(symbol_ + ": no hay suficiente histórico (offset=" + offset_text(offset) + ")");
    }
    return bar_at_index(static_cast<std::size_t>(index));
}

// Spans over rows begin up to but not including end, without copying, so they are valid only while
// the view's columns live. Needs begin <= end <= the number of rows.
BarWindow HistoryView::rows(std::size_t begin, std::size_t end) const {
    const std::size_t n = end - begin;
    auto col = [&](const std::vector<double>& v) { return std::span<const double>(v).subspan(begin, n); };
    return BarWindow{std::span<const UtcMicros>(bars_->timestamp_utc).subspan(begin, n),
                     col(bars_->open_bid),
                     col(bars_->high_bid),
                     col(bars_->low_bid),
                     col(bars_->close_bid),
                     col(bars_->open_ask),
                     col(bars_->high_ask),
                     col(bars_->low_ask),
                     col(bars_->close_ask),
                     col(bars_->volume)};
}

// Returns the newest n visible rows, oldest first, or fewer when there are not enough: 3 visible
// and n = 10 give 3, and none visible gives an empty window instead of an error.
BarWindow HistoryView::window(std::int64_t n) const {
    if (n <= 0) throw InvalidArgumentError("n debe ser positivo");
    const std::size_t count = std::min(visible_, static_cast<std::size_t>(n));
    return rows(visible_ - count, visible_);
}

Bar HistoryView::at(UtcMicros t) const {
    // Before an instant has been set every time counts as the future.
    if (!current_ || t > *current_) {
        throw LookaheadError(symbol_ + ": intento de leer dato futuro (" + message_utc(t) + " > instante actual " +
                             (current_ ? message_utc(*current_) : std::string("None")) + ")");
    }
    if (visible_ == 0) throw OutOfRangeError(symbol_ + ": histórico vacío en " + message_utc(t));
    // Open times are sorted: the newest visible bar opened at or before t is the one just
    // before the first that opened after it.
    const auto begin = bars_->timestamp_utc.begin();
    // The search ends at visible_, so a bar that has opened but is not yet visible is not found.
    // With opens 10, 20 and 30, two visible and t = 30, the result is the bar opened at 20.
    const auto it = std::upper_bound(begin, begin + static_cast<std::ptrdiff_t>(visible_), t);
    if (it == begin) {
        throw OutOfRangeError(symbol_ + ": no hay vela visible en o antes de " + message_utc(t));
    }
    return bar_at_index(static_cast<std::size_t>(it - begin) - 1);
}

// Returns all rows, including those beyond visible_, so a caller that must not look ahead has to
// cut the span itself.
std::span<const double> HistoryView::full_column(std::string_view name) const {
    for (std::size_t c = 0; c < data::BarColumns::value_count; ++c) {
        if (data::BarColumns::value_names[c] == name) return (*bars_).*data::BarColumns::values[c];
    }
    throw InvalidArgumentError(symbol_ + ": columna desconocida " + common::py_repr_str(name));
}

// Counts are clamped to this view's rows, so a snapshot with 500 visible restored onto 300 bars
// shows 300. The instant is set directly and may therefore go back, unlike through advance_to.
void HistoryView::restore_state(const HistoryViewSnapshot& snapshot) {
    visible_ = std::min(snapshot.visible_count, close_.size());
    current_ = snapshot.current_timestamp;
    max_revealed_ = std::min(snapshot.max_revealed, close_.size());
}

// ---- Several symbols ----------------------------------------------------------------------------

HistoryView& MultiSymbolHistory::add(HistoryView view) {
    // Read before the view is moved from. by_id_ maps a symbol id to an index in views_, with -1
    // for none.
    const SymbolId id = view.symbol_id().id();
    if (id >= by_id_.size()) by_id_.resize(id + 1, -1);
    // Views live on the heap so that references handed out stay valid while views_ grows. Adding a
    // symbol again destroys its former view, and references to that one end there.
    auto owned = std::make_unique<HistoryView>(std::move(view));
    if (by_id_[id] >= 0) {
        views_[static_cast<std::size_t>(by_id_[id])] = std::move(owned);
    } else {
        by_id_[id] = static_cast<std::int32_t>(views_.size());
        views_.push_back(std::move(owned));
    }
    return *views_[static_cast<std::size_t>(by_id_[id])];
}

bool MultiSymbolHistory::contains(std::string_view symbol) const {
    const auto id = find_symbol(symbol);
    // A known symbol may have an id beyond by_id_, when no view with so high an id was added here.
    return id && *id < by_id_.size() && by_id_[*id] >= 0;
}

const HistoryView& MultiSymbolHistory::get(std::string_view symbol) const {
    const auto id = find_symbol(symbol);
    if (!id || *id >= by_id_.size() || by_id_[*id] < 0) {
        throw SymbolNotFoundError("sin histórico para el símbolo: " + std::string(symbol));
    }
    return *views_[static_cast<std::size_t>(by_id_[*id])];
}

HistoryView& MultiSymbolHistory::get(std::string_view symbol) {
    // Casting const away is sound because this overload runs on a non-const object.
    return const_cast<HistoryView&>(std::as_const(*this).get(symbol));
}

// ---- Shared bars --------------------------------------------------------------------------------

std::shared_ptr<const data::BarColumns> SharedBars::get(const std::string& key, const Loader& load) {
    // The first caller of a key puts a future in the map and loads; callers that come meanwhile
    // find it and wait for the same result. load must not ask for its own key, as it would wait
    // for itself.
    std::promise<std::shared_ptr<const data::BarColumns>> promise;
    std::shared_future<std::shared_ptr<const data::BarColumns>> entry;
    bool loads = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            it = entries_.emplace(key, promise.get_future().share()).first;
            loads = true;
        }
        // Copied under the lock, so that the wait at the end needs neither the lock nor the map.
        entry = it->second;
    }
    if (loads) {
        // Loaded outside the lock, so that other keys load meanwhile.
        try {
            promise.set_value(std::make_shared<const data::BarColumns>(load()));
        } catch (...) {
            // Wakes the waiting callers with the same exception. The entry stays in the map, so
            // later calls for this key rethrow it without loading again.
            promise.set_exception(std::current_exception());
        }
    }
    return entry.get();
}

// Leaves an existing entry alone, even one still loading; a new entry is ready at once.
void SharedBars::put(const std::string& key, std::shared_ptr<const data::BarColumns> bars) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.contains(key)) return;
    std::promise<std::shared_ptr<const data::BarColumns>> promise;
    promise.set_value(std::move(bars));
    entries_.emplace(key, promise.get_future().share());
}

// Does not wait for a load: a key that is missing, still loading or failed gives a null pointer.
std::shared_ptr<const data::BarColumns> SharedBars::find(const std::string& key) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
    try {
        return it->second.get();
    } catch (...) {
        return {};
    }
}

// Lists the entries that are ready now, leaving out loads under way. The shared pointers keep the
// columns alive after the lock is released.
std::vector<std::pair<std::string, std::shared_ptr<const data::BarColumns>>> SharedBars::loaded() const {
    std::vector<std::pair<std::string, std::shared_ptr<const data::BarColumns>>> out;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, entry] : entries_) {
        if (entry.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
        try {
            out.emplace_back(key, entry.get());
        } catch (...) {
            // A failed load is not bars.
        }
    }
    return out;
}

// Line breaks between the parts keep them from running together: "ab" with "c" and "a" with "bc"
// give different keys.
std::string SharedBars::key(std::string_view kind, std::string_view symbol, std::string_view timeframe, UtcMicros start,
                            UtcMicros end, int daily_close_hour_utc) {
    std::string out;
    out.reserve(64);
    out.append(kind).append(1, '\n').append(symbol).append(1, '\n').append(timeframe).append(1, '\n');
    out += std::to_string(start) + '\n' + std::to_string(end) + '\n' + std::to_string(daily_close_hour_utc);
    return out;
}

// ---- The shared-bars file -----------------------------------------------------------------------

std::uint64_t write_shared_bars_file(const SharedBars& bars, const std::filesystem::path& target) {
    // Taken once, so that loads finishing meanwhile cannot make the table disagree with the data.
    // The file holds header, table, keys, padding and columns, in that order.
    const auto entries = bars.loaded();
    std::vector<BarsFileEntry> table(entries.size());
    std::uint64_t offset = sizeof(BarsFileHeader) + entries.size() * sizeof(BarsFileEntry);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // With two entries the keys start at 32 + 2 * 32 = 96. Keys of 30 and 33 bytes lie at 96
        // and 126 and end at 159, and one byte of padding brings the columns to 160.
        table[i].key_offset = offset;
        table[i].key_bytes = entries[i].first.size();
        offset += entries[i].first.size();
    }
    const std::uint64_t keys_end = offset;
    offset = aligned8(offset);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        table[i].data_offset = offset;
        table[i].rows = entries[i].second->size();
        offset += kBarsFileColumns * 8 * table[i].rows;
    }
    // By now offset is the end of the last column, and thus the size of the whole file.
    const BarsFileHeader header{kBarsFileMagic, offset, entries.size(), kBarsFileColumns};

    static constexpr char kPadding[8] = {};
    std::vector<iovec> pieces;
    pieces.reserve(2 + entries.size() * (1 + kBarsFileColumns) + 1);
    // Pieces only point at header, table, keys and columns, which must all outlive write_pieces.
    const auto piece = [&](const void* data, std::size_t bytes) {
        if (bytes > 0) pieces.push_back(iovec{const_cast<void*>(data), bytes});
    };
    piece(&header, sizeof header);
    piece(table.data(), table.size() * sizeof(BarsFileEntry));
    for (const auto& [key, columns] : entries) piece(key.data(), key.size());
    piece(kPadding, aligned8(keys_end) - keys_end);
    for (const auto& [key, columns] : entries) {
        piece(columns->timestamp_utc.data(), columns->size() * 8);
        // The reader walks the same member list in the same order, so that list is part of the
        // file format.
        for (const auto member : data::BarColumns::values) piece(((*columns).*member).data(), columns->size() * 8);
    }

    // Written beside the target and renamed over it, so a reader opening the target meets the old
    // file or the complete new one.
    const std::filesystem::path temp = common::unique_temp_sibling(target, ".tmp");
    int fd;
    do {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail_bars_file(target, errno);
    if (!write_pieces(fd, pieces)) {
        // Saved first, because close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        fail_bars_file(target, err);
    }
    // A failed close can report a write error, so the rename happens only after a successful one.
    if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        fail_bars_file(target, err);
    }
    // The size that read_shared_bars_file must be given as expected_bytes.
    return offset;
}

// Returns false when the file cannot be opened or mapped or fails a check, and bars then gains
// nothing, because entries are handed over only after all have passed.
bool read_shared_bars_file(const std::filesystem::path& file, std::uint64_t expected_bytes, SharedBars& bars) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st {};
    // The size must match exactly; requiring room for a header as well makes the copy of it below
    // stay inside the mapping.
    const bool sized = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == expected_bytes &&
                       expected_bytes >= sizeof(BarsFileHeader);
    void* mapped = sized ? ::mmap(nullptr, expected_bytes, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (mapped == MAP_FAILED) return false;
    const auto* base = static_cast<const unsigned char*>(mapped);
    const std::uint64_t size = expected_bytes;

    std::vector<std::pair<std::string, std::shared_ptr<const data::BarColumns>>> taken;
    bool ok = false;
    BarsFileHeader header;
    std::memcpy(&header, base, sizeof header);
    // The entry count is limited before it is multiplied, so the table size cannot wrap.
    if (header.magic == kBarsFileMagic && header.total_bytes == size && header.columns == kBarsFileColumns &&
        header.entry_count <= kBarsFileMaxEntries &&
        sizeof header + header.entry_count * sizeof(BarsFileEntry) <= size) {
        ok = true;
        for (std::uint64_t i = 0; ok && i < header.entry_count; ++i) {
            // With 80 bytes a row, a file of 1000 bytes and a data offset of 200 leave room for at
            // most 10 rows.
            BarsFileEntry entry;
            std::memcpy(&entry, base + sizeof header + i * sizeof entry, sizeof entry);
            // Every bound checked against what is left, so that no sum can wrap.
            ok = entry.key_offset <= size && entry.key_bytes <= size - entry.key_offset && entry.data_offset <= size &&
                 entry.data_offset % 8 == 0 && entry.rows <= (size - entry.data_offset) / (kBarsFileColumns * 8);
            if (!ok) break;
            auto columns = std::make_shared<data::BarColumns>();
            const unsigned char* at = base + entry.data_offset;
            const auto rows = static_cast<std::size_t>(entry.rows);
            take_column(columns->timestamp_utc, at, rows);
            // at moves on by one column before each copy, so the first value column is read right
            // behind the timestamps.
            for (const auto member : data::BarColumns::values) take_column((*columns).*member, at += rows * 8, rows);
            taken.emplace_back(std::string(reinterpret_cast<const char*>(base + entry.key_offset), entry.key_bytes),
                               std::move(columns));
        }
    }
    ::munmap(mapped, expected_bytes);
    if (!ok) return false;
    // The columns are copies, so they outlive the mapping; a key that bars already has keeps its
    // own entry.
    for (auto& [key, columns] : taken) bars.put(key, std::move(columns));
    return true;
}

}  // namespace corvane::engine
