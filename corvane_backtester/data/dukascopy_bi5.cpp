/*
 * Turns one compressed hourly body into rows of tick columns in two stages. The decoder first
 * inflates the body into a buffer it keeps between calls, growing it only when the output does not
 * fit, and rejects a result that is not a whole number of records. The second stage reads each
 * big-endian record and writes it to the end of the caller's columns. Because the first stage
 * finishes before the second starts, a corrupt or truncated body throws while the caller's table
 * is still untouched.
 */
#include "corvane_backtester/data/dukascopy_bi5.hpp"

#include <lzma.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

namespace corvane::data {

namespace {

constexpr std::size_t kAloneHeaderSize = 13;  // properties (1), dictionary (4), size (8)
// All 64 bits set is how the legacy header says the size is not stated; a body too short to hold a
// header is treated the same way.
constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

std::string lzma_detail(lzma_ret ret) {
    switch (ret) {
        case LZMA_FORMAT_ERROR:
            return "la cabecera no corresponde a un flujo LZMA";
        case LZMA_OPTIONS_ERROR:
            return "opciones de compresión no admitidas";
        case LZMA_DATA_ERROR:
            return "datos comprimidos dañados";
        case LZMA_BUF_ERROR:
            return "el flujo comprimido está truncado";
        case LZMA_MEM_ERROR:
            return "memoria insuficiente para descomprimir";
        case LZMA_MEMLIMIT_ERROR:
            return "el diccionario supera el límite de memoria";
        default:
            return "error de liblzma " + std::to_string(static_cast<int>(ret));
    }
}

[[noreturn]] void fail_lzma(const std::string& detail) { throw Bi5Error("LZMA inválido: " + detail); }

void check_record_length(std::size_t length) {
    if (length % BI5_RECORD_SIZE != 0) {
        throw Bi5Error("Tamaño de datos .bi5 inesperado: " + std::to_string(length) + " bytes (no es múltiplo de 20)");
    }
}

// Each byte is widened to 32 bits before its shift, since shifting a promoted signed int by 24
// could reach the sign bit. Bytes 00 01 E2 40 give 123456.
std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// 10^digits, exact for every digits a price can have; division by it (rather than multiplying
// by 10^-digits) gives the double nearest to the decimal price.
double price_scale(int digits) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Digits outside the table, negative ones included, fall back to pow: -1 gives a scale of 0.1.
    if (digits >= 0 && digits <= 22) return kPowers[digits];
    return std::pow(10.0, digits);
}

}  // namespace

struct Bi5Decoder::Impl {
    lzma_stream stream = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> buffer;  // only grows; `size` bytes of it are the current output
    std::size_t size = 0;

    ~Impl() { lzma_end(&stream); }
};

Bi5Decoder::Bi5Decoder() : impl_(std::make_unique<Impl>()) {}
Bi5Decoder::~Bi5Decoder() = default;

