/*
 * Builds the bytes of a fragmented MP4 in memory. A Writer appends big-endian fields and boxes
 * whose sizes are filled in when each box closes. Mp4Header writes ftyp and moov: mvhd, one trak
 * per track with empty sample tables, and mvex with mehd and a trex per track. Mp4Fragment writes
 * one moof with a traf per track, then the mdat with the sample bytes in the same order. The track
 * ids tie trak, trex and traf together, and each call returns a buffer of its own with nothing
 * kept between calls.
 */
#include "footage_media/fragmented_mp4.h"

#include <cstring>
#include <string_view>

namespace vantry::footage {

namespace {

// The trak, trex and traf of a track all carry the same id, and the sound's esds names
// kSoundTrackId as its stream id.
constexpr uint32_t kVideoTrackId = 1;
constexpr uint32_t kSoundTrackId = 2;
// With 1000 units a second, the mvhd, tkhd and mehd durations are plain milliseconds, the unit
// durationMs already comes in.
constexpr uint32_t kMovieTimeScale = 1000;

// Sample flags of a fragment's samples: a key frame depends on no other; any other picture
// depends on others and is no sync sample. Sound frames are all independent.
constexpr uint32_t kKeyFrameFlags = 0x02000000;
constexpr uint32_t kOtherFrameFlags = 0x01010000;

// Every multi-byte field goes through u8 high byte first, so u32(0x00010000) appends 00 01 00 00.
class Writer {
public:
    void u8(uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v)
    {
        u8(v >> 8);
        u8(v);
    }
    void u24(uint32_t v)
    {
        u8(v >> 16);
        u16(v);
    }
    void u32(uint32_t v)
    {
        u16(v >> 16);
        u16(v);
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void text(std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
    void zeros(size_t count) { out.insert(out.end(), count, 0); }
    void append(const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

    // Opens a box; Close fills in its size.
    size_t open(std::string_view type)
    {
        // The size starts as a zero placeholder; the returned offset is where close later writes
        // it.
        const size_t at = out.size();
        u32(0);
        text(type);
        return at;
    }
    size_t openFull(std::string_view type, uint8_t version, uint32_t flags)
    {
        // A full box adds a version byte and 24 bits of flags, making its header 12 bytes.
        const size_t at = open(type);
        u8(version);
        u24(flags);
        return at;
    }
    void close(size_t at)
    {
        // The size counts from the box's own size field to the end of out, so nested boxes must be
        // closed innermost first; a full box with one u32 body closes to 16. Only the 32-bit size
        // form is written.
        const auto size = static_cast<uint32_t>(out.size() - at);
        out[at] = static_cast<uint8_t>(size >> 24);
        out[at + 1] = static_cast<uint8_t>(size >> 16);
        out[at + 2] = static_cast<uint8_t>(size >> 8);
        out[at + 3] = static_cast<uint8_t>(size);
    }
    void patch32(size_t at, uint32_t v)
    {
        // Overwrites four bytes written earlier; the fragment uses it for data offsets known only
        // once the moof is complete.
        out[at] = static_cast<uint8_t>(v >> 24);
        out[at + 1] = static_cast<uint8_t>(v >> 16);
        out[at + 2] = static_cast<uint8_t>(v >> 8);
        out[at + 3] = static_cast<uint8_t>(v);
    }

    Bytes out;
};

void Matrix(Writer& w)
{
    // The identity transform in the fixed-point form mvhd and tkhd take.
    for (uint32_t v : { 0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u })
        w.u32(v);
}

void MovieHeader(Writer& w, uint64_t durationMs, uint32_t nextTrack)
{
    // Version 1 makes the times and the duration 64 bits wide.
    const size_t box = w.openFull("mvhd", 1, 0);
    w.u64(0); // creation
    w.u64(0); // modification
    w.u32(kMovieTimeScale);
    w.u64(durationMs);
    w.u32(0x00010000); // rate 1.0
    w.u16(0x0100);     // volume 1.0
    w.zeros(10);
    Matrix(w);
    w.zeros(24);
    // The next free track id: 3 with a sound track, 2 without.
    w.u32(nextTrack);
    w.close(box);
}

void TrackHeader(Writer& w, uint32_t track, uint64_t durationMs, bool sound, int width, int height)
{
    const size_t box = w.openFull("tkhd", 1, 0x000003); // enabled, in the movie
    w.u64(0);
    w.u64(0);
    w.u32(track);
    w.u32(0);
    w.u64(durationMs);
    w.zeros(8);
    w.u16(0);                  // layer
    w.u16(sound ? 1 : 0);      // alternate group
    w.u16(sound ? 0x0100 : 0); // volume
    w.u16(0);
    Matrix(w);
    // Width and height are 16.16 fixed point, so 1280 becomes 0x05000000; a sound track writes 0
    // for both.
    w.u32(static_cast<uint32_t>(width) << 16);
    w.u32(static_cast<uint32_t>(height) << 16);
    w.close(box);
}

void MediaHeader(Writer& w, uint32_t timeScale, uint64_t duration)
{
    const size_t box = w.openFull("mdhd", 1, 0);
    w.u64(0);
    w.u64(0);
    w.u32(timeScale);
    w.u64(duration);
    w.u16(0x55c4); // "und"
    w.u16(0);
    w.close(box);
}

void Handler(Writer& w, std::string_view type, std::string_view name)
{
    const size_t box = w.openFull("hdlr", 0, 0);
    w.u32(0);
    w.text(type);
    w.zeros(12);
    w.text(name);
    // The handler name ends with a zero byte.
    w.u8(0);
    w.close(box);
}

void DataInformation(Writer& w)
{
    const size_t dinf = w.open("dinf");
    const size_t dref = w.openFull("dref", 0, 0);
    w.u32(1);
    const size_t url = w.openFull("url ", 0, 1); // the data is in this file
    w.close(url);
    w.close(dref);
    w.close(dinf);
}

// The sample tables of a fragmented file hold no samples: the fragments do.
void EmptyTables(Writer& w)
{
    // Each table holds an entry count of zero; stsz holds a zero sample size and a zero count.
    for (std::string_view type : { "stts", "stsc", "stco" }) {
        const size_t box = w.openFull(type, 0, 0);
        w.u32(0);
        w.close(box);
    }
    const size_t stsz = w.openFull("stsz", 0, 0);
    w.u32(0);
    w.u32(0);
    w.close(stsz);
}

void VideoEntry(Writer& w, const VideoTrack& video)
{
    const size_t avc1 = w.open("avc1");
    w.zeros(6);
    w.u16(1); // data reference
    w.zeros(16);
    // Only the low 16 bits of each dimension are kept.
    w.u16(static_cast<uint32_t>(video.width));
    w.u16(static_cast<uint32_t>(video.height));
    w.u32(0x00480000); // 72 dpi
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);    // one picture a sample
    w.zeros(32); // compressor name
    // Picture depth 24, then the 16-bit field set to all ones.
    w.u16(0x0018);
    w.u16(0xffff);
    const size_t avcC = w.open("avcC");
    w.append(video.avcConfiguration);
    w.close(avcC);
    w.close(avc1);
}

// An MPEG-4 descriptor with its length in the four-byte form every reader takes.
void Descriptor(Writer& w, uint8_t tag, const Bytes& body)
{
    w.u8(tag);
    const auto size = static_cast<uint32_t>(body.size());
    // The length goes in four 7-bit groups, high bit set on all but the last, so a 20-byte body
    // gives 80 80 80 14.
    w.u8(0x80 | ((size >> 21) & 0x7f));
    w.u8(0x80 | ((size >> 14) & 0x7f));
    w.u8(0x80 | ((size >> 7) & 0x7f));
    w.u8(size & 0x7f);
    w.append(body);
}

void SoundEntry(Writer& w, const SoundTrack& sound)
{
    const size_t mp4a = w.open("mp4a");
    w.zeros(6);
    w.u16(1);
    w.zeros(8);
    w.u16(static_cast<uint32_t>(sound.channels));
    w.u16(16);
    w.u32(0);
    // The rate is 16.16 fixed point (48000 gives 0xBB800000); a rate above 65535 does not fit and
    // is written as 0.
    w.u32(static_cast<uint32_t>(sound.sampleRate > 0xffff ? 0 : sound.sampleRate) << 16);

    Writer decoderConfig;
    decoderConfig.u8(sound.codec == SoundCodec::Aac ? 0x40 : 0x6b); // MPEG-4 audio, or MPEG-1 audio (MP3)
    // Stream type 5 shifted up two bits with the reserved bit set; the buffer size and both bit
    // rates after it are left 0.
    decoderConfig.u8(0x15);                                         // audio stream
    decoderConfig.u24(0);
    decoderConfig.u32(0);
    decoderConfig.u32(0);
    // Only AAC gets decoder-specific info; MP3 has none, and AAC without a config gets none
    // either.
    if (sound.codec == SoundCodec::Aac && !sound.audioSpecificConfig.empty())
        Descriptor(decoderConfig, 0x05, sound.audioSpecificConfig);
    // The descriptors are built in writers of their own because each one's length must precede its
    // body.
    Writer elementary;
    elementary.u16(kSoundTrackId);
    elementary.u8(0);
    Descriptor(elementary, 0x04, decoderConfig.out);
    Descriptor(elementary, 0x06, Bytes { 0x02 });

    const size_t esds = w.openFull("esds", 0, 0);
    Descriptor(w, 0x03, elementary.out);
    w.close(esds);
    w.close(mp4a);
}

void Track(Writer& w, uint32_t track, uint64_t durationMs, const VideoTrack* video, const SoundTrack* sound)
{
    const size_t trak = w.open("trak");
    TrackHeader(w, track, durationMs, sound != nullptr, video != nullptr ? video->width : 0,
                video != nullptr ? video->height : 0);
    const size_t mdia = w.open("mdia");
    // Sound runs on its sample rate, so sound must be given when video is null. A 60000 ms record
    // gets an mdhd duration of 5,400,000 for video and 2,880,000 at 48 kHz.
    const uint32_t timeScale = video != nullptr ? kVideoTimeScale : static_cast<uint32_t>(sound->sampleRate);
    MediaHeader(w, timeScale, durationMs * timeScale / 1000);
    Handler(w, video != nullptr ? "vide" : "soun", video != nullptr ? "Video" : "Sound");
    const size_t minf = w.open("minf");
    if (video != nullptr) {
        const size_t vmhd = w.openFull("vmhd", 0, 1);
        w.zeros(8);
        w.close(vmhd);
    } else {
        const size_t smhd = w.openFull("smhd", 0, 0);
        w.u32(0);
        w.close(smhd);
    }
    DataInformation(w);
    const size_t stbl = w.open("stbl");
    const size_t stsd = w.openFull("stsd", 0, 0);
    w.u32(1);
    if (video != nullptr)
        VideoEntry(w, *video);
    else
        SoundEntry(w, *sound);
    w.close(stsd);
    EmptyTables(w);
    w.close(stbl);
    w.close(minf);
    w.close(mdia);
    w.close(trak);
}

void TrackExtends(Writer& w, uint32_t track)
{
    const size_t trex = w.openFull("trex", 0, 0);
    w.u32(track);
    // All defaults are zero, since every trun gives each sample's duration, size and flags itself.
    w.u32(1); // sample description
    w.u32(0);
    w.u32(0);
    w.u32(0);
    w.close(trex);
}

// A track's part of a fragment; returns where its data offset is to be patched.
size_t TrackFragment(Writer& w, uint32_t track, const std::vector<MediaSample>& samples, bool video)
{
    const size_t traf = w.open("traf");
    // Data offsets count from the start of this moof, not from the file, so each fragment stands
    // on its own.
    const size_t tfhd = w.openFull("tfhd", 0, 0x020000); // base offset: the moof
    w.u32(track);
    w.close(tfhd);
    const size_t tfdt = w.openFull("tfdt", 1, 0);
    // The first sample's decode time is the fragment's base time; an empty list writes 0.
    w.u64(samples.empty() ? 0 : samples.front().decodeTime);
    w.close(tfdt);
    // Data offset, and per sample its duration, size and flags.
    const size_t trun = w.openFull("trun", 0, 0x000701);
    w.u32(static_cast<uint32_t>(samples.size()));
    // The offset stays 0 here and is patched by Mp4Fragment once the whole moof's size is known.
    const size_t offsetAt = w.out.size();
    w.u32(0);
    for (const MediaSample& sample : samples) {
        w.u32(sample.duration);
        w.u32(static_cast<uint32_t>(sample.data.size()));
        // Sound samples always get the key-frame flags whatever their keyFrame field says.
        w.u32(!video || sample.keyFrame ? kKeyFrameFlags : kOtherFrameFlags);
    }
    w.close(trun);
    w.close(traf);
    return offsetAt;
}

} // namespace

Bytes Mp4Header(const VideoTrack& video, const std::optional<SoundTrack>& sound, uint64_t durationMs)
{
    Writer w;
    const size_t ftyp = w.open("ftyp");
    w.text("isom");
    // Minor version of the isom brand.
    w.u32(0x200);
    for (std::string_view brand : { "isom", "iso6", "avc1", "mp41" })
        w.text(brand);
    w.close(ftyp);

    const size_t moov = w.open("moov");
    MovieHeader(w, durationMs, sound ? 3 : 2);
    Track(w, kVideoTrackId, durationMs, &video, nullptr);
    if (sound)
        Track(w, kSoundTrackId, durationMs, nullptr, &*sound);
    const size_t mvex = w.open("mvex");
    // The whole length in milliseconds, 0 when unknown, so a player knows it from the header
    // alone.
    const size_t mehd = w.openFull("mehd", 1, 0);
    w.u64(durationMs);
    w.close(mehd);
    TrackExtends(w, kVideoTrackId);
    if (sound)
        TrackExtends(w, kSoundTrackId);
    w.close(mvex);
    w.close(moov);
    return std::move(w.out);
}

Bytes Mp4Fragment(uint32_t sequence, const std::vector<MediaSample>& video, const std::vector<MediaSample>& sound, bool withSound)
{
    Writer w;
    const size_t moof = w.open("moof");
    const size_t mfhd = w.openFull("mfhd", 0, 0);
    w.u32(sequence);
    w.close(mfhd);
    const size_t videoOffsetAt = TrackFragment(w, kVideoTrackId, video, true);
    std::optional<size_t> soundOffsetAt;
    // An empty sound list leaves the sound traf out of this fragment, and sound is ignored
    // altogether without withSound.
    if (withSound && !sound.empty())
        soundOffsetAt = TrackFragment(w, kSoundTrackId, sound, false);
    w.close(moof);

    uint64_t payload = 0;
    for (const MediaSample& sample : video)
        payload += sample.data.size();
    uint64_t soundPayload = 0;
    if (soundOffsetAt)
        for (const MediaSample& sample : sound)
            soundPayload += sample.data.size();
    const size_t mdatHeader = 8;
    const auto moofSize = static_cast<uint32_t>(w.out.size() - moof);
    // Video bytes follow the moof and the 8-byte mdat header, and sound follows the video bytes.
    // With a 200-byte moof and 5000 video bytes, the offsets are 208 and 5208.
    w.patch32(videoOffsetAt, moofSize + mdatHeader);
    if (soundOffsetAt)
        w.patch32(*soundOffsetAt, static_cast<uint32_t>(moofSize + mdatHeader + payload));

    // The mdat size covers its header, the video and the sound, appended in the order the offsets
    // assume.
    w.u32(static_cast<uint32_t>(mdatHeader + payload + soundPayload));
    w.text("mdat");
    for (const MediaSample& sample : video)
        w.append(sample.data);
    if (soundOffsetAt)
        for (const MediaSample& sample : sound)
            w.append(sample.data);
    return std::move(w.out);
}

} // namespace vantry::footage
