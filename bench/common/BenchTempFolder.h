// A private temporary folder for a native benchmark's files: made by
// mkdtemp under the system's temporary folder (a random name, owner-only
// permissions, so no other user can put or replace a file in it) and removed
// with everything in it when the benchmark ends. POSIX only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tolvane::bench {

class TTempFolder {
public:
    explicit TTempFolder(const std::string& prefix) {
        std::string name = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(name.data())) throw std::runtime_error("cannot make a temporary folder " + name);
        FPath = name;
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;
    ~TTempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }

    const std::filesystem::path& Path() const { return FPath; }
    // A file's path inside the folder.
    std::string File(const std::string& name) const { return (FPath / name).string(); }

private:
    std::filesystem::path FPath;
};

}  // namespace tolvane::bench
