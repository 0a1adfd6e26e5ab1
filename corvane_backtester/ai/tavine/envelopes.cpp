/*
 * Checks JSON envelopes against tables of fields and limits, turns them into typed structs and
 * back, and derives their JSON Schemas from the same tables. A from_json call runs checked_form
 * first, which gathers the violations and throws them together, so the struct is filled only from
 * a form that passed and has its defaults in place. The schema path walks the same records, puts
 * nested ones under $defs and caches the result. structured_output_schema then rewrites such a
 * schema for sending, moving limits into descriptions; they still bind, because from_json reads
 * them from the tables. Both paths share one static EnvTables, whose records are compared by
 * address.
 */
#include "corvane_backtester/ai/tavine/envelopes.hpp"

#include <memory>
#include <utility>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::ai::tavine {

using common::ojson;

namespace {

// A new kind needs a case in both EnvChecker::check and schema_of, or the check would pass it
// unchanged and the schema would come out as an empty object.
enum class EnvKind { text, nullable_text, enumeration, number, boolean, free_object, record, list };

struct EnvRecord;

// One flat struct serves every kind, so kind decides which of the other members mean anything. An
// unset max_size means no upper limit, and a min_size of 0 means no lower one.
struct EnvType {
    EnvKind kind = EnvKind::text;
    std::size_t min_size = 0;               // text length or list size
    std::optional<std::size_t> max_size;    // idem
    double min_number = 0, max_number = 0;  // numbers
    std::vector<std::string> values;        // enumeration
    // Not owned: points into the static EnvTables, which outlives the types that refer to it.
    const EnvRecord* record = nullptr;      // record
    // Held by pointer because a type cannot contain itself by value. Copies of a list type share
    // the same immutable element type.
    std::shared_ptr<const EnvType> item;    // list
};

struct EnvField {
    std::string name;
    EnvType type;
    // Unset means the field is required. A default of JSON null is a set value, so such a field
    // may be left out. Defaults go into the form without passing through check, so they must
    // already satisfy the field's type.
    std::optional<ojson> default_value;
};

struct EnvRecord {
    std::string name;
    std::vector<EnvField> fields;
};

EnvType env_text(std::size_t min, std::optional<std::size_t> max) {
    EnvType t;
    t.kind = EnvKind::text;
    t.min_size = min;
    t.max_size = max;
    return t;
}
EnvType env_of_kind(EnvKind kind) {
    EnvType t;
    t.kind = kind;
    return t;
}
EnvType env_nullable_text() { return env_of_kind(EnvKind::nullable_text); }
// Takes the shared constant arrays, so the checker and the schema follow any change to those
// lists; the overload below takes values written in place.
template <std::size_t N>
EnvType env_enum(const std::array<std::string_view, N>& values) {
    EnvType t;
    t.kind = EnvKind::enumeration;
    for (auto v : values) t.values.emplace_back(v);
    return t;
}
EnvType env_enum(std::initializer_list<const char*> values) {
    EnvType t;
    t.kind = EnvKind::enumeration;
    for (const char* v : values) t.values.emplace_back(v);
    return t;
}
// Both bounds are inclusive and should be whole numbers: the error text and the schema cast them
// to integers, so 0.5 would be shown as 0.
EnvType env_number(double min, double max) {
    EnvType t;
    t.kind = EnvKind::number;
    t.min_number = min;
    t.max_number = max;
    return t;
}
EnvType env_bool() { return env_of_kind(EnvKind::boolean); }
EnvType env_object() { return env_of_kind(EnvKind::free_object); }
// Keeps the address of its argument, so the record must outlive the returned type; a temporary
// would leave it dangling.
EnvType env_record(const EnvRecord& record) {
    EnvType t;
    t.kind = EnvKind::record;
    t.record = &record;
    return t;
}
// Limits apply to the number of items; the item type carries its own limits, as with 1 to 12
// operations that are each a checked record.
EnvType env_list(EnvType item, std::size_t min, std::optional<std::size_t> max) {
    EnvType t;
    t.kind = EnvKind::list;
    t.min_size = min;
    t.max_size = max;
    t.item = std::make_shared<const EnvType>(std::move(item));
    return t;
}

ojson stage_list(std::initializer_list<const char*> stages) {
    ojson out = ojson::array();
    for (const char* s : stages) out.push_back(s);
    return out;
}

// The records, built once.
struct EnvTables {
    EnvRecord mutation_operation{"MutationOperation", {}};
    EnvRecord expected_effect{"ExpectedEffect", {}};
    EnvRecord proposal{"ProposalEnvelope", {}};
    EnvRecord thesis{"StrategyThesis", {}};
    EnvRecord portfolio{"StrategyPortfolioEnvelope", {}};
    EnvRecord claim{"EvidenceClaim", {}};
    EnvRecord critique{"CritiqueEnvelope", {}};
    EnvRecord plan_item{"ExperimentPlanItem", {}};
    EnvRecord plan{"ExperimentPlanEnvelope", {}};

