"""How approval requests (frame 0x01) are answered: one function per --mode.

ADDING A MODE

Write a function that takes an Approval and register it with @approval_mode, giving the
name used with --mode (and in the control file) and the line --help shows for it:

    @approval_mode("deny-slowly", "Ack, then Denied after five seconds")
    def deny_slowly(a):
        a.ack()
        time.sleep(5)
        a.reply(a.response("Denied"))

That is the whole change: --mode validation, the mode lists of a comma-separated --mode,
the control file and --help all read the registry.  An Approval offers the steps the
existing modes are built from: ack() (or ack(hold=True)), pause() (--delay), refuse(),
response(decision, ...) to build an ApprovalResponse, reply(record) to send it,
reply_signed(response, ...) for a SignedHarnessDecision, phone_signature(variant) and
close().  It also carries request (the decoded record), harness (harness_check's result
or None), cfg (options overlaid with the control file), conn and standin.  A mode that
needs a new option adds it in options.py (argument and usage line) and reads it from
a.cfg, so that the control file can change it too.

Modes run on the connection's thread; an exception other than OSError is logged as
handler-error and answered with a ProtocolError Internal.
"""

import base64
import time
import uuid

from .keys import OTHER_SEED, Ed25519Key, public_key_of
from .records import (approval_response, changed_last_character, default_source,
                      parse_source, signed_decision)
from .wire import T_ACK, T_APPROVAL_RESPONSE, T_SIGNED_DECISION

# name -> (function, help line), in the order --help lists them.
APPROVAL_MODES = {}

PHONE_SIG_WITHHELD = "signature withheld (--phone-sig none)"


def approval_mode(name, help_text):
    def register(function):
        APPROVAL_MODES[name] = (function, help_text)
        return function
    return register


class Approval:
    """One approval request being answered; the steps modes are made of."""

    def __init__(self, conn, request, harness, cfg, mode):
        self.conn = conn
        self.standin = conn.standin
        self.request = request
        self.harness = harness
        self.cfg = cfg
        self.mode = mode

    def ack(self, hold=False):
        """Sends the Ack (or --ack-payload); with hold, the request is held first."""
        with self.conn.send_lock:
            if hold:
                # Registered before the Ack goes out, so that a cancel sent on
                # another connection right after the Ack finds the request; the
                # send lock keeps its answer behind the Ack.
                self.standin.hold(self.conn, self.request, self.harness)
            if self.cfg.get("ack_payload") is not None:
                self.conn.send_raw(T_ACK, bytes.fromhex(self.cfg["ack_payload"]))
            else:
                self.conn.send(T_ACK, {"request_id": self.request["request_id"]})

    def pause(self):
        """Waits --delay seconds."""
        if float(self.cfg.get("delay") or 0) > 0:
            time.sleep(float(self.cfg["delay"]))

    def refuse(self, code=None, message=None):
        self.conn.refuse(self.cfg, code, message)

    def close(self):
        self.conn.close()

    def source(self, decision, signed=False):
        """--source, else the decision's usual source (for signed answers the harness
        route decides between CliOverride and Device)."""
        if self.cfg.get("source"):
            return parse_source(self.cfg["source"])
        return default_source(decision, self.harness if signed else None)

    def response(self, decision, source=None, signature=None, signed=False):
        """An ApprovalResponse; source defaults to self.source(decision, signed)."""
        if source is None:
            source = self.source(decision, signed)
        return approval_response(self.request, decision, source, signature)

    def reply_type(self, default):
        return int(self.cfg["reply_type"], 0) if self.cfg.get("reply_type") else default

    def reply(self, response):
        """Sends an ApprovalResponse (type byte --reply-type if given)."""
        self.conn.send(self.reply_type(T_APPROVAL_RESPONSE), response)

    def reply_signed(self, response, key=None, expired=False, tamper=None):
        """A SignedHarnessDecision over response for a harness request, else response as is."""
        if self.harness is None:
            return self.reply(response)
        record, _ = signed_decision(self.request, self.harness, response, self.cfg,
                                    self.standin.host, key=key, expired=expired, tamper=tamper)
        self.conn.send(self.reply_type(T_SIGNED_DECISION), record)

    def phone_signature(self, variant):
        """(ReturnedSignature or None, reason) for a request carrying sign_payload, else
        (None, None).  The reason is logged as a phone-sign event."""
        if "sign_payload" not in self.request:
            return None, None
        signature, reason = phone_signature(self.standin.phones, self.request, variant)
        self.conn.log.write("phone-sign", conn=self.conn.number, result=reason)
        return signature, reason


