// A small writer of compact JSON for what the programs publish and answer (MQTT payloads, the
// web server's answers). Strings are written as valid UTF-8 whatever they hold: file names and
// camera names come from the file system and the settings file, and a byte that is no UTF-8
// would make the whole object unreadable to a strict parser, so it becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantry::common {

// text as a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

// text with every control character and invalid UTF-8 byte made '?', cut at maxBytes: for
// putting what a peer sent into a log line.
std::string printable(std::string_view text, std::size_t maxBytes = 120);

class JsonObject {
public:
    JsonObject& field(std::string_view key, std::string_view text);
    JsonObject& field(std::string_view key, const char* text) { return field(key, std::string_view(text)); }
    JsonObject& field(std::string_view key, int64_t number);
    JsonObject& field(std::string_view key, int number) { return field(key, static_cast<int64_t>(number)); }
    JsonObject& field(std::string_view key, bool value);
    JsonObject& null(std::string_view key);
    // A value that is already JSON (an object or an array).
    JsonObject& raw(std::string_view key, std::string_view json);

    std::string text() const { return text_ + "}"; }

private:
    void key(std::string_view name);

    std::string text_ = "{";
};

} // namespace vantry::common
