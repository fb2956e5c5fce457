#!/usr/bin/python3
"""Packs the daemon's reply records with python3-msgpack, in every form a reader accepts.

Written from the record tables, independently of the C++ writer, so that the C++ readers
are checked against a second MessagePack implementation. Each record is packed in five
forms, applied to the record and to every record nested in it:

  map      keys are the field names as str, unit variants by name, in declared order
  binkeys  keys and variant names as bin
  intkeys  keys are field positions, unit variants by index
  array    records as arrays in declared order, variants by index
  unknown  keys by name in reverse order with unknown keys (repeated, nested) in between,
           absent optional fields left out, unit variants as {name: nil}

Output: one line per case, "<record>/<form> <hex payload>". A few hostile cases follow
under the names "bad/...". The expected records live in the C++ test.
"""

import sys

import msgpack

FORMS = ("map", "binkeys", "intkeys", "array", "unknown")


class Raw:
    """A value packed as given (JSON values, texts, integers)."""

    def __init__(self, value):
        self.value = value


class Bin:
    def __init__(self, data):
        self.data = data


class Enum:
    def __init__(self, names, name):
        self.names = names
        self.name = name


class Record:
    """fields: list of (name, value); value None is an absent optional field.
    tail_optional: the array form may end before the last field when it is absent."""

    def __init__(self, fields, tail_optional=False):
        self.fields = fields
        self.tail_optional = tail_optional


class External:
    """An externally tagged enumeration (DecisionSource); record None for unit variants."""

    def __init__(self, names, name, record=None):
        self.names = names
        self.name = name
        self.record = record


class Internal:
    """An internally tagged enumeration: tag "kind", then the variant's fields."""

    def __init__(self, names, name, record):
        self.names = names
        self.name = name
        self.record = record


class Packed:
    """Bytes that are already MessagePack, appended as they are."""

    def __init__(self, data):
        self.data = data


class Writer:
    def __init__(self):
        self.out = bytearray()
        self.headers = msgpack.Packer()

    def scalar(self, v):
        self.out += msgpack.packb(v, use_bin_type=True)

    def map_header(self, n):
        self.out += self.headers.pack_map_header(n)

    def array_header(self, n):
        self.out += self.headers.pack_array_header(n)

    def key(self, name, index, form):
        if form == "binkeys":
            self.scalar(name.encode())
        elif form == "intkeys":
            self.scalar(index)
        else:
            self.scalar(name)

    def extra_entries(self, count):
        # Unknown keys of several kinds; the text key appears more than once.
        extras = [
            ("zz_unknown", [1, {"a": None}, [[]]]),
            (99, {"nested": [1, 2, {"x": b"\x00\x01"}]}),
            (b"also_unknown", 1.5),
            ("zz_unknown", -7),
        ]
        return extras[:count]

    def record(self, rec, form, refuse_unknown=False):
        fields = list(enumerate(rec.fields))
        if form == "array":
            items = [v for _, (_, v) in fields]
            if rec.tail_optional and items and items[-1] is None:
                items = items[:-1]
            self.array_header(len(items))
            for v in items:
                self.value(v, form)
            return
        entries = []
        if form == "unknown":
            present = [(i, n, v) for i, (n, v) in fields if v is not None]
            present.reverse()
            extras = [] if refuse_unknown else self.extra_entries(4)
            for pos, (i, n, v) in enumerate(present):
                entries.append(("field", i, n, v))
                if pos < len(extras):
                    entries.append(("extra",) + extras[pos])
            for e in extras[len(present):]:
                entries.append(("extra",) + e)
        else:
            entries = [("field", i, n, v) for i, (n, v) in fields]
        self.map_header(len(entries))
        for e in entries:
            if e[0] == "extra":
                self.scalar(e[1])
                self.scalar(e[2])
            else:
                _, i, n, v = e
                self.key(n, i, form)
                self.value(v, form)

    def variant_id(self, names, name, form):
        if form == "binkeys":
            self.scalar(name.encode())
        elif form in ("intkeys", "array"):
            self.scalar(names.index(name))
        else:
            self.scalar(name)

    def value(self, v, form):
        if v is None:
            self.scalar(None)
        elif isinstance(v, Raw):
            self.scalar(v.value)
        elif isinstance(v, Bin):
            self.scalar(v.data)
        elif isinstance(v, Packed):
            self.out += v.data
        elif isinstance(v, Enum):
            if form == "unknown":
                self.map_header(1)
                self.scalar(v.name)
                self.scalar(None)
            else:
                self.variant_id(v.names, v.name, form)
        elif isinstance(v, External):
            if v.record is None:
                if form == "unknown":
                    self.map_header(1)
                    self.scalar(v.name)
                    self.scalar(None)
                else:
                    self.variant_id(v.names, v.name, form)
            else:
                self.map_header(1)
                self.variant_id(v.names, v.name, form)
                self.record(v.record, form)
        elif isinstance(v, Internal):
            self.internal(v, form)
        elif isinstance(v, Record):
            self.record(v, form)
        elif isinstance(v, list):
            self.array_header(len(v))
            for item in v:
                self.value(item, form)
        else:
            raise TypeError(f"unpackable {v!r}")

    def internal(self, v, form):
        fields = v.record.fields
        if form == "array":
            self.array_header(1 + len(fields))
            self.scalar(v.names.index(v.name))
            for _, fv in fields:
                self.value(fv, form)
            return
        present = [(i, n, fv) for i, (n, fv) in enumerate(fields)
                   if not (form == "unknown" and fv is None)]
        count = 1 + len(present) + (1 if form == "unknown" else 0)
        self.map_header(count)
        if form == "unknown":
            # The tag after the fields, with an unknown key among them.
            self.scalar("zz_unknown")
            self.scalar({"deep": [1, 2, 3]})
            for i, n, fv in present:
                self.key(n, i, form)
                self.value(fv, form)
            self.scalar("kind")
            self.scalar(v.name)
            return
        self.key("kind", 0, "binkeys" if form == "binkeys" else "map")
        self.variant_id(v.names, v.name, form)
        for i, n, fv in present:
            self.key(n, i, form)
            self.value(fv, form)

    def bytes(self):
        return bytes(self.out)


