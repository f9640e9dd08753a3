// Screen captures of the Windows tests: a rectangle of the screen read
// through GDI, and a PNG file written without compression (stored deflate
// blocks), so no image library is needed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace lumbrel_wine {

// Copies a screen rectangle into 32-bit pixels and serialises such pixels as a PNG. captureScreen
// goes through a memory bitmap and returns an empty Capture, width and height 0, when the
// rectangle is empty or the rows cannot all be read. writePng builds the whole file in memory,
// from raw rows to zlib stream to chunks, and writes it in one call. The detail helpers append to
// the byte vector they are given, so the order of calls is the order of bytes in the file.
struct Capture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;   // 0x00RRGGBB, rows top to bottom

    // No bounds check: x and y must lie inside the capture. Widening y first keeps the product out
    // of int range limits.
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The screen's pixels inside the rectangle (screen coordinates).
inline Capture captureScreen(const RECT& area)
{
    Capture capture;
    capture.width = area.right - area.left;
    capture.height = area.bottom - area.top;
    if (capture.width <= 0 || capture.height <= 0)
        return Capture();
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, capture.width, capture.height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, capture.width, capture.height, screen, area.left, area.top, SRCCOPY);
    // GetDIBits needs the bitmap not to be selected into a device context, so the old object goes
    // back first.
    SelectObject(memory, old);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = capture.width;
    info.bmiHeader.biHeight = -capture.height;   // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // At 32 bits a pixel, rows are already DWORD-aligned, so GDI adds no padding and the vector's
    // layout matches.
    capture.pixels.resize(static_cast<size_t>(capture.width) * capture.height);
    int rows = GetDIBits(memory, bitmap, 0, capture.height, capture.pixels.data(), &info, DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (rows != capture.height)
        return Capture();
    // GDI leaves the top byte of a 32-bit BI_RGB pixel undefined; clearing it lets pixels be
    // compared as plain numbers.
    for (uint32_t& p : capture.pixels)
        p &= 0xFFFFFF;
    return capture;
}

namespace detail {

inline uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction gives an all-ones mask when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void putBig32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

inline void chunk(std::vector<uint8_t>& file, const char* type, const std::vector<uint8_t>& data)
{
    putBig32(file, static_cast<uint32_t>(data.size()));
    // The CRC covers type and data, while the length above counts the data alone.
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    putBig32(file, crc32(body.data(), body.size()));
}

} // namespace detail

// Writes the capture as an 8-bit RGB PNG. False when the file cannot be
// written.
inline bool writePng(const Capture& capture, const std::string& path)
{
    // Filter byte 0 and RGB triples per row.
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(capture.height) * (1 + 3 * capture.width));
    for (int y = 0; y < capture.height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < capture.width; ++x) {
            uint32_t p = capture.at(x, y);
            raw.push_back(static_cast<uint8_t>(p >> 16));
            raw.push_back(static_cast<uint8_t>(p >> 8));
            raw.push_back(static_cast<uint8_t>(p));
        }
    }
    // zlib stream of stored blocks, with its Adler-32.
    std::vector<uint8_t> zlib = {0x78, 0x01};
    // The at == 0 case gives empty input one final block. 70000 bytes become a block of 65535 with
    // flag 0 and one of 4465 with flag 1.
    for (size_t at = 0; at < raw.size() || at == 0;) {
        size_t length = raw.size() - at < 65535 ? raw.size() - at : 65535;
        bool last = at + length == raw.size();
        zlib.push_back(last ? 1 : 0);
        // Stored-block lengths go low byte first, followed by their complement, unlike PNG's
        // big-endian numbers.
        zlib.push_back(static_cast<uint8_t>(length));
        zlib.push_back(static_cast<uint8_t>(length >> 8));
        zlib.push_back(static_cast<uint8_t>(~length));
        zlib.push_back(static_cast<uint8_t>(~length >> 8));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                    raw.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        if (last)
            break;
    }
    // Reducing at every step keeps both sums below 65536, so they pack into one 32-bit value.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    detail::putBig32(zlib, (b << 16) | a);

    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    detail::putBig32(header, static_cast<uint32_t>(capture.width));
    detail::putBig32(header, static_cast<uint32_t>(capture.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});   // 8 bits, RGB, deflate, filter 0, no interlace
    detail::chunk(file, "IHDR", header);
    detail::chunk(file, "IDAT", zlib);
    detail::chunk(file, "IEND", {});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers opening and
    // writing.
    return static_cast<bool>(out);
}

} // namespace lumbrel_wine
