// GET /api/indicators/catalog through the served application on loopback.

#include <gtest/gtest.h>

#include "corvane_backtester/common/json.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace corvane::testing {
namespace {

TEST(IndicatorRoutes, CatalogAnswersEveryEntryInOrder) {
    TempDir dir;
    ServedApp served;
    served.start(roots_under(dir.path()));
    const HttpResult r = served.get("/api/indicators/catalog");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.at("cache-control"), "no-store");
    const common::ojson list = common::ojson::parse(r.body);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 57u);
    EXPECT_EQ(list.front()["key"], "sma");
    EXPECT_EQ(list.back()["key"], "sq_ulcerindex");
    EXPECT_EQ(list[0]["params"][0].dump(),
              R"({"name":"period","label":"Período","default":20,"min":2,"max":500,"step":1})");
    // Number kinds reach the wire as written: 2.0 is a float, 20 a whole number.
    EXPECT_NE(r.body.find(R"("default":2.0)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("default":0.0003)"), std::string::npos);
    EXPECT_EQ(r.body.find("NaN"), std::string::npos);
    served.stop();
}

}  // namespace
}  // namespace corvane::testing
