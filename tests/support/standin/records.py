"""The records: what clients send (schemas, checked on arrival) and what the stand-in writes.

Records on the wire are maps keyed by field name in declared order; UUIDs are bin 8 of 16
bytes; times RFC 3339 text; enumerations variant names; DecisionSource is externally tagged
("CliOverride", {"Device": {"device_id": ...}}).
"""

import base64
import datetime
import hashlib
import json
import uuid

from .canonical import (canonical_json_text, isoform_envelope, now_utc, rfc3339,
                        whole_seconds)
from .wire import (T_ADMIN_CANCEL, T_APPROVAL_REQUEST, T_CANCEL, T_HOST_INFO_REQUEST,
                   T_INBOX_REQUEST, T_LOCAL_DECISION, T_PING, T_POLICY_QUERY)

FAR_FUTURE = "9999-12-31T23:59:59Z"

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

# The payload of every frame type a client may send: a schema, or None where the frame
# carries no payload at all.  A type missing here is answered UnknownMessageType.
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
    T_INBOX_REQUEST: None,
    T_HOST_INFO_REQUEST: None,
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
# Harness approvals.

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


# ---------------------------------------------------------------------------
# Decisions.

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


def default_source(decision, harness):
    if decision == "TimedOut":
        return "Timeout"
    if harness and harness.get("approval", {}).get("route") == "local":
        return "CliOverride"
    return {"Device": {"device_id": "standin-phone"}}


def approval_response(request, decision, source, signature=None):
    """An ApprovalResponse answering request."""
    out = {"request_id": request["request_id"], "decision": decision,
           "challenge_echo": request["challenge"], "source": source_for_wire(source)}
    if signature is not None:
        out["signature"] = signature
    return out


def changed_last_character(text):
    return text[:-1] + ("A" if text[-1:] != "A" else "B")


def signed_decision(request, harness, response, cfg, host, key=None, expired=False,
                    tamper=None):
    """A SignedHarnessDecision over response, as (record, signed envelope).

    host is the host key the decision names; key, when given, signs instead of it.
    """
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
    host_hex = host.public.hex()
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
    signature = (key or host).sign(envelope)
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
        record["response"]["challenge_echo"] = changed_last_character(response["challenge_echo"])
    return record, envelope


# ---------------------------------------------------------------------------
# The local inbox.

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


def pending_session_from_request(request, created, peer_pid, peer_uid):
    """The PendingSession of an approval request the stand-in holds."""
    timeout = request.get("timeout_secs") or 0
    return {
        "request_id": request["request_id"], "category": request.get("category"),
        "title": request.get("title"), "body": request.get("body"),
        "context": request.get("context") or {}, "challenge": request.get("challenge"),
        "requester_pid": request.get("requester_pid") or peer_pid or 0,
        "requester_uid": peer_uid or 0, "state": "Pending",
        "created_at": rfc3339(created),
        "expires_at": rfc3339(created + datetime.timedelta(seconds=timeout)),
        "decided_at": None, "decision": None, "decision_source": None,
        "notify_attempts": [], "intent": request.get("intent"),
        "required_key_ref": request.get("required_key_ref"),
        "sign_payload": request.get("sign_payload"),
    }
