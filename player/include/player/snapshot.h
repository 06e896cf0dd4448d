// The player's Snapshot: the picture on screen stored the way the station stores its own
// snapshots (common's BMP writer, scaler and JPEG encoding), so that a picture saved from a
// record and one saved live look and name alike. The caption is drawn by the window between
// SnapshotFrameOf and WriteSnapshot, since it needs the screen fonts.
#pragma once

#include "common/snapshot.h"
#include "player/playback.h"

#include <ctime>
#include <optional>
#include <string>

namespace vantry::player {

// The picture as a 24-bit snapshot frame taken at captureTime, rows top-down as on screen (a
// negative height); 256 x 240 widens to 320 x 240 as on screen. Nothing when the picture is
// empty or inconsistent.
std::optional<common::SnapshotFrame> SnapshotFrameOf(const VideoFrame& frame, std::time_t captureTime);

// The moment a picture shows: the record's start plus its position, or now for a file
// without record information.
std::time_t SnapshotMoment(const RecordTimes& times, int64_t position100ns, std::time_t now);

// Writes the frame under path: JPEG (quality 80) when its extension is jpg in any case,
// else BMP (rows bottom-up, as the station writes them). False with the reason in errorText.
bool WriteSnapshot(const common::SnapshotFrame& frame, const std::string& path, std::string* errorText);

} // namespace vantry::player
