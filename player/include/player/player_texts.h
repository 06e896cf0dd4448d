// The player's command ids and user-visible texts, each declared once. The messages it
// exchanges with the record writers and the endpoint names are the programs' shared ones
// (common/station_messages.h, common/endpoint_names.h).
#pragma once

#include <cstdint>

namespace vantry::player {

namespace command {
// The command ids follow on from the rate table's 32771 to 32779 in playback_rules.h and none of
// them equals a rate entry's id, so a command id tells a rate choice apart from these commands.
inline constexpr int kOpenRecordDatabase = 32781;
inline constexpr int kReturnToMainDatabase = 32782;
inline constexpr int kDelete = 32783;
inline constexpr int kDeleteAll = 32784;
inline constexpr int kResave = 32785;
inline constexpr int kBackup = 32786;
inline constexpr int kUpdate = 32787;
inline constexpr int kRebuild = 32788;
inline constexpr int kPlay = 32791;
inline constexpr int kPause = 32792;
inline constexpr int kStop = 32793;
inline constexpr int kForward = 32794;
inline constexpr int kBackward = 32795;
inline constexpr int kSnapshot = 32796;
inline constexpr int kZoom = 32797;
inline constexpr int kMute = 32798;
inline constexpr int kPreviousFrame = 32799;
inline constexpr int kNextFrame = 32800;
inline constexpr int kAutoPlay = 32801;
} // namespace command

namespace text {
inline constexpr const char* kDeleteAllQuestion = "Are you sure to delete all records?";
// A printf format for one int, the count of files deleted so far.
inline constexpr const char* kDeleteProgress = "Delete record files (%d file deleted)";
inline constexpr const char* kSelectFolder = "Select a folder";
// One int, the percent done; "%%" prints a literal percent sign, so "%d%%" with 42 shows "42%
// completed".
inline constexpr const char* kSaveProgress = "Save record files:  %d%% completed";
// The camera number fills %d; kRebuildQuestion below takes the camera number the same way.
inline constexpr const char* kBackupFolder = "Select a folder to back up record database of camera %d.";
inline constexpr const char* kBackupProgress = "Back up record database ( %d file saved )";
inline constexpr const char* kCloseStation = "Please close Vantry program before executing the command.";
inline constexpr const char* kCloseViewer = "Please close Remote program before executing the command.";
inline constexpr const char* kRebuildQuestion =
    "Rebuilding the record database for camera %d may take a few minutes.  Do you want to continue?";
inline constexpr const char* kRebuildProgress = "Rebuild record database (scanned files: %d )";
// The line breaks split the text over three lines: the sentence, an empty line, then the request.
inline constexpr const char* kPasswordIncorrect = "Password is incorrect\n\n Please enter it again.";
inline constexpr const char* kVideoOnly = "The record is video only.";
inline constexpr const char* kVolumeFailed = "Failed to read audio volume!";
inline constexpr const char* kRateUnsupported = "The specified speed is not supported.";
// Fields for a time formatter such as strftime, not printf: it has no %d conversion, and its two
// leading spaces set the time apart from the text before it in the status line.
inline constexpr const char* kStatusTime = "  %Y-%m-%d %H:%M:%S";
// Filters are separated by ";;", each a label followed by its patterns in parentheses; the last
// one matches every file.
inline constexpr const char* kOpenMediaFilter = "Video Files (*.avi *.qt *.mov *.mpg *.mpeg *.m1v *.mp4);;"
                                                "Audio files (*.wav *.mpa *.mp2 *.mp3 *.au *.aif *.aiff *.snd);;"
                                                "MIDI Files (*.mid *.midi *.rmi);;"
                                                "Image Files (*.jpg *.bmp *.gif *.tga);;"
                                                "All Files (*)";
} // namespace text

} // namespace vantry::player
