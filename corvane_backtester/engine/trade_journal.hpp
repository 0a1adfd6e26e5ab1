#pragma once

// Closed trades, the common currency of every road that trades, and the append-only journal of
// one run or session.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/records.hpp"

namespace corvane::engine {

struct ClosedTrade {
    std::string position_id;
    std::string symbol;
    OrderSide side = OrderSide::buy;
    double volume = 0.0;
    double open_price = 0.0;
    double close_price = 0.0;
    UtcMicros open_time = 0;
    UtcMicros close_time = 0;
    double pnl_account_currency = 0.0;  // gross - commissions + swap
    double commission_paid = 0.0;
    double swap_paid = 0.0;
    double mae_price = 0.0;
    double mfe_price = 0.0;
    double mae_account_currency = 0.0;
    double mfe_account_currency = 0.0;
    CloseReason close_reason = CloseReason::manual;
    std::string mode;  // "tick" or "m1"
    double avg_spread_points = 0.0;
    std::optional<double> stop_loss_at_open;
    std::optional<double> take_profit_at_open;
    bool sl_moved = false;
    // Price result before commission and swap; the net result when not given.
    double pnl_gross_account_currency = pnl_account_currency;

    double duration_seconds() const { return static_cast<double>(close_time - open_time) / 1e6; }
    bool operator==(const ClosedTrade&) const = default;
};

// The stored form (an element of trades.json): fields in order, instants as ISO text, absent
// values as null, duration_seconds last.
common::ojson to_dict(const ClosedTrade& trade);

struct JournalSummary {
    std::size_t count = 0;
    double total_pnl = 0.0;
    std::optional<double> win_rate;
};

class TradeJournal {
public:
    void record(ClosedTrade trade) { trades_.push_back(std::move(trade)); }
    std::vector<ClosedTrade> trades() const { return trades_; }
    const std::vector<ClosedTrade>& trades_view() const { return trades_; }
    std::size_t size() const { return trades_.size(); }

    std::size_t capture_state() const { return trades_.size(); }
    void restore_state(std::size_t count) {
        if (trades_.size() > count) trades_.resize(count);
    }

    JournalSummary summary() const;
    common::ojson to_json_array() const;
    // JSON array of the stored forms, indented by two, non-ASCII kept; written atomically.
    void to_json(const std::filesystem::path& path) const;
    // The trade table as Parquet with zstd compression (one column per key of the stored form).
    void to_parquet(const std::filesystem::path& path) const;

private:
    std::vector<ClosedTrade> trades_;
};

}  // namespace corvane::engine
