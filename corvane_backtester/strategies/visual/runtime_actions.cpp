// Trading state, the execution-policy checks and the actions of the visual runtime. Actions act
// only through the strategy context and a few broker operations.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "corvane_backtester/common/json_stream.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/strategies/visual/runtime_state.hpp"

namespace corvane::visual {

using common::ojson;
using detail::NotReady;
using engine::OrderSide;
using engine::UtcMicros;

namespace detail {

// Turns "HH:MM" into a minute of the day from 0 to 1439: "09:30" gives 9 * 60 + 30 = 570. Text
// that does not parse, or an hour or minute out of range such as "24:00", gives the caller's
// fallback, so each caller decides what a bad clock means: 0 for the trading schedule, 1439 for
// the close used by order expiry.
int clock_minute(const std::string& hhmm, int fallback) {
    int h = 0, m = 0;
    // sscanf stops after the second number, so trailing text is ignored: "17:00:30" still gives
    // 1020.
    if (std::sscanf(hhmm.c_str(), "%d:%d", &h, &m) != 2 || h < 0 || h > 23 || m < 0 || m > 59) return fallback;
    return h * 60 + m;
}

// Looks up the user-facing Spanish sentence for a policy code. A code absent from the table still
// yields a general sentence, so a new code needs an entry here to explain itself.
std::string policy_reason(const std::string& code) {
    // Built once on the first call and only read afterwards. The language makes that first
    // construction thread-safe, so parallel runs can share the table.
    static const std::map<std::string, std::string> reasons = {
        {"STRATEGY_NOT_STARTED", "La estrategia todavía no alcanzó su fecha de inicio."},
        {"STRATEGY_ENDED", "La estrategia superó su fecha de finalización."},
        {"OUTSIDE_TRADING_SCHEDULE", "La vela queda fuera de los días u horario global de trading."},
        {"LOSS_STREAK_BLOCK", "La estrategia está bloqueada por su racha máxima de pérdidas."},
        {"MIN_BARS_BETWEEN_ENTRIES", "Aún no transcurrió el mínimo de velas entre entradas."},
        {"ENTRY_COOLDOWN_ACTIVE", "El cooldown posterior a la última salida sigue activo."},
        {"DAILY_ENTRY_LIMIT", "Se alcanzó el máximo de entradas del día."},
        {"SESSION_ENTRY_LIMIT", "Se alcanzó el máximo de entradas de la sesión."},
        {"ENTRY_SIDE_NOT_AVAILABLE", "No existe una posición de referencia para resolver el lado."},
        {"OPPOSITE_SIGNAL_IGNORED", "La política independiente de señal contraria indica ignorar."},
        {"PYRAMIDING_DISABLED", "La política global no permite añadir otra posición del mismo lado."},
        {"DUPLICATE_ENTRY", "La política global impide una orden o identificador duplicado."},
        {"MAX_POSITIONS_GLOBAL", "Se alcanzó el máximo global de posiciones y reservas pendientes."},
        {"MAX_POSITIONS_DIRECTION", "Se alcanzó el máximo de posiciones para esta dirección."},
        {"MAX_PENDING_GLOBAL", "Se alcanzó el máximo global de órdenes pendientes."},
        {"MAX_PENDING_DIRECTION", "Se alcanzó el máximo de pendientes para esta dirección."},
        {"ENTRY_CONFLICT_FIRST_MATCH", "Otra regla de entrada ganó por prioridad y orden visible."},
        {"ENTRY_CONFLICT_SKIP_ALL", "La política omite todas las entradas cuando coinciden varias."},
        {"ONE_ENTRY_PER_BAR", "La política permite como máximo una entrada por vela."},
        {"EXIT_RULE_CONSUMED_BAR", "Una regla de salida anterior consumió la vela."},
        {"ENTRY_EDGE_ALREADY_SEEN", "La condición sigue verdadera y aún no se ha rearmado."},
    };
    const auto it = reasons.find(code);
    return it == reasons.end() ? "La política global omitió esta regla." : it->second;
}

namespace {
// Absent values become an explicit JSON null, so the key stays in the record.
ojson optional_number(const std::optional<double>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson optional_instant(const std::optional<UtcMicros>& t) { return t ? ojson(common::iso_utc(*t)) : ojson(nullptr); }
}  // namespace

// The JSON value form of an order, used in action results. append_order_members writes the same
// members in the same order as text for broker events; a field added to one has to be added to the
// other to keep both traces alike.
ojson order_record(const engine::Order& o) {
    return ojson{{"order_id", o.order_id},
                 {"client_order_id", o.client_order_id ? ojson(*o.client_order_id) : ojson(nullptr)},
                 {"status", engine::to_string(o.status)},
                 {"side", engine::to_string(o.side)},
                 {"order_type", engine::to_string(o.order_type)},
                 {"volume", o.volume},
                 {"price", optional_number(o.price)},
                 {"stop_loss", optional_number(o.stop_loss)},
                 {"take_profit", optional_number(o.take_profit)},
                 {"expires_at", optional_instant(o.expires_at)},
                 {"expires_policy", engine::to_string(o.expires_policy)}};
}

// The JSON value form of a fill. It mirrors append_fill_members member for member, so change the
// two together.
ojson fill_record(const engine::Fill& f) {
    return ojson{{"fill_id", f.fill_id},
                 {"order_id", f.order_id ? ojson(*f.order_id) : ojson(nullptr)},
                 {"position_id", f.position_id ? ojson(*f.position_id) : ojson(nullptr)},
                 {"volume", f.volume},
                 {"requested_price", f.requested_price},
                 {"executed_price", f.executed_price},
                 {"commission", f.commission},
                 {"reason", f.reason}};
}

// Writes a JSON string, or a bare null when there is no text, so an empty string and a missing one
// stay distinct.
void append_text_or_null(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        common::json_text::append_string(out, *text);
    } else {
        out += "null";
    }
}

void append_number_or_null(std::string& out, const std::optional<double>& value) {
    if (value) {
        common::json_text::append_float(out, *value);
    } else {
        out += "null";
    }
}

// Writes the members without the enclosing braces, so the caller can open the object and add
// members of its own, as collect_broker_events does with "event". The text goes straight into the
// output, with no JSON value built in between.
void append_order_members(std::string& out, const engine::Order& o) {
    namespace text = common::json_text;
    out += "\"order_id\": ";
    text::append_string(out, o.order_id);
    out += ", \"client_order_id\": ";
    append_text_or_null(out, o.client_order_id);
    out += ", \"status\": ";
    text::append_string(out, engine::to_string(o.status));
    out += ", \"side\": ";
    text::append_string(out, engine::to_string(o.side));
    out += ", \"order_type\": ";
    text::append_string(out, engine::to_string(o.order_type));
    out += ", \"volume\": ";
    text::append_float(out, o.volume);
    out += ", \"price\": ";
    append_number_or_null(out, o.price);
    out += ", \"stop_loss\": ";
    append_number_or_null(out, o.stop_loss);
    out += ", \"take_profit\": ";
    append_number_or_null(out, o.take_profit);
    out += ", \"expires_at\": ";
    if (o.expires_at) {
        // An ISO instant needs no escaping.
        out += '"';
        common::append_iso_utc(out, *o.expires_at);
        out += '"';
    } else {
        out += "null";
    }
    out += ", \"expires_policy\": ";
    text::append_string(out, engine::to_string(o.expires_policy));
}

// Like append_order_members, this leaves the braces to the caller. Names and order match
// fill_record.
void append_fill_members(std::string& out, const engine::Fill& f) {
    namespace text = common::json_text;
    out += "\"fill_id\": ";
    text::append_string(out, f.fill_id);
    out += ", \"order_id\": ";
    append_text_or_null(out, f.order_id);
    out += ", \"position_id\": ";
    append_text_or_null(out, f.position_id);
    out += ", \"volume\": ";
    text::append_float(out, f.volume);
    out += ", \"requested_price\": ";
    text::append_float(out, f.requested_price);
    out += ", \"executed_price\": ";
    text::append_float(out, f.executed_price);
    out += ", \"commission\": ";
    text::append_float(out, f.commission);
    out += ", \"reason\": ";
    text::append_string(out, f.reason);
}

}  // namespace detail

namespace {

using State = VisualStrategyRuntime::State;

// "%0{width}d" of a value that fits the width, without printf (twice a bar in the policy snapshot).
void append_padded(std::string& out, int value, int width) {
    // Eight characters bound the width; the callers here pass 2 or 4.
    char digits[8];
    // Digits are filled from the last place backwards, so 7 with width 2 gives "07". Digits beyond
    // the width are dropped (12345 with width 4 gives "2345") and a negative value gives no valid
    // digits, which is why callers check the range first.
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
    out.append(digits, static_cast<std::size_t>(width));
}

// The civil date of t as year-month-day. The caller applies any timezone offset beforehand.
std::string iso_date(UtcMicros t) {
    const auto c = common::to_civil(t);
    // append_padded handles only years that are non-negative and fit four digits; others take the
    // slower printf path, where the text may grow longer than ten characters.
    if (c.year < 0 || c.year > 9999) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
        return buf;
    }
    std::string out;
    out.reserve(10);
    append_padded(out, c.year, 4);
    out += '-';
    append_padded(out, c.month, 2);
    out += '-';
    append_padded(out, c.day, 2);
    return out;
}

ojson fills_json(const std::vector<engine::Fill>& fills) {
    ojson out = ojson::array();
    for (const auto& f : fills) out.push_back(detail::fill_record(f));
    return out;
}

ojson orders_json(const std::vector<engine::Order>& orders) {
    ojson out = ojson::array();
    for (const auto& o : orders) out.push_back(detail::order_record(o));
    return out;
}

ojson selector_json(const PositionSelector& s) {
    return ojson{{"scope", s.scope}, {"client_id", s.client_id ? ojson(*s.client_id) : ojson(nullptr)}};
}

ojson selector_json(const PendingOrderSelector& s) {
    return ojson{{"scope", s.scope},
                 {"side", s.side},
                 {"order_type", s.order_type},
                 {"client_id", s.client_id ? ojson(*s.client_id) : ojson(nullptr)}};
}

// Any text other than "sell" counts as buy, so the text must already be known to be a side.
// entry_block passes a side resolved by entry_side, and the add action returns before this call on
// any other text.
OrderSide side_of(const std::string& s) { return s == "sell" ? OrderSide::sell : OrderSide::buy; }

}  // namespace

