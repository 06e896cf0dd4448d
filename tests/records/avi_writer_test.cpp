/*
 * Checks the record-file writers by writing files into temporary folders and reading their bytes
 * back. Viewer files from CZtVFile are walked chunk by chunk with the local Chunks helper to check
 * the AVI headers, the movi chunks and the idx1 entries, then the VANT form after the AVI form,
 * and are cross-checked with ReadAviFile and ReadRecordInfo. Station files from AviWriter are
 * checked for interleaved GSM audio, for durable points that follow the sync interval, and for
 * staying readable when never finished. The header span formulas, RecordInfo serialization with
 * merging of motion periods, GsmEncoder block sizes and RecordIndex's handling of a file still
 * being written are each tested on their own.
 */
#include "common/avi_format.h"
#include "common/avi_reader.h"
#include "common/avi_writer.h"
#include "common/gsm_encoder.h"
#include "common/record_files.h"
#include "common/record_index.h"
#include "common/record_info.h"
#include "common/zt_v_file.h"
#include "platform/byte_order.h"
#include "record_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

using namespace vantry::common;
using namespace vantry::test;
namespace platform = vantry::platform;

namespace {

std::vector<uint8_t> ViewerFormat(uint32_t sizeImage)
{
    // A 352x288 bitmap header with kVx01 compression; callers vary only its image size field.
    return serializeBitmapInfoHeader(recordVideoBitmapHeader(352, 288, fourcc::kVx01, sizeImage));
}

// One RIFF chunk: its id, the size from its header and the offset of its 8-byte header in the
// file.
struct Chunk {
    uint32_t id;
    uint32_t size;
    size_t pos;
};

// Top-level chunks of a RIFF list body [begin, end).
std::vector<Chunk> Chunks(const Bytes& b, size_t begin, size_t end)
{
    std::vector<Chunk> out;
    // A header needs 8 bytes; odd bodies are followed by one pad byte, so a 101-byte chunk moves
    // begin by 8 + 101 + 1 = 110 and the next header stays on an even offset.
    while (begin + 8 <= end) {
        const uint32_t size = platform::getLe32(&b[begin + 4]);
        out.push_back({ platform::getLe32(&b[begin]), size, begin });
        begin += 8 + size + (size & 1);
    }
    return out;
}

} // namespace

