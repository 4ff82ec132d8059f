#!/usr/bin/env python3
"""Writes the resources of the report dialogs' list view and of the
send-progress window as files that the resource scripts include: the four
16 x 16 row images (a library, a package, a program, a source unit), the
13 x 13 plus and minus signs (4 bits per pixel, RLE4) and the 32 x 32 send
picture (8 bits per pixel, 256-entry palette) as .bmp files, and the dialog
templates of the send-progress window ("EL_SERVER"), of the classic error
dialog ("EL_MS_DIALOG"), of the steps-to-reproduce window ("EL_REQUEST"),
of the standard report dialog ("EL_DIALOG") and the six pages of the
detailed dialog ("EL_TAB_*") in their extended binary form (class names
kept exactly as written, which resource compilers change).

Every picture is drawn below as rows of letters, one letter a colour; the
top-left pixel of each is magenta, the colour drawn as transparent.

    make_dialog_resources.py OUTDIR     write the files into OUTDIR
"""
import os
import struct
import sys

COLOURS = {
    ".": (255, 0, 255),    # transparent
    "k": (0, 0, 0),
    "w": (255, 255, 255),
    "g": (128, 128, 128),
    "l": (192, 192, 192),
    "b": (0, 0, 160),
    "c": (0, 160, 224),
    "y": (240, 200, 0),
    "r": (192, 0, 0),
    "n": (128, 80, 0),
    "e": (0, 128, 0),
}

DLL = """
................
..kkkkkkkkkkk...
..kwwwwwwwwwkk..
..kwbbbbbbbwkwk.
..kwwwwwwwwwkkkk
..kwccccwccwwwwk
..kwwwwwwwwwwwwk
..kwcccwcccccwwk
..kwwwwwwwwwwwwk
..kwgggggggggwwk
..kwgyygyygyygwk
..kwgyygyygyygwk
..kwgggggggggwwk
..kwwwwwwwwwwwwk
..kkkkkkkkkkkkkk
................
"""

BPL = """
................
......kkkk......
....kknnnnkk....
..kknnyyyynnkk..
.knnyyyyyyyynnk.
.kkknnyyyynnkkk.
.knnkkknnkkknnk.
.knnnnnkknnnnnk.
.knnnnnkknnnnnk.
.knnnnnkknnnnnk.
.knnnnnkknnnnnk.
.knnnnnkknnnnnk.
..kknnnkknnnkk..
....kknkknkk....
......kkkk......
................
"""

VCL = """
................
kkkkkkkkkkkkkkk.
kbbbbbbbbbbbwbk.
kbbbbbbbbbbbbbk.
kkkkkkkkkkkkkkk.
klllllllllllllk.
klwwwwwwwwwwwlk.
klwlllllllllwlk.
klwlllllllllwlk.
klwwwwwwwwwwwlk.
klllllllllllllk.
kllllllgggggllk.
kllllllgwwwgllk.
klllllllllllllk.
kkkkkkkkkkkkkkk.
................
"""

PAS = """
................
...kkkkkkkkk....
...kwwwwwwwkk...
...kwrrrwwwkwk..
...kwwwwwwwkkkk.
...kwbbbbbwwwwk.
...kwwwwwwwwwwk.
...kwwebbbbbwwk.
...kwwwwwwwwwwk.
...kwwebbbbwwwk.
...kwwwwwwwwwwk.
...kwbbbwwwwwwk.
...kwwwwwwwwwwk.
...kwwwwwwwwwwk.
...kkkkkkkkkkkk.
................
"""

PLUS = """
.............
.ggggggggggg.
.gwwwwwwwwwg.
.gwwwwkwwwwg.
.gwwwwkwwwwg.
.gwwwwkwwwwg.
.gwkkkkkkkwg.
.gwwwwkwwwwg.
.gwwwwkwwwwg.
.gwwwwkwwwwg.
.gwwwwwwwwwg.
.ggggggggggg.
.............
"""

MINUS = """
.............
.ggggggggggg.
.gwwwwwwwwwg.
.gwwwwwwwwwg.
.gwwwwwwwwwg.
.gwwwwwwwwwg.
.gwkkkkkkkwg.
.gwwwwwwwwwg.
.gwwwwwwwwwg.
.gwwwwwwwwwg.
.gwwwwwwwwwg.
.ggggggggggg.
.............
"""

