"""Frames and MessagePack as the daemon's socket carries them.

A frame is a 4-byte big-endian length, a type byte and a MessagePack payload; the length
counts the type byte and the payload.
"""

import struct
import uuid

import msgpack

MAX_FRAME = 0x100000

T_APPROVAL_REQUEST = 0x01
T_APPROVAL_RESPONSE = 0x02
T_CANCEL = 0x03
T_ACK = 0x04
T_PROTOCOL_ERROR = 0x05
T_POLICY_QUERY = 0x10
T_POLICY_RESULT = 0x11
T_PING = 0x20
T_PONG = 0x21
T_ADMIN_CANCEL = 0x32
T_INBOX_REQUEST = 0x33
T_INBOX = 0x34
T_LOCAL_DECISION = 0x35
T_HOST_INFO_REQUEST = 0x36
T_HOST_INFO = 0x37
T_SIGNED_DECISION = 0x38

TYPE_NAMES = {
    0x01: "ApprovalRequest", 0x02: "ApprovalResponse", 0x03: "CancelRequest",
    0x04: "Ack", 0x05: "ProtocolError", 0x10: "PolicyQuery",
    0x11: "PolicyQueryResult", 0x20: "Ping", 0x21: "Pong",
    0x32: "AdminCancel", 0x33: "LocalInboxRequest", 0x34: "LocalInbox",
    0x35: "LocalDecision", 0x36: "HostInfoRequest", 0x37: "ApprovalHostInfo",
    0x38: "SignedHarnessDecision",
}

# Fields whose 16 bytes are shown as a hyphenated UUID in the log.
UUID_FIELDS = ("request_id",)


class PeerClosed(Exception):
    pass


def type_fields(type_byte):
    """The log fields that name a frame type."""
    return {"type": type_byte, "type_hex": f"0x{type_byte:02x}",
            "name": TYPE_NAMES.get(type_byte, "unknown")}


def socket_address(text):
    """A socket path, or "@name" for the abstract socket "\\0name"."""
    return "\0" + text[1:] if text.startswith("@") else text


def recv_exact(sock, count):
    chunks = []
    while count:
        chunk = sock.recv(min(count, 65536))
        if not chunk:
            raise PeerClosed()
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def read_frame(sock):
    """(type, payload), or (None, length) for a length that is 0 or above MAX_FRAME."""
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    if length == 0 or length > MAX_FRAME:
        return None, length
    body = recv_exact(sock, length)
    return body[0], body[1:]


def frame(type_byte, payload):
    return struct.pack(">IB", len(payload) + 1, type_byte) + payload


def pack(record):
    return msgpack.packb(record, use_bin_type=True)


def encoding_problems(payload):
    """Decodes a client payload; returns (record, problems).

    The writer of the protocol uses the shortest form of every header and no
    trailing bytes, so re-encoding the decoded value must give the same bytes.
    """
    try:
        record = msgpack.unpackb(payload, raw=False, strict_map_key=False)
    except msgpack.ExtraData as extra:
        return extra.unpacked, ["trailing bytes after the record"]
    except Exception as error:  # malformed MessagePack of any kind
        return None, [f"undecodable MessagePack: {error}"]
    again = pack(record)
    if again != payload:
        at = next((i for i, (a, b) in enumerate(zip(again, payload)) if a != b),
                  min(len(again), len(payload)))
        return record, [f"non-canonical MessagePack encoding (first difference at byte {at})"]
    return record, []


def render(value, key=None):
    """A JSON-safe copy of a decoded record: UUIDs hyphenated, bytes in hex."""
    if isinstance(value, bytes):
        if key in UUID_FIELDS and len(value) == 16:
            return str(uuid.UUID(bytes=value))
        return value.hex()
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            name = k.decode("utf-8", "replace") if isinstance(k, bytes) else str(k)
            out[name] = render(v, name)
        return out
    if isinstance(value, list):
        return [render(v) for v in value]
    return value
