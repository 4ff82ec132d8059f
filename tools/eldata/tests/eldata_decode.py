"""Independent decoder of library data for the checks: reads a resource
container, an appended block or a side file with struct, zlib and hashlib,
deciphers names with a cipher of its own (numpy for many names at once),
expands the packed debug format into units, procedures and lines and
answers lookups by module offset.
Written apart from tools/eldata's encoder so that each checks the other."""

import base64
import bisect
import hashlib
import struct
import zlib

KNOWN = (0x700FAB10, 0x100FAB10, 0x000FAB10)
NEWEST = 7001


class Refused(Exception):
    """The data cannot be loaded (the reader's error text)."""


class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Refused("truncated data")
        piece = self.data[self.pos:self.pos + n]
        self.pos += n
        return piece

    def num(self, fmt):
        st = _FORMATS.get(fmt) or _FORMATS.setdefault(fmt, struct.Struct(fmt))
        if self.pos + st.size > len(self.data):
            raise Refused("truncated data")
        value = st.unpack_from(self.data, self.pos)[0]
        self.pos += st.size
        return value


_FORMATS = {}


# --- cipher (deciphering side), kept apart from the writer's -------------

def tea_key(password):
    d = hashlib.md5(password.encode("utf-8")).digest()
    return [int.from_bytes(d[i:i + 4], "big") for i in range(0, 16, 4)]


def tea_block(v0, v1, k, forward):
    m = 0xFFFFFFFF
    if forward:
        s = 0
        for _ in range(32):
            s = (s + 0x9E3779B9) & m
            v0 = (v0 + (((v1 << 4) + (k[0] ^ v1) + ((v1 >> 5) ^ s) + k[1]) & m)) & m
            v1 = (v1 + (((v0 << 4) + (k[2] ^ v0) + ((v0 >> 5) ^ s) + k[3]) & m)) & m
        return v0, v1
    s = 0xC6EF3720
    for _ in range(32):
        v1 = (v1 - (((v0 << 4) + (k[2] ^ v0) + ((v0 >> 5) ^ s) + k[3]) & m)) & m
        v0 = (v0 - (((v1 << 4) + (k[0] ^ v1) + ((v1 >> 5) ^ s) + k[1]) & m)) & m
        s = (s - 0x9E3779B9) & m
    return v0, v1


# Each word of the block that chains a text's first block.
FILL = 0xA5A5A5A5


def decipher(data, k):
    prev = (FILL, FILL)
    plain = bytearray()
    n = len(data) - len(data) % 8
    for i in range(0, n, 8):
        c0 = int.from_bytes(data[i:i + 4], "big")
        c1 = int.from_bytes(data[i + 4:i + 8], "big")
        p0, p1 = tea_block(c0, c1, k, False)
        plain += (p0 ^ prev[0]).to_bytes(4, "big") + (p1 ^ prev[1]).to_bytes(4, "big")
        prev = (c0, c1)
    if n < len(data):
        plain += last_part(data[n:], prev, k)
    return bytes(plain)


def last_part(rest, prev, k):
    """A text's bytes after its last whole block, deciphered: XORed with
    the block before them (its last whole block, or the fill) enciphered."""
    e0, e1 = tea_block(prev[0], prev[1], k, True)
    pad = e0.to_bytes(4, "big") + e1.to_bytes(4, "big")
    return bytes(a ^ b for a, b in zip(rest, pad))


