// Call-frame rules of 32-bit code (see the header).
#include "EFrameRules.h"

#include <algorithm>
#include <new>

namespace tolvane::errorreport {

namespace {

using namespace frame_records;

// A common entry as its descriptions need it.
struct TCommon {
    // Both factors scale the operands of the instructions: location steps by CodeAlignment, saved
    // offsets by DataAlignment.
    std::uint64_t CodeAlignment = 1;
    std::int64_t DataAlignment = -4;
    std::uint8_t ReturnRegister = kDwarfEip;
    std::uint8_t Encoding = kAbsPtr;  // of a description's start
    bool Augmented = false;           // descriptions carry augmentation data
    // Bounds of the entry's initial instructions, as positions in the section.
    std::size_t Instructions = 0, End = 0;
};

// Accepts a known form that is absolute or relative to its own field: 0x1B (kPcRelative with
// kSData4) passes, while 0x9B fails because bit 0x80 asks for a further load through the address.
// Forms 5 to 8 and those above kSData8 do not exist.
bool UsableEncoding(std::uint8_t encoding) {
    const std::uint8_t form = encoding & kFormMask;
    const bool knownForm = form <= kUData8 || (form >= kSLeb128 && form <= kSData8);
    const std::uint8_t relative = encoding & kRelativeMask;
    return knownForm && !(encoding & 0x80) && (relative == 0 || relative == kPcRelative);
}

// The record at Position: its body [Body, End). False at the terminator or
// for a record that does not fit.
bool RecordAt(std::span<const std::uint8_t> bytes, std::size_t position, std::size_t& body, std::size_t& end) {
    // The record's length is still unknown here, so this reader is bounded by the whole section.
    TRecordReader header(bytes, position, bytes.size());
    const std::uint64_t length = header.Fixed(4);
    if (!header.Ok() || length == 0 || length >= 0xFFFFFFF0u) return false;  // no 64-bit records in 32-bit code
    body = header.Position();
    // The body must at least hold its four-byte id. The length is compared with the bytes that
    // remain: in a section of 100 bytes, a body at 84 with length 20 is refused because 16 are
    // left.
    if (length < 4 || length > bytes.size() - body) return false;
    end = body + std::size_t(length);
    return true;
}

// Fills Common from the record at Position. On failure some fields may already be overwritten, so
// the caller must not use Common after a false result.
bool ReadCommon(std::span<const std::uint8_t> bytes, std::size_t position, std::uint32_t pointerSize,
                TCommon& common) {
    std::size_t body = 0, end = 0;
    if (!RecordAt(bytes, position, body, end)) return false;
    TRecordReader reader(bytes, body, end);
    // In .eh_frame an id of zero marks a common entry; a description has its distance to one
    // there.
    if (reader.Fixed(4) != 0) return false;
    const std::uint8_t version = reader.Byte();
    if (version != 1 && version != 3) return false;
    const std::string_view augmentation = reader.Text();
    common.CodeAlignment = reader.ULeb128();
    common.DataAlignment = reader.SLeb128();
    // Version 1 stores the return register as a single byte, version 3 as ULEB128. The wrong
    // choice would shift everything read after it.
    const std::uint64_t returnRegister = version == 1 ? reader.Byte() : reader.ULeb128();
    if (!reader.Ok() || common.CodeAlignment == 0 || returnRegister >= kDwarfRegisters32) return false;
    common.ReturnRegister = std::uint8_t(returnRegister);
    common.Encoding = kAbsPtr;
    common.Augmented = !augmentation.empty();
    if (common.Augmented) {
        // The leading "z" promises a length in front of the augmentation data. Without it there is
        // no telling where the instructions begin.
        if (augmentation[0] != 'z') return false;
        const std::uint64_t length = reader.ULeb128();
        if (!reader.Ok()) return false;
        // Two readers part here: data walks through the augmentation data letter by letter, while
        // reader jumps over it by the stated length, so the instructions are found whatever the
        // letters consume.
        TRecordReader data = reader;
        if (!reader.Skip(length)) return false;
        // The letters stand in the order of their data, so each one must take exactly its own
        // bytes before the next is read.
        for (const char c : augmentation.substr(1)) {
            switch (c) {
                case 'R': common.Encoding = data.Byte(); break;
                case 'L': data.Byte(); break;
                case 'P': {
                    const std::uint8_t personality = data.Byte();
                    // The personality routine's pointer is read just to step over it. The relation
                    // 0x50 means an aligned pointer with padding in front, which Encoded does not
                    // handle.
                    if ((personality & kRelativeMask) == 0x50 || !data.Encoded(personality, pointerSize)) return false;
                    break;
                }
                case 'S': case 'B': break;
                default: return false;
            }
            // The copied reader is bounded by the record and not by the augmentation data, hence
            // the comparison with the position behind that data.
            if (!data.Ok() || data.Position() > reader.Position()) return false;
        }
        if (!UsableEncoding(common.Encoding)) return false;
    }
    common.Instructions = reader.Position();
    common.End = end;
    return true;
}

// The CFA expressions GCC emits for i386: "register + offset", with or
// without a load of the value there. Register and Offset are set; Deref
// tells the load.
bool SimpleExpression(TRecordReader& reader, std::uint64_t length, std::uint8_t& reg, std::int32_t& offset,
                      bool& deref) {
    // DWARF's DW_OP_breg0 and DW_OP_deref. The bytes 75 7C 06 give register 5, offset -4 (0x7C has
    // its sign bit 0x40 set: 0x7C - 0x80) and a load.
    constexpr std::uint8_t kBreg0 = 0x70, kDeref = 0x06;
    // Parsing goes on in a copy; the caller's reader moves past the whole expression at once and
    // stands at the next instruction.
    TRecordReader expression = reader;
    if (!reader.Skip(length)) return false;
    const std::size_t end = reader.Position();
    const std::uint8_t op = expression.Byte();
    if (op < kBreg0 || op >= kBreg0 + kDwarfEip) return false;
    const std::int64_t value = expression.SLeb128();
    if (!expression.Ok() || value < INT32_MIN || value > INT32_MAX) return false;
    reg = std::uint8_t(op - kBreg0);
    offset = std::int32_t(value);
    deref = false;
    if (expression.Position() < end) {
        deref = expression.Byte() == kDeref;
        if (!deref) return false;
    }
    // The expression must end exactly at its stated length; further operations would change the
    // result, so they make it fail.
    return expression.Ok() && expression.Position() == end;
}

// The rule the instructions build, row by row.
class TRuleMachine {
public:
    // Works directly in the caller's rule, which therefore holds a half-built row whenever Run
    // returns false.
    TRuleMachine(const TCommon& common, TFrameRule32& rule) : common_(common), rule_(rule) {}

