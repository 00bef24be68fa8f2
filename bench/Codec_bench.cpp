// Throughput of the checksums and base64, in bytes per second. zlib's own crc32 runs in the
// same binary as the reference for both checksums.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "Libs/base64.h"
#include "Libs/crc.h"

namespace {
std::vector<uint8_t> Payload(size_t n)
{
    std::vector<uint8_t> v(n);
    uint32_t x = 0x12345678;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 24);
    }
    return v;
}

void BM_crc16(benchmark::State& state)
{
    auto data = Payload((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(crc16(0xFFFF, data.data(), (uint32_t)data.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_crc32(benchmark::State& state)
{
    auto data = Payload((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(crc32((uint32_t)0, data.data(), (uint32_t)data.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_zlib_crc32(benchmark::State& state)
{
    auto data = Payload((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(::crc32((uLong)0, data.data(), (uInt)data.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// crc16 and crc32 against zlib's crc32 over the same 1 MiB, turn about in every iteration, so
// that the ratios compare runs under the same load. ratio = ours / zlib (1 = as fast).
void BM_crc_VersusZlib_1MiB(benchmark::State& state)
{
    auto data = Payload(1 << 20);
    using Clock = std::chrono::steady_clock;
    Clock::duration ours16{}, ours32{}, zlib{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(crc16(0xFFFF, data.data(), (uint32_t)data.size()));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(crc32((uint32_t)0, data.data(), (uint32_t)data.size()));
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(::crc32((uLong)0, data.data(), (uInt)data.size()));
        auto t3 = Clock::now();
        ours16 += t1 - t0;
        ours32 += t2 - t1;
        zlib += t3 - t2;
    }
    auto rate = [&](Clock::duration d) {
        double s = std::chrono::duration<double>(d).count();
        return s > 0 ? (double)state.iterations() * (double)data.size() / s / 1e9 : 0.0;
    };
    state.counters["crc16_GB/s"] = rate(ours16);
    state.counters["crc32_GB/s"] = rate(ours32);
    state.counters["zlib_crc32_GB/s"] = rate(zlib);
    state.counters["crc16/zlib"] = rate(zlib) > 0 ? rate(ours16) / rate(zlib) : 0;
    state.counters["crc32/zlib"] = rate(zlib) > 0 ? rate(ours32) / rate(zlib) : 0;
}

void BM_base64_encode(benchmark::State& state)
{
    auto data = Payload((size_t)state.range(0));
    std::vector<char> out((size_t)base64_length((int)data.size()) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(base64_encode_s(data.data(), (int)data.size(), out.data(), (int)out.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

void BM_base64_decode(benchmark::State& state)
{
    auto data = Payload((size_t)state.range(0));
    std::vector<char> text((size_t)base64_length((int)data.size()) + 1);
    int len = base64_encode_s(data.data(), (int)data.size(), text.data(), (int)text.size());
    std::vector<uint8_t> out(data.size() + 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(base64_decode_s(text.data(), len, out.data(), (int)out.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
}  // namespace

// 500 bytes: the largest link frame payload; 64 KiB: a file.
BENCHMARK(BM_crc16)->Arg(500)->Arg(65536);
BENCHMARK(BM_crc32)->Arg(500)->Arg(65536);
BENCHMARK(BM_zlib_crc32)->Arg(500)->Arg(65536);
BENCHMARK(BM_crc_VersusZlib_1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_base64_encode)->Arg(500)->Arg(65536);
BENCHMARK(BM_base64_decode)->Arg(500)->Arg(65536);