def pack(value, form, refuse_unknown=False):
    w = Writer()
    if isinstance(value, Record):
        w.record(value, form, refuse_unknown)
    else:
        w.value(value, form)
    return w.bytes()


# ---------------------------------------------------------------------------------------
# Sample records. Keep in step with the expected records of the C++ test.

DECISION = ["Approved", "Denied", "TimedOut"]
ERROR_CODE = ["RateLimited", "Unauthorized", "UnknownMessageType", "MalformedPayload",
              "UnknownRequest", "Internal"]
KEY_ALGORITHM = ["Ed25519", "Secp256k1", "Secp256r1", "RsaPkcs1", "RsaPss"]
POLICY_ACTION = ["Approve", "Deny", "RequireHuman"]
SESSION_STATE = ["PolicyEvaluation", "AutoDecided", "AwaitingNotification", "Pending",
                 "NotifyFailed", "Resolved", "TimedOut"]
CANCELLATION_BY = ["Client", "ClientDisconnect", "Admin", "Device"]
CATEGORY = ["SshSigning", "SshAuth", "Sudo", "CryptoSign", "AgentTool", "Manual", "RemoteSign"]
SOURCE = ["NotificationButton", "PolicyAutoApprove", "PolicyAutoDeny", "CliOverride",
          "Timeout", "NotifyFailed", "Device", "Cancelled", "NoSuchKey"]
MATERIAL = ["SshFingerprint", "EvmAddress", "X509SpkiSha256", "Raw"]
INTENT = ["GitCommit", "GitTag", "SshAuth", "EthTransaction", "EthPersonalSign",
          "EthTypedData", "Sudo", "AgentTool", "Generic"]

REQUEST_ID = Bin(bytes.fromhex("01890a5dac96774bbcceb302099a8057"))
REQUEST_ID_2 = Bin(bytes.fromhex("01890a5dac96774bbcceb302099a8058"))
HOST_KEY = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
CHALLENGE = "q1Vf0dJ6fS3m0nbq6lU0r1R7Xh2Zt9Wb8c4e5g6h7iA"
SIG_HEX = "ab" * 64


def t(text):
    return Raw(text)


