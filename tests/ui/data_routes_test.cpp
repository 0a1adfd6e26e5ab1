// The market-data routes and the data manager's jobs, served for real on loopback over a real
// store on disk; only the Dukascopy feed and the bundle host are loopback stand-ins.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/market_data/data_cli.hpp"
#include "corvane_backtester/ui/market_data/data_manager.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "http_client.hpp"
#include "learned_root.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::http_get;
using corvane::testing::http_request;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

namespace {

// Exercises the market-data, bundle and news-calendar routes, and the command-line download and
// import, against parquet files in a temporary folder. The fixture points the feed, the bundle
// host and the temp folder at places of its own through environment variables, then builds the
// application and serves it on a free port. A typical test posts a request, takes the job id from
// the answer, polls until the job leaves "running", and then checks both the JSON and the files on
// disk. Several tests write partitions through a second store object on the same root, so the
// server has to see files it did not write itself. The environment must be set before the
// application is created, and a held feed must be released before waiting for jobs.
ojson parse(const std::string& text) { return ojson::parse(text); }

// Gives a UTC instant with seconds and microseconds at zero: at(2024, 1, 2, 0, 1) is 2024-01-02
// 00:01:00. Months count from 1 here, unlike in the feed's paths, where January is 00.
corvane::common::UtcMicros at(int y, int mo, int d, int h = 0, int mi = 0) {
    return corvane::common::from_civil({y, mo, d, h, mi, 0, 0});
}

// M1 bars of one bid series: a bar per minute from `from`, `count` of them.
corvane::data::BarColumns m1_bars(corvane::common::UtcMicros from, int count, double base = 1.1) {
    corvane::data::BarColumns bars;
    for (int i = 0; i < count; ++i) {
        // Opens rise by 0.00001 a bar, so no two bars in a series are equal. With the default
        // base, bar 3 opens at 1.10003 and has high 1.10005, low 1.10002 and close 1.10004.
        const double open = base + i * 1e-5;
        // The first price group is the bid and the second the ask. The ask is the bid moved up by
        // 0.0001 in all four prices: bar 0 has bid 1.1, 1.10002, 1.09999, 1.10001 and ask 1.1001,
        // 1.10012, 1.10009, 1.10011.
        bars.push_back(from + i * corvane::common::kMicrosPerMinute, {open, open + 2e-5, open - 1e-5, open + 1e-5},
                       {open + 1e-4, open + 1.2e-4, open + 0.9e-4, open + 1.1e-4}, 1.0);
    }
    return bars;
}

class DataRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        feed_env_ = std::make_unique<ScopedEnv>("CORVANE_DUKASCOPY_BASE_URL", feed_.base_url());
        bundle_env_ = std::make_unique<ScopedEnv>("CORVANE_DATASET_BUNDLES_BASE_URL", bundles_.base_url());
        tmp_env_ = std::make_unique<ScopedEnv>("TMPDIR", (dir_.path() / "tmp").string());
        // The folder named by TMPDIR has to exist: std::filesystem::temp_directory_path reports an
        // error for a path that is not a directory.
        fs::create_directories(dir_.path() / "tmp");
        // With these roots set, the application works under the test's own folder. No results root
        // is given here; the test that needs one builds a second application with it.
        corvane::ui::ExplicitRoots roots;
        roots.data_root = dir_.path() / "data";
        roots.sessions_root = dir_.path() / "sessions";
        roots.news_root = dir_.path() / "news";
        roots.update_cache_root = dir_.path() / "updates";
        app_ = corvane::ui::create_app(roots);
        // Port 0 lets the system choose a free port, so test programs can run side by side. The
        // real number is read back from the server once it has started, and base_ is built from
        // it.
        server_ = std::make_unique<corvane::http::Server>(app_->http(), "127.0.0.1", 0);
        server_->start_background("test-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override {
        // The order matters. A job blocked on a held feed cannot finish, so the feed is released
        // first, or wait_idle would hang when a test fails before its own release. The server
        // stops last, after the jobs are done.
        feed_.release();
        app_->state().data_manager()->wait_idle();
        server_->stop();
    }

    fs::path data_root() const { return dir_.path() / "data"; }

    corvane::testing::HttpResult post_json(const std::string& path, const std::string& body) {
        return http_request("POST", base_ + path, body, {"Content-Type: application/json"});
    }

    // Polls a job until it leaves "running".
    ojson wait_job(const std::string& path) {
        // The limit is on the steady clock, so a change of the wall clock cannot shorten or
        // lengthen it. Sixty seconds is far more than a loopback job needs; it only turns a stuck
        // job into a failure instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = http_get(base_ + path);
            EXPECT_EQ(r.status, 200) << r.body;
            ojson status = parse(r.body);
            // Any state other than "running" ends the wait, including "error", so the caller has
            // to check which one it got.
            if (status["status"] != "running") return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "job still running: " << path;
        // After a timeout the caller receives a null JSON value. Its "status" is then null too, so
        // a caller's comparison with "done" or "error" fails as well.
        return {};
    }

    // Posts a download body and returns the new job's id. It uses EXPECT because ASSERT cannot
    // appear in a function that returns a value. If the request was refused there is no
    // "download_id", and the conversion to a string throws, which ends the test.
    std::string start_download(const std::string& body) {
        auto r = post_json("/api/data/downloads", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r.body)["download_id"].get<std::string>();
    }

    // The arguments go into the query string as they are, so callers must encode them: the plus
    // sign of an offset has to be written %2B, while a Z suffix needs nothing.
    ojson candles(const std::string& symbol, const std::string& tf, const std::string& start, const std::string& end) {
        auto r =
            http_get(base_ + "/api/candles?symbol=" + symbol + "&timeframe=" + tf + "&start=" + start + "&end=" + end);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r.body);
    }

    TempDir dir_;
    corvane::testing::FeedStandIn feed_;
    corvane::testing::BundleHostStandIn bundles_;
    std::unique_ptr<ScopedEnv> feed_env_, bundle_env_, tmp_env_;
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string base_;
};

