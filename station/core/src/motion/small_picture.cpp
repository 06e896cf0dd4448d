/*
 * Shrinks grey pictures by block averaging and measures the small result: mean brightness,
 * deviation, a Laplacian-based sharpness, a gradient edge map, and the correlation and deviation
 * of edge maps. Both shrinkPicture forms feed one averaging routine and differ only in how a row
 * is found, since a bitmap stores its bottom row first and a small picture its top row first.
 * Measures that need a neighbour on every side leave their result empty or unset for pictures
 * under three pixels in either direction.
 */
#include "station/core/motion/small_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vantry::station {

// Uses ceiling division against each limit and takes the larger, so both limits hold. A width of
// kMaxWidth + 1 gives 2, while a picture within both limits keeps factor 1.
int shrinkFactorFor(int width, int height)
{
    const int byWidth = (width + SmallPicture::kMaxWidth - 1) / SmallPicture::kMaxWidth;
    const int byHeight = (height + SmallPicture::kMaxHeight - 1) / SmallPicture::kMaxHeight;
    return std::max({ 1, byWidth, byHeight });
}

namespace {

// Averages factor x factor blocks of rows given top row first. Rows are summed column by
// column first (a loop the compiler vectorises), then each block's columns.
template <class RowAt> void shrinkRows(int outWidth, int outHeight, int factor, RowAt rowAt, SmallPicture& out)
{
    out.width = outWidth;
    out.height = outHeight;
    out.pixels.assign(static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight), 0);
    // Columns and rows past the last whole block are left out, so a width of 7 at factor 2 gives 3
    // output columns built from the first 6.
    const int usedWidth = outWidth * factor;
    const uint32_t area = static_cast<uint32_t>(factor * factor);
    std::vector<uint32_t> columns(static_cast<size_t>(usedWidth));
    for (int y = 0; y < outHeight; ++y) {
        std::fill(columns.begin(), columns.end(), 0u);
        for (int dy = 0; dy < factor; ++dy) {
            const uint8_t* row = rowAt(y * factor + dy);
            uint32_t* sums = columns.data();
            for (int x = 0; x < usedWidth; ++x)
                sums[x] += row[x];
        }
        uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(outWidth);
        for (int x = 0; x < outWidth; ++x) {
            uint32_t sum = 0;
            for (int dx = 0; dx < factor; ++dx)
                sum += columns[static_cast<size_t>(x * factor + dx)];
            // Rounds to nearest, with halves going up: at factor 2 a block sum of 10 gives (10 +
            // 2) / 4 = 3.
            dst[x] = static_cast<uint8_t>((sum + area / 2) / area);
        }
    }
}

} // namespace

void shrinkPicture(const GreyBitmap& source, SmallPicture& out)
{
    // A null source empties out rather than leaving its old picture in place.
    if (source.isNull()) {
        out = SmallPicture {};
        return;
    }
    const int factor = shrinkFactorFor(source.width(), source.height());
    const size_t stride = source.stride();
    // A row index counted from the top maps to height - 1 - top in storage, so top row 0 is the
    // last stored row.
    const int height = source.height();
    // Bitmaps keep the bottom row first.
    shrinkRows(
        source.width() / factor, height / factor, factor,
        [&](int top) { return source.pixels() + static_cast<size_t>(height - 1 - top) * stride; }, out);
}

void shrinkPicture(const SmallPicture& source, int factor, SmallPicture& out)
{
    // A factor below 1 is taken as 1, which keeps the division by factor defined; factor 1 simply
    // copies the picture.
    factor = std::max(factor, 1);
    if (source.isNull()) {
        out = SmallPicture {};
        return;
    }
    shrinkRows(
        source.width / factor, source.height / factor, factor,
        [&](int top) { return source.pixels.data() + static_cast<size_t>(top) * static_cast<size_t>(source.width); }, out);
}

