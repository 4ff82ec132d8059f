"""Reads the inlined routines of a linked image from its DWARF data: for
every inlined instance of a routine, its code ranges, its nesting depth, the
routine's qualified name and first line, and the file and line of the call
that inlined it. The library data carries them so that a call stack lists an
inline chain as addr2line -i does.

Everything is read here with struct: the entries of .debug_info an
abbreviation table at a time, and of each line program only its file table,
since only a few attributes of a few kinds of entry are wanted (a general
DWARF library's parse of every entry costs several times more: tens of
seconds per program)."""

import os
import struct


def pe_sections(path):
    """Name -> bytes of every section of a PE image (long names through
    the COFF string table), and whether the image is 64-bit."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, _, symbols, nsymbols, opt_size = struct.unpack_from("<HIIIH", data, pe + 6)
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    strings = symbols + 18 * nsymbols
    out = {}
    for i in range(count):
        at = pe + 24 + opt_size + 40 * i
        raw, vsize, _, rsize, rptr = struct.unpack_from("<8sIIII", data, at)
        name = raw.rstrip(b"\0").decode("ascii", "replace")
        if name.startswith("/") and symbols:
            offset = int(name[1:])
            end = data.index(b"\0", strings + offset)
            name = data[strings + offset:end].decode("ascii", "replace")
        out[name] = data[rptr:rptr + min(vsize, rsize) if vsize else rsize]
    return out, magic == 0x20B


# Tags and attributes (DWARF 4 and 5).
T_COMPILE_UNIT, T_PARTIAL_UNIT = 0x11, 0x3C
T_SUBPROGRAM, T_LEXICAL_BLOCK, T_INLINED = 0x2E, 0x0B, 0x1D
T_NAMESPACE, T_CLASS, T_STRUCT, T_UNION = 0x39, 0x02, 0x13, 0x17
A_SIBLING, A_NAME, A_LOW_PC, A_HIGH_PC, A_RANGES = 0x01, 0x03, 0x11, 0x12, 0x55
A_DECL_LINE, A_SPECIFICATION, A_ABSTRACT_ORIGIN = 0x3B, 0x47, 0x31
A_CALL_FILE, A_CALL_LINE, A_LINKAGE_NAME, A_MIPS_LINKAGE_NAME = 0x58, 0x59, 0x6E, 0x2007
A_STMT_LIST, A_DECL_FILE = 0x10, 0x3A
F_ADDR, F_REF_ADDR, F_IMPLICIT_CONST = 0x01, 0x10, 0x21
_WANTED = {A_NAME, A_LOW_PC, A_HIGH_PC, A_RANGES, A_DECL_LINE, A_SPECIFICATION, A_ABSTRACT_ORIGIN, A_CALL_FILE,
           A_CALL_LINE, A_LINKAGE_NAME, A_MIPS_LINKAGE_NAME, A_STMT_LIST, A_DECL_FILE}
_REFERENCE_FORMS = {0x11, 0x12, 0x13, 0x14, 0x15}  # CU-relative references
_ROUTINE_SCOPES = (T_NAMESPACE, T_CLASS, T_STRUCT, T_UNION)

# How an attribute read with struct becomes its value: as read, a reference
# within the unit (made a section offset), an offset into .debug_str or
# .debug_line_str (the string there), or the form's constant (no bytes).
_PLAIN, _REFERENCE, _STRING, _LINE_STRING, _CONSTANT = range(5)
_FORM_KINDS = {0x11: _REFERENCE, 0x12: _REFERENCE, 0x13: _REFERENCE, 0x14: _REFERENCE, 0x0E: _STRING,
               0x1F: _LINE_STRING}


_structs = {}


def _struct_of(fmt):
    found = _structs.get(fmt)
    if found is None:
        found = _structs[fmt] = struct.Struct(fmt)
    return found


def _fixed_formats(address_size, offset_size):
    """Form -> struct format of the forms of fixed size (those value() reads
    as one number; data16 and the 3-byte forms go through value())."""
    address = "Q" if address_size == 8 else "I"
    offset = "Q" if offset_size == 8 else "I"
    formats = {F_ADDR: address, 0x0C: "B"}  # addr, flag
    formats.update(dict.fromkeys((0x0B, 0x11, 0x25, 0x29), "B"))  # data1, ref1, strx1, addrx1
    formats.update(dict.fromkeys((0x05, 0x12, 0x26, 0x2A), "H"))  # data2, ref2, strx2, addrx2
    formats.update(dict.fromkeys((0x06, 0x13, 0x1C, 0x28, 0x2C), "I"))  # data4, ref4, ref_sup4, strx4, addrx4
    formats.update(dict.fromkeys((0x07, 0x14, 0x20, 0x24), "Q"))  # data8, ref8, ref_sig8, ref_sup8
    # strp, line_strp, sec_offset, ref_addr, strp_sup, GNU_ref_alt, GNU_strp_alt
    formats.update(dict.fromkeys((0x0E, 0x1F, 0x17, F_REF_ADDR, 0x1D, 0x1F20, 0x1F21), offset))
    return formats


class _Reader:
    """The entries of .debug_info read with struct."""

    def __init__(self, sections, is64):
        self.info = sections[".debug_info"]
        self.abbrev = sections.get(".debug_abbrev", b"")
        self.strings = sections.get(".debug_str", b"")
        self.line_strings = sections.get(".debug_line_str", b"")
        self.rnglists = sections.get(".debug_rnglists", b"")
        self.ranges = sections.get(".debug_ranges", b"")
        self.line = sections.get(".debug_line", b"")
        self.address_size = 8 if is64 else 4
        self.tables = {}
        self.layouts = {}

    @staticmethod
    def uleb(data, at):
        result = shift = 0
        while True:
            b = data[at]
            at += 1
            result |= (b & 0x7F) << shift
            if b < 0x80:
                return result, at
            shift += 7

    @staticmethod
    def sleb(data, at):
        result = shift = 0
        while True:
            b = data[at]
            at += 1
            result |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                if b & 0x40:
                    result -= 1 << shift
                return result, at

    def table(self, offset):
        """An abbreviation table: code -> (tag, children, [(attribute, form, constant)])."""
        found = self.tables.get(offset)
        if found is not None:
            return found
        table, at, data = {}, offset, self.abbrev
        while True:
            code, at = self.uleb(data, at)
            if code == 0:
                break
            tag, at = self.uleb(data, at)
            children = data[at]
            at += 1
            forms = []
            while True:
                name, at = self.uleb(data, at)
                form, at = self.uleb(data, at)
                constant = None
                if form == F_IMPLICIT_CONST:
                    constant, at = self.sleb(data, at)
                if name == 0 and form == 0:
                    break
                forms.append((name, form, constant))
            table[code] = (tag, children, forms)
        self.tables[offset] = table
        return table

    def c_string(self, data, at):
        end = data.index(b"\0", at)
        return data[at:end], end + 1

    def value(self, form, at, unit, constant, data=None):
        """(value, next position) of one attribute (of .debug_info, or of Data
        read with the unit's sizes); references as section offsets."""
        data = self.info if data is None else data
        offset_size, a = unit["offset_size"], self.address_size
        if form == F_ADDR:
            return int.from_bytes(data[at:at + a], "little"), at + a
        if form in (0x0B, 0x11, 0x25, 0x29):  # data1, ref1, strx1, addrx1
            v = data[at]
            return (v + unit["offset"] if form == 0x11 else v), at + 1
        if form in (0x05, 0x12, 0x26, 0x2A):  # data2, ref2, strx2, addrx2
            v = struct.unpack_from("<H", data, at)[0]
            return (v + unit["offset"] if form == 0x12 else v), at + 2
        if form in (0x27, 0x2B):  # strx3, addrx3
            return int.from_bytes(data[at:at + 3], "little"), at + 3
        if form in (0x06, 0x13, 0x1C, 0x28, 0x2C):  # data4, ref4, ref_sup4, strx4, addrx4
            v = struct.unpack_from("<I", data, at)[0]
            return (v + unit["offset"] if form == 0x13 else v), at + 4
        if form in (0x07, 0x14, 0x20, 0x24):  # data8, ref8, ref_sig8, ref_sup8
            v = struct.unpack_from("<Q", data, at)[0]
            return (v + unit["offset"] if form == 0x14 else v), at + 8
        if form == 0x1E:  # data16
            return None, at + 16
        if form in (0x0F, 0x15, 0x1A, 0x1B, 0x22, 0x23):  # udata, ref_udata, strx, addrx, loclistx, rnglistx
            v, at = self.uleb(data, at)
            return (v + unit["offset"] if form == 0x15 else v), at
        if form == 0x0D:  # sdata
            return self.sleb(data, at)
        if form in (0x0E, 0x1F, 0x17, F_REF_ADDR, 0x1D, 0x1F20, 0x1F21):  # strp, line_strp, sec_offset, ...
            v = int.from_bytes(data[at:at + offset_size], "little")
            if form == 0x0E:
                return self.c_string(self.strings, v)[0], at + offset_size
            if form == 0x1F:
                return self.c_string(self.line_strings, v)[0], at + offset_size
            return v, at + offset_size
        if form == 0x08:  # string
            return self.c_string(data, at)
        if form == 0x0C:  # flag
            return data[at], at + 1
        if form == 0x19:  # flag_present
            return 1, at
        if form == F_IMPLICIT_CONST:
            return constant, at
        if form in (0x09, 0x18):  # block, exprloc
            n, at = self.uleb(data, at)
            return None, at + n
        if form == 0x0A:  # block1
            return None, at + 1 + data[at]
        if form == 0x03:  # block2
            return None, at + 2 + struct.unpack_from("<H", data, at)[0]
        if form == 0x04:  # block4
            return None, at + 4 + struct.unpack_from("<I", data, at)[0]
        if form == 0x16:  # indirect
            real, at = self.uleb(data, at)
            return self.value(real, at, unit, constant, data)
        raise ValueError("DWARF form %#x is not read" % form)

    def layout(self, offset, offset_size):
        """The abbreviation table at Offset compiled for units of Offset_size:
        code -> (tag, children, steps). A step reads a run of fixed-size
        attributes with one struct call, (Struct, [(index, attribute, form,
        kind, constant)] of the wanted ones), or one attribute of variable
        size through value(), (None, (attribute, form, constant))."""
        found = self.layouts.get((offset, offset_size))
        if found is not None:
            return found
        sizes = _fixed_formats(self.address_size, offset_size)
        skips = {form: "%dx" % struct.calcsize("<" + f) for form, f in sizes.items()}
        layout = {}
        for code, (tag, children, forms) in self.table(offset).items():
            steps, fmt, fields, count = [], "<", [], 0
            for name, form, constant in forms:
                wanted = name in _WANTED
                if form in (0x19, F_IMPLICIT_CONST):  # flag_present, implicit_const: no bytes
                    if wanted:
                        fields.append((None, name, form, _CONSTANT, 1 if form == 0x19 else constant))
                elif form in sizes:
                    if wanted:
                        fmt += sizes[form]
                        fields.append((count, name, form, _FORM_KINDS.get(form, _PLAIN), None))
                        count += 1
                    else:
                        fmt += skips[form]
                else:
                    if fmt != "<" or fields:
                        steps.append((_struct_of(fmt), fields))
                    steps.append((None, (name, form, constant)))
                    fmt, fields, count = "<", [], 0
            if fmt != "<" or fields:
                steps.append((_struct_of(fmt), fields))
            layout[code] = (tag, children, steps)
        self.layouts[(offset, offset_size)] = layout
        return layout

    def entry(self, at, unit):
        """(tag, children, attributes wanted, next position) of the entry at At."""
        data = self.info
        code = data[at]
        if code < 0x80:
            at += 1
        else:
            code, at = self.uleb(data, at)
        if code == 0:
            return None, False, None, at
        tag, children, steps = unit["layout"][code]
        attributes = {}
        for fixed, fields in steps:
            if fixed is None:
                name, form, constant = fields
                v, at = self.value(form, at, unit, constant)
                if name in _WANTED:
                    attributes[name] = (v, form)
                continue
            values = fixed.unpack_from(data, at)
            at += fixed.size
            for index, name, form, kind, constant in fields:
                if kind == _PLAIN:
                    v = values[index]
                elif kind == _REFERENCE:
                    v = values[index] + unit["offset"]
                elif kind == _STRING:
                    v = self.c_string(self.strings, values[index])[0]
                elif kind == _LINE_STRING:
                    v = self.c_string(self.line_strings, values[index])[0]
                else:
                    v = constant
                attributes[name] = (v, form)
        return tag, children, attributes, at

    def units(self):
        data, at = self.info, 0
        while at < len(data):
            length = struct.unpack_from("<I", data, at)[0]
            offset_size, header = 4, 4
            if length == 0xFFFFFFFF:
                length = struct.unpack_from("<Q", data, at + 4)[0]
                offset_size, header = 8, 12
            version = struct.unpack_from("<H", data, at + header)[0]
            if version >= 5:
                abbrev = int.from_bytes(data[at + header + 4:at + header + 4 + offset_size], "little")
                first = at + header + 4 + offset_size
            else:
                abbrev = int.from_bytes(data[at + header + 2:at + header + 2 + offset_size], "little")
                first = at + header + 2 + offset_size + 1
            end = at + header + length
            yield {"offset": at, "first": first, "end": end, "version": version, "offset_size": offset_size,
                   "table": self.table(abbrev), "layout": self.layout(abbrev, offset_size)}
            at = end

    def range_list(self, unit, offset, base):
        """The [low, high) ranges of a list (DWARF 5 .debug_rnglists, else .debug_ranges)."""
        out = []
        a = self.address_size
        if unit["version"] >= 5:
            data, at = self.rnglists, offset
            while True:
                kind = data[at]
                at += 1
                if kind == 0:  # end_of_list
                    return out
                if kind == 4:  # offset_pair
                    lo, at = self.uleb(data, at)
                    hi, at = self.uleb(data, at)
                    out.append((base + lo, base + hi))
                elif kind == 5:  # base_address
                    base = int.from_bytes(data[at:at + a], "little")
                    at += a
                elif kind == 6:  # start_end
                    lo = int.from_bytes(data[at:at + a], "little")
                    hi = int.from_bytes(data[at + a:at + 2 * a], "little")
                    at += 2 * a
                    out.append((lo, hi))
                elif kind == 7:  # start_length
                    lo = int.from_bytes(data[at:at + a], "little")
                    n, at = self.uleb(data, at + a)
                    out.append((lo, lo + n))
                else:  # the forms through .debug_addr: not in this toolchain's data
                    return out
        data, at = self.ranges, offset
        mask = (1 << (8 * a)) - 1
        while at + 2 * a <= len(data):
            lo = int.from_bytes(data[at:at + a], "little")
            hi = int.from_bytes(data[at + a:at + 2 * a], "little")
            at += 2 * a
            if lo == 0 and hi == 0:
                break
            if lo == mask:
                base = hi
            else:
                out.append((base + lo, base + hi))
        return out


    def file_names(self, offset):
        """The file table of the line program at Offset of .debug_line:
        index -> base name (from 0 in DWARF 5, from 1 before)."""
        data = self.line
        if offset is None or offset + 4 > len(data):
            return {}
        at, offset_size = offset + 4, 4
        if struct.unpack_from("<I", data, offset)[0] == 0xFFFFFFFF:
            at, offset_size = offset + 12, 8
        version = struct.unpack_from("<H", data, at)[0]
        at += 2
        if version >= 5:
            at += 2  # address size, segment selector size
        at += offset_size + 1 + (1 if version >= 4 else 0) + 3  # header length ... line range
        opcode_base = data[at]
        at += opcode_base  # the standard opcodes' lengths
        unit = {"offset": 0, "offset_size": offset_size}
        names = {}
        if version >= 5:
            # Directories, then files, each as a list of (content, form) entries.
            for table in ("directories", "files"):
                formats = []
                count = data[at]
                at += 1
                for _ in range(count):
                    content, at = self.uleb(data, at)
                    form, at = self.uleb(data, at)
                    formats.append((content, form))
                entries, at = self.uleb(data, at)
                for i in range(entries):
                    for content, form in formats:
                        v, at = self.value(form, at, unit, None, data)
                        if table == "files" and content == 1 and isinstance(v, bytes):  # the path
                            names[i] = _base_name(v)
            return names
        while data[at]:  # the include directories
            at = data.index(b"\0", at) + 1
        at += 1
        index = 1
        while data[at]:
            name, at = self.c_string(data, at)
            for _ in range(3):  # directory, time, length
                _, at = self.uleb(data, at)
            names[index] = _base_name(name)
            index += 1
        return names


def _base_name(raw):
    return os.path.basename(raw.decode("utf-8", "replace").replace("\\", "/"))


class Inline:
    """One code range of an inlined instance of a routine (RVAs). Signature
    tells whether the name is a demangled signature (with its parameters)
    or the routine's plain qualified name."""

    __slots__ = ("start", "end", "depth", "name", "signature", "decl_line", "call_file", "call_line")

    def __init__(self, start, end, depth, name, signature, decl_line, call_file, call_line):
        self.start, self.end, self.depth = start, end, depth
        self.name, self.signature = name, signature
        self.decl_line, self.call_file, self.call_line = decl_line, call_file, call_line


def _code_ranges(reader, unit, attrs, unit_base, base, code_start, code_end):
    """An entry's code ranges as RVAs within the code section."""
    high = attrs.get(A_HIGH_PC)
    if high is not None and A_LOW_PC in attrs:
        # One range, the common case: no list built to be filtered.
        lo = attrs[A_LOW_PC][0]
        hi = high[0] if high[1] == F_ADDR else lo + high[0]
        lo, hi = lo - base, hi - base
        return [(lo, hi)] if code_start <= lo < hi <= code_end else []
    if A_RANGES not in attrs:
        return []
    low, high = code_start + base, code_end + base
    return [(lo - base, hi - base) for lo, hi in reader.range_list(unit, attrs[A_RANGES][0], unit_base)
            if low <= lo < hi <= high]


def read_inlines(image, base, code_start, code_end, demangle, bodies=None):
    """Every inlined instance's ranges within the code section, depth 1 for
    one inlined straight into an out-of-line routine. Demangle(list of
    mangled names) gives their demangled forms. A list given as Bodies
    receives (start, end, file) of every out-of-line routine's code range
    (RVAs), the file the base name of the file that declares the routine."""
    sections, is64 = pe_sections(image)
    if ".debug_info" not in sections:
        return []
    reader = _Reader(sections, is64)
    found = []  # (ranges, depth, origin offset, call file, call line)
    files_of = {}
    units_of = []  # (first, end, unit) for references into other units
    routines = {}  # offset -> (attributes, parent scope offset) of every routine entry
    scopes = {}  # offset -> (name, parent scope offset) of namespaces and classes
    unit_of = {}  # routine entry offset -> (unit offset, line program) whose file table it uses
    body_entries = []  # (ranges, offset) of the out-of-line routines
    for unit in reader.units():
        units_of.append(unit)
        at, end = unit["first"], unit["end"]
        tag, children, attrs, at = reader.entry(at, unit)
        if tag not in (T_COMPILE_UNIT, T_PARTIAL_UNIT):
            continue
        unit_base = attrs.get(A_LOW_PC, (0, 0))[0] or 0
        line_program = attrs.get(A_STMT_LIST, (None, 0))[0]
        unit_offset, entry = unit["offset"], reader.entry
        # The walk: (tag, depth of inlining, scope offset) of each open entry.
        stack = [(tag, 0, None)] if children else []
        while at < end and stack:
            offset = at
            tag, children, attrs, at = entry(at, unit)
            if tag is None:
                stack.pop()
                continue
            _, depth, scope = stack[-1]
            if tag == T_SUBPROGRAM:
                routines[offset] = (attrs, scope)
                depth = 0
                if bodies is not None:
                    unit_of[offset] = (unit_offset, line_program)
                    ranges = _code_ranges(reader, unit, attrs, unit_base, base, code_start, code_end)
                    if ranges:
                        body_entries.append((ranges, offset))
            elif tag in _ROUTINE_SCOPES:
                name = attrs.get(A_NAME, (None, 0))[0]
                scopes[offset] = (name.decode("utf-8", "replace") if name else None, scope, tag)
                scope = offset
            elif tag == T_INLINED:
                ranges = _code_ranges(reader, unit, attrs, unit_base, base, code_start, code_end)
                if ranges and A_ABSTRACT_ORIGIN in attrs:
                    files = files_of.get(unit_offset)
                    if files is None:
                        files = files_of[unit_offset] = reader.file_names(line_program)
                    found.append((ranges, depth + 1, attrs[A_ABSTRACT_ORIGIN][0],
                                  files.get(attrs.get(A_CALL_FILE, (None, 0))[0], "?"),
                                  attrs.get(A_CALL_LINE, (0, 0))[0] or 0))
                depth += 1
            if children:
                stack.append((tag, depth, scope))

    def routine(offset, hops=0):
        """(linkage name, plain name, first line) of the routine entry at Offset."""
        entry = routines.get(offset)
        if entry is None:
            return None, None, 0
        attrs, scope = entry
        linkage = attrs.get(A_LINKAGE_NAME, attrs.get(A_MIPS_LINKAGE_NAME, (None, 0)))[0]
        name = attrs.get(A_NAME, (None, 0))[0]
        decl = attrs.get(A_DECL_LINE, (0, 0))[0] or 0
        if (linkage is None or name is None or not decl) and hops < 8:
            for key in (A_SPECIFICATION, A_ABSTRACT_ORIGIN):
                if key in attrs:
                    other_linkage, other_name, other_decl = routine(attrs[key][0], hops + 1)
                    if linkage is None and other_linkage:
                        linkage = other_linkage.encode("utf-8")
                    if name is None and other_name:
                        return (linkage.decode("utf-8", "replace") if linkage else None, other_name,
                                decl or other_decl)
                    decl = decl or other_decl
        plain = None
        if name is not None:
            parts = [name.decode("utf-8", "replace")]
            while scope is not None:
                scope_name, scope, kind = scopes[scope]
                if scope_name:
                    parts.insert(0, scope_name)
                elif kind == T_NAMESPACE:
                    parts.insert(0, "(anonymous namespace)")
            plain = "::".join(parts)
        return (linkage.decode("utf-8", "replace") if linkage else None), plain, decl

    def declared_in(offset, hops=0):
        """The base name of the file that declares the routine entry at Offset:
        its own, else its abstract origin's or its declaration's."""
        entry = routines.get(offset)
        if entry is None:
            return None
        attrs = entry[0]
        if A_DECL_FILE in attrs and offset in unit_of:
            unit_offset, line_program = unit_of[offset]
            if unit_offset not in files_of:
                files_of[unit_offset] = reader.file_names(line_program)
            return files_of[unit_offset].get(attrs[A_DECL_FILE][0])
        for key in (A_ABSTRACT_ORIGIN, A_SPECIFICATION):
            if key in attrs and hops < 8:
                found_file = declared_in(attrs[key][0], hops + 1)
                if found_file:
                    return found_file
        return None

    if bodies is not None:
        for ranges, offset in body_entries:
            name = declared_in(offset)
            if name:
                bodies.extend((lo, hi, name) for lo, hi in ranges)

    named = {}
    for _, _, origin, _, _ in found:
        if origin not in named:
            named[origin] = routine(origin)
    mangled = sorted({n[0] for n in named.values() if n[0]})
    plain = dict(zip(mangled, demangle(mangled))) if mangled else {}
    out = []
    for ranges, depth, origin, call_file, call_line in found:
        linkage, name, decl = named[origin]
        full = plain.get(linkage) if linkage else None
        for lo, hi in ranges:
            out.append(Inline(lo, hi, depth, full or name or "?", full is not None, decl, call_file, call_line))
    out.sort(key=lambda r: (r.start, r.depth))
    return out