// The viewer's file: 30 frames over 10 s, closed, with its exact layout.
TEST(ViewerFile, LayoutAfterClose)
{
    // A fixed UTC zone keeps MakeLocalTime and the file name the same on any host.
    ScopedTimeZone zone("UTC0");
    TempFolder folder;
    const std::vector<Bytes> frames = SyntheticFrames(30, 101);
    CZtVFile file;
    ASSERT_EQ(file.open(folder.path(), 0), 0);
    const int32_t start = MakeLocalTime(2025, 10, 1, 12, 0, 0);
    file.setStartTime(start);
    file.setEndTime(start);
    // The 80-character camera name is stored cut to 63 characters, as the check below shows.
    file.setNames("Warehouse", std::string(80, 'c'), 2);
    const std::vector<uint8_t> format = ViewerFormat(4321);
    // The stream handler is kIyuv while the stored format keeps its kVx01 compression; both are
    // read back separately at the end.
    ASSERT_EQ(file.writeHeaders(fourcc::kIyuv, format), 0);
    uint32_t largest = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // i * 10 / 29 runs from 0 to 10, so the last frame (i = 29) moves the end time to start +
        // 10: 30 frames over 10 s.
        file.setEndTime(start + static_cast<int32_t>(i * 10 / 29));
        // Every tenth frame carries flag 16, which reappears in its idx1 entry.
        ASSERT_EQ(file.writeFrame(frames[i].data(), frames[i].size(), i % 10 == 0 ? 16u : 0u), 0);
        largest = std::max<uint32_t>(largest, static_cast<uint32_t>(frames[i].size()));
    }
    ASSERT_EQ(file.endTime(), start + 10);
    ASSERT_EQ(file.close(), 0);
    // After close the file carries its final name and nothing is left under the other name.
    EXPECT_EQ(file.path(), folder / "zt1200001200100.avi");
    EXPECT_FALSE(FileExists(folder / "zt1200001200000.avi"));

    const Bytes b = ReadBytes(file.path());
    EXPECT_EQ(file.fileSize(), b.size());
    ASSERT_GT(b.size(), 200u);
    EXPECT_EQ(platform::getLe32(&b[0]), fourcc::kRiff);
    EXPECT_EQ(platform::getLe32(&b[8]), fourcc::kAvi);
    // The RIFF size excludes its own 8-byte header; the VANT form starts at riffEnd.
    const size_t riffEnd = 8 + platform::getLe32(&b[4]);
    const auto top = Chunks(b, 12, riffEnd);
    // Exactly three top-level chunks: the hdrl list, the movi list and idx1.
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(platform::getLe32(&b[top[0].pos + 8]), fourcc::kHdrl);
    EXPECT_EQ(platform::getLe32(&b[top[1].pos + 8]), fourcc::kMovi);
    EXPECT_EQ(top[2].id, fourcc::kIdx1);

    // avih
    const size_t avih = top[0].pos + 12;
    ASSERT_EQ(platform::getLe32(&b[avih]), fourcc::kAvih);
    const AviMainHeader main = AviMainHeader::parse(&b[avih + 8]);
    // 10 s over 30 frames is 333333.3 microseconds, truncated.
    EXPECT_EQ(main.microSecPerFrame, 333333u);
    // The largest frame times 30 frames per 10 s gives the byte rate.
    EXPECT_EQ(main.maxBytesPerSec, largest * 30 / 10);
    EXPECT_EQ(main.flags, 16u);
    EXPECT_EQ(main.totalFrames, 30u);
    EXPECT_EQ(main.streams, 1u);
    EXPECT_EQ(main.suggestedBufferSize, largest);
    EXPECT_EQ(main.width, 352u);
    EXPECT_EQ(main.height, 288u);
    // strh and strf
    const size_t strl = avih + 8 + 56;
    EXPECT_EQ(platform::getLe32(&b[strl + 8]), fourcc::kStrl);
    // Skips the strl LIST header (12 bytes) and the strh chunk header (8 bytes).
    const AviStreamHeader strh = AviStreamHeader::parse(&b[strl + 12 + 8]);
    EXPECT_EQ(strh.type, fourcc::kVids);
    EXPECT_EQ(strh.handler, fourcc::kIyuv);
    // rate / scale = 300 / 100 gives 3 frames per second.
    EXPECT_EQ(strh.scale, 100u);
    EXPECT_EQ(strh.rate, 300u);
    EXPECT_EQ(strh.length, 30u);
    // Unlike avih, the stream's buffer size is 1056 bytes per row (352 × 3) times 288 rows, not
    // the largest frame.
    EXPECT_EQ(strh.suggestedBufferSize, 1056u * 288u);
    EXPECT_EQ(strh.frameRight, 352);
    EXPECT_EQ(strh.frameBottom, 288);
    const size_t strf = strl + 12 + 8 + 56;
    EXPECT_EQ(platform::getLe32(&b[strf]), fourcc::kStrf);
    // The 40-byte format passed to writeHeaders must be stored byte for byte.
    EXPECT_EQ(Bytes(b.begin() + static_cast<long>(strf + 8), b.begin() + static_cast<long>(strf + 8 + 40)), format);

    // movi: one 00dc per frame, padded to even length, listed by idx1 from the 'movi' id.
    const size_t moviId = top[1].pos + 8;
    // idx1 offsets are counted from the 'movi' type code, hence moviId is the base for the offsets
    // checked below.
    const auto movi = Chunks(b, moviId + 4, top[1].pos + 8 + top[1].size);
    std::vector<Chunk> videoChunks;
    for (const Chunk& c : movi)
        if (c.id == fourcc::kVideoChunk)
            videoChunks.push_back(c);
        else
            EXPECT_EQ(c.id, fourcc::kJunk);
    ASSERT_EQ(videoChunks.size(), 30u);
    // Each idx1 entry is 16 bytes: id, flags, offset and size.
    ASSERT_EQ(top[2].size, 30u * 16u);
    for (size_t i = 0; i < 30; ++i) {
        const uint8_t* entry = &b[top[2].pos + 8 + i * 16];
        EXPECT_EQ(platform::getLe32(entry), fourcc::kVideoChunk);
        EXPECT_EQ(platform::getLe32(entry + 4), i % 10 == 0 ? 16u : 0u);
        EXPECT_EQ(platform::getLe32(entry + 8), videoChunks[i].pos - moviId);
        EXPECT_EQ(platform::getLe32(entry + 12), frames[i].size());
        EXPECT_EQ(videoChunks[i].size, frames[i].size());
        EXPECT_EQ(videoChunks[i].pos % 2, 0u);
        EXPECT_EQ(Bytes(b.begin() + static_cast<long>(videoChunks[i].pos + 8),
                        b.begin() + static_cast<long>(videoChunks[i].pos + 8 + frames[i].size())),
                  frames[i]);
    }

    // The VANT form follows the AVI form.
    RecordInfo info;
    ASSERT_EQ(ReadRecordInfo(file.path(), info), 0);
    EXPECT_EQ(info.start, start);
    EXPECT_EQ(info.end, start + 10);
    // No periods were added, so none are stored.
    EXPECT_TRUE(info.periods.empty());
    EXPECT_EQ(info.cameraIndex, 2u);
    EXPECT_EQ(info.siteName, "Warehouse");
    EXPECT_EQ(info.cameraName, std::string(63, 'c'));
    // The VANT form is a second RIFF form that begins at riffEnd and runs to the end of the file.
    ASSERT_EQ(platform::getLe32(&b[riffEnd + 8]), fourcc::kVant);
    EXPECT_EQ(riffEnd + 8 + platform::getLe32(&b[riffEnd + 4]), b.size());

    AviFileInfo read;
    ASSERT_EQ(ReadAviFile(file.path(), read), 0);
    EXPECT_EQ(read.state, AviState::Finished);
    EXPECT_EQ(read.frameCount(), 30u);
    EXPECT_NEAR(read.durationSeconds(), 10.0, 0.001);
    ASSERT_NE(read.videoStream(), nullptr);
    EXPECT_EQ(read.videoStream()->header.handler, fourcc::kIyuv);
    EXPECT_EQ(parseBitmapInfoHeader(read.videoStream()->format.data()).compression, fourcc::kVx01);
    EXPECT_TRUE(read.hasRecordInfo);
}

