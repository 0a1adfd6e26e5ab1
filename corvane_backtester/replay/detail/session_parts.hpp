/*
 * Defines two nested records of ReplaySession and the small helpers that turn client input into
 * checked values or a SessionError. A Step gathers what happens while the session advances; an
 * UndoSnapshot holds broker, account, views and alerts as of one moment, so that they can be put
 * back together. The detail functions keep no state besides one shared logger, and parse_anchor
 * relies on require_finite for its price.
 */
#pragma once

// What the files of ReplaySession share: the step and undo records and the checks that several
// of them apply to what a client sends.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/replay/session.hpp"

namespace corvane::ui::replay {

// What one step, jump or play frame collected.
struct ReplaySession::Step {
    std::vector<engine::Fill> fills;
    std::vector<char> closed;  // by view index
    std::size_t trades_before = 0;
};

// The alert lists and vp_levels are held by value, so later changes to the session's own lists
// leave a snapshot as it was; of the journal only the length is kept.
struct ReplaySession::UndoSnapshot {
    std::size_t primary_vc = 0;
    std::optional<UtcMicros> last_processed;
    std::size_t events_at_last = 0;
    std::optional<UtcMicros> last_paced;
    engine::BrokerSnapshot broker;
    std::size_t journal_len = 0;
    engine::AccountSnapshot account;
    struct View {
        std::string view_id;
        engine::HistoryViewSnapshot history;
        std::optional<FormingBar> forming_bar;
    };
    std::vector<View> views;
    std::vector<PriceAlert> price_alerts;
    std::vector<DrawingAlert> drawing_alerts;
    std::optional<double> prev_bid_price_alerts;
    std::optional<double> prev_bid_drawing_alerts;
    PropMemory prop;
    std::optional<engine::CivilDay> vp_day;
    std::vector<std::pair<double, double>> vp_levels;
};

namespace detail {

// The local static is built on the first call, once even when threads race for it.
inline std::shared_ptr<spdlog::logger> session_log() {
    static const auto logger = logging::get_logger("corvane_backtester.ui.replay.session");
    return logger;
}

inline void require_finite(std::string_view field, double value) {
    if (!std::isfinite(value)) throw SessionError(std::string(field) + " debe ser un número finito");
}

// An absent value passes; only a present NaN or infinity is refused.
inline void require_finite(std::string_view field, const std::optional<double>& value) {
    if (value) require_finite(field, *value);
}

inline AlertAnchor parse_anchor(const ojson& p, std::string_view name, bool needs_time) {
    if (!p.is_object()) throw SessionError(std::string(name) + " debe ser un objeto con 'price'");
    const auto price = p.find("price");
    if (price == p.end()) throw SessionError("'price'");
    AlertAnchor a;
    if (price->is_number()) {
        a.price = price->get<double>();
    } else if (price->is_string()) {
        auto v = common::parse_py_float(price->get<std::string>());
        if (!v) throw SessionError("price debe ser un número: " + price->dump());
        a.price = *v;
    } else {
        throw SessionError("price debe ser un número: " + price->dump());
    }
    // Runs after both branches, so text that parses to an infinity or NaN is refused too.
    require_finite("price", a.price);
    // Without needs_time a 't' in the object is ignored and a.t keeps its default.
    if (needs_time) {
        const auto t = p.find("t");
        if (t == p.end()) throw SessionError("'t'");
        if (!t->is_string()) throw SessionError("t debe ser un instante ISO 8601: " + t->dump());
        a.t = common::parse_iso_instant(t->get<std::string>(), common::OffsetRule::require);
        if (!a.t) throw SessionError("t debe ser un instante ISO 8601 con zona horaria: " + t->get<std::string>());
    }
    return a;
}

}  // namespace detail

}  // namespace corvane::ui::replay
