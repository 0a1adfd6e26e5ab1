/*
 * Checks the decoding of .bi5 bodies, feed addresses and dates, the printed summary, and whole
 * downloads into a temporary store. Bodies are built here by packing records big-endian and
 * compressing them with liblzma, so expected ticks follow from known integers. The download tests
 * point download_range at a local FeedStandIn through the base URL environment variable, then
 * compare the report, the cache files, the stored rows and the feed's request log. Several of them
 * download twice and clear the log in between, to tell what came from the cache.
 */
#include "corvane_backtester/data/dukascopy.hpp"

#include <gtest/gtest.h>
#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/dukascopy_bi5.hpp"
#include "corvane_backtester/data/store.hpp"
#include "dukascopy_feed.hpp"
#include "process.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
namespace fs = std::filesystem;
using corvane::testing::FeedStandIn;
using corvane::testing::TempDir;
using data::CalendarDate;
using data::DownloadGranularity;
using data::DownloadOptions;
using data::DownloadReport;
using data::HourStatus;

namespace {

// ---- Building .bi5 bodies
// ------------------------------------------------------------------------

void put_be32(std::string& out, std::uint32_t v) {
    // Most significant byte first, whatever the host's byte order: 1500 (0x05DC) goes out as 00 00
    // 05 DC.
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// One tick as a 20-byte record holds it, in this field order: ms counts from the start of the
// hour, prices are integers still to be scaled by the symbol's digits, and ask comes before bid in
// both pairs.
struct Rec {
    std::int32_t ms;
    std::int32_t ask;
    std::int32_t bid;
    float ask_volume;
    float bid_volume;
};

std::string records(const std::vector<Rec>& recs) {
    std::string out;
    for (const Rec& r : recs) {
        put_be32(out, static_cast<std::uint32_t>(r.ms));
        put_be32(out, static_cast<std::uint32_t>(r.ask));
        put_be32(out, static_cast<std::uint32_t>(r.bid));
        // Volumes travel as the raw bits of the float, not as a converted integer: 1.5f goes out
        // as 3F C0 00 00. memcpy reads those bits without breaking the aliasing rules.
        std::uint32_t bits = 0;
        std::memcpy(&bits, &r.ask_volume, 4);
        put_be32(out, bits);
        std::memcpy(&bits, &r.bid_volume, 4);
        put_be32(out, bits);
    }
    return out;
}

// The legacy .lzma container, as the feed serves it.
std::string lzma_alone(std::string_view raw) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 1);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK) throw std::runtime_error("encoder");
    // A first guess at the size, with spare room for the header and for input that does not
    // compress; the loop doubles it when it fills up.
    std::string out(raw.size() + 1024, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(raw.data());
    stream.avail_in = raw.size();
    std::size_t produced = 0;
    for (;;) {
        if (produced == out.size()) out.resize(out.size() * 2);
        // Set again on every pass, because resize may have moved the buffer. produced keeps the
        // place where writing goes on.
        stream.next_out = reinterpret_cast<std::uint8_t*>(out.data()) + produced;
        stream.avail_out = out.size() - produced;
        // The whole input is handed over at once, so every call can say LZMA_FINISH. LZMA_OK then
        // only means that more output is to come; the stream is complete at LZMA_STREAM_END.
        const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        produced = out.size() - stream.avail_out;
        if (ret == LZMA_STREAM_END) break;
        if (ret != LZMA_OK) throw std::runtime_error("encode");
    }
    lzma_end(&stream);
    out.resize(produced);
    return out;
}

std::string bi5(const std::vector<Rec>& recs) { return lzma_alone(records(recs)); }

// A small deterministic generator, so the fuzz cases are the same on every run.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        // The state only steps by a constant; the mixing below works on a copy. The same seed
        // therefore gives the same sequence on any platform.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // n must not be zero, as it is the divisor. The result lies in 0 .. n - 1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

std::string iso(common::UtcMicros t) { return common::iso_utc(t); }

void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a test goes on to read it.
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& file) { return common::read_file(file); }

// ---- Decoding ----------------------------------------------------------------------------------

TEST(Bi5Decode, RecordBecomesTickScaledByDigits) {
    // Five big-endian words: 0x05DC = 1500 ms, 0x01ADC9 = 110025 ask, 0x01ADC4 = 110020 bid, then
    // the floats 1.5 (ask volume) and 2.25 (bid volume).
    const std::uint8_t bytes[] = {0x00, 0x00, 0x05, 0xdc, 0x00, 0x01, 0xad, 0xc9, 0x00, 0x01,
                                  0xad, 0xc4, 0x3f, 0xc0, 0x00, 0x00, 0x40, 0x10, 0x00, 0x00};
    const common::UtcMicros hour =
        common::parse_iso_instant("2024-01-02T10:00:00Z", common::OffsetRule::require).value();
    data::TickColumns out;
    ASSERT_EQ(data::append_bi5_records(bytes, hour, 5, out), 1u);
    EXPECT_EQ(iso(out.timestamp_utc[0]), "2024-01-02T10:00:01.500000+00:00");
    // An exact comparison of doubles: the scaled price must be the very value the literal 1.1002
    // gives. Dividing 110020 by 100000 yields it, while multiplying by a rounded 0.00001 may end
    // one bit off.
    EXPECT_EQ(out.bid[0], 1.1002);
    EXPECT_EQ(out.ask[0], 1.10025);
    EXPECT_EQ(out.bid_volume[0], 2.25);
    EXPECT_EQ(out.ask_volume[0], 1.5);

    // The same record through the compressed form, appended after what is there.
    data::Bi5Decoder decoder;
    const std::string body = lzma_alone(std::string(reinterpret_cast<const char*>(bytes), 20));
    EXPECT_EQ(decoder.decode(body, hour, 5, out), 1u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.bid[1], 1.1002);
    EXPECT_EQ(out.timestamp_utc[1], out.timestamp_utc[0]);
}

