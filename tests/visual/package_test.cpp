// The portable package: what it accepts, and each refusal with its message, first failing check
// first.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "corvane_backtester/strategies/visual/package.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "visual_fixtures.hpp"

namespace corvane::visual {
namespace {

using common::ojson;

// Takes a sealed package built in memory, changes it through a small lambda and compares the text
// of the refusal with the expected one. sound_package supplies the starting point, reseal
// recomputes the checksum after an intended edit, and refusal turns the outcome of the parse into
// a string, so acceptance and refusal are compared alike. An edit inside the packaged document
// that is not resealed gets no further than the checksum check; a resealed one reaches the
// contract check behind it. The table cases start from a package built afresh, so no edit carries
// over to the next case.
ojson sound_package() {
    VisualStrategyDocument document;
    // Two calls of minimal_spec() give different ids, so the checksum of this package is no
    // constant; expected values are taken from the package itself.
    document.spec = parse_strategy_spec(testing::minimal_spec());
    document.revision = 4;
    document.saved_at_utc = "2024-03-05T10:15:30Z";
    // Non-ASCII letters, a newline and a tab are characters that JSON writers may escape
    // differently. They also fix that a newline and a tab are accepted, while the NUL character in
    // the refusal table is not.
    document.workspace_json = ojson{{"blocks", {{"languageVersion", 0}}}, {"note", "línea 1\nlínea 2\tfin"}};
    document.authoring_metadata = ojson{{"template_id", "rsi_reversal"}};
    return build_portable_package(document);
}

// Call it after the last edit, since a later change to the document makes the sum stale. The sum
// covers "document" alone, so edits to the format or compatibility fields need no resealing.
void reseal(ojson& package) { package["document_sha256"] = payload_checksum(package["document"]); }

// Wraps the number 1 in the given number of objects: nested(2) is {"n":{"n":1}}, whose innermost
// value lies two levels below the returned one.
ojson nested(int levels) {
    ojson value = 1;
    for (int i = 0; i < levels; ++i) value = ojson{{"n", value}};
    return value;
}

// Only the portability error becomes text. An exception of another type leaves the helper and
// fails the test, so the table pins the type as well as the message.
std::string refusal(const ojson& payload) {
    try {
        parse_portable_package(payload);
    } catch (const VisualStrategyPortabilityError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(VisualPackage, ChecksumIsOverSortedTightText) {
    // sha256 of {"a":"ñ","b":[1,2.0,{"c":true,"d":null}]}
    EXPECT_EQ(payload_checksum(ojson::parse(R"({"b": [1, 2.0, {"d": null, "c": true}], "a": "ñ"})")),
              "d5cf27583d3036fffa23bed8f8424465cd9ef482ba8d119c6f0144985029dc36");
}

TEST(VisualPackage, ExportedPackageImportsAsItIsAndAfterRewriting) {
    const ojson package = sound_package();
    EXPECT_EQ(package["format"], "corvane.visual-strategy");
    EXPECT_EQ(package["format_version"], 1);
    EXPECT_EQ(package["compatibility"], ojson::parse(R"({"strategy_schema":{"document_version":2,
        "minimum_supported":1,"maximum_supported":2},"workspace_format":"blockly.serialization.v12"})"));
    const VisualStrategyDocument imported = parse_portable_package(package);
    EXPECT_EQ(imported.spec.json, package["document"]["strategy_spec_json"]);
    EXPECT_EQ(imported.workspace_json, package["document"]["workspace_json"]);
    EXPECT_EQ(imported.authoring_metadata, (ojson{{"template_id", "rsi_reversal"}}));

    // Re-indented, keys reordered, non-ASCII escaped: the same package.
    ojson rewritten = ojson::parse(package.dump(4, ' ', true));
    ojson reordered = ojson::object();
    // Inserting from the last key to the first reverses the top level only; nested objects keep
    // their order. The stored checksum travels along unchanged, so it must not depend on how the
    // file was laid out.
    for (auto it = rewritten.rbegin(); it != rewritten.rend(); ++it) reordered[it.key()] = it.value();
    EXPECT_EQ(refusal(reordered), "(accepted)");
}

TEST(VisualPackage, AcceptedFormsAtTheBounds) {
    // The lambdas take the package by reference, so a case can replace it whole, as the bare
    // documents do.
    const std::vector<std::pair<const char*, std::function<void(ojson&)>>> cases{
        {"a bare current document", [](ojson& p) { p = ojson(p["document"]); }},
        {"a bare version-1 document",
         [](ojson& p) {
             ojson spec = testing::minimal_spec();
             spec["schema_version"] = 1;
             // There is no workspace, metadata or save time here, so the case also fixes that a
             // version-1 document may lack them. The version is set twice because the spec carries
             // its own.
             p = ojson{{"schema_version", 1}, {"revision", 1}, {"strategy_spec_json", spec}};
         }},
        {"a package of a version-1 document",
         [](ojson& p) {
             p["document"]["schema_version"] = 1;
             p["document"]["strategy_spec_json"]["schema_version"] = 1;
             // The declared version has to follow the document down to 1; with the minimum at 1
             // and the maximum at 2 the declaration stays coherent.
             p["compatibility"]["strategy_schema"]["document_version"] = 1;
             reseal(p);
         }},
        {"a text of 20000 two-byte characters",
         [](ojson& p) {
             std::string text;
             // ñ takes two bytes in UTF-8, so this text is 40000 bytes long but 20000 characters.
             // A limit counted in bytes would refuse it.
             for (int i = 0; i < 20000; ++i) text += "ñ";
             p["document"]["workspace_json"]["t"] = text;
             reseal(p);
         }},
        {"a key of 20000 two-byte characters",
         [](ojson& p) {
             std::string key;
             for (int i = 0; i < 20000; ++i) key += "ñ";
             p["document"]["workspace_json"][key] = 1;
             reseal(p);
         }},
        {"nesting down to level 64", [](ojson& p) {
             // The package is level 0, "document" level 1 and "workspace_json" level 2, so 62 more
             // objects reach 2 + 62 = 64.
             p["document"]["workspace_json"] = nested(62);  // its innermost value is 64 levels down
             reseal(p);
         }}};
    for (const auto& [name, change] : cases) {
        ojson package = sound_package();
        change(package);
        EXPECT_EQ(refusal(package), "(accepted)") << name;
    }
    ojson v1 = sound_package();
    v1["document"]["schema_version"] = 1;
    v1["document"]["strategy_spec_json"]["schema_version"] = 1;
    v1["compatibility"]["strategy_schema"]["document_version"] = 1;
    // The seal is taken over the version-1 content, so the sum has to be compared with the
    // document as received; upgrading first would change the hashed text.
    reseal(v1);
    // Acceptance alone would not show the upgrade; the spec written out again must carry version
    // 2.
    EXPECT_EQ(parse_portable_package(v1).to_json()["strategy_spec_json"]["schema_version"], 2);
}

TEST(VisualPackage, EachRefusalWithItsMessage) {
    const std::string contract = "El documento importado no cumple el contrato visual vigente.";
    const std::string checksum = "El checksum del paquete no coincide; el archivo está incompleto o fue alterado.";
    const std::string versions = "La compatibilidad de StrategySpec no contiene versiones enteras válidas.";
    const std::string incoherent = "La declaración de compatibilidad de StrategySpec es incoherente.";
    // The explicit return type matters: without it the lambda would return a copy, and the edits
    // made through it would be lost.
    const auto schema = [](ojson& p) -> ojson& { return p["compatibility"]["strategy_schema"]; };
    const std::vector<std::tuple<const char*, std::function<void(ojson&)>, std::string>> cases{
        // The passive check of the whole payload comes first.
        {"a forbidden key", [](ojson& p) { p["document"]["workspace_json"]["blocks"]["__proto__"] = 1; },
         "payload.document.workspace_json.blocks.__proto__ es una clave prohibida."},
        {"a control character", [](ojson& p) { p["document"]["authoring_metadata"]["note"] = std::string("a\0b", 3); },
         "payload.document.authoring_metadata.note contiene caracteres de control."},
        {"a text too long", [](ojson& p) { p["document"]["workspace_json"]["t"] = std::string(20001, 'a'); },
         "payload.document.workspace_json.t supera 20000 caracteres."},
        {"a key too long, not quoted in the refusal",
         [](ojson& p) { p["document"]["workspace_json"]["blocks"][std::string(20001, 'k')] = 1; },
         "payload.document.workspace_json.blocks contiene una clave de más de 20000 caracteres."},
        {"a number that is not finite",
         [](ojson& p) {
             // The braces make an array, with the NaN at index 1, hence x[1] in the path. It is
             // set in memory because JSON text cannot express NaN.
             p["document"]["workspace_json"]["x"] = {1, NAN};
         },
         "payload.document.workspace_json.x[1] contiene un número no finito."},
        {"nesting below level 64", [](ojson& p) { p["document"]["workspace_json"] = nested(63); },
         "payload.document.workspace_json" +
             [] {
                 std::string path;
                 // nested(63) ends at level 2 + 63 = 65, one past the limit, and the refusal names
                 // that innermost value, so the path has 63 steps.
                 for (int i = 0; i < 63; ++i) path += ".n";
                 return path;
             }() +
             " supera la profundidad máxima de 64."},
        {"a forbidden key before a bad format",
         [](ojson& p) {
             p["format"] = "otro";
             // Both faults are present at once, and the message shows which check runs first.
             p["constructor"] = 1;
         },
         "payload.constructor es una clave prohibida."},
        // Then the package's own checks, in order.
        {"another format", [](ojson& p) { p["format"] = "otro"; }, "El archivo no es un paquete de Corvane."},
        {"a null format is still a package", [](ojson& p) { p["format"] = nullptr; },
         "El archivo no es un paquete de Corvane."},
        {"another format version, checksum broken too",
         [](ojson& p) {
             p["format_version"] = 2;
             // The version message must win over the checksum message, so a package of another
             // format version is not reported as altered.
             p["document_sha256"] = "0";
         },
         "La versión del formato portable no es compatible con esta aplicación."},
        {"a format version as text", [](ojson& p) { p["format_version"] = "1"; },
         "La versión del formato portable no es compatible con esta aplicación."},
        {"no compatibility", [](ojson& p) { p.erase("compatibility"); }, "Falta la declaración de compatibilidad."},
        {"a compatibility list", [](ojson& p) { p["compatibility"] = ojson::array(); },
         "Falta la declaración de compatibilidad."},
        {"no schema compatibility", [](ojson& p) { p["compatibility"].erase("strategy_schema"); },
         "Falta la compatibilidad de StrategySpec."},
        {"a version as text", [&](ojson& p) { schema(p)["minimum_supported"] = "1"; }, versions},
        {"a decimal version", [&](ojson& p) { schema(p)["document_version"] = 2.0; }, versions},
        {"no maximum", [&](ojson& p) { schema(p).erase("maximum_supported"); }, versions},
        {"a newer document version", [&](ojson& p) { schema(p)["document_version"] = 3; },
         "StrategySpec v3 no es compatible; se admiten v1-v2."},
        {"version zero", [&](ojson& p) { schema(p)["document_version"] = 0; },
         "StrategySpec v0 no es compatible; se admiten v1-v2."},
        {"a huge version", [&](ojson& p) { schema(p)["document_version"] = 18446744073709551615ull; },
         "StrategySpec v18446744073709551615 no es compatible; se admiten v1-v2."},
        {"a minimum above the document",
         [&](ojson& p) {
             schema(p)["document_version"] = 1;
             // Both numbers lie within v1-v2 on their own; the refusal comes from the minimum 2
             // being above the document's 1.
             schema(p)["minimum_supported"] = 2;
         },
         incoherent},
        {"a maximum below the document", [&](ojson& p) { schema(p)["maximum_supported"] = 1; }, incoherent},
        {"a minimum above the maximum",
         [&](ojson& p) {
             schema(p)["minimum_supported"] = 2;
             // The maximum 1 falls below both the minimum and the document version, which are 2.
             schema(p)["maximum_supported"] = 1;
             schema(p)["document_version"] = 2;
         },
         incoherent},
        {"another workspace format", [](ojson& p) { p["compatibility"]["workspace_format"] = "otro"; },
         "El formato del workspace no es compatible."},
        {"no workspace format", [](ojson& p) { p["compatibility"].erase("workspace_format"); },
         "El formato del workspace no es compatible."},
        {"no document", [](ojson& p) { p.erase("document"); }, "El paquete no contiene un documento visual."},
        {"a document list", [](ojson& p) { p["document"] = ojson::array(); },
         "El paquete no contiene un documento visual."},
        {"a changed name", [](ojson& p) { p["document"]["strategy_spec_json"]["metadata"]["name"] = "Prueva"; },
         checksum},
        {"a changed number", [](ojson& p) { p["document"]["revision"] = 5; }, checksum},
        {"no checksum", [](ojson& p) { p.erase("document_sha256"); }, checksum},
        // A sealed package whose document breaks the contract.
        {"a sealed newer document",
         [](ojson& p) {
             // The compatibility block still declares version 2, so its checks pass; the 3 is met
             // when the resealed document itself is read.
             p["document"]["schema_version"] = 3;
             reseal(p);
         },
         contract},
        {"a sealed invalid spec",
         [](ojson& p) {
             p["document"]["strategy_spec_json"]["rules"][0]["then"][0].erase("stop_loss");
             reseal(p);
         },
         contract},
        {"a sealed workspace that is no object",
         [](ojson& p) {
             // A plain text passes the passive check, but a workspace has to be an object.
             p["document"]["workspace_json"] = "texto";
             reseal(p);
         },
         contract},
        {"a bare document without a schema version",
         [](ojson& p) {
             p = ojson(p["document"]);
             // With no "format" key the payload is read as a bare document, so the contract
             // message appears and not the one about the package format. The null format above
             // shows that the key's presence decides this, not its value.
             p.erase("schema_version");
         },
         contract},
        {"a bare list", [](ojson& p) { p = ojson::array(); }, contract},
    };
    for (const auto& [name, change, message] : cases) {
        ojson package = sound_package();
        change(package);
        // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case failed.
        EXPECT_EQ(refusal(package), message) << name;
    }
}

}  // namespace
}  // namespace corvane::visual
