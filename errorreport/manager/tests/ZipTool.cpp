// TZipFile from the command line, for check_zip.py, which judges what it
// writes with unzip, zipdetails, 7z and python's zipfile, and feeds it
// archives those tools wrote. Texts travel as UTF-8 in files or as hex, so
// that names survive the Windows command line.
//   write OUT MANIFEST      a package from a manifest of tab-separated lines:
//                             password PW | utf8 0 | comment FILE | fixed 1 |
//                             entry NAME METHOD DATAFILE [COMMENT]
//                           "fixed" makes the times (2026-12-12 10:20:30, UTC)
//                           and the encryption headers repeatable
//   list ZIP [PWHEX]        "comment HEX", "utf8 0|1", then per entry
//                           "entry NAMEHEX COMMENTHEX FLAG METHOD CRC CSIZE USIZE
//                           DOSTIME MTIME CTIME ATIME DATAHEX" (times as
//                           date-times, UTC); the data is read only with a
//                           password given or for entries not encrypted
//   paths ZIP DIR PIECE...  every entry by every read path, each entry and
//                           path one line: "whole I HEX", "stream PIECE I HEX"
//                           (read in pieces of PIECE bytes), "extract I HEX"
//                           (Extract into DIR/I with folders, the file read
//                           back); a path
//                           that raises gives "error CLASS MESSAGE" in place
//                           of HEX, followed by " (file left)" when Extract
//                           left a file
//   extract ZIP DIR [PWHEX] ExtractZipFile into DIR
//   dirzip ZIP DIR METHOD [PWHEX]  ZipDirectoryContents
// Failures print "error CLASS MESSAGE" and end with exit code 2.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EZip.h"
#include "EZipEncryption.h"
#include "UnicodeText.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

std::string Hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(digits[static_cast<std::uint8_t>(c) >> 4]);
        out.push_back(digits[static_cast<std::uint8_t>(c) & 15]);
    }
    return out;
}

std::string Unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        parts.push_back(line.substr(start, tab - start));
    parts.push_back(line.substr(start));
    return parts;
}

// The system's files, with a fixed clock in UTC.
class TUtcFixedClock : public IZipFileSystem {
public:
    std::unique_ptr<TStream> OpenFile(const std::u16string& name, TZipFileAccess access) override {
        return DefaultZipFileSystem().OpenFile(name, access);
    }
    bool GetFileTimes(const std::u16string& name, double& c, double& w, double& a) override {
        return DefaultZipFileSystem().GetFileTimes(name, c, w, a);
    }
    bool RemoveFile(const std::u16string& name) override { return DefaultZipFileSystem().RemoveFile(name); }
    bool ForceDirectories(const std::u16string& path) override { return DefaultZipFileSystem().ForceDirectories(path); }
    void ListFiles(const std::u16string& path, std::vector<std::u16string>& files) override {
        DefaultZipFileSystem().ListFiles(path, files);
    }
    char16_t PathDelimiter() const override { return DefaultZipFileSystem().PathDelimiter(); }
    double Now() override { return 46368.0 + (10 * 3600 + 20 * 60 + 30) / 86400.0; }  // 2026-12-12 10:20:30
    double UtcToLocal(double utc) override { return utc; }
    double LocalToUtc(double local) override { return local; }
};

// Repeatable header bytes: a counter through a simple mixer.
void FixedRandom(std::uint8_t* buffer, std::size_t count) {
    static std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1103515245 + 12345;
        buffer[i] = static_cast<std::uint8_t>(state >> 16);
    }
}

int Write(const std::string& out, const std::string& manifest) {
    TUtcFixedClock fixed;
    bool useFixed = false;
    std::u16string password, comment;
    bool utf8 = true;
    struct TEntry {
        std::u16string Name, Comment;
        std::uint16_t Method;
        std::string Data;
    };
    std::vector<TEntry> entries;
    std::istringstream lines(ReadFile(manifest));
    for (std::string line; std::getline(lines, line);) {
        const auto parts = Split(line);
        if (parts[0] == "password") password = Utf8ToUtf16(parts.at(1));
        if (parts[0] == "utf8") utf8 = parts.at(1) == "1";
        if (parts[0] == "comment") comment = Utf8ToUtf16(ReadFile(parts.at(1)));
        if (parts[0] == "fixed") useFixed = true;
        if (parts[0] == "entry")
            entries.push_back({Utf8ToUtf16(parts.at(1)), parts.size() > 4 ? Utf8ToUtf16(parts[4]) : u"",
                               static_cast<std::uint16_t>(std::stoi(parts.at(2))), ReadFile(parts.at(3))});
    }
    if (useFixed) ZipRandomHook = &FixedRandom;
    TZipFile zip(useFixed ? static_cast<IZipFileSystem&>(fixed) : DefaultZipFileSystem());
    zip.Open(Utf8ToUtf16(out), zmWrite);
    zip.SetUTF8Support(utf8);
    zip.SetPassword(password);
    for (const TEntry& e : entries) {
        zip.Add(e.Data, e.Name, e.Method);
        if (!e.Comment.empty()) zip.SetFileComment(zip.FileCount() - 1, e.Comment);
    }
    if (!comment.empty()) zip.SetComment(comment);
    zip.Close();
    return 0;
}

