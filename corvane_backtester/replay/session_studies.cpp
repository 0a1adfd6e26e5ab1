/*
 * Keeps a replay session's indicator instances, drawings, trade notes and volume profile settings,
 * and turns them into the JSON that describes them. Indicator changes are checked by a trial
 * computation on the same table of bars that later feeds the series, so both paths share the
 * lookback and input builders. Setters throw SessionError on bad input before they touch the
 * session's state. The session profile is read from bins held in the session, while a range
 * profile is computed afresh from the store and limited to time already replayed.
 */
#include "corvane_backtester/replay/session.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/replay/detail/session_parts.hpp"

namespace corvane::ui::replay {

using namespace corvane::engine;
using common::kMicrosPerDay;
using detail::require_finite;
using detail::session_log;

namespace {

// The message form of a profile: levels as objects, ascending price.
ojson profile_message(const char* mode, const VolumeProfileResult& r) {
    ojson levels = ojson::array();
    for (const auto& [price, volume] : r.levels) levels.push_back(ojson{{"price", price}, {"volume", volume}});
    ojson d = ojson::object();
    d["mode"] = mode;
    d["levels"] = std::move(levels);
    d["poc"] = common::value_or_null(r.poc);
    d["vah"] = common::value_or_null(r.vah);
    d["val"] = common::value_or_null(r.val);
    d["total_volume"] = r.total_volume;
    return d;
}

}  // namespace

// ---- Indicators, drawings, notes, volume profile ----------------------------------------------------

std::size_t ReplaySession::indicator_lookback(const ViewState& view) const {
    // The answer is the largest need among the view's instances, starting from the general minimum
    // and ending at the hard cap. With five-minute bars a day holds 288, so vwap asks for 289 and
    // prev_levels for 4320 before the cap applies.
    std::size_t lookback = INDICATOR_LOOKBACK_BARS;
    // A timeframe that is not intraday gives a length of 0, which also guards the division.
    // bars_per_day is then 0, and the two day-based rules below ask for 1 and 0 bars.
    const UtcMicros len = view.tf.is_intraday() ? view.history->bar_length() : 0;
    const std::size_t bars_per_day = len > 0 ? static_cast<std::size_t>(kMicrosPerDay / len) : 0;
    double largest_period = 0.0;
    for (const auto& s : indicators_) {
        if (s.view_id != view.view_id) continue;
        if (s.key == "vwap") lookback = std::max(lookback, bars_per_day + 1);
        if (s.key == "prev_levels") lookback = std::max(lookback, 15 * bars_per_day);
        for (auto it = s.params.begin(); it != s.params.end(); ++it) {
            // Parameters are matched by name: a numeric one whose key contains "period" counts,
            // whatever the indicator. Only the largest of them matters, since the instances of a
            // view share one table.
            if (it.key().find("period") != std::string::npos && it.value().is_number()) {
                const double v = it.value().get<double>();
                if (std::isfinite(v)) largest_period = std::max(largest_period, v);
            }
        }
    }
    if (largest_period > 0.0) {
        // Three times the period leaves room for smoothing to settle: a period of 200 asks for 600
        // bars. The cap is applied while the value is still a double, because converting a double
        // too large for size_t is undefined behaviour.
        const double three = std::min(3.0 * largest_period, static_cast<double>(INDICATOR_LOOKBACK_HARD_CAP));
        lookback = std::max(lookback, static_cast<std::size_t>(three));
    }
    return std::min(lookback, INDICATOR_LOOKBACK_HARD_CAP);
}

// Builds the table from the newest closed bars, oldest needed first, with the forming bar as an
// extra last row when there is one. The table can therefore hold one row more than the lookback,
// and it is empty only when no closed bar is requested and no bar is forming.
BarTable ReplaySession::indicator_input(const ViewState& view) const {
    BarTable table;
    const std::size_t visible = view.history->size();
    // An empty history gives 0 and skips the window call. Otherwise n lies between 1 and the
    // number of closed bars: a lookback of 500 over 120 bars asks for 120.
    const std::size_t n = visible > 0 ? std::max<std::size_t>(1, std::min(indicator_lookback(view), visible)) : 0;
    const BarWindow closed = n > 0 ? view.history->window(static_cast<std::int64_t>(n)) : BarWindow{};
    if (view.forming_bar) {
        const FormingBar& f = *view.forming_bar;
        // Only the time, the bid prices and the volume are carried over, so an indicator that
        // needs another field of Bar would have to have it set here too.
        Bar forming;
        forming.timestamp_utc = f.timestamp_utc;
        forming.open_bid = f.open_bid;
        forming.high_bid = f.high_bid;
        forming.low_bid = f.low_bid;
        forming.close_bid = f.close_bid;
        forming.volume = f.volume;
        table.assign(closed, &forming);
    } else {
        table.assign(closed);
    }
    return table;
}

// The catalogue's checks (known names, finite numbers, whole counts, [min, max]) and one trial
// computation, so that a broken instance never enters the session; answers the completed map.
ojson ReplaySession::checked_indicator_params(const std::string& key, const ojson& params,
                                              const ViewState& view) const {
    try {
        ojson merged = validate_indicator_params(key, params);
        const BarTable input = indicator_input(view);
        // With no bars yet there is nothing to compute on, so at that point an instance passes on
        // the catalogue's checks alone.
        if (!input.empty()) compute_indicator(key, input, merged);
        return merged;
    } catch (const UnknownIndicatorError&) {
        throw SessionError("indicador desconocido: " + key);
    } catch (const std::exception& e) {
        // Failures of the validation and of the trial computation both end here, so callers see a
        // SessionError that carries the underlying text.
        throw SessionError("no se pudo calcular el indicador '" + key + "' con esos parámetros: " + e.what());
    }
}

// Adds an instance, or replaces the one that already has this instance_id. The view, the key and
// the parameters are all checked before the list is touched, so a refusal leaves it as it was.
// Null params are let through to the catalogue's validation, unlike in an update.
void ReplaySession::add_indicator(std::string instance_id, std::string key, const ojson& params, std::string panel,
                                  std::string view_id) {
    const ViewState* view = find_view(view_id);
    if (!view) throw SessionError("vista desconocida: " + view_id);
    if (!find_indicator(key)) throw SessionError("indicador desconocido: " + key);
    if (!params.is_null() && !params.is_object()) throw SessionError("params debe ser un objeto nombre → número");
    // This call still reads key, so it has to come before the moves into the new state.
    ojson merged = checked_indicator_params(key, params, *view);
    IndicatorInstanceState s{std::move(instance_id), std::move(key), std::move(merged), std::move(panel),
                             std::move(view_id)};
    for (auto& existing : indicators_) {
        if (existing.instance_id == s.instance_id) {
            // Replacing in place keeps the instance's position in the list, and with it the order
            // in which the series are produced. The new state may name another view or another
            // indicator.
            existing = std::move(s);
            return;
        }
    }
    indicators_.push_back(std::move(s));
}

// An unknown id removes nothing and is no error, so a repeated removal does no harm.
void ReplaySession::remove_indicator(std::string_view instance_id) {
    std::erase_if(indicators_, [&](const IndicatorInstanceState& s) { return s.instance_id == instance_id; });
}

void ReplaySession::update_indicator_params(std::string_view instance_id, const ojson& params) {
    auto it = std::find_if(indicators_.begin(), indicators_.end(),
                           [&](const IndicatorInstanceState& s) { return s.instance_id == instance_id; });
    if (it == indicators_.end()) throw SessionError("indicador desconocido: " + std::string(instance_id));
    if (!params.is_object()) throw SessionError("params debe ser un objeto nombre → número");
    // Only the fields sent change; the same trial as an addition keeps a broken map out.
    ojson merged = it->params;
    // The merge can change or add keys but not drop them: stored {period: 20, width: 2.0} with
    // {period: 50} sent is checked as {period: 50, width: 2.0}.
    for (auto p = params.begin(); p != params.end(); ++p) merged[p.key()] = p.value();
    const ViewState* view = find_view(it->view_id);
    if (!view) throw SessionError("vista desconocida: " + it->view_id);
    // The assignment happens only after the check has returned, so a refused update keeps the old
    // parameters.
    it->params = checked_indicator_params(it->key, merged, *view);
}

// Rebuilds the first view under its existing id. The new view is complete before it replaces the
// old one, so an exception from the build leaves the session unchanged. The list of views must not
// be empty.
void ReplaySession::change_timeframe(std::string_view timeframe) {
    auto rebuilt = build_view(views_.front()->view_id, std::string(timeframe), std::nullopt, true);
    views_.front() = std::move(rebuilt);
    // The configured display timeframe follows only the view called "main"; a first view with
    // another id leaves it alone.
    if (views_.front()->view_id == "main") config_.display_timeframe = std::string(timeframe);
    undo_.clear();
}

// Replaces the whole list. Only the outer array is checked here; its entries are stored as given.
void ReplaySession::set_drawings(const ojson& drawings) {
    if (!drawings.is_array()) throw SessionError("drawings debe ser una lista");
    drawings_ = drawings;
}

// Applies a partial update to the note of one position: fields that are not given keep their
// stored value. The one check runs first, so a refused followed_plan changes nothing.
void ReplaySession::set_trade_note(const std::string& position_id, const TradeNoteUpdate& u) {
    if (u.followed_plan) {
        const ojson& fp = *u.followed_plan;
        const bool ok = fp.is_string() && (fp == "" || fp == "yes" || fp == "partial" || fp == "no");
        if (!ok) {
            const std::string shown = fp.is_string() ? "'" + fp.get<std::string>() + "'" : fp.dump();
            throw SessionError("followed_plan inválido: " + shown);
        }
    }
    // A position without a note starts from an empty text and an empty tag list, so both keys are
    // present in what is stored.
    ojson current =
        trade_notes_.contains(position_id) ? trade_notes_[position_id] : ojson{{"note", ""}, {"tags", ojson::array()}};
    // The note is rebuilt instead of edited, which fixes the order of its keys and drops keys
    // other than the four handled here.
    ojson next = ojson::object();
    next["note"] = u.note ? ojson(*u.note) : current.value("note", ojson(""));
    next["tags"] = u.tags ? ojson(*u.tags) : current.value("tags", ojson::array());
    // Three cases: a value not given keeps the stored key, an empty string removes it, and
    // anything else replaces it. Sending followed_plan as "" thus clears an earlier "yes".
    const auto optional_key = [&](const char* key, const std::optional<ojson>& given) {
        if (!given) {
            if (current.contains(key)) next[key] = current[key];
        } else if (!(given->is_string() && given->get<std::string>().empty())) {
            next[key] = *given;
        }
    };
    optional_key("playbook_id", u.playbook_id ? std::optional<ojson>(ojson(*u.playbook_id)) : std::nullopt);
    optional_key("followed_plan", u.followed_plan);
    trade_notes_[position_id] = std::move(next);
}

void ReplaySession::set_volume_profile_config(bool enabled, std::optional<int> bin_ticks,
                                              std::optional<double> value_area_pct) {
    if (bin_ticks && *bin_ticks <= 0) throw SessionError("bin_ticks debe ser positivo");
    require_finite("value_area_pct", value_area_pct);
    // Bins of different widths cannot be mixed, so a new width discards the volume gathered so
    // far. Sending the current width again keeps it.
    if (bin_ticks && *bin_ticks != vp_bin_ticks_) {
        vp_bin_ticks_ = *bin_ticks;
        vp_buckets_.clear();
        vp_day_.reset();
    }
    // The percentage is applied when the statistics are computed, so changing it needs no reset of
    // the bins.
    if (value_area_pct) vp_value_area_pct_ = *value_area_pct;
    // Only the step from off to on clears the bins. Enabling an enabled profile keeps its volume,
    // and disabling leaves the bins in place until the next start.
    if (enabled && !vp_enabled_) {
        vp_buckets_.clear();
        vp_day_.reset();
    }
    vp_enabled_ = enabled;
}

ojson ReplaySession::compute_volume_profile_range(UtcMicros start, UtcMicros end, std::optional<int> bin_ticks,
                                                  std::optional<double> value_area_pct) const {
    // The end may equal the last processed instant but not pass it, otherwise the profile would
    // reveal prices the replay has not reached. A session that has processed nothing refuses every
    // range.
    if (!last_processed_ || end > *last_processed_) {
        throw SessionError("el rango del Volume Profile debe estar completamente en el pasado visible");
    }
    if (start >= end) throw SessionError("el inicio del rango debe ser anterior al final");
    if (bin_ticks && *bin_ticks < 0) throw SessionError("bin_ticks debe ser positivo");
    require_finite("value_area_pct", value_area_pct);
    // Zero counts as not given, for the width as for the percentage below, and falls back to the
    // session's setting. With a tick of 0.00001 and 10 ticks the bins are 0.0001 wide.
    const int ticks = bin_ticks && *bin_ticks != 0 ? *bin_ticks : vp_bin_ticks_;
    const double va = value_area_pct && *value_area_pct != 0.0 ? *value_area_pct : vp_value_area_pct_;
    ojson d = profile_message("range", compute_range_profile(store_, config_.symbol, start, end, config_.mode, specs_,
                                                             tick_size_ * ticks, va));
    d["start"] = common::iso_utc(start);
    d["end"] = common::iso_utc(end);
    return d;
}

// Answers null while the profile is off or has no bins, even if bins from an earlier run are still
// held.
ojson ReplaySession::volume_profile_message() const {
    if (!vp_enabled_ || vp_buckets_.empty()) return nullptr;
    ojson d = profile_message("session", compute_profile_stats(vp_buckets_, vp_value_area_pct_));
    d["day"] = vp_day_ ? ojson(iso_date(*vp_day_)) : ojson(nullptr);
    return d;
}

// Computes the view's instances over one shared table and keys the result by instance_id. An empty
// object means that the view has no instances, has no bars, or that all of its instances failed.
ojson ReplaySession::indicator_series(const ViewState& view, std::optional<std::size_t> points) const {
    ojson out = ojson::object();
    const bool any = std::any_of(indicators_.begin(), indicators_.end(),
                                 [&](const IndicatorInstanceState& s) { return s.view_id == view.view_id; });
    if (!any) return out;
    const BarTable input = indicator_input(view);
    if (input.empty()) return out;
    const std::size_t rows = input.size();
    // The computation still covers every row, and only the output is cut to the newest ones, so a
    // short answer carries the same values as a full one. With 500 rows and points 1, only row 499
    // is sent.
    const std::size_t keep = points ? std::min(*points, rows) : rows;
    for (const auto& s : indicators_) {
        if (s.view_id != view.view_id) continue;
        IndicatorResult series;
        try {
            series = compute_indicator(s.key, input, s.params);
        } catch (const std::exception& e) {
            session_log()->warn("indicador {} ({}) falló al calcular, se omite en este frame: {}", s.instance_id, s.key,
                                e.what());
            // A failing instance is left out of this answer alone; it stays in the session and is
            // tried again on the next call.
            continue;
        }
        ojson pts = ojson::array();
        for (std::size_t r = rows - keep; r < rows; ++r) {
            ojson p = ojson::object();
            p["timestamp_utc"] = common::iso_utc(input.timestamp_utc[r]);
            for (const OutputSeries& out_series : series) {
                // A series shorter than the table and values that are not finite, as in a warm-up
                // stretch, become null, since JSON has no NaN or infinity.
                const bool has = r < out_series.values.size() && std::isfinite(out_series.values[r]);
                p[out_series.name] = has ? ojson(out_series.values[r]) : ojson(nullptr);
            }
            pts.push_back(std::move(p));
        }
        out[s.instance_id] =
            ojson{{"key", s.key}, {"params", s.params}, {"panel", s.panel}, {"points", std::move(pts)}};
    }
    return out;
}

}  // namespace corvane::ui::replay
