// The serial side of PTZ: which device a "COM%d" port is, and one send on it.
#pragma once

#include "station/services/ptz_command.h"

#include <termios.h>

#include <atomic>
#include <chrono>
#include <string>

namespace vantry::station::services {

// The device of COM port n: key "COM<n>" of section ComPorts in the settings file when present,
// else /dev/ttyS<n-1>. Empty for a port number below 1.
std::string ptzComDevice(const std::string& settingsPath, int comPort);

// The line settings of a request applied to a port's termios: raw bytes, no flow control, the
// baud rate, data bits, parity (mark and space through CMSPAR) and stop bits. False with the
// reason for settings a serial port cannot take.
bool ptzLineSettings(const PtzSerialRequest& settings, termios& tio, std::string* errorText = nullptr);

// A time (steady clock ticks) by which a send gives up at the latest, besides its own bound.
// Another thread may move it earlier while a send waits: a station that closes does not wait
// for a line nobody reads.
using PtzSendCutoff = std::atomic<std::chrono::steady_clock::rep>;
inline constexpr std::chrono::steady_clock::rep kPtzNoCutoff =
    std::chrono::steady_clock::time_point::max().time_since_epoch().count();

// Opens the device exclusively, sets the request's baud rate, data bits, parity (mark and space
// through CMSPAR) and stop bits (one and a half is taken as two: termios has no such setting),
// writes cmdLength bytes, waits until they left, closes. Only terminals are written: a settings
// key that names a plain file must never get bytes written into it. A line that takes no bytes
// is given up after the time the bytes need plus a second, or at the cutoff when that comes
// first. False with the reason.
bool sendPtzBytes(const std::string& device, const PtzSerialRequest& settings, const uint8_t* bytes, std::string* errorText,
                  const PtzSendCutoff* cutoff = nullptr);

} // namespace vantry::station::services
