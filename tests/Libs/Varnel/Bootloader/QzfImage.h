// tests/Libs/Varnel/Bootloader/QzfImage.h
// Board firmware images (".qzf") built from the format for the updater's tests, with a firmware
// the board stand-in understands (sim/board/BoardWire.h: its version first, the Verify tail).
#pragma once
#include <mbedtls/md5.h>

#include <string>

#include "../../../../sim/board/BoardWire.h"

namespace qzf {

namespace bw = boardwire;

struct Spec {
    uint32_t version = 9;
    uint8_t modelID = 2;
    std::string model = "VRN-IO";
    std::string channel = "stable";
    std::string release = "production";
    uint32_t chunks = 8;        // the firmware is cut into this many chunks
    uint32_t chunkSize = 40;
    bool badDigest = false;     // one body byte changed after the digest was taken
};

inline bw::Bytes Firmware(const Spec& s) {
    bw::Bytes f;
    bw::Put(f, s.version, 4);
    for (uint32_t i = 4; i < s.chunks * s.chunkSize; i++) f.push_back((uint8_t)(i * 7 + s.version));
    return f;
}

inline bw::Bytes Build(const Spec& s) {
    const bw::Bytes firmware = Firmware(s);
    bw::Bytes body;
    bw::Put(body, 0x51A7u, 4);  // the word the controller does not check
    bw::PutText(body, s.channel);
    bw::PutText(body, s.model);
    bw::PutText(body, "board");
    body.push_back(s.modelID);
    bw::Put(body, s.version, 4);
    bw::PutText(body, s.release);
    bw::Put(body, s.chunks, 4);
    for (uint32_t i = 0; i < s.chunks; i++) {
        body.push_back((uint8_t)s.chunkSize);
        body.insert(body.end(), firmware.begin() + i * s.chunkSize, firmware.begin() + (i + 1) * s.chunkSize);
    }
    const bw::Bytes tail = bw::VerifyTail(firmware);
    body.insert(body.end(), tail.begin(), tail.end());
    bw::Bytes image(16);
    mbedtls_md5_ret(body.data(), body.size(), image.data());
    bw::Put(image, body.size(), 4);
    if (s.badDigest) body[body.size() / 2] ^= 1;
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

inline std::string Text(const bw::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace qzf
