// BMP to JPEG at quality 80 (baseline), the BMP reader, and a one-call form of the JPEG
// encoder (common/jpeg_encoder.h) for packed blue-green-red rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantry::common {

inline constexpr int kJpegQuality = 80;

// Reads the BMP file at sourcePath (uncompressed 8, 16, 24 or 32 bits, either row order) and
// writes a baseline JPEG of it to destinationPath. The source file is not changed. Returns 1 on
// success, 0 on failure with the reason in errorText (a half-written destination is removed).
int convertBmpToJpeg(const std::string& sourcePath, const std::string& destinationPath, int quality = kJpegQuality,
                     std::string* errorText = nullptr);

// Decodes the bytes of an uncompressed BMP file (1, 4, 8, 16, 24 or 32 bits, either row order)
// into blue-green-red rows, top row first. False with the reason for anything else.
bool decodeBmp(const std::vector<uint8_t>& file, std::vector<uint8_t>& bgr, int& width, int& height,
               std::string* errorText = nullptr);

// Encodes rows of blue-green-red pixels (top row first, strideBytes apart) as a baseline JPEG
// with a JpegEncoder of its own. Returns false when the picture is empty or the encoder fails.
bool encodeJpegBgr(const uint8_t* bgrTopDown, int width, int height, size_t strideBytes, int quality,
                   std::vector<uint8_t>& jpeg);

} // namespace vantry::common
