/*
 * Summarises the change between two grey pictures over a grid of square cells. build must run
 * first: it sizes the grid from the picture, then counts per cell the watched pixels, the pixels
 * whose difference is above a level, and the grey sums of both pictures. meanStep and
 * shareOfCellsStepping read those sums. findRegions joins neighbouring cells into regions by flood
 * fill, reusing labels_ and stack_ between calls. clear empties everything, and build does the
 * same on mismatched bitmaps.
 */
#include "station/core/change_grid.h"

#include <algorithm>
#include <cmath>

namespace vantry::station {

int ChangeGrid::cellSideFor(int width, int height)
{
    // There is one step per started 400 columns or 300 rows, and the larger count decides. 640x480
    // gives 2 and 1280x720 gives 4 times kBaseCellSide; anything up to 400x300 gives 1.
    const int byWidth = (width + 399) / 400;
    const int byHeight = (height + 299) / 300;
    return kBaseCellSide * std::max({ 1, byWidth, byHeight });
}

void ChangeGrid::clear()
{
    columns_ = 0;
    rows_ = 0;
    watchedPixels_ = 0;
    changedPixels_ = 0;
    cells_.clear();
    labels_.clear();
    regions_.clear();
}

void ChangeGrid::build(const GreyBitmap& previous, const GreyBitmap& current, const GreyBitmap& difference,
                       const GreyBitmap* mask, int levelThreshold)
{
    const int width = current.width();
    const int height = current.height();
    // The three bitmaps must agree in pixel bytes, or the grid is emptied.
    if (current.isNull() || previous.pixelBytes() != current.pixelBytes()
        || difference.pixelBytes() != current.pixelBytes()) {
        clear();
        return;
    }
    // A mask that does not match is ignored, and every pixel is then watched.
    if (mask && mask->pixelBytes() != current.pixelBytes())
        mask = nullptr;

    cellSide_ = cellSideFor(width, height);
    // This is ceiling division, so the last column and the last row of cells may be narrower than
    // cellSide_.
    columns_ = (width + cellSide_ - 1) / cellSide_;
    rows_ = (height + cellSide_ - 1) / cellSide_;
    cells_.assign(static_cast<size_t>(columns_ * rows_), Cell {});
    labels_.assign(cells_.size(), -1);
    regions_.clear();

    const size_t stride = current.stride();
    // Thresholds outside 0..255 are clamped. A pixel changes only when its difference is above the
    // level, so 255 counts nothing.
    const uint8_t level = static_cast<uint8_t>(std::clamp(levelThreshold, 0, 255));
    for (int bitmapRow = 0; bitmapRow < height; ++bitmapRow) {
        const int top = height - 1 - bitmapRow; // bitmaps keep the bottom row first
        // Cells run from the top row down, so the bottom-first bitmap rows are turned over. With
        // height 480 and cell side 16, bitmap row 0 lands in cell row 29.
        Cell* rowCells = &cells_[static_cast<size_t>((top / cellSide_) * columns_)];
        const size_t offset = static_cast<size_t>(bitmapRow) * stride;
        const uint8_t* prev = previous.pixels() + offset;
        const uint8_t* cur = current.pixels() + offset;
        const uint8_t* diff = difference.pixels() + offset;
        const uint8_t* watch = mask ? mask->pixels() + offset : nullptr;
        for (int column = 0; column < columns_; ++column) {
            const int begin = column * cellSide_;
            const int end = std::min(width, begin + cellSide_);
            uint32_t watched = 0;
            uint32_t changed = 0;
            uint32_t prevSum = 0;
            uint32_t curSum = 0;
            // The grey sums take every pixel of the cell, but watched and changed count only the
            // pixels set in the mask.
            if (watch) {
                for (int x = begin; x < end; ++x) {
                    const uint32_t in = watch[x] != 0 ? 1u : 0u;
                    watched += in;
                    changed += in & (diff[x] > level ? 1u : 0u);
                    prevSum += prev[x];
                    curSum += cur[x];
                }
            } else {
                watched = static_cast<uint32_t>(end - begin);
                for (int x = begin; x < end; ++x) {
                    changed += diff[x] > level ? 1u : 0u;
                    prevSum += prev[x];
                    curSum += cur[x];
                }
            }
            Cell& cell = rowCells[column];
            cell.watched += watched;
            cell.changed += changed;
            cell.previousSum += prevSum;
            cell.currentSum += curSum;
        }
    }
    // The totals are rebuilt from the cells so they match the grid just filled.
    watchedPixels_ = 0;
    changedPixels_ = 0;
    for (const Cell& cell : cells_) {
        watchedPixels_ += cell.watched;
        changedPixels_ += cell.changed;
    }
}

double ChangeGrid::meanStep() const
{
    if (watchedPixels_ == 0)
        return 0.0;
    // Each cell's current minus previous grey total is summed and divided by all watched pixels.
    // The result is signed, so a darkening picture gives a negative mean.
    int64_t step = 0;
    for (const Cell& cell : cells_)
        step += static_cast<int64_t>(cell.currentSum) - static_cast<int64_t>(cell.previousSum);
    return static_cast<double>(step) / static_cast<double>(watchedPixels_);
}

double ChangeGrid::shareOfCellsStepping(double levels) const
{
    if (watchedPixels_ == 0)
        return 0.0;
    uint64_t stepping = 0;
    for (const Cell& cell : cells_) {
        if (cell.watched == 0)
            continue;
        // This is the cell's own mean step. Sums differing by 2560 over 256 watched pixels give
        // 10, which counts against levels 8 in either direction.
        const double step = (static_cast<double>(cell.currentSum) - static_cast<double>(cell.previousSum)) / cell.watched;
        if (std::abs(step) >= levels)
            stepping += cell.watched;
    }
    // The share is weighted by watched pixels, not by cells, and after build it lies between 0 and
    // 1.
    return static_cast<double>(stepping) / static_cast<double>(watchedPixels_);
}

const std::vector<ChangeGrid::Region>& ChangeGrid::findRegions(const std::vector<uint8_t>* alsoJoins)
{
    regions_.clear();
    std::fill(labels_.begin(), labels_.end(), -1);
    // Extra join flags of the wrong length are ignored.
    if (alsoJoins && alsoJoins->size() != cells_.size())
        alsoJoins = nullptr;
    const auto joins = [&](int index) {
        const Cell& cell = cells_[static_cast<size_t>(index)];
        // A cell joins only if it has watched pixels and is either changed or flagged in
        // alsoJoins. Flagged cells can bridge changed ones, but a region made only of flagged
        // cells has moving false.
        return cell.watched > 0 && (isChanged(cell) || (alsoJoins && (*alsoJoins)[static_cast<size_t>(index)] != 0));
    };
    for (int start = 0; start < static_cast<int>(cells_.size()); ++start) {
        if (labels_[static_cast<size_t>(start)] >= 0 || !joins(start))
            continue;
        // Region ids follow scan order from the top-left cell, and labels_ maps each cell to its
        // region id or -1.
        const int id = static_cast<int>(regions_.size());
        Region region;
        // The explicit stack, kept as a member, avoids recursion and a fresh allocation on each
        // call.
        stack_.assign(1, start);
        // Cells are labelled when pushed rather than when popped, so each cell enters the stack
        // only once.
        labels_[static_cast<size_t>(start)] = id;
        while (!stack_.empty()) {
            const int index = stack_.back();
            stack_.pop_back();
            const Cell& cell = cells_[static_cast<size_t>(index)];
            ++region.cells;
            region.watchedPixels += cell.watched;
            region.moving = region.moving || isChanged(cell);
            const int column = index % columns_;
            const int row = index / columns_;
            // Only the four side neighbours are used, so cells that touch at a corner form
            // separate regions.
            const int neighbours[4][2] = { { column - 1, row }, { column + 1, row }, { column, row - 1 }, { column, row + 1 } };
            for (const auto& n : neighbours) {
                if (n[0] < 0 || n[1] < 0 || n[0] >= columns_ || n[1] >= rows_)
                    continue;
                const int next = n[1] * columns_ + n[0];
                if (labels_[static_cast<size_t>(next)] >= 0 || !joins(next))
                    continue;
                labels_[static_cast<size_t>(next)] = id;
                stack_.push_back(next);
            }
        }
        regions_.push_back(region);
    }
    // The returned reference stays valid until the next findRegions, build or clear.
    return regions_;
}

} // namespace vantry::station
