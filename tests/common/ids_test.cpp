/*
 * Pins down the shape, uniqueness and validation of random ids, and the check for plain file
 * names. The generators are tested through the same checkers that the later tests hold to exact
 * cases, and a forked child shows that two processes do not hand out the same ids. Many cases sit
 * one character away from valid, so a looser rule would be noticed.
 */
#include "corvane_backtester/common/ids.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

namespace corvane::common {
namespace {

TEST(RandomIds, HaveTheUuid4Forms) {
    for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(is_hex_id(random_hex12(), 12));
        const std::string hex32 = random_hex32();
        // Fatal on failure, because the fixed positions indexed below need all 32 characters.
        ASSERT_TRUE(is_hex_id(hex32, 32));
        EXPECT_EQ(hex32[12], '4');
        // In a version 4 UUID the variant digit has its top two bits set to 10, which leaves 8, 9,
        // a or b.
        EXPECT_NE(std::string("89ab").find(hex32[16]), std::string::npos) << hex32;

        const std::string uuid = uuid4_string();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[pos], '-') << uuid;
        // The dashes shift the positions: digit 12 has two dashes before it and lands at 14, digit
        // 16 has three and lands at 19.
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        std::string digits;
        for (char c : uuid) {
            if (c != '-') digits.push_back(c);
        }
        EXPECT_TRUE(is_hex_id(digits, 32)) << uuid;
    }
    EXPECT_TRUE(is_hex_id(random_hex(16), 16));
    EXPECT_TRUE(is_hex_id(random_hex(40), 40));
    EXPECT_EQ(random_hex(0), "");
}

TEST(RandomIds, DoNotRepeat) {
    std::set<std::string> seen;
    // Twelve hex digits hold 48 bits, so 50000 honest draws collide about four times in a million
    // runs.
    for (int i = 0; i < 50000; ++i) ASSERT_TRUE(seen.insert(random_hex12()).second);
}

// A forked child draws its own ids, not the ones its parent would draw next.
TEST(RandomIds, AForkedChildDoesNotRepeatItsParent) {
    random_hex12();  // the parent now holds random bytes not yet handed out
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string ids;
        for (int i = 0; i < 8; ++i) ids += random_hex32();
        // Sends 8 ids of 32 characters, 256 bytes in all. The child then leaves through _exit, so
        // it does not go on to run the remaining tests as a second copy of the program.
        const bool written = ::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string from_child(8 * 32, '\0');
    std::size_t got = 0;
    // One read may return fewer bytes than asked for, so it repeats until all 256 have arrived or
    // the pipe ends.
    while (got < from_child.size()) {
        const ssize_t n = ::read(fds[0], from_child.data() + got, from_child.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, from_child.size());
    std::set<std::string> seen;
    // Results are not checked here; a repeat within the child's own ids shows up as a final size
    // below 16.
    for (int i = 0; i < 8; ++i) seen.insert(from_child.substr(32 * i, 32));
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(seen.insert(random_hex32()).second);
    EXPECT_EQ(seen.size(), 16u);
}

TEST(IdChecks, AcceptOnlyTheExactForm) {
    EXPECT_TRUE(is_hex_id("0123456789ab", 12));
    EXPECT_FALSE(is_hex_id("0123456789AB", 12));  // ids are lowercase
    EXPECT_FALSE(is_hex_id("0123456789a", 12));
    EXPECT_FALSE(is_hex_id("0123456789abc", 12));
    // Exactly twelve characters long, so it can fail on its characters alone.
    EXPECT_FALSE(is_hex_id("../../etc/pa", 12));
    EXPECT_FALSE(is_hex_id(std::string("0123456789a\0", 12), 12));

    EXPECT_TRUE(is_prefixed_hex_id("P0123456789ab", "P", 12));
    EXPECT_TRUE(is_prefixed_hex_id("BR0123456789ab", "BR", 12));
    EXPECT_TRUE(is_prefixed_hex_id("camp_0123456789abcdef", "camp_", 16));
    EXPECT_FALSE(is_prefixed_hex_id("O0123456789ab", "P", 12));
    EXPECT_FALSE(is_prefixed_hex_id("P0123456789a", "P", 12));
    // Thirteen characters, the right total for "P" plus twelve, but without the prefix.
    EXPECT_FALSE(is_prefixed_hex_id("0123456789abc", "P", 12));
    EXPECT_FALSE(is_prefixed_hex_id("P", "P", 12));
}

TEST(PlainName, RefusesAnythingThatLeavesTheFolder) {
    // Dots inside a name and non-ASCII letters are fine; it is a leading dot that is refused
    // below.
    for (const char* ok : {"ok.json", "a", "EURUSD_2024", "a..b", "ñ"}) EXPECT_TRUE(is_plain_name(ok)) << ok;
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "/abs", "a\\b", "..\\x"}) {
        EXPECT_FALSE(is_plain_name(bad)) << bad;
    }
    // The length is given so the NUL survives into the check. C file calls would stop at it and
    // use the name "a".
    EXPECT_FALSE(is_plain_name(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace corvane::common
