/*
 * Exercises the bundle download code against a small HTTP server that runs inside the test process
 * on loopback. A test makes real Parquet bytes with DuckDB, sets the replies of the host, calls
 * fetch_manifest or download_bundle, and then checks three places: the store, the paths the host
 * was asked for, and the files left under the data root. Failures are reduced to a kind and a
 * message, so tables of cases can compare both. The host answers from its own threads, so what
 * tests and connections share there goes through one mutex, and replies must be set before the
 * call that asks for them.
 */
#include "corvane_backtester/data/bundles.hpp"

#include <arpa/inet.h>
#include <duckdb.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/time.hpp"
#include "instants.hpp"
#include "process.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- A stand-in bundle host ------------------------------------------------------------------

struct Reply {
    // Tests fill this struct by position, as in {302, "", {"Location: ..."}}, and by designators,
    // which must follow declaration order. Moving a field would therefore break the cases or
    // change their meaning.
    int status = 200;
    std::string body;
    std::vector<std::string> headers;      // extra header lines
    bool send_length = true;               // Content-Length, else the body ends at close
    std::optional<std::size_t> cut_after;  // send only this many body bytes, then close
    // Wait between the two halves of the body; zero sends them back to back.
    std::chrono::milliseconds pause_midway{0};
};

// Plain HTTP/1.1 over loopback, one thread per connection, every answer closes the connection.
class BundleHost {
public:
    using Handler = std::function<Reply(const std::string& path)>;

