/*
 * Splits H.264 and H.265 Annex B byte streams into NAL units by their start codes and sorts each
 * unit by its header's type, then builds three services on that scan. inspectAccessUnit counts the
 * units and reports whether a key frame and a full set of parameter sets are present.
 * dropRepeatedParameterSets removes earlier copies of parameter sets that recur byte for byte
 * later in the same unit. ParameterSetCache keeps the newest VPS, SPS and PPS it has seen and
 * prepends them to key frames that lack them. MJPEG is handled only as a whole picture starting
 * with the JPEG marker FF D8.
 */
#include "netcam/access_unit.h"

#include <algorithm>
#include <cstring>

namespace vantry::netcam {

namespace {

// Which parameter set a NAL unit carries; None covers every other type.
enum class SetKind { None, Vps, Sps, Pps };

// Calls visit(nalStart, nalEnd) for each NAL unit (start codes excluded).
template <class Visit> void forEachNal(std::span<const uint8_t> data, Visit visit)
{
    // Bytes before the first start code are never visited, and the range handed to visit never
    // includes the three start-code bytes.
    const size_t size = data.size();
    // Start codes are rare in a picture's bytes: look for their 01 with memchr, then check
    // the two zeros before it, instead of comparing every byte.
    auto findStart = [&](size_t from) -> size_t {
        // The search starts two bytes on, so both zeros before a found 01 lie at or after from.
        // For 00 00 01 65, findStart(0) sees the 01 at index 2, checks indices 1 and 0, and
        // returns 0.
        size_t k = from + 2;
        while (k < size) {
            const void* one = std::memchr(data.data() + k, 1, size - k);
            if (!one)
                return size;
            k = static_cast<size_t>(static_cast<const uint8_t*>(one) - data.data());
            if (data[k - 1] == 0 && data[k - 2] == 0)
                return k - 2;
            // A 01 without two zeros before it is picture data; the scan resumes just past it.
            ++k;
        }
        return size;
    };
    size_t start = findStart(0);
    while (start < size) {
        const size_t nalStart = start + 3;
        // An empty unit (two start codes back to back) gives next == nalStart, so nalEnd does not
        // exceed nalStart and nothing is visited.
        size_t next = findStart(nalStart);
        // A four-byte start code's leading zero belongs to the next start code, not this NAL.
        size_t nalEnd = next;
        // Zeros are trimmed only when another start code follows; the last unit in the data keeps
        // any trailing zero bytes.
        while (nalEnd > nalStart && data[nalEnd - 1] == 0 && next < size)
            --nalEnd;
        if (nalEnd > nalStart)
            visit(nalStart, nalEnd);
        start = next;
    }
}

int nalType(VideoCodec codec, uint8_t header)
{
    // For H.264 the type is the low five bits, so 0x65 gives 5; for H.265 it is bits 1 to 6, so
    // 0x40 gives 32.
    return codec == VideoCodec::H265 ? (header >> 1) & 0x3f : header & 0x1f;
}

SetKind setKind(VideoCodec codec, int type)
{
    if (codec == VideoCodec::H264)
        return type == 7 ? SetKind::Sps : type == 8 ? SetKind::Pps : SetKind::None;
    if (codec == VideoCodec::H265)
        return type == 32 ? SetKind::Vps : type == 33 ? SetKind::Sps : type == 34 ? SetKind::Pps : SetKind::None;
    return SetKind::None;
}

bool isKeyType(VideoCodec codec, int type)
{
    if (codec == VideoCodec::H264)
        return type == 5;
    return type >= 16 && type <= 23; // BLA, IDR, CRA and the reserved IRAP types
}

} // namespace

// Unknown and any value outside the enum both fall through to "unknown".
const char* codecName(VideoCodec codec)
{
    switch (codec) {
    case VideoCodec::H264:
        return "H.264";
    case VideoCodec::H265:
        return "H.265";
    case VideoCodec::Mjpeg:
        return "MJPEG";
    case VideoCodec::Unknown:
        break;
    }
    return "unknown";
}

AccessUnitInfo inspectAccessUnit(VideoCodec codec, std::span<const uint8_t> data)
{
    AccessUnitInfo info;
    if (codec == VideoCodec::Mjpeg) {
        // An MJPEG picture counts as one unit that is at once a key frame and complete when it
        // begins with FF D8; anything else counts as zero units.
        const bool jpeg = data.size() >= 2 && data[0] == 0xff && data[1] == 0xd8;
        info.nalUnits = jpeg ? 1 : 0;
        info.keyFrame = jpeg;
        info.hasParameterSets = jpeg;
        return info;
    }
    // For Unknown the info is returned as default-constructed, without scanning.
    if (codec != VideoCodec::H264 && codec != VideoCodec::H265)
        return info;
    bool vps = false, sps = false, pps = false;
    forEachNal(data, [&](size_t begin, size_t) {
        ++info.nalUnits;
        const int type = nalType(codec, data[begin]);
        // One key-type unit anywhere marks the whole access unit as a key frame.
        info.keyFrame = info.keyFrame || isKeyType(codec, type);
        switch (setKind(codec, type)) {
        case SetKind::Vps:
            vps = true;
            break;
        case SetKind::Sps:
            sps = true;
            break;
        case SetKind::Pps:
            pps = true;
            break;
        case SetKind::None:
            break;
        }
    });
    // H.264 needs SPS and PPS; H.265 also needs a VPS.
    info.hasParameterSets = sps && pps && (codec == VideoCodec::H264 || vps);
    return info;
}

// Returns false and leaves out untouched when nothing repeats; otherwise out is cleared and
// rebuilt without the earlier copies.
bool dropRepeatedParameterSets(VideoCodec codec, std::span<const uint8_t> unit, std::vector<uint8_t>& out)
{
    if (codec != VideoCodec::H264 && codec != VideoCodec::H265)
        return false;
    struct Range {
        size_t startCode; // where its start code begins
        size_t begin;
        size_t end;
    };
    std::vector<Range> ranges;
    forEachNal(unit, [&](size_t begin, size_t end) {
        // forEachNal trimmed zeros off the previous unit, so a zero just before the 00 00 01
        // belongs to this unit's four-byte start code.
        size_t startCode = begin - 3;
        if (startCode > 0 && unit[startCode - 1] == 0)
            --startCode;
        ranges.push_back({ startCode, begin, end });
    });
    auto same = [&](const Range& a, const Range& b) {
        return a.end - a.begin == b.end - b.begin
            && std::equal(unit.begin() + static_cast<ptrdiff_t>(a.begin), unit.begin() + static_cast<ptrdiff_t>(a.end),
                          unit.begin() + static_cast<ptrdiff_t>(b.begin));
    };
    std::vector<bool> drop(ranges.size(), false);
    bool any = false;
    // A parameter set is dropped when an identical unit follows it, so the last copy survives. For
    // SPS, PPS, SPS (same bytes), IDR, the first SPS goes and the output is PPS, SPS, IDR.
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (setKind(codec, nalType(codec, unit[ranges[i].begin])) == SetKind::None)
            continue;
        // The inner scan stops at the first match.
        for (size_t j = i + 1; j < ranges.size() && !drop[i]; ++j)
            drop[i] = same(ranges[i], ranges[j]);
        any = any || drop[i];
    }
    if (!any)
        return false;
    out.clear();
    out.reserve(unit.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (drop[i])
            continue;
        // Each kept unit is copied from its own start code up to the next unit's start code,
        // keeping its start code and trailing zeros. Bytes before the first start code, and
        // everything from a dropped unit's start code to the next start code, are not copied.
        const size_t end = i + 1 < ranges.size() ? ranges[i + 1].startCode : unit.size();
        out.insert(out.end(), unit.begin() + static_cast<ptrdiff_t>(ranges[i].startCode),
                   unit.begin() + static_cast<ptrdiff_t>(end));
    }
    return true;
}

