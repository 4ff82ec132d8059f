"""Runs the reader's eldata-lookup tool: RVAs in hexadecimal on standard
input, one "RVA<TAB>unit<TAB>procedure<TAB>line<TAB>source" line out per
RVA ("?" for what is not found)."""

import os
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402


class LookupFailed(Exception):
    def __init__(self, code, text):
        super().__init__("eldata-lookup exit code %d: %s" % (code, text.strip()))
        self.code, self.text = code, text


def run_lookup(tool, wine, args, password, rvas):
    """(unit, source, procedure, line) per RVA; LookupFailed on a non-zero exit."""
    command = ([wine] if wine else []) + [tool] + (["--password", password] if password else []) + list(args)
    done = subprocess.run(command, input="".join("%x\n" % r for r in rvas), capture_output=True, text=True,
                          timeout=scaled(600))
    if done.returncode != 0:
        raise LookupFailed(done.returncode, done.stderr)
    lines = [ln.rstrip("\r") for ln in done.stdout.splitlines() if ln.strip()]
    if len(lines) != len(rvas):
        raise LookupFailed(0, "%d answers for %d addresses" % (len(lines), len(rvas)))
    result = []
    for rva, line in zip(rvas, lines):
        fields = line.split("\t")
        if len(fields) != 5 or int(fields[0], 16) != rva:
            raise LookupFailed(0, "answer %r for RVA %#x" % (line, rva))
        number = int(fields[3]) if fields[3].isdigit() else 0
        result.append((fields[1], fields[4], fields[2], number))
    return result
