"""The command line: the usage text (--help) and the options.

A new option is one parser.add_argument call below and one line in OPTIONS_TEXT.  Modes
and handlers read options from cfg (the options overlaid with the --control file), never
from the parsed arguments, so that every option can change while the stand-in runs.
"""

import argparse
import textwrap

from .exchanges import EXCHANGES, refuse_kinds
from .keys import DEFAULT_HOST_SEED, Ed25519Key
from .modes import APPROVAL_MODES
from .records import DECISIONS, ERROR_CODES, POLICY_ACTIONS

HEAD_TEXT = """\
Stand-in for the karveld approval daemon, for tests and the demo.

Written from the daemon's wire protocol, independently of the C++ client
library, so that each checks the other.  Needs only /usr/bin/python3 with
Debian's python3-msgpack and python3-nacl.

USAGE

    karveld_standin.py SOCKET [options]

SOCKET is a file-system path, or "@name" for the abstract socket "\\0name".
Once listening, the stand-in prints "ready" on stdout (and writes --ready-file
if given).  SIGTERM or SIGINT stops it cleanly (exit status 0; a file-system
socket is removed).  Connections are served concurrently, one thread each.
"""

OPTIONS_TEXT = """\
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
                          fixed test seed keys.DEFAULT_HOST_SEED, whose
                          public key is keys.DEFAULT_HOST_PUBLIC.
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
                          {kinds}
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
                          none (no signature), other-key (a valid signature
                          by another key, naming the requested one).
                          Default good.
  --expires-in SECONDS    lifetime of signed approvals (default 300)
  --expires-at TEXT       exact RFC 3339 expires_at of signed decisions
  --tamper FIELD          what signed-tampered changes after signing: source
                          (default), decision, expires_at, challenge_echo
  --ack-payload HEX       raw payload of the Ack frame (e.g. garbage)
  --reply-type HEX        type byte of the decision frame (e.g. 0x38 on a
                          plain request, 0x21 for a wrong type)
  --lenient               only log malformed client records; by default a
                          malformed record is refused (MalformedPayload)
"""

TAIL_TEXT = """\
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


def _entries(rows):
    """Usage lines: a name column of 22, continuation lines under the text."""
    lines = []
    for name, text in rows:
        first, *rest = [line.strip() for line in text.splitlines()]
        lines.append(f"  {name:<22}{first}" if len(name) < 22 else f"  {name}\n{'':24}{first}")
        lines.extend(f"{'':24}{line}" for line in rest)
    return "\n".join(lines) + "\n"


def usage_text():
    kinds = textwrap.fill("ProtocolError instead: " + ", ".join(refuse_kinds()) + ", or all",
                          width=50, break_on_hyphens=False).replace("\n", "\n" + " " * 26)
    modes = _entries((name, text) for name, (_, text) in APPROVAL_MODES.items())
    others = _entries((label, text) for _, _, label, text in EXCHANGES.values())
    others += (f"  {'other types':<22}ProtocolError UnknownMessageType\n"
               "  A frame whose length is 0 or above 0x100000 closes the connection.\n")
    return "\n".join([HEAD_TEXT, OPTIONS_TEXT.replace("{kinds}", kinds),
                      "MODES (approval requests, frame 0x01)\n\n" + modes,
                      "OTHER EXCHANGES\n\n" + others, TAIL_TEXT]).strip()


class UsageAction(argparse.Action):
    """--help prints the full usage text and exits."""

    def __call__(self, parser, namespace, values, option_string=None):
        print(usage_text())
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
                        choices=("good", "flipped", "short", "upper", "secp256r1", "none",
                                 "other-key"))
    parser.add_argument("--expires-in", type=int, default=300)
    parser.add_argument("--expires-at")
    parser.add_argument("--tamper", default="source",
                        choices=("source", "decision", "expires_at", "challenge_echo"))
    parser.add_argument("--ack-payload")
    parser.add_argument("--reply-type")
    parser.add_argument("--lenient", action="store_true")
    args = parser.parse_args(argv)
    for mode in args.mode.split(","):
        if mode not in APPROVAL_MODES:
            parser.error(f"unknown mode {mode!r}; modes: {', '.join(APPROVAL_MODES)}")
    try:
        Ed25519Key(args.host_seed)
        for seed in args.phone_seed:
            Ed25519Key(seed)
    except ValueError as error:
        parser.error(f"bad seed: {error}")
    return args
