#pragma once

// The shape of an engine record's field list: one entry per stored key with the member that holds
// it, how its value is stored and how a reader takes the key. Each stored form of a record has one
// list (the *_fields.hpp beside this file), in the order its keys are written; every writer and
// reader of that form, and the Python view of the record, walk the list. A new field of a record
// is a member of the struct and an entry in each of its lists.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane_backtester/common/field_traits.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/records.hpp"

namespace corvane::engine::fields {

using common::Presence;

// How a value is stored: text, a number, a whole number, true/false, an instant, a symbol's name,
// an enumeration's stored text or a list of (fraction, price) legs.
enum class Kind { text, real, whole, boolean, instant, symbol, enumeration, legs };

template <Kind K, class Plain>
constexpr bool stores() {
    if constexpr (K == Kind::text) return std::is_same_v<Plain, std::string>;
    if constexpr (K == Kind::real) return std::is_same_v<Plain, double>;
    if constexpr (K == Kind::whole) return std::is_same_v<Plain, std::int64_t>;
    if constexpr (K == Kind::boolean) return std::is_same_v<Plain, bool>;
    if constexpr (K == Kind::instant) return std::is_same_v<Plain, UtcMicros>;
    if constexpr (K == Kind::symbol) return std::is_same_v<Plain, Symbol>;
    if constexpr (K == Kind::enumeration) return std::is_enum_v<Plain>;
    if constexpr (K == Kind::legs) return std::is_same_v<Plain, std::vector<std::pair<double, double>>>;
    return false;
}

// `Fallback`, for a defaulted field, is the member whose value an absent key takes; it comes
// before the field in every list that names it.
template <auto Member, Kind K, Presence P = Presence::required, auto Fallback = nullptr>
struct Field {
    using Traits = common::MemberTraits<Member>;
    using Record = typename Traits::Record;
    using Value = typename Traits::Value;
    using Plain = typename Traits::Plain;
    static constexpr bool optional = Traits::optional;
    static constexpr auto member = Member;
    static constexpr auto fallback = Fallback;
    static constexpr Kind kind = K;
    static constexpr Presence presence = P;
    static_assert(stores<K, Plain>(), "the member's type does not hold the field's kind");
    static_assert(Traits::computed == (P == Presence::computed), "a computed field is a member function");
    static_assert(optional == (P == Presence::present || P == Presence::optional),
                  "only an optional member may be absent or null");
    static_assert(std::is_same_v<decltype(Fallback), std::nullptr_t> || P == Presence::defaulted,
                  "only a defaulted field has a fallback");

    const char* key;
};

template <auto M, Kind K>
using Required = Field<M, K, Presence::required>;
template <auto M, Kind K>
using Present = Field<M, K, Presence::present>;
template <auto M, Kind K>
using Optional = Field<M, K, Presence::optional>;
template <auto M, Kind K, auto Fallback = nullptr>
using Defaulted = Field<M, K, Presence::defaulted, Fallback>;
template <auto M, Kind K>
using Computed = Field<M, K, Presence::computed>;

// The stored texts of the enumerations; nullopt for any other text.
inline std::optional<OrderSide> parse_stored(std::string_view t, std::type_identity<OrderSide>) {
    return parse_order_side(t);
}
inline std::optional<OrderType> parse_stored(std::string_view t, std::type_identity<OrderType>) {
    return parse_order_type(t);
}
inline std::optional<OrderStatus> parse_stored(std::string_view t, std::type_identity<OrderStatus>) {
    return parse_order_status(t);
}
inline std::optional<CloseReason> parse_stored(std::string_view t, std::type_identity<CloseReason>) {
    return parse_close_reason(t);
}
inline std::optional<ExpiryPolicy> parse_stored(std::string_view t, std::type_identity<ExpiryPolicy>) {
    return parse_expiry_policy(t);
}

template <class E>
std::optional<E> parse_enumeration(std::string_view text) {
    return parse_stored(text, std::type_identity<E>{});
}

// The value of a text, instant, symbol or enumeration field as its stored text.
template <Kind K, class T>
std::string stored_text(const T& v) {
    if constexpr (K == Kind::instant) {
        return common::iso_utc(v);
    } else if constexpr (K == Kind::symbol) {
        return v.name();
    } else if constexpr (K == Kind::enumeration) {
        return std::string(to_string(v));
    } else {
        static_assert(K == Kind::text);
        return v;
    }
}

// The field's value in a JSON form: a none as null.
template <Kind K, class T>
common::ojson json_value(const T& v) {
    if constexpr (common::OptionalOf<T>::is_optional) {
        return v ? json_value<K>(*v) : common::ojson(nullptr);
    } else if constexpr (K == Kind::real || K == Kind::whole || K == Kind::boolean) {
        return common::ojson(v);
    } else {
        return common::ojson(stored_text<K>(v));
    }
}

template <class F, class R>
decltype(auto) value_of(const F&, const R& r) {
    return std::invoke(F::member, r);
}

// The record's JSON form: every key of the list, in the list's order.
template <class List, class R>
common::ojson to_json(const List& list, const R& r) {
    common::ojson d = common::ojson::object();
    common::for_each_field(list, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        d[f.key] = json_value<F::kind>(value_of(f, r));
    });
    return d;
}

}  // namespace corvane::engine::fields
