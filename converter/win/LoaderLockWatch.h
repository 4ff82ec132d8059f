// Watches the system's loader lock while the closing program waits for its
// threads: a lock that another thread keeps (it waits for ever inside a
// library's entry point, or ended there and left the lock taken) lets no
// thread start or end and the process not end normally, so such waits stop.
#pragma once

#include <windows.h>

namespace tolvane::converter {

class TLoaderLockWatch {
public:
    // How long one other thread must keep the lock to count as never giving it back.
    static constexpr DWORD kKeptFor = 2000;

    // Looked at again and again while waiting: whether one other thread has
    // kept the lock for kKeptFor milliseconds since the first look that saw it.
    bool Kept();

private:
    DWORD owner_ = 0;
    DWORD since_ = 0;
};

// Looks at the lock until it is free or this thread's, or until another
// thread is seen to keep it (True); at most 2 * kKeptFor milliseconds.
bool LoaderLockKeptByAnotherThread();

}  // namespace tolvane::converter
