// The manual the Help commands open: which page is chosen, that the desktop's opener gets it,
// and that the build laid it beside the programs with every page its contents name.
#include "platform/manual.h"

#include "test_support/temp_folder.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace vantry::platform {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

TEST(ManualTest, HtmlFirstThenMarkdownElseNothing)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;
        const char* expected; // relative to the program folder; "" for none
    };
    const Case cases[] = {
        { "both", { "manual/index.html", "manual/index.md" }, "manual/index.html" },
        { "markdown only (no converter at build time)", { "manual/index.md" }, "manual/index.md" },
        { "no manual", {}, "" },
        { "a folder named like the page is no page", { "manual/index.html/" }, "" },
        { "other pages but no first page", { "manual/player.html" }, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vantry::test::TempFolder folder;
        for (const std::string& file : c.files) {
            const fs::path path = fs::path(folder.path()) / file;
            if (file.back() == '/') {
                fs::create_directories(path);
                continue;
            }
            fs::create_directories(path.parent_path());
            std::ofstream(path) << "page";
        }
        const std::string expected = *c.expected ? folder.path() + "/" + c.expected : std::string();
        EXPECT_EQ(manualPath(folder.path()), expected);
        EXPECT_FALSE(!expected.empty() && !fs::exists(expected));
    }
    EXPECT_EQ(manualPath(""), "");
}

// The desktop's opener replaced by a script that writes down what it was asked to open.
TEST(ManualTest, OpenManualHandsTheFirstPageToTheDesktopOpener)
{
    vantry::test::TempFolder folder;
    const fs::path tools = fs::path(folder.path()) / "tools";
    const fs::path opened = fs::path(folder.path()) / "opened.txt";
    fs::create_directories(tools);
    std::ofstream(tools / "xdg-open") << "#!/bin/sh\necho \"$1\" > '" << opened.string() << "'\n";
    fs::permissions(tools / "xdg-open", fs::perms::owner_all);
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tools.string() + ":" + savedPath).c_str(), 1);

    const fs::path programs = fs::path(folder.path()) / "programs";
    fs::create_directories(programs);
    EXPECT_FALSE(openManual(programs.string())) << "no manual: nothing to open, so Help says so";
    fs::create_directories(programs / "manual");
    std::ofstream(programs / "manual" / "index.md") << "# Manual\n";
    EXPECT_TRUE(openManual(programs.string()));
    EXPECT_TRUE(vantry::test::waitFor([&] { return fs::exists(opened) && !readText(opened).empty(); }));
    EXPECT_EQ(readText(opened), (programs / "manual" / "index.md").string() + "\n");
    ::setenv("PATH", savedPath.c_str(), 1);
}

// What the build laid beside the programs: the contents page, every page it links to, and the
// HTML pages linking to each other as HTML when pandoc made them.
TEST(ManualTest, TheBuiltManualHasEveryPageItsContentsName)
{
    const fs::path manual = fs::path(VANTRY_TEST_BIN_DIR) / "manual";
    const std::string contents = readText(manual / "index.md");
    ASSERT_FALSE(contents.empty()) << "the build lays the manual beside the programs";
    const std::regex link(R"(\]\(([a-z-]+)\.md\))");
    int pages = 0;
    for (auto it = std::sregex_iterator(contents.begin(), contents.end(), link); it != std::sregex_iterator(); ++it) {
        const std::string page = (*it)[1];
        ++pages;
        EXPECT_TRUE(fs::exists(manual / (page + ".md"))) << page;
        if (VANTRY_MANUAL_HTML) {
            const std::string html = readText(manual / (page + ".html"));
            EXPECT_NE(html.find("<h1"), std::string::npos) << page;
            EXPECT_EQ(html.find(".md\""), std::string::npos) << page << ": a link still points at Markdown";
        }
    }
    EXPECT_GE(pages, 8) << contents;
    EXPECT_EQ(manualPath(VANTRY_TEST_BIN_DIR), (manual / (VANTRY_MANUAL_HTML ? "index.html" : "index.md")).string());
    if (VANTRY_MANUAL_HTML) {
        EXPECT_NE(readText(manual / "index.html").find("href=\"installation.html\""), std::string::npos);
    }
}

} // namespace
} // namespace vantry::platform
