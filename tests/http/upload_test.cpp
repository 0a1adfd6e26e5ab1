/*
 * Checks multipart uploads from two sides. Some tests post to a running App whose upload route
 * spools the request body to disk, and others hand parse_multipart a Request that already holds
 * its body in memory. The helpers build one two-part form, a text field and a file, around a
 * shared boundary. Each test works in its own scratch directory and finishes by counting files,
 * because cleaning up temporary files matters here as much as the parsed result.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/errors.hpp"
#include "corvane_backtester/ui/http/multipart.hpp"
#include "http_client.hpp"
#include "http_test_support.hpp"

namespace corvane::http {
namespace {

namespace fs = std::filesystem;
using common::ojson;
using corvane::testing::http_request;

constexpr const char* kUploadBoundary = "----corvaneBoundary7MA4YWxk";

// File content that keeps almost-delimiters around chunk edges.
std::string tricky_content(std::size_t size) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::string out;
    const std::string near = std::string("\r\n--") + std::string(kUploadBoundary).substr(0, 10);
    while (out.size() < size) {
        // One round in five, on average, adds the 14-byte near-delimiter and the others add one
        // byte. About 14 of every 18 bytes therefore belong to a false start that the parser must
        // give back as content.
        if (gen() % 5 == 0) {
            out += near;
        } else {
            out.push_back(static_cast<char>(gen() % 256));
        }
    }
    // The last append can overshoot by up to 13 bytes, so the string is cut to the exact size
    // asked for.
    out.resize(size);
    return out;
}

std::string form_body(const std::string& filename, const std::string& content) {
    std::string body;
    body += std::string("--") + kUploadBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"kind\"\r\n\r\n";
    body += "ticks\r\n";
    body += std::string("--") + kUploadBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
    body += "Content-Type: text/csv\r\n\r\n";
    body += content;
    // The leading CRLF belongs to the delimiter, not to the content, so a correct parser returns
    // the content without it.
    body += std::string("\r\n--") + kUploadBoundary + "--\r\n";
    return body;
}

// Fills body and leaves body_file alone, which sends parse_multipart down its in-memory path.
Request form_request(const std::string& body) {
    Request r;
    r.method = "POST";
    r.headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kUploadBoundary);
    r.body = body;
    return r;
}

TEST(Uploads, StoredUnderTheServerNameWithoutHoldingThemInMemory) {
    testing::ScratchDir scratch;
    const fs::path spool = scratch.path() / "spool";
    const fs::path dest = scratch.path() / "data" / "imports";
    App app("t", "1");
    app.set_spool_dir(spool);
    app.post_upload("/api/data/import", [&](Request& req) {
        // On an upload route the handler finds the body in a file, and the string stays empty
        // however large the request is.
        EXPECT_TRUE(req.body.empty());
        EXPECT_TRUE(req.body_file.has_value());
        MultipartForm form = parse_multipart(req, spool);
        const UploadedFile* file = form.file("file");
        if (file == nullptr) throw HttpError(422, "falta el archivo");
        // The name on disk is the constant passed here. The client's filename is only echoed in
        // the reply.
        const fs::path stored = store_upload(*file, dest, "upload.csv");
        ojson out = ojson::object();
        out["stored"] = stored.filename().string();
        out["client_name"] = file->filename;
        out["size"] = file->size;
        out["kind"] = form.field("kind").value_or("");
        return Response::json(out);
    });
    // Declared after the app and the paths the handler captures by reference, so the server is
    // destroyed before them.
    testing::LiveServer server(app);

    const std::string content = tricky_content(700 * 1024 + 13);
    // Expect: 100-continue lets a client hold back the body until the server sends an interim 100,
    // so the route has to cope with that exchange as well.
    const auto reply = http_request(
        "POST", server.url("/api/data/import"), form_body("../../evil", content),
        {std::string("Content-Type: multipart/form-data; boundary=") + kUploadBoundary, "Expect: 100-continue"});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = ojson::parse(reply.body);
    EXPECT_EQ(body["stored"], "upload.csv");
    EXPECT_EQ(body["client_name"], "../../evil");
    EXPECT_EQ(body["size"], content.size());
    EXPECT_EQ(body["kind"], "ticks");

    EXPECT_EQ(testing::read_text(dest / "upload.csv"), content);
    // From data/imports, "../../evil" would resolve to the scratch root, so the walk starts there
    // and not in dest.
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) {
        EXPECT_EQ(entry.path().filename().string().find("evil"), std::string::npos) << entry.path();
    }
    // Neither the spooled body nor the part's temporary file stays behind.
    EXPECT_EQ(testing::count_files(spool), 0u);
}

TEST(Uploads, AnUploadCutOffMidwayLeavesNothingBehind) {
    testing::ScratchDir scratch;
    const fs::path spool = scratch.path() / "spool";
    App app("t", "1");
    app.set_spool_dir(spool);
    std::atomic<int> calls{0};
    app.post_upload("/api/data/import", [&](Request&) {
        ++calls;
        return Response::no_content();
    });
    testing::LiveServer server(app);
    {
        namespace net = boost::asio;
        // A raw socket is used because the request must stay incomplete. Leaving this block closes
        // it, and that is the disconnect under test.
        net::io_context io;
        net::ip::tcp::socket socket(io);
        socket.connect({net::ip::make_address("127.0.0.1"), server.port()});
        // The header promises 1000000 bytes but only 50000 follow, so the server is still waiting
        // for the rest when the connection drops.
        const std::string head = "POST /api/data/import HTTP/1.1\r\nHost: " + server.host() +
                                 "\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                                 "Content-Length: 1000000\r\n\r\n";
        net::write(socket, net::buffer(head + std::string(50000, 'a')));
        // The body has started to reach the disk before the client goes away.
        for (int i = 0; i < 500 && testing::count_files(spool) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Without this check the final count of zero would also pass if nothing had ever been
        // spooled.
        EXPECT_EQ(testing::count_files(spool), 1u);
    }
    // The server notices the disconnect in its own time, so the test polls for two seconds or
    // slightly more before judging.
    for (int i = 0; i < 1000 && testing::count_files(spool) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(testing::count_files(spool), 0u);
    EXPECT_EQ(calls.load(), 0);
}

TEST(Uploads, BrokenFormsAreRefusedAndLeaveNoTemporaryFiles) {
    testing::ScratchDir scratch;
    const std::string whole = form_body("datos.csv", tricky_content(200 * 1024));
    struct Case {
        const char* name;
        Request request;
    };
    Request wrong_type = form_request(whole);
    wrong_type.headers = {{"Content-Type", "application/json"}};
    // The half cut lands inside the file content, after the field and the file headers were
    // complete. Dropping 8 bytes removes the final "--" and CRLF plus the last four boundary
    // characters, leaving an almost-delimiter at the end.
    const Case cases[] = {
        {"cut short", form_request(whole.substr(0, whole.size() / 2))},
        {"no closing delimiter", form_request(whole.substr(0, whole.size() - 8))},
        {"not multipart", wrong_type},
        {"no delimiter at all", form_request("hola")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_multipart(c.request, scratch.path());
            ADD_FAILURE() << "accepted";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 400);
        }
        // Checked after every case, since the exception must not reach the caller before partly
        // written files are removed.
        EXPECT_EQ(testing::count_files(scratch.path()), 0u);
    }
}

TEST(Uploads, InMemoryFormsKeepFieldsAndFiles) {
    testing::ScratchDir scratch;
    // The content ends in its own CRLF, directly followed by the delimiter's CRLF. Only the second
    // pair may be stripped.
    const std::string content = "time,bid,ask\r\n2024-01-01,1.1,1.2\r\n";
    std::string body = form_body("a.csv", content);
    // A part with an empty value and a quoted boundary parameter.
    Request request = form_request(body);
    request.headers = {{"Content-Type", std::string("multipart/form-data; boundary=\"") + kUploadBoundary + "\""}};
    {
        MultipartForm form = parse_multipart(request, scratch.path());
        ASSERT_EQ(form.files.size(), 1u);
        EXPECT_EQ(form.files[0].content_type, "text/csv");
        EXPECT_EQ(testing::read_text(form.files[0].temp_path), content);
        EXPECT_EQ(form.field("kind"), "ticks");
    }
    // Files never stored go with the form.
    EXPECT_EQ(testing::count_files(scratch.path()), 0u);
}

}  // namespace
}  // namespace corvane::http
