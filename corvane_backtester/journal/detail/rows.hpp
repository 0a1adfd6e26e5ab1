#pragma once

// Row helpers of the journal store (internal to corvane_journal): values to and from their
// stored form, partial updates, the statements built from a record's column list, the bulk
// binder, and the query shapes every table shares. Used under the store's lock only.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/journal/database.hpp"
#include "corvane_backtester/journal/detail/record_columns.hpp"

namespace corvane::journal::detail {

using Lock = std::lock_guard<std::recursive_mutex>;

// ---- Value conversion ------------------------------------------------------------------------

inline SqlValue text_value(const OptText& v) { return v ? SqlValue(*v) : SqlValue(); }
inline SqlValue bool_value(bool v) { return SqlValue(static_cast<long long>(v ? 1 : 0)); }
inline SqlValue instant_value(UtcMicros t) { return SqlValue(common::iso_utc(t)); }
inline SqlValue instant_value(const OptInstant& t) { return t ? instant_value(*t) : SqlValue(); }
inline SqlValue json_value(const ojson& v) { return SqlValue(common::dump_compact(v)); }
inline SqlValue json_value(const std::optional<ojson>& v) { return v ? json_value(*v) : SqlValue(); }
SqlValue texts_value(const std::vector<std::string>& items);

UtcMicros parse_stored_instant(std::string_view text);
UtcMicros read_instant(Statement& s, int col);
OptInstant read_opt_instant(Statement& s, int col);
// Habit rules and check-ins: a NULL time reads as the current time.
UtcMicros read_instant_or_now(Statement& s, int col);
ojson read_json(Statement& s, int col, ojson when_null);
std::optional<ojson> read_opt_json(Statement& s, int col);
// A flat object of numbers (a trade's score breakdown) read without the general parser when it
// has the stored form; the result never differs from the parser's.
std::optional<ojson> read_opt_flat_json(Statement& s, int col);
// The same from the stored text itself.
ojson parse_stored_flat_json(std::string_view text);
std::vector<std::string> read_texts(Statement& s, int col);
std::vector<std::string> parse_stored_texts(std::string_view text);
std::optional<bool> read_opt_bool(Statement& s, int col);
// An object of flags (a check-in's kept habit rules); see Kind::flags.
ojson read_flags(Statement& s, int col);
void read_opt_text_into(Statement& s, int col, OptText& out);

// ---- Partial updates -------------------------------------------------------------------------

struct FieldSpec {
    const char* name;
    Kind kind;
    bool not_null = false;
};

struct UpdatePlan {
    std::string set_clause;
    std::vector<SqlValue> values;
};

// SET clause of a partial update: column names come only from `specs`, never from the request.
// Names outside the set are refused with `refuse_prefix` (or dropped when it is null).
UpdatePlan plan_update(const std::vector<FieldSpec>& specs, const ojson& fields, const char* refuse_prefix);
void run_update(Database& db, const char* table, const UpdatePlan& plan, bool stamp, const std::string& id);

// ---- Column lists ----------------------------------------------------------------------------

template <class C>
constexpr bool is_table_column = C::place == Place::row;

// The table's columns, in the list's order: "id, account_id, ...".
template <class Record>
const std::string& column_text() {
    static const std::string text = [] {
        std::string out;
        for_each_column<Record>([&](const auto& column) {
            if constexpr (is_table_column<std::decay_t<decltype(column)>>) {
                if (!out.empty()) out += ", ";
                out += column.name;
            }
        });
        return out;
    }();
    return text;
}

// Every column but the key set from a parameter: "account_id = ?, source = ?, ...".
template <class Record>
const std::string& update_all_clause() {
    static const std::string text = [] {
        std::string out;
        bool key = true;
        for_each_column<Record>([&](const auto& column) {
            if constexpr (is_table_column<std::decay_t<decltype(column)>>) {
                if (!key) out += std::string(out.empty() ? "" : ", ") + column.name + " = ?";
                key = false;
            }
        });
        return out;
    }();
    return text;
}

template <Kind K, class T>
SqlValue sql_value(const T& v) {
    if constexpr (OptionalOf<T>::is_optional) {
        return v ? sql_value<K>(*v) : SqlValue();
    } else if constexpr (K == Kind::boolean) {
        return bool_value(v);
    } else if constexpr (K == Kind::instant || K == Kind::instant_or_now) {
        return instant_value(v);
    } else if constexpr (K == Kind::texts) {
        return texts_value(v);
    } else if constexpr (K == Kind::flags) {
        return json_value(v.is_null() ? ojson::object() : v);
    } else if constexpr (K == Kind::json || K == Kind::json_array || K == Kind::json_object || K == Kind::flat_json) {
        return json_value(v);
    } else {
        return SqlValue(v);
    }
}

// The record's columns in the order of column_text, as values for a single write.
template <class Record>
std::vector<SqlValue> row_values(const Record& r) {
    std::vector<SqlValue> out;
    out.reserve(static_cast<std::size_t>(column_count<Record>()));
    for_each_column<Record>([&](const auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (is_table_column<C>) out.push_back(sql_value<C::kind>(r.*C::member));
    });
    return out;
}

template <Kind K, class T>
void read_value(Statement& s, int col, T& out) {
    constexpr bool optional = OptionalOf<T>::is_optional;
    if constexpr (K == Kind::text) {
        if constexpr (optional) {
            read_opt_text_into(s, col, out);
        } else {
            out.assign(s.view(col));
        }
    } else if constexpr (K == Kind::real) {
        if constexpr (optional) {
            out = s.opt_real(col);
        } else {
            out = s.real(col);
        }
    } else if constexpr (K == Kind::integer) {
        if constexpr (optional) {
            out = s.opt_integer(col);
        } else {
            out = s.integer(col);
        }
    } else if constexpr (K == Kind::boolean) {
        if constexpr (optional) {
            out = read_opt_bool(s, col);
        } else {
            out = s.integer(col) != 0;
        }
    } else if constexpr (K == Kind::instant) {
        if constexpr (optional) {
            out = read_opt_instant(s, col);
        } else {
            out = read_instant(s, col);
        }
    } else if constexpr (K == Kind::json) {
        out = read_opt_json(s, col);
    } else if constexpr (K == Kind::flat_json) {
        out = read_opt_flat_json(s, col);
    } else if constexpr (K == Kind::json_array) {
        out = read_json(s, col, ojson::array());
    } else if constexpr (K == Kind::json_object) {
        out = read_json(s, col, ojson::object());
    } else if constexpr (K == Kind::instant_or_now) {
        out = read_instant_or_now(s, col);
    } else if constexpr (K == Kind::flags) {
        out = read_flags(s, col);
    } else if constexpr (K == Kind::texts) {
        out = read_texts(s, col);
    }
}

// Fills a record in place from a row of column_text, so a listing builds each record once in its
// vector. Keys of the dictionary only are left as they are.
template <class Record>
void fill_row(Statement& s, Record& r) {
    int col = 0;
    for_each_column<Record>([&](const auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (is_table_column<C>) read_value<C::kind>(s, col++, r.*C::member);
    });
}

template <class Record>
Record read_row(Statement& s) {
    Record r;
    fill_row(s, r);
    return r;
}

// ---- The form a read gives back -------------------------------------------------------------

// A value as a read of its stored form gives it back, so that a record kept in memory after its
// write equals the one a listing would read. SQLite keeps a NaN real as NULL and an integral real
// as an integer (-0.0 comes back as 0.0); instants and JSON go through their texts.
template <Kind K, class T>
void read_back_value(T& v) {
    if constexpr (OptionalOf<T>::is_optional) {
        if constexpr (K == Kind::real) {
            if (v && std::isnan(*v)) v.reset();
        }
        if (v) read_back_value<K>(*v);
    } else if constexpr (K == Kind::real) {
        v = std::isnan(v) || v == 0.0 ? 0.0 : v;
    } else if constexpr (K == Kind::instant || K == Kind::instant_or_now) {
        v = parse_stored_instant(common::iso_utc(v));
    } else if constexpr (K == Kind::flat_json) {
        v = parse_stored_flat_json(common::dump_compact(v));
    } else if constexpr (K == Kind::flags) {
        v = ojson::parse(common::dump_compact(v.is_null() ? ojson::object() : v));
    } else if constexpr (K == Kind::json || K == Kind::json_array || K == Kind::json_object) {
        v = ojson::parse(common::dump_compact(v));
    } else if constexpr (K == Kind::texts) {
        v = parse_stored_texts(std::get<std::string>(texts_value(v)));
    }
}

// Every column of the record in its read-back form but those for which `own(index)` answers true
// (indexes as bind_row counts them).
template <class Record, class Own>
void read_back_row(Record& r, Own&& own) {
    int index = 0;
    for_each_column<Record>([&](const auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (is_table_column<C>) {
            ++index;
            if (!own(index)) read_back_value<C::kind>(r.*C::member);
        }
    });
}

// The columns a partial update may set. They are checked shortest name first (then by name), so
// that of several refused values the same one is always reported.
template <class Record>
const std::vector<FieldSpec>& editable_fields() {
    static const std::vector<FieldSpec> specs = [] {
        std::vector<FieldSpec> out;
        for_each_column<Record>([&](const auto& column) {
            using C = std::decay_t<decltype(column)>;
            if constexpr (C::edit != Edit::no) {
                out.push_back({column.name, C::kind, C::edit == Edit::not_null});
            }
        });
        std::sort(out.begin(), out.end(), [](const FieldSpec& a, const FieldSpec& b) {
            const std::string_view x = a.name, y = b.name;
            return x.size() != y.size() ? x.size() < y.size() : x < y;
        });
        return out;
    }();
    return specs;
}
// ---- Queries ---------------------------------------------------------------------------------

std::string placeholders(std::size_t n);

template <class Reader>
auto query_one(Database& db, const std::string& sql, const std::vector<SqlValue>& args, Reader read)
    -> std::optional<decltype(read(std::declval<Statement&>()))> {
    auto stmt = db.prepare(sql);
    stmt->bind_all(args);
    if (!stmt->step()) return std::nullopt;
    return read(*stmt);
}

template <class Reader>
auto query_all(Database& db, const std::string& sql, const std::vector<SqlValue>& args, Reader read)
    -> std::vector<decltype(read(std::declval<Statement&>()))> {
    std::vector<decltype(read(std::declval<Statement&>()))> out;
    auto stmt = db.prepare(sql);
    stmt->bind_all(args);
    while (stmt->step()) out.push_back(read(*stmt));
    return out;
}

void execute(Database& db, const std::string& sql, const std::vector<SqlValue>& args);

// "SELECT <the record's columns> FROM <table>".
template <class Record>
std::string select_sql(const char* table) {
    return "SELECT " + column_text<Record>() + " FROM " + table;
}

// "INSERT INTO <table> (<the record's columns>) VALUES (?, ...)".
template <class Record>
std::string insert_sql(const char* table) {
    return std::string("INSERT INTO ") + table + " (" + column_text<Record>() + ") VALUES (" +
           placeholders(static_cast<std::size_t>(column_count<Record>())) + ")";
}

// "c = excluded.c, ..." over every column but `kept`: the update of an upsert that keeps those of
// the stored row.
template <class Record>
std::string excluded_clause(std::initializer_list<std::string_view> kept) {
    std::string out;
    for_each_column<Record>([&](const auto& column) {
        if constexpr (is_table_column<std::decay_t<decltype(column)>>) {
            for (std::string_view k : kept) {
                if (k == column.name) return;
            }
            if (!out.empty()) out += ", ";
            out += std::string(column.name) + " = excluded." + column.name;
        }
    });
    return out;
}

template <class Record>
void insert_row(Database& db, const char* table, const Record& r) {
    execute(db, insert_sql<Record>(table), row_values(r));
}
bool delete_by_id(Database& db, const char* table, const std::string& id);

// Below this many rows, or when the table already holds more than the batch brings, keeping the
// secondary indexes up row by row costs less than building them again over the whole table.
constexpr std::size_t kRebuildIndexesFromRows = 5000;

// A batch that outgrows the journal, as for the index rebuild.
bool is_bulk_batch(Database& d, std::size_t expected_rows);

// ---- Rows bound one after another ------------------------------------------------------------

// One statement's values bound row after row: a value equal to the one already bound is not
// bound again (an import's account, batch, source and empty columns are the same on every row),
// and texts are copied into buffers of its own, which live as long as the binds.
class RowValues {
public:
    RowValues(Statement& statement, int count) : statement_(statement), slots_(static_cast<std::size_t>(count)) {}

