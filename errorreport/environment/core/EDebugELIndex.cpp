// The address index of the library's own debug data: each table level
// (units; a unit's procedures; a procedure's lines) becomes a sorted list of
// pieces of the offset line, each naming the record the table's scan would
// return there, so a lookup halves its way to the answer. The same pieces
// serve the decoded tables (TELAddressIndex) and, cut into one line, the
// scanner's lookup table.
#include <algorithm>
#include <functional>
#include <queue>

#include "EDebugEL.h"
#include "EDebugELLookup.h"

namespace tolvane::errorreport {

namespace {

using TPiece = TELAddressIndex::TPiece;
using TSpan = TELAddressIndex::TSpan;

// The offsets a record covers: [Start, End) where the end is taken in 32-bit
// unsigned arithmetic, so a record whose end wraps past 2^32 to at or below
// its start covers nothing, as the scans see it.
struct TRange {
    std::uint32_t Start;
    std::uint32_t End;
    bool Empty() const noexcept { return End <= Start; }
};

template <class TRec>
TRange RangeOf(const TRec& r) {
    return TRange{r.Addr, static_cast<std::uint32_t>(r.Addr + r.Size)};
}

// Appends the pieces of one table to Out and returns where they are. The
// scan returns the first containing record in list order, or the last one
// when LastWins (the units' backward scan).
template <class TRec>
TSpan AddPieces(const TRec* records, std::size_t n, bool lastWins, std::vector<TPiece>& out) {
    TSpan span;
    span.First = span.Last = static_cast<std::uint32_t>(out.size());
    if (n == 0) return span;

    // The usual table: ascending records that do not overlap. At most one
    // record contains any offset, so the scan order does not matter.
    bool disjoint = true;
    bool any = false;
    std::uint32_t end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const TRange r = RangeOf(records[i]);
        if (r.Empty()) continue;
        if (any && r.Start < end) {
            disjoint = false;
            break;
        }
        end = r.End;
        any = true;
    }
    if (disjoint) {
        bool open = false;
        for (std::size_t i = 0; i < n; ++i) {
            const TRange r = RangeOf(records[i]);
            if (r.Empty()) continue;
            if (open && end < r.Start) out.push_back(TPiece{end, -1});
            out.push_back(TPiece{r.Start, static_cast<std::int32_t>(i)});
            end = r.End;
            open = true;
        }
        if (open) out.push_back(TPiece{end, -1});
        span.Last = static_cast<std::uint32_t>(out.size());
        return span;
    }

    // Overlapping or unordered records: sweep the boundaries in ascending
    // order keeping the records open there in a heap ordered by scan
    // priority; a record whose end has passed leaves when it reaches the top.
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> bounds;
    order.reserve(n);
    bounds.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const TRange r = RangeOf(records[i]);
        if (r.Empty()) continue;
        order.push_back(static_cast<std::uint32_t>(i));
        bounds.push_back(r.Start);
        bounds.push_back(r.End);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return records[a].Addr < records[b].Addr; });
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

    // The heap's top is the record the scan meets first.
    const auto later = [lastWins](std::uint32_t a, std::uint32_t b) { return lastWins ? a < b : a > b; };
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, decltype(later)> open(later);
    std::size_t next = 0;
    for (const std::uint32_t b : bounds) {
        while (next < order.size() && records[order[next]].Addr <= b) open.push(order[next++]);
        while (!open.empty() && RangeOf(records[open.top()]).End <= b) open.pop();
        const std::int32_t record = open.empty() ? -1 : static_cast<std::int32_t>(open.top());
        if (out.size() > span.First && out.back().Record == record) continue;
        out.push_back(TPiece{b, record});
    }
    span.Last = static_cast<std::uint32_t>(out.size());
    return span;
}

template <class TRec>
TSpan AddPieces(const std::vector<TRec>& records, bool lastWins, std::vector<TPiece>& out) {
    return AddPieces(records.data(), records.size(), lastWins, out);
}

