/*
 * Splits a picture into square cells and, from three same-sized grey bitmaps, counts per cell the
 * watched pixels, the watched pixels whose difference passes a level, and the previous and current
 * brightness sums. build must run first: it sizes cells_ and labels_ and sets the totals that the
 * other methods read. meanStep and shareOfCellsStepping summarise brightness shifts from those
 * sums. findRegions groups joining cells into four-connected regions. clear empties everything, so
 * the queries then see no watched pixels.
 */
#include "station/core/motion/change_grid.h"

#include <algorithm>
#include <cmath>

namespace vantry::station {

int ChangeGrid::cellSideFor(int width, int height)
{
    // One base side is used per started 400 columns or 300 rows. For 1280x720, byWidth is 1679/400
    // = 4 and byHeight is 1019/300 = 3, so the side is four times kBaseCellSide. A tiny or zero
    // picture still gets one base side through the 1 in max.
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
    // Unequal pixel byte counts mean the bitmaps cannot be walked with one stride and offset, so
    // the grid is emptied instead.
    if (current.isNull() || previous.pixelBytes() != current.pixelBytes() || difference.pixelBytes() != current.pixelBytes()) {
        clear();
        return;
    }
    // A mask of the wrong size is dropped, so every pixel counts as watched.
    if (mask && mask->pixelBytes() != current.pixelBytes())
        mask = nullptr;

    cellSide_ = cellSideFor(width, height);
    // Ceiling division gives a partial strip its own cell. A side of 32 on width 1000 gives 32
    // columns, and the last holds pixels 992 to 999.
    columns_ = (width + cellSide_ - 1) / cellSide_;
    rows_ = (height + cellSide_ - 1) / cellSide_;
    cells_.assign(static_cast<size_t>(columns_ * rows_), Cell {});
    labels_.assign(cells_.size(), -1);
    regions_.clear();

    // Each row is summed column by column into four accumulators (loops the compiler
    // vectorises); a band of cellSide rows is then folded into its row of cells.
    const size_t stride = current.stride();
    const size_t columnsUsed = static_cast<size_t>(width);
    watchedSums_.assign(columnsUsed, 0);
    changedSums_.assign(columnsUsed, 0);
    previousSums_.assign(columnsUsed, 0);
    currentSums_.assign(columnsUsed, 0);
    const uint8_t level = static_cast<uint8_t>(std::clamp(levelThreshold, 0, 255));
    for (int top = 0; top < height; ++top) {
        const size_t offset = static_cast<size_t>(height - 1 - top) * stride; // bitmaps keep the bottom row first
        const uint8_t* prev = previous.pixels() + offset;
        const uint8_t* cur = current.pixels() + offset;
        const uint8_t* diff = difference.pixels() + offset;
        uint32_t* watchedSum = watchedSums_.data();
        uint32_t* changedSum = changedSums_.data();
        uint32_t* previousSum = previousSums_.data();
        uint32_t* currentSum = currentSums_.data();
        if (mask) {
            const uint8_t* watch = mask->pixels() + offset;
            for (size_t x = 0; x < columnsUsed; ++x) {
                // A pixel counts as changed only where the mask is non-zero, and only when its
                // difference is strictly above level.
                const uint32_t in = watch[x] != 0 ? 1u : 0u;
                watchedSum[x] += in;
                changedSum[x] += in & (diff[x] > level ? 1u : 0u);
            }
        } else {
            for (size_t x = 0; x < columnsUsed; ++x) {
                watchedSum[x] += 1u;
                changedSum[x] += diff[x] > level ? 1u : 0u;
            }
        }
        // Brightness is summed for every column, whether masked or not.
        for (size_t x = 0; x < columnsUsed; ++x) {
            previousSum[x] += prev[x];
            currentSum[x] += cur[x];
        }
        // A band closes after every cellSide rows and at the last row, so a short final band is
        // still folded in.
        const bool bandEnds = (top + 1) % cellSide_ == 0 || top + 1 == height;
        if (!bandEnds)
            continue;
        // Integer division maps the band to its cell row. Cells are stored row by row, top row
        // first, because picture rows are read top down.
        Cell* rowCells = &cells_[static_cast<size_t>((top / cellSide_) * columns_)];
        for (int column = 0; column < columns_; ++column) {
            const size_t begin = static_cast<size_t>(column * cellSide_);
            // The last column of cells may be narrower than cellSide.
            const size_t end = std::min(columnsUsed, begin + static_cast<size_t>(cellSide_));
            Cell& cell = rowCells[column];
            for (size_t x = begin; x < end; ++x) {
                cell.watched += watchedSum[x];
                cell.changed += changedSum[x];
                cell.previousSum += previousSum[x];
                cell.currentSum += currentSum[x];
            }
        }
        // Column sums are zeroed so the next band starts from nothing.
        std::fill(watchedSums_.begin(), watchedSums_.end(), 0u);
        std::fill(changedSums_.begin(), changedSums_.end(), 0u);
        std::fill(previousSums_.begin(), previousSums_.end(), 0u);
        std::fill(currentSums_.begin(), currentSums_.end(), 0u);
    }
    watchedPixels_ = 0;
    changedPixels_ = 0;
    for (const Cell& cell : cells_) {
        watchedPixels_ += cell.watched;
        changedPixels_ += cell.changed;
    }
}

double ChangeGrid::meanStep() const
{
    // This is the net brightness change per watched pixel. Sums of 10,250 now against 10,000
    // before, over 100 watched pixels, give 2.5. An empty grid gives 0.
    if (watchedPixels_ == 0)
        return 0.0;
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
        // Each cell's mean step uses its own watched count. With levels 4, a cell of 100 watched
        // pixels whose sum grew by 500 steps 5 and adds all 100 pixels to the share.
        const double step = (static_cast<double>(cell.currentSum) - static_cast<double>(cell.previousSum)) / cell.watched;
        if (std::abs(step) >= levels)
            stepping += cell.watched;
    }
    return static_cast<double>(stepping) / static_cast<double>(watchedPixels_);
}

