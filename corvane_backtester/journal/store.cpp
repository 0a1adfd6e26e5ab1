#include "corvane_backtester/journal/store.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/database.hpp"
#include "corvane_backtester/journal/detail/record_columns.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::journal {

namespace fs = std::filesystem;

fs::path resolve_journal_root(const std::optional<fs::path>& folder) { return paths::resolve_journal_root(folder); }

fs::path shipped_migrations_dir() { return paths::package_resource_dir() / "journal" / "migrations"; }

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// ---- Value conversion ------------------------------------------------------------------------

SqlValue text_value(const OptText& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue real_value(const OptNumber& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue int_value(const std::optional<long long>& v) { return v ? SqlValue(*v) : SqlValue(); }
SqlValue bool_value(bool v) { return SqlValue(static_cast<long long>(v ? 1 : 0)); }
SqlValue instant_value(UtcMicros t) { return SqlValue(common::iso_utc(t)); }
SqlValue instant_value(const OptInstant& t) { return t ? instant_value(*t) : SqlValue(); }
SqlValue json_value(const ojson& v) { return SqlValue(common::dump_compact(v)); }
SqlValue json_value(const std::optional<ojson>& v) { return v ? json_value(*v) : SqlValue(); }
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
// Habit rules and check-ins: a NULL time reads as the current time.
UtcMicros read_instant_or_now(Statement& s, int col) {
    return s.is_null(col) ? common::now_utc() : read_instant(s, col);
}
ojson read_json(Statement& s, int col, ojson when_null) {
    if (s.is_null(col)) return when_null;
    return ojson::parse(s.text(col));
}
std::optional<ojson> read_opt_json(Statement& s, int col) {
    if (s.is_null(col)) return std::nullopt;
    return ojson::parse(s.text(col));
}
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
    if (i < n && text[i] == '}') return ++i == n ? std::optional<ojson>(std::move(out)) : std::nullopt;
    while (true) {
        if (i >= n || text[i] != '"') return std::nullopt;
        const std::size_t key_start = ++i;
        while (i < n && text[i] != '"') {
            const unsigned char c = static_cast<unsigned char>(text[i]);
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
        if (out.contains(key)) return std::nullopt;
        out[std::string(key)] = std::move(value);
        skip_spaces();
        if (i >= n) return std::nullopt;
        if (text[i] == '}') return ++i == n ? std::optional<ojson>(std::move(out)) : std::nullopt;
        if (text[i] != ',') return std::nullopt;
        ++i;
        skip_spaces();
    }
}

std::optional<ojson> read_opt_flat_json(Statement& s, int col) {
    if (s.is_null(col)) return std::nullopt;
    const std::string_view text = s.view(col);
    if (auto fast = parse_flat_number_object(text)) return fast;
    return ojson::parse(text);
}

std::vector<std::string> read_texts(Statement& s, int col) {
    std::vector<std::string> out;
    if (s.is_null(col)) return out;
    for (const auto& item : ojson::parse(s.text(col))) out.push_back(item.get<std::string>());
    return out;
}
std::optional<bool> read_opt_bool(Statement& s, int col) {
    if (s.is_null(col)) return std::nullopt;
    return s.integer(col) != 0;
}

// ---- Partial updates -------------------------------------------------------------------------

enum class Kind { text, real, integer, boolean, json, instant };

struct FieldSpec {
    const char* name;
    Kind kind;
    bool not_null = false;
};

const FieldSpec* find_spec(const std::vector<FieldSpec>& specs, std::string_view name) {
    for (const auto& s : specs) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

std::string py_list_of(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return common::py_repr_list(names);
}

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
            if (!v.is_number_integer()) bad_field(spec, "debe ser un número entero");
            return SqlValue(v.get<long long>());
        case Kind::boolean:
            if (!v.is_boolean()) bad_field(spec, "debe ser verdadero o falso");
            return bool_value(v.get<bool>());
        case Kind::json:
            if (common::has_non_finite(v)) bad_field(spec, "no admite números no finitos");
            return json_value(v);
        case Kind::instant: {
            if (!v.is_string()) bad_field(spec, "debe ser una fecha ISO 8601");
            auto t = common::parse_iso_instant(v.get<std::string>(), common::OffsetRule::assume_utc);
            if (!t) bad_field(spec, "debe ser una fecha ISO 8601");
            return instant_value(*t);
        }
    }
    return SqlValue();
}

struct UpdatePlan {
    std::string set_clause;
    std::vector<SqlValue> values;
};

// SET clause of a partial update: column names come only from `specs`, never from the request.
// Names outside the set are refused with `refuse_prefix` (or dropped when it is null).
UpdatePlan plan_update(const std::vector<FieldSpec>& specs, const ojson& fields, const char* refuse_prefix) {
    if (!fields.is_object()) throw JournalValueError("los campos a cambiar deben ser un objeto");
    std::vector<std::string> refused;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (find_spec(specs, it.key()) == nullptr) refused.push_back(it.key());
    }
    if (!refused.empty() && refuse_prefix != nullptr) {
        throw JournalValueError(std::string(refuse_prefix) + py_list_of(refused));
    }
    UpdatePlan plan;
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
    if (stamp) {
        if (!set.empty()) set += ", ";
        set += "updated_at = ?";
        values.push_back(instant_value(common::now_utc()));
    }
    if (set.empty()) return;
    values.push_back(id);
    auto stmt = db.prepare(std::string("UPDATE ") + table + " SET " + set + " WHERE id = ?");
    stmt->bind_all(values);
    stmt->run();
}

const std::vector<FieldSpec> kMissedTradeEditable = {
    {"setup", Kind::text},
    {"reason", Kind::text},
    {"instrument", Kind::text, true},
    {"occurred_at", Kind::instant, true},
    {"playbook_id", Kind::text},
    {"screenshot_path", Kind::text},
    {"hypothetical_result_r", Kind::real},
};
const std::vector<FieldSpec> kPlaybookEditable = {
    {"name", Kind::text, true},      {"market", Kind::text},           {"status", Kind::text, true},
    {"session", Kind::text},         {"risk_pct", Kind::real},         {"checklist", Kind::json},
    {"timeframe", Kind::text},       {"description", Kind::text},      {"entry_rules", Kind::json},
    {"context_rules", Kind::json},   {"invalidations", Kind::json},    {"stop_loss_rule", Kind::text},
    {"management_rule", Kind::text}, {"take_profit_rule", Kind::text},
};
const std::vector<FieldSpec> kGoalEditable = {
    {"status", Kind::text, true}, {"target", Kind::json, true}, {"category", Kind::text, true},
    {"end_date", Kind::instant},  {"progress", Kind::json},     {"description", Kind::text, true},
};
const std::vector<FieldSpec> kHypothesisEditable = {
    {"status", Kind::text, true}, {"conclusion", Kind::text},      {"description", Kind::text, true},
    {"playbook_id", Kind::text},  {"backtest_run_id", Kind::text}, {"backtest_metrics", Kind::json},
};
const std::vector<FieldSpec> kPracticeEditable = {
    {"score", Kind::real},
    {"status", Kind::text, true},
    {"completed_at", Kind::instant},
    {"correct_count", Kind::integer, true},
};
const std::vector<FieldSpec> kHabitRuleEditable = {
    {"name", Kind::text, true},
    {"value", Kind::real},
    {"active", Kind::boolean, true},
};

// ---- Column lists ----------------------------------------------------------------------------

template <class C>
constexpr bool is_table_column = C::place == detail::Place::row;