// The record of the piece that holds Offset, -1 when none does.
std::int32_t FindPiece(const std::vector<TPiece>& pieces, TSpan span, std::uint32_t offset) {
    const auto first = pieces.begin() + span.First;
    const auto last = pieces.begin() + span.Last;
    const auto after =
        std::upper_bound(first, last, offset, [](std::uint32_t o, const TPiece& p) { return o < p.Start; });
    return after == first ? -1 : std::prev(after)->Record;
}

}  // namespace

TELAddressIndex::TELAddressIndex(const TUnitList& units) : FUnits(units) {
    const std::vector<TUnitRec>& list = units.Items();
    // A table of N records gives at most 2N pieces.
    std::size_t procs = 0, lines = 0;
    for (const TUnitRec& u : list) {
        procs += u.Procedures.Items().size();
        for (const TProcRec& p : u.Procedures.Items()) lines += p.Lines.Items().size();
    }
    FUnitPieces.reserve(2 * list.size());
    FProcPieces.reserve(2 * procs);
    FLinePieces.reserve(2 * lines);
    FLineSpans.reserve(procs);
    AddPieces(list, true, FUnitPieces);
    FProcSpans.reserve(list.size());
    FFirstProc.reserve(list.size());
    for (const TUnitRec& u : list) {
        FProcSpans.push_back(AddPieces(u.Procedures.Items(), false, FProcPieces));
        FFirstProc.push_back(static_cast<std::uint32_t>(FLineSpans.size()));
        for (const TProcRec& p : u.Procedures.Items()) FLineSpans.push_back(AddPieces(p.Lines.Items(), false, FLinePieces));
    }
}

TELFoundRecords TELAddressIndex::Find(std::uint32_t offset) const {
    TELFoundRecords found;
    const std::int32_t unit = FindPiece(FUnitPieces, TSpan{0, static_cast<std::uint32_t>(FUnitPieces.size())}, offset);
    if (unit < 0) return found;
    const TUnitRec& u = FUnits.Items()[static_cast<std::size_t>(unit)];
    found.Unit = &u;
    const std::int32_t proc = FindPiece(FProcPieces, FProcSpans[static_cast<std::size_t>(unit)], offset);
    if (proc < 0) return found;
    const TProcRec& p = u.Procedures.Items()[static_cast<std::size_t>(proc)];
    found.Proc = &p;
    const std::int32_t line =
        FindPiece(FLinePieces, FLineSpans[FFirstProc[static_cast<std::size_t>(unit)] + static_cast<std::size_t>(proc)],
                  offset);
    if (line >= 0) found.Line = &p.Lines.Items()[static_cast<std::size_t>(line)];
    return found;
}

}  // namespace tolvane::errorreport