SEND = """
................................
................................
................................
................................
................................
................................
..kkkkkkkkkkkkkkkkkkkkkk........
..kwkwwwwwwwwwwwwwwwwkwk........
..kwwkwwwwwwwwwwwwwwkwwk........
..kwwwkwwwwwwwwwwwwkwwwk........
..kwwwwkwwwwwwwwwwkwwwwk........
..kwwwwwkwwwwwwwwkwwwwwk........
..kwwwwwwkwwwwwwkwwwwwwk........
..kwwwwwwwkwwwwkwwwwwwwk...e....
..kwwwwwwwwkwwkwwwwwwwwk...ee...
..kwwwwwwwwwkkwwwwwwwwwk...eee..
..kwwwwwwwwwwwwwwwwwwwwkeeeeeee.
..kwwwwwwwwwwwwwwwwwwwwkeeeeeeee
..kwwwwwwwwwwwwwwwwwwwwkeeeeeee.
..kwwwwwwwwwwwwwwwwwwwwk...eee..
..kwwwwwwwwwwwwwwwwwwwwk...ee...
..kwwwwwwwwwwwwwwwwwwwwk...e....
..kkkkkkkkkkkkkkkkkkkkkk........
................................
................................
................................
................................
................................
................................
................................
................................
................................
"""


def rows_of(picture):
    rows = [line for line in picture.strip("\n").split("\n")]
    width = len(rows[0])
    assert all(len(r) == width for r in rows), "ragged picture"
    return rows


def palette_of(rows, entries):
    """Colour letters in first-use order (magenta first) and the palette bytes (B, G, R, 0)."""
    letters = []
    for row in rows:
        for ch in row:
            if ch not in letters:
                letters.append(ch)
    assert letters[0] == "." and len(letters) <= entries
    table = b"".join(struct.pack("<BBBB", COLOURS[ch][2], COLOURS[ch][1], COLOURS[ch][0], 0) for ch in letters)
    # Unused entries: a gray ramp, so that a full 256-entry palette is distinct.
    for i in range(len(letters), entries):
        v = i * 255 // (entries - 1)
        table += struct.pack("<BBBB", v, v, v, 0)
    return {ch: i for i, ch in enumerate(letters)}, table


def packed_rows(rows, index, bits):
    """Uncompressed pixel rows, bottom row first, each padded to 4 bytes."""
    out = b""
    for row in reversed(rows):
        if bits == 8:
            data = bytes(index[ch] for ch in row)
        else:
            values = [index[ch] for ch in row] + ([0] if len(row) % 2 else [])
            data = bytes((values[i] << 4) | values[i + 1] for i in range(0, len(values), 2))
        out += data + b"\0" * (-len(data) % 4)
    return out


def rle4_rows(rows, index):
    """RLE4 in encoded runs only: (count, colour twice) per run, end of line, end of bitmap."""
    out = b""
    for row in reversed(rows):
        values = [index[ch] for ch in row]
        i = 0
        while i < len(values):
            j = i
            while j < len(values) and values[j] == values[i] and j - i < 255:
                j += 1
            out += bytes([j - i, (values[i] << 4) | values[i]])
            i = j
        out += b"\0\0"
    return out[:-2] + b"\0\1"


def bitmap(picture, bits, rle=False):
    rows = rows_of(picture)
    width, height = len(rows[0]), len(rows)
    entries = 1 << bits
    index, table = palette_of(rows, entries)
    pixels = rle4_rows(rows, index) if rle else packed_rows(rows, index, bits)
    compression = 2 if rle else 0
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, len(pixels), 2835, 2835, 0, 0)
    body = info + table + pixels
    header = struct.pack("<2sIHHI", b"BM", 14 + len(body), 0, 0, 14 + len(info) + len(table))
    return header + body


