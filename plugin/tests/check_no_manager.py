#!/usr/bin/env python3
"""The plug-in carries only the exception-reporting facility's low-level
units: none of the symbols that the exception manager's library defines
(the manager, its reports, dialogs and senders) is in the plug-in's images,
and no class of the manager, the report builders or the dialogs is named by
any of its symbols. Checked with nm on the images and on the static
libraries: what the manager's library defines and the libraries the plug-in
may link (the foundation, the runtime) do not define too. The plug-in's own
link to the host (EAppDLL) must be there.

usage: check_no_manager.py NM IMAGE... --manager LIBRARY --allowed LIBRARY...
"""
import re
import subprocess
import sys

args = sys.argv[1:]
at = args.index("--manager")
allowed_at = args.index("--allowed")
nm, images, library, allowed_libraries = args[0], args[1:at], args[at + 1], args[allowed_at + 1:]


def symbols(path, *options):
    text = subprocess.run([nm, "-C", *options, path], capture_output=True, text=True, check=True).stdout
    found = set()
    for line in text.splitlines():
        m = re.match(r"^[0-9a-fA-F]*\s+([A-Za-z])\s+(.*)$", line)
        if m:
            found.add((m.group(1), m.group(2)))
    return found


# The functions that the manager's library itself defines: not the C++
# library's templates, nor the inline functions of the foundation's and the
# runtime's headers, which every user of them defines.
allowed = set()
for other in allowed_libraries:
    allowed |= {name for _, name in symbols(other, "--defined-only")}
manager = {name for kind, name in symbols(library, "--defined-only")
           if kind == "T" and "tolvane::errorreport::" in name and "std::" not in name.split("(")[0]} - allowed
classes = re.compile(r"\b(TExceptionManager|TEmberExceptionInfo|TBaseLogBuilder|TLogBuilder|TBaseDialog|"
                     r"TNullDialog|TMSClassicDialog|TEmberSender|TExceptionHook)\b")
failed = 0
for image in images:
    names = {name for _, name in symbols(image)}
    linked = sorted(names & manager)
    named = sorted(n for n in names if classes.search(n))
    link = any("AttachToHostReporter" in n for n in names)
    ok = not linked and not named and link and len(manager) > 100
    print("%s %s: %d of the manager's %d symbols, %d naming its classes, link to the host %s"
          % ("ok  " if ok else "FAIL", image, len(linked), len(manager), len(named), "present" if link else "missing"))
    for n in (linked + named)[:20]:
        print("    " + n)
    failed += not ok
print("%d passed, %d failed" % (len(images) - failed, failed))
sys.exit(1 if failed else 0)
