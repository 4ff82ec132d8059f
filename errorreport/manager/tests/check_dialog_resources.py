#!/usr/bin/env python3
"""The resources of the list view, the send-progress window, the
steps-to-reproduce window and the classic error dialog.

--tool TOOL RESDIR OUTDIR
    TOOL writes into OUTDIR exactly the files committed in RESDIR.
--exe PROGRAM
    wrestool -l lists the dialog template "EL_SERVER" with 182 bytes and
    the bitmap "EL_SEND" with 2,088 bytes (and the six list-view bitmaps),
    and the dialog template "EL_REQUEST" with 280 bytes; the templates,
    taken out with wrestool -x --raw, are read by the
    DLGTEMPLATEEX parser below (header, font, every item), the bitmaps'
    BITMAPINFOHEADERs by struct.
--classic-exe PROGRAM
    wrestool -l lists the dialog template "EL_MS_DIALOG" with 1,332 bytes;
    the parser reads its header, font and fourteen items.
--emberlog-exe PROGRAM
    wrestool -l lists the dialog template "EL_DIALOG" with 618 bytes; the
    parser reads its header, font and ten items.
--pages-exe PROGRAM
    wrestool -l lists the six page templates of the detailed dialog
    ("EL_TAB_*", 188 bytes with a rich-edit control, 192 with a list view);
    the parser reads their header, font and both items.
"""
import argparse
import filecmp
import os
import re
import struct
import subprocess
import sys

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run_tool(tool, resdir, outdir):
    subprocess.run([sys.executable, tool, outdir], check=True)
    committed = sorted(os.listdir(resdir))
    made = sorted(os.listdir(outdir))
    check(committed == made, f"tool writes {made}, committed are {committed}")
    for name in committed:
        if name in made:
            check(filecmp.cmp(os.path.join(resdir, name), os.path.join(outdir, name), shallow=False),
                  f"{name}: the committed file differs from the tool's")


# ---- DLGTEMPLATEEX ----

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def sz_or_ord(self):
        first = self.take("H")
        if first == 0xFFFF:
            return self.take("H")
        chars = []
        while first != 0:
            chars.append(chr(first))
            first = self.take("H")
        return "".join(chars)

    def align4(self):
        self.pos = (self.pos + 3) & ~3


def parse_template(data):
    r = Reader(data)
    t = {}
    ver, sig, t["helpID"], t["exStyle"], t["style"], count, x, y, cx, cy = r.take("HHIIIHhhhh")
    t["version"], t["signature"], t["rect"] = (ver, sig, (x, y, cx, cy))
    t["menu"], t["class"], t["title"] = r.sz_or_ord(), r.sz_or_ord(), r.sz_or_ord()
    if t["style"] & 0x40:  # DS_SETFONT
        points, weight, italic, charset = r.take("HHBB")
        t["font"] = (points, r.sz_or_ord())
        t["fontStyle"] = (weight, italic, charset)
    items = []
    for _ in range(count):
        r.align4()
        help_id, ex_style, style, ix, iy, icx, icy, ident = r.take("IIIhhhhI")
        cls, text = r.sz_or_ord(), r.sz_or_ord()
        extra = r.take("H")
        r.pos += extra
        items.append({"id": ident, "class": cls, "text": text, "rect": (ix, iy, icx, icy),
                      "style": style, "exStyle": ex_style, "helpID": help_id})
    t["items"] = items
    t["end"] = r.pos
    return t


