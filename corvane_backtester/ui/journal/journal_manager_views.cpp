// The journal manager's views: dashboard, calendar, trade chart, analytics, insights, the two
// settings files and the trade exports.
#include <algorithm>
#include <cmath>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/journal/analytics.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"

namespace corvane::ui {

namespace {

constexpr const char* kCalendarMonthFormat = "month debe tener el formato AAAA-MM";
constexpr common::UtcMicros kChartLeadIn = 2 * common::kMicrosPerHour;
constexpr common::UtcMicros kChartMaxWindow = 60 * common::kMicrosPerDay;
constexpr common::UtcMicros kChartBarsWanted = 400;
constexpr std::size_t kTopPlaybooks = 3;

ojson chart_without_candles(const char* reason) { return ojson{{"candles", ojson::array()}, {"reason", reason}}; }

constexpr std::array<const char*, 16> kCsvColumns = {"id",         "symbol",          "direction",
                                                     "entry_time", "exit_time",       "entry_price",
                                                     "exit_price", "volume",          "pnl_account_currency",
                                                     "r_multiple", "execution_score", "close_reason",
                                                     "setup",      "playbook_id",     "followed_plan",
                                                     "notes"};
constexpr std::array<std::string_view, 8> kCsvTextColumns = {"id",    "symbol",      "direction",     "close_reason",
                                                             "setup", "playbook_id", "followed_plan", "notes"};

// A spreadsheet runs a cell that starts with one of these as a formula.
bool csv_formula_lead(const std::string& text) {
    if (text.empty()) return false;
    const char c = text.front();
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

void append_csv_field(std::string& out, const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string csv_cell(std::string_view column, const ojson& value) {
    if (value.is_null()) return {};
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        const bool is_text = std::find(kCsvTextColumns.begin(), kCsvTextColumns.end(), column) != kCsvTextColumns.end();
        if (is_text && csv_formula_lead(text)) text.insert(text.begin(), '\'');
        return text;
    }
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_float()) return common::py_repr(value.get<double>());
    if (value.is_number_integer()) return common::py_repr(value.get<long long>());
    return value.dump();
}

}  // namespace

ojson JournalManager::dashboard(const std::optional<std::string>& account_id, const std::optional<std::string>& source,
                                std::optional<common::UtcMicros> date_from, std::optional<common::UtcMicros> date_to) {
    journal::Account account;
    if (account_id) {
        auto found = store_.get_account(*account_id);
        if (!found) throw journal::JournalError(journal::kUnknownAccountPrefix + *account_id);
        account = std::move(*found);
    } else {
        account = store_.ensure_default_account();
    }
    // Read before the trades, so unreadable settings fail before any work.
    const journal::InsightConfig insight_config = journal::load_insight_config(journal_root_);

    journal::TradeFilters filters;
    filters.account_id = account.id;
    filters.source = source;
    filters.date_from = date_from;
    filters.date_to = date_to;
    const std::vector<journal::TradeRecord> trades = store_.list_trades(filters);
    std::vector<const journal::TradeRecord*> closed;
    closed.reserve(trades.size());
    for (const auto& t : trades) {
        if (journal::has_result(t)) closed.push_back(&t);
    }
    const std::vector<journal::Playbook> playbooks = store_.list_playbooks();

    journal::TradeFilters any;
    any.account_id = account.id;
    any.limit = 1;
    const bool has_trades = !store_.list_trades(any).empty();

    ojson out = ojson::object();
    out["account_id"] = account.id;
    out["account_has_trades"] = has_trades;
    out["currency"] = account.currency;
    out["visuals"] = journal::dashboard_visuals(trades);
    ojson names = ojson::object();
    for (const auto& p : playbooks) names[p.id] = p.name;
    out["playbook_names"] = std::move(names);
    out["execution_score"] = common::value_or_null(journal::average_execution_score(closed));
    out["execution_score_breakdown"] = journal::average_execution_score_breakdown(closed);
    // Analytics keep only the closed trades themselves; the count shown is of every filtered one.
    ojson performance = journal::compute_trade_analytics(trades);
    performance["total_trades"] = static_cast<long long>(trades.size());
    out["performance"] = std::move(performance);
    // The first insight of the report alone: the rest of it (every insight's trade ids, the
    // counterfactual) is not shown here, so it is not built.
    ojson focus = nullptr;
    if (static_cast<long long>(closed.size()) >= journal::MIN_TOTAL_TRADES_FOR_INSIGHTS) {
        const std::vector<journal::Insight> insights = journal::generate_insights(trades, insight_config);
        if (!insights.empty()) focus = insights.front().to_json();
    }
    out["focus_insight"] = std::move(focus);

    ojson top = ojson::array();
    for (std::size_t i = 0; i < playbooks.size() && i < kTopPlaybooks; ++i) {
        const auto& p = playbooks[i];
        std::vector<const journal::TradeRecord*> filed;
        for (const auto& t : trades) {
            if (t.playbook_id == p.id) filed.push_back(&t);
        }
        const ojson stats = journal::compute_trade_analytics(filed);
        ojson row = ojson::object();
        row["id"] = p.id;
        row["name"] = p.name;
        row["status"] = p.status;
        row["trades"] = static_cast<long long>(filed.size());
        row["profit_factor"] = stats["profit_factor"];
        row["win_rate"] = stats["win_rate"];
        top.push_back(std::move(row));
    }
    out["top_playbooks"] = std::move(top);
    return out;
}

ojson JournalManager::calendar(int year, int month, const std::optional<std::string>& account_id) {
    if (month < 1 || month > 12 || year < 1 || year > 9999) throw journal::JournalValueError(kCalendarMonthFormat);
    const int next_year = month == 12 ? year + 1 : year;
    const int next_month = month == 12 ? 1 : month + 1;
    journal::TradeFilters filters;
    filters.account_id = account_id;
    filters.date_from = common::from_civil({year, month, 1, 0, 0, 0, 0});
    filters.date_to = common::from_civil({next_year, next_month, 1, 0, 0, 0, 0}) - 1;

    struct DayBucket {
        std::string day;
        long long trades = 0;
        double net_pnl = 0.0;
        double net_r = 0.0;
        long long answered = 0;
        long long followed = 0;
        double score_sum = 0.0;
        long long score_count = 0;
    };
    std::vector<DayBucket> days;
    for (const auto& t : store_.list_trades(filters)) {
        if (!journal::has_result(t)) continue;
        const std::string day = common::iso_utc(t.entry_time).substr(0, 10);
        auto it = std::find_if(days.begin(), days.end(), [&](const DayBucket& b) { return b.day == day; });
        if (it == days.end()) {
            days.push_back(DayBucket{day});
            it = days.end() - 1;
        }
        ++it->trades;
        // Both sums are rounded after each trade: two P&Ls of 1.005 make 2.0.
        it->net_pnl = common::py_round(it->net_pnl + *t.pnl_account_currency, 2);
        if (t.r_multiple) it->net_r = common::py_round(it->net_r + *t.r_multiple, 2);
        if (t.followed_plan && journal::is_one_of(*t.followed_plan, journal::FOLLOWED_PLAN_VALUES)) {
            ++it->answered;
            if (*t.followed_plan == "yes") ++it->followed;
        }
        if (t.execution_score) {
            it->score_sum += *t.execution_score;
            ++it->score_count;
        }
    }
    ojson days_json = ojson::object();
    for (const DayBucket& b : days) {
        ojson bucket = ojson::object();
        bucket["trades"] = b.trades;
        bucket["net_pnl"] = b.net_pnl;
        bucket["net_r"] = b.net_r;
        bucket["answered"] = b.answered;
        bucket["followed"] = b.followed;
        bucket["execution_score"] = b.score_count
                                        ? ojson(common::py_round(b.score_sum / static_cast<double>(b.score_count), 1))
                                        : ojson(nullptr);
        bucket["compliance"] =
            b.answered
                ? ojson(common::py_round(100.0 * static_cast<double>(b.followed) / static_cast<double>(b.answered), 1))
                : ojson(nullptr);
        days_json[b.day] = std::move(bucket);
    }
    return ojson{{"year", year}, {"month", month}, {"days", std::move(days_json)}};
}

ojson JournalManager::trade_chart(const std::string& trade_id) {
    const auto trade = store_.get_trade(trade_id);
    if (!trade) throw journal::TradeNotFoundError(trade_id);
    if (!trade->is_closed()) return chart_without_candles("open_trade");
    const auto catalog = config::load_symbols();
    const config::SymbolSpec* spec = catalog->find(trade->symbol);
    if (!spec) return chart_without_candles("no_data");

    const common::UtcMicros end = *trade->exit_time;
    // An exit recorded before its entry has no trade to draw, even where the lead-in before the
    // entry would still hold bars.
    if (end < trade->entry_time) return chart_without_candles("no_data");
    const common::UtcMicros wished = trade->entry_time - kChartLeadIn;
    const common::UtcMicros start = std::max(wished, end - kChartMaxWindow);
    // Whole microseconds: 60 days make exactly 216-minute bars, never 217.
    const common::UtcMicros per_bar = kChartBarsWanted * common::kMicrosPerMinute;
    const common::UtcMicros minutes = std::max<common::UtcMicros>(1, (end - start + per_bar - 1) / per_bar);
    const common::UtcMicros bar_length = minutes * common::kMicrosPerMinute;
    const std::string timeframe = "M" + std::to_string(minutes);

    data::BarColumns bars;
    try {
        bars = data::shared_store(data_root_)->get_candles(trade->symbol, timeframe, start, end);
    } catch (const common::NotFoundError&) {
        return chart_without_candles("no_data");
    }
    ojson candles = ojson::array();
    for (std::size_t i = 0; i < bars.timestamp_utc.size(); ++i) {
        const common::UtcMicros open_time = bars.timestamp_utc[i];
        const common::UtcMicros midnight =
            (common::floor_div(open_time, common::kMicrosPerDay) + 1) * common::kMicrosPerDay;
        const common::UtcMicros close_time = std::min(open_time + bar_length, midnight);
        if (open_time < start || close_time > end) continue;
        const double o = bars.open_bid[i], h = bars.high_bid[i], l = bars.low_bid[i], c = bars.close_bid[i];
        if (!std::isfinite(o) || !std::isfinite(h) || !std::isfinite(l) || !std::isfinite(c)) continue;
        ojson candle = ojson::object();
        candle["time"] = static_cast<long long>(common::floor_div(open_time, common::kMicrosPerSecond));
        candle["open"] = o;
        candle["high"] = h;
        candle["low"] = l;
        candle["close"] = c;
        candles.push_back(std::move(candle));
    }
    const bool empty = candles.empty();
    ojson out = ojson::object();
    out["candles"] = std::move(candles);
    out["timeframe"] = timeframe;
    out["digits"] = spec->digits();
    out["truncated"] = start > wished;
    out["reason"] = empty ? ojson("no_data") : ojson(nullptr);
    return out;
}

ojson JournalManager::analytics(const journal::TradeFilters& filters) {
    return journal::compute_trade_analytics(store_.list_trades(filters));
}

ojson JournalManager::generate_insights(const journal::TradeFilters& filters) {
    const journal::InsightConfig config = journal::load_insight_config(journal_root_);
    return journal::build_insights_report(store_.list_trades(filters), config);
}

journal::ExecutionScoreConfig JournalManager::get_execution_score_config() {
    return journal::load_execution_score_config(journal_root_);
}

ojson JournalManager::get_execution_score_config_dict() { return get_execution_score_config().to_json(); }

ojson JournalManager::update_execution_score_config(double discipline, double risk, double entry, double exit,
                                                    double compliance) {
    const journal::ExecutionScoreConfig config(discipline, risk, entry, exit, compliance);
    journal::save_execution_score_config(journal_root_, config);
    return config.to_json();
}

journal::InsightConfig JournalManager::get_insight_config() { return journal::load_insight_config(journal_root_); }

ojson JournalManager::get_insight_config_dict() { return get_insight_config().to_json(); }

ojson JournalManager::update_insight_config(const journal::InsightConfig& config) {
    journal::save_insight_config(journal_root_, config);
    return config.to_json();
}

std::string JournalManager::export_trades_csv(const journal::TradeFilters& filters) {
    std::string out;
    for (std::size_t c = 0; c < kCsvColumns.size(); ++c) {
        if (c) out += ',';
        out += kCsvColumns[c];
    }
    out += "\r\n";
    for (const auto& trade : store_.list_trades(filters)) {
        const ojson j = journal::to_dict(trade);
        for (std::size_t c = 0; c < kCsvColumns.size(); ++c) {
            if (c) out += ',';
            append_csv_field(out, csv_cell(kCsvColumns[c], j[kCsvColumns[c]]));
        }
        out += "\r\n";
    }
    return out;
}

ojson JournalManager::export_trades_json(const journal::TradeFilters& filters) { return list_trades(filters); }

}  // namespace corvane::ui