    BundleHost() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so test processes running side by side don't
        // compete for a fixed number. The choice is read back with getsockname below and becomes
        // part of root_url().
        addr.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, from the constructor's body: by then the members declared after
        // accept_thread_, such as mutex_ and client_threads_, exist, and the listener is ready.
        // Starting it in an initializer would let accept_loop touch members not yet constructed.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~BundleHost() {
        // The order matters here. Once the accept thread has been joined, no new client thread can
        // be added and the listener is no longer in use, so it can be closed.
        stop_ = true;
        accept_thread_.join();
        ::close(listener_);
        std::vector<std::thread> threads;
        {
            // The threads are moved out under the lock but joined without it. A connection still
            // in handle() needs mutex_ to look up its reply, so joining while holding the mutex
            // would deadlock.
            std::lock_guard lock(mutex_);
            threads.swap(client_threads_);
        }
        for (auto& t : threads) t.join();
    }

    std::string root_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string base_url() const { return root_url() + "/datasets"; }

    // Fixed answers by path; a handler, when set, answers every other path.
    void serve(const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        // A second call for the same path replaces the earlier reply, which the case tables rely
        // on when they serve one path again and again.
        pages_[path] = std::move(reply);
    }
    void set_handler(Handler handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    std::vector<std::string> requests() const {
        // Hands out a copy made under the lock, so a caller can inspect it while connections are
        // still adding paths.
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd pfd{listener_, POLLIN, 0};
            // Waits at most 50 ms per round, so the loop sees stop_ soon after the destructor sets
            // it. A plain blocking accept would leave the destructor stuck in join() when no
            // further client connects.
            if (::poll(&pfd, 1, 50) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            std::lock_guard lock(mutex_);
            client_threads_.emplace_back([this, client] { handle(client); });
        }
    }

    void handle(int client) {
        std::string request;
        char buf[4096];
        // Reads until the blank line that ends the request headers, since one recv may return only
        // part of them. A client that closes, fails or stays silent for 5 seconds ends the loop,
        // and whatever arrived is used.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd pfd{client, POLLIN, 0};
            if (::poll(&pfd, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // The path is the text between the first two spaces. For "GET /datasets/manifest.json
        // HTTP/1.1" the spaces are at 3 and 27, so 23 characters are taken from position 4. A
        // request without a space gives an empty path.
        const auto first_space = request.find(' ');
        const auto second_space = request.find(' ', first_space + 1);
        const std::string path = first_space == std::string::npos
                                     ? std::string()
                                     : request.substr(first_space + 1, second_space - first_space - 1);
        // The answer for a path that has neither a fixed page nor a handler. Tests that serve no
        // manifest depend on this 404.
        Reply reply{404, "not here"};
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(path);
            if (auto it = pages_.find(path); it != pages_.end()) {
                // Copied while the lock is held, because serve() may replace the page during the
                // slow sending below.
                reply = it->second;
            } else {
                handler = handler_;
            }
        }
        // Called after the lock is released. A handler may block until another request arrives,
        // and that request needs mutex_ both to be accepted and to be looked up.
        if (handler) reply = handler(path);

        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nConnection: close\r\n";
        // States the size of the whole body even when cut_after sends less. That mismatch is how a
        // test imitates a transfer that breaks off.
        if (reply.send_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        for (const auto& h : reply.headers) head += h + "\r\n";
        head += "\r\n";
        const std::size_t body_bytes = std::min(reply.body.size(), reply.cut_after.value_or(reply.body.size()));
        // Splits what is really sent: 5 bytes go out as 2 and then 3. The second half starts after
        // the optional pause, so a test can keep a download running for a known time.
        const std::size_t half = body_bytes / 2;
        send_all(client, head);
        send_all(client, std::string_view(reply.body).substr(0, half));
        if (reply.pause_midway.count() > 0) std::this_thread::sleep_for(reply.pause_midway);
        send_all(client, std::string_view(reply.body).substr(half, body_bytes - half));
        ::shutdown(client, SHUT_WR);
        ::close(client);
    }

    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // send may accept fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the client into an error return; without it SIGPIPE could end
            // the whole test process.
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;  // the client gave up
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    // Guards pages_, handler_, requests_ and client_threads_. The listener and port are set before
    // the accept thread starts, and stop_ is atomic, so those do without it. It is mutable so that
    // the const requests() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, Reply> pages_;
    Handler handler_;
    std::vector<std::string> requests_;
    std::vector<std::thread> client_threads_;
};

// ---- Fixtures ---------------------------------------------------------------------------------

void run_sql(const std::string& sql) {
    // A null path opens an in-memory database, so the files written by COPY are the only thing
    // left behind. The function must return void because ASSERT_ macros leave it with a bare
    // return.
    duckdb_database db;
    duckdb_connection con;
    ASSERT_EQ(duckdb_open(nullptr, &db), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db, &con), DuckDBSuccess);
    duckdb_result r;
    const bool failed = duckdb_query(con, sql.c_str(), &r) == DuckDBError;
    // Copied before the result is destroyed, since DuckDB's message belongs to the result. The
    // final assertion comes after the cleanup, so a failed statement still releases the connection
    // and the database.
    const std::string error = failed ? duckdb_result_error(&r) : "";
    duckdb_destroy_result(&r);
    duckdb_disconnect(&con);
    duckdb_close(&db);
    ASSERT_FALSE(failed) << sql << "\n" << error;
}

// A bundle as the host makes them: `rows` M1 bars from 2023-12-31 23:00 UTC on (so two years),
// the schema's columns in another order, an extra column, and prices that encode the row.
std::string make_bundle(const fs::path& dir, std::int64_t rows, bool compressed = true) {
    // Row i lies i minutes after 23:00, so rows 0 to 59 fall in 2023 and row 60 is 2024-01-01
    // 00:00 with open_bid 1.00006. The noise column is random, so two bundles with the same row
    // count can differ in bytes; take a digest from the very bytes being served.
    const fs::path file = dir / ("fixture-" + std::to_string(rows) + (compressed ? "z" : "u") + ".parquet");
    run_sql(
        "SET TimeZone='UTC'; COPY (SELECT 'host' AS source, "
        "TIMESTAMPTZ '2023-12-31 23:00:00+00' + to_minutes(i) AS timestamp_utc, "
        "CAST(i AS DOUBLE) AS volume, "
        "1.0 + i * 1e-6 AS open_bid, 1.1 + i * 1e-6 AS high_bid, 0.9 + i * 1e-6 AS low_bid, "
        "1.05 + i * 1e-6 AS close_bid, 1.0002 + i * 1e-6 AS open_ask, 1.1002 + i * 1e-6 AS high_ask, "
        "0.9002 + i * 1e-6 AS low_ask, 1.0502 + i * 1e-6 AS close_ask, "
        "random() AS noise "
        "FROM range(" +
        std::to_string(rows) + ") t(i)) TO '" + file.string() + "' (FORMAT PARQUET" +
        (compressed ? "" : ", COMPRESSION 'uncompressed'") + ")");
    return common::read_file(file);
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Gives 64 lower-case hex characters, two per byte with the high half first: 0xab becomes
    // "ab".
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string manifest_with_digest(const std::string& symbol, const std::string& digest) {
    // The row count is a fixed 1 whatever the bundle holds. The download test pairs it with a
    // bundle of 120,000 rows and expects success, so only the digest carries meaning here.
    return R"({"symbols": {")" + symbol + R"(": {"rows": 1, "sha256": ")" + digest + R"("}}})";
}

using corvane::testing::at;

// Every file under a folder with its bytes: the whole visible state of a data root.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Keys are paths relative to the root and values are file contents, so comparing two maps
    // reveals an added, removed or altered file. Folders leave no entry, and a missing root gives
    // an empty map.
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = common::read_file(e.path());
    }
    return out;
}

