#pragma once

// The habit tracker: rules judged per local day against the day's trades (or ticked in the day's
// check-in), check-in and discipline streaks, habit-versus-results insights and the summary.
// The local day is the UTC instant plus an offset in minutes sent by the front end.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

class HabitValidationError : public JournalValueError {
public:
    using JournalValueError::JournalValueError;
};

inline constexpr const char* kUnknownRuleKindPrefix = "tipo de regla desconocido: ";
inline constexpr const char* kRuleNeedsPositiveValue = "esta regla necesita un número mayor que cero";
inline constexpr const char* kBadCheckinDay = "el día debe tener el formato AAAA-MM-DD";
inline constexpr const char* kBadMood = "el ánimo va de 1 a 5";
inline constexpr const char* kBadSleepHours = "las horas de sueño van de 0 a 24";
inline constexpr const char* kBadTzOffset = "tz_offset_minutes debe estar entre -840 y 840";

// The offsets of real time zones; beyond them a local day makes no sense.
inline constexpr int kMinTzOffsetMinutes = -840;
inline constexpr int kMaxTzOffsetMinutes = 840;

// A local calendar day as days since 1970-01-01.
using LocalDay = std::int64_t;

// "YYYY-MM-DD" of a real date, else nullopt.
std::optional<LocalDay> parse_local_day(std::string_view text);
std::string local_day_text(LocalDay day);
// Monday = 0 ... Sunday = 6.
int local_weekday(LocalDay day);

// Refuses an offset outside -840..840 minutes (HabitValidationError).
void check_tz_offset(long long tz_offset_minutes);

void validate_rule(const std::string& kind, const std::optional<double>& value);
void validate_checkin(const DailyCheckin& checkin);
// A new active rule with a fresh id, the trimmed name and both times now; a manual rule keeps no
// value.
HabitRule make_habit_rule(const std::string& name, const std::string& kind, const std::optional<double>& value);

LocalDay local_day_of(common::UtcMicros moment, int tz_offset_minutes);
// "YYYY-MM-DD" of the moment in local time.
std::string local_day(common::UtcMicros moment, int tz_offset_minutes);

// Local day -> that day's trades in entry order (pointers into `trades`).
using TradesByDay = std::map<LocalDay, std::vector<const TradeRecord*>>;
TradesByDay trades_by_day(std::span<const TradeRecord> trades, int tz_offset_minutes);

// Net result below 0, or without one an R below 0.
bool is_habit_loss(const TradeRecord& t);

enum class RuleStatus { kept, broken, no_data };
std::string_view rule_status_text(RuleStatus status);

RuleStatus evaluate_rule(const HabitRule& rule, std::span<const TradeRecord* const> day_trades,
                         const DailyCheckin* checkin);

// {day, checkin_done, trades, rules: [{id, name, kind, status}], all_kept}. Only active rules
// created on or before the day (as a local day) are judged.
ojson day_summary(LocalDay day, std::span<const TradeRecord* const> day_trades, std::span<const HabitRule> rules,
                  const DailyCheckin* checkin, int tz_offset_minutes);

struct Streak {
    long long current = 0;
    long long best = 0;
};
ojson to_dict(const Streak& s);

// Weekdays only; today may still be without a check-in.
Streak checkin_streak(std::span<const LocalDay> checkin_days, LocalDay today);
// Over day summaries (their `all_kept`), in any order.
Streak discipline_streak(std::span<const ojson> summaries);

using CheckinsByDay = std::map<std::string, DailyCheckin>;

// Sleep, mood, day plan and news against execution score and R, over days with a check-in and
// trades.
ojson habit_insights(const CheckinsByDay& checkins, const TradesByDay& by_day);

// {today, today_checkin, days, streaks, insights, rules}.
ojson build_summary(std::span<const HabitRule> rules, const CheckinsByDay& checkins,
                    std::span<const TradeRecord> trades, LocalDay today, long long days = 30,
                    long long tz_offset_minutes = 0);

}  // namespace corvane::journal
