/*
 * Runs live replay sessions over WebSocket connections. serve_connection attaches a socket to its
 * session, makes it the receiver of the session's frames and sends a first snapshot; from then on
 * each text goes through receive_text, parse_message and dispatch, which picks a handler from the
 * routes table and returns its answer or an error. set_views takes another path: its bars are
 * loaded off the loop while views_loading is set, and texts that arrive meanwhile wait in the
 * session's held queue, shared by its connections. run_held replays them once the views are in
 * place. sink_owner names the connection that holds the frames, and the session pauses when that
 * one closes.
 */
#include "corvane_backtester/ui/replay/ws.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/http/websocket.hpp"

namespace corvane::ui {
namespace replay {
namespace {

using common::ojson;

// One logger, looked up on the first call and kept for the life of the program.
std::shared_ptr<spdlog::logger> ws_log() {
    static const auto logger = logging::get_logger("corvane_backtester.ui.replay.ws");
    return logger;
}

// A field missing or of the wrong kind; the text is the answer's message.
class MessageFieldError : public SessionError {
public:
    using SessionError::SessionError;
};

// The value as JSON text, so a string keeps its quotes in an error: "abc" is told apart from a
// bare abc or a number.
std::string shown(const ojson& value) { return value.dump(); }

// The fields of one message in the kinds the protocol gives them.
class Fields {
public:
    // Only a reference is kept, so the message must outlive this object and any pointer or
    // reference got from it.
    explicit Fields(const ojson& message) : message_(message) {}

    // A message that is not an object has no fields, so a list or a bare number is refused later
    // by need() like a missing field. A field holding null is still found: the pointer is set and
    // points to a JSON null.
    const ojson* find(std::string_view name) const {
        if (!message_.is_object()) return nullptr;
        auto it = message_.find(std::string(name));
        return it == message_.end() ? nullptr : &*it;
    }
    // Refuses absence only. A null value passes here and is left to the kind check of the caller,
    // or handed on as null where there is none.
    const ojson& need(std::string_view name) const {
        const ojson* value = find(name);
        if (value == nullptr) throw MessageFieldError("'" + std::string(name) + "'");
        return *value;
    }
    // Null counts as absent, which is why the optional readers below treat {"price": null} and {}
    // alike.
    bool present(std::string_view name) const {
        const ojson* value = find(name);
        return value != nullptr && !value->is_null();
    }

    // A JSON number or a numeric text; never NaN or an infinity.
    static double to_number(std::string_view name, const ojson& value) {
        double out = 0.0;
        if (value.is_number()) {
            out = value.get<double>();
        } else if (value.is_string()) {
            // Blanks around the number are dropped first, so " 1.5 " reads as 1.5, and a text of
            // blanks alone becomes empty and is refused below.
            const std::string text = common::strip(value.get<std::string>());
            char* end = nullptr;
            errno = 0;
            out = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
            // strtod stops at the first character it cannot use. Unless it stopped at the very end
            // the text is not wholly a number: "1.5x" leaves end on the x and is refused.
            if (text.empty() || end != text.c_str() + text.size()) {
                throw MessageFieldError(std::string(name) + " debe ser un número: " + shown(value));
            }
        } else {
            throw MessageFieldError(std::string(name) + " debe ser un número: " + shown(value));
        }
        // strtod also reads "nan" and "inf", and turns "1e999" into an infinity, so this check is
        // what keeps such values out of prices and volumes.
        if (!std::isfinite(out)) throw MessageFieldError(std::string(name) + " debe ser un número finito");
        return out;
    }
    double number(std::string_view name) const { return to_number(name, need(name)); }
    std::optional<double> number_opt(std::string_view name) const {
        if (!present(name)) return std::nullopt;
        return to_number(name, *find(name));
    }
    // The fallback stands in for an absent or null field only; a field present with a bad value
    // still throws.
    double number_or(std::string_view name, double fallback) const { return number_opt(name).value_or(fallback); }

    // Passed on as given: a number or nothing; any other kind is refused by name.
    std::optional<double> raw_number(std::string_view name) const {
        if (!present(name)) return std::nullopt;
        // Stricter than number_opt: the text "1.1" is a number there but is refused here, so
        // moving a field from one reader to the other changes what clients may send.
        const ojson& value = *find(name);
        if (!value.is_number()) throw MessageFieldError(std::string(name) + " debe ser un número: " + shown(value));
        const double out = value.get<double>();
        if (!std::isfinite(out)) throw MessageFieldError(std::string(name) + " debe ser un número finito");
        return out;
    }
    std::optional<long long> raw_integer(std::string_view name, long long min) const {
        const auto value = raw_number(name);
        if (!value) return std::nullopt;
        // The value arrives as a double, so 3.0 passes as 3 and 3.5 is refused. The 1e15 ceiling
        // lies below 2^53, where doubles still hold each integer exactly, and well inside long
        // long, so the cast below loses nothing.
        if (*value != std::floor(*value) || *value < static_cast<double>(min) || *value > 1e15) {
            throw MessageFieldError(std::string(name) + " debe ser un entero no menor que " + std::to_string(min) +
                                    ": " + shown(*find(name)));
        }
        return static_cast<long long>(*value);
    }

    // false, 0, empty text, null and absence are false; anything else is true.
    bool boolean(std::string_view name) const {
        const ojson* value = find(name);
        if (value == nullptr || value->is_null()) return false;
        if (value->is_boolean()) return value->get<bool>();
        if (value->is_number()) return value->get<double>() != 0.0;
        // Text is judged by its length alone, so "false" and "0" are both true.
        if (value->is_string()) return !value->get<std::string>().empty();
        // An empty list or object counts as false too.
        if (value->is_array() || value->is_object()) return !value->empty();
        return true;
    }