// Each parameter set found replaces the stored one of its kind. It is stored behind a four-byte
// start code, so a later copy in the same stream overwrites an earlier one.
void ParameterSetCache::remember(std::span<const uint8_t> byteStream)
{
    if (codec_ != VideoCodec::H264 && codec_ != VideoCodec::H265)
        return;
    static constexpr uint8_t kStartCode[4] = { 0, 0, 0, 1 };
    forEachNal(byteStream, [&](size_t begin, size_t end) {
        std::vector<uint8_t>* slot = nullptr;
        switch (setKind(codec_, nalType(codec_, byteStream[begin]))) {
        case SetKind::Vps:
            slot = &vps_;
            break;
        case SetKind::Sps:
            slot = &sps_;
            break;
        case SetKind::Pps:
            slot = &pps_;
            break;
        case SetKind::None:
            return;
        }
        slot->assign(kStartCode, kStartCode + 4);
        slot->insert(slot->end(), byteStream.begin() + static_cast<ptrdiff_t>(begin),
                     byteStream.begin() + static_cast<ptrdiff_t>(end));
    });
}

bool ParameterSetCache::hasAll() const
{
    // Matches inspectAccessUnit's rule: H.264 is complete without a VPS.
    return !sps_.empty() && !pps_.empty() && (codec_ == VideoCodec::H264 || !vps_.empty());
}

void ParameterSetCache::clear()
{
    vps_.clear();
    sps_.clear();
    pps_.clear();
}

// Returns true and fills completed only for a key frame that lacks its own parameter sets, when
// the cache holds all the sets it needs. Otherwise completed is left untouched.
bool ParameterSetCache::complete(std::span<const uint8_t> unit, std::vector<uint8_t>& completed)
{
    if (codec_ != VideoCodec::H264 && codec_ != VideoCodec::H265)
        return false;
    // The unit is inspected before remember runs, so info describes the unit alone and not the
    // cache.
    const AccessUnitInfo info = inspectAccessUnit(codec_, unit);
    // Caching first means a key frame that carries only some sets gets its own, newest copies back
    // in the prepended block.
    remember(unit);
    if (!info.keyFrame || info.hasParameterSets || !hasAll())
        return false;
    completed.clear();
    completed.reserve(vps_.size() + sps_.size() + pps_.size() + unit.size());
    // For H.264, vps_ is never filled by remember, so this adds nothing.
    completed.insert(completed.end(), vps_.begin(), vps_.end());
    completed.insert(completed.end(), sps_.begin(), sps_.end());
    completed.insert(completed.end(), pps_.begin(), pps_.end());
    completed.insert(completed.end(), unit.begin(), unit.end());
    return true;
}

} // namespace vantry::netcam
