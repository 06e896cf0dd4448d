// Ready protocols for the two serial PTZ protocols most cameras speak, so that a user adds one
// and only sets the camera's address instead of typing hex codes. Both move at a middle speed
// (0x20 of 0x3F) and offer pan, tilt, zoom, focus near and far, and four presets.
//
// Pelco-D frames are FF addr cmd1 cmd2 data1 data2 sum, the sum being bytes 2..6 added modulo
// 256. The protocol file can only compute an XOR, so a D template has auto_checksum 0 and every
// code carries its sum already: the codes are made for one address, and changing the address
// means making the template again for the new one.
//
// Pelco-P frames are A0 addr data1 data2 data3 data4 AF xor, the xor covering bytes 1..7: exactly
// the file's own checksum rule, so a P template has auto_checksum 1 and 14-digit codes. P counts
// addresses from 0: the camera set to address 1 answers to the byte 00.
#pragma once

#include "station/services/ptz_protocol.h"

#include <string>
#include <vector>

namespace vantry::station::services {

enum class PtzTemplate { PelcoD, PelcoP };

inline constexpr int kPtzTemplateMinAddress = 1;
inline constexpr int kPtzTemplateMaxAddress = 255;

// "Pelco-D (address 1)" and "Pelco-P (address 1)", in the order the dialog offers them.
std::vector<std::string> ptzTemplateNames();

// The template for a camera address (1-255), named "Pelco-D (address N)" or "Pelco-P (address N)".
// False (protocol untouched) for an address outside 1-255.
bool makePtzTemplate(PtzTemplate kind, int address, PtzProtocol& protocol);

} // namespace vantry::station::services
