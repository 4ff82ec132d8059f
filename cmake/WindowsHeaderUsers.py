"""Lists the C++ sources of the tree that include <windows.h> before any
code of the tree's own.

Follows the quoted includes of every source and header under the given
folders (a quoted name is looked up by its file name among the tree's
headers). A file reaches <windows.h> when it or one of the files it includes
names <windows.h> or <winsock2.h>; a source qualifies when, in the order of
its includes, <windows.h> comes before any header of the tree that does not
reach it: such a source compiles the same with <windows.h> included first.
Prints one absolute path a line.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
WINDOWS = {"windows.h", "winsock2.h"}


def main(root, folders):
    files = {}
    for folder in folders:
        for base, dirs, names in os.walk(os.path.join(root, folder)):
            dirs[:] = [d for d in dirs if d != "build"]
            for name in names:
                if name.endswith((".h", ".hpp", ".cpp", ".inc")):
                    files.setdefault(name, []).append(os.path.join(base, name))
    includes = {}
    for paths in files.values():
        for path in paths:
            with open(path, encoding="utf-8", errors="replace") as f:
                includes[path] = INCLUDE.findall(f.read())

    reaches = {}

    def reach(path, active):
        if path in reaches:
            return reaches[path]
        if path in active:
            return False
        active.add(path)
        result = False
        for kind, name in includes[path]:
            if kind == "<":
                result = name.lower() in WINDOWS
            else:
                result = any(reach(p, active) for p in files.get(os.path.basename(name), []))
            if result:
                break
        active.discard(path)
        reaches[path] = result
        return result

    def leads(path, active):
        """True when <windows.h> comes before any of the tree's own code."""
        if path in active:
            return False
        active.add(path)
        for kind, name in includes[path]:
            if kind == "<":
                if name.lower() in WINDOWS:
                    return True
                continue
            found = files.get(os.path.basename(name), [])
            if len(found) != 1 or not reach(found[0], set()):
                return False
            return leads(found[0], active)
        return False

    for paths in files.values():
        for path in paths:
            if path.endswith(".cpp") and leads(path, set()):
                print(os.path.abspath(path))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
