// The calling thread's frames from the unwind tables (see the header).
#include "ELowLevelUnwind.h"

#include <windows.h>

#include "ELowLevelStack.h"

namespace tolvane::errorreport {

#if defined(__x86_64__)
__attribute__((noinline)) void WalkUnwoundFrames(TUnwoundFrameVisit visit, void* data) noexcept {
    const void* limit = nullptr;
    const void* base = nullptr;
    CurrentStackBounds(limit, base);
    const auto low = reinterpret_cast<DWORD64>(limit);
    const auto high = reinterpret_cast<DWORD64>(base);
    CONTEXT context;
    RtlCaptureContext(&context);  // this routine, just after the call
    for (;;) {
        const DWORD64 stack = context.Rsp;
        DWORD64 imageBase = 0;
        if (PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr)) {
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData, &establisher,
                             nullptr);
        } else {  // a leaf routine: its return address is on top
            if (context.Rsp < low || context.Rsp + 8 > high) return;
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
        }
        if (context.Rip == 0 || context.Rsp <= stack || context.Rsp < low || context.Rsp > high) return;
        if (!visit(data, std::uintptr_t(context.Rsp - 8), std::uintptr_t(context.Rip))) return;
    }
}
#endif

}  // namespace tolvane::errorreport
