"""Checks the stand-in daemon over its socket with a minimal client.

Run with: /usr/bin/python3 -m unittest -v tests/support/test_standin.py

Expected bytes (canonical JSON texts, envelopes) are built here with the json
module and by hand, not with the stand-in's own helpers.
"""

import base64
import datetime
import hashlib
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

import msgpack
import nacl.exceptions
import nacl.signing

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "karveld_standin.py")
INBOX = os.path.join(HERE, "standin-fixtures", "inbox.json")
HOST_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
PHONE_SEED = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
# The key --phone-sig other-key signs with (the stand-in's fixed "other" key).
OTHER_SEED = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"
CHALLENGE = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde"


class Standin:
    """One stand-in process on a socket in a private directory."""

    def __init__(self, *options, address=None):
        self.dir = tempfile.TemporaryDirectory()
        self.path = address or os.path.join(self.dir.name, "karveld.sock")
        self.log_path = os.path.join(self.dir.name, "log.jsonl")
        self.control = os.path.join(self.dir.name, "control.json")
        self.proc = subprocess.Popen(
            [sys.executable, STANDIN, self.path, "--log", self.log_path,
             "--control", self.control, *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        if not ready or self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise RuntimeError("stand-in did not start: " + self.proc.stderr.read())

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect("\0" + self.path[1:] if self.path.startswith("@") else self.path)
        return sock

    def log(self, event=None):
        with open(self.log_path, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        return [line for line in lines if event is None or line["event"] == event]

    def wait_log(self, event, count=1):
        """The log's lines of one event, once at least count of them are written."""
        for _ in range(200):
            lines = self.log(event)
            if len(lines) >= count:
                return lines
            select.select([], [], [], 0.025)
        raise AssertionError(f"no {count} {event} events in the stand-in log")

    def set_control(self, **values):
        with open(self.control, "w", encoding="utf-8") as f:
            json.dump(values, f)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(30)  # generous: a loaded machine can be slow to tear down
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
        return status


def send(sock, type_byte, record=None, raw=None):
    payload = raw if raw is not None else (
        b"" if record is None else msgpack.packb(record, use_bin_type=True))
    sock.sendall(struct.pack(">IB", len(payload) + 1, type_byte) + payload)


def recv(sock):
    """(type, decoded record, raw payload), or None when the peer closed."""
    header = recv_exact(sock, 4)
    if header is None:
        return None
    (length,) = struct.unpack(">I", header)
    body = recv_exact(sock, length)
    payload = body[1:]
    return body[0], msgpack.unpackb(payload, raw=False) if payload else None, payload


def recv_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def request(context=None, **extra):
    record = {"request_id": uuid.uuid4().bytes, "category": "SshSigning", "title": "t",
              "body": "b", "context": context or {}, "timeout_secs": 120,
              "allow_auto_approve": False, "challenge": CHALLENGE, "requester_pid": None}
    record.update(extra)
    return record


def exchange(standin, record):
    """Sends an approval request; returns every frame until the peer closes or 2 arrive."""
    with standin.connect() as sock:
        send(sock, 0x01, record)
        frames = []
        while len(frames) < 2:
            frame = recv(sock)
            if frame is None:
                break
            frames.append(frame)
            if frame[0] == 0x05:
                break
        return frames


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def envelope(domain, text):
    body = text.encode()
    n = len(body)
    assert 128 <= n < 16384  # two LEB128 bytes: low seven bits with 0x80 set, then the rest
    length = bytes([(n & 0x7F) | 0x80, n >> 7])
    return bytes([0x0C, 0x17]) + domain.encode() + bytes([0x11, 1, 0, 0x1C]) + length + body


def harness_request(route="either", lifetime=False):
    approval = {"semantic_version": 1, "scope": "one_tool_call", "host_key_ed25519": HOST_PUBLIC,
                "host_petname": "h", "harness": "claude", "session_id": "s", "origin": None,
                "tool_use_id": None, "cwd": "/w", "tool_name": "Bash",
                "tool_input": {"command": "ls"}, "route": route, "urgency": "urgent",
                "agent_reason": "", "independent_analysis": None}
    env = envelope("karvel.harness.approval", canonical(approval))
    context = {"karvel.harness.v1": approval,
               "karvel.harness.sha256": hashlib.sha256(env).hexdigest(),
               "karvel.harness.isoform": base64.b64encode(env).decode()}
    if lifetime:
        context["karvel.lifetime.v1"] = "until_decided"
    return request(context, category="AgentTool")


def decision_verifies(decision):
    """Checks a SignedHarnessDecision's signature over the decision envelope."""
    response = decision["response"]
    obj = {"semantic_version": 1,
           "response": {"request_id": str(uuid.UUID(bytes=response["request_id"])),
                        "decision": response["decision"],
                        "challenge_echo": response["challenge_echo"],
                        "source": response["source"]},
           "execution_digest": decision["execution_digest"],
           "expires_at": decision["expires_at"],
           "host_key_ed25519": decision["host_key_ed25519"]}
    text = canonical(obj)
    # The sorted order the daemon and the client must agree on.
    assert text.startswith('{"execution_digest":'), text
    assert '"response":{"challenge_echo":' in text, text
    key = nacl.signing.VerifyKey(bytes.fromhex(decision["host_key_ed25519"]))
    try:
        key.verify(envelope("karvel.harness.decision", text),
                   bytes.fromhex(decision["signature_hex"]))
        return True
    except nacl.exceptions.BadSignatureError:
        return False


class ApprovalRequests(unittest.TestCase):
    def test_approve_echoes_binding_in_declared_order_and_logs(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        req = request()
        frames = exchange(standin, req)
        (ack_type, ack, ack_raw), (resp_type, resp, resp_raw) = frames
        self.assertEqual((ack_type, ack), (0x04, {"request_id": req["request_id"]}))
        self.assertEqual(ack_raw, b"\x81\xaarequest_id\xc4\x10" + req["request_id"])
        self.assertEqual(resp_type, 0x02)
        self.assertEqual(list(resp), ["request_id", "decision", "challenge_echo", "source"])
        self.assertEqual(resp["request_id"], req["request_id"])
        self.assertEqual(resp["challenge_echo"], CHALLENGE)
        self.assertEqual(resp["decision"], "Approved")
        self.assertEqual(resp["source"], {"Device": {"device_id": "standin-phone"}})

        frame, = standin.log("frame")
        self.assertEqual(frame["type"], 1)
        self.assertEqual(frame["record"]["request_id"], str(uuid.UUID(bytes=req["request_id"])))
        self.assertEqual(frame["problems"], [])
        standin.wait_log("close")
        self.assertEqual([e["event"] for e in standin.log() if e["event"] in ("open", "close")],
                         ["open", "close"])

    def test_scripted_modes_answer_in_turn(self):
        modes = ["deny", "timeout", "wrong-request-id", "wrong-challenge", "protocol-error",
                 "protocol-error-early", "close-after-ack"]
        standin = Standin("--mode", ",".join(modes), "--error-code", "UnknownRequest",
                          "--error-message", "gone")
        self.addCleanup(standin.stop)
        refusal = (0x05, {"error_code": "UnknownRequest", "message": "gone"})
        for mode in modes:
            with self.subTest(mode=mode):
                req = request()
                frames = [(t, r) for t, r, _ in exchange(standin, req)]
                ack = (0x04, {"request_id": req["request_id"]})
                if mode == "protocol-error-early":
                    self.assertEqual(frames, [refusal])
                    continue
                self.assertEqual(frames[0], ack)
                if mode == "protocol-error":
                    self.assertEqual(frames[1:], [refusal])
                elif mode == "close-after-ack":
                    self.assertEqual(len(frames), 1)
                else:
                    resp = frames[1][1]
                    self.assertEqual(frames[1][0], 0x02)
                    expect = {"deny": ("Denied", True, True), "timeout": ("TimedOut", True, True),
                              "wrong-request-id": ("Approved", False, True),
                              "wrong-challenge": ("Approved", True, False)}[mode]
                    self.assertEqual((resp["decision"], resp["request_id"] == req["request_id"],
                                      resp["challenge_echo"] == CHALLENGE), expect)
                    if mode == "wrong-challenge":
                        self.assertEqual(resp["challenge_echo"][:-1], CHALLENGE[:-1])
        self.assertEqual([f["mode"] for f in standin.log("frame")], modes)

    def test_malformed_requests_are_refused_and_logged(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        no_pid = request()
        del no_pid["requester_pid"]
        cases = {
            "optional left out": msgpack.packb(no_pid, use_bin_type=True),
            "nil where left out": msgpack.packb(request(intent=None), use_bin_type=True),
            "uuid as text": msgpack.packb(request(request_id=str(uuid.uuid4()))),
            # title "t" under a str 8 header instead of a fixstr
            "long header": msgpack.packb(request(), use_bin_type=True).replace(
                b"\xa5title\xa1t", b"\xa5title\xd9\x01t"),
        }
        for name, raw in cases.items():
            with self.subTest(name):
                with standin.connect() as sock:
                    send(sock, 0x01, raw=raw)
                    type_byte, refusal, _ = recv(sock)
                self.assertEqual((type_byte, refusal["error_code"]), (0x05, "MalformedPayload"))
                self.assertTrue(standin.log("frame")[-1]["problems"])

    def test_held_request_logs_peer_close_and_yields_to_cancel(self):
        standin = Standin("--mode", "hold")
        self.addCleanup(standin.stop)
        sock = standin.connect()
        send(sock, 0x01, request())
        self.assertEqual(recv(sock)[0], 0x04)
        before = datetime.datetime.now(datetime.timezone.utc)
        sock.close()
        close, = standin.wait_log("close")
        self.assertEqual(close["by"], "peer")
        self.assertEqual(len(close["held"]), 1)
        closed_at = datetime.datetime.strptime(close["ts"], "%Y-%m-%dT%H:%M:%S.%fZ")
        self.assertGreaterEqual(closed_at.replace(tzinfo=datetime.timezone.utc),
                                before - datetime.timedelta(seconds=1))

        req = request()
        with standin.connect() as held, standin.connect() as other:
            send(held, 0x01, req)
            self.assertEqual(recv(held)[0], 0x04)
            send(other, 0x03, {"request_id": req["request_id"], "reason": None})
            type_byte, resp, _ = recv(held)
        self.assertEqual((type_byte, resp["decision"], resp["source"]),
                         (0x02, "Denied", {"Cancelled": {"by": "Client"}}))


class SignedDecisions(unittest.TestCase):
    def test_signed_decision_verifies_and_follows_route_and_lifetime(self):
        standin = Standin("--mode", "signed")
        self.addCleanup(standin.stop)
        cases = [("either", False, {"Device": {"device_id": "standin-phone"}}),
                 ("local", False, "CliOverride"),
                 ("phone", True, {"Device": {"device_id": "standin-phone"}})]
        for route, lifetime, source in cases:
            with self.subTest(route=route):
                req = harness_request(route, lifetime)
                (_, _, _), (type_byte, decision, _) = exchange(standin, req)
                self.assertEqual(type_byte, 0x38)
                self.assertEqual(list(decision), ["semantic_version", "response", "execution_digest",
                                                  "expires_at", "host_key_ed25519", "signature_hex"])
                self.assertEqual(decision["execution_digest"],
                                 req["context"]["karvel.harness.sha256"])
                self.assertEqual(decision["response"]["source"], source)
                self.assertNotIn("signature", decision["response"])
                self.assertEqual(decision["expires_at"] == "9999-12-31T23:59:59Z", lifetime)
                self.assertTrue(decision_verifies(decision))
                harness = standin.log("frame")[-1]["harness"]
                self.assertEqual((harness["digest_matches"], harness["isoform_matches"]),
                                 (True, True))
        # A request without a harness approval gets a plain response.
        self.assertEqual(exchange(standin, request())[1][0], 0x02)

    def test_signed_faults(self):
        standin = Standin("--mode", "signed-wrong-key,signed-tampered,signed-expired")
        self.addCleanup(standin.stop)
        now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        for fault in ("wrong-key", "tampered", "expired"):
            with self.subTest(fault):
                (_, _, _), (type_byte, decision, _) = exchange(standin, harness_request())
                self.assertEqual(type_byte, 0x38)
                self.assertEqual(decision["host_key_ed25519"], HOST_PUBLIC)
                self.assertEqual(decision_verifies(decision), fault == "expired")
                self.assertEqual(decision["expires_at"] < now, fault == "expired")


class PhoneKeys(unittest.TestCase):
    def setUp(self):
        self.phone = nacl.signing.SigningKey(bytes.fromhex(PHONE_SEED))
        public = self.phone.verify_key.encode()
        blob = (struct.pack(">I", 11) + b"ssh-ed25519" + struct.pack(">I", 32) + public)
        self.materials = {
            "raw": {"kind": "Raw", "bytes_b64": base64.b64encode(public).decode()},
            "ssh": {"kind": "SshFingerprint", "fingerprint": "SHA256:x",
                    "pubkey_blob_b64": base64.b64encode(blob).decode()},
        }

    def phone_request(self, material):
        return request(category="RemoteSign",
                       required_key_ref={"algorithm": "Ed25519", "public_material": material,
                                         "hint": None},
                       sign_payload={"data": base64.b64encode(b"to be signed").decode(),
                                     "payload_type": "ssh-raw", "display_hash": ""})

    def test_held_key_signs_decoded_payload(self):
        standin = Standin("--mode", "phone-sign,phone-sign,phone-sign-bad,phone-sign",
                          "--phone-seed", PHONE_SEED)
        self.addCleanup(standin.stop)
        verify = self.phone.verify_key.verify
        for name in ("raw", "ssh"):
            with self.subTest(name):
                resp = exchange(standin, self.phone_request(self.materials[name]))[1][1]
                sig = resp["signature"]
                self.assertEqual(list(resp)[-1], "signature")
                self.assertEqual((sig["algorithm"], sig["public_material"]),
                                 ("Ed25519", self.materials[name]))
                verify(b"to be signed", bytes.fromhex(sig["sig_hex"]))
        resp = exchange(standin, self.phone_request(self.materials["raw"]))[1][1]
        with self.assertRaises(nacl.exceptions.BadSignatureError):
            verify(b"to be signed", bytes.fromhex(resp["signature"]["sig_hex"]))

        wrong = Standin("--mode", "phone-sign", "--phone-seed", PHONE_SEED,
                        "--phone-sig", "other-key")
        self.addCleanup(wrong.stop)
        resp = exchange(wrong, self.phone_request(self.materials["raw"]))[1][1]
        self.assertEqual(resp["signature"]["public_material"], self.materials["raw"])
        signed = nacl.signing.SigningKey(bytes.fromhex(OTHER_SEED)).verify_key.verify(
            b"to be signed", bytes.fromhex(resp["signature"]["sig_hex"]))
        self.assertEqual(signed, b"to be signed")

        other = dict(self.materials["raw"], bytes_b64=base64.b64encode(b"\x01" * 32).decode())
        resp = exchange(standin, self.phone_request(other))[1][1]
        self.assertEqual((resp["decision"], resp["source"], "signature" in resp),
                         ("Denied", "NoSuchKey", False))


class OtherExchanges(unittest.TestCase):
    def test_answers_and_control_file(self):
        standin = Standin("--policy-action", "Deny", "--admin-token", "sesame",
                          "--inbox", INBOX)
        self.addCleanup(standin.stop)
        with standin.connect() as sock:
            send(sock, 0x20, {"nonce": 2 ** 32})
            self.assertEqual(recv(sock)[:2], (0x21, {"nonce": 2 ** 32}))
            standin.set_control(ping_nonce="wrong", refuse="policy")
            send(sock, 0x20, {"nonce": 7})
            self.assertEqual(recv(sock)[:2], (0x21, {"nonce": 8}))
            send(sock, 0x10, {"category": "Sudo", "context": {}})
            self.assertEqual(recv(sock)[0], 0x05)
            standin.set_control()
            send(sock, 0x10, {"category": "Sudo", "context": {}})
            self.assertEqual(recv(sock)[1:], ({"action": "Deny", "matched_rule_id": None},
                                              b"\x82\xa6action\xa4Deny\xafmatched_rule_id\xc0"))
            send(sock, 0x36)
            self.assertEqual(recv(sock)[:2], (0x37, {"key_ed25519": HOST_PUBLIC,
                                                     "petname": "standin-host"}))
            send(sock, 0x32, {"request_id": uuid.uuid4().bytes, "admin_token": "wrong",
                              "reason": None})
            self.assertEqual(recv(sock)[1]["error_code"], "Unauthorized")
            rid = uuid.uuid4().bytes
            send(sock, 0x32, {"request_id": rid, "admin_token": "sesame", "reason": None})
            self.assertEqual(recv(sock)[:2], (0x04, {"request_id": rid}))

            send(sock, 0x33)
            type_byte, inbox, _ = recv(sock)
        self.assertEqual(type_byte, 0x34)
        self.assertEqual(inbox["host_key_ed25519"], HOST_PUBLIC)
        first, second = inbox["sessions"]
        self.assertEqual(len(first), 18)
        self.assertEqual(list(first)[:2], ["request_id", "category"])
        self.assertEqual(first["request_id"],
                         uuid.UUID("01936f3e-5a2b-7c00-8000-000000000001").bytes)
        self.assertIsNone(first["decision"])
        self.assertEqual(second["decision_source"], {"Device": {"device_id": "phone-7"}})

    def test_local_decision_checks_binding_against_inbox(self):
        standin = Standin("--inbox", INBOX)
        self.addCleanup(standin.stop)
        with open(INBOX, encoding="utf-8") as f:
            session = json.load(f)["sessions"][0]
        rid = uuid.UUID(session["request_id"]).bytes
        good = {"request_id": rid, "challenge": session["challenge"],
                "execution_digest": session["context"]["karvel.harness.sha256"],
                "decision": "Approved"}
        cases = [(good, 0x04),
                 (dict(good, challenge=good["challenge"][:-1] + "x"), 0x05),
                 (dict(good, execution_digest="0" * 64), 0x05),
                 (dict(good, request_id=uuid.uuid4().bytes), 0x05)]
        for record, expected in cases:
            with self.subTest(record=record):
                with standin.connect() as sock:
                    send(sock, 0x35, record)
                    type_byte, answer, _ = recv(sock)
                self.assertEqual(type_byte, expected)
                if expected == 0x04:
                    self.assertEqual(answer, {"request_id": rid})


class Lifecycle(unittest.TestCase):
    def test_bad_frames(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        with standin.connect() as sock:
            send(sock, 0x30)
            self.assertEqual(recv(sock)[1]["error_code"], "UnknownMessageType")
            sock.sendall(b"\x00\x00\x00\x00")
            self.assertIsNone(recv(sock))
        with standin.connect() as sock:
            sock.sendall(struct.pack(">I", 0x100001))
            self.assertIsNone(recv(sock))
        self.assertEqual([e["length"] for e in standin.wait_log("bad-frame", 2)], [0, 0x100001])

    def test_abstract_socket_and_clean_stop(self):
        standin = Standin(address="@karvel-standin-test-%d" % os.getpid())
        self.addCleanup(standin.stop)
        with standin.connect() as sock:
            send(sock, 0x20, {"nonce": 1})
            self.assertEqual(recv(sock)[0], 0x21)
        self.assertEqual(standin.stop(), 0)

        standin = Standin()
        self.addCleanup(standin.stop)
        self.assertTrue(os.path.exists(standin.path))
        standin.proc.send_signal(signal.SIGTERM)
        self.assertEqual(standin.proc.wait(30), 0)
        self.assertFalse(os.path.exists(standin.path))


if __name__ == "__main__":
    unittest.main()
