#!/usr/bin/env python3
"""The test certification and authorisation service, for tests and the demo. Every piece of
cryptography is done by the openssl command line.

  orva_authority.py code --key KEY.pem --req REQCODE [--admin-pin PIN] [--device-key KEY]
                         [--type N] [--sn SN] [--show]
      An authorisation code ("authCode") for a request ("reqCode" of "gen_auth_req").

  orva_authority.py issue --pki DIR --key KEY.pem --csr CSR [--admin-pin PIN] [--type N]
                          [--sn SN] [--subject SUBJ] [--serial N]
      Issues for the reply of "gen_cert_csr" (Base64 request, "|", Base64 authorisation
      request): a signature certificate for the request's key and an exchange key pair with its
      certificate, from the test PKI's SM2 or RSA CA, and prints one JSON object with every
      import payload:
        alg       1 RSA (the request is a PKCS#10) or 2 SM2 (a 132-byte public key blob)
        signCert, exchCert   Base64 DER
        keyPair   SM2: the ENVELOPEDKEYBLOB (SM4-ECB key wrapped to the signature key);
                  RSA: the exchange key's PRIVATEKEYBLOB body, 3DES-CBC (zero IV) encrypted
        symmAlg, symmKey     RSA: 8 and the 3DES key, RSA-encrypted to the signature key
        pfx, pfxLegacy       RSA: PKCS#12 of the exchange pair with the code's password, in
                             current and legacy algorithms
        authCode  an import code (type 4) for the token, with --admin-pin as its PIN field
        subject, exchKeyPem  the issued subject and the exchange key (PEM, for checks)

Requests ("reqCode") are Base64 of the service-key encryption (RSA PKCS#1 v1.5, or SM2) of
  4 | type | n | serial number | 36 | 08 02 00 00 | 0x6603 | 0x18 | 24-byte 3DES key
(integers 32-bit little-endian), bytes reversed. Codes are Base64 of the triple-DES CBC
encryption (zero IV, PKCS#7 padding) with that key of
  4 | type | n | serial number | m | administrator PIN [| k | device key, type 1 only].
--type and --sn issue the code with another type or serial number than asked for. Exit 1 on a
malformed request.
"""
import argparse
import base64
import json
import os
import re
import secrets
import struct
import subprocess
import sys
import tempfile

KEY_BLOB_HEADER = bytes([0x08, 0x02, 0x00, 0x00]) + struct.pack("<II", 0x6603, 0x18)
SM2_ID = "1234567812345678"
SGD_SM4_ECB = 0x00000401
SYMM_3DES_CBC = 8
# SubjectPublicKeyInfo of an SM2 key up to its 65-byte point.
SM2_SPKI_PREFIX = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d034200")
HERE = os.path.dirname(os.path.abspath(__file__))


def fail(text):
    print("orva_authority: " + text, file=sys.stderr)
    sys.exit(1)


def openssl(args, data=b"", env=None):
    r = subprocess.run(["openssl"] + args, input=data, capture_output=True, timeout=60, env=env)
    if r.returncode != 0:
        fail("openssl %s failed: %s" % (args[0], r.stderr.decode(errors="replace").strip()))
    return r.stdout


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text, what):
    try:
        return base64.b64decode(text, validate=True)
    except ValueError:
        fail("%s is not Base64" % what)


# ---- authorisation requests and codes ------------------------------------------------------

def parse_request(plain):
    def u32(at):
        if at + 4 > len(plain):
            fail("request too short")
        return struct.unpack_from("<I", plain, at)[0]

    if u32(0) != 4:
        fail("request does not start with 4")
    req_type, n = u32(4), u32(8)
    if n > 64 or 12 + n > len(plain):
        fail("bad serial number length %d" % n)
    sn = plain[12:12 + n]
    at = 12 + n
    if u32(at) != 36 or plain[at + 4:at + 16] != KEY_BLOB_HEADER:
        fail("bad key blob")
    key = plain[at + 16:at + 40]
    if len(key) != 24 or at + 40 != len(plain):
        fail("bad key length")
    return req_type, sn, key


