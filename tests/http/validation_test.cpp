/*
 * Tests how JSON bodies become typed models and how bad input is reported. Each model has a
 * from_body that pulls its fields by name from a FieldReader, and parse_model throws
 * RequestValidationError carrying the problems found. Most tests catch that error through
 * problems_of and compare type, location and message. The last one posts to a live server to show
 * that a bad body is answered with 422 without the handler running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "http_client.hpp"
#include "http_test_support.hpp"

namespace corvane::http {
namespace {

using common::ojson;
using corvane::testing::http_request;

struct Window {
    std::string start;
    std::string end;
    static Window from_body(FieldReader& r) {
        Window w;
        r.required("start", w.start);
        r.required("end", w.end);
        // The check runs only if both fields were read. For {"start":"a"} the end stays empty, and
        // comparing it would add a value error to the missing one. ok() reflects this nested
        // object alone, since problems in the outer model do not suppress the check. The
        // comparison is by text, equal values are refused, and the empty field name places the
        // problem on the window itself.
        if (r.ok()) r.check(w.end > w.start, {}, "Value error, end debe ser posterior a start");
        // It takes no list of names, so it has to follow the reads that tell the reader which
        // fields are known.
        r.forbid_extra();
        return w;
    }
};

struct CreateThingRequest {
    std::string name;
    std::int64_t count = 0;
    double ratio = 0;
    bool enabled = false;
    std::vector<std::int64_t> sizes;
    std::optional<std::string> note;
    double balance = 10000.0;
    Window window;
    ojson payload;
    // Reading goes on after a failure, so one pass gathers all problems, and the call order here
    // is the order in which they are reported. The returned model may be half filled, but
    // parse_model throws in that case and no caller sees it. Fields read with optional_default
    // keep their member initialisers when absent.
    static CreateThingRequest from_body(FieldReader& r) {
        CreateThingRequest m;
        r.required("name", m.name);
        r.required("count", m.count);
        r.required("ratio", m.ratio);
        r.required("enabled", m.enabled);
        r.optional_default("sizes", m.sizes);
        r.optional("note", m.note);
        r.optional_default("balance", m.balance);
        r.required("window", m.window);
        r.optional_default("payload", m.payload);
        r.forbid_extra();
        return m;
    }
};

// Wraps a single value of type T in a model, so each field type can be tested alone under the same
// key.
template <class T>
struct Probe {
    T v{};
    static Probe from_body(FieldReader& r) {
        Probe p;
        r.required("v", p.v);
        return p;
    }
};

// Turns the exception into data: an empty result means the body was accepted. Other exception
// types pass through and fail the test.
std::vector<ValidationProblem> problems_of(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const RequestValidationError& e) {
        return e.problems();
    }
    return {};
}

// Gives every T the same signature, which lets the instantiations sit together in one table.
template <class T>
std::vector<ValidationProblem> probe(const std::string& body) {
    return problems_of([&] { parse_model<Probe<T>>(body); });
}

// Goes through the JSON form so that tests compare the location as a client would receive it.
ojson loc_json(const ValidationProblem& p) { return problems_to_json({p})[0]["loc"]; }

TEST(FieldReader, TypesAreCheckedWithoutCoercingStrings) {
    using Check = std::function<std::vector<ValidationProblem>(const std::string&)>;
    const std::map<std::string, Check> kinds = {
        {"int", probe<std::int64_t>},   {"int32", probe<int>}, {"float", probe<double>},
        {"string", probe<std::string>}, {"bool", probe<bool>}, {"list", probe<std::vector<std::int64_t>>},
        {"object", probe<Window>},
    };
    struct Case {
        const char* kind;
        const char* body;
        const char* type;  // "" when the body is accepted
        const char* loc;
    };
    // The numeric rows probe edges. 3.0 passes as an integer because it has no fraction, while 3.5
    // does not. -9007199254740993 is one beyond -2^53, which a double cannot hold exactly.
    // 18446744073709551615 is 2^64-1, too large for int64, and 4294967296 is 2^32, which would
    // wrap to 0 in 32 bits. Both must be refused, not truncated. For lists, the location ends with
    // the index of the bad element.
    const Case cases[] = {
        {"int", R"({"v":3})", "", ""},
        {"int", R"({"v":3.0})", "", ""},
        {"int", R"({"v":-9007199254740993})", "", ""},
        {"int", R"({"v":3.5})", "int_from_float", R"(["body","v"])"},
        {"int", R"({"v":"3"})", "int_type", R"(["body","v"])"},
        {"int", R"({"v":true})", "int_type", R"(["body","v"])"},
        {"int", R"({"v":null})", "int_type", R"(["body","v"])"},
        {"int", R"({"v":18446744073709551615})", "int_type", R"(["body","v"])"},
        {"int32", R"({"v":4294967296})", "int_type", R"(["body","v"])"},
        {"int", R"({})", "missing", R"(["body","v"])"},
        {"float", R"({"v":3})", "", ""},
        {"float", R"({"v":2.5})", "", ""},
        {"float", R"({"v":"2.5"})", "float_type", R"(["body","v"])"},
        {"float", R"({"v":false})", "float_type", R"(["body","v"])"},
        {"string", R"({"v":"x"})", "", ""},
        {"string", R"({"v":5})", "string_type", R"(["body","v"])"},
        {"bool", R"({"v":true})", "", ""},
        {"bool", R"({"v":"true"})", "bool_type", R"(["body","v"])"},
        {"bool", R"({"v":1})", "bool_type", R"(["body","v"])"},
        {"list", R"({"v":[1,2]})", "", ""},
        {"list", R"({"v":5})", "list_type", R"(["body","v"])"},
        {"list", R"({"v":[1,"x"]})", "int_type", R"(["body","v",1])"},
        {"object", R"({"v":{"start":"a","end":"b"}})", "", ""},
        {"object", R"({"v":[]})", "model_attributes_type", R"(["body","v"])"},
        {"object", R"({"v":{"start":"a"}})", "missing", R"(["body","v","end"])"},
        {"object", R"({"v":{"start":"a","end":"b","x":1}})", "extra_forbidden", R"(["body","v","x"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.body);
        // at() throws on a kind absent from the table, so a mistyped row fails instead of being
        // skipped.
        const auto problems = kinds.at(c.kind)(c.body);
        if (std::string(c.type).empty()) {
            EXPECT_TRUE(problems.empty());
            continue;
        }
        // Exactly one problem is required, so a bad value must not also be reported as missing or
        // extra. Stopping here also protects the index below.
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].type, c.type);
        // Comparing parsed JSON keeps list indexes as numbers: 1 does not match "1".
        EXPECT_EQ(loc_json(problems[0]), ojson::parse(c.loc));
    }
}

TEST(FieldReader, CollectsEveryProblemInFieldOrder) {
    const auto problems = problems_of([] {
        // Each fault is of a different kind, and ratio is simply left out. The window has both
        // fields, so its own check runs and fails because "a" is not after "b". The absent note,
        // balance and payload must add nothing.
        parse_model<CreateThingRequest>(R"({"name":5,"count":1.5,"enabled":true,"sizes":[1,"x"],)"
                                        R"("window":{"start":"b","end":"a"},"zzz":1})");
    });
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& p : problems) seen.emplace_back(p.type, common::dump_tight(loc_json(p)));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"string_type", R"(["body","name"])"},   {"int_from_float", R"(["body","count"])"},
        {"missing", R"(["body","ratio"])"},      {"int_type", R"(["body","sizes",1])"},
        {"value_error", R"(["body","window"])"}, {"extra_forbidden", R"(["body","zzz"])"},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(problems[4].msg, "Value error, end debe ser posterior a start");
    EXPECT_EQ(problems[5].msg, "Extra inputs are not permitted");
}

TEST(FieldReader, ProblemJsonKeepsTheValidatorShape) {
    const auto problems = problems_of([] { parse_model<Probe<std::string>>("{}"); });
    // Comparing the dumped text also fixes the key order. For a missing field, input is the object
    // that lacked it, here the empty one.
    EXPECT_EQ(common::dump_tight(problems_to_json(problems)),
              R"([{"type":"missing","loc":["body","v"],"msg":"Field required","input":{}}])");

    struct BodyCase {
        const char* body;
        const char* expected;
    };
    // Failures of the whole body stop at "body" in the location. For "{bad" the extra 1 matches
    // the zero-based position of the first character that cannot follow the brace. An empty body
    // counts as missing, with a null input, and not as invalid JSON.
    const BodyCase bodies[] = {
        {"{bad", R"([{"type":"json_invalid","loc":["body",1],"msg":"JSON decode error","input":{}}])"},
        {"[1]", R"([{"type":"model_attributes_type","loc":["body"],)"
                R"("msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}])"},
        {"", R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])"},
    };
    for (const auto& c : bodies) {
        SCOPED_TRACE(c.body);
        const auto got = problems_of([&] { parse_model<Probe<std::string>>(c.body); });
        EXPECT_EQ(common::dump_tight(problems_to_json(got)), c.expected);
    }
}

TEST(FieldReader, DefaultsAndOptionalsFillWhatWasNotSent) {
    // Sends an integer for the double ratio and an explicit null for note, which must read the
    // same as leaving it out. sizes and balance are not sent, so their defaults must survive.
    const auto m = parse_model<CreateThingRequest>(R"({"name":"ñandú","count":2,"ratio":1,"enabled":false,"note":null,)"
                                                   R"("window":{"start":"a","end":"b"},"payload":{"k":[1,2.5]}})");
    EXPECT_EQ(m.name, "ñandú");
    EXPECT_EQ(m.count, 2);
    EXPECT_DOUBLE_EQ(m.ratio, 1.0);
    EXPECT_FALSE(m.note.has_value());
    EXPECT_DOUBLE_EQ(m.balance, 10000.0);
    EXPECT_TRUE(m.sizes.empty());
    EXPECT_EQ(common::dump_tight(m.payload), R"({"k":[1,2.5]})");
}

TEST(FieldReader, ValueChecksUseTheValidatorWording) {
    struct Limits {
        std::string mode;
        double lots = 0;
        std::int64_t bars = 0;
        std::string label;
        static Limits from_body(FieldReader& r) {
            Limits l;
            // required returns whether a value was read, so a field that is missing or has the
            // wrong type gets no second problem from its range check.
            if (r.required("mode", l.mode)) r.literal("mode", l.mode, {"tick", "m1"});
            if (r.required("lots", l.lots)) r.gt("lots", l.lots, 0.0);
            if (r.required("bars", l.bars)) r.ge("bars", l.bars, std::int64_t{1});
            if (r.required("label", l.label)) r.min_length("label", l.label, 1);
            return l;
        }
    };
    // lots sits exactly on its bound, and 0 > 0 is false, so gt must refuse it. bars and label
    // fall one short of their minimum of 1.
    const auto problems = problems_of([] { parse_model<Limits>(R"({"mode":"m5","lots":0,"bars":0,"label":""})"); });
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0].type, "literal_error");
    EXPECT_EQ(problems[0].msg, "Input should be 'tick' or 'm1'");
    EXPECT_EQ(problems[1].type, "greater_than");
    // The bound is printed according to its type: 0.0 for the double here, plain 1 for the integer
    // below.
    EXPECT_EQ(problems[1].msg, "Input should be greater than 0.0");
    EXPECT_EQ(problems[2].msg, "Input should be greater than or equal to 1");
    EXPECT_EQ(problems[3].msg, "String should have at least 1 character");
}

struct Counted {
    std::string name;
    static Counted from_body(FieldReader& r) {
        Counted c;
        r.required("name", c.name);
        return c;
    }
};

TEST(ModelRoutes, RefusedBodyAnswers422BeforeTheHandler) {
    App app("t", "1");
    // Atomic because the handler runs on the server's side while the test thread reads the count.
    std::atomic<int> calls{0};
    app.post_model<Counted>("/api/things", [&](Request&, Counted&& body) {
        ++calls;
        common::ojson out = common::ojson::object();
        out["name"] = body.name;
        return Response::json(out, 201);
    });
    testing::LiveServer server(app);

    struct Case {
        const char* body;
        const char* first_type;
    };
    // Covers a wrong field type, unparsable text, a body that is not an object and a missing
    // field. All four must give the same 422 envelope, a non-empty detail array.
    for (const Case& c : {Case{R"({"name":7})", "string_type"}, Case{"{bad", "json_invalid"},
                          Case{"[]", "model_attributes_type"}, Case{"{}", "missing"}}) {
        SCOPED_TRACE(c.body);
        const auto reply = http_request("POST", server.url("/api/things"), c.body, {"Content-Type: application/json"});
        EXPECT_EQ(reply.status, 422);
        const auto detail = ojson::parse(reply.body).at("detail");
        ASSERT_TRUE(detail.is_array());
        ASSERT_FALSE(detail.empty());
        EXPECT_EQ(detail[0].at("type"), c.first_type);
        EXPECT_TRUE(detail[0].contains("loc"));
        EXPECT_TRUE(detail[0].contains("msg"));
        EXPECT_EQ(detail[0].at("loc")[0], "body");
    }
    // Read after all the refusals, so a single handler call in the loop would show up here.
    EXPECT_EQ(calls.load(), 0);

    // The accepted request shows that the route does reach its handler, which gives the zero above
    // its meaning. The non-ASCII name must come back as the same UTF-8 bytes, not as an escape.
    const auto ok = http_request("POST", server.url("/api/things"), R"({"name":"año"})");
    EXPECT_EQ(ok.status, 201);
    EXPECT_EQ(ok.body, R"({"name":"año"})");
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace corvane::http