TEST(Bi5Decode, NegativePricesAndOtherDigits) {
    data::TickColumns out;
    // The second record would come out wrong if prices were read as unsigned: -5 at three digits
    // is -0.005. Its time is the last millisecond of an hour; from hour start 0 it becomes
    // 3599999000 microseconds, which no longer fits a signed 32-bit integer.
    const std::string raw = records({{0, 4783250, 4783000, 0.5f, 1.0f}, {3599999, -5, -7, 0.f, 0.f}});
    ASSERT_EQ(data::append_bi5_records({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}, 0, 3, out), 2u);
    EXPECT_EQ(out.bid[0], 4783.0);
    EXPECT_EQ(out.ask[0], 4783.25);
    EXPECT_EQ(out.ask[1], -0.005);
    EXPECT_EQ(out.bid[1], -0.007);
    EXPECT_EQ(out.timestamp_utc[1], 3599999000);
}

TEST(Bi5Decode, BodiesAndTheirOutcomes) {
    struct Case {
        const char* name;
        std::string body;
        std::size_t ticks;         // when no error
        const char* error_prefix;  // nullptr for success
    };
    const std::string three = bi5({{1, 10, 9, 1, 1}, {2, 11, 10, 1, 1}, {3, 12, 11, 1, 1}});
    // The encoder states no size, so only the marker at the end of the stream tells the decoder it
    // is done. Without the last six bytes the input runs out before that.
    std::string truncated = three.substr(0, three.size() - 6);
    // No bytes at all and a valid stream of zero bytes are both a success without ticks. The
    // 21-byte case decompresses well and fails only afterwards, because it is not a whole number
    // of 20-byte records.
    const std::vector<Case> cases = {
        {"empty body", "", 0, nullptr},
        {"stream of nothing", lzma_alone(""), 0, nullptr},
        {"three records", three, 3, nullptr},
        {"21 bytes", lzma_alone(std::string(21, 'x')), 0,
         "Tamaño de datos .bi5 inesperado: 21 bytes (no es múltiplo de 20)"},
        {"not lzma", "<html>error</html>", 0, "LZMA inválido: "},
        {"short header", std::string("\x5d\x00\x00", 3), 0, "LZMA inválido: "},
        {"truncated", truncated, 0, "LZMA inválido: "},
    };
    data::Bi5Decoder decoder;  // one decoder for all: state must not leak from a failure
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data::TickColumns out;
        if (c.error_prefix == nullptr) {
            EXPECT_EQ(decoder.decode(c.body, 0, 5, out), c.ticks);
            EXPECT_EQ(out.size(), c.ticks);
        } else {
            try {
                decoder.decode(c.body, 0, 5, out);
                ADD_FAILURE() << "no error";
            } catch (const data::Bi5Error& e) {
                // Searching backwards from position 0 can match only at the start, so 0 means the
                // message begins with the prefix. What follows the LZMA prefix is left open, as it
                // depends on the kind of damage.
                EXPECT_EQ(std::string(e.what()).rfind(c.error_prefix, 0), 0u) << e.what();
            }
            // A refused body must leave no rows behind in the caller's columns, not even those of
            // records that came out before the damage.
            EXPECT_EQ(out.size(), 0u);
        }
    }
}

TEST(Bi5Decode, HeaderWithDeclaredSize) {
    const std::string raw = records({{5, 100, 99, 1, 2}, {6, 101, 100, 3, 4}});
    std::string body = lzma_alone(raw);
    // The encoder writes "size unknown"; the feed's files usually state it.
    const std::uint64_t size = raw.size();
    // The header is one properties byte, four bytes of dictionary size, then the uncompressed size
    // as eight little-endian bytes from offset 5. Two records make 40 bytes, so these become 28 00
    // 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) body[5 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    data::Bi5Decoder decoder;
    data::TickColumns out;
    EXPECT_EQ(decoder.decode(body, 0, 2, out), 2u);
    EXPECT_EQ(out.ask[1], 1.01);
}

