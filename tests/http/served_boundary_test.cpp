// The whole application's routes against what a hostile page or client sends: text that is no
// UTF-8 in ids, queries and form fields (a GET passes the Origin guard, so any web page can send
// one with an image tag) and a body nested far deeper than any request model. Each answers and
// the server keeps serving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ui/served_app.hpp"
#include "corvane_backtester/common/json.hpp"
#include "http_client.hpp"
#include "process.hpp"

namespace {

using corvane::common::ojson;
using corvane::testing::http_request;

constexpr const char* kFormBoundary = "----corvaneBoundaryR7x1";
// The plus of the UTC offset is written %2B because a bare + in a query decodes to a space.
constexpr const char* kRange = "start=2024-01-08T00:00:00%2B00:00&end=2024-01-09T00:00:00%2B00:00";

// Builds a multipart/form-data body: the two text fields, then a CSV file holding only its header
// row. The values are pasted in raw, so bytes that are no UTF-8 reach the server unchanged. The
// line break before the closing boundary belongs to the boundary, not to the file.
std::string sqx_form(const std::string& symbol, const std::string& offset) {
    std::string body;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"symbol", symbol}, {"tz_offset_hours", offset}}) {
        body += std::string("--") + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        body += value + "\r\n";
    }
    body += std::string("--") + kFormBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"eurusd.csv\"\r\n\r\n";
    body += "Date,Time,Open,High,Low,Close,Volume\r\n";
    return body + "\r\n--" + kFormBoundary + "--\r\n";
}

// Each test starts the application on its own temporary roots. dir_ is declared before served_, so
// the folder outlives the application that uses it.
class ServedBoundary : public ::testing::Test {
protected:
    void SetUp() override { served_.start(corvane::testing::roots_under(dir_.path())); }
    void TearDown() override { served_.stop(); }

    corvane::testing::TempDir dir_;
    corvane::testing::ServedApp served_;
};

TEST_F(ServedBoundary, EveryRouteRefusesTextThatIsNotUtf8AndKeepsServing) {
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        long status;
        std::string detail_part;  // in the detail's JSON text
    };
    const std::string path_refused = "La ruta de la solicitud no es texto UTF-8 válido";
    const std::string query_refused = "Un parámetro de consulta no es texto UTF-8 válido";
    // Three kinds of bad text: 0xFF never occurs in UTF-8, C0 AF is an overlong form of a slash,
    // and ED A0 80 encodes a surrogate. Paths and queries are refused with 400, form fields with
    // 422 and their location. The doubled backslash in the expected texts means the answer spells
    // the byte as four visible characters, \xff, instead of echoing it.
    const std::vector<Case> cases = {
        {"GET", "/api/backtests/%FF", "", 400, path_refused + ": '/api/backtests/\\xff'."},
        {"GET", "/api/backtests/%FF/results", "", 400, path_refused},
        {"DELETE", "/api/backtests/%FF", "", 400, path_refused},
        {"GET", "/api/backtests/abc123abc123/mql/%FF", "", 400, "'/api/backtests/abc123abc123/mql/\\xff'"},
        {"GET", "/api/backtests/abc123abc123/visual-trace?offset=%FF", "", 400, query_refused + ": 'offset'='\\xff'."},
        {"GET", "/api/optimizations/%FF", "", 400, path_refused},
        {"GET", "/api/data/downloads/%FF", "", 400, path_refused},
        {"GET", "/api/data/bundles/downloads/%FF", "", 400, path_refused},
        {"GET", "/api/updates/download/%FF", "", 400, path_refused},
        {"GET", "/api/candles?symbol=%FF&timeframe=H1&" + std::string(kRange), "", 400, "'symbol'='\\xff'"},
        {"GET", "/api/candles?symbol=EURUSD&timeframe=%C0%AF&" + std::string(kRange), "", 400, "'timeframe'"},
        {"GET", "/api/candles?symbol=EURUSD&timeframe=H1&start=2024%FF&end=x", "", 400, "'start'='2024\\xff'"},
        {"POST", "/api/onboarding/import-sqx", sqx_form("EUR\xff", "2"), 422, R"(["body","symbol"])"},
        {"POST", "/api/onboarding/import-sqx", sqx_form("EURUSD", "2\xed\xa0\x80"), 422,
         R"(["body","tz_offset_hours"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        std::vector<std::string> headers;
        // Only the form cases have a body, and the server needs the same boundary string that
        // sqx_form wrote to split it.
        if (!c.body.empty())
            headers.push_back(std::string("Content-Type: multipart/form-data; boundary=") + kFormBoundary);
        const auto reply = http_request(c.method, served_.base() + c.target, c.body, headers);
        EXPECT_EQ(reply.status, c.status);
        // Asserted before the detail is taken out, since a reply that is not JSON has none to
        // compare.
        ASSERT_TRUE(ojson::accept(reply.body)) << reply.body;
        const std::string detail = corvane::testing::detail_of(reply);
        EXPECT_NE(detail.find(c.detail_part), std::string::npos) << detail;
        // A refused form field is reported as a validation error, so its type is checked besides
        // its location.
        if (c.status == 422) {
            EXPECT_NE(detail.find("string_unicode"), std::string::npos) << detail;
        }
    }
    // One server took the whole table, so this shows that none of the refusals brought it down.
    const auto health = served_.get("/api/health");
    EXPECT_EQ(health.status, 200);
}

TEST_F(ServedBoundary, ABodyNestedThirtyThousandLevelsDeepIsRefused) {
    for (const std::string route : {"/api/backtests", "/api/backtests/compare", "/api/optimizations"}) {
        SCOPED_TRACE(route);
        // The brackets balance, 30,000 opening and 30,000 closing, so the text is well-formed JSON
        // and only its depth and shape are wrong. Code that recursed once per level, in parsing or
        // in freeing the value, could run out of stack here.
        const std::string body = std::string(30000, '[') + std::string(30000, ']');
        const auto reply = http_request("POST", served_.base() + route, body, {"Content-Type: application/json"});
        EXPECT_EQ(reply.status, 422);
        // The refusal has the form of a validation error: detail is a list, and its first entry
        // carries the type.
        EXPECT_EQ(ojson::parse(reply.body).at("detail")[0].at("type"), "value_error") << reply.body;
    }
    EXPECT_EQ(served_.get("/api/health").status, 200);
}

}  // namespace
