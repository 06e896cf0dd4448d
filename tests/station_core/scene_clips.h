#pragma once

// Clips of a yard as a camera sees it at the station's analysis rate (five pictures a second)
// and its default capture size, made picture by picture: the things that set off false
// alarms (a light switched on and off, a sunset, the switch to infrared, rain), people
// walking past, and what somebody does to a camera (covering it, turning it, blurring it).
// Every picture carries a little sensor noise, as a real one does.

#include "station/core/capture/video_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantry::station::test {

inline constexpr int kClipWidth = 352;
inline constexpr int kClipHeight = 288;
inline constexpr int kClipRate = 5; // analysed pictures a second

// A deterministic hash for textures and noise that do not depend on the order of drawing.
inline uint32_t hashOf(uint32_t a, uint32_t b, uint32_t c = 0)
{
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + 0x165667B1u) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

// The yard: sky, a house with windows, trees, a fence and grass, wider than one picture so
// that the camera can be turned. Brightness 40..200 with detail everywhere.
class Yard {
public:
    static constexpr int kPanRoom = 120;

    Yard()
        : width_(kClipWidth + kPanRoom)
        , luma_(static_cast<size_t>(width_ * kClipHeight))
    {
        for (int y = 0; y < kClipHeight; ++y)
            for (int x = 0; x < width_; ++x)
                luma_[static_cast<size_t>(y * width_ + x)] = static_cast<uint8_t>(std::clamp(base(x, y), 40, 200));
    }

    int width() const { return width_; }
    uint8_t at(int x, int y) const
    {
        x = std::clamp(x, 0, width_ - 1);
        y = std::clamp(y, 0, kClipHeight - 1);
        return luma_[static_cast<size_t>(y * width_ + x)];
    }

private:
    int base(int x, int y) const
    {
        const int fine = static_cast<int>(hashOf(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) % 31) - 15;
        // Houses along the street, every 150 pixels, with two windows each.
        const int house = x % 150;
        if (y >= 60 && y < 170 && house >= 20 && house < 120) {
            const bool window = y >= 85 && y < 120 && ((house >= 35 && house < 60) || (house >= 80 && house < 105));
            if (window)
                return 55 + fine / 3;
            return 150 + ((y / 12) % 2) * 14 + fine;
        }
        if (y >= 40 && y < 60 && house >= 10 && house < 130 && (y - 40) * 3 >= std::abs(house - 70) - 40)
            return 85 + fine;
        // Trees between the houses: round crowns with leaves.
        const int tx = (x + 75) % 150 - 75;
        const int ty = y - 110;
        if (tx * tx + ty * ty < 28 * 28)
            return 75 + static_cast<int>(hashOf(static_cast<uint32_t>(x / 3), static_cast<uint32_t>(y / 3), 7) % 50);
        if (y < 80)
            return 175 + y / 8 + fine / 3;
        // A fence of planks, then grass.
        if (y >= 170 && y < 215)
            return ((x / 7) % 2 == 0 ? 120 : 92) + fine;
        return 105 + fine + static_cast<int>(hashOf(static_cast<uint32_t>(x / 5), static_cast<uint32_t>(y / 4), 3) % 30);
    }

    int width_;
    std::vector<uint8_t> luma_;
};

// One picture of a clip: the Y plane of an I420 frame, top row first (chroma is grey).
struct Picture {
    std::vector<uint8_t> luma = std::vector<uint8_t>(static_cast<size_t>(kClipWidth * kClipHeight));
    uint8_t& at(int x, int y) { return luma[static_cast<size_t>(y * kClipWidth + x)]; }
    uint8_t at(int x, int y) const { return luma[static_cast<size_t>(y * kClipWidth + x)]; }
};

inline const Yard& yard()
{
    static const Yard instance;
    return instance;
}

// The yard seen with the camera turned `pan` pixels to the right.
inline Picture yardView(int pan = 0)
{
    Picture p;
    for (int y = 0; y < kClipHeight; ++y)
        for (int x = 0; x < kClipWidth; ++x)
            p.at(x, y) = yard().at(x + pan, y);
    return p;
}

// Brightness scaled about black (16), as a light or an exposure change does, then moved.
inline void scaleBrightness(Picture& p, double gain, double offset = 0.0)
{
    for (auto& v : p.luma)
        v = static_cast<uint8_t>(std::clamp(16.0 + (v - 16.0) * gain + offset, 0.0, 255.0));
}