TEST_F(DataRoutes, ACleanStartDownloadsADayAndThenSeesItInEveryListAndInCandlesOfEachTimeframe) {
    EXPECT_EQ(http_get(base_ + "/api/symbols").body, "[]");
    EXPECT_EQ(http_get(base_ + "/api/data/inventory").body, "[]");
    EXPECT_FALSE(app_->state().has_market_data());

    // The default granularity of a download request is M1 bars only.
    const std::string id = start_download(R"({"symbol":"EURUSD","start":"2024-01-02","end":"2024-01-02"})");
    EXPECT_EQ(id.size(), 12u);
    ojson done = wait_job("/api/data/downloads/" + id);
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["progress"], 1.0);
    EXPECT_EQ(done["connected"], true);
    EXPECT_EQ(done["current_day"], "2024-01-02");
    EXPECT_EQ(done["granularity"], "m1");
    EXPECT_EQ(done["kind"], "download");
    EXPECT_TRUE(done["error"].is_null());
    const ojson& summary = done["summary"];
    EXPECT_EQ(summary["hours_total"], 24);
    EXPECT_EQ(summary["hours_ok"], 24);
    EXPECT_EQ(summary["ticks_downloaded"], 72);
    // rows_written counts tick rows and rows_written_m1 counts bars. An M1 download still reads
    // ticks from the feed, but it stores none of them, hence 0 here and no tick folder below.
    EXPECT_EQ(summary["rows_written"], 0);
    EXPECT_EQ(summary["rows_written_m1"], 72);
    EXPECT_FALSE(fs::exists(data_root() / "EURUSD" / "tick"));

    ojson symbols = parse(http_get(base_ + "/api/symbols").body);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0]["symbol"], "EURUSD");
    EXPECT_EQ(symbols[0]["granularities"], ojson::parse(R"(["m1"])"));
    EXPECT_EQ(symbols[0]["min_timestamp"], "2024-01-02T00:00:00+00:00");
    // The range ends at the last stored bar, 23:45, and not at the end of the day asked for.
    EXPECT_EQ(symbols[0]["max_timestamp"], "2024-01-02T23:45:00+00:00");
    EXPECT_EQ(symbols[0]["digits"], 5);
    EXPECT_EQ(symbols[0]["contract_size"], 100000);
    EXPECT_EQ(symbols[0]["volume_unit"], "lot");
    EXPECT_TRUE(symbols[0]["margin_per_contract"].is_null());
    // The JSON type keeps keys in the order they arrived, so this compares the field order of the
    // answer as well as the set of names. Adding, renaming or moving a field in the route changes
    // this list.
    std::vector<std::string> keys;
    for (auto it = symbols[0].begin(); it != symbols[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "granularities", "min_timestamp", "max_timestamp",
                                              "description", "digits", "pip_size", "contract_size", "quote_currency",
                                              "spread_typical_points", "commission_per_lot", "commission_currency",
                                              "volume_unit", "margin_per_contract", "tick_size", "tick_value"}));

    ojson inventory = parse(http_get(base_ + "/api/data/inventory").body);
    ASSERT_EQ(inventory.size(), 1u);
    EXPECT_EQ(inventory[0]["total_rows"], 72);
    EXPECT_EQ(inventory[0]["granularities"][0]["granularity"], "m1");
    EXPECT_EQ(inventory[0]["granularities"][0]["years"], ojson::parse("[2024]"));
    // The reported size must equal the partition's real size on disk. There is one year file, so
    // its size is the whole of the granularity's figure.
    EXPECT_EQ(inventory[0]["granularities"][0]["bytes"], fs::file_size(data_root() / "EURUSD" / "m1" / "2024.parquet"));
    EXPECT_TRUE(app_->state().has_market_data());

    const std::string start = "2024-01-02T00:00:00%2B00:00";
    const std::string end = "2024-01-02T23:59:59Z";
    ojson m1 = candles("EURUSD", "M1", start, end);
    ASSERT_EQ(m1.size(), 72u);
    // Minutes without ticks produce no bar, so the second M1 bar is 00:15 and not 00:01. It opens
    // at 1.10007, seven points above the first price of the hour.
    EXPECT_EQ(m1[1]["timestamp_utc"], "2024-01-02T00:15:00+00:00");
    EXPECT_NEAR(m1[1]["open"].get<double>(), 1.10007, 1e-9);
    EXPECT_EQ(m1[1]["volume"], 4.0);
    ojson h1 = candles("EURUSD", "H1", start, end);
    ASSERT_EQ(h1.size(), 24u);
    // Hour h starts at 1.1 plus 10 points for each hour past midnight, and its three ticks sit 0,
    // 7 and 3 points above that. Hour 5 therefore opens and bottoms at 1.10050, peaks at 1.10057
    // and closes at 1.10053.
    EXPECT_EQ(h1[5]["timestamp_utc"], "2024-01-02T05:00:00+00:00");
    EXPECT_NEAR(h1[5]["open"].get<double>(), 1.10050, 1e-9);
    EXPECT_NEAR(h1[5]["high"].get<double>(), 1.10057, 1e-9);
    EXPECT_NEAR(h1[5]["low"].get<double>(), 1.10050, 1e-9);
    EXPECT_NEAR(h1[5]["close"].get<double>(), 1.10053, 1e-9);
    EXPECT_EQ(h1[5]["volume"], 9.0);
    ojson d1 = candles("EURUSD", "D1", start, end);
    ASSERT_EQ(d1.size(), 1u);
    EXPECT_EQ(d1[0]["timestamp_utc"], "2024-01-02T00:00:00+00:00");
    // The day's extremes come from hour 23, whose base is 1.10230: plus 7 points gives the high,
    // 1.10237, and plus 3 the close, 1.10233. The volume is 24 hours x 9 = 216.
    EXPECT_NEAR(d1[0]["high"].get<double>(), 1.10237, 1e-9);
    EXPECT_NEAR(d1[0]["close"].get<double>(), 1.10233, 1e-9);
    EXPECT_EQ(d1[0]["volume"], 216.0);
}

TEST_F(DataRoutes, ARunningDownloadReportsWholeHourFractionsAndItsDay) {
    // Holding the feed freezes the job inside its first requests, which makes the state "running
    // with nothing completed" something the test can observe without racing the job.
    feed_.hold();
    const std::string id =
        start_download(R"({"symbol":"EURUSD","start":"2024-01-03","end":"2024-01-03","granularity":"tick"})");
    // The job has started working but no hour has completed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A request seen by the feed proves that the job has started and is connected. Without this
    // wait the first status could be read before the worker had done anything.
    while (feed_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ojson running = parse(http_get(base_ + "/api/data/downloads/" + id).body);
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["connected"], true);
    EXPECT_EQ(running["progress"], 0.0);
    // The current day is tied to completed hours, so it is null until the first one finishes, even
    // though requests for that day are already under way.
    EXPECT_TRUE(running["current_day"].is_null());
    feed_.release();

    std::vector<double> seen;
    // Polls without a pause so as to catch as many intermediate values as possible. How many it
    // sees depends on timing, so the checks below hold for any sample, even one that contains only
    // the final 1.0.
    for (;;) {
        ojson status = parse(http_get(base_ + "/api/data/downloads/" + id).body);
        seen.push_back(status["progress"].get<double>());
        if (status["status"] != "running") {
            EXPECT_EQ(status["status"], "done");
            break;
        }
        if (status["progress"].get<double>() > 0) {
            EXPECT_EQ(status["current_day"], "2024-01-03");
        }
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Progress is completed hours divided by 24. A reading of 0.2916667 times 24 gives 7, a
        // whole hour; a value such as 0.3 would give 7.2 and fail. The tolerance absorbs the
        // rounding of the division.
        const double hours = seen[i] * 24.0;
        EXPECT_NEAR(hours, std::round(hours), 1e-9) << "progress " << seen[i];
        if (i > 0) {
            // Hours may finish in any order, but the count of finished ones must not go down
            // between two readings.
            EXPECT_GE(seen[i], seen[i - 1]);
        }
    }
    EXPECT_EQ(seen.back(), 1.0);
}

