/*
 * Builds the encoder's coefficient code table and keeps one shared instance of it. The constructor
 * fills every (last, run, level) slot with its ESCAPE form, then overwrites the slots listed in
 * kTcoefCodes with their shorter codes, so every in-range slot holds some code. acquire and
 * release share the table and a user count under one mutex. A pointer from acquire stays valid
 * only until the matching release drops the count to zero.
 */
#include "coefficient_code_table.h"

#include "codec/vlc_tables.h"

#include <memory>
#include <mutex>
#include <new>

namespace vantry::codec::enc {
namespace {

std::mutex& tableLock()
{
    static std::mutex lock;
    return lock;
}

struct SharedTable {
    std::unique_ptr<CoefficientCodeTable> table;
    int users = 0;
};

SharedTable& sharedTable()
{
    static SharedTable shared;
    return shared;
}

uint32_t pack(uint32_t bits, int length)
{
    return (bits << 5) | static_cast<uint32_t>(length);
}

} // namespace

CoefficientCodeTable::CoefficientCodeTable()
{
    for (int last = 0; last < 2; ++last) {
        for (int run = 0; run < 64; ++run) {
            for (int level = -128; level < 128; ++level) {
                // ESCAPE, LAST, RUN (6 bits), LEVEL (8 bits, two's complement).
                const uint32_t escape = (uint32_t { kTcoefEscape.bits } << 15) | (uint32_t(last) << 14) | (uint32_t(run) << 8)
                    | (uint32_t(level) & 0xFF);
                // Example: last 1, run 2, level -3 sits at index (66 << 8) + 125 = 17021, and its
                // level field holds 0xFD.
                entries_[index(last, run, level)] = pack(escape, kTcoefEscape.length + 15);
            }
        }
    }
    for (const TcoefCode& c : kTcoefCodes) {
        // The appended sign bit is 0 for the positive level and 1 for its negative.
        entries_[index(c.last, c.run, c.level)] = pack(uint32_t { c.bits } << 1, c.length + 1);
        entries_[index(c.last, c.run, -c.level)] = pack((uint32_t { c.bits } << 1) | 1, c.length + 1);
    }
}

const CoefficientCodeTable* CoefficientCodeTable::acquire()
{
    std::lock_guard guard(tableLock());
    SharedTable& shared = sharedTable();
    if (!shared.table) {
        shared.table.reset(new (std::nothrow) CoefficientCodeTable);
        if (!shared.table)
            return nullptr;
    }
    ++shared.users;
    return shared.table.get();
}

void CoefficientCodeTable::release()
{
    std::lock_guard guard(tableLock());
    SharedTable& shared = sharedTable();
    if (shared.users > 0 && --shared.users == 0)
        shared.table.reset();
}

} // namespace vantry::codec::enc
