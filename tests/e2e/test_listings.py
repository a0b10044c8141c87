"""Directory listings of the test host read by real clients: curl, Python's
ftplib and lftp.

Every host process binds 127.0.0.1 on a port the system chooses, takes its
passive data ports from the system as well, and serves a fresh temporary
folder. The host runs in UTC so that the listed times are known.
"""

import calendar
import ftplib
import os
import subprocess
import tempfile
import unittest

from e2e_support import TestHostProcess

USER, PASSWORD = "lister", "l1st-secret"
TIMEOUT = 30
OLD_TIME = calendar.timegm((2001, 1, 2, 3, 4, 5))

# The folder every test lists; names that differ only in case are two files.
FILES = {
    "a.txt": b"hello",
    "B.txt": b"BB",
    "b.txt": b"b",
    "my file": b"x",
    ".hidden": b"h",
    "sub/inner.txt": b"inner",
}
# A name with a line break is never written into a listing.
BROKEN_NAME = "new\nline"
NAMES = ["a.txt", "B.txt", "b.txt", "my file", "sub"]


class TestHost(TestHostProcess):
    """One ftp_test_host process over a fresh folder."""

    def __init__(self):
        root = tempfile.mkdtemp(prefix="quaylon-listings-")
        for name, content in FILES.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as handle:
                handle.write(content)
        with open(os.path.join(root, BROKEN_NAME), "wb") as handle:
            handle.write(b"n")
        os.utime(os.path.join(root, "a.txt"), (OLD_TIME, OLD_TIME))
        super().__init__(root, USER, PASSWORD, ["--data-port", "0"],
                         env=dict(os.environ, TZ="UTC0"), timeout=TIMEOUT)

    def url(self, path="/"):
        return "ftp://%s:%s@127.0.0.1:%d%s" % (USER, PASSWORD, self.port, path)

    def client(self):
        ftp = ftplib.FTP(timeout=TIMEOUT)
        ftp.connect("127.0.0.1", self.port)
        ftp.login(USER, PASSWORD)
        return ftp


def run(args):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=TIMEOUT, check=False)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (
            args[0], result.returncode, result.stderr.decode(errors="replace")))
    return result.stdout.decode()


class ListingsTest(unittest.TestCase):
    def setUp(self):
        self.host = TestHost()
        self.addCleanup(self.host.close)

    def test_curl_name_list(self):
        output = run(["curl", "-s", "-S", "--list-only", self.host.url()])
        self.assertEqual(output.splitlines(), [".hidden"] + NAMES)

    def test_curl_long_listing(self):
        lines = run(["curl", "-s", "-S", self.host.url()]).splitlines()
        self.assertEqual(lines[0], "total 0")
        self.assertEqual(len(lines), 7)
        self.assertIn("-rw-rw-r--   1 root     root            5 Jan 02  2001 a.txt", lines)
        names = [line[55:] for line in lines[1:]]
        self.assertEqual(names, [".hidden"] + NAMES)
        sub = [line for line in lines if line.endswith(" sub")][0]
        self.assertTrue(sub.startswith("drw-rw-r--   1 root     root          512 "), sub)

    def test_curl_lists_a_subdirectory(self):
        lines = run(["curl", "-s", "-S", self.host.url("/sub/")]).splitlines()
        self.assertEqual(len(lines), 2)
        self.assertEqual(lines[1][33:41], "       5")
        self.assertEqual(lines[1][55:], "inner.txt")

    def test_ftplib_nlst_and_mlsd(self):
        ftp = self.host.client()
        self.addCleanup(ftp.close)
        self.assertEqual(ftp.nlst(), [".hidden"] + NAMES)
        self.assertEqual(ftp.nlst("sub"), ["inner.txt"])
        facts = dict(ftp.mlsd())
        self.assertEqual(sorted(facts), sorted([".", "..", ".hidden"] + NAMES))
        self.assertEqual(facts["."]["type"], "cdir")
        self.assertEqual(facts[".."]["type"], "pdir")
        self.assertEqual(facts["sub"]["type"], "dir")
        self.assertEqual(facts["a.txt"], {"size": "5", "type": "file",
                                          "modify": "20010102030405"})
        self.assertEqual(facts["B.txt"]["size"], "2")
        self.assertEqual(facts["b.txt"]["size"], "1")

    def test_ftplib_mlsd_follows_opts_mlst(self):
        ftp = self.host.client()
        self.addCleanup(ftp.close)
        self.assertEqual(ftp.sendcmd("OPTS MLST type;"), "200 MLST OPTS type;")
        facts = dict(ftp.mlsd())
        self.assertEqual(facts["a.txt"], {"type": "file"})
        ftp.cwd("sub")
        self.assertEqual(dict(ftp.mlsd()).get("inner.txt"), {"type": "file"})

    def test_ftplib_mlst_and_stat(self):
        ftp = self.host.client()
        self.addCleanup(ftp.close)
        self.assertEqual(ftp.sendcmd("MLST a.txt"),
                         "250-Begin\n type=file;size=5;modify=20010102030405; a.txt\n250 End")
        status = ftp.sendcmd("STAT /").splitlines()
        self.assertEqual(status[0], "213-File status okay; about to open data connection.")
        self.assertEqual(status[1], "total 0")
        self.assertEqual(status[-1], "213 End of Status")
        self.assertEqual(len(status), 9)

    def lftp(self, commands):
        script = ("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; "
                  "set ftp:passive-mode yes; " + commands + "; quit")
        return run(["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-p", str(self.host.port),
                    "-e", script, "127.0.0.1"])

    def test_lftp_ls_and_cls(self):
        lines = self.lftp("ls").splitlines()
        self.assertEqual(lines[0], "total 0")
        self.assertEqual([line[55:] for line in lines[1:]], [".hidden"] + NAMES)
        # cls reads the fact lines (lftp's default), or the long listing.
        for settings in ("", "set ftp:use-mlsd off; "):
            with self.subTest(settings=settings):
                names = self.lftp(settings + "cls -1").splitlines()
                self.assertEqual(sorted(names), sorted([".hidden"] + NAMES[:-1] + ["sub/"]))
                self.assertEqual(self.lftp(settings + "cls -1 sub").splitlines(),
                                 ["sub/inner.txt"])


if __name__ == "__main__":
    unittest.main()
