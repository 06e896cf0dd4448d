// Section Offsite: its defaults, the object prefix made from the site name, and a round trip
// that keeps the secret key in a file only its owner reads.
#include "common/service_settings.h"
#include "common/settings_schema.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "test_support.h"

namespace vantry::common {
namespace {

// offsitePrefixOf lowercases letters and digits and turns each run of other bytes (spaces,
// punctuation, UTF-8 bytes) into one '-'. It trims dashes at both ends and falls back to "vantry"
// when nothing is left, so "Caf\xc3\xa9 7" gives "caf-7".
TEST(OffsiteSettings, PrefixIsTheSiteNameReduced)
{
    struct Case {
        const char* site;
        const char* prefix;
    };
    const Case cases[] = {
        { "Shop", "shop" },
        { "Corner Shop & Caf\xc3\xa9 7", "corner-shop-caf-7" },
        { "  --Yard--  ", "yard" },
        { "a//b..c", "a-b-c" },
        { "Main-Street 12", "main-street-12" },
        { "", "vantry" },
        { "\xe5\xba\x97", "vantry" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(offsitePrefixOf(c.site), c.prefix) << c.site;
}

TEST(OffsiteSettings, DefaultsAndRoundTrip)
{
    test::TempFolder dir;
    SettingsContext context;
    context.dataFolder = dir.path();
    context.computerName = "Watch Box";
    const std::string path = dir.path() + "/vantry.ini";

    OffsiteSettings fresh;
    // A file that does not exist yet loads as all defaults. The prefix comes from the site name,
    // whose own default is the context's computer name.
    ASSERT_TRUE(loadSettingsFile(path, fresh, 0, context));
    EXPECT_EQ(fresh.enabled, 0);
    EXPECT_EQ(fresh.region, "us-east-1");
    EXPECT_EQ(fresh.pathStyle, 1);
    EXPECT_EQ(fresh.what, 0);
    EXPECT_EQ(fresh.maxKBps, 0);
    EXPECT_EQ(fresh.keepDays, 0);
    EXPECT_EQ(fresh.prefix, "watch-box") << "no site name: the computer's name, as the site name's own default";

    // The empty sRegion shows that an empty value falls back to the default instead of being kept.
    std::ofstream(path) << "[Preference]\nsSiteName=North Gate\n[Offsite]\nsRegion=\n";
    OffsiteSettings named;
    ASSERT_TRUE(loadSettingsFile(path, named, 0, context));
    EXPECT_EQ(named.prefix, "north-gate");
    EXPECT_EQ(named.region, "us-east-1") << "an empty region is the default one";

    OffsiteSettings set = named;
    set.enabled = 1;
    set.endpoint = "https://nas.local:9000";
    set.bucket = "cams";
    set.prefix = "gate";
    set.accessKey = "AK";
    set.secretKey = "se=cret;#x";
    set.maxKBps = 256;
    set.keepDays = 30;
    // The save must keep the secret key's '=', ';' and '#' intact, leave other sections in place
    // and leave the file readable and writable by its owner only (mode 0600).
    ASSERT_TRUE(saveSettingsFile(path, set, 0, context));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    OffsiteSettings back;
    ASSERT_TRUE(loadSettingsFile(path, back, 0, context));
    EXPECT_EQ(back.endpoint, set.endpoint);
    EXPECT_EQ(back.prefix, "gate");
    EXPECT_EQ(back.secretKey, set.secretKey);
    EXPECT_EQ(back.maxKBps, 256);
    EXPECT_EQ(back.keepDays, 30);
    EXPECT_NE(test::readFile(path).find("sSiteName=North Gate"), std::string::npos) << "other sections are kept";
}

} // namespace
} // namespace vantry::common
