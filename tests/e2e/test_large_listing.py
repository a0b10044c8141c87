"""A folder of 200,000 entries listed whole by the real quaylon program, byte
for byte as the service has always listed it: LIST, NLST and MLSD (with and
without their switches) are compared with digests recorded from the
service's output, so that a change of how listings are made cannot change
what a client receives.

The folder holds files and folders with names that sort by case and by
bytes, hidden names, UTF-8 names and names with blanks, sizes, permissions
and times of their own (in 2001, so that every line shows the year); the
service runs in UTC. MLSD follows the folder's own order, which differs
from one file system to the next, so its lines are compared sorted.
"""
import calendar
import ftplib
import hashlib
import os
import unittest

from quaylon_runner import QuaylonRunner

USER, PASSWORD = "alice", "Alice-Pw-4c9e"
ENTRIES = 200000
TIMEOUT = 120
BASE_TIME = calendar.timegm((2001, 2, 3, 4, 5, 6))
MODES = (0o644, 0o600, 0o755, 0o640, 0o4755, 0o444, 0o1777, 0o2750)

# sha256 of each whole listing (its bytes as sent), and the number of lines.
EXPECTED = {
    "LIST": ("9080a36da159c50f8c5d7b797e832bd41a5e4d81fb8ed19d07e356e2dd5ee747", 200001),
    "LIST -la": ("6b8a05b8a7c3cd9e1f8e3cd73d60151e5253410900f4c1b1cb08528dd1f95982", 200003),
    "LIST -lT": ("c71efdcde1664cab843daa9e68668d4e41bc191f8e487cebafbc42d1bc100f25", 200001),
    "NLST": ("a550f5a199de90958d2537277919aafc2cfdab2df4992537ac232d1f85be17aa", 200000),
    "NLST -a": ("7f3f3ff8e62bcdd46cb4fd114462685836a8098d41ef71f83b2223ed308af040", 200002),
    "NLST -l": ("9080a36da159c50f8c5d7b797e832bd41a5e4d81fb8ed19d07e356e2dd5ee747", 200001),
    "MLSD sorted": ("90f168d52cd527b7d1a0ef209502a1d4fd8a9dcb80ae2a0a5fc7b4be6f9eace2", 200002),
}


def entry_name(i):
    """Names that differ by case, by bytes only, and by their leading dot."""
    kind = i % 10
    if kind == 0:
        return "F%06d.TXT" % i
    if kind == 1:
        return ".hidden %06d" % i
    if kind == 2:
        return "été-%06d.bin" % i
    if kind == 3:
        return "f%06d.txt" % (i - 3)  # beside "F%06d.TXT": the same letters
    return "file %06d.%s" % (i, ("txt", "log", "tar.gz", "")[i % 4])


def lay_out(folder):
    """The folder's entries: every 1,000th a folder, the rest files; then the
    folder's own time and that of the root above it."""
    os.mkdir(folder)
    dir_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(ENTRIES):
            name = entry_name(i)
            when = BASE_TIME + 37 * i
            if i % 1000 == 500:
                os.mkdir(name, 0o750, dir_fd=dir_fd)
                os.utime(name, (when, when), dir_fd=dir_fd)
                continue
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=dir_fd)
            try:
                os.ftruncate(fd, (i * 7919) % 100003)
                os.fchmod(fd, MODES[i % len(MODES)])
                os.utime(fd, (when, when))
            finally:
                os.close(fd)
    finally:
        os.close(dir_fd)
    for path in (folder, os.path.dirname(folder)):
        os.utime(path, (BASE_TIME, BASE_TIME))


def listing(ftp, command):
    """The whole bytes of a listing."""
    chunks = []
    ftp.voidcmd("TYPE A")
    with ftp.transfercmd(command) as data:
        while chunk := data.recv(1 << 20):
            chunks.append(chunk)
    ftp.voidresp()
    return b"".join(chunks)


def digest(data):
    return hashlib.sha256(data).hexdigest(), data.count(b"\r\n")


class LargeListing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner({USER: PASSWORD}, prefix="quaylon-large-")
        cls.server.env["TZ"] = "UTC"
        try:
            lay_out(os.path.join(cls.server.roots[USER], "big"))
            cls.server.start()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_every_listing_is_sent_as_it_always_was(self):
        ftp = self.server.login(USER, timeout=TIMEOUT)
        try:
            ftp.cwd("big")
            received = {}
            for command in EXPECTED:
                if command == "MLSD sorted":
                    lines = listing(ftp, "MLSD").split(b"\r\n")
                    received[command] = digest(b"\r\n".join(sorted(lines[:-1])) + b"\r\n")
                else:
                    received[command] = digest(listing(ftp, command))
            ftp.quit()
        finally:
            ftp.close()
        for command, expected in EXPECTED.items():
            with self.subTest(command=command):
                self.assertEqual(received[command], expected)


if __name__ == "__main__":
    unittest.main()