// ---- state --------------------------------------------------------------------------------------

std::vector<engine::Position> State::positions() const { return ctx->positions_of(symbol); }
// Returned by value, so a caller can cancel or modify orders while it walks the list.
std::vector<engine::Order> State::pending() const { return ctx->pending_orders_of(symbol); }

// Picks the position with the latest open time, or nothing when the symbol is flat.
// sync_trading_state and entry_side repeat the same choice in their own loops; the three must
// agree, or an add could be checked against one side and placed on another.
std::optional<engine::Position> State::current_position() const {
    auto open = positions();
    if (open.empty()) return std::nullopt;
    // The most recently opened one; ties keep broker order.
    std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.open_time < b.open_time; });
    return open.back();
}

// Brings the run's own counters up to date with the broker: last entry and exit bar, loss streak
// and peak equity. entry_block and the policy snapshot read these counters, so they see a close or
// a loss only after a sync has run.
void State::sync_trading_state() {
    const std::int64_t index = bar_index();
    // current_position()'s pick (the latest open time, ties to the later in broker order) read in
    // place: no copy of the positions per bar.
    const engine::Position* newest = nullptr;
    for (const engine::Position& p : ctx->broker().positions_view()) {
        // The >= lets a later position with an equal open time win, which matches taking the back
        // of a stable sort.
        if (p.symbol == symbol_id && (!newest || p.open_time >= newest->open_time)) newest = &p;
    }
    // With an open position, its id must equal the remembered one; with none, nothing may be
    // remembered.
    const bool same = newest ? last_position_id == newest->position_id : !last_position_id;
    if (!same) {
        // Going from flat to position B sets only the entry bar, from A to flat only the exit bar,
        // and from A to B both of them on this bar.
        if (last_position_id) last_exit_bar_index = index;
        if (newest) last_entry_bar_index = index;
        last_position_id = newest ? std::optional<std::string>(newest->position_id) : std::nullopt;
    }
    // The comparison above follows only the newest position. A close that leaves that one in place
    // shows up as a longer trade journal, so journal growth also sets the exit bar.
    const auto& trades = ctx->broker().journal().trades_view();
    if (trades.size() > known_closed_trades) {
        last_exit_bar_index = index;
        known_closed_trades = trades.size();
    }
    // Takes up where the last sync stopped, so each closed trade is judged once and in journal
    // order. A loss adds one and any other result, zero included, resets: results of -5, -3, 0, -1
    // give streaks of 1, 2, 0, 1.
    for (; known_policy_trades < trades.size(); ++known_policy_trades) {
        consecutive_losses = trades[known_policy_trades].pnl_account_currency < 0 ? consecutive_losses + 1 : 0;
    }
    // The peak only ever rises, so it remains the highest equity seen at a sync.
    peak_equity = std::max(peak_equity, ctx->account_state().equity);
}

// Convenience form for one-off use; the per-bar path calls day_key_into to reuse its buffer.
std::string State::day_key(UtcMicros t) const {
    std::string key;
    day_key_into(t, key);
    return key;
}

// Writes the date that t falls on in the policy's timezone. This is the key by which entries per
// day are counted.
void State::day_key_into(UtcMicros t, std::string& key) const {
    // Instrument sessions are stated in UTC, so under that schedule the trading day is the UTC day
    // and the policy's offset is ignored. Otherwise an offset of -180 puts 01:00 UTC at 22:00 of
    // the day before.
    const int offset =
        model->policy.trading_schedule == "instrument_session" ? 0 : model->policy.trading_timezone_offset_minutes;
    const UtcMicros visible = t + offset * common::kMicrosPerMinute;
    // Floor division rounds down for instants before the epoch too, where plain integer division
    // would round towards zero and pick the wrong day.
    const std::int64_t day = common::floor_div(visible, common::kMicrosPerDay);
    // The formatted date is kept until the day changes. These cache fields are written even from
    // const methods, so one State must not be used by two threads at once.
    if (day != day_key_day || day_key_text.empty()) {
        day_key_text = iso_date(visible);
        day_key_day = day;
    }
    key.assign(day_key_text);
}

// Value form of schedule_into, used by entry_block to classify past submissions.
detail::ScheduleState State::schedule_state(UtcMicros t) const {
    detail::ScheduleState out;
    out.allowed = schedule_into(t, out.session_key);
    return out;
}

// Tells whether t lies within the trading hours and on a permitted weekday, and writes the key of
// the session it belongs to. The key is written even when trading is not allowed, so callers that
// count by session check the returned flag as well. A session is named after the day on which it
// opened.
bool State::schedule_into(UtcMicros t, std::string& session_key) const {
    const ExecutionPolicy& p = model->policy;
    int start = p.trading_start_minute, end = p.trading_end_minute, offset = p.trading_timezone_offset_minutes;
    if (p.trading_schedule == "instrument_session") {
        // Without an instrument or without sessions, both bounds stay 0, which the start == end
        // case below treats as a session of the whole UTC day. Only the first listed session is
        // used.
        start = end = 0;
        offset = 0;
        if (instrument && !instrument->sessions().empty()) {
            start = detail::clock_minute(instrument->sessions().front().open_utc, 0);
            end = detail::clock_minute(instrument->sessions().front().close_utc, 0);
        }
    }
    const UtcMicros visible = t + offset * common::kMicrosPerMinute;
    const auto c = common::to_civil(visible);
    // Minute of the local day, the same unit as the start and end bounds.
    const int m = c.hour * 60 + c.minute;
    const UtcMicros day = common::kMicrosPerDay;
    bool inside = true;
    UtcMicros session_day = visible;
    // The "always" schedule skips the hours but still has to pass the weekday test below.
    if (p.trading_schedule != "always") {
        // Equal bounds mean a 24-hour session that begins at that minute. With both at 1020, a bar
        // at 09:00 (540) still belongs to the session that opened the day before.
        if (start == end) {
            if (m < start) session_day = visible - day;
        } else if (start < end) {
            // The end is exclusive: with 540 to 1020, 16:59 is inside and 17:00 is not. An end of
            // 1439 is the exception and includes 23:59, since a minute of the day cannot express
            // 24:00.
            inside = (start <= m && m < end) || (end == 1439 && m == 1439);
        } else {
            // Here the session crosses midnight. With 1320 to 300, Monday 23:00 opens Monday's
            // session, Tuesday 02:00 still belongs to it, and Tuesday 12:00 is outside.
            if (m >= start) {
            } else if (m < end) {
                session_day = visible - day;
            } else {
                inside = false;
            }
        }
    }
    // The weekday is that of the session's opening day, so the hours after midnight of a Friday
    // session pass as Friday even though the calendar says Saturday.
    const int wd = common::weekday(session_day);
    const bool allowed =
        inside && std::find(p.trading_weekdays.begin(), p.trading_weekdays.end(), wd) != p.trading_weekdays.end();
    // The key changes with the session's day only: written once a day, not every bar.
    const std::int64_t day_number = common::floor_div(session_day, day);
    // The permission is worked out before this shortcut because it changes within a day, while the
    // key does not.
    if (day_number == session_key_day && !session_key_text.empty()) {
        session_key.assign(session_key_text);
        return allowed;
    }
    std::string& key = session_key_text;
    key = iso_date(session_day);
    // append_padded needs non-negative values of at most four digits. Both branches produce the
    // same layout: the date followed by, for example, "@1320-0300/-180", where the bounds are
    // minutes of the day and not clock times.
    if (start < 0 || start > 9999 || end < 0 || end > 9999) {
        char rest[48];
        std::snprintf(rest, sizeof rest, "@%04d-%04d/%+d", start, end, offset);
        key += rest;
    } else {
        key += '@';
        append_padded(key, start, 4);
        key += '-';
        append_padded(key, end, 4);
        // The sign goes into the separator and the magnitude follows, so a zero offset reads
        // "/+0", just as "%+d" prints it in the other branch.
        key += offset < 0 ? "/-" : "/+";
        // Widened before negation, because the lowest int has no positive counterpart.
        key += std::to_string(offset < 0 ? -static_cast<long long>(offset) : offset);
    }
    session_key_day = day_number;
    session_key.assign(key);
    return allowed;
}