const std::vector<ChangeGrid::Region>& ChangeGrid::findRegions(const std::vector<uint8_t>* alsoJoins)
{
    // Labels and regions are rebuilt on each call. An alsoJoins of the wrong size is ignored,
    // leaving only changed cells to join.
    regions_.clear();
    std::fill(labels_.begin(), labels_.end(), -1);
    if (alsoJoins && alsoJoins->size() != cells_.size())
        alsoJoins = nullptr;
    const auto joins = [&](int index) {
        const Cell& cell = cells_[static_cast<size_t>(index)];
        // A cell joins when it has watched pixels and is either changed or flagged non-zero in
        // alsoJoins.
        return cell.watched > 0 && (isChanged(cell) || (alsoJoins && (*alsoJoins)[static_cast<size_t>(index)] != 0));
    };
    for (int start = 0; start < static_cast<int>(cells_.size()); ++start) {
        if (labels_[static_cast<size_t>(start)] >= 0 || !joins(start))
            continue;
        const int id = static_cast<int>(regions_.size());
        Region region;
        stack_.assign(1, start);
        // Labelling on push rather than on pop keeps each cell on the stack at most once. A label
        // is the region's index in regions_.
        labels_[static_cast<size_t>(start)] = id;
        while (!stack_.empty()) {
            const int index = stack_.back();
            stack_.pop_back();
            const Cell& cell = cells_[static_cast<size_t>(index)];
            ++region.cells;
            region.watchedPixels += cell.watched;
            // A region built only from alsoJoins cells keeps moving false.
            region.moving = region.moving || isChanged(cell);
            const int column = index % columns_;
            const int row = index / columns_;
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
    // The reference is to the member, so the next build, clear or findRegions call changes what it
    // shows.
    return regions_;
}

} // namespace vantry::station
