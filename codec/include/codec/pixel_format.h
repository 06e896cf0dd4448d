#pragma once
// The layouts of pictures handed between parts: what a capture device delivers, what a frame
// store keeps and what the colour converter reads. The names follow the compression codes
// that stored headers carry for them.

namespace vantry::codec {

enum class PixelFormat {
    Unknown,
    Rgb24,  // B, G, R
    Rgb32,  // B, G, R, X
    Argb32, // B, G, R, A
    Rgb565, // 16-bit little-endian words
    Rgb555,
    Yuy2, // Y0 U Y1 V
    Yvyu, // Y0 V Y1 U
    Uyvy, // U Y0 V Y1
    I420, // Y, U, V planes, chroma halved both ways
    Iyuv, // the same layout as I420
    Yv12, // Y, V, U
    Yvu9, // Y, V, U, chroma quartered both ways
    If09, // the same layout as YVU9
};

} // namespace vantry::codec
