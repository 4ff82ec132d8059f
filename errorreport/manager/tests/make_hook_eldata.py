#!/usr/bin/env python3
"""Writes the probe's data block: the project's resource encoder with a
routine table of two entries (ID 10 at 0x1234, ID 25 at 0x20000), so that
the hooks' routine lookup is checked against an independent writer.
usage: make_hook_eldata.py <tools/eldata folder> <output file>"""
import struct
import sys

sys.path.insert(0, sys.argv[1])
from eldata_format import encode_resource  # noqa: E402

ROUTINES = [(10, 0x1234), (25, 0x20000)]

table = b"".join(struct.pack("<BII", rid, offset, 0) for rid, offset in ROUTINES)
with open(sys.argv[2], "wb") as out:
    out.write(encode_resource(7001, 46000.5, b"", routines=table))
