// A small program that holds one MQTT link open until it is killed, so that a test can kill it
// with SIGKILL and watch the broker publish the last will.
// Usage: mqtt_link_probe PORT USER PASSWORD SITE
#include "station/mqtt/mqtt_link.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    using namespace vantry::station::mqtt;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT USER PASSWORD SITE\n", argv[0]);
        return 2;
    }
    MqttSettings settings;
    settings.enabled = true;
    settings.host = "127.0.0.1";
    settings.port = std::atoi(argv[1]);
    settings.user = argv[2];
    settings.password = argv[3];
    settings.siteName = argv[4];
    MqttLinkOptions options;
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    MqttLink link(options);
    link.start(settings, { { 1, "Gate" } });
    link.setRecording(1, true);
    for (;;)
        ::pause();
}
