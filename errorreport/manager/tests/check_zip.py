#!/usr/bin/env python3
"""Independent checks of the zip archive through zip_tool.

Packages zip_tool writes (shaped like the report run's: non-ASCII names,
entry comments, a long archive comment, with and without a password) are
judged by unzip, zipinfo, zipdetails, 7z and python's zipfile, and by a
decryptor of the traditional cipher written here from the zip format's
description. Archives made by Info-ZIP zip (plain, encrypted, streamed),
python's zipfile and 7z are read back by zip_tool. Archives with names
that leave the target folder must be refused with nothing written, and so
must entries whose data was damaged (unzip -t refuses them too) or whose
headers disagree. Entries of sizes around multiples of 64 KiB and Info-ZIP's
ZIP64 local headers (zip streaming standard input) come out whole by every
read path (whole entry, entry stream, extract).

usage: check_zip.py ZIP_TOOL WORK_DIR [WINE]
With WINE, ZIP_TOOL is a Windows program started by that loader.
"""
import binascii
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "lib"))
from test_waits import scaled  # noqa: E402

TOOL, WORK = sys.argv[1], sys.argv[2]
WINE = sys.argv[3] if len(sys.argv) > 3 else None
FAILURES = []
PASSWORD = "Pässwort 7"


def check(condition, text):
    if not condition:
        FAILURES.append(text)
        print("FAIL:", text)


def tool_path(path):
    # The Windows program reaches the Linux file system through drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\") if WINE else path


def run_tool(*args):
    command = ([WINE] if WINE else []) + [TOOL] + [str(a) for a in args]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=scaled(120))
    return result.returncode, result.stdout.decode("utf-8", "replace")


def run(*command, stdin=None):
    result = subprocess.run(list(command), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=scaled(120))
    return result.returncode, result.stdout.decode("utf-8", "replace")


def hexs(text):
    return text.encode("utf-8").hex()


def write_package(path, entries, password="", comment=None, utf8=True, fixed=True):
    """entries: (name, method, bytes, entry comment)"""
    folder = path + ".in"
    os.makedirs(folder, exist_ok=True)
    lines = []
    if fixed:
        lines.append("fixed\t1")
    if password:
        lines.append("password\t" + password)
    if not utf8:
        lines.append("utf8\t0")
    if comment is not None:
        with open(os.path.join(folder, "comment"), "wb") as f:
            f.write(comment.encode("utf-8"))
        lines.append("comment\t" + tool_path(os.path.join(folder, "comment")))
    for i, (name, method, data, entry_comment) in enumerate(entries):
        data_file = os.path.join(folder, "data%d" % i)
        with open(data_file, "wb") as f:
            f.write(data)
        lines.append("\t".join(["entry", name, str(method), tool_path(data_file)] + ([entry_comment] if entry_comment else [])))
    manifest = os.path.join(folder, "manifest")
    with open(manifest, "wb") as f:
        f.write(("\n".join(lines) + "\n").encode("utf-8"))
    code, out = run_tool("write", tool_path(path), tool_path(manifest))
    check(code == 0, "zip_tool write %s: %s" % (path, out))


def list_archive(path, password=""):
    code, out = run_tool("list", tool_path(path), *( [password.encode("utf-8").hex()] if password else []))
    if code != 0:
        return None, out
    result = {"entries": []}
    for line in out.splitlines():
        parts = line.split(" ")
        if parts[0] == "comment":
            result["comment"] = bytes.fromhex(parts[1] if len(parts) > 1 else "").decode("utf-8")
        elif parts[0] == "entry":
            result["entries"].append({
                "name": bytes.fromhex(parts[1]).decode("utf-8"),
                "comment": bytes.fromhex(parts[2]).decode("utf-8"),
                "flag": int(parts[3]), "method": int(parts[4]), "crc": int(parts[5], 16),
                "csize": int(parts[6]), "usize": int(parts[7]), "dostime": int(parts[8], 16),
                "mtime": float(parts[9]),
                "data": None if parts[12] == "-" else bytes.fromhex(parts[12])})
    return result, out


# ---- a decryptor of the traditional cipher, from the format's description

CRC_TABLE = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    CRC_TABLE.append(c)


