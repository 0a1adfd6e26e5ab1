/*
 * Ties members of OrderRequest to their stored text keys, in the same compile-time tuple form as
 * the other record tables. The wrapper around an entry sets how the key is treated, and its Kind
 * says what sort of value the member holds.
 */
#pragma once

// What buy and sell were asked, as a recorded strategy call writes its request.

#include <tuple>

#include "corvane_backtester/engine/record_fields.hpp"
#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::engine::fields {

// No entry here is Required or Present; all are Optional or Defaulted, unlike the tables for
// orders and positions. The tps entry is the only one with the legs kind, so it holds a structured
// value where its neighbours hold plain ones.
inline constexpr std::tuple kOrderRequestFields{
    Optional<&OrderRequest::lots, Kind::real>{"lots"},
    Optional<&OrderRequest::risk_pct, Kind::real>{"risk_pct"},
    Optional<&OrderRequest::risk_amount, Kind::real>{"risk_amount"},
    Optional<&OrderRequest::sl_pips, Kind::real>{"sl_pips"},
    Optional<&OrderRequest::sl_price, Kind::real>{"sl_price"},
    Optional<&OrderRequest::tp_pips, Kind::real>{"tp_pips"},
    Optional<&OrderRequest::tp_price, Kind::real>{"tp_price"},
    Optional<&OrderRequest::tps, Kind::legs>{"tps"},
    Defaulted<&OrderRequest::be_on_tp1, Kind::boolean>{"be_on_tp1"},
    Defaulted<&OrderRequest::be_plus_pips, Kind::real>{"be_plus_pips"},
    Optional<&OrderRequest::trailing_pips, Kind::real>{"trailing_pips"},
    Defaulted<&OrderRequest::trailing_activation_pips, Kind::real>{"trailing_activation_pips"},
    Defaulted<&OrderRequest::trailing_step_pips, Kind::real>{"trailing_step_pips"},
    Optional<&OrderRequest::price, Kind::real>{"price"},
    Defaulted<&OrderRequest::order_type, Kind::enumeration>{"order_type"},
    Optional<&OrderRequest::stop_limit_price, Kind::real>{"stop_limit_price"},
    Optional<&OrderRequest::expires_at, Kind::instant>{"expires_at"},
    Defaulted<&OrderRequest::expires_policy, Kind::enumeration>{"expires_policy"},
    Optional<&OrderRequest::client_order_id, Kind::text>{"client_order_id"},
    Defaulted<&OrderRequest::comment, Kind::text>{"comment"},
};

}  // namespace corvane::engine::fields
