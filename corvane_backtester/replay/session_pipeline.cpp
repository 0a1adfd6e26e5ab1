/*
 * Reads price events one by one and drives the whole session with them: bar histories, broker,
 * equity curve, alerts, prop rules, volume profile and forming bars. Manual steps, seeking and
 * timed playback share next_event and process_event and differ in when they stop. The last
 * timestamp plus the number of events processed at it mark the exact position, so the stream can
 * be closed and reopened without repeating or losing events. Undo snapshots store that position
 * with the trading and alert state. A pause is a status change that the playback frame notices
 * after the current event.
 */
#include "corvane_backtester/replay/session.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "corvane_backtester/replay/detail/session_parts.hpp"

namespace corvane::ui::replay {

using namespace corvane::engine;
using common::kMicrosPerMinute;
using common::kMicrosPerSecond;
using detail::session_log;

namespace {

// Every second point of the older half goes: the recent stretch keeps its point per bar, the
// first point stays, and repeated thinning leaves the oldest stretches the sparsest.
void thin_oldest_equity_points(std::vector<EquityPoint>& curve) {
    if (curve.size() <= EQUITY_CURVE_MAX_POINTS) return;
    // With 10 points over the cap, older is 5: points 0, 2 and 4 move to slots 0 to 2, slots 3 and
    // 4 are erased, and 8 remain. Time order is preserved, which the binary search in restore
    // depends on.
    const std::size_t older = curve.size() / 2;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < older; i += 2) curve[kept++] = curve[i];
    curve.erase(curve.begin() + static_cast<std::ptrdiff_t>(kept), curve.begin() + static_cast<std::ptrdiff_t>(older));
}

// Bid-crossing rule of both alert checks.
bool crosses(double previous, double level, double price) {
    // Arriving exactly on the level counts, leaving it does not, so one touch fires once. For
    // level 1.20, a move from 1.10 to 1.20 crosses and the next one from 1.20 to 1.25 does not.
    return (previous < level && level <= price) || (previous > level && level >= price);
}

// The level (or levels) a drawing alert stands for at t; answers how many were written.
int drawing_levels(const DrawingAlert& a, UtcMicros t, double out[2]) {
    // A rectangle ignores t: its two prices act as horizontal levels at any time, whatever its
    // anchors' times or the extend flag say.
    if (a.kind == "rect") {
        out[0] = a.p1.price;
        out[1] = a.p2.price;
        return 2;
    }
    const UtcMicros t1 = *a.p1.t, t2 = *a.p2.t;
    // A vertical line has no single price, and the division by span below would be by zero.
    if (t1 == t2) return 0;
    // Without extend the line exists just between its anchors, ends included, whichever was drawn
    // first.
    if (!a.extend && (t < std::min(t1, t2) || t > std::max(t1, t2))) return 0;
    // Anchors of 1.1000 at 0 s and 1.1100 at 100 s give 1.1050 at 50 s, and 1.1150 at 150 s if
    // extended. If the second anchor is the earlier one, x and span both change sign and the
    // result still holds.
    const double x = static_cast<double>(t - t1) / kMicrosPerSecond;
    const double span = static_cast<double>(t2 - t1) / kMicrosPerSecond;
    out[0] = a.p1.price + (a.p2.price - a.p1.price) * x / span;
    return 1;
}

}  // namespace

// ---- Event source and the per-event pipeline ----------------------------------------------------

void ReplaySession::open_stream() {
    UtcMicros from = config_.start;
    skip_at_last_ = 0;
    if (last_processed_) {
        // From the opening minute of the M1 bar that holds the last event, so that the rest of
        // that bar's sub-events are not lost; exactly the events already processed at the last
        // instant are skipped again.
        from = *last_processed_;
        if (config_.mode == PriceMode::m1) from = common::floor_div(from, kMicrosPerMinute) * kMicrosPerMinute;
        // If three events were processed at that instant, next_event drops the first three
        // carrying its timestamp and delivers the fourth.
        skip_at_last_ = events_at_last_;
    }
    stream_.emplace(store_, config_.symbol, from, config_.end, config_.mode, specs_);
}

void ReplaySession::close_stream() {
    stream_.reset();
    // A peeked event belongs to the old reading position, so it must go together with the stream.
    peeked_.reset();
    skip_at_last_ = 0;
}

