#!/usr/bin/env python3
"""packaging/keygen and packaging/release, for real: bad input is refused
and leaves nothing behind; two releases are made with a passphrase-protected
key, the newer also signed with Authenticode by a self-made code-signing
certificate; their signatures verify with minisign and osslsigncode; the MSI
and the NSIS installer install under Wine, and the newer MSI replaces the older.

release_test.py SOURCE_DIR BUILD_ROOT
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from testkit import WinePrefix  # noqa: E402

SOURCE, BUILD_ROOT = sys.argv[1], sys.argv[2]
MARKER = re.compile(rb"__VIREO_BUNDLE_TYPE_VAR_([A-Z]{3})")
KEYGEN = os.path.join(SOURCE, "packaging", "keygen")
RELEASE = os.path.join(SOURCE, "packaging", "release")
PASSWORD = "correct horse"
ONLINE_PASSWORD = "online horse"
CODE_PASSWORD = "battery staple"
UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"


def run(cmd, env=None, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=env, stdin=subprocess.DEVNULL, **kw)


def with_password(password, code_password=CODE_PASSWORD, online_password=ONLINE_PASSWORD):
    return dict(os.environ, DUSKHOLLOW_KEY_PASSWORD=password,
                DUSKHOLLOW_ONLINE_KEY_PASSWORD=online_password,
                DUSKHOLLOW_AUTHENTICODE_PASSWORD=code_password)


def verify(pub, path, signature_b64, prehashed=False):
    """minisign's own check of a signature in the manifest's form: its output."""
    with tempfile.NamedTemporaryFile(suffix=".minisig") as f:
        f.write(base64.b64decode(signature_b64, validate=True))
        f.flush()
        return run(["minisign", "-V", *(["-H"] if prehashed else []), "-p", pub, "-m", path,
                    "-x", f.name])


def code_signing_certificate(folder):
    """A self-signed code-signing certificate: (the .pfx, its certificate as PEM)."""
    os.makedirs(folder, exist_ok=True)
    key, pem, pfx = (os.path.join(folder, n) for n in ("code.key", "code.pem", "code.pfx"))
    r = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
             "-out", pem, "-days", "30", "-subj", "/CN=Duskhollow Test Publisher",
             "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=digitalSignature"])
    assert r.returncode == 0, r.stdout
    r = run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", pem, "-out", pfx,
             "-passout", "pass:" + CODE_PASSWORD])
    assert r.returncode == 0, r.stdout
    return pfx, pem


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dh-release-test-")
        cls.keys = os.path.join(cls.tmp, "keys")
        r = run([KEYGEN, cls.keys], env=with_password(PASSWORD))
        assert r.returncode == 0, r.stdout
        cls.keygen_output = r.stdout
        cls.key = os.path.join(cls.keys, "duskhollow.key")
        cls.pub = os.path.join(cls.keys, "duskhollow.pub")
        # The next release key, and the online key that signs manifests.
        for kind in ("--next", "--online"):
            r = run([KEYGEN, cls.keys, kind], env=with_password(PASSWORD))
            assert r.returncode == 0, r.stdout
            if kind == "--next":
                cls.next_keygen_output = r.stdout
        cls.next_key = os.path.join(cls.keys, "duskhollow-next.key")
        cls.next_pub = os.path.join(cls.keys, "duskhollow-next.pub")
        cls.online_key = os.path.join(cls.keys, "duskhollow-online.key")
        cls.online_pub = os.path.join(cls.keys, "duskhollow-online.pub")
        cls.notes = os.path.join(cls.tmp, "notes.txt")
        with open(cls.notes, "w") as f:
            f.write("Faster start.\nFewer bugs.\n")
        cls.code_pfx, cls.code_pem = code_signing_certificate(os.path.join(cls.tmp, "code"))
        cls.releases = {}
        # 0.1.5 with one key in both roles, as before; 0.1.6 with the roles
        # apart and the next key carried.
        roles = ["--online-key", cls.online_key, "--online-pubkey", cls.online_pub,
                 "--next-pubkey", cls.next_pub]
        for version, extra in (("0.1.5", []), ("0.1.6", ["--authenticode-cert", cls.code_pfx,
                                                         "--rollout", "0.25", *roles]),
                               ("0.1.7", ["--per-machine"])):
            out = os.path.join(cls.tmp, "release-" + version)
            r = cls.release(version, out, "--notes", cls.notes, *extra)
            assert r.returncode == 0, r.stdout
            cls.releases[version] = out
            if version == "0.1.6":
                cls.summary = r.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def release(cls, version, out, *extra, password=PASSWORD, key=None,
                code_password=CODE_PASSWORD):
        return run([RELEASE, version, "--key", key or cls.key, "--pubkey", cls.pub,
                    "--base-url", "https://updates.example/desktop/", "--out", out,
                    "--build-root", BUILD_ROOT, *extra],
                   env=with_password(password, code_password))

    def leftovers(self):
        return sorted(n for n in os.listdir(self.tmp) if n.startswith(".release-"))

    # -- bad input ---------------------------------------------------------

    def test_keygen_refuses_the_repository_and_prints_the_build_setting(self):
        r = run([KEYGEN, os.path.join(SOURCE, "keys")], env=with_password(PASSWORD))
        self.assertEqual(r.returncode, 1)
        self.assertIn("lies inside the repository", r.stdout)
        self.assertFalse(os.path.exists(os.path.join(SOURCE, "keys")))
        with open(self.pub, "rb") as f:
            pub = base64.b64encode(f.read()).decode()
        self.assertIn("DUSKHOLLOW_UPDATE_PUBKEY=" + pub + "\n", self.keygen_output)
        with open(self.next_pub, "rb") as f:
            next_pub = base64.b64encode(f.read()).decode()
        self.assertIn("DUSKHOLLOW_UPDATE_NEXT_PUBKEY=" + next_pub + "\n", self.next_keygen_output)
        # A second run never replaces the key, of any kind.
        for kind in ([], ["--next"], ["--online"]):
            r = run([KEYGEN, self.keys, *kind], env=with_password(PASSWORD))
            self.assertEqual(r.returncode, 1)
            self.assertIn("never replaces a key", r.stdout)
        r = run([KEYGEN, self.keys, "--next", "--online"])
        self.assertEqual(r.returncode, 2)

    def test_bad_input_is_refused_and_leaves_nothing(self):
        out = os.path.join(self.tmp, "release-bad")
        inside = os.path.join(SOURCE, "build", "stray.key")
        other_pub = os.path.join(self.tmp, "other-keys", "duskhollow.pub")
        cases = [
            ("0.1", [], PASSWORD, None, "`0.1` is not a SemVer version"),
            ("v0.1.6", [], PASSWORD, None, "`v0.1.6` is not a SemVer version"),
            ("00.1.6", [], PASSWORD, None, "`00.1.6` is not a SemVer version"),
            # A trailing newline is no part of a version.
            ("0.1.6\n", [], PASSWORD, None, "is not a SemVer version"),
            # The MSI keeps major and minor below 256 and the patch below 65536.
            ("256.1.6", [], PASSWORD, None, "`256.1.6` cannot be an MSI version"),
            ("0.256.6", [], PASSWORD, None, "`0.256.6` cannot be an MSI version"),
            ("0.1.65536", [], PASSWORD, None, "`0.1.65536` cannot be an MSI version"),
            ("0.1.6", [], "wrong", None, "could not sign .probe: Wrong password for that key"),
            ("0.1.6", [], PASSWORD, inside, "lies inside the work tree"),
            ("0.1.6", ["--base-url", "http://plain.example"], PASSWORD, None,
             "--base-url must be an https URL"),
            # argparse takes the last --pubkey: another key pair's.
            ("0.1.6", ["--pubkey", other_pub], PASSWORD, None,
             "the secret key duskhollow.key does not match duskhollow.pub"),
            # Each role has a key of its own, and an online key comes whole.
            ("0.1.6", ["--online-key", self.key, "--online-pubkey", self.pub], PASSWORD, None,
             "is the same key as"),
            ("0.1.6", ["--next-pubkey", self.pub], PASSWORD, None, "is the same key as"),
            ("0.1.6", ["--online-key", self.online_key], PASSWORD, None,
             "--online-key and --online-pubkey go together"),
            ("0.1.6", ["--online-key", self.online_key, "--online-pubkey", other_pub], PASSWORD,
             None, "the secret key duskhollow-online.key does not match duskhollow.pub"),
        ]
        broken = os.path.join(self.tmp, "broken.pfx")
        with open(broken, "wb") as f:
            f.write(b"not a certificate\n")
        # A certificate without its private key cannot sign.
        keyless = os.path.join(self.tmp, "keyless.pfx")
        r = run(["openssl", "pkcs12", "-export", "-nokeys", "-in", self.code_pem, "-out", keyless,
                 "-passout", "pass:" + CODE_PASSWORD])
        self.assertEqual(r.returncode, 0, r.stdout)
        cert = ["--authenticode-cert", self.code_pfx]
        cases += [
            ("0.1.6", cert, PASSWORD, None,
             "could not open the Authenticode certificate code.pfx: wrong password"),
            ("0.1.6", ["--authenticode-cert", broken], PASSWORD, None,
             "could not open the Authenticode certificate broken.pfx: not a PKCS#12 file"),
            ("0.1.6", ["--authenticode-cert", keyless], PASSWORD, None,
             "the Authenticode certificate keyless.pfx must hold a certificate and its "
             "private key"),
            ("0.1.6", ["--authenticode-cert", os.path.join(self.tmp, "none.pfx")], PASSWORD,
             None, "no Authenticode certificate at"),
            ("0.1.6", ["--timestamp-url", "http://ts.example"], PASSWORD, None,
             "--timestamp-url needs --authenticode-cert"),
            ("0.1.6", cert + ["--timestamp-url", "ftp://ts.example"], PASSWORD, None,
             "--timestamp-url must be an http or https URL"),
        ]
        other = os.path.join(self.tmp, "other-keys")
        if not os.path.exists(other):
            self.assertEqual(run([KEYGEN, other, "--no-password"]).returncode, 0)
        # A key's place inside the work tree is refused before the key is
        # looked for, so none is ever put there to show it.
        self.assertFalse(os.path.exists(inside))
        try:
            for version, extra, password, key, message in cases:
                with self.subTest(version=version, message=message):
                    wrong_code = "wrong password" in message and "Authenticode" in message
                    r = self.release(version, out, *extra, password=password, key=key,
                                     code_password="wrong" if wrong_code else CODE_PASSWORD)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(message, r.stdout)
                    # Refused before anything is built.
                    self.assertNotIn("release: configuring", r.stdout)
                    self.assertFalse(os.path.exists(out))
                    self.assertEqual(self.leftovers(), [])
        finally:
            self.assertFalse(os.path.exists(inside))
        # An existing release folder stays unless --force.
        r = self.release("0.1.6", self.releases["0.1.5"])
        self.assertEqual(r.returncode, 1)
        self.assertIn("exists; pass --force", r.stdout)
        self.assertTrue(os.path.exists(os.path.join(self.releases["0.1.5"], "latest.json")))

    def test_a_missing_tool_is_named(self):
        # A PATH with python and nothing else.
        bare = os.path.join(self.tmp, "bare-bin")
        os.makedirs(bare, exist_ok=True)
        python = shutil.which("python3")
        if not os.path.exists(os.path.join(bare, "python3")):
            os.symlink(python, os.path.join(bare, "python3"))
        env = dict(with_password(PASSWORD), PATH=bare)
        out = os.path.join(self.tmp, "release-notools")
        r = run([python, RELEASE, "0.1.7", "--key", self.key, "--pubkey", self.pub,
                 "--base-url", "https://u.example", "--out", out], env=env)
        self.assertEqual(r.returncode, 1)
        self.assertIn("missing tool `cmake` (Debian package cmake)", r.stdout)
        self.assertFalse(os.path.exists(out))

    def test_no_child_sees_the_passphrase(self):
        # A cmake that writes down the environment it was given, then fails:
        # the release stops at its first build step.
        fake = os.path.join(self.tmp, "env-bin")
        os.makedirs(fake, exist_ok=True)
        seen = os.path.join(self.tmp, "cmake-env")
        with open(os.path.join(fake, "cmake"), "w") as f:
            f.write("#!/bin/sh\nenv > '%s'\nexit 1\n" % seen)
        os.chmod(os.path.join(fake, "cmake"), 0o755)
        env = dict(with_password(PASSWORD), PATH=fake + os.pathsep + os.environ["PATH"])
        out = os.path.join(self.tmp, "release-envcheck")
        r = run([RELEASE, "0.1.7", "--key", self.key, "--pubkey", self.pub,
                 "--base-url", "https://u.example", "--out", out,
                 "--authenticode-cert", self.code_pfx,
                 "--build-root", os.path.join(self.tmp, "envcheck-build")], env=env)
        self.assertEqual(r.returncode, 1, r.stdout)
        with open(seen) as f:
            recorded = f.read()
        self.assertIn("PATH=", recorded)
        for secret in ("DUSKHOLLOW_KEY_PASSWORD", PASSWORD,
                       "DUSKHOLLOW_AUTHENTICODE_PASSWORD", CODE_PASSWORD):
            self.assertNotIn(secret, recorded)
        self.assertFalse(os.path.exists(out))

    # -- what a release holds ------------------------------------------------

    def test_the_folder_holds_signed_artefacts_and_the_manifest(self):
        out = self.releases["0.1.6"]
        names = ["Duskhollow_0.1.6_x64_en-US.msi", "Duskhollow_0.1.6_x64_en-US.msi.zip",
                 "Duskhollow_0.1.6_x64-setup.exe", "Duskhollow_0.1.6_x64-setup.exe.zip",
                 "duskhollow_0.1.6_amd64.deb"]
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(names + [n + ".sig" for n in names] +
                                ["SHA256SUMS", "latest.json", "latest.json.sig"]))
        for name in names:
            with self.subTest(name=name):
                path = os.path.join(out, name)
                with open(path + ".sig") as f:
                    sig = base64.b64decode(f.read(), validate=True)
                minisig = os.path.join(self.tmp, "check.minisig")
                with open(minisig, "wb") as f:
                    f.write(sig)
                # -H: the signature must be prehashed.
                r = run(["minisign", "-V", "-H", "-p", self.pub, "-m", path, "-x", minisig])
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn(f"Trusted comment: file:{name} version:0.1.6", r.stdout)
                self.assertIn(name, self.summary)

        self.assert_signed_manifest(out, "0.1.6", self.online_pub)
        with open(os.path.join(out, "latest.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["version"], "0.1.6")
        # The roles apart: the online key signs the manifest and no installer,
        # the release key vouches for it, for a year.
        self.assertNotEqual(verify(self.pub, os.path.join(out, "latest.json"),
                                   open(os.path.join(out, "latest.json.sig")).read()).returncode, 0)
        self.assertNotEqual(verify(self.online_pub, os.path.join(out, names[0]),
                                   open(os.path.join(out, names[0] + ".sig")).read()).returncode, 0)
        self.assert_statement(manifest, self.pub, self.online_pub, 365)
        # The program inside carries the next key.
        unpacked = os.path.join(self.tmp, "deb-0.1.6")
        shutil.rmtree(unpacked, ignore_errors=True)
        self.assertEqual(run(["dpkg-deb", "-x", os.path.join(out, names[-1]), unpacked])
                         .returncode, 0)
        with open(os.path.join(unpacked, "usr", "bin", "duskhollow"), "rb") as f:
            program = f.read()
        with open(self.next_pub, "rb") as f:
            self.assertIn(base64.b64encode(f.read()), program)
        # 0.1.5, one key in both roles as before: no statement.
        with open(os.path.join(self.releases["0.1.5"], "latest.json")) as f:
            self.assertNotIn("online_key", json.load(f))
        self.assertEqual(manifest["rollout"], 0.25)
        self.assert_expires_in(manifest, 30)
        self.assertEqual(manifest["notes"], "Faster start.\nFewer bugs.\n")
        self.assertRegex(manifest["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        base = "https://updates.example/desktop/"
        want = {"windows-x86_64-msi": "Duskhollow_0.1.6_x64_en-US.msi",
                "windows-x86_64-nsis": "Duskhollow_0.1.6_x64-setup.exe",
                "windows-x86_64": "Duskhollow_0.1.6_x64_en-US.msi.zip",
                "linux-x86_64-deb": "duskhollow_0.1.6_amd64.deb"}
        self.assertEqual(sorted(manifest["platforms"]), sorted(want))
        for key, name in want.items():
            entry = manifest["platforms"][key]
            self.assertEqual(entry["url"], base + name)
            with open(os.path.join(out, name + ".sig")) as f:
                self.assertEqual(entry["signature"], f.read())

    def assert_signed_manifest(self, folder, version, pub=None):
        """latest.json.sig verifies, and was made for this release's manifest."""
        with open(os.path.join(folder, "latest.json.sig")) as f:
            r = verify(pub or self.pub, os.path.join(folder, "latest.json"), f.read())
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(f"Trusted comment: file:latest.json version:{version}", r.stdout)

    def assert_statement(self, manifest, release_pub, online_pub, days):
        """The manifest vouches for `online_pub`, signed by `release_pub`; its serial."""
        vouch = manifest["online_key"]
        with open(online_pub, "rb") as f:
            self.assertEqual(vouch["pubkey"], base64.b64encode(f.read()).decode())
        with tempfile.NamedTemporaryFile("w", suffix=".pub") as data:
            data.write(vouch["pubkey"])
            data.flush()
            r = verify(release_pub, data.name, vouch["signature"])
        self.assertEqual(r.returncode, 0, r.stdout)
        m = re.search(r"Trusted comment: online-key serial:(\d+) expires:(\S+)", r.stdout)
        self.assertIsNotNone(m, r.stdout)
        self.assert_expires_in({"expires": m.group(2)}, days)
        return int(m.group(1))

    def assert_expires_in(self, manifest, days):
        import datetime
        expires = datetime.datetime.strptime(manifest["expires"], "%Y-%m-%dT%H:%M:%SZ")
        left = expires - datetime.datetime.utcnow()
        self.assertLess(abs(left.total_seconds() - days * 86400), 3600, manifest["expires"])

    def test_promote_and_withdraw_rewrite_and_resign_the_manifest_only(self):
        work = os.path.join(self.tmp, "manifests")
        shutil.rmtree(work, ignore_errors=True)
        new, old = os.path.join(work, "release-0.1.6"), os.path.join(work, "release-0.1.5")
        shutil.copytree(self.releases["0.1.6"], new)
        shutil.copytree(self.releases["0.1.5"], old)
        # 0.1.6's manifest carries a statement: its online key signs every
        # rewrite, and the release key is refused for it.
        keys = ["--key", self.online_key, "--pubkey", self.online_pub]
        env = with_password(PASSWORD)
        sums = run(["cat", os.path.join(new, "SHA256SUMS")]).stdout
        r = run([RELEASE, "promote", "0.1.6", "--key", self.key, "--pubkey", self.pub,
                 "--out", new, "--rollout", "1"], env=env)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("latest.json is signed by the online key its statement vouches for", r.stdout)

        r = run([RELEASE, "promote", "0.1.6", *keys, "--out", new, "--rollout", "1",
                 "--expires-days", "7"], env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        with open(os.path.join(new, "latest.json")) as f:
            manifest = json.load(f)
        self.assertEqual(manifest["rollout"], 1)
        self.assert_expires_in(manifest, 7)
        self.assert_signed_manifest(new, "0.1.6", self.online_pub)
        served_statement = manifest["online_key"]
        # Nothing but the manifest changed.
        self.assertEqual(run(["sha256sum", "-c", "SHA256SUMS"], cwd=new).returncode, 0)
        self.assertEqual(run(["cat", os.path.join(new, "SHA256SUMS")]).stdout, sums)

        r = run([RELEASE, "withdraw", "0.1.6", *keys, "--previous", old], env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("release 0.1.6 withdrawn; 0.1.5 offered again", r.stdout)
        with open(os.path.join(old, "latest.json")) as f:
            manifest = json.load(f)
        self.assertEqual((manifest["version"], manifest["withdrawn"]), ("0.1.5", ["0.1.6"]))
        self.assertNotIn("rollout", manifest)
        self.assertTrue(manifest["platforms"]["windows-x86_64-msi"]["url"].endswith(
            "Duskhollow_0.1.5_x64_en-US.msi"))
        # The statement served now comes along: programs that saw it would
        # refuse the manifest without it as signed by an unknown key.
        self.assertEqual(manifest["online_key"], served_statement)
        self.assert_signed_manifest(old, "0.1.5", self.online_pub)

        # Every signed manifest carries a serial, and each rewrite raises it.
        with open(os.path.join(new, "latest.json")) as f:
            promoted_serial = json.load(f)["serial"]
        self.assertGreater(manifest["serial"], promoted_serial)

        # A second withdrawal carries the first forward: withdraw 0.1.5 too,
        # offering 0.1.4 again, from the folder served now (release-0.1.5).
        older = os.path.join(work, "release-0.1.4")
        shutil.copytree(old, older)
        with open(os.path.join(older, "latest.json")) as f:
            m = json.load(f)
        m["version"], m["withdrawn"], m["serial"] = "0.1.4", [], 1
        with open(os.path.join(older, "latest.json"), "w") as f:
            json.dump(m, f)
        r = run([RELEASE, "withdraw", "0.1.5", *keys, "--previous", older,
                 "--current", old], env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        with open(os.path.join(older, "latest.json")) as f:
            twice = json.load(f)
        self.assertEqual((twice["version"], twice["withdrawn"]), ("0.1.4", ["0.1.6", "0.1.5"]))
        self.assertGreater(twice["serial"], manifest["serial"])
        self.assert_signed_manifest(older, "0.1.4", self.online_pub)

        # A wrong passphrase leaves the published pair as it was, and no
        # partial file.
        before = {n: open(os.path.join(new, n), "rb").read()
                  for n in ("latest.json", "latest.json.sig")}
        r = run([RELEASE, "promote", "0.1.6", *keys, "--out", new, "--rollout", "0.5"],
                env=with_password(PASSWORD, online_password="wrong"))
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertEqual({n: open(os.path.join(new, n), "rb").read() for n in before}, before)
        self.assertEqual([n for n in os.listdir(new) if "partial" in n], [])

        cases = [
            # A newer release lies beside it: promoting the old one is refused.
            (["promote", "0.1.5", *keys, "--out", old, "--rollout", "1"],
             "holds release 0.1.6, newer than 0.1.5: promote that one"),
            (["promote", "0.1.7", *keys, "--out", new, "--rollout", "1"],
             "holds release 0.1.6, not 0.1.7"),
            (["promote", "0.1.6", *keys, "--out", new, "--rollout", "2"],
             "must be a number from 0 to 1, not `2`"),
            (["promote", "0.1.6", *keys, "--out", work, "--rollout", "1"],
             "no release manifest at"),
            (["withdraw", "0.1.5", *keys, "--previous", new],
             "holds release 0.1.6, which is not older than 0.1.5"),
            (["withdraw", "0.1.6", *keys, "--previous", old, "--expires-days", "0"],
             "must be a whole number of days from 1 to 3650"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                before = open(os.path.join(old, "latest.json")).read()
                r = run([RELEASE, *args], env=env)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(message, r.stdout)
                self.assertEqual(open(os.path.join(old, "latest.json")).read(), before)

    def test_refresh_and_vouch_need_no_build_and_rotate_the_keys(self):
        """The monthly refresh, a leaked online key, and a lost or leaked
        release key, each with the commands docs/releasing.md gives."""
        folder = os.path.join(self.tmp, "rotation", "release-0.1.6")
        shutil.rmtree(os.path.dirname(folder), ignore_errors=True)
        shutil.copytree(self.releases["0.1.6"], folder)
        with open(os.path.join(folder, "latest.json")) as f:
            first = json.load(f)
        first_statement = self.assert_statement(first, self.pub, self.online_pub, 365)
        env = with_password(PASSWORD)
        online = ["--key", self.online_key, "--pubkey", self.online_pub]

        def manifest():
            with open(os.path.join(folder, "latest.json")) as f:
                return json.load(f)

        # The monthly refresh: the online key alone, a new expiry and serial.
        r = run([RELEASE, "refresh", "0.1.6", *online, "--out", folder, "--expires-days", "10"],
                env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        refreshed = manifest()
        self.assert_expires_in(refreshed, 10)
        self.assertGreater(refreshed["serial"], first["serial"])
        self.assertEqual(refreshed["online_key"], first["online_key"])
        self.assertEqual(refreshed["platforms"], first["platforms"])
        self.assert_signed_manifest(folder, "0.1.6", self.online_pub)

        # A leaked online key: the release key vouches for a new one.
        keys2 = os.path.join(self.tmp, "rotation", "keys")
        r = run([KEYGEN, keys2, "--online", "--no-password"])
        self.assertEqual(r.returncode, 0, r.stdout)
        new_key = os.path.join(keys2, "duskhollow-online.key")
        new_pub = os.path.join(keys2, "duskhollow-online.pub")
        r = run([RELEASE, "vouch", "0.1.6", "--key", self.key, "--pubkey", self.pub,
                 "--online-key", new_key, "--online-pubkey", new_pub, "--out", folder], env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        vouched = manifest()
        self.assertGreater(self.assert_statement(vouched, self.pub, new_pub, 365),
                           first_statement)
        self.assert_signed_manifest(folder, "0.1.6", new_pub)
        # The old online key can no longer rewrite it.
        r = run([RELEASE, "refresh", "0.1.6", *online, "--out", folder], env=env)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("is signed by the online key its statement vouches for", r.stdout)

        # A lost or leaked release key: the next key vouches, which retires
        # the old one in every program that carries the next key.
        r = run([RELEASE, "vouch", "0.1.6", "--key", self.next_key, "--pubkey", self.next_pub,
                 "--online-key", new_key, "--online-pubkey", new_pub, "--out", folder], env=env)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assert_statement(manifest(), self.next_pub, new_pub, 365)
        self.assert_signed_manifest(folder, "0.1.6", new_pub)

        # Refused, and the published pair left as it was.
        before = {n: open(os.path.join(folder, n), "rb").read()
                  for n in ("latest.json", "latest.json.sig")}
        cases = [
            (["vouch", "0.1.6", "--key", self.key, "--pubkey", self.pub, "--online-key",
              self.key, "--online-pubkey", self.pub, "--out", folder],
             "each role needs a key of its own"),
            (["refresh", "0.1.6", "--key", new_key, "--pubkey", new_pub, "--out", folder,
              "--expires-days", "400"],
             "before latest.json would: renew it with `packaging/release vouch`"),
            (["refresh", "0.1.6", "--key", new_key, "--pubkey", self.pub, "--out", folder],
             "not by duskhollow.pub: pass that key"),
            (["refresh", "0.1.6", "--key", self.online_key, "--pubkey", new_pub, "--out",
              folder], "does not match duskhollow-online.pub"),
            (["vouch", "0.1.6", "--key", self.key, "--pubkey", self.pub, "--online-key",
              new_key, "--online-pubkey", new_pub, "--out", folder, "--online-expires-days",
              "0"], "must be a whole number of days"),
        ]
        for args, message in cases:
            with self.subTest(args=args[:1] + args[-2:]):
                r = run([RELEASE, *args], env=env)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(message, r.stdout)
                self.assertEqual({n: open(os.path.join(folder, n), "rb").read()
                                  for n in before}, before)

    def test_each_installer_carries_its_own_bundle_marker(self):
        out = self.releases["0.1.6"]

        def extracted(tool_args, folder, name):
            r = run(tool_args)
            self.assertEqual(r.returncode, 0, r.stdout)
            for d, _, files in os.walk(folder):
                for n in files:
                    if n.lower() == name.lower():
                        with open(os.path.join(d, n), "rb") as f:
                            return f.read()
            self.fail("%s not found in %s" % (name, folder))

        msi_dir = os.path.join(self.tmp, "msi-files")
        msi_exe = extracted(["msiextract", "-C", msi_dir,
                             os.path.join(out, "Duskhollow_0.1.6_x64_en-US.msi")],
                            msi_dir, "Duskhollow.exe")
        nsis_dir = os.path.join(self.tmp, "nsis-files")
        nsis_exe = extracted(["7z", "x", "-y", "-o" + nsis_dir,
                              os.path.join(out, "Duskhollow_0.1.6_x64-setup.exe")],
                             nsis_dir, "Duskhollow.exe")
        deb_dir = os.path.join(self.tmp, "deb-files")
        deb_exe = extracted(["dpkg-deb", "-x", os.path.join(out, "duskhollow_0.1.6_amd64.deb"),
                             deb_dir], deb_dir, "duskhollow")
        self.assertTrue(any("WebView2Loader.dll" in files for _, _, files in os.walk(msi_dir)))
        # Exactly one marker each, naming its own installer.
        for name, exe, code in (("msi", msi_exe, b"MSI"), ("nsis", nsis_exe, b"NSS"),
                                ("deb", deb_exe, b"DEB")):
            with self.subTest(installer=name):
                self.assertEqual(MARKER.findall(exe), [code])

    def test_every_windows_artefact_carries_a_valid_authenticode_signature(self):
        out = self.releases["0.1.6"]
        msi = os.path.join(out, "Duskhollow_0.1.6_x64_en-US.msi")
        setup = os.path.join(out, "Duskhollow_0.1.6_x64-setup.exe")
        folder = os.path.join(self.tmp, "signed-files")
        self.assertEqual(run(["msiextract", "-C", os.path.join(folder, "msi"), msi]).returncode, 0)
        self.assertEqual(run(["7z", "x", "-y", "-o" + os.path.join(folder, "nsis"),
                              setup]).returncode, 0)

        def inner(sub):
            for d, _, files in os.walk(os.path.join(folder, sub)):
                if "Duskhollow.exe" in files:
                    return os.path.join(d, "Duskhollow.exe")
            self.fail("no Duskhollow.exe in the " + sub + " installer")

        signed = {"the MSI": msi, "the NSIS installer": setup,
                  "the program in the MSI": inner("msi"),
                  "the program in the NSIS installer": inner("nsis")}
        for what, path in signed.items():
            with self.subTest(artefact=what):
                r = run(["osslsigncode", "verify", "-in", path, "-CAfile", self.code_pem])
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertIn("Signature verification: ok", r.stdout)
                self.assertIn("CN=Duskhollow Test Publisher", r.stdout)
        # A release made without the certificate carries no Authenticode signature.
        r = run(["osslsigncode", "verify", "-in",
                 os.path.join(self.releases["0.1.5"], "Duskhollow_0.1.5_x64_en-US.msi"),
                 "-CAfile", self.code_pem])
        self.assertNotEqual(r.returncode, 0, r.stdout)

    def test_the_deb_installs_the_program_its_launcher_and_icons(self):
        deb = os.path.join(self.releases["0.1.6"], "duskhollow_0.1.6_amd64.deb")
        fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture"]).stdout
        self.assertEqual(fields, "Package: duskhollow\nVersion: 0.1.6\nArchitecture: amd64\n")
        listing = run(["dpkg-deb", "-c", deb]).stdout
        for path in ("./usr/bin/duskhollow",
                     "./usr/share/applications/com.corvane.duskhollow.desktop",
                     "./usr/share/icons/hicolor/32x32/apps/duskhollow.png",
                     "./usr/share/icons/hicolor/128x128@2/apps/duskhollow.png"):
            self.assertIn(path, listing)
        self.assertIn("-rwxr-xr-x root/root", [line for line in listing.splitlines()
                                               if line.endswith("./usr/bin/duskhollow")][0])

    # -- the installers, under Wine ------------------------------------------

    def prefix(self, name):
        """A Wine prefix of this test's own, ended with the test."""
        prefix = WinePrefix("wine", os.path.join(self.tmp, name), os.path.dirname(BUILD_ROOT))
        self.addCleanup(prefix.close)
        return prefix

    def wine(self, prefix, *args):
        r = prefix.run("wine " + os.path.basename(args[0]), list(args), timeout=600)
        return subprocess.CompletedProcess(r.args, r.returncode,
                                           (r.stdout + r.stderr).decode("utf-8", "replace"))

    def uninstall_entries(self, prefix, hive):
        r = self.wine(prefix, "reg", "query", hive + "\\" + UNINSTALL, "/s")
        entries, current = [], None
        for line in r.stdout.splitlines():
            if line.startswith("HKEY_"):
                current = {}
                entries.append(current)
            elif current is not None and "REG_" in line:
                parts = line.split(None, 2)
                if len(parts) == 3:
                    current[parts[0]] = parts[2].strip()
        return [e for e in entries if e.get("DisplayName") == "Duskhollow"]

    def msi_products(self, prefix):
        """The Windows Installer's products, by the account they were installed for:
        {sid: [DisplayVersion...]}. S-1-5-18 is the machine's."""
        r = self.wine(prefix, "reg", "query",
                      r"HKLM\Software\Microsoft\Windows\CurrentVersion\Installer\UserData",
                      "/s")
        out, sid, in_props = {}, None, False
        for line in r.stdout.splitlines():
            if line.startswith("HKEY_"):
                parts = line.split("\\")
                sid = parts[parts.index("UserData") + 1] if "UserData" in parts and \
                    len(parts) > parts.index("UserData") + 1 else None
                in_props = line.endswith("\\InstallProperties")
            elif in_props and "DisplayVersion" in line:
                out.setdefault(sid, []).append(line.split(None, 2)[2].strip())
        return out

    def user_programs(self, prefix):
        """The per-user install folder: %LOCALAPPDATA%\\Programs\\Duskhollow."""
        users = os.path.join(prefix.path, "drive_c", "users")
        found = [os.path.join(users, u, "AppData", "Local", "Programs", "Duskhollow")
                 for u in os.listdir(users)
                 if os.path.isdir(os.path.join(users, u, "AppData", "Local", "Programs",
                                               "Duskhollow"))]
        self.assertEqual(len(found), 1, found)
        return found[0]

    def msi(self, version):
        return os.path.join(self.releases[version], f"Duskhollow_{version}_x64_en-US.msi")

    def setup_exe(self, version):
        return os.path.join(self.releases[version], f"Duskhollow_{version}_x64-setup.exe")

    def test_the_installers_say_whether_they_need_elevation(self):
        # Word Count bit 8: "elevated privileges are not required".
        for version, source, allusers in (("0.1.6", 10, None), ("0.1.7", 2, "1")):
            with self.subTest(version=version):
                info = run(["msiinfo", "suminfo", self.msi(version)]).stdout
                self.assertRegex(info, r"\nSource: %d \(" % source)
                props = dict(line.split("\t", 1) for line in
                             run(["msiinfo", "export", self.msi(version), "Property"])
                             .stdout.splitlines() if "\t" in line)
                self.assertEqual(props.get("ALLUSERS"), allusers)
        # NSIS writes the level into the installer's application manifest.
        for version, level in (("0.1.6", b'level="asInvoker"'),
                               ("0.1.7", b'level="requireAdministrator"')):
            with open(self.setup_exe(version), "rb") as f:
                self.assertIn(level, f.read(), version)

    def test_the_per_user_msi_installs_and_updates_without_elevation(self):
        prefix = self.prefix("wine-msi")
        for version in ("0.1.5", "0.1.6"):
            # As the 0.1.5 program hands 0.1.6 over: passive, a per-user package.
            mode = "/qn" if version == "0.1.5" else "/passive"
            r = self.wine(prefix, "msiexec", "/i", "Z:" + self.msi(version).replace("/", "\\"),
                          mode, "/promptrestart")
            self.assertEqual(r.returncode, 0, r.stdout)
            program = self.user_programs(prefix)
            self.assertTrue(os.path.isfile(os.path.join(program, "Duskhollow.exe")))
            self.assertTrue(os.path.isfile(os.path.join(program, "WebView2Loader.dll")))
            # Installed for this user's account alone, not the machine's.
            products = self.msi_products(prefix)
            self.assertNotIn("S-1-5-18", products)
            self.assertEqual([v for sid, vs in products.items() for v in vs], [version])
        self.assertFalse(os.path.exists(os.path.join(prefix.path, "drive_c", "Program Files",
                                                     "Duskhollow")))
        with open(os.path.join(program, "Duskhollow.exe"), "rb") as f:
            self.assertIn("0.1.6".encode("utf-16-le"), f.read())

    def test_the_per_user_nsis_installer_installs_with_s(self):
        prefix = self.prefix("wine-nsis")
        r = self.wine(prefix, self.setup_exe("0.1.6"), "/S")
        self.assertEqual(r.returncode, 0, r.stdout)
        program = self.user_programs(prefix)
        self.assertTrue(os.path.isfile(os.path.join(program, "Duskhollow.exe")))
        self.assertTrue(os.path.isfile(os.path.join(program, "uninstall.exe")))
        entries = self.uninstall_entries(prefix, "HKCU")
        self.assertEqual([e.get("DisplayVersion") for e in entries], ["0.1.6"])
        self.assertEqual(self.uninstall_entries(prefix, "HKLM"), [])

    def test_the_per_machine_pair_installs_into_program_files(self):
        prefix = self.prefix("wine-machine")
        program = os.path.join(prefix.path, "drive_c", "Program Files", "Duskhollow")
        r = self.wine(prefix, "msiexec", "/i", "Z:" + self.msi("0.1.7").replace("/", "\\"), "/qn")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertTrue(os.path.isfile(os.path.join(program, "Duskhollow.exe")))
        self.assertEqual([e.get("DisplayVersion") for e in
                          self.uninstall_entries(prefix, "HKLM")], ["0.1.7"])
        self.assertEqual(self.msi_products(prefix), {"S-1-5-18": ["0.1.7"]})
        nsis_prefix = self.prefix("wine-machine-nsis")
        r = self.wine(nsis_prefix, self.setup_exe("0.1.7"), "/S")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertTrue(os.path.isfile(os.path.join(nsis_prefix.path, "drive_c", "Program Files",
                                                    "Duskhollow", "uninstall.exe")))
        self.assertEqual([e.get("DisplayVersion") for e in
                          self.uninstall_entries(nsis_prefix, "HKLM")], ["0.1.7"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