def open_request(key_pem, req_b64):
    cipher = unb64(req_b64, "the request")[::-1]
    return parse_request(openssl(["pkeyutl", "-decrypt", "-inkey", key_pem], cipher))


def make_code(key, code_type, sn, admin_pin, device_key=b""):
    rec = struct.pack("<III", 4, code_type, len(sn)) + sn
    rec += struct.pack("<I", len(admin_pin)) + admin_pin
    if code_type == 1:
        rec += struct.pack("<I", len(device_key)) + device_key
    return b64(openssl(["enc", "-des-ede3-cbc", "-K", key.hex(), "-iv", "0" * 16], rec))


def code_for(key_pem, req_b64, admin_pin, device_key="", code_type=None, sn=None):
    req_type, req_sn, key = open_request(key_pem, req_b64)
    return make_code(key, req_type if code_type is None else code_type,
                     req_sn if sn is None else sn.encode(), admin_pin.encode(), device_key.encode())


# ---- certificates -----------------------------------------------------------------------------

class Work:
    """A private folder for one issuance and the openssl calls that need the test PKI."""

    def __init__(self, pki):
        self.pki = pki
        self.dir = tempfile.mkdtemp(prefix="orva-authority-")
        self.env = dict(os.environ, PKI_CA_DIR=self.dir, PKI_TSA_DIR=self.dir,
                        OPENSSL_CONF=os.path.join(HERE, "..", "pki", "openssl.cnf"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def cleanup(self):
        for name in os.listdir(self.dir):
            os.unlink(self.path(name))
        os.rmdir(self.dir)

    def certificate(self, pub_pem, subject, ca, profile, serial, sm2):
        """A certificate for a public key (no private key needed), issued by a CA of the PKI."""
        out = self.path("cert-%x.der" % serial)
        args = ["x509", "-new", "-subj", subject, "-utf8", "-force_pubkey", pub_pem,
                "-CA", os.path.join(self.pki, "certs", ca + ".pem"),
                "-CAkey", os.path.join(self.pki, "keys", ca + ".pem"),
                "-set_serial", str(serial), "-days", "730",
                "-extfile", self.env["OPENSSL_CONF"], "-extensions", profile,
                "-outform", "DER", "-out", out]
        args += ["-sm3", "-sigopt", "distid:" + SM2_ID] if sm2 else ["-sha256"]
        openssl(args, env=self.env)
        return self.read(os.path.basename(out))


def key_text_field(text, name):
    """The hex bytes of one field of `openssl pkey|rsa -text` output."""
    m = re.search(r"^%s:\s*(?:\d+ \(0x[0-9a-f]+\))?\n((?:\s+[0-9a-f:]+\n)+)" % re.escape(name), text, re.M)
    if not m:
        fail("no %s in the key text" % name)
    return bytes.fromhex(re.sub(r"[\s:]", "", m.group(1)))


def der_items(data):
    """The items (tag, value) of one DER SEQUENCE."""
    def length(at):
        n = data[at]
        if n < 0x80:
            return n, at + 1
        k = n & 0x7F
        return int.from_bytes(data[at + 1:at + 1 + k], "big"), at + 1 + k

    if data[0] != 0x30:
        fail("not a DER sequence")
    total, at = length(1)
    end = at + total
    items = []
    while at < end:
        tag = data[at]
        n, at = length(at + 1)
        items.append((tag, data[at:at + n]))
        at += n
    return items


def right(value, width):
    value = value.lstrip(b"\x00")
    if len(value) > width:
        fail("value too long")
    return b"\x00" * (width - len(value)) + value


def issue_sm2(w, blob, subject, serial):
    if len(blob) != 132 or struct.unpack_from("<I", blob, 0)[0] != 256:
        fail("the SM2 request is not a 132-byte public key blob of 256 bits")
    x, y = blob[4 + 32:4 + 64], blob[68 + 32:68 + 64]
    sign_pub = w.write("sign.pub.pem", openssl(["pkey", "-pubin", "-inform", "DER"],
                                               SM2_SPKI_PREFIX + b"\x04" + x + y))
    sign_cert = w.certificate(sign_pub, subject, "sm2-ca", "v3_sign", serial, True)

    exch_key = w.write("exch.pem", openssl(["genpkey", "-algorithm", "SM2"]))
    exch_pub = w.write("exch.pub.pem", openssl(["pkey", "-in", exch_key, "-pubout"]))
    exch_cert = w.certificate(exch_pub, subject, "sm2-ca", "v3_exch", serial + 1, True)
    text = openssl(["pkey", "-in", exch_key, "-text", "-noout"]).decode()
    d = right(key_text_field(text, "priv"), 32)
    point = key_text_field(text, "pub")

    # The exchange key's scalar under a fresh SM4 key, and that key under the signature key.
    symm = secrets.token_bytes(16)
    enc_d = openssl(["enc", "-sm4-ecb", "-K", symm.hex(), "-nopad"], d)
    c = der_items(openssl(["pkeyutl", "-encrypt", "-pubin", "-inkey", sign_pub], symm))
    cx, cy, c3, c2 = (v for _, v in c)
    blob = struct.pack("<III", 1, SGD_SM4_ECB, 256)
    blob += b"\x00" * 32 + enc_d
    blob += struct.pack("<I", 256) + b"\x00" * 32 + point[1:33] + b"\x00" * 32 + point[33:65]
    blob += b"\x00" * 32 + right(cx, 32) + b"\x00" * 32 + right(cy, 32) + c3
    blob += struct.pack("<I", len(c2)) + c2
    return {"alg": 2, "signCert": b64(sign_cert), "exchCert": b64(exch_cert), "keyPair": b64(blob),
            "exchKeyPem": open(exch_key).read()}


def private_key_blob_body(text, bits):
    """The platform's PRIVATEKEYBLOB without its 8-byte header, from `openssl rsa -text`."""
    full, half = bits // 8, bits // 16
    le = lambda v, n: right(v, n)[::-1]
    e = int.from_bytes(key_text_field_int(text, "publicExponent"), "big")
    body = struct.pack("<III", 0x32415352, bits, e)
    body += le(key_text_field(text, "modulus"), full)
    for name in ("prime1", "prime2", "exponent1", "exponent2", "coefficient"):
        body += le(key_text_field(text, name), half)
    body += le(key_text_field(text, "privateExponent"), full)
    return body


def key_text_field_int(text, name):
    m = re.search(r"^%s:\s*(\d+)" % re.escape(name), text, re.M)
    if not m:
        fail("no %s in the key text" % name)
    v = int(m.group(1))
    return v.to_bytes((v.bit_length() + 7) // 8, "big")


def issue_rsa(w, req_der, subject, serial, password):
    req = w.write("req.der", req_der)
    openssl(["req", "-inform", "DER", "-in", req, "-verify", "-noout"])
    sign_pub = w.write("sign.pub.pem", openssl(["req", "-inform", "DER", "-in", req, "-pubkey", "-noout"]))
    if subject is None:
        subject = openssl(["req", "-inform", "DER", "-in", req, "-subject", "-noout",
                           "-nameopt", "compat"]).decode().strip()
        subject = subject[len("subject="):] if subject.startswith("subject=") else subject
        if not subject.startswith("/"):
            subject = "/" + subject
    bits = int(re.search(r"\((\d+) bit\)", openssl(["pkey", "-pubin", "-in", sign_pub, "-text", "-noout"])
                         .decode()).group(1))
    sign_cert = w.certificate(sign_pub, subject, "rsa-ca", "v3_sign", serial, False)

    exch_key = w.write("exch.pem", openssl(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits]))
    exch_pub = w.write("exch.pub.pem", openssl(["pkey", "-in", exch_key, "-pubout"]))
    exch_cert = w.certificate(exch_pub, subject, "rsa-ca", "v3_exch", serial + 1, False)
    body = private_key_blob_body(openssl(["rsa", "-in", exch_key, "-text", "-noout"]).decode(), bits)

    session = secrets.token_bytes(24)
    key_pair = openssl(["enc", "-des-ede3-cbc", "-K", session.hex(), "-iv", "0" * 16], body)
    wrapped = openssl(["pkeyutl", "-encrypt", "-pubin", "-inkey", sign_pub], session)
    exch_cert_pem = w.write("exch.cert.pem", openssl(["x509", "-inform", "DER"], exch_cert))
    pfx_args = ["pkcs12", "-export", "-inkey", exch_key, "-in", exch_cert_pem, "-passout", "pass:" + password]
    pfx = openssl(pfx_args)
    pfx_legacy = openssl(pfx_args + ["-legacy", "-provider", "legacy", "-provider", "default"])
    return {"alg": 1, "signCert": b64(sign_cert), "exchCert": b64(exch_cert), "keyPair": b64(key_pair),
            "symmAlg": SYMM_3DES_CBC, "symmKey": b64(wrapped), "pfx": b64(pfx), "pfxLegacy": b64(pfx_legacy),
            "exchKeyPem": open(exch_key).read()}


def issue(a):
    if "|" not in a.csr:
        fail("the reply of gen_cert_csr has no '|'")
    request_b64, auth_req = a.csr.split("|", 1)
    request = unb64(request_b64, "the request")
    # Every issuance gets serial numbers of its own, as a real authority's would be.
    serial = a.serial if a.serial is not None else (secrets.randbits(62) << 1) | 0x1000
    w = Work(a.pki)
    try:
        if len(request) == 132:
            out = issue_sm2(w, request, a.subject or "/C=CN/O=OrvaDesk Test/OU=Users/CN=Issued SM2", serial)
        else:
            out = issue_rsa(w, request, a.subject, serial, a.admin_pin)
    finally:
        w.cleanup()
    out["authCode"] = code_for(a.key, auth_req, a.admin_pin, "", a.type, a.sn)
    print(json.dumps(out))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("code", help="an authorisation code for a request")
    c.add_argument("--key", required=True, help="the service's private key (PEM)")
    c.add_argument("--req", required=True, help="the Base64 request")
    c.add_argument("--admin-pin", default="", help="the token's administrator PIN")
    c.add_argument("--device-key", default="", help="the device authentication key (type 1)")
    c.add_argument("--type", type=int, help="issue this type instead of the requested one")
    c.add_argument("--sn", help="issue for this serial number instead of the requested one")
    c.add_argument("--show", action="store_true", help="print the request, issue nothing")
    i = sub.add_parser("issue", help="certificates and import payloads for a gen_cert_csr reply")
    i.add_argument("--pki", required=True, help="the test PKI folder")
    i.add_argument("--key", required=True, help="the authorisation service's private key (PEM)")
    i.add_argument("--csr", required=True, help="the reply of gen_cert_csr")
    i.add_argument("--admin-pin", default="", help="the code's PIN field (the PKCS#12 password)")
    i.add_argument("--type", type=int, help="issue the code with this type")
    i.add_argument("--sn", help="issue the code for this serial number")
    i.add_argument("--subject", help="the certificates' subject (SM2; RSA takes the request's)")
    i.add_argument("--serial", type=lambda s: int(s, 0), help="the signature certificate's serial (default: random)")
    a = p.parse_args()

    if a.cmd == "issue":
        issue(a)
    elif a.show:
        req_type, sn, _ = open_request(a.key, a.req)
        print("type=%d sn=%s" % (req_type, sn.decode()))
    else:
        print(code_for(a.key, a.req, a.admin_pin, a.device_key, a.type, a.sn))


if __name__ == "__main__":
    main()
