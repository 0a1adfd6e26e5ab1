// The line channel over real socket pairs and a real child that echoes what it reads.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/line_channel.hpp"

namespace {

using namespace corvane::workers;
using namespace std::chrono_literals;

struct Pair {
    Pair() {
        const ChannelEnds ends = make_channel();
        reading = ends.parent_end;
        writing = ends.child_end;
    }
    ~Pair() {
        if (reading >= 0) ::close(reading);
        close_writing();
    }
    void write(const std::string& text) { ASSERT_TRUE(send_all(writing, text)); }
    void close_writing() {
        if (writing >= 0) ::close(writing);
        writing = -1;
    }
    int reading = -1;
    int writing = -1;
};

Deadline soon(std::chrono::milliseconds ms = 20'000ms) { return std::chrono::steady_clock::now() + ms; }

TEST(LineChannel, LinesArriveWholeHoweverTheyAreCut) {
    // The last line without its end counts only where the reader asks for it.
    for (const bool unended_counts : {false, true}) {
        SCOPED_TRACE(unended_counts);
        Pair pair;
        LineReader reader(pair.reading, 64, unended_counts);
        pair.write("uno\ndo");
        pair.write("s\n\ntr");
        pair.write("es");
        pair.close_writing();
        std::string line;
        ASSERT_EQ(reader.next(line, soon()), LineRead::line);
        EXPECT_EQ(line, "uno");
        ASSERT_EQ(reader.next(line, soon()), LineRead::line);
        EXPECT_EQ(line, "dos");
        ASSERT_EQ(reader.next(line, soon()), LineRead::line);
        EXPECT_EQ(line, "");
        if (unended_counts) {
            ASSERT_EQ(reader.next(line, soon()), LineRead::line);
            EXPECT_EQ(line, "tres");
        }
        EXPECT_EQ(reader.next(line, soon()), LineRead::ended);
        EXPECT_EQ(reader.next(line), LineRead::ended);
    }
}

TEST(LineChannel, DeadlinePassesWithoutAWholeLine) {
    Pair pair;
    LineReader reader(pair.reading, 64);
    pair.write("medio");
    std::string line;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.next(line, asked + 100ms), LineRead::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 100ms);
    // What came before the deadline is kept for the line it starts.
    pair.write(" dicho\n");
    ASSERT_EQ(reader.next(line, soon()), LineRead::line);
    EXPECT_EQ(line, "medio dicho");
}

TEST(LineChannel, LineTooLongIsDroppedAndTheNextOneFollows) {
    Pair pair;
    LineReader reader(pair.reading, 8);
    std::string line;
    // Whole in one read.
    pair.write("0123456789\ncorta\n");
    EXPECT_EQ(reader.next(line, soon()), LineRead::too_long);
    ASSERT_EQ(reader.next(line, soon()), LineRead::line);
    EXPECT_EQ(line, "corta");
    // Told as soon as it passes the cap, without waiting for its end, which is dropped too.
    pair.write("0123456789abcdef");
    EXPECT_EQ(reader.next(line, soon()), LineRead::too_long);
    pair.write("aún más\nsigue\n");
    ASSERT_EQ(reader.next(line, soon()), LineRead::line);
    EXPECT_EQ(line, "sigue");
    // A line exactly at the cap is a line.
    pair.write("01234567\n");
    ASSERT_EQ(reader.next(line, soon()), LineRead::line);
    EXPECT_EQ(line, "01234567");
}

TEST(LineChannel, ReceivingWithoutWaitingTakesWhatArrived) {
    Pair pair;
    LineReader reader(pair.reading, 64);
    std::string line;
    EXPECT_TRUE(reader.receive_available());
    EXPECT_EQ(reader.take_buffered(line), LineRead::waiting);
    EXPECT_FALSE(reader.holds_input());
    pair.write("a\nb");
    // A local socket's bytes are there once written.
    EXPECT_TRUE(reader.receive_available());
    ASSERT_EQ(reader.take_buffered(line), LineRead::line);
    EXPECT_EQ(line, "a");
    EXPECT_EQ(reader.take_buffered(line), LineRead::waiting);
    EXPECT_TRUE(reader.holds_input());
    pair.close_writing();
    EXPECT_FALSE(reader.receive_available());
    EXPECT_EQ(reader.take_buffered(line), LineRead::ended);
}

// A writer that floods its channel with one endless line costs the reader no more than the cap of
// that kind of line and one read, whichever way it reads; the next line still arrives.
TEST(LineChannel, AFloodIsHeldToTheCapOfItsKindOfLine) {
    constexpr std::size_t kShort = 256;
    constexpr std::size_t kAnswer = 1 << 20;
    constexpr std::size_t kRead = 1 << 16;
    const struct {
        const char* start;
        std::size_t cap;
    } kinds[] = {{"{\"hook\":\"", kShort}, {"{\"summary\":\"", kAnswer}};
    for (const auto& kind : kinds) {
        for (const bool waiting : {true, false}) {
            SCOPED_TRACE(std::string(kind.start) + (waiting ? " next" : " receive_available"));
            Pair pair;
            LineReader reader(pair.reading, 64 << 20);
            reader.cap_lines_starting("{\"hook\":", kShort);
            reader.set_max_line(kAnswer);
            std::thread flood([&] {
                const std::string piece(1 << 20, 'x');
                bool ok = send_all(pair.writing, kind.start);
                for (int i = 0; ok && i < 100; ++i) ok = send_all(pair.writing, piece);
                ok = ok && send_all(pair.writing, "\"}\n{\"hook\":null}\n");
                pair.close_writing();
            });
            std::vector<LineRead> got;
            std::string line;
            for (LineRead r = LineRead::waiting; r != LineRead::ended && got.size() < 4;) {
                if (waiting) {
                    r = reader.next(line, soon());
                } else {
                    reader.receive_available();
                    r = reader.take_buffered(line);
                    if (r == LineRead::waiting) std::this_thread::sleep_for(1ms);
                }
                if (r != LineRead::waiting) got.push_back(r);
                if (r == LineRead::line) EXPECT_EQ(line, "{\"hook\":null}");
            }
            flood.join();
            EXPECT_EQ(got, (std::vector<LineRead>{LineRead::too_long, LineRead::line, LineRead::ended}));
            EXPECT_LE(reader.most_held(), kind.cap + kRead);
        }
    }
}

TEST(LineChannel, SendAllCarriesMoreThanTheChannelHoldsToARealChild) {
    const ChannelEnds ends = make_channel();
    SpawnOptions options;
    options.executable = WORKERS_TEST_CHILD;
    options.args = {"tied"};
    options.channel = ends.child_end;
    ChildProcess child = ChildProcess::spawn(options);
    ::close(ends.child_end);
    child.hold_channel(ends.parent_end);
    LineReader reader(child.channel(), 16 << 20);
    const std::string big(4 << 20, 'x');
    // Sent from a thread: the child answers while it still reads.
    bool sent = false;
    std::thread sender([&] { sent = send_all(child.channel(), big + "\n"); });
    std::string line;
    ASSERT_EQ(reader.next(line, soon()), LineRead::line);
    EXPECT_EQ(line, "tied");
    const LineRead echoed = reader.next(line, soon(60'000ms));
    sender.join();
    ASSERT_EQ(echoed, LineRead::line);
    EXPECT_TRUE(sent);
    EXPECT_EQ(line.size(), big.size() + 4);
    EXPECT_EQ(line.substr(0, 4), "eco ");
    // A channel whose other end is gone refuses the write, without a SIGPIPE.
    child.kill();
    Pair pair;
    ::close(pair.reading);
    pair.reading = -1;
    EXPECT_FALSE(send_all(pair.writing, "nadie\n"));
}

}  // namespace