PictureMeasures measurePicture(const SmallPicture& picture)
{
    PictureMeasures m;
    if (picture.isNull())
        return m;
    const size_t count = picture.pixels.size();
    uint64_t sum = 0;
    uint64_t squares = 0;
    for (const uint8_t v : picture.pixels) {
        sum += v;
        squares += static_cast<uint64_t>(v) * v;
    }
    m.mean = static_cast<double>(sum) / static_cast<double>(count);
    // Variance is the mean of squares minus the square of the mean. The floor at zero absorbs a
    // rounding result just below zero on a flat picture.
    const double variance = std::max(0.0, static_cast<double>(squares) / static_cast<double>(count) - m.mean * m.mean);
    m.deviation = std::sqrt(variance);

    // The Laplacian needs a pixel on every side, so a picture this small keeps sharpness as
    // initialised.
    if (picture.width < 3 || picture.height < 3)
        return m;
    int64_t lapSum = 0;
    uint64_t lapSquares = 0;
    uint64_t lapCount = 0;
    for (int y = 1; y < picture.height - 1; ++y) {
        const uint8_t* up = picture.pixels.data() + static_cast<size_t>((y - 1) * picture.width);
        const uint8_t* row = up + picture.width;
        const uint8_t* down = row + picture.width;
        for (int x = 1; x < picture.width - 1; ++x) {
            // Four-neighbour Laplacian, ranging from -1020 to 1020, large where brightness bends
            // sharply.
            const int32_t lap = 4 * row[x] - row[x - 1] - row[x + 1] - up[x] - down[x];
            lapSum += lap;
            lapSquares += static_cast<uint64_t>(static_cast<int64_t>(lap) * lap);
            ++lapCount;
        }
    }
    // Sharpness is the Laplacian variance divided by the brightness variance. Scaling or shifting
    // brightness leaves it about the same, while blur lowers it. A brightness variance of 0.25
    // counts as 1.
    const double lapMean = static_cast<double>(lapSum) / static_cast<double>(lapCount);
    const double lapVariance = std::max(0.0, static_cast<double>(lapSquares) / static_cast<double>(lapCount) - lapMean * lapMean);
    // Below one level of contrast there is nothing to be sharp or blurred.
    m.sharpness = lapVariance / std::max(variance, 1.0);
    return m;
}

// Edge strength is |dx| + |dy| from central differences, at most 510, for each interior pixel in
// row order. The map therefore holds (width - 2) * (height - 2) values; smaller pictures give an
// empty map.
void edgeMap(const SmallPicture& picture, std::vector<int16_t>& out)
{
    out.clear();
    if (picture.width < 3 || picture.height < 3)
        return;
    out.reserve(static_cast<size_t>((picture.width - 2) * (picture.height - 2)));
    for (int y = 1; y < picture.height - 1; ++y)
        for (int x = 1; x < picture.width - 1; ++x) {
            const int dx = picture.at(x + 1, y) - picture.at(x - 1, y);
            const int dy = picture.at(x, y + 1) - picture.at(x, y - 1);
            out.push_back(static_cast<int16_t>(std::abs(dx) + std::abs(dy)));
        }
}

// Pearson correlation of two equal-length maps, from -1 to 1; a map twice the other gives 1.
// Different lengths, empty maps, or a map with one value throughout give 0.
double correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 0.0;
    // Whole numbers all the way (edge strengths are below 512, maps a few thousand long), so
    // the sums are exact and the loop vectorises.
    int64_t sumA = 0, sumB = 0, sumAB = 0, sumAA = 0, sumBB = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int64_t x = a[i];
        const int64_t y = b[i];
        sumA += x;
        sumB += y;
        sumAB += x * y;
        sumAA += x * x;
        sumBB += y * y;
    }
    const auto n = static_cast<int64_t>(a.size());
    // These are n squared times the covariance and the variances; the factor cancels in the ratio.
    const double covariance = static_cast<double>(n * sumAB - sumA * sumB);
    const double varianceA = static_cast<double>(n * sumAA - sumA * sumA);
    const double varianceB = static_cast<double>(n * sumBB - sumB * sumB);
    if (varianceA <= 0.0 || varianceB <= 0.0)
        return 0.0;
    return covariance / std::sqrt(varianceA * varianceB);
}

// Population standard deviation of the map values.
double deviationOf(const std::vector<int16_t>& map)
{
    if (map.empty())
        return 0.0;
    double sum = 0.0, squares = 0.0;
    for (const int16_t v : map) {
        sum += v;
        squares += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(map.size());
    const double mean = sum / n;
    return std::sqrt(std::max(0.0, squares / n - mean * mean));
}

} // namespace vantry::station
