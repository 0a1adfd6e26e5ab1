// What a hostile client sends at the HTTP boundary: text that is no UTF-8 in every channel,
// bodies nested or spread far beyond any request model, and error answers that must be written
// whatever a handler quotes. Every case ends with the server still answering.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/errors.hpp"
#include "corvane_backtester/ui/http/multipart.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "http_client.hpp"
#include "http_test_support.hpp"

namespace corvane::http {
namespace {

using common::ojson;
using corvane::testing::http_request;
using corvane::testing::HttpResult;

// Sends malformed and oversized requests over real HTTP to a small application and checks the
// exact refusals. The fixture registers one route per kind of input (path, query, JSON model,
// multipart form) and one that throws errors quoting broken bytes, then starts a live server. The
// handlers that take input increment handled_, so a count of zero proves that a refusal came
// before the handler's own work. Job and Range are the models the JSON bodies are read into.
constexpr const char* kBoundary = "----corvaneBoundaryQ2f9";
constexpr const char* kJson = "Content-Type: application/json";

struct Range {
    double min = 0;
    double max = 0;
    // The two reads name the accepted keys, and forbid_extra reports the others. Problems are
    // collected rather than thrown at the first one, which the wide-body test depends on.
    static Range from_body(FieldReader& r) {
        Range m;
        r.required("min", m.min);
        r.required("max", m.max);
        r.forbid_extra();
        return m;
    }
};

struct Job {
    std::string name;
    std::map<std::string, Range> ranges;
    static Job from_body(FieldReader& r) {
        Job m;
        r.required("name", m.name);
        // A missing ranges gives an empty map, so {"name": "x"} is a complete Job.
        r.optional_default("ranges", m.ranges);
        r.forbid_extra();
        return m;
    }
};

// Names and values go in as raw bytes, without escaping, so that a test can place invalid UTF-8 in
// either.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        body += std::string("--") + kBoundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    // A file part is added whatever the fields are, so even a refused form carries a file.
    body += std::string("--") + kBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"a.csv\"\r\n\r\nx\r\n";
    return body + "--" + kBoundary + "--\r\n";
}

class Boundary : public ::testing::Test {
protected:
    Boundary() : app_("Prueba", "0.1") {
        app_.get("/api/health", [](Request&) { return Response::json(ojson{{"status", "ok"}}); });
        // Quoting the decoded parameter in the error makes it visible in the answer. The return
        // after the throw is never reached, but it gives the lambda its Response type.
        app_.get("/api/items/{id}", [this](Request& r) {
            ++handled_;
            throw common::NotFoundError("elemento desconocido: " + r.param("id"));
            return Response::no_content();
        });
        app_.get("/api/find", [this](Request& r) {
            ++handled_;
            throw common::BadInputError("búsqueda no válida: " + r.query_param("q").value_or(""));
            return Response::no_content();
        });
        // Handlers that quote bytes from elsewhere (a file name on disk, a broken detail).
        app_.get("/api/quote/{kind}", [](Request& r) -> Response {
            const std::string& kind = r.param("kind");
            if (kind == "notfound") throw common::NotFoundError("archivo desconocido: informe-\xff.csv");
            if (kind == "object") {
                ojson detail = ojson::object();
                detail["name\xfe"] = "a\xff";
                // JSON has no NaN; the answer is expected to carry null in its place.
                detail["ratio"] = std::numeric_limits<double>::quiet_NaN();
                detail["items"] = ojson::array({"b\xc0", 1});
                throw HttpError(409, detail);
            }
            // These three bytes would encode a surrogate, which UTF-8 forbids.
            throw common::UnprocessableError("rango vacío en \xed\xa0\x80");
        });
        app_.post_model<Job>("/api/jobs", [this](Request&, Job&& job) {
            ++handled_;
            return Response::json(ojson{{"name", job.name}, {"ranges", job.ranges.size()}});
        });
        app_.post_upload("/api/import", [this](Request& request) {
            // Parsing happens inside the handler for uploads, so the count is raised only after
            // it: a form refused by parse_multipart leaves handled_ unchanged.
            MultipartForm parsed = parse_multipart(request, scratch_.path() / "spool");
            ++handled_;
            return Response::json(ojson{{"symbol", parsed.field("symbol").value_or("")}});
        });
        app_.set_spool_dir(scratch_.path() / "spool");
        // Started last, once all routes and the spool folder are set, since requests can arrive
        // from here on.
        server_ = std::make_unique<testing::LiveServer>(app_);
    }

