// A fresh folder under the system's temporary folder for one test or benchmark, removed with
// everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnok::testing {

class TempDir {
public:
    explicit TempDir(std::string_view tag = "test") {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / ("varnok_" + std::string(tag) + "_XXXXXX"))
                .string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A path inside the folder; nothing is created there.
    std::string file(std::string_view name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

}  // namespace varnok::testing
