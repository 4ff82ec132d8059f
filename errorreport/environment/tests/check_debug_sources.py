#!/usr/bin/env python3
"""JCL debug blocks written here from the format's description (packed
7-bit values, running sums, names in the 6-bit and the XOR form, the
checksum) and the answers of our reader against the tables below.

  check_debug_sources.py --probe EXE [--wine LOADER --objcopy OBJCOPY --dll DLL] --work DIR

Natively (and under Wine with --wine) the scanner reads the block files.
With --dll the fixture library is copied twice under Wine: once with the
block added as a section "JCLDEBUG" by objcopy, once beside a ".jdbg" side
file, and the registry resolves module offsets of each copy."""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

END = 0x7FFFFFFF


def packed(value):
    value &= 0xFFFFFFFF
    out = bytearray()
    while True:
        low = value & 0x7F
        value >>= 7
        if value:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def running_list(rows):
    """Rows of absolute values, stored as steps from the previous row."""
    out = bytearray()
    previous = [0] * (len(rows[0]) if rows else 0)
    for row in rows:
        for i, value in enumerate(row):
            out += packed(value - previous[i])
        previous = list(row)
    return bytes(out + packed(END))


def sixbit_code(ch):
    if ch.isdigit():
        return ord(ch) - ord('0') + 1
    if 'A' <= ch <= 'Z':
        return ord(ch) - ord('A') + 11
    if 'a' <= ch <= 'z':
        return ord(ch) - ord('a') + 37
    assert ch == '_'
    return 63


def encode_name(name):
    """The 6-bit form where it can hold the name, else the XOR form."""
    body = name[1:] if name.startswith('@') else name
    if body and all(c.isascii() and (c.isalnum() or c == '_') for c in body) and not body[0].isdigit():
        codes = [sixbit_code(c) for c in body] + [0]
        while len(codes) % 4:
            codes.append(0)
        out = bytearray([2]) if name.startswith('@') else bytearray()
        for i in range(0, len(codes), 4):
            c0, c1, c2, c3 = codes[i:i + 4]
            out += bytes([(c0 | (c1 & 3) << 6) & 0xFF, (c1 >> 2 | (c2 & 15) << 4) & 0xFF, (c2 >> 4 | c3 << 2) & 0xFF])
        if not name.startswith('@'):
            assert out[0] not in (1, 2)
        return bytes(out)
    raw = name.encode('utf-8')
    return bytes([1] + [0xAA if b == 0xAA else b ^ 0xAA for b in raw] + [0])


class Names:
    def __init__(self):
        self.area = bytearray()
        self.offsets = {}

    def __call__(self, name):
        if not name:
            return 0
        if name not in self.offsets:
            self.offsets[name] = len(self.area) + 1
            self.area += encode_name(name)
        return self.offsets[name]


def make_block(units, sources, symbols, lines, module, version=1, checksum=None, list_offset_override=None):
    names = Names()
    module_offset = names(module)
    unit_list = running_list([(start, names(n)) for start, n in units])
    source_list = running_list([(start, names(n)) for start, n in sources])
    symbol_list = running_list([(start, names(a), names(b)) for start, a, b in symbols])
    line_list = running_list(lines)
    body = bytearray()
    offsets = []
    for part in (unit_list, source_list, symbol_list, line_list):
        offsets.append(34 + len(body))
        body += part
    offsets.append(34 + len(body))
    body += names.area
    if list_offset_override is not None:
        offsets[0] = list_offset_override
    header = struct.pack('<IB5II', 0x4742444A, version, *offsets, module_offset)
    header += struct.pack('<IB', checksum or 0, 1 if checksum is not None else 0)
    block = bytearray(header + body)
    while len(block) % 4:
        block.append(0)
    if checksum is not None:
        block += b'\0\0\0\0'  # solved below so that the sum matches
        total = sum(struct.unpack_from('<I', block, i)[0] for i in range(0, len(block), 4))
        want = ((checksum << 8) | (checksum >> 24)) & 0xFFFFFFFF  # sum = checksum rotated left by 8
        pad = (want + checksum - total) & 0xFFFFFFFF
        struct.pack_into('<I', block, len(block) - 4, pad)
    return bytes(block)


UNITS = [(0x0010, 'MainUnit'), (0x1000, 'Second')]
SOURCES = [(0x0010, 'MainUnit.pas'), (0x0800, 'Inc.inc'), (0x1000, 'Second.pas'), (0x2000, '')]
SYMBOLS = [(0x0010, 'TForm1', 'Button1Click'), (0x0100, 'MainUnit', ''), (0x0200, 'MainUnit.Helper', ''),
           (0x0300, '@Finalize', ''), (0x0400, 'TÜber', 'Größe'), (0x1000, 'Second', '')]
