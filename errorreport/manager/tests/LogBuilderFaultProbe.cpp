// A forced access violation three calls deep, reported by the report
// builder for check_fault_report.py: the vectored handler makes the
// information object from the fault's record and context, builds the full
// report and writes it (UTF-8) to the file named by the first argument.
// Standard output: "EXACT <address>" (the fault address from the record)
// and "CALL <function> <line>" for each call of the chain.
#include <windows.h>

#include <cstdio>
#include <string>

#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EEventsWin.h"
#include "EException.h"
#include "EExceptionInfoWin.h"
#include "EExceptionWin.h"
#include "ELogBuilderWin.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "UnicodeText.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kReportUnits[] = {kEClassesUnit,        kEModulesUnit,   kEExceptionInfoUnit, kESysInfoUnit,
                                       kEDebugInfoUnit,      kEDebugELUnit,   kEDebugExportsUnit,  kEDebugJCLUnit,
                                       kEThreadsManagerUnit, kEEventsUnit,    kECallStackUnit,     kEExceptionUnit,
                                       kELogBuilderUnit};
constexpr auto kUnitTable = JoinUnitTables(kFoundationUnits, kReportUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kUnitTable, &SafeExec);

const wchar_t* gReportFile = nullptr;
volatile int* volatile gNowhere = nullptr;
volatile LONG gSink = 0;

LONG CALLBACK OnFault(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    const auto exact = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    std::printf("EXACT %llx\n", static_cast<unsigned long long>(exact));
    std::fflush(stdout);

    const TExceptionContextCopy contextCopy = ExceptionContextCopy(*pointers->ContextRecord);
    TExceptionData data;
    data.ExceptionAddress = exact;
    data.ExceptionThreadID = GetCurrentThreadId();
    data.ExceptionRecord = &record;  // copied by the object in the system's layout
    data.ExceptionContext = &contextCopy;
    data.StackPoint = contextCopy.StackPointer();
    data.ExceptionType = u"EAccessViolation";
    data.ExceptionMessage = u"Access violation at address " + Utf8ToUtf16(std::to_string(exact)) + u": write";
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(exact), &module);
    data.ExceptionModule = reinterpret_cast<std::uintptr_t>(module);
    wchar_t name[MAX_PATH] = {};
    GetModuleFileNameW(module, name, MAX_PATH);
    data.ExceptionModuleName = FromWide<wchar_t>(name);

    // The stack from the fault's context, every call site on it: the report
    // names what it is given (the checked tracers are the environment's
    // concern), with that method's rows allowed in the report.
    TOwnedStackList stack(new TGenericStackList(7));
    stack->AfterConstruction();
    BuildForThread(*stack, GetCurrentThread(), GetCurrentThreadId(), exact, 0x1F, true, false, 1u << 7,
                   pointers->ContextRecord);
    TOwned<TEmberExceptionInfo> info = TEmberExceptionInfo::Create(data, true, stack.get());
    info->Options().SetUnsigned(u"csoAllowedRenderMethods", info->Options().GetUnsigned(u"csoAllowedRenderMethods") | (1u << 7));
    info->CaptureStackDump(data.StackPoint);
    info->Options().SetBool(u"loSaveProcessesSection", true);
    std::unique_ptr<TBaseLogBuilder> builder = NewLogBuilder(info.get());
    const std::string text = Utf16ToUtf8(builder->Report());

    HANDLE file = CreateFileW(gReportFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    const bool ok = file != INVALID_HANDLE_VALUE && WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) &&
                    written == text.size();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    std::fflush(stdout);
    ExitProcess(ok ? 0 : 2);
}

// Not a leaf: its frame is set up before the fault.
__attribute__((noinline)) void Level3() {
    std::printf("FAULT Level3 %d\n", __LINE__ + 1);
    *gNowhere = 1;
    gSink = gSink + 1;
}
__attribute__((noinline)) void Level2() {
    std::printf("CALL Level2 %d\n", __LINE__ + 1);
    Level3();
    gSink = gSink + 1;
}
__attribute__((noinline)) void Level1() {
    std::printf("CALL Level1 %d\n", __LINE__ + 1);
    Level2();
    gSink = gSink + 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 3;
    gReportFile = argv[1];
    AddVectoredExceptionHandler(1, &OnFault);
    Level1();
    return 4;
}
