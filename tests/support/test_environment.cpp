// Start-up of every test program. In sanitizer builds GStreamer's own programs (gst-launch-1.0,
// gst-inspect-1.0, the plug-in scanner) can load our plug-ins only through the wrappers that
// the build wrote; this test and every program it starts find those first. A registry of the
// build's own keeps a module refused elsewhere from being remembered as broken here.
#include <cstdlib>
#include <string>

#ifdef VANTRY_SANITIZER_TOOLS
namespace {

const bool prepared = [] {
    const char* path = std::getenv("PATH");
    const std::string tools = VANTRY_SANITIZER_TOOLS;
    const std::string current = path != nullptr ? path : "/usr/bin:/bin";
    if (current.rfind(tools + ":", 0) != 0)
        ::setenv("PATH", (tools + ":" + current).c_str(), 1);
    ::setenv("GST_PLUGIN_SCANNER", VANTRY_SANITIZER_TOOLS "/gst-plugin-scanner", 1);
    ::setenv("GST_REGISTRY", VANTRY_GST_REGISTRY, 0);
    return true;
}();

} // namespace
#endif