    // An empty text is a valid text here; it is up to the caller or the session to refuse it.
    std::string text(std::string_view name) const {
        const ojson& value = need(name);
        if (!value.is_string()) throw MessageFieldError(std::string(name) + " debe ser un texto: " + shown(value));
        return value.get<std::string>();
    }
    // The fallback covers absence and null. An empty text is present, so it is returned as it is.
    std::string text_or(std::string_view name, std::string fallback) const {
        if (!present(name)) return fallback;
        return text(name);
    }
    std::optional<std::string> text_opt(std::string_view name) const {
        if (!present(name)) return std::nullopt;
        return text(name);
    }

    static common::UtcMicros to_instant(std::string_view name, const ojson& value) {
        if (!value.is_string()) {
            throw MessageFieldError(std::string(name) + " debe ser un instante ISO 8601: " + shown(value));
        }
        // The offset is required because the result is a UTC instant: a time such as
        // 2024-03-01T10:00:00, with no zone, could not be placed and is refused.
        const auto t = common::parse_iso_instant(value.get<std::string>(), common::OffsetRule::require);
        if (!t) {
            throw MessageFieldError(std::string(name) +
                                    " debe ser un instante ISO 8601 con zona horaria: " + value.get<std::string>());
        }
        return *t;
    }
    common::UtcMicros instant(std::string_view name) const { return to_instant(name, need(name)); }
    // Absent, null or empty text: none.
    std::optional<common::UtcMicros> instant_opt(std::string_view name) const {
        // Uses find and not present, since the empty text has to count as absent as well. A
        // non-empty text that does not parse still throws.
        const ojson* value = find(name);
        if (value == nullptr || value->is_null() || (value->is_string() && value->get<std::string>().empty())) {
            return std::nullopt;
        }
        return to_instant(name, *value);
    }

