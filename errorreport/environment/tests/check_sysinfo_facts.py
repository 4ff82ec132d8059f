#!/usr/bin/env python3
"""The system facts of a report against the Linux side of the Wine session:
host name (upper-cased), user, MemTotal, df of the program's drive, the IPv4
addresses of `ip`, the screen of `xdpyinfo`, the uptime, and Wine's version
from `wine --version`; the Windows version pinned per program through the
prefix's AppDefaults key (XP 64-bit, 7, 10). The processes table passes an
awk check of its line lengths, is sorted by id and lists services.exe."""
import argparse
import getpass
import os
import re
import socket
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402
from wine_run import run_captured  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument('--wine', required=True)
ap.add_argument('--exe', required=True)
ap.add_argument('--bits', default='64')
args = ap.parse_args()
exe_name = os.path.basename(args.exe)
errors = []
WHO = 'check_sysinfo_facts.py'


def check(ok, what):
    if not ok:
        errors.append(what)


def run_facts(version):
    key = 'HKCU\\Software\\Wine\\AppDefaults\\' + exe_name
    run_captured([args.wine, 'reg', 'add', key, '/v', 'Version', '/d', version, '/f'], WHO, check=True)
    try:
        out = run_captured([args.wine, args.exe, 'one', 'two three'], WHO,
                           timeout=scaled(120)).stdout.decode('utf-8')
    finally:
        run_captured([args.wine, 'reg', 'delete', key, '/f'], WHO)
    facts, sections, current = {}, {}, None
    for line in out.replace('\r', '').split('\n'):
        m = re.match(r'^\[(\w+)\]$', line)
        if m:
            current = m.group(1)
            sections[current] = []
        elif current:
            sections[current].append(line)
        elif '=' in line:
            k, v = line.split('=', 1)
            facts[k] = v
    return facts, sections


# The names of the versions, by major.minor and workstation (product type 1).
NAMES = {(5, 0, True): '2000', (5, 0, False): '2000', (5, 1, True): 'XP', (5, 1, False): 'XP',
         (5, 2, True): 'XP', (5, 2, False): '2003', (6, 0, True): 'Vista', (6, 0, False): '2008',
         (6, 1, True): '7', (6, 1, False): '2008 R2', (6, 2, True): '8', (6, 2, False): '2012'}
pins = {'winxp64' if args.bits == '64' else 'winxp': (5, None), 'win7': (6, '7601'), 'win10': (None, None)}
for version, (major, build) in pins.items():
    facts, _ = run_facts(version)
    m = re.fullmatch(r'(\d+)\.(\d+) (\d+)', facts.get('OSVersion', ''))
    check(m is not None, '%s: version %r' % (version, facts.get('OSVersion')))
    if not m:
        continue
    ma, mi, product = int(m.group(1)), int(m.group(2)), int(m.group(3))
    if major is not None:
        check(ma == major, '%s: major %d' % (version, ma))
    name = NAMES.get((ma, mi, product == 1), '%d.%d' % (ma, mi))
    os_type = 'Microsoft Windows %s (%s bit)' % (name, args.bits)
    check(facts.get('OSType') == os_type, '%s: OSType %r, expected %r' % (version, facts.get('OSType'), os_type))
    vista = 'True' if ma >= 6 else 'False'
    check(facts.get('VistaOrLater') == vista, '%s: VistaOrLater %r' % (version, facts.get('VistaOrLater')))
    check(re.fullmatch(r'\d+', facts.get('OSBuildNumber', '')) is not None, '%s: build %r' % (version, facts.get('OSBuildNumber')))
    if build:
        check(facts.get('OSBuildNumber') == build, '%s: build %r' % (version, facts.get('OSBuildNumber')))
        check(facts.get('ServicePack') == 'Service pack 1', '%s: service pack %r' % (version, facts.get('ServicePack')))

facts, sections = run_facts('win7')
host = socket.gethostname().split('.')[0].upper()[:15]
check(facts.get('ComputerName') == host, 'computer name %r, host %r' % (facts.get('ComputerName'), host))
check(facts.get('UserName') == getpass.getuser(), 'user %r' % facts.get('UserName'))
check(facts.get('PlatformName') == ('Windows x86-64' if args.bits == '64' else 'Windows x86-32'),
      'platform %r' % facts.get('PlatformName'))
check(facts.get('Parameters') == 'one "two three"', 'parameters %r' % facts.get('Parameters'))

mem_total = int(re.search(r'MemTotal:\s+(\d+) kB', open('/proc/meminfo').read()).group(1)) * 1024
# Wine's total is the kernel's physical pages less at most a few (one page here).
check(abs(int(facts.get('TotalMemory', '0')) - mem_total) <= 65536,
      'total memory %s, MemTotal %d' % (facts.get('TotalMemory'), mem_total))