TEST(ViewerFile, IsFullOnceTheWholeMinutesExceedTheLimit)
{
    struct Case {
        int32_t spanSeconds;
        bool writeFrame;
        bool full;
    };
    const Case cases[] = {
        { 0, true, false }, { 300, true, false }, { 359, true, false }, { 360, true, true }, { 3600, false, false },
    };
    for (const Case& c : cases) {
        TempFolder folder;
        CZtVFile file;
        // With a 5-minute limit the file is full once its span holds more than 5 whole minutes:
        // 359 s is 5 whole minutes and not full, 360 s is 6 and full; without a frame even an hour
        // is not full.
        file.setFileLengthLimit(5);
        ASSERT_EQ(file.open(folder.path(), 1), 0);
        ASSERT_EQ(file.writeHeaders(fourcc::kIyuv, ViewerFormat(0)), 0);
        if (c.writeFrame) {
            const uint8_t frame[3] = { 1, 2, 3 };
            ASSERT_EQ(file.writeFrame(frame, sizeof frame, 16), 0);
        }
        file.setEndTime(file.startTime() + c.spanSeconds);
        EXPECT_EQ(file.isFull(), c.full) << c.spanSeconds;
        EXPECT_EQ(file.close(), 0);
    }
}

TEST(ViewerFile, RefusesAShortFormatAndNeverReplacesAFile)
{
    TempFolder folder;
    CZtVFile file;
    ASSERT_EQ(file.open(folder.path(), 0), 0);
    // A format shorter than the 40-byte bitmap header is refused and the file is closed.
    EXPECT_EQ(file.writeHeaders(fourcc::kIyuv, std::vector<uint8_t>(12, 0)), -1);
    EXPECT_FALSE(file.isOpen());

    const std::string path = folder / "taken.avi";
    WriteBytes(path, Bytes(7, 1));
    AviWriter writer;
    // Opening onto an existing path fails and leaves its 7 bytes as they were.
    EXPECT_EQ(writer.open(path, StationAviSetup(352, 288, 15, false)), -1);
    EXPECT_EQ(ReadBytes(path).size(), 7u);
}

