"""What packaging/release and packaging/keygen share."""
import base64
import getpass
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD_ENV = "DUSKHOLLOW_KEY_PASSWORD"
AUTHENTICODE_PASSWORD_ENV = "DUSKHOLLOW_AUTHENTICODE_PASSWORD"
# Taken out of the environment as this module loads, before any child starts:
# cmake, the compilers, third-party builds and the installer tools never see them.
_PASSWORD = os.environ.pop(PASSWORD_ENV, None)
_AUTHENTICODE_PASSWORD = os.environ.pop(AUTHENTICODE_PASSWORD_ENV, None)


def environment_password():
    """The passphrase DUSKHOLLOW_KEY_PASSWORD held when the tool started, or None."""
    return _PASSWORD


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


def minisign_input(key):
    """What to hand minisign on its standard input: the passphrase, once."""
    if not key_is_encrypted(key):
        return ""
    password = environment_password()
    if password is None:
        if not sys.stdin.isatty():
            raise ReleaseError(f"the secret key has a passphrase: set {PASSWORD_ENV} "
                               "or run this on a terminal")
        password = getpass.getpass("Passphrase of the secret key: ")
    return password + "\n"