// The table's columns, in the list's order: "id, account_id, ...".
template <class Record>
const std::string& column_text() {
    static const std::string text = [] {
        std::string out;
        detail::for_each_column<Record>([&](const auto& column) {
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
        detail::for_each_column<Record>([&](const auto& column) {
            if constexpr (is_table_column<std::decay_t<decltype(column)>>) {
                if (!key) out += std::string(out.empty() ? "" : ", ") + column.name + " = ?";
                key = false;
            }
        });
        return out;
    }();
    return text;
}

template <detail::Kind K, class T>
SqlValue sql_value(const T& v) {
    using detail::Kind;
    if constexpr (detail::OptionalOf<T>::is_optional) {
        return v ? sql_value<K>(*v) : SqlValue();
    } else if constexpr (K == Kind::boolean) {
        return bool_value(v);
    } else if constexpr (K == Kind::instant) {
        return instant_value(v);
    } else if constexpr (K == Kind::texts) {
        return texts_value(v);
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
    out.reserve(static_cast<std::size_t>(detail::column_count<Record>()));
    detail::for_each_column<Record>([&](const auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (is_table_column<C>) out.push_back(sql_value<C::kind>(r.*C::member));
    });
    return out;
}

void read_opt_text_into(Statement& s, int col, OptText& out) {
    if (s.is_null(col)) {
        out.reset();
    } else {
        out.emplace(s.view(col));
    }
}

template <detail::Kind K, class T>
void read_value(Statement& s, int col, T& out) {
    using detail::Kind;
    constexpr bool optional = detail::OptionalOf<T>::is_optional;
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
    } else if constexpr (K == Kind::texts) {
        out = read_texts(s, col);
    }
}

// Fills a record in place from a row of column_text, so a listing builds each record once in its
// vector. Keys of the dictionary only are left as they are.
template <class Record>
void fill_row(Statement& s, Record& r) {
    int col = 0;
    detail::for_each_column<Record>([&](const auto& column) {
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

constexpr Kind update_kind(detail::Kind kind) {
    switch (kind) {
        case detail::Kind::text:
            return Kind::text;
        case detail::Kind::real:
            return Kind::real;
        case detail::Kind::integer:
            return Kind::integer;
        case detail::Kind::boolean:
            return Kind::boolean;
        case detail::Kind::instant:
            return Kind::instant;
        default:
            return Kind::json;
    }
}

// The columns a partial update may set. They are checked shortest name first (then by name), so
// that of several refused values the same one is always reported.
template <class Record>
const std::vector<FieldSpec>& editable_fields() {
    static const std::vector<FieldSpec> specs = [] {
        std::vector<FieldSpec> out;
        detail::for_each_column<Record>([&](const auto& column) {
            using C = std::decay_t<decltype(column)>;
            if constexpr (C::edit != detail::Edit::no) {
                out.push_back({column.name, update_kind(C::kind), C::edit == detail::Edit::not_null});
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

// ---- Rows ------------------------------------------------------------------------------------

const char* const kAccountCols = "id, name, broker, currency, is_default, created_at, kind";

Account read_account(Statement& s) {
    Account a;
    a.id = s.text(0);
    a.name = s.text(1);
    a.broker = s.opt_text(2);
    a.currency = s.text(3);
    a.is_default = s.integer(4) != 0;
    a.created_at = read_instant(s, 5);
    a.kind = s.text(6);
    return a;
}

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

const char* const kPlanCols =
    "id, trade_id, planned_entry, planned_sl, planned_tp, planned_risk_pct, planned_rr, rules, checklist, "
    "created_at";

TradePlan read_plan(Statement& s) {
    TradePlan p;
    p.id = s.text(0);
    p.trade_id = s.text(1);
    p.planned_entry = s.opt_real(2);
    p.planned_sl = s.opt_real(3);
    p.planned_tp = s.opt_real(4);
    p.planned_risk_pct = s.opt_real(5);
    p.planned_rr = s.opt_real(6);
    p.rules = read_texts(s, 7);
    p.checklist = read_json(s, 8, ojson::array());
    p.created_at = read_instant(s, 9);
    return p;
}

const char* const kScreenshotCols = "id, trade_id, type, file_path, annotations, created_at";

TradeScreenshot read_screenshot(Statement& s) {
    TradeScreenshot r;
    r.id = s.text(0);
    r.trade_id = s.text(1);
    r.type = s.text(2);
    r.file_path = s.text(3);
    r.annotations = read_json(s, 4, ojson::array());
    r.created_at = read_instant(s, 5);
    return r;
}

const char* const kMissedCols =
    "id, account_id, instrument, setup, playbook_id, occurred_at, screenshot_path, reason, hypothetical_result_r, "
    "created_at";

MissedTrade read_missed(Statement& s) {
    MissedTrade r;
    r.id = s.text(0);
    r.account_id = s.text(1);
    r.instrument = s.text(2);
    r.setup = s.opt_text(3);
    r.playbook_id = s.opt_text(4);
    r.occurred_at = read_instant(s, 5);
    r.screenshot_path = s.opt_text(6);
    r.reason = s.opt_text(7);
    r.hypothetical_result_r = s.opt_real(8);
    r.created_at = read_instant(s, 9);
    return r;
}

const char* const kPlaybookCols =
    "id, name, description, market, session, timeframe, context_rules, entry_rules, stop_loss_rule, "
    "take_profit_rule, management_rule, invalidations, risk_pct, checklist, status, created_at, updated_at";

Playbook read_playbook(Statement& s) {
    Playbook r;
    r.id = s.text(0);
    r.name = s.text(1);
    r.description = s.opt_text(2);
    r.market = s.opt_text(3);
    r.session = s.opt_text(4);
    r.timeframe = s.opt_text(5);
    r.context_rules = read_texts(s, 6);
    r.entry_rules = read_texts(s, 7);
    r.stop_loss_rule = s.opt_text(8);
    r.take_profit_rule = s.opt_text(9);
    r.management_rule = s.opt_text(10);
    r.invalidations = read_texts(s, 11);
    r.risk_pct = s.opt_real(12);
    r.checklist = read_json(s, 13, ojson::array());
    r.status = s.text(14);
    r.created_at = read_instant(s, 15);
    r.updated_at = read_instant(s, 16);
    return r;
}

const char* const kBatchCols =
    "id, source_type, file_name, imported_count, skipped_count, error_count, errors, created_at";

ImportBatch read_batch(Statement& s) {
    ImportBatch r;
    r.id = s.text(0);
    r.source_type = s.text(1);
    r.file_name = s.opt_text(2);
    r.imported_count = s.integer(3);
    r.skipped_count = s.integer(4);
    r.error_count = s.integer(5);
    r.errors = read_texts(s, 6);
    r.created_at = read_instant(s, 7);
    return r;
}

const char* const kReviewCols =
    "id, account_id, week_start, week_end, trades_count, result_r, execution_score, compliance_pct, strength, "
    "weakness, objective, ai_narrative, created_at";

WeeklyReview read_review(Statement& s) {
    WeeklyReview r;
    r.id = s.text(0);
    r.account_id = s.text(1);
    r.week_start = read_instant(s, 2);
    r.week_end = read_instant(s, 3);
    r.trades_count = s.integer(4);
    r.result_r = s.opt_real(5);
    r.execution_score = s.opt_real(6);
    r.compliance_pct = s.opt_real(7);
    r.strength = s.opt_text(8);
    r.weakness = s.opt_text(9);
    r.objective = s.opt_text(10);
    r.ai_narrative = s.opt_text(11);
    r.created_at = read_instant(s, 12);
    return r;
}

const char* const kGoalCols =
    "id, account_id, category, description, target, progress, start_date, end_date, status, source_insight_id, "
    "created_at, updated_at";

Goal read_goal(Statement& s) {
    Goal r;
    r.id = s.text(0);
    r.account_id = s.text(1);
    r.category = s.text(2);
    r.description = s.text(3);
    r.target = read_json(s, 4, ojson::object());
    r.progress = read_opt_json(s, 5);
    r.start_date = read_instant(s, 6);
    r.end_date = read_opt_instant(s, 7);
    r.status = s.text(8);
    r.source_insight_id = s.opt_text(9);
    r.created_at = read_instant(s, 10);
    r.updated_at = read_instant(s, 11);
    return r;
}

const char* const kHypothesisCols =
    "id, account_id, description, source, source_insight_id, playbook_id, journal_evidence, backtest_run_id, "
    "backtest_metrics, conclusion, status, created_at, updated_at";

Hypothesis read_hypothesis(Statement& s) {
    Hypothesis r;
    r.id = s.text(0);
    r.account_id = s.text(1);
    r.description = s.text(2);
    r.source = s.text(3);
    r.source_insight_id = s.opt_text(4);
    r.playbook_id = s.opt_text(5);
    r.journal_evidence = read_opt_json(s, 6);
    r.backtest_run_id = s.opt_text(7);
    r.backtest_metrics = read_opt_json(s, 8);
    r.conclusion = s.opt_text(9);
    r.status = s.text(10);
    r.created_at = read_instant(s, 11);
    r.updated_at = read_instant(s, 12);
    return r;
}

const char* const kPracticeCols =
    "id, account_id, insight_kind, symbol, scenario_trade_ids, scenario_count, correct_count, score, status, "
    "created_at, completed_at";

PracticeSession read_practice(Statement& s) {
    PracticeSession r;
    r.id = s.text(0);
    r.account_id = s.text(1);
    r.insight_kind = s.opt_text(2);
    r.symbol = s.opt_text(3);
    r.scenario_trade_ids = read_texts(s, 4);
    r.scenario_count = s.integer(5);
    r.correct_count = s.integer(6);
    r.score = s.opt_real(7);
    r.status = s.text(8);
    r.created_at = read_instant(s, 9);
    r.completed_at = read_opt_instant(s, 10);
    return r;
}

const char* const kHabitCols = "id, name, kind, value, active, created_at, updated_at";

HabitRule read_habit(Statement& s) {
    HabitRule r;
    r.id = s.text(0);
    r.name = s.text(1);
    r.kind = s.text(2);
    r.value = s.opt_real(3);
    r.active = s.integer(4) != 0;
    r.created_at = read_instant_or_now(s, 5);
    r.updated_at = read_instant_or_now(s, 6);
    return r;
}

const char* const kCheckinCols =
    "day, sleep_hours, mood, news_checked, has_plan, manual_rules, note, created_at, updated_at";

DailyCheckin read_checkin(Statement& s) {
    DailyCheckin r;
    r.day = s.text(0);
    r.sleep_hours = s.opt_real(1);
    r.mood = s.opt_integer(2);
    r.news_checked = read_opt_bool(s, 3);
    r.has_plan = read_opt_bool(s, 4);
    r.manual_rules = ojson::object();
    const ojson stored = read_json(s, 5, ojson::object());
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        r.manual_rules[it.key()] = it.value().is_boolean() ? it.value().get<bool>() : !it.value().empty();
    }
    r.note = s.opt_text(6);
    r.created_at = read_instant_or_now(s, 7);
    r.updated_at = read_instant_or_now(s, 8);
    return r;
}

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

void execute(Database& db, const std::string& sql, const std::vector<SqlValue>& args) {
    auto stmt = db.prepare(sql);
    stmt->bind_all(args);
    stmt->run();
}

bool delete_by_id(Database& db, const char* table, const std::string& id) {
    execute(db, std::string("DELETE FROM ") + table + " WHERE id = ?", {id});
    return db.changes() > 0;
}

bool has_value(const OptText& v) { return v.has_value() && !v->empty(); }

}  // namespace

// ---- Lifecycle -------------------------------------------------------------------------------

JournalStore::JournalStore(fs::path journal_root, fs::path migrations_dir)
    : root_(std::move(journal_root)), migrations_dir_(std::move(migrations_dir)) {}

JournalStore::~JournalStore() = default;

void JournalStore::close() {
    Lock lock(mutex_);
    db_.reset();
}

Database& JournalStore::db() {
    if (db_) return *db_;
    fs::create_directories(root_);
    auto opened = std::make_unique<Database>(root_ / kJournalDbFileName);
    // A failed migration leaves the store unopened, so the next operation tries again.
    opened->migrate(migrations_dir_);
    db_ = std::move(opened);
    return *db_;
}

// ---- Accounts --------------------------------------------------------------------------------

Account JournalStore::ensure_default_account() {
    Lock lock(mutex_);
    Database& d = db();
    const std::string base = std::string("SELECT ") + kAccountCols + " FROM accounts ";
    if (auto a = query_one(d, base + "WHERE is_default = 1 ORDER BY created_at, rowid LIMIT 1", {}, read_account)) {
        return *a;
    }
    if (auto a = query_one(d, base + "ORDER BY created_at, rowid LIMIT 1", {}, read_account)) return *a;
    return create_account("Default", std::nullopt, "USD", true, "live");
}

Account JournalStore::create_account(const std::string& name, const OptText& broker, const std::string& currency,
                                     bool is_default, const std::string& kind) {
    if (!is_one_of(kind, ACCOUNT_KINDS)) throw JournalValueError(kUnknownAccountKindPrefix + kind);
    Lock lock(mutex_);
    Database& d = db();
    Account a;
    a.id = new_id();
    a.name = name;
    a.broker = broker;
    a.currency = currency;
    a.is_default = is_default;
    a.created_at = common::now_utc();
    a.kind = kind;
    d.transaction([&] {
        if (is_default) execute(d, "UPDATE accounts SET is_default = 0 WHERE is_default <> 0", {});
        execute(d, std::string("INSERT INTO accounts (") + kAccountCols + ") VALUES (" + placeholders(7) + ")",
                {a.id, a.name, text_value(a.broker), a.currency, bool_value(a.is_default), instant_value(a.created_at),
                 a.kind});
    });
    return a;
}

std::optional<Account> JournalStore::get_account(const std::string& account_id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kAccountCols + " FROM accounts WHERE id = ?", {account_id},
                     read_account);
}

std::vector<Account> JournalStore::list_accounts() {
    Lock lock(mutex_);
    return query_all(db(), std::string("SELECT ") + kAccountCols + " FROM accounts ORDER BY created_at, rowid", {},
                     read_account);
}

// ---- Trades ----------------------------------------------------------------------------------

void JournalStore::require_playbook(const OptText& playbook_id) {
    if (!playbook_id) return;
    auto stmt = db().prepare("SELECT 1 FROM playbooks WHERE id = ?");
    stmt->bind(1, *playbook_id);
    if (!stmt->step()) throw PlaybookNotFoundError(*playbook_id);
}

std::vector<std::string> JournalStore::read_tags(const std::string& trade_id) {
    std::vector<std::string> tags;
    auto stmt = db().prepare("SELECT tag FROM trade_tags WHERE trade_id = ? ORDER BY tag");
    stmt->bind(1, trade_id);
    while (stmt->step()) tags.push_back(stmt->text(0));
    return tags;
}

void JournalStore::replace_tags(const std::string& trade_id, const std::vector<std::string>& tags) {
    std::set<std::string> clean;
    for (const auto& tag : tags) {
        std::string t = common::strip(tag);
        if (!t.empty()) clean.insert(std::move(t));
    }
    Database& d = db();
    execute(d, "DELETE FROM trade_tags WHERE trade_id = ?", {trade_id});
    for (const auto& tag : clean) execute(d, "INSERT INTO trade_tags (trade_id, tag) VALUES (?, ?)", {trade_id, tag});
}

TradeRecord JournalStore::upsert_trade(TradeRecord& record) {
    Lock lock(mutex_);
    Database& d = db();
    return d.transaction([&] {
        std::optional<TradeRecord> stored;
        if (record.source_position_id) {
            stored = query_one(d,
                               "SELECT " + column_text<TradeRecord>() +
                                   " FROM trades WHERE source = ? AND source_position_id = ? AND "
                                   "source_session_id IS ? AND source_run_id IS ? LIMIT 1",
                               {record.source, *record.source_position_id, text_value(record.source_session_id),
                                text_value(record.source_run_id)},
                               read_row<TradeRecord>);
        }
        if (stored) {
            // What the trader typed wins over what the source sends again. The session label is
            // no such field: nothing edits it, and an import computes it afresh from the entry time.
            if (has_value(stored->setup)) record.setup = stored->setup;
            if (has_value(stored->playbook_id)) record.playbook_id = stored->playbook_id;
            if (has_value(stored->followed_plan)) record.followed_plan = stored->followed_plan;
            if (stored->execution_rating) record.execution_rating = stored->execution_rating;
            if (has_value(stored->notes)) record.notes = stored->notes;
            const auto stored_tags = read_tags(stored->id);
            if (!stored_tags.empty()) record.tags = stored_tags;
            record.id = stored->id;
            record.created_at = stored->created_at;
            record.updated_at = common::now_utc();
        }
        require_playbook(record.playbook_id);
        std::vector<SqlValue> values = row_values(record);
        if (stored) {
            values.erase(values.begin());
            values.push_back(record.id);
            execute(d, "UPDATE trades SET " + update_all_clause<TradeRecord>() + " WHERE id = ?", values);
        } else {
            execute(d,
                    "INSERT INTO trades (" + column_text<TradeRecord>() + ") VALUES (" +
                        placeholders(detail::column_count<TradeRecord>()) + ")",
                    values);
        }
        replace_tags(record.id, record.tags);
        record.tags = read_tags(record.id);
        return *get_trade(record.id);
    });
}

namespace {

// The page cache of the connection sized for a bulk write, the former size restored at the end.
class SizedPageCache {
public:
    SizedPageCache(Database& db, long long kib) : db_(db), former_(db.pragma_integer("cache_size")) {
        db_.exec("PRAGMA cache_size = " + std::to_string(-kib));
    }
    ~SizedPageCache() {
        try {
            db_.exec("PRAGMA cache_size = " + std::to_string(former_));
        } catch (...) {  // the size is only a hint: a failure here must not hide the write's outcome
        }
    }
    SizedPageCache(const SizedPageCache&) = delete;
    SizedPageCache& operator=(const SizedPageCache&) = delete;

private:
    Database& db_;
    long long former_;
};

// Reads of the file through a memory map for a while, the former size restored at the end. The
// index rebuild scans the whole table once per index: mapped, a page costs no read call each time.
// SQLite writes through its usual calls either way (the map is read-only), so a crash half way
// leaves the file as it would without it.
class MappedReads {
public:
    explicit MappedReads(Database& db) : db_(db), former_(db.pragma_integer("mmap_size")) {
        db_.exec("PRAGMA mmap_size = " + std::to_string(kMappedBytes));
    }
    ~MappedReads() {
        try {
            db_.exec("PRAGMA mmap_size = " + std::to_string(former_));
        } catch (...) {  // only how pages are read: a failure here must not hide the write's outcome
        }
    }
    MappedReads(const MappedReads&) = delete;
    MappedReads& operator=(const MappedReads&) = delete;

private:
    static constexpr long long kMappedBytes = 1LL << 30;
    Database& db_;
    long long former_;
};

// Sized for the pages a batch keeps coming back to: the primary-key index of random ids (about 64
// bytes a trade). Table pages are filled once in order and may go to the log as they fill; a cache
// that held them too would pay a first touch of fresh memory for every page and gain nothing.
long long bulk_cache_kib(std::size_t rows) {
    constexpr long long kDefaultKib = 2000, kMaxKib = 256 * 1024;
    return std::clamp(static_cast<long long>(rows / 16) + kDefaultKib, kDefaultKib, kMaxKib);
}

// Below this many rows, or when the table already holds more than the batch brings, keeping the
// secondary indexes up row by row costs less than building them again over the whole table.
constexpr std::size_t kRebuildIndexesFromRows = 5000;

struct IndexDefinition {
    std::string name;
    std::string sql;
};

// The secondary indexes of the trade table as the schema stores them (automatic ones have no SQL
// and stay: the primary key serves the foreign keys of the tag rows).
std::vector<IndexDefinition> trade_secondary_indexes(Database& db) {
    std::vector<IndexDefinition> out;
    auto stmt = db.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'trades' AND sql IS NOT NULL "
        "ORDER BY name");
    while (stmt->step()) out.push_back({stmt->text(0), stmt->text(1)});
    return out;
}

std::string quoted_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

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

template <detail::Kind K, class T>
void bind_value(RowValues& v, int index, const T& value) {
    using detail::Kind;
    if constexpr (detail::OptionalOf<T>::is_optional) {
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
    } else if constexpr (K == Kind::instant) {
        v.instant(index, value);
    } else if constexpr (K == Kind::texts) {
        v.text(index, std::get<std::string>(texts_value(value)));
    } else {
        v.text(index, common::dump_compact(value));
    }
}

// The record's columns bound in the order of column_text, straight from its members; `own(index)`
// may bind a column itself and answer true.
template <class Record, class Own>
void bind_row(RowValues& v, const Record& r, Own&& own) {
    int index = 0;
    detail::for_each_column<Record>([&](const auto& column) {
        using C = std::decay_t<decltype(column)>;
        if constexpr (is_table_column<C>) {
            ++index;
            if (!own(index)) bind_value<C::kind>(v, index, r.*C::member);
        }
    });
}

// A batch that outgrows the journal, as for the index rebuild.
bool is_bulk_batch(Database& d, std::size_t expected_rows) {
    return expected_rows >= kRebuildIndexesFromRows &&
           static_cast<long long>(expected_rows) >=
               *query_one(d, "SELECT COUNT(*) FROM trades", {}, [](Statement& s) { return s.integer(0); });
}

// The file's log switched from the write-ahead log to a rollback journal for one transaction,
// and back after it. In a journal that a batch outgrows, nearly every page it writes is new: a
// rollback journal holds none of them and the commit writes each page once, where the
// write-ahead log writes it to the log and then copies it into the file. The journal stays
// durable either way (synchronous writes are untouched), and a file left in this mode by a
// crash is opened in write-ahead mode again.
class RollbackJournalFor {
public:
    explicit RollbackJournalFor(Database& db) : db_(db) {
        try {
            switched_ = db_.pragma_text("PRAGMA journal_mode") == "wal" &&
                        db_.pragma_text("PRAGMA journal_mode=DELETE") == "delete";
        } catch (const common::SqliteError&) {  // another connection holds the file: keep its log
        }
    }
    ~RollbackJournalFor() {
        if (!switched_) return;
        try {
            db_.pragma_text("PRAGMA journal_mode=WAL");
        } catch (...) {  // the mode is only how the log is kept: a failure must not hide the outcome
        }
    }
    RollbackJournalFor(const RollbackJournalFor&) = delete;
    RollbackJournalFor& operator=(const RollbackJournalFor&) = delete;

private:
    Database& db_;
    bool switched_ = false;
};

}  // namespace

void JournalStore::run_in_bulk_transaction(std::size_t expected_rows, const std::function<void()>& body) {
    Lock lock(mutex_);
    Database& d = db();
    if (d.in_transaction() || !is_bulk_batch(d, expected_rows)) {
        d.transaction(body);
        return;
    }
    const RollbackJournalFor journal(d);
    d.transaction(body);
}

long long JournalStore::insert_new_trades(std::size_t expected_rows, const std::function<bool(NewTradeRow&)>& next) {
    Lock lock(mutex_);
    Database& d = db();
    return d.transaction([&] {
        const SizedPageCache cache(d, bulk_cache_kib(expected_rows));
        std::vector<IndexDefinition> rebuilt;
        if (is_bulk_batch(d, expected_rows)) {
            // Nothing the insert looks up goes through them (origin keys are never searched for
            // new rows); built once at the end, in this transaction, they come out packed.
            rebuilt = trade_secondary_indexes(d);
            for (const auto& index : rebuilt) d.exec("DROP INDEX " + quoted_identifier(index.name));
        }
        constexpr int kColumns = detail::column_count<TradeRecord>();
        constexpr int kBreakdownColumn = detail::column_position<TradeRecord>("execution_score_breakdown");
        static const std::string kInsertSql =
            "INSERT INTO trades (" + column_text<TradeRecord>() + ") VALUES (" + placeholders(kColumns) + ")";
        long long written = 0;
        {
            auto insert = d.prepare(kInsertSql);
            auto insert_tag = d.prepare("INSERT INTO trade_tags (trade_id, tag) VALUES (?, ?)");
            RowValues values(*insert, kColumns);
            NewTradeRow row;
            std::set<std::string> tags;
            while (next(row)) {
                require_playbook(row.record.playbook_id);
                // The breakdown already in its stored form is bound as it is.
                bind_row(values, row.record, [&](int index) {
                    if (index != kBreakdownColumn || !row.breakdown_json) return false;
                    values.text(index, *row.breakdown_json);
                    return true;
                });
                insert->run();
                insert->rewind();
                if (!row.record.tags.empty()) {
                    tags.clear();
                    for (const auto& tag : row.record.tags) {
                        std::string t = common::strip(tag);
                        if (!t.empty()) tags.insert(std::move(t));
                    }
                    for (const auto& tag : tags) {
                        insert_tag->bind_text_view(1, row.record.id);
                        insert_tag->bind_text_view(2, tag);
                        insert_tag->run();
                        insert_tag->reset();
                    }
                }
                ++written;
            }
        }
        if (!rebuilt.empty()) {
            const MappedReads mapped(d);
            for (const auto& index : rebuilt) d.exec(index.sql);
        }
        return written;
    });
}

long long JournalStore::rescore_all_trades(
    const std::function<void(const TradeRecord&, const std::optional<TradePlan>&, StoredScore&)>& score) {
    Lock lock(mutex_);
    Database& d = db();
    return d.transaction([&] {
        const long long count =
            *query_one(d, "SELECT COUNT(*) FROM trades", {}, [](Statement& s) { return s.integer(0); });
        const SizedPageCache cache(d, bulk_cache_kib(static_cast<std::size_t>(count)));
        std::unordered_map<std::string, std::optional<TradePlan>> plans;
        {
            auto stmt = d.prepare(std::string("SELECT ") + kPlanCols + " FROM trade_plans");
            while (stmt->step()) {
                TradePlan p = read_plan(*stmt);
                std::string trade_id = p.trade_id;
                plans.emplace(std::move(trade_id), std::move(p));
            }
        }
        // Only what the score reads; the rest of each record keeps its empty default.
        struct Scored {
            long long rowid = 0;
            StoredScore score;
        };
        std::vector<Scored> scored;
        scored.reserve(static_cast<std::size_t>(std::max(0LL, count)));
        {
            auto stmt = d.prepare(
                "SELECT id, stop_loss_at_open, sl_moved, execution_rating, close_reason, pnl_account_currency, "
                "mfe_account_currency, followed_plan, rowid FROM trades ORDER BY rowid");
            TradeRecord t;
            const std::optional<TradePlan> no_plan;
            while (stmt->step()) {
                t.id.assign(stmt->view(0));
                t.stop_loss_at_open = stmt->opt_real(1);
                t.sl_moved = stmt->integer(2) != 0;
                t.execution_rating = stmt->opt_integer(3);
                read_opt_text_into(*stmt, 4, t.close_reason);
                t.pnl_account_currency = stmt->opt_real(5);
                t.mfe_account_currency = stmt->opt_real(6);
                read_opt_text_into(*stmt, 7, t.followed_plan);
                Scored& out = scored.emplace_back();
                out.rowid = stmt->integer(8);
                const auto it = plans.find(t.id);
                score(t, it != plans.end() ? it->second : no_plan, out.score);
            }
        }
        std::string stamped;
        common::append_iso_utc(stamped, common::now_utc());
        auto update = d.prepare(
            "UPDATE trades SET execution_score = ?, execution_score_breakdown = ?, updated_at = ? WHERE rowid = ?");
        for (const Scored& s : scored) {
            update->bind_real(1, s.score.score);
            update->bind_text_view(2, s.score.breakdown_json);
            update->bind_text_view(3, stamped);
            update->bind_integer(4, s.rowid);
            update->run();
            update->reset();
        }
        return static_cast<long long>(scored.size());
    });
}

OptText JournalStore::find_trade_by_source(const std::string& source, const OptText& source_session_id,
                                           const std::string& source_position_id) {
    Lock lock(mutex_);
    return query_one(db(),
                     "SELECT id FROM trades WHERE source = ? AND source_session_id IS ? AND source_position_id = ? "
                     "LIMIT 1",
                     {source, text_value(source_session_id), source_position_id},
                     [](Statement& s) { return s.text(0); });
}

std::optional<TradeRecord> JournalStore::get_trade(const std::string& trade_id) {
    Lock lock(mutex_);
    auto trade = query_one(db(), "SELECT " + column_text<TradeRecord>() + " FROM trades WHERE id = ?", {trade_id},
                           read_row<TradeRecord>);
    if (trade) trade->tags = read_tags(trade->id);
    return trade;
}

std::vector<TradeRecord> JournalStore::list_trades(const TradeFilters& f) {
    std::string where;
    std::vector<SqlValue> args;
    auto add = [&](const char* condition, SqlValue value) {
        where += where.empty() ? " WHERE " : " AND ";
        where += condition;
        args.push_back(std::move(value));
    };
    if (f.account_id) add("account_id = ?", *f.account_id);
    if (f.symbol) add("symbol = ?", *f.symbol);
    if (f.playbook_id) add("playbook_id = ?", *f.playbook_id);
    if (f.setup) add("setup = ?", *f.setup);
    if (f.session_label) add("session_label = ?", *f.session_label);
    if (f.direction) add("direction = ?", *f.direction);
    if (f.source) add("source = ?", *f.source);
    if (f.result) {
        const char* condition = nullptr;
        if (*f.result == "win") condition = "pnl_account_currency > ?";
        if (*f.result == "loss") condition = "pnl_account_currency < ?";
        if (*f.result == "breakeven") condition = "pnl_account_currency = ?";
        if (condition == nullptr) throw JournalValueError("resultado desconocido: " + *f.result);
        add(condition, 0.0);
    }
    if (f.execution_score_min) add("execution_score >= ?", *f.execution_score_min);
    if (f.execution_score_max) add("execution_score <= ?", *f.execution_score_max);
    if (f.date_from) add("entry_time >= ?", instant_value(*f.date_from));
    if (f.date_to) add("entry_time <= ?", instant_value(*f.date_to));
    if (f.search && !f.search->empty()) {
        const std::string pattern = "%" + *f.search + "%";
        add("(notes LIKE ? OR symbol LIKE ? OR setup LIKE ?)", pattern);
        args.push_back(pattern);
        args.push_back(pattern);
    }
    if (f.tag) add("EXISTS (SELECT 1 FROM trade_tags t WHERE t.trade_id = trades.id AND t.tag = ?)", *f.tag);
    // Ties on the entry time are broken by id, so paging never repeats or skips a trade.
    const std::size_t filter_args = args.size();
    const std::string count_sql = "SELECT COUNT(*) FROM trades" + where;
    std::string selection = " FROM trades" + where;
    if (f.limit) {
        selection += " ORDER BY entry_time DESC, id LIMIT ? OFFSET ?";
        args.push_back(*f.limit);
        args.push_back(f.offset);
    }
    const std::string sql = "SELECT " + column_text<TradeRecord>() + " FROM trades" + where +
                            " ORDER BY entry_time DESC, id" + (f.limit ? " LIMIT ? OFFSET ?" : "");
    // The tags of every listed trade in one query, grouped by trade and in tag order.
    const std::string tags_sql =
        "SELECT trade_id, tag FROM trade_tags WHERE trade_id IN (SELECT id" + selection + ") ORDER BY trade_id, tag";
    Lock lock(mutex_);
    Database& d = db();
    // One snapshot for both reads, so the tags belong to exactly the trades listed.
    return d.read_snapshot([&] {
        std::vector<TradeRecord> trades;
        {
            // Records are large and a listing can hold every trade: sized once, the vector never
            // moves them nor touches fresh memory twice.
            auto count = d.prepare(count_sql);
            for (std::size_t i = 0; i < filter_args; ++i) count->bind(static_cast<int>(i + 1), args[i]);
            long long expected = count->step() ? count->integer(0) : 0;
            if (f.limit) expected = std::min(expected, std::max(0LL, *f.limit));
            trades.reserve(static_cast<std::size_t>(std::max(0LL, expected)));
        }
        {
            auto stmt = d.prepare(sql);
            stmt->bind_all(args);
            while (stmt->step()) fill_row(*stmt, trades.emplace_back());
        }
        if (trades.empty()) return trades;
        auto stmt = d.prepare(tags_sql);
        stmt->bind_all(args);
        std::unordered_map<std::string_view, TradeRecord*> by_id;
        TradeRecord* current = nullptr;
        while (stmt->step()) {
            const std::string_view trade_id = stmt->view(0);
            if (current == nullptr || current->id != trade_id) {
                if (by_id.empty()) {
                    by_id.reserve(trades.size());
                    for (TradeRecord& t : trades) by_id.emplace(t.id, &t);
                }
                auto it = by_id.find(trade_id);
                if (it == by_id.end()) continue;
                current = it->second;
            }
            current->tags.push_back(stmt->text(1));
        }
        return trades;
    });
}

long long JournalStore::count_trades() {
    Lock lock(mutex_);
    return *query_one(db(), "SELECT COUNT(*) FROM trades", {}, [](Statement& s) { return s.integer(0); });
}

TradeRecord JournalStore::update_trade(const std::string& trade_id, const ojson& fields,
                                       const std::optional<std::vector<std::string>>& tags) {
    Lock lock(mutex_);
    Database& d = db();
    if (!get_trade(trade_id)) throw TradeNotFoundError(trade_id);
    const UpdatePlan plan = plan_update(editable_fields<TradeRecord>(), fields, kNotEditableFromPatchPrefix);
    if (auto it = fields.find("playbook_id"); it != fields.end() && it->is_string()) {
        require_playbook(it->get<std::string>());
    }
    d.transaction([&] {
        if (!plan.values.empty()) run_update(d, "trades", plan, true, trade_id);
        if (tags) replace_tags(trade_id, *tags);
    });
    return *get_trade(trade_id);
}

bool JournalStore::delete_trade(const std::string& trade_id) {
    Lock lock(mutex_);
    return delete_by_id(db(), "trades", trade_id);
}

std::vector<std::string> JournalStore::list_distinct_tags() {
    Lock lock(mutex_);
    return query_all(db(), "SELECT DISTINCT tag FROM trade_tags ORDER BY tag", {},
                     [](Statement& s) { return s.text(0); });
}

std::vector<std::string> JournalStore::list_distinct_setups() {
    Lock lock(mutex_);
    return query_all(db(), "SELECT DISTINCT setup FROM trades WHERE setup IS NOT NULL ORDER BY setup", {},
                     [](Statement& s) { return s.text(0); });
}

std::vector<TradeRecord> JournalStore::trades_for_playbook(const std::string& playbook_id) {
    TradeFilters f;
    f.playbook_id = playbook_id;
    return list_trades(f);
}

// ---- Plans and screenshots -------------------------------------------------------------------

TradePlan JournalStore::upsert_trade_plan(const std::string& trade_id, const TradePlan& plan) {
    Lock lock(mutex_);
    Database& d = db();
    if (!get_trade(trade_id)) throw TradeNotFoundError(trade_id);
    const std::string id = plan.id.empty() ? new_id() : plan.id;
    const UtcMicros created = plan.created_at != 0 ? plan.created_at : common::now_utc();
    // The stored plan keeps its id and first created_at; everything else is replaced.
    execute(d,
            std::string("INSERT INTO trade_plans (") + kPlanCols + ") VALUES (" + placeholders(10) +
                ") ON CONFLICT(trade_id) DO UPDATE SET planned_entry = excluded.planned_entry, "
                "planned_sl = excluded.planned_sl, planned_tp = excluded.planned_tp, "
                "planned_risk_pct = excluded.planned_risk_pct, planned_rr = excluded.planned_rr, "
                "rules = excluded.rules, checklist = excluded.checklist",
            {id, trade_id, real_value(plan.planned_entry), real_value(plan.planned_sl), real_value(plan.planned_tp),
             real_value(plan.planned_risk_pct), real_value(plan.planned_rr), texts_value(plan.rules),
             json_value(plan.checklist), instant_value(created)});
    return *get_trade_plan(trade_id);
}

std::optional<TradePlan> JournalStore::get_trade_plan(const std::string& trade_id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kPlanCols + " FROM trade_plans WHERE trade_id = ?", {trade_id},
                     read_plan);
}

TradeScreenshot JournalStore::add_screenshot(const std::string& trade_id, const std::string& type,
                                             const std::string& file_path) {
    Lock lock(mutex_);
    if (!get_trade(trade_id)) throw TradeNotFoundError(trade_id);
    TradeScreenshot s;
    s.id = new_id();
    s.trade_id = trade_id;
    s.type = type;
    s.file_path = file_path;
    s.created_at = common::now_utc();
    s.annotations = ojson::array();
    execute(db(),
            std::string("INSERT INTO trade_screenshots (") + kScreenshotCols + ") VALUES (" + placeholders(6) + ")",
            {s.id, s.trade_id, s.type, s.file_path, json_value(s.annotations), instant_value(s.created_at)});
    return s;
}

std::vector<TradeScreenshot> JournalStore::list_screenshots(const std::string& trade_id) {
    Lock lock(mutex_);
    return query_all(db(),
                     std::string("SELECT ") + kScreenshotCols +
                         " FROM trade_screenshots WHERE trade_id = ? ORDER BY created_at, rowid",
                     {trade_id}, read_screenshot);
}

std::optional<TradeScreenshot> JournalStore::get_screenshot(const std::string& screenshot_id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kScreenshotCols + " FROM trade_screenshots WHERE id = ?",
                     {screenshot_id}, read_screenshot);
}

TradeScreenshot JournalStore::update_screenshot_annotations(const std::string& screenshot_id,
                                                            const ojson& annotations) {
    Lock lock(mutex_);
    if (!get_screenshot(screenshot_id)) throw ScreenshotNotFoundError(screenshot_id);
    execute(db(), "UPDATE trade_screenshots SET annotations = ? WHERE id = ?",
            {json_value(annotations), screenshot_id});
    return *get_screenshot(screenshot_id);
}

bool JournalStore::delete_screenshot(const std::string& screenshot_id) {
    Lock lock(mutex_);
    return delete_by_id(db(), "trade_screenshots", screenshot_id);
}

// ---- Missed trades ---------------------------------------------------------------------------

MissedTrade JournalStore::create_missed_trade(const MissedTrade& r) {
    Lock lock(mutex_);
    require_playbook(r.playbook_id);
    execute(db(), std::string("INSERT INTO missed_trades (") + kMissedCols + ") VALUES (" + placeholders(10) + ")",
            {r.id, r.account_id, r.instrument, text_value(r.setup), text_value(r.playbook_id),
             instant_value(r.occurred_at), text_value(r.screenshot_path), text_value(r.reason),
             real_value(r.hypothetical_result_r), instant_value(r.created_at)});
    return r;
}

std::optional<MissedTrade> JournalStore::get_missed_trade(const std::string& id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kMissedCols + " FROM missed_trades WHERE id = ?", {id},
                     read_missed);
}

bool JournalStore::delete_missed_trade(const std::string& id) {
    Lock lock(mutex_);
    return delete_by_id(db(), "missed_trades", id);
}

std::vector<MissedTrade> JournalStore::list_missed_trades(const OptText& account_id) {
    Lock lock(mutex_);
    std::string sql = std::string("SELECT ") + kMissedCols + " FROM missed_trades";
    std::vector<SqlValue> args;
    if (account_id) {
        sql += " WHERE account_id = ?";
        args.push_back(*account_id);
    }
    return query_all(db(), sql + " ORDER BY occurred_at DESC, id", args, read_missed);
}

MissedTrade JournalStore::update_missed_trade(const std::string& id, const ojson& fields) {
    Lock lock(mutex_);
    if (!get_missed_trade(id)) throw MissedTradeNotFoundError(id);
    const UpdatePlan plan = plan_update(kMissedTradeEditable, fields, kNotEditablePrefix);
    if (auto it = fields.find("playbook_id"); it != fields.end() && it->is_string()) {
        require_playbook(it->get<std::string>());
    }
    run_update(db(), "missed_trades", plan, false, id);
    return *get_missed_trade(id);
}

// ---- Playbooks -------------------------------------------------------------------------------

Playbook JournalStore::create_playbook(const Playbook& r) {
    Lock lock(mutex_);
    execute(db(), std::string("INSERT INTO playbooks (") + kPlaybookCols + ") VALUES (" + placeholders(17) + ")",
            {r.id, r.name, text_value(r.description), text_value(r.market), text_value(r.session),
             text_value(r.timeframe), texts_value(r.context_rules), texts_value(r.entry_rules),
             text_value(r.stop_loss_rule), text_value(r.take_profit_rule), text_value(r.management_rule),
             texts_value(r.invalidations), real_value(r.risk_pct), json_value(r.checklist), r.status,
             instant_value(r.created_at), instant_value(r.updated_at)});
    return r;
}

std::optional<Playbook> JournalStore::get_playbook(const std::string& id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kPlaybookCols + " FROM playbooks WHERE id = ?", {id},
                     read_playbook);
}

bool JournalStore::delete_playbook(const std::string& id) {
    Lock lock(mutex_);
    Database& d = db();
    return d.transaction([&] {
        execute(d, "UPDATE trades SET playbook_id = NULL WHERE playbook_id = ?", {id});
        execute(d, "UPDATE missed_trades SET playbook_id = NULL WHERE playbook_id = ?", {id});
        return delete_by_id(d, "playbooks", id);
    });
}

std::vector<Playbook> JournalStore::list_playbooks() {
    Lock lock(mutex_);
    return query_all(db(), std::string("SELECT ") + kPlaybookCols + " FROM playbooks ORDER BY name, id", {},
                     read_playbook);
}

Playbook JournalStore::update_playbook(const std::string& id, const ojson& fields) {
    Lock lock(mutex_);
    if (!get_playbook(id)) throw PlaybookNotFoundError(id);
    const UpdatePlan plan = plan_update(kPlaybookEditable, fields, kNotEditablePrefix);
    if (!plan.values.empty()) run_update(db(), "playbooks", plan, true, id);
    return *get_playbook(id);
}

// ---- Import batches --------------------------------------------------------------------------

void JournalStore::run_in_transaction(const std::function<void()>& body) {
    Lock lock(mutex_);
    db().transaction(body);
}

ImportBatch JournalStore::create_import_batch(const ImportBatch& r) {
    Lock lock(mutex_);
    execute(db(), std::string("INSERT INTO import_batches (") + kBatchCols + ") VALUES (" + placeholders(8) + ")",
            {r.id, r.source_type, text_value(r.file_name), r.imported_count, r.skipped_count, r.error_count,
             texts_value(r.errors), instant_value(r.created_at)});
    return r;
}

std::optional<ImportBatch> JournalStore::get_import_batch(const std::string& id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kBatchCols + " FROM import_batches WHERE id = ?", {id}, read_batch);
}

std::vector<ImportBatch> JournalStore::list_import_batches() {
    Lock lock(mutex_);
    return query_all(db(), std::string("SELECT ") + kBatchCols + " FROM import_batches ORDER BY created_at DESC, id",
                     {}, read_batch);
}

ImportBatch JournalStore::update_import_batch_counts(const std::string& batch_id, long long imported_count,
                                                     long long skipped_count, long long error_count,
                                                     const std::vector<std::string>& errors) {
    Lock lock(mutex_);
    if (!get_import_batch(batch_id)) throw JournalError("batch desconocido: " + batch_id);
    execute(db(),
            "UPDATE import_batches SET imported_count = ?, skipped_count = ?, error_count = ?, errors = ? WHERE id = ?",
            {imported_count, skipped_count, error_count, texts_value(errors), batch_id});
    return *get_import_batch(batch_id);
}

// ---- Weekly reviews --------------------------------------------------------------------------

WeeklyReview JournalStore::create_weekly_review(const WeeklyReview& r) {
    Lock lock(mutex_);
    execute(
        db(), std::string("INSERT INTO weekly_reviews (") + kReviewCols + ") VALUES (" + placeholders(13) + ")",
        {r.id, r.account_id, instant_value(r.week_start), instant_value(r.week_end), r.trades_count,
         real_value(r.result_r), real_value(r.execution_score), real_value(r.compliance_pct), text_value(r.strength),
         text_value(r.weakness), text_value(r.objective), text_value(r.ai_narrative), instant_value(r.created_at)});
    return r;
}

std::optional<WeeklyReview> JournalStore::get_weekly_review(const std::string& id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kReviewCols + " FROM weekly_reviews WHERE id = ?", {id},
                     read_review);
}

