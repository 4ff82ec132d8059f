"""Reads the inlined routines of a linked image from its DWARF data
(.debug_info and the sections it refers to, read with pyelftools from the
PE file's sections): for every inlined instance of a routine, its code
ranges, its nesting depth, the routine's qualified name and first line, and
the file and line of the call that inlined it. The library data carries them
so that a call stack lists an inline chain as addr2line -i does."""

import io
import os
import struct

from elftools.dwarf.dwarfinfo import DebugSectionDescriptor, DwarfConfig, DWARFInfo
from elftools.dwarf.ranges import RangeEntry, BaseAddressEntry

_SECTIONS = ("info", "aranges", "abbrev", "frame", "eh_frame", "str", "loc", "ranges", "line", "pubtypes",
             "pubnames", "addr", "str_offsets", "line_str", "loclists", "rnglists", "sup", "gnu_debugaltlink")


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


def _dwarf(path):
    sections, is64 = pe_sections(path)

    def descriptor(short):
        name = ".debug_" + short if short not in ("eh_frame", "gnu_debugaltlink") else "." + short
        body = sections.get(name)
        if body is None:
            return None
        return DebugSectionDescriptor(io.BytesIO(body), name, 0, len(body), 0)

    if ".debug_info" not in sections:
        return None
    config = DwarfConfig(little_endian=True, machine_arch="x64" if is64 else "x86",
                         default_address_size=8 if is64 else 4)
    return DWARFInfo(config, *[descriptor(s) for s in _SECTIONS])


def _attr(die, name):
    a = die.attributes.get(name)
    return None if a is None else a.value


def _referred(die, name):
    a = die.attributes.get(name)
    if a is None:
        return None
    try:
        return die.get_DIE_from_attribute(name)
    except Exception:  # a reference pyelftools cannot follow
        return None


def _linkage_name(die, depth=0):
    """The mangled name of a routine, through its specification and abstract origin."""
    for key in ("DW_AT_linkage_name", "DW_AT_MIPS_linkage_name"):
        value = _attr(die, key)
        if value:
            return value.decode("utf-8", "replace")
    if depth < 8:
        for key in ("DW_AT_specification", "DW_AT_abstract_origin"):
            other = _referred(die, key)
            if other is not None:
                found = _linkage_name(other, depth + 1)
                if found:
                    return found
    return None


def _plain_name(die, depth=0):
    """The routine's own name with the names of its enclosing namespaces and classes."""
    name = _attr(die, "DW_AT_name")
    if name is None and depth < 8:
        for key in ("DW_AT_specification", "DW_AT_abstract_origin"):
            other = _referred(die, key)
            if other is not None:
                return _plain_name(other, depth + 1)
        return None
    parts = [name.decode("utf-8", "replace")] if name else []
    parent = die.get_parent()
    while parent is not None and parent.tag in ("DW_TAG_namespace", "DW_TAG_class_type", "DW_TAG_structure_type",
                                                "DW_TAG_union_type"):
        pname = _attr(parent, "DW_AT_name")
        if pname:
            parts.insert(0, pname.decode("utf-8", "replace"))
        elif parent.tag == "DW_TAG_namespace":
            parts.insert(0, "(anonymous namespace)")
        parent = parent.get_parent()
    return "::".join(parts) if parts else None


def _decl_line(die, depth=0):
    line = _attr(die, "DW_AT_decl_line")
    if line is None and depth < 8:
        for key in ("DW_AT_specification", "DW_AT_abstract_origin"):
            other = _referred(die, key)
            if other is not None:
                return _decl_line(other, depth + 1)
    return line or 0


