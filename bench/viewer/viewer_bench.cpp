// What the viewer spends per received picture: the receive thread's handling (parse, decode,
// copy into the picture buffer) and the window's conversion to RGB for drawing, at the sizes
// a station streams.
#include "codec/vx_encoder.h"
#include "common/stream_protocol.h"
#include "viewer/remote_link.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

using namespace vantry;

namespace {

struct Stream {
    std::vector<uint8_t> bytes; // framed messages: the format, then the pictures
    int pictures = 0;
};

// The stream starts with the format message, then one message per encoded picture numbered n,
// typed as a key or delta frame by the encoder's keyFlag.
Stream makeStream(int width, int height, int count)
{
    Stream stream;
    stream::appendMessage(stream.bytes, stream::MSG_VIDEO_FORMAT, 0,
                          stream::encodeVideoFormat(stream::makeVx01Format(width, height)));
    codec::VxEncoderParams params;
    params.width = width;
    params.height = height;
    params.quantiser = 6;
    params.keyFrameInterval = 30;
    params.searchMode = codec::kVxSearchDiamond;
    codec::vx_encoder_open(&params);
    // An I420 buffer of width * height * 3 / 2 bytes. Its chroma stays at 128 and only the luma is
    // rewritten for each picture.
    std::vector<uint8_t> planes(static_cast<size_t>(width) * height * 3 / 2, 128);
    std::vector<uint8_t> output(static_cast<size_t>(width) * height * 2);
    for (int n = 0; n < count; ++n) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                planes[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>((x * 3 + y + n * 5) & 0xFF);
        // The U plane starts at width * height and V at width * height * 5 / 4. At 640x480 these
        // are bytes 307200 and 384000.
        codec::VxFramePlanes in { planes.data(), planes.data() + width * height, planes.data() + width * height * 5 / 4, width };
        const int bytes = codec::vx_encode(&params, &in, output.data(), output.size());
        stream::appendMessage(stream.bytes, params.keyFlag ? stream::MSG_KEY_FRAME : stream::MSG_DELTA_FRAME,
                              static_cast<uint32_t>(n), std::span<const uint8_t>(output.data(), static_cast<size_t>(bytes)));
    }
    codec::vx_encoder_close(&params);
    stream.pictures = count;
    return stream;
}

void BM_ReceivePictures(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    // A 4:3 height: 320, 640 and 1280 give 240, 480 and 960.
    const int height = width * 3 / 4;
    const Stream stream = makeStream(width, height, 30);
    for (auto _ : state) {
        // A new link and parser each iteration, so every pass starts from the format message and
        // decodes all 30 pictures from the start.
        viewer::RemoteLink link;
        stream::MessageParser parser;
        std::vector<stream::Message> messages;
        parser.feed(stream.bytes, messages);
        for (const auto& message : messages)
            link.handleMessage(message);
        benchmark::DoNotOptimize(link.framesDecoded());
    }
    // Items are counted as pictures, so the reported rate is pictures received per second.
    state.SetItemsProcessed(state.iterations() * stream.pictures);
}
BENCHMARK(BM_ReceivePictures)->Arg(320)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_PictureForDrawing(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const Stream stream = makeStream(width, width * 3 / 4, 1);
    // The link is set up and given its one picture before the loop, so the timing covers only the
    // conversion for drawing into the reused Picture.
    viewer::RemoteLink link;
    stream::MessageParser parser;
    std::vector<stream::Message> messages;
    parser.feed(stream.bytes, messages);
    for (const auto& message : messages)
        link.handleMessage(message);
    viewer::Picture picture;
    for (auto _ : state) {
        link.picture(picture);
        benchmark::DoNotOptimize(picture.bgr.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PictureForDrawing)->Arg(320)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
