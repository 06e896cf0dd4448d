#include "common/job_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vantry::common::escapeJobValue;
using vantry::common::unescapeJobValue;

// A value must come back as it went, stay on one line and keep tabs free for separators.
TEST(JobText, ValuesComeBackWholeOnOneLineWithoutTabs)
{
    const std::string values[] = {
        "",
        "plain",
        "two\nlines\r\n",
        "a\tb",
        "C:\\n is no line break",
        "ends with a backslash\\",
        std::string("nul\0inside", 10),
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const std::string written = escapeJobValue(value);
        EXPECT_EQ(written.find_first_of("\n\r\t"), std::string::npos);
        EXPECT_EQ(unescapeJobValue(written), value);
    }
    // Files of earlier versions: a lone backslash at the end and unknown escapes are read as they stand.
    EXPECT_EQ(unescapeJobValue("end\\"), "end\\");
    EXPECT_EQ(unescapeJobValue("\\q"), "q");
}

} // namespace