    // Nested records are linked by the address of a sibling member, so a copied EnvTables would
    // still point into the original. The links hold whatever order the records are filled in,
    // since the fields behind an address are read only later.
    EnvTables() {
        // Field order here sets the order of the checked form, of the schema's properties and of
        // the violations for known fields. The to_json methods write their keys in the same order,
        // so keep them in step.
        mutation_operation.fields = {
            {"op", env_enum(MUTATION_OPS), std::nullopt},
            {"client_op_id", env_text(1, 120), std::nullopt},
            {"target_node_id", env_nullable_text(), ojson(nullptr)},
            {"payload", env_object(), ojson::object()},
        };
        expected_effect.fields = {
            {"primary", env_enum({"increase_return", "reduce_drawdown", "improve_stability", "reduce_complexity"}),
             std::nullopt},
            {"direction", env_enum({"increase", "decrease"}), std::nullopt},
            {"minimum_material_change_pct", env_number(0, 1000), ojson(0.0)},
        };
        proposal.fields = {
            {"hypothesis", env_text(1, 4000), std::nullopt},
            {"parent_candidate_id", env_nullable_text(), ojson(nullptr)},
            {"operations", env_list(env_record(mutation_operation), 1, 12), std::nullopt},
            {"expected_effect", env_record(expected_effect), std::nullopt},
            {"requested_tests", env_list(env_enum(PLANNABLE_STAGES), 0, std::nullopt),
             stage_list({"smoke", "development"})},
            {"stop_condition", env_text(1, 1000), std::nullopt},
            {"explanation", env_text(1, 8000), std::nullopt},
        };
        thesis.fields = {
            {"thesis_id", env_text(1, 120), std::nullopt},
            {"hypothesis", env_text(1, 2000), std::nullopt},
            {"differentiation", env_text(1, 2000), std::nullopt},
            {"suggested_template_id", env_nullable_text(), ojson(nullptr)},
        };
        portfolio.fields = {
            {"theses", env_list(env_record(thesis), 1, 8), std::nullopt},
            {"rationale", env_text(1, 4000), std::nullopt},
        };
        // evidence_ids bounds only how many ids there are: each may be a text of any length, even
        // empty, and none is looked up here.
        claim.fields = {
            {"kind", env_enum({"observed", "inferred", "unknown"}), std::nullopt},
            {"statement", env_text(1, 2000), std::nullopt},
            {"evidence_ids", env_list(env_text(0, std::nullopt), 0, 20), ojson::array()},
        };
        critique.fields = {
            {"claims", env_list(env_record(claim), 1, 20), std::nullopt},
            {"risks", env_list(env_text(0, std::nullopt), 0, 20), ojson::array()},
            {"recommendation", env_enum({"continue", "discard", "needs_validation"}), std::nullopt},
        };
        plan_item.fields = {
            {"candidate_id", env_text(1, 120), std::nullopt},
            {"stage", env_enum(PLANNABLE_STAGES), std::nullopt},
            {"rationale", env_text(1, 2000), std::nullopt},
        };
        // next_steps needs at least one item even when stop_recommended is true, so a plan that
        // advises stopping must still name a step.
        plan.fields = {
            {"next_steps", env_list(env_record(plan_item), 1, 16), std::nullopt},
            {"stop_recommended", env_bool(), ojson(false)},
            {"rationale", env_text(1, 4000), std::nullopt},
        };
    }
};

// Built on the first call and the same object from then on, which keeps the record pointers valid
// and lets role_schema compare records by address.
const EnvTables& env_tables() {
    static const EnvTables tables;
    return tables;
}

// ---- checking ----

std::string env_join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

std::string env_number_text(const ojson& v) {
    if (v.is_number_integer()) return common::py_repr(static_cast<long long>(v.get<std::int64_t>()));
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    return common::py_repr(v.get<double>());
}

// "entre 1 y 12" or "como máximo 20"; a bound of whole numbers.
std::string env_size_range(std::size_t min, const std::optional<std::size_t>& max) {
    // With min 1 and max 12 the text is "entre 1 y 12"; with min 0 and max 20 the lower bound says
    // nothing and the text is "como máximo 20".
    if (max && min > 0) return "entre " + std::to_string(min) + " y " + std::to_string(*max);
    if (max) return "como máximo " + std::to_string(*max);
    return "al menos " + std::to_string(min);
}

// Walks a value along its record and goes on after a failure, so one pass reports the problems of
// the whole envelope. Violations pile up in the object, so each envelope needs a new checker.
class EnvChecker {
public:
    std::vector<EnvelopeViolation> violations;

