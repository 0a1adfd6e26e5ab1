/*
 * Wraps a visual strategy document in a JSON package that carries its format, schema range and
 * checksum, and turns such a package, or a bare document, back into a validated document. Import
 * walks the raw JSON first, then checks the envelope, and only then migrates, parses and validates
 * the document. Export and import share one checksum function, which ties the two directions
 * together. Refusals raised here leave as VisualStrategyPortabilityError.
 */
#include "corvane_backtester/strategies/visual/package.hpp"

#include <cmath>
#include <vector>

#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/migration.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::visual {

using common::ojson;

namespace {

// The loop reads unsigned char because a signed char would make the bytes of a multibyte UTF-8
// character negative, and so below 32.
bool has_control_character(const std::string& text) {
    for (const unsigned char c : text)
        if (c < 32 && c != '\n' && c != '\r' && c != '\t') return true;
    return false;
}

[[noreturn]] void refuse(const std::string& message) { throw VisualStrategyPortabilityError(message); }

bool is_integer(const ojson& value) { return value.is_number_integer(); }

// Null means either that the value is not an object or that the key is absent; a member holding
// JSON null still gives a pointer. The pointer refers into the object and lives no longer than it.
const ojson* find_member(const ojson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The order matters: refuse() does not return, so a pointer is dereferenced only after its null
// check, and the checksum is computed only once the document is known to be an object.
void check_package(const ojson& payload) {
    const ojson* format = find_member(payload, "format");
    if (format == nullptr || *format != PORTABLE_FORMAT) refuse("El archivo no es un paquete de Corvane.");
    const ojson* version = find_member(payload, "format_version");
    // The integer test is separate because the JSON library compares numbers by value, so a float
    // such as 1.0 would equal the integer 1.
    if (version == nullptr || !is_integer(*version) || *version != PORTABLE_FORMAT_VERSION)
        refuse("La versión del formato portable no es compatible con esta aplicación.");
    const ojson* compatibility = find_member(payload, "compatibility");
    if (compatibility == nullptr || !compatibility->is_object()) refuse("Falta la declaración de compatibilidad.");
    const ojson* schema = find_member(*compatibility, "strategy_schema");
    if (schema == nullptr || !schema->is_object()) refuse("Falta la compatibilidad de StrategySpec.");
    const ojson* document_version = find_member(*schema, "document_version");
    const ojson* minimum = find_member(*schema, "minimum_supported");
    const ojson* maximum = find_member(*schema, "maximum_supported");
    for (const ojson* v : {document_version, minimum, maximum})
        if (v == nullptr || !is_integer(*v))
            refuse("La compatibilidad de StrategySpec no contiene versiones enteras válidas.");
    // Compared as integers of any width: a huge declared version is simply unsupported.
    const bool in_range = !document_version->is_number_unsigned() || document_version->get<std::uint64_t>() <= 2;
    // The conversion runs only for values already known to fit: 18446744073709551615 would
    // otherwise turn into -1. The 0 is a placeholder, since !in_range refuses by itself. The
    // literal 2 above and the text "v1-v2" have to move together with SCHEMA_VERSION.
    const long long declared = in_range ? document_version->get<long long>() : 0;
    if (!in_range || declared < MIN_SUPPORTED_STRATEGY_SCHEMA || declared > SCHEMA_VERSION)
        refuse("StrategySpec v" + document_version->dump() + " no es compatible; se admiten v1-v2.");
    // The bounds may be negative or above the long long range, and long double takes both without
    // wrapping. Rounding of a huge bound cannot change its comparison with the small declared
    // version.
    const auto as_number = [](const ojson& v) {
        return v.is_number_unsigned() ? static_cast<long double>(v.get<std::uint64_t>())
                                      : static_cast<long double>(v.get<long long>());
    };
    const long double low = as_number(*minimum);
    const long double high = as_number(*maximum);
    // The package's range must contain its own version: 2 within 1 to 2 passes, 1 within 2 to 2 is
    // refused. The range need not equal this application's.
    if (!(low <= declared && declared <= high && low <= high))
        refuse("La declaración de compatibilidad de StrategySpec es incoherente.");
    const ojson* workspace_format = find_member(*compatibility, "workspace_format");
    if (workspace_format == nullptr || *workspace_format != WORKSPACE_FORMAT)
        refuse("El formato del workspace no es compatible.");
    const ojson* document = find_member(payload, "document");
    if (document == nullptr || !document->is_object()) refuse("El paquete no contiene un documento visual.");
    const ojson* digest = find_member(payload, "document_sha256");
    // The hash covers the document as received, before migration, so an older schema is compared
    // in the form it was exported in.
    if (digest == nullptr || *digest != payload_checksum(*document))
        refuse("El checksum del paquete no coincide; el archivo está incompleto o fue alterado.");
}

}  // namespace

namespace {

// The walk keeps the way down as references into the value and spells a path out only for the
// refusal: copying the path at every element costs its length per element, quadratic in a
// document with a long key over many items.
class PassiveJsonWalk {
public:
    // Only a reference to the root is kept, so the string must outlive the walk.
    explicit PassiveJsonWalk(const std::string& root) : root_(root) {}

