// The JPEG quality pictures are written at, the BMP reader, and a one-call form of the JPEG
// encoder (common/jpeg_encoder.h) for packed blue-green-red rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantry::common {

inline constexpr int kJpegQuality = 80;

// Decodes the bytes of an uncompressed BMP file (1, 4, 8, 16, 24 or 32 bits, either row order)
// into blue-green-red rows, top row first. False with the reason for anything else.
bool decodeBmp(const std::vector<uint8_t>& file, std::vector<uint8_t>& bgr, int& width, int& height,
               std::string* errorText = nullptr);

// Encodes rows of blue-green-red pixels (top row first, strideBytes apart) as a baseline JPEG
// with a JpegEncoder of its own. Returns false when the picture is empty or the encoder fails.
bool encodeJpegBgr(const uint8_t* bgrTopDown, int width, int height, size_t strideBytes, int quality, std::vector<uint8_t>& jpeg);

} // namespace vantry::common
