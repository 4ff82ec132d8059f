#!/usr/bin/env python3
"""The special-folder name tables against the Windows SDK headers of MinGW-w64:
every CSIDL row equals the header's CSIDL_ constant (CSIDL_PROFILES, 0x3E,
is missing from MinGW's shlobj.h and is checked against the SDK value), every
known-folder row equals the header's FOLDERID_ definition, and no name repeats."""
import re
import subprocess
import sys

dump, include = sys.argv[1], sys.argv[2]
shlobj = open(include + '/shlobj.h').read()
known = open(include + '/knownfolders.h').read()
csidl = {m.group(1): m.group(2) for m in re.finditer(r'#define\s+CSIDL_(\w+)\s+(\S+)', shlobj)}
csidl.setdefault('PROFILES', '0x003e')


def csidl_value(name):
    v = csidl[name]
    return csidl_value(v[6:]) if v.startswith('CSIDL_') else int(v, 0)


folders = {}
for m in re.finditer(r'DEFINE_KNOWN_FOLDER\s*\(\s*FOLDERID_(\w+)\s*,([^)]*)\)', known):
    p = [int(x.strip(), 0) for x in m.group(2).split(',')]
    folders[m.group(1)] = '{%08X-%04X-%04X-%02X%02X-%s}' % (p[0], p[1], p[2], p[3], p[4],
                                                             ''.join('%02X' % b for b in p[5:]))
rows = subprocess.run([dump], capture_output=True, text=True, check=True).stdout.split('\n')
errors, seen, counts = [], set(), {'CSIDL': 0, 'FOLDERID': 0}
for line in filter(None, rows):
    kind, name, value = line.split()
    counts[kind] += 1
    if (kind, name.lower()) in seen:
        errors.append('repeated %s %s' % (kind, name))
    seen.add((kind, name.lower()))
    if kind == 'CSIDL':
        if name not in csidl or csidl_value(name) != int(value):
            errors.append('CSIDL_%s: ours %s' % (name, value))
    elif folders.get(name) != value:
        errors.append('FOLDERID_%s: ours %s, header %s' % (name, value, folders.get(name)))
if counts != {'CSIDL': 58, 'FOLDERID': 102}:
    errors.append('row counts %s' % counts)
print('\n'.join(errors) or 'tables agree with the SDK headers')
sys.exit(1 if errors else 0)
