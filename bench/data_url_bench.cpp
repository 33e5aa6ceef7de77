// Decoding speed of a large picture payload, reported as payload MB/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "api/handlers/data_url.hpp"
#include "core/base64.hpp"

namespace {

// 90u << 20 is 94,371,840 characters, a multiple of 8, so the generator below fills it exactly and
// no padding is needed.
constexpr std::size_t kPayloadBytes = 90u << 20;  // ~90 MB of base64 text

std::string make_data_url(bool url_safe) {
    const char* alpha = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                 : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The fixed seed gives the same payload on every run, so results compare across runs.
    std::mt19937_64 rng(7);
    std::string url = "data:image/png;base64,";
    url.reserve(url.size() + kPayloadBytes);
    // The prefix is 22 characters, so this bound stops with exactly kPayloadBytes payload
    // characters.
    while (url.size() + 8 <= 22 + kPayloadBytes) {
        std::uint64_t r = rng();
        // Each 64-bit draw yields eight 6-bit alphabet indices, taken from its low 48 bits.
        for (int i = 0; i < 8; ++i, r >>= 6) url += alpha[r & 0x3F];
    }
    return url;
}

void report(benchmark::State& state, std::size_t payload) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload));
    // kIsIterationInvariantRate multiplies this per-iteration value by the iteration count and
    // divides by elapsed time, giving decimal megabytes per second.
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(payload) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeDataUrl(benchmark::State& state) {
    const std::string url = make_data_url(state.range(0) != 0);
    for (auto _ : state) {
        auto bytes = dedu::decode_data_url(url);
        if (!bytes) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(bytes);
    }
    report(state, kPayloadBytes);
}
BENCHMARK(BM_DecodeDataUrl)->ArgName("url_safe")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Base64DecodeInto(benchmark::State& state) {
    const std::string url = make_data_url(false);
    const std::string_view payload = std::string_view(url).substr(url.find(',') + 1);
    // The output buffer is sized once, outside the timed loop, so only decoding is measured.
    std::string out(dedu::base64::decoded_size_bound(payload.size()), '\0');
    for (auto _ : state) {
        auto n = dedu::base64::decode_into(payload, out.data());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    report(state, payload.size());
}
BENCHMARK(BM_Base64DecodeInto)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
