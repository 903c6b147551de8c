#!/usr/bin/env python3
"""The layering check must refuse what it is there to refuse, naming the file and line."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layering.py"


def run_on(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            file = pathlib.Path(root, path)
            file.parent.mkdir(parents=True, exist_ok=True)
            file.write_text(text)
        result = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
        return result.returncode, result.stdout


class CheckLayering(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (name, files, expected exit code, expected text in the output)
            ("own folder and a row below", {
                "src/network/backend/ApiClient.cpp": '#include "network/backend/ApiClient.h"\n#include "core/Logging.h"\n',
            }, 0, "every include"),
            ("a sibling library is not a row below", {
                "src/network/transport/Relay.cpp": '#include <QString>\n\n#include "network/backend/ApiClient.h"\n',
            }, 1, "src/network/transport/Relay.cpp:3: network/transport may not include \"network/backend/ApiClient.h\""),
            ("core may not reach up into its nested account library", {
                "src/core/Settings.cpp": '#include "core/account/AuthController.h"\n',
            }, 1, "src/core/Settings.cpp:1: core may not include"),
            ("the nested library may use its parent", {
                "src/core/account/AuthController.cpp": '#include "core/Logging.h"\n#include "network/backend/ApiClient.h"\n',
            }, 0, "every include"),
            ("an include that names no folder", {
                "src/codec/Decoder.cpp": '#include "Decoder.h"\n',
            }, 1, "src/codec/Decoder.cpp:1: \"Decoder.h\" is not a path under a src/ folder"),
            ("a folder without a row", {
                "src/gadgets/Gadget.cpp": '#include "core/Logging.h"\n',
            }, 1, "src/gadgets/Gadget.cpp:1: folder has no row"),
            ("moc output is not a layer", {
                "src/ui/Window.cpp": '#include "moc_Window.cpp"\n#include "Window.moc"\n',
            }, 0, "every include"),
        ]
        for name, files, code, text in cases:
            with self.subTest(name):
                got_code, output = run_on(files)
                self.assertEqual(got_code, code, output)
                self.assertIn(text, output)


if __name__ == "__main__":
    unittest.main()
