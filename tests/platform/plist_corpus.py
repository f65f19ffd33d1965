#!/usr/bin/env python3
"""Writes a corpus of property lists made with Python's plistlib into a folder, with what plistlib
reads from each file: <name>.plist and <name>.json. The JSON is {"read": value} or {"refused": why};
a value is tagged with its kind, so nothing is lost on the way ("int" as text, "real" as the hex of
its IEEE bits, "date" as milliseconds since 1970, "data" as base64).

A file plistlib reads to a value the reader cannot hold (integers past 64-bit signed ones, UIDs),
or one the reader refuses by design (nesting past its depth limit, 16-byte integers), is marked
refused with the reason, and so is a file plistlib refuses. Everything else must read as plistlib
reads it, or be refused.

    plist_corpus.py FOLDER [DEPTH_LIMIT]
    plist_corpus.py --check FOLDER
"""

import base64
import datetime
import json
import math
import os
import plistlib
import struct
import sys

DEPTH = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[1] != "--check" else 256
EPOCH = datetime.datetime(1970, 1, 1)


def tagged(value):
    if isinstance(value, bool):
        return {"k": "bool", "v": value}
    if isinstance(value, int):
        if not -(1 << 63) <= value < (1 << 63):
            raise OverflowError("an integer past 64-bit signed integers")
        return {"k": "int", "v": str(value)}
    if isinstance(value, float):
        return {"k": "real", "v": struct.pack(">d", value).hex()}
    if isinstance(value, str):
        return {"k": "str", "v": value}
    if isinstance(value, bytes):
        return {"k": "data", "v": base64.b64encode(value).decode()}
    if isinstance(value, datetime.datetime):
        micro = (value - EPOCH) // datetime.timedelta(microseconds=1)
        if micro % 1000:
            raise ValueError("a date with a fraction of a millisecond")
        return {"k": "date", "v": micro // 1000}
    if isinstance(value, dict):
        return {"k": "dict", "v": {k: tagged(v) for k, v in value.items()}}
    if isinstance(value, list):
        return {"k": "array", "v": [tagged(v) for v in value]}
    raise TypeError("a value of kind %s" % type(value).__name__)


def expectation(data, refuse=None, value=None):
    if refuse:
        return {"refused": refuse}
    if value is not None:
        return {"read": value}
    try:
        value = plistlib.loads(data)
    except Exception as error:  # what plistlib refuses, the reader refuses too
        return {"refused": "plistlib: %s" % error}
    try:
        return {"read": tagged(value)}
    except Exception as error:
        return {"refused": "cannot be held: %s" % error}


def date(*parts):
    return datetime.datetime(*parts)


EVERY_TYPE = {
    "true": True,
    "false": False,
    "integers": [0, 1, -1, 255, 256, 65535, 65536, 2**31 - 1, 2**31, 2**32, 2**53 + 1, 2**63 - 1, -(2**63), -(2**31)],
    "reals": [0.0, -0.0, 0.1, 1 / 3, 0.5, 1e16, 123.0, 1e300, -1e-300, 5e-324, 2.2250738585072014e-308,
              1.7976931348623157e308, math.inf, -math.inf, math.nan],
    "strings": ["", " ", " padded ", "tab\there", "line\nend", "<&>\"'", "]]>", "caf\u00e9", "\u20ac\u4e2d",
                "\U0001F600 astral", "\ufffd", "\uf8ff@", "e\u0301"],
    "data": [b"", b"\x00\x01\x02\xff", bytes(range(256)) * 3],
    "dates": [date(2001, 1, 1), date(1970, 1, 1), date(2024, 2, 29, 12, 30, 15), date(2101, 1, 1), date(1900, 1, 1),
              date(9999, 12, 31, 23, 59, 59), date(1, 1, 1), date(1932, 12, 13), date(2069, 1, 20)],
    "empty dict": {},
    "empty array": [],
    "nested": {"a": [{"b": [[], {}]}], "\u00fcnicode key": "v", "<key>": 1},
    "\uf8ff@": False,
    "a": True,
}

# Dates with a fraction of a second: a binary list keeps it, XML only whole seconds.
FRACTION_DATES = [date(2000, 12, 31, 23, 59, 59, 500000), date(1900, 6, 1, 0, 0, 0, 250000),
                  date(2101, 1, 1, 0, 0, 0, 1000), date(2010, 5, 5, 5, 5, 5, 999000)]


def nested(depth):
    value = True
    for _ in range(depth):
        value = [value]
    return value


def xml_declared(data, encoding):
    return data.replace(b'encoding="UTF-8"', b'encoding="' + encoding + b'"', 1)


def ascii_only(data):
    text = data.decode("utf-8")
    return "".join(c if ord(c) < 0x80 else "&#x%X;" % ord(c) for c in text).encode("ascii")


def xml_of(body):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
            b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<plist version="1.0">\n' + body + b"\n</plist>\n")


def binary_of(objects, top=0):
    """A binary list of the given encoded objects (references one byte each)."""
    out = bytearray(b"bplist00")
    offsets = []
    for obj in objects:
        offsets.append(len(out))
        out += obj
    table = len(out)
    for offset in offsets:
        out += struct.pack(">H", offset)
    out += bytes(6) + bytes([2, 1]) + struct.pack(">QQQ", len(objects), top, table)
    return bytes(out)


def cases():
    for fmt, suffix in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "binary")):
        yield "every type, " + suffix, plistlib.dumps(EVERY_TYPE, fmt=fmt), None
        yield "every type unsorted, " + suffix, plistlib.dumps(EVERY_TYPE, fmt=fmt, sort_keys=False), None
        yield "array root, " + suffix, plistlib.dumps([1, "two", 3.0], fmt=fmt), None
        yield "string root, " + suffix, plistlib.dumps("just a string", fmt=fmt), None
        yield "depth at the limit, " + suffix, plistlib.dumps(nested(DEPTH), fmt=fmt), None
        yield "depth past the limit, " + suffix, plistlib.dumps(nested(DEPTH + 1), fmt=fmt), "deeper than the limit"
        yield "integer 2^63, " + suffix, plistlib.dumps([2**63], fmt=fmt), None
        yield "integer 2^64 - 1, " + suffix, plistlib.dumps([2**64 - 1], fmt=fmt), None
    yield "fraction dates, binary", plistlib.dumps(FRACTION_DATES, fmt=plistlib.FMT_BINARY), None
    yield "shared objects, binary", plistlib.dumps({"a": ["same"] * 50, "b": ["same"] * 50}, fmt=plistlib.FMT_BINARY), None

    xml = plistlib.dumps(EVERY_TYPE, fmt=plistlib.FMT_XML)
    yield "CRLF line ends", xml.replace(b"\n", b"\r\n"), None
    yield "CR line ends", xml.replace(b"\n", b"\r"), None
    yield "us-ascii declared", xml_declared(ascii_only(xml), b"us-ascii"), None
    yield "UTF-16 with BOM", xml_declared(xml, b"UTF-16").decode("utf-8").encode("utf-16"), None
    # plistlib takes UTF-16 with a byte order mark only; without one it is the same document.
    yield "UTF-16BE without BOM", xml_declared(xml, b"UTF-16").decode("utf-8").encode("utf-16-be"), None, \
        tagged(plistlib.loads(xml))
    yield "UTF-8 with BOM", b"\xef\xbb\xbf" + xml, None

    text_cases = [
        ("integer 010", b"<integer>010</integer>"),
        ("integer 0x10", b"<integer>0x10</integer>"),
        ("integer +5", b"<integer>+5</integer>"),
        ("integer -0", b"<integer>-0</integer>"),
        ("integer 18446744073709551615", b"<integer>18446744073709551615</integer>"),
        ("integer 18446744073709551616", b"<integer>18446744073709551616</integer>"),
        ("integer -9223372036854775809", b"<integer>-9223372036854775809</integer>"),
        ("integer with text after it", b"<integer>12abc</integer>"),
        ("integer empty", b"<integer></integer>"),
        ("real 1e400", b"<real>1e400</real>"),
        ("real -1e400", b"<real>-1e400</real>"),
        ("real 1e-400", b"<real>1e-400</real>"),
        ("real -0.0", b"<real>-0.0</real>"),
        ("real nan", b"<real>nan</real>"),
        ("real +infinity", b"<real>+infinity</real>"),
        ("real -inf", b"<real>-inf</real>"),
        ("real .5", b"<real>.5</real>"),
        ("real 2.", b"<real>2.</real>"),
        ("real 1E5", b"<real>1E5</real>"),
        ("real with text after it", b"<real>1.5x</real>"),
        ("real hexadecimal", b"<real>0x10</real>"),
        ("real 0.30000000000000004", b"<real>0.30000000000000004</real>"),
        ("real 2.2250738585072011e-308", b"<real>2.2250738585072011e-308</real>"),
        ("date with a fraction", b"<date>2001-01-01T00:00:00.5Z</date>"),
        ("date of the year only", b"<date>2001Z</date>"),
        ("date 2101", b"<date>2101-01-01T00:00:00Z</date>"),
        ("date month 13", b"<date>2001-13-01T00:00:00Z</date>"),
        ("date February 30", b"<date>2001-02-30T00:00:00Z</date>"),
        ("data damaged", b"<data>!!!</data>"),
        ("data without padding", b"<data>AAE</data>"),
        ("data on lines", b"<data>\n\tAAEC\n\tAwQ=\n</data>"),
        ("private-use reference then @", b"<dict><key>&#xF8FF;@</key><true/><key>a</key><false/></dict>"),
        ("NUL reference", b"<string>a&#0;b</string>"),
        ("control reference", b"<string>a&#1;b</string>"),
        ("carriage return reference", b"<string>a&#13;b</string>"),
        ("CDATA", b"<string><![CDATA[<x>&amp;]]></string>"),
        ("comment in a string", b"<string>a<!-- c -->b</string>"),
        ("comment in an integer", b"<integer>1<!-- c -->2</integer>"),
        ("two values in plist", b"<true/><false/>"),
        ("key without value", b"<dict><key>a</key></dict>"),
        ("duplicate keys", b"<dict><key>a</key><true/><key>a</key><false/></dict>"),
        ("unknown element", b"<foo/>"),
        ("text in true", b"<true>x</true>"),
        ("empty string element", b"<string/>"),
    ]
    for name, body in text_cases:
        yield "XML " + name, xml_of(body), None
    yield "XML without plist element", b'<?xml version="1.0"?><dict><key>a</key><true/></dict>', None

    # Hand-made binary lists of what plistlib reads but the reader cannot hold, or refuses.
    yield "binary 16-byte integer 1", binary_of([b"\x14" + (1).to_bytes(16, "big", signed=True)]), "16-byte integer"
    yield "binary 16-byte integer -1", binary_of([b"\x14" + (-1).to_bytes(16, "big", signed=True)]), "16-byte integer"
    yield "binary 8-byte integer -1", binary_of([b"\x13" + (-1).to_bytes(8, "big", signed=True)]), None
    yield "binary UID", plistlib.dumps([plistlib.UID(5)], fmt=plistlib.FMT_BINARY), None
    yield "binary string with NUL", plistlib.dumps(["a\x00b"], fmt=plistlib.FMT_BINARY), "U+0000 in a string"
    yield "binary key with NUL", plistlib.dumps({"a": False, "a\x00": True}, fmt=plistlib.FMT_BINARY), \
        "U+0000 in a key"
    yield "binary ASCII string with a high byte", binary_of([b"\x52a\xe9"]), None
    yield "binary UTF-16 lone surrogate", binary_of([b"\x62\x00a\xd8\x00"]), None
    yield "binary UTF-16 pair", binary_of([b"\x62\xd8\x3d\xde\x00"]), None
    yield "binary 4-byte real", binary_of([b"\x22" + struct.pack(">f", 0.1)]), None
    yield "binary date 2101", plistlib.dumps([date(2101, 1, 1)], fmt=plistlib.FMT_BINARY), None
    # plistlib's dates end with the year 9999; the date this one holds is still a date.
    yield "binary date past year 9999", binary_of([b"\x33" + struct.pack(">d", 3e11)]), None, \
        {"k": "date", "v": (300000000000 + 978307200) * 1000}