def check_dialog(name, data, size, style, ex_style, rect, expected_items):
    """One extended template: size, header, caption "ERROR", font and every item."""
    check(len(data) == size, f"{name} has {len(data)} bytes")
    t = parse_template(data)
    check((t["version"], t["signature"]) == (1, 0xFFFF), f"{name} is not an extended template")
    check(t["style"] == style, f"{name} style {t['style']:#010x}")
    check(t["exStyle"] == ex_style, f"{name} extended style {t['exStyle']:#010x}")
    check(t["rect"] == rect, f"{name} rectangle {t['rect']}")
    check(t["menu"] == "" and t["class"] == "", f"{name} has a menu or a class")
    check(t["title"] == "ERROR", f"{name} caption {t['title']!r}")
    check(t.get("font") == (8, "MS Shell Dlg 2"), f"{name} font {t.get('font')}")
    check(t["items"] == expected_items, f"{name} items {t['items']}")
    check(t["end"] == len(data), f"{name}: {len(data) - t['end']} bytes after the last item")


def check_template(data):
    # WS_CHILD | WS_VISIBLE; SS_LEFT | WS_CHILD | WS_VISIBLE | WS_GROUP; WS_EX_NOPARENTNOTIFY.
    expected = [
        {"id": 101, "class": "msctls_progress32", "text": "", "rect": (31, 20, 260, 10),
         "style": 0x50000000, "exStyle": 0x4, "helpID": 0},
        {"id": 100, "class": 0x0082, "text": "...", "rect": (31, 6, 260, 10),
         "style": 0x50020000, "exStyle": 0x4, "helpID": 0},
    ]
    check_dialog("EL_SERVER", data, 182, 0x90C008CC, 0x00000181, (0, 0, 300, 40), expected)


def check_request_template(data):
    # WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_CENTER | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | DS_3DLOOK;
    # WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW. Classes 0x80 BUTTON, 0x81 EDIT, 0x82 STATIC.
    expected = [
        # SS_LEFT | WS_GROUP; WS_EX_NOPARENTNOTIFY.
        {"id": 100, "class": 0x0082, "text": "Please describe the steps to reproduce the error:",
         "rect": (8, 6, 301, 10), "style": 0x50020000, "exStyle": 0x4, "helpID": 0},
        # ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP; WS_EX_NOPARENTNOTIFY | WS_EX_CLIENTEDGE.
        {"id": 101, "class": 0x0081, "text": "", "rect": (8, 16, 302, 115),
         "style": 0x50211004, "exStyle": 0x204, "helpID": 0},
        # BS_DEFPUSHBUTTON | WS_TABSTOP.
        {"id": 2, "class": 0x0080, "text": "OK", "rect": (260, 135, 50, 14),
         "style": 0x50010001, "exStyle": 0x4, "helpID": 0},
    ]
    check_dialog("EL_REQUEST", data, 280, 0x90C008CC, 0x00000181, (0, 0, 316, 153), expected)
    # Character set 0 (the send window's template has 1).
    check(struct.unpack_from("<B", data, 26 + 2 + 2 + 12 + 5)[0] == 0, "EL_REQUEST font character set")


def check_classic_template(data):
    # WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | DS_3DLOOK;
    # WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW. Classes 0x80 BUTTON, 0x81 EDIT, 0x82 STATIC.
    button, edit, static = 0x80, 0x81, 0x82
    label = 0x50020000  # SS_LEFT | WS_GROUP | WS_CHILD | WS_VISIBLE
    # id, class, text, rectangle, style, extended style
    items = [
        (103, edit, "", (5, 36, 277, 23), 0x50001804, 0),
        (104, button, "Restart application", (5, 58, 266, 14), 0x50010003, 0),
        (105, static, "Please tell us about this problem.", (6, 75, 276, 11), label, 0),
        (106, static, "We have created an error report that you can send to us. We will treat this report as "
                      "confidential and anonymous.", (6, 87, 264, 23), label, 0),
        (107, static, "To see what data this error report contains,", (7, 115, 139, 12), label, 0),
        (108, static, "What were you doing when the problem happended (optional)?", (8, 129, 258, 10), label, 0),
        (109, edit, "", (7, 140, 259, 60), 0x50211004, 0x200),
        (110, static, "Email address (optional):", (7, 203, 81, 13), label, 0),
        (111, edit, "", (88, 202, 177, 14), 0x50810080, 0),
        (1002, button, "Custom", (6, 221, 60, 14), 0x50010000, 0),
        (1003, button, "Help", (70, 221, 60, 14), 0x50010000, 0),
        (1000, button, "Send Error Report", (137, 221, 71, 14), 0x50010001, 0),
        (1001, button, "Don't Send", (215, 221, 51, 14), 0x50010000, 0),
        (102, static, "The application has encountered a problem. We are sorry for the ???.", (5, 5, 236, 21),
         label, 0),
    ]
    expected = [{"id": i, "class": c, "text": text, "rect": r, "style": style, "exStyle": ex, "helpID": 0}
                for i, c, text, r, style, ex in items]
    check_dialog("EL_MS_DIALOG", data, 1332, 0x90C000CC, 0x00000181, (0, 0, 275, 241), expected)
    check(parse_template(data).get("fontStyle") == (0, 0, 0), "EL_MS_DIALOG font weight, italic, character set")


