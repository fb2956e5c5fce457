#!/usr/bin/python3
"""Packs the protocol records with python3-msgpack, in the form the clients write them.

Written from the record tables, independently of the C++ writer: each record is a dict
whose keys are the field names in declared order; absent optional fields are None (nil)
except the ones a record leaves out; unit variants are their names; SignatureIntent and
KeyPublicMaterial are maps with "kind" first; DecisionSource is a bare name for a unit
variant and {name: {fields}} otherwise; UUIDs are bin 8 of 16 bytes; times are RFC 3339
texts. msgpack picks the shortest form for every integer, text and container header.

A request context is an unordered map on the wire. The C++ records keep it in a sorted
map, so the contexts below are built with their keys in sorted order to compare bytes.

Output: one line per case, "<name> <hex payload>". The same cases are built as C++
records in tests/protocol/python_pack_test.cpp.
"""

import sys

import msgpack

ID_A = bytes.fromhex("0193a5b27c007def8123456789abcdef")
ID_B = bytes.fromhex("00000000000000000000000000000000")
ID_C = bytes.fromhex("ffffffffffffffffffffffffffffffff")
CHALLENGE = "q2tXyD3b1u7kY0mZcL9vJw4HfR8sNaPeGoTiUxBhWjE"


def context(entries):
    return dict(sorted(entries.items()))


# JSON values that exercise every native form.
NUMBERS = [0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1,
           -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1, -2**63,
           1.5, -0.0, 1e300, -2.25]
STRINGS = ["", "é✓", "a" * 31, "b" * 32, "c" * 255, "d" * 256]
NESTED = {"zeta": [None, True, False, {"inner": "x", "alpha": []}], "alpha": {},
          "mid": list(range(16))}

RICH_CONTEXT = context({
    "karvel.ssh_caller.v1": {"pid": 4242, "exe": "/usr/bin/ssh", "argv": ["ssh", "host"]},
    "numbers": NUMBERS,
    "strings": STRINGS,
    "nested": NESTED,
    "null": None,
    "t": True,
})
BIG_CONTEXT = context({"k%02d" % i: i for i in range(17)})


def request(intent=None, key_ref=None, sign_payload=None, pid=None, ctx=None,
            category="SshSigning"):
    r = {
        "request_id": ID_A,
        "category": category,
        "title": "Sign with key",
        "body": "A longer body text that is more than thirty-two bytes long.",
        "context": ctx if ctx is not None else {},
        "timeout_secs": 300,
        "allow_auto_approve": False,
        "challenge": CHALLENGE,
        "requester_pid": pid,
    }
    if intent is not None:
        r["intent"] = intent
    if key_ref is not None:
        r["required_key_ref"] = key_ref
    if sign_payload is not None:
        r["sign_payload"] = sign_payload
    return r