TEST(AviHeaders, SpanFormulas)
{
    struct Case {
        uint32_t frames;
        int32_t span;
        uint32_t microSecPerFrame;
        uint32_t rate;
    };
    const Case cases[] = {
        { 30, 10, 333333, 300 },       { 30, 7, 233333, 428 }, { 0, 0, 1000000, 1 }, // no frame, no span
        { 25, -5, 40000, 2500 },                                                     // clock went backwards: span 1
        { 2, 4000, 2000000000, 1 },                                                  // above 2147 s: no 32-bit overflow
        { 1, 5000, 0xffffffffu, 1 },                                                 // beyond 32 bits: clamped
        { 108000, 3600, 33333, 3000 },                                               // an hour at 30 frames per second
    };
    for (const Case& c : cases) {
        AviMainHeader main;
        AviStreamHeader video;
        // The span is end minus start, here c.span; scale stays 100 and the frame count is copied
        // to both headers.
        ApplySpanToHeaders(main, video, c.frames, 1000, 100, 100 + c.span);
        EXPECT_EQ(main.microSecPerFrame, c.microSecPerFrame) << c.frames << "/" << c.span;
        EXPECT_EQ(video.rate, c.rate) << c.frames << "/" << c.span;
        EXPECT_EQ(video.scale, 100u);
        EXPECT_EQ(video.length, c.frames);
        EXPECT_EQ(main.totalFrames, c.frames);
    }
}

TEST(StationFile, VideoAndGsmAudioInterleaved)
{
    TempFolder folder;
    StationFileSpec spec;
    spec.frames = SyntheticFrames(30, 500);
    spec.start = 1000000;
    spec.end = 1000010;
    spec.withAudio = true;
    const std::string path = folder / "station.avi";
    ASSERT_EQ(WriteStationFile(path, spec), 0);

    AviFileInfo info;
    ASSERT_EQ(ReadAviFile(path, info), 0);
    EXPECT_EQ(info.state, AviState::Finished);
    ASSERT_EQ(info.streams.size(), 2u);
    EXPECT_EQ(info.mainHeader.streams, 2u);
    EXPECT_EQ(info.mainHeader.flags, kAviFlagHasIndex | kAviFlagIsInterleaved);
    const AviStreamInfo* video = info.videoStream();
    const AviStreamInfo* audio = info.audioStream();
    ASSERT_NE(video, nullptr);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(video->header.handler, fourcc::kVx01);
    EXPECT_EQ(audio->format, GsmWaveFormat());
    // 0x0031 is the format tag read from the first two bytes of the GSM wave format.
    EXPECT_EQ(platform::getLe16(audio->format.data()), 0x0031);
    // Audio blocks are 65 bytes at 1625 bytes per second, 25 blocks per second; 8000 Hz over 320
    // samples per block also gives 25.
    EXPECT_EQ(audio->header.scale, 65u);
    EXPECT_EQ(audio->header.rate, 1625u);
    EXPECT_EQ(audio->header.sampleSize, 65u);
    EXPECT_EQ(audio->header.length, 250u); // 10 s of 8000 Hz in blocks of 320 samples
    EXPECT_EQ(info.indexEntries, 60u);     // a video frame then its audio, thirty times

    const Bytes b = ReadBytes(path);
    const size_t moviId = info.moviListPos + 8;
    const auto chunks = Chunks(b, moviId + 4, info.moviEnd);
    // Starts at 0 so the first chunk always differs; each later non-JUNK chunk must belong to the
    // other stream than the one before.
    uint32_t previous = 0;
    uint64_t audioBytes = 0;
    for (const Chunk& c : chunks) {
        if (c.id == fourcc::kJunk)
            continue;
        EXPECT_NE(c.id, previous) << "streams interleave";
        previous = c.id;
        if (c.id == fourcc::kAudioChunk) {
            EXPECT_EQ(c.size % 65, 0u);
            audioBytes += c.size;
        }
    }
    // All audio chunks together hold exactly the 250 blocks counted in the header.
    EXPECT_EQ(audioBytes, 250u * 65u);
}