// Random and mutated bodies: every outcome is a decode or a Spanish Bi5Error, never a crash,
// a hang or another exception, and the decoder stays usable afterwards.
TEST(Bi5Decode, FuzzedBodiesFailCleanly) {
    SplitMix rng{20240102};
    std::vector<std::string> seeds;
    // Seeds run from an empty stream to 40 records, the longest last; the final check of this test
    // counts on that order.
    for (int n : {0, 1, 2, 7, 40}) {
        std::vector<Rec> recs;
        for (int i = 0; i < n; ++i) {
            // A braced list is evaluated left to right, so the generator is drawn from in a fixed
            // order with every compiler. The prices keep the low 32 bits of a draw and may be
            // negative.
            recs.push_back({static_cast<std::int32_t>(rng.below(3600000)), static_cast<std::int32_t>(rng.next()),
                            static_cast<std::int32_t>(rng.next()), 1.5f, 2.5f});
        }
        seeds.push_back(bi5(recs));
    }
    data::Bi5Decoder decoder;
    int decoded = 0;
    int refused = 0;
    // The remainder picks the kind of damage, so each of the five kinds gets 2000 bodies.
    for (int iteration = 0; iteration < 10000; ++iteration) {
        std::string body;
        switch (iteration % 5) {
            case 0: {  // random bytes
                body.resize(rng.below(600));
                for (char& ch : body) ch = static_cast<char>(rng.next());
                break;
            }
            case 1: {  // flipped bytes
                body = seeds[rng.below(seeds.size())];
                const std::size_t flips = 1 + rng.below(8);
                for (std::size_t i = 0; i < flips && !body.empty(); ++i) {
                    // XOR with 1 to 255 changes the byte on every flip; with 0 it could leave it
                    // as it was. Two flips may still meet on one byte and cancel out.
                    body[rng.below(body.size())] ^= static_cast<char>(1 + rng.below(255));
                }
                break;
            }
            case 2: {  // truncated or extended
                body = seeds[rng.below(seeds.size())];
                if (rng.below(2) == 0) {
                    // The + 1 lets the new length be anything from 0 to the full size, so the body
                    // may also come out empty or unchanged.
                    body.resize(rng.below(body.size() + 1));
                } else {
                    const std::size_t extra = 1 + rng.below(64);
                    for (std::size_t i = 0; i < extra; ++i) body.push_back(static_cast<char>(rng.next()));
                }
                break;
            }
            case 3: {  // a valid-looking header with random properties, dictionary and size
                body = seeds[rng.below(seeds.size())];
                // The 13 header bytes are redrawn with a chance of one in three each, while the
                // compressed data stays intact. A random dictionary size can ask for up to 4 GiB;
                // a std::bad_alloc thrown because of it would land in the last handler below and
                // fail the test.
                for (int i = 0; i < 13 && i < static_cast<int>(body.size()); ++i) {
                    if (rng.below(3) == 0) body[i] = static_cast<char>(rng.next());
                }
                break;
            }
            default: {  // a real header in front of random data
                body = seeds[rng.below(seeds.size())].substr(0, 13);
                const std::size_t extra = rng.below(400);
                for (std::size_t i = 0; i < extra; ++i) body.push_back(static_cast<char>(rng.next()));
                break;
            }
        }
        data::TickColumns out;
        try {
            const std::size_t n = decoder.decode(body, 0, 5, out);
            // The returned count has to match the rows really appended, also for bodies that
            // decode by chance.
            EXPECT_EQ(out.size(), n);
            ++decoded;
        } catch (const data::Bi5Error& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.rfind("LZMA inválido: ", 0) == 0 ||
                        message.rfind("Tamaño de datos .bi5 inesperado: ", 0) == 0)
                << message;
            EXPECT_EQ(out.size(), 0u);
            ++refused;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected exception: " << e.what();
        }
    }
    // These two guard the test itself: if all bodies were refused, or none, the loop above would
    // have exercised one outcome only.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
    data::TickColumns out;
    // The same decoder that has just met all the damaged bodies must still read the intact
    // 40-record seed in full.
    EXPECT_EQ(decoder.decode(seeds.back(), 0, 5, out), 40u);
}

// ---- Addresses, dates ---------------------------------------------------------------------------

TEST(DukascopyAddress, MonthCountsFromZeroOnTheFeedAndFromOneInTheCache) {
    struct Case {
        CalendarDate day;
        int hour;
        const char* url;
        const char* cache;
    };
    // The December case shows that the shift touches the month alone: 2023-12-31 is 2023/11/31 on
    // the feed, with neither the year nor the day moved.
    const std::vector<Case> cases = {
        {{2024, 1, 5},
         7,
         "https://feed.example/datafeed/EURUSD/2024/00/05/07h_ticks.bi5",
         "/c/EURUSD/2024/01/05/07h_ticks.bi5"},
        {{2023, 12, 31},
         23,
         "https://feed.example/datafeed/EURUSD/2023/11/31/23h_ticks.bi5",
         "/c/EURUSD/2023/12/31/23h_ticks.bi5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(data::dukascopy_hour_url("https://feed.example/datafeed", "EURUSD", c.day, c.hour), c.url);
        EXPECT_EQ(data::dukascopy_cache_path("/c", "EURUSD", c.day, c.hour).string(), c.cache);
    }
    EXPECT_EQ(data::default_dukascopy_cache_dir("/d").string(), "/d/.cache/dukascopy");
}

TEST(DukascopyAddress, BaseUrlSetting) {
    const char* name = data::DUKASCOPY_BASE_URL_ENV.data();
    unsetenv(name);
    EXPECT_EQ(data::resolve_dukascopy_base_url(), data::DEFAULT_DUKASCOPY_BASE_URL);
    // A variable that is set but empty counts as not set and gives the default.
    setenv(name, "", 1);
    EXPECT_EQ(data::resolve_dukascopy_base_url(), data::DEFAULT_DUKASCOPY_BASE_URL);
    // The trailing slash is dropped, since the hour's address is joined on with a slash of its own
    // and would otherwise contain two in a row.
    setenv(name, "http://127.0.0.1:9/datafeed/", 1);
    EXPECT_EQ(data::resolve_dukascopy_base_url(), "http://127.0.0.1:9/datafeed");
    setenv(name, "file:///etc/datafeed", 1);
    EXPECT_THROW(data::resolve_dukascopy_base_url(), common::BadInputError);
    // The environment belongs to the whole process, so a value left behind would reach the tests
    // that run later.
    unsetenv(name);
}

TEST(DukascopyDates, ParseFormatAndIncrementalRange) {
    EXPECT_EQ(data::parse_date("2024-02-29"), (CalendarDate{2024, 2, 29}));
    // In turn: no leap day in 2023, no month 13, a month with one digit, text after the date, and
    // nothing at all. The parser takes only a real date written in full as YYYY-MM-DD.
    for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "2024-01-01T00", ""}) {
        EXPECT_FALSE(data::parse_date(bad).has_value()) << bad;
    }
    EXPECT_EQ(data::format_date({987, 3, 4}), "0987-03-04");

    auto at = [](const char* text) { return common::parse_iso_instant(text, common::OffsetRule::require).value(); };
    // Start is the newest stored day, end the UTC day before now, whatever the local zone says.
    const data::DateRange r =
        data::incremental_update_range(at("2024-03-05T14:00:00Z"), at("2024-03-07T00:30:00+00:00"));
    EXPECT_EQ(r.start, (CalendarDate{2024, 3, 5}));
    EXPECT_EQ(r.end, (CalendarDate{2024, 3, 6}));
    // 23:30 UTC on the 6th is already the 7th at UTC+2: still only up to the 5th.
    const data::DateRange late =
        data::incremental_update_range(at("2024-03-05T14:00:00Z"), at("2024-03-07T01:30:00+02:00"));
    EXPECT_EQ(late.end, (CalendarDate{2024, 3, 5}));
    // Newest data and the present fall on the same day: start is the 6th and end the 5th. A range
    // turned round like this means there is no complete day to fetch. download_range refuses such
    // a range, so a caller has to compare the two dates first.
    const data::DateRange done = data::incremental_update_range(at("2024-03-06T10:00:00Z"), at("2024-03-06T23:00:00Z"));
    EXPECT_GT(done.start, done.end);
}

