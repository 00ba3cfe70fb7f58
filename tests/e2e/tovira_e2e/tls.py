"""A throwaway certificate authority and one server certificate for the world's hosts."""

import os
import subprocess

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def _openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args[:2])} failed: {result.stderr.strip()}")


def make_certificates(folder, host_names):
    """Creates ca.pem, server.pem and server.key in folder; returns their paths.

    P-256 keys keep the generation fast enough to do it for every test.
    """
    os.makedirs(folder, exist_ok=True)
    _openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "3",
             "-subj", "/CN=Tovira e2e test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", f"/CN={host_names[0]}", cwd=folder)
    names = ",".join([f"DNS:{name}" for name in host_names] + ["IP:127.0.0.1"])
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={names}\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-sha256",
             "-extfile", "server.ext", cwd=folder)
    return tuple(os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key"))


def make_bundle(ca_file, bundle_file):
    """The system's trusted certificates plus the test CA, to be mounted over the system bundle."""
    with open(bundle_file, "wb") as out:
        with open(SYSTEM_BUNDLE, "rb") as system:
            data = system.read()
        out.write(data)
        if data and not data.endswith(b"\n"):
            out.write(b"\n")
        with open(ca_file, "rb") as ca:
            out.write(ca.read())
    return bundle_file
