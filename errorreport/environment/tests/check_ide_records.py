#!/usr/bin/env python3
"""The development-environment link's records as the environment receives
them, decoded with python struct: the wide record (2,096 bytes) and the
8-bit one (376 bytes) with their texts cut to keep a terminating zero, line
and offset (-1 when not a number) and the date; nothing sent without a line
and a procedure; and nothing sent to a process that the rendezvous mapping
names but that shows no environment window."""
import argparse
import os
import struct
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument('--wine', required=True)
ap.add_argument('--exe', required=True)
args = ap.parse_args()
errors = []


def run(mode, line, unit, cls, proc, offset, date):
    out = subprocess.run([args.wine, args.exe, mode, line, unit, cls, proc, offset, date], stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=scaled(120)).stdout.decode()
    result = {}
    for row in out.replace('\r', '').split('\n'):
        if ' ' in row:
            k, v = row.split(' ', 1)
            result[k] = v
        elif row:
            result[row] = ''
    return result


def wide_text(raw):
    return raw.decode('utf-16-le').split('\0', 1)[0]


def check(ok, what):
    if not ok:
        errors.append(what)


long_unit = 'U' * 300
r = run('wide', ' 42 ', long_unit, 'TForm1', 'Button1Click', '7', '46368.25')
check(r.get('ide') == r.get('self'), 'environment id %r, self %r' % (r.get('ide'), r.get('self')))
rec = bytes.fromhex(r.get('wide', ''))
check(len(rec) == 2096, 'wide record of %d bytes' % len(rec))
if len(rec) == 2096:
    text, unit, cls, proc, line, offset, date = struct.unpack('<520s520s520s520siid', rec)
    check(text == b'\0' * 520, 'text field not empty')
    check(wide_text(unit) == 'U' * 259 and unit[518:] == b'\0\0', 'unit %r' % wide_text(unit)[:20])
    check(wide_text(cls) == 'TForm1' and wide_text(proc) == 'Button1Click', 'class/procedure')
    check((line, offset, date) == (42, 7, 46368.25), 'line/offset/date %r' % ((line, offset, date),))
check('ansi' not in r, 'the 8-bit record went out beside the wide one')

r = run('ansi', '13', long_unit, 'TForm1', 'FormCreate', 'x', '0')
rec = bytes.fromhex(r.get('ansi', ''))
check(len(rec) == 376, '8-bit record of %d bytes' % len(rec))
if len(rec) == 376:
    text, unit, cls, proc, line, offset, date = struct.unpack('<90s90s90s90siid', rec)
    check(text == b'\0' * 90, '8-bit text field not empty')
    check(unit == b'U' * 89 + b'\0', '8-bit unit %r' % unit[:20])
    check(cls.rstrip(b'\0') == b'TForm1' and proc.rstrip(b'\0') == b'FormCreate', '8-bit class/procedure')
    check((line, offset, date) == (13, -1, 0.0), '8-bit line/offset/date %r' % ((line, offset, date),))

# Without a line number the 8-bit record is not sent; the wide one is, with a procedure.
r = run('ansi', 'abc', 'Unit1', '', 'Proc', '', '0')
check('none' in r, 'a record went out without a line number: %r' % r)
r = run('wide', 'abc', 'Unit1', '', 'Proc', '', '0')
rec = bytes.fromhex(r.get('wide', ''))
check(len(rec) == 2096 and struct.unpack_from('<i', rec, 2080)[0] == -1, 'wide record without line')
# No procedure and no line: nothing at all.
r = run('wide', 'abc', 'Unit1', 'TForm1', '', '', '0')
check('none' in r, 'sent without line and procedure: %r' % r)
# The mapping names a process without the environment's window: no id, nothing sent.
r = run('nowindow', '10', 'Unit1', 'TForm1', 'Proc', '', '0')
check(r.get('ide') == '0', 'untrusted mapping gave id %r' % r.get('ide'))
check('none' in r, 'sent to a process without the environment window: %r' % r)

print('\n'.join(errors) or 'records decoded as sent')
sys.exit(1 if errors else 0)