    void text(int index, std::string_view v) {
        Slot& slot = at(index);
        if (slot.kind == Kind::text && slot.text == v) return;
        slot.kind = Kind::text;
        slot.text.assign(v);
        statement_.bind_text_view(index, slot.text);
    }
    void real(int index, double v) {
        Slot& slot = at(index);
        const auto bits = std::bit_cast<std::uint64_t>(v);
        if (slot.kind == Kind::real && slot.bits == bits) return;
        slot.kind = Kind::real;
        slot.bits = bits;
        statement_.bind_real(index, v);
    }
    void integer(int index, long long v) {
        Slot& slot = at(index);
        const auto bits = static_cast<std::uint64_t>(v);
        if (slot.kind == Kind::integer && slot.bits == bits) return;
        slot.kind = Kind::integer;
        slot.bits = bits;
        statement_.bind_integer(index, v);
    }
    void null(int index) {
        Slot& slot = at(index);
        if (slot.kind == Kind::null) return;
        slot.kind = Kind::null;
        statement_.bind_null(index);
    }
    void opt_text(int index, const OptText& v) { v ? text(index, *v) : null(index); }
    void opt_real(int index, const OptNumber& v) { v ? real(index, *v) : null(index); }
    // An instant in its stored form, formatted in a scratch buffer first.
    void instant(int index, UtcMicros t) {
        scratch_.clear();
        common::append_iso_utc(scratch_, t);
        text(index, scratch_);
    }

private:
    // A fresh statement has every parameter NULL.
    enum class Kind { null, integer, real, text };
    struct Slot {
        Kind kind = Kind::null;
        std::uint64_t bits = 0;
        std::string text;
    };
    Slot& at(int index) { return slots_[static_cast<std::size_t>(index - 1)]; }