// A person in a dark coat and trousers, seen from the side: a head, a body, two legs that
// swing with each step.
inline void drawPerson(Picture& p, int left, int top, int width, int height, int step)
{
    const int headSide = std::max(4, width / 2);
    const int legsTop = height * 3 / 5;
    for (int y = 0; y < height; ++y) {
        const int py = top + y;
        if (py < 0 || py >= kClipHeight)
            continue;
        for (int x = 0; x < width; ++x) {
            const int px = left + x;
            if (px < 0 || px >= kClipWidth)
                continue;
            int v = -1;
            if (y < headSide) {
                if (x >= (width - headSide) / 2 && x < (width + headSide) / 2)
                    v = 160;
            } else if (y < legsTop) {
                v = 25;
            } else {
                // The legs part and close again at every step.
                const int swing = (step % 2 == 0 ? 1 : -1) * (y - legsTop) * width / (3 * (height - legsTop));
                const int front = width / 2 + swing;
                const int back = width / 2 - swing;
                const int leg = std::max(3, width / 4);
                if (std::abs(x - front) < leg || std::abs(x - back) < leg)
                    v = 35;
            }
            if (v < 0)
                continue;
            v += static_cast<int>(hashOf(static_cast<uint32_t>(x / 2), static_cast<uint32_t>(y / 2), 11) % 20);
            p.at(px, py) = static_cast<uint8_t>(v);
        }
    }
}

// Separable box blur of the given radius, twice: a lens out of focus.
inline void blur(Picture& p, int radius)
{
    if (radius <= 0)
        return;
    std::vector<int> tmp(p.luma.size());
    for (int pass = 0; pass < 2; ++pass) {
        for (int y = 0; y < kClipHeight; ++y)
            for (int x = 0; x < kClipWidth; ++x) {
                int sum = 0;
                for (int d = -radius; d <= radius; ++d)
                    sum += p.at(std::clamp(x + d, 0, kClipWidth - 1), y);
                tmp[static_cast<size_t>(y * kClipWidth + x)] = sum / (2 * radius + 1);
            }
        for (int y = 0; y < kClipHeight; ++y)
            for (int x = 0; x < kClipWidth; ++x) {
                int sum = 0;
                for (int d = -radius; d <= radius; ++d)
                    sum += tmp[static_cast<size_t>(std::clamp(y + d, 0, kClipHeight - 1) * kClipWidth + x)];
                p.at(x, y) = static_cast<uint8_t>(sum / (2 * radius + 1));
            }
    }
}

// Sensor noise of about +-3 levels, another pattern in every picture (taken from one long
// table at another place each time, which is as good as new noise and far cheaper).
inline void addNoise(Picture& p, uint32_t frame)
{
    static const std::vector<int8_t> table = [] {
        std::vector<int8_t> values(static_cast<size_t>(kClipWidth * kClipHeight) * 4 + 7919);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<int8_t>(static_cast<int>(hashOf(static_cast<uint32_t>(i), 99) % 7) - 3);
        return values;
    }();
    const size_t offset = (static_cast<size_t>(frame) * 7919u) % (table.size() - p.luma.size());
    for (size_t i = 0; i < p.luma.size(); ++i)
        p.luma[i] = static_cast<uint8_t>(std::clamp(p.luma[i] + table[offset + i], 0, 255));
}

// A clip: its name, its length in pictures and how picture n looks (before the noise).
struct Clip {
    std::string name;
    int pictures = 0;
    std::function<Picture(int n)> picture;
};

inline double secondsOf(int n)
{
    return static_cast<double>(n) / kClipRate;
}

inline Clip lightSwitchClip()
{
    // A dim yard at night; a floodlight goes on at 4 s and off at 8 s.
    return { "light switched on and off", 12 * kClipRate, [](int n) {
                Picture p = yardView();
                const double t = secondsOf(n);
                scaleBrightness(p, t >= 4.0 && t < 8.0 ? 1.0 : 0.4);
                return p;
            } };
}

inline Clip sunsetClip()
{
    // Ten minutes from daylight to night.
    return { "slow sunset", 600 * kClipRate, [](int n) {
                Picture p = yardView();
                scaleBrightness(p, 1.0 - 0.85 * secondsOf(n) / 600.0);
                return p;
            } };
}