bool ReplaySession::next_event(PriceEvent& out) {
    if (peeked_) {
        out = *peeked_;
        peeked_.reset();
        return true;
    }
    if (!stream_) open_stream();
    while (stream_->next(out)) {
        if (last_processed_) {
            // In m1 mode a reopened stream starts at the top of the minute, so earlier sub-events
            // of that bar come round again and are dropped here.
            if (out.timestamp_utc < *last_processed_) continue;
            // Skipping by count relies on the stream yielding events with equal timestamps in the
            // same order on each reading.
            if (out.timestamp_utc == *last_processed_ && skip_at_last_ > 0) {
                --skip_at_last_;
                continue;
            }
        }
        skip_at_last_ = 0;
        return true;
    }
    return false;
}

void ReplaySession::process_event(const PriceEvent& event, Step& step) {
    const UtcMicros t = event.timestamp_utc;
    // Taken before the histories advance; the difference afterwards is the number of primary bars
    // this event closed.
    const std::size_t primary_before = primary_visible();
    for (std::size_t i = 0; i < views_.size(); ++i) {
        HistoryView& h = *views_[i]->history;
        const std::size_t before = h.size();
        h.advance_to(t);
        // Growth of the history marks a closed bar for views of another symbol. Views of the
        // session's own symbol are marked at the end, when their forming bar changes bucket.
        if (views_[i]->other_symbol && h.size() > before) step.closed[i] = 1;
    }
    broker_->on_price_event(event, step.fills);
    // As a backtest samples it: once per bar closed, after the event that closed it.
    for (std::size_t k = primary_before; k < primary_visible(); ++k) {
        // If the visible count goes from 40 to 42 in one event, two points are added, both stamped
        // t.
        account_->sample_equity_curve(t, broker_->positions_view(), *broker_);
        thin_oldest_equity_points(account_->equity_curve);
    }
    // This count must match what was really consumed, since a reopened stream skips exactly that
    // many events at this timestamp.
    if (last_processed_ && *last_processed_ == t) {
        ++events_at_last_;
    } else {
        last_processed_ = t;
        events_at_last_ = 1;
    }
    check_price_alerts(event.bid);
    check_drawing_alerts(event.bid, t);
    // Runs after the broker has seen the event, so the equity tested includes its fills and
    // prices.
    check_prop_rules(t);
    accumulate_volume_profile(event);

    for (std::size_t i = 0; i < views_.size(); ++i) {
        ViewState& v = *views_[i];
        if (v.other_symbol) continue;
        const UtcMicros bucket = data::bar_label(t, v.tf, config_.daily_close_hour_utc);
        // A bar closes when the first event of the next bucket arrives, and that same event opens
        // the new bar with its bid as all four prices. The first bar of a view has no predecessor,
        // so nothing is marked closed.
        if (!v.forming_bar || v.forming_bar->timestamp_utc != bucket) {
            if (v.forming_bar) step.closed[i] = 1;
            v.forming_bar = FormingBar{bucket, event.bid, event.bid, event.bid, event.bid, event.volume};
        } else {
            v.forming_bar->update(event.bid, event.volume);
        }
    }
}

void ReplaySession::check_price_alerts(double bid) {
    const std::optional<double> previous = prev_bid_price_alerts_;
    // Stored before the early return, so an alert added later is compared with the latest bid and
    // not with an old one.
    prev_bid_price_alerts_ = bid;
    if (!previous || price_alerts_.empty()) return;
    for (std::size_t i = 0; i < price_alerts_.size();) {
        if (crosses(*previous, price_alerts_[i].price, bid)) {
            triggered_alerts_.push_back(ojson{{"id", price_alerts_[i].id}, {"price", price_alerts_[i].price}});
            price_alerts_.erase(price_alerts_.begin() + static_cast<std::ptrdiff_t>(i));
            // Changes the status and nothing else, so the loop goes on and other alerts crossed by
            // the same event fire too. The index stays put because the erase shifted the next
            // alert into this slot.
            pause();
        } else {
            ++i;
        }
    }
}

