#!/usr/bin/env python3
"""The throw sites that the throw wrapper records, named by addr2line: the
probe throws the root exception class, std::out_of_range from
std::string::at and an int; for each, the throw hook must have seen the
object and its type, the byte at the call site must be E8 (a 5-byte call),
addr2line -f -C of the call site must name the throwing function (for the
C++ library, built without line information, the nearest preceding text
symbol that nm lists), and the readers must give the expected class and
type."""
import argparse
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument('--wine', required=True)
ap.add_argument('--exe', required=True)
ap.add_argument('--objdump', required=True)
ap.add_argument('--addr2line', required=True)
ap.add_argument('--nm', required=True)
args = ap.parse_args()


def nearest_symbol(address):
    best, name = -1, '??'
    listing = subprocess.run([args.nm, '-C', '--defined-only', args.exe], capture_output=True, text=True,
                             check=True).stdout
    for line in listing.split('\n'):
        m = re.match(r'([0-9a-fA-F]+) [tT] (.+)$', line)
        if m and best < int(m.group(1), 16) <= address:
            best, name = int(m.group(1), 16), m.group(2)
    return name

EXPECTED = {
    # case: (function named by addr2line, reader class, exception type)
    'root': ('ThrowRootException', 'TExceptionInfoDelphiUnicode', 'EConvertError'),
    'library': ('__throw_out_of_range_fmt', 'TExceptionInfoDelphiUnicode', 'std::out_of_range'),
    'int': ('ThrowPlainInt', 'TDefaultExceptionInfoReader', 'EExternalException'),
}

headers = subprocess.run([args.objdump, '-p', args.exe], capture_output=True, text=True, check=True).stdout
base = int(re.search(r'^ImageBase\s+([0-9a-fA-F]+)', headers, re.M).group(1), 16)

out = subprocess.run([args.wine, args.exe], stdin=subprocess.DEVNULL, capture_output=True, timeout=scaled(120))
lines = out.stdout.decode('utf-8', 'replace').replace('\r', '').strip().split('\n')
errors = []
seen = set()
for line in lines:
    parts = line.split(' ')
    if len(parts) != 7 or parts[0] not in EXPECTED:
        errors.append('unexpected line: ' + line)
        continue
    case, object_ok, type_ok, byte, offset, reader, etype = parts
    seen.add(case)
    function, want_reader, want_type = EXPECTED[case]
    if object_ok != '1' or type_ok != '1':
        errors.append(f'{case}: the hook saw object {object_ok}, type {type_ok}')
    if byte != 'E8':
        errors.append(f'{case}: byte at the call site is {byte}, not E8')
    address = base + int(offset, 16)
    named = subprocess.run([args.addr2line, '-f', '-C', '-e', args.exe, hex(address)], capture_output=True,
                           text=True, check=True).stdout.split('\n')[0]
    if named == '??':
        named = nearest_symbol(address)
    if function not in named:
        errors.append(f'{case}: addr2line names {named!r} at {address:#x}, not {function}')
    if reader != want_reader or etype != want_type:
        errors.append(f'{case}: reader {reader} with type {etype}, not {want_reader} with {want_type}')
for case in EXPECTED:
    if case not in seen:
        errors.append(f'{case}: no line (exit code {out.returncode}, stderr {out.stderr[-300:]!r})')
for e in errors:
    print(e)
sys.exit(1 if errors else 0)
