#include "corvane_backtester/engine/trade_journal.hpp"

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/engine/parquet_io.hpp"

namespace corvane::engine {

namespace {

common::ojson optional_number(const std::optional<double>& v) {
    return v ? common::ojson(*v) : common::ojson(nullptr);
}

}  // namespace

common::ojson to_dict(const ClosedTrade& t) {
    common::ojson d = common::ojson::object();
    d["position_id"] = t.position_id;
    d["symbol"] = t.symbol;
    d["side"] = std::string(to_string(t.side));
    d["volume"] = t.volume;
    d["open_price"] = t.open_price;
    d["close_price"] = t.close_price;
    d["open_time"] = common::iso_utc(t.open_time);
    d["close_time"] = common::iso_utc(t.close_time);
    d["pnl_account_currency"] = t.pnl_account_currency;
    d["commission_paid"] = t.commission_paid;
    d["swap_paid"] = t.swap_paid;
    d["mae_price"] = t.mae_price;
    d["mfe_price"] = t.mfe_price;
    d["mae_account_currency"] = t.mae_account_currency;
    d["mfe_account_currency"] = t.mfe_account_currency;
    d["close_reason"] = std::string(to_string(t.close_reason));
    d["mode"] = t.mode;
    d["avg_spread_points"] = t.avg_spread_points;
    d["stop_loss_at_open"] = optional_number(t.stop_loss_at_open);
    d["take_profit_at_open"] = optional_number(t.take_profit_at_open);
    d["sl_moved"] = t.sl_moved;
    d["pnl_gross_account_currency"] = t.pnl_gross_account_currency;
    d["duration_seconds"] = t.duration_seconds();
    return d;
}

JournalSummary TradeJournal::summary() const {
    JournalSummary s;
    s.count = trades_.size();
    if (trades_.empty()) return s;
    std::size_t wins = 0;
    for (const ClosedTrade& t : trades_) {
        s.total_pnl += t.pnl_account_currency;
        if (t.pnl_account_currency > 0.0) ++wins;
    }
    s.win_rate = static_cast<double>(wins) / static_cast<double>(trades_.size());
    return s;
}

common::ojson TradeJournal::to_json_array() const {
    common::ojson arr = common::ojson::array();
    for (const ClosedTrade& t : trades_) arr.push_back(to_dict(t));
    return arr;
}

void TradeJournal::to_json(const std::filesystem::path& path) const {
    common::write_file_atomic(path, common::dump_pretty(to_json_array()));
}

void TradeJournal::to_parquet(const std::filesystem::path& path) const {
    using detail::ColumnType;
    static const std::vector<detail::Column> columns = {
        {"position_id", ColumnType::text},
        {"symbol", ColumnType::text},
        {"side", ColumnType::text},
        {"volume", ColumnType::float64},
        {"open_price", ColumnType::float64},
        {"close_price", ColumnType::float64},
        {"open_time", ColumnType::text},
        {"close_time", ColumnType::text},
        {"pnl_account_currency", ColumnType::float64},
        {"commission_paid", ColumnType::float64},
        {"swap_paid", ColumnType::float64},
        {"mae_price", ColumnType::float64},
        {"mfe_price", ColumnType::float64},
        {"mae_account_currency", ColumnType::float64},
        {"mfe_account_currency", ColumnType::float64},
        {"close_reason", ColumnType::text},
        {"mode", ColumnType::text},
        {"avg_spread_points", ColumnType::float64},
        {"stop_loss_at_open", ColumnType::float64},
        {"take_profit_at_open", ColumnType::float64},
        {"sl_moved", ColumnType::boolean},
        {"pnl_gross_account_currency", ColumnType::float64},
        {"duration_seconds", ColumnType::float64},
    };
    auto opt = [](const std::optional<double>& v) { return v ? detail::Cell(*v) : detail::Cell(std::monostate{}); };
    std::vector<detail::Row> rows;
    rows.reserve(trades_.size());
    for (const ClosedTrade& t : trades_) {
        rows.push_back(detail::Row{
            t.position_id, t.symbol, std::string(to_string(t.side)), t.volume, t.open_price, t.close_price,
            common::iso_utc(t.open_time), common::iso_utc(t.close_time), t.pnl_account_currency, t.commission_paid,
            t.swap_paid, t.mae_price, t.mfe_price, t.mae_account_currency, t.mfe_account_currency,
            std::string(to_string(t.close_reason)), t.mode, t.avg_spread_points, opt(t.stop_loss_at_open),
            opt(t.take_profit_at_open), t.sl_moved, t.pnl_gross_account_currency, t.duration_seconds()});
    }
    detail::write_parquet(path, columns, rows);
}

}  // namespace corvane::engine