TEST_F(DataRoutes, AnInstrumentIsFetchedUnderItsFeedNameAndStoredUnderItsOwnSymbol) {
    const std::string id =
        start_download(R"({"symbol":"US500","start":"2024-01-02","end":"2024-01-02","granularity":"both"})");
    ojson done = wait_job("/api/data/downloads/" + id);
    ASSERT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["summary"]["rows_written"], 72);
    EXPECT_EQ(done["summary"]["rows_written_m1"], 72);
    const auto paths = feed_.requested_paths();
    // The path shows two translations at once: US500 becomes the feed's USA500IDXUSD, and January
    // becomes 00 because the feed numbers months from zero. The day, 02, counts from one.
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/datafeed/USA500IDXUSD/2024/00/02/10h_ticks.bi5"), paths.end());
    EXPECT_TRUE(fs::exists(data_root() / "US500" / "tick" / "2024.parquet"));
    EXPECT_TRUE(fs::exists(data_root() / "US500" / "m1" / "2024.parquet"));
    // The feed's name must stay out of the store; otherwise the listings would show the same
    // instrument under a second symbol.
    EXPECT_FALSE(fs::exists(data_root() / "USA500IDXUSD"));
    ojson symbols = parse(http_get(base_ + "/api/symbols").body);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0]["granularities"], ojson::parse(R"(["tick","m1"])"));
}

// A download where every hour failed used to end as "done" with nothing stored.
TEST_F(DataRoutes, ADownloadInWhichEveryHourFailedEndsInErrorWithASpanishMessage) {
    // Every hour gets an answer that arrives properly but cannot be decompressed, so the failures
    // come from the content and not from the connection.
    feed_.set_answer([](const corvane::testing::FeedRequest&) {
        return corvane::http::Response::text("esto no es lzma", "application/octet-stream");
    });
    const std::string id = start_download(R"({"symbol":"EURUSD","start":"2024-01-02","end":"2024-01-02"})");
    ojson failed = wait_job("/api/data/downloads/" + id);
    EXPECT_EQ(failed["status"], "error");
    ASSERT_TRUE(failed["error"].is_string());
    // rfind with position 0 returns 0 only when the text begins with this phrase, so whatever
    // detail follows it in the message is left free.
    EXPECT_EQ(failed["error"].get<std::string>().rfind("No se pudo descargar ninguna hora de EURUSD", 0), 0u)
        << failed["error"];
    EXPECT_EQ(failed["summary"]["hours_error"], 24);
    EXPECT_EQ(failed["summary"]["hours_ok"], 0);
    EXPECT_EQ(http_get(base_ + "/api/data/inventory").body, "[]");

    // Closed-market hours alone are no failure.
    feed_.set_answer([](const corvane::testing::FeedRequest&) {
        // An empty body is how the feed says an hour has no ticks. 2024-01-06 is a Saturday, so
        // all 24 hours count as empty, none as an error, and the job ends as "done" with nothing
        // stored.
        return corvane::http::Response::text("", "application/octet-stream");
    });
    const std::string weekend = start_download(R"({"symbol":"EURUSD","start":"2024-01-06","end":"2024-01-06"})");
    ojson empty = wait_job("/api/data/downloads/" + weekend);
    EXPECT_EQ(empty["status"], "done");
    EXPECT_EQ(empty["summary"]["hours_empty"], 24);
}

// Covers what the request schema refuses with 422. The needle is an error type, or the message for
// the reversed range, so the test depends neither on the full text nor on the layout of the error
// list.
TEST_F(DataRoutes, RequestBodiesAreRefusedBeforeAnyJobStarts) {
    struct Case {
        const char* body;
        const char* needle;
    };
    const Case cases[] = {
        {R"({"symbol":"EURUSD","start":"2024-01-10","end":"2024-01-09"})", "end debe ser posterior o igual a start"},
        {R"({"symbol":"EURUSD","start":"2024-01-10","end":"2024-01-11","granularity":"m5"})", "literal_error"},
        {R"({"start":"2024-01-10","end":"2024-01-11"})", "missing"},
        {R"({"symbol":"EURUSD","start":"2024-02-30","end":"2024-03-01"})", "date_parsing"},
        {R"({"symbol":"EURUSD","start":20240101,"end":"2024-03-01"})", "date_type"},
        {R"(not json)", "json_invalid"},
    };
    for (const auto& c : cases) {
        auto r = post_json("/api/data/downloads", c.body);
        EXPECT_EQ(r.status, 422) << c.body << " -> " << r.body;
        EXPECT_NE(r.body.find(c.needle), std::string::npos) << r.body;
    }
    EXPECT_EQ(post_json("/api/data/updates", "{}").status, 422);
    EXPECT_EQ(post_json("/api/data/bundles/downloads", R"({"symbol":5})").status, 422);
    // The feed saw no request during any of these posts, which shows that validation came before
    // the job and not during it.
    EXPECT_TRUE(feed_.requests().empty());
}

