// The update check, the verified installer download and their routes, against a loopback
// stand-in of the maker's web service.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/desktop/update_check.hpp"
#include "corvane_backtester/desktop/updater.hpp"
#include "corvane_backtester/ui/desktop/update_manager.hpp"
#include "corvane_backtester/ui/http/port.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "http_client.hpp"
#include "loopback_server.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using corvane::testing::http_get;
using corvane::testing::http_request;
using corvane::testing::LoopbackRequest;
using corvane::testing::LoopbackResponse;
using corvane::testing::LoopbackServer;
using corvane::testing::TempDir;
using corvane::update_check::check_for_update;
using corvane::update_check::compare_versions;
using corvane::update_check::is_acceptable_version;
using nlohmann::json;

namespace {

// The routes' texts are compared letter by letter, so a change of wording in the application has
// to be repeated here.
constexpr const char* kNoUpdate = "No hay una actualización disponible.";
constexpr const char* kIntegrity =
    "El archivo descargado no coincide con el esperado (verificación de integridad fallida) -- descartado, no se va a "
    "ejecutar.";

// Uses the system's sha256sum, so the application's own digest code is not checked against itself.
// The command prints the digest first, hence the 64 characters read; the zeroed 65th ends the
// string. If the command fails the result is empty, which the caller catches by its length.
std::string sha256_of(const std::string& bytes, const fs::path& scratch) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // command reads it.
    std::ofstream(scratch, std::ios::binary) << bytes;
    const std::string command = "sha256sum '" + scratch.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char hex[65] = {};
    const bool read = pipe != nullptr && std::fread(hex, 1, 64, pipe) == 64;
    if (pipe != nullptr) ::pclose(pipe);
    fs::remove(scratch);
    return read ? std::string(hex) : std::string();
}

// A file of that size whose bytes differ chunk to chunk, so a misplaced chunk changes the digest.
std::string installer_bytes(std::size_t size) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

// The maker's service: the latest-version answer and the installer, both changeable per test.
class Service {
public:
    Service() : server_([this](const LoopbackRequest& request) { return answer(request); }) {}

    std::string base_url() const { return server_.base_url(); }
    std::string installer_url() const { return base_url() + "/downloads/setup.exe"; }

    void publish(json latest) { set_latest({200, "application/json", latest.dump()}); }
    void set_latest(LoopbackResponse response) {
        std::lock_guard lock(mutex_);
        latest_ = std::move(response);
    }
    void set_installer(LoopbackResponse response) {
        std::lock_guard lock(mutex_);
        installer_ = std::move(response);
    }
    // Lets a test prove that a refusal came before the installer was asked for, which the status
    // of the route alone cannot show.
    int installer_requests() const {
        std::lock_guard lock(mutex_);
        return installer_requests_;
    }
    std::string last_query() const {
        std::lock_guard lock(mutex_);
        return last_query_;
    }

private:
    // Runs on the server's threads while a test may be changing the answers. The lock covers
    // choosing and copying the response, so a request gets either the old answer or the new one
    // whole.
    LoopbackResponse answer(const LoopbackRequest& request) {
        std::lock_guard lock(mutex_);
        if (request.method == "GET" && request.path == "/api/updates/latest") {
            last_query_ = request.query;
            return latest_;
        }
        if (request.method == "GET" && request.path == "/downloads/setup.exe") {
            ++installer_requests_;
            return installer_;
        }
        return {404, "text/plain", "not found"};
    }

    mutable std::mutex mutex_;
    // Until a test publishes something both addresses answer 404, so a forgotten setup reads as no
    // update.
    LoopbackResponse latest_{404, "text/plain", "nothing"};
    LoopbackResponse installer_{404, "text/plain", "nothing"};
    int installer_requests_ = 0;
    std::string last_query_;
    LoopbackServer server_;  // last: its threads call answer() until it is gone
};

// Without a digest the key is left out altogether, not set to null. The URL is a parameter so that
// a test can point the download at an address where nobody answers.
json latest(const std::string& version, const std::string& url, std::optional<std::string> sha256) {
    json body = {{"ok", true}, {"version", version}, {"download_url", url}};
    if (sha256) body["sha256"] = *sha256;
    return body;
}

