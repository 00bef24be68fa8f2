// The series files the benchmarks read: a scratch folder that is the working directory while
// it lives, and one-minute DOUBLE series filled in the file format's own bytes (no sync per
// sample), so that a year of samples is ready in a moment.
#pragma once
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Memory.h"
#include "Libs/TimeSeries/TimeSeries.h"

namespace benchseries {
using Clock = std::chrono::steady_clock;
inline double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

constexpr uint64_t kStart = 1735689600000ull;  // 2025-01-01 00:00 UTC
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kYearSlots = 365ull * 24 * 60;

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// A scratch folder that is the working directory while it lives.
class Scratch {
public:
    Scratch()
    {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tulo-bench-XXXXXX";
        path_ = mkdtemp(tmpl.data()) ? tmpl : "";
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) old_ = cwd;
        if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
    }
    ~Scratch()
    {
        if (!old_.empty() && chdir(old_.c_str()) != 0) return;
        if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string path_;
    std::string old_;
};

inline std::string IdOf(uint32_t n)
{
    char text[40];
    snprintf(text, sizeof(text), "%08x-0000-4000-8000-000000000000", n);
    return text;
}

inline ComValue Double(double d)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_SetDouble(&v, d, 1);
    v.size = 8;
    return v;
}

inline uint64_t SizeOf(const TimeSeries* ts)
{
    struct stat st {};
    return stat(ts->path, &st) == 0 ? (uint64_t)st.st_size : 0;
}

inline bool Open(TimeSeries* ts, uint32_t n)
{
    return TimeSeries_Initialize(ts, IdOf(n).c_str()) >= 0 &&
           TimeSeries_Create(ts, kStart, kMinute, ComValue_Type_DOUBLE) == 0;
}

// Appends `slots` one-minute DOUBLE slots as whole groups straight after the header; every
// `every`-th slot holds a sample. A fixture: the format's bytes, without a sync per sample.
inline void Fill(TimeSeries* ts, uint64_t slots, uint64_t every)
{
    FILE* f = nullptr;
    if (File_Open(&f, ts->path, "r+b") != 0) return;
    fseek(f, 0, SEEK_END);
    std::vector<uint8_t> group(66);
    for (uint64_t g = 0; g < (slots + 7) / 8; g++) {
        memset(group.data(), 0, group.size());
        for (uint64_t s = 0; s < 8; s++) {
            uint64_t k = g * 8 + s;
            if (k >= slots || k % every != 0) continue;
            double d = (double)k;
            Memory_Double64ToBuffer(&d, group.data() + s * 8);
            group[64] |= (uint8_t)(1u << s);
        }
        fwrite(group.data(), 1, group.size(), f);
    }
    File_Close(f);
    TimeSeries_Dispose(ts);
}

}  // namespace benchseries