void ReplaySession::check_drawing_alerts(double bid, UtcMicros t) {
    const std::optional<double> previous = prev_bid_drawing_alerts_;
    prev_bid_drawing_alerts_ = bid;
    if (!previous || drawing_alerts_.empty()) return;
    for (std::size_t i = 0; i < drawing_alerts_.size();) {
        double levels[2];
        // Both bids are compared with the level at t, even for a sloping line. No levels, as for a
        // time outside an unextended line, leaves the alert waiting.
        const int n = drawing_levels(drawing_alerts_[i], t, levels);
        bool crossed = false;
        for (int k = 0; k < n; ++k) crossed = crossed || crosses(*previous, levels[k], bid);
        if (crossed) {
            const DrawingAlert& a = drawing_alerts_[i];
            // Reports the bid, since the level of a sloping line changes with time. The reference
            // into the vector must be used before the erase below.
            triggered_alerts_.push_back(ojson{{"id", a.id}, {"price", bid}, {"kind", a.kind}});
            drawing_alerts_.erase(drawing_alerts_.begin() + static_cast<std::ptrdiff_t>(i));
            pause();
        } else {
            ++i;
        }
    }
}

void ReplaySession::check_prop_rules(UtcMicros t) {
    if (!config_.has_prop_rules()) return;
    const double equity = account_->equity(broker_->positions_view(), *broker_);
    const CivilDay day = utc_day_of(t);
    // The day's anchor is the equity at the first event processed in that UTC day, measured after
    // the broker handled it.
    if (!prop_.daily_anchor_date || *prop_.daily_anchor_date != day) {
        prop_.daily_anchor_date = day;
        prop_.daily_anchor_equity = equity;
    }
    // Raised before the drawdown is computed, so a new high gives a drawdown of zero, not a
    // negative one.
    prop_.peak_equity = std::max(prop_.peak_equity, equity);
    if (!prop_.violated) {
        // Daily loss is tested first and wins if both limits trip on one event. An anchor of 10000
        // and equity of 9500 make a loss of 5 percent, which already violates a limit of 5.
        if (config_.prop_daily_loss_limit_pct && prop_.daily_anchor_equity > 0.0) {
            const double loss = (prop_.daily_anchor_equity - equity) / prop_.daily_anchor_equity * 100.0;
            if (loss >= *config_.prop_daily_loss_limit_pct) prop_.violated = "daily_loss";
        }
        if (!prop_.violated && config_.prop_max_drawdown_pct && prop_.peak_equity > 0.0) {
            const double dd = (prop_.peak_equity - equity) / prop_.peak_equity * 100.0;
            if (dd >= *config_.prop_max_drawdown_pct) prop_.violated = "max_drawdown";
        }
    }
    // Latched independently of the violation, so the target can still be marked as reached after a
    // limit has tripped.
    if (!prop_.target_reached && config_.prop_profit_target_pct && config_.initial_balance > 0.0) {
        const double profit = (equity - config_.initial_balance) / config_.initial_balance * 100.0;
        if (profit >= *config_.prop_profit_target_pct) prop_.target_reached = true;
    }
}

void ReplaySession::accumulate_volume_profile(const PriceEvent& event) {
    if (!vp_enabled_) return;
    const CivilDay day = utc_day_of(event.timestamp_utc);
    // The profile covers one UTC day; the first event of another day empties it before being
    // added.
    if (!vp_day_ || *vp_day_ != day) {
        vp_day_ = day;
        vp_buckets_.clear();
    }
    vp_buckets_.accumulate_event(event.bid, event.volume, tick_size_ * vp_bin_ticks_);
}

void ReplaySession::mark_finished(Step& step) {
    status_ = SessionStatus::finished;
    // No later event will open a new bucket, so the views are flagged as closed here.
    std::fill(step.closed.begin(), step.closed.end(), 1);
}

// ---- Status machine, steps, jump and undo --------------------------------------------------------

void ReplaySession::refuse_while_playing() const {
    // Manual controls and the playback loop move the same reading position, so just one of them
    // may drive it.
    if (status_ == SessionStatus::playing) {
        throw SessionError("pausa la reproducción antes de usar controles manuales");
    }
}

void ReplaySession::begin_manual() {
    refuse_while_playing();
    if (status_ == SessionStatus::idle) status_ = SessionStatus::paused;
}

void ReplaySession::set_speed(double speed) {
    // Tested separately because NaN would slip through the comparison below.
    if (!std::isfinite(speed)) throw SessionError("la velocidad debe ser un número finito");
    if (speed <= 0.0) throw SessionError("la velocidad debe ser positiva");
    speed_ = speed;
}

void ReplaySession::play(std::optional<double> speed) {
    if (speed) set_speed(*speed);
    if (status_ != SessionStatus::idle && status_ != SessionStatus::paused) {
        throw SessionError("no se puede reproducir desde el estado '" + std::string(to_string(status_)) + "'");
    }
    status_ = SessionStatus::playing;
    // A loop still waiting between frames carries on instead of a second one.
    if (play_timer_ && !cancel_play_) schedule_play(std::chrono::milliseconds(0));
}