def returned_signature():
    return Record([
        ("algorithm", Enum(KEY_ALGORITHM, "Ed25519")),
        ("public_material", Internal(MATERIAL, "SshFingerprint", Record([
            ("fingerprint", t("SHA256:abc")),
            ("pubkey_blob_b64", t("AAAAC3NzaC1lZDI1NTE5")),
        ]))),
        ("sig_hex", t(SIG_HEX)),
    ])


def response_signed():
    return Record([
        ("request_id", REQUEST_ID),
        ("decision", Enum(DECISION, "Approved")),
        ("challenge_echo", t(CHALLENGE)),
        ("source", External(SOURCE, "Device", Record([("device_id", t("phone-1"))]))),
        ("signature", returned_signature()),
    ], tail_optional=True)


def response_plain():
    return Record([
        ("request_id", REQUEST_ID),
        ("decision", Enum(DECISION, "Denied")),
        ("challenge_echo", t(CHALLENGE)),
        ("source", External(SOURCE, "CliOverride")),
        ("signature", None),
    ], tail_optional=True)


def response_cancelled():
    return Record([
        ("request_id", REQUEST_ID),
        ("decision", Enum(DECISION, "TimedOut")),
        ("challenge_echo", t("")),
        ("source", External(SOURCE, "Cancelled", Record([
            ("by", Enum(CANCELLATION_BY, "Device"))]))),
        ("signature", None),
    ], tail_optional=True)


def response_button():
    return Record([
        ("request_id", REQUEST_ID),
        ("decision", Enum(DECISION, "Approved")),
        ("challenge_echo", t(CHALLENGE)),
        ("source", External(SOURCE, "NotificationButton", Record([
            ("backend", t("push")), ("device_token", None)]))),
        ("signature", None),
    ], tail_optional=True)


def signed_decision():
    return Record([
        ("semantic_version", Raw(1)),
        ("response", response_plain()),
        ("execution_digest", t("e3b0c442" * 8)),
        ("expires_at", t("9999-12-31T23:59:59Z")),
        ("host_key_ed25519", t(HOST_KEY)),
        ("signature_hex", t(SIG_HEX)),
    ])


def notify_attempt_ok():
    return Record([
        ("backend", t("push")),
        ("attempted_at", t("2026-01-02T05:04:05.250+02:00")),
        ("success", Raw(True)),
        ("message_id", t("msg-1")),
        ("error", None),
    ])


def notify_attempt_failed():
    return Record([
        ("backend", t("relay")),
        ("attempted_at", t("2026-01-02T03:04:07Z")),
        ("success", Raw(False)),
        ("message_id", None),
        ("error", t("unreachable")),
    ])


CONTEXT_FULL = {
    "karvel.ssh_caller.v1": {"kind": "ssh", "pid": 4242, "argv": ["ssh", "host"]},
    "int": 5,
    "neg": -1,
    "big": 2**64 - 1,
    "float": 1.5,
    "null": None,
    "text": "caf\u00e9",
    "nested": {"b": 1, "a": [True, False, -40000]},
}


def session_full():
    intent = Internal(INTENT, "GitCommit", Record([
        ("key_fingerprint", t("SHA256:abc")),
        ("repo_path", t("/src/repo")),
        ("branch", t("main")),
        ("commit_summary", t("Fix it")),
        ("commit_body", t("")),
        ("commit_hash_preimage_b64", t("dHJlZQ==")),
        ("parents", [t("aa" * 20)]),
        ("changed_files", [t("a.c"), t("b.c")]),
    ]))
    key_ref = Record([
        ("algorithm", Enum(KEY_ALGORITHM, "RsaPss")),
        ("public_material", Internal(MATERIAL, "Raw", Record([("bytes_b64", t("AQID"))]))),
        ("hint", t("yubikey")),
    ])
    payload = Record([
        ("data", t("AAEC")),
        ("payload_type", t("ssh-sig")),
        ("display_hash", t("SHA256:xyz")),
    ])
    return Record([
        ("request_id", REQUEST_ID),
        ("category", Enum(CATEGORY, "RemoteSign")),
        ("title", t("Sign commit")),
        ("body", t("in /src/repo")),
        ("context", Raw(CONTEXT_FULL)),
        ("challenge", t(CHALLENGE)),
        ("requester_pid", Raw(4242)),
        ("requester_uid", Raw(2**32 - 1)),
        ("state", Enum(SESSION_STATE, "Resolved")),
        ("created_at", t("2026-01-02T03:04:05Z")),
        ("expires_at", t("2026-01-02T03:10:00Z")),
        ("decided_at", t("2026-01-02T03:06:00Z")),
        ("decision", Enum(DECISION, "Approved")),
        ("decision_source", External(SOURCE, "PolicyAutoApprove",
                                     Record([("rule_id", t("rule-7"))]))),
        ("notify_attempts", [notify_attempt_ok(), notify_attempt_failed()]),
        ("intent", intent),
        ("required_key_ref", key_ref),
        ("sign_payload", payload),
    ], tail_optional=True)


