"""The check on compile commands, scripts/check-tree-paths, on planted command lists: it
must fail on a definition whose value holds the checkout's or the build directory's path,
in every way a definition is written, naming the file; and pass path arguments the
compiler cache rewrites, values outside the tree and a folder that only shares a prefix.

Usage: python3 check_tree_paths_test.py PATH/TO/check-tree-paths
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = ""
TREE = "/clones/selka"
BUILD = "/clones/selka/build/asan"


def run_on(entries: list) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as root:
        commands = pathlib.Path(root) / "compile_commands.json"
        commands.write_text(json.dumps(entries))
        return subprocess.run([sys.executable, CHECK, str(commands), TREE, BUILD], capture_output=True,
                              text=True, timeout=60)


def command(file: str, *flags: str) -> dict:
    line = " ".join(["/usr/bin/c++", *flags, "-c", f"{TREE}/{file}"])
    return {"directory": BUILD, "command": line, "file": f"{TREE}/{file}"}


class CheckTreePaths(unittest.TestCase):
    def test_passes_commands_whose_definitions_hold_no_path_of_the_tree(self):
        result = run_on([
            command("tests/a_test.cpp", f"-I{TREE}/tests", f"-isystem {BUILD}/include",
                    f"-ffile-prefix-map={TREE}=.", "-DSELKA_STANDINS_DIR=selka_tree_path_standins_dir()",
                    '-DSELKA_PYTHON3=\\"/usr/bin/python3\\"', '-DSELKA_OTHER=\\"/clones/selka-two/tests\\"',
                    "-DNDEBUG"),
            {"directory": BUILD, "file": f"{TREE}/src/b.cpp",
             "arguments": ["/usr/bin/c++", "-DSELKA_VERSION=\"0.1\"", "-c", f"{TREE}/src/b.cpp"]},
        ])
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_fails_on_each_definition_that_holds_a_path_of_the_tree(self):
        cases = [
            ("a source path", [f'-DSELKA_UI_DIR=\\"{TREE}/ui\\"'], "SELKA_UI_DIR"),
            ("a build path", [f'-DSELKA_PROBE=\\"{BUILD}/tests/probe\\"'], "SELKA_PROBE"),
            ("the checkout itself", [f'-DSELKA_ROOT=\\"{TREE}\\"'], "SELKA_ROOT"),
            ("a definition as two arguments", ["-D", f'SELKA_FIXTURE=\\"{TREE}/tests/f.json\\"'],
             "SELKA_FIXTURE"),
        ]
        for name, flags, macro in cases:
            with self.subTest(name):
                result = run_on([command("tests/c_test.cpp", *flags)])
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{TREE}/tests/c_test.cpp: -D{macro}=", result.stdout)
        with self.subTest("an argument list"):
            result = run_on([{"directory": BUILD, "file": f"{TREE}/tests/d.cpp",
                              "arguments": ["/usr/bin/c++", f'-DSELKA_UI_DIR="{TREE}/ui"', "-c", "d.cpp"]}])
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn(f"{TREE}/tests/d.cpp: -DSELKA_UI_DIR=", result.stdout)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