class Keys:
    def __init__(self, password):
        self.k = [0x12345678, 0x23456789, 0x34567890]
        for b in password:
            self.update(b)

    def update(self, b):
        k0, k1, k2 = self.k
        k0 = (k0 >> 8) ^ CRC_TABLE[(k0 ^ b) & 0xFF]
        k1 = ((k1 + (k0 & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k2 = (k2 >> 8) ^ CRC_TABLE[(k2 ^ (k1 >> 24)) & 0xFF]
        self.k = [k0, k1, k2]

    def decrypt(self, data):
        out = bytearray()
        for c in data:
            t = (self.k[2] | 2) & 0xFFFF
            p = c ^ (((t * (t ^ 1)) >> 8) & 0xFF)
            self.update(p)
            out.append(p)
        return bytes(out)

    def encrypt(self, data):
        out = bytearray()
        for p in data:
            t = (self.k[2] | 2) & 0xFFFF
            out.append(p ^ (((t * (t ^ 1)) >> 8) & 0xFF))
            self.update(p)
        return bytes(out)


def raw_entries(data):
    """(local header fields, name, extra, payload) of every entry via the central directory."""
    end = data.rfind(b"PK\x05\x06")
    count, dir_size, dir_offset = struct.unpack_from("<HII", data, end + 10)
    pos, result = dir_offset, []
    for _ in range(count):
        fields = struct.unpack_from("<IBBHHHIIIIHHHHHII", data, pos)
        name_len, extra_len, comment_len, offset = fields[10], fields[11], fields[12], fields[16]
        local = struct.unpack_from("<IHHHIIIIHH", data, offset)
        start = offset + 30 + local[8] + local[9]
        result.append({"central": fields, "local": local, "name": data[pos + 46:pos + 46 + name_len],
                       "extra": data[pos + 46 + name_len:pos + 46 + name_len + extra_len],
                       "start": start, "payload": data[start:start + fields[8]]})
        pos += 46 + name_len + extra_len + comment_len
    return result


def wrong_password_passes_check(data, password):
    """Whether the first encrypted entry's check byte lets Password through:
    the last header byte is the CRC's high byte; with a data descriptor the
    reader also takes the high byte of the MS-DOS time, as streaming writers
    put it there."""
    for e in raw_entries(data):
        flags = e["central"][4]
        if not flags & 1:
            continue
        head = Keys(password).decrypt(e["payload"][:12])
        accepted = {e["central"][7] >> 24}
        if flags & 8:
            accepted.add((e["central"][6] >> 8) & 0xFF)
        return head[11] in accepted
    return False


def inflate(data):
    d = zlib.decompressobj(-15)
    return d.decompress(data) + d.flush()


# ---- the packages the report run makes

def report_entries():
    text = ("Exception report of Benchly\r\nStack: äöü €\r\n" * 25000).encode("utf-8")[:1000000]
    png = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(300000))
    dump = b"MDMP" + bytes(range(256)) * 2000
    return [("Bericht Ärger.txt", 8, text, "Bericht des Fehlers"),
            ("Снимок экрана.png", 8, png, ""),
            ("minidump/Prozess.dmp", 8, dump, "Speicherauszug ü"),
            ("leer.txt", 8, b"", ""),
            ("stored.bin", 0, b"stored bytes \x00\xff", "")]


def check_written_packages():
    entries = report_entries()
    long_comment = "k" * 60000 + "..."
    plain = os.path.join(WORK, "plain.elp")
    write_package(plain, entries, comment=long_comment)
    secret = os.path.join(WORK, "secret.elp")
    write_package(secret, entries, password=PASSWORD, fixed=False)
    empty = os.path.join(WORK, "empty.elp")
    write_package(empty, [], comment="nur Kommentar")
    cp437 = os.path.join(WORK, "cp437.zip")
    write_package(cp437, [("Äpfel.txt", 8, b"apples", "")], utf8=False)

    code, out = run("unzip", "-t", plain)
    check(code == 0 and "No errors detected" in out, "unzip -t plain: " + out[-400:])
    code, out = run("unzip", "-Z", plain)
    check(code == 0 and out.count(" defN ") == 4 and out.count(" stor ") == 1 and out.count(" 2.0 ") == 5,
          "zipinfo: made by 2.0, defN and stor: " + out)
    code, out = run("unzip", "-Z", "-v", plain)
    check(out.count("version of encoding software:                   2.0") == 5, "made-by version 2.0")
    # Host 10 is NTFS in the format's table; zipinfo's older table calls it TOPS-20.
    check(out.count("operating system of origin:      TOPS-20") == 5, "host 10")
    check(out.count("extended local header:                          no") == 5, "no data descriptors")
    check(out.count("ID 0x7075 (UTF8 path name)") == 5 and out.count("ID 0x000a (PKWARE Win32)") == 5,
          "extra fields 0x7075 and 0x000A in every entry")
    code, out = run("unzip", "-z", plain)
    check(long_comment in out, "unzip -z gives the comment")

    code, out = run("zipdetails", "-v", plain)
    check(code == 0, "zipdetails -v plain: " + out[-600:])
    for marker in ("Info-ZIP Unicode Path", "NTFS FileTimes", "END CENTRAL HEADER", "Comment"):
        check(marker in out, "zipdetails decodes " + marker)
    check("Unexpected" not in out and "Error" not in out and "ERROR" not in out, "zipdetails finds no fault")

    z = zipfile.ZipFile(plain)
    check(z.testzip() is None, "python testzip plain")
    check(z.comment == long_comment.encode(), "python archive comment")
    for name, method, data, comment in entries:
        info = z.getinfo(name)
        check(z.read(name) == data, "python reads " + name)
        check(info.comment == comment.encode("utf-8"), "python entry comment " + name)
        check(info.flag_bits == 0x0800 and info.compress_type == method and info.create_version == 20
              and info.create_system == 10 and info.extract_version == 20, "python header of %s: %x %d %d %d"
              % (name, info.flag_bits, info.create_version, info.create_system, info.extract_version))
        check(info.date_time == (2026, 12, 12, 10, 20, 30), "fixed time " + str(info.date_time))

    # Empty archive: 22 bytes plus the comment.
    data = open(empty, "rb").read()
    check(len(data) == 22 + len("nur Kommentar"), "empty archive size %d" % len(data))
    check(zipfile.ZipFile(empty).comment == "nur Kommentar".encode(), "python reads the empty archive")
    code, out = run("unzip", "-t", empty)
    check("nur Kommentar" in out, "unzip reads the empty archive: " + out)

    # Code page 437 names: no UTF-8 flag, the Unicode path field carries the name.
    z = zipfile.ZipFile(cp437)
    info = z.infolist()[0]
    check(info.flag_bits == 0 and info.filename == "Äpfel.txt", "code page 437 name: %r" % info.filename)
    code, out = run("unzip", "-t", cp437)
    check(code == 0, "unzip -t cp437: " + out)

    # Encrypted package.
    pw = PASSWORD.encode("utf-8")
    code, out = run("unzip", "-t", "-P", PASSWORD, secret)
    check(code == 0 and "No errors detected" in out, "unzip -t -P: " + out[-400:])
    code, out = run("unzip", "-t", "-P", "falsch", secret)
    check(code != 0 and "incorrect password" in out, "unzip refuses another password: " + out[-400:])
    code, out = run("7z", "t", "-p" + PASSWORD, secret)
    check(code == 0 and "Everything is Ok" in out, "7z t: " + out[-400:])
    code, out = run("7z", "t", "-pfalsch", secret)
    check(code != 0, "7z refuses another password: " + out[-300:])
    code, out = run("zipdetails", "-v", secret)
    check(code == 0 and "Encryption" in out, "zipdetails on the encrypted package")
    z = zipfile.ZipFile(secret)
    z.setpassword(pw)
    check(z.testzip() is None, "python testzip with password")
    for name, method, data, comment in entries:
        check(z.read(name) == data, "python reads encrypted " + name)
    try:
        z2 = zipfile.ZipFile(secret)
        z2.read(entries[0][0], pwd=b"falsch")
        check(False, "python refuses another password")
    except RuntimeError:
        pass
    except zipfile.BadZipFile:
        pass  # the one time in 256 the check byte matches; the CRC then fails

    raw = raw_entries(open(secret, "rb").read())
    headers = []
    for (name, method, data, comment), e in zip(entries, raw):
        central, local, payload = e["central"], e["local"], e["payload"]
        check(central[4] == 0x0801 and local[2] == 0x0801, "encrypted flags %x" % central[4])
        check(local[5] == central[7] and local[6] == central[8] and local[7] == central[9],
              "local header carries CRC and sizes")
        keys = Keys(pw)
        head = keys.decrypt(payload[:12])
        check(head[11] == (zlib.crc32(data) >> 24) & 0xFF, "check byte is CRC bits 24-31 for " + name)
        check(head[10] == (zlib.crc32(data) >> 16) & 0xFF, "byte 10 is CRC bits 16-23 for " + name)
        body = keys.decrypt(payload[12:])
        check((inflate(body) if method == 8 else body) == data, "own decryptor gives the bytes of " + name)
        check(central[8] == len(payload) and (method != 0 or central[8] == len(data) + 12),
              "compressed size includes the 12 header bytes")
        headers.append(payload[:10])
    check(len(set(headers)) == len(headers), "header bytes differ between entries")
    # Deflated size = what zlib's raw deflate at level 6 makes + 12.
    text = entries[0][2]
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    check(raw[0]["central"][8] == len(c.compress(text) + c.flush()) + 12, "raw deflate at the default level")

    # zip_tool reads its own packages back.
    listing, out = list_archive(secret, PASSWORD)
    check(listing is not None and [e["data"] for e in listing["entries"]] == [e[2] for e in entries],
          "zip_tool reads its encrypted package: " + out[:300])
    code, out = run_tool("list", tool_path(secret), b"falsch".hex())
    if wrong_password_passes_check(open(secret, "rb").read(), b"falsch"):
        # The header is random: one time in 256 the check byte matches.
        check(code != 0, "check byte matched, the data refuses another password: " + out)
    else:
        check(code == 2 and "EZIPInvalidPassword" in out and "ZIP: Invalid Password" in out, "wrong password: " + out)


def check_foreign_archives():
    src = os.path.join(WORK, "src")
    os.makedirs(os.path.join(src, "sub"), exist_ok=True)
    files = {"a.txt": b"alpha " * 1000, "sub/b.bin": bytes(range(256)) * 40, "empty.txt": b""}
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    os.utime(os.path.join(src, "a.txt"), (1700000000, 1700000000))

    def expect(path, expected, label, password=""):
        listing, out = list_archive(path, password)
        if listing is None:
            check(False, label + ": " + out)
            return None
        got = {e["name"]: e["data"] for e in listing["entries"] if not e["name"].endswith("/")}
        check(got == expected, label + ": names and bytes " + str(sorted(got)))
        return listing

    # Info-ZIP zip: plain, encrypted, streamed to stdout (data descriptors).
    infozip = os.path.join(WORK, "infozip.zip")
    subprocess.run(["zip", "-q", "-r", "-z", infozip, "a.txt", "sub", "empty.txt"], cwd=src, input=b"zip comment\n.\n", check=True)
    listing = expect(infozip, files, "Info-ZIP zip")
    if listing:
        check(listing.get("comment", "").startswith("zip comment"), "Info-ZIP comment: %r" % listing.get("comment"))
        a = [e for e in listing["entries"] if e["name"] == "a.txt"][0]
        # Info-ZIP writes the UT field (local time in MS-DOS, UTC in UT): our
        # tool lists the MS-DOS value as is.
        import time
        t = time.localtime(1700000000)
        dos = ((t.tm_year - 1980) << 25) | (t.tm_mon << 21) | (t.tm_mday << 16) | (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2)
        check(a["dostime"] == dos, "Info-ZIP time %x %x" % (a["dostime"], dos))
    infozip_e = os.path.join(WORK, "infozip_e.zip")
    subprocess.run(["zip", "-q", "-r", "-P", "geheim", infozip_e, "a.txt", "sub", "empty.txt"], cwd=src, check=True)
    expect(infozip_e, files, "Info-ZIP zip -e", "geheim")
    code, out = run_tool("list", tool_path(infozip_e), b"falsch".hex())
    if wrong_password_passes_check(open(infozip_e, "rb").read(), b"falsch"):
        # Info-ZIP's header is random: one time in 256 the check byte of
        # another password matches, and only the data then shows it is wrong.
        check(code != 0, "Info-ZIP zip -e, check byte matched, the data refuses another password: " + out)
    else:
        check(code == 2 and "EZIPInvalidPassword" in out, "Info-ZIP zip -e refuses another password: " + out)
    for label, extra in (("streamed", ["-fz-"]), ("streamed -e", ["-fz-", "-P", "geheim"]),
                         ("streamed ZIP64", []), ("streamed ZIP64 -e", ["-P", "geheim"])):
        streamed = os.path.join(WORK, "streamed-%s.zip" % "-".join(label.split()[1:]))
        # Into a pipe: sizes follow the data in a descriptor; without -fz-
        # zip writes a ZIP64 local header (sizes in its extra field) and 8-byte
        # sizes in the descriptor.
        raw = subprocess.run(["zip", "-q"] + extra + ["-", "-"], input=files["a.txt"],
                             stdout=subprocess.PIPE, check=True).stdout
        with open(streamed, "wb") as f:
            f.write(raw)
        check(struct.unpack_from("<H", raw, 6)[0] & 8, label + " has a data descriptor")
        check((struct.unpack_from("<I", raw, 18)[0] == 0xFFFFFFFF) == ("ZIP64" in label), label + ": local sizes")
        expect(streamed, {"-": files["a.txt"]}, "Info-ZIP " + label, "geheim" if "-P" in extra else "")
    # Standard input into a file zip can seek in: the ZIP64 local header
    # holds the sizes, no descriptor.
    seekable = os.path.join(WORK, "stdin-zip64.zip")
    if os.path.exists(seekable):
        os.remove(seekable)
    subprocess.run(["zip", "-q", seekable, "-"], input=files["a.txt"], check=True)
    raw = open(seekable, "rb").read()
    check(struct.unpack_from("<I", raw, 18)[0] == 0xFFFFFFFF and not struct.unpack_from("<H", raw, 6)[0] & 8,
          "zip from standard input into a file: ZIP64 local header")
    expect(seekable, {"-": files["a.txt"]}, "Info-ZIP standard input into a file")

    # python zipfile: stored, deflated, UTF-8 names, comments.
    py = os.path.join(WORK, "python.zip")
    with zipfile.ZipFile(py, "w") as z:
        z.comment = "Python-Kommentar".encode()
        z.writestr(zipfile.ZipInfo("stored.txt", (2020, 2, 29, 23, 59, 58)), b"stored " * 50, zipfile.ZIP_STORED)
        info = zipfile.ZipInfo("Grüße/Überblick.txt", (2001, 9, 9, 1, 46, 40))
        info.comment = "Eintragskommentar ä".encode("utf-8")
        z.writestr(info, "deflated ä".encode() * 300, zipfile.ZIP_DEFLATED)
    listing = expect(py, {"stored.txt": b"stored " * 50, "Grüße/Überblick.txt": "deflated ä".encode() * 300}, "python zipfile")
    if listing:
        check(listing["comment"] == "Python-Kommentar", "python archive comment")
        e = listing["entries"][1]
        check(e["comment"] == "Eintragskommentar ä", "python entry comment %r" % e["comment"])
        # 2001-09-09 01:46:40 as a date-time (days since 1899-12-30).
        check(abs(e["mtime"] - (37143 + (1 * 3600 + 46 * 60 + 40) / 86400)) < 1e-6, "python entry time %f" % e["mtime"])
        check(listing["entries"][0]["dostime"] == ((40 << 25) | (2 << 21) | (29 << 16) | (23 << 11) | (59 << 5) | 29),
              "stored entry time")

    # 7z a -tzip, with and without a password.
    for label, extra, password in (("7z", [], ""), ("7z -p", ["-pgeheim"], "geheim")):
        seven = os.path.join(WORK, "seven%d.zip" % len(extra))
        if os.path.exists(seven):
            os.remove(seven)
        code, out = run("7z", "a", "-tzip", "-bd", *extra, seven, os.path.join(src, "a.txt"), os.path.join(src, "sub"))
        check(code == 0, "7z a: " + out[-300:])
        expect(seven, {"a.txt": files["a.txt"], "sub/b.bin": files["sub/b.bin"]}, label, password)

    # ExtractZipFile and ZipDirectoryContents through the real file system.
    # 7-Zip with WinZip's AES: refused as a cipher the reader lacks, not as
    # an unknown compression method.
    if shutil.which("7z"):
        aes = os.path.join(WORK, "aes.zip")
        if os.path.exists(aes):
            os.remove(aes)
        subprocess.run(["7z", "a", "-tzip", "-mem=AES256", "-psecret7", aes, "a.txt"], cwd=src, check=True,
                       stdout=subprocess.DEVNULL)
        target = os.path.join(WORK, "out_aes")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        code, out = run_tool("extract", tool_path(aes), tool_path(target), b"secret7".hex())
        check(code != 0 and 'Zip file entry "a.txt" is enciphered with AES, which is not supported' in out,
              "AES archive: %d %r" % (code, out))
    for method, password in ((8, ""), (0, PASSWORD)):
        packed = os.path.join(WORK, "dir%d.zip" % method)
        code, out = run_tool("dirzip", tool_path(packed), tool_path(src), method, *([password.encode().hex()] if password else []))
        check(code == 0, "dirzip: " + out)
        z = zipfile.ZipFile(packed)
        if password:
            z.setpassword(password.encode())
        check(sorted(z.namelist()) == sorted(files), "dirzip names %s" % z.namelist())
        for name, data in files.items():
            check(z.read(name) == data, "dirzip bytes of " + name)
        target = os.path.join(WORK, "out%d" % method)
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        code, out = run_tool("extract", tool_path(packed), tool_path(target), *([password.encode().hex()] if password else []))
        check(code == 0, "extract: " + out)
        for name, data in files.items():
            path = os.path.join(target, name)
            check(os.path.exists(path) and open(path, "rb").read() == data, "extracted " + name)


def read_by_every_path(path, pieces=(4096,)):
    """{(path label, entry index): bytes, or the error zip_tool gives}: every
    entry of the archive by every read path of zip_tool in one run (the
    whole entry, its stream in each of Pieces, Extract)."""
    target = path + ".out"
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    code, text = run_tool("paths", tool_path(path), tool_path(target), *pieces)
    check(code == 0, "zip_tool paths %s: %s" % (path, text[-300:]))
    out = {}
    for line in text.splitlines():
        words = line.split(" ", 3 if line.startswith("stream") else 2)
        label = "stream in pieces of " + words.pop(1) if words[0] == "stream" else words[0]
        value = words[2] if len(words) > 2 else ""
        out[(label, int(words[1]))] = value if value.startswith("error") else bytes.fromhex(value)
    return out


class Unseekable:
    """A file python's zipfile cannot seek in: it writes data descriptors."""
    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def flush(self):
        self.f.flush()

    def tell(self):
        raise OSError("unseekable")


def check_sizes_around_64k():
    """Entries of sizes around multiples of 64 KiB, which python's zipfile
    writes (stored, deflated, and deflated with data descriptors into a
    stream it cannot seek in), come out whole by every read path; 65,537
    bytes of "a" came back short from the raw deflate stream."""
    rng = random.Random(65)
    entries = [("a%d" % size, b"a" * size) for size in (65535, 65536, 65537, 131072, 131073)]
    entries.append(("random65537", bytes(rng.getrandbits(8) for _ in range(65537))))
    for form in ("stored", "deflated", "streamed"):
        path = os.path.join(WORK, "sizes-%s.zip" % form)
        method = zipfile.ZIP_STORED if form == "stored" else zipfile.ZIP_DEFLATED
        with open(path, "wb") as f:
            with zipfile.ZipFile(Unseekable(f) if form == "streamed" else f, "w") as z:
                for name, data in entries:
                    z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data, method)
        pieces = (1, 4096) if form == "deflated" else (4096,)
        got = read_by_every_path(path, pieces)
        for i, (name, data) in enumerate(entries):
            for label in ["whole", "extract"] + ["stream in pieces of %d" % p for p in pieces]:
                entry = got.get((label, i))
                check(entry == data, "%s %s, %s: %s" % (form, name, label, "%d bytes" % len(entry)
                                                         if isinstance(entry, bytes) else str(entry)[:200]))


def check_damaged_headers():
    """Archives python's zipfile wrote, with one header value changed after
    writing, are refused by every read path, and Extract leaves no file: the
    descriptor flag cleared in the local header, the compressed
    size (cut short, or longer than the data), a CRC-32 in one of its places."""
    rng = random.Random(66)
    text = bytes(rng.choice(b"abcdefghij \n") for _ in range(400))
    stored_text = text[:329]
    names = ["e.txt", "s.txt", "next.txt"]
    contents = [text, stored_text, b"F" * 1000]
    originals = {}
    for form in ("seekable", "streamed"):
        path = os.path.join(WORK, "headers-%s.zip" % form)
        with open(path, "wb") as f:
            with zipfile.ZipFile(Unseekable(f) if form == "streamed" else f, "w") as z:
                for name, data in zip(names, contents):
                    z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data,
                               zipfile.ZIP_STORED if name != "e.txt" else zipfile.ZIP_DEFLATED)
        originals[form] = open(path, "rb").read()
        for (label, i), got in read_by_every_path(path).items():
            check(got == contents[i], "undamaged %s archive, %s of %s: %s" % (form, label, names[i], str(got)[:200]))

    def records(data, name):
        """(local header, central record, descriptor or None) offsets of entry Name."""
        central = data.find(b"PK\x01\x02")
        while True:
            n, e, c = struct.unpack_from("<HHH", data, central + 28)
            if data[central + 46:central + 46 + n] == name.encode():
                break
            central += 46 + n + e + c
        local = struct.unpack_from("<I", data, central + 42)[0]
        start = local + 30 + sum(struct.unpack_from("<HH", data, local + 26))
        end = start + struct.unpack_from("<I", data, central + 20)[0]
        return local, central, (end if data[end:end + 4] == b"PK\x07\x08" else None)

    def patched(data, at, fmt, change):
        value = struct.unpack_from(fmt, data, at)[0]
        out = bytearray(data)
        struct.pack_into(fmt, out, at, change(value))
        return bytes(out)

    seekable, streamed = originals["seekable"], originals["streamed"]
    sl, sc, _ = records(seekable, "e.txt")
    tl, tc, _ = records(seekable, "s.txt")
    ql, qc, qd = records(streamed, "e.txt")
    check(qd is not None and struct.unpack_from("<H", streamed, ql + 6)[0] & 8, "python wrote a data descriptor")
    cases = [
        ("descriptor flag cleared", patched(streamed, ql + 6, "<H", lambda v: v & ~8)),
        ("compressed size 8 short",
         patched(patched(seekable, sc + 20, "<I", lambda v: v - 8), sl + 18, "<I", lambda v: v - 8)),
        ("compressed size beyond the data",
         patched(patched(seekable, sc + 20, "<I", lambda v: v + 600), sl + 18, "<I", lambda v: v + 600)),
        ("stored: compressed size 1,000 of 329",
         patched(patched(seekable, tc + 20, "<I", lambda v: 1000), tl + 18, "<I", lambda v: 1000)),
        ("central CRC", patched(seekable, sc + 16, "<I", lambda v: v ^ 1)),
        ("local CRC", patched(seekable, sl + 14, "<I", lambda v: v ^ 1)),
        ("descriptor CRC", patched(streamed, qd + 4, "<I", lambda v: v ^ 1)),
    ]
    for label, data in cases:
        path = os.path.join(WORK, "headers-damaged.zip")
        with open(path, "wb") as f:
            f.write(data)
        damaged = 1 if label.startswith("stored") else 0
        for (way, i), got in read_by_every_path(path).items():
            if i == damaged:
                check(isinstance(got, str) and ("error EZIP" in got or "error EZDecompressionError" in got) and
                      "file left" not in got, "%s, %s: refused (%s)" % (label, way, str(got)[:200]))
            elif i == 2:
                check(got == contents[2], "%s, %s: the following entry whole (%s)" % (label, way, str(got)[:200]))


