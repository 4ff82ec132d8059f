"""Encoder of the library data ("ELDATA"): the packed debug format (units,
line entries, procedure names) and its three containers (resource, block
appended to a module file, ".eldbg" side file), for every format version.
Used by eldata_write.py (the deliverables' resource) and eldata_fixtures.py
(test data of every version band). Shares nothing with the readers."""

import struct
import zlib

from eldata_cipher import encrypt, encrypt_many, key_from_password

SIGNATURE = 0x700FAB10          # current layout
SIGNATURE_6 = 0x100FAB10        # layout of versions 6000 to 6999
SIGNATURE_OLD = 0x000FAB10      # older layouts
CURRENT_VERSION = 7001
XOR_BYTE = 0x62                 # name scrambling below version 500


def default_signature(version):
    if version >= 7000:
        return SIGNATURE
    return SIGNATURE_6 if version >= 6000 or 600 <= version <= 602 else SIGNATURE_OLD


_enciphered = {}


def _name_part(raw, version, key):
    if version < 500:
        return bytes(b ^ XOR_BYTE for b in raw)
    if not raw:
        return raw
    # Names repeat (a procedure in every unit it spans): each is enciphered once.
    found = _enciphered.get((raw, key))
    if found is None:
        found = _enciphered[(raw, key)] = encrypt(raw, key)
    return found


_encoded = {}


def encode_name(text, version, key, split=False):
    """One stored name. With split, a dotted name goes into chained parts
    (first + "." + rest); forms without chaining store it whole."""
    # A procedure's name is stored in every unit it spans, a unit's file in
    # every unit of it: each stored form is worked out once.
    found = _encoded.get((text, version, key, split))
    if found is None:
        found = _encoded[(text, version, key, split)] = _encode_name(text, version, key, split)
    return found


def _stored_parts(text, version, split):
    """How a name is stored: the length's struct form, and its parts (each
    cut to the form's limit) with the flag that says another part follows."""
    raw = text.encode("utf-8")
    if version >= 7000:
        limit, flag, fmt = 0x7FFF, 0x8000, "<H"
    elif version >= 502:
        limit, flag, fmt = 0x7F, 0x80, "<B"
    else:
        limit, flag, fmt = 0xFF, 0, "<B"
    parts = [raw]
    if flag and (split or len(raw) > limit) and b"." in raw:
        parts = raw.split(b".")
    return fmt, [(part[:limit], flag if i + 1 < len(parts) else 0) for i, part in enumerate(parts)]


def _encode_name(text, version, key, split):
    fmt, parts = _stored_parts(text, version, split)
    out = b""
    for part, more in parts:
        out += struct.pack(fmt, len(part) | more) + _name_part(part, version, key)
    return out


def prepare_names(texts, version, key, split=False):
    """Enciphers the parts of every name of Texts that encode_name has not
    stored yet, side by side (far faster than one by one); encode_name then
    finds them done."""
    if version < 500:
        return
    wanted = set()
    for text in set(texts):
        if (text, version, key, split) in _encoded:
            continue
        for part, _ in _stored_parts(text, version, split)[1]:
            if part and (part, key) not in _enciphered:
                wanted.add(part)
    wanted = sorted(wanted)
    for part, sealed in zip(wanted, encrypt_many(wanted, key)):
        _enciphered[(part, key)] = sealed