    ojson record(const EnvRecord& rec, const ojson& value, const std::string& path) {
        // A value that is no object has no fields to inspect, so this single violation stands for
        // the whole record instead of one for each required field.
        if (!value.is_object()) {
            fail(path, "debe ser un objeto");
            return nullptr;
        }
        // Unknown keys are reported before the known fields are checked and are not copied into
        // the form, matching additionalProperties = false in the schema.
        for (auto it = value.begin(); it != value.end(); ++it) {
            bool known = false;
            for (const EnvField& f : rec.fields) known = known || f.name == it.key();
            if (!known) fail(env_join(path, it.key()), "campo no permitido");
        }
        ojson form = ojson::object();
        for (const EnvField& f : rec.fields) {
            const std::string where = env_join(path, f.name);
            auto found = value.find(f.name);
            if (found != value.end()) {
                // Paths grow on the way down: a bad id in the first operation is reported at
                // "operations[0].client_op_id".
                form[f.name] = check(f.type, *found, where);
            } else if (f.default_value) {
                // Only an absent key gets the default. A key present with null goes to check
                // instead, and fails there unless its type accepts null.
                form[f.name] = *f.default_value;
            } else {
                fail(where, "falta el campo obligatorio");
            }
        }
        return form;
    }

private:
    void fail(const std::string& path, std::string message) {
        // The root record has an empty path, so a violation on the envelope itself is given the
        // name "envelope".
        violations.push_back({path.empty() ? "envelope" : path, std::move(message)});
    }

