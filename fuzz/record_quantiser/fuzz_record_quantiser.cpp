// Hostile record files handed to the export's quality reading: the walk over the movi chunks and
// the picture headers must neither crash, nor read outside the file, nor hang, and whatever it
// answers is a quantiser H.263 can have.
#include "common/avi_reader.h"
#include "player/record_quantiser.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const std::string& FilePath()
{
    static const std::string path = [] {
        std::string root = (std::filesystem::temp_directory_path() / "vantry-fuzz-quantiser-XXXXXX").string();
        if (::mkdtemp(root.data()) == nullptr)
            std::abort();
        static std::string cleanup = root;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(cleanup, ec);
        });
        return root + "/record.avi";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = FilePath();
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        if (size > 0)
            std::fwrite(data, 1, size, file);
        std::fclose(file);
    } else {
        std::abort();
    }
    vantry::common::AviFileInfo info;
    if (vantry::common::ReadAviFile(path, info) != 0)
        return 0;
    const int quantiser = vantry::player::RecordPictureQuantiser(path, info);
    if (quantiser < 0 || quantiser > 31)
        std::abort();
    return 0;
}
