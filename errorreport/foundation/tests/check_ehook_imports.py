#!/usr/bin/env python3
"""The import hooks' fixture library as objdump reads its import table: it
imports EHookFixtureValue from ehook_exporter.dll (the slot the Wine test
patches), and the exporter exports it.

usage: check_ehook_imports.py <objdump> <ehook_importer.dll> <ehook_exporter.dll>
"""
import re
import subprocess
import sys

objdump, importer, exporter = sys.argv[1:4]


def private_headers(path):
    return subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout


def imports(text):
    """{library name: [imported names]} from objdump's import tables."""
    tables, current = {}, None
    for line in text.splitlines():
        m = re.match(r"^\s*DLL Name: (\S+)", line)
        if m:
            current = tables.setdefault(m.group(1), [])
            continue
        m = re.match(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+(\w+)$", line)
        if current is not None and m:
            current.append(m.group(1))
        if line.startswith("The Export Tables") or line.startswith("The Function Table"):
            current = None
    return tables


failures = []
tables = imports(private_headers(importer))
if "EHookFixtureValue" not in tables.get("ehook_exporter.dll", []):
    failures.append(f"importer's import tables: {tables}")
if not re.search(r"\bEHookFixtureValue\b", private_headers(exporter).split("Export Tables", 1)[-1]):
    failures.append("exporter does not export EHookFixtureValue")
for f in failures:
    print(f)
print("import fixture as expected" if not failures else "import fixture differs")
sys.exit(1 if failures else 0)
