"""Every name that a listing shows leads each command to that same entry.

The real quaylon program lists a folder that holds names no client path can
reach (a name with a backslash, which every command takes for a "/"; names
with control characters) beside the entries those paths do reach (the
folder "back" with its file "slash"), links that lead out of the user's
root, links that stay inside it, and ordinary names. LIST, NLST, MLSD and
STAT must show exactly the reachable entries; each listed name is then
fetched, sized and deleted, and the files on disk tell which entry each
command acted on. lftp mirrors the folder by its listings, from MLSD and
from LIST, and must bring exactly the reachable files, byte for byte.
"""
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from e2e_support import read_all
from quaylon_runner import QuaylonRunner, RawClient, pasv_address
from test_paths import FOLDER, snapshot

USER, PASSWORD = "alice", "Alice-Pw-7c2d"
TIMEOUT = 30
FOLDER_NAME = "names"

# Below /names. Sizes differ, so that a SIZE of the wrong file shows.
FILES = {
    "back\\slash": b"the file whose name holds a backslash",
    "back/slash": b"slash in back",
    "plain.txt": b"plain",
    "with blank.txt": b"two words",
    "\u00e9t\u00e9 \u65e5\u672c.bin": bytes(range(256)) * 12,
    ".hidden": b"dot",
    "sub/inner.txt": b"inside sub",
    "bell\x07name": b"control character",
    "line\r\nbreak": b"carriage return and line feed",
}
LINKS = {
    "abs": "/etc",                        # out of the root: absolute
    "climb": "../../..",                  # out of the root: climbs above it
    "climbfile": "../../outside.txt",     # out of the root, to a file
    "near": "plain.txt",                  # inside: a file
    "neardir": "sub",                     # inside: a folder
}
OUTSIDE = b"a file beside the users' roots"

# What a listing of /names shows, and what each name holds (a link inside
# the root is shown as its target).
LISTED = {
    ".hidden": FILES[".hidden"],
    "back": FOLDER,
    "near": FILES["plain.txt"],
    "neardir": FOLDER,
    "plain.txt": FILES["plain.txt"],
    "sub": FOLDER,
    "with blank.txt": FILES["with blank.txt"],
    "\u00e9t\u00e9 \u65e5\u672c.bin": FILES["\u00e9t\u00e9 \u65e5\u672c.bin"],
}
# What a mirror of /names brings: every file reachable below it.
MIRRORED = {
    ".hidden": FILES[".hidden"],
    "back/slash": FILES["back/slash"],
    "near": FILES["plain.txt"],
    "neardir/inner.txt": FILES["sub/inner.txt"],
    "plain.txt": FILES["plain.txt"],
    "sub/inner.txt": FILES["sub/inner.txt"],
    "with blank.txt": FILES["with blank.txt"],
    "\u00e9t\u00e9 \u65e5\u672c.bin": FILES["\u00e9t\u00e9 \u65e5\u672c.bin"],
}


def files_below(folder):
    """{relative path: bytes} of every file below `folder`; no links."""
    files = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            assert not os.path.islink(path), path
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def listed_kinds(command, text):
    """{name: "dir" or "file"} of a listing (None as the kind for NLST);
    MLSD's own entries "." and ".." are left out."""
    lines = text.split("\r\n")
    if command == "STAT":
        assert lines[0] == "213-File status okay; about to open data connection.", lines[0]
        assert lines[-2:] == ["213 End of Status", ""], lines[-2:]
        lines = lines[1:-2]
    else:
        assert lines[-1] == "", "the last line ends with CR LF"
        lines = lines[:-1]
    kinds = {}
    for line in lines:
        if command == "NLST":
            name, kind = line, None
        elif command == "MLSD":
            facts, _, name = line.partition(" ")
            kind = dict(f.split("=", 1) for f in facts.rstrip(";").split(";"))["type"]
            if kind in ("cdir", "pdir"):
                continue
        else:
            if line.startswith("total "):
                continue
            fields = line.split(None, 8)
            name, kind = fields[8], "dir" if fields[0].startswith("d") else "file"
        assert name not in kinds, "listed twice: %r" % name
        kinds[name] = kind
    return kinds


class ListedNamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner({USER: PASSWORD}, prefix="quaylon-names-")
        cls.root = cls.server.roots[USER]
        cls.folder = os.path.join(cls.root, FOLDER_NAME)
        with open(os.path.join(cls.server.dir, "roots", "outside.txt"), "wb") as f:
            f.write(OUTSIDE)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        self.lay_out()

    def lay_out(self):
        """/names afresh, as FILES and LINKS make it."""
        shutil.rmtree(self.folder, ignore_errors=True)
        for relative, content in FILES.items():
            path = os.path.join(self.folder, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        for name, target in LINKS.items():
            os.symlink(target, os.path.join(self.folder, name))

    def login(self):
        client = RawClient(self.server, timeout=TIMEOUT)
        self.addCleanup(client.close)
        client.login(USER, PASSWORD)
        self.assertEqual(client.command("TYPE I"), "200 Type set to I.\r\n")
        return client

    def transfer(self, client, line):
        """A download or listing over a passive connection: (final reply,
        bytes received)."""
        data = socket.create_connection(pasv_address(client.command("PASV")), timeout=TIMEOUT)
        first = client.command(line)
        if not first.startswith(("125", "150")):
            data.close()
            return first, b""
        received = read_all(data, timeout=TIMEOUT)
        return client.reply(), received

    def listing(self, client, command):
        """The text of a listing of the current folder."""
        if command == "STAT":
            return client.command("STAT .")
        reply, received = self.transfer(client, command)
        self.assertEqual(reply, "226 Closing data connection.\r\n", command)
        return received.decode("utf-8")

    def test_each_listed_name_leads_every_command_to_its_own_entry(self):
        for command in ("LIST", "NLST", "MLSD", "STAT"):
            with self.subTest(listing=command):
                self.lay_out()
                client = self.login()
                self.assertEqual(client.command("CWD /" + FOLDER_NAME),
                                 "250 CWD Command successful.\r\n")
                kinds = listed_kinds(command, self.listing(client, command))
                self.assertEqual(sorted(kinds), sorted(LISTED))
                for name, content in LISTED.items():
                    if kinds[name] is not None:
                        self.assertEqual(kinds[name], "dir" if content == FOLDER else "file", name)
                    if content == FOLDER:
                        self.assertEqual(client.command("CWD " + name),
                                         "250 CWD Command successful.\r\n", name)
                        self.assertEqual(client.command("CWD /" + FOLDER_NAME),
                                         "250 CWD Command successful.\r\n")
                        continue
                    self.assertEqual(self.transfer(client, "RETR " + name),
                                     ("226 Closing data connection.\r\n", content), name)
                    self.assertEqual(client.command("SIZE " + name), "213 %d\r\n" % len(content),
                                     name)
                # Each delete removes its own entry and nothing else (the
                # link "near" goes, its target stays).
                expected = snapshot(self.folder)
                for name, content in LISTED.items():
                    if content == FOLDER:
                        continue
                    self.assertEqual(client.command("DELE " + name),
                                     "250 Requested file action okay, completed.\r\n", name)
                    del expected[name]
                    self.assertEqual(snapshot(self.folder), expected, "after DELE " + name)
                # What no listing showed is still there, untouched.
                self.assertEqual(expected["back\\slash"], FILES["back\\slash"])
                self.assertEqual(expected["back/slash"], FILES["back/slash"])
                self.assertEqual(client.command("QUIT"), "221 Goodbye.\r\n")

    def test_links_out_of_the_root_name_nothing(self):
        missing = "550 /%s/%%s: No such file or directory\r\n" % FOLDER_NAME
        client = self.login()
        for name in ("abs", "climb", "climbfile"):
            for line in ("MLST", "STAT", "LIST", "NLST", "MLSD"):
                with self.subTest(line=line, link=name):
                    path = "%s/%s" % (FOLDER_NAME, name)
                    if line in ("LIST", "NLST", "MLSD"):
                        reply = self.transfer(client, "%s %s" % (line, path))[0]
                    else:
                        reply = client.command("%s %s" % (line, path))
                    self.assertEqual(reply, missing % name)
            # DELE takes it for missing too, as it does a name that names
            # nothing, and the link stays.
            with self.subTest(line="DELE", link=name):
                absent = client.command("DELE %s/absent" % FOLDER_NAME)
                self.assertEqual(absent[:4], "550 ")
                self.assertEqual(client.command("DELE %s/%s" % (FOLDER_NAME, name)),
                                 absent.replace("/absent", "/" + name))
                self.assertTrue(os.path.islink(os.path.join(self.folder, name)))
        # A link inside the root is the object it leads to.
        for name, kind in (("near", "file;size=%d" % len(FILES["plain.txt"])),
                           ("neardir", "dir;size=0")):
            reply = client.command("MLST %s/%s" % (FOLDER_NAME, name))
            self.assertRegex(reply, r"^250-Begin\r\n type=%s;modify=\d{14}; /%s/%s\r\n250 End\r\n$"
                             % (kind, FOLDER_NAME, name))

    def test_lftp_mirrors_exactly_the_reachable_files(self):
        for use_mlsd in ("on", "off"):
            with self.subTest(mlsd=use_mlsd):
                local = tempfile.mkdtemp(prefix="quaylon-names-mirror-")
                self.addCleanup(shutil.rmtree, local, ignore_errors=True)
                copy = os.path.join(local, "copy")
                result = subprocess.run(
                    ["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-p", str(self.server.port),
                     "-e", "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; "
                     "set ftp:use-mlsd %s; mirror %s '%s'; quit" % (use_mlsd, FOLDER_NAME, copy),
                     "127.0.0.1"],
                    capture_output=True, timeout=TIMEOUT, env=dict(os.environ, LC_ALL="C.UTF-8"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(files_below(copy), MIRRORED)


if __name__ == "__main__":
    unittest.main()
