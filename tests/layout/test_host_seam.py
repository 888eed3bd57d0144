"""The host seam stays thin: few functions are declared by both hosts.

What the portable code asks of a host is declared once, in host/; a free
function that posix/ and win32/ both declare in their own headers is a part
of the seam that each host spells out for itself, and so a place where the
two drift apart. At most MOST_SHARED such names may stand in both hosts'
headers. Members of classes are not counted: each host's classes implement
the interfaces of host/ under the same names by design.
"""

import os
import re
import tempfile
import unittest

SOURCE = os.environ.get("HEDRA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
HOST_FOLDERS = ("posix", "win32")
MOST_SHARED = 3

COMMENT_OR_TEXT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
DIRECTIVE = re.compile(r'^\s*#(?:[^\n]*\\\n)*[^\n]*', re.M)
TEMPLATE_HEAD = re.compile(r'\btemplate\s*<[^<>]*>')
NAME_BEFORE_PARENTHESIS = re.compile(r'(operator\s*(?:\(\)|[^\s(]+)|[A-Za-z_]\w*)\s*\(')
NOT_A_NAME = {"decltype", "sizeof", "alignof", "alignas", "noexcept", "throw", "void", "requires", "__attribute__"}
NOT_A_FUNCTION = re.compile(r'^\s*(?:typedef|using|static_assert|friend)\b')
# What opens a block whose inside is still at namespace scope.
TRANSPARENT_BLOCK = re.compile(r'^\s*(?:namespace\b[^=]*|extern\s*(?:"")?\s*)$')


def without_comments_and_directives(text):
    """`text` with comments and preprocessor lines taken out, and each string
    or character literal left empty ("")."""
    text = COMMENT_OR_TEXT.sub(lambda m: '""' if m.group(0)[0] in "\"'" else " ", text)
    return DIRECTIVE.sub("", text)


def function_name(statement):
    """The function that a namespace-scope statement (up to its ';' or
    body) declares or defines, or None for anything else: a variable, a
    type, an alias. The name is the first one before a parenthesis that is
    not inside a template's argument list."""
    statement = TEMPLATE_HEAD.sub(" ", statement)
    if NOT_A_FUNCTION.match(statement):
        return None
    for found in NAME_BEFORE_PARENTHESIS.finditer(statement):
        before = statement[:found.start()]
        if "=" in before:
            return None  # a variable and its initial value
        if before.count("<") > before.count(">") or found.group(1) in NOT_A_NAME:
            continue
        return re.sub(r"\s+", "", found.group(1))
    return None


def free_functions(text):
    """The names of the free functions that C++ header `text` declares or
    defines at namespace scope; members of classes are left out."""
    text = without_comments_and_directives(text)
    names, statement, depth = set(), "", 0
    for c in text:
        if depth:
            depth += {"{": 1, "}": -1}.get(c, 0)  # a body or a type: passed over whole
        elif c in ";{":
            name = function_name(statement)
            if c == "{" and TRANSPARENT_BLOCK.match(statement):
                name = None  # a namespace's or extern "C"'s body is namespace scope too
            elif c == "{":
                depth = 1
            if name:
                names.add(name)
            statement = ""
        elif c == "}":
            statement = ""  # the end of a namespace
        else:
            statement += c
    return names


def declared_in(folder):
    """The free functions declared in the headers of `folder`."""
    names = set()
    for name in sorted(os.listdir(folder)):
        if name.endswith(".h"):
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                names |= free_functions(f.read())
    return names


def declared_by_both_hosts(root):
    """The free functions declared in the headers of both host folders under `root`, sorted."""
    posix, win32 = (declared_in(os.path.join(root, folder)) for folder in HOST_FOLDERS)
    return sorted(posix & win32)


class HostSeam(unittest.TestCase):
    def test_free_functions_are_told_from_members_types_and_variables(self):
        header = """
            // void in_a_comment();
            #pragma once
            #define MACRO(x) ((x) + 1)
            #include "host/console.h"
            namespace hedra {
            bool write_fully(int fd, const void* data, size_t size);
            std::unique_ptr<LinkPort> open_link_session(const std::string& path, Keyboard& keyboard,
                                                        Console& console);
            void install_break_handlers(void (*on_break)());
            inline int rename_no_replace(const char* from, const char* to) {
              if (from) { return 0; }
              return rename(from, to);
            }
            template <typename T>
            T larger(T a, T b) { return a < b ? b : a; }
            }  // namespace hedra
            extern "C" { int c_entry(void); }
            class PosixConsole : public Console {
             public:
              explicit PosixConsole(int fd);
              void print(std::string_view text) override;
              int poll_fd() const override { return fd_; }
             private:
              int fd_ = -1;
            };
            struct Identity { bool same(const Identity& other) const; };
            enum class Reopen { done, failed };
            constexpr int LIMIT = compute(3);
            extern DiskImage disk_image;
            const char* const TEXT = "f(x);";
            using Handler = void (*)(int);
            typedef int (*Callback)(void*);
            bool operator==(const Identity& a, const Identity& b);
            std::function<void()> make_handler(int (*pick)(int));
            bool is_own_kept_disk(const struct stat& st);
            template <class T> T pick(T a, T b = T{});
            bool starts(int x = 3) { return x > 0; }
            constexpr std::array<int, 2> PAIR = {sizeof(int), 2};
        """
        self.assertEqual(free_functions(header), {
            "write_fully", "open_link_session", "install_break_handlers", "rename_no_replace", "larger",
            "c_entry", "operator==", "make_handler", "is_own_kept_disk", "pick", "starts"})

    def test_names_in_both_hosts_headers_are_found(self):
        with tempfile.TemporaryDirectory() as root:
            headers = {
                "posix/console.h": "void begin_error_line();\nbool write_fully(int fd);\n"
                                   "class PosixConsole { void print(); };\n",
                "posix/link.h": "std::string kept_disk_name(const std::string& link);\nint posix_only();\n",
                "win32/console.h": "void begin_error_line();\nclass Win32Console { void print(); };\n",
                "win32/kept_disk.h": "std::string kept_disk_name(const std::string& link_name);\n",
                "win32/console.cpp": "bool write_fully(int fd) { return true; }\n",
            }
            for path, text in headers.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            self.assertEqual(declared_by_both_hosts(root), ["begin_error_line", "kept_disk_name"])

    def test_the_hosts_share_few_declarations(self):
        shared = declared_by_both_hosts(SOURCE)
        self.assertLessEqual(len(shared), MOST_SHARED, f"declared in both posix/ and win32/: {', '.join(shared)}")


if __name__ == "__main__":
    unittest.main()
