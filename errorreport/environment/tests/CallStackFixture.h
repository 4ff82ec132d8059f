// A synthetic platform for the call-stack tests: a code table (return
// address -> call site, call site -> location and call target), a readable
// stack range, a tracer table of recorded (slot, return address, frame flag)
// triples and a thread registry. Installs itself into CallStackServices for
// the life of the object.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ECallStack.h"
#include "EStrConsts.h"

namespace tolvane::errorreport::testing {

// A Slot of 0 stands for an entry with no stack position: RunTracer reports it whatever range was
// asked for, while other slots must lie inside the range.
struct TFakeFrame {
    std::uintptr_t Slot;
    std::uintptr_t Return;
    bool Frame;
};

// The service lambdas capture nothing and reach the tables through Active at each call, so a test
// may fill or change the maps after construction. Only one object may be alive at a time, because
// Active and the global services belong to the latest one.
struct TFakePlatform {
    std::map<std::uintptr_t, std::uintptr_t> CallSites;        // return address -> call start
    std::map<std::uintptr_t, TELLocationInfo> Locations;       // address -> location
    std::map<std::uintptr_t, std::uintptr_t> Targets;          // call start -> destination
    std::map<int, std::vector<TFakeFrame>> Tracers;            // tracer number -> what it reports
    std::vector<TFakeFrame> Unwound;                           // what the unwinding walk reports
    std::map<std::uintptr_t, std::vector<TELLocationInfo>> Inlined;  // address -> routines it was inlined into
    std::map<std::uint32_t, TCallStackThreadInfo> Threads;
    // The high bound is exclusive: with these values a 4-byte read at 0x8FFFC ends at 0x90000 and
    // is readable, one at 0x8FFFD is not.
    std::uintptr_t StackLow = 0x10000, StackHigh = 0x90000;
    std::uint32_t Current = 100;
    std::uintptr_t FilterPosition = 0;

    static inline TFakePlatform* Active = nullptr;

    TFakePlatform() {
        BuildMessageTable();
        Active = this;
        // Both globals are saved before anything is replaced, so a test may also change
        // DefaultStackTracingMethods and the destructor puts it back.
        saved_ = CallStackServices;
        savedMethods_ = DefaultStackTracingMethods;
        TCallStackServices s;
        s.FillDebugInfo = [](TEmberDebugInfo& e, std::uintptr_t a, std::uint32_t, bool, bool) {
            // The lookup is exact: an address a few bytes past a registered one has no location.
            auto it = Active->Locations.find(a);
            if (it == Active->Locations.end()) return false;
            e.Location = it->second;
            return true;
        };
        s.FindLocationInfo = [](std::uintptr_t a, TELLocationInfo& l) {
            auto it = Active->Locations.find(a);
            if (it == Active->Locations.end()) return false;
            l = it->second;
            return true;
        };
        s.FindModule = [](std::uintptr_t a, TELLocationInfo& l) {
            // Every address in this 1 MB range belongs to the program, registered or not; Call and
            // Entry use the same module base.
            if (a < 0x400000 || a >= 0x500000) return false;
            l.Module = 0x400000;
            l.ModuleName = u"C:\\bin\\program.exe";
            l.ModuleType = mtProgram;
            return true;
        };
        s.CallInstructionStart = [](std::uintptr_t r) {
            auto it = Active->CallSites.find(r);
            // An unknown return address comes back unchanged, so a result equal to the input means
            // that no call precedes it.
            return it == Active->CallSites.end() ? r : it->second;
        };
        s.CallTarget = [](std::uintptr_t c) {
            auto it = Active->Targets.find(c);
            return it == Active->Targets.end() ? std::uintptr_t(0) : it->second;
        };
        s.IsReadable = [](std::uintptr_t a, std::size_t n) {
            return a >= Active->StackLow && a + n <= Active->StackHigh;
        };
        // A tracer number with an empty frame list still counts as installed.
        s.TracerInstalled = [](int n) { return Active->Tracers.count(n) != 0; };
        s.RunTracer = [](int n, void*, std::uintptr_t start, std::uintptr_t end, void* data, TTraceCollector c) {
            auto it = Active->Tracers.find(n);
            if (it == Active->Tracers.end()) return;
            for (const TFakeFrame& f : it->second) {
                // Frames outside the half-open range are skipped and the loop goes on, so the list
                // needs no order.
                if (f.Slot != 0 && (f.Slot < start || f.Slot >= end)) continue;
                if (!c(f.Slot, f.Return, data, f.Frame)) break;
            }
        };
        s.CurrentThreadId = [] { return Active->Current; };
        s.MemoryFilterStackPosition = [] { return Active->FilterPosition; };
        s.ThreadInfo = [](std::uint32_t id, TCallStackThreadInfo& info) {
            auto it = Active->Threads.find(id);
            if (it == Active->Threads.end()) return false;
            info = it->second;
            return true;
        };
        s.InlineCallers = [](std::uintptr_t a, std::vector<TELLocationInfo>& callers) {
            auto it = Active->Inlined.find(a);
            // The output is overwritten even when nothing is found, so entries from an earlier
            // query do not linger.
            callers = it == Active->Inlined.end() ? std::vector<TELLocationInfo>{} : it->second;
            return !callers.empty();
        };
        s.Kernel32Module = 0x7B000000;
        CallStackServices = s;
    }
    ~TFakePlatform() {
        // Restoring the whole table also removes an unwinder added by InstallUnwinder.
        CallStackServices = saved_;
        DefaultStackTracingMethods = savedMethods_;
        Active = nullptr;
    }
    // A copy would restore the globals a second time, and Active would not point to it.
    TFakePlatform(const TFakePlatform&) = delete;
    TFakePlatform& operator=(const TFakePlatform&) = delete;

