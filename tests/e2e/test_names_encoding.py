"""Names in the encoding of the server's locale: UTF-8, and Shift JIS, whose
double-byte characters may have an ASCII byte ('\\', a letter) second. The
Shift JIS locale is built for the test with localedef (glibc has none
installed) and named with LOCPATH, as a user who made one would."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import RECOVER, expected, kept_disk_name
from hedra_protocol import ROOT_FIRST
from hedra_testing import HALTED, Server, VolumeBuilder

UTF8 = {"LC_ALL": "C.UTF-8"}
C_LOCALE = {"LC_ALL": "C"}
LOCALES = tempfile.mkdtemp(prefix="hedra-locales-")


def tearDownModule():
    shutil.rmtree(LOCALES, True)


def shift_jis(test):
    """The environment of a Shift JIS locale; the test is skipped where
    glibc's locale sources are not installed (Debian's locales package)."""
    path = os.path.join(LOCALES, "ja_JP.SJIS")
    if not os.path.isdir(path):
        built = subprocess.run(["localedef", "--no-warnings=ascii", "-i", "ja_JP", "-f", "SHIFT_JIS", path],
                               capture_output=True, timeout=60) if shutil.which("localedef") else None
        if built is None or not os.path.isdir(path):
            test.skipTest("no Shift JIS locale can be built here (localedef, the locales package)")
    return {"LOCPATH": LOCALES, "LC_ALL": "ja_JP.SJIS"}


class NamesInTheLocalesEncoding(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def session(self, env, entries, files=()):
        """Loads `files` (name bytes) from self.dir, saves `entries` ((name,
        ext) as bytes) and halts; returns the console as bytes and standard
        error."""
        for name in files:
            with open(os.path.join(self.dir.encode(), name), "wb") as f:
                f.write(b"loaded")
        s = Server([os.fsdecode(os.path.join(self.dir.encode(), n)) for n in files], cwd=self.dir, env=env)
        self.addCleanup(s.close)
        s.wait_started()
        h = VolumeBuilder()
        h.chain([100])
        for k, (name, ext) in enumerate(entries):
            h.entry(20 + k, name.decode("latin-1"), ext.decode("latin-1"), 10, 100)
        h.save(s)
        s.halt()
        self.assertEqual(s.wait(), 0)
        return s.console_text().encode("latin-1"), s.stderr

    def test_a_character_of_the_locale_reaches_the_console_whole(self):
        """Bytes 0x80 to 0x9F are C1 controls only where they are no part of
        a character: in UTF-8 a sequence, in Shift JIS a double-byte one."""
        cases = [
            (UTF8, b"\xcf\x80", b'Reading "DIR/\xcf\x80.txt" ... done\n', b'Writing "\xcf\x80.TXT" ... done\n'),
            (UTF8, b"\xc2\x9b2J", b'Reading "DIR/\\xc2\\x9b2J.txt" ... done\n',
             b'Writing "\\xc2\\x9b2J.TXT" ... done\n'),                       # U+009B: a CSI all the same
            ("sjis", b"\x83\x41", b'Reading "DIR/\x83\x41.txt" ... done\n', b'Writing "\x83\x41.TXT" ... done\n'),
            (C_LOCALE, b"\xcf\x80", b'Reading "DIR/\xcf\\x80.txt" ... done\n', b'Writing "\xcf\\x80.TXT" ... done\n'),
        ]
        for env, name, reading, written in cases:
            with self.subTest(env=env, name=name):
                for left in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, left))
                shown, _ = self.session(shift_jis(self) if env == "sjis" else env, [(name, b"TXT")],
                                        [name + b".txt"])
                self.assertIn(reading.replace(b"DIR", self.dir.encode()), shown)
                self.assertIn(HALTED.encode() + written + b"done.\n", shown)
                with open(os.path.join(self.dir.encode(), name + b".TXT"), "rb") as f:
                    self.assertEqual(f.read(), expected([100], 10))

    def test_a_second_byte_that_is_a_backslash_is_written_back_and_recovered(self):
        """The katakana so is 0x83 0x5C in Shift JIS: its second byte is no
        separator, so SO.TXT comes back; alone, or in another locale, a
        backslash is refused as before."""
        sjis = shift_jis(self)
        for env, written in ((sjis, True), (UTF8, False), (C_LOCALE, False)):
            with self.subTest(env=env):
                for left in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, left))
                shown, err = self.session(env, [(b"\x83\\", b"TXT"), (b"\x83\\\\", b"TXT")])
                lines = b'Writing "\x83\\.TXT" ... done\n' if written else b'Can\'t open "\\x83\\.TXT". Skip this file\n'
                self.assertIn(HALTED.encode() + lines + b'Can\'t open "' + (b"\x83\\\\" if written else b"\\x83\\\\")
                              + b'.TXT". Skip this file\ndone.\n', shown)
                self.assertEqual(os.path.exists(os.path.join(self.dir.encode(), b"\x83\\.TXT")), written)
                self.assertIn("its name holds '/', '\\' or ':'\n", err)

        # Recovery examines the names with the same code.
        for left in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, left))
        s = Server((), cwd=self.dir, env=sjis)
        self.addCleanup(s.close)
        s.wait_started()
        h = VolumeBuilder()
        h.chain([100])
        h.entry(0, "\x83\\", "TXT", 10, 100)
        h.save(s)
        s.signal(signal.SIGKILL)
        s.wait()
        kept = kept_disk_name(s.link_path)
        recovered = subprocess.run([RECOVER, kept], cwd=self.dir, env=dict(os.environ, **sjis),
                                   capture_output=True, timeout=30)
        self.assertEqual(recovered.returncode, 0, recovered.stdout + recovered.stderr)
        self.assertIn(b'Writing "\x83\\.TXT" ... done\n', recovered.stdout)
        self.assertEqual(os.listdir(self.dir.encode()), [b"\x83\\.TXT"])
        with open(os.path.join(self.dir.encode(), b"\x83\\.TXT"), "rb") as f:
            self.assertEqual(f.read(), expected([100], 10))

    def test_import_upper_cases_no_second_byte(self):
        """The katakana di is 0x83 0x61 in Shift JIS: upper-cased byte by
        byte it would be stored as 0x83 0x41, the katakana a."""
        for env, stored in ((shift_jis(self), b"\x83a      TXT"), (C_LOCALE, b"\x83A      TXT")):
            with self.subTest(env=env):
                with open(os.path.join(self.dir.encode(), b"\x83a.txt"), "wb") as f:
                    f.write(b"di")
                s = Server([os.fsdecode(os.path.join(self.dir.encode(), b"\x83a.txt"))], cwd=self.dir, env=env)
                self.addCleanup(s.close)
                s.wait_started()
                self.assertEqual(s.read_sector(ROOT_FIRST)[:11], stored)
                s.halt()
                self.assertEqual(s.wait(), 0)


if __name__ == "__main__":
    unittest.main()