std::vector<std::string> temp_files(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 tests for a prefix. Only the top level of the root is searched,
        // and the order of the names is whatever the directory yields.
        if (name.rfind(".bundle_download_", 0) == 0) out.push_back(name);
    }
    return out;
}

enum class Kind { network, not_found, server, corrupt, bad_input };

// The kind and message of what fn throws.
std::pair<std::optional<Kind>, std::string> failure_of(const std::function<void()>& fn) {
    // Handlers are tried from top to bottom and the first match wins, so a type derived from
    // another in the list has to stand above it, with std::exception last. An unlisted exception
    // or none at all gives an empty kind, which equals no expected Kind, and the text then shows
    // what happened.
    try {
        fn();
    } catch (const data::BundleCorruptError& e) {
        return {Kind::corrupt, e.what()};
    } catch (const data::BundleNotFoundError& e) {
        return {Kind::not_found, e.what()};
    } catch (const data::BundleNetworkError& e) {
        return {Kind::network, e.what()};
    } catch (const data::BundleServerError& e) {
        return {Kind::server, e.what()};
    } catch (const common::BadInputError& e) {
        return {Kind::bad_input, e.what()};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    }
    return {std::nullopt, "nothing thrown"};
}

// A port on which nothing listens.
int closed_port() {
    // Binds to port 0 so the kernel names a free port, then closes the socket without ever
    // listening. Connections to that number are then refused at once instead of running into a
    // timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        // Null removes the variable, while "" leaves it set but empty; the base URL cases need
        // both states.
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class BundleTest : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "data"; }
    // Maps a symbol to the path the downloader asks for: EURUSD becomes
    // /datasets/EURUSD-m1.parquet.
    void serve_bundle(const std::string& symbol, Reply reply) {
        host_.serve("/datasets/" + symbol + "-m1.parquet", std::move(reply));
    }
    void serve_manifest(const std::string& body) { host_.serve("/datasets/manifest.json", {200, body}); }
    data::BundleDownloadOptions options() const {
        data::BundleDownloadOptions o;
        o.base_url = host_.base_url();
        return o;
    }

    // Members are destroyed in reverse order, so host_ goes first and joins its threads before
    // dir_ is destroyed. Handlers may look into the test's folder, so keep this order.
    corvane::testing::TempDir dir_;
    BundleHost host_;
};

// ---- Base URL ---------------------------------------------------------------------------------

TEST(BundleBaseUrl, ExplicitThenEnvironmentThenDefaultWithoutTrailingSlash) {
    struct Case {
        std::optional<std::string> explicit_value;
        const char* env;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "http://mirror.example/datasets/", "http://mirror.example/datasets"},
        {std::nullopt, "", std::string(data::kDefaultBundlesBaseUrl)},
        {std::nullopt, nullptr, std::string(data::kDefaultBundlesBaseUrl)},
        {"http://local:9/b//", "http://mirror.example/datasets", "http://local:9/b"},
        {"", "http://mirror.example/x", "http://mirror.example/x"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(std::string(data::kBundlesBaseUrlEnv).c_str(), c.env);
        EXPECT_EQ(data::resolve_dataset_bundles_base_url(c.explicit_value), c.expected) << (c.env ? c.env : "(unset)");
    }
    EXPECT_EQ(std::string(data::kDefaultBundlesBaseUrl).substr(std::string(data::kDefaultBundlesBaseUrl).size() - 9),
              "/datasets");
}