    HttpResult get(const std::string& path, const std::vector<std::string>& headers = {}) const {
        return http_request("GET", server_->url(path), {}, headers);
    }
    HttpResult post(const std::string& path, const std::string& body) const {
        return http_request("POST", server_->url(path), body, {kJson});
    }
    HttpResult post_form(const std::vector<std::pair<std::string, std::string>>& fields) const {
        return http_request("POST", server_->url("/api/import"), form(fields),
                            {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary});
    }
    // The health route does not touch handled_, so this can be called without disturbing the
    // counts.
    void expect_alive() const {
        const auto health = get("/api/health");
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, R"({"status":"ok"})");
    }

    // Destruction runs in reverse order: the server goes first, then the counter and the
    // application its handlers use, and the folder last.
    testing::ScratchDir scratch_;
    App app_;
    // Atomic because handlers run on the server's threads while the test reads it.
    std::atomic<int> handled_{0};
    std::unique_ptr<testing::LiveServer> server_;
};

TEST_F(Boundary, TextThatIsNotUtf8IsRefusedInEveryChannelBeforeTheHandler) {
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> headers;
        const char* detail;
    };
    // The bytes are invalid for different reasons: FF starts no sequence, E2 82 lacks its third
    // byte, C0 AF is an overlong slash and ED A0 80 a surrogate. The "no route" case gets 400 and
    // not 404, so the check precedes routing. The details spell bad bytes as \xNN, which keeps the
    // answer itself valid text.
    const std::vector<Case> cases = {
        {"path parameter",
         "/api/items/%FF",
         {},
         "La ruta de la solicitud no es texto UTF-8 válido: '/api/items/\\xff'."},
        {"cut sequence",
         "/api/items/a%E2%82",
         {},
         "La ruta de la solicitud no es texto UTF-8 válido: '/api/items/a\\xe2\\x82'."},
        {"no route", "/nada/%C0%AF", {}, "La ruta de la solicitud no es texto UTF-8 válido: '/nada/\\xc0\\xaf'."},
        {"query value", "/api/find?q=%FF", {}, "Un parámetro de consulta no es texto UTF-8 válido: 'q'='\\xff'."},
        {"query name",
         "/api/find?%ED%A0%80=1",
         {},
         "Un parámetro de consulta no es texto UTF-8 válido: '\\xed\\xa0\\x80'='1'."},
        {"header value",
         "/api/find?q=a",
         {"X-Name: a\xff"},
         "La cabecera de la solicitud no es texto UTF-8 válido: 'X-Name': 'a\\xff'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply = get(c.path, c.headers);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.headers.at("content-type"), "application/json");
        EXPECT_EQ(ojson::parse(reply.body).at("detail"), c.detail);
    }
    EXPECT_EQ(handled_.load(), 0);

    // The program reads no cookie; one that another local program set does not lock it out.
    EXPECT_EQ(get("/api/health", {"Cookie: sesion=\xff"}).status, 200);
    // Valid text passes untouched, percent-encoded or not.
    EXPECT_EQ(ojson::parse(get("/api/find?q=a%C3%B1o").body).at("detail"), "búsqueda no válida: año");
    // Only the valid find request got through to a counting handler.
    EXPECT_EQ(handled_.load(), 1);
    expect_alive();
}

