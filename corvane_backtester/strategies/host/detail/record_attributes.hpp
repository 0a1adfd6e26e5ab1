#pragma once

// An engine record's fields as read-only attributes of its Python class, and its repr in the
// form of a dataclass (internal to the strategy host). The attributes come from one of the
// record's field lists; the repr lists the stored members in the order the struct declares them,
// as a dataclass lists its fields.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane_backtester/engine/record_fields.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"

namespace corvane::strategies::pyhost::detail {

// Every field of the list as an attribute, instants as aware datetimes in UTC.
template <class T, class List>
void bind_record_fields(pybind11::class_<T>& cls, const List& list) {
    common::for_each_field(list, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        cls.def_property_readonly(f.key, [](const T& r) {
            if constexpr (F::kind == engine::fields::Kind::instant) {
                return to_datetime(std::invoke(F::member, r));
            } else {
                return std::invoke(F::member, r);
            }
        });
    });
}

// The keys of the list's stored members in declaration order: members of one access level lie
// at increasing addresses.
template <class T, class List>
std::vector<const char*> declared_keys(const List& list) {
    const T probe{};
    const auto* base = reinterpret_cast<const char*>(&probe);
    std::vector<std::pair<std::ptrdiff_t, const char*>> placed;
    common::for_each_field(list, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (F::presence != common::Presence::computed) {
            placed.emplace_back(reinterpret_cast<const char*>(&(probe.*F::member)) - base, f.key);
        }
    });
    std::sort(placed.begin(), placed.end());
    std::vector<const char*> keys;
    for (const auto& [offset, key] : placed) keys.push_back(key);
    return keys;
}

// "Order(symbol='EURUSD', side=<OrderSide.buy: 'buy'>, ...)", the form of a dataclass.
template <class Keys>
std::string record_repr(pybind11::handle self, const char* type, const Keys& keys) {
    std::string out = std::string(type) + "(";
    bool first = true;
    for (const char* key : keys) {
        if (!first) out += ", ";
        first = false;
        out += key;
        out += "=";
        out += pybind11::repr(self.attr(key)).cast<std::string>();
    }
    return out + ")";
}

}  // namespace corvane::strategies::pyhost::detail