namespace tolvane::errorreport {

namespace {

// Calls Piece(start, end, record) for the pieces of Span cut to [From, To),
// in order; the record in force before the span's first piece is -1.
template <class TPieceFn>
void ForPiecesIn(const std::vector<TPiece>& pieces, TSpan span, std::uint64_t from, std::uint64_t to,
                 TPieceFn&& piece) {
    const auto first = pieces.begin() + span.First;
    const auto last = pieces.begin() + span.Last;
    auto next = std::upper_bound(first, last, from, [](std::uint64_t o, const TPiece& p) { return o < p.Start; });
    std::int32_t record = next == first ? -1 : std::prev(next)->Record;
    std::uint64_t start = from;
    while (start < to) {
        const std::uint64_t end = next == last ? to : std::min<std::uint64_t>(to, next->Start);
        if (end > start) piece(start, end, record);
        if (next == last) break;
        start = end;
        record = next->Record;
        ++next;
    }
}

}  // namespace

void TELLookupTable::BuildIndex() {
    // The pieces of each level as the scans see them: units over the whole
    // line, each unit's procedures, each procedure's lines.
    std::vector<TPiece> unitPieces, procPieces, linePieces;
    unitPieces.reserve(2 * Units.size());
    procPieces.reserve(2 * Procs.size());
    linePieces.reserve(2 * Lines.size());
    const TSpan units = AddPieces(Units, true, unitPieces);
    std::vector<TSpan> procSpans(Units.size()), lineSpans(Procs.size());
    for (std::size_t u = 0; u < Units.size(); ++u) {
        const TELLookupUnit& unit = Units[u];
        procSpans[u] = AddPieces(Procs.data() + unit.FirstProc, unit.ProcCount, false, procPieces);
        for (std::uint32_t p = unit.FirstProc; p < unit.FirstProc + unit.ProcCount; ++p)
            lineSpans[p] = AddPieces(Lines.data() + Procs[p].FirstLine, Procs[p].LineCount, false, linePieces);
    }

    // One line of pieces from the three levels: each cut of a level is a cut
    // of the line, so it holds at most as many pieces as the levels together.
    FStarts.clear();
    FAt.clear();
    FStarts.reserve(unitPieces.size() + procPieces.size() + linePieces.size() + 1);
    FAt.reserve(FStarts.capacity());
    const auto add = [this](std::uint64_t start, TPosition at) {
        if (!FAt.empty()) {
            const TPosition& last = FAt.back();
            if (last.Unit == at.Unit && last.Proc == at.Proc && last.Line == at.Line) return;
        }
        FStarts.push_back(static_cast<std::uint32_t>(start));
        FAt.push_back(at);
    };
    ForPiecesIn(unitPieces, units, 0, std::uint64_t{1} << 32, [&](std::uint64_t us, std::uint64_t ue, std::int32_t u) {
        if (u < 0) return add(us, TPosition{});
        const TELLookupUnit& unit = Units[static_cast<std::size_t>(u)];
        ForPiecesIn(procPieces, procSpans[static_cast<std::size_t>(u)], us, ue,
                    [&](std::uint64_t ps, std::uint64_t pe, std::int32_t p) {
                        if (p < 0) return add(ps, TPosition{u, -1, -1});
                        const std::uint32_t proc = unit.FirstProc + static_cast<std::uint32_t>(p);
                        ForPiecesIn(linePieces, lineSpans[proc], ps, pe,
                                    [&](std::uint64_t ls, std::uint64_t, std::int32_t l) {
                                        add(ls, TPosition{u, static_cast<std::int32_t>(proc),
                                                          l < 0 ? -1
                                                                : static_cast<std::int32_t>(
                                                                      Procs[proc].FirstLine +
                                                                      static_cast<std::uint32_t>(l))});
                                    });
                    });
    });
    FStarts.shrink_to_fit();
    FAt.shrink_to_fit();
    FSamples.clear();
    FSamples.reserve(FStarts.size() / kSampleStep + 1);
    for (std::size_t i = 0; i < FStarts.size(); i += kSampleStep) FSamples.push_back(FStarts[i]);
}

TELLookupTable::TPosition TELLookupTable::Find(std::uint32_t offset) const {
    // The last sample at or below the offset, then the last start at or
    // below it in that sample's block. FStarts[0] is 0.
    if (FStarts.empty()) return TPosition{};
    const std::size_t block = static_cast<std::size_t>(
        std::upper_bound(FSamples.begin(), FSamples.end(), offset) - FSamples.begin() - 1);
    const auto first = FStarts.begin() + static_cast<std::ptrdiff_t>(block * kSampleStep);
    const auto last = FStarts.begin() + static_cast<std::ptrdiff_t>(std::min(FStarts.size(), (block + 1) * kSampleStep));
    const auto after = std::upper_bound(first + 1, last, offset);
    return FAt[static_cast<std::size_t>(after - FStarts.begin() - 1)];
}

}  // namespace tolvane::errorreport