// These bodies are well formed but ask for something the manager cannot do, so the answer is 400
// with a plain message as the detail, in contrast to the 422 of a malformed body.
TEST_F(DataRoutes, RequestsTheManagerRefusesAnswer400WithItsMessage) {
    struct Case {
        const char* path;
        const char* body;
        const char* detail;
    };
    const Case cases[] = {
        {"/api/data/downloads", R"({"symbol":"NOPE","start":"2024-01-02","end":"2024-01-02"})",
         "Símbolo desconocido: NOPE"},
        {"/api/data/updates", R"({"symbol":"EURUSD"})",
         "EURUSD no tiene datos descargados todavía — usa una descarga normal primero."},
    };
    for (const auto& c : cases) {
        auto r = post_json(c.path, c.body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(parse(r.body)["detail"], c.detail);
    }
    // These symbols could lead out of the data folder or clash with hidden folders. The backslash
    // is escaped twice, once for C++ and once for JSON: the source text a\\\\b is sent as a\\b and
    // read by the server as a\b.
    for (const char* symbol : {"../EURUSD", ".cache", "a\\\\b", ""}) {
        auto r = post_json("/api/data/downloads",
                           std::string(R"({"symbol":")") + symbol + R"(","start":"2024-01-02","end":"2024-01-02"})");
        EXPECT_EQ(r.status, 400) << symbol << " " << r.body;
    }

    // Calls the manager directly because the route's own validation stops these two values first
    // with a 422. The manager must refuse them by itself for callers that do not come through
    // HTTP.
    corvane::ui::DataManager manager(data_root());
    try {
        manager.start_download("EURUSD", {2024, 1, 10}, {2024, 1, 9});
        ADD_FAILURE() << "reversed range accepted";
    } catch (const corvane::common::BadInputError& e) {
        EXPECT_STREQ(e.what(), "La fecha final es anterior a la inicial.");
    }
    try {
        manager.start_download("EURUSD", {2024, 1, 9}, {2024, 1, 9}, "m5");
        ADD_FAILURE() << "unknown granularity accepted";
    } catch (const corvane::common::BadInputError& e) {
        EXPECT_STREQ(e.what(), "Granularidad desconocida: m5");
    }
    EXPECT_TRUE(feed_.requests().empty());
}

TEST_F(DataRoutes, UnknownJobIdsAnswer404WithTheMessageAlone) {
    struct Case {
        std::string path;
        std::string detail;
    };
    const Case cases[] = {
        {"/api/data/downloads/0123456789ab", "descarga desconocida: 0123456789ab"},
        {"/api/data/downloads/not-an-id", "descarga desconocida: not-an-id"},
        {"/api/data/downloads/%2E%2E", "descarga desconocida: .."},
        {"/api/data/bundles/downloads/0123456789ab", "descarga de paquete desconocida: 0123456789ab"},
        {"/api/data/bundles/downloads/ABCDEF012345", "descarga de paquete desconocida: ABCDEF012345"},
    };
    for (const auto& c : cases) {
        auto r = http_get(base_ + c.path);
        EXPECT_EQ(r.status, 404) << c.path;
        ojson expected;
        expected["detail"] = c.detail;
        // Compares the whole body, not just the detail field, so the answer may carry nothing
        // besides the message. The %2E%2E case also shows that the id is decoded before it is
        // repeated in the message.
        EXPECT_EQ(r.body, corvane::common::dump_tight(expected));
    }
    // A download id is no bundle id.
    const std::string id = start_download(R"({"symbol":"EURUSD","start":"2024-01-02","end":"2024-01-02"})");
    // The two kinds of job are looked up separately: an id that is valid for a download is unknown
    // on the bundle route, even while its job exists.
    EXPECT_EQ(http_get(base_ + "/api/data/bundles/downloads/" + id).status, 404);
    wait_job("/api/data/downloads/" + id);
}

TEST_F(DataRoutes, DeletionRemovesTheGranularitiesAskedForAndAnswersASummary) {
    corvane::data::MarketDataStore store(data_root());
    store.write_partition("EURUSD", m1_bars(at(2024, 1, 2), 10));
    corvane::data::TickColumns ticks;
    ticks.push_back(at(2024, 1, 2, 1), 1.1, 1.1001, 1, 1);
    store.write_partition("EURUSD", ticks);
    // The size has to be taken now, because the file is gone by the time the summary's
    // bytes_removed is checked.
    const auto m1_size = fs::file_size(data_root() / "EURUSD" / "m1" / "2024.parquet");

    auto r = http_request("DELETE", base_ + "/api/data/EURUSD?granularity=m1");
    ASSERT_EQ(r.status, 200) << r.body;
    ojson summary = parse(r.body);
    EXPECT_EQ(summary["symbol"], "EURUSD");
    EXPECT_EQ(summary["files_removed"], 1);
    EXPECT_EQ(summary["bytes_removed"], m1_size);
    EXPECT_EQ(summary["removed"], ojson::parse(R"(["EURUSD/m1/2024.parquet"])"));
    EXPECT_TRUE(fs::exists(data_root() / "EURUSD" / "tick" / "2024.parquet"));

    // Any other granularity text is refused like a bad query value, and deletes nothing.
    store.write_partition("EURUSD", m1_bars(at(2024, 1, 2), 10));
    // The match is exact: upper case, the "both" that downloads accept, an empty value and a comma
    // list are all refused. An empty value in particular must not be read as "no granularity",
    // which would delete everything.
    for (const char* bad : {"M1", "both", "", "tick,m1"}) {
        r = http_request("DELETE", base_ + "/api/data/EURUSD?granularity=" + bad);
        EXPECT_EQ(r.status, 422) << bad << " -> " << r.body;
        const ojson detail = parse(r.body)["detail"];
        ASSERT_EQ(detail.size(), 1U) << r.body;
        EXPECT_EQ(detail[0]["type"], "literal_error");
        EXPECT_EQ(detail[0]["loc"], ojson::parse(R"(["query","granularity"])"));
        EXPECT_EQ(detail[0]["input"], bad);
        EXPECT_EQ(detail[0]["msg"], "Input should be 'tick' or 'm1'");
    }
    EXPECT_TRUE(fs::exists(data_root() / "EURUSD" / "m1" / "2024.parquet"));
    EXPECT_TRUE(fs::exists(data_root() / "EURUSD" / "tick" / "2024.parquet"));

    // No granularity deletes both.
    summary = parse(http_request("DELETE", base_ + "/api/data/EURUSD").body);
    // One tick file and one M1 file make two. The symbol's own folder goes as well once it is
    // empty, so that it does not linger in the data root.
    EXPECT_EQ(summary["files_removed"], 2);
    EXPECT_FALSE(fs::exists(data_root() / "EURUSD"));

    // Deleting a symbol that has no data is not an error: the answer is the same summary with
    // zeros, so a repeated deletion does no harm.
    EXPECT_EQ(http_request("DELETE", base_ + "/api/data/GBPUSD").body,
              R"({"symbol":"GBPUSD","files_removed":0,"bytes_removed":0,"removed":[]})");
    // A hidden name, an encoded ".." and an encoded backslash (%5C) are refused with 400 before
    // they can become a path.
    for (const char* bad : {"/api/data/.cache", "/api/data/%2E%2E", "/api/data/a%5Cb"}) {
        EXPECT_EQ(http_request("DELETE", base_ + bad).status, 400) << bad;
    }
}

TEST_F(DataRoutes, FoldersThatNameNoSymbolAreSkippedByTheListingsAndLoggedOnce) {
    corvane::data::MarketDataStore store(data_root());
    store.write_partition("EURUSD", m1_bars(at(2024, 1, 2), 10));
    // Each holds a readable partition, so only its name can keep it out of the listings.
    const std::vector<std::string> strays = {"EUR\xff\xfeUSD", "EUR\\USD", "\xc3\x28"};
    for (const auto& name : strays) {
        fs::create_directories(data_root() / name / "m1");
        fs::copy_file(data_root() / "EURUSD" / "m1" / "2024.parquet", data_root() / name / "m1" / "2024.parquet");
    }
    // The importer's own scratch folder is expected in the data root, so it is skipped without a
    // log line. That is why the count below equals the number of strays and not one more.
    fs::create_directories(data_root() / ".sqx_import_0123456789ab");

    // Keeps the last 64 messages in memory, far more than the three expected, so a surplus would
    // be counted and not pushed out. The pattern leaves just the message text.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%v");
    auto logger = corvane::logging::get_logger("corvane_backtester.data.store");
    logger->sinks().push_back(sink);
    // Two rounds over two routes scan the folder four times. With three strays, logging on each
    // scan would give 12 lines; logging once gives 3.
    for (int round = 0; round < 2; ++round) {
        for (const char* path : {"/api/symbols", "/api/data/inventory"}) {
            auto r = http_get(base_ + path);
            ASSERT_EQ(r.status, 200) << path << " " << r.body;
            const ojson listed = parse(r.body);
            ASSERT_EQ(listed.size(), 1U) << r.body;
            EXPECT_EQ(listed[0]["symbol"], "EURUSD");
        }
    }
    EXPECT_TRUE(app_->state().has_market_data());
    // Removes the sink by position, so no other sink may be added to this logger in between. The
    // logger is looked up by name and outlives the test; left in place, the sink would go on
    // collecting messages from later ones.
    logger->sinks().pop_back();

    const auto lines = sink->last_formatted();
    EXPECT_EQ(lines.size(), strays.size());
    for (const auto& name : strays) {
        // The log shows the path in its escaped form, so the search uses the same form; the raw
        // bytes of the invalid names would not be found in it.
        const std::string shown = corvane::common::py_repr_str((data_root() / name).string());
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(shown) != std::string::npos; }),
                  1)
            << shown;
    }
}

