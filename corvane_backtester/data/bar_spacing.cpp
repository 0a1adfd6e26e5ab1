/*
 * Decides from time stamps alone whether a file holds one-minute bars, and words the Spanish
 * refusal when it does not. Each row updates a histogram of forward steps and two Runs, one for
 * the current UTC day and one for the whole file; close_day judges a day once a row of another day
 * arrives. refusal then looks in turn for a typical step above a minute, rows off the whole
 * minute, coarse days and a coarse file, and the first hit gives the message.
 */
#include "corvane_backtester/data/bar_spacing.hpp"

#include <numeric>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::data {

namespace {

constexpr const char* kRefused = "No se importó nada: el archivo tiene ";
constexpr const char* kOnlyM1 = "; solo se importan ticks o barras M1.";
// Chance that sparse one-minute bars give a day's run starts a common grid: about grid^-steps.
constexpr std::int64_t kEvidence = 1'000'000;

std::int64_t distance(std::int64_t a, std::int64_t b) { return a > b ? a - b : b - a; }

std::string spacing_text(std::int64_t step) {
    if (step % common::kMicrosPerMinute == 0) return std::to_string(step / common::kMicrosPerMinute) + " minutos";
    if (step % common::kMicrosPerSecond == 0) return std::to_string(step / common::kMicrosPerSecond) + " segundos";
    return common::py_repr(static_cast<double>(step) / common::kMicrosPerSecond) + " segundos";
}

std::string day_text(std::int64_t day) { return common::iso_utc(day * common::kMicrosPerDay).substr(0, 10); }

}  // namespace

void M1SpacingCheck::Runs::add(std::int64_t minute) {
    if (bars > 0) {
        const std::int64_t step = distance(minute, last);
        if (step == 0) return;  // a repeated stamp: one bar
        if (step == 1) {
            ++minute_steps;
        } else {
            // grid starts at 0 and gcd(0, x) is x, so the first step sets it; steps of 10 and then
            // 15 minutes leave 5.
            grid = std::gcd(grid, distance(minute, last_start));
            ++start_steps;
            last_start = minute;
        }
    } else {
        last_start = minute;
    }
    last = minute;
    ++bars;
}

// bars - minute_steps is the number of runs. A grid g passes once g^start_steps reaches kEvidence:
// 5-minute bars need nine steps (5^9 = 1,953,125), hourly ones four (60^4 = 12,960,000). Stopping
// the loop there also keeps the product from overflowing.
std::optional<std::int64_t> M1SpacingCheck::Runs::coarse_grid() const {
    // Runs of more than two bars on average are one-minute data, whatever their starts.
    if (grid < 2 || minute_steps > bars - minute_steps) return std::nullopt;
    std::int64_t chance = 1;
    for (std::int64_t k = 0; k < start_steps && chance < kEvidence; ++k) chance *= grid;
    if (chance < kEvidence) return std::nullopt;
    return grid;
}

void M1SpacingCheck::add(UtcMicros t) {
    ++rows_;
    // The counter rises only for rows off the minute, so its old value 0 marks the first of them.
    if (common::floor_mod(t + offset_, common::kMicrosPerMinute) != 0 && off_minute_++ == 0) first_off_minute_ = t;
    const std::int64_t day = common::floor_div(t, common::kMicrosPerDay);
    // Only forward steps: a row out of order would make up a step that the sorted bars lack.
    if (has_prev_ && t > prev_) {
        const bool same_day = day == common::floor_div(prev_, common::kMicrosPerDay);
        ++(same_day ? within_day_ : across_days_)[t - prev_];
    }
    // Must run before day_index_ moves on, because close_day records it as the day being closed.
    if (has_prev_ && day != day_index_) close_day();
    day_index_ = day;
    prev_ = t;
    has_prev_ = true;
    const std::int64_t minute = common::floor_div(t, common::kMicrosPerMinute);
    day_.add(minute);
    file_.add(minute);
}

void M1SpacingCheck::close_day() {
    if (day_.bars == 0) return;
    ++days_;
    if (const auto grid = day_.coarse_grid()) {
        // The first coarse day fixes the grid to report; coarse days on another grid do not add to
        // coarse_days_.
        if (!first_coarse_day_) {
            first_coarse_day_ = day_index_;
            coarse_grid_ = *grid;
        }
        if (*grid == coarse_grid_) ++coarse_days_;
    }
    day_ = Runs{};
}

// A step seen only once says nothing; ties go to the shorter step.
std::optional<UtcMicros> M1SpacingCheck::typical_step() const {
    const auto& steps = within_day_.empty() ? across_days_ : within_day_;
    std::optional<std::int64_t> best;
    std::int64_t best_count = 1;
    for (const auto& [step, count] : steps) {
        if (count > best_count) {
            best = step;
            best_count = count;
        }
    }
    return best;
}

std::optional<std::string> M1SpacingCheck::refusal() const {
    if (const auto step = typical_step(); step && *step > common::kMicrosPerMinute) {
        return kRefused + ("barras de " + spacing_text(*step)) + kOnlyM1;
    }
    if (off_minute_ > 0) {
        return kRefused + ("marcas de tiempo con segundos (" + std::to_string(off_minute_) + " de " +
                           std::to_string(rows_) + " filas; la primera, " + common::message_utc(first_off_minute_) +
                           "): parecen ticks escritos como barras; solo se importan ticks (con columnas Bid y Ask) "
                           "o barras M1.");
    }
    // The last day is still open, since only a row of another day closes it. Closing it on a copy
    // keeps this method const and lets more rows be added afterwards.
    M1SpacingCheck done = *this;
    done.close_day();
    if (done.first_coarse_day_) {
        std::string found = "barras de " + std::to_string(done.coarse_grid_) + " minutos";
        if (done.coarse_days_ < done.days_) {
            found += " en " + std::to_string(done.coarse_days_) + " de " + std::to_string(done.days_) +
                     " días (el primero, " + day_text(*done.first_coarse_day_) + ")";
        }
        return kRefused + found + kOnlyM1;
    }
    // Days too short to prove a grid alone can do so together: ten steps on a 2-minute grid give
    // 1,024, twenty give 1,048,576.
    if (const auto grid = file_.coarse_grid()) {
        return kRefused + ("barras de " + std::to_string(*grid) + " minutos") + kOnlyM1;
    }
    return std::nullopt;
}

std::optional<std::string> m1_spacing_refusal(const std::vector<UtcMicros>& stamps, std::int64_t tz_offset_micros) {
    M1SpacingCheck check(tz_offset_micros);
    for (const UtcMicros t : stamps) check.add(t);
    return check.refusal();
}

}  // namespace corvane::data