// The served application with its update cache and the service's address taken from the
// environment, as in a real start.
class Updates : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = dir_.path() / "updates";
        setenv("CORVANE_WEB_API_BASE_URL", service_.base_url().c_str(), 1);
        // Both variables must be set before create_app. The roots below leave the update cache out
        // on purpose, so that the application has to take it from here and not from the user's
        // real folder.
        setenv("CORVANE_UPDATE_CACHE_ROOT", cache_.c_str(), 1);
        corvane::ui::ExplicitRoots roots;
        roots.data_root = dir_.path() / "data";
        roots.sessions_root = dir_.path() / "sessions";
        app_ = corvane::ui::create_app(roots);
        server_ = std::make_unique<corvane::http::Server>(app_->http(), "127.0.0.1", corvane::http::find_free_port());
        server_->start_background("test-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override {
        // A download runs on after its route has answered, so it has to end before the server
        // stops and service_ goes away. The variables are removed last, once the server no longer
        // handles requests that could look them up.
        app_->state().update_manager->wait_idle();
        server_->stop();
        unsetenv("CORVANE_WEB_API_BASE_URL");
        unsetenv("CORVANE_UPDATE_CACHE_ROOT");
    }

    json check() {
        const auto r = http_get(base_ + "/api/updates/check");
        EXPECT_EQ(r.status, 200);
        return json::parse(r.body);
    }
    corvane::testing::HttpResult post_download() { return http_request("POST", base_ + "/api/updates/download"); }
    std::string start_download() {
        const auto r = post_download();
        EXPECT_EQ(r.status, 200) << r.body;
        // A missing id gives an empty string instead of an exception, and the later lookup of the
        // record then fails the test.
        return json::parse(r.body).value("download_id", "");
    }
    json finished(const std::string& id) {
        // Waits for the job to end so that the record read next is the final one; without it the
        // status could still be that of a running download.
        app_->state().update_manager->wait_idle();
        const auto r = http_get(base_ + "/api/updates/download/" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
    // Every entry of the cache folder whose name mentions the version (installer or leftover).
    std::vector<std::string> files_of(const std::string& version) const {
        std::vector<std::string> names;
        // A refused download may leave the cache folder uncreated, and iterating over a missing
        // folder would throw.
        if (!fs::exists(cache_)) return names;
        for (const auto& entry : fs::directory_iterator(cache_)) {
            const std::string name = entry.path().filename().string();
            // Looking for the version anywhere in the name also finds temporary files that carry
            // it, not just the finished installer.
            if (name.find(version) != std::string::npos) names.push_back(name);
        }
        return names;
    }

    // service_ and dir_ come before app_ and server_, so they are destroyed after them. In the
    // same way server_ goes before app_, whose http() it was built on.
    Service service_;
    TempDir dir_;
    fs::path cache_;
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string base_;
};

TEST(VersionText, ComparesPartsAsWholeNumbersAndAcceptsOnlyFileNameSafeText) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // A part that is not a plain number counts as 0, so "2.8-beta" compares as 2.0 and equals
    // "2.0". With equal leading parts the longer version wins, which puts "2.8.0" above "2.8". The
    // last pair has more than twenty digits in a part, beyond what a 64-bit integer can hold.
    const Case comparisons[] = {
        {"2.10", "2.9", 1},   {"2.8.0", "2.8", 1}, {"2.8", "2.8", 0},
        {"2.7.9", "2.8", -1}, {" 3 ", "2.99", 1},  {"2.8-beta", "2.0", 0},
        {"2.08", "2.8", 0},   {"x.y", "0.0", 0},   {"2.100000000000000000000001", "2.99999999999999999999999", 1},
    };
    for (const auto& c : comparisons) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, which catches a comparison that looks at one
        // side only.
        EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
    for (const char* ok : {"2.9", "2.9.1-rc1", "A-b.0"}) EXPECT_TRUE(is_acceptable_version(ok)) << ok;
    // The version becomes part of the installer's file name, so separators, spaces and letters
    // outside ASCII are refused. The closing line break is a case of its own: a check that stops
    // at the end of the line would let it through.
    for (const char* bad : {"", "2.9/../x", "..\\2.9", "2 9", "2.9\xc3\xa9", "2.9\n"}) {
        EXPECT_FALSE(is_acceptable_version(bad)) << bad;
    }
}