    // Runs [From, To) up to the row that holds Target (the location starts
    // at Location). False for damaged data or a form left out.
    bool Run(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to, std::uint64_t location,
             std::uint64_t target);
    // The row at the end of the common entry's instructions: what
    // DW_CFA_restore returns to.
    void KeepInitial() { initial_ = rule_; }
    // False while no instruction has defined the CFA; the rule's default CFA fields must not be
    // taken for a real one.
    bool Usable() const { return cfaKnown_; }

private:
    // Turns a factored offset into bytes from the CFA: with a data alignment of -4, operand 2
    // becomes -8.
    bool SetOffset(std::uint64_t reg, std::int64_t factored) {
        const std::int64_t offset = factored * common_.DataAlignment;
        if (offset < INT32_MIN || offset > INT32_MAX) return false;
        Set(reg, {TRegisterPlace::AtCfa, 0, std::int32_t(offset)});
        return true;
    }
    void Set(std::uint64_t reg, TRegisterRule32 value) {
        if (reg < kDwarfRegisters32) rule_.Registers[reg] = value;  // others (x87, SSE) are no walk's concern
    }
    // Also clears CfaDeref, so a plain definition after an expression drops the load. The CFA's
    // register must lie below kDwarfEip.
    bool SetCfa(std::uint64_t reg, std::int64_t offset) {
        if (reg >= kDwarfEip || offset < INT32_MIN || offset > INT32_MAX) return false;
        rule_.CfaRegister = std::uint8_t(reg);
        rule_.CfaOffset = std::int32_t(offset);
        rule_.CfaDeref = false;
        cfaKnown_ = true;
        return true;
    }