# Window and control styles of the send-progress template.
WS_POPUP, WS_VISIBLE, WS_CAPTION, WS_CHILD, WS_GROUP = 0x80000000, 0x10000000, 0x00C00000, 0x40000000, 0x00020000
DS_3DLOOK, DS_FIXEDSYS, DS_SETFONT, DS_MODALFRAME, DS_CENTER = 0x4, 0x8, 0x40, 0x80, 0x800
WS_EX_DLGMODALFRAME, WS_EX_NOPARENTNOTIFY, WS_EX_WINDOWEDGE, WS_EX_TOOLWINDOW = 0x1, 0x4, 0x100, 0x80
WS_VSCROLL, WS_BORDER, WS_TABSTOP = 0x00200000, 0x00800000, 0x00010000
WS_EX_CLIENTEDGE = 0x200
SS_LEFT = 0
ES_MULTILINE, ES_AUTOHSCROLL, ES_READONLY, ES_WANTRETURN = 0x4, 0x80, 0x800, 0x1000
BS_PUSHBUTTON, BS_DEFPUSHBUTTON, BS_AUTOCHECKBOX = 0x0, 0x1, 0x3
# The predefined classes by ordinal.
BUTTON_ORDINAL, EDIT_ORDINAL, STATIC_ORDINAL = 0x0080, 0x0081, 0x0082

SERVER = {
    "style": WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_CENTER | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | DS_3DLOOK,
    "exstyle": WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW,
    "rect": (0, 0, 300, 40),
    "caption": "ERROR",
    "font": (8, 0, 0, 1, "MS Shell Dlg 2"),  # points, weight, italic, character set, face
    "items": [
        # id, class, text, rectangle, style, extended style
        (101, "msctls_progress32", "", (31, 20, 260, 10), WS_CHILD | WS_VISIBLE, WS_EX_NOPARENTNOTIFY),
        (100, STATIC_ORDINAL, "...", (31, 6, 260, 10), SS_LEFT | WS_CHILD | WS_VISIBLE | WS_GROUP,
         WS_EX_NOPARENTNOTIFY),
    ],
}


# The classic error dialog: laid out again at run time, so only the order,
# ids, classes and styles matter to the program; the texts are replaced by the
# customised ones (the spelling slips of the first texts are the template's).
_CHILD = WS_CHILD | WS_VISIBLE
_LABEL = _CHILD | SS_LEFT | WS_GROUP
MS_DIALOG = {
    "style": WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | DS_3DLOOK,
    "exstyle": WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW,
    "rect": (0, 0, 275, 241),
    "caption": "ERROR",
    "font": (8, 0, 0, 0, "MS Shell Dlg 2"),
    "items": [
        (103, EDIT_ORDINAL, "", (5, 36, 277, 23), _CHILD | ES_MULTILINE | ES_READONLY | ES_WANTRETURN, 0),
        (104, BUTTON_ORDINAL, "Restart application", (5, 58, 266, 14), _CHILD | BS_AUTOCHECKBOX | WS_TABSTOP, 0),
        (105, STATIC_ORDINAL, "Please tell us about this problem.", (6, 75, 276, 11), _LABEL, 0),
        (106, STATIC_ORDINAL, "We have created an error report that you can send to us. We will treat this report "
         "as confidential and anonymous.", (6, 87, 264, 23), _LABEL, 0),
        (107, STATIC_ORDINAL, "To see what data this error report contains,", (7, 115, 139, 12), _LABEL, 0),
        (108, STATIC_ORDINAL, "What were you doing when the problem happended (optional)?", (8, 129, 258, 10),
         _LABEL, 0),
        (109, EDIT_ORDINAL, "", (7, 140, 259, 60), _CHILD | ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP,
         WS_EX_CLIENTEDGE),
        (110, STATIC_ORDINAL, "Email address (optional):", (7, 203, 81, 13), _LABEL, 0),
        (111, EDIT_ORDINAL, "", (88, 202, 177, 14), _CHILD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0),
        (1002, BUTTON_ORDINAL, "Custom", (6, 221, 60, 14), _CHILD | BS_PUSHBUTTON | WS_TABSTOP, 0),
        (1003, BUTTON_ORDINAL, "Help", (70, 221, 60, 14), _CHILD | BS_PUSHBUTTON | WS_TABSTOP, 0),
        (1000, BUTTON_ORDINAL, "Send Error Report", (137, 221, 71, 14), _CHILD | BS_DEFPUSHBUTTON | WS_TABSTOP, 0),
        (1001, BUTTON_ORDINAL, "Don't Send", (215, 221, 51, 14), _CHILD | BS_PUSHBUTTON | WS_TABSTOP, 0),
        (102, STATIC_ORDINAL, "The application has encountered a problem. We are sorry for the ???.",
         (5, 5, 236, 21), _LABEL, 0),
    ],
}