// ---- Manifest ---------------------------------------------------------------------------------

TEST_F(BundleTest, ManifestEntriesComeSortedWithTheirDefaults) {
    // The symbols are deliberately out of order, so XAUUSD, written first, must come back as
    // entries[2]. The input also holds a row count written as 99.0, an unknown key and a digest in
    // mixed case, which is expected in lower case.
    serve_manifest(R"({"symbols": {
        "XAUUSD": {"description": "Oro", "size_bytes": 1234, "rows": 99.0,
                   "min_timestamp": "2020-01-01T00:00:00Z", "max_timestamp": "2024-06-30 23:59",
                   "symbol_spec": {"digits": 2, "pip_size": 0.1},
                   "sha256": "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789"},
        "EURUSD": {},
        "AUDCAD": {"description": "Dólar australiano", "extra": [1, 2]}}})");
    const auto entries = data::fetch_manifest(host_.base_url());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].symbol, "AUDCAD");
    EXPECT_EQ(entries[0].description, "Dólar australiano");
    EXPECT_EQ(entries[1].symbol, "EURUSD");
    EXPECT_EQ(entries[1].description, "");
    EXPECT_EQ(entries[1].size_bytes, 0);
    EXPECT_EQ(entries[1].rows, 0);
    EXPECT_FALSE(entries[1].min_timestamp || entries[1].max_timestamp || entries[1].symbol_spec || entries[1].sha256);
    const auto& gold = entries[2];
    EXPECT_EQ(gold.size_bytes, 1234);
    EXPECT_EQ(gold.rows, 99);
    EXPECT_EQ(gold.min_timestamp, "2020-01-01T00:00:00Z");  // passed on as written
    EXPECT_EQ(gold.max_timestamp, "2024-06-30 23:59");
    ASSERT_TRUE(gold.symbol_spec);
    EXPECT_EQ(gold.symbol_spec->dump(), R"({"digits":2,"pip_size":0.1})");
    EXPECT_EQ(gold.sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(host_.requests(), (std::vector<std::string>{"/datasets/manifest.json"}));
}

TEST_F(BundleTest, ManifestFailuresAreBundleErrorsWithTheirMessages) {
    const std::string corrupt = "El manifiesto de paquetes de datos llegó corrupto.";
    struct Case {
        Reply reply;
        Kind kind;
        std::string message;
    };
    // A reply with status 200 but the wrong shape is expected as Kind::server; Kind::corrupt is
    // kept for damaged bundles. The shape is checked down to the fields: a text as row count, a
    // text as symbol_spec or a digest of three characters spoils the whole manifest.
    const std::vector<Case> cases = {
        {{404, "{}"}, Kind::not_found, "El manifiesto de paquetes de datos no está disponible."},
        {{503, "busy"}, Kind::server, "El servidor de datos no está disponible por el momento."},
        {{500, ""}, Kind::server, "El servidor de datos no está disponible por el momento."},
        // Redirects of the manifest are not followed.
        {{302, "", {"Location: /datasets/elsewhere.json"}},
         Kind::server,
         "Respuesta inesperada del servidor de datos (302)."},
        {{204, ""}, Kind::server, "Respuesta inesperada del servidor de datos (204)."},
        {{200, "[]"}, Kind::server, corrupt},
        {{200, "<html>mantenimiento</html>"}, Kind::server, corrupt},
        {{200, R"({"symbols": [1]})"}, Kind::server, corrupt},
        {{200, R"({"symbols": {"EURUSD": "x"}})"}, Kind::server, corrupt},
        {{200, R"({"symbols": {"EURUSD": {"rows": "many"}}})"}, Kind::server, corrupt},
        {{200, R"({"symbols": {"EURUSD": {"symbol_spec": "EURUSD"}}})"}, Kind::server, corrupt},
        {{200, R"({"symbols": {"EURUSD": {"sha256": "abc"}}})"}, Kind::server, corrupt},
    };
    for (const auto& c : cases) {
        host_.serve("/datasets/manifest.json", c.reply);
        const auto [kind, message] = failure_of([&] { data::fetch_manifest(host_.base_url()); });
        EXPECT_EQ(kind, c.kind) << c.reply.status << " " << c.reply.body << ": " << message;
        EXPECT_EQ(message, c.message) << c.reply.status << " " << c.reply.body;
    }
    // An object without "symbols" is a valid manifest with no entries, unlike the bare list "[]"
    // above, which is refused.
    host_.serve("/datasets/manifest.json", {200, R"({"version": 3})"});
    EXPECT_TRUE(data::fetch_manifest(host_.base_url()).empty());
    const auto requested = host_.requests();
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/datasets/elsewhere.json"), 0);
}

