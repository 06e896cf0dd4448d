/*
 * Writes AVI recordings incrementally. The setup functions build the main header and the video and
 * optional audio stream headers and formats; AviWriter creates a new file exclusively, writes hdrl
 * and an open movi list, appends chunks while collecting idx1 entries in memory, and at intervals
 * appends a time mark, patches the RIFF and movi sizes and syncs the data. finish writes idx1,
 * fixes the sizes and rewrites the headers in place at the offsets noted by writeHeaders, using
 * the frame count and the time span to derive rates. Calls go create then writeHeaders (or open),
 * then writeVideoFrame and writeAudio, then finish; after a failure is recorded, writes are
 * refused.
 */
#include "common/avi_writer.h"

#include "record_file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>

namespace vantry::common {

namespace {

void AppendChunkHeader(std::vector<uint8_t>& out, uint32_t id, uint32_t size)
{
    platform::appendLe32(out, id);
    platform::appendLe32(out, size);
}

template <size_t N> void AppendBytes(std::vector<uint8_t>& out, const std::array<uint8_t, N>& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

uint32_t ClampU32(uint64_t v)
{
    // Saturates instead of wrapping when a 64-bit result does not fit the 32-bit header field.
    return v > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(v);
}

} // namespace

// start and end give the recording's span in seconds. Example: 30 frames over 0 to 7 give
// microSecPerFrame 7000000 / 30 = 233333, rate 3000 / 7 = 428 with scale 100 (4.28 frames per
// second) and maxBytesPerSec largestFrame x 30 / 7.
void ApplySpanToHeaders(AviMainHeader& main, AviStreamHeader& video, uint32_t frames, uint32_t largestFrame, int32_t start,
                        int32_t end)
{
    const int64_t difference = static_cast<int64_t>(end) - start;
    // An end at or before start counts as a one-second span, so no division by zero follows.
    const uint64_t span = difference > 0 ? static_cast<uint64_t>(difference) : 1u;
    // 64-bit products: spans above 2147 s overflow d x 1000000 in 32 bits.
    main.microSecPerFrame = ClampU32(frames ? span * 1000000u / frames : span * 1000000u);
    // With no frames the largest frame size alone stands in for the byte rate.
    main.maxBytesPerSec = ClampU32(frames ? static_cast<uint64_t>(largestFrame) * frames / span : largestFrame);
    main.suggestedBufferSize = largestFrame;
    main.totalFrames = frames;
    video.scale = 100;
    video.rate = ClampU32(static_cast<uint64_t>(frames) * 100u / span);
    if (video.rate == 0)
        video.rate = 1; // under one frame per 100 s; a zero rate would make players divide by zero
    // The length is the frame count itself: rate x span / 100 rounds down and would drop the
    // last frame from players that trust it (30 frames in 7 s gave 29).
    video.length = frames;
}

AviStreamSetup RecordAudioStream(const RecordAudioFormat& format)
{
    AviStreamSetup stream;
    AviStreamHeader& audio = stream.header;
    audio.type = fourcc::kAuds;
    audio.handler = 0;
    audio.quality = 0xffffffffu;
    // GSM ignores the channel, rate and bitrate fields and always produces the fixed mono layout.
    if (format.codec == RecordAudioCodec::Gsm610) {
        stream.format = GsmWaveFormat();
        audio.scale = kGsmBlockBytes;
        audio.rate = kGsmBytesPerSecond;
        audio.sampleSize = kGsmBlockBytes;
        audio.suggestedBufferSize = kGsmBytesPerSecond / 2;
        return stream;
    }
    // Channels are clamped to 1..2 and the rate to 8000..48000 Hz before any format is written.
    const uint16_t channels = static_cast<uint16_t>(std::clamp(format.channels, 1, 2));
    const uint32_t rate = static_cast<uint32_t>(std::clamp(format.sampleRate, 8000, 48000));
    if (format.codec == RecordAudioCodec::Aac) {
        // Frames of varying size: each chunk is one frame of 1024 samples, which is what the
        // stream's scale and rate say; the bytes per second are an estimate for players.
        std::vector<uint8_t>& b = stream.format;
        // The decoder configuration is truncated to 64 bytes, and the extra-byte count written
        // below matches what is actually appended.
        const size_t configSize = std::min<size_t>(format.config.size(), 64);
        platform::appendLe16(b, kWaveFormatAac);
        platform::appendLe16(b, channels);
        platform::appendLe32(b, rate);
        platform::appendLe32(b, 16000u * channels);
        platform::appendLe16(b, static_cast<uint16_t>(kAacFrameSamples));
        platform::appendLe16(b, 16);
        platform::appendLe16(b, static_cast<uint16_t>(configSize));
        b.insert(b.end(), format.config.begin(), format.config.begin() + static_cast<std::ptrdiff_t>(configSize));
        audio.scale = kAacFrameSamples;
        audio.rate = rate;
        audio.sampleSize = 0;
        audio.suggestedBufferSize = 8192;
        return stream;
    }
    // PCM defaults: 16 bits, two bytes per channel per block; stereo at 44100 Hz gives blockAlign
    // 4 and 176400 bytes per second.
    uint16_t tag = kWaveFormatPcm;
    uint16_t bits = 16;
    uint16_t blockAlign = static_cast<uint16_t>(2 * channels);
    uint32_t bytesPerSecond = rate * blockAlign;
    switch (format.codec) {
    case RecordAudioCodec::ALaw:
    case RecordAudioCodec::MuLaw:
        tag = format.codec == RecordAudioCodec::ALaw ? kWaveFormatALaw : kWaveFormatMuLaw;
        bits = 8;
        blockAlign = channels;
        bytesPerSecond = rate * channels;
        break;
    case RecordAudioCodec::Mp3:
        tag = kWaveFormatMp3;
        bits = 0;
        blockAlign = 1;
        // kbps x 125 is bytes per second: 128 kbps gives 16000.
        bytesPerSecond = static_cast<uint32_t>(std::clamp(format.bitrateKbps, 8, 320)) * 125u;
        break;
    default:
        break;
    }
    std::vector<uint8_t>& b = stream.format;
    platform::appendLe16(b, tag);
    platform::appendLe16(b, channels);
    platform::appendLe32(b, rate);
    platform::appendLe32(b, bytesPerSecond);
    platform::appendLe16(b, blockAlign);
    platform::appendLe16(b, bits);
    if (format.codec == RecordAudioCodec::Mp3) {
        // MPEGLAYER3WAVEFORMAT: id 1 (MPEG), no padding flags, the nominal frame size,
        // one frame per block, the usual encoder delay.
        platform::appendLe16(b, 12);
        platform::appendLe16(b, 1);
        platform::appendLe32(b, 2);
        const uint32_t samplesPerFrame = rate >= 32000 ? 1152u : 576u;
        // Frame size is samples per frame x byte rate / sample rate: 1152 x 16000 / 44100 rounds
        // down to 417.
        platform::appendLe16(b, static_cast<uint16_t>(samplesPerFrame * bytesPerSecond / rate));
        platform::appendLe16(b, 1);
        platform::appendLe16(b, 1393);
    } else {
        platform::appendLe16(b, 0);
    }
    // With scale equal to blockAlign and rate equal to bytes per second, rate / scale is blocks
    // per second, and finish derives the length from bytes / sampleSize.
    audio.scale = blockAlign;
    audio.rate = bytesPerSecond;
    audio.sampleSize = blockAlign;
    audio.suggestedBufferSize = bytesPerSecond / 2;
    return stream;
}

AviWriterSetup RecordAviSetup(uint32_t videoCompression, int width, int height, int framesPerSecond,
                              const RecordAudioFormat* audioFormat)
{
    // A non-positive frame rate falls back to 15, which also keeps the division below nonzero: 15
    // gives 66666 microseconds per frame.
    if (framesPerSecond <= 0)
        framesPerSecond = 15;
    AviWriterSetup setup;
    const codec::BitmapInfoHeader bitmap =
        recordVideoBitmapHeader(width, height, videoCompression, static_cast<uint32_t>(std::max(0, width * height * 3)));
    setup.video.format = serializeBitmapInfoHeader(bitmap);

    AviStreamHeader& video = setup.video.header;
    video.type = fourcc::kVids;
    video.handler = videoCompression;
    video.scale = 100;
    video.rate = static_cast<uint32_t>(framesPerSecond) * 100;
    video.suggestedBufferSize = bitmap.sizeImage;
    // Frame rectangle edges are narrowed to 16 bits.
    video.frameRight = static_cast<int16_t>(width);
    video.frameBottom = static_cast<int16_t>(height);

    const bool withAudio = audioFormat != nullptr;
    AviMainHeader& main = setup.mainHeader;
    main.microSecPerFrame = 1000000u / static_cast<uint32_t>(framesPerSecond);
    main.flags = kAviFlagHasIndex | (withAudio ? kAviFlagIsInterleaved : 0);
    main.streams = withAudio ? 2 : 1;
    main.width = static_cast<uint32_t>(std::max(0, width));
    main.height = static_cast<uint32_t>(std::max(0, height));

    setup.hasAudio = withAudio;
    if (withAudio)
        setup.audio = RecordAudioStream(*audioFormat);
    return setup;
}

// Audio, when requested, uses a default-constructed RecordAudioFormat.
AviWriterSetup StationAviSetup(int width, int height, int framesPerSecond, bool withAudio)
{
    const RecordAudioFormat gsm;
    return RecordAviSetup(fourcc::kVx01, width, height, framesPerSecond, withAudio ? &gsm : nullptr);
}

AviWriter::AviWriter()
    : file_(std::make_unique<detail::FileHandle>())
{
}

AviWriter::~AviWriter() = default;

bool AviWriter::isOpen() const
{
    return file_->isOpen();
}

// An errno of 0 reports EIO instead. Setting failed_ makes every later write refuse and makes
// finish only close the file.
int AviWriter::fail(const std::string& what)
{
    lastError_ = what + ": " + std::strerror(errno ? errno : EIO);
    failed_ = true;
    return -1;
}

int AviWriter::open(const std::string& path, const AviWriterSetup& setup)
{
    if (create(path) != 0)
        return -1;
    return writeHeaders(setup);
}

// Closes without writing idx1 or patching sizes, leaving whatever was already written in the file.
void AviWriter::abandon()
{
    file_->close();
    index_.clear();
}

int AviWriter::create(const std::string& path)
{
    // All per-file state is reset before opening, so one writer can be reused for several files.
    file_->close();
    path_ = path;
    setup_ = AviWriterSetup {};
    headersWritten_ = false;
    index_.clear();
    index_.reserve(100);
    videoFrames_ = 0;
    largestVideoFrame_ = 0;
    audioBytes_ = 0;
    audioChunks_ = 0;
    kind_ = 0;
    firstFrameTime_ = lastFrameTime_ = 0;
    failed_ = false;
    dirty_ = false;
    fileSize_ = 0;
    lastError_.clear();

    // Never replace a file: an existing one may be an unfinished record waiting for repair.
    if (!file_->open(path, O_WRONLY | O_CREAT | O_EXCL))
        return fail("cannot create " + path);
    // The exclusive lock is taken right after creation, while no other writer has the file.
    if (!file_->tryLockExclusive())
        return fail("cannot lock " + path);
    return 0;
}

int AviWriter::writeHeaders(const AviWriterSetup& setup)
{
    // Headers are written once per file, and only on an open file with no recorded failure.
    if (!file_->isOpen() || failed_ || headersWritten_)
        return -1;
    // Larger formats could not be sized in the 32-bit strl and hdrl size fields this layout
    // expects, so they are refused.
    if (setup.video.format.size() > 0xffff || setup.audio.format.size() > 0xffff)
        return -1;
    setup_ = setup;
    const std::string& path = path_;
    std::vector<uint8_t> h;
    // RIFF, hdrl and strl sizes start as zero and are patched inside the buffer once their
    // contents are known, before anything reaches the file.
    AppendChunkHeader(h, fourcc::kRiff, 0);
    platform::appendLe32(h, fourcc::kAvi);
    AppendChunkHeader(h, fourcc::kList, 0);
    const size_t hdrlSizePos = h.size() - 4;
    platform::appendLe32(h, fourcc::kHdrl);
    AppendChunkHeader(h, fourcc::kAvih, AviMainHeader::kSize);
    mainHeaderPos_ = h.size();
    AppendBytes(h, setup_.mainHeader.serialize());

    // Pads an odd-sized format to even length, then patches the strl size from the bytes appended
    // since its size field.
    auto appendStream = [&h](const AviStreamSetup& stream, uint64_t& headerPos) {
        AppendChunkHeader(h, fourcc::kList, 0);
        const size_t strlSizePos = h.size() - 4;
        platform::appendLe32(h, fourcc::kStrl);
        AppendChunkHeader(h, fourcc::kStrh, AviStreamHeader::kSize);
        headerPos = h.size();
        AppendBytes(h, stream.header.serialize());
        AppendChunkHeader(h, fourcc::kStrf, static_cast<uint32_t>(stream.format.size()));
        h.insert(h.end(), stream.format.begin(), stream.format.end());
        if (stream.format.size() & 1)
            h.push_back(0);
        platform::putLe32(h.data() + strlSizePos, static_cast<uint32_t>(h.size() - strlSizePos - 4));
    };
    appendStream(setup_.video, videoHeaderPos_);
    if (setup_.hasAudio)
        appendStream(setup_.audio, audioHeaderPos_);
    platform::putLe32(h.data() + hdrlSizePos, static_cast<uint32_t>(h.size() - hdrlSizePos - 4));

    moviListPos_ = h.size();
    // The movi list starts with size 4 (only its type); with RIFF sized to the buffer as well, a
    // file cut off after the headers is still a well-formed form.
    AppendChunkHeader(h, fourcc::kList, 4);
    platform::appendLe32(h, fourcc::kMovi);
    platform::putLe32(h.data() + 4, static_cast<uint32_t>(h.size() - 8));
    if (!file_->writeAll(h.data(), h.size()))
        return fail("cannot write headers of " + path);
    headersWritten_ = true;
    writePos_ = h.size();
    lastSync_ = std::chrono::steady_clock::now();
    return 0;
}

int AviWriter::writeChunk(uint32_t id, const uint8_t* data, size_t size)
{
    if (!file_->isOpen() || failed_ || !headersWritten_)
        return -1;
    // The cap keeps 8 + size + padding within 32 bits; a nonzero size needs data.
    if (size > 0xffffff00u || (size > 0 && data == nullptr))
        return -1;
    const uint64_t padded = 8 + size + (size & 1);
    const uint64_t indexBytes = 16ull * (index_.size() + 1);
    // Room is reserved for the index entries including this chunk's, plus 4096 bytes. Hitting the
    // limit sets lastError_ but not failed_, so finish can still complete the file.
    if (writePos_ + padded + indexBytes + 4096 > kMaxFileBytes) {
        lastError_ = "record file reached the AVI size limit";
        return -1;
    }
    scratch_.clear();
    AppendChunkHeader(scratch_, id, static_cast<uint32_t>(size));
    if (size > 0)
        scratch_.insert(scratch_.end(), data, data + size);
    if (size & 1)
        scratch_.push_back(0);
    if (!file_->writeAll(scratch_.data(), scratch_.size()))
        return fail("cannot write to " + path_);
    writePos_ += scratch_.size();
    dirty_ = true;
    return 0;
}

int AviWriter::writeVideoFrame(const uint8_t* data, size_t size, bool keyFrame, int32_t frameTime)
{
    const uint64_t chunkPos = writePos_;
    if (writeChunk(fourcc::kVideoChunk, data, size) != 0)
        return -1;
    // Offsets are measured from the movi list type at moviListPos_ + 8: the first chunk, at
    // moviListPos_ + 12, gets offset 4.
    index_.push_back({ fourcc::kVideoChunk, keyFrame ? kIndexFlagKeyFrame : 0u,
                       static_cast<uint32_t>(chunkPos - (moviListPos_ + 8)), static_cast<uint32_t>(size) });
    if (videoFrames_ == 0)
        firstFrameTime_ = frameTime;
    lastFrameTime_ = frameTime;
    ++videoFrames_;
    largestVideoFrame_ = std::max(largestVideoFrame_, static_cast<uint32_t>(size));
    const bool firstFrame = videoFrames_ == 1;
    // The first frame is synced at once so an interrupted file holds at least one durable frame.
    if (firstFrame || std::chrono::steady_clock::now() - lastSync_ >= std::chrono::milliseconds(setup_.syncIntervalMs))
        return makeDurable();
    return 0;
}

int AviWriter::writeAudio(const uint8_t* data, size_t size)
{
    if (!setup_.hasAudio)
        return -1;
    const uint64_t chunkPos = writePos_;
    if (writeChunk(fourcc::kAudioChunk, data, size) != 0)
        return -1;
    // Every audio chunk is flagged as a key frame in the index.
    index_.push_back({ fourcc::kAudioChunk, kIndexFlagKeyFrame, static_cast<uint32_t>(chunkPos - (moviListPos_ + 8)),
                       static_cast<uint32_t>(size) });
    audioBytes_ += size;
    ++audioChunks_;
    if (std::chrono::steady_clock::now() - lastSync_ >= std::chrono::milliseconds(setup_.syncIntervalMs))
        return makeDurable();
    return 0;
}

bool AviWriter::patchSizes()
{
    uint8_t word[4];
    // Both sizes come from writePos_, so they include every chunk written so far, including time
    // marks.
    platform::putLe32(word, static_cast<uint32_t>(writePos_ - 8));
    if (!file_->pwriteAll(word, 4, 4))
        return false;
    platform::putLe32(word, static_cast<uint32_t>(writePos_ - moviListPos_ - 8));
    return file_->pwriteAll(word, 4, moviListPos_ + 4);
}

int AviWriter::makeDurable()
{
    // The interval restarts even when nothing is written, so syncs stay spaced by the configured
    // time.
    lastSync_ = std::chrono::steady_clock::now();
    if (!dirty_)
        return 0;
    TimeMark mark;
    mark.firstFrameTime = firstFrameTime_;
    mark.lastFrameTime = lastFrameTime_;
    mark.videoFrames = videoFrames_;
    mark.kind = kind_;
    const auto bytes = mark.serialize();
    // The mark goes through writeChunk, which advances writePos_ before the sizes are patched
    // below; without video frames no mark is written.
    if (videoFrames_ > 0 && writeChunk(fourcc::kJunk, bytes.data(), bytes.size()) != 0)
        return -1;
    if (!patchSizes())
        return fail("cannot update sizes of " + path_);
    if (!file_->syncData())
        return fail("cannot sync " + path_);
    dirty_ = false;
    return 0;
}

int AviWriter::finish(int32_t start, int32_t end)
{
    if (!file_->isOpen())
        return -1;
    if (failed_ || !headersWritten_) {
        file_->close();
        return -1;
    }
    bool ok = true;
    // movi ends here; idx1 follows.
    const uint64_t moviEnd = writePos_;
    if (!index_.empty()) {
        std::vector<uint8_t> idx;
        idx.reserve(8 + index_.size() * 16);
        AppendChunkHeader(idx, fourcc::kIdx1, static_cast<uint32_t>(index_.size() * 16));
        for (const auto& e : index_) {
            platform::appendLe32(idx, e.chunkId);
            platform::appendLe32(idx, e.flags);
            platform::appendLe32(idx, e.offset);
            platform::appendLe32(idx, e.size);
        }
        ok = file_->writeAll(idx.data(), idx.size());
        if (ok)
            writePos_ += idx.size();
    }

    uint8_t word[4];
    platform::putLe32(word, static_cast<uint32_t>(moviEnd - moviListPos_ - 8));
    ok = ok && file_->pwriteAll(word, 4, moviListPos_ + 4);
    platform::putLe32(word, static_cast<uint32_t>(writePos_ - 8));
    ok = ok && file_->pwriteAll(word, 4, 4);

    AviMainHeader& main = setup_.mainHeader;
    AviStreamHeader& video = setup_.video.header;
    ApplySpanToHeaders(main, video, videoFrames_, largestVideoFrame_, start, end);
    const auto mainBytes = main.serialize();
    const auto videoBytes = video.serialize();
    ok = ok && file_->pwriteAll(mainBytes.data(), mainBytes.size(), mainHeaderPos_);
    ok = ok && file_->pwriteAll(videoBytes.data(), videoBytes.size(), videoHeaderPos_);
    if (setup_.hasAudio) {
        AviStreamHeader& audio = setup_.audio.header;
        // With a fixed sample size the length counts blocks (176400 bytes of 16-bit stereo PCM
        // give 44100); AAC has sampleSize 0 and counts chunks, one frame each.
        audio.length = audio.sampleSize ? static_cast<uint32_t>(audioBytes_ / audio.sampleSize) : audioChunks_;
        const auto audioBytes = audio.serialize();
        ok = ok && file_->pwriteAll(audioBytes.data(), audioBytes.size(), audioHeaderPos_);
    }
    // Syncing runs only if every write before it succeeded.
    ok = ok && file_->syncData();
    if (!ok)
        fail("cannot finish " + path_);
    // Recorded even when finishing failed.
    fileSize_ = writePos_;
    // A close failure is reported only if everything before it succeeded; fail returns -1, so ok
    // becomes false.
    if (file_->close() != 0 && ok)
        ok = fail("cannot close " + path_) == 0;
    index_.clear();
    index_.shrink_to_fit();
    return ok ? 0 : -1;
}

} // namespace vantry::common
