// The journal manager's views: dashboard, calendar, trade chart, analytics, insights, the two
// settings files and the trade exports.
#include <algorithm>
#include <cmath>
#include <memory>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/journal/analytics.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"

namespace corvane::ui {

namespace {

// Spanish for "month must have the format YYYY-MM". calendar raises it for a month or a year out
// of range, although it takes the two as numbers.
constexpr const char* kCalendarMonthFormat = "month debe tener el formato AAAA-MM";
// The chart opens two hours before the entry, so the bars that led up to the trade are seen too.
constexpr common::UtcMicros kChartLeadIn = 2 * common::kMicrosPerHour;
// Longest stretch a chart covers, counted back from the exit. A longer trade loses its beginning,
// and the answer then says so in "truncated".
constexpr common::UtcMicros kChartMaxWindow = 60 * common::kMicrosPerDay;
// A target for choosing the bar length. trade_chart divides the window by it and rounds the length
// up to whole minutes.
constexpr common::UtcMicros kChartBarsWanted = 400;
constexpr std::size_t kTopPlaybooks = 3;

// Every refusal of trade_chart has this shape: no candles and a reason. The keys that describe a
// drawn chart (timeframe, digits, truncated) are absent here, so a reader has to look at "reason"
// before using them.
ojson chart_without_candles(const char* reason) { return ojson{{"candles", ojson::array()}, {"reason", reason}}; }

// Order and spelling both matter. The header prints these names as they stand, and append_csv_row
// looks the same names up in the trade's dictionary, so a new column needs a matching key in
// journal::to_dict.
constexpr std::array<const char*, 16> kCsvColumns = {"id",         "symbol",          "direction",
                                                     "entry_time", "exit_time",       "entry_price",
                                                     "exit_price", "volume",          "pnl_account_currency",
                                                     "r_multiple", "execution_score", "close_reason",
                                                     "setup",      "playbook_id",     "followed_plan",
                                                     "notes"};
// Only these columns get the apostrophe guard in csv_cell. The times, prices and amounts are left
// out, so their values reach the file unchanged.
constexpr std::array<std::string_view, 8> kCsvTextColumns = {"id",    "symbol",      "direction",     "close_reason",
                                                             "setup", "playbook_id", "followed_plan", "notes"};

// A spreadsheet runs a cell that starts with one of these as a formula.
bool csv_formula_lead(const std::string& text) {
    // front() on an empty string is undefined, so the empty cell has to be ruled out first.
    if (text.empty()) return false;
    const char c = text.front();
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Quotes a field only when it holds a comma, a quote or a line break, doubling the quotes inside.
// The text 2R, "late" is written as "2R, ""late""", while a plain EURUSD goes out bare.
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

// Turns one JSON value into cell text, still without CSV quoting; append_csv_field adds that
// afterwards. The order counts: the apostrophe has to end up inside the quotes, as the first
// character of the cell. A note reading =A1,B1 becomes '=A1,B1 here and "'=A1,B1" in the file.
std::string csv_cell(std::string_view column, const ojson& value) {
    if (value.is_null()) return {};
    if (value.is_string()) {
        std::string text = value.get<std::string>();
        const bool is_text = std::find(kCsvTextColumns.begin(), kCsvTextColumns.end(), column) != kCsvTextColumns.end();
        if (is_text && csv_formula_lead(text)) text.insert(text.begin(), '\'');
        return text;
    }
    // Booleans take Python's capitalised spelling, not JSON's true and false.
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_float()) return common::py_repr(value.get<double>());
    if (value.is_number_integer()) return common::py_repr(value.get<long long>());
    // What is left is an array or an object. It goes out as JSON text, whose commas and quotes
    // append_csv_field then wraps.
    return value.dump();
}

}  // namespace

// Works in two stages. The account, the settings and the playbooks are read on every call, because
// they shape the cache key. The trades are selected and the figures computed only inside the
// function handed to shared_view.
JsonText JournalManager::dashboard(const std::optional<std::string>& account_id,
                                   const std::optional<std::string>& source, std::optional<common::UtcMicros> date_from,
                                   std::optional<common::UtcMicros> date_to) {
    // One generation number serves the whole answer: shared_view files the result under it and
    // select_trades picks the trades by it, so both speak of the same state of the journal.
    const std::uint64_t generation = trades_generation();
    journal::Account account;
    // An account that was asked for has to exist, or the call throws. With none asked for, the
    // default account is used, and ensure_default_account supplies it.
    if (account_id) {
        auto found = store_.get_account(*account_id);
        if (!found) throw journal::JournalError(journal::kUnknownAccountPrefix + *account_id);
        account = std::move(*found);
    } else {
        account = store_.ensure_default_account();
    }
    // Read before the trades, so unreadable settings fail before any work.
    const journal::InsightConfig insight_config = journal::load_insight_config(journal_root_);
    const std::vector<journal::Playbook> playbooks = store_.list_playbooks();

    journal::TradeFilters filters;
    // The resolved id is used, not the optional argument, so asking for the default account by
    // name and asking for none lead to the same key.
    filters.account_id = account.id;
    filters.source = source;
    filters.date_from = date_from;
    filters.date_to = date_to;
    // Everything the answer is made of besides the trades.
    std::string key = "dashboard|" + trade_filters_key(filters) + "|" + account.currency + "|" +
                      common::dump_tight(insight_config.to_json());
    // Playbook names, statuses and order all show in the answer, and the key carries every
    // playbook in full, so an edited playbook leads to a new key even when no trade has changed.
    for (const auto& p : playbooks) key += "|" + common::dump_tight(journal::to_dict(p));

    // The function captures this call's locals by reference, so it must not be kept or run after
    // dashboard has returned.
    return shared_view(generation, key, [&] {
        const TradeSelection selection = select_trades(generation, filters);
        const std::span<const journal::TradeRecord> trades = selection.trades();
        // Pointers into the selection, not copies. They hold only while selection is alive, which
        // is why it stays in the same scope.
        std::vector<const journal::TradeRecord*> closed;
        closed.reserve(trades.size());
        for (const auto& t : trades) {
            if (journal::has_result(t)) closed.push_back(&t);
        }
        // Looks at the account's trades before the source and date filters. An account with 50
        // trades and none in the chosen week still gives true, which tells "nothing matches" apart
        // from "nothing recorded".
        const auto& every = selection.snapshot_->trades;  // the dashboard's filters never go to the store
        const bool has_trades = std::any_of(every.begin(), every.end(),
                                            [&](const journal::TradeRecord& t) { return t.account_id == account.id; });

        ojson out = ojson::object();
        out["account_id"] = account.id;
        out["account_has_trades"] = has_trades;
        out["currency"] = account.currency;
        out["visuals"] = journal::dashboard_visuals(trades);
        ojson names = ojson::object();
        for (const auto& p : playbooks) names[p.id] = p.name;
        out["playbook_names"] = std::move(names);
        // The score averages are given the closed trades only, while visuals and performance get
        // all the filtered ones.
        out["execution_score"] = common::value_or_null(journal::average_execution_score(closed));
        out["execution_score_breakdown"] = journal::average_execution_score_breakdown(closed);
        // Analytics keep only the closed trades themselves; the count shown is of every filtered one.
        ojson performance = journal::compute_trade_analytics(trades);
        // Overwrites the count that compute_trade_analytics put there. With 12 filtered trades of
        // which 2 are open, the figures rest on 10 trades and the count shown is 12.
        performance["total_trades"] = static_cast<long long>(trades.size());
        out["performance"] = std::move(performance);
        // The first insight of the report alone: the rest of it (every insight's trade ids, the
        // counterfactual) is not shown here, so it is not built.
        ojson focus = nullptr;
        // Below the minimum of closed trades the focus stays null and the insights are not
        // computed at all. It is also null when there are enough trades but no insight comes out.
        if (static_cast<long long>(closed.size()) >= journal::MIN_TOTAL_TRADES_FOR_INSIGHTS) {
            const std::vector<journal::Insight> insights = journal::generate_insights(trades, insight_config);
            if (!insights.empty()) focus = insights.front().to_json();
        }
        out["focus_insight"] = std::move(focus);

        ojson top = ojson::array();
        // Takes the first three in the order list_playbooks gives them; nothing is ranked here.
        // Fewer playbooks simply make a shorter list.
        for (std::size_t i = 0; i < playbooks.size() && i < kTopPlaybooks; ++i) {
            const auto& p = playbooks[i];
            std::vector<const journal::TradeRecord*> filed;
            for (const auto& t : trades) {
                // A trade without a playbook has an empty optional, which equals no id, so it is
                // counted under none of them.
                if (t.playbook_id == p.id) filed.push_back(&t);
            }
            const ojson stats = journal::compute_trade_analytics(filed);
            ojson row = ojson::object();
            row["id"] = p.id;
            row["name"] = p.name;
            row["status"] = p.status;
            // Counts every trade filed under the playbook, open ones too, whereas the two ratios
            // below come from the closed ones.
            row["trades"] = static_cast<long long>(filed.size());
            row["profit_factor"] = stats["profit_factor"];
            row["win_rate"] = stats["win_rate"];
            top.push_back(std::move(row));
        }
        out["top_playbooks"] = std::move(top);
        return out;
    });
}

// Groups one month's finished trades by the UTC day of their entry. A trade opened on the 31st and
// closed on the 1st belongs to the month it was opened in. Days without a finished trade are left
// out of "days".
ojson JournalManager::calendar(int year, int month, const std::optional<std::string>& account_id) {
    if (month < 1 || month > 12 || year < 1 || year > 9999) throw journal::JournalValueError(kCalendarMonthFormat);
    const int next_year = month == 12 ? year + 1 : year;
    const int next_month = month == 12 ? 1 : month + 1;
    journal::TradeFilters filters;
    filters.account_id = account_id;
    filters.date_from = common::from_civil({year, month, 1, 0, 0, 0, 0});
    // date_to is inclusive, so the month ends one microsecond before the next one begins. December
    // has to roll over into January of the following year to find that point.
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
        // Comes before the sums because they dereference the P&L, which a trade without a result
        // need not have.
        if (!journal::has_result(t)) continue;
        const std::string day = common::iso_utc(t.entry_time).substr(0, 10);
        // A linear search is enough, as a month has at most 31 buckets. A new day is appended, so
        // the days stand in the order in which the store first brings a trade for them.
        auto it = std::find_if(days.begin(), days.end(), [&](const DayBucket& b) { return b.day == day; });
        if (it == days.end()) {
            days.push_back(DayBucket{day});
            it = days.end() - 1;
        }
        ++it->trades;
        // Both sums are rounded after each trade: two P&Ls of 1.005 make 2.0.
        it->net_pnl = common::py_round(it->net_pnl + *t.pnl_account_currency, 2);
        if (t.r_multiple) it->net_r = common::py_round(it->net_r + *t.r_multiple, 2);
        // Only a recognised answer counts as answered, so an empty or unknown one lowers neither
        // the compliance nor its base.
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
        // Null, not 0, when no trade of the day was scored, since 0 would read as a very bad day.
        // It also avoids dividing by zero.
        bucket["execution_score"] = b.score_count
                                        ? ojson(common::py_round(b.score_sum / static_cast<double>(b.score_count), 1))
                                        : ojson(nullptr);
        // Share of followed plans among the trades that were answered, not among all trades. With
        // 5 trades, 3 answered and 2 of those "yes", the result is 66.7.
        bucket["compliance"] =
            b.answered
                ? ojson(common::py_round(100.0 * static_cast<double>(b.followed) / static_cast<double>(b.answered), 1))
                : ojson(nullptr);
        days_json[b.day] = std::move(bucket);
    }
    return ojson{{"year", year}, {"month", month}, {"days", std::move(days_json)}};
}

