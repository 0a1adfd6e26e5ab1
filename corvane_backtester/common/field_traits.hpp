#pragma once

// What every field list of a record (the journal's columns, the engine's stored forms) knows of
// one field: the record it belongs to, the member that holds it (a data member, or a const member
// function for a value the record computes), its type with and without std::optional, and how a
// reader treats its key when the stored form lacks it.

#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>

namespace corvane::common {

template <class T>
struct OptionalOf {
    using type = T;
    static constexpr bool is_optional = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
    using type = T;
    static constexpr bool is_optional = true;
};

template <class Pointer>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
    using Record = R;
};

// How a reader takes a key: required (absent or null refused), present (absent refused, null
// reads as none), optional (absent or null read as none), defaulted (absent keeps the new
// record's value, or the value of the field named as its fallback) or computed (written only,
// from a member function).
enum class Presence { required, present, optional, defaulted, computed };

template <auto Member>
struct MemberTraits {
    using Record = typename MemberOf<decltype(Member)>::Record;
    using Value = std::remove_cvref_t<std::invoke_result_t<decltype(Member), const Record&>>;
    using Plain = typename OptionalOf<Value>::type;
    static constexpr bool optional = OptionalOf<Value>::is_optional;
    static constexpr bool computed = !std::is_member_object_pointer_v<decltype(Member)>;
    static constexpr auto member = Member;
};

// Calls f on each entry of a list held as a tuple, in order.
template <class List, class F>
constexpr void for_each_field(const List& list, F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, list);
}

}  // namespace corvane::common