std::vector<WeeklyReview> JournalStore::list_weekly_reviews(const std::string& account_id) {
    Lock lock(mutex_);
    return query_all(
        db(),
        std::string("SELECT ") + kReviewCols + " FROM weekly_reviews WHERE account_id = ? ORDER BY week_start DESC, id",
        {account_id}, read_review);
}

long long JournalStore::count_weekly_reviews(const std::string& account_id) {
    Lock lock(mutex_);
    return *query_one(db(), "SELECT COUNT(*) FROM weekly_reviews WHERE account_id = ?", {account_id},
                      [](Statement& s) { return s.integer(0); });
}

// ---- Goals -----------------------------------------------------------------------------------

Goal JournalStore::create_goal(const Goal& r) {
    Lock lock(mutex_);
    execute(db(), std::string("INSERT INTO goals (") + kGoalCols + ") VALUES (" + placeholders(12) + ")",
            {r.id, r.account_id, r.category, r.description, json_value(r.target), json_value(r.progress),
             instant_value(r.start_date), instant_value(r.end_date), r.status, text_value(r.source_insight_id),
             instant_value(r.created_at), instant_value(r.updated_at)});
    return r;
}

std::optional<Goal> JournalStore::get_goal(const std::string& id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kGoalCols + " FROM goals WHERE id = ?", {id}, read_goal);
}

