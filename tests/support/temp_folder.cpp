/*
 * Makes a uniquely named folder under the system temporary directory for one test, and removes it
 * with everything inside when the object is destroyed.
 */
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vantry::test {

TempFolder::TempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vantry-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the created path; on
    // failure path_ stays empty and the destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
    else
        ADD_FAILURE() << "cannot make a temporary folder from " << pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

} // namespace vantry::test
