/*
 * Turns the filter's list of live blocks into a leak report. The check switches leak catching off,
 * detaches the list and hangs it from a local head, then passes over it several times, hiding
 * blocks or merging them into an earlier one. What is still live goes to the hooks as a
 * description, sizes, a count and a call stack. Hidden blocks stay linked until the end, so each
 * pass can walk on from them. Changes to the links are made under the filter's list lock, since a
 * block may be freed while the report runs.
 */
#include "EMemLeaksCheck.h"

#include <algorithm>
#include <cstring>

#include "EReleaseProfile.h"
#include "ETypes.h"

namespace tolvane::errorreport {

namespace {

// Plain data without a lock, so it has to be set before the check runs. Null entries are tested
// before each use.
constinit TMemLeaksCheckPlatform gCheck{};

bool Live(const TFullHeader* h) noexcept { return h->State == TBlockState::Live; }

// The live test keeps a block from being taken off the statistics twice. The links stay untouched,
// so a loop may hide the block it stands on.
void Hide(TFullHeader* h) noexcept {
    if (Live(h)) UncountBlock(h->Size);
    h->State = TBlockState::Hidden;
}

int StackLength(const TFullHeader* h) noexcept {
    int n = 0;
    while (n < kCallStackDepth && h->CallStack[n]) ++n;
    return n;
}

// Only the first six stack entries count, so leaks that differ further out are still merged.
// Blocks without a stack match only when both are of size 0.
bool SameLeak(const TFullHeader* a, const TFullHeader* b) noexcept {
    if (a->Size != b->Size) return false;
    if (!a->CallStack[0] || !b->CallStack[0]) return a->Size == 0;
    return std::equal(a->CallStack, a->CallStack + 6, b->CallStack);
}

// C's stack holds A's first two entries one after the other, at 1 or later.
bool IsChild(const TFullHeader* a, const TFullHeader* c) noexcept {
    // Stopping one short of the depth keeps i + 1 inside the array. With A = [X, Y] and C = [P, X,
    // Y], the match is found at i = 1.
    for (int i = 1; i < kCallStackDepth - 1 && c->CallStack[i]; ++i)
        if (c->CallStack[i] == a->CallStack[0] && c->CallStack[i + 1] == a->CallStack[1]) return true;
    return false;
}

void AbsorbChildren(TFullHeader* a) noexcept {
    // With a single entry, A's second would be zero and match the end of a shorter stack.
    if (StackLength(a) < 2) return;
    // Only blocks after A in the chain are looked at. C gathers its own children before it is
    // hidden.
    for (TFullHeader* c = a->Next; c; c = c->Next) {
        if (!Live(c) || !IsChild(a, c)) continue;
        AbsorbChildren(c);
        a->TotalSize += c->Size;
        Hide(c);
    }
}

std::u16string Ascii(std::string_view text) { return {text.begin(), text.end()}; }

std::u16string Decoded(std::string_view text, std::uint16_t codePage) {
    if (gCheck.Decode) return gCheck.Decode(text, codePage);
    std::u16string out;
    // Without a decoder each byte becomes the character of the same value, $E9 becoming U+00E9;
    // the unsigned step prevents sign extension.
    for (const char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

// Fills from the right and pads with zeros: $1A2B with 8 digits gives "00001A2B". Higher digits
// that do not fit are dropped.
std::u16string Hex(std::uintptr_t value, int digits) {
    std::u16string out(static_cast<std::size_t>(digits), u'0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = u"0123456789ABCDEF"[value & 15];
    return out;
}

std::u16string Decimal(std::int64_t value) {
    const std::string text = std::to_string(value);
    return Ascii(text);
}

// Copies the bytes, so the address needs no alignment.
std::int32_t Read32(const void* p) noexcept {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void ReportLeak(TFullHeader* h) {
    const TLeakFoundProc found = LeakFoundHook.load();
    if (!found) return;
    void* p = UserPointer(h);
    // A local copy: the string and array tests below refine the reported type, while the header
    // keeps its own.
    TBlockType type = h->BlockType;
    std::u16string description;
    if (type == TBlockType::btObject && gCheck.ClassNameOf) {
        description = Ascii(gCheck.ClassNameOf(p));
    } else if (DescribeStringRecord(static_cast<const std::uint8_t*>(p), h->Size, description)) {
        // The array test comes after the string test and compares the raw return address, before
        // it is moved back to its call instruction below. The 8 bytes it asks for are the
        // reference count and the length read here.
        type = TBlockType::btString;
    } else if (gCheck.DynArrayCallSite && h->CallStack[0] == gCheck.DynArrayCallSite && h->Size >= 8) {
        type = TBlockType::btDynArray;
        const std::u16string refCount = Decimal(Read32(p));
        const std::u16string length = Decimal(Read32(static_cast<const std::uint8_t*>(p) + 4));
        description = ReleaseProfile().ArrayLeakLengthFirst ? u"Array: Len - " + length + u", Ref count - " + refCount
                                                            : u"Array: Ref count - " + refCount + u", Len - " + length;
    } else {
        description = DataAtText(p);
    }
    // An info text that fills the whole field has no closing zero, hence the bounded length.
    const std::string_view rawInfo(h->Info, strnlen(h->Info, sizeof h->Info));
    std::u16string info = Decoded(rawInfo, 0);
    if (info.empty() && type == TBlockType::btObject)
        if (const TLeakDescriptionProc describe = LeakDescriptionHook.load()) describe(p, info);
    // Concatenated, so that a description holding "%s" stays as it is.
    const std::u16string text = info.empty() ? description : u"[" + info + u"] " + description;
    std::uintptr_t stack[kCallStackDepth];
    for (int i = 0; i < kCallStackDepth; ++i) {
        const std::uintptr_t entry = h->CallStack[i];
        stack[i] = entry && gCheck.CallInstructionStart ? gCheck.CallInstructionStart(entry) : entry;
    }
    found(p, type, text, static_cast<std::uint32_t>(h->Size), static_cast<std::uint32_t>(h->TotalSize), h->Count,
          stack);
}

// Every header of the taken chain leaves the list for good: a later free
// marks it freed without touching the list.
void ReleaseChain(TFullHeader* first) noexcept {
    LockAllocatedList();
    for (TFullHeader* h = first; h;) {
        TFullHeader* next = h->Next;
        // A freed mark is kept, because the filter recognises a second free by it. For the others,
        // cleared links tell the filter that there is nothing to unlink.
        if (h->State != TBlockState::Freed) h->State = TBlockState::Hidden;
        h->Previous = h->Next = nullptr;
        h = next;
    }
    UnlockAllocatedList();
}

// A mark into the chain behind At, and out again (answering what followed it).
void LinkAfter(TFullHeader* at, TFullHeader* mark) noexcept {
    LockAllocatedList();
    mark->Previous = at;
    mark->Next = at->Next;
    if (at->Next) at->Next->Previous = mark;
    at->Next = mark;
    UnlockAllocatedList();
}

// The follower is read under the lock at this moment, so blocks freed since the mark went in are
// no longer met.
TFullHeader* UnlinkMark(TFullHeader* mark) noexcept {
    LockAllocatedList();
    TFullHeader* next = mark->Next;
    if (mark->Previous) mark->Previous->Next = next;
    if (next) next->Previous = mark->Previous;
    mark->Previous = mark->Next = nullptr;
    UnlockAllocatedList();
    return next;
}

void Box(std::u16string_view text) {
    if (gCheck.ShowBox) gCheck.ShowBox(u"Error in EMemLeaks", text);
}

}  // namespace

void SetMemLeaksCheckPlatform(const TMemLeaksCheckPlatform& platform) noexcept { gCheck = platform; }

std::u16string DataAtText(const void* data) {
    return u"Data at $" + Hex(reinterpret_cast<std::uintptr_t>(data), static_cast<int>(2 * sizeof(void*)));
}

std::u16string LeakContentText(std::u16string_view content) {
    std::u16string out;
    for (const char16_t c : content) {
        if (c == u'\r') out += u"\\r";
        else if (c == u'\n') out += u"\\n";
        else out += c;
    }
    // Measured after the escapes, which take two characters each. A text of 255 stays whole, while
    // one of 256 becomes 255 plus three dots.
    if (out.size() >= 256) {
        out.resize(255);
        out += u"...";
    }
    // CR and LF are already escaped here, so this meets only the other control characters, such as
    // tabs.
    for (char16_t& c : out)
        if (c < 32) c = u'?';
    return out;
}

bool DescribeStringRecord(const std::uint8_t* data, std::size_t blockSize, std::u16string& text) {
    if (blockSize < 12) return false;
    std::uint16_t codePage, charSize;
    std::memcpy(&codePage, data, 2);
    std::memcpy(&charSize, data + 2, 2);
    const std::int32_t refCount = Read32(data + 4);
    const std::int32_t length = Read32(data + 8);
    if (charSize != 1 && charSize != 2) return false;
    // Code page 1200 is UTF-16, so it must come with 2-byte characters and any other page with
    // 1-byte ones.
    if ((charSize == 1) == (codePage == 1200)) return false;
    if (refCount > 255 || length <= 0) return false;
    // Computed in 64 bits, so that a random length cannot wrap past the size test. Five 2-byte
    // characters need 12 + 2 * 6 = 24 bytes.
    const std::uint64_t needed = 12 + std::uint64_t{charSize} * (static_cast<std::uint64_t>(length) + 1);
    if (blockSize < needed) return false;
    const std::uint8_t* chars = data + 12;
    const std::size_t count = static_cast<std::size_t>(length);
    std::u16string content;
    if (charSize == 1) {
        if (chars[count] != 0) return false;
        content = Decoded(std::string_view(reinterpret_cast<const char*>(chars), count), codePage);
    } else {
        std::uint16_t last;
        std::memcpy(&last, chars + 2 * count, 2);
        if (last != 0) return false;
        content.resize(count);
        std::memcpy(content.data(), chars, 2 * count);
    }
    text = (charSize == 1 ? u"AnsiString: Ref count - " : u"UnicodeString: Ref count - ") + Decimal(refCount) +
           u", Content: \"" + LeakContentText(content) + u"\"";
    return true;
}

void CheckMemoryLeaks() {
    if (!LeakOptions().Has(loCatchLeaks) || !FirstAllocatedBlock()) return;
    const char16_t* step = u"Init";
    // The chain hangs from this head, so that a leak the report itself
    // frees (the first one too) leaves the chain whole.
    TFullHeader head{};
    head.State = TBlockState::Hidden;
    try {
        // While this is off, new blocks get light headers and stay out of the list, so the
        // report's own allocations are not taken for leaks.
        SetLeakOption(loCatchLeaks, false);
        LibraryShuttingDown = false;
        step = u"Clear AllocatedList_Lock";
        TFullHeader* first = DetachAllocatedList();
        step = u"Check valid block";
        const auto& platform = MemLeaksPlatform();
        // On this path the head stays empty, so the release at the end does not touch the
        // unreadable chain.
        if (!first || (platform.IsReadable && !platform.IsReadable(first, kFullHeaderSize))) {
            if (first && gCheck.DebuggerNotifications && gCheck.DebuggerNotifications())
                Box(u"The application contains some memory leaks but it's impossible to show them because another "
                    u"memory manager has already freed them.");
        } else {
            const TLeakOptions options = LeakOptions();
            step = u"Check head";
            LockAllocatedList();
            head.Next = first;
            // With the head before it, even a lone block counts as linked, and freeing it updates
            // the head instead of the filter's list ends.
            first->Previous = &head;
            UnlockAllocatedList();
            // The runtime's class libraries of the original are not linked
            // here, and the C++ library's own blocks never pass through the
            // table, so no known runtime leak needs hiding.
            step = u"RemoveRTLLeaks";
            step = u"RemoveRegisteredLeaks";
            // The expected-leak list's own two blocks may be in the chain as well, and they are
            // not registered in it.
            const void* listObject = ExpectedLeakListObject();
            const void* listArray = ExpectedLeakListArray();
            for (TFullHeader* h = head.Next; h; h = h->Next) {
                const void* p = UserPointer(h);
                if (Live(h) && (p == listObject || p == listArray || IsExpectedLeak(p))) Hide(h);
            }
            step = u"RemoveInvalidCallStacks";
            for (TFullHeader* h = head.Next; h; h = h->Next) {
                if (!Live(h)) continue;
                if (h->BlockType != TBlockType::btData && !h->CallStack[0]) h->BlockType = TBlockType::btData;
                if (!h->CallStack[0]) Hide(h);
            }
            step = u"RemoveExtraLeaks";
            // At most the limit itself stays, not one more: the limit (the option
            // loMaxLeaks) is the number of leaks a report may list, and keeping
            // one beyond it would give every long report one leak more than the
            // user asked for.
            const std::int32_t limit = MemLeaksMaxCount.load();
            // Counts blocks before grouping. With a limit of 2 and blocks A, A, B, the last is
            // hidden and the report shows A once with count 2.
            std::int32_t kept = 0;
            for (TFullHeader* h = head.Next; h; h = h->Next) {
                if (!Live(h)) continue;
                if (limit > 0 && kept >= limit) Hide(h);
                else ++kept;
            }
            step = u"CountAllLeaks";
            // The first block of a group stands for the rest: three equal leaks of 16 bytes leave
            // one with Count 3, Size 16 and TotalSize 48.
            for (TFullHeader* a = head.Next; a; a = a->Next) {
                if (!Live(a)) continue;
                for (TFullHeader* b = a->Next; b; b = b->Next) {
                    if (!Live(b) || !SameLeak(a, b)) continue;
                    // A count beyond 16 bits stays at its largest value.
                    if (a->Count < 0xFFFF) ++a->Count;
                    a->TotalSize += b->Size;
                    Hide(b);
                }
            }
            if (options.Has(loGroupsSonLeaks)) {
                step = u"RemoveLeakChilds";
                for (TFullHeader* a = head.Next; a; a = a->Next)
                    if (Live(a) && a->BlockType == TBlockType::btObject) AbsorbChildren(a);
            }
            step = u"HandleAnyLeak";
            bool any = false;
            // The walk goes on from a mark behind the reported block: the
            // report may free that block (its options reloaded, say) or
            // any other.
            TFullHeader mark{};
            mark.State = TBlockState::Hidden;
            for (TFullHeader* h = head.Next; h;) {
                if (!Live(h) || !h->CallStack[0]) {
                    h = h->Next;
                    continue;
                }
                // The begin hook waits for the first leak to report, so a chain with everything
                // hidden calls neither it nor the end hook.
                if (!any) {
                    any = true;
                    if (const TLeaksBeginProc begin = LeaksBeginHook.load()) begin();
                }
                LinkAfter(h, &mark);
                // Catching here also makes sure the mark is unlinked. It is a local, and the chain
                // must not keep pointing to it.
                try {
                    ReportLeak(h);
                } catch (...) {
                    // One leak's report failed; the others are still reported.
                }
                h = UnlinkMark(&mark);
            }
            if (any)
                if (const TLeaksEndProc end = LeaksEndHook.load()) end();
        }
    } catch (...) {
        // Step still names the section that was running when the exception came.
        Box(u"Error in EMemLeaks \"" + std::u16string(step) + u"\" section.");
    }
    // Runs after a failure too: the first block points back to the local head, which is gone once
    // this function returns.
    if (head.Next) ReleaseChain(head.Next);
    LibraryShuttingDown = true;
    SetLeakOption(loCatchLeaks, true);
}

}  // namespace tolvane::errorreport
