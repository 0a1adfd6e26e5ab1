// Pages that the application did not serve itself, named by the browser's Sec-Fetch-Site, on the
// composed application over a fresh store: a refused request answers 403 and leaves no file
// behind, though the panels' reads and a POST without Origin would create and write state.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "ws_client.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using common::ojson;
using testing::http_request;

// Every file and folder under `dir`, with each file's size, as one text to compare.
std::string tree_of(const fs::path& dir) {
    std::string out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        out += fs::relative(entry.path(), dir).string();
        if (entry.is_regular_file()) out += " " + std::to_string(entry.file_size());
        out += "\n";
    }
    return out;
}

// The reads of the panels that open the journal, academy and progression stores.
const char* const kPanelReads[] = {
    "/api/journal/dashboard", "/api/journal/accounts", "/api/learning/progress", "/api/progression",
    "/api/campaign",          "/api/rewards",          "/api/ascension",
};

TEST(ForeignPages, OnlyTheOwnPagesAndTheUsersOwnActionReachTheStore) {
    testing::TempDir dir;
    testing::ServedApp app;
    app.start(testing::roots_under(dir.path()));
    const std::string host = app.base().substr(std::string("http://").size());
    const unsigned short port = static_cast<unsigned short>(std::stoi(host.substr(host.find(':') + 1)));
    const std::string refused = R"({"detail":"Solicitud rechazada: petición de otro sitio."})";

    struct Case {
        std::optional<std::string> site;
        bool accepted;
    };
    // The refused values come first, while the store is still empty.
    const Case cases[] = {
        {"same-site", false},  {"cross-site", false}, {"Cross-Site", false}, {"SAME-SITE", false}, {"garbage", false},
        {"same-origin", true}, {"SAME-ORIGIN", true}, {"none", true},        {"None", true},       {std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site.value_or("(absent)"));
        std::vector<std::string> headers;
        std::vector<std::pair<std::string, std::string>> ws_headers;
        if (c.site) {
            headers.push_back("Sec-Fetch-Site: " + *c.site);
            ws_headers.emplace_back("Sec-Fetch-Site", *c.site);
        }
        for (const char* path : kPanelReads) {
            SCOPED_TRACE(path);
            const auto reply = http_request("GET", app.base() + path, {}, headers);
            if (c.accepted) {
                EXPECT_EQ(reply.status, 200);
            } else {
                EXPECT_EQ(reply.status, 403);
                EXPECT_EQ(reply.body, refused);
            }
        }
        std::vector<std::string> post_headers = headers;
        post_headers.push_back("Content-Type: application/json");
        const auto post = http_request("POST", app.base() + "/api/journal/playbooks",
                                       ojson{{"name", "Apertura " + c.site.value_or("")}}.dump(), post_headers);
        EXPECT_EQ(post.status, c.accepted ? 200 : 403);
        if (!c.accepted) {
            EXPECT_EQ(post.body, refused);
        }

        testing::TestWsClient ws;
        const auto handshake = ws.connect(port, "/ws/sessions/s_000000000000", std::nullopt, std::nullopt, ws_headers);
        EXPECT_EQ(handshake.accepted, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(handshake.status, 403);
            EXPECT_EQ(tree_of(dir.path()), "");
        }
    }
    // The accepted ones did reach the stores that the refused ones left alone.
    for (const fs::path& file : {dir.path() / "journal" / "journal.db", dir.path() / "learning" / "learning.db",
                                 dir.path() / "rewards" / "rewards_state.json"}) {
        EXPECT_TRUE(fs::exists(file)) << file << "\n" << tree_of(dir.path());
    }
    app.stop();
}

}  // namespace
}  // namespace corvane