def _ranges(dwarf, cu, die):
    low = _attr(die, "DW_AT_low_pc")
    high = die.attributes.get("DW_AT_high_pc")
    if low is not None and high is not None:
        end = high.value if high.form == "DW_FORM_addr" else low + high.value
        return [(low, end)]
    if "DW_AT_ranges" not in die.attributes:
        return []
    lists = dwarf.range_lists()
    if lists is None:
        return []
    try:
        entries = lists.get_range_list_for_CU_DIE(cu, die) if hasattr(lists, "get_range_list_for_CU_DIE") else \
            lists.get_range_list_at_offset(_attr(die, "DW_AT_ranges"), cu=cu)
    except Exception:
        return []
    base = _attr(cu.get_top_DIE(), "DW_AT_low_pc") or 0
    out = []
    for e in entries:
        if isinstance(e, BaseAddressEntry):
            base = e.base_address
        elif isinstance(e, RangeEntry):
            if getattr(e, "is_absolute", False):
                out.append((e.begin_offset, e.end_offset))
            else:
                out.append((base + e.begin_offset, base + e.end_offset))
    return out


def _file_names(dwarf, cu):
    """The line program's file table of a unit: index -> base name."""
    program = dwarf.line_program_for_CU(cu)
    if program is None:
        return {}
    entries = program.header.file_entry
    version = program.header.version
    names = {}
    for i, entry in enumerate(entries):
        name = entry.name.decode("utf-8", "replace")
        names[i if version >= 5 else i + 1] = os.path.basename(name.replace("\\", "/"))
    return names


class Inline:
    """One code range of an inlined instance of a routine (RVAs). Signature
    tells whether the name is a demangled signature (with its parameters)
    or the routine's plain qualified name."""

    def __init__(self, start, end, depth, name, signature, decl_line, call_file, call_line):
        self.start, self.end, self.depth = start, end, depth
        self.name, self.signature = name, signature
        self.decl_line, self.call_file, self.call_line = decl_line, call_file, call_line


def read_inlines(image, base, code_start, code_end, demangle):
    """Every inlined instance's ranges within the code section, depth 1 for
    one inlined straight into an out-of-line routine. Demangle(list of
    mangled names) gives their demangled forms."""
    dwarf = _dwarf(image)
    if dwarf is None:
        return []
    raw = []
    for cu in dwarf.iter_CUs():
        files = None
        top = cu.get_top_DIE()
        stack = [(top, 0)]
        while stack:
            die, depth = stack.pop()
            inlined = die.tag == "DW_TAG_inlined_subroutine"
            if inlined:
                if files is None:
                    files = _file_names(dwarf, cu)
                ranges = [(lo - base, hi - base) for lo, hi in _ranges(dwarf, cu, die)]
                ranges = [(lo, hi) for lo, hi in ranges if code_start <= lo < hi <= code_end]
                if ranges:
                    origin = _referred(die, "DW_AT_abstract_origin") or die
                    raw.append((ranges, depth + 1, _linkage_name(origin), _plain_name(origin), _decl_line(origin),
                                files.get(_attr(die, "DW_AT_call_file"), "?"), _attr(die, "DW_AT_call_line") or 0))
            if die.tag in ("DW_TAG_subprogram", "DW_TAG_lexical_block", "DW_TAG_compile_unit",
                           "DW_TAG_inlined_subroutine", "DW_TAG_namespace", "DW_TAG_class_type",
                           "DW_TAG_structure_type", "DW_TAG_partial_unit"):
                # A routine's own code starts the count; blocks keep it.
                child_depth = depth + 1 if inlined else (0 if die.tag == "DW_TAG_subprogram" else depth)
                for child in reversed(list(die.iter_children())):
                    stack.append((child, child_depth))
    mangled = sorted({r[2] for r in raw if r[2]})
    plain = dict(zip(mangled, demangle(mangled))) if mangled else {}
    out = []
    for ranges, depth, linkage, name, decl, call_file, call_line in raw:
        full = plain.get(linkage) if linkage else None
        for lo, hi in ranges:
            out.append(Inline(lo, hi, depth, full or name or "?", full is not None, decl, call_file, call_line))
    out.sort(key=lambda r: (r.start, r.depth))
    return out
