#include "station/ui/snapshot_font.h"

#include <algorithm>
#include <cstdlib>

namespace vantry::station::ui {

namespace {

// Face names are stored in at most 31 characters.
constexpr int kMaxFaceNameLength = 31;
constexpr int kMaxCaptionHeight = 500;

} // namespace

QFont snapshotFont(const common::SnapFontSettings& settings)
{
    QFont font(QString::fromStdString(settings.faceName));
    // A negative height gives the character height, a positive one the cell height; either way
    // its size in pixels is what the caption should be.
    font.setPixelSize(std::clamp(std::abs(settings.height), 1, kMaxCaptionHeight));
    if (settings.weight > 0)
        font.setWeight(static_cast<QFont::Weight>(std::clamp(settings.weight, 1, 1000)));
    font.setItalic(settings.italic != 0);
    font.setUnderline(settings.underline != 0);
    font.setStrikeOut(settings.strikeOut != 0);
    return font;
}

QColor snapshotColor(const common::SnapFontSettings& settings)
{
    // A colour reference: red in the low byte, then green, then blue.
    const auto value = static_cast<uint32_t>(settings.color);
    return QColor(static_cast<int>(value & 0xff), static_cast<int>((value >> 8) & 0xff), static_cast<int>((value >> 16) & 0xff));
}

void storeSnapshotFont(common::SnapFontSettings& settings, const QFont& font, const QColor& color)
{
    int pixels = font.pixelSize();
    if (pixels <= 0)
        pixels = static_cast<int>(font.pointSizeF() * 96.0 / 72.0 + 0.5);
    settings.height = -std::clamp(pixels, 1, kMaxCaptionHeight);
    settings.weight = static_cast<int32_t>(font.weight());
    settings.italic = font.italic() ? 1 : 0;
    settings.underline = font.underline() ? 1 : 0;
    settings.strikeOut = font.strikeOut() ? 1 : 0;
    settings.faceName = font.family().left(kMaxFaceNameLength).toStdString();
    settings.color = static_cast<int32_t>(static_cast<uint32_t>(color.red()) | (static_cast<uint32_t>(color.green()) << 8)
                                          | (static_cast<uint32_t>(color.blue()) << 16));
}

} // namespace vantry::station::ui
