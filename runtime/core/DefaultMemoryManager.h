// The routines of the default memory manager (the C runtime's malloc family
// with block and byte counters); the table starts with them.
#pragma once

#include "MemoryManager.h"

namespace tolvane {

void* TOLVANE_MMCALL DefaultGetMem(NativeInt size);
int TOLVANE_MMCALL DefaultFreeMem(void* p);
void* TOLVANE_MMCALL DefaultReallocMem(void* p, NativeInt size);
void* TOLVANE_MMCALL DefaultAllocMem(NativeInt size);
bool TOLVANE_MMCALL DefaultExpectedLeak(void* p);

}  // namespace tolvane