    // A fixed depth keeps the saved states inside the object, with no allocation; a ninth nested
    // remember_state makes Run fail.
    static constexpr int kStates = 8;
    const TCommon& common_;
    TFrameRule32& rule_;
    // Holds default rules until KeepInitial, so a restore within the common entry's own
    // instructions yields those defaults.
    TFrameRule32 initial_;
    bool cfaKnown_ = false;
    TFrameRule32 states_[kStates];
    int depth_ = 0;
};

// An instruction that advances the location closes the current row. Run stops at the first advance
// beyond Target, before later instructions can alter the row that covers it.
bool TRuleMachine::Run(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to, std::uint64_t location,
                       std::uint64_t target) {
    TRecordReader r(bytes, from, to);
    // With a code alignment of 1, location 0x1000 and target 0x1002, a delta of 3 leads to 0x1003
    // and ends the run. For target 0x1003 the run continues, as the new row starts right there.
    const auto advance = [&](std::uint64_t delta) {
        location += delta * common_.CodeAlignment;
        return location <= target;  // False: the row that holds Target is complete
    };
    while (r.Ok() && r.Position() < to) {
        const std::uint8_t op = r.Byte();
        const std::uint8_t low = op & 0x3F;
        // The top two bits select three compact instructions with an operand in the low six: 1
        // advances, 2 saves at an offset, 3 restores. The bytes 85 02 put register 5 at CFA - 8
        // with a data alignment of -4.
        switch (op >> 6) {
            case 1:
                if (!advance(low)) return true;
                continue;
            case 2:
                if (!SetOffset(low, std::int64_t(r.ULeb128()))) return false;
                continue;
            case 3:
                Set(low, low < kDwarfRegisters32 ? initial_.Registers[low] : TRegisterRule32{});
                continue;
            default: break;
        }
        switch (op) {
            case 0x00: break;  // nop
            // The Ok test keeps a truncated operand, which reads as 0, from passing for a
            // completed row; the loop then ends and Run reports the failure.
            case 0x02: if (!advance(r.Fixed(1)) && r.Ok()) return true; break;
            case 0x03: if (!advance(r.Fixed(2)) && r.Ok()) return true; break;
            case 0x04: if (!advance(r.Fixed(4)) && r.Ok()) return true; break;
            case 0x05: {  // offset_extended
                // The register is read in a statement of its own: two reads inside one call would
                // have no fixed order.
                const std::uint64_t reg = r.ULeb128();
                if (!SetOffset(reg, std::int64_t(r.ULeb128()))) return false;
                break;
            }
            case 0x06: {  // restore_extended
                const std::uint64_t reg = r.ULeb128();
                Set(reg, reg < kDwarfRegisters32 ? initial_.Registers[reg] : TRegisterRule32{});
                break;
            }
            case 0x07: Set(r.ULeb128(), {TRegisterPlace::Undefined, 0, 0}); break;
            case 0x08: Set(r.ULeb128(), {}); break;  // same_value
            case 0x09: {  // register
                const std::uint64_t reg = r.ULeb128(), in = r.ULeb128();
                // A register kept in one that the rule does not track cannot be recovered, so it
                // counts as undefined.
                if (in >= kDwarfRegisters32) Set(reg, {TRegisterPlace::Undefined, 0, 0});
                else Set(reg, {TRegisterPlace::InRegister, std::uint8_t(in), 0});
                break;
            }
            case 0x0A:  // remember_state
                if (depth_ == kStates) return false;
                states_[depth_++] = rule_;
                break;
            case 0x0B:  // restore_state, the CFA's rule too (GCC writes none after it)
                if (depth_ == 0) return false;
                rule_ = states_[--depth_];
                break;
            case 0x0C: {  // def_cfa
                const std::uint64_t reg = r.ULeb128();
                // The operand here is a plain byte count; the _sf form below multiplies by the
                // data alignment, so -2 becomes +8 with -4.
                if (!SetCfa(reg, std::int64_t(r.ULeb128()))) return false;
                break;
            }
            case 0x12: {  // def_cfa_sf
                const std::uint64_t reg = r.ULeb128();
                if (!SetCfa(reg, r.SLeb128() * common_.DataAlignment)) return false;
                break;
            }
            case 0x0D:  // def_cfa_register
                // Changes the register and keeps the offset, as after a prologue copies the stack
                // pointer to the frame pointer.
                if (!SetCfa(r.ULeb128(), rule_.CfaOffset)) return false;
                break;
            case 0x0E:  // def_cfa_offset
                if (!SetCfa(rule_.CfaRegister, std::int64_t(r.ULeb128()))) return false;
                break;
            case 0x13:  // def_cfa_offset_sf
                if (!SetCfa(rule_.CfaRegister, r.SLeb128() * common_.DataAlignment)) return false;
                break;
            case 0x0F: {  // def_cfa_expression
                std::uint8_t reg = 0;
                std::int32_t offset = 0;
                bool deref = false;
                if (!SimpleExpression(r, r.ULeb128(), reg, offset, deref)) return false;
                // SetCfa clears the load flag, so CfaDeref must be set after it. Its result needs
                // no test: SimpleExpression has already bounded register and offset.
                SetCfa(reg, offset);
                rule_.CfaDeref = deref;
                break;
            }
            case 0x10: {  // expression: saved at register + offset
                const std::uint64_t reg = r.ULeb128();
                std::uint8_t base = 0;
                std::int32_t offset = 0;
                bool deref = false;
                if (!SimpleExpression(r, r.ULeb128(), base, offset, deref)) return false;
                // A rule can name a place at register + offset but no second load, so an
                // expression with one leaves the register undefined.
                Set(reg, deref ? TRegisterRule32{TRegisterPlace::Undefined, 0, 0}
                               : TRegisterRule32{TRegisterPlace::AtRegister, base, offset});
                break;
            }
            case 0x11: {  // offset_extended_sf
                const std::uint64_t reg = r.ULeb128();
                if (!SetOffset(reg, r.SLeb128())) return false;
                break;
            }
            // The operand is read just to reach the next instruction; the rule has no use for it.
            case 0x2E: r.ULeb128(); break;  // GNU_args_size
            case 0x2F: {  // GNU_negative_offset_extended
                const std::uint64_t reg = r.ULeb128();
                // The operand is a magnitude that is negated before scaling: 2 becomes -2, and
                // with a data alignment of -4 the place is CFA + 8.
                if (!SetOffset(reg, -std::int64_t(r.ULeb128()))) return false;
                break;
            }
            default: return false;  // set_loc, value rules, vendor forms
        }
    }
    // Reaching the end means that the last row extends to the end of the routine and holds Target.
    return r.Ok();
}

// A frame description: the routine it covers and where its instructions lie.
struct TDescription {
    // Begin is an address in the loaded image, Size a number of bytes.
    std::uint64_t Begin = 0, Size = 0;
    std::size_t Instructions = 0, End = 0;
};

// Reads the description whose body is [Body, End) with its common entry,
// kept in Common between calls (at CommonAt). False for damaged data.
bool ReadDescription(const TFrameSection& section, std::size_t body, std::size_t end, std::size_t& commonAt,
                     TCommon& common, TDescription& out) {
    const std::span<const std::uint8_t> bytes = section.Bytes;
    const std::uint32_t pointerSize = section.PointerSize == 8 ? 8 : 4;
    const std::uint64_t pointerMask = pointerSize == 8 ? ~std::uint64_t(0) : 0xFFFFFFFFu;
    TRecordReader reader(bytes, body, end);
    const std::uint64_t id = reader.Fixed(4);
    // The id is the distance back from its own field to the common entry: with the field at 0x1C
    // and id 0x1C, the entry is at 0. An id above body would point before the section.
    if (!reader.Ok() || id == 0 || id > body) return false;
    const std::size_t at = body - std::size_t(id);
    if (at != commonAt) {
        // Cleared before the read, because a failed ReadCommon can leave Common half overwritten
        // and a later description must not reuse it.
        commonAt = SIZE_MAX;
        if (!ReadCommon(bytes, at, pointerSize, common)) return false;
        commonAt = at;
    }
    // Address of the start field itself, to which a pc-relative value refers; it must be taken
    // before Encoded moves the reader.
    const std::uint64_t field = section.LoadedBase + section.Rva + reader.Position();
    const std::optional<std::uint64_t> start = reader.Encoded(common.Encoding, pointerSize);
    // The range is a length, so it uses the form of the encoding without the relation.
    const std::optional<std::uint64_t> range = reader.Encoded(common.Encoding & kFormMask, pointerSize);
    if (!start || !range) return false;
    // The mask wraps the sum to the pointer's width: field 0x00402020 plus a sign-extended -0x1020
    // gives 0x00401000.
    out.Begin = ((common.Encoding & kRelativeMask) == kPcRelative ? field + *start : *start) & pointerMask;
    out.Size = *range & pointerMask;
    if (common.Augmented) {
        const std::uint64_t length = reader.ULeb128();
        if (!reader.Ok() || !reader.Skip(length)) return false;
    }
    out.Instructions = reader.Position();
    out.End = end;
    return true;
}

// The rule at Address, which the description covers.
bool RuleOfDescription(const TFrameSection& section, const TCommon& common, const TDescription& description,
                       std::uint64_t address, TFrameRule32& rule) {
    rule = TFrameRule32{};
    rule.ReturnRegister = common.ReturnRegister;
    TRuleMachine machine(common, rule);
    // The address must not lie before description.Begin, since both runs start there. The common
    // entry's instructions set up the first row, which the description's own then modify.
    if (!machine.Run(section.Bytes, common.Instructions, common.End, description.Begin, address)) return false;
    // Belongs between the two runs: earlier there is nothing to restore to, later the routine's
    // own changes would count as initial.
    machine.KeepInitial();
    if (!machine.Run(section.Bytes, description.Instructions, description.End, description.Begin, address))
        return false;
    return machine.Usable();
}

// Whether the record whose body starts at Body is a description (not a
// common entry). False for a record too short to tell.
bool IsDescription(std::span<const std::uint8_t> bytes, std::size_t body, std::size_t end) {
    TRecordReader reader(bytes, body, end);
    const std::uint64_t id = reader.Fixed(4);
    return reader.Ok() && id != 0;
}

}  // namespace

// Reads the records in order and answers from the first description that covers Address. A damaged
// description met before that ends the search with false.
bool FindFrameRule32(const TFrameSection& section, std::uint64_t address, TFrameRule32& rule) noexcept {
    const std::span<const std::uint8_t> bytes = section.Bytes;
    // The common entry read last: descriptions mostly share one.
    std::size_t commonAt = SIZE_MAX;
    TCommon common;
    std::size_t position = 0, body = 0, end = 0;
    for (; position < bytes.size() && RecordAt(bytes, position, body, end); position = end) {
        if (!IsDescription(bytes, body, end)) continue;
        TDescription description;
        if (!ReadDescription(section, body, end, commonAt, common, description)) return false;
        // Subtracting after the lower-bound test avoids forming Begin + Size, which could wrap. A
        // description of size 0 covers nothing.
        if (address < description.Begin || address - description.Begin >= description.Size) continue;
        return RuleOfDescription(section, common, description, address, rule);
    }
    return false;
}

// Counts by the id alone, without reading further, so the result is an upper limit for the entries
// IndexFrameDescriptions32 can produce.
std::size_t CountFrameDescriptions32(const TFrameSection& section) noexcept {
    const std::span<const std::uint8_t> bytes = section.Bytes;
    std::size_t count = 0, position = 0, body = 0, end = 0;
    for (; position < bytes.size() && RecordAt(bytes, position, body, end); position = end)
        if (IsDescription(bytes, body, end)) ++count;
    return count;
}

// Fills entries with offsets from the image's base, sorts them by start and returns how many are
// in use. FindIndexedFrameRule32 relies on both the order and the Reach values.
std::size_t IndexFrameDescriptions32(const TFrameSection& section, std::span<TFrameIndexEntry32> entries) noexcept {
    const std::span<const std::uint8_t> bytes = section.Bytes;
    std::size_t commonAt = SIZE_MAX;
    TCommon common;
    std::size_t count = 0, position = 0, body = 0, end = 0;
    for (; position < bytes.size() && count < entries.size() && RecordAt(bytes, position, body, end);
         position = end) {
        TDescription d;
        // An unreadable description is skipped here, whereas FindFrameRule32 gives up at one.
        if (!IsDescription(bytes, body, end) || !ReadDescription(section, body, end, commonAt, common, d)) continue;
        // Only the part inside the image is asked for.
        const std::uint64_t imageEnd = section.LoadedBase + section.ImageSize;
        const std::uint64_t first = std::max(d.Begin, section.LoadedBase);
        // Cuts the extent at the image's end without adding first: with the image ending at
        // 0x405000, begin 0x404F00 and size 0x200, just 0x100 bytes remain, so last is 0x405000. A
        // begin beyond the end leaves an empty extent, dropped next.
        const std::uint64_t last = d.Size > imageEnd - std::min(d.Begin, imageEnd) ? imageEnd : d.Begin + d.Size;
        if (first >= last) continue;
        entries[count++] = {std::uint32_t(first - section.LoadedBase), std::uint32_t(last - section.LoadedBase),
                            std::uint32_t(position), 0};
    }
    const std::span<TFrameIndexEntry32> used = entries.first(count);
    std::sort(used.begin(), used.end(), [](const TFrameIndexEntry32& a, const TFrameIndexEntry32& b) {
        return a.Begin != b.Begin ? a.Begin < b.Begin : a.Record < b.Record;
    });
    std::uint32_t reach = 0;
    // Reach is the highest End among this entry and those before it. Extents 10-80, 20-30 and
    // 40-50 (hex) all get reach 80, which tells a backward search whether going on can help.
    for (TFrameIndexEntry32& e : used) e.Reach = reach = std::max(reach, e.End);
    return count;
}

bool FindIndexedFrameRule32(const TFrameSection& section, std::span<const TFrameIndexEntry32> index,
                            std::uint64_t address, TFrameRule32& rule) noexcept {
    // Tested before narrowing, so that the offset fits 32 bits.
    if (address < section.LoadedBase || address - section.LoadedBase >= section.ImageSize) return false;
    const std::uint32_t offset = std::uint32_t(address - section.LoadedBase);
    // Finds the first entry that begins after the offset; candidates lie before it.
    auto it = std::upper_bound(index.begin(), index.end(), offset,
                               [](std::uint32_t value, const TFrameIndexEntry32& e) { return value < e.Begin; });
    // Descriptions that overlap (damaged or left by the linker) give the
    // first in the section that covers Address, as a reading in order would.
    std::uint32_t record = UINT32_MAX;
    // Walks back while some earlier entry still reaches past the offset. For offset 60 in 10-80,
    // 20-30, 40-50 (hex) it passes the last two and finds the first; at a Reach of 60 or less it
    // could stop.
    while (it != index.begin() && (it - 1)->Reach > offset) {
        --it;
        if (it->End > offset) record = std::min(record, it->Record);
    }
    if (record == UINT32_MAX) return false;
    std::size_t body = 0, end = 0, commonAt = SIZE_MAX;
    TCommon common;
    TDescription description;
    // The index holds just the record's position; the rule is read anew from the section, which
    // must be the one the index was made from.
    return RecordAt(section.Bytes, record, body, end) &&
           ReadDescription(section, body, end, commonAt, common, description) &&
           RuleOfDescription(section, common, description, address, rule);
}

// A reader must announce itself before it loads any slot, and stay announced while it uses a
// module it found.
TKeptFrameRules32::TReading::TReading(TKeptFrameRules32& kept) noexcept : kept_(kept) { kept_.readers_.fetch_add(1); }

TKeptFrameRules32::TReading::~TReading() {
    // The count drops first, so that the last reader to leave sees zero and frees what was retired
    // meanwhile.
    kept_.readers_.fetch_sub(1);
    kept_.FreeRetired();
}

// Offers each occupied slot to visit until it returns true, and gives back that module, or nil.
// The slot is passed along so that the visitor can retire its module.
template <class TVisit>
TKeptFrameRules32::TModule* TKeptFrameRules32::Visit(TVisit visit) noexcept {
    for (TSlots* slots = &slots_; slots; slots = slots->Next.load(std::memory_order_acquire))
        for (std::atomic<TModule*>& slot : slots->Slot)
            if (TModule* module = slot.load(std::memory_order_acquire); module && visit(slot, module)) return module;
    return nullptr;
}

// Puts a chain from first to last in front of the retired list. A failed exchange reloads the
// current head into last->NextRetired, so the loop body has nothing to do.
void TKeptFrameRules32::PushRetired(TModule* first, TModule* last) noexcept {
    last->NextRetired = retired_.load();
    while (!retired_.compare_exchange_weak(last->NextRetired, first)) {
    }
}

void TKeptFrameRules32::Retire(std::atomic<TModule*>& slot, TModule* module) noexcept {
    TModule* expected = module;
    // The exchange succeeds for one thread alone, so a module enters the retired list once even
    // when several threads retire it together.
    if (slot.compare_exchange_strong(expected, nullptr)) PushRetired(module, module);
}

// The records taken out are taken first and the readers counted after: a
// reader that may hold one had announced itself before it was taken.
void TKeptFrameRules32::FreeRetired() noexcept {
    if (retired_.load() == nullptr) return;
    // Taking the whole list in one exchange gives it a single owner; no other thread can free the
    // same modules.
    TModule* list = retired_.exchange(nullptr);
    if (list == nullptr) return;
    if (readers_.load() != 0) {  // left to the last reader
        TModule* last = list;
        while (last->NextRetired) last = last->NextRetired;
        PushRetired(list, last);
        return;
    }
    while (list) {
        // Read before Discard, which frees the memory that holds the link.
        TModule* next = list->NextRetired;
        Discard(list);
        list = next;
    }
}

// A module with the same base but another identity belongs to an image no longer there; it is
// retired on the way and the search goes on.
TKeptFrameRules32::TModule* TKeptFrameRules32::Find(std::uintptr_t base, const TImageIdentity32& identity) noexcept {
    return Visit([&](std::atomic<TModule*>& slot, TModule* module) {
        if (module->Base != base) return false;
        if (module->Identity == identity) return true;
        Retire(slot, module);
        return false;
    });
}

// Reserves Size bytes behind the TModule in the same block, so one Free releases both. Nil when
// there is no memory; no other thread sees the module until Keep stores it.
TKeptFrameRules32::TModule* TKeptFrameRules32::Make(std::uintptr_t base, const TImageIdentity32& identity,
                                                    std::uint32_t rva, std::uint32_t size) noexcept {
    void* pages = pages_.Allocate(sizeof(TModule) + size);
    if (pages == nullptr) return nullptr;
    auto* module = new (pages) TModule;
    module->Base = base;
    module->Identity = identity;
    module->Rva = rva;
    module->Size = size;
    return module;
}

void TKeptFrameRules32::Discard(TModule* module) noexcept {
    if (module->Index) pages_.Free(module->Index);
    pages_.Free(module);
}

// Takes over the module, whose section bytes must be in place since they are indexed here. The
// result may be a different module already kept, or nil without memory; in both cases the one
// passed in is gone.
TKeptFrameRules32::TModule* TKeptFrameRules32::Keep(TModule* module) noexcept {
    if (TModule* kept = Find(module->Base, module->Identity)) {
        Discard(module);
        return kept;
    }
    // A module without descriptions gets no index but is still kept, so that it is found next
    // time.
    if (const std::size_t count = module->Size ? CountFrameDescriptions32(module->Section()) : 0) {
        module->Index = static_cast<TFrameIndexEntry32*>(pages_.Allocate(count * sizeof(TFrameIndexEntry32)));
        if (module->Index == nullptr) {
            Discard(module);
            return nullptr;
        }
        module->Entries = IndexFrameDescriptions32(module->Section(), {module->Index, count});
    }
    for (TSlots* slots = &slots_;;) {
        for (std::atomic<TModule*>& slot : slots->Slot) {
            TModule* expected = nullptr;
            // The plain load passes occupied slots cheaply. Storing the pointer makes the module
            // visible to readers, so its fields and index must be complete by now.
            if (slot.load() == nullptr && slot.compare_exchange_strong(expected, module)) return module;
        }
        TSlots* next = slots->Next.load();
        if (next == nullptr) {
            void* pages = pages_.Allocate(sizeof(TSlots));
            if (pages == nullptr) {
                Discard(module);
                return nullptr;
            }
            TSlots* fresh = new (pages) TSlots;
            // The new block carries the module before it is linked, so one exchange publishes
            // both.
            fresh->Slot[0].store(module);
            // On failure the exchange puts the other thread's block into next, where the search
            // for a free slot continues.
            if (slots->Next.compare_exchange_strong(next, fresh)) return module;
            pages_.Free(pages);  // another thread added slots first: try those
        }
        slots = next;
    }
}

void TKeptFrameRules32::Forget(std::uintptr_t base) noexcept {
    // Keeps modules alive while their Base is read; its destructor then frees the retired ones if
    // no other reader is active.
    const TReading reading(*this);
    Visit([&](std::atomic<TModule*>& slot, TModule* module) {
        if (module->Base == base) Retire(slot, module);
        // Returning false makes the walk cover all slots, so every module found at this base is
        // retired.
        return false;
    });
}

}  // namespace tolvane::errorreport