TEST(DukascopySummary, LinesOfAFinishedDownload) {
    DownloadReport r;
    r.symbol = "EURUSD";
    r.start = {2024, 1, 1};
    r.end = {2024, 1, 2};
    // The four outcomes below add up to the total: 20 + 10 + 6 + 12 = 48.
    r.hours_total = 48;
    r.hours_ok = 20;
    r.hours_empty = 10;
    r.hours_not_found = 6;
    r.hours_error = 12;
    r.ticks_downloaded = 12345;
    for (int h = 0; h < 12; ++h) {
        r.errors.push_back({{2024, 1, 2}, h, 0, HourStatus::error, "fallo " + std::to_string(h)});
    }
    data::WriteStats ticks;
    // After the year come the rows before, the rows handed in and the rows afterwards. New rows
    // are 12400 - 100 = 12300, and the other 12345 - 12300 = 45 were duplicates.
    ticks.years.push_back({2024, 100, 12345, 12400});
    r.write_stats = ticks;
    std::vector<std::string> expected = {
        "Símbolo: EURUSD  Rango: 2024-01-01 .. 2024-01-02",
        "Horas: 48 total, 20 con datos, 10 vacías (mercado cerrado), 6 no publicadas, 12 con error",
        "Ticks descargados: 12345",
        "Filas nuevas escritas (tick): 12300  deduplicadas: 45",
    };
    // Twelve errors went in, but the summary lists only the first ten, hours 00 to 09, and adds no
    // line about the rest.
    for (int h = 0; h < 10; ++h) {
        char line[64];
        std::snprintf(line, sizeof line, "  ERROR 2024-01-02 %02dh: fallo %d", h, h);
        expected.push_back(line);
    }
    EXPECT_EQ(r.summary_lines(), expected);

    data::WriteStats bars;
    bars.years.push_back({2024, 0, 500, 500});
    r.write_stats_m1 = bars;
    // With the tick statistics gone, their line has to disappear instead of showing zeros, and the
    // m1 line takes its place. The error lines go in the same way once the list is empty.
    r.write_stats.reset();
    r.errors.clear();
    std::ostringstream printed;
    data::print_download_summary(r, printed);
    EXPECT_EQ(printed.str(),
              "Símbolo: EURUSD  Rango: 2024-01-01 .. 2024-01-02\n"
              "Horas: 48 total, 20 con datos, 10 vacías (mercado cerrado), 6 no publicadas, 12 con "
              "error\n"
              "Ticks descargados: 12345\n"
              "Filas nuevas escritas (m1): 500  deduplicadas: 0\n");
}

// ---- Downloads against the stand-in feed
// ---------------------------------------------------------

class DukascopyDownload : public ::testing::Test {
protected:
    void SetUp() override {
        setenv(data::DUKASCOPY_BASE_URL_ENV.data(), feed.base_url().c_str(), 1);
        options.data_root = root();
        // Keeps the tests with failing hours short. The test of the retry schedule sets a longer
        // delay itself.
        options.retry_delay = std::chrono::milliseconds(10);
    }
    // Later tests must not inherit the address of a server that stops with this fixture.
    void TearDown() override { unsetenv(data::DUKASCOPY_BASE_URL_ENV.data()); }

    // The folder is not created here, so a test can tell from its absence that a download wrote
    // nothing.
    fs::path root() const { return dir.path() / "data"; }
    // Uses the calendar month, unlike path() below: January is 01 here and 00 there.
    fs::path cache(const std::string& feed_symbol, CalendarDate day, int hour) const {
        char tail[64];
        std::snprintf(tail, sizeof tail, "%04d/%02d/%02d/%02dh_ticks.bi5", day.year, day.month, day.day, hour);
        return root() / ".cache" / "dukascopy" / feed_symbol / tail;
    }
    // The feed's path of an hour, the month counted from 0.
    static std::string path(const std::string& feed_symbol, CalendarDate day, int hour) {
        char tail[64];
        std::snprintf(tail, sizeof tail, "%04d/%02d/%02d/%02dh_ticks.bi5", day.year, day.month - 1, day.day, hour);
        return "/datafeed/" + feed_symbol + "/" + tail;
    }
    // An hour of 24 gives the next midnight, which the tests use as the end of a day.
    static common::UtcMicros hour_start(CalendarDate day, int hour) {
        return data::start_of_day(day) + hour * common::kMicrosPerHour;
    }

    TempDir dir;
    FeedStandIn feed;
    DownloadOptions options;
};