    Statement& statement_;
    std::vector<Slot> slots_;
    std::string scratch_;
};

template <Kind K, class T>
void bind_value(RowValues& v, int index, const T& value) {
    if constexpr (OptionalOf<T>::is_optional) {
        if (value) {
            bind_value<K>(v, index, *value);
        } else {
            v.null(index);
        }
    } else if constexpr (K == Kind::text) {
        v.text(index, value);
    } else if constexpr (K == Kind::real) {
        v.real(index, value);
    } else if constexpr (K == Kind::integer) {
        v.integer(index, value);
    } else if constexpr (K == Kind::boolean) {
        v.integer(index, value ? 1 : 0);
    } else if constexpr (K == Kind::instant || K == Kind::instant_or_now) {
        v.instant(index, value);
    } else if constexpr (K == Kind::texts) {
        v.text(index, std::get<std::string>(texts_value(value)));
    } else if constexpr (K == Kind::flags) {
        v.text(index, common::dump_compact(value.is_null() ? ojson::object() : value));
    } else {
        v.text(index, common::dump_compact(value));
    }
}

// The record's columns bound in the order of column_text, straight from its members; `own(index)`
// may bind a column itself and answer true.
template <class Record, class Own>
[[gnu::flatten]] void bind_row(RowValues& v, const Record& r, Own&& own) {
    int index = 0;
    for_each_column<Record>([&](const auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (is_table_column<C>) {
            ++index;
            if (!own(index)) bind_value<C::kind>(v, index, r.*C::member);
        }
    });
}

}  // namespace corvane::journal::detail
