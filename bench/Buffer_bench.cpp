#include <benchmark/benchmark.h>

#include "Libs/Buffer.h"

namespace {

// One message body's worth of mixed fields: a type byte, a sequence, a length, a time stamp
// and a value, as the message stack writes them.
void AppendRecord(Buffer* b, uint32_t i) {
    Buffer_AddUInt8(b, static_cast<uint8_t>(i));
    Buffer_AddUInt16(b, static_cast<uint16_t>(i));
    Buffer_AddUInt32(b, i * 2654435761u);
    Buffer_AddUInt64(b, 1700000000000ull + i);
    Buffer_AddDouble(b, i * 0.5);
}
constexpr uint32_t kRecordSize = 1 + 2 + 4 + 8 + 8;
constexpr uint32_t kRecords = 256;

// Appending into an owned buffer that already has room (a reused message body).
void BM_Buffer_AppendMixed(benchmark::State& state) {
    Buffer b;
    Buffer_Allocate(&b, kRecords * kRecordSize, 1);
    for (auto _ : state) {
        Buffer_Reset(&b);
        for (uint32_t i = 0; i < kRecords; ++i) AppendRecord(&b, i);
        benchmark::DoNotOptimize(b.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * kRecordSize);
    Buffer_Free(&b);
}
BENCHMARK(BM_Buffer_AppendMixed);

// Appending into a fresh 64-byte growable buffer, so the growth steps are part of the cost.
void BM_Buffer_AppendGrowing(benchmark::State& state) {
    for (auto _ : state) {
        Buffer b;
        Buffer_Allocate(&b, 64, 1);
        for (uint32_t i = 0; i < kRecords; ++i) AppendRecord(&b, i);
        benchmark::DoNotOptimize(b.data);
        Buffer_Free(&b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * kRecordSize);
}
BENCHMARK(BM_Buffer_AppendGrowing);

// Reading the same records back from the cursor.
void BM_Buffer_ReadMixed(benchmark::State& state) {
    Buffer b;
    Buffer_Allocate(&b, kRecords * kRecordSize, 1);
    for (uint32_t i = 0; i < kRecords; ++i) AppendRecord(&b, i);
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64, sum = 0;
    double d;
    for (auto _ : state) {
        Buffer_ResetRead(&b);
        for (uint32_t i = 0; i < kRecords; ++i) {
            Buffer_ReadUInt8(&b, &u8);
            Buffer_ReadUInt16(&b, &u16);
            Buffer_ReadUInt32(&b, &u32);
            Buffer_ReadUInt64(&b, &u64);
            Buffer_ReadDouble(&b, &d);
            sum += u8 + u16 + u32 + u64 + static_cast<uint64_t>(d);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * kRecordSize);
    Buffer_Free(&b);
}
BENCHMARK(BM_Buffer_ReadMixed);

}  // namespace