LINES = [(0x0010, 10), (0x0020, 12), (0x0100, 20), (0x0200, 30), (0x0300, 35), (0x0400, 40), (0x1010, 101)]

# offset: unit, unit start, source, procedure, bytes into it, line, bytes into it
SCAN = {
    '0008': ('', 'FFFFFFFF', '', '', 0, 0, 0),  # before the first unit
    '0010': ('MainUnit', '00000010', 'MainUnit.pas', 'TForm1.Button1Click', 0, 10, 0),
    '0025': ('MainUnit', '00000010', 'MainUnit.pas', 'TForm1.Button1Click', 0x15, 12, 5),
    '0150': ('MainUnit', '00000010', 'MainUnit.pas', 'MainUnit', 0x50, 20, 0x50),
    '0204': ('MainUnit', '00000010', 'MainUnit.pas', 'MainUnit.Helper', 4, 30, 4),
    '0300': ('MainUnit', '00000010', 'MainUnit.pas', '@Finalize', 0, 35, 0),
    '0410': ('MainUnit', '00000010', 'MainUnit.pas', 'TÜber.Größe', 0x10, 40, 0x10),
    '0900': ('MainUnit', '00000010', 'Inc.inc', 'TÜber.Größe', 0x500, 40, 0x500),
    '0FFF': ('MainUnit', '00000010', 'Inc.inc', 'TÜber.Größe', 0xBFF, 40, 0xBFF),
    '1008': ('Second', '00001000', 'Second.pas', 'Second', 8, 0, 0),  # its first line is later
    '1014': ('Second', '00001000', 'Second.pas', 'Second', 0x14, 101, 4),
    '5000': ('Second', '00001000', '', 'Second', 0x4000, 101, 0x3FF0),  # past the last source entry
}

# offset: found, unit, class, procedure, bytes into it, line, bytes into it, lines into it, source, detail
LOCATIONS = {
    '0008': (0, '', '', '', 0, 0, 0, -1, '', 1),
    '0010': (1, 'MainUnit', 'TForm1', 'Button1Click', 0, 10, 0, 0, 'MainUnit.pas', 4),
    '0025': (1, 'MainUnit', 'TForm1', 'Button1Click', 0x15, 12, 5, 2, 'MainUnit.pas', 4),
    '0150': (1, 'MainUnit', '', 'Initialization', 0x50, 20, 0x50, 0, 'MainUnit.pas', 4),
    '0204': (1, 'MainUnit', '', 'Helper', 4, 30, 4, 0, 'MainUnit.pas', 4),
    '0410': (1, 'MainUnit', 'TÜber', 'Größe', 0x10, 40, 0x10, 0, 'MainUnit.pas', 4),
    '1008': (1, 'Second', '', 'Initialization', 8, 0, 0, 0, 'Second.pas', 3),
}

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f'{what}: got {got!r}, want {want!r}')


def run(args, command):
    full = ([args.wine] if args.wine else []) + [args.probe] + command
    env = dict(os.environ, WINEDEBUG='-all')
    done = subprocess.run(full, capture_output=True, timeout=scaled(240), env=env)
    if done.returncode != 0:
        failures.append(f'{command[0]} failed ({done.returncode}): {done.stdout!r} {done.stderr!r}')
        return []
    return done.stdout.decode('utf-8').splitlines()


def host_path(args, path):
    # Wine sees the Linux file system as drive Z:.
    return 'Z:' + path.replace('/', '\\') if args.wine else path


def scan(args, name, block, module_file, offsets):
    path = os.path.join(args.work, name)
    with open(path, 'wb') as f:
        f.write(block)
    lines = run(args, ['scan', host_path(args, path), module_file] + offsets)
    return lines[0].split('|')[1:] if lines else None, [line.split('|') for line in lines[1:]]


