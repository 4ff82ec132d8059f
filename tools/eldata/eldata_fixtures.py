#!/usr/bin/env python3
"""Writes the library-data test fixtures into a build folder: one resource
container per version band (422, 423, 449, 450, 500, 600, 6999, 7000, 7001;
7002 refused), names under a name password (right and wrong), a side file
with a solved checksum (and one with a bit changed), and a block appended to
a small PE image. Each fixture has a JSON manifest: how to open it (the
eldata-lookup arguments) and the expected lookups (RVA -> unit, procedure,
line, source) or the expected refusal.

  eldata_fixtures.py OUTPUT_FOLDER
"""

import base64
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "errorreport", "environment", "tests"))
from eldata_cipher import encrypt, key_from_password  # noqa: E402
from eldata_format import (Unit, encode_appended, encode_resource, encode_side_file,  # noqa: E402
                           encode_units)
import check_release6_streams as release6  # noqa: E402

DATE = 46368.5  # 2026-12-12 12:00


def units_for(version):
    """The fixture module: three units whose entries use every form the
    version can store (single-byte, two-byte, four-byte, escape, procedure
    starts, a name that takes the class of the method before it)."""
    alpha = [(0x100, 10, "ns::Widget::Draw"), (0x101, 11, None), (0x110, 12, None), (0x150, 40, None),
             (0x158, 35, "ns::Widget::Resize"), (0x160, 35, None), (0x168, 36, ".Hide")]
    if version >= 423:
        alpha.append((0x1168, 200, None))  # an address step beyond the four-byte form
    beta = [(0x2000, 100, "main"), (0x2004, 101, None), (0x2008, 103, "helper"), (0x2040, 130, None)]
    gamma = [(0x3000, 1, "Gamma::Run"), (0x3010, 9000, None)]
    return [Unit("Alpha.cpp|Alpha", 0x100, (0x1180 if version >= 423 else 0x180) - 0x100, alpha),
            Unit("Beta.cpp|Beta", 0x2000, 0x50, beta),
            Unit("Gamma.cpp|Gamma", 0x3000, 0x20, gamma)]


def expected_lookups(version, name=lambda text: text, unit_name=None):
    """Lookups at every line record, inside records, and outside the units."""
    def proc_name(text):
        return name(text) if name(text) != text else text.replace("::", ".")
    out = []
    units = units_for(version)
    for ui, unit in enumerate(units):
        fname, uname = unit.name.split("|")
        if unit_name:
            fname = uname = unit_name(unit.name)
        last_class, current = "", None
        for i, (offset, line, proc) in enumerate(unit.events):
            if proc is not None:
                text = name(proc)
                if text != proc:
                    current = text
                elif proc.startswith("."):
                    current = last_class + proc
                else:
                    # A name that starts with its unit's name loses it.
                    current = proc.replace("::", ".")
                    if current.lower().startswith(uname.lower() + "."):
                        current = current[len(uname) + 1:]
                    last_class = current.rpartition(".")[0] or last_class
            out.append((offset + 4096, uname, current, line, fname))
            following = unit.events[i + 1][0] if i + 1 < len(unit.events) else unit.start + unit.size
            if following - offset > 2:
                out.append((following - 1 + 4096, uname, current, line, fname))
    # Below the first unit nothing; between units and after the last one
    # nothing where unit sizes are stored (from 7000 on), else the unit
    # before stretches to the next one and the last one to the top.
    alpha_last = [o for o in out if o[4] == out[0][4]][-1]
    gamma_last = out[-1]
    out.append((0x80 + 4096, "?", "?", "?", "?"))
    if version >= 7000:
        out += [(0x1F00 + 4096, "?", "?", "?", "?"), (0x3020 + 4096, "?", "?", "?", "?")]
    else:
        out += [(0x1F00 + 4096,) + alpha_last[1:], (0x7FFF0000,) + gamma_last[1:]]
    return [{"rva": "%x" % r, "unit": u, "procedure": p, "line": str(n), "source": s} for r, u, p, n, s in out]


def release6_options(version):
    width = 4 if version < 500 else 5 if version < 6000 else 6
    return release6.stream(version, dict(release6.BASE, show=bytes(width)))