// What a killed owner leaves behind: its folder with content, and a lock file nobody holds.
fs::path leave_killed_scratch(const fs::path& parent, const std::string& prefix) {
    // The prefix plus 12 hex digits has the shape of a real scratch folder's name, which the sweep
    // needs in order to recognise it as one.
    const fs::path folder = parent / (prefix + corvane::common::random_hex12());
    fs::create_directories(folder);
    std::ofstream(folder / "parte.bin", std::ios::binary) << std::string(4096, 'x');
    // The temporary stream creates an empty file next to the folder and closes it at once. The
    // lock file then exists with no holder, as it does after a process has died.
    std::ofstream(folder.string() + ".lock");
    return folder;
}

TEST_F(DataRoutes, AStartSweepsTheScratchFoldersOfKilledJobsAndKeepsThoseOfRunningOnes) {
    const fs::path results = dir_.path() / "results";
    // Resolves to the fixture's tmp folder, because temp_directory_path follows TMPDIR on POSIX
    // systems. The sweep therefore cannot touch the real temp folder of the machine.
    const fs::path uploads = fs::temp_directory_path() / "corvane-uploads";
    // The served application spools into a folder of its own there.
    const fs::path own_spool = app_->http().spool_dir();
    EXPECT_EQ(own_spool.parent_path(), uploads);
    EXPECT_TRUE(corvane::common::is_prefixed_hex_id(own_spool.filename().string(), "spool-", 12)) << own_spool;

    const fs::path killed_import = leave_killed_scratch(data_root(), ".sqx_import_");
    const fs::path killed_save = leave_killed_scratch(results, ".saving-");
    const fs::path killed_spool = leave_killed_scratch(uploads, "spool-");
    // Running jobs: a lock held through another open file is held as another process holds it.
    corvane::common::OwnedScratchDir running_import(data_root(), ".sqx_import_");
    corvane::common::OwnedScratchDir running_save(results, ".saving-");
    // A half-received upload in the first application's spool. Deleting it would break a request
    // that another instance is still serving, so it has to survive the sweep.
    std::ofstream(own_spool / "body-0123456789ab.part") << "subida en curso";

    corvane::ui::ExplicitRoots roots;
    roots.data_root = data_root();
    roots.results_root = results;
    roots.sessions_root = dir_.path() / "sessions";
    roots.news_root = dir_.path() / "news";
    roots.update_cache_root = dir_.path() / "updates";
    // Creating the application is what triggers the sweep. It shares the data root and the temp
    // folder with the first one, which is still being served, so this is a second instance
    // starting next to a running one.
    auto second = corvane::ui::create_app(roots);

    for (const fs::path& gone : {killed_import, killed_save, killed_spool}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
        // The lock file must go together with its folder; otherwise lock files would pile up, one
        // for each killed job.
        EXPECT_FALSE(fs::exists(gone.string() + ".lock")) << gone;
    }
    for (const fs::path& kept : {running_import.path(), running_save.path(), own_spool}) {
        EXPECT_TRUE(fs::is_directory(kept)) << kept;
        EXPECT_TRUE(fs::exists(kept.string() + ".lock")) << kept;
    }
    EXPECT_TRUE(fs::is_regular_file(own_spool / "body-0123456789ab.part"));
    const fs::path second_spool = second->http().spool_dir();
    EXPECT_NE(second_spool, own_spool);
    second.reset();
    // Destroying the application removes its spool without waiting for a later sweep, and leaves
    // the first application's spool alone.
    EXPECT_FALSE(fs::exists(second_spool)) << "an orderly end removes its own spool";
    EXPECT_TRUE(fs::is_directory(own_spool));
}

TEST_F(DataRoutes, CandlesRefuseWhatTheyCannotAnswer) {
    corvane::data::MarketDataStore store(data_root());
    // 120 bars from midnight cover 00:00 to 01:59, which is two full hours and explains the two H1
    // bars expected at the end.
    store.write_partition("EURUSD", m1_bars(at(2024, 1, 2), 120));
    struct Case {
        std::string query;
        long status;
        std::string needle;
    };
    const std::string range = "&start=2024-01-02T00:00:00%2B00:00&end=2024-01-02T03:00:00%2B00:00";
    // 404 means no data for the symbol, 400 a value that can be read but not used, such as a time
    // without an offset or an unknown timeframe, and 422 a parameter that is missing or cannot be
    // parsed.
    const Case cases[] = {
        {"symbol=GBPUSD&timeframe=H1" + range, 404, "No hay datos almacenados para 'GBPUSD'"},
        {"symbol=EURUSD&timeframe=H1&start=2024-01-02T00:00:00&end=2024-01-02T03:00:00Z", 400,
         "start/end deben ser datetimes con tz-info (UTC)"},
        {"symbol=EURUSD&timeframe=X1" + range, 400, "Timeframe inválido: 'X1'"},
        {"symbol=..&timeframe=H1" + range, 400, "Símbolo no válido"},
        {"symbol=EURUSD&timeframe=H1&start=2024-01-02T00:00:00%2B00:00", 422, "missing"},
        {"symbol=EURUSD&timeframe=H1&start=ayer&end=2024-01-02T03:00:00Z", 422, "datetime"},
        // An unencoded '+' is a blank in a query string, so the bound cannot be read.
        {"symbol=EURUSD&timeframe=H1&start=2024-01-02T00:00:00+00:00&end=2024-01-02T03:00:00Z", 422, "datetime"},
    };
    for (const auto& c : cases) {
        auto r = http_get(base_ + "/api/candles?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query << " -> " << r.body;
        EXPECT_NE(r.body.find(c.needle), std::string::npos) << r.body;
    }
    // Offsets are applied: 02:00+02:00 is midnight UTC.
    ojson bars = candles("EURUSD", "H1", "2024-01-02T02:00:00%2B02:00", "2024-01-02T01:59:00%2B00:00");
    // Had the +02:00 been ignored, the range would have started at 02:00 UTC, after its own end,
    // and no bar could have matched.
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0]["timestamp_utc"], "2024-01-02T00:00:00+00:00");
}

TEST_F(DataRoutes, AnAskOnlySeriesIsNeverShownAsCandles) {
    corvane::data::BarColumns bars;
    // Two bars a minute apart: the first has just ask prices and the second just bid prices.
    // Candles are drawn from the bid, so the first is left out and not filled in from the ask, and
    // the answer begins at 00:01.
    bars.push_back(at(2024, 1, 2, 0, 0), {}, {1.2, 1.3, 1.1, 1.25}, 1.0);
    bars.push_back(at(2024, 1, 2, 0, 1), {1.2, 1.3, 1.1, 1.25}, {}, 1.0);
    corvane::data::MarketDataStore(data_root()).write_partition("EURUSD", bars);
    ojson m1 = candles("EURUSD", "M1", "2024-01-02T00:00:00Z", "2024-01-02T01:00:00Z");
    ASSERT_EQ(m1.size(), 1u);
    EXPECT_EQ(m1[0]["timestamp_utc"], "2024-01-02T00:01:00+00:00");
}

