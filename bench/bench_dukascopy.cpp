// Decode rate of the feed's hourly .bi5 files: decompression plus record conversion, and the
// conversion alone, on a busy hour of ticks shaped like real ones (small price steps).

#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "corvane_backtester/data/dukascopy_bi5.hpp"

namespace {

// The casts keep the low eight bits of each shift, so the bytes go out most significant first
// whatever the host's byte order: 110000 (0x0001ADB0) is appended as 00 01 AD B0.
void put_be32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// Each tick becomes five big-endian words, 20 bytes: time offset, ask, bid, ask volume, bid
// volume. The generator's seed is fixed, so a given tick count yields the same bytes on every run
// and results stay comparable.
std::string hour_of_records(int ticks) {
    std::string raw;
    std::uint64_t state = 12345;
    std::int32_t bid = 110000;
    for (int i = 0; i < ticks; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // A remainder of 0 to 4 less 2 moves the bid by -2 to +2 points per tick.
        bid += static_cast<std::int32_t>((state >> 33) % 5) - 2;
        const float ask_volume = 0.5f + static_cast<float>((state >> 20) % 8) * 0.25f;
        const float bid_volume = 0.75f;
        std::uint32_t bits = 0;
        // Integer division fixes the spacing: 2,000 ticks are 1,800 ms apart and 100,000 are 36 ms
        // apart, so the last offset stays below the hour's 3,600,000 ms.
        put_be32(raw, static_cast<std::uint32_t>(i * (3'600'000 / ticks)));
        put_be32(raw, static_cast<std::uint32_t>(bid + 2 + static_cast<std::int32_t>((state >> 40) % 3)));
        put_be32(raw, static_cast<std::uint32_t>(bid));
        std::memcpy(&bits, &ask_volume, 4);
        put_be32(raw, bits);
        std::memcpy(&bits, &bid_volume, 4);
        put_be32(raw, bits);
    }
    return raw;
}

std::string lzma_alone(const std::string& raw) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK) throw std::runtime_error("encoder");
    // The encoder gets one call with all the input, so the output must fit at once; the extra 4096
    // bytes leave room for the header and for data that barely shrinks.
    std::string out(raw.size() + 4096, '\0');
    stream.next_in = reinterpret_cast<const std::uint8_t*>(raw.data());
    stream.avail_in = raw.size();
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = out.size();
    if (lzma_code(&stream, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("encode");
    // avail_out is now the unused tail, so the difference is the compressed length.
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    return out;
}

void BM_Bi5DecodeHour(benchmark::State& state) {
    const int ticks = static_cast<int>(state.range(0));
    const std::string body = lzma_alone(hour_of_records(ticks));
    corvane::data::Bi5Decoder decoder;
    corvane::data::TickColumns out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(decoder.decode(body, 0, 5, out));
    }
    state.SetItemsProcessed(state.iterations() * ticks);
    // Bytes here are compressed ones, while the records-only benchmark counts 20 raw bytes per
    // tick. Compare the two by items per second, not by bytes per second.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
    state.counters["compressed_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Bi5DecodeHour)->Arg(2'000)->Arg(20'000)->Arg(100'000);

void BM_Bi5RecordsOnly(benchmark::State& state) {
    const int ticks = static_cast<int>(state.range(0));
    const std::string raw = hour_of_records(ticks);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
    corvane::data::TickColumns out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(corvane::data::append_bi5_records(bytes, 0, 5, out));
    }
    state.SetItemsProcessed(state.iterations() * ticks);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(raw.size()));
}
BENCHMARK(BM_Bi5RecordsOnly)->Arg(20'000);

}  // namespace

BENCHMARK_MAIN();
