// Writes a VX01 record of a test picture into a camera's storage folder, for scripts that need
// records longer than a demo station makes in a test's time (the page's waiting line).
//   write_vx01_record STORAGE_FOLDER START SECONDS [WIDTH HEIGHT]
#include "footage_fixtures.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: write_vx01_record STORAGE_FOLDER START SECONDS [WIDTH HEIGHT]\n");
        return 2;
    }
    vantry::test::Vx01RecordSpec spec;
    spec.framesPerSecond = 25;
    spec.keyFrameInterval = 50;
    spec.start = static_cast<int32_t>(std::atol(argv[2]));
    spec.seconds = std::atoi(argv[3]);
    if (argc == 6) {
        spec.width = std::atoi(argv[4]);
        spec.height = std::atoi(argv[5]);
    }
    if (spec.start <= 0 || spec.seconds <= 0 || spec.width <= 0 || spec.height <= 0)
        return 2;
    const std::string path = vantry::test::RecordPathIn(argv[1], spec.start, spec.start + spec.seconds, 0);
    if (!vantry::test::WriteVx01Record(path, spec)) {
        std::fprintf(stderr, "write_vx01_record: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
}
