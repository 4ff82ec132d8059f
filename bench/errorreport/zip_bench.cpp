// Speed of the report package (TZipFile) against the work it is made of and
// against another packer: a report-sized set (1 MB text, 2 MB PNG-like
// data, 10 MB minidump-like data) packed with deflate into memory, with and
// without a password; the same bytes through zlib's raw deflate at level 6
// (window bits -15) in a loop; the same files packed by python's zipfile
// (ZIP_DEFLATED, level 6, into memory, timed inside python); and reading
// the package back against zlib's raw inflate. CPU time of the process,
// best of several rounds.
//   zip_bench [python3]
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "EZip.h"
#include "EZipEncryption.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

// The process's CPU time: on a shared machine it varies far less with the
// load of others than the wall clock does.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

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

// Seconds python's zipfile takes for the same files (best of the rounds),
// or a negative value when python cannot run.
double PythonSeconds(const char* python, const std::vector<TFile>& files) {
    std::string args;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string name = "/tmp/zip_bench_input_" + std::to_string(i);
        TFileStream out(name, fmCreate);
        out.WriteBuffer(files[i].Bytes.data(), std::int64_t(files[i].Bytes.size()));
        args += " " + name;
    }
    const std::string script =
        "import io,sys,time,zipfile\n"
        "data=[open(n,'rb').read() for n in sys.argv[1:]]\n"
        "best=1e9\n"
        "for r in range(" + std::to_string(kRounds) + "):\n"
        "  t=time.process_time(); b=io.BytesIO()\n"
        "  with zipfile.ZipFile(b,'w',zipfile.ZIP_DEFLATED,compresslevel=6) as z:\n"
        "    [z.writestr('f%d'%i,d) for i,d in enumerate(data)]\n"
        "  best=min(best,time.process_time()-t)\n"
        "print(best)\n";
    const std::string command = std::string(python) + " -c \"" + script + "\"" + args;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    double seconds = -1;
    if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
    pclose(pipe);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<TFile> files = ReportSet();
    double megabytes = 0;
    for (const TFile& f : files) megabytes += double(f.Bytes.size()) / 1e6;

    // The works take turns within each round, so that a busy machine
    // slows all of them alike; the best round of each counts.
    std::string plain, secret;
    std::vector<std::string> deflated(files.size());
    std::vector<std::string> inflated;
    for (const TFile& f : files) inflated.emplace_back(f.Bytes.size(), '\0');
    plain = Pack(files, {});
    TMemoryStream archive(plain);
    TZipFile reader;
    reader.Open(archive, zmRead);
    const std::function<void()> works[] = {
        [&] { plain = Pack(files, {}); },
        [&] { secret = Pack(files, u"Pässwort"); },
        [&] {
            for (std::size_t i = 0; i < files.size(); ++i) deflated[i] = RawDeflate(files[i].Bytes);
        },
        [&] {
            for (std::int32_t i = 0; i < reader.FileCount(); ++i) {
                std::string bytes;
                reader.Read(i, bytes);
                gSink = gSink + bytes.size();
            }
        },
        [&] {
            for (std::size_t i = 0; i < files.size(); ++i) gSink = gSink + RawInflate(deflated[i], inflated[i]);
        },
    };
    double best[std::size(works)];
    std::fill(std::begin(best), std::end(best), 1e30);
    for (int round = 0; round < kRounds; ++round)
        for (std::size_t w = 0; w < std::size(works); ++w) {
            const double start = CpuSeconds();
            works[w]();
            best[w] = std::min(best[w], CpuSeconds() - start);
        }
    const double packPlain = best[0], packSecret = best[1], rawDeflate = best[2], readZip = best[3],
                 rawInflate = best[4];
    for (std::size_t i = 0; i < files.size(); ++i)
        if (inflated[i] != files[i].Bytes) std::printf("raw inflate gave other bytes for file %zu\n", i);

    const double python = PythonSeconds(argc > 1 ? argv[1] : "python3", files);

    std::printf("%.1f MB in 3 files; package %zu bytes (%zu with password)\n\n", megabytes, plain.size(),
                secret.size());
    std::printf("%-34s %8s %8s\n", "work", "MB/s", "ratio");
    const auto row = [&](const char* name, double seconds, double against) {
        std::printf("%-34s %8.1f %8.2f\n", name, megabytes / seconds, against / seconds);
    };
    row("zlib raw deflate, level 6", rawDeflate, rawDeflate);
    row("TZipFile pack", packPlain, rawDeflate);
    row("TZipFile pack with password", packSecret, rawDeflate);
    if (python > 0) row("python zipfile, level 6", python, rawDeflate);
    row("zlib raw inflate", rawInflate, rawInflate);
    row("TZipFile read", readZip, rawInflate);
    std::printf("\npassword costs %.1f %% of the packing time\n", (packSecret / packPlain - 1) * 100);
    if (python > 0) std::printf("TZipFile packs %.2f times as fast as python's zipfile\n", python / packPlain);
    return 0;
}
