// Hostile index files: loading is bounded and never crashes; a loaded tree saves back to the
// same bytes, and every record in it can be found again. Nothing here deletes files: the paths
// inside the input are arbitrary.
#include "common/record_index.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vantry::common;
    RecordIndex index;
    if (!index.loadFromBytes(data, size))
        return 0;
    const std::vector<uint8_t> saved = index.serialize();
    RecordIndex again;
    if (!again.loadFromBytes(saved.data(), saved.size()) || again.serialize() != saved)
        std::abort();
    const std::vector<IndexRecord> records = index.records();
    for (const IndexRecord& record : records) {
        const auto found = index.find(record.start);
        if (!found || index.recordAt(*found) == nullptr)
            std::abort();
    }
    if (!records.empty()) {
        index.removeRecord(records.front().start, false);
        index.removeDay(records.back().start, false);
        if (index.totalBytes() > again.totalBytes())
            std::abort();
    }
    return 0;
}
