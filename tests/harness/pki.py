"""The test certificate authorities and server certificates, made with openssl."""
from .paths import PKI
from .processes import run_checked


def _openssl(*args):
    run_checked(["openssl", *args], timeout=60)


def make_ca(directory, name):
    """A self-signed certificate authority: directory/name.key, directory/name.crt."""
    directory.mkdir(parents=True, exist_ok=True)
    key, crt = directory / f"{name}.key", directory / f"{name}.crt"
    if not crt.exists():
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(crt),
                 "-days", "3650", "-subj", f"/CN=Orvex Test {name}",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, crt


def make_server_cert(directory, name, ca_name, host):
    """A server certificate for host, signed by ca_name: directory/name.key, directory/name.crt."""
    ca_key, ca_crt = make_ca(directory, ca_name)
    key, csr, crt = directory / f"{name}.key", directory / f"{name}.csr", directory / f"{name}.crt"
    if not crt.exists():
        ext = directory / f"{name}.ext"
        ext.write_text(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={host}")
        _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_crt), "-CAkey", str(ca_key), "-CAcreateserial",
                 "-out", str(crt), "-days", "3650", "-extfile", str(ext))
    return key, crt


def certificates():
    """The test PKI: the trusted CA's localhost certificate, plus two that must be refused."""
    return {
        "trusted": make_server_cert(PKI, "localhost", "ca", "localhost"),
        "unknown_ca": make_server_cert(PKI, "stranger", "stranger-ca", "localhost"),
        "wrong_host": make_server_cert(PKI, "otherhost", "ca", "other.example"),
        "ca_crt": PKI / "ca.crt",
    }
