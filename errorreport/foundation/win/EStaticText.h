// A process-wide text setting of the facility (the debug-help path, the
// option store's key or file name) kept in a zero-terminated block of its
// own: a constinit global with no static destructor, so that unit stop steps
// that run after the program's static destructors still find it. Set
// rarely, read from any thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "ELowLevelLockOrder.h"
#include "EPChars.h"

namespace tolvane::errorreport {

class TStaticText {
public:
    constexpr TStaticText() = default;
    TStaticText(const TStaticText&) = delete;
    TStaticText& operator=(const TStaticText&) = delete;

    // An empty Text releases the block.
    void Set(std::u16string_view text) {
        char16_t* copy = nullptr;
        if (!text.empty()) {
            copy = PCharAlloc(text.size() + 1);
            PCharMove(copy, text.data(), text.size());
            copy[text.size()] = 0;
        }
        char16_t* old = nullptr;
        {
            const THold<true> hold(lock_);
            old = text_;
            text_ = copy;
        }
        PCharFree(old);
    }

    std::u16string Get() {
        const THold<false> hold(lock_);
        return text_ ? std::u16string(text_) : std::u16string();
    }

private:
    // A hold of the lock, a leaf in the order of the facility's locks.
    template <bool Exclusive>
    class THold {
    public:
        explicit THold(SRWLOCK& lock) noexcept : lock_(lock) {
            NoteLockTaking(TLockRank::Leaf);
            if constexpr (Exclusive) AcquireSRWLockExclusive(&lock_);
            else AcquireSRWLockShared(&lock_);
        }
        ~THold() {
            if constexpr (Exclusive) ReleaseSRWLockExclusive(&lock_);
            else ReleaseSRWLockShared(&lock_);
            NoteLockLeft(TLockRank::Leaf);
        }
        THold(const THold&) = delete;
        THold& operator=(const THold&) = delete;

    private:
        SRWLOCK& lock_;
    };

    SRWLOCK lock_ = SRWLOCK_INIT;
    char16_t* text_ = nullptr;
};

}  // namespace tolvane::errorreport