namespace {

// The items of `from` whose symbol is `symbol`, copied over the elements `out` already holds, so
// their buffers serve again from bar to bar.
template <class T, class Items>
void assign_of_symbol(std::vector<T>& out, const Items& from, const engine::Symbol& symbol) {
    // Counts the kept items; the first n elements of out are valid at every step of the loop.
    std::size_t n = 0;
    for (const T& item : from) {
        if (!(item.symbol == symbol)) continue;
        if (n < out.size()) {
            out[n] = item;
        } else {
            out.push_back(item);
        }
        ++n;
    }
    // Drops what remains from an earlier, longer list. Without it, closed positions or removed
    // orders would linger in the snapshot.
    out.resize(n);
}

}  // namespace

detail::Snapshot State::policy_snapshot() const {
    detail::Snapshot s;
    fill_policy_snapshot(s);
    return s;
}

// Collects what entry_block needs to judge an entry at the current instant. The vectors and key
// strings of s are overwritten in place, so one snapshot can serve from bar to bar.
void State::fill_policy_snapshot(detail::Snapshot& s) const {
    const auto t = ctx->current_timestamp();
    // Schedule and day limits mean nothing without a clock, so a missing timestamp raises an error
    // and does not merely skip the entry.
    if (!t) throw engine::StrategyError("la política global requiere un timestamp de simulación");
    s.timestamp = *t;
    s.bar_index = bar_index();
    // By the interned id: comparing with the name takes the symbol table's lock.
    assign_of_symbol(s.positions, ctx->broker().positions_view(), symbol_id);
    assign_of_symbol(s.pending, ctx->broker().pending_orders_view(), symbol_id);
    s.schedule_allowed = schedule_into(*t, s.session_key);
    day_key_into(*t, s.day_key);
    // The streak is the one left by the last sync_trading_state, so sync before taking the
    // snapshot.
    s.consecutive_losses = consecutive_losses;
}

// Appends the policy part of the trace. The finished text is kept and rebuilt only when one of its
// four varying values changes, which for most consecutive bars of a session costs a few
// comparisons.
void State::append_snapshot_json(std::string& out, const detail::Snapshot& s) const {
    namespace text = common::json_text;
    // The policy id is left out of the comparison because the model does not change during a run.
    // A new varying member in the text must be compared and remembered here too, or the trace
    // would repeat a stale value.
    if (snapshot_text.empty() || s.schedule_allowed != snapshot_allowed || s.consecutive_losses != snapshot_losses ||
        s.session_key != snapshot_session_key || s.day_key != snapshot_day_key) {
        std::string& t = snapshot_text;
        t.clear();
        t += "{\"node_id\": ";
        text::append_string(t, model->policy.id);
        t += s.schedule_allowed ? ", \"schedule_allowed\": true" : ", \"schedule_allowed\": false";
        t += ", \"session_key\": ";
        text::append_string(t, s.session_key);
        t += ", \"day_key\": ";
        text::append_string(t, s.day_key);
        t += ", \"consecutive_losses\": ";
        t += std::to_string(s.consecutive_losses);
        t += '}';
        snapshot_allowed = s.schedule_allowed;
        snapshot_losses = s.consecutive_losses;
        snapshot_session_key = s.session_key;
        snapshot_day_key = s.day_key;
    }
    out += snapshot_text;
}

// ---- policy -------------------------------------------------------------------------------------

std::string State::opposite_policy(const std::string& side, const std::vector<engine::Position>& open) const {
    // Looks at positions against the wanted side: a buy is opposed by open shorts and a sell by
    // open longs.
    const OrderSide opposite = side == "buy" ? OrderSide::sell : OrderSide::buy;
    const bool any = std::any_of(open.begin(), open.end(), [&](const auto& p) { return p.side == opposite; });
    // "none" means nothing stands against the entry, so the callers neither skip it nor close
    // anything.
    if (!any) return "none";
    const ExecutionPolicy& p = model->policy;
    // The override follows the side of the position already held, not that of the new signal: a
    // buy against an open short reads the short override. An unset override falls back to the
    // general policy.
    if (opposite == OrderSide::buy) return p.opposite_signal_policy_long.value_or(p.opposite_signal_policy);
    return p.opposite_signal_policy_short.value_or(p.opposite_signal_policy);
}

// Returns the first action of the rule that can open a position, or null for a rule that only
// closes or adjusts. The pointer refers into the rule and is valid only as long as the rule is.
const Action* State::entry_action(const Rule& rule) const {
    for (const Action& a : rule.then) {
        if (std::holds_alternative<BuyAction>(a) || std::holds_alternative<SellAction>(a) ||
            std::holds_alternative<AddPositionAction>(a)) {
            return &a;
        }
    }
    return nullptr;
}

// Resolves the side an entry would take. The result is empty when an add that follows the current
// position finds none open.
std::optional<std::string> State::entry_side(const Action& a, const std::vector<engine::Position>& open) const {
    if (std::holds_alternative<BuyAction>(a)) return "buy";
    if (std::holds_alternative<SellAction>(a)) return "sell";
    // std::get throws for any other kind of action, so callers must pass a buy, a sell or an add.
    const auto& add = std::get<AddPositionAction>(a);
    if (add.side == "buy" || add.side == "sell") return add.side;
    // "current": the most recently opened position, the one the action itself adds to.
    if (open.empty()) return std::nullopt;
    // Ties go to the later one in list order, as in current_position.
    const engine::Position* newest = &open.front();
    for (const auto& p : open) {
        if (p.open_time >= newest->open_time) newest = &p;
    }
    return std::string(engine::to_string(newest->side));
}

// True for limit and stop orders. An added position yields no EntryAction pointer here, so it
// counts as immediate.
bool State::is_pending_entry(const Action& a) const {
    const EntryAction* e = std::get_if<BuyAction>(&a);
    if (!e) e = std::get_if<SellAction>(&a);
    return e && (e->order_type == "limit" || e->order_type == "stop");
}

