// Throughput of the checksums and base64, in bytes per second. zlib's own crc32 runs in the
// same binary as the reference for crc32.
#include <benchmark/benchmark.h>
#include <zlib.h>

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
BENCHMARK(BM_base64_encode)->Arg(500)->Arg(65536);
BENCHMARK(BM_base64_decode)->Arg(500)->Arg(65536);
