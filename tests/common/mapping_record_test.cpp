#include "common/mapping_record.h"

#include <gtest/gtest.h>

namespace vantry::common {
namespace {

TEST(MappingRecord, LayoutAndRoundTrip)
{
    MappingRecord record;
    record.externalPort = 8081;
    record.protocol = 0;
    record.internalClient = "192.168.1.20";
    record.internalPort = 81;
    record.enabled = 1;
    record.description = "Vantry(Video Server)";
    const auto bytes = buildMappingRecord(record);
    ASSERT_EQ(bytes.size(), kMappingRecordSize);
    EXPECT_EQ(bytes[0], 0x91);
    EXPECT_EQ(bytes[1], 0x1F);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 8)), "192.168.1.20");
    EXPECT_EQ(bytes[72], 81);
    EXPECT_EQ(bytes[76], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 80)), "Vantry(Video Server)");
    const auto parsed = parseMappingRecord(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->externalPort, 8081);
    EXPECT_EQ(parsed->internalClient, record.internalClient);
    EXPECT_EQ(parsed->description, record.description);
}

TEST(MappingRecord, HostileRecords)
{
    EXPECT_FALSE(parseMappingRecord(std::vector<uint8_t>(207, 0)));
    // Texts without their NUL end before their field's last byte (the terminator's place), so
    // the record reads back the same once written again; control characters cannot reach a
    // SOAP body or a log line.
    std::vector<uint8_t> bytes(kMappingRecordSize, 'A');
    bytes[8] = '\n';
    const auto parsed = parseMappingRecord(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->internalClient.size(), kMappingClientField - 1);
    EXPECT_EQ(parsed->internalClient[0], '?');
    EXPECT_EQ(parsed->description, std::string(kMappingDescriptionField - 1, 'A'));
    const auto again = parseMappingRecord(buildMappingRecord(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->internalClient, parsed->internalClient);
    EXPECT_EQ(again->description, parsed->description);
    // Too long texts are cut so that the NUL fits.
    MappingRecord longText;
    longText.description = std::string(300, 'x');
    EXPECT_EQ(parseMappingRecord(buildMappingRecord(longText))->description.size(), kMappingDescriptionField - 1);
}

} // namespace
} // namespace vantry::common
