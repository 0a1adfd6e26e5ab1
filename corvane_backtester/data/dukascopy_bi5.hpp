#pragma once

// The hourly tick file of the Dukascopy feed (`.bi5`): an LZMA stream in the legacy "alone"
// container, or an empty body for an hour without ticks. Decompressed it is a run of 20-byte
// big-endian records: milliseconds into the hour (int32), ask and bid as integers scaled by
// 10^digits (int32), ask and bid volume (float32).
//
// Decoding is the hot path of a download (one file per hour of the range), so the decoder keeps
// its LZMA state and output buffer from one body to the next and the records are converted
// straight into the columns without per-record allocation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/data/schema.hpp"

namespace corvane::data {

inline constexpr std::size_t BI5_RECORD_SIZE = 20;
// Largest dictionary a body may ask for; real files use a few MiB. A damaged header that asks
// for gigabytes fails instead of allocating them.
inline constexpr std::uint64_t BI5_MEMORY_LIMIT = 128ull << 20;
// Largest decompressed hour accepted (about 27 million ticks, far beyond any real hour), so a
// damaged or hostile body cannot expand without bound.
inline constexpr std::size_t BI5_MAX_DECODED_BYTES = std::size_t{512} << 20;

// A body that cannot be decoded: "LZMA inválido: {detail}" or
// "Tamaño de datos .bi5 inesperado: {length} bytes (no es múltiplo de 20)".
class Bi5Error : public common::UpstreamError {
public:
    using UpstreamError::UpstreamError;
};

class Bi5Decoder {
public:
    Bi5Decoder();
    ~Bi5Decoder();
    Bi5Decoder(const Bi5Decoder&) = delete;
    Bi5Decoder& operator=(const Bi5Decoder&) = delete;

    // The decompressed records of one body, valid until the next call. An empty body, like a
    // stream that decompresses to nothing, gives no bytes. Bytes after the end of the stream
    // are ignored. Throws Bi5Error.
    std::span<const std::uint8_t> decompress(std::string_view body);

    // decompress, then append one tick per record; answers the number of ticks appended.
    // Nothing is appended when the body fails.
    std::size_t decode(std::string_view body, UtcMicros hour_start, int digits, TickColumns& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Appends one tick per record of raw (whose length must be a multiple of 20, else Bi5Error):
// hour start + milliseconds, bid and ask integers / 10^digits, the volumes widened to float64.
// Answers the number of ticks appended.
std::size_t append_bi5_records(std::span<const std::uint8_t> raw, UtcMicros hour_start, int digits, TickColumns& out);

}  // namespace corvane::data
