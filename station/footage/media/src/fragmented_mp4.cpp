#include "footage_media/fragmented_mp4.h"

#include <cstring>
#include <string_view>

namespace vantry::footage {

namespace {

constexpr uint32_t kVideoTrackId = 1;
constexpr uint32_t kSoundTrackId = 2;
constexpr uint32_t kMovieTimeScale = 1000;

// Sample flags of a fragment's samples: a key frame depends on no other; any other picture
// depends on others and is no sync sample. Sound frames are all independent.
constexpr uint32_t kKeyFrameFlags = 0x02000000;
constexpr uint32_t kOtherFrameFlags = 0x01010000;

class Writer {
public:
    void U8(uint32_t v) { out.push_back(static_cast<uint8_t>(v)); }
    void U16(uint32_t v)
    {
        U8(v >> 8);
        U8(v);
    }
    void U24(uint32_t v)
    {
        U8(v >> 16);
        U16(v);
    }
    void U32(uint32_t v)
    {
        U16(v >> 16);
        U16(v);
    }
    void U64(uint64_t v)
    {
        U32(static_cast<uint32_t>(v >> 32));
        U32(static_cast<uint32_t>(v));
    }
    void Text(std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
    void Zeros(size_t count) { out.insert(out.end(), count, 0); }
    void Append(const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

    // Opens a box; Close fills in its size.
    size_t Open(std::string_view type)
    {
        const size_t at = out.size();
        U32(0);
        Text(type);
        return at;
    }
    size_t OpenFull(std::string_view type, uint8_t version, uint32_t flags)
    {
        const size_t at = Open(type);
        U8(version);
        U24(flags);
        return at;
    }
    void Close(size_t at)
    {
        const auto size = static_cast<uint32_t>(out.size() - at);
        out[at] = static_cast<uint8_t>(size >> 24);
        out[at + 1] = static_cast<uint8_t>(size >> 16);
        out[at + 2] = static_cast<uint8_t>(size >> 8);
        out[at + 3] = static_cast<uint8_t>(size);
    }
    void Patch32(size_t at, uint32_t v)
    {
        out[at] = static_cast<uint8_t>(v >> 24);
        out[at + 1] = static_cast<uint8_t>(v >> 16);
        out[at + 2] = static_cast<uint8_t>(v >> 8);
        out[at + 3] = static_cast<uint8_t>(v);
    }

    Bytes out;
};

void Matrix(Writer& w)
{
    for (uint32_t v : { 0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u })
        w.U32(v);
}

void MovieHeader(Writer& w, uint64_t durationMs, uint32_t nextTrack)
{
    const size_t box = w.OpenFull("mvhd", 1, 0);
    w.U64(0); // creation
    w.U64(0); // modification
    w.U32(kMovieTimeScale);
    w.U64(durationMs);
    w.U32(0x00010000); // rate 1.0
    w.U16(0x0100);     // volume 1.0
    w.Zeros(10);
    Matrix(w);
    w.Zeros(24);
    w.U32(nextTrack);
    w.Close(box);
}

void TrackHeader(Writer& w, uint32_t track, uint64_t durationMs, bool sound, int width, int height)
{
    const size_t box = w.OpenFull("tkhd", 1, 0x000003); // enabled, in the movie
    w.U64(0);
    w.U64(0);
    w.U32(track);
    w.U32(0);
    w.U64(durationMs);
    w.Zeros(8);
    w.U16(0);                  // layer
    w.U16(sound ? 1 : 0);      // alternate group
    w.U16(sound ? 0x0100 : 0); // volume
    w.U16(0);
    Matrix(w);
    w.U32(static_cast<uint32_t>(width) << 16);
    w.U32(static_cast<uint32_t>(height) << 16);
    w.Close(box);
}

void MediaHeader(Writer& w, uint32_t timeScale, uint64_t duration)
{
    const size_t box = w.OpenFull("mdhd", 1, 0);
    w.U64(0);
    w.U64(0);
    w.U32(timeScale);
    w.U64(duration);
    w.U16(0x55c4); // "und"
    w.U16(0);
    w.Close(box);
}

void Handler(Writer& w, std::string_view type, std::string_view name)
{
    const size_t box = w.OpenFull("hdlr", 0, 0);
    w.U32(0);
    w.Text(type);
    w.Zeros(12);
    w.Text(name);
    w.U8(0);
    w.Close(box);
}

void DataInformation(Writer& w)
{
    const size_t dinf = w.Open("dinf");
    const size_t dref = w.OpenFull("dref", 0, 0);
    w.U32(1);
    const size_t url = w.OpenFull("url ", 0, 1); // the data is in this file
    w.Close(url);
    w.Close(dref);
    w.Close(dinf);
}

// The sample tables of a fragmented file hold no samples: the fragments do.
void EmptyTables(Writer& w)
{
    for (std::string_view type : { "stts", "stsc", "stco" }) {
        const size_t box = w.OpenFull(type, 0, 0);
        w.U32(0);
        w.Close(box);
    }
    const size_t stsz = w.OpenFull("stsz", 0, 0);
    w.U32(0);
    w.U32(0);
    w.Close(stsz);
}

void VideoEntry(Writer& w, const VideoTrack& video)
{
    const size_t avc1 = w.Open("avc1");
    w.Zeros(6);
    w.U16(1); // data reference
    w.Zeros(16);
    w.U16(static_cast<uint32_t>(video.width));
    w.U16(static_cast<uint32_t>(video.height));
    w.U32(0x00480000); // 72 dpi
    w.U32(0x00480000);
    w.U32(0);
    w.U16(1);    // one picture a sample
    w.Zeros(32); // compressor name
    w.U16(0x0018);
    w.U16(0xffff);
    const size_t avcC = w.Open("avcC");
    w.Append(video.avcConfiguration);
    w.Close(avcC);
    w.Close(avc1);
}

// An MPEG-4 descriptor with its length in the four-byte form every reader takes.
void Descriptor(Writer& w, uint8_t tag, const Bytes& body)
{
    w.U8(tag);
    const auto size = static_cast<uint32_t>(body.size());
    w.U8(0x80 | ((size >> 21) & 0x7f));
    w.U8(0x80 | ((size >> 14) & 0x7f));
    w.U8(0x80 | ((size >> 7) & 0x7f));
    w.U8(size & 0x7f);
    w.Append(body);
}

void SoundEntry(Writer& w, const SoundTrack& sound)
{
    const size_t mp4a = w.Open("mp4a");
    w.Zeros(6);
    w.U16(1);
    w.Zeros(8);
    w.U16(static_cast<uint32_t>(sound.channels));
    w.U16(16);
    w.U32(0);
    w.U32(static_cast<uint32_t>(sound.sampleRate > 0xffff ? 0 : sound.sampleRate) << 16);

    Writer decoderConfig;
    decoderConfig.U8(sound.codec == SoundCodec::Aac ? 0x40 : 0x6b); // MPEG-4 audio, or MPEG-1 audio (MP3)
    decoderConfig.U8(0x15);                                         // audio stream
    decoderConfig.U24(0);
    decoderConfig.U32(0);
    decoderConfig.U32(0);
    if (sound.codec == SoundCodec::Aac && !sound.audioSpecificConfig.empty())
        Descriptor(decoderConfig, 0x05, sound.audioSpecificConfig);
    Writer elementary;
    elementary.U16(kSoundTrackId);
    elementary.U8(0);
    Descriptor(elementary, 0x04, decoderConfig.out);
    Descriptor(elementary, 0x06, Bytes { 0x02 });

    const size_t esds = w.OpenFull("esds", 0, 0);
    Descriptor(w, 0x03, elementary.out);
    w.Close(esds);
    w.Close(mp4a);
}

void Track(Writer& w, uint32_t track, uint64_t durationMs, const VideoTrack* video, const SoundTrack* sound)
{
    const size_t trak = w.Open("trak");
    TrackHeader(w, track, durationMs, sound != nullptr, video != nullptr ? video->width : 0,
                video != nullptr ? video->height : 0);
    const size_t mdia = w.Open("mdia");
    const uint32_t timeScale = video != nullptr ? kVideoTimeScale : static_cast<uint32_t>(sound->sampleRate);
    MediaHeader(w, timeScale, durationMs * timeScale / 1000);
    Handler(w, video != nullptr ? "vide" : "soun", video != nullptr ? "Video" : "Sound");
    const size_t minf = w.Open("minf");
    if (video != nullptr) {
        const size_t vmhd = w.OpenFull("vmhd", 0, 1);
        w.Zeros(8);
        w.Close(vmhd);
    } else {
        const size_t smhd = w.OpenFull("smhd", 0, 0);
        w.U32(0);
        w.Close(smhd);
    }
    DataInformation(w);
    const size_t stbl = w.Open("stbl");
    const size_t stsd = w.OpenFull("stsd", 0, 0);
    w.U32(1);
    if (video != nullptr)
        VideoEntry(w, *video);
    else
        SoundEntry(w, *sound);
    w.Close(stsd);
    EmptyTables(w);
    w.Close(stbl);
    w.Close(minf);
    w.Close(mdia);
    w.Close(trak);
}

void TrackExtends(Writer& w, uint32_t track)
{
    const size_t trex = w.OpenFull("trex", 0, 0);
    w.U32(track);
    w.U32(1); // sample description
    w.U32(0);
    w.U32(0);
    w.U32(0);
    w.Close(trex);
}

// A track's part of a fragment; returns where its data offset is to be patched.
size_t TrackFragment(Writer& w, uint32_t track, const std::vector<MediaSample>& samples, bool video)
{
    const size_t traf = w.Open("traf");
    const size_t tfhd = w.OpenFull("tfhd", 0, 0x020000); // base offset: the moof
    w.U32(track);
    w.Close(tfhd);
    const size_t tfdt = w.OpenFull("tfdt", 1, 0);
    w.U64(samples.empty() ? 0 : samples.front().decodeTime);
    w.Close(tfdt);
    // Data offset, and per sample its duration, size and flags.
    const size_t trun = w.OpenFull("trun", 0, 0x000701);
    w.U32(static_cast<uint32_t>(samples.size()));
    const size_t offsetAt = w.out.size();
    w.U32(0);
    for (const MediaSample& sample : samples) {
        w.U32(sample.duration);
        w.U32(static_cast<uint32_t>(sample.data.size()));
        w.U32(!video || sample.keyFrame ? kKeyFrameFlags : kOtherFrameFlags);
    }
    w.Close(trun);
    w.Close(traf);
    return offsetAt;
}

} // namespace

Bytes Mp4Header(const VideoTrack& video, const std::optional<SoundTrack>& sound, uint64_t durationMs)
{
    Writer w;
    const size_t ftyp = w.Open("ftyp");
    w.Text("isom");
    w.U32(0x200);
    for (std::string_view brand : { "isom", "iso6", "avc1", "mp41" })
        w.Text(brand);
    w.Close(ftyp);

    const size_t moov = w.Open("moov");
    MovieHeader(w, durationMs, sound ? 3 : 2);
    Track(w, kVideoTrackId, durationMs, &video, nullptr);
    if (sound)
        Track(w, kSoundTrackId, durationMs, nullptr, &*sound);
    const size_t mvex = w.Open("mvex");
    const size_t mehd = w.OpenFull("mehd", 1, 0);
    w.U64(durationMs);
    w.Close(mehd);
    TrackExtends(w, kVideoTrackId);
    if (sound)
        TrackExtends(w, kSoundTrackId);
    w.Close(mvex);
    w.Close(moov);
    return std::move(w.out);
}

Bytes Mp4Fragment(uint32_t sequence, const std::vector<MediaSample>& video, const std::vector<MediaSample>& sound, bool withSound)
{
    Writer w;
    const size_t moof = w.Open("moof");
    const size_t mfhd = w.OpenFull("mfhd", 0, 0);
    w.U32(sequence);
    w.Close(mfhd);
    const size_t videoOffsetAt = TrackFragment(w, kVideoTrackId, video, true);
    std::optional<size_t> soundOffsetAt;
    if (withSound && !sound.empty())
        soundOffsetAt = TrackFragment(w, kSoundTrackId, sound, false);
    w.Close(moof);

    uint64_t payload = 0;
    for (const MediaSample& sample : video)
        payload += sample.data.size();
    uint64_t soundPayload = 0;
    if (soundOffsetAt)
        for (const MediaSample& sample : sound)
            soundPayload += sample.data.size();
    const size_t mdatHeader = 8;
    const auto moofSize = static_cast<uint32_t>(w.out.size() - moof);
    w.Patch32(videoOffsetAt, moofSize + mdatHeader);
    if (soundOffsetAt)
        w.Patch32(*soundOffsetAt, static_cast<uint32_t>(moofSize + mdatHeader + payload));

    w.U32(static_cast<uint32_t>(mdatHeader + payload + soundPayload));
    w.Text("mdat");
    for (const MediaSample& sample : video)
        w.Append(sample.data);
    if (soundOffsetAt)
        for (const MediaSample& sample : sound)
            w.Append(sample.data);
    return std::move(w.out);
}

} // namespace vantry::footage