int List(const std::string& name, const std::string& password) {
    TUtcFixedClock utc;
    TZipFile zip(utc);
    zip.SetPassword(Utf8ToUtf16(password));
    zip.Open(Utf8ToUtf16(name), zmRead);
    std::printf("comment %s\nutf8 %d\n", Hex(Utf16ToUtf8(zip.Comment())).c_str(), zip.UTF8Support() ? 1 : 0);
    const TZipHeaderArray infos = zip.FileInfos();
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const TZipHeader& h = *infos[i];
        std::string data = "-";
        if (!(h.Flag & kZipFlagEncrypted) || !password.empty()) {
            std::string bytes;
            zip.Read(static_cast<std::int32_t>(i), bytes);
            data = Hex(bytes);
        }
        std::printf("entry %s %s %u %u %08x %u %u %08x %.9f %.9f %.9f %s\n", Hex(Utf16ToUtf8(h.FileName)).c_str(),
                    Hex(Utf16ToUtf8(h.FileComment)).c_str(), h.Flag, h.CompressionMethod, h.CRC32, h.CompressedSize,
                    h.UncompressedSize, h.ModifiedDateTime, h.TimeChange, h.TimeCreate, h.TimeAccess, data.c_str());
    }
    return 0;
}

// "HEX" of what Read gives, or "error CLASS MESSAGE".
template <class F>
std::string Outcome(F&& read) {
    try {
        return Hex(read());
    } catch (const tolvane::Exception& e) {
        return "error " + std::string(e.ClassName()) + " " + e.what();
    } catch (const std::exception& e) {
        return std::string("error std ") + e.what();
    }
}

int Paths(const std::string& name, const std::string& dir, const std::vector<std::size_t>& pieces) {
    TUtcFixedClock utc;
    TZipFile zip(utc);
    zip.Open(Utf8ToUtf16(name), zmRead);
    for (std::int32_t i = 0; i < zip.FileCount(); ++i) {
        std::printf("whole %d %s\n", i, Outcome([&] {
                        std::string bytes;
                        zip.Read(i, bytes);
                        return bytes;
                    }).c_str());
        for (const std::size_t piece : pieces)
            std::printf("stream %zu %d %s\n", piece, i, Outcome([&] {
                            std::unique_ptr<TStream> stream;
                            TZipHeader local;
                            zip.Read(i, stream, local);
                            std::string bytes;
                            std::vector<char> buffer(piece);
                            for (std::int64_t n; (n = stream->Read(buffer.data(), std::int64_t(piece))) > 0;)
                                bytes.append(buffer.data(), std::size_t(n));
                            return bytes;
                        }).c_str());
        const std::string folder = dir + "/" + std::to_string(i);
        const std::u16string entry = zip.FileInfos()[std::size_t(i)]->FileName;
        const std::string file = folder + "/" + Utf16ToUtf8(entry);
        std::string outcome = Outcome([&] {
            zip.Extract(i, Utf8ToUtf16(folder), true);
            return ReadFile(file);
        });
        if (outcome.starts_with("error") && std::ifstream(file).good()) outcome += " (file left)";
        std::printf("extract %d %s\n", i, outcome.c_str());
    }
    return 0;
}

int Run(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "write" && argc == 4) return Write(argv[2], argv[3]);
    if (command == "list" && argc >= 3) return List(argv[2], argc > 3 ? Unhex(argv[3]) : "");
    if (command == "paths" && argc >= 4) {
        std::vector<std::size_t> pieces;
        for (int i = 4; i < argc; ++i) pieces.push_back(std::size_t(std::stoul(argv[i])));
        return Paths(argv[2], argv[3], pieces);
    }
    if (command == "extract" && argc >= 4) {
        const std::u16string comment = TZipFile::ExtractZipFile(Utf8ToUtf16(argv[2]), Utf8ToUtf16(argv[3]),
                                                                Utf8ToUtf16(argc > 4 ? Unhex(argv[4]) : ""));
        std::printf("comment %s\n", Hex(Utf16ToUtf8(comment)).c_str());
        return 0;
    }
    if (command == "dirzip" && argc >= 5) {
        TZipFile::ZipDirectoryContents(Utf8ToUtf16(argv[2]), Utf8ToUtf16(argv[3]),
                                       static_cast<std::uint16_t>(std::stoi(argv[4])),
                                       Utf8ToUtf16(argc > 5 ? Unhex(argv[5]) : ""));
        return 0;
    }
    std::fprintf(stderr, "usage: zip-tool write|list|paths|extract|dirzip ...\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const tolvane::Exception& e) {
        std::printf("error %s %s\n", std::string(e.ClassName()).c_str(), e.what());
    } catch (const std::exception& e) {
        std::printf("error std %s\n", e.what());
    }
    return 2;
}