TEST_F(DataRoutes, DownloadableSymbolsListTheCatalogueSorted) {
    ojson list = parse(http_get(base_ + "/api/data/downloadable").body);
    ASSERT_FALSE(list.empty());
    // The comparison is strict, so it checks for duplicates as well as order: two equal symbols in
    // a row would fail.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1]["symbol"], list[i]["symbol"]);
    bool found = false;
    for (const auto& item : list) {
        if (item["symbol"] == "US500") {
            found = true;
            EXPECT_EQ(item["dukascopy_symbol"], "USA500IDXUSD");
            EXPECT_EQ(item["asset_class"], "indices");
        }
    }
    EXPECT_TRUE(found);
}

// Makes the content of a bundle by writing a real partition into a scratch store and reading the
// file back, so the bundle has the format the store itself writes. Just the 2023 file is returned:
// the bars start on 1 June, so more than 214 x 1440 = 308,160 of them would spill into 2024 and be
// missing. The scratch folder must lie outside the application's data root.
std::string bundle_bytes(const fs::path& scratch, const std::string& symbol, int bars) {
    corvane::data::MarketDataStore store(scratch);
    store.write_partition(symbol, m1_bars(at(2023, 6, 1), bars, 50.0));
    return corvane::common::read_file(scratch / symbol / "m1" / "2023.parquet");
}

TEST_F(DataRoutes, BundlesListTheManifestAndAnUnreachableOneIsAnEmptyList) {
    // The manifest names XAGUSD first, but the list comes back sorted by symbol. Fields absent
    // from an entry get a default: an empty text for the description and null for a timestamp.
    bundles_.set_manifest(200, R"({"symbols":{"XAGUSD":{"description":"Plata","size_bytes":12,"rows":3},)"
                               R"("EURUSD":{"min_timestamp":"2020-01-01T00:00:00+00:00"}}})");
    ojson list = parse(http_get(base_ + "/api/data/bundles").body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["symbol"], "EURUSD");
    EXPECT_EQ(list[0]["description"], "");
    EXPECT_EQ(list[0]["min_timestamp"], "2020-01-01T00:00:00+00:00");
    EXPECT_TRUE(list[0]["max_timestamp"].is_null());
    EXPECT_EQ(list[1]["rows"], 3);

    // Whatever keeps the manifest from being read, a redirect included, gives an empty list with
    // status 200, so the page still works when the bundle host is down.
    for (int status : {503, 404, 302}) {
        bundles_.set_manifest(status, "");
        auto r = http_get(base_ + "/api/data/bundles");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "[]") << status;
    }
}

TEST_F(DataRoutes, ABundleOfAnUnknownInstrumentIsLearnedFromTheManifestAndDownloaded) {
    // A full specification whose numbers agree: a tick of 0.01 times a contract of 100 gives the
    // tick value of 1.0. BADSPEC below does not agree, 1 x 1 against 5, and also lacks most of the
    // fields.
    const std::string spec =
        R"({"digits":2,"pip_size":0.01,"tick_size":0.01,"tick_value":1.0,"contract_size":100,)"
        R"("base_currency":"XPT","quote_currency":"USD","commission_per_lot":0,"spread_typical_points":30,)"
        R"("swap_long":0,"swap_short":0,"sessions":[{"day":"mon-fri","open_utc":"00:00","close_utc":"23:59"}],)"
        R"("description":"Platino"})";
    bundles_.set_manifest(
        200,
        R"({"symbols":{"XPTUSD":{"rows":30,"symbol_spec":)" + spec +
            R"(},"NOSPEC":{"rows":1},"BADSPEC":{"symbol_spec":{"tick_size":1,"contract_size":1,"tick_value":5}}}})");
    bundles_.set_bundle("XPTUSD", bundle_bytes(dir_.path() / "scratch", "XPTUSD", 30));

    auto r = post_json("/api/data/bundles/downloads", R"({"symbol":"XPTUSD"})");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = parse(r.body)["download_id"];
    ojson done = wait_job("/api/data/bundles/downloads/" + id);
    ASSERT_EQ(done["status"], "done") << done.dump();
    // All 30 bars of the bundle are new to an empty store, so 30 rows are added and none are
    // dropped as duplicates.
    EXPECT_EQ(done["summary"], ojson::parse(R"({"symbol":"XPTUSD","rows_added":30,"rows_deduplicated":0})"));
    EXPECT_GT(done["bytes_downloaded"].get<long>(), 0);

    ojson symbols = parse(http_get(base_ + "/api/symbols").body);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0]["symbol"], "XPTUSD");
    // The description and the digits can only have come from the manifest's specification, so the
    // learned instrument is in use by the listing and not just by the download.
    EXPECT_EQ(symbols[0]["description"], "Platino");
    EXPECT_EQ(symbols[0]["digits"], 2);

    // Without a usable spec nothing is invented.
    for (const char* symbol : {"NOSPEC", "BADSPEC", "ABSENT"}) {
        auto refused = post_json("/api/data/bundles/downloads", std::string(R"({"symbol":")") + symbol + "\"}");
        EXPECT_EQ(refused.status, 400) << symbol;
        EXPECT_EQ(parse(refused.body)["detail"], std::string("Símbolo desconocido: ") + symbol);
    }

    // A bundle the host does not have ends its job in error.
    auto missing = post_json("/api/data/bundles/downloads", R"({"symbol":"EURUSD"})");
    ojson failed = wait_job("/api/data/bundles/downloads/" + parse(missing.body)["download_id"].get<std::string>());
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["error"], "No hay un paquete pre-cargado disponible para EURUSD.");
}

// The update used to end its range by the computer's local calendar while starting it in UTC.
TEST(DataManagerUpdate, TheUpdateRangeRunsFromTheLastStoredUtcDayToYesterdayInUtc) {
    TempDir dir;
    corvane::testing::FeedStandIn feed;
    feed.set_answer([](const corvane::testing::FeedRequest&) { return corvane::http::Response::text("", "x"); });
    ScopedEnv feed_env("CORVANE_DUKASCOPY_BASE_URL", feed.base_url());
    // A zone where it is still the previous day when UTC has passed midnight.
    ScopedEnv tz("TZ", "America/New_York");
    // The C library keeps the zone it read earlier; tzset makes it read TZ again, so local-time
    // functions really use New York from here on.
    tzset();

    corvane::data::MarketDataStore store(dir.path() / "data");
    // The M1 data ends on 5 March and the tick data on 4 March. The update starts from the later
    // of the two, 5 March, and covers both granularities because both are stored.
    store.write_partition("EURUSD", m1_bars(at(2024, 3, 5, 14, 0), 1));
    corvane::data::TickColumns ticks;
    ticks.push_back(at(2024, 3, 4, 9), 1.1, 1.1001, 1, 1);
    store.write_partition("EURUSD", ticks);

    corvane::ui::DataManagerOptions options;
    // The injected clock says 00:30 UTC on 8 March, which is 19:30 on 7 March in New York.
    // Yesterday is 7 March in UTC but 6 March by the local calendar, so the expected end date
    // tells the two apart.
    options.now = [] { return at(2024, 3, 8, 0, 30); };
    corvane::ui::DataManager manager(dir.path() / "data", options);
    const std::string id = manager.start_update("EURUSD");
    manager.wait_idle();
    ojson job = manager.get_download(id);
    EXPECT_EQ(job["kind"], "update");
    EXPECT_EQ(job["start"], "2024-03-05");
    EXPECT_EQ(job["end"], "2024-03-07");
    EXPECT_EQ(job["granularity"], "both");

    corvane::ui::DataManagerOptions same_day;
    // At 23:00 on 5 March yesterday is the 4th, before the last stored day. The range would end
    // before it starts, which the manager reports as already up to date.
    same_day.now = [] { return at(2024, 3, 5, 23, 0); };
    corvane::ui::DataManager current(dir.path() / "data", same_day);
    try {
        current.start_update("EURUSD");
        ADD_FAILURE() << "update of current data accepted";
    } catch (const corvane::common::BadInputError& e) {
        EXPECT_STREQ(e.what(), "EURUSD ya está actualizado — no hay datos nuevos que descargar.");
    }
    // The TZ override is still in scope at this point, so the variable is cleared by hand; without
    // that, tzset would read New York again and leave later tests in that zone.
    unsetenv("TZ");
    tzset();
}

