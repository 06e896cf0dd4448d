// Decoding a JPEG in a test with libjpeg, to look at what an encoder made: its size and its
// pixels. Header-only: a test that includes it links JPEG::JPEG.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace vantry::test {

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // red, green, blue; rows top-down, packed

    const uint8_t* at(int x, int y) const
    {
        return &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
    }
};

namespace detail {
struct JpegDecodeError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};
} // namespace detail

// False for bytes that are not a JPEG libjpeg can read.
inline bool decodeJpeg(const std::vector<uint8_t>& bytes, DecodedJpeg& out)
{
    jpeg_decompress_struct info {};
    detail::JpegDecodeError error {};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<detail::JpegDecodeError*>(c->err)->jump, 1); };
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &out.rgb[static_cast<size_t>(info.output_scanline) * static_cast<size_t>(out.width) * 3];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

} // namespace vantry::test
