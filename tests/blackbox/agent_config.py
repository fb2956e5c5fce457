"""karvel-agent test helpers: keys made with ssh-keygen, configurations as TOML text, and the
program run as a process."""

import json
import os
import subprocess
import tempfile


def agent_binary():
    path = os.environ.get("KARVEL_AGENT")
    return path if path and os.path.exists(path) else None


def toml_value(value):
    """A Python value as TOML: strings, integers, booleans, lists and dicts (inline)."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return json.dumps(value)  # a JSON string is a TOML basic string
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{json.dumps(k)} = {toml_value(v)}" for k, v in value.items()) + " }"
    raise TypeError(value)


def toml_document(config):
    """Top-level tables as [name] sections, everything below them inline."""
    lines = []
    for table, body in config.items():
        lines.append(f"[{table}]")
        lines.extend(f"{json.dumps(k)} = {toml_value(v)}" for k, v in body.items())
    return "\n".join(lines) + "\n"


class Key:
    """An Ed25519 key pair made by ssh-keygen."""

    def __init__(self, directory, name):
        self.path = os.path.join(directory, name)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", self.path],
                       check=True)
        with open(self.path + ".pub", encoding="utf-8") as f:
            self.line = f.read().strip()
        self.fingerprint = subprocess.run(
            ["ssh-keygen", "-l", "-E", "sha256", "-f", self.path + ".pub"], check=True,
            capture_output=True, text=True).stdout.split()[1]


class Keys:
    """The keys a full configuration names: a phone key, a server host key and a command
    provider's key."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="karvel-keys-")
        self.phone = Key(self._tmp.name, "phone")
        self.host = Key(self._tmp.name, "host")
        self.command = Key(self._tmp.name, "command")

    def cleanup(self):
        self._tmp.cleanup()


def minimal_config(directory):
    return {
        "agent": {
            "socket_path": os.path.join(directory, "run", "agent.sock"),
            "management_socket": os.path.join(directory, "run", "manage.sock"),
            "native_agent": os.path.join(directory, "native.sock"),
        },
        "ssh_agent": {"socket_path": os.path.join(directory, "unused.sock")},
    }


def full_config(directory, keys):
    """A configuration that uses every provider kind and passes every check."""
    config = minimal_config(directory)
    config["agent"].update({
        "ssh_hosts": ["*.example.org", "build-?"],
        "native_forward_hosts": ["jump"],
        "commands": [{"id": "token", "public_key": keys.command.line,
                      "command": ["/usr/bin/true"], "cleanup_qualified": True}],
        "credentials": [
            {"fingerprint": keys.phone.fingerprint, "providers": ["phone"]},
            {"fingerprint": keys.command.fingerprint, "providers": ["token"], "mode": "parallel",
             "usb_vendor": "1050"},
        ],
        "remote_grants": {keys.phone.fingerprint: ["prod"]},
        "host_addresses": {"prod": {"hostname": "10.0.0.5", "port": 2222, "user": "deploy"}},
    })
    config["ssh_agent"].update({
        "destination": {"host_pubkey": keys.host.line, "remote_user": "deploy", "label": "prod"},
        "remote_keys": [{"pubkey": keys.phone.line, "label": "phone"}],
    })
    return config


def write_config(path, config, mode=0o600):
    text = config if isinstance(config, (str, bytes)) else toml_document(config)
    data = text.encode("utf-8") if isinstance(text, str) else text
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def run_agent(binary, *args, timeout=30):
    return subprocess.run([binary, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)