TEST_F(Boundary, FormFieldsThatAreNotUtf8AreRefusedInTheValidationForm) {
    // The bad value and the bad name surround a good field, which must not be reported: two
    // problems, in form order.
    const auto reply = post_form({{"symbol", "EUR\xff"}, {"tz_offset_hours", "2"}, {"note\xfe", "x"}});
    EXPECT_EQ(reply.status, 422);
    const ojson detail = ojson::parse(reply.body).at("detail");
    ASSERT_EQ(detail.size(), 2u) << reply.body;
    EXPECT_EQ(detail[0].at("type"), "string_unicode");
    EXPECT_EQ(detail[0].at("loc"), ojson::array({"body", "symbol"}));
    // Here a bad byte becomes U+FFFD, unlike the \xNN spelling of the path, query and header
    // refusals.
    EXPECT_EQ(detail[0].at("input"), "EUR\uFFFD");
    EXPECT_EQ(detail[1].at("loc"), ojson::array({"body", "note\uFFFD"}));
    EXPECT_EQ(handled_.load(), 0);
    // The form's temporary files went with the refusal.
    EXPECT_TRUE(!std::filesystem::exists(scratch_.path() / "spool") ||
                std::filesystem::is_empty(scratch_.path() / "spool"));

    const auto accepted = post_form({{"symbol", "EURUSD"}, {"tz_offset_hours", "2"}});
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, R"({"symbol":"EURUSD"})");
    // JSON bodies: the parser refuses text that is no UTF-8 as no JSON.
    const auto json = post("/api/jobs", "{\"name\": \"a\xff\"}");
    EXPECT_EQ(json.status, 422);
    EXPECT_EQ(ojson::parse(json.body).at("detail")[0].at("type"), "json_invalid");
    expect_alive();
}

TEST_F(Boundary, ErrorAnswersAreWrittenWhateverTheHandlerQuotes) {
    const auto not_found = get("/api/quote/notfound");
    EXPECT_EQ(not_found.status, 404);
    // The status chosen by the handler is kept and only the broken byte in the text is replaced.
    EXPECT_EQ(not_found.body, "{\"detail\":\"archivo desconocido: informe-\uFFFD.csv\"}");

    const auto object = get("/api/quote/object");
    EXPECT_EQ(object.status, 409);
    // Repair reaches keys, values and array items alike, and leaves the number 1 and the key order
    // as they were.
    EXPECT_EQ(object.body, "{\"detail\":{\"name\uFFFD\":\"a\uFFFD\",\"ratio\":null,\"items\":[\"b\uFFFD\",1]}}");

    const auto unprocessable = get("/api/quote/other");
    EXPECT_EQ(unprocessable.status, 422);
    // Each of the three bytes gets its own replacement character, not one for the whole sequence.
    EXPECT_EQ(unprocessable.body, "{\"detail\":\"rango vacío en \uFFFD\uFFFD\uFFFD\"}");
    expect_alive();
}

// A depth of 3 gives [[[]]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(Boundary, DeepBodiesAreRefusedBeforeAnyWalk) {
    // 30,000 levels in 60 KB, as arrays and as objects, at the top and inside a field.
    std::string objects;
    for (int i = 0; i < 30000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(30000, '}');
    // The last body is the smallest one refused: 256 arrays inside the outer object make 257
    // levels.
    const std::vector<std::string> deep = {nested_arrays(30000), objects,
                                           "{\"name\": \"x\", \"extra\": " + nested_arrays(30000) + "}",
                                           "{\"name\": \"x\", \"extra\": " + nested_arrays(kMaxBodyDepth) + "}"};
    for (const auto& body : deep) {
        const auto reply = post("/api/jobs", body);
        EXPECT_EQ(reply.status, 422);
        const ojson detail = ojson::parse(reply.body).at("detail");
        // The unknown field extra is not reported as well, so the depth check ends the request
        // before the model is read.
        ASSERT_EQ(detail.size(), 1u);
        EXPECT_EQ(detail[0].at("type"), "value_error");
        EXPECT_EQ(detail[0].at("loc"), ojson::array({"body"}));
        EXPECT_EQ(detail[0].at("msg"), "Value error, el cuerpo JSON anida más de 256 niveles");
    }
    // At the bound the body is read, and the refused field is quoted back whole.
    const std::string inner = nested_arrays(kMaxBodyDepth - 1);
    const auto reply = post("/api/jobs", "{\"name\": \"x\", \"extra\": " + inner + "}");
    EXPECT_EQ(reply.status, 422);
    const ojson detail = ojson::parse(reply.body).at("detail");
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0].at("type"), "extra_forbidden");
    EXPECT_EQ(detail[0].at("input").dump(), inner);
    EXPECT_EQ(handled_.load(), 0);
    expect_alive();
}