def phone_signature(phones, request, variant):
    """(ReturnedSignature or None, reason) for a request naming a phone key."""
    key_ref = request.get("required_key_ref")
    payload = request.get("sign_payload")
    if not isinstance(key_ref, dict) or not isinstance(payload, dict):
        return None, "no key reference or sign payload"
    if key_ref.get("algorithm") != "Ed25519":
        return None, "key algorithm is not Ed25519"
    wanted = public_key_of(key_ref.get("public_material"))
    phone = next((p for p in phones if wanted is not None and p.public == wanted), None)
    if phone is None:
        return None, "no held phone key matches required_key_ref"
    try:
        data = base64.b64decode(payload.get("data", ""), validate=True)
    except ValueError:
        return None, "sign_payload.data is not standard base64"
    if variant == "none":
        return None, PHONE_SIG_WITHHELD
    sig = Ed25519Key(OTHER_SEED).sign(data) if variant == "other-key" else phone.sign(data)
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


# ---------------------------------------------------------------------------
# The modes, in the order --help lists them.

@approval_mode("approve", """Ack, then ApprovalResponse Approved (0x02, also for
a request that holds karvel.harness.v1).  When the
request carries sign_payload and a required_key_ref
for an Ed25519 key held with --phone-seed, the
response carries a ReturnedSignature over the
base64-decoded sign_payload.data.""")
def approve(a):
    a.ack()
    a.pause()
    source = a.source("Approved")
    signature, _ = a.phone_signature(a.cfg["phone_sig"])
    a.reply(a.response("Approved", source, signature))


@approval_mode("deny", "Ack, then Denied")
def deny(a):
    a.ack()
    a.pause()
    a.reply(a.response("Denied"))


@approval_mode("timeout", "Ack, then TimedOut (source Timeout)")
def timeout(a):
    a.ack()
    a.pause()
    a.reply(a.response("TimedOut"))


@approval_mode("wrong-request-id", "Approved, but with another request_id")
def wrong_request_id(a):
    a.ack()
    a.pause()
    response = a.response("Approved")
    response["request_id"] = uuid.uuid4().bytes
    a.reply(response)


@approval_mode("wrong-challenge", "Approved, last character of challenge_echo changed")
def wrong_challenge(a):
    a.ack()
    a.pause()
    response = a.response("Approved")
    response["challenge_echo"] = changed_last_character(response["challenge_echo"])
    a.reply(response)


@approval_mode("protocol-error", "Ack, then ProtocolError (--error-code/--error-message)")
def protocol_error(a):
    a.ack()
    a.pause()
    a.refuse()


@approval_mode("protocol-error-early", "ProtocolError instead of the Ack")
def protocol_error_early(a):
    a.refuse()


@approval_mode("close-after-ack", "Ack, then the connection is closed")
def close_after_ack(a):
    a.ack()
    a.close()


@approval_mode("hold", """Ack, then nothing: the request waits until the peer
closes (logged with its time), or a CancelRequest,
AdminCancel or LocalDecision for it resolves it""")
def hold(a):
    a.ack(hold=True)


def signed_answer(a, **how):
    a.ack()
    a.pause()
    a.reply_signed(a.response(a.cfg.get("decision") or "Approved", signed=True), **how)


@approval_mode("signed", """a request whose context holds karvel.harness.v1 gets
a SignedHarnessDecision (0x38) signed with the host
key; the expiry is 9999-12-31T23:59:59Z when the
context asks for karvel.lifetime.v1 until_decided.
Other requests get --decision as a plain
ApprovalResponse.""")
def signed(a):
    signed_answer(a)


@approval_mode("signed-wrong-key", "signed by another key, still naming the host key")
def signed_wrong_key(a):
    signed_answer(a, key=a.standin.other)


@approval_mode("signed-tampered", "one field (--tamper) changed after signing")
def signed_tampered(a):
    signed_answer(a, tamper=a.cfg["tamper"])


@approval_mode("signed-expired", "expires_at one minute in the past")
def signed_expired(a):
    signed_answer(a, expired=True)


def phone_sign_answer(a, variant):
    a.ack()
    a.pause()
    source = a.source("Approved")
    signature, reason = a.phone_signature(variant)
    if signature is None and reason is not None and reason != PHONE_SIG_WITHHELD:
        a.reply(a.response("Denied", "NoSuchKey"))
    else:
        a.reply(a.response("Approved", source, signature))


@approval_mode("phone-sign", """as approve, but a request naming a key that is not
held is Denied with source NoSuchKey""")
def phone_sign(a):
    phone_sign_answer(a, a.cfg["phone_sig"])


@approval_mode("phone-sign-bad", "as phone-sign with --phone-sig flipped")
def phone_sign_bad(a):
    phone_sign_answer(a, "flipped")
