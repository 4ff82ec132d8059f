#!/usr/bin/env python3
"""The module-type fixture libraries hold the resources their names promise.

Lists each library's resources with wrestool (icoutils) and checks the
RCDATA names: both package resources, only PACKAGEINFO, or another one.
Usage: check_fixture_resources.py PACKAGE_DLL PACKAGE_INFO_DLL OTHER_DLL
"""
import re
import subprocess
import sys

expected = [{"PACKAGEINFO", "PACKAGEOPTIONS"}, {"PACKAGEINFO"}, {"OTHERDATA"}]
failed = 0
for library, names in zip(sys.argv[1:4], expected):
    listing = subprocess.run(["wrestool", "-l", library], capture_output=True, text=True, timeout=60).stdout
    found = set(re.findall(r"--type=10 --name='([^']*)'", listing))
    if found == names:
        print(f"ok   {library}: {sorted(found)}")
    else:
        failed += 1
        print(f"FAIL {library}: {sorted(found)} instead of {sorted(names)}\n{listing}")
sys.exit(1 if failed else 0)