// Picks a window around a closed trade, then a bar length that suits the window, and returns the
// bid candles lying wholly inside it. An unknown id throws. A trade that cannot be drawn is
// answered normally, with a reason in place of candles.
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
    // The window is measured back from the exit, so a very long trade keeps its end and loses its
    // start. A trade held for 70 days is drawn from day 10 on, without its entry.
    const common::UtcMicros start = std::max(wished, end - kChartMaxWindow);
    // Whole microseconds: 60 days make exactly 216-minute bars, never 217.
    const common::UtcMicros per_bar = kChartBarsWanted * common::kMicrosPerMinute;
    // Rounds up, with one minute as the least. A trade of 10 hours has a window of 12 hours, or
    // 720 minutes; 720 / 400 rounds up to 2, giving "M2" and 360 bars. A trade of one hour needs
    // less than a minute per bar and gets "M1".
    const common::UtcMicros minutes = std::max<common::UtcMicros>(1, (end - start + per_bar - 1) / per_bar);
    const common::UtcMicros bar_length = minutes * common::kMicrosPerMinute;
    const std::string timeframe = "M" + std::to_string(minutes);

    data::BarColumns bars;
    try {
        bars = data::shared_store(data_root_)->get_candles(trade->symbol, timeframe, start, end);
    } catch (const common::NotFoundError&) {
        // Missing data is a normal outcome for a chart, so it gives the same reason as a symbol
        // absent from the catalogue. Other errors go on to the caller.
        return chart_without_candles("no_data");
    }
    ojson candles = ojson::array();
    for (std::size_t i = 0; i < bars.timestamp_utc.size(); ++i) {
        const common::UtcMicros open_time = bars.timestamp_utc[i];
        // The first midnight UTC after the bar opens; a bar opening exactly at midnight gets the
        // next one. floor_div keeps this right for times before 1970 too.
        const common::UtcMicros midnight =
            (common::floor_div(open_time, common::kMicrosPerDay) + 1) * common::kMicrosPerDay;
        // A bar closes at midnight at the latest. An M216 bar opening at 21:36 would run to 01:12,
        // but counts as closed at 00:00.
        const common::UtcMicros close_time = std::min(open_time + bar_length, midnight);
        // Drops bars that stick out of the window. One that closes after the exit would show
        // prices from after the trade had ended.
        if (open_time < start || close_time > end) continue;
        const double o = bars.open_bid[i], h = bars.high_bid[i], l = bars.low_bid[i], c = bars.close_bid[i];
        // JSON has no way to write NaN or infinity, so a bar with such a price is skipped whole.
        if (!std::isfinite(o) || !std::isfinite(h) || !std::isfinite(l) || !std::isfinite(c)) continue;
        ojson candle = ojson::object();
        // The time goes out in whole seconds, not in the microseconds used inside.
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
    // True when the 60-day limit moved the start, even if it cut only part of the two-hour lead-in
    // and the entry is still shown.
    out["truncated"] = start > wished;
    out["reason"] = empty ? ojson("no_data") : ojson(nullptr);
    return out;
}

