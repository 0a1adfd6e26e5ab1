#include "corvane_backtester/common/ids.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

#include "corvane_backtester/common/utf8.hpp"

namespace corvane::common {

namespace {

// Bumped in the child of every fork: a child must not hand out the bytes its parent holds.
std::atomic<std::uint64_t> g_fork_generation{0};

void fill_from_os(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // A kernel without the call: the library's own device.
            thread_local std::random_device device;
            for (; n > 0; --n) *out++ = static_cast<std::uint8_t>(device());
            return;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
}

// The OS entropy source, as Python's uuid4 uses, read a few hundred bytes at a time: one system
// call per id (or four reads of the processor's seed instruction, which is slower still on a
// virtual machine) cost more than the rest of a bulk import's id work. One buffer per thread
// avoids locking; bytes handed out are wiped from it.
void take_os_random(std::uint8_t* out, std::size_t n) {
    struct Buffer {
        std::array<std::uint8_t, 512> bytes{};
        std::size_t used = bytes.size();
        std::uint64_t generation = 0;
    };
    static std::once_flag fork_hook;
    std::call_once(fork_hook, [] {
        ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    });
    thread_local Buffer buffer;
    const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (buffer.generation != generation || buffer.bytes.size() - buffer.used < n) {
        fill_from_os(buffer.bytes.data(), buffer.bytes.size());
        buffer.used = 0;
        buffer.generation = generation;
    }
    std::memcpy(out, buffer.bytes.data() + buffer.used, n);
    std::memset(buffer.bytes.data() + buffer.used, 0, n);
    buffer.used += n;
}

// 16 random bytes laid out as a version-4, RFC 4122 variant UUID.
std::array<std::uint8_t, 16> uuid4_bytes() {
    std::array<std::uint8_t, 16> bytes{};
    take_os_random(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

std::string uuid4_hex() {
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : uuid4_bytes()) detail::append_hex(out, b, 2);
    return out;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string random_hex12() { return uuid4_hex().substr(0, 12); }

std::string random_hex32() { return uuid4_hex(); }

std::string random_hex(std::size_t n) {
    std::string out;
    out.reserve(n + 32);
    while (out.size() < n) out += uuid4_hex();
    out.resize(n);
    return out;
}

std::string uuid4_string() {
    const std::string hex = uuid4_hex();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

bool is_hex_id(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

bool is_prefixed_hex_id(std::string_view s, std::string_view prefix, std::size_t hex_length) {
    return s.size() == prefix.size() + hex_length && s.substr(0, prefix.size()) == prefix &&
           is_hex_id(s.substr(prefix.size()), hex_length);
}

bool is_plain_name(std::string_view s) {
    if (s.empty() || s.front() == '.') return false;
    for (char c : s) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

}  // namespace corvane::common
