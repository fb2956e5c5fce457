"""How the frames other than approval requests are answered: one function per frame type.

ADDING AN EXCHANGE

Give the frame type a constant and a name in wire.py, its payload schema in
records.CLIENT_RECORDS (None for a frame without payload), and register a handler here:

    @exchange(T_PING, "0x20 Ping", "Pong (nonce echoed, ...)", refuse_kind="ping")
    def ping(conn, record, cfg):
        conn.send(T_PONG, {"nonce": record["nonce"]})

The record has passed its schema check already (unless --lenient).  With refuse_kind,
--refuse KIND (or all) answers the frame with a ProtocolError before the handler runs;
the kind is listed in --help.  A type without a handler is answered UnknownMessageType.
"""

import uuid

from .wire import (T_ACK, T_ADMIN_CANCEL, T_CANCEL, T_HOST_INFO, T_HOST_INFO_REQUEST, T_INBOX,
                   T_INBOX_REQUEST, T_LOCAL_DECISION, T_PING, T_POLICY_QUERY, T_POLICY_RESULT,
                   T_PONG)

# type byte -> (function, refuse kind or None, label, help), in the order --help lists them.
EXCHANGES = {}


def exchange(type_byte, label, help_text, refuse_kind=None):
    def register(function):
        EXCHANGES[type_byte] = (function, refuse_kind, label, help_text)
        return function
    return register


def refuse_kinds():
    return [kind for _, kind, _, _ in EXCHANGES.values() if kind]


@exchange(T_PING, "0x20 Ping", "Pong (nonce echoed, or off by one with --ping-nonce)",
          refuse_kind="ping")
def ping(conn, record, cfg):
    nonce = record["nonce"]
    if cfg["ping_nonce"] == "wrong":
        nonce = (nonce + 1) % (1 << 64)
    conn.send(T_PONG, {"nonce": nonce})


@exchange(T_POLICY_QUERY, "0x10 PolicyQuery",
          "PolicyQueryResult (--policy-action, --policy-rule-id)", refuse_kind="policy")
def policy_query(conn, record, cfg):
    conn.send(T_POLICY_RESULT, {"action": cfg["policy_action"],
                                "matched_rule_id": cfg.get("policy_rule_id")})


@exchange(T_INBOX_REQUEST, "0x33 inbox", "LocalInbox (--inbox fixture plus held requests)",
          refuse_kind="inbox")
def inbox(conn, record, cfg):
    conn.send(T_INBOX, conn.standin.inbox(cfg))


@exchange(T_HOST_INFO_REQUEST, "0x36 host identity",
          "ApprovalHostInfo (host public key hex, --petname)", refuse_kind="host-info")
def host_info(conn, record, cfg):
    conn.send(T_HOST_INFO, {"key_ed25519": conn.standin.host_key_hex(),
                            "petname": cfg["petname"]})


@exchange(T_LOCAL_DECISION, "0x35 LocalDecision", """see --local-decision; an acknowledged decision on a
held request answers it with source CliOverride""", refuse_kind="local-decision")
def local_decision(conn, record, cfg):
    how = cfg["local_decision"]
    if how == "refuse":
        return conn.refuse(cfg)
    if how == "check":
        failure = conn.standin.local_decision_binding(record, cfg)
        if failure is not None:
            return conn.refuse(cfg, *failure)
    if how == "wrong-ack":
        return conn.send(T_ACK, {"request_id": uuid.uuid4().bytes})
    conn.send(T_ACK, {"request_id": record["request_id"]})
    conn.standin.resolve_held(record["request_id"], record["decision"], "CliOverride",
                              "LocalDecision")


@exchange(T_CANCEL, "0x03 CancelRequest", """logged, never answered; a held request with that id
is answered Denied, source Cancelled by Client""")
def cancel(conn, record, cfg):
    conn.standin.resolve_held(record["request_id"], "Denied",
                              {"Cancelled": {"by": "Client"}}, "CancelRequest")


@exchange(T_ADMIN_CANCEL, "0x32 AdminCancel", """Ack, or ProtocolError Unauthorized (--admin-token);
a held request is answered Cancelled by Admin""", refuse_kind="admin-cancel")
def admin_cancel(conn, record, cfg):
    token = cfg.get("admin_token")
    if token is None or record["admin_token"] != token:
        return conn.refuse(cfg, "Unauthorized", "invalid admin token")
    conn.send(T_ACK, {"request_id": record["request_id"]})
    conn.standin.resolve_held(record["request_id"], "Denied",
                              {"Cancelled": {"by": "Admin"}}, "AdminCancel")