def check_scanner(args):
    good = make_block(UNITS, SOURCES, SYMBOLS, LINES, 'jclfix')
    valid, rows = scan(args, 'good.jdbg', good, 'C:\\x\\JCLFIX.dll', list(SCAN))
    check('good block valid, name matches', valid, ['1', '1'])
    for row in rows:
        want = SCAN[row[0]]
        got = (row[1], row[2], row[3], row[4], int(row[5]), int(row[6]), int(row[7]))
        check(f'scan {row[0]}', got, want)
    check('every offset answered', sorted(r[0] for r in rows), sorted(SCAN))

    summed = make_block(UNITS, SOURCES, SYMBOLS, LINES, 'jclfix', checksum=0x12345678)
    damaged = bytearray(summed)
    damaged[40] ^= 1
    empty36 = struct.pack('<IB5II', 0x4742444A, 1, 0, 0, 0, 0, 0, 0) + b'\0' * 7
    cases = [
        ('a solved checksum', summed, 'C:\\x\\other.dll', ['1', '0']),
        ('a damaged checksum', bytes(damaged), 'jclfix', ['0', '0']),
        ('version 2', make_block(UNITS, SOURCES, SYMBOLS, LINES, 'jclfix', version=2), 'jclfix', ['0', '0']),
        ('36 bytes, version 1', empty36, 'x', ['1', '0']),
        ('36 bytes, version 2', empty36[:4] + b'\x02' + empty36[5:], 'x', ['0', '0']),
        ('a length not a multiple of 4', good + b'\0\0', 'jclfix', ['0', '0']),
        ('a unit list beyond the block', make_block(UNITS, SOURCES, SYMBOLS, LINES, 'jclfix',
                                                    list_offset_override=0x10000), 'jclfix', ['0', '0']),
    ]
    for what, block, module_file, want in cases:
        valid, rows = scan(args, 'case.jdbg', block, module_file, ['0010'])
        check(what, valid, want)
        if want[0] == '1' and block is summed:
            check(what + ' lookup', rows[0][1:5], ['MainUnit', '00000010', 'MainUnit.pas', 'TForm1.Button1Click'])


def check_locations(args, dll_copy):
    rows = run(args, ['load', host_path(args, dll_copy)] + list(LOCATIONS))
    for row in (r.split('|') for r in rows):
        if row[0] not in LOCATIONS:
            failures.append(f'{dll_copy}: unexpected line {row!r}')
            continue
        got = (int(row[1]), row[2], row[3], row[4], int(row[5]), int(row[6]), int(row[7]), int(row[8]), row[9],
               int(row[10]))
        want = LOCATIONS[row[0]]
        if row[0] == '0008':  # the address only: the module's name is the unit's source
            got = got[:1] + got[4:8] + got[9:]
            want = want[:1] + want[4:8] + want[9:]
        check(f'{os.path.basename(dll_copy)} {row[0]}', got, want)
    check(f'{dll_copy}: every offset answered', len(rows), len(LOCATIONS))


def check_modules(args):
    block = make_block(UNITS, SOURCES, SYMBOLS, LINES, 'jclside')
    block_file = os.path.join(args.work, 'section.bin')
    with open(block_file, 'wb') as f:
        f.write(block)
    in_section = os.path.join(args.work, 'jclsection.dll')
    # The new section goes after every section of the image, on a page of its own.
    objdump = args.objcopy.replace('objcopy', 'objdump')
    headers = subprocess.run([objdump, '-h', args.dll], capture_output=True, text=True, check=True).stdout
    end = max(int(m.group(2), 16) + int(m.group(1), 16)
              for m in re.finditer(r'^\s*\d+\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s', headers, re.M))
    vma = (end + 0xFFF) & ~0xFFF
    subprocess.run([args.objcopy, '--add-section', f'JCLDEBUG={block_file}', '--set-section-flags',
                    'JCLDEBUG=contents,alloc,load,readonly,data', '--change-section-address', f'JCLDEBUG={vma:#x}',
                    args.dll, in_section], check=True)
    check_locations(args, in_section)

    side = os.path.join(args.work, 'jclside.dll')
    shutil.copyfile(args.dll, side)
    with open(os.path.join(args.work, 'jclside.jdbg'), 'wb') as f:
        f.write(block)
    check_locations(args, side)

    # A side file naming another module serves nothing: the offsets give no unit.
    other = os.path.join(args.work, 'jclother.dll')
    shutil.copyfile(args.dll, other)
    shutil.copyfile(os.path.join(args.work, 'jclside.jdbg'), os.path.join(args.work, 'jclother.jdbg'))
    rows = run(args, ['load', host_path(args, other), '0010', '0410'])
    for row in (r.split('|') for r in rows):
        check(f'jclother {row[0]} is not a JCL unit', row[2] in ('MainUnit', 'Second'), False)
    check('jclother answered', len(rows), 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--probe', required=True)
    parser.add_argument('--wine')
    parser.add_argument('--objcopy')
    parser.add_argument('--dll')
    parser.add_argument('--work', required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    check_scanner(args)
    if args.dll:
        check_modules(args)
    for failure in failures:
        print('FAIL', failure)
    print('debug sources:', 'failed' if failures else 'passed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