bool JournalStore::delete_goal(const std::string& id) {
    Lock lock(mutex_);
    return delete_by_id(db(), "goals", id);
}

std::vector<Goal> JournalStore::list_goals(const OptText& account_id, const OptText& status) {
    Lock lock(mutex_);
    std::string sql = std::string("SELECT ") + kGoalCols + " FROM goals WHERE 1 = 1";
    std::vector<SqlValue> args;
    if (account_id) {
        sql += " AND account_id = ?";
        args.push_back(*account_id);
    }
    if (status) {
        sql += " AND status = ?";
        args.push_back(*status);
    }
    return query_all(db(), sql + " ORDER BY created_at DESC, id", args, read_goal);
}

Goal JournalStore::update_goal(const std::string& id, const ojson& fields) {
    Lock lock(mutex_);
    if (!get_goal(id)) throw GoalNotFoundError(id);
    const UpdatePlan plan = plan_update(kGoalEditable, fields, kNotEditablePrefix);
    if (!plan.values.empty()) run_update(db(), "goals", plan, true, id);
    return *get_goal(id);
}

// ---- Hypotheses ------------------------------------------------------------------------------

Hypothesis JournalStore::create_hypothesis(const Hypothesis& r) {
    Lock lock(mutex_);
    execute(db(), std::string("INSERT INTO hypotheses (") + kHypothesisCols + ") VALUES (" + placeholders(13) + ")",
            {r.id, r.account_id, r.description, r.source, text_value(r.source_insight_id), text_value(r.playbook_id),
             json_value(r.journal_evidence), text_value(r.backtest_run_id), json_value(r.backtest_metrics),
             text_value(r.conclusion), r.status, instant_value(r.created_at), instant_value(r.updated_at)});
    return r;
}