def check_emberlog_template(data):
    # WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_MAXIMIZEBOX | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | DS_3DLOOK;
    # WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW. Classes 0x80 BUTTON, 0x82 STATIC.
    button, static = 0x80, 0x82
    # Buttons: WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_FLAT (0x8000) and their kind.
    flat = 0x50018000
    # id, class, text, rectangle, style, extended style (4 = WS_EX_NOPARENTNOTIFY)
    items = [
        (101, static, "Text", (34, 5, 432, 30), 0x50020001, 0x4),  # SS_CENTER | WS_GROUP
        # TCS_HOTTRACK | TCS_RAGGEDRIGHT | WS_CLIPSIBLINGS; WS_EX_STATICEDGE.
        (1000, "SysTabControl32", "", (7, 40, 462, 151), 0x54000840, 0x20004),
        (2000, static, "", (134, 219, 208, 2), 0x50000007, 0x4),  # SS_BLACKFRAME
        (103, button, "Kill", (11, 195, 50, 15), flat, 0x4),
        (105, button, "Help", (77, 195, 50, 15), flat, 0),
        (102, button, "OK", (212, 196, 50, 15), flat | 0x1, 0x4),  # BS_DEFPUSHBUTTON
        (104, button, "Details", (316, 196, 50, 15), flat, 0x4),
        (3000, button, "Send an email to the program author", (7, 223, 130, 8), flat | 0x3, 0x4),  # BS_AUTOCHECKBOX
        (4000, button, "Attach a screenshot", (19, 233, 146, 8), flat | 0x3, 0x4),
        # BS_AUTOCHECKBOX | BS_LEFTTEXT | BS_RIGHT; WS_EX_RIGHT.
        (5000, button, "Copy to clipboard", (152, 223, 145, 8), flat | 0x223, 0x1004),
    ]
    expected = [{"id": i, "class": c, "text": text, "rect": r, "style": style, "exStyle": ex, "helpID": 0}
                for i, c, text, r, style, ex in items]
    check_dialog("EL_DIALOG", data, 618, 0x90C100CC, 0x00000181, (12, 25, 473, 248), expected)
    check(parse_template(data).get("fontStyle") == (0, 0, 0), "EL_DIALOG font weight, italic, character set")


def resource_sizes(exe):
    listing = subprocess.run(["wrestool", "-l", exe], capture_output=True, text=True)
    check(listing.returncode == 0, f"wrestool -l failed: {listing.stderr}")
    sizes = {}
    for line in listing.stdout.splitlines():
        m = re.search(r"--type=(\d+) --name='?([^' ]+)'? .*size=(\d+)", line)
        if m:
            sizes[(int(m.group(1)), m.group(2))] = int(m.group(3))
    return sizes


