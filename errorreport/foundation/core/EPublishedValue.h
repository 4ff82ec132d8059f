// A small value (a date, a 64-bit number) written by one thread at a time
// and read by any thread at any time, moved by integer instructions alone: a
// 64-bit atomic of a 32-bit process goes through the x87, whose registers
// and exception masks belong to the host. Two slots of pointer-width words:
// the writer fills the slot readers are not sent to and then publishes its
// number; a reader reads the slot of the number it saw, and reads again when
// a later number was published meanwhile. A writer stopped midway (its
// thread suspended by a report) holds no reader up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tolvane::errorreport {

template <class T>
class TPublishedValue {
    static_assert(std::is_trivially_copyable_v<T>);
    static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uintptr_t) - 1) / sizeof(std::uintptr_t);

public:
    // Holds the value whose bytes are all zero.
    constexpr TPublishedValue() noexcept = default;
    TPublishedValue(const TPublishedValue&) = delete;
    TPublishedValue& operator=(const TPublishedValue&) = delete;

    // One writer at a time.
    void Store(const T& value) noexcept {
        std::uintptr_t words[kWords] = {};
        std::memcpy(words, &value, sizeof(T));
        const std::uintptr_t next = published_.load(std::memory_order_relaxed) + 1;
        // Readers of the number before last may still read this slot: they
        // see the number change once they see any word written here.
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < kWords; ++i) slots_[next & 1][i].store(words[i], std::memory_order_relaxed);
        published_.store(next, std::memory_order_release);
    }

    T Load() const noexcept {
        std::uintptr_t words[kWords];
        for (;;) {
            const std::uintptr_t seen = published_.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < kWords; ++i) words[i] = slots_[seen & 1][i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (published_.load(std::memory_order_relaxed) == seen) break;
        }
        T value;
        std::memcpy(&value, words, sizeof(T));
        return value;
    }

private:
    std::atomic<std::uintptr_t> slots_[2][kWords] = {};
    std::atomic<std::uintptr_t> published_{0};
};

}  // namespace tolvane::errorreport
