// Bit I/O and the picture header: the exact bits written, both forms read, and every
// header the format forbids rejected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/picture_header.h"

using namespace vantry::codec;

namespace {

// Builds a byte string from a text of '0' and '1' (other characters ignored), zero padded.
std::vector<uint8_t> fromBits(const std::string& text)
{
    // Bytes are built only from '0' and '1' characters, so the spaces and other separators in the
    // test strings never shift a bit position.
    std::vector<uint8_t> bytes;
    int count = 0;
    for (char c : text) {
        if (c != '0' && c != '1')
            continue;
        // A new zero byte starts every 8 accepted characters, which leaves the unused low bits of
        // the last byte at zero.
        if (count % 8 == 0)
            bytes.push_back(0);
        if (c == '1')
            bytes.back() |= static_cast<uint8_t>(0x80 >> (count % 8));
        ++count;
    }
    return bytes;
}

// Returns bits [from, from + count) as text, most significant bit of each byte first, the inverse
// of fromBits; nothing checks bounds, so from + count must not exceed 8 * bytes.size().
std::string bitsOf(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    std::string text;
    for (size_t i = from; i < from + count; ++i)
        text += (bytes[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
    return text;
}

// Writes one header into a 64-byte buffer, expects success, and trims the buffer to the byte count
// finish() returns, so a 75-bit header comes back as 10 bytes.
std::vector<uint8_t> written(const PictureHeader& header)
{
    std::vector<uint8_t> buffer(64);
    BitWriter writer(buffer.data(), buffer.size());
    EXPECT_TRUE(writePictureHeader(writer, header));
    buffer.resize(writer.finish());
    return buffer;
}

// The 22-bit start code that the valid cases begin with; fromBits skips the spaces. Setting its
// final bit to 1 gives the "start code 33" case that the reader rejects.
const std::string kPsc = "0000 0000 0000 0000 1000 00";

} // namespace

TEST(BitIo, WriterIsMsbFirstPadsWithZerosAndNeverPassesCapacity)
{
    std::vector<uint8_t> buffer(4, 0xee);
    // The writer is given only 2 of the 4 bytes. 3 + 16 = 19 bits are put, so the last 3 fall past
    // byte 1: bitCount still counts them, finish caps the size at 2, overflowed is set, and byte 2
    // keeps its 0xee fill.
    BitWriter writer(buffer.data(), 2);
    writer.put(0b101, 3);
    writer.put(0xabcd, 16);
    EXPECT_EQ(writer.bitCount(), 19u);
    EXPECT_EQ(writer.finish(), 2u);
    EXPECT_TRUE(writer.overflowed());
    // 101 followed by the top five bits of 0xabcd (10101) forms the first byte; the next eight
    // bits of 0xabcd (01111001) form the second.
    EXPECT_EQ(buffer[0], 0b10110101);
    EXPECT_EQ(buffer[1], 0b01111001);
    EXPECT_EQ(buffer[2], 0xee) << "wrote past its capacity";

    std::vector<uint8_t> exact(3);
    BitWriter fits(exact.data(), exact.size());
    // 19 one bits plus one more make 20 bits, which fit 3 bytes exactly: no overflow, and finish
    // pads bits 20 to 23 with zeros, so byte 2 is 1111 0000.
    fits.put(0xffffffffu, 32 - 13);
    fits.put(1, 1);
    EXPECT_EQ(fits.finish(), 3u);
    EXPECT_FALSE(fits.overflowed());
    EXPECT_EQ(exact[2], 0xf0);
}

TEST(BitIo, ReaderSeesZerosPastTheEndAndReportsIt)
{
    const uint8_t data[] = { 0xa5, 0xff };
    BitReader reader(data + 1, 1); // reading may start at any byte address
    // show only peeks: the read(8) that follows still starts at the first bit.
    EXPECT_EQ(reader.show(4), 0xfu);
    EXPECT_EQ(reader.read(8), 0xffu);
    // Reading exactly up to the last bit is not exhaustion; only a read that goes past the end is.
    EXPECT_FALSE(reader.exhausted());
    // All 20 bits lie past the single byte, so they read as zeros and set exhausted, while
    // bytesUsed stays at the buffer's 1 byte.
    EXPECT_EQ(reader.read(20), 0u);
    EXPECT_TRUE(reader.exhausted());
    EXPECT_EQ(reader.bytesUsed(), 1u);

    std::vector<uint8_t> longer(20);
    for (size_t i = 0; i < longer.size(); ++i)
        longer[i] = static_cast<uint8_t>(i * 37);
    BitReader r(longer.data(), longer.size());
    // 160 bits allow reads at bits 0, 13, ..., 143; each is compared with the same 13 bits taken
    // by bitsOf and parsed in base 2.
    for (size_t bit = 0; bit + 13 <= longer.size() * 8; bit += 13)
        EXPECT_EQ(r.read(13), std::stoul(bitsOf(longer, bit, 13), nullptr, 2)) << bit;
}

TEST(PictureHeader, WritesTheExtendedFormWithStandardAndCustomSizes)
{
    PictureHeader h;
    h.width = 352;
    h.height = 288;
    h.type = PictureType::Inter;
    h.quantiser = 13;
    h.temporalReference = 259; // modulo 256
    // 352x288 has a standard format code, so the header carries no custom size fields and ends
    // after 75 bits, 10 bytes.
    const auto standard = written(h);
    // In order: start code, temporal reference 00000011 (259 - 256), the 10 marker, 000, format
    // 111 that announces the extended form, 001, source format 011, 15 further bits, picture type
    // 001 (Inter) at bit 59, bits up to 69, quantiser 01101 = 13 and a final 0.
    const std::string expected = kPsc + "00000011" + "10" + "000" + "111" + "001" + "011" + "0" + "0" + "000000000" + "1" + "000"
        + "001" + "000" + "00" + "1" + "0" + "01101" + "0";
    // Only the first 75 bits are compared, which keeps the padding of the last byte out of the
    // check.
    EXPECT_EQ(bitsOf(standard, 0, 75), bitsOf(fromBits(expected), 0, 75));
    EXPECT_EQ(standard.size(), 10u);

    // 320x240 has no standard code, so the source format at bit 41 becomes 110 and 23 bits of
    // custom size go in at bit 69, after the picture type, making the header 98 bits.
    h.width = 320;
    h.height = 240;
    h.type = PictureType::Intra;
    const auto custom = written(h);
    EXPECT_EQ(bitsOf(custom, 41, 3), "110");
    EXPECT_EQ(bitsOf(custom, 59, 3), "000");
    // The custom size is a 4-bit field (0010), a 9-bit field holding width / 4 - 1 (320 gives 79),
    // a 1 marker, and a 9-bit field holding height / 4 (240 gives 60).
    EXPECT_EQ(bitsOf(custom, 69, 23),
              "0010"
              "001001111"
              "1"
              "000111100"); // 79 and 60
    // The quantiser and the final 0 follow the custom size, 23 bits later than in the standard
    // header.
    EXPECT_EQ(bitsOf(custom, 92, 6),
              "01101"
              "0");

    // Each size is refused, and bitCount 0 shows that the writer checks before it emits any bit.
    // 2064 wide and 2048 high lie just past 2048x2032, the largest size the round-trip test
    // writes.
    for (auto [w, hgt] : { std::pair { 360, 240 }, std::pair { 0, 16 }, std::pair { 2064, 16 }, std::pair { 16, 2048 } }) {
        std::vector<uint8_t> buffer(64);
        BitWriter writer(buffer.data(), buffer.size());
        PictureHeader bad = h;
        bad.width = w;
        bad.height = hgt;
        EXPECT_FALSE(writePictureHeader(writer, bad)) << w << "x" << hgt;
        EXPECT_EQ(writer.bitCount(), 0u);
    }
}

TEST(PictureHeader, ReadsWhatItWritesForEverySizeClass)
{
    // Five standard sizes and four custom ones, each round-tripped in both picture types at
    // quantiser 31, the largest 5-bit value.
    const std::pair<int, int> sizes[] = { { 128, 96 },  { 176, 144 }, { 352, 288 },   { 704, 576 }, { 1408, 1152 },
                                          { 320, 240 }, { 16, 16 },   { 2048, 2032 }, { 640, 480 } };
    for (auto [w, h] : sizes) {
        for (PictureType type : { PictureType::Intra, PictureType::Inter }) {
            PictureHeader out;
            out.width = w;
            out.height = h;
            out.type = type;
            out.quantiser = 31;
            auto bytes = written(out);
            // With data after the header, the position check below shows that the reader stops at
            // the header's last bit rather than at the end of the buffer.
            bytes.push_back(0xff); // macroblock data follows
            BitReader reader(bytes.data(), bytes.size());
            PictureHeader in;
            ASSERT_EQ(readPictureHeader(reader, in), HeaderStatus::Ok) << w << "x" << h;
            EXPECT_EQ(in.width, w);
            EXPECT_EQ(in.height, h);
            EXPECT_EQ(in.type, type);
            EXPECT_EQ(in.quantiser, 31);
            // Standard sizes end after 75 bits; custom sizes carry 23 more and end at 98.
            EXPECT_EQ(reader.positionBits(), standardSourceFormat(w, h) ? 75u : 98u);
        }
    }
}

TEST(PictureHeader, ReadsThePlainForm)
{
    // TR 5, PTYPE 1 0, 000, format 2 (176x144), P, UMV SAC AP PB 0, PQUANT 7, CPM 0, PEI 1 + spare, PEI 0.
    const auto bytes =
        fromBits(kPsc + "00000101" + "10" + "000" + "010" + "1" + "0000" + "00111" + "0" + "1" + "10101010" + "0" + "1111");
    BitReader reader(bytes.data(), bytes.size());
    PictureHeader h;
    ASSERT_EQ(readPictureHeader(reader, h), HeaderStatus::Ok);
    EXPECT_EQ(h.width, 176);
    EXPECT_EQ(h.height, 144);
    EXPECT_EQ(h.type, PictureType::Inter);
    EXPECT_EQ(h.quantiser, 7);
    EXPECT_EQ(h.temporalReference, 5);
    // 22 + 8 + 2 + 3 + 3 + 1 + 4 + 5 + 1 + 1 + 8 + 1 = 59: the reader consumes the spare byte
    // announced by the first PEI bit, stops after the second PEI bit and leaves the trailing 1111
    // unread.
    EXPECT_EQ(reader.positionBits(), 22u + 8 + 2 + 3 + 3 + 1 + 4 + 5 + 1 + 1 + 8 + 1);
}

TEST(PictureHeader, SkipsAnExtendedPixelAspectRatio)
{
    // The same custom 320x240 layout as the writer produces, but with aspect-ratio code 1111 in
    // place of 0010. Two 8-bit fields (12 and 11) follow it before the width, and the width,
    // height and quantiser 01010 = 10 read correctly only if those 16 bits are skipped.
    const auto bytes = fromBits(kPsc
                                + "00000000"
                                  "10"
                                  "000"
                                  "111"
                                  "001"
                                  "110"
                                  "0000"
                                  "0000000"
                                  "1"
                                  "000"
                                  "000"
                                  "000"
                                  "00"
                                  "1"
                                  "0"
                                  "1111"
                                  "00001100"
                                  "00001011"
                                  "001001111"
                                  "1"
                                  "000111100"
                                  "01010"
                                  "0");
    BitReader reader(bytes.data(), bytes.size());
    PictureHeader h;
    ASSERT_EQ(readPictureHeader(reader, h), HeaderStatus::Ok);
    EXPECT_EQ(h.width, 320);
    EXPECT_EQ(h.height, 240);
    EXPECT_EQ(h.quantiser, 10);
}

TEST(PictureHeader, ExtendedFormWithoutSizeKeepsThePreviousSize)
{
    // UFEP 0: no OPPTYPE, MPPTYPE P, then PQUANT.
    const auto bytes =
        fromBits(kPsc + "00000000" + "10" + "000" + "111" + "000" + "001" + "000" + "00" + "1" + "0" + "00100" + "0");
    PictureHeader h;
    BitReader first(bytes.data(), bytes.size());
    // With UFEP 000 no source format is present, so reading without a previous size fails with
    // NoPreviousSize.
    EXPECT_EQ(readPictureHeader(first, h), HeaderStatus::NoPreviousSize);
    // A fresh reader is needed because the first one has already moved into the data.
    BitReader reader(bytes.data(), bytes.size());
    // Given 320x240 as the previous size, the header takes that size and still reads picture type
    // 001 and quantiser 00100 = 4.
    ASSERT_EQ(readPictureHeader(reader, h, 320, 240), HeaderStatus::Ok);
    EXPECT_EQ(h.width, 320);
    EXPECT_EQ(h.height, 240);
    EXPECT_EQ(h.type, PictureType::Inter);
    EXPECT_EQ(h.quantiser, 4);
}

TEST(PictureHeader, RejectsWhatTheFormatForbids)
{
    // The 10 marker, 000 and format 111 that switch to the extended form; several cases change one
    // of these bits.
    const std::string ext = "10"
                            "000"
                            "111";
    // OPPTYPE up to and including the reserved bits, for 176x144.
    const std::string opptype = "001"
                                "010"
                                "0"
                                "0"
                                "0"
                                "0"
                                "00000000"
                                "000";
    // The bits after the picture type: three zeros, 00, a 1, a 0, quantiser 00101 = 5 and a final
    // 0.
    const std::string tail = "000"
                             "00"
                             "1"
                             "0"
                             "00101"
                             "0";
    // One malformed header: a label for failure messages, its bits, and the status the reader must
    // return.
    struct Case {
        const char* name;
        std::string bits;
        HeaderStatus expected;
    };
    // Each label names the field set to a forbidden value, and the status shows which check
    // rejected it. The last case holds only 41 bits; Truncated is expected even though its zero
    // padding would read as source format 0, so running out of data is reported ahead of that
    // check.
    const Case cases[] = {
        { "start code 33",
          "0000 0000 0000 0000 1000 01"
          "00000000"
              + ext + opptype + "000" + tail,
          HeaderStatus::BadStartCode },
        { "PTYPE bit 1 is 0",
          kPsc
              + "00000000"
                "00"
                "000"
                "111"
              + opptype + "000" + tail,
          HeaderStatus::BadMarker },
        { "PTYPE bit 2 is 1",
          kPsc
              + "00000000"
                "11"
                "000"
                "111"
              + opptype + "000" + tail,
          HeaderStatus::BadMarker },
        { "plain source format 0",
          kPsc
              + "00000000"
                "10"
                "000"
                "000"
                "0"
                "0000"
                "00101"
                "0"
                "0",
          HeaderStatus::BadSourceFormat },
        { "plain UMV",
          kPsc
              + "00000000"
                "10"
                "000"
                "010"
                "0"
                "1000"
                "00101"
                "0"
                "0",
          HeaderStatus::UnsupportedOption },
        { "plain PB frame",
          kPsc
              + "00000000"
                "10"
                "000"
                "010"
                "0"
                "0001"
                "00101"
                "0"
                "0",
          HeaderStatus::UnsupportedOption },
        { "UFEP 2",
          kPsc + "00000000" + ext + "010" + "010"
              + "0"
                "0"
                "0"
                "0"
                "00000000"
                "000"
                "000"
              + tail,
          HeaderStatus::UnsupportedOption },
        { "MPPTYPE 2", kPsc + "00000000" + ext + opptype + "010" + tail, HeaderStatus::BadPictureType },
        { "MPPTYPE 7", kPsc + "00000000" + ext + opptype + "111" + tail, HeaderStatus::BadPictureType },
        { "UMV set",
          kPsc + "00000000" + ext
              + "001"
                "010"
                "0"
                "1"
                "0"
                "0"
                "00000000"
                "000"
                "000"
              + tail,
          HeaderStatus::UnsupportedOption },
        { "AP set",
          kPsc + "00000000" + ext
              + "001"
                "010"
                "0"
                "0"
                "0"
                "1"
                "00000000"
                "000"
                "000"
              + tail,
          HeaderStatus::UnsupportedOption },
        { "OPPTYPE format 0",
          kPsc + "00000000" + ext
              + "001"
                "000"
                "0"
                "0"
                "0"
                "0"
                "00000000"
                "000"
                "000"
              + tail,
          HeaderStatus::BadSourceFormat },
        { "OPPTYPE format 7",
          kPsc + "00000000" + ext
              + "001"
                "111"
                "0"
                "0"
                "0"
                "0"
                "00000000"
                "000"
                "000"
              + tail,
          HeaderStatus::BadSourceFormat },
        { "custom height 0",
          kPsc + "00000000" + ext
              + "001"
                "110"
                "0"
                "0"
                "0"
                "0"
                "00000000"
                "000"
                "000"
                "000"
                "00"
                "1"
                "0"
                "0010"
                "000000011"
                "1"
                "000000000"
                "00101"
                "0",
          HeaderStatus::BadSourceFormat },
        { "custom width 20",
          kPsc + "00000000" + ext
              + "001"
                "110"
                "0"
                "0"
                "0"
                "0"
                "00000000"
                "000"
                "000"
                "000"
                "00"
                "1"
                "0"
                "0010"
                "000000100"
                "1"
                "000000100"
                "00101"
                "0",
          HeaderStatus::BadSourceFormat },
        { "plain CPM",
          kPsc
              + "00000000"
                "10"
                "000"
                "010"
                "0"
                "0000"
                "00101"
                "1"
                "0",
          HeaderStatus::UnsupportedOption },
        { "custom PCF",
          kPsc + "00000000" + ext
              + "001"
                "010"
                "1"
                "0"
                "0"
                "0"
                "00000000"
                "000"
                "000"
              + tail,
          HeaderStatus::UnsupportedOption },
        { "SAC",
          kPsc + "00000000" + ext
              + "001"
                "010"
                "0"
                "0"
                "1"
                "0"
                "00000000"
                "000"
                "000"
              + tail,
          HeaderStatus::UnsupportedOption },
        { "slice structure",
          kPsc + "00000000" + ext
              + "001"
                "010"
                "0"
                "0"
                "0"
                "0"
                "00100001"
                "000"
                "000"
              + tail,
          HeaderStatus::UnsupportedOption },
        { "rounding type 1",
          kPsc + "00000000" + ext + opptype
              + "001"
                "001"
                "00"
                "1"
                "0"
                "00101"
                "0",
          HeaderStatus::UnsupportedOption },
        { "extended CPM",
          kPsc + "00000000" + ext + opptype
              + "001"
                "000"
                "00"
                "1"
                "1"
                "00101"
                "0",
          HeaderStatus::UnsupportedOption },
        { "quantiser 0",
          kPsc + "00000000" + ext + opptype
              + "000"
                "000"
                "00"
                "1"
                "0"
                "00000"
                "0",
          HeaderStatus::BadQuantiser },
        { "ends inside the header", kPsc + "00000000" + ext + "001", HeaderStatus::Truncated },
    };
    for (const Case& c : cases) {
        const auto bytes = fromBits(c.bits);
        BitReader reader(bytes.data(), bytes.size());
        PictureHeader h;
        // 99 serves as a marker: on every failure the reader must leave the caller's header as it
        // was.
        h.width = 99;
        EXPECT_EQ(readPictureHeader(reader, h), c.expected) << c.name;
        EXPECT_EQ(h.width, 99) << c.name << ": header changed on failure";
    }
}