# Files plistlib reads that the reader may refuse: texts in forms libplist misreads, or that no
# writer makes.
MAY_REFUSE = {
    "XML integer 010", "XML integer +5", "XML integer -0", "XML comment in an integer", "XML data damaged",
    "XML two values in plist", "XML text in true", "XML without plist element", "XML real 2.", "XML real .5",
}


def same(expected, actual):
    """Whether two tagged values are the same (any NaN is the same as any other)."""
    if expected["k"] != actual["k"]:
        return False
    if expected["k"] == "real":
        a, b = (struct.unpack(">d", bytes.fromhex(v["v"]))[0] for v in (expected, actual))
        return (math.isnan(a) and math.isnan(b)) or expected["v"] == actual["v"]
    if expected["k"] == "dict":
        e, a = expected["v"], actual["v"]
        return e.keys() == a.keys() and all(same(e[k], a[k]) for k in e)
    if expected["k"] == "array":
        e, a = expected["v"], actual["v"]
        return len(e) == len(a) and all(same(x, y) for x, y in zip(e, a))
    return expected["v"] == actual["v"]


# Values plistlib cannot hold itself, so cannot read back either.
BEYOND_PLISTLIB = {"binary date past year 9999"}


def check(folder):
    """Reads what the application wrote back, <name>.out.<n>, as plistlib does: each must read as the
    values of <name>.json. Prints every file that does not; exits 1 when there is one."""
    failed = 0
    for entry in sorted(os.listdir(folder)):
        if ".out." not in entry:
            continue
        stem = entry.split(".out.")[0]
        with open(os.path.join(folder, stem + ".json"), encoding="utf-8") as source:
            expected = json.load(source)
        if expected["name"] in BEYOND_PLISTLIB:
            continue
        with open(os.path.join(folder, entry), "rb") as written:
            data = written.read()
        try:
            actual = tagged(plistlib.loads(data))
        except Exception as error:
            print("%s (%s): plistlib does not read it: %s" % (entry, expected["name"], error))
            failed += 1
            continue
        if not same(expected["read"], actual):
            print("%s (%s): plistlib reads other values" % (entry, expected["name"]))
            failed += 1
    sys.exit(1 if failed else 0)


def main():
    if sys.argv[1] == "--check":
        check(sys.argv[2])
        return
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for index, (name, data, refuse, *value) in enumerate(cases()):
        stem = os.path.join(folder, "%03d" % index)
        with open(stem + ".plist", "wb") as out:
            out.write(data)
        expected = expectation(data, refuse, *value)
        expected["name"] = name
        expected["mayRefuse"] = name in MAY_REFUSE
        with open(stem + ".json", "w", encoding="utf-8") as out:
            json.dump(expected, out)


if __name__ == "__main__":
    main()
