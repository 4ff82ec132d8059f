// A file system in memory for the zip tests and the fuzz target: files are
// strings under their full names ("/" separates folders), writes stop at a
// total limit, the clock stands still and local time is UTC.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "EZip.h"

namespace tolvane::errorreport::testing {

// OpenFile hands out streams that work directly on the strings in Files, so a write shows in the
// map at once and a test can seed or inspect contents without a stream. An open stream must not
// outlive this object or the map entry it was opened on.
class TMemoryZipFileSystem : public IZipFileSystem {
public:
    explicit TMemoryZipFileSystem(std::size_t limit = SIZE_MAX) : FLimit(limit) {}

    // A std::map keeps references to its values valid while other names are added, which the open
    // streams depend on.
    std::map<std::u16string, std::string> Files;
    std::set<std::u16string> Folders;
    double Clock = 46368.5;  // 2026-12-12 12:00

    std::unique_ptr<TStream> OpenFile(const std::u16string& fileName, TZipFileAccess access) override {
        auto found = Files.find(fileName);
        if (access == TZipFileAccess::Create) {
            // Create empties an existing file, but the bytes it held still count against the
            // limit.
            Files[fileName].clear();
            found = Files.find(fileName);
        } else if (found == Files.end()) {
            throw EFOpenError("Cannot open file");
        }
        return std::make_unique<TMemoryFile>(*this, found->second);
    }
    bool GetFileTimes(const std::u16string& fileName, double& c, double& w, double& a) override {
        // The three times are zeroed first, so an unknown name yields zeros along with false. For
        // a known one they lie a day apart, which makes a mix-up visible.
        c = w = a = 0;
        if (!Files.count(fileName)) return false;
        c = Clock - 2;
        w = Clock - 1;
        a = Clock;
        return true;
    }
    bool RemoveFile(const std::u16string& fileName) override {
        Files.erase(fileName);
        return true;
    }
    // Folders are only recorded; OpenFile creates a file whether or not its folder was made.
    bool ForceDirectories(const std::u16string& path) override {
        Folders.insert(path);
        return true;
    }
    void ListFiles(const std::u16string& path, std::vector<std::u16string>& files) override {
        // The added delimiter keeps "a" from matching "ab/x", while "a/b/c" still matches, so
        // files in subfolders are listed too.
        const std::u16string prefix = path + u"/";
        for (const auto& [name, bytes] : Files)
            if (name.starts_with(prefix)) files.push_back(name);
    }
    char16_t PathDelimiter() const override { return u'/'; }
    double Now() override { return Clock; }
    double UtcToLocal(double utc) override { return utc; }
    double LocalToUtc(double local) override { return local; }

private:
    class TMemoryFile : public TStream {
    public:
        TMemoryFile(TMemoryZipFileSystem& owner, std::string& bytes) : FOwner(owner), FBytes(bytes) {}
        std::int64_t Read(void* buffer, std::int64_t count) override {
            const std::int64_t n = std::min<std::int64_t>(count, std::int64_t(FBytes.size()) - FPosition);
            // After a seek past the end n is negative, which reads as end of file.
            if (n <= 0) return 0;
            std::memcpy(buffer, FBytes.data() + FPosition, std::size_t(n));
            FPosition += n;
            return n;
        }
        std::int64_t Write(const void* buffer, std::int64_t count) override {
            if (count <= 0) return 0;
            const std::size_t end = std::size_t(FPosition + count);
            if (end > FBytes.size()) {
                const std::size_t growth = end - FBytes.size();
                // A write that doesn't fit is refused whole, leaving bytes and position unchanged:
                // with limit 10 and 8 counted, growth of 3 returns 0. Overwriting existing bytes
                // costs nothing.
                if (growth > FOwner.FLimit - FOwner.FWritten) return 0;
                FOwner.FWritten += growth;
                // Resizing fills any gap left by a seek past the end with zero bytes, and the gap
                // counts as growth.
                FBytes.resize(end);
            }
            std::memcpy(FBytes.data() + FPosition, buffer, std::size_t(count));
            FPosition += count;
            return count;
        }
        std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
            const std::int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : std::int64_t(FBytes.size());
            FPosition = std::max<std::int64_t>(0, base + offset);
            return FPosition;
        }

    private:
        TMemoryZipFileSystem& FOwner;
        std::string& FBytes;
        std::int64_t FPosition = 0;
    };

    std::size_t FLimit;
    // Total growth across all files, never reduced and never above FLimit, so the subtraction in
    // Write cannot wrap.
    std::size_t FWritten = 0;
};

}  // namespace tolvane::errorreport::testing
