"""End-to-end checks of the built karvel-localauth against real PAM stacks.

Run from this folder: KARVEL_LOCALAUTH=<binary> /usr/bin/python3 -m unittest -v test_localauth
The checks with PAM stacks write service files into /etc/pam.d under unique names and remove
them afterwards; the ones that need a user of their own create it with useradd and remove it
with userdel. They need root and skip otherwise.
"""

import os
import secrets
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
PAM_DIR = "/etc/pam.d"
USAGE = b"usage: karvel-localauth <service> <user>\n"


def localauth_binary():
    """Path of the built karvel-localauth, or None when it cannot be found."""
    path = os.environ.get("KARVEL_LOCALAUTH")
    if not path:
        path = os.path.join(SOURCE_DIR, "build", "src", "apps", "karvel-localauth", "karvel-localauth")
    return path if os.access(path, os.X_OK) else None


BINARY = localauth_binary()
NOT_ROOT = os.geteuid() != 0
NO_USERADD = [n for n in ("useradd", "userdel", "chpasswd", "passwd") if not shutil.which(n)]


def unique_name(kind):
    return f"karvel-test-{kind}-{os.getpid()}-{secrets.token_hex(4)}"


def read_text(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


@unittest.skipIf(BINARY is None, "karvel-localauth is not built (set KARVEL_LOCALAUTH)")
class LocalauthCase(unittest.TestCase):

    def localauth(self, *args):
        """Runs the program; returns (status, stderr) after checking that stdout stayed empty."""
        proc = subprocess.run([BINARY, *args], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
        self.assertEqual(proc.stdout, b"", f"standard output of {args!r}")
        return proc.returncode, proc.stderr


class ArgumentsTest(LocalauthCase):

    def test_missing_service_or_user_prints_usage_and_fails(self):
        for args in ([], ["karvel-test-no-such-service"]):
            with self.subTest(args=args):
                self.assertEqual(self.localauth(*args), (1, USAGE))

    def test_arguments_that_are_not_utf8_fail_without_output(self):
        for args in ([b"karvel-test-\xff", b"root"], [b"karvel-test-x", b"ro\xc3ot"]):
            with self.subTest(args=args):
                self.assertEqual(self.localauth(*args), (1, b""))


@unittest.skipIf(NOT_ROOT, "needs root to write service files into /etc/pam.d")
class PamStackTest(LocalauthCase):
    """Each test writes its own service files, removed whatever the outcome."""

    def service(self, *auth_lines):
        name = unique_name("svc")
        path = os.path.join(PAM_DIR, name)
        with open(path, "x", encoding="utf-8") as f:
            f.write("".join(f"auth {line}\n" for line in auth_lines))
        self.addCleanup(os.remove, path)
        return name

    def test_stack_decides_the_status(self):
        permit = self.service("required pam_permit.so")
        deny = self.service("required pam_deny.so")
        only_root = self.service("required pam_succeed_if.so quiet user = root")
        cases = [
            (permit, ["root"], 0),
            (deny, ["root"], 1),
            (only_root, ["root"], 0),
            (only_root, ["nobody"], 1),
            # The third argument is ignored, whatever it holds.
            (only_root, ["root", "nobody"], 0),
            (only_root, ["root", "nobody", "x\udcff"], 0),
            (deny, ["root", "root"], 1),
        ]
        for service, rest, status in cases:
            with self.subTest(service=service, args=rest):
                self.assertEqual(self.localauth(service, *rest), (status, b""))

    def test_prompt_gets_an_empty_answer(self):
        # pam_exec asks for the password through the conversation and hands the answer to
        # the command on its standard input: the command sees no text, and the stack only
        # succeeds if the conversation itself did.
        tmp = tempfile.TemporaryDirectory(prefix="karvel-localauth-")
        self.addCleanup(tmp.cleanup)
        got = os.path.join(tmp.name, "got")
        script = os.path.join(tmp.name, "record")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\ncat > '{got}'\necho \"$PAM_USER\" >> '{got}'\n")
        os.chmod(script, 0o700)
        service = self.service(f"requisite pam_exec.so expose_authtok quiet {script}",
                               "required pam_permit.so")
        self.assertEqual(self.localauth(service, "root"), (0, b""))
        self.assertEqual(read_text(got), "root\n")


@unittest.skipIf(NOT_ROOT, "needs root to write /etc/pam.d and to add users")
@unittest.skipIf(NO_USERADD, f"needs {', '.join(NO_USERADD)} (package passwd)")
class UnixPasswordTest(LocalauthCase):
    """pam_unix against users the test creates and removes."""

    def user(self, password):
        name = f"kvt{secrets.token_hex(6)}"
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                       check=True, capture_output=True)
        self.addCleanup(subprocess.run, ["userdel", name], capture_output=True)
        if password is None:
            subprocess.run(["passwd", "--delete", name], check=True, capture_output=True)
        else:
            subprocess.run(["chpasswd"], input=f"{name}:{password}\n".encode(), check=True,
                           capture_output=True)
        return name

    def test_password_stack_fails_on_the_empty_answer(self):
        name = unique_name("unix")
        path = os.path.join(PAM_DIR, name)
        with open(path, "x", encoding="utf-8") as f:
            f.write("auth required pam_unix.so\n")
        self.addCleanup(os.remove, path)
        user = self.user(secrets.token_urlsafe(16))
        self.assertEqual(self.localauth(name, user), (1, b""))

    def test_unknown_service_falls_back_to_the_other_stack(self):
        # Debian's /etc/pam.d/other includes common-auth, whose pam_unix line has nullok: a
        # user without a password passes, an unknown user does not.
        other = read_text(os.path.join(PAM_DIR, "other"))
        common = read_text(os.path.join(PAM_DIR, "common-auth"))
        if "@include common-auth" not in other or "pam_unix.so nullok" not in common:
            self.skipTest("/etc/pam.d/other is not Debian's fallback to common-auth with pam_unix nullok")
        service = unique_name("absent")
        self.assertFalse(os.path.exists(os.path.join(PAM_DIR, service)))
        without_password = self.user(None)
        self.assertEqual(self.localauth(service, without_password), (0, b""))
        self.assertEqual(self.localauth(service, f"kvt{secrets.token_hex(6)}"), (1, b""))


if __name__ == "__main__":
    unittest.main()