JsonText JournalManager::analytics(const journal::TradeFilters& filters) {
    const std::uint64_t generation = trades_generation();
    return shared_view(generation, "analytics|" + trade_filters_key(filters),
                       [&] { return journal::compute_trade_analytics(select_trades(generation, filters).trades()); });
}

// The settings are part of the key because they can change without any trade changing. A report
// made under the old settings is then not found under the new key.
JsonText JournalManager::generate_insights(const journal::TradeFilters& filters) {
    const std::uint64_t generation = trades_generation();
    const journal::InsightConfig config = journal::load_insight_config(journal_root_);
    const std::string key = "insights|" + trade_filters_key(filters) + "|" + common::dump_tight(config.to_json());
    return shared_view(generation, key, [&] {
        return journal::build_insights_report(select_trades(generation, filters).trades(), config);
    });
}

journal::ExecutionScoreConfig JournalManager::get_execution_score_config() {
    return journal::load_execution_score_config(journal_root_);
}

ojson JournalManager::get_execution_score_config_dict() { return get_execution_score_config().to_json(); }

ojson JournalManager::update_execution_score_config(double discipline, double risk, double entry, double exit,
                                                    double compliance) {
    // Built before anything is saved, so if the constructor refuses the weights the stored file
    // stays as it was.
    const journal::ExecutionScoreConfig config(discipline, risk, entry, exit, compliance);
    journal::save_execution_score_config(journal_root_, config);
    return config.to_json();
}

