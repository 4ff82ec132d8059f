#!/usr/bin/env python3
"""Independent check of the options' text form.

Runs the dump program, then checks with its own rules (not the code's):
every pair appears as one line name=escaped value, the escaping reverses,
and the lines follow the order of the system's string lists
(CompareStringW, user default locale, NORM_IGNORECASE) for ASCII text:
hyphen and apostrophe count only when all else is equal; blanks and
symbols, in the system's order, before digits, digits before letters.
ToString holds the non-empty pairs only.
"""
import re
import subprocess
import sys
from functools import cmp_to_key

SYMBOLS = " !\"#$%&()*,./:;?@[\\]^_`{|}~+<=>"


def primary(c):
    if c in "-'":
        return None
    if c in SYMBOLS:
        return 1 + SYMBOLS.index(c)
    if c.isdigit():
        return 100 + int(c)
    if c.isalpha() and c.isascii():
        return 200 + ord(c.lower()) - ord("a")
    if ord(c) < 0x20 or ord(c) == 0x7F:
        return 1
    return 300 + ord(c)


def system_compare(a, b):
    pa = [primary(c) for c in a if primary(c) is not None]
    pb = [primary(c) for c in b if primary(c) is not None]
    if pa != pb:
        return -1 if pa < pb else 1

    def ignored(s):
        out, pos = [], 0
        for c in s:
            if c in "-'":
                out.append((pos, 2 if c == "-" else 1))
            else:
                pos += 1
        return out

    ia, ib = ignored(a), ignored(b)
    for (qa, wa), (qb, wb) in zip(ia, ib):
        if qa != qb:
            return 1 if qa < qb else -1
        if wa != wb:
            return -1 if wa < wb else 1
    return (len(ia) > len(ib)) - (len(ia) < len(ib))


INTEGER = re.compile(r"^ *[+-]?(\d+|(\$|0[xX]|[xX])[0-9a-fA-F]+)$")


def reads_as_int64(v):
    if not INTEGER.match(v):
        return False
    t = v.strip()
    sign = -1 if t.startswith("-") else 1
    t = t.lstrip("+-")
    if t[:1] in "$xX" or t[:2] in ("0x", "0X"):
        digits = t[1:] if t[0] == "$" or t[0] in "xX" else t[2:]
        return len(digits.lstrip("0")) <= 16
    n = int(t) * sign
    return -(2 ** 63) <= n < 2 ** 63


def escape(v):
    if reads_as_int64(v):
        return v
    out = v.replace("\\", "\\\\").replace("--", "\\d\\d").replace("\r", "\\r").replace("\n", "\\n")
    out = out.replace('"', "\\q")
    return '"' + out + '"'


def unescape(s):
    assert s.startswith('"') and s.endswith('"'), s
    body = s[1:-1].replace('""', '"')
    out, i = [], 0
    while i < len(body):
        if body[i] == "\\":
            out.append({"\\": "\\", "d": "-", "r": "\r", "n": "\n", "q": '"'}[body[i + 1]])
            i += 2
        else:
            out.append(body[i])
            i += 1
    return "".join(out)


def main():
    dump = subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout.decode("utf-8")
    sections, current = {}, None
    for line in dump.split("\n"):
        if line.startswith("== "):
            current = line[3:]
            sections[current] = []
        elif current and line:
            sections[current].append(line)
    # Text lines end with CR LF: splitting at LF leaves the CR.
    text = [l[:-1] if l.endswith("\r") else l for l in sections["Text"]]
    shown = [l[:-1] if l.endswith("\r") else l for l in sections["ToString"]]
    pairs = []
    for l in sections["Pairs"]:
        n, v = l.split(" ")
        dec = lambda h: "" if h == "-" else bytes.fromhex(h).decode("utf-8")
        pairs.append((dec(n), dec(v)))
    failures = 0

    def fail(message):
        nonlocal failures
        failures += 1
        print("FAIL:", message)

    expected = sorted(n + "=" + escape(v) for n, v in pairs)
    if sorted(text) != expected:
        fail("Text lines differ from the pairs: %r" % sorted(set(text) ^ set(expected))[:10])
    expected_shown = sorted(n + "=" + escape(v) for n, v in pairs if v != "")
    if sorted(shown) != expected_shown:
        fail("ToString lines differ from the non-empty pairs: %r" % sorted(set(shown) ^ set(expected_shown))[:10])
    for name, lines in (("Text", text), ("ToString", shown)):
        for a, b in zip(lines, lines[1:]):
            if system_compare(a, b) > 0:
                fail("%s order: %r before %r" % (name, a, b))
    for n, v in pairs:
        e = escape(v)
        if not reads_as_int64(v) and unescape(e) != v:
            fail("escape does not reverse for %r" % v)
    if len(pairs) < 200:
        fail("too few pairs in the dump (%d)" % len(pairs))
    print("%d pairs, %d failures" % (len(pairs), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
