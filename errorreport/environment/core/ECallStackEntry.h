// One entry of a call stack (unit ECallStack): the resolved location of a
// code address plus where on which thread it was found, or the description
// of a leaked block. The debug-information sources fill entries, the stack
// lists own them and the formatters and report sections read them.
#pragma once

#include <cstdint>
#include <string>

#include "EClassesFilters.h"
#include "EMemLeaksFilter.h"

namespace tolvane::errorreport {

enum TEmberLeakType : std::uint8_t { ltNone, ltMemoryLeak, ltResourceLeak };

struct TEmberDebugInfo {
    TELLocationInfo Location;
    std::uintptr_t StackAddr = 0;   // stack slot of the return address; 0 = not found on a stack
    std::uintptr_t ReturnAddr = 0;  // the return address (or exact address) the entry came from
    std::uint32_t Methods = 0;      // bit n: tracing method n found the entry
    std::uint32_t ThreadID = 0;
    std::u16string ThreadClass;
    std::u16string ThreadName;
    bool RunningThread = false;
    bool ErrorLine = false;         // the exception address itself
    TEmberLeakType LeakType = ltNone;
    std::uintptr_t LeakBlock = 0;
    TBlockType LeakMemoryType = TBlockType::btData;
    std::u16string LeakDescription;
    std::uint64_t LeakSize = 0;
    std::uint64_t LeakCount = 0;
    std::u16string CustomMsg;       // comment shown with the thread header
};
using PEmberDebugInfo = TEmberDebugInfo*;

}  // namespace tolvane::errorreport
