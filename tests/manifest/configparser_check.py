"""Another INI reader reads what our writer wrote: Python's configparser, raw (no interpolation),
strict (a repeated section or key is an error), finds the same sections, keys and values as our
reader, and the entries hold each file's own path, signature, size and local date.
usage: configparser_check.py <manifest_host>"""
import configparser
import hashlib
import os
import subprocess
import sys
import tempfile
import time

host = sys.argv[1]
with tempfile.TemporaryDirectory(prefix="korval-configparser.") as tree:
    files = {"readme.txt": b"readme", "user.cfg": b"user", "data.bin": os.urandom(5000),
             "docs/guide.txt": b"", "docs/a b.txt": b"blank in the name",
             "help/images/logo.png": b"png"}
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    manifest = os.path.join(tree, "MANIFEST.TXT")
    with open(manifest, "wb") as f:
        f.write(b"[PRODUCT]\r\nFolders=docs,help\\images\r\nExclude=user.cfg\r\n")
    result = subprocess.run([host, "build", tree + "/"], check=True, capture_output=True, text=True)
    assert result.stdout.split() == ["6"], result.stdout

    parser = configparser.RawConfigParser(strict=True, interpolation=None)
    parser.optionxform = str  # keep the case of key names
    parser.read(manifest)
    assert parser.sections() == ["PRODUCT", "FILES", "EXCLUDEDFILES"], parser.sections()

    pairs = [(s, k) for s in parser.sections() for k in parser[s]]
    ours = subprocess.run([host, "read", manifest] + [x for p in pairs for x in p], check=True,
                          capture_output=True, text=True).stdout.split("\n")[:-1]
    for (section, key), value in zip(pairs, ours):
        assert parser[section][key] == value, (section, key, parser[section][key], value)
    assert len(ours) == len(pairs)

    def entry(name):
        path = os.path.join(tree, name)
        data = open(path, "rb").read()
        day = time.localtime(os.stat(path).st_mtime)
        return "%s,%s,%d,%d-%d-%d" % (name.replace("/", "\\"), hashlib.md5(data).hexdigest(),
                                       len(data), day.tm_year, day.tm_mon, day.tm_mday)

    recorded = sorted(parser["FILES"].values())
    assert recorded == sorted(entry(n) for n in files if n != "user.cfg"), recorded
    assert list(parser["EXCLUDEDFILES"].values()) == [entry("user.cfg")]
    assert parser["PRODUCT"]["NextFile"] == "6" and parser["PRODUCT"]["NextFileExc"] == "2"
    print("configparser: %d sections, %d keys, the same values as ours" % (
        len(parser.sections()), len(pairs)))
