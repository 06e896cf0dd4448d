// Commands arrive from whoever may publish on the broker. A message the reader takes must name
// an existing camera under the station's own root with a payload in range, and the names and
// paths that go back out as JSON must give valid UTF-8 without raw control characters,
// whatever bytes they held.
#include "station/mqtt/mqtt_payloads.h"
#include "station/mqtt/mqtt_topics.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool isValidJsonText(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::station::mqtt;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string_view topic = input.substr(0, split);
    const std::string_view payload = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const std::string root = "vantry/site";
    const CommandParse parse = parseCommand(root, topic, payload);
    if (parse.command) {
        const MqttCommand& command = *parse.command;
        if (command.camera < 1 || command.camera > kCameraCount || topic.substr(0, root.size() + 1) != root + "/")
            std::abort();
        if (command.kind == CommandKind::GoToPreset && (command.preset < 1 || command.preset > kMaxPresetNumber))
            std::abort();
        if (!parse.refusal.empty())
            std::abort();
    } else if (parse.refusal.empty()) {
        std::abort();
    }

    MqttEvent event;
    event.recordFiles = { std::string(topic), std::string(payload) };
    if (!isValidJsonText(eventJson(event, payload)))
        std::abort();
    if (!isValidJsonText(healthJson({ std::string(topic), 1, true, std::string(payload) })))
        std::abort();
    return 0;
}