TEST(StationFile, UnfinishedFileStaysReadableUpToItsLastSync)
{
    TempFolder folder;
    StationFileSpec spec;
    spec.frames = SyntheticFrames(12, 300);
    spec.start = 2000000;
    spec.end = 2000004;
    // With no sync interval every frame is a durable point, so even an unfinished file has a RIFF
    // size that matches its length.
    spec.syncIntervalMs = 0; // durable after every frame
    spec.finish = false;
    const std::string path = folder / "crashed.avi";
    ASSERT_EQ(WriteStationFile(path, spec), 0);

    const Bytes b = ReadBytes(path);
    EXPECT_EQ(platform::getLe32(&b[4]) + 8u, b.size()); // the RIFF size was kept up to date
    AviFileInfo info;
    ASSERT_EQ(ReadAviFile(path, info), 0);
    EXPECT_EQ(info.state, AviState::Unfinished);
    EXPECT_FALSE(info.hasIndex);
    // Without idx1, movi is taken to run to the end of the file.
    EXPECT_EQ(info.moviEnd, b.size());
}

TEST(RecordInfoForm, RoundTripAndCutForms)
{
    RecordInfo info;
    info.start = 100;
    info.end = 400;
    info.periods = { { 0, 120, 130 }, { 0, 200, 260 } };
    info.cameraIndex = 3;
    info.siteName = "Site";
    info.cameraName = "Gate";
    const auto form = SerializeRecordInfo(info);
    // RIFF header 12, LENG list 12 + 12, EVEN list 12 + 4 + 24, CAME list 12 + 132.
    EXPECT_EQ(form.size(), 12u + 24u + 40u + 144u);
    RecordInfo back;
    ASSERT_TRUE(ParseRecordInfo(form.data(), form.size(), back));
    EXPECT_EQ(back.start, 100);
    EXPECT_EQ(back.end, 400);
    ASSERT_EQ(back.periods.size(), 2u);
    EXPECT_EQ(back.periods[1].end, 260);
    EXPECT_EQ(back.cameraName, "Gate");

    RecordInfo empty;
    const auto emptyForm = SerializeRecordInfo(empty);
    // Offset 12 + 24 skips the RIFF header and the LENG list, and + 4 skips the 'LIST' id to reach
    // the EVEN list size.
    EXPECT_EQ(platform::getLe32(&emptyForm[12 + 24 + 4]), 4u); // EVEN holds its type only

    for (size_t cut = 0; cut < form.size(); ++cut) {
        RecordInfo partial;
        const bool ok = ParseRecordInfo(form.data(), cut, partial);
        // 36 bytes is the RIFF header (12) plus the whole LENG list (24); any shorter cut fails to
        // parse.
        EXPECT_EQ(ok, cut >= 36u) << cut; // LENG complete
    }
}