def options_text(version):
    return ("Activate=0\r\nEmberLog Version=%d" % version).encode("utf-16-le")


def tiny_pe():
    """A 32-bit DLL image with one empty code section and no resources."""
    head = bytearray(0x400)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    head[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", head, 0x44, 0x14C, 1, 0, 0, 0, 0xE0, 0x2102)
    opt = 0x58
    struct.pack_into("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", head, opt, 0x10B, 2, 0, 0x200, 0, 0, 0, 0x1000, 0x1000,
                     0x10000000, 0x1000, 0x200, 4, 0, 0, 0, 4, 0, 0, 0x2000, 0x200, 0, 2, 0x140, 0x100000, 0x1000,
                     0x100000, 0x1000, 0, 16)
    section = opt + 0xE0
    struct.pack_into("<8sIIIIIIHHI", head, section, b".text", 0x10, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    head[0x200] = 0xC3
    return bytes(head)


def write(folder, name, data, manifest):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    manifest.setdefault("file", name)
    with open(os.path.join(folder, os.path.splitext(name)[0] + ".json"), "w") as f:
        json.dump(manifest, f, indent=1)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    empty = key_from_password("")
    for version in (422, 423, 449, 450, 500, 600, 6999, 7000, 7001):
        stored = 6000 if version == 600 else version
        debug = encode_units(units_for(version), stored, empty, split_names=stored >= 502)
        if stored < 500:
            options = release6_options(stored)
        elif stored < 7000:
            options = release6_options(stored)
        else:
            options = options_text(version)
        data = encode_resource(version, DATE, debug, options)
        write(folder, "v%d.eldata" % version, data,
              {"args": ["--raw"], "version": version, "date": DATE,
               "options_length": len(options) if stored < 500 else 0, "lookups": expected_lookups(version)})

    # The newest reader refuses a newer format.
    data = encode_resource(7002, DATE, encode_units(units_for(7001), 7001, empty), options_text(7002))
    write(folder, "v7002.eldata", data, {"args": ["--raw"], "version": 7002,
                                         "refused": "Version 7002 is greater than current EmberLog version (7001)"})

    # Names under a name password: readable with it; without it "?" and the
    # Base64 of the stored bytes (unit names with a "p" after the "?").
    password = "Fixture password"
    key = key_from_password(password)
    data = encode_resource(7001, DATE, encode_units(units_for(7001), 7001, key), options_text(7001),
                           password=password)
    write(folder, "v7001-password.eldata", data, {"args": ["--raw"], "password": password, "version": 7001,
                                                  "lookups": expected_lookups(7001)})

    def scrambled(text):
        return "?" + base64.b64encode(encrypt(text.encode("utf-8"), key)).decode("ascii")

    lookups = expected_lookups(7001, name=scrambled, unit_name=lambda n: "?p" + scrambled(n)[1:])
    write(folder, "v7001-wrong-password.eldata", data,
          {"args": ["--raw"], "password": "not it", "version": 7001, "lookups": lookups})

    # A side file next to a module without data, with a solved checksum; a
    # copy with one bit changed is refused.
    image = tiny_pe()
    side = encode_side_file(450, "sidecar", encode_units(units_for(450), 450, empty))
    with open(os.path.join(folder, "sidecar.eldbg"), "wb") as f:
        f.write(side)
    write(folder, "sidecar.dll", image, {"args": [], "side": "sidecar.eldbg", "version": 450,
                                         "lookups": expected_lookups(450)})
    broken = bytearray(side)
    broken[len(broken) // 2] ^= 0x10
    with open(os.path.join(folder, "sidecar-changed.eldbg"), "wb") as f:
        f.write(broken)
    write(folder, "sidecar-changed.dll", image, {"args": [], "side": "sidecar-changed.eldbg", "version": 450,
                                                 "refused": ""})

    # A block appended to a module file (options stream, then the data).
    options = release6_options(450)
    block = encode_appended(450, DATE, options, encode_units(units_for(450), 450, empty))
    write(folder, "appended.dll", image + block, {"args": [], "version": 450, "options_length": len(options),
                                                  "lookups": expected_lookups(450)})
    return 0


if __name__ == "__main__":
    sys.exit(main())