# The steps-to-reproduce window: a request line, the steps box and OK.
REQUEST = {
    "style": WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_CENTER | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS | DS_3DLOOK,
    "exstyle": WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW,
    "rect": (0, 0, 316, 153),
    "caption": "ERROR",
    "font": (8, 0, 0, 0, "MS Shell Dlg 2"),
    "items": [
        (100, STATIC_ORDINAL, "Please describe the steps to reproduce the error:", (8, 6, 301, 10),
         SS_LEFT | WS_CHILD | WS_VISIBLE | WS_GROUP, WS_EX_NOPARENTNOTIFY),
        (101, EDIT_ORDINAL, "", (8, 16, 302, 115),
         ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP | WS_CHILD | WS_VISIBLE,
         WS_EX_NOPARENTNOTIFY | WS_EX_CLIENTEDGE),
        (2, BUTTON_ORDINAL, "OK", (260, 135, 50, 14), BS_DEFPUSHBUTTON | WS_TABSTOP | WS_CHILD | WS_VISIBLE,
         WS_EX_NOPARENTNOTIFY),
    ],
}


# The standard report dialog (and the detailed one on the same template):
# message, tab control, divider, the four buttons and the three boxes.
SS_CENTER, SS_BLACKFRAME = 0x1, 0x7
TCS_HOTTRACK, TCS_RAGGEDRIGHT, WS_CLIPSIBLINGS, WS_MAXIMIZEBOX = 0x40, 0x800, 0x04000000, 0x00010000
BS_FLAT, BS_LEFTTEXT, BS_RIGHT = 0x8000, 0x20, 0x200
WS_EX_STATICEDGE, WS_EX_RIGHT = 0x20000, 0x1000
_FLAT_BUTTON = _CHILD | BS_FLAT | WS_TABSTOP
EMBERLOG_DIALOG = {
    "style": WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_MAXIMIZEBOX | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS
             | DS_3DLOOK,
    "exstyle": WS_EX_DLGMODALFRAME | WS_EX_WINDOWEDGE | WS_EX_TOOLWINDOW,
    "rect": (12, 25, 473, 248),
    "caption": "ERROR",
    "font": (8, 0, 0, 0, "MS Shell Dlg 2"),
    "items": [
        (101, STATIC_ORDINAL, "Text", (34, 5, 432, 30), _CHILD | SS_CENTER | WS_GROUP, WS_EX_NOPARENTNOTIFY),
        (1000, "SysTabControl32", "", (7, 40, 462, 151), _CHILD | TCS_HOTTRACK | TCS_RAGGEDRIGHT | WS_CLIPSIBLINGS,
         WS_EX_NOPARENTNOTIFY | WS_EX_STATICEDGE),
        (2000, STATIC_ORDINAL, "", (134, 219, 208, 2), _CHILD | SS_BLACKFRAME, WS_EX_NOPARENTNOTIFY),
        (103, BUTTON_ORDINAL, "Kill", (11, 195, 50, 15), _FLAT_BUTTON | BS_PUSHBUTTON, WS_EX_NOPARENTNOTIFY),
        (105, BUTTON_ORDINAL, "Help", (77, 195, 50, 15), _FLAT_BUTTON | BS_PUSHBUTTON, 0),
        (102, BUTTON_ORDINAL, "OK", (212, 196, 50, 15), _FLAT_BUTTON | BS_DEFPUSHBUTTON, WS_EX_NOPARENTNOTIFY),
        (104, BUTTON_ORDINAL, "Details", (316, 196, 50, 15), _FLAT_BUTTON | BS_PUSHBUTTON, WS_EX_NOPARENTNOTIFY),
        (3000, BUTTON_ORDINAL, "Send an email to the program author", (7, 223, 130, 8),
         _FLAT_BUTTON | BS_AUTOCHECKBOX, WS_EX_NOPARENTNOTIFY),
        (4000, BUTTON_ORDINAL, "Attach a screenshot", (19, 233, 146, 8), _FLAT_BUTTON | BS_AUTOCHECKBOX,
         WS_EX_NOPARENTNOTIFY),
        (5000, BUTTON_ORDINAL, "Copy to clipboard", (152, 223, 145, 8),
         _FLAT_BUTTON | BS_AUTOCHECKBOX | BS_LEFTTEXT | BS_RIGHT, WS_EX_NOPARENTNOTIFY | WS_EX_RIGHT),
    ],
}


