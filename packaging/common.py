"""What packaging/release and packaging/keygen share."""
import base64
import getpass
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD_ENV = "DUSKHOLLOW_KEY_PASSWORD"
ONLINE_PASSWORD_ENV = "DUSKHOLLOW_ONLINE_KEY_PASSWORD"
AUTHENTICODE_PASSWORD_ENV = "DUSKHOLLOW_AUTHENTICODE_PASSWORD"
# Taken out of the environment as this module loads, before any child starts:
# cmake, the compilers, third-party builds and the installer tools never see them.
_PASSWORD = os.environ.pop(PASSWORD_ENV, None)
_ONLINE_PASSWORD = os.environ.pop(ONLINE_PASSWORD_ENV, None)
_AUTHENTICODE_PASSWORD = os.environ.pop(AUTHENTICODE_PASSWORD_ENV, None)


def environment_password(online=False):
    """The passphrase DUSKHOLLOW_KEY_PASSWORD (the online key's:
    DUSKHOLLOW_ONLINE_KEY_PASSWORD) held when the tool started, or None."""
    return _ONLINE_PASSWORD if online else _PASSWORD


def authenticode_password():
    """What DUSKHOLLOW_AUTHENTICODE_PASSWORD held when the tool started, or None."""
    return _AUTHENTICODE_PASSWORD


class ReleaseError(Exception):
    """A failure to report in one line (or a few), without a traceback."""


def inside_repo(path):
    """Whether `path` (which need not exist yet) lies in this repository."""
    real = os.path.realpath(os.path.abspath(path))
    repo = os.path.realpath(ROOT)
    return os.path.commonpath([real, repo]) == repo


def run(cmd, what, capture=False, env=None, cwd=None):
    """Runs a step; its output is shown only when it fails."""
    print(f"release: {what}", file=sys.stderr, flush=True)
    try:
        r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=env, cwd=cwd, stdin=subprocess.DEVNULL)
    except FileNotFoundError:
        raise ReleaseError(f"{what}: `{cmd[0]}` is not installed")
    if r.returncode != 0:
        tail = "\n".join((r.stdout + r.stderr).strip().splitlines()[-30:])
        raise ReleaseError(f"{what} failed (exit {r.returncode}):\n{tail}")
    return r.stdout if capture else None


def read_pubkey(path):
    """The public key file, Base64 as DUSKHOLLOW_UPDATE_PUBKEY takes it."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.decode("utf-8", "replace").splitlines()
    if len(lines) < 2 or not lines[0].startswith("untrusted comment:"):
        raise ReleaseError(f"{path} is not a minisign public key file")
    try:
        if len(base64.b64decode(lines[1].strip(), validate=True)) != 42:
            raise ValueError
    except ValueError:
        raise ReleaseError(f"{path} is not a minisign public key file")
    return base64.b64encode(data).decode()


def key_is_encrypted(path):
    """A minisign secret key names its key-derivation algorithm: "Sc" or none."""
    with open(path, "rb") as f:
        lines = f.read().decode("utf-8", "replace").splitlines()
    try:
        raw = base64.b64decode(lines[1].strip(), validate=True)
    except (IndexError, ValueError):
        raise ReleaseError(f"{path} is not a minisign secret key file")
    if len(raw) < 4:
        raise ReleaseError(f"{path} is not a minisign secret key file")
    return raw[2:4] == b"Sc"


def minisign_input(key, online=False):
    """What to hand minisign on its standard input: the passphrase, once."""
    if not key_is_encrypted(key):
        return ""
    password = environment_password(online)
    if password is None:
        env = ONLINE_PASSWORD_ENV if online else PASSWORD_ENV
        what = "online key" if online else "secret key"
        if not sys.stdin.isatty():
            raise ReleaseError(f"the {what} has a passphrase: set {env} "
                               "or run this on a terminal")
        password = getpass.getpass(f"Passphrase of the {what}: ")
    return password + "\n"


def pubkey_id(encoded):
    """The key id of a public key in the form the build settings take, or None."""
    try:
        lines = base64.b64decode(encoded, validate=True).decode("utf-8").splitlines()
        raw = base64.b64decode(lines[1].strip(), validate=True)
    except (ValueError, IndexError, UnicodeDecodeError):
        return None
    if len(raw) != 42 or raw[:1] != b"E":
        return None
    return raw[2:10][::-1].hex().upper()
