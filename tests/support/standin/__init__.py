"""The stand-in for the karveld approval daemon, as a package.

Run it through tests/support/karveld_standin.py (its --help prints the full usage text).
The modules, from the bytes up:

  canonical.py  canonical JSON, the isoform envelope, RFC 3339 times: the exact texts the
                daemon hashes and signs (also used by sign_decision.py)
  wire.py       frame types and their names, reading and writing frames, the canonical
                MessagePack check, rendering records for the log
  keys.py       the host key, the wrong key, phone-held keys
  records.py    schemas of what clients send and their checks; the records the stand-in
                writes (responses, signed decisions, inbox sessions)
  modes.py      one function per --mode: how approval requests are answered
  exchanges.py  one function per other frame type (ping, policy, inbox, ...)
  options.py    the command line and the --help text
  server.py     listener, connections, shared state (held requests), log, main()

Extending it is a local change:
  - a new way to answer approval requests: a function with @approval_mode in modes.py
    (its docstring shows an example); --mode, the control file and --help pick it up;
  - a new frame type: its constant in wire.py, its schema in records.CLIENT_RECORDS and a
    handler with @exchange in exchanges.py;
  - a new option: options.py (argument and usage line); read it from cfg.
Every change gets a check in tests/support/test_standin.py, which talks to the stand-in
over its socket and builds its expected bytes without this package's helpers.
"""
