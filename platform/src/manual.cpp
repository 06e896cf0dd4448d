/*
 * Finds the program's bundled manual and hands it to the desktop's document opener.
 */
#include "platform/manual.h"

#include "platform/program_launcher.h"

#include <sys/stat.h>

namespace vantry::platform {

namespace {

bool isFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

std::string manualPath(const std::string& programFolder)
{
    if (programFolder.empty())
        return {};
    // index.html is preferred over index.md; a directory or other non-regular file by either name
    // is skipped, and an empty result means no manual.
    for (const char* page : { "/manual/index.html", "/manual/index.md" }) {
        const std::string path = programFolder + page;
        if (isFile(path))
            return path;
    }
    return {};
}

bool openManual(const std::string& programFolder, ExitHandler onExit)
{
    const std::string path = manualPath(programFolder);
    return !path.empty() && openDocument(path, programFolder + "/manual", std::move(onExit));
}

} // namespace vantry::platform
