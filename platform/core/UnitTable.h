// The ordered table of units of a deliverable: every unit starts in table
// order before the program's main work and stops in reverse order after it.
#pragma once

#include <cstddef>
#include <span>

namespace tolvane {

struct TUnitEntry {
    const char* name;
    void (*start)();  // may be null
    void (*stop)();   // may be null
};

// Starts and stops one table. Only units that started are stopped.
class TUnitRunner {
public:
    explicit TUnitRunner(std::span<const TUnitEntry> units) : units_(units) {}
    TUnitRunner(const TUnitRunner&) = delete;
    TUnitRunner& operator=(const TUnitRunner&) = delete;
    ~TUnitRunner() { StopAll(); }

    void StartAll();
    void StopAll();
    std::size_t StartedCount() const { return started_; }

private:
    std::span<const TUnitEntry> units_;
    std::size_t started_ = 0;
};

}  // namespace tolvane
