"""The daemon itself: the listener, one thread per connection, shared state, the log."""

import json
import os
import select
import signal
import socket
import stat
import struct
import sys
import threading
import uuid

from .canonical import now_utc, rfc3339_micro, whole_seconds
from .exchanges import EXCHANGES
from .keys import OTHER_SEED, Ed25519Key
from .modes import APPROVAL_MODES, Approval
from .options import parse_args
from .records import (CLIENT_RECORDS, approval_response, check_value, content_warnings,
                      harness_check, pending_session_from_json, pending_session_from_request,
                      signed_decision)
from .wire import (T_APPROVAL_REQUEST, T_APPROVAL_RESPONSE, T_PROTOCOL_ERROR,
                   T_SIGNED_DECISION, PeerClosed, encoding_problems, frame, pack, read_frame,
                   render, socket_address, type_fields)


# Signals that stop the stand-in.
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


class Log:
    """The JSON-lines log (--log); without a path it writes nothing."""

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


class Held:
    """An approval request answered with an Ack and nothing more (mode hold)."""

    def __init__(self, conn, request, harness, created):
        self.conn = conn
        self.request = request
        self.harness = harness
        self.created = created


class Standin:
    """State shared by all connections: options, keys, held requests, counters."""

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
        return mode if mode in APPROVAL_MODES else None

    def serve(self, listener, wakeup):
        # A stop signal that lands just before a blocking accept would not interrupt it: the
        # handler only runs between Python steps. The signal also writes a byte to wakeup, so
        # waiting on both sockets always sees it and the handler runs right after.
        while True:
            readable, _, _ = select.select([listener, wakeup], [], [])
            if listener not in readable:
                wakeup.recv(64)
                continue
            try:
                sock, _ = listener.accept()
            except BlockingIOError:
                continue  # the client left before it was taken
            sock.setblocking(True)
            with self.lock:
                self.conn_counter += 1
                number = self.conn_counter
            conn = Conn(self, sock, number)
            # The stop signals belong to the main thread: its handler runs only there, and a
            # signal the kernel handed to a connection thread would leave the main thread
            # waiting in accept for good. The new thread starts with them blocked.
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
            try:
                threading.Thread(target=conn.run, daemon=True).start()
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def host_key_hex(self):
        return self.host.public.hex()

    # -- held requests -------------------------------------------------------

    def hold(self, conn, request, harness):
        with self.lock:
            self.held[request["request_id"]] = Held(conn, request, harness,
                                                    whole_seconds(now_utc()))

    def drop_held(self, conn):
        """Forgets the requests held for conn; returns their ids as text."""
        with self.lock:
            mine = [rid for rid, h in self.held.items() if h.conn is conn]
            for rid in mine:
                del self.held[rid]
        return [str(uuid.UUID(bytes=rid)) for rid in mine]

    def resolve_held(self, request_id, decision, source, by):
        with self.lock:
            held = self.held.pop(request_id, None)
        if held is None:
            return False
        cfg = self.config()
        response = approval_response(held.request, decision, source)
        try:
            if held.harness is not None:
                record, _ = signed_decision(held.request, held.harness, response, cfg, self.host)
                held.conn.send(T_SIGNED_DECISION, record)
            else:
                held.conn.send(T_APPROVAL_RESPONSE, response)
        except OSError as error:
            self.log.write("resolve-failed", conn=held.conn.number, error=str(error))
            return False
        self.log.write("resolved", conn=held.conn.number,
                       request_id=str(uuid.UUID(bytes=request_id)), by=by)
        return True

    # -- inbox ---------------------------------------------------------------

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
            sessions.append(pending_session_from_request(item.request, item.created,
                                                         item.conn.peer_pid,
                                                         item.conn.peer_uid))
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
                type_byte, payload = read_frame(self.sock)
                if type_byte is None:
                    length = payload
                    self.log.write("bad-frame", conn=self.number, length=length,
                                   reason="frame length is zero" if length == 0
                                   else f"incoming message too large: {length} bytes")
                    by = "standin"
                    break
                self.handle(type_byte, payload)
            else:
                by = "standin"
        except PeerClosed:
            by = "peer"
        except OSError as error:
            by = "error: " + str(error)
        finally:
            held = self.standin.drop_held(self)
            self.log.write("close", conn=self.number, by=by, held=held)
            try:
                self.sock.close()
            except OSError:
                pass

    def send_raw(self, type_byte, payload, record=None):
        with self.send_lock:
            self.sock.sendall(frame(type_byte, payload))
        self.log.write("sent", conn=self.number, **type_fields(type_byte),
                       record=render(record) if record is not None else {"raw_hex": payload.hex()})

    def send(self, type_byte, record):
        self.send_raw(type_byte, pack(record), record)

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

    def handle(self, type_byte, payload):
        """Checks and logs one frame, then answers it (refusing a malformed record)."""
        standin = self.standin
        cfg = standin.config()
        entry = {"conn": self.number, **type_fields(type_byte)}
        if type_byte not in CLIENT_RECORDS:
            entry["payload_hex"] = payload.hex()
            self.log.write("frame", **entry)
            self.refuse(cfg, "UnknownMessageType", f"unknown message type 0x{type_byte:02x}")
            return
        schema = CLIENT_RECORDS[type_byte]
        if schema is None:
            entry["record"] = None
            entry["problems"] = [] if not payload else [
                f"payload of {len(payload)} bytes where none belongs"]
            entry["warnings"] = []
            record = None
        else:
            record, problems = encoding_problems(payload)
            if record is not None:
                check_value(record, schema, schema[1], problems)
            entry["record"] = render(record)
            entry["problems"] = problems
            entry["warnings"] = content_warnings(type_byte, record)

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
            if type_byte == T_APPROVAL_REQUEST:
                self.approval(record, entry["mode"], harness, cfg)
            else:
                self.other_exchange(type_byte, record, cfg)
        except OSError:
            raise
        except Exception as error:  # a record the lenient mode let through, a bad fixture
            self.log.write("handler-error", conn=self.number, error=repr(error))
            self.refuse(cfg, "Internal", f"standin could not handle the request: {error!r}")

    def approval(self, record, mode, harness, cfg):
        if mode is None:
            return self.refuse(cfg, "Internal", f"unknown mode in {cfg['mode']!r}")
        function, _ = APPROVAL_MODES[mode]
        function(Approval(self, record, harness, cfg, mode))

    def other_exchange(self, type_byte, record, cfg):
        handler = EXCHANGES.get(type_byte)
        if handler is None:
            return
        function, kind, _, _ = handler
        refused = [k.strip() for k in str(cfg.get("refuse") or "").split(",") if k.strip()]
        if kind is not None and (kind in refused or "all" in refused):
            return self.refuse(cfg)
        function(self, record, cfg)


class Stop(Exception):
    pass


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

    def stop(signum, _frame):
        raise Stop()

    listener.setblocking(False)
    wakeup, wakeup_writer = socket.socketpair()
    wakeup.setblocking(False)
    wakeup_writer.setblocking(False)
    signal.set_wakeup_fd(wakeup_writer.fileno(), warn_on_full_buffer=False)
    for signum in STOP_SIGNALS:
        signal.signal(signum, stop)
    try:
        standin.log.write("listening", socket=args.socket,
                          host_key_ed25519=standin.host_key_hex())
        if args.ready_file:
            tmp = args.ready_file + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write("ready\n")
            os.replace(tmp, args.ready_file)
        print("ready", flush=True)
        standin.serve(listener, wakeup)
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