inline Clip infraredClip()
{
    // At 6 s the camera drops its infrared filter and lights its infrared lamps: for one
    // picture the exposure overshoots, then the grey night picture settles, brighter and
    // flatter than the colour one.
    return { "colour to grey infrared switch", 12 * kClipRate, [](int n) {
                Picture p = yardView();
                const double t = secondsOf(n);
                if (t >= 6.0 && t < 6.2)
                    scaleBrightness(p, 0.5, 135.0);
                else if (t >= 6.2)
                    scaleBrightness(p, 0.6, 84.0);
                return p;
            } };
}

inline Clip rainClip()
{
    // Heavy rain: bright slanted streaks, somewhere else in every picture.
    return { "rain", 12 * kClipRate, [](int n) {
                Picture p = yardView();
                for (int drop = 0; drop < 160; ++drop) {
                    const uint32_t h = hashOf(static_cast<uint32_t>(drop), static_cast<uint32_t>(n), 5);
                    const int x0 = static_cast<int>(h % kClipWidth);
                    const int y0 = static_cast<int>((h >> 9) % kClipHeight);
                    const int length = 6 + static_cast<int>((h >> 20) % 5);
                    for (int i = 0; i < length; ++i) {
                        const int x = x0 + i / 3;
                        const int y = y0 + i;
                        if (x < kClipWidth && y < kClipHeight)
                            p.at(x, y) = static_cast<uint8_t>(std::min(255, p.at(x, y) + 95));
                    }
                }
                return p;
            } };
}

// Somebody walking through the picture from left to right after a second, at a walker's
// pace: about 60 % of the body's width from one analysed picture to the next.
inline Clip walkingClip(const std::string& name, int width, int height, int top)
{
    const int stepPixels = width * 3 / 5;
    return { name, 12 * kClipRate, [=](int n) {
                Picture p = yardView();
                const int step = std::max(0, n - kClipRate);
                // Slower than the picture is wide: it walks in, and again after leaving.
                const int left = -width + (step * stepPixels) % (kClipWidth + width);
                drawPerson(p, left, top, width, height, step);
                return p;
            } };
}

// About 3 % of the picture: somebody across the street.
inline Clip smallFigureClip()
{
    return walkingClip("small walking figure", 30, 100, 150);
}
// About 20 %: somebody close to the camera.
inline Clip largeFigureClip()
{
    return walkingClip("large walking figure", 100, 200, 80);
}

inline Clip coveredClip()
{
    // A hand over the lens from 6 s to 21 s: dark, nearly even, a little light at one edge.
    return { "lens covered", 36 * kClipRate, [](int n) {
                const double t = secondsOf(n);
                if (t < 6.0 || t >= 21.0)
                    return yardView();
                Picture p;
                for (int y = 0; y < kClipHeight; ++y)
                    for (int x = 0; x < kClipWidth; ++x)
                        p.at(x, y) = static_cast<uint8_t>(24 + x * 8 / kClipWidth);
                return p;
            } };
}

inline Clip turnedClip()
{
    // At 6 s the camera is turned by 15 % of the picture's width within a second; at 22 s
    // somebody turns it back.
    return { "camera turned by 15 %", 38 * kClipRate, [](int n) {
                const double t = secondsOf(n);
                const double full = 0.15 * kClipWidth;
                double pan = 0.0;
                if (t >= 6.0 && t < 7.0)
                    pan = full * (t - 6.0);
                else if (t >= 7.0 && t < 22.0)
                    pan = full;
                else if (t >= 22.0 && t < 23.0)
                    pan = full * (23.0 - t);
                return yardView(static_cast<int>(pan));
            } };
}

inline Clip focusClip()
{
    // The focus ring turned at 6 s, set right again at 22 s.
    return { "focus lost", 38 * kClipRate, [](int n) {
                const double t = secondsOf(n);
                Picture p = yardView();
                if (t >= 6.0 && t < 22.0)
                    blur(p, t < 7.0 ? 2 : 4);
                return p;
            } };
}

// Picture n of a clip as the I420 frame a camera delivers.
inline std::vector<uint8_t> clipFrame(const Clip& clip, int n)
{
    Picture p = clip.picture(n);
    addNoise(p, static_cast<uint32_t>(n));
    const FrameFormat format = makeFrameFormat(PixelFormat::I420, kClipWidth, kClipHeight);
    std::vector<uint8_t> frame(format.imageSize, 128);
    std::copy(p.luma.begin(), p.luma.end(), frame.begin());
    return frame;
}

} // namespace vantry::station::test