// A day in the past, so all of its hours have ended and may be cached.
constexpr CalendarDate kTuesday{2024, 1, 2};

TEST_F(DukascopyDownload, DayWithDataHolesDamageAndClosedHours) {
    const std::string h10 = bi5({{1500, 110025, 110020, 1.5f, 2.25f},
                                 {60000, 110030, 110021, 1.f, 1.f},
                                 {3599999, 110040, 110035, 0.75f, 0.5f}});
    const std::string h11 = bi5({{0, 110100, 110090, 1.f, 1.f}, {10, 110101, 110091, 1.f, 1.f}});
    const std::string h15 = bi5({{250, 109990, 109980, 3.f, 4.f}});
    feed.answer(path("EURUSD", kTuesday, 10), {{200, h10}});
    feed.answer(path("EURUSD", kTuesday, 11), {{200, h11}});
    feed.answer(path("EURUSD", kTuesday, 12), {{200, "<html>Bad gateway</html>"}});
    feed.answer(path("EURUSD", kTuesday, 13), {{200, ""}});
    feed.answer(path("EURUSD", kTuesday, 14), {{200, lzma_alone(std::string(21, '\0'))}});
    // A server error first and data on the second request: the retry must turn this hour into a
    // good one, with no trace in the errors.
    feed.answer(path("EURUSD", kTuesday, 15), {{503, ""}, {200, h15}});

    std::vector<std::int64_t> completed;
    std::vector<std::int64_t> totals;
    std::vector<CalendarDate> days;
    // The lambda takes no lock, so it counts on progress calls coming one at a time even when
    // hours run on several threads. The later check that the counts arrive as 1, 2, 3 up to 24
    // asks for the same.
    options.progress = [&](std::int64_t done, std::int64_t total, CalendarDate day) {
        completed.push_back(done);
        totals.push_back(total);
        days.push_back(day);
    };
    const DownloadReport r = data::download_range("EURUSD", kTuesday, kTuesday, options);

    EXPECT_EQ(r.hours_total, 24);
    EXPECT_EQ(r.hours_ok, 3);
    EXPECT_EQ(r.hours_empty, 1);
    EXPECT_EQ(r.hours_not_found, 18);
    EXPECT_EQ(r.hours_error, 2);
    // Three ticks from hour 10, two from hour 11 and one from hour 15.
    EXPECT_EQ(r.ticks_downloaded, 6);
    ASSERT_EQ(r.errors.size(), 2u);
    // Keyed by hour, so the checks do not depend on the order in which the errors were reported.
    std::map<int, std::string> errors;
    for (const auto& e : r.errors) {
        EXPECT_EQ(e.status, HourStatus::error);
        EXPECT_EQ(e.day, kTuesday);
        errors[e.hour] = e.error.value_or("");
    }
    EXPECT_EQ(errors[12].rfind("LZMA inválido: ", 0), 0u) << errors[12];
    EXPECT_EQ(errors[14], "Tamaño de datos .bi5 inesperado: 21 bytes (no es múltiplo de 20)");

    // Progress: once per hour, on a total of 24, ending at 1.0.
    ASSERT_EQ(completed.size(), 24u);
    for (std::size_t i = 0; i < completed.size(); ++i) {
        EXPECT_EQ(completed[i], static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(totals[i], 24);
        EXPECT_EQ(days[i], kTuesday);
    }
    EXPECT_DOUBLE_EQ(static_cast<double>(completed.back()) / totals.back(), 1.0);

    // Cache: bodies that decoded (the empty one as an empty file), nothing for 404s or damage.
    EXPECT_EQ(read_bytes(cache("EURUSD", kTuesday, 10)), h10);
    EXPECT_EQ(read_bytes(cache("EURUSD", kTuesday, 15)), h15);
    EXPECT_TRUE(fs::exists(cache("EURUSD", kTuesday, 13)));
    EXPECT_EQ(fs::file_size(cache("EURUSD", kTuesday, 13)), 0u);
    EXPECT_FALSE(fs::exists(cache("EURUSD", kTuesday, 12)));
    EXPECT_FALSE(fs::exists(cache("EURUSD", kTuesday, 14)));
    EXPECT_FALSE(fs::exists(cache("EURUSD", kTuesday, 3)));
    EXPECT_EQ(feed.requests(path("EURUSD", kTuesday, 15)), 2u);
    EXPECT_EQ(feed.requests(path("EURUSD", kTuesday, 3)), 1u);  // a 404 is not retried

    // The store: six ticks in time order with the catalogue's five digits.
    ASSERT_TRUE(r.write_stats.has_value());
    EXPECT_EQ(r.write_stats->rows_added(), 6);
    EXPECT_FALSE(r.write_stats_m1.has_value());
    data::MarketDataStore store(root());
    const data::TickColumns ticks = store.read_ticks("EURUSD", hour_start(kTuesday, 0), hour_start(kTuesday, 24));
    ASSERT_EQ(ticks.size(), 6u);
    EXPECT_EQ(iso(ticks.timestamp_utc[0]), "2024-01-02T10:00:01.500000+00:00");
    EXPECT_EQ(ticks.bid[0], 1.1002);
    EXPECT_EQ(ticks.ask[0], 1.10025);
    EXPECT_EQ(ticks.bid_volume[0], 2.25);
    EXPECT_EQ(ticks.ask_volume[0], 1.5);
    EXPECT_EQ(iso(ticks.timestamp_utc[2]), "2024-01-02T10:59:59.999000+00:00");
    EXPECT_EQ(ticks.ask[2], 1.1004);
    EXPECT_EQ(iso(ticks.timestamp_utc[3]), "2024-01-02T11:00:00+00:00");
    EXPECT_EQ(iso(ticks.timestamp_utc[5]), "2024-01-02T15:00:00.250000+00:00");
    EXPECT_EQ(ticks.bid[5], 1.0998);
    // With the granularity left at its default, ticks are stored and no minute bars.
    EXPECT_FALSE(fs::exists(root() / "EURUSD" / "m1"));

    // Again: cached hours cost no request, the holes are asked for again, nothing duplicates.
    feed.forget_requests();
    // This replaces the earlier answers for the hour and starts at the first again. Hour 14 keeps
    // its damaged body, so one error remains in the second run.
    feed.answer(path("EURUSD", kTuesday, 12), {{200, h11}});  // the damaged hour mended
    const DownloadReport again = data::download_range("EURUSD", kTuesday, kTuesday, options);
    for (int h : {10, 11, 13, 15}) EXPECT_EQ(feed.requests(path("EURUSD", kTuesday, h)), 0u) << h;
    // Neither a 404 nor a damaged body left a cache file, so these hours are asked for again. The
    // count of 1 for hour 14 also shows that a body which does not decode is not retried within a
    // run, unlike a 503.
    for (int h : {3, 12, 14}) EXPECT_EQ(feed.requests(path("EURUSD", kTuesday, h)), 1u) << h;
    EXPECT_EQ(again.hours_ok, 4);
    EXPECT_EQ(again.hours_empty, 1);
    EXPECT_EQ(again.hours_error, 1);
    // The six ticks from before, read back from the cache, and two from hour 12. That hour now
    // carries the same bytes as hour 11, but its ticks are timed from 12:00, so they are new rows
    // and not duplicates.
    EXPECT_EQ(again.ticks_downloaded, 8);
    ASSERT_TRUE(again.write_stats.has_value());
    EXPECT_EQ(again.write_stats->rows_added(), 2);  // only the mended hour is new
    EXPECT_EQ(again.write_stats->rows_deduplicated(), 6);
    EXPECT_EQ(read_bytes(cache("EURUSD", kTuesday, 12)), h11);
}

TEST_F(DukascopyDownload, FeedNameDigitsAndGranularities) {
    // US500 is stored under its own name and fetched under the feed's; three digits.
    const std::string body = bi5(
        {{0, 4783250, 4783000, 1.f, 2.f}, {30000, 4784000, 4783500, 1.f, 1.f}, {61000, 4781000, 4780000, 1.f, 1.f}});
    feed.answer(path("USA500IDXUSD", kTuesday, 14), {{200, body}});

    options.dukascopy_symbol = "USA500IDXUSD";
    options.granularity = DownloadGranularity::m1;
    const DownloadReport m1 = data::download_range("US500", kTuesday, kTuesday, options);
    EXPECT_FALSE(m1.write_stats.has_value());
    ASSERT_TRUE(m1.write_stats_m1.has_value());
    EXPECT_EQ(m1.write_stats_m1->rows_added(), 2);
    EXPECT_FALSE(fs::exists(root() / "US500" / "tick"));
    EXPECT_TRUE(fs::exists(cache("USA500IDXUSD", kTuesday, 14)));
    // The feed's name shows up only inside the cache; the store knows the instrument by its own
    // name.
    EXPECT_FALSE(fs::exists(root() / "USA500IDXUSD"));

    data::MarketDataStore store(root());
    const data::BarColumns bars = store.read_m1("US500", hour_start(kTuesday, 0), hour_start(kTuesday, 24));
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(iso(bars.timestamp_utc[0]), "2024-01-02T14:00:00+00:00");
    EXPECT_EQ(bars.open_bid[0], 4783.0);
    EXPECT_EQ(bars.high_bid[0], 4783.5);
    EXPECT_EQ(bars.close_ask[0], 4784.0);
    // A bar's volume adds both sides of all its ticks: 1 + 2 from the first and 1 + 1 from the
    // second.
    EXPECT_EQ(bars.volume[0], 5.0);
    EXPECT_EQ(bars.low_bid[1], 4780.0);

    // "both" from the cache alone: ticks and bars, no request.
    feed.forget_requests();
    options.granularity = DownloadGranularity::both;
    const DownloadReport both = data::download_range("US500", kTuesday, kTuesday, options);
    EXPECT_EQ(feed.requests(path("USA500IDXUSD", kTuesday, 14)), 0u);
    ASSERT_TRUE(both.write_stats.has_value());
    ASSERT_TRUE(both.write_stats_m1.has_value());
    // The first run stored bars only, so all three ticks are new now, while the two bars built
    // again from the same cached body are duplicates.
    EXPECT_EQ(both.write_stats->rows_added(), 3);
    EXPECT_EQ(both.write_stats_m1->rows_deduplicated(), 2);
    const data::TickColumns ticks = store.read_ticks("US500", hour_start(kTuesday, 0), hour_start(kTuesday, 24));
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_EQ(ticks.ask[0], 4783.25);
}

TEST_F(DukascopyDownload, RetriesWaitLongerEachTimeThenGiveUp) {
    options.retry_delay = std::chrono::milliseconds(500);  // the real schedule: 0.5, 1, 2 s
    feed.answer(path("EURUSD", kTuesday, 10), {{503, ""}});
    feed.answer(path("EURUSD", kTuesday, 11), {{500, ""}, {503, ""}, {200, bi5({{0, 2, 1, 1, 1}})}});
    const DownloadReport r = data::download_range("EURUSD", kTuesday, kTuesday, options);

    EXPECT_EQ(r.hours_ok, 1);
    EXPECT_EQ(r.hours_error, 1);
    EXPECT_EQ(feed.requests(path("EURUSD", kTuesday, 11)), 3u);
    const auto times = feed.arrivals(path("EURUSD", kTuesday, 10));
    // The first attempt and three retries, the default number.
    ASSERT_EQ(times.size(), 4u);
    // Each bound lies 50 ms under the planned wait to leave room for timing jitter. There is no
    // upper bound, since a busy machine can stretch a gap without anything being wrong.
    const double minimum_gaps[] = {0.45, 0.95, 1.95};
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double gap = std::chrono::duration<double>(times[i] - times[i - 1]).count();
        EXPECT_GE(gap, minimum_gaps[i - 1]) << "wait before attempt " << i + 1;
    }
    ASSERT_EQ(r.errors.size(), 1u);
    // The message counts attempts, not retries: three retries are 4 attempts, and none at all, as
    // further down, is 1.
    EXPECT_EQ(r.errors[0].error.value(),
              "Fallo al descargar " + feed.base_url() + "/EURUSD/2024/00/02/10h_ticks.bi5 tras 4 intentos");
    EXPECT_FALSE(fs::exists(cache("EURUSD", kTuesday, 10)));

    // Without retries a failing hour is asked for once.
    feed.forget_requests();
    options.retries = 0;
    const DownloadReport once = data::download_range("EURUSD", kTuesday, kTuesday, options);
    EXPECT_EQ(feed.requests(path("EURUSD", kTuesday, 10)), 1u);
    EXPECT_EQ(once.errors.at(0).error.value(),
              "Fallo al descargar " + feed.base_url() + "/EURUSD/2024/00/02/10h_ticks.bi5 tras 1 intentos");
}

