/*
 * Converts values between the journal's C++ types and the text, numbers and NULLs that SQLite
 * keeps, and runs small SQL statements with them. On the read side, the helpers for nullable
 * columns test for NULL before they parse, and stored flat objects go through a quick scan with
 * the general parser behind it. On the write side, plan_update checks the requested fields and
 * yields a SET clause with its values in the same order, which run_update completes and executes.
 * Bad requests throw JournalValueError; an unreadable stored instant throws JournalDatabaseError.
 * Nothing is remembered between calls: they work on the Statement or Database passed in.
 */
#include "corvane_backtester/journal/detail/rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/errors.hpp"

namespace corvane::journal::detail {

namespace {

// A flat object of plain keys and numbers in the stored form ({"a": 1.5, "b": 2}), read
// without the general parser: every trade carries one (its score breakdown), so this is most of
// the cost of a listing. Anything else, even a form only slightly different, is left to the
// parser (nullopt), so the result never differs from it.
std::optional<ojson> parse_flat_number_object(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skip_spaces = [&] {
        while (i < n && text[i] == ' ') ++i;
    };
    auto is_digit = [&](std::size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
    if (n < 2 || text[0] != '{') return std::nullopt;
    ++i;
    ojson out = ojson::object();
    // Sized once: the keys are counted by their separators (a comma inside a key only over-sizes).
    out.get_ref<ojson::object_t&>().reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    skip_spaces();
    // "{}" ends here with i == n == 2. Text after the brace, even a space, gives nullopt and
    // leaves the verdict to the parser.
    if (i < n && text[i] == '}') return ++i == n ? std::optional<ojson>(std::move(out)) : std::nullopt;
    while (true) {
        if (i >= n || text[i] != '"') return std::nullopt;
        const std::size_t key_start = ++i;
        while (i < n && text[i] != '"') {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // Escapes, control characters and non-ASCII bytes need decoding or checking, which
            // this scan doesn't do. Without them the key is the raw slice between the quotes.
            if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
            ++i;
        }
        if (i >= n) return std::nullopt;
        const std::string_view key = text.substr(key_start, i - key_start);
        ++i;
        skip_spaces();
        if (i >= n || text[i] != ':') return std::nullopt;
        ++i;
        skip_spaces();
        const std::size_t number_start = i;
        const bool negative = i < n && text[i] == '-';
        if (negative) ++i;
        if (!is_digit(i)) return std::nullopt;
        // JSON forbids leading zeros: "0" and "0.5" pass, "01" doesn't.
        if (text[i] == '0' && is_digit(i + 1)) return std::nullopt;
        while (is_digit(i)) ++i;
        bool integral = true;
        if (i < n && text[i] == '.') {
            integral = false;
            if (!is_digit(++i)) return std::nullopt;
            while (is_digit(i)) ++i;
        }
        if (i < n && (text[i] == 'e' || text[i] == 'E')) {
            integral = false;
            ++i;
            if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
            if (!is_digit(i)) return std::nullopt;
            while (is_digit(i)) ++i;
        }
        const char* first = text.data() + number_start;
        const char* last = text.data() + i;
        ojson value;
        // The number's type must match the parser's too: -3 becomes a signed integer, 3 an
        // unsigned one, and 3.0 or 3e0 a double. An integer beyond 64 bits, such as
        // 18446744073709551616, makes from_chars report an error and goes to the parser.
        if (integral && negative) {
            std::int64_t v = 0;
            if (std::from_chars(first, last, v).ec != std::errc()) return std::nullopt;
            value = v;
        } else if (integral) {
            std::uint64_t v = 0;
            if (std::from_chars(first, last, v).ec != std::errc()) return std::nullopt;
            value = v;
        } else {
            double v = 0.0;
            if (std::from_chars(first, last, v).ec != std::errc()) return std::nullopt;
            value = v;
        }
        // Which value a repeated key ends up with is the parser's decision, so duplicates aren't
        // settled here.
        if (out.contains(key)) return std::nullopt;
        out[std::string(key)] = std::move(value);
        skip_spaces();
        if (i >= n) return std::nullopt;
        if (text[i] == '}') return ++i == n ? std::optional<ojson>(std::move(out)) : std::nullopt;
        if (text[i] != ',') return std::nullopt;
        // After a comma the loop demands another quoted key, so {"a": 1,} is turned down at the
        // next pass.
        ++i;
        skip_spaces();
    }
}

// The pointer refers into `specs` and holds while that vector is alive and unchanged; null means
// the name isn't listed.
const FieldSpec* find_spec(const std::vector<FieldSpec>& specs, std::string_view name) {
    for (const auto& s : specs) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// Taken by value so the sort leaves the caller's list alone; sorting makes the message independent
// of the request's key order.
std::string py_list_of(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return common::py_repr_list(names);
}

// Being noreturn, it lets field_value go on after a failed check as if the value were good, as
// when it dereferences the parsed instant.
[[noreturn]] void bad_field(const FieldSpec& spec, const char* what) {
    throw JournalValueError(std::string("el campo '") + spec.name + "' " + what);
}

// One value of a partial update, checked against the column's kind.
SqlValue field_value(const FieldSpec& spec, const ojson& v) {
    if (v.is_null()) {
        // A NOT NULL column would make the database refuse the write as an unmapped error.
        if (spec.not_null) bad_field(spec, "no puede ser nulo");
        return SqlValue();
    }
    switch (spec.kind) {
        case Kind::text:
            if (!v.is_string()) bad_field(spec, "debe ser un texto");
            return SqlValue(v.get<std::string>());
        case Kind::real:
            if (!v.is_number() || !std::isfinite(v.get<double>())) bad_field(spec, "debe ser un número finito");
            return SqlValue(v.get<double>());
        case Kind::integer:
            // Tests the JSON type, not the numeric value: 3 is accepted, 3.0 is refused.
            if (!v.is_number_integer()) bad_field(spec, "debe ser un número entero");
            return SqlValue(v.get<long long>());
        case Kind::boolean:
            if (!v.is_boolean()) bad_field(spec, "debe ser verdadero o falso");
            return bool_value(v.get<bool>());
        case Kind::json:
        case Kind::json_array:
        case Kind::json_object:
        case Kind::flat_json:
        case Kind::flags:
        case Kind::texts:
            // JSON has no notation for NaN or infinity, so they are refused before the value is
            // turned into text.
            if (common::has_non_finite(v)) bad_field(spec, "no admite números no finitos");
            return json_value(v);
        case Kind::instant:
        case Kind::instant_or_now: {
            if (!v.is_string()) bad_field(spec, "debe ser una fecha ISO 8601");
            auto t = common::parse_iso_instant(v.get<std::string>(), common::OffsetRule::assume_utc);
            if (!t) bad_field(spec, "debe ser una fecha ISO 8601");
            // The parsed instant is formatted again, so the column gets the store's own form and
            // not the text that was sent.
            return instant_value(*t);
        }
    }
    return SqlValue();
}

}  // namespace

// ---- Value conversion ------------------------------------------------------------------------

SqlValue texts_value(const std::vector<std::string>& items) {
    ojson a = ojson::array();
    for (const auto& i : items) a.push_back(i);
    return json_value(a);
}

UtcMicros parse_stored_instant(std::string_view text) {
    if (auto t = common::parse_iso_instant(text, common::OffsetRule::assume_utc)) return *t;
    throw JournalDatabaseError("instante almacenado ilegible: " + std::string(text));
}

UtcMicros read_instant(Statement& s, int col) { return parse_stored_instant(s.view(col)); }
OptInstant read_opt_instant(Statement& s, int col) {
    if (s.is_null(col)) return std::nullopt;
    return read_instant(s, col);
}
// The clock is read on each call, so two reads of the same NULL may give different instants.
UtcMicros read_instant_or_now(Statement& s, int col) {
    return s.is_null(col) ? common::now_utc() : read_instant(s, col);
}
// `when_null` stands for an SQL NULL only; a stored JSON text "null" comes back as a JSON null.
// Malformed text makes ojson::parse throw.
ojson read_json(Statement& s, int col, ojson when_null) {
    if (s.is_null(col)) return when_null;
    return ojson::parse(s.text(col));
}
std::optional<ojson> read_opt_json(Statement& s, int col) {
    if (s.is_null(col)) return std::nullopt;
    return ojson::parse(s.text(col));
}
std::optional<ojson> read_opt_flat_json(Statement& s, int col) {
    if (s.is_null(col)) return std::nullopt;
    return parse_stored_flat_json(s.view(col));
}
ojson parse_stored_flat_json(std::string_view text) {
    // A nullopt means "not in the quick form", not "invalid": {"a": null} is read by the parser
    // below, which throws if the text isn't JSON at all.
    if (auto fast = parse_flat_number_object(text)) return std::move(*fast);
    return ojson::parse(text);
}

std::vector<std::string> read_texts(Statement& s, int col) {
    if (s.is_null(col)) return {};
    return parse_stored_texts(s.view(col));
}
std::vector<std::string> parse_stored_texts(std::string_view text) {
    std::vector<std::string> out;
    // An item that isn't a string makes get throw, so a list is never returned with items left
    // out.
    for (const auto& item : ojson::parse(text)) out.push_back(item.get<std::string>());
    return out;
}
std::optional<bool> read_opt_bool(Statement& s, int col) {
    if (s.is_null(col)) return std::nullopt;
    return s.integer(col) != 0;
}

ojson read_flags(Statement& s, int col) {
    ojson out = ojson::object();
    const ojson stored = read_json(s, col, ojson::object());
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        // Values that aren't booleans count by whether they hold something: null and [] read as
        // false, ["x"] as true.
        out[it.key()] = it.value().is_boolean() ? it.value().get<bool>() : !it.value().empty();
    }
    return out;
}

void read_opt_text_into(Statement& s, int col, OptText& out) {
    if (s.is_null(col)) {
        // Clears what an earlier row may have left when the same record is filled again.
        out.reset();
    } else {
        out.emplace(s.view(col));
    }
}

// ---- Partial updates -------------------------------------------------------------------------

// SET clause of a partial update: column names come only from `specs`, never from the request.
// Names outside the set are refused with `refuse_prefix` (or dropped when it is null).
UpdatePlan plan_update(const std::vector<FieldSpec>& specs, const ojson& fields, const char* refuse_prefix) {
    if (!fields.is_object()) throw JournalValueError("los campos a cambiar deben ser un objeto");
    std::vector<std::string> refused;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        // Unknown names are all gathered before refusing, so one error lists the lot.
        if (find_spec(specs, it.key()) == nullptr) refused.push_back(it.key());
    }
    if (!refused.empty() && refuse_prefix != nullptr) {
        throw JournalValueError(std::string(refuse_prefix) + py_list_of(refused));
    }
    UpdatePlan plan;
    // Walks `specs`, not the request, so the order of checks, columns and values is fixed. With
    // specs a, b and a request {"b": 1, "a": 2}, the clause is "a = ?, b = ?" and the values are
    // 2, 1. A bad value throws before anything is written.
    for (const auto& spec : specs) {
        auto it = fields.find(spec.name);
        if (it == fields.end()) continue;
        if (!plan.set_clause.empty()) plan.set_clause += ", ";
        plan.set_clause += std::string(spec.name) + " = ?";
        plan.values.push_back(field_value(spec, *it));
    }
    return plan;
}

void run_update(Database& db, const char* table, const UpdatePlan& plan, bool stamp, const std::string& id) {
    std::string set = plan.set_clause;
    std::vector<SqlValue> values = plan.values;
    // With `stamp`, even an empty plan writes the row, to move updated_at. The value goes in after
    // the plan's own, matching its placeholder.
    if (stamp) {
        if (!set.empty()) set += ", ";
        set += "updated_at = ?";
        values.push_back(instant_value(common::now_utc()));
    }
    // An empty SET list isn't valid SQL, so there is nothing to run.
    if (set.empty()) return;
    // The id comes last because WHERE holds the last placeholder. `table` is joined into the SQL
    // as it is, so it must be a fixed name, not input.
    values.push_back(id);
    auto stmt = db.prepare(std::string("UPDATE ") + table + " SET " + set + " WHERE id = ?");
    stmt->bind_all(values);
    stmt->run();
}

// ---- Queries ---------------------------------------------------------------------------------

std::string placeholders(std::size_t n) {
    std::string out;
    // 3 gives "?, ?, ?"; 0 gives an empty string.
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

void execute(Database& db, const std::string& sql, const std::vector<SqlValue>& args) {
    auto stmt = db.prepare(sql);
    stmt->bind_all(args);
    stmt->run();
}

bool delete_by_id(Database& db, const char* table, const std::string& id) {
    execute(db, std::string("DELETE FROM ") + table + " WHERE id = ?", {id});
    // The count is that of the latest write on the connection, so it must be read before another
    // one runs. False means no row had this id.
    return db.changes() > 0;
}

bool is_bulk_batch(Database& d, std::size_t expected_rows) {
    // The size test comes first, so small batches skip the COUNT query, which yields exactly one
    // row and can be dereferenced. A batch of 6000 is bulk against 6000 stored trades but not
    // against 6001. Ask before inserting, or the batch's own rows are counted as stored.
    return expected_rows >= kRebuildIndexesFromRows &&
           static_cast<long long>(expected_rows) >=
               *query_one(d, "SELECT COUNT(*) FROM trades", {}, [](Statement& s) { return s.integer(0); });
}

}  // namespace corvane::journal::detail