def session_minimal():
    return Record([
        ("request_id", REQUEST_ID_2),
        ("category", Enum(CATEGORY, "SshSigning")),
        ("title", t("")),
        ("body", t("")),
        ("context", Raw({})),
        ("challenge", t("c")),
        ("requester_pid", Raw(0)),
        ("requester_uid", Raw(1000)),
        ("state", Enum(SESSION_STATE, "Pending")),
        ("created_at", t("2026-01-02T03:04:05Z")),
        ("expires_at", t("2026-01-02T03:10:00Z")),
        ("decided_at", None),
        ("decision", None),
        ("decision_source", None),
        ("notify_attempts", []),
        ("intent", None),
        ("required_key_ref", None),
        ("sign_payload", None),
    ], tail_optional=True)


def local_inbox():
    return Record([
        ("host_key_ed25519", t(HOST_KEY)),
        ("host_petname", t("desk")),
        ("sessions", [session_full(), session_minimal()]),
    ])


RECORDS = {
    "ack": Record([("request_id", REQUEST_ID)]),
    "pong": Record([("nonce", Raw(2**64 - 1))]),
    "protocol_error": Record([
        ("error_code", Enum(ERROR_CODE, "UnknownRequest")), ("message", t("gone"))]),
    "policy_result": Record([
        ("action", Enum(POLICY_ACTION, "Deny")), ("matched_rule_id", t("rule-7"))]),
    "policy_default": Record([
        ("action", Enum(POLICY_ACTION, "RequireHuman")), ("matched_rule_id", None)]),
    "host_info": Record([("key_ed25519", t(HOST_KEY)), ("petname", t("desk"))]),
    "response_signed": response_signed(),
    "response_plain": response_plain(),
    "response_cancelled": response_cancelled(),
    "response_button": response_button(),
    "signed_decision": signed_decision(),
    "local_inbox": local_inbox(),
    "local_inbox_empty": Record([
        ("host_key_ed25519", t(HOST_KEY)), ("host_petname", t("desk")), ("sessions", [])]),
}


def hostile():
    out = {}
    # Four billion sessions announced, nothing after the count.
    out["bad/huge_sessions"] = (
        bytes([0x83]) + msgpack.packb("host_key_ed25519") + msgpack.packb(HOST_KEY)
        + msgpack.packb("host_petname") + msgpack.packb("d")
        + msgpack.packb("sessions") + bytes([0xdd, 0xff, 0xff, 0xff, 0xff]))
    # A signed decision with a seventh key.
    w = Writer()
    w.map_header(7)
    for name, value in signed_decision().fields:
        w.scalar(name)
        w.value(value, "map")
    w.scalar("x")
    w.scalar(1)
    out["bad/signed_extra"] = w.bytes()
    # A context value nested past the depth budget.
    nested = Packed(msgpack.packb("deep") + b"\x91" * 1100 + b"\xc0")
    w = Writer()
    sess = session_minimal()
    sess.fields[4] = ("context", Packed(b"\x81" + nested.data))
    w.record(Record([("host_key_ed25519", t(HOST_KEY)), ("host_petname", t("d")),
                     ("sessions", [sess])]), "map")
    out["bad/deep_context"] = w.bytes()
    return out


def main():
    lines = []
    for name, rec in RECORDS.items():
        for form in FORMS:
            refuse = name == "signed_decision"
            payload = pack(rec, form, refuse_unknown=refuse)
            lines.append(f"{name}/{form} {payload.hex()}")
    for name, payload in hostile().items():
        lines.append(f"{name} {payload.hex()}")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