def damaged_but_decodable(data, index, password, original):
    """The archive with one bit of entry Index's data changed, chosen so that
    the entry still deciphers and inflates to as many bytes (our decryptor and
    zlib say so): only the CRC-32 can tell. An enciphered entry is damaged in
    its deciphered data and enciphered again with its own header: a changed
    byte of enciphered data would change every key after it."""
    e = raw_entries(data)[index]
    encrypted, method = e["central"][4] & 1, e["central"][5]
    size = len(e["payload"])
    stored = bytes(data[e["start"]:e["start"] + size])
    plain = Keys(password.encode("utf-8")).decrypt(stored) if encrypted else stored
    header = 12 if encrypted else 0
    body = len(plain) - header
    for at, mask in ((at, 1 << bit) for at in range(header + body // 2, len(plain)) for bit in range(8)):
        damaged_plain = bytearray(plain)
        damaged_plain[at] ^= mask
        content = bytes(damaged_plain[header:])
        if method == 8:
            d = zlib.decompressobj(-15)
            try:
                content = d.decompress(content)
            except zlib.error:
                continue
            if not d.eof or d.unused_data:
                continue
        if len(content) == len(original) and content != original:
            damaged = bytearray(data)
            payload = Keys(password.encode("utf-8")).encrypt(bytes(damaged_plain)) if encrypted \
                else bytes(damaged_plain)
            damaged[e["start"]:e["start"] + size] = payload
            return bytes(damaged)
    raise AssertionError("no damage that still decodes")


def check_damaged_archives():
    """Entries whose data was damaged after writing are refused by unzip -t
    and by zip_tool, and extraction leaves no file for them."""
    src = os.path.join(WORK, "damage-src")
    os.makedirs(src, exist_ok=True)
    # Letters with few repeats: deflate codes them as literals, so a bit
    # changed near the end of the data can still inflate.
    rng = random.Random(54)
    good_bytes, bad_bytes = b"unharmed\n", bytes(rng.choice(b"abcdefghijklmnop") for _ in range(3000))
    for name, data in (("good.txt", good_bytes), ("bad.txt", bad_bytes)):
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    fixtures = []
    for label, method in (("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)):
        path = os.path.join(WORK, "damage-%s.zip" % label)
        with zipfile.ZipFile(path, "w") as z:
            z.write(os.path.join(src, "good.txt"), "good.txt", method)
            z.write(os.path.join(src, "bad.txt"), "bad.txt", method)
        fixtures.append((label, path, ""))
    for label, level in (("stored -P", "-0"), ("deflated -P", "-6")):
        path = os.path.join(WORK, "damage-%s-e.zip" % label.split()[0])
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(["zip", "-q", level, "-P", "geheim", path, "good.txt", "bad.txt"], cwd=src, check=True)
        fixtures.append((label, path, "geheim"))
    for label, path, password in fixtures:
        data = open(path, "rb").read()
        pw = ["-P", password] if password else []
        code, out = run("unzip", "-t", *pw, path)
        check(code == 0, "damage %s: the undamaged fixture passes unzip -t: %s" % (label, out[-300:]))
        damaged = os.path.join(WORK, "damaged-" + os.path.basename(path))
        with open(damaged, "wb") as f:
            f.write(damaged_but_decodable(data, 1, password, bad_bytes))
        code, out = run("unzip", "-t", *pw, damaged)
        check(code != 0 and "bad CRC" in out, "damage %s: unzip -t refuses it: %s" % (label, out[-300:]))
        listing, out = list_archive(damaged, password)
        check(listing is None and "EZIPCorruptedFile" in out and "CRC error" in out and "bad.txt" in out,
              "damage %s: zip_tool list refuses it: %s" % (label, out[-300:]))
        target = os.path.join(WORK, "damage-out")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        code, out = run_tool("extract", tool_path(damaged), tool_path(target), *([password.encode().hex()] if password else []))
        check(code == 2 and "EZIPCorruptedFile" in out, "damage %s: extract refuses it: %s" % (label, out[-300:]))
        written = sorted(os.listdir(target))
        check(written == ["good.txt"] and open(os.path.join(target, "good.txt"), "rb").read() == good_bytes,
              "damage %s: only the sound entry is extracted: %s" % (label, written))


def check_unsafe_names():
    names = ["../x", "..\\x", "C:\\x", "\\\\host\\share\\x", "/x", "a/../../x", "x:stream"]
    base = os.path.join(WORK, "slip")
    for i, name in enumerate(names):
        shutil.rmtree(base, ignore_errors=True)
        target = os.path.join(base, "deep", "target")
        os.makedirs(target)
        path = os.path.join(base, "slip%d.zip" % i)
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("harmless.txt", b"ok")
            info = zipfile.ZipInfo("placeholder")
            info.filename = name  # as given, not cleaned up
            z.writestr(info, b"escaped")
        check(name.encode() in open(path, "rb").read(), "fixture holds %r" % name)
        code, out = run_tool("extract", tool_path(path), tool_path(target))
        check(code == 2 and "EZIPCorruptedFile" in out and name.replace("\\\\", "\\") in out.replace("\\\\", "\\"),
              "%r refused: %s" % (name, out))
        written = [os.path.join(d, f) for d, _, fs in os.walk(base) for f in fs if not f.endswith(".zip")]
        check(written == [], "%r: nothing written: %s" % (name, written))
        check(not os.path.exists(os.path.join(WORK, "x")) and not os.path.exists("/x"), "%r: nothing outside" % name)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    check_written_packages()
    check_foreign_archives()
    check_sizes_around_64k()
    check_damaged_archives()
    check_damaged_headers()
    check_unsafe_names()
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    print("all zip checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
