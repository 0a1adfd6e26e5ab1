#include "corvane_backtester/engine/trade_journal.hpp"

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/data/detail/duckdb_session.hpp"

namespace corvane::engine {

namespace {

common::ojson optional_number(const std::optional<double>& v) { return v ? common::ojson(*v) : common::ojson(nullptr); }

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
    using data::detail::ColumnKind;
    using data::detail::ParquetColumn;
    const std::size_t n = trades_.size();
    std::vector<ParquetColumn> columns;
    columns.reserve(23);
    auto texts = [&](const char* name, auto get) {
        ParquetColumn& c = columns.emplace_back(ParquetColumn{.name = name, .kind = ColumnKind::text});
        c.texts.reserve(n);
        for (const ClosedTrade& t : trades_) c.texts.push_back(get(t));
    };
    auto floats = [&](const char* name, auto get) {
        ParquetColumn& c = columns.emplace_back(ParquetColumn{.name = name, .kind = ColumnKind::float64});
        c.floats.reserve(n);
        for (const ClosedTrade& t : trades_) c.floats.push_back(get(t));
    };
    auto optional_floats = [&](const char* name, auto get) {
        ParquetColumn& c = columns.emplace_back(ParquetColumn{.name = name, .kind = ColumnKind::float64});
        c.floats.reserve(n);
        c.nulls.reserve(n);
        for (const ClosedTrade& t : trades_) {
            const std::optional<double> v = get(t);
            c.floats.push_back(v.value_or(0.0));
            c.nulls.push_back(v ? 0 : 1);
        }
    };
    texts("position_id", [](const ClosedTrade& t) { return t.position_id; });
    texts("symbol", [](const ClosedTrade& t) { return t.symbol; });
    texts("side", [](const ClosedTrade& t) { return std::string(to_string(t.side)); });
    floats("volume", [](const ClosedTrade& t) { return t.volume; });
    floats("open_price", [](const ClosedTrade& t) { return t.open_price; });
    floats("close_price", [](const ClosedTrade& t) { return t.close_price; });
    texts("open_time", [](const ClosedTrade& t) { return common::iso_utc(t.open_time); });
    texts("close_time", [](const ClosedTrade& t) { return common::iso_utc(t.close_time); });
    floats("pnl_account_currency", [](const ClosedTrade& t) { return t.pnl_account_currency; });
    floats("commission_paid", [](const ClosedTrade& t) { return t.commission_paid; });
    floats("swap_paid", [](const ClosedTrade& t) { return t.swap_paid; });
    floats("mae_price", [](const ClosedTrade& t) { return t.mae_price; });
    floats("mfe_price", [](const ClosedTrade& t) { return t.mfe_price; });
    floats("mae_account_currency", [](const ClosedTrade& t) { return t.mae_account_currency; });
    floats("mfe_account_currency", [](const ClosedTrade& t) { return t.mfe_account_currency; });
    texts("close_reason", [](const ClosedTrade& t) { return std::string(to_string(t.close_reason)); });
    texts("mode", [](const ClosedTrade& t) { return t.mode; });
    floats("avg_spread_points", [](const ClosedTrade& t) { return t.avg_spread_points; });
    optional_floats("stop_loss_at_open", [](const ClosedTrade& t) { return t.stop_loss_at_open; });
    optional_floats("take_profit_at_open", [](const ClosedTrade& t) { return t.take_profit_at_open; });
    {
        ParquetColumn& c = columns.emplace_back(ParquetColumn{.name = "sl_moved", .kind = ColumnKind::boolean});
        c.booleans.reserve(n);
        for (const ClosedTrade& t : trades_) c.booleans.push_back(t.sl_moved ? 1 : 0);
    }
    floats("pnl_gross_account_currency", [](const ClosedTrade& t) { return t.pnl_gross_account_currency; });
    floats("duration_seconds", [](const ClosedTrade& t) { return t.duration_seconds(); });
    data::detail::write_parquet_table(path, columns);
}

}  // namespace corvane::engine