TEST_F(Boundary, WideBodiesAreBoundedInKeysAndInReportedProblems) {
    const auto object_of = [](std::size_t keys, const std::string& value) {
        // name counts as the first key and the loop starts at 1, so object_of(5, "1") holds name
        // and k1 to k4.
        std::string text = "{\"name\": \"x\"";
        for (std::size_t i = 1; i < keys; ++i) text += ", \"k" + std::to_string(i) + "\": " + value;
        return text + "}";
    };
    // One key more than any object may hold.
    const auto too_wide = post("/api/jobs", object_of(kMaxBodyObjectKeys + 1, "0"));
    EXPECT_EQ(too_wide.status, 422);
    // One problem for the whole body, with an empty object as input instead of an echo of 10001
    // keys.
    EXPECT_EQ(ojson::parse(too_wide.body).at("detail"),
              ojson::parse(R"([{"type":"value_error","loc":["body"],)"
                           R"("msg":"Value error, un objeto del cuerpo JSON tiene más de 10000 claves","input":{}}])"));

    // At the bound every key is read; the answer lists the first problems only, in body order.
    const auto wide = post("/api/jobs", object_of(kMaxBodyObjectKeys, "0"));
    EXPECT_EQ(wide.status, 422);
    const ojson problems = ojson::parse(wide.body).at("detail");
    // name is known, which leaves 9999 unknown keys, k1 to k9999. The list stops at 1000, so k1000
    // is the last one named.
    ASSERT_EQ(problems.size(), kMaxReportedProblems);
    EXPECT_EQ(problems[0].at("loc"), ojson::array({"body", "k1"}));
    EXPECT_EQ(problems.back().at("loc"), ojson::array({"body", "k1000"}));

    // Problems spread over nested models stop at the same count.
    std::string ranges = "{\"name\": \"x\", \"ranges\": {";
    // Every range lacks min and max and holds five keys Range does not know. At seven problems
    // each, 400 ranges go far past the limit of 1000.
    for (int i = 0; i < 400; ++i) {
        ranges += (i ? ", " : "") + std::string("\"r") + std::to_string(i) + "\": " + object_of(5, "1");
    }
    const auto nested = post("/api/jobs", ranges + "}}");
    EXPECT_EQ(nested.status, 422);
    EXPECT_EQ(ojson::parse(nested.body).at("detail").size(), kMaxReportedProblems);

    // Items in all: a long list costs a worker far more than its bytes.
    const auto list_of = [](std::size_t items) {
        // Outside the text there are items - 1 commas: one between the two members and items - 2
        // in the list. If the comma in "a,b" were counted too, list_of(200000) would look the same
        // as the refused list_of(200001).
        std::string text = "{\"name\": \"x\", \"list\": [\"a,b\"";
        for (std::size_t i = 2; i < items; ++i) text += ",0";
        return text + "]}";
    };
    const auto long_list = post("/api/jobs", list_of(200001));
    EXPECT_EQ(long_list.status, 422);
    EXPECT_EQ(ojson::parse(long_list.body).at("detail")[0].at("msg"),
              "Value error, el cuerpo JSON tiene más de 200000 elementos");
    const auto at_bound = post("/api/jobs", list_of(200000));  // the comma inside the text is no item
    EXPECT_EQ(at_bound.status, 422);
    // The refusal now comes from the model, which does not know list, so the size check let the
    // body pass.
    EXPECT_EQ(ojson::parse(at_bound.body).at("detail")[0].at("type"), "extra_forbidden");

    // A repeated key keeps its first place and its last value, as before.
    const auto repeated = post("/api/jobs", R"({"name": "a", "ranges": {}, "name": "b"})");
    EXPECT_EQ(repeated.status, 200);
    EXPECT_EQ(repeated.body, R"({"name":"b","ranges":0})");
    // Of all the bodies sent here, only the one with the repeated key was accepted.
    EXPECT_EQ(handled_.load(), 1);
    expect_alive();
}

}  // namespace
}  // namespace corvane::http
