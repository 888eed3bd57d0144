"""Within a folder, the files' includes form layers, not loops.

A folder's header and source of the same name (fat12.h and fat12.cpp) are
one part; part A depends on part B when a file of A includes B's header. A
loop of such dependencies (fat12.h on disk_image.h, disk_image.cpp on
fat12.h) means neither part can be understood, tested or changed without
the other, so inside each folder of the tree the parts must form layers.
Only the project's own includes ("...") count, each resolved as the
compiler would: beside the including file, then from the tree's root, then
from tests/ (the fakes' folder).
"""

import os
import re
import tempfile
import unittest

SOURCE = os.environ.get("HEDRA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
NOT_CHECKED = (".git",) + tuple(d for d in os.listdir(SOURCE) if d.startswith(("build", "obj-")))
SUFFIXES = (".h", ".cpp", ".h.in")
OWN_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def part_of(path):
    """The part a file belongs to: its path less the suffix."""
    for suffix in sorted(SUFFIXES, key=len, reverse=True):
        if path.endswith(suffix):
            return path[:-len(suffix)]
    return path


def resolve(root, including, header):
    """The tree-relative path of `header` as included by the tree-relative
    file `including`, or None when it is not one of the tree's files."""
    for base in (os.path.dirname(including), "", "tests"):
        candidate = os.path.normpath(os.path.join(base, header))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def folder_graphs(root):
    """For each folder under `root` (relative, "." for the root itself),
    {part: set of the parts in the same folder that it includes}."""
    graphs = {}
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs if not (rel == "." and d in NOT_CHECKED))
        graph = {}
        for name in sorted(files):
            if not name.endswith(SUFFIXES):
                continue
            path = os.path.normpath(os.path.join(rel, name))
            depends = graph.setdefault(part_of(path), set())
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                for header in OWN_INCLUDE.findall(f.read()):
                    target = resolve(root, path, header)
                    if target and os.path.dirname(target) == os.path.dirname(path) and part_of(target) != part_of(path):
                        depends.add(part_of(target))
        if graph:
            graphs[rel] = graph
    return graphs


def cycles(graph):
    """The loops of `graph` ({node: set of nodes}): each group of nodes that
    reach one another, sorted, the groups in order (Tarjan's components)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for other in sorted(graph.get(node, ())):
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in on_stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(found)


def include_cycles(root):
    """[(folder, parts)] for every loop of includes inside a folder under `root`."""
    return [(folder, group) for folder, graph in sorted(folder_graphs(root).items()) for group in cycles(graph)]


class IncludeCycles(unittest.TestCase):
    def test_loops_are_found_and_layers_pass(self):
        cases = [
            ({"a": {"b"}, "b": set()}, []),
            ({"a": {"b"}, "b": {"a"}}, [["a", "b"]]),
            ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, [["a", "b", "c"]]),
            ({"a": {"b", "c"}, "b": {"d"}, "c": {"d"}, "d": set()}, []),
            ({"a": {"b"}, "b": {"a"}, "c": {"d"}, "d": {"c"}}, [["a", "b"], ["c", "d"]]),
        ]
        for graph, expected in cases:
            with self.subTest(graph=graph):
                self.assertEqual(cycles(graph), expected)

    def test_a_header_and_its_source_are_one_part(self):
        with tempfile.TemporaryDirectory() as root:
            files = {
                "disk/image.h": "#pragma once\n",
                "disk/image.cpp": '#include "disk/image.h"\n#include "disk/fat.h"\n',
                "disk/fat.h": '#include "disk/image.h"\n#include <vector>\n',
                "disk/fat.cpp": '#include "fat.h"\n',
                "disk/fat_test.cpp": '#include "disk/fat.h"\n#include "disk/image.h"\n#include "fakes.h"\n',
                "host/trace.h": '#include "disk/fat.h"\n',
                "tests/fakes.h": '#include "host/trace.h"\n',
                "disk/notes.txt": '#include "disk/fat.h"\n',
            }
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            self.assertEqual(include_cycles(root), [("disk", ["disk/fat", "disk/image"])])
            os.remove(os.path.join(root, "disk/image.cpp"))
            self.assertEqual(include_cycles(root), [])

    def test_no_folder_has_an_include_loop(self):
        self.assertEqual(include_cycles(SOURCE), [])


if __name__ == "__main__":
    unittest.main()
