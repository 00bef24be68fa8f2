// tests/Libs/vUzu/FrameBytes.h
// Link frames built byte by byte from the wire format, for the link tests to feed and expect.
#pragma once
#include <cstdint>
#include <vector>

#include "Libs/crc.h"

using Bytes = std::vector<uint8_t>;

// [type][u16 length][u16 crc16(0xFFFF) of bytes 0-2][payload][u16 crc16 of the payload, if any]
inline Bytes Frame(uint8_t type, const Bytes& payload)
{
    Bytes f = {type, (uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
    uint16_t h = crc16(0xFFFF, f.data(), 3);
    f.push_back((uint8_t)(h >> 8));
    f.push_back((uint8_t)h);
    if (!payload.empty()) {
        f.insert(f.end(), payload.begin(), payload.end());
        uint16_t c = crc16(0xFFFF, payload.data(), (uint32_t)payload.size());
        f.push_back((uint8_t)(c >> 8));
        f.push_back((uint8_t)c);
    }
    return f;
}
