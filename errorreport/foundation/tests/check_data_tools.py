#!/usr/bin/env python3
"""Judges the foundation's data tools (through DataToolsDump) with python's
own base64, codecs, fnmatch and email modules: Base64 both ways, the checked
UTF-8 decoder, wildcard masks, every whole second of two days as a time
span, byte sizes and mail dates. Exits non-zero on the first kind of
mismatch, printing up to ten of them."""
import argparse
import base64
import binascii
import datetime
import email.utils
import fnmatch
import random
import re
import subprocess
import sys

rng = random.Random(2026)


def b64_cases():
    cases = []
    for n in list(range(0, 12)) + [rng.randrange(0, 300) for _ in range(300)]:
        data = bytes(rng.randrange(256) for _ in range(n))
        cases.append(("b64enc " + data.hex(), base64.b64encode(data).decode()))
    texts = [b"", b"Zg==", b"Zm8=", b"Zm9v", b"Zh==", b"Z===", b"====", b"Zm9vYg==Zg==", b"Zm=v", b"Zm9v\n"]
    alphabet = b"ABCXYZabcxyz0189+/=-_ \x80\xff"
    for _ in range(2000):
        if rng.random() < 0.5:
            text = bytearray(base64.b64encode(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 20)))))
            for _ in range(rng.randrange(0, 2)):  # maybe one change
                text[rng.randrange(len(text))] = rng.choice(alphabet)
            texts.append(bytes(text))
        else:
            texts.append(bytes(rng.choice(alphabet) for _ in range(rng.choice([4, 8, 5, 12]))))
    for text in texts:
        # python also reads a text with surplus "=" after a whole group;
        # ours takes only texts whose length is a multiple of 4.
        if len(text) % 4:
            cases.append(("b64dec " + text.hex(), "empty"))
            continue
        try:
            data = base64.b64decode(text, validate=True)
            expected = "ok " + data.hex() if data else "empty"
        except binascii.Error:
            expected = "empty"
        cases.append(("b64dec " + text.hex(), expected))
    return cases


def plain_utf8_form(data):
    """True when python's strict decoder and ours must agree: no overlong
    lead (C0, C1, E0 80..9F, F0 80..8F) and no five- or six-byte lead."""
    for i, b in enumerate(data):
        nxt = data[i + 1] if i + 1 < len(data) else None
        if b in (0xC0, 0xC1) or 0xF8 <= b <= 0xFD:
            return False
        if b == 0xE0 and nxt is not None and 0x80 <= nxt <= 0x9F:
            return False
        if b == 0xF0 and nxt is not None and 0x80 <= nxt <= 0x8F:
            return False
    return True


def utf8_cases():
    pieces = [b"a", b"\x80", b"\xbf", b"\xc3\xa4", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xf4\x8f\xbf\xbf",
              b"\xf4\x90\x80\x80", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xe2\x82", b"\xfe", b"\xff", b"\xc3",
              b"\xe0\xa0\x80", b"\xf0\x90\x80\x80", b"\x00"]
    cases = []
    while len(cases) < 3000:
        data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(0, 6)))
        if not plain_utf8_form(data):
            continue
        try:
            text = data.decode("utf-8", "surrogatepass")
            units = text.encode("utf-16-le", "surrogatepass")
            expected = "ok " + "".join("%04x" % int.from_bytes(units[i:i + 2], "little") for i in range(0, len(units), 2))
        except UnicodeDecodeError:
            expected = "bad"
        cases.append(("utf8 " + data.hex(), expected))
    return cases


def wildcard_cases():
    cases = []
    for _ in range(3000):
        mask = "".join(rng.choice("ab*?.") for _ in range(rng.randrange(1, 7)))
        text = "".join(rng.choice("ab.") for _ in range(rng.randrange(0, 8)))
        expected = (mask == "*") if text == "" else fnmatch.fnmatchcase(text, mask)
        cases.append(("wild %s %s" % (mask.encode().hex(), text.encode().hex()), "1" if expected else "0"))
    return cases


def span_text(seconds):
    days, rest = divmod(seconds, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    parts = ["%d %s" % (v, u) for v, u in ((days, "day(s)"), (hours, "hour(s)"), (minutes, "minute(s)")) if v > 0]
    return ", ".join(parts + ["%d second(s)" % secs])


def byte_cases():
    values = [0, 1, 1023, 1024, 1025, 1536, 1048575, 1048576, 1073741823, 1073741824, 1099511627775,
              1099511627776, 2 ** 62, 2 ** 63 - 1]
    values += [rng.randrange(0, 2 ** rng.randrange(1, 63)) for _ in range(500)]
    cases = []
    for v in values:
        if v < 1024:
            expected = "%d b" % v
        else:
            for unit, name in ((1024, "Kb"), (1048576, "Mb"), (1073741824, "Gb"), (1099511627776, "Tb")):
                if v < unit * 1024 or name == "Tb":
                    expected = "%.2f %s" % (v / unit, name)
                    break
        cases.append(("bytes %d" % v, expected))
    return cases


def rfc_cases():
    cases = []
    for _ in range(500):
        when = datetime.datetime(rng.randrange(1000, 9999), rng.randrange(1, 13), rng.randrange(1, 29),
                                 rng.randrange(24), rng.randrange(60), rng.randrange(60))
        offset = rng.choice([0, 60, -300, 345, 330, -570, 840, -720, 525])
        zone = datetime.timezone(datetime.timedelta(minutes=offset))
        expected = email.utils.format_datetime(when.replace(tzinfo=zone))
        expected = re.sub(r"^(\w{3}), 0(\d) ", r"\1, \2 ", expected)  # the day of the month without a leading zero
        hhmm = (abs(offset) // 60 * 100 + abs(offset) % 60) * (1 if offset >= 0 else -1)
        cases.append(("rfc %d %d %d %d %d %d %d" % (when.year, when.month, when.day, when.hour, when.minute,
                                                     when.second, hhmm), expected))
    return cases


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    args = parser.parse_args()

    two_days = 2 * 86400
    groups = {"base64": b64_cases(), "utf8": utf8_cases(), "wildcard": wildcard_cases(), "bytes": byte_cases(),
              "rfc822": rfc_cases(),
              "timespan": [("spans %d" % two_days, [span_text(s) for s in range(two_days + 1)])]}
    requests = [req for cases in groups.values() for req, _ in cases]
    out = subprocess.run([args.tool], input="\n".join(requests) + "\n", capture_output=True, text=True, check=True)
    answers = iter(out.stdout.split("\n"))
    failed = 0
    for name, cases in groups.items():
        bad = []
        for request, expected in cases:
            for line, want in enumerate(expected if isinstance(expected, list) else [expected]):
                got = next(answers)
                if got != want:
                    bad.append("%s [%d]: expected %r, got %r" % (request, line, want, got))
        print("%-9s %6d cases, %d mismatches" % (name, len(cases), len(bad)))
        for line in bad[:10]:
            print("   ", line)
        failed += len(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
