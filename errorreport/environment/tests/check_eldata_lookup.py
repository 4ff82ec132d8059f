#!/usr/bin/env python3
"""The eldata-lookup tool against an independent writer of the library data.

This script lays out version-7001 library data by itself (struct and zlib;
every entry form, the escape with negative line steps, a solved side-file
checksum) from a seeded random module model, and knows from the model which
unit, procedure and line every address has. Names are stored unenciphered
under a password block that no password opens, so the reader must show them
as "?" + Base64 (units "?p" + Base64), which this script computes itself.

  check_eldata_lookup.py --write-container FILE      (build steps: the bytes
  check_eldata_lookup.py --write-side FILE MODULE     a test DLL embeds, a
                                                     side file for MODULE)
  check_eldata_lookup.py --tool EXE [--wine LOADER] --work DIR [--dll DLL]
"""
import argparse
import base64
import os
import random
import struct
import subprocess
import sys
import zlib
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

SEED = 30221


def name_piece(raw: bytes, version=7001) -> bytes:
    if version >= 7000:
        assert len(raw) < 0x8000
        return struct.pack('<H', len(raw)) + raw
    assert len(raw) < 0x80
    return struct.pack('<B', len(raw)) + raw


def entry(addr_step: int, line_step: int, proc: bool, version=7001) -> bytes:
    """The shortest entry form for the steps (escape for the rest)."""
    if not proc and 1 <= addr_step <= 32 and 1 <= line_step <= 4:
        return bytes([((addr_step - 1) << 1) | ((line_step - 1) << 6)])
    if proc and 1 <= addr_step <= 8 and 1 <= line_step <= 8:
        return bytes([1 | ((addr_step - 1) << 2) | ((line_step - 1) << 5)])
    if 1 <= addr_step <= 128 and 1 <= line_step <= 32:
        return struct.pack('<H', 3 | (4 if proc else 0) | ((addr_step - 1) << 4) | ((line_step - 1) << 11))
    # Below 7000 the 4-byte line field is signed 16-bit.
    if 1 <= addr_step <= 4094 and 1 <= line_step <= (65534 if version >= 7000 else 32768):
        return struct.pack('<I', 0xB | (4 if proc else 0) | ((line_step - 1) << 4) | ((addr_step - 1) << 20))
    if version >= 7000:
        return struct.pack('<Iii', 0xFFEFFFEB | (4 if proc else 0), line_step - 1, addr_step - 1)
    # 16-bit explicit steps: the line signed, the address unsigned, 65535 meaning 0.
    assert line_step != 0 and -32767 <= line_step <= 32768 and 1 <= addr_step <= 65535
    return struct.pack('<IhH', 0xFFEFFFEB | (4 if proc else 0), line_step - 1, addr_step - 1)


def make_model(rng, version=7001):
    """Units of procedures of lines: [(file, unit, start, size, [(name, addr, [(line, addr)])])]."""
    wide = version >= 7000
    units = []
    offset = 0x200
    for u in range(12):
        start = offset
        procs = []
        pos = start
        line = rng.randint(1, 500)
        for p in range(rng.randint(1, 8)):
            pos += rng.choice([1, 3, 8, 60, 127, 900, 4000, 70000 if wide else 60000])
            line += rng.choice([1, 2, 7, 30, 300, 70000 if wide else 30000])
            name = rng.choice([f'TGain{u}.Apply{p}', f'ns::Widget<int>::run{p}', f'helper_{u}_{p}', f'Unit{u}.Main{p}'])
            lines = [(line, pos)]
            for _ in range(rng.randint(0, 12)):
                pos += rng.choice([1, 2, 5, 31, 100, 128, 129, 4094, 5000])
                step = rng.choice([1, 3, 4, 20, 33, 1000, -2, -7])
                if line + step < 1:
                    step = 1
                line += step
                lines.append((line, pos))
            procs.append((name, lines[0][1], lines))
        size = pos - start + rng.randint(1, 64)
        units.append((f'src/file{u}.cpp', f'file{u}', start, size, procs))
        offset = start + size + rng.choice([0, 0, 16])
    return units


def unit_table(units, version=7001) -> bytes:
    out = bytearray(struct.pack('<i', len(units)))
    for file, unit, start, size, procs in units:
        first_line = procs[0][2][0][0] - 5 if procs[0][2][0][0] > 5 else 0
        body = bytearray()
        line, pos = first_line, start
        for name, addr, lines in procs:
            for i, (no, at) in enumerate(lines):
                body += entry(at - pos, no - line, i == 0, version)
                if i == 0:
                    body += name_piece(name.encode(), version)
                    if version >= 7000:
                        body += struct.pack('<i', len(lines))
                line, pos = no, at
        out += name_piece(f'{file}|{unit}'.encode(), version)
        if version >= 7000:
            out += struct.pack('<iIIiIi', first_line, start, size, len(procs), 0, len(body)) + body
        else:
            out += struct.pack('<iIIi', first_line, start, 0, len(body)) + body
    return bytes(out)


