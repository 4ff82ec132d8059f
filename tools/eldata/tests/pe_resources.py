"""A small walk of a PE image's resource directory for the checks: finds
the data of a named RT_RCDATA resource (first language)."""

import struct

RT_RCDATA = 10


def _sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    count, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, dirs + 8 * 2)
    table = []
    for i in range(count):
        _, vsize, rva, rawsize, rawptr = struct.unpack_from("<8sIIII", data, opt + opt_size + 40 * i)
        table.append((rva, max(vsize, rawsize), rawptr))
    return rsrc_rva, rsrc_size, table


def _file_offset(table, rva):
    for start, size, raw in table:
        if start <= rva < start + size:
            return raw + rva - start
    raise ValueError("RVA %#x outside every section" % rva)


def find_rcdata(data, name):
    """Bytes of the RT_RCDATA resource called name, None when there is none."""
    rsrc_rva, rsrc_size, table = _sections(data)
    if not rsrc_rva:
        return None
    root = _file_offset(table, rsrc_rva)

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, offset + 12)
        for i in range(named + ids):
            key, target = struct.unpack_from("<II", data, offset + 16 + 8 * i)
            if key & 0x80000000:
                pos = root + (key & 0x7FFFFFFF)
                n = struct.unpack_from("<H", data, pos)[0]
                key = data[pos + 2:pos + 2 + 2 * n].decode("utf-16-le")
            yield key, target

    for rtype, t in entries(root):
        if rtype != RT_RCDATA or not t & 0x80000000:
            continue
        for rname, n in entries(root + (t & 0x7FFFFFFF)):
            if not isinstance(rname, str) or rname.upper() != name.upper() or not n & 0x80000000:
                continue
            for _, leaf in entries(root + (n & 0x7FFFFFFF)):
                rva, size = struct.unpack_from("<II", data, root + (leaf & 0x7FFFFFFF))
                start = _file_offset(table, rva)
                return data[start:start + size]
    return None


def code_range(data):
    """Image base and the RVA range [start, end) of the code section."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    base = struct.unpack_from("<Q", data, opt + 24)[0] if magic == 0x20B else struct.unpack_from("<I", data, opt + 28)[0]
    for i in range(count):
        _, vsize, rva = struct.unpack_from("<8sII", data, opt + opt_size + 40 * i)
        flags = struct.unpack_from("<I", data, opt + opt_size + 40 * i + 36)[0]
        if flags & 0x20:
            return base, rva, rva + vsize
    raise ValueError("no code section")
