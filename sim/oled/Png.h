// sim/oled/Png.h
// Just enough PNG for screen pictures: 8-bit grayscale, one IDAT, filter 0; the reader takes
// back only what the writer makes (the tests compare screens with golden pictures).
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace png {

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> gray;  // width x height, row by row
};

inline void Put32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; i--) s.push_back((char)(v >> (8 * i)));
}
inline uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | (uint8_t)s[at + i];
    return v;
}

inline void Chunk(std::string& out, const char* type, const std::string& data) {
    Put32(out, (uint32_t)data.size());
    std::string body = std::string(type, 4) + data;
    out += body;
    Put32(out, (uint32_t)crc32(0, (const Bytef*)body.data(), (uInt)body.size()));
}

inline std::string Encode(const Image& img) {
    std::string raw;
    for (int y = 0; y < img.height; y++) {
        raw.push_back(0);
        raw.append((const char*)img.gray.data() + (size_t)y * img.width, (size_t)img.width);
    }
    uLongf size = compressBound((uLong)raw.size());
    std::string z(size, 0);
    compress2((Bytef*)z.data(), &size, (const Bytef*)raw.data(), (uLong)raw.size(), 9);
    z.resize(size);
    std::string ihdr;
    Put32(ihdr, (uint32_t)img.width);
    Put32(ihdr, (uint32_t)img.height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    std::string out = "\x89PNG\r\n\x1a\n";
    Chunk(out, "IHDR", ihdr);
    Chunk(out, "IDAT", z);
    Chunk(out, "IEND", "");
    return out;
}

inline bool Decode(const std::string& file, Image* img) {
    if (file.size() < 8 || file.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
    std::string z;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t n = Get32(file, at);
        if (at + 12 + n > file.size()) return false;
        const std::string type = file.substr(at + 4, 4);
        if (type == "IHDR") {
            img->width = (int)Get32(file, at + 8);
            img->height = (int)Get32(file, at + 12);
            if (file[at + 16] != 8 || file[at + 17] != 0) return false;
        } else if (type == "IDAT") {
            z += file.substr(at + 8, n);
        }
        at += 12 + n;
    }
    if (img->width <= 0 || img->height <= 0 || img->width > 4096 || img->height > 4096) return false;
    uLongf size = (uLongf)(img->width + 1) * (uLongf)img->height;
    std::string raw(size, 0);
    if (uncompress((Bytef*)raw.data(), &size, (const Bytef*)z.data(), (uLong)z.size()) != Z_OK ||
        size != raw.size())
        return false;
    img->gray.clear();
    for (int y = 0; y < img->height; y++) {
        if (raw[(size_t)y * (img->width + 1)] != 0) return false;
        img->gray.insert(img->gray.end(), raw.begin() + (long)y * (img->width + 1) + 1,
                         raw.begin() + (long)(y + 1) * (img->width + 1));
    }
    return true;
}

}  // namespace png