void ReplaySession::pause() {
    if (status_ == SessionStatus::playing) status_ = SessionStatus::paused;
}

void ReplaySession::stop() {
    pause();
    if (cancel_play_) {
        // Moved out and cleared before the call, so code reached from the cancel callback sees no
        // pending timer.
        auto cancel = std::move(cancel_play_);
        cancel_play_ = nullptr;
        cancel();
    }
}

void ReplaySession::schedule_play(std::chrono::milliseconds delay) {
    cancel_play_ = play_timer_(delay, [this] {
        // This timer has fired. Left set, the handle would make play() believe a loop is still
        // waiting and schedule nothing.
        cancel_play_ = nullptr;
        const PlayFrameOutcome out = play_frame();
        if (out.keep_playing && status_ == SessionStatus::playing && play_timer_) {
            schedule_play(std::chrono::milliseconds(static_cast<long long>(std::llround(out.wait_seconds * 1000.0))));
        }
    });
}

void ReplaySession::take_undo_snapshot() {
    const std::size_t vc = primary_visible();
    // One snapshot per primary bar count: several single-event steps inside a bar keep the first,
    // so undo returns to that point and not to the previous event.
    if (!undo_.empty() && undo_.back().primary_vc == vc) return;
    UndoSnapshot s;
    s.primary_vc = vc;
    s.last_processed = last_processed_;
    s.events_at_last = events_at_last_;
    s.last_paced = last_paced_;
    s.broker = broker_->capture_state();
    s.journal_len = journal_->capture_state();
    s.account = account_->capture_state();
    s.views.reserve(views_.size());
    for (const auto& v : views_) s.views.push_back({v->view_id, v->history->capture_state(), v->forming_bar});
    s.price_alerts = price_alerts_;
    s.drawing_alerts = drawing_alerts_;
    s.prev_bid_price_alerts = prev_bid_price_alerts_;
    s.prev_bid_drawing_alerts = prev_bid_drawing_alerts_;
    s.prop = prop_;
    s.vp_day = vp_day_;
    s.vp_levels = vp_buckets_.buckets();
    undo_.push_back(std::move(s));
    if (undo_.size() > UNDO_MAX_SNAPSHOTS) undo_.pop_front();
}

void ReplaySession::restore(const UndoSnapshot& s) {
    broker_->restore_state(s.broker);
    journal_->restore_state(s.journal_len);
    account_->restore_state(s.account);
    // Thinning since the snapshot moves the points, so the ones sampled after it are found by time.
    auto& curve = account_->equity_curve;
    if (!s.last_processed) {
        curve.clear();
    } else {
        // Points stamped exactly at the restored time stay. Restoring to 10:05 with points at
        // 10:00, 10:05 and 10:10 drops the last one.
        const auto later = std::upper_bound(curve.begin(), curve.end(), *s.last_processed,
                                            [](UtcMicros t, const EquityPoint& p) { return t < p.timestamp_utc; });
        curve.erase(later, curve.end());
    }
    // Matched by id, so a stored view that is no longer open is ignored.
    for (const auto& sv : s.views) {
        for (auto& v : views_) {
            if (v->view_id != sv.view_id) continue;
            v->history->restore_state(sv.history);
            v->forming_bar = sv.forming_bar;
        }
    }
    price_alerts_ = s.price_alerts;
    drawing_alerts_ = s.drawing_alerts;
    prev_bid_price_alerts_ = s.prev_bid_price_alerts;
    prev_bid_drawing_alerts_ = s.prev_bid_drawing_alerts;
    prop_ = s.prop;
    vp_day_ = s.vp_day;
    vp_buckets_.restore(s.vp_levels);
    last_processed_ = s.last_processed;
    events_at_last_ = s.events_at_last;
    last_paced_ = s.last_paced;
    // The open stream stands beyond the restored position; closing it makes the next read reopen
    // from last_processed_.
    close_stream();
}

ojson ReplaySession::step_event() {
    begin_manual();
    take_undo_snapshot();
    Step step{{}, std::vector<char>(views_.size(), 0), journal_->size()};
    PriceEvent event;
    if (!next_event(event)) {
        mark_finished(step);
        return build_frame(step, true);
    }
    process_event(event, step);
    return build_frame(step, false);
}

