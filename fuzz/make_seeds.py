"""Writes seed corpora for the fuzz targets from the web platform's URL test data."""

import hashlib
import json
import os
import sys


def write(folder, data):
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def enc(text):
    # Some cases hold lone surrogates on purpose; keep their bytes.
    return text.encode("utf-8", "surrogatepass")


def main(testdata, out):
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


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