GIT_COMMIT = {
    "kind": "GitCommit",
    "key_fingerprint": "SHA256:abc",
    "repo_path": "/src/repo",
    "branch": None,
    "commit_summary": "Fix it",
    "commit_body": "",
    "commit_hash_preimage_b64": "dHJlZQ==",
    "parents": ["a" * 40, "b" * 40],
    "changed_files": [],
}
GIT_TAG = {
    "kind": "GitTag",
    "key_fingerprint": "SHA256:abc",
    "repo_path": "/src/repo",
    "tag_name": "v1.0",
    "tag_message": "release",
    "target_commit": "c" * 40,
}
SSH_AUTH = {
    "kind": "SshAuth",
    "key_fingerprint": "SHA256:xyz",
    "remote_host": "example.net",
    "remote_user": "git",
    "local_user": "ana",
}
ETH_TRANSACTION = {
    "kind": "EthTransaction",
    "from": "0x1111",
    "to": "0x2222",
    "value_wei": "1000000000000000000",
    "data_hex": "0xa9059cbb",
    "chain_id": 1,
    "gas": "21000",
    "max_fee_per_gas": None,
    "max_priority_fee": "2",
    "nonce": 2**32,
    "decoded": {
        "selector_hex": "a9059cbb",
        "function_name": "transfer",
        "args_json": [{"to": "0x3333", "amount": -5}, 1.25],
    },
}
ETH_PERSONAL_SIGN = {
    "kind": "EthPersonalSign",
    "address": "0x1111",
    "message_utf8": "hello",
    "message_hex": "0x68656c6c6f",
    "siwe": {
        "domain": "example.com",
        "address": "0x1111",
        "statement": None,
        "uri": "https://example.com",
        "version": "1",
        "chain_id": 137,
        "nonce": "n0nce",
        "issued_at": "2026-01-01T00:00:00Z",
        "expiration_time": "2026-01-02T00:00:00Z",
        "not_before": None,
        "request_id": None,
        "resources": ["ipfs://x"],
    },
}
ETH_TYPED_DATA = {
    "kind": "EthTypedData",
    "address": "0x1111",
    "typed_data_json": {"types": {}, "primaryType": "Mail", "domain": {"chainId": 1}},
}
SUDO = {
    "kind": "Sudo",
    "unix_user": "ana",
    "target_user": "root",
    "command": "/usr/bin/apt update",
    "hostname": "box",
}
AGENT_TOOL = {
    "kind": "AgentTool",
    "agent_name": "coder",
    "tool_name": "Bash",
    "tool_args": NESTED,
    "cwd": "/work",
}
GENERIC = {"kind": "Generic", "title": "T", "body": "B"}

SSH_MATERIAL = {"kind": "SshFingerprint", "fingerprint": "SHA256:xyz", "pubkey_blob_b64": "AAAA"}
KEY_REF = {"algorithm": "Ed25519", "public_material": SSH_MATERIAL, "hint": "laptop"}
SIGN_PAYLOAD = {"data": "ZGF0YQ", "payload_type": "ssh-sig", "display_hash": "SHA256:00"}


def response(source, signature=None, decision="Approved"):
    r = {"request_id": ID_A, "decision": decision, "challenge_echo": CHALLENGE, "source": source}
    if signature is not None:
        r["signature"] = signature
    return r


SOURCES = {
    "notification_button": {"NotificationButton": {"backend": "ntfy", "device_token": None}},
    "notification_button_token": {"NotificationButton": {"backend": "apns", "device_token": "tok"}},
    "policy_auto_approve": {"PolicyAutoApprove": {"rule_id": "r1"}},
    "policy_auto_deny": {"PolicyAutoDeny": {"rule_id": "r2"}},
    "cli_override": "CliOverride",
    "timeout": "Timeout",
    "notify_failed": "NotifyFailed",
    "device": {"Device": {"device_id": "phone-1"}},
    "cancelled_client": {"Cancelled": {"by": "Client"}},
    "cancelled_disconnect": {"Cancelled": {"by": "ClientDisconnect"}},
    "cancelled_admin": {"Cancelled": {"by": "Admin"}},
    "cancelled_device": {"Cancelled": {"by": "Device"}},
    "no_such_key": "NoSuchKey",
}

SIGNATURE = {
    "algorithm": "Secp256k1",
    "public_material": {"kind": "EvmAddress", "address_hex": "0x1111"},
    "sig_hex": "ab" * 65,
}