journal::InsightConfig JournalManager::get_insight_config() { return journal::load_insight_config(journal_root_); }

ojson JournalManager::get_insight_config_dict() { return get_insight_config().to_json(); }

// Nothing has to be cleared after saving: dashboard and generate_insights read the file on each
// call and put its contents in their keys.
ojson JournalManager::update_insight_config(const journal::InsightConfig& config) {
    journal::save_insight_config(journal_root_, config);
    return config.to_json();
}

namespace {

// About this much of an export is produced before it goes to the connection.
constexpr std::size_t kExportPieceBytes = 256 * 1024;

// The trades of the filters, one after another, from one read of every trade.
class ExportCursor {
public:
    ExportCursor(std::shared_ptr<const TradeSnapshot> snapshot, journal::TradeFilters filters)
        : snapshot_(std::move(snapshot)), filters_(std::move(filters)) {}

    // Returns the next matching trade, or nullptr at the end and on every call after it. The
    // pointer leads into the snapshot, so it is good for as long as the cursor lives.
    const journal::TradeRecord* next() {
        const auto& trades = snapshot_->trades;
        while (index_ < trades.size()) {
            const journal::TradeRecord& t = trades[index_++];
            if (matches(t)) return &t;
        }
        return nullptr;
    }

private:
    // An unset filter lets everything through, and both date limits are inclusive. It compares
    // just the five fields that export_filters copies, so a filter added to one has to be added to
    // the other.
    bool matches(const journal::TradeRecord& t) const {
        const auto& f = filters_;
        if (f.account_id && t.account_id != *f.account_id) return false;
        if (f.symbol && t.symbol != *f.symbol) return false;
        if (f.playbook_id && t.playbook_id != f.playbook_id) return false;
        if (f.date_from && t.entry_time < *f.date_from) return false;
        if (f.date_to && t.entry_time > *f.date_to) return false;
        return true;
    }

