#!/usr/bin/python3
"""Stand-in for the karveld approval daemon, for tests and the demo.

Written from the daemon's wire protocol, independently of the C++ client
library, so that each checks the other.  Needs only /usr/bin/python3 with
Debian's python3-msgpack and python3-nacl.

USAGE

    karveld_standin.py SOCKET [options]

SOCKET is a file-system path, or "@name" for the abstract socket "\\0name".
Once listening, the stand-in prints "ready" on stdout (and writes --ready-file
if given).  SIGTERM or SIGINT stops it cleanly (exit status 0; a file-system
socket is removed).  Connections are served concurrently, one thread each.

OPTIONS

  --mode MODE[,MODE...]   how approval requests (frame 0x01) are answered;
                          with a list, the Nth approval request gets the Nth
                          mode and the last one repeats.  Default: approve.
  --log PATH              JSON-lines log of everything received (see LOG)
  --ready-file PATH       written (atomically) with "ready\\n" once listening
  --control PATH          JSON object re-read before every frame; its keys
                          override the options below (same names, with "_"
                          for "-", e.g. {"mode": "deny", "error_code":
                          "RateLimited"}).  A missing file changes nothing.
  --host-seed HEX         32-byte Ed25519 seed of the host key (signed
                          decisions, host identity, inbox).  Default: the
                          fixed test seed DEFAULT_HOST_SEED below, whose
                          public key is DEFAULT_HOST_PUBLIC.
  --petname TEXT          host petname (default "standin-host")
  --phone-seed HEX        Ed25519 seed of a phone-held key; repeatable
  --delay SECONDS         wait between the Ack and the decision (default 0)
  --source SOURCE         DecisionSource of decisions: a unit name
                          (CliOverride, Timeout, NotifyFailed, NoSuchKey), or
                          JSON such as '{"Device": {"device_id": "d1"}}'.
                          Default: Device "standin-phone" for approve/deny,
                          Timeout for timeout; for signed modes CliOverride
                          when the approval's route is "local", else Device.
  --decision NAME         decision of the signed modes (Approved, Denied,
                          TimedOut); default Approved
  --error-code NAME       ErrorCode of refusals (default Internal)
  --error-message TEXT    message of refusals (default "standin refusal")
  --refuse KINDS          comma list of other exchanges answered with a
                          ProtocolError instead: ping, policy, inbox,
                          host-info, local-decision, admin-cancel, or all
  --ping-nonce echo|wrong Pong nonce (default echo)
  --policy-action NAME    PolicyQueryResult action: Approve, Deny,
                          RequireHuman (default RequireHuman)
  --policy-rule-id TEXT   matched_rule_id (default: nil)
  --inbox PATH            JSON fixture for the local inbox: an object
                          {"host_key_ed25519"?, "host_petname"?, "sessions":
                          [PendingSession in its JSON form]} or a bare list of
                          sessions.  Missing session fields get defaults.
                          Held requests (mode hold) are listed after them.
  --local-decision check|ack|refuse|wrong-ack
                          answer to LocalDecision (0x35).  check (default):
                          Ack when the request is a held request or an inbox
                          session whose challenge and execution digest match,
                          else a ProtocolError.  wrong-ack: an Ack naming
                          another request.
  --admin-token TEXT      AdminCancel is acknowledged only with this token;
                          without the option every AdminCancel is refused
                          with Unauthorized.
  --phone-sig VARIANT     signature returned in phone-key approvals: good,
                          flipped (one bit changed), short (63 bytes), upper
                          (upper-case hex), secp256r1 (algorithm Secp256r1),
                          none (no signature).  Default good.
  --expires-in SECONDS    lifetime of signed approvals (default 300)
  --expires-at TEXT       exact RFC 3339 expires_at of signed decisions
  --tamper FIELD          what signed-tampered changes after signing: source
                          (default), decision, expires_at, challenge_echo
  --ack-payload HEX       raw payload of the Ack frame (e.g. garbage)
  --reply-type HEX        type byte of the decision frame (e.g. 0x38 on a
                          plain request, 0x21 for a wrong type)
  --lenient               only log malformed client records; by default a
                          malformed record is refused (MalformedPayload)

MODES (approval requests, frame 0x01)

  approve               Ack, then ApprovalResponse Approved (0x02, also for
                        a request that holds karvel.harness.v1).  When the
                        request carries sign_payload and a required_key_ref
                        for an Ed25519 key held with --phone-seed, the
                        response carries a ReturnedSignature over the
                        base64-decoded sign_payload.data.
  deny | timeout        Ack, then Denied / TimedOut (source Timeout)
  wrong-request-id      Approved, but with another request_id
  wrong-challenge       Approved, last character of challenge_echo changed
  protocol-error        Ack, then ProtocolError (--error-code/--error-message)
  protocol-error-early  ProtocolError instead of the Ack
  close-after-ack       Ack, then the connection is closed
  hold                  Ack, then nothing: the request waits until the peer
                        closes (logged with its time), or a CancelRequest,
                        AdminCancel or LocalDecision for it resolves it
  signed                a request whose context holds karvel.harness.v1 gets
                        a SignedHarnessDecision (0x38) signed with the host
                        key; the expiry is 9999-12-31T23:59:59Z when the
                        context asks for karvel.lifetime.v1 until_decided.
                        Other requests are approved as in approve.
  signed-wrong-key      signed by another key, still naming the host key
  signed-tampered       one field (--tamper) changed after signing
  signed-expired        expires_at one minute in the past
  phone-sign            as approve, but a request naming a key that is not
                        held is Denied with source NoSuchKey
  phone-sign-bad        as phone-sign with --phone-sig flipped

OTHER EXCHANGES

  0x20 Ping             Pong (nonce echoed, or off by one with --ping-nonce)
  0x10 PolicyQuery      PolicyQueryResult (--policy-action, --policy-rule-id)
  0x33 inbox            LocalInbox (--inbox fixture plus held requests)
  0x36 host identity    ApprovalHostInfo (host public key hex, --petname)
  0x35 LocalDecision    see --local-decision; an acknowledged decision on a
                        held request answers it with source CliOverride
  0x03 CancelRequest    logged, never answered; a held request with that id
                        is answered Denied, source Cancelled by Client
  0x32 AdminCancel      Ack, or ProtocolError Unauthorized (--admin-token);
                        a held request is answered Cancelled by Admin
  other types           ProtocolError UnknownMessageType
  A frame whose length is 0 or above 0x100000 closes the connection.

RECORDS WRITTEN

Maps keyed by field name in declared order; UUIDs as bin 8 of 16 bytes;
times as RFC 3339 text; enumerations by variant name; DecisionSource
externally tagged ("CliOverride", {"Device": {"device_id": ...}}).

LOG (--log)

One JSON object per line, always with "ts" (RFC 3339, microseconds) and
"event":
  listening   {"socket", "host_key_ed25519"}
  open        {"conn", "peer_pid", "peer_uid"}
  frame       {"conn", "type" (int), "type_hex", "name", "record",
               "problems" (schema/encoding faults), "warnings" (a request_id
               that is not UUIDv7, a challenge that is not 43 base64url
               characters), "mode" (approval requests), "harness" (approval
               requests with karvel.harness.v1: "digest" recomputed here,
               "digest_matches", "isoform_matches", "host_key_matches",
               "problems"); unknown types carry "payload_hex" instead
  sent        {"conn", "type", "type_hex", "name", "record"}
  phone-sign  {"conn", "result"} (why a phone signature was or was not made)
  bad-frame   {"conn", "length", "reason"}
  close       {"conn", "by": "peer" | "standin", "held": [request ids]}
  resolved    {"conn", "request_id", "by"} (a held request answered later)
  handler-error, resolve-failed, control-error  {"error", ...}
  stopping    {}
In "record", UUID fields are hyphenated text and other bytes are hex.
A payload is "malformed" when it is not the exact bytes the protocol's writer
makes: fields in declared order, nil versus left-out optional fields as
declared, shortest MessagePack headers, UUIDs as bin, nothing trailing.
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import signal
import socket
import stat
import struct
import sys
import threading
import time
import uuid

import msgpack
import nacl.signing

DEFAULT_HOST_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
DEFAULT_HOST_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
# Signs in signed-wrong-key mode: a valid key that is not the host's.
OTHER_SEED = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"

MAX_FRAME = 0x100000
FAR_FUTURE = "9999-12-31T23:59:59Z"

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

MODES = (
    "approve", "deny", "timeout", "wrong-request-id", "wrong-challenge",
    "protocol-error", "protocol-error-early", "close-after-ack", "hold",
    "signed", "signed-wrong-key", "signed-tampered", "signed-expired",
    "phone-sign", "phone-sign-bad",
)
REFUSABLE = ("ping", "policy", "inbox", "host-info", "local-decision", "admin-cancel")

REQUEST_CATEGORIES = ("SshSigning", "SshAuth", "Sudo", "CryptoSign", "AgentTool",
                      "Manual", "RemoteSign")
DECISIONS = ("Approved", "Denied", "TimedOut")
ERROR_CODES = ("RateLimited", "Unauthorized", "UnknownMessageType",
               "MalformedPayload", "UnknownRequest", "Internal")
POLICY_ACTIONS = ("Approve", "Deny", "RequireHuman")
KEY_ALGORITHMS = ("Ed25519", "Secp256k1", "Secp256r1", "RsaPkcs1", "RsaPss")
SESSION_STATES = ("PolicyEvaluation", "AutoDecided", "AwaitingNotification",
                  "Pending", "NotifyFailed", "Resolved", "TimedOut")
UNIT_SOURCES = ("CliOverride", "Timeout", "NotifyFailed", "NoSuchKey")
UUID_FIELDS = ("request_id",)

# ---------------------------------------------------------------------------
# Schemas of the records that clients send, used to check what arrives.
# A field is (name, type, optional) with optional None, "nil" (written as nil
# when absent) or "out" (left out when absent).

JSON = ("json",)
TEXT = ("text",)
CONTEXT = ("context",)


def enum(names):
    return ("enum", names)


SIWE = ("record", "SiweFields", [
    ("domain", TEXT, None), ("address", TEXT, None), ("statement", TEXT, "nil"),
    ("uri", TEXT, None), ("version", TEXT, None), ("chain_id", ("uint", 64), None),
    ("nonce", TEXT, None), ("issued_at", TEXT, None),
    ("expiration_time", TEXT, "nil"), ("not_before", TEXT, "nil"),
    ("request_id", TEXT, "nil"), ("resources", ("list", TEXT), None)])
DECODED_CALL = ("record", "DecodedCall", [
    ("selector_hex", TEXT, None), ("function_name", TEXT, "nil"),
    ("args_json", JSON, None)])
TEXT_LIST = ("list", TEXT)
INTENT = ("tagged", "SignatureIntent", {
    "GitCommit": [("key_fingerprint", TEXT, None), ("repo_path", TEXT, None),
                  ("branch", TEXT, "nil"), ("commit_summary", TEXT, None),
                  ("commit_body", TEXT, None), ("commit_hash_preimage_b64", TEXT, None),
                  ("parents", TEXT_LIST, None), ("changed_files", TEXT_LIST, None)],
    "GitTag": [("key_fingerprint", TEXT, None), ("repo_path", TEXT, None),
               ("tag_name", TEXT, None), ("tag_message", TEXT, None),
               ("target_commit", TEXT, None)],
    "SshAuth": [("key_fingerprint", TEXT, None), ("remote_host", TEXT, None),
                ("remote_user", TEXT, None), ("local_user", TEXT, None)],
    "EthTransaction": [("from", TEXT, None), ("to", TEXT, "nil"), ("value_wei", TEXT, None),
                       ("data_hex", TEXT, None), ("chain_id", ("uint", 64), None),
                       ("gas", TEXT, None), ("max_fee_per_gas", TEXT, "nil"),
                       ("max_priority_fee", TEXT, "nil"), ("nonce", ("uint", 64), None),
                       ("decoded", DECODED_CALL, "nil")],
    "EthPersonalSign": [("address", TEXT, None), ("message_utf8", TEXT, "nil"),
                        ("message_hex", TEXT, None), ("siwe", SIWE, "nil")],
    "EthTypedData": [("address", TEXT, None), ("typed_data_json", JSON, None)],
    "Sudo": [("unix_user", TEXT, None), ("target_user", TEXT, None),
             ("command", TEXT, None), ("hostname", TEXT, None)],
    "AgentTool": [("agent_name", TEXT, None), ("tool_name", TEXT, None),
                  ("tool_args", JSON, None), ("cwd", TEXT, None)],
    "Generic": [("title", TEXT, None), ("body", TEXT, None)],
})
PUBLIC_MATERIAL = ("tagged", "KeyPublicMaterial", {
    "SshFingerprint": [("fingerprint", TEXT, None), ("pubkey_blob_b64", TEXT, None)],
    "EvmAddress": [("address_hex", TEXT, None)],
    "X509SpkiSha256": [("digest_hex", TEXT, None)],
    "Raw": [("bytes_b64", TEXT, None)],
})
KEY_REF = ("record", "RequiredKeyRef", [
    ("algorithm", enum(KEY_ALGORITHMS), None), ("public_material", PUBLIC_MATERIAL, None),
    ("hint", TEXT, "nil")])
SIGN_PAYLOAD = ("record", "SignPayload", [
    ("data", TEXT, None), ("payload_type", TEXT, None), ("display_hash", TEXT, None)])

CLIENT_RECORDS = {
    T_APPROVAL_REQUEST: ("record", "ApprovalRequest", [
        ("request_id", ("uuid",), None), ("category", enum(REQUEST_CATEGORIES), None),
        ("title", TEXT, None), ("body", TEXT, None), ("context", CONTEXT, None),
        ("timeout_secs", ("uint", 32), None), ("allow_auto_approve", ("bool",), None),
        ("challenge", TEXT, None), ("requester_pid", ("uint", 32), "nil"),
        ("intent", INTENT, "out"), ("required_key_ref", KEY_REF, "out"),
        ("sign_payload", SIGN_PAYLOAD, "out")]),
    T_POLICY_QUERY: ("record", "PolicyQuery", [
        ("category", enum(REQUEST_CATEGORIES), None), ("context", CONTEXT, None)]),
    T_PING: ("record", "Ping", [("nonce", ("uint", 64), None)]),
    T_CANCEL: ("record", "CancelRequest", [
        ("request_id", ("uuid",), None), ("reason", TEXT, "nil")]),
    T_ADMIN_CANCEL: ("record", "AdminCancel", [
        ("request_id", ("uuid",), None), ("admin_token", TEXT, "nil"),
        ("reason", TEXT, "nil")]),
    T_LOCAL_DECISION: ("record", "LocalDecision", [
        ("request_id", ("uuid",), None), ("challenge", TEXT, None),
        ("execution_digest", TEXT, None), ("decision", enum(DECISIONS), None)]),
}


def check_value(value, shape, path, problems):
    """Appends to problems every way in which value departs from shape."""
    kind = shape[0]
    if kind == "text":
        if not isinstance(value, str):
            problems.append(f"{path}: expected text, got {type(value).__name__}")
    elif kind == "bool":
        if not isinstance(value, bool):
            problems.append(f"{path}: expected boolean, got {type(value).__name__}")
    elif kind == "uint":
        if isinstance(value, bool) or not isinstance(value, int) \
                or not 0 <= value < (1 << shape[1]):
            problems.append(f"{path}: expected u{shape[1]}, got {value!r}")
    elif kind == "uuid":
        if not isinstance(value, bytes) or len(value) != 16:
            problems.append(f"{path}: expected a UUID as 16 bytes of bin, got {value!r}")
    elif kind == "enum":
        if value not in shape[1]:
            problems.append(f"{path}: expected a variant name of {list(shape[1])}, got {value!r}")
    elif kind == "context":
        if not isinstance(value, dict) or not all(isinstance(k, str) for k in value):
            problems.append(f"{path}: expected a map with text keys")
        else:
            for key, item in value.items():
                check_json(item, f"{path}.{key}", problems)
    elif kind == "json":
        check_json(value, path, problems)
    elif kind == "list":
        if not isinstance(value, list):
            problems.append(f"{path}: expected a list")
        else:
            for i, item in enumerate(value):
                check_value(item, shape[1], f"{path}[{i}]", problems)
    elif kind == "record":
        check_fields(value, shape[1], shape[2], path, problems)
    elif kind == "tagged":
        if not isinstance(value, dict) or not value:
            problems.append(f"{path}: expected a map tagged by kind")
            return
        keys = list(value)
        variant = value.get("kind")
        if keys[0] != "kind" or variant not in shape[2]:
            problems.append(f"{path}: {shape[1]} must start with kind naming a variant, "
                            f"got keys {keys}")
            return
        rest = {k: v for k, v in value.items() if k != "kind"}
        check_fields(rest, f"{shape[1]}::{variant}", shape[2][variant], path, problems)


def check_fields(value, name, fields, path, problems):
    if not isinstance(value, dict):
        problems.append(f"{path}: expected {name} as a map keyed by field name")
        return
    expected = [f for f, _, opt in fields if opt != "out" or f in value]
    if list(value) != expected:
        problems.append(f"{path}: {name} keys {list(value)}, expected {expected}")
    for field, shape, opt in fields:
        if field not in value:
            continue
        if value[field] is None and opt is not None:
            if opt == "out":
                problems.append(f"{path}.{field}: written as nil, must be left out")
            continue
        check_value(value[field], shape, f"{path}.{field}", problems)


def check_json(value, path, problems):
    if value is None or isinstance(value, (bool, int, float, str)):
        return
    if isinstance(value, list):
        for i, item in enumerate(value):
            check_json(item, f"{path}[{i}]", problems)
    elif isinstance(value, dict):
        for key, item in value.items():
            if not isinstance(key, str):
                problems.append(f"{path}: JSON object key {key!r} is not text")
            check_json(item, f"{path}.{key}", problems)
    else:
        problems.append(f"{path}: {type(value).__name__} is no JSON value")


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
    again = msgpack.packb(record, use_bin_type=True)
    if again != payload:
        at = next((i for i, (a, b) in enumerate(zip(again, payload)) if a != b),
                  min(len(again), len(payload)))
        return record, [f"non-canonical MessagePack encoding (first difference at byte {at})"]
    return record, []


# ---------------------------------------------------------------------------
# Canonical JSON, isoform envelopes and times.

def canonical_json_text(value):
    """Compact JSON text with sorted keys; refuses floating-point numbers."""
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
    """The three-field envelope: domain text, u16 version, canonical JSON text."""
    domain_bytes = domain.encode("ascii")
    body = json_text.encode("utf-8")
    return (leb128((1 << 3) | 4) + leb128(len(domain_bytes)) + domain_bytes
            + leb128((2 << 3) | 1) + struct.pack("<H", version & 0xFFFF)
            + leb128((3 << 3) | 4) + leb128(len(body)) + body)


HARNESS_FIELDS = ("semantic_version", "scope", "host_key_ed25519", "host_petname",
                  "harness", "session_id", "origin", "tool_use_id", "cwd", "tool_name",
                  "tool_input", "route", "urgency", "agent_reason", "independent_analysis")


def harness_check(context):
    """Rebuilds the approval envelope of a harness request; None if there is none.

    Returns a dict with the computed digest, whether the request's own digest
    and isoform texts match, and any problem found reading the approval.
    """
    if not isinstance(context, dict) or "karvel.harness.v1" not in context:
        return None
    raw = context["karvel.harness.v1"]
    result = {"problems": []}
    if isinstance(raw, list) and len(raw) == len(HARNESS_FIELDS):
        raw = dict(zip(HARNESS_FIELDS, raw))
    if not isinstance(raw, dict):
        result["problems"].append("karvel.harness.v1 is not an object")
        return result
    if list(raw) != list(HARNESS_FIELDS):
        result["problems"].append(f"karvel.harness.v1 keys {list(raw)} differ from "
                                  "the 15 fields in declared order")
    approval = {name: raw.get(name) for name in HARNESS_FIELDS}
    for name in raw:
        if name not in HARNESS_FIELDS:
            result["problems"].append(f"unknown field `{name}` in karvel.harness.v1")
    result["approval"] = approval
    version = approval["semantic_version"]
    try:
        text = canonical_json_text(approval)
    except (ValueError, TypeError, AttributeError) as error:
        result["problems"].append(str(error))
        return result
    envelope = isoform_envelope("karvel.harness.approval",
                                version if isinstance(version, int) else 0, text)
    result["digest"] = hashlib.sha256(envelope).hexdigest()
    result["digest_matches"] = context.get("karvel.harness.sha256") == result["digest"]
    result["isoform_matches"] = (context.get("karvel.harness.isoform")
                                 == base64.b64encode(envelope).decode("ascii"))
    return result


def rfc3339(moment):
    """RFC 3339 text ending in Z: no fraction, or 3, 6 digits as needed."""
    moment = moment.astimezone(datetime.timezone.utc)
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    micros = moment.microsecond
    if micros:
        text += f".{micros // 1000:03d}" if micros % 1000 == 0 else f".{micros:06d}"
    return text + "Z"


def now_utc():
    return datetime.datetime.now(datetime.timezone.utc)


def whole_seconds(moment):
    return moment.replace(microsecond=0)


# ---------------------------------------------------------------------------
# Log and rendering.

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


class Log:
    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, event, **fields):
        line = {"ts": rfc3339_micro(now_utc()), "event": event}
        line.update(fields)
        text = json.dumps(line, ensure_ascii=False)
        with self._lock:
            if self._file:
                self._file.write(text + "\n")
                self._file.flush()


def rfc3339_micro(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond:06d}Z"


# ---------------------------------------------------------------------------
# Keys.

class Ed25519Key:
    def __init__(self, seed_hex):
        seed = bytes.fromhex(seed_hex)
        if len(seed) != 32:
            raise ValueError("an Ed25519 seed is 32 bytes (64 hex digits)")
        self.signing = nacl.signing.SigningKey(seed)
        self.public = self.signing.verify_key.encode()

    def sign(self, message):
        return self.signing.sign(message).signature


def public_key_of(material):
    """The 32-byte Ed25519 key named by a KeyPublicMaterial, or None."""
    if not isinstance(material, dict):
        return None
    try:
        if material.get("kind") == "Raw":
            key = base64.b64decode(material.get("bytes_b64", ""), validate=True)
            return key if len(key) == 32 else None
        if material.get("kind") == "SshFingerprint":
            blob = base64.b64decode(material.get("pubkey_blob_b64", ""), validate=True)
            (n,) = struct.unpack(">I", blob[:4])
            if blob[4:4 + n] != b"ssh-ed25519":
                return None
            (m,) = struct.unpack(">I", blob[4 + n:8 + n])
            key = blob[8 + n:8 + n + m]
            return key if m == 32 and len(key) == 32 and len(blob) == 8 + n + m else None
    except (ValueError, struct.error):
        return None
    return None


# ---------------------------------------------------------------------------
# Configuration.

class UsageAction(argparse.Action):
    """--help prints the full usage text above and exits."""

    def __call__(self, parser, namespace, values, option_string=None):
        print(__doc__.strip())
        parser.exit(0)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="karveld_standin.py", add_help=False,
        usage="karveld_standin.py SOCKET [options]  (--help for the full text)")
    parser.add_argument("-h", "--help", action=UsageAction, nargs=0)
    parser.add_argument("socket", help='socket path, or "@name" for an abstract socket')
    parser.add_argument("--mode", default="approve")
    parser.add_argument("--log")
    parser.add_argument("--ready-file")
    parser.add_argument("--control")
    parser.add_argument("--host-seed", default=DEFAULT_HOST_SEED)
    parser.add_argument("--petname", default="standin-host")
    parser.add_argument("--phone-seed", action="append", default=[])
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--source")
    parser.add_argument("--decision", default="Approved", choices=DECISIONS)
    parser.add_argument("--error-code", default="Internal", choices=ERROR_CODES)
    parser.add_argument("--error-message", default="standin refusal")
    parser.add_argument("--refuse", default="")
    parser.add_argument("--ping-nonce", default="echo", choices=("echo", "wrong"))
    parser.add_argument("--policy-action", default="RequireHuman", choices=POLICY_ACTIONS)
    parser.add_argument("--policy-rule-id")
    parser.add_argument("--inbox")
    parser.add_argument("--local-decision", default="check",
                        choices=("check", "ack", "refuse", "wrong-ack"))
    parser.add_argument("--admin-token")
    parser.add_argument("--phone-sig", default="good",
                        choices=("good", "flipped", "short", "upper", "secp256r1", "none"))
    parser.add_argument("--expires-in", type=int, default=300)
    parser.add_argument("--expires-at")
    parser.add_argument("--tamper", default="source",
                        choices=("source", "decision", "expires_at", "challenge_echo"))
    parser.add_argument("--ack-payload")
    parser.add_argument("--reply-type")
    parser.add_argument("--lenient", action="store_true")
    args = parser.parse_args(argv)
    for mode in args.mode.split(","):
        if mode not in MODES:
            parser.error(f"unknown mode {mode!r}; modes: {', '.join(MODES)}")
    try:
        Ed25519Key(args.host_seed)
        for seed in args.phone_seed:
            Ed25519Key(seed)
    except ValueError as error:
        parser.error(f"bad seed: {error}")
    return args


def parse_source(text):
    """A DecisionSource from a unit name or its JSON form."""
    if text in UNIT_SOURCES:
        return text
    value = json.loads(text)
    if isinstance(value, str) and value in UNIT_SOURCES:
        return value
    if isinstance(value, dict) and len(value) == 1:
        return value
    raise ValueError(f"not a DecisionSource: {text}")


def source_for_wire(source):
    """Struct variants get their fields in declared order."""
    if isinstance(source, str):
        return source
    (variant, fields), = source.items()
    order = {"NotificationButton": ("backend", "device_token"),
             "PolicyAutoApprove": ("rule_id",), "PolicyAutoDeny": ("rule_id",),
             "Device": ("device_id",), "Cancelled": ("by",)}.get(variant)
    if order is None or not isinstance(fields, dict):
        return source
    return {variant: {name: fields.get(name) for name in order}}


# ---------------------------------------------------------------------------
# The daemon.

class Held:
    """An approval request answered with an Ack and nothing more (mode hold)."""

    def __init__(self, conn, request, harness, created):
        self.conn = conn
        self.request = request
        self.harness = harness
        self.created = created


class Standin:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.host = Ed25519Key(args.host_seed)
        self.other = Ed25519Key(OTHER_SEED)
        self.phones = [Ed25519Key(seed) for seed in args.phone_seed]
        self.lock = threading.Lock()
        self.approvals_seen = 0
        self.conn_counter = 0
        self.held = {}

    # -- configuration -----------------------------------------------------

    def config(self):
        """Options overlaid with the control file, read afresh."""
        cfg = dict(vars(self.args))
        if self.args.control:
            try:
                with open(self.args.control, encoding="utf-8") as f:
                    overlay = json.load(f)
                if isinstance(overlay, dict):
                    for key, value in overlay.items():
                        cfg[key.replace("-", "_")] = value
            except FileNotFoundError:
                pass
            except (OSError, ValueError) as error:
                self.log.write("control-error", error=str(error))
        if isinstance(cfg.get("mode"), list):
            cfg["mode"] = ",".join(cfg["mode"])
        return cfg

    def next_mode(self, cfg):
        """The mode of the next approval request; None if the control file named no mode."""
        modes = str(cfg["mode"]).split(",")
        with self.lock:
            index = self.approvals_seen
            self.approvals_seen += 1
        mode = modes[min(index, len(modes) - 1)]
        return mode if mode in MODES else None

    # -- serving -----------------------------------------------------------

    def serve(self, listener):
        while True:
            sock, _ = listener.accept()
            with self.lock:
                self.conn_counter += 1
                number = self.conn_counter
            conn = Conn(self, sock, number)
            threading.Thread(target=conn.run, daemon=True).start()

    def host_key_hex(self):
        return self.host.public.hex()

    # -- decisions ---------------------------------------------------------

    def default_source(self, decision, harness):
        if decision == "TimedOut":
            return "Timeout"
        if harness and harness.get("approval", {}).get("route") == "local":
            return "CliOverride"
        return {"Device": {"device_id": "standin-phone"}}

    def response(self, request, decision, source, signature=None):
        out = {"request_id": request["request_id"], "decision": decision,
               "challenge_echo": request["challenge"], "source": source_for_wire(source)}
        if signature is not None:
            out["signature"] = signature
        return out

    def signed_decision(self, request, harness, response, cfg, key=None, expired=False,
                        tamper=None):
        """A SignedHarnessDecision over response, as (record, signed envelope)."""
        context = request.get("context") or {}
        if cfg.get("expires_at"):
            expires_at = cfg["expires_at"]
        elif expired:
            expires_at = rfc3339(whole_seconds(now_utc()) - datetime.timedelta(seconds=60))
        elif context.get("karvel.lifetime.v1") is not None and response["decision"] == "Approved":
            expires_at = FAR_FUTURE
        else:
            expires_at = rfc3339(whole_seconds(now_utc())
                                 + datetime.timedelta(seconds=int(cfg["expires_in"])))
        digest = harness.get("digest") or context.get("karvel.harness.sha256") or ""
        host_hex = self.host_key_hex()
        decision_object = {
            "semantic_version": 1,
            "response": {"request_id": str(uuid.UUID(bytes=response["request_id"])),
                         "decision": response["decision"],
                         "challenge_echo": response["challenge_echo"],
                         "source": response["source"]},
            "execution_digest": digest,
            "expires_at": expires_at,
            "host_key_ed25519": host_hex,
        }
        envelope = isoform_envelope("karvel.harness.decision", 1,
                                    canonical_json_text(decision_object))
        signature = (key or self.host).sign(envelope)
        record = {"semantic_version": 1, "response": dict(response),
                  "execution_digest": digest, "expires_at": expires_at,
                  "host_key_ed25519": host_hex, "signature_hex": signature.hex()}
        if tamper == "source":
            record["response"]["source"] = {"Device": {"device_id": "standin-phone-tampered"}}
        elif tamper == "decision":
            record["response"]["decision"] = (
                "Denied" if response["decision"] == "Approved" else "Approved")
        elif tamper == "expires_at":
            moment = datetime.datetime.strptime(expires_at[:19], "%Y-%m-%dT%H:%M:%S")
            record["expires_at"] = rfc3339(
                (moment - datetime.timedelta(seconds=1)).replace(tzinfo=datetime.timezone.utc))
        elif tamper == "challenge_echo":
            echo = response["challenge_echo"]
            record["response"]["challenge_echo"] = echo[:-1] + ("A" if echo[-1:] != "A" else "B")
        return record, envelope

    def phone_signature(self, request, variant):
        """(ReturnedSignature or None, reason) for a request naming a phone key."""
        key_ref = request.get("required_key_ref")
        payload = request.get("sign_payload")
        if not isinstance(key_ref, dict) or not isinstance(payload, dict):
            return None, "no key reference or sign payload"
        if key_ref.get("algorithm") != "Ed25519":
            return None, "key algorithm is not Ed25519"
        wanted = public_key_of(key_ref.get("public_material"))
        phone = next((p for p in self.phones if wanted is not None and p.public == wanted), None)
        if phone is None:
            return None, "no held phone key matches required_key_ref"
        try:
            data = base64.b64decode(payload.get("data", ""), validate=True)
        except ValueError:
            return None, "sign_payload.data is not standard base64"
        if variant == "none":
            return None, "signature withheld (--phone-sig none)"
        sig = phone.sign(data)
        algorithm = "Ed25519"
        if variant == "flipped":
            sig = sig[:-1] + bytes([sig[-1] ^ 0x01])
        elif variant == "short":
            sig = sig[:63]
        elif variant == "secp256r1":
            algorithm = "Secp256r1"
        sig_hex = sig.hex().upper() if variant == "upper" else sig.hex()
        material = key_ref.get("public_material")
        return {"algorithm": algorithm, "public_material": material, "sig_hex": sig_hex}, "signed"

    def resolve_held(self, request_id, decision, source, by):
        with self.lock:
            held = self.held.pop(request_id, None)
        if held is None:
            return False
        cfg = self.config()
        response = self.response(held.request, decision, source)
        try:
            if held.harness is not None:
                record, _ = self.signed_decision(held.request, held.harness, response, cfg)
                held.conn.send(T_SIGNED_DECISION, record)
            else:
                held.conn.send(T_APPROVAL_RESPONSE, response)
        except OSError as error:
            self.log.write("resolve-failed", conn=held.conn.number, error=str(error))
            return False
        self.log.write("resolved", conn=held.conn.number,
                       request_id=str(uuid.UUID(bytes=request_id)), by=by)
        return True

    # -- inbox -------------------------------------------------------------

    def inbox(self, cfg):
        fixture = {}
        if cfg.get("inbox"):
            with open(cfg["inbox"], encoding="utf-8") as f:
                fixture = json.load(f)
        if isinstance(fixture, list):
            fixture = {"sessions": fixture}
        sessions = [pending_session_from_json(s) for s in fixture.get("sessions", [])]
        with self.lock:
            held = list(self.held.values())
        for item in held:
            sessions.append(pending_session_from_request(item))
        return {"host_key_ed25519": fixture.get("host_key_ed25519", self.host_key_hex()),
                "host_petname": fixture.get("host_petname", cfg["petname"]),
                "sessions": sessions}

    def local_decision_binding(self, decision, cfg):
        """None if the decision binds to a known request, else (code, message)."""
        sessions = self.inbox(cfg)["sessions"]
        session = next((s for s in sessions if s["request_id"] == decision["request_id"]), None)
        if session is None:
            return "UnknownRequest", "no pending request with that request_id"
        if session["challenge"] != decision["challenge"]:
            return "MalformedPayload", "challenge does not match the pending request"
        harness = harness_check(session["context"])
        if harness is not None:
            digest = harness.get("digest")
            if digest is None or decision["execution_digest"] != digest:
                return "MalformedPayload", "execution digest does not match the pending request"
        return None


PENDING_SESSION_FIELDS = (
    "request_id", "category", "title", "body", "context", "challenge", "requester_pid",
    "requester_uid", "state", "created_at", "expires_at", "decided_at", "decision",
    "decision_source", "notify_attempts", "intent", "required_key_ref", "sign_payload")
NOTIFY_ATTEMPT_FIELDS = ("backend", "attempted_at", "success", "message_id", "error")


def pending_session_from_json(item):
    """A PendingSession for the wire from its JSON form, with defaults."""
    created = whole_seconds(now_utc())
    defaults = {
        "request_id": str(uuid.uuid4()), "category": "Manual", "title": "", "body": "",
        "context": {}, "challenge": "", "requester_pid": 0, "requester_uid": 0,
        "state": "Pending", "created_at": rfc3339(created),
        "expires_at": rfc3339(created + datetime.timedelta(seconds=300)),
        "notify_attempts": [],
    }
    out = {}
    for name in PENDING_SESSION_FIELDS:
        value = item.get(name, defaults.get(name))
        if name == "request_id":
            value = uuid.UUID(value).bytes
        elif name == "decision_source" and value is not None:
            value = source_for_wire(value)
        elif name == "notify_attempts":
            value = [{k: a.get(k) for k in NOTIFY_ATTEMPT_FIELDS} for a in value]
        out[name] = value
    return out


def pending_session_from_request(held):
    request = held.request
    timeout = request.get("timeout_secs") or 0
    return {
        "request_id": request["request_id"], "category": request.get("category"),
        "title": request.get("title"), "body": request.get("body"),
        "context": request.get("context") or {}, "challenge": request.get("challenge"),
        "requester_pid": request.get("requester_pid") or held.conn.peer_pid or 0,
        "requester_uid": held.conn.peer_uid or 0, "state": "Pending",
        "created_at": rfc3339(held.created),
        "expires_at": rfc3339(held.created + datetime.timedelta(seconds=timeout)),
        "decided_at": None, "decision": None, "decision_source": None,
        "notify_attempts": [], "intent": request.get("intent"),
        "required_key_ref": request.get("required_key_ref"),
        "sign_payload": request.get("sign_payload"),
    }


class PeerClosed(Exception):
    pass


class Conn:
    """One client connection, served by its own thread."""

    def __init__(self, standin, sock, number):
        self.standin = standin
        self.sock = sock
        self.number = number
        self.send_lock = threading.RLock()
        self.closed_by_us = False
        self.peer_pid = self.peer_uid = None
        try:
            creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
            self.peer_pid, self.peer_uid, _ = struct.unpack("3i", creds)
        except OSError:
            pass

    @property
    def log(self):
        return self.standin.log

    def run(self):
        self.log.write("open", conn=self.number, peer_pid=self.peer_pid, peer_uid=self.peer_uid)
        by = "peer"
        try:
            while not self.closed_by_us:
                frame = self.read_frame()
                if frame is None:
                    by = "standin"
                    break
                self.handle(*frame)
            else:
                by = "standin"
        except PeerClosed:
            by = "peer"
        except OSError as error:
            by = "error: " + str(error)
        finally:
            held = self.drop_held()
            self.log.write("close", conn=self.number, by=by, held=held)
            try:
                self.sock.close()
            except OSError:
                pass

    def drop_held(self):
        with self.standin.lock:
            mine = [rid for rid, h in self.standin.held.items() if h.conn is self]
            for rid in mine:
                del self.standin.held[rid]
        return [str(uuid.UUID(bytes=rid)) for rid in mine]

    def recv_exact(self, count):
        chunks = []
        while count:
            chunk = self.sock.recv(min(count, 65536))
            if not chunk:
                raise PeerClosed()
            chunks.append(chunk)
            count -= len(chunk)
        return b"".join(chunks)

    def read_frame(self):
        """(type, payload), or None after a bad length (connection to be closed)."""
        (length,) = struct.unpack(">I", self.recv_exact(4))
        if length == 0 or length > MAX_FRAME:
            self.log.write("bad-frame", conn=self.number, length=length,
                           reason="frame length is zero" if length == 0
                           else f"incoming message too large: {length} bytes")
            return None
        body = self.recv_exact(length)
        return body[0], body[1:]

    def send_raw(self, type_byte, payload, record=None):
        frame = struct.pack(">IB", len(payload) + 1, type_byte) + payload
        with self.send_lock:
            self.sock.sendall(frame)
        self.log.write("sent", conn=self.number, type=type_byte, type_hex=f"0x{type_byte:02x}",
                       name=TYPE_NAMES.get(type_byte, "unknown"),
                       record=render(record) if record is not None else {"raw_hex": payload.hex()})

    def send(self, type_byte, record):
        self.send_raw(type_byte, msgpack.packb(record, use_bin_type=True), record)

    def refuse(self, cfg, code=None, message=None):
        self.send(T_PROTOCOL_ERROR, {"error_code": code or cfg["error_code"],
                                     "message": message if message is not None
                                     else cfg["error_message"]})

    def close(self):
        self.closed_by_us = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- dispatch ----------------------------------------------------------

    def handle(self, type_byte, payload):
        standin = self.standin
        cfg = standin.config()
        entry = {"conn": self.number, "type": type_byte, "type_hex": f"0x{type_byte:02x}",
                 "name": TYPE_NAMES.get(type_byte, "unknown")}
        schema = CLIENT_RECORDS.get(type_byte)
        if type_byte in (T_INBOX_REQUEST, T_HOST_INFO_REQUEST):
            entry["record"] = None
            entry["problems"] = [] if not payload else [
                f"payload of {len(payload)} bytes where none belongs"]
            entry["warnings"] = []
            record = None
        elif schema is not None:
            record, problems = encoding_problems(payload)
            if record is not None:
                check_value(record, schema, schema[1], problems)
            entry["record"] = render(record)
            entry["problems"] = problems
            entry["warnings"] = content_warnings(type_byte, record)
        else:
            entry["payload_hex"] = payload.hex()
            self.log.write("frame", **entry)
            self.refuse(cfg, "UnknownMessageType",
                        f"unknown message type 0x{type_byte:02x}")
            return

        refused = [k.strip() for k in str(cfg.get("refuse") or "").split(",") if k.strip()]
        harness = None
        if type_byte == T_APPROVAL_REQUEST:
            entry["mode"] = standin.next_mode(cfg)
            if isinstance(record, dict):
                harness = harness_check(record.get("context"))
                if harness is not None:
                    entry["harness"] = {k: v for k, v in harness.items() if k != "approval"}
                    entry["harness"]["host_key_matches"] = (
                        harness.get("approval", {}).get("host_key_ed25519")
                        == standin.host_key_hex())
        self.log.write("frame", **entry)

        if entry["problems"] and not cfg.get("lenient"):
            self.refuse(cfg, "MalformedPayload", "; ".join(entry["problems"]))
            return

        try:
            self.dispatch(type_byte, record, entry, harness, refused, cfg)
        except OSError:
            raise
        except Exception as error:  # a record the lenient mode let through, a bad fixture
            self.log.write("handler-error", conn=self.number, error=repr(error))
            self.refuse(cfg, "Internal", f"standin could not handle the request: {error!r}")

    def dispatch(self, type_byte, record, entry, harness, refused, cfg):
        standin = self.standin

        def refusing(kind):
            return kind in refused or "all" in refused

        if type_byte == T_APPROVAL_REQUEST and entry["mode"] is None:
            return self.refuse(cfg, "Internal", f"unknown mode in {cfg['mode']!r}")
        if type_byte == T_APPROVAL_REQUEST:
            self.approval(record, entry["mode"], harness, cfg)
        elif type_byte == T_PING:
            if refusing("ping"):
                return self.refuse(cfg)
            nonce = record["nonce"]
            if cfg["ping_nonce"] == "wrong":
                nonce = (nonce + 1) % (1 << 64)
            self.send(T_PONG, {"nonce": nonce})
        elif type_byte == T_POLICY_QUERY:
            if refusing("policy"):
                return self.refuse(cfg)
            self.send(T_POLICY_RESULT, {"action": cfg["policy_action"],
                                        "matched_rule_id": cfg.get("policy_rule_id")})
        elif type_byte == T_INBOX_REQUEST:
            if refusing("inbox"):
                return self.refuse(cfg)
            self.send(T_INBOX, standin.inbox(cfg))
        elif type_byte == T_HOST_INFO_REQUEST:
            if refusing("host-info"):
                return self.refuse(cfg)
            self.send(T_HOST_INFO, {"key_ed25519": standin.host_key_hex(),
                                    "petname": cfg["petname"]})
        elif type_byte == T_CANCEL:
            standin.resolve_held(record["request_id"], "Denied",
                                 {"Cancelled": {"by": "Client"}}, "CancelRequest")
        elif type_byte == T_ADMIN_CANCEL:
            token = cfg.get("admin_token")
            if refusing("admin-cancel"):
                return self.refuse(cfg)
            if token is None or record["admin_token"] != token:
                return self.refuse(cfg, "Unauthorized", "invalid admin token")
            self.send(T_ACK, {"request_id": record["request_id"]})
            standin.resolve_held(record["request_id"], "Denied",
                                 {"Cancelled": {"by": "Admin"}}, "AdminCancel")
        elif type_byte == T_LOCAL_DECISION:
            self.local_decision(record, cfg, refusing("local-decision"))

    def local_decision(self, record, cfg, refused):
        how = cfg["local_decision"]
        if refused or how == "refuse":
            return self.refuse(cfg)
        if how == "check":
            failure = self.standin.local_decision_binding(record, cfg)
            if failure is not None:
                return self.refuse(cfg, *failure)
        if how == "wrong-ack":
            return self.send(T_ACK, {"request_id": uuid.uuid4().bytes})
        self.send(T_ACK, {"request_id": record["request_id"]})
        self.standin.resolve_held(record["request_id"], record["decision"], "CliOverride",
                                  "LocalDecision")

    def approval(self, request, mode, harness, cfg):
        standin = self.standin
        if mode == "protocol-error-early":
            return self.refuse(cfg)
        with self.send_lock:
            if mode == "hold":
                # Registered before the Ack goes out, so that a cancel sent on
                # another connection right after the Ack finds the request; the
                # send lock keeps its answer behind the Ack.
                with standin.lock:
                    standin.held[request["request_id"]] = Held(self, request, harness,
                                                               whole_seconds(now_utc()))
            if cfg.get("ack_payload") is not None:
                self.send_raw(T_ACK, bytes.fromhex(cfg["ack_payload"]))
            else:
                self.send(T_ACK, {"request_id": request["request_id"]})
        if mode == "close-after-ack":
            return self.close()
        if mode == "hold":
            return
        if float(cfg.get("delay") or 0) > 0:
            time.sleep(float(cfg["delay"]))
        if mode == "protocol-error":
            return self.refuse(cfg)

        decision = {"deny": "Denied", "timeout": "TimedOut"}.get(mode, "Approved")
        if mode.startswith("signed"):
            decision = cfg.get("decision") or "Approved"
        source = parse_source(cfg["source"]) if cfg.get("source") else \
            standin.default_source(decision, harness if mode.startswith("signed") else None)

        signature = None
        if mode in ("approve", "phone-sign", "phone-sign-bad") and "sign_payload" in request:
            variant = "flipped" if mode == "phone-sign-bad" else cfg["phone_sig"]
            signature, reason = standin.phone_signature(request, variant)
            self.log.write("phone-sign", conn=self.number, result=reason)
            if signature is None and mode != "approve" and reason != "signature withheld (--phone-sig none)":
                decision, source = "Denied", "NoSuchKey"

        response = standin.response(request, decision, source, signature)
        if mode == "wrong-request-id":
            response["request_id"] = uuid.uuid4().bytes
        elif mode == "wrong-challenge":
            echo = response["challenge_echo"]
            response["challenge_echo"] = echo[:-1] + ("A" if echo[-1:] != "A" else "B")

        reply_type = int(cfg["reply_type"], 0) if cfg.get("reply_type") else None
        if mode.startswith("signed") and harness is not None:
            record, _ = standin.signed_decision(
                request, harness, response, cfg,
                key=standin.other if mode == "signed-wrong-key" else None,
                expired=mode == "signed-expired",
                tamper=cfg["tamper"] if mode == "signed-tampered" else None)
            self.send(reply_type or T_SIGNED_DECISION, record)
        else:
            self.send(reply_type or T_APPROVAL_RESPONSE, response)


def content_warnings(type_byte, record):
    """Conventions a real client keeps but whose breach does not stop a request."""
    warnings = []
    if not isinstance(record, dict):
        return warnings
    rid = record.get("request_id")
    if type_byte == T_APPROVAL_REQUEST:
        if isinstance(rid, bytes) and len(rid) == 16 and (rid[6] >> 4 != 7 or rid[8] >> 6 != 2):
            warnings.append("request_id is not a version 7 UUID")
        challenge = record.get("challenge")
        alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
        if isinstance(challenge, str) and (len(challenge) != 43 or not set(challenge) <= alphabet):
            warnings.append("challenge is not 43 characters of unpadded base64url")
    return warnings


# ---------------------------------------------------------------------------

class Stop(Exception):
    pass


def socket_address(text):
    return "\0" + text[1:] if text.startswith("@") else text


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    standin = Standin(args)
    address = socket_address(args.socket)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if not address.startswith("\0"):
        try:
            if stat.S_ISSOCK(os.lstat(address).st_mode):
                os.unlink(address)  # a stale socket of an earlier run; other files stay
        except FileNotFoundError:
            pass
    old_umask = os.umask(0o177)
    try:
        listener.bind(address)
    finally:
        os.umask(old_umask)
    listener.listen(64)

    def stop(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        standin.log.write("listening", socket=args.socket,
                          host_key_ed25519=standin.host_key_hex())
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write("ready\n")
            os.replace(tmp, args.ready_file)
        print("ready", flush=True)
        standin.serve(listener)
    except Stop:
        pass
    finally:
        standin.log.write("stopping")
        listener.close()
        if not address.startswith("\0"):
            try:
                os.unlink(address)
            except FileNotFoundError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