TEST_F(Updates, NewerOnlyWhenTheServiceVersionComparesNewer) {
    struct Case {
        const char* version;
        bool has_update;
    };
    for (const Case c : {Case{"2.8", false}, Case{"2.9", true}, Case{"2.8.1", true}, Case{"2.7.9", false}}) {
        service_.publish(latest(c.version, service_.installer_url(), "ab12"));
        const auto result = check_for_update("2.8");
        EXPECT_EQ(result.has_update, c.has_update) << c.version;
        // The offered version, its URL and its digest are filled in even when it is not newer;
        // has_update alone carries the decision.
        EXPECT_EQ(result.latest_version, c.version);
        EXPECT_EQ(result.download_url, service_.installer_url());
        EXPECT_EQ(result.sha256, "ab12");
    }
    EXPECT_EQ(service_.last_query(), "platform=windows");

    // The route tells the page the version and URL, never the digest.
    service_.publish(latest("2.9", service_.installer_url(), "ab12"));
    // The whole object is compared, so a digest added to the route's answer would fail here.
    EXPECT_EQ(check(), (json{{"has_update", true},
                             {"latest_version", "2.9"},
                             {"download_url", service_.installer_url()},
                             {"current_version", "2.8"}}));
}

TEST_F(Updates, EveryUnusableAnswerReadsAsNoUpdateAndDownloadsNothing) {
    const std::string url = service_.installer_url();
    // The answers that carry a version offer 9.0 or text starting with it, far above 2.8, so the
    // refusal must come from the defect named in the first column and not from the comparison.
    // "ok" has to be the boolean true; the text "true" does not count.
    const std::vector<std::pair<std::string, LoopbackResponse>> answers = {
        {"html page", {200, "text/html", "<html><body>Mantenimiento</body></html>"}},
        {"ok false", {200, "application/json", json{{"ok", false}, {"version", "9.0"}, {"download_url", url}}.dump()}},
        {"ok as text",
         {200, "application/json", json{{"ok", "true"}, {"version", "9.0"}, {"download_url", url}}.dump()}},
        {"not an object", {200, "application/json", "[1, 2]"}},
        {"version not text",
         {200, "application/json", json{{"ok", true}, {"version", 9}, {"download_url", url}}.dump()}},
        {"no url", {200, "application/json", json{{"ok", true}, {"version", "9.0"}}.dump()}},
        {"slash", {200, "application/json", latest("9.0/../../evil", url, "ab12").dump()}},
        {"backslash", {200, "application/json", latest("9.0\\..\\evil", url, "ab12").dump()}},
        {"error status", {503, "application/json", "{}"}},
    };
    // The page gets a normal answer with nulls, and check() expects status 200, so trouble at the
    // service does not look like an error of the application.
    const json nothing = {
        {"has_update", false}, {"latest_version", nullptr}, {"download_url", nullptr}, {"current_version", "2.8"}};
    for (const auto& [name, answer] : answers) {
        service_.set_latest(answer);
        EXPECT_EQ(check(), nothing) << name;
        // The download route is tried with the same answer because it must not depend on the page
        // having asked first.
        const auto refused = post_download();
        EXPECT_EQ(refused.status, 400) << name;
        EXPECT_EQ(json::parse(refused.body), (json{{"detail", kNoUpdate}})) << name;
    }

    // The service unreachable: a port where nothing listens any more.
    std::string gone;
    {
        // The server exists just long enough to be given a port. Once the block ends nothing
        // listens there, so the connection fails.
        LoopbackServer closed([](const LoopbackRequest&) { return LoopbackResponse{}; });
        gone = closed.base_url();
    }
    // Takes effect on the running application, because the service address is read at each check
    // and not kept from the start.
    setenv("CORVANE_WEB_API_BASE_URL", gone.c_str(), 1);
    EXPECT_EQ(check(), nothing);
    EXPECT_EQ(post_download().status, 400);

    EXPECT_EQ(service_.installer_requests(), 0);
    EXPECT_TRUE(files_of("evil").empty());
}