    // Shared ownership keeps the trades alive while the export is still being sent, long after the
    // call that started it has returned.
    std::shared_ptr<const TradeSnapshot> snapshot_;
    journal::TradeFilters filters_;
    std::size_t index_ = 0;
};

void append_csv_row(std::string& out, const journal::TradeRecord& trade) {
    const ojson j = journal::to_dict(trade);
    for (std::size_t c = 0; c < kCsvColumns.size(); ++c) {
        if (c) out += ',';
        // j is const, so a missing key cannot be added on lookup. Each name in kCsvColumns must
        // therefore be in the dictionary.
        append_csv_field(out, csv_cell(kCsvColumns[c], j[kCsvColumns[c]]));
    }
    out += "\r\n";
}

// Only the account, symbol, playbook and dates filter an export.
journal::TradeFilters export_filters(const journal::TradeFilters& filters) {
    journal::TradeFilters f;
    f.account_id = filters.account_id;
    f.symbol = filters.symbol;
    f.playbook_id = filters.playbook_id;
    f.date_from = filters.date_from;
    f.date_to = filters.date_to;
    return f;
}

}  // namespace

// The snapshot is taken here, not when the first piece is asked for, so trades changed during a
// download do not show up in it. The function returned adds one piece per call and gives false
// once the trades have run out. That last call may still have added text, so its output has to be
// sent too.
ExportPieces JournalManager::export_trades_csv(const journal::TradeFilters& filters) {
    auto cursor = std::make_shared<ExportCursor>(trade_snapshot(trades_generation()), export_filters(filters));
    // Held by pointer so that copies of the returned function share one position and one header; a
    // copied flag would print the header again.
    auto header_sent = std::make_shared<bool>(false);
    return [cursor, header_sent](std::string& out) {
        if (!*header_sent) {
            *header_sent = true;
            for (std::size_t c = 0; c < kCsvColumns.size(); ++c) {
                if (c) out += ',';
                out += kCsvColumns[c];
            }
            out += "\r\n";
        }
        // The size is checked before each row, so a piece may pass the limit by one row. It counts
        // what out already holds, so the caller has to empty out between calls, or a full buffer
        // comes back with nothing added.
        while (out.size() < kExportPieceBytes) {
            const journal::TradeRecord* trade = cursor->next();
            if (trade == nullptr) return false;
            append_csv_row(out, *trade);
        }
        return true;
    };
}

// Streams one JSON array without ever holding all of it. Each trade brings its own opening bracket
// or comma, and the closing bracket comes with the call that returns false.
ExportPieces JournalManager::export_trades_json(const journal::TradeFilters& filters) {
    auto cursor = std::make_shared<ExportCursor>(trade_snapshot(trades_generation()), export_filters(filters));
    auto written = std::make_shared<std::size_t>(0);
    return [cursor, written](std::string& out) {
        while (out.size() < kExportPieceBytes) {
            const journal::TradeRecord* trade = cursor->next();
            if (trade == nullptr) {
                // With no trade the opening bracket was never written, so both are added here and
                // the result is still a valid empty array.
                out += *written ? "]" : "[]";
                return false;
            }
            out += *written ? ',' : '[';
            out += common::dump_tight(journal::to_dict(*trade));
            ++*written;
        }
        return true;
    };
}

}  // namespace corvane::ui