UNDECIDED = {
    "request_id": ID_B,
    "category": "AgentTool",
    "title": "Run tool",
    "body": "",
    "context": RICH_CONTEXT,
    "challenge": CHALLENGE,
    "requester_pid": 70000,
    "requester_uid": 1000,
    "state": "Pending",
    "created_at": "2026-12-13T08:00:00Z",
    "expires_at": "9999-12-31T23:59:59Z",
    "decided_at": None,
    "decision": None,
    "decision_source": None,
    "notify_attempts": [],
    "intent": None,
    "required_key_ref": None,
    "sign_payload": None,
}
DECIDED = {
    "request_id": ID_C,
    "category": "RemoteSign",
    "title": "Remote",
    "body": "b",
    "context": {},
    "challenge": "c",
    "requester_pid": 0,
    "requester_uid": 0,
    "state": "Resolved",
    "created_at": "1970-01-01T00:00:00Z",
    "expires_at": "2026-12-13T08:00:00.123Z",
    "decided_at": "2026-12-13T08:00:00.123456789Z",
    "decision": "Denied",
    "decision_source": {"Cancelled": {"by": "Admin"}},
    "notify_attempts": [
        {"backend": "ntfy", "attempted_at": "2026-12-13T08:00:00.000001Z", "success": True,
         "message_id": "m1", "error": None},
        {"backend": "apns", "attempted_at": "2026-12-13T08:00:01Z", "success": False,
         "message_id": None, "error": "unreachable"},
    ],
    "intent": GENERIC,
    "required_key_ref": {"algorithm": "RsaPkcs1",
                         "public_material": {"kind": "X509SpkiSha256", "digest_hex": "00ff"},
                         "hint": None},
    "sign_payload": SIGN_PAYLOAD,
}


def cases():
    yield "request_minimal", request()
    yield "request_full", request(GIT_COMMIT, KEY_REF, SIGN_PAYLOAD, pid=4242, ctx=RICH_CONTEXT)
    yield "request_big_context", request(ctx=BIG_CONTEXT, category="Manual", pid=2**32 - 1)
    for name, intent in [("git_tag", GIT_TAG), ("ssh_auth", SSH_AUTH),
                         ("eth_transaction", ETH_TRANSACTION),
                         ("eth_personal_sign", ETH_PERSONAL_SIGN),
                         ("eth_typed_data", ETH_TYPED_DATA), ("sudo", SUDO),
                         ("agent_tool", AGENT_TOOL), ("generic", GENERIC)]:
        yield "request_" + name, request(intent)
    yield "request_raw_key", request(key_ref={
        "algorithm": "Secp256r1", "public_material": {"kind": "Raw", "bytes_b64": "AQID"},
        "hint": None})
    yield "policy_query", {"category": "CryptoSign", "context": RICH_CONTEXT}
    yield "ping", {"nonce": 2**64 - 1}
    yield "cancel", {"request_id": ID_A, "reason": None}
    yield "cancel_reason", {"request_id": ID_A, "reason": "user gave up"}
    yield "admin_cancel", {"request_id": ID_A, "admin_token": None, "reason": None}
    yield "admin_cancel_full", {"request_id": ID_A, "admin_token": "tok", "reason": "stale"}
    yield "local_decision", {"request_id": ID_A, "challenge": CHALLENGE,
                             "execution_digest": "0" * 64, "decision": "Approved"}
    for name, source in SOURCES.items():
        yield "response_" + name, response(source)
    yield "response_signed", response("CliOverride", SIGNATURE, decision="Denied")
    yield "ack", {"request_id": ID_A}
    yield "protocol_error", {"error_code": "UnknownMessageType", "message": "gone"}
    yield "pong", {"nonce": 7}
    yield "policy_result", {"action": "Approve", "matched_rule_id": "rule-9"}
    yield "policy_result_default", {"action": "RequireHuman", "matched_rule_id": None}
    yield "host_info", {"key_ed25519": "ab" * 32, "petname": "workstation"}
    yield "inbox_empty", {"host_key_ed25519": "ab" * 32, "host_petname": "w", "sessions": []}
    yield "inbox", {"host_key_ed25519": "ab" * 32, "host_petname": "w",
                    "sessions": [UNDECIDED, DECIDED]}
    yield "signed_decision", {
        "semantic_version": 1,
        "response": response({"Device": {"device_id": "phone-1"}}),
        "execution_digest": "f" * 64,
        "expires_at": "2026-12-13T08:05:00Z",
        "host_key_ed25519": "cd" * 32,
        "signature_hex": "ef" * 64,
    }


def main():
    for name, record in cases():
        sys.stdout.write("%s %s\n" % (name, msgpack.packb(record, use_bin_type=True).hex()))


if __name__ == "__main__":
    main()