TEST_F(Updates, DownloadIsRefusedWithoutANewerVersionOrAPublishedDigest) {
    const std::string url = service_.installer_url();
    // The first case has a digest but no newer version; the others have a newer version but no
    // usable digest. Without one the installer could not be verified, so the update counts as
    // unavailable, with the same text.
    const std::vector<std::pair<std::string, json>> answers = {
        {"same version", latest("2.8", url, "ab12")},
        {"no digest", latest("2.9", url, std::nullopt)},
        {"blank digest", latest("2.9", url, "  ")},
        {"digest not text",
         [&] {
             // The helper takes a digest as text, so the number has to be put in afterwards.
             auto j = latest("2.9", url, std::nullopt);
             j["sha256"] = 12;
             return j;
         }()},
    };
    for (const auto& [name, answer] : answers) {
        service_.publish(answer);
        const auto r = post_download();
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(json::parse(r.body), (json{{"detail", kNoUpdate}})) << name;
    }
    // The four refusals came before any request for the installer, so nothing was fetched just to
    // be thrown away.
    EXPECT_EQ(service_.installer_requests(), 0);
}

TEST_F(Updates, VerifiedDownloadEndsDoneWithTheInstallerInTheCacheFolder) {
    // More than two chunks, so chunk boundaries and the remainder are all written.
    const std::string bytes = installer_bytes(2 * corvane::updater::CHUNK_SIZE + 12345);
    std::string digest = sha256_of(bytes, dir_.path() / "scratch");
    // Stops here if sha256sum could not be run; otherwise an empty digest would be published and
    // the download refused for the wrong reason.
    ASSERT_EQ(digest.size(), 64u);
    // The service publishes the digest in capitals although sha256sum prints small letters. The
    // cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    service_.set_installer({200, "application/octet-stream", bytes});
    service_.publish(latest("2.9", service_.installer_url(), "  " + digest + "\n"));  // compared trimmed, any case

    const std::string id = start_download();
    EXPECT_TRUE(corvane::common::is_hex_id(id, 12)) << id;
    const json record = finished(id);
    EXPECT_EQ(record["download_id"], id);
    EXPECT_EQ(record["version"], "2.9");
    EXPECT_EQ(record["status"], "done");
    // Both counters must equal the full size, two chunks and 12345 bytes, so a remainder left out
    // of the count would show.
    EXPECT_EQ(record["bytes_downloaded"], bytes.size());
    EXPECT_EQ(record["bytes_total"], bytes.size());
    EXPECT_TRUE(record["error"].is_null());
    const std::string path = record["installer_path"].get<std::string>();
    EXPECT_TRUE(path.ends_with("-Setup-2.9.exe")) << path;
    EXPECT_EQ(fs::path(path).parent_path(), cache_);
    std::ifstream in(path, std::ios::binary);
    // Compares the stored file byte by byte, independent of the digest check made by the
    // application.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    // The bridge accepts exactly what the job reports.
    EXPECT_EQ(app_->state().update_manager->resolve_installer_path(path), fs::path(path));

    // Two downloads of the version at once: each writes its own temporary file, both verify, and
    // one installer is left without any partial file.
    const std::string first = start_download();
    // Started without waiting for the first one, so the two jobs can overlap.
    const std::string second = start_download();
    EXPECT_NE(first, second);
    EXPECT_EQ(finished(first)["status"], "done");
    EXPECT_EQ(finished(second)["status"], "done");
    // The list must match exactly: a temporary file with the version in its name would be a second
    // entry.
    EXPECT_EQ(files_of("2.9"), std::vector<std::string>{"CorvaneBacktester-Setup-2.9.exe"});
    // One download before and two now: the installer already in the cache is not reused, and
    // neither of the two jobs borrows the other's result.
    EXPECT_EQ(service_.installer_requests(), 3);
}