def container(units, version=7001, options_text='[Exception Log]\r\nActivateEmberLog=1\r\n') -> bytes:
    """A resource container of version 7001 or 6000 (names unenciphered
    under a password block that no password opens)."""
    options = options_text.encode('utf-16-le')
    packed_options = zlib.compress(options)
    debug = unit_table(units, version)
    block = struct.pack('<i', len(debug)) + debug
    packed = zlib.compress(block)
    if version >= 7000:
        header = (struct.pack('<IH', 0x700FAB10, version) + bytes(32) + struct.pack('<d', 46000.25) + bytes(16)
                  + b'\0' + struct.pack('<q', 0))
        options_block = struct.pack('<ii', len(packed_options), len(options)) + packed_options
        debug_block = struct.pack('<ii', len(packed), len(block)) + packed
    else:
        header = struct.pack('<IHdBB', 0x100FAB10, version, 46000.25, 1, 0)
        options_block = struct.pack('<i', len(packed_options)) + packed_options
        debug_block = packed
    return (header + struct.pack('<i', 0) + options_block
            + b'\x5a\xa5\x5a\xa5'  # a password block that no password opens
            + debug_block)


def side_file(units, module='Midlark') -> bytes:
    name = module.encode('utf-16-le')
    header = bytearray(b'JDBG' + struct.pack('<HIIIBi', 7001, 23 + len(name), 0, 0, 1, len(module)) + name)
    data = header + unit_table(units)
    data += bytes(-len(data) % 4)
    # The reader sums all words from minus the checksum (at offset 14,
    # across two words) and compares the sum rotated right by 8 with it.
    for spare in range(1000):
        struct.pack_into('<I', data, 10, spare)
        struct.pack_into('<I', data, 14, 0)
        w = sum(struct.unpack_from('<%dI' % (len(data) // 4), data)) & 0xFFFFFFFF
        for d in range(-65535, 65536):
            s = (w + 65535 * d) & 0xFFFFFFFF
            c = ((s >> 8) | (s << 24)) & 0xFFFFFFFF
            if (c & 0xFFFF) - (c >> 16) == d:
                struct.pack_into('<I', data, 14, c)
                check = (-c + sum(struct.unpack_from('<%dI' % (len(data) // 4), data))) & 0xFFFFFFFF
                assert ((check >> 8) | (check << 24)) & 0xFFFFFFFF == c
                return bytes(data)
    raise SystemExit('no checksum found')


def hidden(raw: str) -> str:
    return '?' + base64.b64encode(raw.encode()).decode()


def appended_block(units) -> bytes:
    """A version-6000 block for the end of a module file, its options in
    the release-6 stream layout of check_release6_streams.py (a 6-byte show
    set from 6000 on)."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import check_release6_streams as release6
    debug = unit_table(units, 6000)
    block = struct.pack('<Hd', 6000, 46001.5) + release6.stream(6000, dict(release6.BASE, show=bytes(6))) + struct.pack('<i', len(debug)) + debug
    return block + struct.pack('<iI', len(block), 0x100FAB10)


def expected(units, rva: int, version=7001) -> str:
    off = rva - 4096
    for n, (file, unit, start, size, procs) in enumerate(units):
        if version < 7000:  # no stored sizes: up to the next unit, the last 0x7FFFFFFF bytes
            size = units[n + 1][2] - start if n + 1 < len(units) else 0x7FFFFFFF
        if start <= off < start + size:
            shown = hidden(f'{file}|{unit}')
            shown = shown[0] + 'p' + shown[1:]
            proc, line = '?', '?'
            for i, (name, addr, lines) in enumerate(procs):
                end = procs[i + 1][1] if i + 1 < len(procs) else start + size
                if addr <= off < end:
                    proc = hidden(name)
                    for j, (no, at) in enumerate(lines):
                        line_end = lines[j + 1][1] if j + 1 < len(lines) else end
                        if at <= off < line_end:
                            line = str(no)
            return f'{rva:x}\t{shown}\t{proc}\t{line}\t{shown}'
    return f'{rva:x}\t?\t?\t?\t?'


def addresses(units, rng):
    """Random RVAs over the model, every line boundary and its neighbours,
    and the ends of the 32-bit offsets."""
    last = units[-1][2] + units[-1][3]
    rvas = [4096 + rng.randrange(0, last + 100) for _ in range(3000)]
    for _, _, start, size, procs in units:
        for p in procs:
            for _, at in p[2]:
                rvas += [4096 + at - 1, 4096 + at, 4096 + at + 1]
        rvas += [4096 + start + size - 1, 4096 + start + size]
    return rvas + [0, 4095, 4096, 4096 + 0xFFFFFFFF, 4096 + 0x100000000]


def run(tool, wine, args, rvas):
    cmd = ([wine] if wine else []) + [tool] + args
    env = dict(os.environ, WINEDEBUG='-all')
    p = subprocess.run(cmd, input=''.join(f'{r:x}\n' for r in rvas).encode(), capture_output=True, env=env,
                       timeout=scaled(300))
    return p.returncode, p.stdout.decode().replace('\r\n', '\n'), p.stderr.decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--write-container')
    ap.add_argument('--damaged-options', action='store_true',
                    help='a container whose options block inflates to nothing')
    ap.add_argument('--write-side', nargs=2, metavar=('FILE', 'MODULE'))
    ap.add_argument('--append-to', help='a copy of a module file to end with a version-6000 block')
    ap.add_argument('--tool')
    ap.add_argument('--wine')
    ap.add_argument('--work')
    ap.add_argument('--dll')
    a = ap.parse_args()
    units = make_model(random.Random(SEED))
    if a.write_container:
        with open(a.write_container, 'wb') as f:
            f.write(container(units, options_text='') if a.damaged_options else container(units))
    if a.write_side:
        with open(a.write_side[0], 'wb') as f:
            f.write(side_file(units, a.write_side[1]))
    if a.append_to:
        with open(a.append_to, 'ab') as f:
            f.write(appended_block(make_model(random.Random(SEED), 6000)))
    if a.write_container or a.write_side or a.append_to:
        return 0
    os.makedirs(a.work, exist_ok=True)
    rvas = addresses(units, random.Random(SEED + 1))
    want = ''.join(expected(units, r) + '\n' for r in rvas)
    failures = 0

    def compare(label, args, want=want, rvas=rvas):
        nonlocal failures
        code, out, err = run(a.tool, a.wine, args, rvas)
        if code != 0 or out != want:
            failures += 1
            print(f'FAIL {label}: exit {code}, stderr {err!r}')
            for got, exp in zip(out.splitlines(), want.splitlines()):
                if got != exp:
                    print(f'  got      {got!r}\n  expected {exp!r}')
                    break
            else:
                print(f'  {len(out.splitlines())} lines against {len(want.splitlines())}')
        else:
            print(f'ok   {label}: {len(rvas)} addresses')

    raw = os.path.join(a.work, 'container.bin')
    with open(raw, 'wb') as f:
        f.write(container(units))
    compare('container bytes (--raw)', ['--raw', raw])
    units6000 = make_model(random.Random(SEED), 6000)
    raw6000 = os.path.join(a.work, 'container6000.bin')
    with open(raw6000, 'wb') as f:
        f.write(container(units6000, 6000))
    rvas6000 = addresses(units6000, random.Random(SEED + 2))
    compare('version-6000 container bytes (--raw)', ['--raw', raw6000],
            ''.join(expected(units6000, r, 6000) + '\n' for r in rvas6000), rvas6000)
    compare('container bytes with a wrong --password', ['--password', 'not it', '--raw', raw])
    side = os.path.join(a.work, 'Midlark.eldbg')
    with open(side, 'wb') as f:
        f.write(side_file(units))
    compare('side file with a checksum (--raw)', ['--raw', side])
    if a.dll:
        compare('the ELDATA resource of a PE image', [a.dll])

    refusals = [
        ('a version above 7001', container(units, 7002), 'Version 7002 is greater than current EmberLog version (7001)'),
        ('a cut container', container(units)[:60], 'Invalid debug information format'),
        ('a side file with one bit changed', side_file(units)[:40] + bytes([side_file(units)[40] ^ 1])
         + side_file(units)[41:], 'Invalid debug information format'),
    ]
    for label, data, text in refusals:
        path = os.path.join(a.work, 'refused.bin')
        with open(path, 'wb') as f:
            f.write(data)
        code, out, err = run(a.tool, a.wine, ['--raw', path], [0x2000])
        if code != 2 or err.strip() != text or out:
            failures += 1
            print(f'FAIL refusal {label}: exit {code}, stderr {err!r}, stdout {out!r}')
        else:
            print(f'ok   refusal {label}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