// Returns the code of the first rule of the policy that forbids the entry, or nothing when it may
// go ahead. The order of the checks decides which code the trace shows when several apply. With a
// null action only the checks that need no side are made. The counts in planned are added to those
// of the snapshot, so that entries the snapshot does not yet hold also use up the limits.
std::optional<std::string> State::entry_block(const Action* action, const detail::Snapshot& s,
                                              const detail::Planned& planned) const {
    const ExecutionPolicy& p = model->policy;
    if (p.active_from_utc) {
        const auto from = common::parse_iso_instant(*p.active_from_utc, common::OffsetRule::assume_utc);
        // The start instant itself is allowed, while the end instant below is already too late.
        if (from && s.timestamp < *from) return "STRATEGY_NOT_STARTED";
    }
    if (p.active_until_utc) {
        const auto until = common::parse_iso_instant(*p.active_until_utc, common::OffsetRule::assume_utc);
        if (until && s.timestamp >= *until) return "STRATEGY_ENDED";
    }
    if (!s.schedule_allowed) return "OUTSIDE_TRADING_SCHEDULE";
    if (p.block_after_consecutive_losses && s.consecutive_losses >= *p.block_after_consecutive_losses) {
        return "LOSS_STREAK_BLOCK";
    }
    // Counts from the bar of the last submission, whether or not that order was ever filled. With
    // a minimum of 3 and a submission on bar 10, bars 11 and 12 are blocked and bar 13 is free.
    if (last_entry_submission_bar_index &&
        s.bar_index - *last_entry_submission_bar_index < p.minimum_bars_between_entries) {
        return "MIN_BARS_BETWEEN_ENTRIES";
    }
    // The same arithmetic from the last exit: a cooldown of 2 after an exit on bar 10 blocks bars
    // 10 and 11.
    if (last_exit_bar_index && s.bar_index - *last_exit_bar_index < p.cooldown_bars_after_exit) {
        return "ENTRY_COOLDOWN_ACTIVE";
    }
    // Skipped when neither limit is set, since it recomputes the keys of all past submissions.
    if (p.max_entries_per_day || p.max_entries_per_session) {
        int day = 0, session = 0;
        for (const UtcMicros t : entry_submissions) {
            // These calls overwrite the cached key texts for older instants. The comparison stays
            // correct because the snapshot holds its own copies of the keys.
            if (day_key(t) == s.day_key) ++day;
            const auto st = schedule_state(t);
            // The key alone is not enough, as instants outside the hours also get one; only
            // submissions inside the schedule count towards the session.
            if (st.allowed && st.session_key == s.session_key) ++session;
        }
        if (p.max_entries_per_day && day >= *p.max_entries_per_day) return "DAILY_ENTRY_LIMIT";
        if (p.max_entries_per_session && session >= *p.max_entries_per_session) return "SESSION_ENTRY_LIMIT";
    }
    // The remaining checks depend on what the entry would do, so a check without an action ends
    // here.
    if (!action) return std::nullopt;
    const auto side = entry_side(*action, s.positions);
    if (!side) return "ENTRY_SIDE_NOT_AVAILABLE";
    const std::string opposite = opposite_policy(*side, s.positions);
    if (opposite == "ignore") return "OPPOSITE_SIGNAL_IGNORED";
    const OrderSide wanted = side_of(*side);
    const bool add = std::holds_alternative<AddPositionAction>(*action);
    // Works for both positions and orders, as either has a side.
    const auto on_side = [&](const auto& items) {
        return static_cast<int>(
            std::count_if(items.begin(), items.end(), [&](const auto& x) { return x.side == wanted; }));
    };
    // Forbidding pyramiding blocks any add action, and blocks a plain entry once a position on its
    // side is open.
    if (p.pyramiding == "forbid" && (add || on_side(s.positions) > 0)) return "PYRAMIDING_DISABLED";
    if (!p.allow_duplicate_entries) {
        // Only an entry that carries a client id is compared by id, so entries without one never
        // match each other in this test.
        std::optional<std::string> client;
        if (const auto* b = std::get_if<BuyAction>(action)) client = b->client_order_id;
        if (const auto* b = std::get_if<SellAction>(action)) client = b->client_order_id;
        if (add) client = std::get<AddPositionAction>(*action).client_order_id;
        if (client) {
            for (const auto& x : s.positions) {
                if (x.client_order_id == client) return "DUPLICATE_ENTRY";
            }
            for (const auto& x : s.pending) {
                if (x.client_order_id == client) return "DUPLICATE_ENTRY";
            }
        }
        // An add exists to join a position on its own side, so only plain entries are stopped by
        // one already open.
        if (!add && on_side(s.positions) > 0) return "DUPLICATE_ENTRY";
        if (is_pending_entry(*action)) {
            const EntryAction* e = std::get_if<BuyAction>(action);
            if (!e) e = std::get_if<SellAction>(action);
            for (const auto& x : s.pending) {
                // Two waiting orders of the same side and type count as duplicates even if their
                // prices differ.
                if (x.side == wanted && engine::to_string(x.order_type) == e->order_type) return "DUPLICATE_ENTRY";
            }
        }
    }
    // Positions the entry would close first give their places back. With one open short, one
    // pending order and a limit of 2, a reversing buy counts 1 + 1 - 1 = 1 and passes, whereas
    // without the reversal it would count 2 and be blocked.
    const int released = opposite == "close" || opposite == "close_and_reverse"
                             ? static_cast<int>(s.positions.size()) - on_side(s.positions)
                             : 0;
    // The "close" policy only closes the opposite side and opens nothing, so position limits do
    // not concern it.
    if (opposite != "close") {
        const int total = static_cast<int>(s.positions.size() + s.pending.size()) - released + planned.total;
        if (total >= p.max_positions) return "MAX_POSITIONS_GLOBAL";
        const int planned_side = wanted == OrderSide::buy ? planned.buy : planned.sell;
        const int limit = wanted == OrderSide::buy ? p.max_long_positions : p.max_short_positions;
        // Released positions are not subtracted here, because they are on the other side and were
        // never counted. Pending orders of this side count as if already filled.
        if (on_side(s.positions) + on_side(s.pending) + planned_side >= limit) return "MAX_POSITIONS_DIRECTION";
    }
    // A pending entry has to fit the order limits as well as the position limits above.
    if (is_pending_entry(*action)) {
        if (static_cast<int>(s.pending.size()) + planned.pending >= p.max_pending_orders) return "MAX_PENDING_GLOBAL";
        const int planned_side = wanted == OrderSide::buy ? planned.pending_buy : planned.pending_sell;
        const int limit = wanted == OrderSide::buy ? p.max_pending_buy : p.max_pending_sell;
        if (on_side(s.pending) + planned_side >= limit) return "MAX_PENDING_DIRECTION";
    }
    return std::nullopt;
}

// ---- broker events and forced closes -------------------------------------------------------------

void State::collect_broker_events(std::string& items) {
    namespace text = common::json_text;
    // Compares the orders pending now with those remembered from the last call, and writes
    // removals first, then new orders, then fills. An order that appeared and vanished between two
    // calls gets no pending event; if it was filled, its fill is still listed.
    const auto now_pending = pending();
    // Holds pointers into now_pending, which must therefore stay unchanged while the map is in
    // use.
    std::map<std::string, const engine::Order*> by_id;
    for (const auto& o : now_pending) by_id.emplace(o.order_id, &o);
    engine::SimBroker& broker = ctx->broker();
    for (const auto& [id, remembered] : tracked_pending_orders) {
        if (by_id.contains(id)) continue;
        // An order that is gone and has no record among the finished ones is reported as filled.
        std::string_view status = "filled";
        const std::optional<std::string>* reason = nullptr;
        const auto& finished = broker.finished_orders();
        // Searched from the back, since an order that has just ended is most likely near the end
        // of a list that grows through the run.
        for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
            if (it->order_id != id) continue;
            status = engine::to_string(it->status);
            if (it->cancel_reason) reason = &it->cancel_reason;
            break;
        }
        detail::next_item(items);
        items += "{\"event\": \"pending_removed\", \"order_id\": ";
        text::append_string(items, id);
        items += ", \"client_order_id\": ";
        detail::append_text_or_null(items, remembered.client_order_id);
        items += ", \"status\": ";
        text::append_string(items, status);
        items += ", \"reason\": ";
        detail::append_text_or_null(items, reason ? *reason : std::nullopt);
        items += '}';
    }
    for (const auto& o : now_pending) {
        if (tracked_pending_orders.contains(o.order_id)) continue;
        detail::next_item(items);
        items += '{';
        detail::append_order_members(items, o);
        // The event name comes after the order's own members, which is why those are written
        // without braces.
        items += ", \"event\": \"pending_created\"}";
    }
    const auto& fills = broker.fills();
    // Starts at the count reached last time, so each fill is reported in one call only.
    for (std::size_t i = known_fill_count; i < fills.size(); ++i) {
        detail::next_item(items);
        items += '{';
        detail::append_fill_members(items, fills[i]);
        items += ", \"event\": \"fill\"}";
    }
    known_fill_count = fills.size();
    // Replaced only after the comparisons, so the next call measures from the state seen here. The
    // copies keep the client id available for an order the broker no longer lists as pending.
    tracked_pending_orders.clear();
    for (const auto& o : now_pending) tracked_pending_orders.emplace(o.order_id, o);
}

// Closes whatever is open in the symbol on the policy's behalf and returns the trace entry for it,
// or nothing when there was no position to close. There is no rule behind it, hence the null
// rule_id.
std::optional<ojson> State::policy_close_all(const std::string& code) {
    const auto open = positions();
    if (open.empty()) return std::nullopt;
    // The ids are gathered before the close, because afterwards the positions are no longer open
    // to be listed.
    ojson ids = ojson::array();
    for (const auto& p : open) ids.push_back(p.position_id);
    const auto fills = ctx->close(symbol, std::nullopt, std::nullopt);
    // Set at once so the cooldown counts from this bar without waiting for the next sync.
    last_exit_bar_index = bar_index();
    return ojson{{"id", model->policy.id},
                 {"rule_id", nullptr},
                 {"action", "policy_close_all"},
                 {"order_type", nullptr},
                 {"values", ojson{{"positions", std::move(ids)}}},
                 {"executed", !fills.empty()},
                 {"rejected", false},
                 {"reason_code", code},
                 {"reason", code == "SESSION_END_FORCED_CLOSE" ? "Cierre obligatorio al finalizar la sesión."
                                                               : "Cierre obligatorio al finalizar el backtest."},
                 {"broker_result", ojson{{"fills", fills_json(fills)}}}};
}

// ---- actions ------------------------------------------------------------------------------------

namespace {

// A stop, target or distance reduced to one of the two forms an order request accepts.
struct Protection {
    bool price = false;  // a price level, else pips
    double amount = 0.0;
};

// Carries out one action through std::visit. Each call returns true when it had an effect on the
// broker or on the trailing registry, and leaves a description in State::last_action_result. The
// methods are const but change the run through the reference. A value that is not available yet
// leaves as NotReady.
struct Actions {
    State& st;

