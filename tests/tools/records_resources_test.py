"""The records resources tool, tools/records_resources/records_resources.py, on folders
made here: `lay` leaves exactly the source's entries with their modes whatever the umask
and whatever stood there before; `assemble` gives the same bytes twice and leaves out what
never ships; `manifests` describes a folder and refuses one it could not describe.

Usage: python3 records_resources_test.py TOOL INTERPRETER STDLIB
"""

import hashlib
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

TOOL = ""
INTERPRETER = ""
STDLIB = ""


def run_tool(*arguments, umask=0o022):
    def set_umask():
        os.umask(umask)

    return subprocess.run([sys.executable, "-I", "-B", TOOL, *arguments], capture_output=True, text=True,
                          timeout=300, preexec_fn=set_umask)


def tree(folder):
    """{relative path: (kind, mode, bytes or None)} of everything below `folder`."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, folder)
            if stat.S_ISLNK(info.st_mode):
                found[relative] = ("link", None, None)
            elif stat.S_ISDIR(info.st_mode):
                found[relative] = ("dir", stat.S_IMODE(info.st_mode), None)
            else:
                with open(path, "rb") as content:
                    found[relative] = ("file", stat.S_IMODE(info.st_mode), content.read())
    return found


class Lay(unittest.TestCase):
    def test_leaves_exactly_the_source_with_its_modes(self):
        cases = [
            ("into nothing", lambda destination: None),
            ("over a stray file", lambda d: open(os.path.join(d, "stray.py"), "w").close()),
            ("over a stray directory", lambda d: os.makedirs(os.path.join(d, "lib-dynload", "__pycache__"))),
            ("over a link", lambda d: os.symlink("/usr/bin", os.path.join(d, "python3"))),
            ("over wide modes", lambda d: os.chmod(d, 0o777)),
        ]
        expected = {
            "python3": ("file", 0o755, b"#!program\n"),
            "python3._pth": ("file", 0o644, b"python311.zip\nlib-dynload\n"),
            "lib-dynload": ("dir", 0o755, None),
            "lib-dynload/_json.so": ("file", 0o644, b"\x7fELF"),
        }
        for name, plant in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                source = os.path.join(work, "source")
                os.makedirs(os.path.join(source, "lib-dynload"))
                for relative, (kind, mode, content) in expected.items():
                    if kind == "file":
                        with open(os.path.join(source, relative), "wb") as target:
                            target.write(content)
                        os.chmod(os.path.join(source, relative), mode)
                destination = os.path.join(work, "out", "records-runtime", "linux")
                if name != "into nothing":
                    os.makedirs(destination)
                    plant(destination)
                result = run_tool("lay", "--source", source, "--destination", destination, umask=0o077)
                self.assertEqual(result.returncode, 0, f"{name}: {result.stderr}")
                self.assertEqual(tree(destination), expected, name)
                self.assertEqual(stat.S_IMODE(os.lstat(destination).st_mode), 0o755, name)
                if name == "into nothing":
                    for made in ("out", "out/records-runtime"):
                        self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(work, made)).st_mode), 0o755, name)

    def test_refuses_a_missing_source(self):
        with tempfile.TemporaryDirectory() as work:
            result = run_tool("lay", "--source", os.path.join(work, "none"), "--destination", work)
            self.assertNotEqual(result.returncode, 0)


class Assemble(unittest.TestCase):
    def test_same_bytes_every_time_without_what_never_ships(self):
        with tempfile.TemporaryDirectory() as work:
            outputs = [os.path.join(work, name) for name in ("first", "second")]
            for output in outputs:
                result = run_tool("assemble", "--interpreter", INTERPRETER, "--stdlib", STDLIB, "--output", output)
                self.assertEqual(result.returncode, 0, result.stderr)
            first, second = (tree(output) for output in outputs)
            self.assertEqual(first, second)
            self.assertEqual(first["python3"][1], 0o755)
            with open(os.path.join(outputs[0], "python3._pth"), "rb") as pth:
                self.assertEqual(pth.read(), b"python311.zip\nlib-dynload\n")
            with zipfile.ZipFile(os.path.join(outputs[0], "python311.zip")) as archive:
                names = archive.namelist()
                infos = archive.infolist()
            self.assertEqual(names, sorted(names))
            self.assertIn("os.py", names)
            self.assertIn("sqlite3/__init__.py", names)
            self.assertEqual({info.date_time for info in infos}, {(1980, 1, 1, 0, 0, 0)})
            never = re.compile(r"(^|/)(test|tests|idlelib|tkinter|ensurepip|lib2to3|site-packages|dist-packages)/")
            self.assertEqual([n for n in names if never.search(n) or not n.endswith(".py")], [])
            self.assertTrue(all(name.endswith(".so") for name in os.listdir(os.path.join(outputs[0], "lib-dynload"))))


class Manifests(unittest.TestCase):
    def write_sources(self, work, plant):
        local = os.path.join(work, "local-records")
        runtime = os.path.join(work, "runtime")
        os.makedirs(os.path.join(local, "contracts"))
        os.makedirs(os.path.join(local, "__pycache__"))
        os.makedirs(runtime)
        for path, content in (("local-records/a.py", b"a\n"), ("local-records/contracts/c.json", b"{}"),
                              ("local-records/__pycache__/a.cpython-311.pyc", b"cache"), ("runtime/python3", b"")):
            with open(os.path.join(work, path), "wb") as target:
                target.write(content)
        plant(work)
        output = os.path.join(work, "generated", "manifests.cpp")
        return run_tool("manifests", "--local-records", local, "--runtime", runtime, "--output", output), output

    def test_describes_each_folder_or_refuses_it(self):
        cases = [
            ("plain folders", lambda work: None, True),
            ("a link in a folder", lambda work: os.symlink("a.py", os.path.join(work, "local-records", "b.py")), False),
            ("an empty runtime", lambda work: os.unlink(os.path.join(work, "runtime", "python3")), False),
            ("a file past 32 MiB",
             lambda work: os.truncate(os.path.join(work, "runtime", "python3"), 33_554_433), False),
        ]
        for name, plant, succeeds in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                result, output = self.write_sources(work, plant)
                self.assertEqual(result.returncode == 0, succeeds, f"{name}: {result.stderr}")
                if not succeeds:
                    self.assertFalse(os.path.exists(output), name)
                    continue
                with open(output) as source:
                    texts = dict(re.findall(r'const std::string_view (\w+) = R"manifest\((.*)\)manifest";',
                                            source.read()))
                local = json.loads(texts["kLocalRecordsManifest"])
                runtime = json.loads(texts["kRecordsRuntimeManifest"])
                self.assertEqual(local, {"complete": True, "version": 1, "files": {
                    "a.py": {"bytes": 2, "sha256": hashlib.sha256(b"a\n").hexdigest()},
                    "contracts/c.json": {"bytes": 2, "sha256": hashlib.sha256(b"{}").hexdigest()}}}, name)
                self.assertEqual(runtime["total_bytes"], 0, name)
                self.assertEqual(list(runtime["files"]), ["python3"], name)


if __name__ == "__main__":
    TOOL, INTERPRETER, STDLIB = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1])
