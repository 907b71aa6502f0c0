"""The layer check, scripts/check-layers, on small planted trees: it must fail on an
include that runs upward or sideways between subsystems, and on a folder that has no row
in its table, naming the file and line; and pass a tree that keeps to the table.

Usage: python3 check_layers_test.py PATH/TO/check-layers
"""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = ""


def run_on(files: dict) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True,
                              timeout=60)


class CheckLayers(unittest.TestCase):
    def test_passes_downward_includes(self):
        result = run_on({
            "src/shell/setup.cpp": '#include "hub/hub_frame.hpp"\n#include "command/command.hpp"\n',
            "src/hub/hub_frame.hpp": '#include "core_setup/core_setup.hpp"\n#include "edition/twin_home.hpp"\n',
            "src/command/command.hpp": '#include "platform/shell/invoke.hpp"\n#include <vector>\n',
            "src/hub/local.cpp": '#include "hub_frame.hpp"\n',
            "platform/shell/app.cpp": '#include "platform/json.hpp"\n',
        })
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_fails_on_each_include_against_the_table_naming_file_and_line(self):
        cases = [
            ("an upward include", "src/command/command.hpp", '#include "shell/command_table.hpp"',
             "command may not include"),
            ("a subsystem reaching a higher one", "src/hub/thread.cpp", '#include "routing/routing_stores.hpp"',
             "hub may not include"),
            ("two mail subsystems sideways", "src/mail/x.cpp", '#include "onboarding/y.hpp"',
             "mail may not include"),
            ("the platform reaching the application", "platform/json.cpp", '#include "hub/manor_state.hpp"',
             "platform may not include"),
            ("the platform below its shell", "platform/url.cpp", '#include "platform/shell/invoke.hpp"',
             "platform may not include"),
            ("a folder the table does not know", "src/newarea/x.cpp", '#include "platform/json.hpp"',
             "no row in the layer table"),
            ("an include of an unknown folder", "src/hub/x.cpp", '#include "nowhere/x.hpp"',
             "unknown folder"),
        ]
        for name, path, include, message in cases:
            with self.subTest(name):
                result = run_on({path: "// a file\n" + include + "\n"})
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{path}:", result.stdout)
                self.assertIn(message, result.stdout)
                if "no row" not in message:
                    self.assertIn(f"{path}:2:", result.stdout)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