def decipher_many(datas, k):
    """decipher() of many texts at once: every whole block of every text
    goes through the cipher in one pass of uint32 arrays, then each text's
    blocks are unchained from its own start; a text's last partial block
    goes as in decipher()."""
    # Imported here: some checks import this module for its other helpers
    # under a Python that may lack numpy.
    import numpy as np
    wholes = [len(d) // 8 for d in datas]
    if not sum(wholes):
        return [decipher(d, k) for d in datas]
    words = np.frombuffer(b"".join(d[:8 * n] for d, n in zip(datas, wholes)), dtype=">u4").astype(np.uint32)
    c0, c1 = words[0::2], words[1::2]
    k0, k1, k2, k3 = (np.uint32(x) for x in k)
    four, five = np.uint32(4), np.uint32(5)
    v0, v1 = c0.copy(), c1.copy()
    s = 0xC6EF3720
    for _ in range(32):
        su = np.uint32(s)
        v1 -= (v0 << four) + (k2 ^ v0) + ((v0 >> five) ^ su) + k3
        v0 -= (v1 << four) + (k0 ^ v1) + ((v1 >> five) ^ su) + k1
        s = (s - 0x9E3779B9) & 0xFFFFFFFF
    # The block before each one: the text's previous block, or the fill at
    # a text's first block.
    p0, p1 = np.empty_like(c0), np.empty_like(c1)
    p0[1:], p1[1:] = c0[:-1], c1[:-1]
    firsts = np.cumsum([0] + wholes[:-1])[np.array(wholes) > 0]
    p0[firsts] = p1[firsts] = np.uint32(FILL)
    plain = np.empty(2 * len(c0), dtype=">u4")
    plain[0::2], plain[1::2] = v0 ^ p0, v1 ^ p1
    plain = plain.tobytes()
    out, at = [], 0
    for d, n in zip(datas, wholes):
        text = plain[8 * at:8 * (at + n)]
        if 8 * n < len(d):
            prev = struct.unpack(">II", d[8 * n - 8:8 * n]) if n else (FILL, FILL)
            text += last_part(d[8 * n:], prev, k)
        out.append(text)
        at += n
    return out


def encipher_magic(k):
    """The 4-byte password check value of a key: 0x700FAB10 enciphered."""
    e0, _ = tea_block(FILL, FILL, k, True)
    return bytes(a ^ b for a, b in zip((0x700FAB10).to_bytes(4, "little"), e0.to_bytes(4, "big")))


# --- containers ------------------------------------------------------------

def inflate(packed, expected=None):
    try:
        out = zlib.decompress(packed)
    except zlib.error as e:
        raise Refused("Wrong compressed data (%s)" % e)
    if not out:
        raise Refused("Wrong compressed data")
    if expected is not None and expected != len(out):
        raise Refused("inflated %d bytes, header says %d" % (len(out), expected))
    return out


def read_resource(data, password=""):
    """Fields of a resource container; the debug information it holds."""
    r = Reader(data)
    info = {"signature": r.num("<I"), "version": r.num("<H")}
    v = info["version"]
    if 600 <= v <= 602:
        v += 5400
    info["normalised"] = v
    if v > NEWEST:
        raise Refused("Version %d is greater than current EmberLog version (%d)" % (v, NEWEST))
    info["leak_set"] = bytes(16)
    info["use_main"] = False
    if v >= 7000:
        r.take(32)
        info["date"] = r.num("<d")
        info["leak_set"] = r.take(16)
        info["use_main"] = r.num("<B")
        info["extension"] = r.take(r.num("<q"))
    elif v >= 6000:
        info["date"] = r.num("<d")
        info["leak_flag"] = r.num("<B")
        info["use_main"] = r.num("<B")
    else:
        info["date"] = r.num("<d")
    info["names_clear"] = False
    if v >= 500:
        info["routines"] = r.take(r.num("<i"))
        c = r.num("<i")
        u = r.num("<i") if v >= 7000 else None
        info["options"] = inflate(r.take(c), u)
        info["magic"] = r.take(4)
        info["names_clear"] = info["magic"] == encipher_magic(tea_key(password))
    if v < 450:
        block = data[r.pos:]
    elif v < 7000:
        block = inflate(data[r.pos:])
    else:
        c = r.num("<i")
        u = r.num("<i")
        block = inflate(r.take(c), u)
    info["debug_block"] = block
    return info


def read_appended(data):
    """The block at the end of a module file: version, date, the bytes that
    follow (options, then the debug information)."""
    if len(data) < 8 or struct.unpack_from("<I", data, len(data) - 4)[0] not in KNOWN:
        raise Refused("no appended block")
    size = struct.unpack_from("<i", data, len(data) - 8)[0]
    if size < 10 or size > len(data) - 8:
        raise Refused("appended block length %d" % size)
    block = data[len(data) - 8 - size:len(data) - 8]
    version, date = struct.unpack_from("<Hd", block, 0)
    return {"version": version, "date": date, "rest": block[10:]}


def read_side_file(data):
    if len(data) < 19 or data[:4] != b"JDBG":
        raise Refused("not a side file")
    version, start = struct.unpack_from("<HI", data, 4)
    checksum, present = struct.unpack_from("<IB", data, 14)
    if version > NEWEST:
        raise Refused("side file version %d" % version)
    if present:
        if len(data) % 4:
            raise Refused("side file length not whole words")
        total = (sum(struct.unpack("<%dI" % (len(data) // 4), data)) - checksum) & 0xFFFFFFFF
        if ((total >> 8) | (total << 24)) & 0xFFFFFFFF != checksum:
            raise Refused("side file checksum")
    n = struct.unpack_from("<I", data, 19)[0]
    name = data[23:23 + 2 * n].decode("utf-16-le")
    return {"version": version, "module": name, "units": data[start:]}


# --- packed debug information ------------------------------------------------

class Tables:
    """Units (name, file, addr, size, procedures), procedures (name, addr,
    size, lines) and lines (number, addr, size), as the reader builds them."""

    def __init__(self, data, version, names_clear, key):
        self.v, self.clear, self.key = version, names_clear, key
        self.units = []
        self.plain = {}
        r = Reader(data)
        if 405 <= version < 500:
            r.take(r.num("<i"))
        count = r.num("<i")
        for _ in range(count):
            self._unit(r)
        self._complete()

    def _text(self, r):
        return self._joined(self._pieces(r))

    def _texts(self, r, count):
        """count texts in a row, their names deciphered all at once."""
        pieces = [self._pieces(r) for _ in range(count)]
        if self.v >= 500 and self.clear:
            new = list({raw for p in pieces for raw in p if raw not in self.plain})
            self.plain.update(zip(new, decipher_many(new, self.key)))
        return [self._joined(p) for p in pieces]

    def _pieces(self, r):
        """The stored bytes of a text's parts (more than one when joined
        with dots)."""
        v, pieces = self.v, []
        while True:
            if v >= 7000:
                h = r.num("<H")
                n, more = h & 0x7FFF, h & 0x8000
            else:
                h = r.num("<B")
                n, more = (h & 0x7F, h & 0x80) if v >= 502 else (h, 0)
            pieces.append(r.take(n))
            if not more:
                return pieces

    def _joined(self, pieces):
        parts = []
        for raw in pieces:
            if self.v < 500:
                raw = bytes(b ^ 0x62 for b in raw)
            elif self.clear:
                plain = self.plain.get(raw)
                if plain is None:
                    plain = self.plain[raw] = decipher(raw, self.key)
                raw = plain
            elif raw:
                raw = b"?" + base64.b64encode(raw)
            parts.append(raw.decode("utf-8", "replace"))
        return ".".join(parts)

    def _unit(self, r):
        v = self.v
        name = self._text(r) or "?"
        if not self.clear and name.startswith("?") and len(name) > 1:
            name = name[0] + "p" + name[1:]
        if v < 7000 and "." not in name and self.clear:
            name += ".pas"
        if "|" in name:
            fname, uname = name.split("|", 1)
        else:
            fname = name
            uname = name.rsplit(".", 1)[0] if self.clear and "." in name else name
        line = r.num("<i")
        addr = r.num("<I")
        size = 0
        if v >= 7000:
            size = r.num("<I")
            r.num("<i")
        r.num("<I")
        d = r.num("<i")
        end = r.pos + d
        if d < 0 or end > len(r.data):
            raise Refused("unit entries beyond the data")
        procs = []
        unit = {"name": uname, "file": fname, "addr": addr, "size": size, "procs": procs}
        self.units.append(unit)
        cur = None
        last_class = ""
        while r.pos < end:
            b = r.data[r.pos]
            if not b & 1:
                r.pos += 1
                da, dl, starts = (b >> 1 & 31) + 1, (b >> 6) + 1, False
            elif not b & 2:
                r.pos += 1
                da, dl, starts = (b >> 2 & 7) + 1, (b >> 5) + 1, True
            elif not b & 8:
                w = r.num("<H")
                da, dl, starts = (w >> 4 & 127) + 1, (w >> 11) + 1, bool(w & 4)
            else:
                d32 = r.num("<I")
                starts = bool(d32 & 4)
                af, lf = d32 >> 20, d32 >> 4 & 0xFFFF
                if (d32 & ~4) & 0xFFFFFFFF == 0xFFEFFFEB and v >= 423:
                    if v >= 7000:
                        dl, da = r.num("<i") + 1, r.num("<i") + 1
                    else:
                        a, c = r.num("<H"), r.num("<H")
                        dl = 0 if a == 0xFFFF else struct.unpack("<h", struct.pack("<H", a))[0] + 1
                        da = 0 if c == 0xFFFF else c + 1
                else:
                    da = 0 if af == 4095 else af + 1
                    if lf == 0xFFFF:
                        dl = 0
                    elif v < 7000:
                        dl = struct.unpack("<h", struct.pack("<H", lf))[0] + 1
                    else:
                        dl = lf + 1
            line += dl
            addr = (addr + da) & 0xFFFFFFFF
            if line < 0:
                raise Refused("negative line number")
            if starts:
                pname = self._text(r)
                nlines = r.num("<i") if v >= 7000 else 0
                if pname.startswith("."):
                    cls, meth = last_class, pname[1:]
                elif pname:
                    cls, meth = split_class(uname, pname)
                else:
                    cls, meth = "", ""
                if meth.startswith("@"):
                    meth = "_" + meth[1:]
                if cls:
                    last_class = cls
                full = cls + "." + meth if cls else meth
                if not full and addr == 0:
                    cur = None
                elif procs and procs[-1]["name"] == full and procs[-1]["addr"] == addr:
                    cur = procs[-1]
                else:
                    cur = {"name": full, "addr": addr, "size": 0, "count": nlines, "lines": []}
                    procs.append(cur)
            if cur is not None and (cur["count"] > 0 or (v < 7000 and line > 0)):
                lines = cur["lines"]
                if (line, addr) != (0, 0) and not (lines and lines[-1][0] == line and lines[-1][1] == addr):
                    lines.append([line, addr, 0])
        r.pos = end

    def _complete(self):
        us = self.units
        if self.v < 7000:
            us.sort(key=lambda u: u["addr"])
            for u in us:
                u["procs"].sort(key=lambda p: p["addr"])
                for p in u["procs"]:
                    p["lines"].sort(key=lambda ln: ln[1])
        for i, u in enumerate(us):
            if u["size"] == 0:
                u["size"] = us[i + 1]["addr"] - u["addr"] if i + 1 < len(us) else 0x7FFFFFFF
        for i, u in enumerate(us):
            ps = u["procs"]
            for j, p in enumerate(ps):
                if j + 1 < len(ps):
                    p["size"] = ps[j + 1]["addr"] - p["addr"]
                else:
                    p["size"] = u["addr"] + u["size"] - p["addr"]
                ls = p["lines"]
                for k, ln in enumerate(ls):
                    ln[2] = ls[k + 1][1] - ln[1] if k + 1 < len(ls) else p["addr"] + p["size"] - ln[1]

    def _disjoint_units(self):
        """The units with a size, sorted by address, when none overlaps another
        or wraps past the end of the address space: then at most one unit holds
        an offset, the one the reader's scan finds. None otherwise."""
        if not hasattr(self, "_sorted"):
            us = sorted((u for u in self.units if u["size"]), key=lambda u: u["addr"])
            ends = [u["addr"] + u["size"] for u in us]
            disjoint = all(e <= 0x100000000 for e in ends) and all(
                ends[i] <= us[i + 1]["addr"] for i in range(len(us) - 1))
            self._sorted = (us, [u["addr"] for u in us]) if disjoint else None
        return self._sorted

    def lookup(self, offset):
        """(unit, source, procedure, line) of a module offset; None when no unit holds it."""
        def inside(rec_addr, rec_size):
            return (offset - rec_addr) & 0xFFFFFFFF < rec_size
        units = reversed(self.units)
        index = self._disjoint_units()
        if index is not None:
            # The one unit that can hold the offset, found by its address.
            i = bisect.bisect_right(index[1], offset & 0xFFFFFFFF) - 1
            units = index[0][i:i + 1] if i >= 0 else []
        for u in units:
            if inside(u["addr"], u["size"]):
                proc, line = "", 0
                for p in u["procs"]:
                    if inside(p["addr"], p["size"]):
                        proc = p["name"]
                        for ln in p["lines"]:
                            if inside(ln[1], ln[2]):
                                line = ln[0]
                                break
                        break
                return u["name"], u["file"], proc, line
        return None


def split_class(unit, name):
    """Class and method of a stored procedure name: "::" as ".", split at the
    last dot outside brackets (the reader's class-name rule, reduced to what
    stored C++ and Pascal names need)."""
    s = name.replace("@", "_").replace("::", ".").replace(", ", ",").replace(" >", ">")
    if unit and s.lower().startswith(unit.lower() + "."):
        s = s[len(unit) + 1:].strip()
    if s in ("", ".", ".."):
        return "", "?"
    if not any(ch in s for ch in "(<{)>}"):
        cut = s.rfind(".")
    else:
        depth, cut = 0, -1
        for i, ch in enumerate(s):
            if ch in "(<{":
                depth += 1
            elif ch in ")>}":
                depth -= 1
            elif ch == "." and depth == 0:
                cut = i
    if cut <= 0 or cut == len(s) - 1:
        return "", s
    return s[:cut].strip(), s[cut + 1:].strip()


def load(data, password="", raw=False, side=None, options_length=0):
    """Tables of library data: the resource container itself (raw), else a
    PE image's "ELDATA" resource, its appended block, or the side file's
    bytes. Below version 500 (and in appended blocks) an options stream
    stands before the debug information; options_length is its length."""
    key = tea_key(password)
    if not raw:
        from pe_resources import find_rcdata
        res = find_rcdata(data, "ELDATA")
        if res is not None and len(res) >= 4 and struct.unpack_from("<I", res)[0] in KNOWN:
            data, raw = res, True
    if raw:
        info = read_resource(data, password)
        skip = options_length if info["normalised"] < 500 else 0
        units = counted(info["debug_block"], skip)
        return Tables(units, info["normalised"], info["names_clear"], key), info
    if len(data) >= 8 and struct.unpack_from("<I", data, len(data) - 4)[0] in KNOWN:
        info = read_appended(data)
        if info["version"] >= 7000:
            raise Refused("appended block of version %d" % info["version"])
        return Tables(counted(info["rest"], options_length), info["version"], False, key), info
    if side is not None:
        info = read_side_file(side)
        return Tables(info["units"], info["version"], False, key), info
    raise Refused("no library data")


def counted(block, skip):
    """The S bytes of debug information after skip bytes of options."""
    if skip + 4 > len(block):
        raise Refused("no debug information length")
    size = struct.unpack_from("<i", block, skip)[0]
    if size < 0 or skip + 4 + size > len(block):
        raise Refused("debug information length %d" % size)
    return block[skip + 4:skip + 4 + size]


# --- the inline table of the extension area ----------------------------------

INLINE_TAG = b"INL1"


def inline_table(extension, names_clear, key):
    """The inline table of a resource's extension area (None when the area
    holds none): rows (start offset, size, depth, routine, first line, call
    file, call line), names deciphered as the debug block's of format 7001."""
    r = Reader(extension)
    while r.pos < len(extension):
        tag = r.take(4)
        body = r.take(r.num("<i"))
        if tag != INLINE_TAG:
            continue
        b = Reader(body)
        c, u = b.num("<i"), b.num("<i")
        table = Reader(inflate(b.take(c), u))
        texts = Tables.__new__(Tables)
        texts.v, texts.clear, texts.key, texts.plain = 7001, names_clear, key, {}
        names = texts._texts(table, table.num("<i"))
        rows = []
        for _ in range(table.num("<i")):
            start, size, depth, _, name, decl, call_file, call_line = struct.unpack("<IIHHIiIi", table.take(28))
            rows.append((start, size, depth, names[name], decl, names[call_file], call_line))
        return rows
    return None


def inline_index(rows):
    """What inline_chain needs to look at a few rows only: the rows' starts
    (the table is sorted by start) and the largest size."""
    return [r[0] for r in rows], max((r[1] for r in rows), default=0)


def inline_chain(rows, offset, index=None):
    """The rows holding Offset, one a depth from 1 on, the outermost first.
    With an inline_index of the rows only those that can hold it are read."""
    if index is not None:
        starts, largest = index
        rows = rows[bisect.bisect_left(starts, offset - largest):bisect.bisect_right(starts, offset)]
    by_depth = {}
    for row in rows:
        if row[0] <= offset < row[0] + row[1]:
            by_depth.setdefault(row[2], row)
    chain = []
    while len(chain) + 1 in by_depth:
        chain.append(by_depth[len(chain) + 1])
    return chain