TEST_F(BundleTest, UnreachableHostIsANetworkError) {
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/datasets";
    auto [kind, message] = failure_of([&] { data::fetch_manifest(base); });
    EXPECT_EQ(kind, Kind::network);
    // Only the start is compared, because the rest of the message describes the connection error
    // and may vary between systems.
    EXPECT_EQ(message.rfind("No se pudo conectar al servidor de datos: ", 0), 0u) << message;

    data::BundleDownloadOptions o;
    o.base_url = base;
    std::tie(kind, message) = failure_of([&] { data::download_bundle("EURUSD", root(), o); });
    EXPECT_EQ(kind, Kind::network);
    EXPECT_EQ(message.rfind("No se pudo descargar el paquete de EURUSD: ", 0), 0u) << message;
    EXPECT_TRUE(temp_files(root()).empty());
}

// ---- Download ---------------------------------------------------------------------------------

TEST_F(BundleTest, DownloadSplitsYearsChecksTheDigestAndReportsEveryMebibyte) {
    // Left uncompressed to make the body longer than 3 MiB. The progress callback is then due at
    // 1, 2 and 3 MiB and once more at the end, which is where the minimum of four calls below
    // comes from.
    const std::string bundle = make_bundle(dir_.path(), 120'000, /*compressed=*/false);
    ASSERT_GT(bundle.size(), 3u * 1'048'576u);
    serve_manifest(manifest_with_digest("EURUSD", sha256_hex(bundle)));
    serve_bundle("EURUSD", {200, bundle});

    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto o = options();
    o.progress = [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    const data::WriteStats stats = data::download_bundle("EURUSD", root(), o);

    EXPECT_EQ(stats.symbol, "EURUSD");
    EXPECT_EQ(stats.granularity, data::Granularity::m1);
    EXPECT_EQ(stats.rows_input, 120'000);
    ASSERT_EQ(stats.years.size(), 2u);
    EXPECT_EQ(stats.years[0].year, 2023);
    EXPECT_EQ(stats.years[0].rows_incoming, 60);  // 23:00 to 23:59 of 31 December
    EXPECT_EQ(stats.years[1].year, 2024);
    EXPECT_EQ(stats.rows_added(), 120'000);

    ASSERT_GE(calls.size(), 4u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, bundle.size());
        // The last call is left out of this check because it reports the full size, which need not
        // be a whole number of mebibytes.
        if (i + 1 < calls.size()) {
            EXPECT_EQ(calls[i].first, (i + 1) * 1'048'576u);
        }
    }
    EXPECT_EQ(calls.back().first, bundle.size());

    data::MarketDataStore store(root());
    // Both ends of the range are included, so one minute apart gives two bars: rows 60 and 61 of
    // the bundle. Their prices encode the row number, which proves that columns were matched by
    // name despite the bundle's different column order.
    const data::BarColumns bars = store.read_m1("EURUSD", at("2024-01-01T00:00:00"), at("2024-01-01T00:01:00"));
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_DOUBLE_EQ(bars.open_bid[0], 1.0 + 60 * 1e-6);
    EXPECT_DOUBLE_EQ(bars.close_ask[1], 1.0502 + 61 * 1e-6);
    EXPECT_DOUBLE_EQ(bars.volume[1], 61.0);
    EXPECT_TRUE(temp_files(root()).empty());
    // The manifest is asked for first, then the bundle, once each.
    EXPECT_EQ(host_.requests(), (std::vector<std::string>{"/datasets/manifest.json", "/datasets/EURUSD-m1.parquet"}));
}

TEST_F(BundleTest, WithoutContentLengthTheTotalIsZero) {
    const std::string bundle = make_bundle(dir_.path(), 500);
    // No manifest is served, so a request for it gets the host's 404. The download is still
    // expected to succeed, just without a digest to compare.
    serve_bundle("EURUSD", {.status = 200, .body = bundle, .send_length = false});
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto o = options();
    o.progress = [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    EXPECT_EQ(data::download_bundle("EURUSD", root(), o).rows_added(), 500);
    ASSERT_FALSE(calls.empty());
    for (const auto& c : calls) EXPECT_EQ(c.second, 0u);
    EXPECT_EQ(calls.back().first, bundle.size());
}

TEST_F(BundleTest, OverlapWithStoredBarsIsDeduplicatedAndRedirectsAreFollowed) {
    {
        data::MarketDataStore store(root());
        data::BarColumns stored;
        // These ten bars cover 23:00 to 23:09 and share their minutes with rows 0 to 9 of the
        // bundle. Of its 100 rows, 10 therefore count as duplicates and 90 as added. The bar of 30
        // December lies outside the bundle and is appended last, so the input isn't in time order.
        for (int i = 0; i < 10; ++i) {
            stored.push_back(at("2023-12-31T23:00:00") + i * common::kMicrosPerMinute, {2.0, 2.0, 2.0, 2.0},
                             {2.1, 2.1, 2.1, 2.1}, 5.0);
        }
        stored.push_back(at("2023-12-30T00:00:00"), {3.0, 3.0, 3.0, 3.0}, {3.1, 3.1, 3.1, 3.1}, 1.0);
        store.write_partition("EURUSD", stored);
    }
    const std::string bundle = make_bundle(dir_.path(), 100);
    // The redirect leads outside /datasets by an absolute URL. A bundle redirect is followed,
    // whereas the manifest test expects a 302 to be an error.
    serve_bundle("EURUSD", {302, "", {"Location: " + host_.root_url() + "/mirror/EURUSD-m1.parquet"}});
    host_.serve("/mirror/EURUSD-m1.parquet", {200, bundle});

    const data::WriteStats stats = data::download_bundle("EURUSD", root(), options());
    EXPECT_EQ(stats.rows_input, 100);
    EXPECT_EQ(stats.rows_added(), 90);
    EXPECT_EQ(stats.rows_deduplicated(), 10);

    data::MarketDataStore store(root());
    const auto bars = store.read_m1("EURUSD", at("2023-12-30T00:00:00"), at("2023-12-31T23:00:00"));
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_DOUBLE_EQ(bars.open_bid[0], 3.0);  // outside the bundle: kept
    EXPECT_DOUBLE_EQ(bars.open_bid[1], 1.0);  // the bundle's row replaced the stored one
}

TEST_F(BundleTest, DamagedOrRefusedDownloadsLeaveTheStoreAsItWas) {
    const std::string bundle = make_bundle(dir_.path(), 2000);
    const fs::path ticks_file = dir_.path() / "ticks.parquet";
    // A readable Parquet file with tick columns. It separates a file with the wrong schema,
    // expected as bad input, from bytes that aren't Parquet at all, expected as corrupt. It does
    // have timestamp_utc, so that name is missing from the expected list.
    run_sql(
        "COPY (SELECT TIMESTAMPTZ '2024-01-01 00:00:00+00' AS timestamp_utc, 1.0 AS bid, 1.1 AS ask, "
        "1.0 AS bid_volume, 1.0 AS ask_volume) TO '" +
        ticks_file.string() + "' (FORMAT PARQUET)");
    const std::string ticks = common::read_file(ticks_file);
    const std::string damaged = "El paquete de EURUSD llegó dañado: ";

    struct Case {
        std::string name;
        Reply reply;
        std::optional<std::string> manifest;
        std::optional<std::string> explicit_digest;
        Kind kind;
        std::string message;  // a prefix for network errors, the whole text otherwise
    };
    // The wrong digests are well formed, being hashes of other bytes, so the comparison itself has
    // to fail. A body cut without a length looks complete to HTTP, because closing the connection
    // is its normal end, and only reading the Parquet file exposes it. The 502 and 403 cases carry
    // a good bundle to show that the status decides before the body does.
    const std::vector<Case> cases = {
        {"digest of the manifest differs",
         {200, bundle},
         manifest_with_digest("EURUSD", sha256_hex(bundle + "x")),
         std::nullopt,
         Kind::corrupt,
         damaged + "su suma SHA-256 no coincide con la del manifiesto. No se guardó nada."},
        {"explicit digest differs",
         {200, bundle},
         std::nullopt,
         sha256_hex("otro"),
         Kind::corrupt,
         damaged + "su suma SHA-256 no coincide con la del manifiesto. No se guardó nada."},
        {"cut short with a length",
         {.status = 200, .body = bundle, .cut_after = bundle.size() / 2},
         std::nullopt,
         std::nullopt,
         Kind::network,
         "No se pudo descargar el paquete de EURUSD: la transferencia se cortó después de " +
             std::to_string(bundle.size() / 2) + " de " + std::to_string(bundle.size()) + " bytes."},
        {"cut short without a length",
         {.status = 200, .body = bundle.substr(0, bundle.size() / 2), .send_length = false},
         std::nullopt,
         std::nullopt,
         Kind::corrupt,
         damaged + "no es un archivo Parquet legible. No se guardó nada."},
        {"not parquet",
         {200, "<html>mantenimiento</html>"},
         std::nullopt,
         std::nullopt,
         Kind::corrupt,
         damaged + "no es un archivo Parquet legible. No se guardó nada."},
        {"empty body",
         {200, ""},
         std::nullopt,
         std::nullopt,
         Kind::corrupt,
         damaged + "no es un archivo Parquet legible. No se guardó nada."},
        {"parquet without the m1 columns",
         {200, ticks},
         std::nullopt,
         std::nullopt,
         Kind::bad_input,
         "Faltan columnas del esquema m1: ['open_bid', 'high_bid', 'low_bid', 'close_bid', 'open_ask', "
         "'high_ask', 'low_ask', 'close_ask', 'volume']"},
        {"no bundle",
         {404, "no"},
         std::nullopt,
         std::nullopt,
         Kind::not_found,
         "No hay un paquete pre-cargado disponible para EURUSD."},
        {"host down",
         {502, bundle},
         std::nullopt,
         std::nullopt,
         Kind::server,
         "El servidor de datos no está disponible por el momento."},
        {"forbidden",
         {403, bundle},
         std::nullopt,
         std::nullopt,
         Kind::server,
         "Respuesta inesperada del servidor de datos (403)."},
    };

    int n = 0;
    for (const auto& c : cases) {
        const fs::path case_root = dir_.path() / ("case" + std::to_string(n++));
        {
            data::MarketDataStore store(case_root);
            data::BarColumns stored;
            // This bar has the same minute as row 60 of the bundle but other prices, so a bundle
            // written by mistake would change the stored file.
            stored.push_back(at("2024-01-01T00:00:00"), {5.0, 5.0, 5.0, 5.0}, {5.1, 5.1, 5.1, 5.1}, 1.0);
            store.write_partition("EURUSD", stored);
        }
        const auto before = snapshot(case_root);
        ASSERT_EQ(before.size(), 1u);

        serve_bundle("EURUSD", c.reply);
        // Without a manifest of its own, a case gets an entry that has no sha256, so no digest can
        // cause its failure.
        serve_manifest(c.manifest.value_or(R"({"symbols": {"EURUSD": {}}})"));
        auto o = options();
        o.expected_sha256 = c.explicit_digest;
        const auto [kind, message] = failure_of([&] { data::download_bundle("EURUSD", case_root, o); });
        EXPECT_EQ(kind, c.kind) << c.name << ": " << message;
        if (c.kind == Kind::network) {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
        } else {
            EXPECT_EQ(message, c.message) << c.name;
        }
        EXPECT_EQ(snapshot(case_root), before) << c.name;  // no temporary file, no write
    }
}

TEST_F(BundleTest, AMatchingExplicitDigestInAnyCaseIsAccepted) {
    const std::string bundle = make_bundle(dir_.path(), 10);
    serve_bundle("EURUSD", {200, bundle});
    std::string digest = sha256_hex(bundle);
    // sha256_hex gives lower case, so this produces the other spelling of the same digest; the
    // digits stay as they are.
    for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto o = options();
    o.expected_sha256 = digest;
    EXPECT_EQ(data::download_bundle("EURUSD", root(), o).rows_added(), 10);
    // The caller's digest replaces the manifest's: only the bundle was asked for.
    EXPECT_EQ(host_.requests(), (std::vector<std::string>{"/datasets/EURUSD-m1.parquet"}));
}

TEST_F(BundleTest, TwoDownloadsOfOneSymbolNeverShareATemporaryFile) {
    const std::string bundle = make_bundle(dir_.path(), 30'000);
    serve_manifest(manifest_with_digest("EURUSD", sha256_hex(bundle)));

    // Both requests are held until both have arrived, so both temporary files exist at once;
    // then each body arrives in two halves with a pause, so the two copies overlap.
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<std::string> temps_while_both_run;
    host_.set_handler([&](const std::string& path) -> Reply {
        if (path != "/datasets/EURUSD-m1.parquet") return {404, ""};
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        // Waiting releases m, which lets the second request in to raise the count. The limit of 10
        // seconds turns a missing second request into failed expectations instead of a test that
        // hangs.
        cv.wait_for(lock, 10s, [&] { return arrived >= 2; });
        // Listed before either body is sent, so neither download can have finished and removed its
        // file. The first handler to get here fills the list and the other leaves it alone; m
        // guards it.
        if (temps_while_both_run.empty()) temps_while_both_run = temp_files(root());
        return {.status = 200, .body = bundle, .pause_midway = 200ms};
    });

    // Both threads pass this one store object instead of a root path, so the test also covers two
    // imports running on a shared store.
    data::MarketDataStore shared_store(root());
    std::vector<data::WriteStats> stats(2);
    std::vector<std::string> errors(2);
    std::vector<std::thread> jobs;
    for (int i = 0; i < 2; ++i) {
        jobs.emplace_back([&, i] {
            // An exception leaving a thread function would terminate the process, so its text is
            // kept for the main thread. Each job writes only its own slot of stats and errors, and
            // these are read after the joins, so no lock is needed.
            try {
                stats[i] = data::download_bundle("EURUSD", shared_store, options());
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& j : jobs) j.join();

    EXPECT_EQ(arrived, 2);
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    ASSERT_EQ(temps_while_both_run.size(), 2u);
    EXPECT_NE(temps_while_both_run[0], temps_while_both_run[1]);
    for (const auto& name : temps_while_both_run) {
        EXPECT_EQ(name.rfind(".bundle_download_EURUSD.", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 12), ".tmp.parquet") << name;
    }
    // Which job writes first is left open, so only the sums are fixed: two downloads bring 60,000
    // rows, of which 30,000 are new and 30,000 are duplicates.
    EXPECT_EQ(stats[0].rows_added() + stats[1].rows_added(), 30'000);
    EXPECT_EQ(stats[0].rows_deduplicated() + stats[1].rows_deduplicated(), 30'000);
    EXPECT_EQ(shared_store.read_m1("EURUSD", at("2023-01-01T00:00:00"), at("2025-01-01T00:00:00")).size(), 30'000u);
    EXPECT_TRUE(temp_files(root()).empty());
}

TEST_F(BundleTest, ASymbolThatIsNoPlainNameIsRefusedBeforeAnyRequest) {
    // A climbing path, a leading dot, a separator and an empty name. The symbol becomes part of
    // URLs and file names, so it is refused before a request is sent and before the data root is
    // created.
    for (const std::string symbol : {"../EURUSD", ".cache", "EUR/USD", ""}) {
        const auto [kind, message] = failure_of([&] { data::download_bundle(symbol, root(), options()); });
        EXPECT_EQ(kind, Kind::bad_input) << symbol << ": " << message;
    }
    EXPECT_TRUE(host_.requests().empty());
    EXPECT_FALSE(fs::exists(root()));
}

}  // namespace