    // Stacks walked by unwinding (as 64-bit code is), from any context.
    void InstallUnwinder() {
        CallStackServices.UnwindStack = [](const void*, std::uintptr_t top, void* data, TTraceCollector c) {
            // Unlike RunTracer, the first slot at or above top ends the walk, so Unwound must list
            // its frames innermost first.
            for (const TFakeFrame& f : Active->Unwound)
                if (f.Slot >= top || !c(f.Slot, f.Return, data, f.Frame)) break;
        };
    }

    // A call at Site (5 bytes) returning to Site + 5, inside Unit.Proc at Line.
    std::uintptr_t Call(std::uintptr_t site, std::u16string unit, std::u16string proc, std::int32_t line = 0,
                        std::int32_t procLine = 0, std::uintptr_t target = 0, std::u16string cls = {}) {
        // Call(0x401000, ...) records 0x401005 -> 0x401000 and returns 0x401005, the value to put
        // in a TFakeFrame's Return.
        CallSites[site + 5] = site;
        TELLocationInfo l;
        l.Address = site;
        l.Module = 0x400000;
        l.ModuleName = u"C:\\bin\\program.exe";
        l.ModuleType = mtProgram;
        l.UnitName = std::move(unit);
        l.ClassName = std::move(cls);
        l.ProcedureName = std::move(proc);
        l.LineNumber = line;
        l.ProcOffsetLine = procLine;
        // The test reads l.ProcedureName because proc has already been moved from. A nonzero line
        // wins even without a procedure name.
        l.DebugDetail = line ? ddSourceCode : (l.ProcedureName.empty() ? ddModule : ddProcedure);
        Locations[site] = l;
        // Without an entry CallTarget answers 0, the same as for an unknown destination.
        if (target) Targets[site] = target;
        return site + 5;
    }
    // The location of a procedure's entry (for call targets).
    void Entry(std::uintptr_t address, std::u16string unit, std::u16string proc) {
        // Only a location is added, with no call site, so the address is not taken for a return
        // address. A location already registered there is replaced.
        TELLocationInfo l;
        l.Address = address;
        l.Module = 0x400000;
        l.UnitName = std::move(unit);
        l.ProcedureName = std::move(proc);
        l.DebugDetail = ddProcedure;
        Locations[address] = l;
    }

private:
    TCallStackServices saved_;
    std::uint32_t savedMethods_;
};

}  // namespace tolvane::errorreport::testing
