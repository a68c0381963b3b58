"""Throwaway certificates and keys for a signing test, made by openssl in
the build folder, and osslsigncode's view of a signed file. Used by the
signing and release tests."""
import argparse
import os
import secrets
import shutil
import struct
import sys
from pathlib import Path

import winedesk
from winedesk import run

OSSLSIGNCODE = shutil.which("osslsigncode")

# The extensions of a code-signing and of a timestamping certificate.
CERT_CONFIG = """[req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = {name}
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, {usage}
subjectKeyIdentifier = hash
[tsa]
serial = {serial}
signer_digest = sha256
default_policy = 1.3.6.1.4.1.0.1
digests = sha256
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def certificate(folder, name, usage):
    """A self-signed certificate and its key, valid for two days."""
    config = folder / f"{name}.cnf"
    config.write_text(CERT_CONFIG.format(name=f"Throwaway {name}", usage=usage,
                                         serial=folder / f"{name}.serial"))
    (folder / f"{name}.serial").write_text("01\n")
    key, cert = folder / f"{name}.key", folder / f"{name}.pem"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
         "-config", str(config), "-keyout", str(key), "-out", str(cert)])
    return cert, key, config


class Materials:
    """The throwaway certificates and keys of one test, and the password."""

    def __init__(self, folder):
        self.folder = folder
        self.password = secrets.token_urlsafe(18)
        env = dict(os.environ, SIGN_TEST_PASSWORD=self.password)
        self.cert, self.key, _ = certificate(folder, "signer", "codeSigning")
        self.stranger, _, _ = certificate(folder, "stranger", "codeSigning")
        self.tsa_cert, self.tsa_key, self.tsa_config = certificate(folder, "timestamps",
                                                                   "timeStamping")
        # The password reaches openssl through the environment, as it would
        # reach sign.sh.
        self.enc_key = folder / "signer-encrypted.key"
        run(["openssl", "pkey", "-in", str(self.key), "-aes256", "-passout",
             "env:SIGN_TEST_PASSWORD", "-out", str(self.enc_key)], env=env)
        self.p12 = folder / "signer.p12"
        run(["openssl", "pkcs12", "-export", "-in", str(self.cert), "-inkey", str(self.key),
             "-passout", "env:SIGN_TEST_PASSWORD", "-out", str(self.p12)], env=env)
        self.pass_file = folder / "password.txt"
        self.pass_file.write_text(self.password + "\n")
        self.pass_file.chmod(0o600)


def verify(path, ca, tsa_ca=None):
    command = [OSSLSIGNCODE, "verify", "-CAfile", str(ca), "-in", str(path)]
    if tsa_ca:
        command += ["-TSA-CAfile", str(tsa_ca)]
    result = run(command, check=False)
    return result.returncode == 0, result.stdout + result.stderr


def unsigned(path, folder):
    """The bytes of path with its signature removed."""
    out = folder / f"unsigned-{path.name}"
    out.unlink(missing_ok=True)
    run([OSSLSIGNCODE, "remove-signature", "-in", str(path), "-out", str(out)])
    return out.read_bytes()


def signature_size(path):
    """The size of path's Authenticode signature (its PE certificate table),
    0 for none."""
    data = path.read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    optional = header + 24
    # The certificate table is the fifth data directory.
    directories = optional + (96 if struct.unpack_from("<H", data, optional)[0] == 0x10B else 112)
    return struct.unpack_from("<II", data, directories + 4 * 8)[1]


# Why the tests of a build whose own file was signed fail: they sign and
# compare the file as the linker wrote it.
SIGNED_BUILD = ("{exe} is signed already ({size} bytes of signature): it is not the file "
                "the linker wrote, and ninja does not link it again; delete it, build "
                "again, and sign a copy (scripts/sign.sh -o)")


def main(doc, tests, folder, kept, options=(), seconds=None):
    """The command line of the signing and release tests: NAME --exe EXE
    --source-dir DIR --build-dir DIR and options, each required, whose
    values go to the test after the exe. Each test works in a fresh folder,
    BUILD_DIR/folder/NAME, removed once it passes (nothing of the throwaway
    keys stays behind) and kept, as kept says, when it fails."""
    if sys.argv[1:] == ["--list"]:
        print(";".join(tests))
        return 0
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", choices=sorted(tests))
    parser.add_argument("--exe", type=Path, required=True)
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--build-dir", type=Path, required=True)
    for option in options:
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    work = args.build_dir.resolve() / folder / args.name
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    if seconds:
        winedesk.bounded(seconds)
    if OSSLSIGNCODE is None:
        problems = ["osslsigncode is missing (scripts/deps.sh windows)"]
    elif size := signature_size(args.exe):
        problems = [SIGNED_BUILD.format(exe=args.exe, size=size)]
    else:
        values = [getattr(args, option.lstrip("-").replace("-", "_")) for option in options]
        problems = winedesk.problems_of(tests[args.name], args.exe.resolve(), *values,
                                        args.source_dir.resolve(), args.build_dir.resolve(),
                                        work)
    if not problems:
        shutil.rmtree(work)
    return winedesk.report(args.name, problems, kept.format(work=work))
