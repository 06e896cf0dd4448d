// The control panel's indicator lights: four kinds per camera, each in one of six states that
// the skin draws as its light pictures. Message 32783 carries them as plain numbers; inside the
// station they are these enums.
#pragma once

#include <cstdint>
#include <optional>

namespace vantry::station {

enum class IndicatorKind : int { Video = 0, Audio = 1, Detection = 2, Recording = 3 };
inline constexpr int kIndicatorKindCount = 4;

// The states by their pictures (off, on, red, light red, on with PTZ, standby).
enum class IndicatorState : int { Off = 0, On = 1, Red = 2, LightRed = 3, OnPtz = 4, Standby = 5 };
inline constexpr int kIndicatorStateCount = 6;

// What the states mean for the kinds that use them.
namespace light {
inline constexpr IndicatorState kDetectionOn = IndicatorState::On;
inline constexpr IndicatorState kDetectionMotion = IndicatorState::Red;
inline constexpr IndicatorState kDetectionBlink = IndicatorState::LightRed;
inline constexpr IndicatorState kRecording = IndicatorState::On;
inline constexpr IndicatorState kStorageShort = IndicatorState::Red;
inline constexpr IndicatorState kRecordingArmed = IndicatorState::Standby;
inline constexpr IndicatorState kVideoPtz = IndicatorState::OnPtz;
} // namespace light

// The numbers of a message, checked: nothing for a kind or state the panel does not have.
inline std::optional<IndicatorKind> indicatorKindFrom(uint32_t number)
{
    return number < kIndicatorKindCount ? std::optional(static_cast<IndicatorKind>(number)) : std::nullopt;
}
inline std::optional<IndicatorState> indicatorStateFrom(uint32_t number)
{
    return number < kIndicatorStateCount ? std::optional(static_cast<IndicatorState>(number)) : std::nullopt;
}

} // namespace vantry::station
