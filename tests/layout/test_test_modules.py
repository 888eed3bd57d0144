"""No test module imports another.

What several test scripts share lives in a module of its own (the e2e
harness, the server runner), never in one test script that the others
import: such an import runs, or at least loads, another script's cases, and
a change to one script's helpers quietly breaks another. Every Python file
under tests/ is checked; a module whose name starts with test_ is a test.
"""

import ast
import os
import unittest

SOURCE = os.environ.get("HEDRA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def imported_modules(text):
    """Every module name that the Python source `text` imports, at any depth
    (`import a.b` gives a.b, `from a import b` gives a and a.b)."""
    names = []
    for node in ast.walk(ast.parse(text)):
        if isinstance(node, ast.Import):
            names += [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if base:
                names.append(base)
            names += [f"{base}.{alias.name}" if base else alias.name for alias in node.names]
    return names


def imports_of_tests(text):
    """The test modules (test_*) among those that `text` imports, each named
    up to its test_ part; a name test_* imported from a package or module
    counts as one too."""
    found = set()
    for name in imported_modules(text):
        parts = name.split(".")
        tests = [i for i, part in enumerate(parts) if part.startswith("test_")]
        if tests:
            found.add(".".join(parts[:tests[0] + 1]))
    return sorted(found)


def tests_imported_under(root):
    """(path, module) for each test module imported by a Python file under `root`."""
    found = []
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py"):
                path = os.path.join(top, name)
                with open(path, encoding="utf-8") as f:
                    found += [(os.path.relpath(path, root), module) for module in imports_of_tests(f.read())]
    return found


class TestModules(unittest.TestCase):
    def test_the_check_finds_each_way_of_importing_a_test_module(self):
        cases = [
            ("import test_console_faults as faults\n", ["test_console_faults"]),
            ("from test_console_faults import serve_reads\n", ["test_console_faults"]),
            ("import os, test_serve\n", ["test_serve"]),
            ("from . import test_serve\n", ["test_serve"]),
            ("from e2e import test_serve\n", ["e2e.test_serve"]),
            ("def f():\n    import test_trace\n", ["test_trace"]),
            ("import harness\nfrom hedra_testing import Server\nimport unittest\n", []),
            ("# import test_serve\ntext = 'import test_serve'\n", []),
            ("from contest_tools import x\nimport latest_test\n", []),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(imports_of_tests(text), expected)

    def test_no_test_module_imports_another(self):
        self.assertEqual(tests_imported_under(os.path.join(SOURCE, "tests")), [])


if __name__ == "__main__":
    unittest.main()