ojson ReplaySession::step_bar() {
    begin_manual();
    take_undo_snapshot();
    Step step{{}, std::vector<char>(views_.size(), 0), journal_->size()};
    PriceEvent event;
    while (true) {
        if (!next_event(event)) {
            mark_finished(step);
            return build_frame(step, true);
        }
        process_event(event, step);
        // The event that closes the bar is the first of the next one, so on return the new forming
        // bar already holds one event.
        if (step.closed[0]) return build_frame(step, false);
    }
}

ojson ReplaySession::seek(UtcMicros target) {
    refuse_while_playing();
    if (last_processed_ && target <= *last_processed_) {
        throw SessionError("solo se puede saltar hacia adelante en el tiempo");
    }
    begin_manual();
    // Earlier snapshots are dropped, so stepping back cannot cross the jump.
    undo_.clear();
    Step step{{}, std::vector<char>(views_.size(), 0), journal_->size()};
    PriceEvent event;
    while (true) {
        if (!next_event(event)) {
            mark_finished(step);
            break;
        }
        process_event(event, step);
        // The first event at or after the target is still processed. Alerts fired on the way do
        // not stop the jump, because pause() acts just on a playing session.
        if (event.timestamp_utc >= target) break;
    }
    return build_frame(step, true);
}

std::optional<ojson> ReplaySession::step_back_bar() {
    refuse_while_playing();
    // Snapshots at or beyond the current count would not go back a bar. With counts 10, 11 and 12
    // stored and 12 current, the last is dropped and 11 is restored.
    const std::size_t current = primary_visible();
    while (!undo_.empty() && undo_.back().primary_vc >= current) undo_.pop_back();
    if (undo_.empty()) return std::nullopt;
    const UndoSnapshot target = std::move(undo_.back());
    undo_.pop_back();
    restore(target);
    // Data lies ahead again, and a crossing that was undone must not be reported.
    if (status_ == SessionStatus::finished) status_ = SessionStatus::paused;
    triggered_alerts_ = ojson::array();
    ojson snap = snapshot();
    snap["preserve_view"] = true;
    return snap;
}

PlayFrameOutcome ReplaySession::play_frame() {
    if (status_ != SessionStatus::playing) return {};
    try {
        take_undo_snapshot();
        // The fill buffer is borrowed to reuse its capacity and handed back once the frame is
        // sent.
        Step step{std::move(fill_buffer_), std::vector<char>(views_.size(), 0), journal_->size()};
        step.fills.clear();
        FramePacer pacer = FramePacer::start(speed_, last_paced_);
        PriceEvent event;
        bool at_end = false;
        while (true) {
            if (!next_event(event)) {
                at_end = true;
                break;
            }
            // The flag is cleared around each event so that every primary bar closed within the
            // frame gets its own snapshot, then merged back for the frame.
            const char primary_closed_before = step.closed[0];
            step.closed[0] = 0;
            process_event(event, step);
            if (step.closed[0]) take_undo_snapshot();
            step.closed[0] = static_cast<char>(step.closed[0] | primary_closed_before);
            const bool full = pacer.add_event(event.timestamp_utc, last_paced_);
            // An alert may have paused the session inside process_event; the frame then ends here
            // but is still sent below.
            if (status_ != SessionStatus::playing || full) break;
        }
        if (at_end) {
            mark_finished(step);
            send_frame(step, true, true);
            fill_buffer_ = std::move(step.fills);
            return {};
        }
        const bool any_closed = std::find(step.closed.begin(), step.closed.end(), 1) != step.closed.end();
        const bool enrich = !step.fills.empty() || journal_->size() > step.trades_before || any_closed;
        send_frame(step, false, enrich);
        fill_buffer_ = std::move(step.fills);
        // Checked again after sending, as an alert may have paused playback during this frame.
        if (status_ != SessionStatus::playing) return {};
        return {true, wait_after_frame(pacer, speed_)};
    } catch (const std::exception& e) {
        session_log()->error("sesión {}: error en el bucle de reproducción: {}", session_id_, e.what());
        status_ = SessionStatus::paused;
        // The client must not keep showing "playing".
        if (emit_) {
            // Reporting may fail as well; catching that here keeps the second exception from
            // escaping into the timer callback.
            try {
                emit_(ojson{{"type", "error"}, {"for", "play"}, {"message", e.what()}});
            } catch (const std::exception& sink_error) {
                session_log()->warn("sesión {}: no se pudo avisar del error: {}", session_id_, sink_error.what());
            }
        }
        return {};
    }
}

}  // namespace corvane::ui::replay