    double positive(const ValueReference& v) const {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // numbers. The exception names the node whose value failed.
        const double x = st.value(v);
        if (!(x > 0.0)) throw NotReady{detail::node_id_of(v)};
        return x;
    }

    // Converts each supported mode into a price level or a number of pips, so the rest of the code
    // handles only two cases.
    Protection protection(const ProtectionSpec& p) const {
        const double v = positive(p.value);
        if (p.mode == "price_level") return {true, v};
        // Ticks to pips: 50 ticks of 0.00001 with a pip of 0.0001 are 50 * 0.00001 / 0.0001 = 5
        // pips.
        if (p.mode == "ticks") return {false, v * st.tick_size / st.pip_size};
        if (p.mode == "atr_multiple") {
            const std::string& atr_id = p.atr_indicator_id.value_or(std::string());
            // Uses the newest value of the indicator. A multiple of 2 with a value of 0.0015 and a
            // pip of 0.0001 gives 30 pips.
            const double atr = st.at(st.indicator(atr_id, &p.id), 0, atr_id);
            return {false, v * atr / st.pip_size};
        }
        return {false, v};
    }

    // The protection as an unsigned distance in price units. A price level is measured from
    // reference, so passing a reference of 0 returns the level's own number, while pips do not
    // depend on the reference.
    double distance_price(const Protection& p, double reference) const {
        return p.price ? std::abs(p.amount - reference) : p.amount * st.pip_size;
    }

    // The protection as an absolute price. A target lies on the favourable side of reference and a
    // stop on the other. For a sell at 1.1000 with a stop of 20 pips of 0.0001, dir is -1 * -1 =
    // +1, so the stop is 1.1020.
    double level(const Protection& p, OrderSide side, double reference, bool favourable) const {
        if (p.price) return p.amount;
        const double dir = (side == OrderSide::buy ? 1.0 : -1.0) * (favourable ? 1.0 : -1.0);
        return reference + dir * p.amount * st.pip_size;
    }

    // Sets exactly one of the three size fields of the request. The "global" mode borrows both
    // mode and value from the money management; any mode that is neither a fixed amount nor fixed
    // lots is taken as a risk percentage.
    void sizing(const RiskSpec& r, engine::OrderRequest& req) const {
        std::string mode = r.mode;
        double v = 0.0;
        if (mode == "global") {
            mode = st.model->money_management.mode;
            v = st.model->money_management.value;
        } else {
            v = r.value ? st.value(*r.value) : 0.0;
            if (!(v > 0.0)) throw NotReady{r.id};
        }
        if (mode == "fixed_amount")
            req.risk_amount = v;
        else if (mode == "fixed_lots")
            req.lots = v;
        else
            req.risk_pct = v;
    }

    // Sets either the price field or the pips field for the stop, and likewise for the target, and
    // leaves its counterpart unset.
    void stops(const ProtectionSpec& sl, const std::optional<ProtectionSpec>& tp, engine::OrderRequest& req) const {
        const Protection s = protection(sl);
        (s.price ? req.sl_price : req.sl_pips) = s.amount;
        if (tp) {
            const Protection t = protection(*tp);
            (t.price ? req.tp_price : req.tp_pips) = t.amount;
        }
    }

