/*
 * Turns the journal's closed trades into totals, a JSON array and a Parquet table, without
 * changing the stored list. Both output forms walk the same field list, fields::kRunFolderTrade,
 * so its entries decide the keys of the JSON objects and the columns of the table alike. The JSON
 * goes trade by trade through to_dict, while the table goes field by field and reads the whole
 * list once per column.
 */
#include "corvane_backtester/engine/trade_journal.hpp"

#include <tuple>
#include <type_traits>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/data/detail/duckdb_session.hpp"
#include "corvane_backtester/engine/closed_trade_fields.hpp"

namespace corvane::engine {

common::ojson to_dict(const ClosedTrade& t) { return fields::to_json(fields::kRunFolderTrade, t); }

JournalSummary TradeJournal::summary() const {
    JournalSummary s;
    s.count = trades_.size();
    // With no trades win_rate stays absent, which also keeps the division below from being 0/0.
    if (trades_.empty()) return s;
    std::size_t wins = 0;
    for (const ClosedTrade& t : trades_) {
        s.total_pnl += t.pnl_account_currency;
        // A break-even trade is no win but still counts in the divisor: results 5, 0 and -3 give a
        // total of 2 and a win rate of 1/3.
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
    using fields::Kind;
    const std::size_t n = trades_.size();
    std::vector<ParquetColumn> columns;
    columns.reserve(std::tuple_size_v<std::decay_t<decltype(fields::kRunFolderTrade)>>);
    common::for_each_field(fields::kRunFolderTrade, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        // The choice must be made at compile time: value_of has a different type per kind, and a
        // branch for another kind need not compile.
        if constexpr (F::kind == Kind::boolean) {
            ParquetColumn& c = columns.emplace_back(ParquetColumn{.name = f.key, .kind = ColumnKind::boolean});
            c.booleans.reserve(n);
            for (const ClosedTrade& t : trades_) c.booleans.push_back(fields::value_of(f, t) ? 1 : 0);
        } else if constexpr (F::kind == Kind::real && F::optional) {
            ParquetColumn& c = columns.emplace_back(ParquetColumn{.name = f.key, .kind = ColumnKind::float64});
            c.floats.reserve(n);
            c.nulls.reserve(n);
            for (const ClosedTrade& t : trades_) {
                const std::optional<double>& v = fields::value_of(f, t);
                // An absent value still takes a slot, so that floats and nulls stay aligned by
                // row: 1.5 then absent gives floats 1.5, 0.0 and nulls 0, 1.
                c.floats.push_back(v.value_or(0.0));
                c.nulls.push_back(v ? 0 : 1);
            }
        } else if constexpr (F::kind == Kind::real) {
            ParquetColumn& c = columns.emplace_back(ParquetColumn{.name = f.key, .kind = ColumnKind::float64});
            c.floats.reserve(n);
            for (const ClosedTrade& t : trades_) c.floats.push_back(fields::value_of(f, t));
        } else {
            ParquetColumn& c = columns.emplace_back(ParquetColumn{.name = f.key, .kind = ColumnKind::text});
            c.texts.reserve(n);
            for (const ClosedTrade& t : trades_)
                c.texts.push_back(fields::stored_text<F::kind>(fields::value_of(f, t)));
        }
    });
    data::detail::write_parquet_table(path, columns);
}

}  // namespace corvane::engine
