/*
 * Keeps the message texts available to the leak check: each of two hook procedures first runs the
 * hook it displaced, then builds or frees the table.
 */
#include "EStrConstsSteps.h"

#include <atomic>

#include "EMemLeaks.h"
#include "EStrConsts.h"

namespace tolvane::errorreport {

namespace {

constinit std::atomic<TMemLeaksCheckProc> gPreviousBegin{nullptr};
constinit std::atomic<TMemLeaksCheckProc> gPreviousEnd{nullptr};

void RebuildAtBeginCheck() {
    // Taking the pointer out by exchange means the displaced hook runs once, even if this check
    // begins again.
    if (const TMemLeaksCheckProc previous = gPreviousBegin.exchange(nullptr)) previous();
    BuildMessageTable();
}

void FreeAtEndCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousEnd.exchange(nullptr)) previous();
    FreeMessageTable();
}

}  // namespace

void EStrConstsStart() {
    gPreviousBegin = MemLeaksBeginCheckHook.exchange(&RebuildAtBeginCheck);
    gPreviousEnd = MemLeaksEndCheckHook.exchange(&FreeAtEndCheck);
    BuildMessageTable();
}

void EStrConstsStop() { FreeMessageTable(); }

}  // namespace tolvane::errorreport
