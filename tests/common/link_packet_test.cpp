/*
 * Checks the framing of link packets: a 16-byte header of four little-endian 32-bit words (total
 * size, magic, kind, value) followed by the payload. Packets made by buildLinkPacket,
 * buildConnectionReport or buildListenReport are read back with parseLinkPacket,
 * parseConnectionReport or parseListenReport. Each parser must accept a block only when its magic
 * and kind match what the caller asks for and its total size fits inside the block. Table tests
 * feed hand-made blocks from the bytes helper to the parsers to show each way a packet is refused.
 */
#include "common/link_packet.h"

#include <gtest/gtest.h>

#include "common/station_messages.h"

namespace vantry::common {
namespace {

// Writes each word as four bytes, lowest first, then appends the tail unchanged; 723 becomes D3 02
// 00 00. This lets a test spell a header as four numbers.
std::vector<uint8_t> bytes(std::initializer_list<uint32_t> words, std::string_view tail = {})
{
    std::vector<uint8_t> out;
    for (const uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(LinkPacket, BuildsLittleEndianHeader)
{
    const uint8_t payload[] = { 1, 2, 3 };
    const auto packet = buildLinkPacket(kGaterayLinkMagic, msg::kGaterayAddMapping, 1, payload);
    // Total 19 is the 16-byte header plus the three payload bytes; the third word is the kind
    // passed as msg::kGaterayAddMapping and the fourth is the value 1.
    EXPECT_EQ(packet, bytes({ 19, 723, 0x10000004, 1 }, std::string_view("\x01\x02\x03", 3)));
    const auto parsed = parseLinkPacket(packet, kGaterayLinkMagic, msg::kGaterayAddMapping);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->value, 1u);
    EXPECT_EQ(std::vector<uint8_t>(parsed->payload.begin(), parsed->payload.end()), std::vector<uint8_t>({ 1, 2, 3 }));
}

TEST(LinkPacket, RejectsWhatDoesNotCheckOut)
{
    struct Row {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t dwData;
        bool accepted;
        std::size_t payloadSize;
    };
    // The total size decides acceptance: 16 means header only, and 17 takes one payload byte and
    // drops the surplus "b". A total below 16, beyond the block's length or near 2^32 is refused,
    // as is a magic or kind other than the one the caller asks for.
    const Row rows[] = {
        { "header only", bytes({ 16, 723, 8, 1 }), 8, true, 0 },
        { "bytes after the packet ignored", bytes({ 17, 723, 8, 1 }, "ab"), 8, true, 1 },
        { "15 bytes", std::vector<uint8_t>(15, 0), 8, false, 0 },
        { "empty", {}, 8, false, 0 },
        { "total below header", bytes({ 12, 723, 8, 1 }), 8, false, 0 },
        { "total beyond block", bytes({ 40, 723, 8, 1 }, "abc"), 8, false, 0 },
        { "total huge", bytes({ 0xFFFFFFFF, 723, 8, 1 }), 8, false, 0 },
        { "wrong magic", bytes({ 16, 724, 8, 1 }), 8, false, 0 },
        { "kind differs from dwData", bytes({ 16, 723, 8, 1 }), 16, false, 0 },
    };
    for (const Row& row : rows) {
        const auto parsed = parseLinkPacket(row.data, kGaterayLinkMagic, row.dwData);
        EXPECT_EQ(parsed.has_value(), row.accepted) << row.name;
        if (parsed) {
            EXPECT_EQ(parsed->payload.size(), row.payloadSize) << row.name;
        }
    }
}

TEST(LinkPacket, ConnectionReport)
{
    const auto report = buildConnectionReport("192.168.1.20:50123");
    // The 18-character address plus its NUL makes 19 payload bytes.
    EXPECT_EQ(report.size(), 16u + 19u);
    EXPECT_EQ(parseConnectionReport(report, 1).value_or("<none>"), "192.168.1.20:50123");
    // A connection report carries 0xFFFFFFFF in its value word.
    EXPECT_EQ(parseLinkPacket(report, kConnectionReportMagic, 1)->value, 0xFFFFFFFFu);

    struct Row {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t dwData;
        std::optional<std::string> text;
    };
    // Only marker 830 with kind 1, in the header and as dwData alike, yields text. The text ends
    // at the first NUL or at the packet's end, and control characters become '?'.
    const Row rows[] = {
        { "kind 2", bytes({ 20, 830, 2, 0 }, "abc"), 2, std::nullopt },
        { "header kind 2 under dwData 1", bytes({ 20, 830, 2, 0 }, "abc"), 1, std::nullopt },
        { "marker 723", bytes({ 20, 723, 1, 0 }, "abc"), 1, std::nullopt },
        { "no text", bytes({ 16, 830, 1, 0 }), 1, std::nullopt },
        { "no NUL", bytes({ 19, 830, 1, 0 }, "1.2"), 1, std::string("1.2") },
        { "control characters",
          bytes({ 21, 830, 1, 0 },
                "a\nb\x1b"
                "c"),
          1, std::string("a?b?c") },
        { "text stops at NUL", bytes({ 22, 830, 1, 0 }, std::string_view("ab\0cd\0", 6)), 1, std::string("ab") },
    };
    for (const Row& row : rows)
        EXPECT_EQ(parseConnectionReport(row.data, row.dwData), row.text) << row.name;

    const auto longReport = buildConnectionReport(std::string(1000, '7'));
    // A 1000-character address comes back cut to 259 characters.
    EXPECT_EQ(parseConnectionReport(longReport, 1)->size(), 259u);
}

TEST(LinkPacket, ListenReport)
{
    const auto report = buildListenReport(98, "Cannot listen on TCP port 81.");
    // Listen reports are read under kind 3 and keep both the error number and its message.
    const auto parsed = parseListenReport(report, 3);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->error, 98u);
    EXPECT_EQ(parsed->text, "Cannot listen on TCP port 81.");
    // Neither a connection report nor a packet of another kind or marker passes for one.
    EXPECT_FALSE(parseListenReport(report, 1));
    EXPECT_FALSE(parseConnectionReport(report, 3));
    EXPECT_FALSE(parseListenReport(buildConnectionReport("1.2.3.4:5"), 3));
    EXPECT_FALSE(parseListenReport(bytes({ 20, 723, 3, 0 }, "abc"), 3));
    EXPECT_FALSE(parseListenReport(bytes({ 40, 830, 3, 0 }, "abc"), 3)) << "a size beyond the block";
}

} // namespace
} // namespace vantry::common