TEST_F(DataRoutes, AnUpdateFetchesFromTheLastStoredDayInTheStoredGranularity) {
    namespace c = corvane::common;
    // Rounds the current time down to midnight UTC. This test uses the real clock because the
    // served application has no injected one, so the expected dates are worked out from today and
    // not written out.
    const c::UtcMicros today = c::floor_div(c::now_utc(), c::kMicrosPerDay) * c::kMicrosPerDay;
    corvane::data::MarketDataStore store(data_root());
    // Five bars from 10:00 yesterday. The last stored day is then yesterday, and so is the end of
    // the range, which leaves a range of a single day. That day is fetched again, since its data
    // may stop partway through.
    store.write_partition("GBPUSD", m1_bars(today - c::kMicrosPerDay + 10 * c::kMicrosPerHour, 5));

    auto r = post_json("/api/data/updates", R"({"symbol":"GBPUSD"})");
    ASSERT_EQ(r.status, 200) << r.body;
    ojson job = wait_job("/api/data/downloads/" + parse(r.body)["download_id"].get<std::string>());
    // The first ten characters of the ISO text are the date, YYYY-MM-DD, the form in which the job
    // reports its range.
    const std::string yesterday = c::iso_utc(today - c::kMicrosPerDay).substr(0, 10);
    EXPECT_EQ(job["kind"], "update");
    EXPECT_EQ(job["start"], yesterday);
    EXPECT_EQ(job["end"], yesterday);
    EXPECT_EQ(job["granularity"], "m1");
    EXPECT_EQ(job["status"], "done") << job.dump();

    // Data of today already: nothing new until tomorrow.
    store.write_partition("USDCHF", m1_bars(today + 5 * c::kMicrosPerMinute, 1));
    auto current = post_json("/api/data/updates", R"({"symbol":"USDCHF"})");
    EXPECT_EQ(current.status, 400);
    EXPECT_EQ(parse(current.body)["detail"], "USDCHF ya está actualizado — no hay datos nuevos que descargar.");
}

// Counts regular files at any depth and leaves folders out, so an empty spool folder counts as 0.
std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file() ? 1 : 0;
    return n;
}

// Builds a form body with a single part named "file". The boundary must be the one given in the
// Content-Type header and must not occur in the content, or the part would end early.
std::string multipart(const std::string& boundary, const std::string& filename, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

TEST_F(DataRoutes, TheCalendarIsImportedUnderAFixedNameAndQueriedByRangeAndCurrency) {
    const std::string boundary = "corvaneTestBoundary";
    const std::vector<std::string> headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
    // The rows differ on purpose: a time without an offset, which is taken as UTC, a currency in
    // lower case, and an impact with capitals and blanks around it. All three are accepted and
    // stored in one normal form.
    const std::string csv =
        "timestamp_utc,currency,impact,title,source\n"
        "2024-01-05T13:30:00,USD,high,Nóminas no agrícolas,web\n"
        "2024-01-05T10:00:00+00:00,eur, Medium ,IPC,web\n"
        "2024-01-06T10:00:00+00:00,GBP,low,PMI,web\n";
    // The file name tries to climb out of the folder. The name the client sends must not decide
    // where the content is written.
    auto r = http_request("POST", base_ + "/api/news/import", multipart(boundary, "../../fuera.csv", csv), headers);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"imported":3})");
    EXPECT_FALSE(fs::exists(dir_.path() / "fuera.csv"));
    EXPECT_EQ(count_files(app_->http().spool_dir()), 0u) << "the upload's scratch copies stay behind";
    EXPECT_EQ(count_files(dir_.path() / "tmp"), 1u) << "nothing but the spool's owner lock";
    // The same file again adds nothing: events already stored are recognised as duplicates and
    // left out of the count.
    EXPECT_EQ(http_request("POST", base_ + "/api/news/import", multipart(boundary, "c.csv", csv), headers).body,
              R"({"imported":0})");

    ojson events = parse(
        http_get(base_ + "/api/news?start=2024-01-05T00:00:00Z&end=2024-01-05T23:59:59Z&currencies=eur,%20usd,,").body);
    ASSERT_EQ(events.size(), 2u);
    // Events come back ordered by time and not by their place in the file: the 10:00 EUR event
    // precedes the 13:30 USD one, which the file lists first.
    EXPECT_EQ(events[0]["currency"], "EUR");
    EXPECT_EQ(events[1]["timestamp_utc"], "2024-01-05T13:30:00+00:00");
    EXPECT_EQ(events[1]["title"], "Nóminas no agrícolas");
    // An empty currency parameter means no filter, so all three events are returned, and not none.
    EXPECT_EQ(parse(http_get(base_ + "/api/news?start=2024-01-01T00:00:00Z&end=2024-02-01T00:00:00Z&currencies=").body)
                  .size(),
              3u);

    // Query bounds must carry an offset, unlike the times inside an imported file, where one
    // without an offset is read as UTC.
    auto naive = http_get(base_ + "/api/news?start=2024-01-01T00:00:00&end=2024-02-01T00:00:00Z");
    EXPECT_EQ(naive.status, 400);
    EXPECT_EQ(naive.body, R"j({"detail":"start/end deben ser datetimes con tz-info (UTC)"})j");
    EXPECT_EQ(http_get(base_ + "/api/news?start=2024-01-01T00:00:00Z").status, 422);

    auto bad = http_request(
        "POST", base_ + "/api/news/import",
        multipart(boundary, "c.csv", "timestamp_utc,currency,impact,title\n2024-01-05T13:30:00Z,USD,Alta,X\n"),
        headers);
    EXPECT_EQ(bad.status, 400);
    // Rows are counted with the header as row 1, so the first line of data is row 2, the number a
    // user sees in a spreadsheet.
    EXPECT_NE(bad.body.find("fila 2: impact inválido 'Alta'"), std::string::npos) << bad.body;
    // The form is well made, but its part is named "x" and not "file", so the required field is
    // missing and the answer is 422.
    auto no_file = http_request(
        "POST", base_ + "/api/news/import",
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--" + boundary + "--\r\n",
        headers);
    EXPECT_EQ(no_file.status, 422);
}