std::optional<Hypothesis> JournalStore::get_hypothesis(const std::string& id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kHypothesisCols + " FROM hypotheses WHERE id = ?", {id},
                     read_hypothesis);
}

bool JournalStore::delete_hypothesis(const std::string& id) {
    Lock lock(mutex_);
    return delete_by_id(db(), "hypotheses", id);
}

std::vector<Hypothesis> JournalStore::list_hypotheses(const OptText& account_id, const OptText& playbook_id,
                                                      const OptText& status) {
    Lock lock(mutex_);
    std::string sql = std::string("SELECT ") + kHypothesisCols + " FROM hypotheses WHERE 1 = 1";
    std::vector<SqlValue> args;
    if (account_id) {
        sql += " AND account_id = ?";
        args.push_back(*account_id);
    }
    if (playbook_id) {
        sql += " AND playbook_id = ?";
        args.push_back(*playbook_id);
    }
    if (status) {
        sql += " AND status = ?";
        args.push_back(*status);
    }
    return query_all(db(), sql + " ORDER BY created_at DESC, id", args, read_hypothesis);
}

Hypothesis JournalStore::update_hypothesis(const std::string& id, const ojson& fields) {
    Lock lock(mutex_);
    if (!get_hypothesis(id)) throw HypothesisNotFoundError(id);
    const UpdatePlan plan = plan_update(kHypothesisEditable, fields, kNotEditablePrefix);
    if (!plan.values.empty()) run_update(db(), "hypotheses", plan, true, id);
    return *get_hypothesis(id);
}

