// Speed of the report package (TZipFile) against the work it is made of and
// against another packer: a report-sized set (1 MB text, 2 MB PNG-like
// data, 10 MB minidump-like data) packed with deflate into memory, with and
// without a password; the same bytes through zlib's raw deflate at level 6
// (window bits -15) in a loop; the same files packed by python's zipfile
// (ZIP_DEFLATED, level 6, into memory, timed inside python); and reading
// the package back against zlib's raw inflate into a new string with zlib's
// CRC-32 of the output checked, the least a zip reader must do (and, for
// reference, bare raw inflate into buffers made once). Processor time of
// the process doing the work, all works (python's too) in turns, best pass
// of each; then the bytes read back from every package compared with the
// files.
//   zip_bench [python3]
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "BenchPeer.h"
#include "BenchTempFolder.h"
#include "BenchTurns.h"
#include "EZip.h"
#include "EZipEncryption.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;
using namespace tolvane::bench;

constexpr int kRounds = 5;
volatile std::uint64_t gSink;

struct TFile {
    const char16_t* Name;
    std::string Bytes;
};

std::vector<TFile> ReportSet() {
    std::mt19937 random(7);
    // Report text: lines of words, numbers and addresses.
    std::string text;
    const char* words[] = {"Exception", "EAccessViolation", "at", "address", "module", "Benchly.exe", "thread",
                           "stack", "call", "line", "unit", "Form1", "Button1Click", "TApplication", "read", "of"};
    while (text.size() < 1000000) {
        char line[160];
        std::snprintf(line, sizeof line, "%08X %s %s %s %u: %s\r\n", unsigned(random()), words[random() % 16],
                      words[random() % 16], words[random() % 16], unsigned(random() % 5000), words[random() % 16]);
        text += line;
    }
    text.resize(1000000);
    // PNG-like: already compressed bytes with a little structure.
    std::string png(2000000, '\0');
    for (std::size_t i = 0; i < png.size(); ++i) png[i] = char(i % 4096 < 200 ? i % 7 : random());
    // Minidump-like: zero runs, pointers, stack words and code bytes.
    std::string dump;
    dump.reserve(10000000);
    while (dump.size() < 10000000) {
        switch (random() % 4) {
        case 0:
            dump.append(256 + random() % 4096, '\0');
            break;
        case 1:
            for (int i = 0; i < 512; ++i) {
                const std::uint64_t p = 0x00007FF600000000ull + (random() % 0x100000) * 8;
                dump.append(reinterpret_cast<const char*>(&p), 8);
            }
            break;
        case 2:
            for (int i = 0; i < 2048; ++i) dump.push_back(char("\x48\x89\x5C\x24\x08\x57\x48\x83\xEC\x20\xE8\xC3"[random() % 12]));
            break;
        default:
            for (int i = 0; i < 1024; ++i) dump.push_back(char(random()));
            break;
        }
    }
    dump.resize(10000000);
    return {{u"report.txt", text}, {u"screenshot.png", png}, {u"minidump.dmp", dump}};
}

std::string Pack(const std::vector<TFile>& files, const std::u16string& password) {
    TMemoryStream out;
    TZipFile zip;
    zip.Open(out, zmWrite);
    zip.SetPassword(password);
    for (const TFile& f : files) zip.Add(f.Bytes, f.Name, 8);
    zip.Close();
    return out.Bytes();
}