    // Depth is tested before descending, which bounds the recursion; a value exactly at the limit
    // passes. A failure leaves steps_ unpopped, which is harmless because the exception ends the
    // walk.
    void check(const ojson& value, std::size_t depth) {
        if (depth > MAX_PASSIVE_JSON_DEPTH) fail(" supera la profundidad máxima de 64.");
        switch (value.type()) {
            case ojson::value_t::null:
            case ojson::value_t::boolean:
            case ojson::value_t::number_integer:
            case ojson::value_t::number_unsigned:
                return;
            case ojson::value_t::number_float:
                // JSON text has no notation for NaN or infinity, but a value built in memory can
                // hold them.
                if (!std::isfinite(value.get<double>())) fail(" contiene un número no finito.");
                return;
            case ojson::value_t::string: {
                const std::string& text = value.get_ref<const std::string&>();
                // Length counts code points, so a two-byte letter counts once.
                if (common::code_point_length(text) > MAX_PASSIVE_STRING_LENGTH) fail(" supera 20000 caracteres.");
                if (has_control_character(text)) fail(" contiene caracteres de control.");
                return;
            }
            case ojson::value_t::array: {
                std::size_t index = 0;
                for (const auto& item : value) {
                    steps_.push_back({nullptr, index++});
                    check(item, depth + 1);
                    steps_.pop_back();
                }
                return;
            }
            case ojson::value_t::object:
                for (auto it = value.begin(); it != value.end(); ++it) {
                    const std::string& key = it.key();
                    // Checked before the key joins the path, so that no refusal quotes it whole.
                    if (key.size() > MAX_PASSIVE_STRING_LENGTH &&
                        common::code_point_length(key) > MAX_PASSIVE_STRING_LENGTH)
                        fail(" contiene una clave de más de 20000 caracteres.");
                    // The step goes in before the name test so that the refusal can name the
                    // forbidden key. These three names reach an object's prototype in JavaScript.
                    steps_.push_back({&key, 0});
                    if (key == "__proto__" || key == "prototype" || key == "constructor")
                        fail(" es una clave prohibida.");
                    check(it.value(), depth + 1);
                    steps_.pop_back();
                }
                return;
            // Reached by the library's binary and discarded values, which have no JSON equivalent.
            default:
                fail(std::string(" contiene un valor no JSON: ") + value.type_name() + ".");
        }
    }

private:
    struct Step {
        const std::string* key;  // null for a list element
        std::size_t index;
    };

    // Under root "payload", the steps "items" and index 3 are spelled "payload.items[3]", followed
    // by the reason.
    [[noreturn]] void fail(const std::string& what) const {
        std::string path = root_;
        for (const Step& step : steps_) {
            if (step.key != nullptr) {
                path += '.';
                path += *step.key;
            } else {
                path += '[' + std::to_string(step.index) + ']';
            }
        }
        refuse(path + what);
    }

    const std::string& root_;
    std::vector<Step> steps_;
};

}  // namespace

void validate_passive_json(const ojson& value, const std::string& path, std::size_t depth) {
    PassiveJsonWalk(path).check(value, depth);
}

// A change in how keys are sorted or text is dumped alters the hash, and packages already exported
// would then fail the comparison on import.
std::string payload_checksum(const ojson& value) { return common::sha256_hex(common::dump_tight(sorted_keys(value))); }

ojson build_portable_package(const VisualStrategyDocument& document) {
    // Serialized once, so the declared version, the checksum and the embedded document come from
    // the same value. The checksum must be taken before form is moved into the package.
    ojson form = document.to_json();
    ojson package = ojson::object();
    package["format"] = PORTABLE_FORMAT;
    package["format_version"] = PORTABLE_FORMAT_VERSION;
    package["compatibility"] = ojson{{"strategy_schema",
                                      {{"document_version", form["schema_version"]},
                                       {"minimum_supported", MIN_SUPPORTED_STRATEGY_SCHEMA},
                                       {"maximum_supported", SCHEMA_VERSION}}},
                                     {"workspace_format", WORKSPACE_FORMAT}};
    package["document_sha256"] = payload_checksum(form);
    package["document"] = std::move(form);
    return package;
}

VisualStrategyDocument parse_portable_package(const ojson& payload) {
    validate_passive_json(payload, "payload");
    // Without a "format" key the payload itself is taken as the document, and the envelope and
    // checksum checks do not apply.
    const bool bare = !payload.is_object() || !payload.contains("format");
    if (!bare) check_package(payload);
    // Indexing a const object requires the key to exist, which check_package has established by
    // this point.
    const ojson& raw = bare ? payload : payload["document"];
    VisualStrategyDocument document;
    try {
        document = VisualStrategyDocument::from_json(migrate_strategy_payload(raw));
        validate_strategy_spec(document.spec, true);
    } catch (const VisualStrategyWorkspaceTooLargeError&) {
        // Rethrown unchanged so that a caller can tell an oversized workspace from a document that
        // breaks the contract; other UnprocessableErrors become one general refusal.
        throw;
    } catch (const common::UnprocessableError&) {
        refuse("El documento importado no cumple el contrato visual vigente.");
    }
    // These optional parts are walked again because migration and parsing ran after the first
    // walk, and the refusal path now names the part.
    if (document.workspace_json) validate_passive_json(*document.workspace_json, "document.workspace_json");
    if (document.authoring_metadata) validate_passive_json(*document.authoring_metadata, "document.authoring_metadata");
    return document;
}

}  // namespace corvane::visual