// ---- Practice sessions -----------------------------------------------------------------------

PracticeSession JournalStore::create_practice_session(const PracticeSession& r) {
    Lock lock(mutex_);
    execute(db(),
            std::string("INSERT INTO practice_sessions (") + kPracticeCols + ") VALUES (" + placeholders(11) + ")",
            {r.id, r.account_id, text_value(r.insight_kind), text_value(r.symbol), texts_value(r.scenario_trade_ids),
             r.scenario_count, r.correct_count, real_value(r.score), r.status, instant_value(r.created_at),
             instant_value(r.completed_at)});
    return r;
}

std::optional<PracticeSession> JournalStore::get_practice_session(const std::string& id) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kPracticeCols + " FROM practice_sessions WHERE id = ?", {id},
                     read_practice);
}

std::vector<PracticeSession> JournalStore::list_practice_sessions(const OptText& account_id) {
    Lock lock(mutex_);
    std::string sql = std::string("SELECT ") + kPracticeCols + " FROM practice_sessions";
    std::vector<SqlValue> args;
    if (account_id) {
        sql += " WHERE account_id = ?";
        args.push_back(*account_id);
    }
    return query_all(db(), sql + " ORDER BY created_at DESC, id", args, read_practice);
}

PracticeSession JournalStore::update_practice_session(const std::string& id, const ojson& fields) {
    Lock lock(mutex_);
    if (!get_practice_session(id)) throw PracticeSessionNotFoundError(id);
    const UpdatePlan plan = plan_update(kPracticeEditable, fields, kNotEditablePrefix);
    run_update(db(), "practice_sessions", plan, false, id);
    return *get_practice_session(id);
}

