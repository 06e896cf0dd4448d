#pragma once

#include "station/core/motion/grey_bitmap.h"

#include <cstdint>
#include <vector>

namespace vantry::station {

// The changes of one comparison summed over a coarse grid of square cells: how many pixels of
// each cell are watched, how many of them changed by more than the level, and the cell's
// brightness before and after. The filters against false alarms judge a comparison on this
// grid instead of pixel by pixel, which keeps them cheap at any picture size.
class ChangeGrid {
public:
    static constexpr int kBaseCellSide = 8;
    // A cell takes part in a moving object when at least a quarter of its watched pixels
    // changed: single noisy pixels, snow flakes and rain streaks rarely fill that much of one.
    static constexpr int kChangedCellDivisor = 4;

    struct Cell {
        uint32_t watched = 0;     // pixels inside the mask
        uint32_t changed = 0;     // watched pixels whose difference is above the level
        uint32_t previousSum = 0; // brightness sums of the watched pixels
        uint32_t currentSum = 0;
    };

    struct Region {
        int cells = 0;
        uint64_t watchedPixels = 0; // the area of its cells inside the mask
        bool moving = false;        // holds a changed cell
    };

    // The cell side for a frame size: 8 pixels up to 400x300, larger for larger frames, so
    // that a grid never has more than about 50x38 cells.
    static int cellSideFor(int width, int height);

    // Sums the comparison of two pictures (bottom-up grey bitmaps of one size, masked pixels
    // already 0 in both) with its difference picture. A mask of another size is ignored.
    void build(const GreyBitmap& previous, const GreyBitmap& current, const GreyBitmap& difference, const GreyBitmap* mask,
               int levelThreshold);
    void clear();

    bool isEmpty() const { return cells_.empty(); }
    int columns() const { return columns_; }
    int rows() const { return rows_; }
    int cellSide() const { return cellSide_; }
    // Row 0 is the top of the picture.
    const Cell& cell(int column, int row) const { return cells_[static_cast<size_t>(row * columns_ + column)]; }
    bool isChangedCell(int column, int row) const { return isChanged(cell(column, row)); }
    uint64_t watchedPixels() const { return watchedPixels_; }
    uint64_t changedPixels() const { return changedPixels_; }

    // Mean brightness of the watched pixels after the comparison minus before.
    double meanStep() const;
    // Share (0..1) of the watched area in cells whose mean brightness moved by at least
    // `levels` either way.
    double shareOfCellsStepping(double levels) const;

    // Mean brightness of a cell's watched pixels after the comparison (0 without any).
    double cellMean(int index) const
    {
        const Cell& c = cells_[static_cast<size_t>(index)];
        return c.watched == 0 ? 0.0 : static_cast<double>(c.currentSum) / c.watched;
    }
    int cellCount() const { return columns_ * rows_; }

    // The changed cells, and the cells marked in `alsoJoins` (one byte per cell, row by row),
    // joined into regions through their sides. regionOf() gives each cell's region index, -1
    // for a cell outside every region.
    const std::vector<Region>& findRegions(const std::vector<uint8_t>* alsoJoins = nullptr);
    const std::vector<Region>& regions() const { return regions_; }
    int regionOf(int column, int row) const { return labels_[static_cast<size_t>(row * columns_ + column)]; }

private:
    static bool isChanged(const Cell& cell) { return cell.changed > 0 && cell.changed * kChangedCellDivisor >= cell.watched; }

    int columns_ = 0;
    int rows_ = 0;
    int cellSide_ = kBaseCellSide;
    uint64_t watchedPixels_ = 0;
    uint64_t changedPixels_ = 0;
    std::vector<Cell> cells_;
    std::vector<int> labels_;
    std::vector<Region> regions_;
    std::vector<int> stack_;
    // Column sums of the rows of one band of cells, kept between pictures.
    std::vector<uint32_t> watchedSums_;
    std::vector<uint32_t> changedSums_;
    std::vector<uint32_t> previousSums_;
    std::vector<uint32_t> currentSums_;
};

} // namespace vantry::station
