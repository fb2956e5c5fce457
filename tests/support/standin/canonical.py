"""The exact texts the daemon hashes and signs: canonical JSON, the isoform envelope, times.

This is the one copy in the test tree; the stand-in and sign_decision.py both use it.
tests/support/test_standin.py builds its expected bytes independently, with the json
module and by hand, so that a fault here cannot hide behind a matching fault there.
"""

import datetime
import struct


def canonical_json_text(value):
    """Compact JSON text with keys sorted by UTF-8 bytes; refuses floating-point numbers."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        raise ValueError("floating point input is unsupported")
    if isinstance(value, str):
        return json_string(value)
    if isinstance(value, list):
        return "[" + ",".join(canonical_json_text(v) for v in value) + "]"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(json_string(k) + ":" + canonical_json_text(value[k])
                              for k in keys) + "}"
    raise ValueError(f"no JSON value: {type(value).__name__}")


_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n",
                  "\f": "\\f", "\r": "\\r"}


def json_string(text):
    """A JSON string literal: short escapes, \\u00XX for other controls, raw UTF-8 otherwise."""
    out = ['"']
    for ch in text:
        if ch in _SHORT_ESCAPES:
            out.append(_SHORT_ESCAPES[ch])
        elif ord(ch) < 0x20:
            out.append(f"\\u{ord(ch):04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def leb128(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def isoform_envelope(domain, version, json_text):
    """The three-field envelope: domain text, u16 version, canonical JSON text.

    0C <len> domain | 11 <u16 little-endian version> | 1C <LEB128 len> <json>
    """
    domain_bytes = domain.encode("ascii")
    body = json_text.encode("utf-8")
    return (leb128((1 << 3) | 4) + leb128(len(domain_bytes)) + domain_bytes
            + leb128((2 << 3) | 1) + struct.pack("<H", version & 0xFFFF)
            + leb128((3 << 3) | 4) + leb128(len(body)) + body)


def rfc3339(moment):
    """RFC 3339 text ending in Z: no fraction, or 3, 6 digits as needed."""
    moment = moment.astimezone(datetime.timezone.utc)
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    micros = moment.microsecond
    if micros:
        text += f".{micros // 1000:03d}" if micros % 1000 == 0 else f".{micros:06d}"
    return text + "Z"


def rfc3339_micro(moment):
    """RFC 3339 with six fraction digits, as the log writes every time stamp."""
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond:06d}Z"


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def whole_seconds(moment):
    return moment.replace(microsecond=0)