// ---- Habits ----------------------------------------------------------------------------------

HabitRule JournalStore::create_habit_rule(const HabitRule& r) {
    Lock lock(mutex_);
    execute(db(), std::string("INSERT INTO habit_rules (") + kHabitCols + ") VALUES (" + placeholders(7) + ")",
            {r.id, r.name, r.kind, real_value(r.value), bool_value(r.active), instant_value(r.created_at),
             instant_value(r.updated_at)});
    return r;
}

bool JournalStore::delete_habit_rule(const std::string& id) {
    Lock lock(mutex_);
    return delete_by_id(db(), "habit_rules", id);
}

std::vector<HabitRule> JournalStore::list_habit_rules() {
    Lock lock(mutex_);
    return query_all(db(), std::string("SELECT ") + kHabitCols + " FROM habit_rules ORDER BY created_at, rowid", {},
                     read_habit);
}

HabitRule JournalStore::update_habit_rule(const std::string& id, const ojson& fields) {
    Lock lock(mutex_);
    Database& d = db();
    auto exists =
        query_one(d, std::string("SELECT ") + kHabitCols + " FROM habit_rules WHERE id = ?", {id}, read_habit);
    if (!exists) throw HabitRuleNotFoundError(id);
    run_update(d, "habit_rules", plan_update(kHabitRuleEditable, fields, nullptr), true, id);
    return *query_one(d, std::string("SELECT ") + kHabitCols + " FROM habit_rules WHERE id = ?", {id}, read_habit);
}