# The pages of the detailed dialog: a header line (102) above a rich-edit
# control or a report list view (103), made as child dialogs of its tab
# control and placed again at run time.
ES_AUTOVSCROLL = 0x40
WS_HSCROLL = 0x00100000
WS_EX_TRANSPARENT = 0x20
LVS_REPORT, LVS_OWNERDRAWFIXED = 0x1, 0x400
PAGE_STYLE = WS_CHILD | WS_VISIBLE | DS_SETFONT | DS_FIXEDSYS
RICH_EDIT = ("RichEdit20W", (4, 25, 462, 136),
             _CHILD | WS_CLIPSIBLINGS | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL
             | ES_AUTOHSCROLL | ES_READONLY, WS_EX_CLIENTEDGE)
LIST_VIEW = ("SysListView32", (3, 22, 462, 124),
             _CHILD | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LVS_REPORT | LVS_OWNERDRAWFIXED,
             WS_EX_TRANSPARENT | WS_EX_CLIENTEDGE)


def page_template(content, height):
    cls, rect, style, exstyle = content
    return {
        "style": PAGE_STYLE,
        "exstyle": 0,
        "rect": (12, 25, 473, height),
        "caption": "DIALOG",
        "font": (8, 0, 0, 0, "MS Shell Dlg 2"),
        "items": [
            (102, STATIC_ORDINAL, "Informations", (3, 2, 462, 8), _LABEL, 0),
            (103, cls, "", rect, style, exstyle),
        ],
    }


PAGES = {
    "EL_TAB_GENERAL": page_template(RICH_EDIT, 168),
    "EL_TAB_CALLSTACK": page_template(LIST_VIEW, 155),
    "EL_TAB_MODULESLIST": page_template(LIST_VIEW, 155),
    "EL_TAB_PROCESSESLIST": page_template(LIST_VIEW, 155),
    "EL_TAB_ASSEMBLER": page_template(RICH_EDIT, 168),
    "EL_TAB_CPU": page_template(RICH_EDIT, 168),
}


def sz_or_ord(value):
    """A text (UTF-16 with its NUL) or an ordinal (0xFFFF, number); empty text is one NUL."""
    if isinstance(value, int):
        return struct.pack("<HH", 0xFFFF, value)
    return value.encode("utf-16-le") + b"\0\0"


def align4(data):
    return data + b"\0" * (-len(data) % 4)


def dialog_template(d):
    """DLGTEMPLATEEX: header, no menu, the default class, caption, font, then each DLGITEMTEMPLATEEX
    on a 4-byte boundary. No padding after the last item."""
    out = struct.pack("<HHIIIHhhhh", 1, 0xFFFF, 0, d["exstyle"], d["style"], len(d["items"]), *d["rect"])
    out += sz_or_ord("") + sz_or_ord("") + sz_or_ord(d["caption"])
    points, weight, italic, charset, face = d["font"]
    out += struct.pack("<HHBB", points, weight, italic, charset) + sz_or_ord(face)
    for ident, cls, text, rect, style, exstyle in d["items"]:
        out = align4(out)
        out += struct.pack("<IIIhhhhI", 0, exstyle, style, *rect, ident)
        out += sz_or_ord(cls) + sz_or_ord(text) + struct.pack("<H", 0)
    return out


FILES = {
    "EL_DLL.bmp": (DLL, 8, False),
    "EL_BPL.bmp": (BPL, 4, False),
    "EL_VCL.bmp": (VCL, 4, False),
    "EL_PAS.bmp": (PAS, 4, False),
    "EL_PLUS.bmp": (PLUS, 4, True),
    "EL_MINUS.bmp": (MINUS, 4, True),
    "EL_SEND.bmp": (SEND, 8, False),
}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, (picture, bits, rle) in FILES.items():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(bitmap(picture, bits, rle))
    for name, template in (("EL_SERVER.dlg", SERVER), ("EL_MS_DIALOG.dlg", MS_DIALOG),
                           ("EL_REQUEST.dlg", REQUEST), ("EL_DIALOG.dlg", EMBERLOG_DIALOG)):
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(dialog_template(template))
    for name, template in PAGES.items():
        with open(os.path.join(sys.argv[1], name + ".dlg"), "wb") as f:
            f.write(dialog_template(template))


if __name__ == "__main__":
    main()