// The command-line forms print the same summaries as the importers and show progress.
TEST_F(DataRoutes, TheCommandLineDownloadAndImportWriteTheStoreAndPrintTheirSummaries) {
    // The summary goes to the first stream and the progress to the second, so the output can be
    // redirected without progress lines in it.
    std::ostringstream out, err;
    const std::string root = (dir_.path() / "cli-data").string();
    int rc = corvane::ui::run_data_cli(
        {"download-dukascopy", "US500", "2024-01-02", "2024-01-02", "--granularity", "m1", "--data-root", root}, out,
        err);
    EXPECT_EQ(rc, 0) << err.str();
    EXPECT_NE(out.str().find("Símbolo: US500  Rango: 2024-01-02 .. 2024-01-02"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("Filas nuevas escritas (m1): 72"), std::string::npos) << out.str();
    EXPECT_NE(err.str().find("24/24 horas (2024-01-02)"), std::string::npos) << err.str();
    EXPECT_TRUE(fs::exists(fs::path(root) / "US500" / "m1" / "2024.parquet"));

    const fs::path csv = dir_.path() / "export.csv";
    // The two bars are one minute apart, from which the importer concludes that the file holds M1
    // data; the command is not told the granularity.
    std::ofstream(csv) << "Date,Time,Open,High,Low,Close,Volume\n"
                          "2024.01.02,10:00,1.1,1.2,1.0,1.15,10\n"
                          "2024.01.02,10:01,1.15,1.25,1.1,1.2,11\n";
    std::ostringstream out2, err2;
    rc = corvane::ui::run_data_cli({"import-sqx", csv.string(), "--symbol", "EURUSD", "--tz-offset", "2",
                                    "--price-side", "bid", "--data-root", root},
                                   out2, err2);
    EXPECT_EQ(rc, 0) << err2.str();
    EXPECT_NE(out2.str().find("Símbolo: EURUSD  Granularidad: m1"), std::string::npos) << out2.str();
    EXPECT_NE(out2.str().find("Filas escritas nuevas: 2"), std::string::npos) << out2.str();

    const fs::path m5 = dir_.path() / "export-m5.csv";
    // The same layout with bars five minutes apart. The importer refuses it and does not store it
    // as M1, which would leave four empty minutes between bars.
    std::ofstream(m5) << "Date,Time,Open,High,Low,Close,Volume\n"
                         "2024.01.02,10:00,1.1,1.2,1.0,1.15,10\n"
                         "2024.01.02,10:05,1.15,1.25,1.1,1.2,11\n"
                         "2024.01.02,10:10,1.15,1.25,1.1,1.2,11\n";
    struct Bad {
        std::vector<std::string> args;
        int rc;
        std::string needle;
    };
    // Exit code 2 means the arguments could not be parsed, and 1 that they were parsed but the
    // work was refused. A missing price side gives 1 because the parser lets it through and the
    // import rejects it, while an unknown side such as "ask" is stopped by the parser and gives 2.
    const Bad bad[] = {
        {{"import-sqx", m5.string(), "--symbol", "GBPUSD", "--tz-offset", "0", "--price-side", "bid", "--data-root",
          root},
         1,
         "Error: No se importó nada: el archivo tiene barras de 5 minutos; solo se importan ticks o barras M1."},
        {{"import-sqx", csv.string(), "--symbol", "EURUSD", "--tz-offset", "2", "--data-root", root}, 1, "price_side"},
        {{"import-sqx", csv.string(), "--symbol", "EURUSD", "--tz-offset", "2", "--price-side", "ask", "--data-root",
          root},
         2,
         "'ask' no es un lado admitido (usa bid o mid)"},
        {{"import-sqx", csv.string(), "--symbol", "EURUSD"}, 2, "tz-offset"},
        {{"download-dukascopy", "EURUSD", "2024-01-02"}, 2, "end"},
        {{"download-dukascopy", "EURUSD", "2024-13-02", "2024-12-01"}, 2, "fecha inválida"},
        {{"download-dukascopy", "NOPE", "2024-01-02", "2024-01-02", "--data-root", root},
         1,
         "Símbolo desconocido en config/symbols.json: NOPE"},
    };
    for (const auto& b : bad) {
        std::ostringstream o, e;
        EXPECT_EQ(corvane::ui::run_data_cli(b.args, o, e), b.rc) << e.str();
        // Looks in both streams together, so the test fixes the wording of a message but not the
        // stream it is printed to.
        EXPECT_NE((o.str() + e.str()).find(b.needle), std::string::npos) << o.str() << e.str();
    }
    // The refused M5 import must not leave even an empty symbol folder behind.
    EXPECT_FALSE(fs::exists(fs::path(root) / "GBPUSD"));

    // The help offers only the sides the import takes.
    std::ostringstream help, help_err;
    EXPECT_EQ(corvane::ui::run_data_cli({"import-sqx", "--help"}, help, help_err), 0) << help_err.str();
    const std::string offered = help.str() + help_err.str();
    EXPECT_NE(offered.find("--price-side"), std::string::npos) << offered;
    EXPECT_NE(offered.find("{bid,mid}"), std::string::npos) << offered;
    // Searches for the bare letters, so any help text containing a word such as "task" or "mask"
    // would fail here too.
    EXPECT_EQ(offered.find("ask"), std::string::npos) << offered;
}

TEST_F(DataRoutes, TheProgramDispatchesTheImportCommandsBeforeTheShellStarts) {
    const fs::path csv = dir_.path() / "export.csv";
    // This export has no Volume column, which the import accepts, and it is read as mid prices,
    // the other side the option allows.
    std::ofstream(csv) << "Date,Time,Open,High,Low,Close\n2024.01.02,10:00,1.1,1.2,1.0,1.15\n";
    const fs::path root = dir_.path() / "process-data";
    // Runs the built program as a process of its own, so the dispatch in its entry point is tested
    // and not just run_data_cli. HOME and LOCALAPPDATA point into the temporary folder to keep the
    // child away from the user's own files.
    corvane::testing::ChildProcess child(
        {std::string(CORVANE_TEST_BINARY_DIR) + "/bin/corvane_backtester", "import-sqx", csv.string(), "--symbol",
         "EURUSD", "--tz-offset", "0", "--price-side", "mid", "--data-root", root.string()},
        {{"LOCALAPPDATA", (dir_.path() / "local").string()}, {"HOME", dir_.path().string()}});
    // A child that started the shell by mistake would keep running, so the wait is limited to 60
    // seconds. The output is attached to explain a failure.
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << child.output();
    EXPECT_TRUE(fs::exists(root / "EURUSD" / "m1" / "2024.parquet"));
    // No shell: no server started, no log folder made.
    EXPECT_EQ(child.output().find("Backend arrancando"), std::string::npos);
}

}  // namespace