    // Resolves a selector against the positions open right now. "oldest" and "newest" give at most
    // one; the other scopes filter, and a scope that names no filter returns all of them.
    std::vector<engine::Position> positions_for(const PositionSelector& sel) const {
        auto open = st.positions();
        // Sorting by time and then id makes the choice the same on every run even when positions
        // opened at the same instant.
        std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
            return std::tie(a.open_time, a.position_id) < std::tie(b.open_time, b.position_id);
        });
        std::vector<engine::Position> out;
        if (sel.scope == "oldest" || sel.scope == "newest") {
            if (!open.empty()) out.push_back(sel.scope == "oldest" ? open.front() : open.back());
            return out;
        }
        for (auto& p : open) {
            if (sel.scope == "long" && p.side != OrderSide::buy) continue;
            if (sel.scope == "short" && p.side != OrderSide::sell) continue;
            if (sel.scope == "client_id" && p.client_order_id != sel.client_id) continue;
            // Moving out of the list is fine because open is this method's own copy.
            out.push_back(std::move(p));
        }
        return out;
    }

    // Filters by side, type and client id first and picks the oldest or newest afterwards, so
    // "oldest" means the oldest among the matching orders.
    std::vector<engine::Order> pending_for(const PendingOrderSelector& sel) const {
        std::vector<engine::Order> out;
        for (auto& o : st.pending()) {
            if (sel.side != "any" && engine::to_string(o.side) != sel.side) continue;
            if (sel.order_type != "any" && engine::to_string(o.order_type) != sel.order_type) continue;
            if (sel.scope == "client_id" && o.client_order_id != sel.client_id) continue;
            out.push_back(std::move(o));
        }
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            // An order without a creation time sorts before all that have one.
            const UtcMicros ta = a.created_at.value_or(INT64_MIN), tb = b.created_at.value_or(INT64_MIN);
            return std::tie(ta, a.order_id) < std::tie(tb, b.order_id);
        });
        if ((sel.scope == "oldest" || sel.scope == "newest") && !out.empty()) {
            // Moved or copied into a separate object first, because the assignment to out destroys
            // the elements it held.
            engine::Order keep = sel.scope == "oldest" ? out.front() : out.back();
            out = {std::move(keep)};
        }
        return out;
    }

    // Replaces any earlier result of the same action, so only the last one recorded is kept.
    void remember(const char* kind, ojson payload) const {
        payload["kind"] = kind;
        st.last_action_result = std::move(payload);
    }

    // Feeds the limits per day and session and the minimum gap between entries in entry_block.
    // Called only after place has returned, so an order that ended in an exception uses up no
    // allowance.
    void record_submission() const {
        if (const auto t = st.ctx->current_timestamp()) {
            st.entry_submissions.push_back(*t);
            st.last_entry_submission_bar_index = st.bar_index();
            ++st.entries_executed_this_bar;
        }
    }

    engine::BidAsk prices() const {
        const auto px = st.ctx->broker().get_bid_ask(st.symbol_id);
        // An entry cannot be priced without a quote, so this fails with an error; modifying orders
        // and break-even just return false in that case.
        if (!px) throw engine::StrategyError(st.symbol + ": no hay precio para colocar la orden");
        return *px;
    }

    // Turns the action's expiry into an instant and a policy on the request. A mode not handled
    // here leaves the request without an expiry.
    void expiration(const EntryAction& a, engine::OrderRequest& req) const {
        const UtcMicros now = st.now(a.id);
        const auto& e = a.expiration;
        if (e.mode == "timestamp") {
            const auto at = e.timestamp_utc
                                ? common::parse_iso_instant(*e.timestamp_utc, common::OffsetRule::assume_utc)
                                : std::nullopt;
            // An instant already past skips this entry only: the rest of the run still trades.
            if (!at || *at <= now) throw NotReady{a.id, "la fecha de expiración debe ser posterior al evento actual"};
            req.expires_at = *at;
            req.expires_policy = engine::ExpiryPolicy::timestamp;
        } else if (e.mode == "bars") {
            // Counts clock time and not bars actually seen: 3 bars of one hour expire three hours
            // from now, even if the market is closed in between.
            req.expires_at = now + e.bars.value_or(1) * engine::bar_duration(st.timeframe);
            req.expires_policy = engine::ExpiryPolicy::bars;
        } else if (e.mode == "session_end") {
            // Defaults to 23:59 UTC on weekdays, used when the instrument lists no session.
            std::string day = "mon-fri";
            int close = 1439;
            if (st.instrument && !st.instrument->sessions().empty()) {
                day = st.instrument->sessions().front().day;
                close = detail::clock_minute(st.instrument->sessions().front().close_utc, 1439);
            }
            static constexpr const char* abbr[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
            static constexpr const char* names[] = {"monday", "tuesday",  "wednesday", "thursday",
                                                    "friday", "saturday", "sunday"};
            // Midnight of the current UTC day, from which the closing times of this and the next
            // days are measured.
            const UtcMicros midnight = common::floor_div(now, common::kMicrosPerDay) * common::kMicrosPerDay;
            // Day 7 is needed as well as 0 to 6: for a session held only on Fridays, an order
            // placed on Friday after the close must reach the next Friday.
            for (int k = 0; k <= 7; ++k) {
                const UtcMicros candidate = midnight + k * common::kMicrosPerDay + close * common::kMicrosPerMinute;
                const int wd = common::weekday(candidate);
                // Weekdays count from Monday as 0, so wd < 5 covers Monday to Friday. Other
                // sessions match by short or full day name.
                const bool ok = day == "mon-fri" ? wd < 5 : (day == abbr[wd] || day == names[wd]);
                if (candidate > now && ok) {
                    req.expires_at = candidate;
                    req.expires_policy = engine::ExpiryPolicy::session_end;
                    return;
                }
            }
            // Reached when the session's day matches no known name, since a valid one would have
            // matched within the eight candidates.
            throw engine::StrategyError("no se pudo resolver el fin de la sesión para la expiración");
        }
    }

    // Handles the opposite side first, then builds and submits the order. A true result means
    // something was done, which for the "close" policy is a close without any new order.
    bool entry(const EntryAction& a, OrderSide side) const {
        const std::string side_text(engine::to_string(side));
        // Worked out from the positions as they are now and not from the policy snapshot, since an
        // earlier action on the same bar may have closed or opened some.
        const std::string opposite = st.opposite_policy(side_text, st.positions());
        const bool pending_order = a.order_type == "limit" || a.order_type == "stop";
        // Asks for the pending orders each time it is called, so a second call sees what happened
        // in between.
        const auto has_pending_of_side = [&] {
            const auto orders = st.pending();
            return std::any_of(orders.begin(), orders.end(), [&](const auto& o) { return o.side == side; });
        };
        if (opposite == "ignore") {
            remember("order_skipped", ojson{{"reason", "opposite_signal_ignored"}});
            return false;
        }
        if (opposite == "close" || opposite == "close_and_reverse") {
            // A reversal that could not place its order must not close anything first.
            if (opposite == "close_and_reverse" && pending_order && has_pending_of_side()) return false;
            std::vector<engine::Fill> fills;
            // The loop walks a copy, so closing positions inside it does not disturb the
            // iteration.
            for (const auto& p : st.positions()) {
                if (p.side == side) continue;
                for (auto& f : st.ctx->close(st.symbol, p.position_id, std::nullopt)) fills.push_back(std::move(f));
            }
            // Only the reversing policy goes on to place an order. The plain close is not recorded
            // as a submission and does not count towards the entry limits.
            if (opposite == "close") {
                remember("opposite_position_closed", ojson{{"fills", fills_json(fills)}});
                return !fills.empty();
            }
        }
        engine::OrderRequest req;
        sizing(a.risk, req);
        const Protection sl = protection(a.stop_loss);
        (sl.price ? req.sl_price : req.sl_pips) = sl.amount;
        req.client_order_id = a.client_order_id;
        req.comment = a.comment;
        const engine::BidAsk px = prices();
        // A buy is measured from the ask and a sell from the bid, the prices at which each would
        // trade.
        const double reference = side == OrderSide::buy ? px.ask : px.bid;
        std::optional<double> entry_price;
        if (pending_order) {
            // At most one pending entry per side: the new one is dropped while another is waiting.
            if (has_pending_of_side()) return false;
            // In "price_level" mode this number is the order's price itself; in the other modes it
            // is a distance. A missing node counts as 0 and is refused on the next line.
            const double d = a.entry_distance ? st.value(*a.entry_distance) : 0.0;
            if (!(d > 0.0)) throw NotReady{a.id};
            if (a.entry_mode == "price_level") {
                entry_price = d;
            } else {
                // A buy limit and a sell stop wait below the market, a sell limit and a buy stop
                // above it. A buy stop 15 pips of 0.0001 away from an ask of 1.2000 is placed at
                // 1.2015.
                const bool below = (side == OrderSide::buy) == (a.order_type == "limit");
                double distance = d * st.pip_size;
                if (a.entry_mode == "ticks") distance = d * st.tick_size;
                if (a.entry_mode == "atr_multiple") {
                    const std::string& atr_id = a.entry_atr_indicator_id.value_or(std::string());
                    distance = d * st.at(st.indicator(atr_id, &a.id), 0, atr_id);
                }
                entry_price = reference + (below ? -1.0 : 1.0) * distance;
            }
            req.order_type = a.order_type == "limit" ? engine::OrderType::limit : engine::OrderType::stop;
            req.price = entry_price;
            expiration(a, req);
        }
        if (a.take_profit) {
            const Protection tp = protection(*a.take_profit);
            (tp.price ? req.tp_price : req.tp_pips) = tp.amount;
        }
        if (!a.take_profits.empty()) {
            // Targets of a pending order are measured from the price at which it will work, not
            // from today's quote.
            const double ref = entry_price.value_or(reference);
            std::vector<std::pair<double, double>> tps;
            for (const auto& t : a.take_profits) {
                // A share of 50 percent becomes 0.5, paired with the absolute price of its target.
                tps.emplace_back(t.fraction_percent / 100.0, level(protection(t.target), side, ref, true));
            }
            req.tps = std::move(tps);
            req.be_on_tp1 = a.break_even_after_first_target;
            req.be_plus_pips = a.break_even_plus_pips;
        }
        const auto orders = st.ctx->place(st.symbol, side, req);
        remember("order_submitted", ojson{{"orders", orders_json(orders)}});
        // Comes after the submission, so refused orders are not counted.
        record_submission();
        return true;
    }

    bool operator()(const BuyAction& a) const { return entry(a, OrderSide::buy); }
    bool operator()(const SellAction& a) const { return entry(a, OrderSide::sell); }

    // Closes each selected position in full by its id. The result is recorded even when nothing
    // matched, with an empty list of fills.
    bool operator()(const CloseAction& a) const {
        std::vector<engine::Fill> fills;
        for (const auto& p : positions_for(a.selector)) {
            for (auto& f : st.ctx->close(st.symbol, p.position_id, std::nullopt)) fills.push_back(std::move(f));
        }
        remember("positions_closed", ojson{{"fills", fills_json(fills)}});
        return !fills.empty();
    }

    // Closes part of each selected position, either a fixed number of lots or a percentage of its
    // current volume.
    bool operator()(const ClosePartialAction& a) const {
        const auto selected = positions_for(a.selector);
        const std::optional<ValueReference>& node = a.mode == "lots" ? a.volume : a.percent;
        const double v = node ? st.value(*node) : 0.0;
        std::vector<engine::Fill> fills;
        // A missing, zero, negative or NaN amount closes nothing and is recorded as an empty
        // result.
        if (selected.empty() || !(v > 0.0)) {
            remember("partial_close", ojson{{"fills", ojson::array()}});
            return false;
        }
        const auto& settings = st.ctx->broker().settings();
        for (const auto& p : selected) {
            // Half of 0.25 lots is 0.125, which with a step of 0.01 is cut down to 0.12. The 1e-9
            // keeps an exact multiple from losing a step to rounding (0.3 / 0.1 is slightly under
            // 3 in binary), and the final rounding to eight decimals clears the noise of the
            // product.
            const double requested = a.mode == "lots" ? v : p.volume * v / 100.0;
            // The broker takes only whole lot steps, and no remainder below the minimum lot.
            const double stepped =
                std::round(std::floor(requested / settings.lot_step + 1e-9) * settings.lot_step * 1e8) / 1e8;
            std::optional<double> volume = stepped;
            // An empty volume closes the whole position. With 0.15 lots, a minimum of 0.1 and 50
            // percent asked, 0.07 would leave 0.08, which is below the minimum, so all 0.15 are
            // closed. This test comes before the next one, which would otherwise skip the
            // position.
            if (requested >= p.volume - 1e-9 || p.volume - stepped < settings.min_lot - 1e-9) {
                volume.reset();
            } else if (stepped < settings.min_lot - 1e-9) {
                // The amount is too small to trade and enough would remain open, so this position
                // is left alone: 10 percent of 0.5 lots is 0.05, below a minimum of 0.1.
                continue;
            }
            for (auto& f : st.ctx->close(st.symbol, p.position_id, volume)) fills.push_back(std::move(f));
        }
        const bool any = !fills.empty();
        remember("partial_close", ojson{{"fills", fills_json(fills)}});
        return any;
    }

    bool operator()(const CancelPendingAction& a) const {
        // Without a selector, the action's own side picks the orders. Values builds the same
        // default for the trace, so change both together.
        const PendingOrderSelector sel = a.selector.value_or(PendingOrderSelector{"all", a.side, "any", std::nullopt});
        ojson ids = ojson::array();
        for (const auto& o : pending_for(sel)) {
            st.ctx->cancel(o.order_id);
            ids.push_back(o.order_id);
        }
        const bool any = !ids.empty();
        remember("pending_cancelled", ojson{{"order_ids", std::move(ids)}});
        return any;
    }

    // Moves price, stop and target of each matching order; parts the action does not set are left
    // out of the change.
    bool operator()(const ModifyPendingAction& a) const {
        const auto px = st.ctx->broker().get_bid_ask(st.symbol_id);
        if (!px) return false;
        ojson modified = ojson::array();
        for (const auto& o : pending_for(a.selector)) {
            engine::OrderChanges changes;
            if (a.entry_price) {
                const Protection e = protection(*a.entry_price);
                if (e.price) {
                    changes.price = e.amount;
                } else {
                    // A distance is measured from the market now, not from the order's old price,
                    // with the same below or above rule as a new pending entry.
                    const double market = o.side == OrderSide::buy ? px->ask : px->bid;
                    const bool below = (o.side == OrderSide::buy) == (o.order_type == engine::OrderType::limit);
                    changes.price = market + (below ? -1.0 : 1.0) * e.amount * st.pip_size;
                }
            }
            // Stop and target are measured from the new price when it changes in this action,
            // otherwise from the order's present one.
            const double working = changes.price.value_or(o.price.value_or(0.0));
            if (a.stop_loss) changes.stop_loss = level(protection(*a.stop_loss), o.side, working, false);
            if (a.take_profit) changes.take_profit = level(protection(*a.take_profit), o.side, working, true);
            modified.push_back(detail::order_record(st.ctx->broker().modify_order(o.order_id, changes)));
        }
        const bool any = !modified.empty();
        remember("pending_modified", ojson{{"orders", std::move(modified)}});
        return any;
    }

    // Moves stops to the open price plus an offset for positions that have gained enough. Nothing
    // happens with no match, a negative offset or no quote.
    bool operator()(const BreakEvenAction& a) const {
        const auto selected = positions_for(a.selector);
        const double plus = st.value(a.plus_pips);
        const auto px = st.ctx->broker().get_bid_ask(st.symbol_id);
        if (selected.empty() || plus < 0 || !px) return false;
        ojson moved = ojson::array();
        for (const auto& p : selected) {
            // The price at which the position would be closed: the bid for a buy, the ask for a
            // sell.
            const double current = p.side == OrderSide::buy ? px->bid : px->ask;
            const double move = p.side == OrderSide::buy ? current - p.open_price : p.open_price - current;
            // The gain has to reach the activation distance; the tiny margin lets an exact hit
            // count despite rounding. A buy opened at 1.1000 with an activation of 10 pips of
            // 0.0001 qualifies once the bid is 1.1010.
            if (a.activation && move + 1e-12 < distance_price(protection(*a.activation), p.open_price)) continue;
            // A refusal by the broker for one position leaves that one out of the result and the
            // loop goes on to the others.
            try {
                const auto after = st.ctx->broker().move_to_breakeven(p.position_id, plus);
                moved.push_back(ojson{{"position_id", p.position_id},
                                      {"stop_loss", after.stop_loss ? ojson(*after.stop_loss) : ojson(nullptr)}});
            } catch (const engine::BrokerError&) {
            }
        }
        const bool any = !moved.empty();
        remember("break_even", ojson{{"positions", std::move(moved)}});
        return any;
    }

    // These two modes have a distance that changes with every bar, so the stop is recomputed by
    // apply_dynamic_trailing. The other modes hand a fixed distance to the broker.
    static bool is_dynamic(const TrailingStopAction& a) {
        return a.mode == "bar_extrema" || a.mode == "indicator_distance";
    }

    // The distance multiplier m: distance_pips, else distance, else 1.
    double trailing_multiplier(const TrailingStopAction& a) const {
        const std::optional<ValueReference>& node = a.distance_pips ? a.distance_pips : a.distance;
        const double m = node ? st.value(*node) : 1.0;
        if (!(m > 0.0)) throw NotReady{a.id};
        return m;
    }

    // |newest value of the action's indicator × m|.
    double indicator_distance(const TrailingStopAction& a, double m) const {
        const std::string& id = a.indicator_id.value_or(std::string());
        return std::abs(st.at(st.indicator(id, &a.id), 0, id) * m);
    }

    // Sets up trailing for the selected positions. For the fixed modes the broker gets distances
    // in ticks; for the dynamic ones only the registry changes and no stop moves yet.
    bool operator()(const TrailingStopAction& a) const {
        const auto selected = positions_for(a.selector);
        if (selected.empty()) return false;
        const double m = trailing_multiplier(a);
        // Pips are the default reading of the multiplier, which the modes below replace.
        double distance = m * st.pip_size;
        if (a.mode == "ticks") distance = m * st.tick_size;
        if (a.mode == "atr_multiple" || a.mode == "indicator_distance") distance = indicator_distance(a, m);
        if (a.mode == "bar_extrema") distance = 0.0;
        // Expressed in ticks and measured from a reference of 0, as there is no single position
        // yet to measure from. Zero means no activation threshold or step was given.
        const double activation = a.activation ? distance_price(protection(*a.activation), 0.0) / st.tick_size : 0.0;
        const double step = a.step ? distance_price(protection(*a.step), 0.0) / st.tick_size : 0.0;
        ojson ids = ojson::array();
        for (const auto& p : selected) {
            if (is_dynamic(a)) {
                // Moved bar by bar by the dynamic pass; a later such action replaces this one.
                auto& registry = st.dynamic_trailing;
                const auto it = std::find_if(registry.begin(), registry.end(),
                                             [&](const auto& entry) { return entry.first == p.position_id; });
                if (it == registry.end()) {
                    // The registry keeps a pointer to the action, not a copy, and reads it on
                    // later bars. The action must therefore be the one held by the compiled model,
                    // which outlives it, and never a temporary.
                    registry.emplace_back(p.position_id, &a);
                } else {
                    it->second = &a;
                }
            } else {
                engine::PositionChanges changes;
                // A distance of 0.0020 with a tick of 0.00001 is 200 points.
                changes.trailing_stop_points = distance / st.tick_size;
                changes.trailing_activation_points = activation;
                changes.trailing_step_points = step;
                st.ctx->broker().modify_position(p.position_id, changes);
            }
            ids.push_back(p.position_id);
        }
        remember("trailing_configured", ojson{{"mode", a.mode},
                                              {"positions", ids},
                                              {"distance_price", distance},
                                              {"activation_points", activation},
                                              {"step_points", step}});
        return !ids.empty();
    }

    // Adds a position to one side with its own size, stop and target, submitted without a price of
    // its own.
    bool operator()(const AddPositionAction& a) const {
        std::string side = a.side;
        if (side == "current") {
            // The same position the policy check resolved the side from: the most recent one.
            const auto newest = st.current_position();
            side = newest ? std::string(engine::to_string(newest->side)) : std::string();
        }
        // Covers "current" with nothing open, for which the side is empty.
        if (side != "buy" && side != "sell") {
            remember("pyramiding_skipped", ojson{{"reason", "no_current_position"}});
            return false;
        }
        const OrderSide wanted = side_of(side);
        const auto open = st.positions();
        const auto count = std::count_if(open.begin(), open.end(), [&](const auto& p) { return p.side == wanted; });
        // The action's own limit counts only open positions of the wanted side; it applies in
        // addition to the limits of the policy.
        if (count >= a.max_positions) {
            remember("pyramiding_skipped", ojson{{"reason", "max_positions"}});
            return false;
        }
        engine::OrderRequest req;
        sizing(a.size, req);
        stops(a.stop_loss, a.take_profit, req);
        req.client_order_id = a.client_order_id;
        req.comment = a.comment;
        const auto orders = st.ctx->place(st.symbol, wanted, req);
        remember("position_added", ojson{{"orders", orders_json(orders)}});
        record_submission();
        return true;
    }
};