check(0 < int(facts.get('FreeMemory', '0')) <= int(facts.get('TotalMemory', '0')), 'free memory %r' % facts.get('FreeMemory'))

# The program's drive: Z: is the Unix root in a Wine prefix.
module = facts.get('ModuleFile', '')
check(module[:2].upper() == 'Z:', 'module file %r' % module)
st = os.statvfs('/')
check(int(facts.get('TotalDiskSpace', '0')) == st.f_blocks * st.f_frsize,
      'total disk %s, df %d' % (facts.get('TotalDiskSpace'), st.f_blocks * st.f_frsize))
free = st.f_bavail * st.f_frsize
check(abs(int(facts.get('FreeDiskSpace', '0')) - free) <= max(free // 50, 1 << 28),
      'free disk %s, df %d' % (facts.get('FreeDiskSpace'), free))

xdpy = subprocess.run(['xdpyinfo'], capture_output=True, text=True).stdout
dims = re.search(r'dimensions:\s+(\d+)x(\d+) pixels', xdpy)
depth = re.search(r'depth of root window:\s+(\d+) planes', xdpy).group(1)
bpp = re.search(r'depth %s, bits_per_pixel (\d+)' % depth, xdpy).group(1)
expected = '%s x %s, %s bit' % (dims.group(1), dims.group(2), bpp)
check(facts.get('DisplayMode') == expected, 'display %r, xdpyinfo %r' % (facts.get('DisplayMode'), expected))

uptime = float(open('/proc/uptime').read().split()[0])
check(abs(int(facts.get('UpTimeSeconds', '0')) - uptime) < 300, 'uptime %s, /proc %d' % (facts.get('UpTimeSeconds'), uptime))

wine_version = subprocess.run([args.wine, '--version'], capture_output=True, text=True).stdout.strip()
short = wine_version[len('wine-'):].split()[0]
check(facts.get('VirtualMachine') == 'Wine %s (%s)' % (short, wine_version),
      'virtual machine %r, wine %r' % (facts.get('VirtualMachine'), wine_version))

# Network: every IPv4 address of the machine but the loopback shows, zero-padded.
# A machine with the loopback only (a guest without network) has no adapter
# to list: no list is read and every entry stays empty.
addresses = [m.group(1) for m in re.finditer(r'inet (\d+\.\d+\.\d+\.\d+)/\d+.* (\S+)\\',
                                             subprocess.run(['ip', '-4', '-o', 'addr', 'show'],
                                                            capture_output=True, text=True).stdout)
             if not m.group(1).startswith('127.')]
if not addresses:
    for name in ('IP', 'Mask', 'Gateway', 'DNS1', 'DNS2', 'DHCP'):
        check(facts.get(name, '') == '', '%s %r without an adapter' % (name, facts.get(name)))
check(facts.get('NetworkRead') == str(bool(addresses)), 'adapter list read %r, Linux addresses %r'
      % (facts.get('NetworkRead'), addresses))
ours = facts.get('IP', '').split(' - ')
for address in addresses:
    padded = '.'.join('%03d' % int(p) for p in address.split('.'))
    check(padded in ours, 'address %s not in %r' % (padded, ours))
for name in ('Mask', 'Gateway', 'DNS1', 'DNS2', 'DHCP'):
    check(len(facts.get(name, '').split(' - ')) == len(ours), '%s lists another adapter count' % name)
for part in facts.get('DHCP', '').split(' - ') if addresses else []:
    check(part in ('ON             ', 'OFF            '), 'DHCP entry %r' % part)

for line in sections.get('privileges', []):
    if line:
        check(re.fullmatch(r'Se\w+ * - (ON|OFF)', line) is not None and len(line.rsplit(' - ', 1)[0]) >= 31,
              'privilege line %r' % line)

table = [l for l in sections.get('processes', []) if l]
check(table[:1] == ['Processes Information'], 'table header %r' % table[:1])
lengths = subprocess.run(['awk', '{ print length($0) }'], input='\n'.join(table[1:]) + '\n', capture_output=True,
                         text=True).stdout.split()
check(len(set(lengths)) == 1, 'table line lengths %s' % sorted(set(lengths)))
check(all(l.startswith('|') and l.endswith('|') or set(l) == {'-'} for l in table[1:]), 'table rows')
ids = [int(l.split(' ', 1)[0]) for l in sections.get('ids', []) if l]
check(ids == sorted(ids) and len(ids) == len(set(ids)) and len(ids) >= 3, 'process ids %r' % ids)
names = [l.split(' ', 1)[1].lower() for l in sections.get('ids', []) if l]
check(any(n.endswith('\\services.exe') for n in names), 'no services.exe in %r' % names)
check(module.lower() in names, 'own process %r missing' % module)

print('\n'.join(errors) or 'system facts agree with the Linux side')
sys.exit(1 if errors else 0)
