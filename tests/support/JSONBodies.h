// tests/support/JSONBodies.h
// JSON bodies as a peer sends them, for the tests and benchmarks of what a hostile one costs.
// Needs no test framework.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

// "[[],[],...]" of about length characters: the text that costs the parser the most per byte.
inline std::string JSONBodies_EmptyArrays(size_t length)
{
    std::string text = "[";
    while (text.size() + 4 < length) text += "[],";
    return text + "[]]";
}

// A compressed JSON body: u8 0, the announced length (big-endian), the zlib stream of the text.
inline std::vector<uint8_t> JSONBodies_Compressed(const std::string& text, uint32_t announced)
{
    uLongf packed = compressBound((uLong)text.size());
    std::vector<uint8_t> body(5 + packed);
    body[0] = 0;
    for (int i = 0; i < 4; i++) body[1 + i] = (uint8_t)(announced >> (24 - 8 * i));
    if (compress2(body.data() + 5, &packed, (const Bytef*)text.data(), (uLong)text.size(), 9) != Z_OK) return {};
    body.resize(5 + packed);
    return body;
}
