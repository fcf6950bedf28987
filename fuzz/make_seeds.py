"""Writes seed corpora for the fuzz targets: URLs from the web platform's URL test data,
versions, manifests and minisign files from the unit tests' cases, and valid window-state files
and launch messages."""

import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write(folder, data):
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def enc(text):
    # Some cases hold lone surrogates on purpose; keep their bytes.
    return text.encode("utf-8", "surrogatepass")


def url_seeds(testdata, out):
    with open(os.path.join(testdata, "urltestdata.json"), encoding="utf-8") as f:
        for case in json.load(f):
            if not isinstance(case, dict):
                continue
            data = enc(case["input"])
            if case.get("base"):
                data = enc(case["base"]) + b"\0" + data
            write(os.path.join(out, "url"), data)
    with open(os.path.join(testdata, "toascii.json"), encoding="utf-8") as f:
        for case in json.load(f):
            if isinstance(case, dict):
                write(os.path.join(out, "url"), b"https://" + enc(case["input"]) + b"/")
    with open(os.path.join(testdata, "urlpatterntestdata.json"), encoding="utf-8") as f:
        for case in json.load(f):
            args = case.get("pattern") or []
            if not args or not isinstance(args[0], str):
                continue
            data = b"\0" + enc(args[0])
            if len(args) > 1 and isinstance(args[1], str):
                data += b"\0" + enc(args[1])
            write(os.path.join(out, "url_pattern"), data)
            for url in case.get("inputs") or []:
                if isinstance(url, str):
                    write(os.path.join(out, "url"), enc(url))


def test_source(path):
    with open(os.path.join(ROOT, "tests", "unit", path), encoding="utf-8") as f:
        return f.read()


def c_strings(source):
    """The ordinary string literals of a C++ source, as bytes, escapes resolved."""
    out = []
    for body in re.findall(r'(?<![R\w])"((?:[^"\\\n]|\\.)*)"', source):
        data = bytearray()
        i = 0
        raw = body.encode("utf-8")
        while i < len(raw):
            if raw[i] != ord("\\"):
                data.append(raw[i])
                i += 1
                continue
            c = chr(raw[i + 1])
            if c == "x":
                digits = re.match(rb"[0-9a-fA-F]+", raw[i + 2:]).group(0)
                data.append(int(digits, 16) & 0xFF)
                i += 2 + len(digits)
            else:
                data += {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0"}.get(c, c.encode())
                i += 2
        out.append(bytes(data))
    return out


def semver_seeds(out):
    texts = [s for s in c_strings(test_source("base/semver_test.cpp")) if s[:1].isdigit()]
    for i, text in enumerate(texts):
        write(os.path.join(out, "semver"), text)
        # Neighbours in the tests' tables are often ordered pairs.
        write(os.path.join(out, "semver"), b"\0".join(texts[i:i + 3]))


def manifest_seeds(out):
    for path in ("updater/manifest_test.cpp", "updater/check_test.cpp"):
        for body in re.findall(r'R"\((.*?)\)"', test_source(path), re.S):
            write(os.path.join(out, "manifest"), body.encode("utf-8"))


def minisign_seeds(out):
    folder = os.path.join(out, "minisign")
    archive = b"an update archive \x01\x02\xff the bytes do not matter"
    # Genuine mode: the signed-version cases' trusted comments, each edited nowhere and once.
    comments = re.findall(r'\{"([^"]*)", "[^"]*", (?:true|false), "[^"]*"\}',
                          test_source("updater/signature_test.cpp"))
    for comment in comments:
        comment = comment.replace("\\t", "\t").encode()
        for mode in (1, 3, 5, 7):
            write(folder, bytes([mode]) + comment + b"\0" + archive + b"\0")
            write(folder, bytes([mode]) + comment + b"\0" + archive + b"\0\0\x30\xff")
    # Free mode: files the minisign command made, as files and as the settings' base64 texts.
    if not shutil.which("minisign"):
        return
    with tempfile.TemporaryDirectory() as tmp:
        pub, key, data = (os.path.join(tmp, n) for n in ("k.pub", "k.key", "a.tar.gz"))
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True,
                       capture_output=True)
        with open(data, "wb") as f:
            f.write(archive)
        for legacy in (False, True):
            sig = data + ".minisig"
            subprocess.run(["minisign", "-S"] + (["-l"] if legacy else []) +
                           ["-s", key, "-m", data, "-x", sig,
                            "-t", "timestamp:1\tfile:a.tar.gz\tversion:0.2.0"],
                           check=True, capture_output=True)
            with open(pub, "rb") as f:
                pub_file = f.read()
            with open(sig, "rb") as f:
                sig_file = f.read()
            for announced in (b"0.2.0", b"0.2.1"):
                rest = b"\0" + archive + b"\0" + announced
                write(folder, b"\0" + pub_file + b"\0" + sig_file + rest)
                write(folder, b"\4" + pub_file + b"\0" + sig_file + rest)
                write(folder, b"\2" + base64.b64encode(pub_file) + b"\0" +
                      base64.b64encode(sig_file) + rest)


def instance_state_seeds(out):
    folder = os.path.join(out, "instance_state")
    record = {"width": 1280, "height": 820, "x": 320, "y": 130, "prev_x": 0, "prev_y": -20,
              "maximized": False, "visible": True, "decorated": True, "fullscreen": False}
    for states in ({"main": record}, {"main": record, "other": list(record.values())}, {}):
        write(folder, json.dumps(states, indent=2).encode())
    for message in (b"/home/u\0\0/usr/bin/kavuno_desktop", b"/\0\0app\0\0--x\0\xed\x95\x9c", b""):
        write(folder, message)


def main(testdata, out):
    url_seeds(testdata, out)
    semver_seeds(out)
    manifest_seeds(out)
    minisign_seeds(out)
    instance_state_seeds(out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