TEST_F(Updates, FailedDownloadsEndInErrorAndLeaveNoFileOfTheVersion) {
    // One byte over a chunk makes the download take two, so part of the file is already written
    // when the digest turns out wrong.
    const std::string bytes = installer_bytes(corvane::updater::CHUNK_SIZE + 1);
    // Has the length of a real digest, so the download is allowed to start and the mismatch
    // appears at the end.
    const std::string wrong = std::string(64, 'a');
    std::string gone;
    {
        LoopbackServer closed([](const LoopbackRequest&) { return LoopbackResponse{}; });
        gone = closed.base_url() + "/downloads/setup.exe";
    }
    struct Case {
        std::string name;
        std::string url;
        LoopbackResponse installer;
        std::string error;  // exact, or the beginning when it ends with ": "
    };
    // The first case answers 200 and fails on the digest. The status cases must report the number
    // and not the body, which may be a page or empty. The last needs no installer answer, since
    // its address leads nowhere.
    const Case cases[] = {
        {"digest mismatch", service_.installer_url(), {200, "application/octet-stream", bytes}, kIntegrity},
        {"status 404",
         service_.installer_url(),
         {404, "text/html", "<html>no</html>"},
         "El servidor de actualizaciones respondió 404."},
        {"status 500 without body",
         service_.installer_url(),
         {500, "text/plain", ""},
         "El servidor de actualizaciones respondió 500."},
        {"unreachable", gone, {}, "No se pudo descargar la actualización: "},
    };
    for (const auto& c : cases) {
        service_.set_installer(c.installer);
        service_.publish(latest("3.0", c.url, wrong));
        // start_download() expects 200 in these cases too: a failure after the start is told by
        // the record, not by the route that began the job.
        const json record = finished(start_download());
        EXPECT_EQ(record["status"], "error") << c.name;
        const std::string error = record["error"].is_string() ? record["error"].get<std::string>() : "";
        // The reason for a failed connection depends on the system, so just the beginning is
        // fixed, along with the demand that some reason follows it.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << c.name << ": " << error;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_TRUE(record["installer_path"].is_null()) << c.name;
        // Looks for the installer and for partial files alike. The version is the same in each
        // case, so a leftover from one would also fail those after it.
        EXPECT_TRUE(files_of("3.0").empty()) << c.name;
    }
}

TEST_F(Updates, UnknownDownloadIdsAnswer404) {
    // One id has the right form but was not issued; the others have capitals, 13 characters or 3.
    // They get the same answer, so a malformed id is not told apart from an unknown one.
    for (const std::string id : {"0123456789ab", "0123456789AB", "0123456789abc", "abc"}) {
        const auto r = http_get(base_ + "/api/updates/download/" + id);
        EXPECT_EQ(r.status, 404) << id;
        EXPECT_EQ(json::parse(r.body), (json{{"detail", "descarga de actualización desconocida: " + id}})) << id;
    }
}

// "..", folders and files outside are covered with the application's composition; a link
// inside the cache folder that leads out of it must be refused as well.
TEST(InstallerPath, LinkLeadingOutOfTheCacheFolderIsRefused) {
    TempDir dir;
    const fs::path cache = dir.path() / "updates";
    fs::create_directories(cache);
    // The target really exists, so the refusal cannot be explained by a missing file.
    std::ofstream(dir.path() / "outside.exe") << "x";
    // The link has the name and place of a genuine installer, so a check of the given path alone
    // would accept it. The refusal depends on following the link and finding its target outside
    // the cache folder.
    fs::create_symlink(dir.path() / "outside.exe", cache / "CorvaneBacktester-Setup-2.9.exe");
    corvane::ui::UpdateManager manager("2.8", cache);
    EXPECT_FALSE(manager.resolve_installer_path((cache / "CorvaneBacktester-Setup-2.9.exe").string()).has_value());
}

}  // namespace