// Each value as resolved now, null while it is not ready.
struct Values {
    State& st;

    // Resolving a value for the trace must not stop the bar, so only NotReady turns into null; any
    // other exception still passes through.
    ojson v(const std::optional<ValueReference>& node) const {
        if (!node) return nullptr;
        try {
            return st.value(*node);
        } catch (const NotReady&) {
            return nullptr;
        }
    }
    ojson v(const ValueReference& node) const { return v(std::optional<ValueReference>(node)); }

    ojson entry(const EntryAction& a) const {
        // risk_pct repeats the size only when it is a percentage of equity; for other modes it is
        // null, so it cannot be mistaken for lots or an amount.
        const bool pct = a.risk.mode == "percent_equity";
        ojson sizing_value = a.risk.mode == "global" ? ojson(st.model->money_management.value) : v(a.risk.value);
        ojson targets = ojson::array();
        for (const auto& t : a.take_profits) {
            targets.push_back(
                ojson{{"fraction_percent", t.fraction_percent}, {"mode", t.target.mode}, {"value", v(t.target.value)}});
        }
        ojson out{
            {"sizing_mode", a.risk.mode},
            {"sizing_value", sizing_value},
            {"risk_pct", pct ? sizing_value : ojson(nullptr)},
            {"entry_distance", v(a.entry_distance)},
            {"entry_mode", a.entry_mode},
            {"expiration_mode", a.expiration.mode},
            {"expiration_bars", a.expiration.bars ? ojson(*a.expiration.bars) : ojson(nullptr)},
            {"expiration_timestamp", a.expiration.timestamp_utc ? ojson(*a.expiration.timestamp_utc) : ojson(nullptr)},
            {"client_order_id", a.client_order_id ? ojson(*a.client_order_id) : ojson(nullptr)},
            {"comment", a.comment},
            {"stop_loss_mode", a.stop_loss.mode},
            {"stop_loss", v(a.stop_loss.value)},
            {"scaled_targets", std::move(targets)}};
        // Unlike the optional members above, these keys are absent, not null, when the action has
        // no single target.
        if (a.take_profit) {
            out["take_profit_mode"] = a.take_profit->mode;
            out["take_profit"] = v(a.take_profit->value);
        }
        return out;
    }
    ojson operator()(const BuyAction& a) const { return entry(a); }
    ojson operator()(const SellAction& a) const { return entry(a); }
    ojson operator()(const CloseAction& a) const { return ojson{{"selector", selector_json(a.selector)}}; }
    ojson operator()(const ClosePartialAction& a) const {
        return ojson{{"mode", a.mode},
                     {"value", v(a.mode == "lots" ? a.volume : a.percent)},
                     {"selector", selector_json(a.selector)}};
    }
    ojson operator()(const CancelPendingAction& a) const {
        return ojson{
            {"selector", selector_json(a.selector.value_or(PendingOrderSelector{"all", a.side, "any", std::nullopt}))}};
    }
    ojson operator()(const ModifyPendingAction& a) const {
        const auto val = [&](const std::optional<ProtectionSpec>& p) { return p ? v(p->value) : ojson(nullptr); };
        return ojson{{"selector", selector_json(a.selector)},
                     {"entry_price", val(a.entry_price)},
                     {"stop_loss", val(a.stop_loss)},
                     {"take_profit", val(a.take_profit)}};
    }
    ojson operator()(const BreakEvenAction& a) const {
        return ojson{{"plus_pips", v(a.plus_pips)},
                     {"activation", a.activation ? v(a.activation->value) : ojson(nullptr)},
                     {"activation_mode", a.activation ? ojson(a.activation->mode) : ojson(nullptr)},
                     {"selector", selector_json(a.selector)}};
    }
    ojson operator()(const TrailingStopAction& a) const {
        // Prefers distance_pips over distance, as trailing_multiplier does, so the trace shows the
        // number the action uses.
        return ojson{{"mode", a.mode},
                     {"distance", v(a.distance_pips ? a.distance_pips : a.distance)},
                     {"activation", a.activation ? v(a.activation->value) : ojson(nullptr)},
                     {"step", a.step ? v(a.step->value) : ojson(nullptr)},
                     {"lookback_bars", a.lookback_bars},
                     {"selector", selector_json(a.selector)}};
    }
    ojson operator()(const AddPositionAction& a) const {
        return ojson{
            {"side", a.side},
            {"sizing_mode", a.size.mode},
            {"sizing_value", a.size.mode == "global" ? ojson(st.model->money_management.value) : v(a.size.value)},
            {"max_positions", a.max_positions},
            {"client_order_id", a.client_order_id ? ojson(*a.client_order_id) : ojson(nullptr)}};
    }
};

}  // namespace

