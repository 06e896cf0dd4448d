/*
 * Builds and reads a small RIFF form of type VANT that holds a record's start and end, its motion
 * periods, and its camera index and names, stored right after the padded end of an AVI form.
 * SerializeRecordInfo merges the periods and lays out three LIST chunks (LENG, EVEN, CAME),
 * patching the RIFF size last. ParseRecordInfo walks those chunks and keeps whatever it could
 * read. AppendRecordInfo writes the form at the AVI form's end and cuts the file there.
 * ReadRecordInfo reads up to 1 MiB from that same position and parses it.
 */
#include "common/record_info.h"

#include "common/avi_format.h"
#include "record_file_io.h"

#include <algorithm>
#include <fcntl.h>

namespace vantry::common {

namespace {

// The VANT form carries at most a few thousand periods; anything larger is not ours.
constexpr uint32_t kMaxRecordInfoBytes = 1u << 20;

// Always emits exactly kRecordInfoNameBytes zero-filled bytes; a name is cut to one byte less, so
// the field always ends in a zero.
void AppendName(std::vector<uint8_t>& out, const std::string& name)
{
    uint8_t field[kRecordInfoNameBytes] = {};
    const size_t n = std::min(name.size(), kRecordInfoNameBytes - 1);
    std::copy_n(name.begin(), n, field);
    out.insert(out.end(), field, field + kRecordInfoNameBytes);
}

// Stops at the first zero or after kRecordInfoNameBytes - 1 bytes, matching the limit AppendName
// keeps.
std::string ReadName(const uint8_t* p)
{
    size_t n = 0;
    while (n < kRecordInfoNameBytes - 1 && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

void AppendList(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& payload)
{
    platform::appendLe32(out, fourcc::kList);
    // The LIST size counts the 4-byte type plus the payload but not the pad byte; a 5-byte payload
    // gives size 9 and one zero pad, so the next chunk starts on an even offset.
    platform::appendLe32(out, static_cast<uint32_t>(payload.size() + 4));
    platform::appendLe32(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() & 1)
        out.push_back(0);
}

// Position just after the AVI form (its padded end), or -1 when path is not an AVI.
int64_t AviFormEnd(const detail::FileHandle& file)
{
    uint8_t head[12];
    if (!file.preadExact(head, sizeof head, 0) || platform::getLe32(head) != fourcc::kRiff
        || platform::getLe32(head + 8) != fourcc::kAvi)
        return -1;
    const uint64_t size = platform::getLe32(head + 4);
    // The RIFF size excludes its own 8-byte header and an odd size owes a pad byte, so a size of
    // 101 gives an end of 110.
    return static_cast<int64_t>(8 + size + (size & 1));
}

} // namespace

void MergePeriods(std::vector<MotionPeriod>& periods)
{
    // Periods ending before they start are dropped; the sort is stable, so equal starts keep their
    // input order.
    std::erase_if(periods, [](const MotionPeriod& p) { return p.end < p.start; });
    std::stable_sort(periods.begin(), periods.end(),
                     [](const MotionPeriod& a, const MotionPeriod& b) { return a.start < b.start; });
    size_t kept = 0;
    for (size_t i = 0; i < periods.size(); ++i) {
        // Overlapping or touching periods fold into the last kept one: [10,20],[20,25],[26,30]
        // become [10,25],[26,30].
        if (kept > 0 && periods[i].start <= periods[kept - 1].end) {
            periods[kept - 1].end = std::max(periods[kept - 1].end, periods[i].end);
            continue;
        }
        periods[kept++] = periods[i];
    }
    periods.resize(kept);
}

std::vector<uint8_t> SerializeRecordInfo(const RecordInfo& info)
{
    std::vector<MotionPeriod> periods = info.periods;
    MergePeriods(periods);
    std::vector<uint8_t> leng;
    platform::appendLe32(leng, static_cast<uint32_t>(info.start));
    platform::appendLe32(leng, static_cast<uint32_t>(info.end));
    // LENG repeats the merged period count; EVEN is left empty (LIST size 4) when there are no
    // periods.
    platform::appendLe32(leng, static_cast<uint32_t>(periods.size()));
    std::vector<uint8_t> even;
    if (!periods.empty()) {
        platform::appendLe32(even, static_cast<uint32_t>(periods.size()));
        for (const auto& period : periods) {
            platform::appendLe32(even, period.kind);
            platform::appendLe32(even, static_cast<uint32_t>(period.start));
            platform::appendLe32(even, static_cast<uint32_t>(period.end));
        }
    }
    std::vector<uint8_t> came;
    platform::appendLe32(came, info.cameraIndex);
    AppendName(came, info.siteName);
    AppendName(came, info.cameraName);

    std::vector<uint8_t> form;
    platform::appendLe32(form, fourcc::kRiff);
    // Size placeholder, patched once the whole form is laid out.
    platform::appendLe32(form, 0);
    platform::appendLe32(form, fourcc::kVant);
    AppendList(form, fourcc::kLeng, leng);
    AppendList(form, fourcc::kEven, even);
    AppendList(form, fourcc::kCame, came);
    platform::putLe32(form.data() + 4, static_cast<uint32_t>(form.size() - 8));
    return form;
}

bool ParseRecordInfo(const uint8_t* data, size_t size, RecordInfo& out)
{
    out = RecordInfo {};
    if (size < 12 || platform::getLe32(data) != fourcc::kRiff || platform::getLe32(data + 8) != fourcc::kVant)
        return false;
    // Never reads past the declared RIFF size or the buffer, whichever ends first.
    const size_t end = std::min<size_t>(size, 8 + static_cast<size_t>(platform::getLe32(data + 4)));
    bool haveLength = false;
    size_t pos = 12;
    while (pos + 12 <= end) {
        const uint32_t id = platform::getLe32(data + pos);
        const size_t chunkSize = platform::getLe32(data + pos + 4);
        // The chunk must hold at least its 4-byte LIST type and must fit in what remains after its
        // 8-byte header.
        if (chunkSize < 4 || chunkSize > end - pos - 8)
            break; // cut or damaged: keep what was read so far
        const uint8_t* payload = data + pos + 12;
        const size_t payloadSize = chunkSize - 4;
        if (id == fourcc::kList) {
            const uint32_t type = platform::getLe32(data + pos + 8);
            if (type == fourcc::kLeng && payloadSize >= 8) {
                out.start = static_cast<int32_t>(platform::getLe32(payload));
                out.end = static_cast<int32_t>(platform::getLe32(payload + 4));
                haveLength = true;
            } else if (type == fourcc::kEven && payloadSize >= 4) {
                // The stored count is capped by what the payload can hold at 12 bytes per period.
                const size_t count = std::min<size_t>(platform::getLe32(payload), (payloadSize - 4) / 12);
                for (size_t i = 0; i < count; ++i) {
                    const uint8_t* item = payload + 4 + 12 * i;
                    out.periods.push_back({ platform::getLe32(item), static_cast<int32_t>(platform::getLe32(item + 4)),
                                            static_cast<int32_t>(platform::getLe32(item + 8)) });
                }
            } else if (type == fourcc::kCame && payloadSize >= 4 + 2 * kRecordInfoNameBytes) {
                out.cameraIndex = platform::getLe32(payload);
                out.siteName = ReadName(payload + 4);
                out.cameraName = ReadName(payload + 4 + kRecordInfoNameBytes);
            }
        }
        // Unknown ids and list types are stepped over the same way, including their pad byte.
        pos += 8 + chunkSize + (chunkSize & 1);
    }
    MergePeriods(out.periods);
    // Only a LENG list makes the parse succeed; periods and camera fields read without it are
    // still kept in out.
    return haveLength;
}

int AppendRecordInfo(const std::string& path, const RecordInfo& info)
{
    detail::FileHandle file;
    if (!file.open(path, O_RDWR))
        return -1;
    const int64_t formEnd = AviFormEnd(file);
    const int64_t size = file.size();
    // Rejects a file shorter than its AVI form, allowing only the final pad byte to be missing.
    if (formEnd < 0 || size < 0 || formEnd - 1 > size)
        return -1;
    // A pad byte owed by the AVI form may be missing at the very end of the file.
    if (formEnd == size + 1) {
        const uint8_t zero = 0;
        if (!file.pwriteAll(&zero, 1, static_cast<uint64_t>(size)))
            return -1;
    }
    const auto form = SerializeRecordInfo(info);
    if (!file.pwriteAll(form.data(), form.size(), static_cast<uint64_t>(formEnd)))
        return -1;
    // Truncating here drops any older form behind the new one, so appending again replaces earlier
    // record information.
    if (!file.truncate(static_cast<uint64_t>(formEnd) + form.size()) || !file.syncData())
        return -1;
    return file.close() == 0 ? 0 : -1;
}

int ReadRecordInfo(const std::string& path, RecordInfo& out)
{
    detail::FileHandle file;
    if (!file.open(path, O_RDONLY))
        return -1;
    const int64_t formEnd = AviFormEnd(file);
    const int64_t size = file.size();
    // At least 12 bytes are needed after the AVI form for the RIFF and VANT header.
    if (formEnd < 0 || size < 0 || formEnd + 12 > size)
        return -1;
    const uint64_t available = static_cast<uint64_t>(size - formEnd);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(available, kMaxRecordInfoBytes)));
    if (!file.preadExact(bytes.data(), bytes.size(), static_cast<uint64_t>(formEnd)))
        return -1;
    return ParseRecordInfo(bytes.data(), bytes.size(), out) ? 0 : -1;
}

} // namespace vantry::common