    // Returns the value to store in the form. After a failure the original value is returned just
    // to let the walk continue; checked_form throws the form away when there is any violation.
    ojson check(const EnvType& t, const ojson& v, const std::string& path) {
        switch (t.kind) {
            case EnvKind::text: {
                if (!v.is_string()) {
                    fail(path, "debe ser un texto");
                    return v;
                }
                // Counts code points, not bytes: "año" has length 3 although UTF-8 stores it in 4
                // bytes. JSON Schema's minLength and maxLength count characters too, so both sides
                // agree.
                const std::size_t n = common::code_point_length(v.get_ref<const std::string&>());
                if (n < t.min_size || (t.max_size && n > *t.max_size)) {
                    fail(path, "debe tener " + env_size_range(t.min_size, t.max_size) + " caracteres (tiene " +
                                   std::to_string(n) + ")");
                }
                return v;
            }
            case EnvKind::nullable_text:
                // No length limit applies here, and an empty text passes as a text distinct from
                // null.
                if (!v.is_string() && !v.is_null()) fail(path, "debe ser un texto o null");
                return v;
            case EnvKind::enumeration: {
                if (!v.is_string()) {
                    fail(path, "debe ser un texto");
                    return v;
                }
                const std::string& s = v.get_ref<const std::string&>();
                bool ok = false;
                for (const std::string& allowed : t.values) ok = ok || allowed == s;
                if (!ok)
                    fail(path,
                         "debe ser uno de " + common::py_repr_list(t.values) + " (es " + common::py_repr_str(s) + ")");
                return v;
            }
            case EnvKind::number: {
                if (!v.is_number()) {
                    fail(path, "debe ser un número");
                    return v;
                }
                const double x = v.get<double>();
                // Written as a negated range test so that a NaN, for which both comparisons are
                // false, is refused as well.
                if (!(x >= t.min_number && x <= t.max_number)) {
                    fail(path, "debe estar entre " + common::py_repr(static_cast<long long>(t.min_number)) + " y " +
                                   common::py_repr(static_cast<long long>(t.max_number)) + " (es " +
                                   env_number_text(v) + ")");
                }
                // Normalizes to a floating-point value, so an answer of 5 is stored as 5.0 and the
                // form has one number type whatever the input used.
                return ojson(x);
            }
            case EnvKind::boolean:
                if (!v.is_boolean()) fail(path, "debe ser verdadero o falso");
                return v;
            case EnvKind::free_object:
                if (!v.is_object()) fail(path, "debe ser un objeto");
                return v;
            case EnvKind::record:
                return record(*t.record, v, path);
            case EnvKind::list: {
                if (!v.is_array()) {
                    fail(path, "debe ser una lista");
                    return v;
                }
                // A list of the wrong size still has its items checked, so size and item errors
                // arrive in the same report.
                if (v.size() < t.min_size || (t.max_size && v.size() > *t.max_size)) {
                    fail(path, "debe tener " + env_size_range(t.min_size, t.max_size) + " elementos (tiene " +
                                   std::to_string(v.size()) + ")");
                }
                ojson out = ojson::array();
                for (std::size_t i = 0; i < v.size(); ++i)
                    out.push_back(check(*t.item, v[i], path + "[" + std::to_string(i) + "]"));
                return out;
            }
        }
        // Every kind returns inside the switch; this line only gives the function a return after
        // it.
        return v;
    }
};

// The envelope's JSON form, or EnvelopeValidationError with every violation.
ojson checked_form(const EnvRecord& rec, const ojson& value) {
    EnvChecker checker;
    ojson form = checker.record(rec, value, "");
    // Throwing here is what lets the from_json methods read keys without testing for them: a
    // returned form holds each field of the record, given or by default, with its checked type.
    if (!checker.violations.empty()) throw EnvelopeValidationError(std::move(checker.violations));
    return form;
}

std::optional<std::string> env_optional_text(const ojson& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}
ojson env_optional_json(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

ojson env_texts_json(const std::vector<std::string>& items) {
    ojson out = ojson::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// ---- schemas ----

std::string ref_to(const EnvRecord& rec) { return "#/$defs/" + rec.name; }

// A nested record is written as a $ref and added to defs, not expanded in place. envelope_schema
// later writes the definitions for the records collected there.
ojson schema_of(const EnvType& t, std::vector<const EnvRecord*>& defs);

ojson record_schema(const EnvRecord& rec, std::vector<const EnvRecord*>& defs) {
    ojson props = ojson::object();
    ojson required = ojson::array();
    for (const EnvField& f : rec.fields) {
        ojson s = schema_of(f.type, defs);
        // Tests whether a default is set, not its value, so a default of false or null is written
        // too and keeps the field out of "required".
        if (f.default_value) {
            s["default"] = *f.default_value;
        } else {
            required.push_back(f.name);
        }
        props[f.name] = std::move(s);
    }
    ojson out = ojson::object();
    out["type"] = "object";
    out["properties"] = std::move(props);
    out["required"] = std::move(required);
    out["additionalProperties"] = false;
    return out;
}

ojson schema_of(const EnvType& t, std::vector<const EnvRecord*>& defs) {
    ojson s = ojson::object();
    switch (t.kind) {
        // Limits of zero or unset are left out, so a text with no bounds becomes just {"type":
        // "string"}.
        case EnvKind::text:
            s["type"] = "string";
            if (t.min_size > 0) s["minLength"] = t.min_size;
            if (t.max_size) s["maxLength"] = *t.max_size;
            break;
        case EnvKind::nullable_text:
            s["anyOf"] = ojson::array({ojson{{"type", "string"}}, ojson{{"type", "null"}}});
            break;
        case EnvKind::enumeration:
            s["type"] = "string";
            s["enum"] = env_texts_json(t.values);
            break;
        case EnvKind::number:
            s["type"] = "number";
            s["minimum"] = static_cast<long long>(t.min_number);
            s["maximum"] = static_cast<long long>(t.max_number);
            break;
        case EnvKind::boolean:
            s["type"] = "boolean";
            break;
        case EnvKind::free_object:
            // Any content: the gateway checks each mutation's payload against the strategy.
            s["type"] = "object";
            break;
        case EnvKind::record: {
            bool seen = false;
            // Compared by address, so a record used in several places gets one definition, and
            // records that refer to each other cannot make the walk endless.
            for (const EnvRecord* d : defs) seen = seen || d == t.record;
            if (!seen) defs.push_back(t.record);
            s["$ref"] = ref_to(*t.record);
            break;
        }
        case EnvKind::list:
            s["type"] = "array";
            s["items"] = schema_of(*t.item, defs);
            if (t.min_size > 0) s["minItems"] = t.min_size;
            if (t.max_size) s["maxItems"] = *t.max_size;
            break;
    }
    return s;
}

ojson envelope_schema(const EnvRecord& rec) {
    std::vector<const EnvRecord*> defs;
    ojson out = record_schema(rec, defs);
    if (!defs.empty()) {
        ojson d = ojson::object();
        // A nested record may itself name records; the list grows while it is walked.
        for (std::size_t i = 0; i < defs.size(); ++i) {
            // Walked by index, with the pointer copied first, because record_schema may append to
            // defs and reallocate it, which would invalidate iterators and references into the
            // vector.
            const EnvRecord* rec_i = defs[i];
            d[rec_i->name] = record_schema(*rec_i, defs);
        }
        out["$defs"] = std::move(d);
    }
    return out;
}

// Maps a role name to the record of its answer. The match is exact, and "proposal" is not a role:
// proposals have their own schema function.
const EnvRecord& role_record(std::string_view role) {
    const EnvTables& t = env_tables();
    if (role == "strategist") return t.portfolio;
    if (role == "critic") return t.critique;
    if (role == "planner") return t.plan;
    throw std::invalid_argument("rol desconocido: " + std::string(role));
}

// ---- the sent form ----

bool wire_keeps(const std::string& key, const ojson& value) {
    if (key == "minLength" || key == "maxLength" || key == "minimum" || key == "maximum" || key == "exclusiveMinimum" ||
        key == "exclusiveMaximum" || key == "multipleOf" || key == "maxItems" || key == "uniqueItems" ||
        key == "pattern")
        return false;
    // A minimum of 0 or 1 items stays a real keyword; a larger one, such as minItems 3, is moved
    // to the description like the other limits.
    if (key == "minItems") return value.is_number_integer() && value.get<std::int64_t>() <= 1;
    return true;
}

// Returns a rewritten copy and leaves the input alone. A text with limits 1 and 4000 loses
// minLength and maxLength and gains the description "Restricciones: minLength=1, maxLength=4000.",
// so the model can still read them.
ojson wire_node(const ojson& node) {
    if (!node.is_object()) return node;
    ojson out = ojson::object();
    std::string moved;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const std::string& key = it.key();
        const ojson& value = it.value();
        if (!wire_keeps(key, value)) {
            if (!moved.empty()) moved += ", ";
            moved += key + "=" + common::dump_compact(value);
            continue;
        }
        // The keys inside these two are field or record names, not schema keywords. Walking them
        // apart keeps a field that happens to be called "pattern" from being dropped as a limit.
        if (key == "properties" || key == "$defs") {
            ojson inner = ojson::object();
            for (auto p = value.begin(); p != value.end(); ++p) inner[p.key()] = wire_node(p.value());
            out[key] = std::move(inner);
        } else if (key == "items") {
            out[key] = wire_node(value);
        } else if (key == "anyOf" || key == "allOf") {
            ojson inner = ojson::array();
            for (const ojson& branch : value) inner.push_back(wire_node(branch));
            out[key] = std::move(inner);
        } else {
            // Copied without a walk, which suits values that are data and not schemas, such as
            // default, enum, required and $ref.
            out[key] = value;
        }
    }
    if (!moved.empty()) {
        // Added after the loop so that an existing description, wherever it stood among the keys,
        // is kept and the limits follow it.
        std::string description = out.contains("description") ? out["description"].get<std::string>() + " " : "";
        out["description"] = description + "Restricciones: " + moved + ".";
    }
    return out;
}

}  // namespace

// The base class is initialized before violations_, so the message is built from the parameter
// while it is still full; only then is the list moved into the member. Entries read "path:
// message", joined by "; ".
EnvelopeValidationError::EnvelopeValidationError(std::vector<EnvelopeViolation> violations)
    : std::runtime_error([&] {
          std::string text;
          for (const auto& v : violations) {
              if (!text.empty()) text += "; ";
              text += v.path + ": " + v.message;
          }
          return text;
      }()),
      violations_(std::move(violations)) {}

ProposalEnvelope ProposalEnvelope::from_json(const ojson& value) {
    const ojson form = checked_form(env_tables().proposal, value);
    ProposalEnvelope out;
    out.hypothesis = form["hypothesis"].get<std::string>();
    out.parent_candidate_id = env_optional_text(form["parent_candidate_id"]);
    for (const ojson& o : form["operations"]) {
        MutationOperation op;
        op.op = o["op"].get<std::string>();
        op.client_op_id = o["client_op_id"].get<std::string>();
        op.target_node_id = env_optional_text(o["target_node_id"]);
        // Carried over as free JSON: the check above only made sure that it is an object.
        op.payload = o["payload"];
        out.operations.push_back(std::move(op));
    }
    const ojson& effect = form["expected_effect"];
    out.expected_effect.primary = effect["primary"].get<std::string>();
    out.expected_effect.direction = effect["direction"].get<std::string>();
    out.expected_effect.minimum_material_change_pct = effect["minimum_material_change_pct"].get<double>();
    for (const ojson& s : form["requested_tests"]) out.requested_tests.push_back(s.get<std::string>());
    out.stop_condition = form["stop_condition"].get<std::string>();
    out.explanation = form["explanation"].get<std::string>();
    return out;
}

// Writes the fields as they are, without checking them, so an envelope filled by hand may produce
// JSON that from_json refuses. Unset optional texts are written as null, not left out.
ojson ProposalEnvelope::to_json() const {
    ojson ops = ojson::array();
    for (const MutationOperation& o : operations) {
        ojson op = ojson::object();
        op["op"] = o.op;
        op["client_op_id"] = o.client_op_id;
        op["target_node_id"] = env_optional_json(o.target_node_id);
        op["payload"] = o.payload;
        ops.push_back(std::move(op));
    }
    ojson effect = ojson::object();
    effect["primary"] = expected_effect.primary;
    effect["direction"] = expected_effect.direction;
    effect["minimum_material_change_pct"] = expected_effect.minimum_material_change_pct;
    ojson out = ojson::object();
    out["hypothesis"] = hypothesis;
    out["parent_candidate_id"] = env_optional_json(parent_candidate_id);
    out["operations"] = std::move(ops);
    out["expected_effect"] = std::move(effect);
    out["requested_tests"] = env_texts_json(requested_tests);
    out["stop_condition"] = stop_condition;
    out["explanation"] = explanation;
    return out;
}

StrategyPortfolioEnvelope StrategyPortfolioEnvelope::from_json(const ojson& value) {
    const ojson form = checked_form(env_tables().portfolio, value);
    StrategyPortfolioEnvelope out;
    for (const ojson& t : form["theses"]) {
        // Values are given by position and are nearly all texts, so a change to the order of
        // StrategyThesis's members could still compile and silently swap them.
        out.theses.push_back({t["thesis_id"].get<std::string>(), t["hypothesis"].get<std::string>(),
                              t["differentiation"].get<std::string>(), env_optional_text(t["suggested_template_id"])});
    }
    out.rationale = form["rationale"].get<std::string>();
    return out;
}

ojson StrategyPortfolioEnvelope::to_json() const {
    ojson list = ojson::array();
    for (const StrategyThesis& t : theses) {
        ojson item = ojson::object();
        item["thesis_id"] = t.thesis_id;
        item["hypothesis"] = t.hypothesis;
        item["differentiation"] = t.differentiation;
        item["suggested_template_id"] = env_optional_json(t.suggested_template_id);
        list.push_back(std::move(item));
    }
    ojson out = ojson::object();
    out["theses"] = std::move(list);
    out["rationale"] = rationale;
    return out;
}

CritiqueEnvelope CritiqueEnvelope::from_json(const ojson& value) {
    const ojson form = checked_form(env_tables().critique, value);
    CritiqueEnvelope out;
    // At least one claim is present after the check, while evidence_ids and risks may be empty,
    // either because they were sent so or because they were left out.
    for (const ojson& c : form["claims"]) {
        EvidenceClaim claim;
        claim.kind = c["kind"].get<std::string>();
        claim.statement = c["statement"].get<std::string>();
        for (const ojson& id : c["evidence_ids"]) claim.evidence_ids.push_back(id.get<std::string>());
        out.claims.push_back(std::move(claim));
    }
    for (const ojson& r : form["risks"]) out.risks.push_back(r.get<std::string>());
    out.recommendation = form["recommendation"].get<std::string>();
    return out;
}

ojson CritiqueEnvelope::to_json() const {
    ojson list = ojson::array();
    for (const EvidenceClaim& c : claims) {
        ojson item = ojson::object();
        item["kind"] = c.kind;
        item["statement"] = c.statement;
        item["evidence_ids"] = env_texts_json(c.evidence_ids);
        list.push_back(std::move(item));
    }
    ojson out = ojson::object();
    out["claims"] = std::move(list);
    out["risks"] = env_texts_json(risks);
    out["recommendation"] = recommendation;
    return out;
}

ExperimentPlanEnvelope ExperimentPlanEnvelope::from_json(const ojson& value) {
    const ojson form = checked_form(env_tables().plan, value);
    ExperimentPlanEnvelope out;
    for (const ojson& s : form["next_steps"]) {
        // Positional as well: candidate_id, stage and rationale must stay in the order
        // ExperimentPlanItem declares them.
        out.next_steps.push_back(
            {s["candidate_id"].get<std::string>(), s["stage"].get<std::string>(), s["rationale"].get<std::string>()});
    }
    out.stop_recommended = form["stop_recommended"].get<bool>();
    out.rationale = form["rationale"].get<std::string>();
    return out;
}

ojson ExperimentPlanEnvelope::to_json() const {
    ojson list = ojson::array();
    for (const ExperimentPlanItem& s : next_steps) {
        ojson item = ojson::object();
        item["candidate_id"] = s.candidate_id;
        item["stage"] = s.stage;
        item["rationale"] = s.rationale;
        list.push_back(std::move(item));
    }
    ojson out = ojson::object();
    out["next_steps"] = std::move(list);
    out["stop_recommended"] = stop_recommended;
    out["rationale"] = rationale;
    return out;
}

// Built once, and the reference stays valid for later calls. These are the full limits; pass the
// schema through structured_output_schema to get the sent form.
const ojson& proposal_schema() {
    static const ojson schema = envelope_schema(env_tables().proposal);
    return schema;
}

// The first call builds the three schemas before the role is looked at; an unknown role then
// throws std::invalid_argument from role_record. The addresses can be compared because env_tables
// always returns the same object.
const ojson& role_schema(std::string_view role) {
    static const ojson strategist = envelope_schema(env_tables().portfolio);
    static const ojson critic = envelope_schema(env_tables().critique);
    static const ojson planner = envelope_schema(env_tables().plan);
    const EnvRecord& rec = role_record(role);
    if (&rec == &env_tables().portfolio) return strategist;
    if (&rec == &env_tables().critique) return critic;
    return planner;
}

// The trip through the typed struct returns a normalized envelope: a plan sent without
// stop_recommended comes back with it set to false. A bad envelope throws EnvelopeValidationError,
// an unknown role std::invalid_argument.
ojson validate_role_envelope(std::string_view role, const ojson& value) {
    if (role == "strategist") return StrategyPortfolioEnvelope::from_json(value).to_json();
    if (role == "critic") return CritiqueEnvelope::from_json(value).to_json();
    if (role == "planner") return ExperimentPlanEnvelope::from_json(value).to_json();
    throw std::invalid_argument("rol desconocido: " + std::string(role));
}

// Reads the names back from the built schema, so they are the ones the checker accepts, in the
// same order. The lookup depends on the record name "MutationOperation" and its field "op";
// renaming either means changing this path.
std::vector<std::string> mutation_names() {
    std::vector<std::string> out;
    for (const ojson& name : proposal_schema()["$defs"]["MutationOperation"]["properties"]["op"]["enum"])
        out.push_back(name.get<std::string>());
    return out;
}

ojson structured_output_schema(const ojson& schema) { return wire_node(schema); }

}  // namespace corvane::ai::tavine
