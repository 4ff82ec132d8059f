// The lookup table of the library's own debug data: the unit, procedure and
// line tables as flat arrays (each unit and procedure keeps where its stored
// name lies in the debug bytes and the index of the names the scanner formed
// from it) and their address index. The scanner (EDebugEL.cpp) fills it from
// the packed format; a lookup reads one piece of the index and its records.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "EDebugEL.h"

namespace tolvane::errorreport {

struct TELLookupUnit {
    std::uint32_t Addr = 0;
    std::uint32_t Size = 0;
    std::uint32_t NamePos = 0;  // its stored name in the debug bytes
    std::uint32_t FirstProc = 0;
    std::uint32_t ProcCount = 0;
    std::uint32_t FirstEntry = 0;  // its procedure entries in EntryNames
    std::uint32_t EntryCount = 0;
    std::uint32_t Names = 0;  // its formed names (the scanner's)
};

struct TELLookupProc {
    std::uint32_t Addr = 0;
    std::uint32_t Size = 0;
    std::uint32_t Entry = 0;  // the entry that entered it (EntryNames)
    std::uint32_t FirstLine = 0;
    std::uint32_t LineCount = 0;
    std::int32_t LowestLineNo = 0;  // of its lines (0: none)
    std::uint32_t Name = 0;  // its entry's formed name (the scanner's)
};

class TELLookupTable {
public:
    // Units in table order; each unit's procedures and each procedure's
    // lines lie together, in table order.
    std::vector<TELLookupUnit> Units;
    std::vector<TELLookupProc> Procs;
    std::vector<TLineRec> Lines;
    // Where every procedure entry's stored name lies, in the order of the
    // data (a name that starts with "." takes the class of an entry before).
    std::vector<std::uint32_t> EntryNames;

    // Indices into Units, Procs and Lines; -1 when nothing contains the offset.
    struct TPosition {
        std::int32_t Unit = -1;
        std::int32_t Proc = -1;
        std::int32_t Line = -1;
    };

    // Builds the index once the records no longer change.
    void BuildIndex();
    // The records the scans (units from the last, procedures and lines from
    // the first, ends in 32-bit unsigned arithmetic) return for Offset.
    TPosition Find(std::uint32_t offset) const;

private:
    // The offset line cut where the unit, procedure or line found changes:
    // piece I runs from Starts[I] up to the next start (the last one to the
    // end of the 32-bit range) and finds At[I]. Starts begins at 0. Every
    // 16th start is also in Samples, which stay in the processor's cache,
    // so a lookup reads one block of 16 starts and one position.
    static constexpr std::size_t kSampleStep = 16;
    std::vector<std::uint32_t> FStarts;
    std::vector<TPosition> FAt;
    std::vector<std::uint32_t> FSamples;
};

// The cipher's key is process-wide: setting it and deciphering with it are
// one step under this lock, since look-ups decipher names from any thread.
std::mutex& DebugDataKeyLock();

}  // namespace tolvane::errorreport