std::span<const std::uint8_t> Bi5Decoder::decompress(std::string_view body) {
    Impl& d = *impl_;
    d.size = 0;
    if (body.empty()) return {};

    // Re-initialising the same stream reuses the coder and, for an equal dictionary, its memory.
    if (const lzma_ret ret = lzma_alone_decoder(&d.stream, BI5_MEMORY_LIMIT); ret != LZMA_OK) {
        fail_lzma(lzma_detail(ret));
    }

    const auto* in = reinterpret_cast<const std::uint8_t*>(body.data());
    // The header usually states the decompressed size: size the buffer once for it, but never
    // trust it beyond a generous ratio before the data has proved it.
    std::uint64_t declared = kUnknownSize;
    // The size field is little-endian and starts at byte 5, so the loop goes from byte 12 down to
    // byte 5, shifting the most significant byte in first. A field of 40 9C followed by six zero
    // bytes gives 40000, that is 2000 records.
    if (body.size() >= kAloneHeaderSize) {
        declared = 0;
        for (int i = 7; i >= 0; --i) declared = (declared << 8) | in[5 + i];
    }
    // A body of 1000 bytes may claim up to 1000 * 32 + 4096 = 36096 bytes at once. A larger claim
    // is ignored and the buffer starts at 36096, growing only as output really arrives.
    const std::size_t plausible = std::min(body.size() * 32 + 4096, BI5_MAX_DECODED_BYTES);
    // A declared size of 0 still asks for one byte, because doubling an empty buffer in the loop
    // below would leave it empty.
    std::size_t wanted = declared != kUnknownSize && declared <= plausible
                             ? static_cast<std::size_t>(std::max<std::uint64_t>(declared, 1))
                             : plausible;
    if (d.buffer.size() < wanted) d.buffer.resize(wanted);

    d.stream.next_in = in;
    d.stream.avail_in = body.size();
    std::size_t produced = 0;
    for (;;) {
        if (produced == d.buffer.size()) {
            if (d.buffer.size() >= BI5_MAX_DECODED_BYTES) {
                fail_lzma("los datos descomprimidos superan " + std::to_string(BI5_MAX_DECODED_BYTES) + " bytes");
            }
            // Growing may move the buffer, so next_out is recomputed from data() on every pass.
            // The input position is left alone, and decoding resumes where it stopped.
            d.buffer.resize(std::min(d.buffer.size() * 2, BI5_MAX_DECODED_BYTES));
        }
        d.stream.next_out = d.buffer.data() + produced;
        d.stream.avail_out = d.buffer.size() - produced;
        const lzma_ret ret = lzma_code(&d.stream, LZMA_FINISH);
        // avail_out counts the free bytes up to the end of the whole buffer, so this is the total
        // so far, not the output of this pass alone.
        produced = d.buffer.size() - d.stream.avail_out;
        if (ret == LZMA_STREAM_END) break;
        // With LZMA_FINISH and no input left, liblzma answers LZMA_BUF_ERROR instead of waiting.
        if (ret != LZMA_OK) fail_lzma(lzma_detail(ret));
    }
    check_record_length(produced);
    d.size = produced;
    return {d.buffer.data(), produced};
}

std::size_t Bi5Decoder::decode(std::string_view body, UtcMicros hour_start, int digits, TickColumns& out) {
    return append_bi5_records(decompress(body), hour_start, digits, out);
}

// The row count of out is read from its timestamps, so its columns must have equal lengths on
// entry. The length check is repeated here because callers can pass raw bytes without going
// through the decoder.
std::size_t append_bi5_records(std::span<const std::uint8_t> raw, UtcMicros hour_start, int digits, TickColumns& out) {
    check_record_length(raw.size());
    const std::size_t n = raw.size() / BI5_RECORD_SIZE;
    if (n == 0) return 0;
    const std::size_t base = out.size();
    out.timestamp_utc.resize(base + n);
    out.bid.resize(base + n);
    out.ask.resize(base + n);
    out.bid_volume.resize(base + n);
    out.ask_volume.resize(base + n);
    UtcMicros* ts = out.timestamp_utc.data() + base;
    double* bid = out.bid.data() + base;
    double* ask = out.ask.data() + base;
    double* bid_vol = out.bid_volume.data() + base;
    double* ask_vol = out.ask_volume.data() + base;

    const double scale = price_scale(digits);
    const std::uint8_t* p = raw.data();
    for (std::size_t i = 0; i < n; ++i, p += BI5_RECORD_SIZE) {
        const auto ms = static_cast<std::int32_t>(load_be32(p));
        // Ask precedes bid in the record, the reverse of the column order.
        const auto ask_int = static_cast<std::int32_t>(load_be32(p + 4));
        const auto bid_int = static_cast<std::int32_t>(load_be32(p + 8));
        // The product needs 64 bits: 3599999 ms, the last of an hour, is 3599999000 µs, beyond the
        // int32 maximum of 2147483647.
        ts[i] = hour_start + std::int64_t{ms} * 1000;
        // With 5 digits the scale is 1e5, so an integer of 112345 becomes 1.12345.
        ask[i] = static_cast<double>(ask_int) / scale;
        bid[i] = static_cast<double>(bid_int) / scale;
        // The four bytes are the float's bit pattern, not a number to convert: 3F 80 00 00 is 1.0.
        ask_vol[i] = static_cast<double>(std::bit_cast<float>(load_be32(p + 12)));
        bid_vol[i] = static_cast<double>(std::bit_cast<float>(load_be32(p + 16)));
    }
    return n;
}

}  // namespace corvane::data
