// A unique temporary folder for one test's database, removed when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace varnok::test {

class TempDbDir {
public:
    TempDbDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varnok_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
    }
    ~TempDbDir() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempDbDir(const TempDbDir&) = delete;
    TempDbDir& operator=(const TempDbDir&) = delete;

    const std::string& root() const { return root_; }
    // Database folder inside the root; not created, so opening has to create it.
    std::string db() const { return root_ + "/varnok_db"; }

private:
    std::string root_;
};

}  // namespace varnok::test