def encode_steps(line_step, addr_step, starts_proc, version):
    """One line entry: the smallest form that carries the two steps."""
    p = 1 if starts_proc else 0
    if not p and 1 <= addr_step <= 32 and 1 <= line_step <= 4:
        return bytes([(addr_step - 1) << 1 | (line_step - 1) << 6])
    if p and 1 <= addr_step <= 8 and 1 <= line_step <= 8:
        return bytes([1 | (addr_step - 1) << 2 | (line_step - 1) << 5])
    if 1 <= addr_step <= 128 and 1 <= line_step <= 32:
        return struct.pack("<H", 3 | p << 2 | (addr_step - 1) << 4 | (line_step - 1) << 11)
    if version >= 7000:
        line_field = 0xFFFF if line_step == 0 else (line_step - 1 if 1 <= line_step <= 0xFFFF else None)
    else:
        line_field = 0xFFFF if line_step == 0 else (
            (line_step - 1) & 0xFFFF if -0x8000 <= line_step - 1 <= 0x7FFE else None)
    addr_field = 0xFFF if addr_step == 0 else (addr_step - 1 if 1 <= addr_step <= 0xFFF else None)
    escape = line_field == 0xFFFE and addr_field == 0xFFE
    if line_field is not None and addr_field is not None and not (escape and version >= 423):
        return struct.pack("<I", 0xB | p << 2 | line_field << 4 | addr_field << 20)
    if version < 423:
        raise ValueError("steps %d/%d cannot be stored in version %d" % (line_step, addr_step, version))
    head = struct.pack("<I", 0xFFEFFFEB | p << 2)
    if version >= 7000:
        return head + struct.pack("<ii", line_step - 1, addr_step - 1)
    if not (-0x8000 <= line_step - 1 <= 0x7FFE and 0 <= addr_step <= 0xFFFF):
        raise ValueError("steps %d/%d out of range for version %d" % (line_step, addr_step, version))
    lf = 0xFFFF if line_step == 0 else (line_step - 1) & 0xFFFF
    af = 0xFFFF if addr_step == 0 else addr_step - 1
    return head + struct.pack("<HH", lf, af)


class Unit:
    """A unit: its stored name, start offset, size and events, each event
    (offset, line, procedure name or None) in offset order."""

    def __init__(self, name, start, size, events):
        self.name, self.start, self.size, self.events = name, start, size, events

    def encode(self, version, key, split_names=False):
        first_line = self.events[0][1] if self.events else 0
        entries = bytearray()
        line, addr = first_line, self.start
        # Line records of each procedure: the events up to the next procedure.
        counts, current = {}, None
        for i, (_, _, proc) in enumerate(self.events):
            if proc is not None:
                current = i
                counts[current] = 0
            if current is not None:
                counts[current] += 1
        for i, (offset, number, proc) in enumerate(self.events):
            entries += encode_steps(number - line, offset - addr, proc is not None, version)
            line, addr = number, offset
            if proc is not None:
                entries += encode_name(proc, version, key, split_names)
                if version >= 7000:
                    entries += struct.pack("<i", counts[i])
        out = encode_name(self.name, version, key, split_names)
        out += struct.pack("<iI", first_line, self.start)
        if version >= 7000:
            procs = sum(1 for e in self.events if e[2] is not None)
            out += struct.pack("<Ii", self.size, procs)
        out += struct.pack("<Ii", 0, len(entries)) + bytes(entries)
        return out


def encode_units(units, version, key, split_names=False):
    """The unit table: the skipped block of versions 405-499, the count and the units."""
    out = [struct.pack("<i", 0)] if 405 <= version < 500 else []
    out.append(struct.pack("<i", len(units)))
    prepare_names([unit.name for unit in units] + [proc for unit in units for _, _, proc in unit.events if proc],
                  version, key, split_names)
    out += [unit.encode(version, key, split_names) for unit in units]
    return b"".join(out)


def _zlib_block(data, with_sizes):
    # zlib's default level: on a program's data level 9 takes eight times as
    # long for 2 % fewer bytes, and the readers take either.
    packed = zlib.compress(data, 6)
    if with_sizes:
        return struct.pack("<ii", len(packed), len(data)) + packed
    return struct.pack("<i", len(packed)) + packed


INLINE_TAG = 0x314C4E49         # "INL1": the inline table's block in the extension area


