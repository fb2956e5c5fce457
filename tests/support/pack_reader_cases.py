#!/usr/bin/python3
"""Packs protocol records the way other MessagePack writers may send them.

Written from the record tables with python3-msgpack, independently of the C++ code:
records as maps keyed by name (text or bytes) or by position, as arrays, with keys that
name no field, enumerations by name, index or one-entry map, byte strings read as
sequences, and integers in several widths. Prints one case per line: "<name> <hex>".
The C++ test tests/protocol/pack_reader_cases_test.cpp reads each case and checks the
values it expects for that name.
"""

import struct
import sys

import msgpack


def pack(obj):
    return msgpack.packb(obj, use_bin_type=True)


def u16(v):
    return b"\xcd" + struct.pack(">H", v)


def u32(v):
    return b"\xce" + struct.pack(">I", v)


def i8(v):
    return b"\xd0" + struct.pack(">b", v)


def i64(v):
    return b"\xd3" + struct.pack(">q", v)


SIGN_PAYLOAD = {"data": "aGVsbG8=", "payload_type": "ssh-sig", "display_hash": "SHA256:x"}
FIELDS = ["data", "payload_type", "display_hash"]

cases = {}

# SignPayload: every accepted form of the same record.
cases["sign_payload_map"] = pack(SIGN_PAYLOAD)
cases["sign_payload_bytes_keys"] = pack({k.encode(): v for k, v in SIGN_PAYLOAD.items()})
cases["sign_payload_int_keys"] = pack({i: SIGN_PAYLOAD[k] for i, k in enumerate(FIELDS)})
cases["sign_payload_array"] = pack([SIGN_PAYLOAD[k] for k in FIELDS])
cases["sign_payload_unknown_keys"] = pack(
    {
        "zzz": {"nested": [1, -2, 3.5, None, True, b"\x00\xff", {"deep": [[[]]]}]},
        "display_hash": SIGN_PAYLOAD["display_hash"],
        7: "position past the end",
        "data": SIGN_PAYLOAD["data"],
        b"also": msgpack.ExtType(5, b"ext body"),
        "payload_type": SIGN_PAYLOAD["payload_type"],
    }
)
cases["sign_payload_bin_value"] = pack(
    {"data": SIGN_PAYLOAD["data"].encode(), "payload_type": "ssh-sig", "display_hash": "SHA256:x"}
)
cases["sign_payload_trailing_bytes"] = pack(SIGN_PAYLOAD) + pack([1, 2, 3])
cases["sign_payload_duplicate"] = (
    b"\x84" + pack("data") + pack("a") + pack("data") + pack("b") + pack("payload_type") + pack("p")
    + pack("display_hash") + pack("h")
)
cases["sign_payload_short_array"] = pack(["a", "b"])

# A record of two unsigned fields (u16, u64) read from a byte string, one byte per field.
cases["versions_bin"] = pack(b"\x07\xfe\x99")
cases["versions_wide_ints"] = b"\x82" + pack("major") + i8(7) + pack("minor") + i64(254)
cases["versions_u32_major"] = b"\x92" + u32(70000) + pack(1)

# RequiredKeyRef with each KeyPublicMaterial variant and form.
cases["key_ref_map_kind_last"] = pack(
    {
        "algorithm": "Ed25519",
        "public_material": {"fingerprint": "SHA256:abc", "pubkey_blob_b64": "AAAA", "kind": "SshFingerprint"},
        "hint": None,
    }
)
cases["key_ref_array"] = pack([4, ["EvmAddress", "0xdeadbeef"], "ledger"])
cases["key_ref_int_keys"] = pack({0: {"RsaPkcs1": None}, 1: {"kind": 2, 0: "ff00"}})
cases["key_ref_bytes_tag"] = pack({"algorithm": 1, "public_material": {b"kind": b"Raw", b"bytes_b64": "AQID"}})

# DecisionSource in its forms.
cases["source_unit_name"] = pack("Timeout")
cases["source_unit_index"] = pack(8)
cases["source_unit_map"] = pack({"CliOverride": None})
cases["source_button_map"] = pack({"NotificationButton": {"backend": "ntfy", "device_token": "tok"}})
cases["source_button_array"] = pack({0: ["ntfy", None]})
cases["source_cancelled"] = pack({"Cancelled": {"by": {"ClientDisconnect": None}}})
cases["source_device_bytes_name"] = pack({b"Device": {b"device_id": "phone-1"}})

# SignatureIntent variants.
cases["intent_git_commit"] = pack(
    {
        "repo_path": "/src/app",
        "kind": "GitCommit",
        "key_fingerprint": "SHA256:k",
        "branch": "main",
        "commit_summary": "Fix \u00e9t\u00e9 \U0001f600",
        "commit_body": "",
        "commit_hash_preimage_b64": "dHJlZQ==",
        "parents": ["a" * 40],
        "changed_files": ["src/a.c", "README"],
        "ignored": {"x": [1, 2, {"y": None}]},
    }
)
cases["intent_eth_transaction"] = pack(
    [
        "EthTransaction",
        "0xfrom",
        None,
        "1000000000000000000",
        "0x",
        137,
        "21000",
        "30000000000",
        None,
        2**64 - 1,
        {"selector_hex": "a9059cbb", "args_json": {"to": "0xabc", "amount": -5, "ratio": 0.25, "ok": True}},
    ]
)
cases["intent_personal_sign"] = pack(
    {
        "kind": 4,
        "address": "0xa",
        "message_utf8": "Sign in",
        "message_hex": "5369676e20696e",
        "siwe": [
            "example.org",
            "0xa",
            None,
            "https://example.org/login",
            "1",
            1,
            "n0nce",
            "2024-05-01T10:00:00Z",
            "2024-05-01T11:00:00Z",
            None,
            None,
            ["ipfs://x", "https://y"],
        ],
    }
)
cases["intent_agent_tool"] = pack(
    {"kind": "AgentTool", "agent_name": "claude", "tool_name": "Bash", "cwd": "/w",
     "tool_args": {"command": "ls", "timeout": 5, "env": {"B": "2", "A": "1"}}}
)

# JSON values of a request context.
cases["json_value"] = pack(
    {
        "unsigned_max": 2**64 - 1,
        "negative": -(2**63),
        "float": 1.5,
        "list": [None, False, "t\u00e9xt"],
        "nested": {"b": 1, "a": {"c": []}},
    }
)

for name, data in cases.items():
    sys.stdout.write(f"{name} {data.hex()}\n")
