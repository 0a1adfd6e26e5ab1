/*
 * Supplies ids, time text and durations for the journal's records, and turns each record type into
 * JSON by passing it to detail::dict_of, so a change to the keys belongs there and not in these
 * overloads.
 */
#include "corvane_backtester/journal/records.hpp"

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/journal/detail/record_columns.hpp"

namespace corvane::journal {

std::string new_id() { return common::random_hex32(); }

bool is_journal_id(std::string_view id) { return common::is_hex_id(id, 32); }

// Both branches are built as ojson because the conditional needs one common type; a missing time
// becomes JSON null, not an empty string.
ojson instant_json(const OptInstant& t) { return t ? ojson(common::iso_utc(*t)) : ojson(nullptr); }

OptNumber TradeRecord::duration_minutes() const {
    if (!exit_time) return std::nullopt;
    // The cast comes before the division to keep the fraction: 90 seconds is 90,000,000 /
    // 60,000,000 = 1.5 minutes.
    return static_cast<double>(*exit_time - entry_time) / static_cast<double>(common::kMicrosPerMinute);
}

ojson to_dict(const Account& r) { return detail::dict_of(r); }

ojson to_dict(const Playbook& r) { return detail::dict_of(r); }

ojson to_dict(const TradeRecord& r) { return detail::dict_of(r); }

ojson to_dict(const TradePlan& r) { return detail::dict_of(r); }

ojson to_dict(const TradeScreenshot& r) { return detail::dict_of(r); }

ojson to_dict(const MissedTrade& r) { return detail::dict_of(r); }

ojson to_dict(const WeeklyReview& r) { return detail::dict_of(r); }

ojson to_dict(const Goal& r) { return detail::dict_of(r); }

ojson to_dict(const Hypothesis& r) { return detail::dict_of(r); }

ojson to_dict(const PracticeSession& r) { return detail::dict_of(r); }

ojson to_dict(const ImportBatch& r) { return detail::dict_of(r); }

ojson to_dict(const HabitRule& r) { return detail::dict_of(r); }

ojson to_dict(const DailyCheckin& r) { return detail::dict_of(r); }

}  // namespace corvane::journal
