#!/usr/bin/env python3
"""Signs an update release for installations that carry the publisher's key.

The key is ECDSA P-256. An installation checks the signature in "wardenhive.xml.sig"
(beside the manifest, and fetched from the manifest's url + ".sig") over the exact bytes
of "wardenhive.xml", and every downloaded file against the "sha256" attribute of its file
entry. The signature file holds r||s (32 bytes each) as 128 hex digits.

    sign_update.py genkey PRIVATE.pem [--public-out FILE]
        Makes a key pair. Keep PRIVATE.pem secret; the public key, printed (or written to
        FILE) as 128 hex digits (the point X||Y), goes into the build (QUILL_UPDATE_KEY_FILE, a file holding
        those digits) or, for test installations, into wardenhive.ini as [common] updatekey.

    sign_update.py sign RELEASE_DIR PRIVATE.pem [--manifest NAME]
        Adds (or replaces) sha256="..." in every file entry of RELEASE_DIR/wardenhive.xml
        whose file lies in RELEASE_DIR (paths use "\\" between folders), then writes
        RELEASE_DIR/wardenhive.xml.sig. Sign last: any later change to the manifest breaks
        the signature.

Uses the openssl command line and nothing outside the Python standard library.
"""

import argparse
import hashlib
import html
import os
import re
import subprocess
import sys
import tempfile

MANIFEST = "wardenhive.xml"
SIGNATURE_SUFFIX = ".sig"

# A start tag with a path attribute: a file entry of the manifest.
FILE_TAG = re.compile(r'<([A-Za-z_][\w.-]*)(\s[^<>]*?\bpath\s*=\s*"([^"]*)"[^<>]*?)(/?)>')
SHA_ATTRIBUTE = re.compile(r'\s+sha256\s*=\s*"[^"]*"')


def openssl(*args, data=None):
    result = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if result.returncode != 0:
        raise SystemExit("openssl %s failed: %s" % (args[0], result.stderr.decode(errors="replace")))
    return result.stdout


def public_key_hex(private_pem):
    """The public point X||Y as 128 lowercase hex digits."""
    der = openssl("ec", "-in", private_pem, "-pubout", "-outform", "DER")
    point = der[-65:]  # the SubjectPublicKeyInfo ends with the uncompressed point 04||X||Y
    if len(point) != 65 or point[0] != 4:
        raise SystemExit("not a P-256 key: " + private_pem)
    return point[1:].hex()


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def add_sha256(manifest_text, release_dir):
    """The manifest with sha256 set on every file entry whose file lies in release_dir."""
    def replace(match):
        name, attributes, path, closing = match.groups()
        relative = html.unescape(path)
        parts = [p for p in re.split(r"[\\/]", relative) if p]
        local = os.path.join(release_dir, *parts) if parts else ""
        if not parts or relative in (MANIFEST, MANIFEST + SIGNATURE_SUFFIX) or \
                not os.path.isfile(local) or ".." in parts:
            return match.group(0)
        attributes = SHA_ATTRIBUTE.sub("", attributes).rstrip()
        return '<%s%s sha256="%s"%s>' % (name, attributes, file_sha256(local), closing)
    return FILE_TAG.sub(replace, manifest_text)


def der_to_raw(signature):
    """ECDSA-Sig-Value (DER SEQUENCE of two INTEGERs) to r||s of 32 bytes each."""
    def read(data, at, tag):
        if data[at] != tag:
            raise ValueError("unexpected DER tag")
        length = data[at + 1]
        at += 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[at:at + count], "big")
            at += count
        return data[at:at + length], at + length
    body, _ = read(signature, 0, 0x30)
    r, at = read(body, 0, 0x02)
    s, _ = read(body, at, 0x02)
    out = b""
    for value in (r, s):
        value = value.lstrip(b"\0")
        if len(value) > 32:
            raise ValueError("integer too long for P-256")
        out += value.rjust(32, b"\0")
    return out


def sign_bytes(data, private_pem):
    """The signature over data as 128 lowercase hex digits."""
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
        name = f.name
    try:
        der = openssl("dgst", "-sha256", "-sign", private_pem, name)
    finally:
        os.remove(name)
    return der_to_raw(der).hex()


def write_whole(path, data):
    temp = path + ".tmp"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)


def sign_release(release_dir, private_pem, manifest_name=MANIFEST):
    manifest_path = os.path.join(release_dir, manifest_name)
    with open(manifest_path, "rb") as f:
        raw = f.read()
    bom = b"\xef\xbb\xbf" if raw.startswith(b"\xef\xbb\xbf") else b""
    text = add_sha256(raw[len(bom):].decode("utf-8"), release_dir)
    signed = bom + text.encode("utf-8")
    write_whole(manifest_path, signed)
    write_whole(manifest_path + SIGNATURE_SUFFIX, (sign_bytes(signed, private_pem) + "\n").encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    genkey = commands.add_parser("genkey", help="make a key pair")
    genkey.add_argument("private_pem")
    genkey.add_argument("--public-out", help="also write the public key hex to this file")
    sign = commands.add_parser("sign", help="add sha256 values and sign a release's manifest")
    sign.add_argument("release_dir")
    sign.add_argument("private_pem")
    sign.add_argument("--manifest", default=MANIFEST)
    args = parser.parse_args()

    if args.command == "genkey":
        pem = openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout")
        old = os.umask(0o077)
        try:
            write_whole(args.private_pem, pem)
        finally:
            os.umask(old)
        public = public_key_hex(args.private_pem)
        if args.public_out:
            write_whole(args.public_out, (public + "\n").encode())
        else:
            print(public)
    else:
        sign_release(args.release_dir, args.private_pem, args.manifest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