def extract(exe, rtype, name):
    out = subprocess.run(["wrestool", "-x", "--raw", f"--type={rtype}", f"--name={name}", exe], capture_output=True)
    check(out.returncode == 0 and out.stdout, f"wrestool -x {name} failed")
    return out.stdout


def check_classic_exe(exe):
    sizes = resource_sizes(exe)
    check(sizes.get((5, "EL_MS_DIALOG")) == 1332,
          f"wrestool: EL_MS_DIALOG dialog size {sizes.get((5, 'EL_MS_DIALOG'))}")
    check_classic_template(extract(exe, 5, "EL_MS_DIALOG"))


def check_emberlog_exe(exe):
    sizes = resource_sizes(exe)
    check(sizes.get((5, "EL_DIALOG")) == 618, f"wrestool: EL_DIALOG dialog size {sizes.get((5, 'EL_DIALOG'))}")
    check_emberlog_template(extract(exe, 5, "EL_DIALOG"))


def bitmap_header(data):
    size, width, height, planes, bits, compression = struct.unpack_from("<IiiHHI", data, 0)
    return size, width, height, planes, bits, compression


def top_left_index(pixels, width, height, bits, compression):
    """The palette index of the top-left pixel (rows are stored bottom-up)."""
    if compression == 0:
        stride = ((width * bits + 31) // 32) * 4
        first = pixels[(height - 1) * stride]
        return first if bits == 8 else first >> 4
    # RLE4: the first pixel of the last line.
    row, pos, at_line_start = 0, 0, True
    while pos + 1 < len(pixels):
        count, value = pixels[pos], pixels[pos + 1]
        pos += 2
        if count:
            if row == height - 1 and at_line_start:
                return value >> 4
            at_line_start = False
        elif value == 0:
            row, at_line_start = row + 1, True
        elif value == 1:
            return None
        elif value == 2:
            return None  # deltas are not used by these pictures
        else:
            if row == height - 1 and at_line_start:
                return pixels[pos] >> 4
            at_line_start = False
            pos += ((value + 1) // 2 + 1) & ~1
    return None


def check_exe(exe):
    sizes = resource_sizes(exe)
    check(sizes.get((5, "EL_SERVER")) == 182, f"wrestool: EL_SERVER dialog size {sizes.get((5, 'EL_SERVER'))}")
    check(sizes.get((2, "EL_SEND")) == 2088, f"wrestool: EL_SEND bitmap size {sizes.get((2, 'EL_SEND'))}")
    check(sizes.get((5, "EL_REQUEST")) == 280, f"wrestool: EL_REQUEST dialog size {sizes.get((5, 'EL_REQUEST'))}")

    check_template(extract(exe, 5, "EL_SERVER"))
    check_request_template(extract(exe, 5, "EL_REQUEST"))
    # Width, height, bits per pixel, compression (2 = RLE4), palette entries.
    pictures = {
        "EL_SEND": (32, 32, 8, 0, 256),
        "EL_DLL": (16, 16, 8, 0, 256),
        "EL_BPL": (16, 16, 4, 0, 16),
        "EL_VCL": (16, 16, 4, 0, 16),
        "EL_PAS": (16, 16, 4, 0, 16),
        "EL_PLUS": (13, 13, 4, 2, 16),
        "EL_MINUS": (13, 13, 4, 2, 16),
    }
    for name, (width, height, bits, compression, entries) in pictures.items():
        data = extract(exe, 2, name)
        if len(data) < 40:
            check(False, f"{name}: {len(data)} bytes")
            continue
        size, w, h, planes, b, c = bitmap_header(data)
        check((size, w, h, planes, b, c) == (40, width, height, 1, bits, compression),
              f"{name}: header {(size, w, h, planes, b, c)}")
        # The colour of the top-left pixel (the transparent one) is magenta.
        palette = data[40:40 + 4 * entries]
        index = top_left_index(data[40 + 4 * entries:], width, height, bits, compression)
        colour = palette[4 * index:4 * index + 3] if index is not None else b""
        check(colour == bytes([255, 0, 255]), f"{name}: top-left pixel (B, G, R) {colour.hex()}")


# ---- the detailed dialog's pages ----

# WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL |
# ES_AUTOHSCROLL | ES_READONLY; WS_EX_CLIENTEDGE.
PAGE_RICH_EDIT = ("RichEdit20W", (4, 25, 462, 136), 0x543108C4, 0x200)
# WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LVS_REPORT | LVS_OWNERDRAWFIXED;
# WS_EX_TRANSPARENT | WS_EX_CLIENTEDGE.
PAGE_LIST_VIEW = ("SysListView32", (3, 22, 462, 124), 0x50310401, 0x220)
# name: bytes, height in dialog units, content control
PAGES = {
    "EL_TAB_GENERAL": (188, 168, PAGE_RICH_EDIT),
    "EL_TAB_CALLSTACK": (192, 155, PAGE_LIST_VIEW),
    "EL_TAB_MODULESLIST": (192, 155, PAGE_LIST_VIEW),
    "EL_TAB_PROCESSESLIST": (192, 155, PAGE_LIST_VIEW),
    "EL_TAB_ASSEMBLER": (188, 168, PAGE_RICH_EDIT),
    "EL_TAB_CPU": (188, 168, PAGE_RICH_EDIT),
}


def check_page_template(name, data, size, height, content):
    check(len(data) == size, f"{name} has {len(data)} bytes")
    t = parse_template(data)
    check((t["version"], t["signature"]) == (1, 0xFFFF), f"{name} is not an extended template")
    # WS_CHILD | WS_VISIBLE | DS_SETFONT | DS_FIXEDSYS, no extended style.
    check(t["style"] == 0x50000048, f"{name} style {t['style']:#010x}")
    check(t["exStyle"] == 0, f"{name} extended style {t['exStyle']:#010x}")
    check(t["rect"] == (12, 25, 473, height), f"{name} rectangle {t['rect']}")
    check(t["menu"] == "" and t["class"] == "", f"{name} has a menu or a class")
    check(t["title"] == "DIALOG", f"{name} caption {t['title']!r}")
    check(t.get("font") == (8, "MS Shell Dlg 2") and t.get("fontStyle") == (0, 0, 0), f"{name} font {t.get('font')}")
    cls, rect, style, ex_style = content
    expected = [
        # STATIC, SS_LEFT | WS_GROUP.
        {"id": 102, "class": 0x0082, "text": "Informations", "rect": (3, 2, 462, 8), "style": 0x50020000,
         "exStyle": 0, "helpID": 0},
        {"id": 103, "class": cls, "text": "", "rect": rect, "style": style, "exStyle": ex_style, "helpID": 0},
    ]
    check(t["items"] == expected, f"{name} items {t['items']}")
    check(t["end"] == len(data), f"{name}: {len(data) - t['end']} bytes after the last item")


def check_pages_exe(exe):
    sizes = resource_sizes(exe)
    for name, (size, height, content) in PAGES.items():
        check(sizes.get((5, name)) == size, f"wrestool: {name} dialog size {sizes.get((5, name))}")
        check_page_template(name, extract(exe, 5, name), size, height, content)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", nargs=3, metavar=("TOOL", "RESDIR", "OUTDIR"))
    ap.add_argument("--exe")
    ap.add_argument("--classic-exe")
    ap.add_argument("--emberlog-exe")
    ap.add_argument("--pages-exe")
    args = ap.parse_args()
    if args.tool:
        run_tool(*args.tool)
    if args.exe:
        check_exe(args.exe)
    if args.classic_exe:
        check_classic_exe(args.classic_exe)
    if args.emberlog_exe:
        check_emberlog_exe(args.emberlog_exe)
    if args.pages_exe:
        check_pages_exe(args.pages_exe)
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("resources as expected")


if __name__ == "__main__":
    main()