std::string RawDeflate(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, uLong(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::size_t RawInflate(const std::string& in, std::string& out) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    inflate(&z, Z_FINISH);
    const std::size_t n = z.total_out;
    inflateEnd(&z);
    return n;
}

// python's zipfile as a peer process given the same files: "pack" packs
// them into memory (ZIP_DEFLATED, level 6) and answers the processor seconds
// it took, measured inside python; "write PATH" writes its package to PATH;
// "check PATH" reads the package at PATH and answers "same" when its entries
// hold the files' bytes in order.
constexpr const char* kZipfilePeer =
    "import io, sys, time, zipfile\n"
    "data = [open(n, 'rb').read() for n in sys.argv[1:]]\n"
    "def pack():\n"
    "    b = io.BytesIO()\n"
    "    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:\n"
    "        for i, d in enumerate(data):\n"
    "            z.writestr('f%d' % i, d)\n"
    "    return b.getvalue()\n"
    "for line in sys.stdin:\n"
    "    command = line.split()\n"
    "    if command[0] == 'pack':\n"
    "        t = time.process_time(); pack(); print(time.process_time() - t, flush=True)\n"
    "    elif command[0] == 'write':\n"
    "        open(command[1], 'wb').write(pack()); print('written', flush=True)\n"
    "    elif command[0] == 'check':\n"
    "        with zipfile.ZipFile(command[1]) as z:\n"
    "            got = [z.read(n) for n in z.namelist()]\n"
    "        print('same' if got == data else 'differ', flush=True)\n";

// Whether the package's entries, read back by TZipFile (with Password),
// hold the files' bytes in order.
bool ReadsBack(const std::string& package, const std::vector<TFile>& files, const std::u16string& password) {
    TMemoryStream archive(package);
    TZipFile reader;
    reader.Open(archive, zmRead);
    reader.SetPassword(password);
    if (reader.FileCount() != std::int32_t(files.size())) return false;
    for (std::int32_t i = 0; i < reader.FileCount(); ++i) {
        std::string bytes;
        reader.Read(i, bytes);
        if (bytes != files[std::size_t(i)].Bytes) return false;
    }
    return true;
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<TFile> files = ReportSet();
    double megabytes = 0;
    for (const TFile& f : files) megabytes += double(f.Bytes.size()) / 1e6;

    // The files for python, in a folder of this run's own.
    const TTempFolder folder("tolvane-zip-bench");
    std::vector<std::string> inputs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        inputs.push_back(folder.File("input" + std::to_string(i)));
        std::ofstream(inputs.back(), std::ios::binary) << files[i].Bytes;
    }
    std::vector<std::string> arguments{"-c", kZipfilePeer};
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    TPeerProcess python(argc > 1 ? argv[1] : "python3", arguments);

    // Every work, python's included, runs once in each pass, in turns, so
    // that a busy machine slows all of them alike; the best pass of each
    // counts. Processor time of the process that does the work.
    std::string plain, secret;
    std::vector<std::string> deflated(files.size());
    std::vector<std::string> inflated;
    for (const TFile& f : files) inflated.emplace_back(f.Bytes.size(), '\0');
    // The CRC-32 a checking reader compares its output with, and the
    // entries the yardstick found otherwise.
    std::vector<std::uint32_t> crcs;
    for (const TFile& f : files)
        crcs.push_back(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(f.Bytes.data()), uInt(f.Bytes.size()))));
    std::size_t checkFailures = 0;
    // Bytes the timed reads of the package gave, in the last pass: the
    // files' bytes, or the reading timed was not done.
    std::size_t timedRead = 0, fileBytes = 0;
    for (const TFile& f : files) fileBytes += f.Bytes.size();
    plain = Pack(files, {});
    TMemoryStream archive(plain);
    TZipFile reader;
    reader.Open(archive, zmRead);
    const std::vector<TPass> works = {
        Once([&] { plain = Pack(files, {}); }, &ProcessSeconds),
        Once([&] { secret = Pack(files, u"Pässwort"); }, &ProcessSeconds),
        Once(
            [&] {
                for (std::size_t i = 0; i < files.size(); ++i) deflated[i] = RawDeflate(files[i].Bytes);
            },
            &ProcessSeconds),
        Once(
            [&] {
                std::size_t read = 0;
                for (std::int32_t i = 0; i < reader.FileCount(); ++i) {
                    std::string bytes;
                    reader.Read(i, bytes);
                    read += bytes.size();
                }
                timedRead = read;
                gSink = gSink + read;
            },
            &ProcessSeconds),
        Once(
            [&] {
                for (std::size_t i = 0; i < files.size(); ++i)
                    gSink = gSink + RawInflate(deflated[i], inflated[i]);
            },
            &ProcessSeconds),
        [&] { return python.AskNumber("pack"); },
        // What a reader of the package must do at the least: inflate into
        // a new string and check the CRC-32 of what came out.
        Once(
            [&] {
                for (std::size_t i = 0; i < files.size(); ++i) {
                    std::string out(files[i].Bytes.size(), '\0');
                    const std::size_t n = RawInflate(deflated[i], out);
                    if (n != out.size() || crc32(0, reinterpret_cast<const Bytef*>(out.data()), uInt(n)) != crcs[i])
                        ++checkFailures;
                    gSink = gSink + n;
                }
            },
            &ProcessSeconds),
    };
    const std::vector<double> best = BestInTurns(works, kRounds);
    const double packPlain = best[0], packSecret = best[1], rawDeflate = best[2], readZip = best[3],
                 rawInflate = best[4], pythonPack = best[5], inflateChecked = best[6];

    // The bytes read back must be the files' bytes: raw inflate of zlib's
    // deflate, TZipFile reading its own packages (with and without the
    // password) and python's, and python reading ours.
    std::vector<std::string> differ;
    for (std::size_t i = 0; i < files.size(); ++i)
        if (inflated[i] != files[i].Bytes) differ.push_back("raw inflate of file " + std::to_string(i));
    if (timedRead != fileBytes)
        differ.push_back("TZipFile's timed read gave " + std::to_string(timedRead) + " bytes of " +
                         std::to_string(fileBytes));
    if (checkFailures != 0) differ.push_back("raw inflate with the CRC-32 check, " + std::to_string(checkFailures) + " times");
    if (!ReadsBack(plain, files, {})) differ.push_back("TZipFile reading its package");
    if (!ReadsBack(secret, files, u"Pässwort")) differ.push_back("TZipFile reading its package with password");
    const std::string ours = folder.File("ours.zip"), theirs = folder.File("python.zip");
    std::ofstream(ours, std::ios::binary) << plain;
    if (python.Ask("check " + ours) != "same") differ.push_back("python's zipfile reading TZipFile's package");
    python.Ask("write " + theirs);
    if (!ReadsBack(FileBytes(theirs), files, {})) differ.push_back("TZipFile reading python's package");

    std::printf("%.1f MB in 3 files; package %zu bytes (%zu with password)\n\n", megabytes, plain.size(),
                secret.size());
    std::printf("%-34s %8s %8s\n", "work", "MB/s", "ratio");
    const auto row = [&](const char* name, double seconds, double against) {
        std::printf("%-34s %8.1f %8.2f\n", name, megabytes / seconds, against / seconds);
    };
    row("zlib raw deflate, level 6", rawDeflate, rawDeflate);
    row("TZipFile pack", packPlain, rawDeflate);
    row("TZipFile pack with password", packSecret, rawDeflate);
    row("python zipfile, level 6", pythonPack, rawDeflate);
    row("raw inflate + CRC-32, new string", inflateChecked, inflateChecked);
    row("TZipFile read", readZip, inflateChecked);
    row("zlib raw inflate, no check", rawInflate, inflateChecked);
    std::printf("%-34s %8s %8.2f\n", "TZipFile read / raw inflate alone", "", rawInflate / readZip);
    std::printf("\npassword costs %.1f %% of the packing time\n", (packSecret / packPlain - 1) * 100);
    std::printf("TZipFile packs %.2f times as fast as python's zipfile\n", pythonPack / packPlain);
    const auto verdict = [](bool met) { return met ? "met" : "NOT MET"; };
    std::printf("\nGoals:\n"
                "  packing at least 0.95 times raw deflate: %.2f, %s\n"
                "  a password at most 15 %% slower: %.1f %%, %s\n"
                "  packing within 5 %% of python's zipfile (the same zlib deflate), at least 0.95: %.2f, %s\n"
                "  reading at least 0.95 times raw inflate with the CRC-32 check: %.2f, %s\n",
                rawDeflate / packPlain, verdict(rawDeflate / packPlain >= 0.95), (packSecret / packPlain - 1) * 100,
                verdict(packSecret / packPlain <= 1.15), pythonPack / packPlain, verdict(pythonPack / packPlain >= 0.95),
                inflateChecked / readZip, verdict(inflateChecked / readZip >= 0.95));
    if (differ.empty()) {
        std::printf("bytes read back: the files' own in every direction (ours and python's packages, both readers)\n");
        return 0;
    }
    for (const std::string& d : differ) std::printf("BYTES DIFFER: %s\n", d.c_str());
    return 1;
}
