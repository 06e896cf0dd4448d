#pragma once

#include "station/core/motion/grey_bitmap.h"

#include <cstdint>
#include <vector>

namespace vantry::station {

// A small grey picture, top row first, without row padding: what the tamper watch looks at.
// Whole-picture judgements (is it covered, turned, blurred) need no more than this, and at
// this size they cost next to nothing beside the comparison.
struct SmallPicture {
    static constexpr int kMaxWidth = 176;
    static constexpr int kMaxHeight = 144;

    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    bool isNull() const { return width <= 0 || height <= 0; }
    uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

// The whole-number factor that brings a picture within kMaxWidth x kMaxHeight.
int shrinkFactorFor(int width, int height);

// Averages factor x factor blocks of a bottom-up grey bitmap into a top-down small picture
// (the blocks of the last, partial row and column are left out).
void shrinkPicture(const GreyBitmap& source, SmallPicture& out);
// The same with a given factor, for a further halving of a small picture.
void shrinkPicture(const SmallPicture& source, int factor, SmallPicture& out);

// Whole-picture measures of a small picture.
struct PictureMeasures {
    double mean = 0.0;
    double deviation = 0.0; // spatial standard deviation of the brightness
    // Detail against contrast: the variance of the Laplacian over the variance of the
    // brightness. Blur lowers it sharply; darkness lowers both alike and leaves it.
    double sharpness = 0.0;
};
PictureMeasures measurePicture(const SmallPicture& picture);

// The edge strength (|dx| + |dy| of central differences) of the interior pixels, row by row.
void edgeMap(const SmallPicture& picture, std::vector<int16_t>& out);
// Normalised cross-correlation of two maps of one size: 1 for the same structure whatever
// its brightness and contrast, about 0 for unrelated ones; 0 when either map is flat.
double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b);
// Standard deviation of a map's values.
double deviationOf(const std::vector<int16_t>& map);

} // namespace vantry::station
