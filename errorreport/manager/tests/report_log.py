"""Reads a report log file as the Wine checks find it: UTF-16 with a byte-order
mark, reports parted by four or more line ends, each item a numbered line
"  N.M Caption: value"."""
import re


def log_reports(path):
    """The reports of a log file as dicts of item number to value."""
    data = open(path, "rb").read()
    assert data[:2] == b"\xff\xfe", data[:4]
    text = data[2:].decode("utf-16-le")
    reports = []
    for chunk in re.split(r"(?:\r\n){4,}", text):
        items = re.findall(r"^\s+(\d+\.\d+) [^:\r\n]*: ?(.*?)\r?$", chunk, re.M)
        if items:
            reports.append(dict(items))
    return reports
