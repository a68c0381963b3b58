"""Throwaway certificates and keys for a signing test, made by openssl in
the case's work folder, and osslsigncode's view of a signed file. Used by
the signing and release tests, and by the checks of the shipped files (a
signed build is not the linker's file); nothing here runs Wine."""
import os
import secrets
import shutil
import struct

from harness.run import Failure, run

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


def signable(exe):
    """Fails unless osslsigncode is there and exe is the file the linker
    wrote: every signing test signs and compares it."""
    if OSSLSIGNCODE is None:
        raise Failure("osslsigncode is missing (scripts/deps.sh windows)")
    size = signature_size(exe)
    if size:
        raise Failure(SIGNED_BUILD.format(exe=exe, size=size))