DailyCheckin JournalStore::upsert_checkin(const DailyCheckin& r) {
    Lock lock(mutex_);
    const SqlValue now = instant_value(common::now_utc());
    auto news = r.news_checked ? bool_value(*r.news_checked) : SqlValue();
    auto plan = r.has_plan ? bool_value(*r.has_plan) : SqlValue();
    execute(db(),
            std::string("INSERT INTO daily_checkins (") + kCheckinCols + ") VALUES (" + placeholders(9) +
                ") ON CONFLICT(day) DO UPDATE SET sleep_hours = excluded.sleep_hours, mood = excluded.mood, "
                "news_checked = excluded.news_checked, has_plan = excluded.has_plan, "
                "manual_rules = excluded.manual_rules, note = excluded.note, updated_at = excluded.updated_at",
            {r.day, real_value(r.sleep_hours), int_value(r.mood), news, plan,
             json_value(r.manual_rules.is_null() ? ojson::object() : r.manual_rules), text_value(r.note), now, now});
    return *get_checkin(r.day);
}

std::optional<DailyCheckin> JournalStore::get_checkin(const std::string& day) {
    Lock lock(mutex_);
    return query_one(db(), std::string("SELECT ") + kCheckinCols + " FROM daily_checkins WHERE day = ?", {day},
                     read_checkin);
}

std::vector<DailyCheckin> JournalStore::list_checkins() {
    Lock lock(mutex_);
    return query_all(db(), std::string("SELECT ") + kCheckinCols + " FROM daily_checkins ORDER BY day", {},
                     read_checkin);
}

}  // namespace corvane::journal
