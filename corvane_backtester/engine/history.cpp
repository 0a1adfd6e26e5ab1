#include "corvane_backtester/engine/history.hpp"

#include <algorithm>
#include <utility>

#include "corvane_backtester/common/memory.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine {

using common::message_utc;

namespace {

std::string offset_text(std::int64_t offset) { return std::to_string(offset); }

}  // namespace

Bar BarWindow::operator[](std::size_t i) const {
    return Bar{timestamp_utc[i], open_bid[i], high_bid[i], low_bid[i],   close_bid[i],
               open_ask[i],      high_ask[i], low_ask[i],  close_ask[i], volume[i]};
}

HistoryView::HistoryView(std::string symbol, data::BarColumns bars, UtcMicros bar_length, CloseTimeFn close_time_fn)
    : HistoryView(std::move(symbol), std::make_shared<const data::BarColumns>(std::move(bars)), bar_length,
                  std::move(close_time_fn)) {}

HistoryView::HistoryView(std::string symbol, std::shared_ptr<const data::BarColumns> bars, UtcMicros bar_length,
                         CloseTimeFn close_time_fn)
    : symbol_(std::move(symbol)), symbol_id_(symbol_), bar_length_(bar_length) {
    if (!close_time_fn && bar_length <= 0) {
        throw InvalidArgumentError(symbol_ + ": la duración de la vela debe ser positiva");
    }
    if (!bars) bars = std::make_shared<const data::BarColumns>();
    data::check_schema(*bars);
    bars_ = data::is_sorted_by_time(bars->timestamp_utc)
                ? std::move(bars)
                : std::make_shared<const data::BarColumns>(data::sorted_by_time(*bars));
    const std::vector<UtcMicros>& opens = bars_->timestamp_utc;
    common::reserve_populated(close_, opens.size());
    close_.resize(opens.size());
    for (std::size_t i = 0; i < opens.size(); ++i) {
        close_[i] = close_time_fn ? close_time_fn(opens[i]) : opens[i] + bar_length;
    }
}

void HistoryView::fail_backwards(UtcMicros t) const {
    throw InvalidArgumentError(symbol_ + ": advance_to recibió un timestamp hacia atrás (" + message_utc(t) + " < " +
                               message_utc(*current_) + ")");
}

void HistoryView::reveal_up_to(std::size_t count) {
    if (count > max_revealed_) {
        throw InvalidArgumentError(symbol_ + ": _reveal_up_to(" + std::to_string(count) +
                                   ") supera lo ya revelado por advance_to (" + std::to_string(max_revealed_) +
                                   ") — violaría anti-lookahead");
    }
    visible_ = count;
}

Bar HistoryView::bar_at_index(std::size_t i) const {
    return Bar{bars_->timestamp_utc[i], bars_->open_bid[i], bars_->high_bid[i], bars_->low_bid[i],
               bars_->close_bid[i],     bars_->open_ask[i], bars_->high_ask[i], bars_->low_ask[i],
               bars_->close_ask[i],     bars_->volume[i]};
}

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

BarWindow HistoryView::window(std::int64_t n) const {
    if (n <= 0) throw InvalidArgumentError("n debe ser positivo");
    const std::size_t count = std::min(visible_, static_cast<std::size_t>(n));
    return rows(visible_ - count, visible_);
}

Bar HistoryView::at(UtcMicros t) const {
    if (!current_ || t > *current_) {
        throw LookaheadError(symbol_ + ": intento de leer dato futuro (" + message_utc(t) + " > instante actual " +
                             (current_ ? message_utc(*current_) : std::string("None")) + ")");
    }
    if (visible_ == 0) throw OutOfRangeError(symbol_ + ": histórico vacío en " + message_utc(t));
    // Open times are sorted: the newest visible bar opened at or before t is the one just
    // before the first that opened after it.
    const auto begin = bars_->timestamp_utc.begin();
    const auto it = std::upper_bound(begin, begin + static_cast<std::ptrdiff_t>(visible_), t);
    if (it == begin) {
        throw OutOfRangeError(symbol_ + ": no hay vela visible en o antes de " + message_utc(t));
    }
    return bar_at_index(static_cast<std::size_t>(it - begin) - 1);
}

std::span<const double> HistoryView::full_column(std::string_view name) const {
    for (std::size_t c = 0; c < data::BarColumns::value_count; ++c) {
        if (data::BarColumns::value_names[c] == name) return (*bars_).*data::BarColumns::values[c];
    }
    throw InvalidArgumentError(symbol_ + ": columna desconocida " + common::py_repr_str(name));
}

void HistoryView::restore_state(const HistoryViewSnapshot& snapshot) {
    visible_ = std::min(snapshot.visible_count, close_.size());
    current_ = snapshot.current_timestamp;
    max_revealed_ = std::min(snapshot.max_revealed, close_.size());
}

// ---- Several symbols ----------------------------------------------------------------------------

HistoryView& MultiSymbolHistory::add(HistoryView view) {
    const SymbolId id = view.symbol_id().id();
    if (id >= by_id_.size()) by_id_.resize(id + 1, -1);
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
    return const_cast<HistoryView&>(std::as_const(*this).get(symbol));
}

// ---- Shared bars --------------------------------------------------------------------------------

std::shared_ptr<const data::BarColumns> SharedBars::get(const std::string& key, const Loader& load) {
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
        entry = it->second;
    }
    if (loads) {
        // Loaded outside the lock, so that other keys load meanwhile.
        try {
            promise.set_value(std::make_shared<const data::BarColumns>(load()));
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }
    return entry.get();
}

std::string SharedBars::key(std::string_view kind, std::string_view symbol, std::string_view timeframe, UtcMicros start,
                            UtcMicros end, int daily_close_hour_utc) {
    std::string out;
    out.reserve(64);
    out.append(kind).append(1, '\n').append(symbol).append(1, '\n').append(timeframe).append(1, '\n');
    out += std::to_string(start) + '\n' + std::to_string(end) + '\n' + std::to_string(daily_close_hour_utc);
    return out;
}

}  // namespace corvane::engine