// Describes an action's inputs for the trace without sending anything to the broker. Values depend
// on the moment, so a call after the action ran can differ from one before it.
ojson State::action_values(const Action& action) { return std::visit(Values{*this}, action); }

namespace {

// Gives the trace a stable name for a refusal. An error of a kind not tested here is reported
// under the base name.
const char* broker_error_name(const engine::BrokerError& e) {
    if (dynamic_cast<const engine::InsufficientMarginError*>(&e)) return "InsufficientMarginError";
    if (dynamic_cast<const engine::MarginCallActiveError*>(&e)) return "MarginCallActiveError";
    return "BrokerError";
}

// The common start of a trailing entry; the caller adds the outcome once the broker has answered.
ojson dynamic_entry(const TrailingStopAction& a, double candidate) {
    return ojson{{"id", a.id},
                 {"action", "dynamic_trailing_update"},
                 {"values", ojson{{"mode", a.mode}, {"candidate", candidate}}}};
}

}  // namespace

// Recomputes the stop of each registered position and moves it only in the position's favour. Each
// attempt that passes the thresholds adds a trace entry, whether the broker accepted or refused
// it.
void State::apply_dynamic_trailing(std::string& items) {
    const auto px = ctx->broker().get_bid_ask(symbol_id);
    if (!px || dynamic_trailing.empty()) return;
    // Remembers where this pass begins in the text, so its entries can be cut off again if a value
    // is missing.
    const std::size_t start = items.size();
    std::map<std::string, engine::Position> open;
    for (auto& p : positions()) open.emplace(p.position_id, std::move(p));
    // Forgets positions that have closed since. This also guarantees that the lookup by id in the
    // loop below finds its position.
    std::erase_if(dynamic_trailing, [&](const auto& entry) { return !open.contains(entry.first); });
    const Actions act{*this};
    try {
        for (const auto& [position_id, action] : dynamic_trailing) {
            const TrailingStopAction& a = *action;
            const engine::Position& p = open.at(position_id);
            const bool buy = p.side == OrderSide::buy;
            const double current = buy ? px->bid : px->ask;
            const double move = buy ? current - p.open_price : p.open_price - current;
            // The same activation test as for break-even: a position that has not gained enough
            // keeps its stop for now.
            if (a.activation && move + 1e-12 < act.distance_price(act.protection(*a.activation), p.open_price)) {
                continue;
            }
            double candidate = 0.0;
            if (a.mode == "bar_extrema") {
                // The newest lookback_bars primary bars, the current one included.
                const detail::SeriesData& extremes = series(OHLCSeries{a.id, buy ? "low" : "high"});
                candidate = at(extremes, 0, a.id);
                // Walks back from the newest bar to the lowest low or highest high. For a long
                // with a lookback of 3 and lows of 1.10, 1.08 and 1.09, the candidate is 1.08.
                for (int k = 1; k < a.lookback_bars; ++k) {
                    const double v = at(extremes, k, a.id);
                    candidate = buy ? std::min(candidate, v) : std::max(candidate, v);
                }
                if (a.offset) {
                    const double offset = act.distance_price(act.protection(*a.offset), p.open_price);
                    // The offset moves the stop further from the market: lower for a long, higher
                    // for a short.
                    candidate += buy ? -offset : offset;
                }
            } else {
                const double v = act.indicator_distance(a, act.trailing_multiplier(a));
                candidate = buy ? px->bid - v : px->ask + v;
            }
            // Positive when the candidate is tighter than the present stop: for a long, 1.105
            // against 1.100 is 0.005. A position without a stop accepts any candidate, hence
            // infinity.
            const double improvement = !p.stop_loss ? std::numeric_limits<double>::infinity()
                                       : buy        ? candidate - *p.stop_loss
                                                    : *p.stop_loss - candidate;
            const double min_step =
                a.step ? act.distance_price(act.protection(*a.step), p.stop_loss.value_or(p.open_price)) : 0.0;
            // Refuses to loosen or merely repeat a stop, and ignores gains smaller than the
            // configured step.
            if (improvement <= 1e-12 || improvement + 1e-12 < min_step) continue;
            ojson entry = dynamic_entry(a, candidate);
            try {
                engine::PositionChanges changes;
                changes.stop_loss = candidate;
                const engine::Position after = ctx->broker().modify_position(position_id, changes);
                // Filled in only after the broker has accepted, so a refusal goes to the handler
                // below with none of these set.
                entry["executed"] = true;
                entry["rejected"] = false;
                entry["reason_code"] = nullptr;
                entry["reason"] = nullptr;
                entry["broker_result"] =
                    ojson{{"position_id", position_id},
                          {"stop_loss", after.stop_loss ? ojson(*after.stop_loss) : ojson(nullptr)},
                          {"step_points", min_step / tick_size}};
            } catch (const engine::BrokerError& e) {
                // The refusal belongs to this position only; the loop continues with the next one.
                entry["executed"] = false;
                entry["rejected"] = true;
                entry["reason_code"] = broker_error_name(e);
                entry["reason"] = e.what();
            }
            detail::next_item(items);
            common::json_text::append_compact(items, entry);
        }
    } catch (const NotReady& nr) {
        // Stops already moved in this pass stay moved; the bar shows only why the pass stopped.
        items.resize(start);
        detail::next_item(items);
        common::json_text::append_compact(
            items, ojson{{"id", nr.node_id},
                         {"action", "dynamic_trailing_update"},
                         {"values", ojson::object()},
                         {"executed", false},
                         {"rejected", false},
                         {"reason_code", "VALUE_NOT_READY"},
                         {"reason", "El trailing dinámico todavía no tiene datos suficientes."}});
    }
}

// Runs one action and tells whether it had an effect. NotReady and broker errors are not caught
// here, so the caller has to handle them.
bool State::execute(const Action& action) {
    // Cleared first, because some paths return without recording anything and would otherwise show
    // the result of the previous action.
    last_action_result = ojson::object();
    return std::visit(Actions{*this}, action);
}

}  // namespace corvane::visual
