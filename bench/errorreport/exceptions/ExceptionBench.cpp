// Throw and catch of the root exception class with the facility started and
// reporting on (its units, hooks and bootstrap; the options of its data
// block), against the baseline program without the facility, run from here
// in the same run; between them the facility with reporting switched off.
// A benchmark: it prints figures and sets no pass or fail.
//   exception_bench.exe   (exception_bench_plain.exe beside it)
#include <windows.h>

#include <cstdio>
#include <string>

#include "EBase.h"
#include "EExceptionHookWin.h"
#include "ExceptionBenchLoop.h"
#include "ExceptionLog7Bootstrap.h"
#include "ManagerTestUnits.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kBootstrapUnits[] = {kEExceptionHookUnit, kExceptionLog7Unit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kManagerTestUnits, kBootstrapUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

// The baseline program's figure (negative when it cannot be run).
double PlainFigure() {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    path.resize(path.find_last_of(L"\\/") + 1);
    const std::string name = PLAIN_BENCH;
    path.append(name.begin(), name.end());

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) return -1;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + path + L"\"";
    const BOOL started = CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    CloseHandle(write);
    std::string output;
    if (started) {
        char buffer[256];
        DWORD got = 0;
        while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(read);
    return started && !output.empty() ? std::strtod(output.c_str(), nullptr) : -1;
}

}  // namespace

int main() {
    if (!IsBootstrapStarted() || !IsHandlingActive() || !ExceptionHooksInstalled()) {
        std::printf("the facility did not start\n");
        return 1;
    }
    const double active = bench::NanosecondsPerThrow(bench::kThrows, bench::kRounds);
    SetHandlingActive(false);
    const double inactive = bench::NanosecondsPerThrow(bench::kThrows, bench::kRounds);
    SetHandlingActive(true);
    const double plain = PlainFigure();
    std::printf("%d throws of Exception, best of %d rounds\n", bench::kThrows, bench::kRounds);
    std::printf("facility active   %10.0f ns per throw\n", active);
    std::printf("reporting off     %10.0f ns per throw\n", inactive);
    std::printf("no facility       %10.0f ns per throw\n", plain);
    if (active > 0 && plain > 0) std::printf("ratio             %10.2f (goal: at most 2)\n", active / plain);
    return 0;
}