TEST_F(DukascopyDownload, HourNotEndedYetIsNeverCached) {
    // Stay clear of an hour boundary so "current" means the same hour throughout.
    const auto seconds_into_hour = [] {
        return common::floor_mod(common::now_utc(), common::kMicrosPerHour) / common::kMicrosPerSecond;
    };
    // With less than ten seconds of the hour left, twelve seconds of sleep carry the test over the
    // boundary. Otherwise the hour worked out below could already have ended when the downloader
    // looks at the clock.
    if (seconds_into_hour() > 3590) std::this_thread::sleep_for(std::chrono::seconds(12));
    const common::UtcMicros now = common::now_utc();
    const CalendarDate today = data::utc_date_of(now);
    const int hour = static_cast<int>(common::floor_mod(now, common::kMicrosPerDay) / common::kMicrosPerHour);
    // Stepping back in time, and not from hour to hour - 1, also works just after midnight: at
    // 00:30 the previous hour is 23 of the day before.
    const common::UtcMicros previous = now - common::kMicrosPerHour;
    const CalendarDate previous_day = data::utc_date_of(previous);
    const int previous_hour =
        static_cast<int>(common::floor_mod(previous, common::kMicrosPerDay) / common::kMicrosPerHour);
    // Starting a day early keeps the previous hour inside the range even when today is less than
    // an hour old.
    const CalendarDate yesterday = data::date_from_days(data::days_since_epoch(today) - 1);

    // EURUSD: the current hour answers empty (it may simply not be published yet); GBPUSD: the
    // current hour already has ticks. The hour before has ended, and is cached.
    feed.answer(path("EURUSD", today, hour), {{200, ""}});
    feed.answer(path("EURUSD", previous_day, previous_hour), {{200, ""}});
    feed.answer(path("GBPUSD", today, hour), {{200, bi5({{0, 130000, 129990, 1, 1}})}});

    for (const char* symbol : {"EURUSD", "GBPUSD"}) {
        SCOPED_TRACE(symbol);
        const DownloadReport r = data::download_range(symbol, yesterday, today, options);
        // Two full days are counted, including the hours of today that have not begun.
        EXPECT_EQ(r.hours_total, 48);
        EXPECT_FALSE(fs::exists(cache(symbol, today, hour)));
    }
    EXPECT_TRUE(fs::exists(cache("EURUSD", previous_day, previous_hour)));
    data::MarketDataStore store(root());
    // The tick of the unfinished hour is stored all the same; only its cache file is held back, so
    // a later run can pick up the rest of the hour.
    EXPECT_EQ(store.read_ticks("GBPUSD", data::start_of_day(today), now + common::kMicrosPerHour).size(), 1u);

    // A second run asks for the current hour again, not for the one already cached.
    feed.forget_requests();
    const DownloadReport again = data::download_range("EURUSD", yesterday, today, options);
    // The current hour, fetched again and still empty, and the one before it, read from its empty
    // cache file.
    EXPECT_EQ(again.hours_empty, 2);
    EXPECT_EQ(feed.requests(path("EURUSD", today, hour)), 1u);
    EXPECT_EQ(feed.requests(path("EURUSD", previous_day, previous_hour)), 0u);
}