    // The accepted spellings belong to the engine's parser; this method and the two after it turn
    // a failed parse into an error that quotes what was sent.
    engine::OrderSide side() const {
        const std::string s = text("side");
        const auto parsed = engine::parse_order_side(s);
        if (!parsed) throw MessageFieldError("side inválido: '" + s + "'");
        return *parsed;
    }
    engine::OrderType order_type() const {
        const std::string s = text("order_type");
        const auto parsed = engine::parse_order_type(s);
        if (!parsed) throw MessageFieldError("order_type inválido: '" + s + "'");
        return *parsed;
    }
    engine::ExpiryPolicy expires_policy() const {
        // The default goes through the same parser as a sent value, so "gtc" has to remain a
        // spelling that parse_expiry_policy knows.
        const std::string s = text_or("expires_policy", "gtc");
        const auto parsed = engine::parse_expiry_policy(s);
        if (!parsed) throw MessageFieldError("expires_policy inválido: '" + s + "'");
        return *parsed;
    }

private:
    const ojson& message_;
};

// The entries of a set_views message; the session checks the list itself.
std::vector<ViewRequest> view_requests(const Fields& fields) {
    const ojson& views = fields.need("views");
    if (!views.is_array()) throw MessageFieldError("views debe ser una lista de vistas");
    // Refused before any entry is copied: a longer list would be refused by the session anyway.
    if (views.size() > MAX_VIEWS_PER_SESSION) {
        throw SessionError("una sesión admite como máximo " + std::to_string(MAX_VIEWS_PER_SESSION) +
                           " vistas (se pidieron " + std::to_string(views.size()) + ")");
    }
    std::vector<ViewRequest> requests;
    requests.reserve(views.size());
    for (const ojson& v : views) {
        if (!v.is_object()) throw MessageFieldError("views debe ser una lista de vistas");
        // Each entry gets its own reader over v, so a missing or wrong field is reported under its
        // own name, such as view_id. One bad entry refuses the whole list, since nothing has
        // reached the session yet.
        Fields view(v);
        requests.push_back({view.text("view_id"), view.text("timeframe"), view.text_opt("symbol")});
    }
    return requests;
}

// What one route needs for one message. Apart from fields, which itself refers to the message, the
// members are references to things dispatch holds, so a route must not keep a Call after it
// returns. The initializer in dispatch follows this member order.
struct Call {
    SessionManager& manager;
    LiveSession& live;
    ReplaySession& session;
    const ojson& message;
    const std::string& type;
    Fields fields;
};

ojson ack(const std::string& type) { return ojson{{"type", "ack"}, {"for", type}}; }
// Adds one key to the plain ack: for a cancelled order the answer has type "ack", for
// "cancel_order" and its order_id.
ojson ack(const std::string& type, const char* key, ojson value) {
    ojson a = ack(type);
    a[key] = std::move(value);
    return a;
}

// The status is the one the order has when the session returns it, so it can already differ
// between a market order and a pending one.
ojson order_placed(const engine::Order& order) {
    return ojson{{"type", "order_placed"},
                 {"order_id", order.order_id},
                 {"status", std::string(engine::to_string(order.status))}};
}

// Kinds of answers that take the academy's notifications.
bool notifies(std::string_view type) {
    // A route missing from this list, such as pause or modify_order, is answered without
    // after_action being called. A new route that the notifications should hear about needs its
    // name here as well as in the table.
    static const std::vector<std::string_view> kinds = {"step_event",
                                                        "step_bar",
                                                        "seek",
                                                        "preview_risk",
                                                        "place_market_order",
                                                        "place_pending_order",
                                                        "place_bracket_order",
                                                        "close_position",
                                                        "add_indicator",
                                                        "change_timeframe",
                                                        "set_trade_note",
                                                        "note_drawing_created",
                                                        "save",
                                                        "report_progress_event"};
    return std::find(kinds.begin(), kinds.end(), type) != kinds.end();
}

using Route = std::function<std::optional<ojson>(Call&)>;

// An action that changes orders or positions: its state frame goes out before its answer.
template <class F>
std::optional<ojson> with_state_frame(Call& c, F&& action) {
    // The journal's length is taken before the action, so that emit_state_frame can tell which
    // entries are new: with 3 entries before a close and 4 after, it is handed 3. If the action
    // throws, no frame goes out and the exception reaches dispatch. Callers read their fields
    // before coming here, so a bad field changes nothing.
    const std::size_t closed_before = c.session.journal().size();
    ojson answer = action();
    c.session.emit_state_frame(closed_before);
    return answer;
}

// The table is built on the first call and not changed afterwards. Names are matched exactly. A
// route reports refusal by throwing, and dispatch turns that into the error answer, so the lambdas
// hold no error handling of their own.
const std::unordered_map<std::string, Route>& routes() {
    static const std::unordered_map<std::string, Route> table = {
        {"play",
         [](Call& c) -> std::optional<ojson> {
             // The speed may be left out, and then nothing is passed on. Unlike set_speed below,
             // which reads numeric text too, this one takes a JSON number only.
             c.session.play(c.fields.raw_number("speed"));
             // The status is read after the call, so the answer shows the state the session really
             // ended in.
             return ack(c.type, "status", std::string(to_string(c.session.status())));
         }},
        {"pause",
         [](Call& c) -> std::optional<ojson> {
             c.session.pause();
             return ack(c.type, "status", std::string(to_string(c.session.status())));
         }},
        {"set_speed",
         [](Call& c) -> std::optional<ojson> {
             c.session.set_speed(c.fields.number("speed"));
             // Answers with the speed the session holds after the change, not the number that was
             // sent.
             return ack(c.type, "speed", c.session.speed());
         }},
        {"step_event", [](Call& c) -> std::optional<ojson> { return c.session.step_event(); }},
        {"step_bar", [](Call& c) -> std::optional<ojson> { return c.session.step_bar(); }},
        {"step_back", [](Call& c) -> std::optional<ojson> { return c.session.step_back_bar(); }},
        {"seek", [](Call& c) -> std::optional<ojson> { return c.session.seek(c.fields.instant("target")); }},
        {"preview_risk",
         [](Call& c) -> std::optional<ojson> {
             const ojson& mode_value = c.fields.need("risk_mode");
             // A mode that is not a string takes the same path as an unknown word, so both get one
             // error that shows the value: risk_mode 5 and risk_mode "x" are refused alike.
             const auto mode = mode_value.is_string() ? engine::parse_risk_mode(mode_value.get<std::string>())
                                                      : std::optional<engine::RiskMode>{};
             if (!mode) throw MessageFieldError("risk_mode inválido: " + shown(mode_value));
             ojson result =
                 c.session.preview_risk(*mode, c.fields.number("risk_value"), c.fields.number("sl_distance_pips"));
             return ojson{{"type", "risk_preview"}, {"result", std::move(result)}};
         }},
        {"place_market_order",
         [](Call& c) {
             // The fields are read before with_state_frame starts, so a message with one bad field
             // places no order and sends no frame. Volume may come as numeric text; the stop,
             // target and trailing distance must be JSON numbers or be left out.
             const auto side = c.fields.side();
             const double volume = c.fields.number("volume");
             const auto sl = c.fields.raw_number("stop_loss");
             const auto tp = c.fields.raw_number("take_profit");
             const auto trailing = c.fields.raw_number("trailing_stop_points");
             return with_state_frame(
                 c, [&] { return order_placed(c.session.place_market_order(side, volume, sl, tp, trailing)); });
         }},
        {"place_pending_order",
         [](Call& c) {
             PendingOrderRequest r;
             r.side = c.fields.side();
             r.order_type = c.fields.order_type();
             r.volume = c.fields.number("volume");
             r.price = c.fields.number("price");
             r.stop_limit_price = c.fields.number_opt("stop_limit_price");
             r.stop_loss = c.fields.raw_number("stop_loss");
             r.take_profit = c.fields.raw_number("take_profit");
             r.trailing_stop_points = c.fields.raw_number("trailing_stop_points");
             // An absent, null or empty expiry means none; the policy below is read on its own and
             // falls back to "gtc".
             r.expires_at = c.fields.instant_opt("expires_at");
             r.expires_policy = c.fields.expires_policy();
             return with_state_frame(c, [&] { return order_placed(c.session.place_pending_order(r)); });
         }},
        {"place_bracket_order",
         [](Call& c) {
             BracketOrderRequest r;
             r.side = c.fields.side();
             r.order_type = c.fields.order_type();
             r.total_volume = c.fields.number("total_volume");
             // A bracket must name its stop: this is number, which refuses absence, where the
             // single-order routes read an optional one.
             r.stop_loss = c.fields.number("stop_loss");
             const ojson& tps = c.fields.need("take_profits");
             if (!tps.is_array())
                 throw MessageFieldError("take_profits debe ser una lista de pares [fracción, precio]");
             // Each target is a pair of fraction and price, kept in the order sent: [[0.5,
             // 1.1050], [0.5, 1.1100]] gives two targets of half the volume each. Just the shape
             // and the numbers are checked here, and an empty list goes on to the session as it
             // is.
             for (const ojson& pair : tps) {
                 if (!pair.is_array() || pair.size() != 2) {
                     throw MessageFieldError("take_profits debe ser una lista de pares [fracción, precio]");
                 }
                 r.take_profits.emplace_back(Fields::to_number("take_profits", pair[0]),
                                             Fields::to_number("take_profits", pair[1]));
             }
             // The price is optional for a bracket, unlike for a pending order, so an absent one
             // reaches the session as nothing.
             r.price = c.fields.raw_number("price");
             r.trailing_stop_points = c.fields.raw_number("trailing_stop_points");
             r.be_on_tp1 = c.fields.boolean("be_on_tp1");
             r.be_plus_pips = c.fields.number_or("be_plus_pips", 0.0);
             r.expires_at = c.fields.instant_opt("expires_at");
             r.expires_policy = c.fields.expires_policy();
             return with_state_frame(c, [&] {
                 // One bracket can produce several orders, so the answer is a list under its own
                 // type instead of order_placed.
                 ojson orders = ojson::array();
                 for (const auto& order : c.session.place_bracket_order(r)) {
                     orders.push_back(
                         ojson{{"order_id", order.order_id}, {"status", std::string(engine::to_string(order.status))}});
                 }
                 return ojson{{"type", "bracket_placed"}, {"orders", std::move(orders)}};
             });
         }},
        {"modify_order",
         [](Call& c) {
             const std::string id = c.fields.text("order_id");
             // An absent field and a null one both leave a change empty, so null cannot ask for a
             // stop to be taken away. The clear flags below carry that request separately.
             engine::OrderChanges changes;
             changes.price = c.fields.raw_number("price");
             changes.stop_limit_price = c.fields.number_opt("stop_limit_price");
             changes.stop_loss = c.fields.raw_number("stop_loss");
             changes.take_profit = c.fields.raw_number("take_profit");
             changes.trailing_stop_points = c.fields.raw_number("trailing_stop_points");
             changes.clear_stop_loss = c.fields.boolean("clear_stop_loss");
             changes.clear_take_profit = c.fields.boolean("clear_take_profit");
             changes.unlink_bracket = c.fields.boolean("unlink_bracket");
             return with_state_frame(c, [&] {
                 c.session.modify_order(id, changes);
                 return ack(c.type, "order_id", id);
             });
         }},
        {"cancel_order",
         [](Call& c) {
             const std::string id = c.fields.text("order_id");
             return with_state_frame(c, [&] {
                 c.session.cancel_order(id);
                 return ack(c.type, "order_id", id);
             });
         }},
        {"modify_position",
         [](Call& c) {
             const std::string id = c.fields.text("position_id");
             // The same rule as for orders: an empty change means the field was not sent, and
             // removal is asked for through the clear flags.
             engine::PositionChanges changes;
             changes.stop_loss = c.fields.raw_number("stop_loss");
             changes.take_profit = c.fields.raw_number("take_profit");
             changes.trailing_stop_points = c.fields.raw_number("trailing_stop_points");
             changes.clear_stop_loss = c.fields.boolean("clear_stop_loss");
             changes.clear_take_profit = c.fields.boolean("clear_take_profit");
             changes.unlink_bracket = c.fields.boolean("unlink_bracket");
             return with_state_frame(c, [&] {
                 c.session.modify_position(id, changes);
                 return ack(c.type, "position_id", id);
             });
         }},
        {"move_to_breakeven",
         [](Call& c) {
             const std::string id = c.fields.text("position_id");
             // With no extra_pips the stop is asked to go to break-even with an extra of 0.
             const double extra = c.fields.number_or("extra_pips", 0.0);
             return with_state_frame(c, [&] {
                 c.session.move_to_breakeven(id, extra);
                 return ack(c.type, "position_id", id);
             });
         }},
        {"close_position",
         [](Call& c) {
             const std::string id = c.fields.text("position_id");
             // An absent volume is passed on as nothing, not as 0, which leaves the session to
             // tell a close without a volume from a partial one.
             const auto volume = c.fields.raw_number("volume");
             return with_state_frame(c, [&] {
                 c.session.close_position(id, volume);
                 return ack(c.type, "position_id", id);
             });
         }},
        {"set_views",
         [](Call& c) -> std::optional<ojson> {
             // receive_text sends set_views to start_set_views before it gets to dispatch, so this
             // route serves a direct call to dispatch. It does the whole change in one go, with no
             // loading off the loop.
             const auto requests = view_requests(c.fields);
             // Read before the views are replaced, so a layout of the wrong kind refuses the
             // message while the old views are still in place.
             const auto layout = c.fields.text_opt("layout");
             c.session.set_views(requests);
             if (layout) c.session.set_layout(*layout);
             return c.session.snapshot();
         }},
        {"add_indicator",
         [](Call& c) -> std::optional<ojson> {
             const std::string id = c.fields.text("instance_id");
             const std::string key = c.fields.text("key");
             // Absent or null params become an empty object, so the session gets an object when
             // the client has nothing to set.
             const ojson params = c.fields.present("params") ? c.fields.need("params") : ojson::object();
             const std::string panel = c.fields.text_or("panel", "main");
             const std::string view_id = c.fields.text_or("view_id", "main");
             // Spelled out instead of using with_state_frame because emit_state_frame takes a
             // second argument here. The order is the same: length first, then the change, then
             // the frame, then the ack.
             const std::size_t closed_before = c.session.journal().size();
             c.session.add_indicator(id, key, params, panel, view_id);
             c.session.emit_state_frame(closed_before, true);
             return ack(c.type, "instance_id", id);
         }},
        {"remove_indicator",
         [](Call& c) {
             const std::string id = c.fields.text("instance_id");
             return with_state_frame(c, [&] {
                 c.session.remove_indicator(id);
                 return ack(c.type, "instance_id", id);
             });
         }},
        {"update_indicator_params",
         [](Call& c) -> std::optional<ojson> {
             const std::string id = c.fields.text("instance_id");
             // params has to be there, unlike in add_indicator; a null is not refused by need and
             // goes on to the session.
             c.session.update_indicator_params(id, c.fields.need("params"));
             return ack(c.type, "instance_id", id);
         }},
        {"change_timeframe",
         [](Call& c) -> std::optional<ojson> {
             c.session.change_timeframe(c.fields.text("timeframe"));
             // Answers with a whole snapshot instead of an ack, so the client gets the session's
             // state as it is after the change.
             return c.session.snapshot();
         }},
        {"change_display_tz",
         [](Call& c) -> std::optional<ojson> {
             const std::string tz = c.fields.text("tz");
             c.session.change_display_tz(tz);
             return ack(c.type, "tz", tz);
         }},
        {"get_trade_execution",
         [](Call& c) -> std::optional<ojson> {
             const std::string id = c.fields.text("position_id");
             // close_time is handed on as the text that came; it is not parsed as an instant here,
             // so its format is the session's concern.
             ojson result = c.session.get_trade_execution(id, c.fields.text("close_time"));
             return ojson{{"type", "trade_execution"}, {"position_id", id}, {"result", std::move(result)}};
         }},
        {"set_trade_note",
         [](Call& c) -> std::optional<ojson> {
             const std::string id = c.fields.text("position_id");
             TradeNoteUpdate update;
             update.note = c.fields.text_opt("note");
             // Fields left out or null stay unset in the update. An empty list is different: it is
             // present, so tags is set to a list with no entries.
             if (c.fields.present("tags")) {
                 const ojson& tags = c.fields.need("tags");
                 if (!tags.is_array()) throw MessageFieldError("tags debe ser una lista de textos");
                 std::vector<std::string> list;
                 for (const ojson& t : tags) {
                     if (!t.is_string()) throw MessageFieldError("tags debe ser una lista de textos");
                     list.push_back(t.get<std::string>());
                 }
                 update.tags = std::move(list);
             }
             update.playbook_id = c.fields.text_opt("playbook_id");
             // Passed on as raw JSON, of whatever kind was sent; only absence and null are
             // filtered out here.
             if (c.fields.present("followed_plan")) update.followed_plan = c.fields.need("followed_plan");
             c.session.set_trade_note(id, update);
             return ack(c.type, "position_id", id);
         }},
        {"add_price_alert",
         [](Call& c) -> std::optional<ojson> {
             const double price = c.fields.number("price");
             const std::string id = c.session.add_price_alert(price);
             // The alert's id comes from the session, so it can be answered only after the call.
             // The two-key ack is put together by hand because the helper adds just one.
             ojson a = ack(c.type);
             a["alert_id"] = id;
             a["price"] = price;
             return a;
         }},
        {"remove_price_alert",
         [](Call& c) -> std::optional<ojson> {
             const std::string id = c.fields.text("alert_id");
             c.session.remove_price_alert(id);
             return ack(c.type, "alert_id", id);
         }},
        {"add_drawing_alert",
         [](Call& c) -> std::optional<ojson> {
             const std::string kind = c.fields.text("kind");
             // The two points must be present but are handed over as raw JSON, so their shape is
             // checked by the session if at all.
             const std::string id = c.session.add_drawing_alert(kind, c.fields.need("p1"), c.fields.need("p2"),
                                                                c.fields.boolean("extend"));
             return ack(c.type, "alert_id", id);
         }},
        {"remove_drawing_alert",
         [](Call& c) -> std::optional<ojson> {
             const std::string id = c.fields.text("alert_id");
             c.session.remove_drawing_alert(id);
             return ack(c.type, "alert_id", id);
         }},
        {"note_drawing_created",
         [](Call& c) -> std::optional<ojson> {
             c.session.note_drawing_created();
             return ack(c.type);
         }},
        {"set_volume_profile",
         [](Call& c) {
             // The result is dropped on purpose: boolean reads a missing field as false, so
             // without this call a message that forgot enabled would switch the profile off. A
             // null still passes and reads as false.
             c.fields.need("enabled");
             const bool enabled = c.fields.boolean("enabled");
             // The minimum is 1 here, while the range computation below also lets 0 through.
             const auto bin_ticks = c.fields.raw_integer("bin_ticks", 1);
             const auto value_area = c.fields.raw_number("value_area_pct");
             return with_state_frame(c, [&] {
                 c.session.set_volume_profile_config(
                     enabled, bin_ticks ? std::optional<int>(static_cast<int>(*bin_ticks)) : std::nullopt, value_area);
                 // Answers with the setting the session holds after the change, read back from it.
                 return ack(c.type, "enabled", c.session.volume_profile_enabled());
             });
         }},
        {"compute_volume_profile_range",
         [](Call& c) -> std::optional<ojson> {
             const auto start = c.fields.instant("start");
             const auto end = c.fields.instant("end");
             const auto bin_ticks = c.fields.raw_integer("bin_ticks", 0);
             ojson result = c.session.compute_volume_profile_range(
                 start, end, bin_ticks ? std::optional<int>(static_cast<int>(*bin_ticks)) : std::nullopt,
                 c.fields.raw_number("value_area_pct"));
             return ojson{{"type", "volume_profile_range"}, {"result", std::move(result)}};
         }},
        {"save",
         [](Call& c) -> std::optional<ojson> {
             // The drawings are set before the save, so the save sees them. If the field is absent
             // or null, the ones the session already has are left alone.
             if (c.fields.present("drawings")) c.session.set_drawings(c.fields.need("drawings"));
             // Saving goes through the manager with the LiveSession, not through the session
             // itself, and the answer names the path it returned.
             const auto path = c.manager.save(c.live);
             return ack(c.type, "path", path.string());
         }},
        {"report_progress_event",
         [](Call& c) -> std::optional<ojson> {
             // This route changes nothing in the session. Its effect comes after the answer, when
             // dispatch passes the message to after_action because the name is listed in notifies.
             const std::string milestone = c.fields.text("milestone_id");
             // These two are read only to refuse a message in which they are missing or not text;
             // their values are not used here.
             c.fields.text("position_id");
             c.fields.text("close_time");
             return ack(c.type, "milestone_id", milestone);
         }},
        {"snapshot",
         [](Call& c) -> std::optional<ojson> {
             // Zero is a valid count and is passed on as 0, while an absent field is passed on as
             // nothing, so the two remain distinct for the session.
             const auto bars = c.fields.raw_integer("history_bars", 0);
             return c.session.snapshot(
                 bars ? std::optional<std::size_t>(static_cast<std::size_t>(*bars)) : std::nullopt,
                 c.fields.text_opt("view_id"));
         }},
    };
    return table;
}

// type is the JSON value as the client sent it, so a message with type 5 gets "for": 5 back. Pass
// null when no type was read; the answer then has no "for" key.
ojson error_answer(const ojson* type, const std::string& message) {
    ojson e{{"type", "error"}};
    if (type != nullptr) e["for"] = *type;
    e["message"] = message;
    return e;
}

// Keeps the notifications from affecting the session: a standard exception is logged and dropped,
// so an action that has already happened is not reported as failed. A null pointer means there is
// no one to tell.
void notify(ReplayNotifications* notifications, const std::function<void()>& call) {
    if (notifications == nullptr) return;
    try {
        call();
    } catch (const std::exception& error) {
        ws_log()->warn("fallo no bloqueante al intentar registrar progreso: {}", error.what());
    }
}

}  // namespace

// Answers one parsed message and turns standard exceptions into error answers, so a refused
// message does not end the connection. The steps are: read the type, refuse a deleted session,
// find the route, run it, then tell the notifications.
std::optional<ojson> dispatch(SessionManager& manager, LiveSession& live, const ojson& message,
                              ReplayNotifications* notifications) {
    ReplaySession& session = *live.session;
    // The type is kept twice: as the JSON value to echo in errors, and below as text for lookup
    // and logs.
    const ojson* type_value = nullptr;
    if (message.is_object()) {
        auto it = message.find("type");
        if (it != message.end()) type_value = &*it;
    }
    const std::string type = type_value == nullptr     ? std::string("(sin tipo)")
                             : type_value->is_string() ? type_value->get<std::string>()
                                                       : type_value->dump();
    // Tested before the lookup, so after a deletion even an unknown type is answered with "session
    // not found".
    if (live.deleted) return error_answer(type_value, SessionNotFoundError(session.session_id()).what());
    const auto& table = routes();
    // Only a type that was sent as a string is looked up. For {"type": 7} the text is "7", which
    // serves the error message and is not searched for.
    const auto route = type_value != nullptr && type_value->is_string() ? table.find(type) : table.end();
    if (route == table.end()) return error_answer(type_value, "tipo de mensaje desconocido: " + type);
    try {
        Call call{manager, live, session, message, type, Fields(message)};
        std::optional<ojson> answer = route->second(call);
        // after_action runs once the route has succeeded and before the answer is returned, so it
        // sees the session as the action left it. A refused message throws before reaching this
        // point.
        if (answer && notifies(type)) {
            notify(notifications, [&] { notifications->after_action(session, type, message, *answer); });
        }
        return answer;
    } catch (const std::exception& error) {
        // Logged as info, not error: a refused message is an ordinary answer to the client.
        ws_log()->info("sesión {}: mensaje '{}' rechazado: {}", session.session_id(), type, error.what());
        return error_answer(type_value, error.what());
    }
}

namespace {

constexpr std::string_view kNotJson = "el mensaje no es JSON válido";

// One text as it came: the message, the error that answers it, or neither when the text is not
// JSON at all.
struct ParsedText {
    std::optional<ojson> message;
    std::optional<ojson> refusal;
};

ParsedText parse_message(const std::string& text) {
    // The size is checked before parsing, so an oversized text costs no parsing. It gets an error
    // answer and the connection stays open.
    if (text.size() > kMaxSessionMessageBytes) {
        return {std::nullopt,
                error_answer(nullptr, "mensaje demasiado grande: " + std::to_string(text.size()) + " bytes (máximo " +
                                          std::to_string(kMaxSessionMessageBytes) + ")")};
    }
    try {
        return {http::parse_json_body(text), std::nullopt};
    } catch (const http::RequestValidationError& error) {
        // JSON past the body bounds, or with a number beyond a double's range (which Python reads
        // as an infinity), is still JSON: it is refused and the connection stays.
        const std::string& type = error.problems().empty() ? std::string() : error.problems().front().type;
        const bool syntax = type == "json_invalid" || type == "missing";  // "missing": an empty text
        // Three outcomes meet here. Valid JSON that breaks a body bound is refused; a reported
        // syntax error that comes from an overflowing number, such as 1e999, is refused too; any
        // other syntax error, or an empty text, falls through to the empty result, on which
        // receive_text closes the connection.
        if (!syntax || http::json_body_number_overflows(text)) {
            return {std::nullopt, error_answer(nullptr, std::string(kNotJson))};
        }
        return {};
    }
}

}  // namespace

namespace {

// Messages that arrive while a view list is read wait for it; a client that sends more than
// this meanwhile has the rest refused.
constexpr std::size_t kMaxHeldMessages = 256;

// Carries the outcome of a load from the worker back to the loop. The worker fills it and the loop
// reads it afterwards, so no lock is needed as long as the completion runs after the work.
struct LoadedBars {
    std::vector<data::BarColumns> bars;
    // Set if the load threw; the exception is kept to be rethrown on the loop, where it can be
    // answered.
    std::exception_ptr error;
};

void receive_text(const std::shared_ptr<SessionManager>& manager, const std::shared_ptr<LiveSession>& live,
                  const std::shared_ptr<http::WsConnection>& connection, const std::shared_ptr<bool>& failed,
                  std::string text, const std::shared_ptr<ReplayNotifications>& notifications);

// Runs the messages that waited, in order, until one of them starts reading views again.
void run_held(LiveSession& live) {
    // Each entry is taken off the queue before it runs, so it cannot run twice. With play,
    // set_views and pause waiting, play runs, set_views sets views_loading and ends the loop, and
    // pause stays until that second load completes and calls this again.
    while (!live.views_loading && !live.held.empty()) {
        auto next = std::move(live.held.front());
        live.held.pop_front();
        next();
    }
}

ojson finish_set_views(LiveSession& live, const ViewsPlan& plan, LoadedBars& loaded,
                       const std::optional<std::string>& layout, const ojson& type) {
    ReplaySession& session = *live.session;
    // Checked again because the session may have been deleted while the bars were being read.
    if (live.deleted) return error_answer(&type, SessionNotFoundError(session.session_id()).what());
    try {
        // Rethrown inside the try, so a failed load is logged and answered by the same code as a
        // refusal from apply_views. The old views have not been touched by then.
        if (loaded.error) std::rethrow_exception(loaded.error);
        session.apply_views(plan, std::move(loaded.bars));
        if (layout) session.set_layout(*layout);
        return session.snapshot();
    } catch (const std::exception& error) {
        ws_log()->info("sesión {}: mensaje 'set_views' rechazado: {}", session.session_id(), error.what());
        return error_answer(&type, error.what());
    }
}

// set_views reads every new view's bars (a year of M1 each, possibly) off the loop, then replaces
// the views on it; the session's other messages wait meanwhile, so their order holds.
void start_set_views(const std::shared_ptr<SessionManager>& manager, const std::shared_ptr<LiveSession>& live,
                     const std::shared_ptr<http::WsConnection>& connection, const ojson& message) {
    // Kept as a JSON value because error_answer takes a pointer to one, and copied into the
    // completion below, which outlives this function.
    const ojson type = "set_views";
    auto plan = std::make_shared<ViewsPlan>();
    std::optional<std::string> layout;
    // Everything that can be refused without reading bars is refused here. views_loading is not
    // set yet, so a failure leaves later messages running at once and needs no undoing.
    try {
        const Fields fields(message);
        auto requests = view_requests(fields);
        layout = fields.text_opt("layout");
        *plan = live->session->plan_views(std::move(requests));
    } catch (const std::exception& error) {
        ws_log()->info("sesión {}: mensaje 'set_views' rechazado: {}", live->session->session_id(), error.what());
        connection->send_text(error_answer(&type, error.what()).dump());
        return;
    }
    // Set before the work is handed over, so a text that arrives from now on is held. The
    // completion clears it.
    live->views_loading = true;
    auto loaded = std::make_shared<LoadedBars>();
    // Weak pointers, so a long read does not keep alive a session or a connection that has
    // otherwise gone.
    std::weak_ptr<LiveSession> weak_live = live;
    std::weak_ptr<http::WsConnection> weak_connection = connection;
    manager->run_off_loop(
        [plan, loaded] {
            // Runs off the loop and touches nothing but the plan and the result, not the session.
            // Catching everything lets the completion run after a failure as well, and the
            // completion is what clears views_loading.
            try {
                loaded->bars = load_view_bars(*plan);
            } catch (...) {
                loaded->error = std::current_exception();
            }
        },
        [weak_live, weak_connection, plan, loaded, layout, type] {
            auto l = weak_live.lock();
            if (!l) return;
            // Cleared before any return below, and before run_held, whose loop would otherwise
            // stop at once.
            l->views_loading = false;
            // A retired session that was not deleted gets no answer, and its held messages do not
            // run. A deleted one goes on, so the client is told that the session is gone, for this
            // message and for the held ones.
            if (l->retired && !l->deleted) return;
            const ojson answer = finish_set_views(*l, *plan, *loaded, layout, type);
            // If the asking connection has gone, the views are still applied and the held messages
            // still run, since others may come from another connection of the same session.
            if (auto c = weak_connection.lock()) c->send_text(answer.dump());
            // Comes after the answer is sent, so the client sees the answer to set_views before
            // those to the messages it sent later.
            run_held(*l);
        });
}

// `failed` marks a connection that ended on a text that is not JSON: what it sent after that,
// held or not, is not acted on.
void receive_text(const std::shared_ptr<SessionManager>& manager, const std::shared_ptr<LiveSession>& live,
                  const std::shared_ptr<http::WsConnection>& connection, const std::shared_ptr<bool>& failed,
                  std::string text, const std::shared_ptr<ReplayNotifications>& notifications) {
    // Checked on arrival and again when a held text is replayed, because the connection may have
    // failed in between.
    if (*failed) return;
    if (live->views_loading) {
        // The limit counts the session's queue, not one connection's: with 256 texts waiting, the
        // next one is refused from whichever socket it comes. The text has not been parsed, so the
        // error cannot name a type.
        if (live->held.size() >= kMaxHeldMessages) {
            connection->send_text(
                error_answer(nullptr, "la sesión está cargando sus vistas: mensaje descartado, vuelve a enviarlo")
                    .dump());
            return;
        }
        // The queue belongs to the LiveSession, so an entry with a shared pointer to it would keep
        // the session alive through its own queue. The entries hold weak ones and lock them when
        // they run.
        std::weak_ptr<SessionManager> weak_manager = manager;
        std::weak_ptr<LiveSession> weak_live = live;
        std::weak_ptr<http::WsConnection> weak_connection = connection;
        live->held.push_back([weak_manager, weak_live, weak_connection, failed, text = std::move(text), notifications] {
            auto m = weak_manager.lock();
            auto l = weak_live.lock();
            auto c = weak_connection.lock();
            // A message of a connection that has gone is not acted on.
            if (!m || !l || !c || !c->is_open()) return;
            // Goes through the whole function again, so a held text is parsed only now, and a held
            // set_views starts its own load.
            receive_text(m, l, c, failed, text, notifications);
        });
        return;
    }
    std::optional<ojson> answer;
    try {
        auto parsed = parse_message(text);
        if (!parsed.message && !parsed.refusal) {
            // The client no longer speaks the protocol: the connection fails, and its end pauses
            // the session as a disconnect does.
            *failed = true;
            ws_log()->error("sesión {}: error inesperado en la conexión WS: {}", live->session->session_id(), kNotJson);
            connection->close();
            return;
        }
        // A refusal is answered and the connection goes on; it never reaches dispatch.
        if (parsed.refusal) {
            answer = std::move(parsed.refusal);
        } else {
            const ojson& message = *parsed.message;
            // The object test must come first, because value() throws on JSON that is not an
            // object.
            const bool views = message.is_object() && message.value("type", ojson()) == "set_views";
            // On a deleted session no load is started; dispatch gives the "session not found"
            // answer instead.
            if (views && !live->deleted) {
                start_set_views(manager, live, connection, message);
                // No answer yet: the completion in start_set_views sends it, or start_set_views
                // has already sent a refusal.
                return;
            }
            answer = dispatch(*manager, *live, message, notifications.get());
        }
    } catch (const std::exception& error) {
        // Reached by what dispatch does not answer itself, such as an unexpected failure while
        // parsing. The client still gets an error, without a type, and the connection stays open.
        ws_log()->error("sesión {}: error inesperado en la conexión WS: {}", live->session->session_id(), error.what());
        answer = error_answer(nullptr, error.what());
    }
    if (answer) connection->send_text(answer->dump());
}

}  // namespace

// Lets the notifications see a play frame on its way out. notify absorbs a standard exception, so
// the frame is returned and playback goes on even when they fail.
ojson enrich_play_activity_frame(ReplaySession& session, ojson frame, ReplayNotifications* notifications) {
    notify(notifications, [&] { notifications->after_play_frame(session, frame); });
    return frame;
}

}  // namespace replay

namespace {

// One connection's life: snapshot on connect, messages until it ends, the session paused when
// the connection holding its frames goes.
void serve_connection(const std::shared_ptr<http::WsConnection>& connection, AppState& state,
                      const std::shared_ptr<replay::ReplayNotifications>& notifications) {
    const std::string session_id = connection->request().path_params.at("session_id");
    auto manager = state.session_manager();
    std::shared_ptr<LiveSession> live;
    try {
        // A failed lookup is answered and the socket closed before anything is registered, so
        // there is nothing to undo.
        live = manager->get_live(session_id);
    } catch (const std::exception& error) {
        connection->send_text(replay::error_answer(nullptr, error.what()).dump());
        connection->close();
        return;
    }
    replay::ReplaySession& session = *live->session;
    std::weak_ptr<http::WsConnection> weak = connection;
    live->sockets.push_back(weak);
    manager->note_connected(*live);
    // The newest connection takes the frames over. An older one stays open and still gets the
    // answers to its own messages, but the emit callback set below no longer points to it.
    live->sink_owner = weak;
    // The session keeps this callback, so it holds the socket weakly; a frame emitted after the
    // socket has gone is dropped.
    session.set_emit_callback([weak](const common::ojson& frame) {
        if (auto socket = weak.lock()) socket->send_text(frame.dump());
    });
    // The enricher is stored in the session itself, so a shared pointer here would be a cycle that
    // keeps the session from being freed.
    std::weak_ptr<replay::ReplaySession> weak_session = live->session;
    session.set_play_frame_enricher([weak_session, notifications](common::ojson frame) {
        auto s = weak_session.lock();
        if (!s) return frame;
        return replay::enrich_play_activity_frame(*s, std::move(frame), notifications.get());
    });
    // A failed first snapshot is reported but does not end the connection: the handlers below are
    // still installed and the client can ask again with a snapshot message.
    try {
        connection->send_text(session.snapshot().dump());
    } catch (const std::exception& error) {
        replay::ws_log()->error("sesión {}: error inesperado en la conexión WS: {}", session_id, error.what());
        connection->send_text(replay::error_answer(nullptr, error.what()).dump());
    }

    // The callbacks hold the connection: the channel drops them when the connection ends.
    connection->on_message(
        [connection, live, manager, notifications, failed = std::make_shared<bool>(false)](std::string text) {
            // failed is created once per connection and shared with the texts it leaves in the
            // held queue, so closing on bad JSON also cancels those.
            replay::receive_text(manager, live, connection, failed, std::move(text), notifications);
        });
    connection->on_close([connection, weak, live, manager] {
        // Only the connection that holds the frames pauses and withdraws; a newer one keeps them.
        std::erase_if(live->sockets, [&](const std::weak_ptr<http::WsConnection>& s) {
            // Two weak pointers are equal when neither orders before the other. This compares
            // ownership and not the object, so it works for expired pointers too.
            return !s.owner_before(weak) && !weak.owner_before(s);
        });
        // Asked after this socket has been taken out, so it tells whether another connection still
        // watches the session. A retired session is not reported.
        const bool watched = std::any_of(live->sockets.begin(), live->sockets.end(),
                                         [](const std::weak_ptr<http::WsConnection>& s) { return !s.expired(); });
        if (!watched && !live->retired) manager->note_unwatched(live);
        // With A connected first and B second, sink_owner is B. When A closes, it is only taken
        // off the list and B keeps playing. When B closes, the session pauses and loses its
        // callbacks, even if A is still open.
        const bool holder = !live->sink_owner.owner_before(weak) && !weak.owner_before(live->sink_owner);
        if (!holder) return;
        live->sink_owner.reset();
        live->session->pause();
        live->session->set_emit_callback(nullptr);
        live->session->set_play_frame_enricher(nullptr);
    });
}

}  // namespace

// The handler keeps a reference to state, so state must outlive the app's routes; notifications is
// shared with each connection served.
void register_session_ws(http::App& app, AppState& state, std::shared_ptr<replay::ReplayNotifications> notifications) {
    app.websocket("/ws/sessions/{session_id}", [&state, notifications](std::shared_ptr<http::WsConnection> connection) {
        serve_connection(connection, state, notifications);
    });
}

}  // namespace corvane::ui