def encode_inline_block(inlines, key):
    """The extension area's block of the inline table: (start offset, size,
    depth, routine name, routine's first line, call file, call line) rows,
    sorted by start then depth; names stored as the debug block's names
    (format 7000 and later), each once."""
    names, index = [], {}

    def name_of(text):
        if text not in index:
            index[text] = len(names)
            names.append(text)
        return index[text]

    rows = sorted(inlines, key=lambda r: (r[0], r[2]))
    records = bytearray()
    for start, size, depth, routine, decl_line, call_file, call_line in rows:
        records += struct.pack("<IIHHIiIi", start, size, depth, 0, name_of(routine), decl_line, name_of(call_file),
                               call_line)
    prepare_names(names, CURRENT_VERSION, key)
    table = struct.pack("<i", len(names)) + b"".join(encode_name(n, CURRENT_VERSION, key) for n in names)
    table += struct.pack("<i", len(rows)) + bytes(records)
    return _tagged(INLINE_TAG, _zlib_block(table, True))


def _tagged(tag, body):
    return struct.pack("<Ii", tag, len(body)) + body


def encode_resource(version, date, debug, options=b"", leak_set=bytes(16), use_main_options=False,
                    password="", routines=b"", signature=None, extension=b""):
    """The resource container. For versions from 500 on, options is the
    options text as stored (zlib-packed here); below 500 it is the options
    stream that precedes the debug information inside the debug block."""
    sig = default_signature(version) if signature is None else signature
    key = key_from_password(password)
    out = struct.pack("<IH", sig, version)
    stored = 6000 + version - 600 if 600 <= version <= 602 else version
    if stored >= 7000:
        out += bytes(32) + struct.pack("<d", date) + leak_set + bytes([1 if use_main_options else 0])
        out += struct.pack("<q", len(extension)) + extension
    elif stored >= 6000:
        out += struct.pack("<d", date) + bytes([1 if leak_set[0] & 1 else 0, 1 if use_main_options else 0])
    else:
        out += struct.pack("<d", date)
    inner = struct.pack("<i", len(debug)) + debug
    if stored >= 500:
        out += struct.pack("<i", len(routines)) + routines
        out += _zlib_block(options, stored >= 7000)
        out += encrypt(struct.pack("<I", SIGNATURE), key)
    else:
        inner = options + inner
    if stored < 450:
        out += inner
    elif stored < 7000:
        out += zlib.compress(inner, 9)
    else:
        out += _zlib_block(inner, True)
    return out


def encode_appended(version, date, options, debug, signature=None):
    """The block appended to a module file, with its length and signature."""
    sig = default_signature(version) if signature is None else signature
    block = struct.pack("<Hd", version, date) + options + struct.pack("<i", len(debug)) + debug
    return block + struct.pack("<iI", len(block), sig)


def encode_side_file(version, module_name, units_table, with_checksum=True):
    """A side file: the "JDBG" header, the module name and the unit table,
    padded to whole words, with a checksum the reader's word sum solves."""
    name = module_name.encode("utf-16-le")
    start = 23 + len(name)
    body = bytearray(b"JDBG" + struct.pack("<HIIIBI", version, start, 0, 0, 1 if with_checksum else 0,
                                             len(name) // 2) + name + units_table)
    body += bytes(-len(body) % 4)
    if with_checksum:
        checksum = 0x5EED1E55
        struct.pack_into("<I", body, 14, checksum)
        total = sum(struct.unpack("<%dI" % (len(body) // 4), bytes(body))) & 0xFFFFFFFF
        # The sum starts at minus the checksum and must rotate right by 8
        # into the checksum: the free field at offset 10 (whose two halves
        # land in two words, swapped) makes up the difference.
        wanted = (((checksum << 8) | (checksum >> 24)) + checksum - total) & 0xFFFFFFFF
        free = ((wanted >> 16) | (wanted << 16)) & 0xFFFFFFFF
        struct.pack_into("<I", body, 10, free)
    return bytes(body)