TEST_F(DukascopyDownload, DamagedCacheFileIsFetchedAgain) {
    const std::string good = bi5({{0, 110000, 109990, 1, 1}});
    // A cache file that does not decode must count as no cache at all: the hour costs one request,
    // the file is replaced by the good body, and the report shows no error.
    write_bytes(cache("EURUSD", kTuesday, 9), "truncated on disk");
    feed.answer(path("EURUSD", kTuesday, 9), {{200, good}});
    const DownloadReport r = data::download_range("EURUSD", kTuesday, kTuesday, options);
    EXPECT_EQ(r.hours_ok, 1);
    EXPECT_EQ(r.hours_error, 0);
    EXPECT_EQ(feed.requests(path("EURUSD", kTuesday, 9)), 1u);
    EXPECT_EQ(read_bytes(cache("EURUSD", kTuesday, 9)), good);
}

TEST_F(DukascopyDownload, WhenNoHourSucceeds) {
    struct Case {
        const char* name;
        int others_status;
        bool with_empty_hour;
        bool fails;
    };
    // The total failure is raised only if every hour ends in error. A single closed-market hour is
    // enough to avoid it, and so is a feed that answers 404 throughout, as that is an outcome and
    // not an error.
    const std::vector<Case> cases = {
        {"every hour fails", 503, false, true},
        {"fails and closed market", 503, true, false},
        {"nothing published", 404, false, false},
    };
    options.retries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder; in a shared one, the empty hour cached by the second case
        // would be read back in the third.
        TempDir own;
        options.data_root = own.path() / "data";
        feed.answer_others({c.others_status, ""});
        // Set in every pass, because it replaces the answer the previous case left for hour 5.
        feed.answer(path("EURUSD", kTuesday, 5),
                    {c.with_empty_hour ? FeedStandIn::Answer{200, ""} : FeedStandIn::Answer{c.others_status, ""}});
        std::int64_t last_progress = 0;
        // The lambda refers to this pass's local variable, so it has to be assigned anew in every
        // pass before a download runs.
        options.progress = [&](std::int64_t done, std::int64_t, CalendarDate) { last_progress = done; };
        if (c.fails) {
            try {
                data::download_range("EURUSD", kTuesday, kTuesday, options);
                ADD_FAILURE() << "no failure";
            } catch (const data::DukascopyDownloadError& e) {
                EXPECT_EQ(
                    std::string(e.what()).rfind("No se pudo descargar ninguna hora de EURUSD (2024-01-02 .. "
                                                "2024-01-02): 24 horas con error. Primer error: Fallo al descargar ",
                                                0),
                    0u)
                    << e.what();
                // The exception carries the full report, so a caller can still list each failed
                // hour although no report is returned.
                EXPECT_EQ(e.report().hours_error, 24);
                EXPECT_EQ(e.report().errors.size(), 24u);
                EXPECT_FALSE(e.report().write_stats.has_value());
            }
            // Progress reaches the last hour before the failure is thrown, so a progress display
            // does not stop halfway.
            EXPECT_EQ(last_progress, 24);
        } else {
            const DownloadReport r = data::download_range("EURUSD", kTuesday, kTuesday, options);
            EXPECT_FALSE(r.nothing_succeeded());
            EXPECT_FALSE(r.write_stats.has_value());
        }
        // Without ticks the store must not even create a folder for the symbol, whether the run
        // failed or not.
        EXPECT_FALSE(fs::exists(own.path() / "data" / "EURUSD"));
    }
}