// Two motion reports within one second gave 11:54:16-11:54:17 and 11:54:16-11:54:19 in one
// record; the player steps from period to period and needs them disjoint and in order.
TEST(RecordInfoForm, PeriodsAreMergedOnWritingAndOnReading)
{
    using Periods = std::vector<std::pair<int32_t, int32_t>>;
    const auto pairs = [](const std::vector<MotionPeriod>& periods) {
        Periods out;
        for (const MotionPeriod& p : periods)
            out.emplace_back(p.start, p.end);
        return out;
    };
    const auto periods = [](const Periods& list) {
        std::vector<MotionPeriod> out;
        for (const auto& [start, end] : list)
            out.push_back({ 0, start, end });
        return out;
    };
    // A VANT form with exactly these periods, as a file written before merging holds them.
    const auto rawForm = [](const std::vector<MotionPeriod>& list) {
        Bytes leng, even, form;
        platform::appendLe32(leng, 100);
        platform::appendLe32(leng, 400);
        platform::appendLe32(leng, static_cast<uint32_t>(list.size()));
        platform::appendLe32(even, static_cast<uint32_t>(list.size()));
        for (const MotionPeriod& p : list) {
            platform::appendLe32(even, p.kind);
            platform::appendLe32(even, static_cast<uint32_t>(p.start));
            platform::appendLe32(even, static_cast<uint32_t>(p.end));
        }
        platform::appendLe32(form, fourcc::kRiff);
        platform::appendLe32(form, 0);
        platform::appendLe32(form, fourcc::kVant);
        for (const auto& [type, payload] : { std::pair { fourcc::kLeng, leng }, std::pair { fourcc::kEven, even } }) {
            platform::appendLe32(form, fourcc::kList);
            // A list size covers its 4-byte type plus the payload.
            platform::appendLe32(form, static_cast<uint32_t>(payload.size() + 4));
            platform::appendLe32(form, type);
            form.insert(form.end(), payload.begin(), payload.end());
        }
        // The RIFF size is patched in once the body length is known.
        platform::putLe32(form.data() + 4, static_cast<uint32_t>(form.size() - 8));
        return form;
    };
    const struct {
        const char* what;
        Periods in;
        Periods merged;
    } cases[] = {
        { "the record seen", { { 116, 117 }, { 116, 119 } }, { { 116, 119 } } },
        { "one inside another", { { 110, 150 }, { 120, 130 } }, { { 110, 150 } } },
        { "touching: one stretch of activity", { { 110, 117 }, { 117, 120 } }, { { 110, 120 } } },
        { "out of order, a chain and a gap",
          { { 200, 210 }, { 120, 130 }, { 125, 140 }, { 139, 141 } },
          { { 120, 141 }, { 200, 210 } } },
        { "apart stay apart", { { 120, 130 }, { 131, 140 } }, { { 120, 130 }, { 131, 140 } } },
        { "ending before its start is damaged", { { 150, 140 }, { 120, 130 } }, { { 120, 130 } } },
        { "none", {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordInfo info;
        info.start = 100;
        info.end = 400;
        info.periods = periods(c.in);
        const auto written = SerializeRecordInfo(info);
        // Offset 12 + 8 + 4 + 8 is the third LENG field, after the RIFF header, the LIST header,
        // its type and the start and end values.
        EXPECT_EQ(platform::getLe32(&written[12 + 8 + 4 + 8]), c.merged.size()) << "LENG counts the periods written";
        RecordInfo back;
        ASSERT_TRUE(ParseRecordInfo(written.data(), written.size(), back));
        EXPECT_EQ(pairs(back.periods), c.merged);

        // Reading merges too, so a file stored before merging yields the same periods.
        const auto old = rawForm(periods(c.in));
        RecordInfo read;
        ASSERT_TRUE(ParseRecordInfo(old.data(), old.size(), read));
        EXPECT_EQ(pairs(read.periods), c.merged) << "an existing file reads merged";
    }
}

TEST(GsmEncoder, Wav49BlocksOf65BytesFor320Samples)
{
    GsmEncoder encoder;
    ASSERT_TRUE(encoder.isValid());
    std::vector<int16_t> pcm(1000, 1200);
    std::vector<uint8_t> out;
    // 100 samples are less than one 320-sample block, so nothing is written and all 100 stay
    // pending.
    EXPECT_EQ(encoder.encode(pcm.data(), 100, out), 0u);
    EXPECT_EQ(encoder.pendingSamples(), 100u);
    // 1000 samples make 3 blocks (960 samples) and leave 40 pending.
    EXPECT_EQ(encoder.encode(pcm.data() + 100, 900, out), 3u * 65u); // 1000 samples: 3 blocks
    EXPECT_EQ(encoder.pendingSamples(), 40u);
    // Flush writes the 40 pending samples as one full block; a second flush has nothing to write.
    EXPECT_EQ(encoder.flush(out), 65u);
    EXPECT_EQ(encoder.flush(out), 0u);
    EXPECT_EQ(out.size(), 4u * 65u);
}

TEST(RecordIndexRebuild, LeavesAFileBeingWrittenAlone)
{
    TempFolder storage;
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    // A segment path for the current time with one written frame and the writer still open.
    const std::string path = NewSegmentPath(storage.path(), now);
    AviWriter writer;
    ASSERT_EQ(writer.open(path, StationAviSetup(352, 288, 15, false)), 0);
    const Bytes frame(100, 7);
    ASSERT_EQ(writer.writeVideoFrame(frame.data(), frame.size(), true, now), 0);

    RecordIndex index;
    ASSERT_EQ(index.open(storage.path()), 1);
    EXPECT_EQ(index.recordCount(), 0u);
    EXPECT_TRUE(FileExists(path));
    // The open file is skipped, not indexed and not removed.
    EXPECT_EQ(index.lastScan().skipped, 1u);
    ASSERT_EQ(writer.finish(now, now + 1), 0);
}

// Data reaches the disk at the first frame and then at least every sync interval, each time
// with a time mark and sizes that cover everything written so far.
TEST(StationFile, DurablePointsFollowTheSyncInterval)
{
    TempFolder folder;
    const std::string path = folder / "sync.avi";
    AviWriterSetup setup = StationAviSetup(352, 288, 15, false);
    setup.syncIntervalMs = 100;
    AviWriter writer;
    ASSERT_EQ(writer.open(path, setup), 0);
    const Bytes frame(64, 3);
    // Scans every byte offset for JUNK chunks whose type is kTimeMark, and reports whether the
    // RIFF size covers the whole file.
    auto marks = [&path] {
        const Bytes b = ReadBytes(path);
        size_t count = 0;
        for (size_t i = 0; i + 12 <= b.size(); ++i)
            count += platform::getLe32(&b[i]) == fourcc::kJunk && platform::getLe32(&b[i + 8]) == fourcc::kTimeMark;
        return std::make_pair(count, platform::getLe32(&b[4]) + 8u == b.size());
    };
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(writer.writeVideoFrame(frame.data(), frame.size(), i == 0, 100 + i), 0);
    // Frames 2 to 5 come within 100 ms of the first, so only the first frame's durable point
    // exists and the RIFF size is behind the file.
    EXPECT_EQ(marks(), std::make_pair(size_t { 1 }, false)); // after the first frame only
    // Sleeping past the 100 ms interval makes the next frame write a second durable point with
    // sizes brought up to date.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(writer.writeVideoFrame(frame.data(), frame.size(), false, 106), 0);
    EXPECT_EQ(marks(), std::make_pair(size_t { 2 }, true));
    writer.abandon();
}
