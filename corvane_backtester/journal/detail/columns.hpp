#pragma once

// The shape of a record's column list (internal to corvane_journal): one entry per column with
// its name, the record's member and how the value is stored. The store takes its column text,
// placeholders, binders, reader and editable set from the list and the record's dictionary takes
// its keys, in the list's order; the migrations stay hand-written SQL.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "corvane_backtester/common/field_traits.hpp"
#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal::detail {

using common::OptionalOf;

// How a value is stored: texts, numbers, 0/1, ISO instants (an instant_or_now NULL reads as the
// current time), JSON text (an absent optional is NULL; a NULL plain JSON member reads as an
// empty array or object; a flat object of numbers reads through the fast path; flags are an
// object of true/false, NULL written as {} and a stored value of another kind read as whether it
// is non-empty), or a list of texts as a JSON array.
enum class Kind {
    text,
    real,
    integer,
    boolean,
    instant,
    instant_or_now,
    json,
    json_array,
    json_object,
    flat_json,
    flags,
    texts
};

// Whether a partial update may set the column, and whether it may set it to null.
enum class Edit { no, nullable, not_null };

// A column of the table that is also a key of the dictionary, or a key of the dictionary only
// (read from another table or computed by the record).
enum class Place { row, dict };

template <Kind K, class Plain, bool Optional>
constexpr bool stores() {
    if constexpr (K == Kind::text) return std::is_same_v<Plain, std::string>;
    if constexpr (K == Kind::real) return std::is_same_v<Plain, double>;
    if constexpr (K == Kind::integer) return std::is_same_v<Plain, long long>;
    if constexpr (K == Kind::boolean) return std::is_same_v<Plain, bool>;
    if constexpr (K == Kind::instant) return std::is_same_v<Plain, UtcMicros>;
    if constexpr (K == Kind::instant_or_now) return std::is_same_v<Plain, UtcMicros> && !Optional;
    if constexpr (K == Kind::json || K == Kind::flat_json) return std::is_same_v<Plain, ojson> && Optional;
    if constexpr (K == Kind::json_array || K == Kind::json_object || K == Kind::flags) {
        return std::is_same_v<Plain, ojson> && !Optional;
    }
    if constexpr (K == Kind::texts) return std::is_same_v<Plain, std::vector<std::string>> && !Optional;
    return false;
}

// `Member` is a data member, or a const member function for a computed key of the dictionary.
template <auto Member, Kind K, Edit E = Edit::no, Place P = Place::row>
struct Column {
    using Traits = common::MemberTraits<Member>;
    using Record = typename Traits::Record;
    using Value = typename Traits::Value;
    using Plain = typename Traits::Plain;
    static constexpr bool optional = Traits::optional;
    static constexpr auto member = Member;
    static constexpr Kind kind = K;
    static constexpr Edit edit = E;
    static constexpr Place place = P;
    static_assert(stores<K, Plain, optional>(), "the member's type does not hold the column's kind");
    static_assert(P == Place::dict || std::is_member_object_pointer_v<decltype(Member)>,
                  "a computed value is a key of the dictionary only");
    static_assert(E == Edit::no || P == Place::row, "only a column of the table is editable");

    const char* name;
};

template <auto Member, Kind K>
using DictKey = Column<Member, K, Edit::no, Place::dict>;

// Each record's list, in the order of its dictionary; specialised in record_columns.hpp.
template <class Record>
struct Columns;

template <class Record, class F>
constexpr void for_each_column(F&& f) {
    common::for_each_field(Columns<Record>::list, f);
}

// The column's 1-based position among the table's columns (keys of the dictionary only are not
// counted), or 0 when the record has no such column.
template <class Record>
constexpr int column_position(std::string_view name) {
    int position = 0, found = 0;
    for_each_column<Record>([&](const auto& column) {
        if constexpr (std::decay_t<decltype(column)>::place == Place::row) {
            ++position;
            if (name == column.name) found = position;
        }
    });
    return found;
}

template <class Record>
constexpr int column_count() {
    int count = 0;
    for_each_column<Record>([&](const auto& column) {
        if constexpr (std::decay_t<decltype(column)>::place == Place::row) ++count;
    });
    return count;
}

template <Kind K, class T>
ojson dict_value(const T& v) {
    if constexpr (OptionalOf<T>::is_optional) {
        return v ? dict_value<K>(*v) : ojson(nullptr);
    } else if constexpr (K == Kind::instant || K == Kind::instant_or_now) {
        return common::iso_utc(v);
    } else if constexpr (K == Kind::texts) {
        ojson out = ojson::array();
        for (const auto& item : v) out.push_back(item);
        return out;
    } else {
        return ojson(v);
    }
}

// The record's dictionary: every key of its list, in the list's order.
template <class Record>
ojson dict_of(const Record& r) {
    ojson o = ojson::object();
    for_each_column<Record>([&](const auto& column) {
        using C = std::decay_t<decltype(column)>;
        o[column.name] = dict_value<C::kind>(std::invoke(C::member, r));
    });
    return o;
}

}  // namespace corvane::journal::detail