TEST_F(DukascopyDownload, RefusalsBeforeAnyRequest) {
    struct Case {
        const char* symbol;
        CalendarDate start;
        CalendarDate end;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"NOPE", kTuesday, kTuesday, "Símbolo desconocido en config/symbols.json: NOPE"},
        {"EURUSD", {2024, 1, 10}, {2024, 1, 9}, "end debe ser >= start"},
        {"EURUSD", {2023, 2, 29}, {2023, 3, 1}, "Fecha no válida: 2023-02-29"},
    };
    for (const Case& c : cases) {
        try {
            data::download_range(c.symbol, c.start, c.end, options);
            ADD_FAILURE() << c.message;
        } catch (const common::BadInputError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The arguments are checked before the network and the disk are touched: no request is made,
    // and the data folder that would hold both cache and store does not come into being.
    EXPECT_EQ(feed.total_requests(), 0u);
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(DukascopyDownload, CacheThatCannotBeWrittenFailsTheWholeDownload) {
    feed.answer(path("EURUSD", kTuesday, 10), {{200, bi5({{0, 110000, 109990, 1, 1}})}});
    // A plain file stands where the cache folder should be, so nothing can be created below it.
    // Unlike a folder without write permission, this also stops a test run with administrator
    // rights.
    const fs::path blocker = dir.path() / "not-a-folder";
    write_bytes(blocker, "x");
    options.cache_dir = blocker;
    // A cache that cannot be written is a local fault, so it ends the download with an IoError
    // instead of being noted as one failed hour. The tick that hour 10 delivered is not stored
    // either.
    EXPECT_THROW(data::download_range("EURUSD", kTuesday, kTuesday, options), common::IoError);
    EXPECT_FALSE(fs::exists(root() / "EURUSD"));
}

TEST_F(DukascopyDownload, MultiDayRangeOnFewWorkers) {
    // Three days, two workers: every hour is processed once and the ticks of all days land.
    for (int d = 2; d <= 4; ++d) {
        // Offset and price both depend on the day, so a mixed-up day would show: the 4th gives
        // 4000 ms and an ask of 110004, which is 08:00:04 and 1.10004.
        feed.answer(path("EURUSD", {2024, 1, d}, 8), {{200, bi5({{d * 1000, 110000 + d, 110000, 1, 1}})}});
    }
    options.max_concurrency = 2;
    const DownloadReport r = data::download_range("EURUSD", {2024, 1, 2}, {2024, 1, 4}, options);
    EXPECT_EQ(r.hours_total, 72);
    EXPECT_EQ(r.hours_ok, 3);
    EXPECT_EQ(r.hours_not_found, 69);
    // Three days of 24 hours with one request each. A higher number would mean that the two
    // workers had taken the same hour or that a 404 had been retried.
    EXPECT_EQ(feed.total_requests(), 72u);
    data::MarketDataStore store(root());
    const data::TickColumns ticks =
        store.read_ticks("EURUSD", hour_start({2024, 1, 2}, 0), hour_start({2024, 1, 5}, 0));
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_EQ(iso(ticks.timestamp_utc[2]), "2024-01-04T08:00:04+00:00");
    EXPECT_EQ(ticks.ask[2], 1.10004);
}

}  // namespace
