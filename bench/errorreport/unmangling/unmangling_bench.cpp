// Names per second of DemangleItanium and UnmangleName over a corpus of
// symbol names (one a line), and of abi::__cxa_demangle over the same names
// in the same run, the three in turns (best pass of each); then the slowest
// single name of each. A benchmark, not a test: nothing fails when a goal is
// missed.
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchTurns.h"
#include "DemangleItanium.h"
#include "EUnmangling.h"

using namespace tolvane::environment;
using tolvane::bench::BestInTurns;
using tolvane::bench::Repeated;
using tolvane::bench::TPass;

namespace {

struct TSlowest {
    double microseconds = 0;
    std::string name;
};

// The slowest name: each name timed alone, best of 20 calls.
template <class Call>
TSlowest Slowest(const std::vector<std::string>& names, Call call) {
    using clock = std::chrono::steady_clock;
    TSlowest slowest;
    for (std::size_t i = 0; i < names.size(); ++i) {
        double best = 1e30;
        for (int round = 0; round < 20; ++round) {
            const auto start = clock::now();
            call(i);
            best = std::min(best, std::chrono::duration<double, std::micro>(clock::now() - start).count());
        }
        if (best > slowest.microseconds) slowest = {best, names[i]};
    }
    return slowest;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: unmangling_bench NAMES-FILE\n");
        return 2;
    }
    std::vector<std::string> names;
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    std::vector<std::u16string> wide;
    for (const std::string& n : names) wide.emplace_back(n.begin(), n.end());
    if (names.empty()) {
        std::fprintf(stderr, "no names in %s\n", argv[1]);
        return 2;
    }

    std::u16string result, unit, routine;
    char* buffer = static_cast<char*>(std::malloc(256));
    std::size_t bufferSize = 256;
    const auto demangle = [&](std::size_t i) { DemangleItanium(wide[i], result); };
    const auto unmangle = [&](std::size_t i) { UnmangleName(wide[i], unit, routine, nullptr); };
    const auto cxa = [&](std::size_t i) {
        int status = 0;
        char* out = abi::__cxa_demangle(names[i].c_str(), buffer, &bufferSize, &status);
        if (out != nullptr) buffer = out;
    };
    const auto all = [&](auto call) {
        return [&names, call] {
            for (std::size_t i = 0; i < names.size(); ++i) call(i);
        };
    };

    std::size_t withOutput = 0, demangled = 0;
    for (const std::u16string& n : wide) withOutput += (DemangleItanium(n, result), !result.empty());
    for (const std::string& n : names) {
        int status = -1;
        char* out = abi::__cxa_demangle(n.c_str(), buffer, &bufferSize, &status);
        if (out != nullptr) buffer = out;
        demangled += status == 0;
    }
    std::printf("%zu names, %zu with output of DemangleItanium, %zu demangled by abi::__cxa_demangle\n\n",
                names.size(), withOutput, demangled);
    std::printf("%-22s %14s %16s\n", "routine", "names/s", "slowest name us");
    const struct {
        const char* label;
        std::function<void(std::size_t)> call;
    } routines[] = {{"DemangleItanium", demangle}, {"UnmangleName", unmangle}, {"abi::__cxa_demangle", cxa}};
    // The three take turns over the whole corpus, best pass of each.
    std::vector<TPass> passes;
    for (const auto& r : routines) passes.push_back(Repeated(all(r.call), 0.04));
    const std::vector<double> best = BestInTurns(passes, 9);
    for (std::size_t k = 0; k < std::size(routines); ++k) {
        const TSlowest slowest = Slowest(names, routines[k].call);
        std::printf("%-22s %14.0f %16.1f  %s\n", routines[k].label, double(names.size()) / best[k],
                    slowest.microseconds, slowest.name.substr(0, 60).c_str());
    }
    std::free(buffer);
    // The outputs are not compared here, and the program says why; but a
    // side that gave no output for any name did not do the work timed.
    std::printf("\noutputs not compared: abi::__cxa_demangle writes parameter types and template arguments that "
                "DemangleItanium leaves out by design, and UnmangleName gives a unit and a routine name; the test "
                "command checks DemangleItanium's output against c++filt\n");
    if (withOutput == 0 || demangled == 0) {
        std::printf("NOT MEASURED: %s gave no output for any name\n",
                    withOutput == 0 ? "DemangleItanium" : "abi::__cxa_demangle");
        return 1;
    }
    std::printf("DemangleItanium and abi::__cxa_demangle both gave output\n");
    return 0;
}
