/*
 * Decides from repeated looks at the loader lock's owner whether one other thread is holding on to
 * it. The class remembers the owner and its first sighting between looks; the free function polls
 * it every 20 ms.
 */
#include "LoaderLockWatch.h"

#include "ELowLevelModules.h"

namespace tolvane::converter {

bool TLoaderLockWatch::Kept() {
    const DWORD owner = errorreport::LoaderLockOwner();
    const DWORD now = GetTickCount();
    if (owner == 0 || owner == GetCurrentThreadId()) {
        owner_ = 0;
        return false;
    }
    if (owner != owner_) {
        owner_ = owner;
        since_ = now;
        return false;
    }
    // The unsigned difference survives GetTickCount's wrap: from 0xFFFFFF00 to 0x100 it is 512.
    return now - since_ >= kKeptFor;
}

bool LoaderLockKeptByAnotherThread() {
    TLoaderLockWatch watch;
    const DWORD start = GetTickCount();
    // Threads that take turns with it, never one for long, end the look too.
    while (GetTickCount() - start < 2 * TLoaderLockWatch::kKeptFor) {
        if (watch.Kept()) return true;
        const DWORD owner = errorreport::LoaderLockOwner();
        if (owner == 0 || owner == GetCurrentThreadId()) return false;
        Sleep(20);
    }
    return false;
}

}  // namespace tolvane::converter
