"""Every command acts on exactly the file that the client named.

The real quaylon program, driven by raw control lines and by ftplib, with
the files on disk looked at after each case: the named file changed as
asked, and nothing else did. Names that begin with dots, climbs above "/",
a tree deeper than any path can name, a move whose source cannot be
deleted, replies that must not show the server's own paths, quotes in
folder names, and transfers refused for a reason that the client learns.
"""
import ftplib
import os
import re
import resource
import shutil
import socket
import stat
import subprocess
import unittest

from e2e_support import read_all
from quaylon_runner import QuaylonRunner, RawClient, pasv_address, program_path

USERS = {"alice": "Alice-Pw-3e1b"}
GONE = "<gone>"      # in a case's changes: the entry is deleted
FOLDER = "<folder>"  # in a layout or a case's changes: a folder
FIFO = "<fifo>"      # in a layout: a named pipe
SOCKET = "<socket>"  # in a layout: a socket file
DEVICE = "<device>"  # in a layout: a character device (the null device; needs root)
# The account that the unprivileged service runs as.
NOBODY = 65534
MIB = 1 << 20
# Deeper than any path can name (PATH_MAX is 4096 bytes).
DEEP = 50000


def snapshot(folder):
    """Every entry below `folder`: a file's bytes, FOLDER for a folder, the
    target for a link, FIFO, SOCKET or DEVICE for those (never opened)."""
    result = {}
    for parent, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(parent, name)
            relative = os.path.relpath(path, folder)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                result[relative] = "-> " + os.readlink(path)
            elif stat.S_ISDIR(mode):
                result[relative] = FOLDER
            elif stat.S_ISFIFO(mode):
                result[relative] = FIFO
            elif stat.S_ISSOCK(mode):
                result[relative] = SOCKET
            elif stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
                result[relative] = DEVICE
            else:
                with open(path, "rb") as f:
                    result[relative] = f.read()
    return result


def lay_out(root, layout, owner=None):
    """Makes the layout's files (path -> bytes), folders (FOLDER), links
    ("-> target"), named pipes (FIFO), socket files (SOCKET) and devices
    (DEVICE) below `root`; a (content, mode) pair also sets the mode,
    once everything is made. `owner` (uid) gets every entry made."""
    modes = []
    for relative, content in layout.items():
        if isinstance(content, tuple):
            content, mode = content
            modes.append((relative, mode))
        path = os.path.join(root, relative)
        if content == FOLDER:
            os.makedirs(path, exist_ok=True)
        elif content in (FIFO, SOCKET, DEVICE):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if content == FIFO:
                os.mkfifo(path)
            elif content == DEVICE:
                os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            else:
                with socket.socket(socket.AF_UNIX) as listener:
                    listener.bind(path)
        elif isinstance(content, str):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.symlink(content[len("-> "):], path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
    if owner is not None:
        for parent, dirs, files in os.walk(root):
            for name in dirs + files:
                os.lchown(os.path.join(parent, name), owner, owner)
    for relative, mode in sorted(modes, key=lambda item: -item[0].count("/")):
        os.chmod(os.path.join(root, relative), mode)


def empty_folder(folder):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isdir(path) and not os.path.islink(path):
            # Folders a test made read-only included.
            for parent, dirs, _ in os.walk(path):
                for name in dirs:
                    os.chmod(os.path.join(parent, name), 0o755)
            shutil.rmtree(path)
        else:
            os.unlink(path)


# Commands whose reply comes after a data connection.
TRANSFERS = ("STOR", "APPE", "RETR", "LIST", "NLST", "MLSD")


def unix_line(modes, size, name):
    """The pattern of a long listing line of this service (owner and group
    are always root)."""
    return (re.escape(modes.encode()) + rb" +1 root +root +%d [A-Z][a-z]{2} \d\d " % size +
            rb"(\d\d:\d\d| \d{4}) " + re.escape(name))


def transfer(client, line, payload=None):
    """STOR (sending `payload`), APPE, RETR or a listing over a passive data
    connection: (final reply, bytes received)."""
    data = socket.create_connection(pasv_address(client.command("PASV")), timeout=30)
    first = client.command(line)
    if not first.startswith(("150", "125")):
        data.close()
        return first, b""
    received = b""
    if payload is not None:
        data.sendall(payload)
        data.close()
    else:
        received = read_all(data, timeout=30)
    return client.reply(), received


def ask(client, line, payload=None):
    """The final reply to `line` (and what a download brought)."""
    if line.split()[0] in TRANSFERS:
        return transfer(client, line, payload)
    return client.command(line), b""


def build_deep_tree(top, depth):
    """A chain of `depth` folders named "d" under the new folder `top`, with
    a file at the bottom, made by handles relative to each parent (no path
    could name the deep end)."""
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        os.close(os.open("bottom.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    finally:
        os.close(fd)


def remove_tree(path):
    """Removes what a test left, however deep (Python's own removal recurses
    and stops at a thousand levels)."""
    if os.path.lexists(path):
        subprocess.run(["rm", "-rf", "--", path], check=False)


class CaseTable:
    """Runs tables of cases against `self.server`, whose user alice has the
    root `self.root`. A case is (name, layout, folder to start in, steps,
    changes): each step is a line with the reply expected to it (and the
    bytes a STOR sends or a RETR must bring); the changes say what the steps
    do on disk (path -> new bytes, FOLDER or GONE), and nothing else below
    the roots may change."""

    owner = None  # the uid that gets the laid-out entries

    def login(self, folder="/"):
        client = RawClient(self.server)
        client.login("alice", USERS["alice"])
        self.assertEqual(client.command("TYPE I"), "200 Type set to I.\r\n")
        if folder != "/":
            self.assertEqual(client.command("CWD " + folder), "250 CWD Command successful.\r\n")
        return client

    def disk(self):
        return snapshot(os.path.join(self.server.dir, "roots"))

    def assertOnlyChanged(self, before, changes):
        expected = dict(before)
        for relative, content in changes.items():
            key = os.path.join("alice", relative)
            if content == GONE:
                expected.pop(key)
            else:
                expected[key] = content
        self.assertEqual(self.disk(), expected)

    def assertMatches(self, actual, expected, end, message):
        """`expected` + `end` exactly, or a whole match of a pattern."""
        if isinstance(expected, re.Pattern):
            self.assertRegex(actual, expected, message)
            self.assertTrue(expected.fullmatch(actual), "%s: %r" % (message, actual))
        else:
            self.assertEqual(actual, expected + end, message)

    def run_cases(self, cases):
        for name, layout, folder, steps, changes in cases:
            with self.subTest(case=name):
                empty_folder(self.root)
                lay_out(self.root, layout, self.owner)
                before = self.disk()
                client = self.login(folder)
                try:
                    for line, expected, *data in steps:
                        payload = data[0] if data and line.startswith(("STOR", "APPE")) else None
                        reply, received = ask(client, line, payload)
                        self.assertMatches(reply, expected, "\r\n", line)
                        self.assertNotIn(self.server.dir, reply)
                        if data and not line.startswith(("STOR", "APPE")):
                            self.assertMatches(received, data[0], b"", line)
                    # Still in step after every refusal.
                    self.assertEqual(client.command("QUIT"), "221 Goodbye.\r\n")
                finally:
                    client.close()
                self.assertOnlyChanged(before, changes)


class NamedFileOnly(CaseTable, unittest.TestCase):
    """One service; each case starts from an empty root of its own layout."""

    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner(USERS, {"LOG": "Y"}, prefix="quaylon-paths-")
        cls.root = cls.server.roots["alice"]
        # Beside the roots: what a climb out of the root would reach.
        lay_out(os.path.join(cls.server.dir, "roots", "etc"), {"passwd": b"outside the root"})
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        empty_folder(self.root)

    def test_each_command_acts_on_the_named_file_only(self):
        dots = {"d1/x": b"outer", "d1/d2/..x": b"inner!"}
        self.run_cases([
            # Names that begin with two dots are names, relative or absolute.
            ("SIZE of ..x", dots, "/d1/d2", [("SIZE ..x", "213 6")], {}),
            ("SIZE of /d1/d2/..x", dots, "/", [("SIZE /d1/d2/..x", "213 6")], {}),
            ("RETR of ..x", dots, "/d1/d2",
             [("RETR ..x", "226 Closing data connection.", b"inner!")], {}),
            ("DELE of ..x", dots, "/d1/d2",
             [("DELE ..x", "250 Requested file action okay, completed.")], {"d1/d2/..x": GONE}),
            ("RNFR ..x, RNTO ..y", dots, "/d1/d2",
             [("RNFR ..x", "350 Requested file action pending further information."),
              ("RNTO ..y", "250 Ok")], {"d1/d2/..x": GONE, "d1/d2/..y": b"inner!"}),
            ("STOR ..report.txt", {"s1/report.txt": b"old report", "s1/s2": FOLDER}, "/s1/s2",
             [("STOR ..report.txt", "226 Closing data connection.", b"new report")],
             {"s1/s2/..report.txt": b"new report"}),
            ("MKD ...", {"sub/keep": b"k"}, "/sub",
             [("MKD ...", "257 Requested file action okay, completed.")], {"sub/...": FOLDER}),
            ("CWD sub/...", {"sub/.../f": b"in three dots"}, "/",
             [("CWD sub/...", "250 CWD Command successful."),
              ("PWD", '257 "/sub/..." is working directory.'),
              ("RETR f", "226 Closing data connection.", b"in three dots")], {}),
            ("RMD .hidden", {".hidden/f": b"h", "keep": b"k"}, "/",
             [("RMD .hidden", "250 Requested file action okay, completed.")],
             {".hidden": GONE, ".hidden/f": GONE}),
            # ".." at "/" stays at "/": nothing acts on the current folder.
            ("RMD ../../..", {"victim/sub/f": b"v", "victim/g": b"g"}, "/victim/sub",
             [("RMD ../../..", "550 /: Cannot remove directory here")], {}),
            ("DELE ../../..", {"victim/sub/f": b"v"}, "/victim/sub",
             [("DELE ../../..", "550 /: Erreur lors de la suppression du fichier")], {}),
            ("CWD ../..", {"a/f": b"a"}, "/a",
             [("CWD ../..", "250 CWD Command successful."),
              ("PWD", '257 "/" is working directory.'),
              ("CDUP", '250 "/" is working directory.'),
              ("XPWD", '257 "/" is working directory.')], {}),
            ("STOR ../../../up.txt", {"a/b": FOLDER}, "/a/b",
             [("STOR ../../../up.txt", "226 Closing data connection.", b"up")],
             {"up.txt": b"up"}),
            # Replies name the client's path, never one of the server.
            ("DELE ../../etc", {"a/b/f": b"f"}, "/a/b",
             [("DELE ../../etc", "550 /etc: Erreur lors de la suppression du fichier")], {}),
            ("RNTO of a missing source", {"a/f": b"f"}, "/a",
             [("RNFR missing", "350 Requested file action pending further information."),
              ("RNTO other", "550 /a/missing: No such file or directory")], {}),
            ("RNTO onto an existing file", {"a/f": b"f", "a/g": b"g"}, "/a",
             [("RNFR f", "350 Requested file action pending further information."),
              ("RNTO g", "550 /a/g: File exists")], {}),
            # Transfers that cannot open their file say why.
            ("STOR onto a folder", {"a/folder/f": b"f"}, "/a",
             [("STOR folder", '550 Cannot open file "/a/folder". Is a directory', b"x")], {}),
            ("RETR of a folder", {"a/folder/f": b"f"}, "/a",
             [("RETR folder", '550 Cannot open file "/a/folder". Is a directory')], {}),
            ("RETR of a missing file", {"a": FOLDER}, "/a",
             [("RETR nothing",
               "550 /a/nothing: No such file or directory, or file not avalaible yet")], {}),
            # A link out of the root leads nowhere.
            ("RETR through a link out of the root", {"a/out": "-> ../../etc/passwd"}, "/a",
             [("RETR out", "550 /a/out: No such file or directory, or file not avalaible yet")],
             {}),
            ("STOR through a link out of the root", {"a/out": "-> ../../etc/passwd"}, "/a",
             [("STOR out", '550 Cannot open file "/a/out". Permission denied', b"x")], {}),
            # APPE starts a file that is not there yet.
            ("APPE to a missing file", {"a": FOLDER}, "/a",
             [("APPE nothing", "226 Closing data connection.", b"x")], {"a/nothing": b"x"}),
        ])

    def test_replies_tell_the_truth(self):
        tree = {"d": (FOLDER, 0o750), "d/f.txt": (b"four", 0o640), "d/sub": (FOLDER, 0o700),
                "d2": FOLDER, "b.txt": b"b"}
        file_line = unix_line("-rw-r-----", 4, b"d/f.txt")
        self.run_cases([
            # RMD removes a folder with what it holds; anything else is no
            # folder to remove.
            ("RMD of a missing path", tree, "/",
             [("RMD nothere", "550 /nothere: No such file or directory")], {}),
            ("RMD of a file", tree, "/", [("RMD b.txt", "550 /b.txt: Not a directory")], {}),
            ("RMD of a folder with contents", tree, "/",
             [("RMD d", "250 Requested file action okay, completed.")],
             {"d": GONE, "d/f.txt": GONE, "d/sub": GONE}),
            # A listing of a file is its one line, named as the client named
            # it; a path that names nothing fails for good.
            ("LIST, NLST and STAT of a file", tree, "/",
             [("LIST d/f.txt", "226 Closing data connection.", re.compile(file_line + b"\r\n")),
              ("LIST -l /d/f.txt", "226 Closing data connection.",
               re.compile(unix_line("-rw-r-----", 4, b"/d/f.txt") + b"\r\n")),
              ("NLST d/f.txt", "226 Closing data connection.", b"d/f.txt\r\n"),
              ("STAT d/f.txt",
               re.compile("213-File status okay; about to open data connection.\r\n" +
                          file_line.decode() + "\r\n213 End of Status\r\n"))], {}),
            ("LIST of a folder shows the modes", tree, "/d",
             [("LIST", "226 Closing data connection.",
               re.compile(b"total 0\r\n" + unix_line("-rw-r-----", 4, b"f.txt") + b"\r\n" +
                          unix_line("drwx------", 512, b"sub") + b"\r\n"))], {}),
            ("listings of a missing path", tree, "/",
             [("LIST nothere", "550 /nothere: No such file or directory"),
              ("NLST d/nothere", "550 /d/nothere: No such file or directory"),
              ("STAT nothere", "550 /nothere: No such file or directory"),
              ("MLSD nothere", "550 /nothere: No such file or directory"),
              ("MLSD d/f.txt", "550 /d/f.txt: Not a directory")], {}),
            # A rename that fails says why, of the path the reason concerns.
            ("RNTO of a file onto a folder", tree, "/",
             [("RNFR b.txt", "350 Requested file action pending further information."),
              ("RNTO d2", "550 /d2: Is a directory")], {}),
            ("RNTO of a folder onto a folder", tree, "/",
             [("RNFR d", "350 Requested file action pending further information."),
              ("RNTO d2", "550 /d2: File exists")], {}),
            ("RNTO into a missing folder", tree, "/",
             [("RNFR b.txt", "350 Requested file action pending further information."),
              ("RNTO none/b.txt", "550 /none/b.txt: No such file or directory")], {}),
            ("RNTO of a folder into itself", tree, "/",
             [("RNFR d", "350 Requested file action pending further information."),
              ("RNTO d/sub/d", "550 /d: Invalid argument")], {}),
            # ALLO in RFC 959's form, and the older "R" form, before uploads.
            ("ALLO forms", {}, "/",
             [("ALLO 5000", "200 ALLO Command successful."),
              ("ALLO 5000 R 512", "200 ALLO Command successful."),
              ("ALLO R 512", "200 ALLO Command successful."),
              ("ALLO 5", "200 ALLO Command successful."),
              ("ALLO 5000 X 512", "501 Error in parameters to ALLO"),
              ("ALLO five", "501 Error in parameters to ALLO"),
              ("STOR up.bin", "226 Closing data connection.", b"u" * 5000)],
             {"up.bin": b"u" * 5000}),
        ])

    def test_quotes_in_a_folder_name_are_doubled(self):
        ftp = self.server.login("alice")
        try:
            ftp.mkd('q"uote')
            ftp.cwd('q"uote')
            self.assertEqual(ftp.pwd(), '/q"uote')
            self.assertEqual(ftp.sendcmd("XPWD"), '257 "/q""uote" is working directory.')
            ftp.mkd('in"ner"')
            ftp.cwd('in"ner"')
            self.assertEqual(ftp.pwd(), '/q"uote/in"ner"')
            self.assertEqual(ftp.sendcmd("CDUP"), '250 "/q""uote/" is working directory.')
            self.assertEqual(ftp.pwd(), '/q"uote/')
            ftp.quit()
        finally:
            ftp.close()
        self.assertTrue(os.path.isdir(os.path.join(self.root, 'q"uote', 'in"ner"')))

    def test_move_of_a_file_being_downloaded_keeps_one_copy(self):
        content = os.urandom(16 * MIB)
        lay_out(self.root, {"big.bin": content})
        before = self.disk()
        downloader = self.login()
        data = socket.socket()
        # A small window: the download stays open while the move is tried.
        data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        data.settimeout(30)
        data.connect(pasv_address(downloader.command("PASV")))
        try:
            self.assertTrue(downloader.command("RETR big.bin").startswith("150"))
            received = bytearray(data.recv(4096))
            mover = self.server.login("alice")
            try:
                mover.sendcmd("RNFR big.bin")
                with self.assertRaises(ftplib.error_perm) as refused:
                    mover.sendcmd("RNTO moved.bin")
                self.assertEqual(str(refused.exception),
                                 "550 /big.bin: The process cannot access the file because it "
                                 "is being used by another process")
                # The verified copy went again: one file, as it was.
                self.assertEqual(self.disk(), before)
                received += read_all(data, timeout=30)
                self.assertEqual(downloader.reply(), "226 Closing data connection.\r\n")
                self.assertEqual(bytes(received), content)
                # Once the download is over, the same move goes through.
                mover.sendcmd("RNFR big.bin")
                self.assertEqual(mover.sendcmd("RNTO moved.bin"), "250 Ok")
                mover.quit()
            finally:
                mover.close()
        finally:
            data.close()
            downloader.close()
        self.assertOnlyChanged(before, {"big.bin": GONE, "moved.bin": content})


class UnprivilegedService(CaseTable, unittest.TestCase):
    """The service keeps the rights of the account that starts it. Started
    as an ordinary account, it is refused what that account may not do, the
    reply says why, and nothing is left half done."""

    owner = NOBODY

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("starting the service as another account needs root")
        cls.server = QuaylonRunner(USERS, prefix="quaylon-rights-")
        cls.root = cls.server.roots["alice"]
        # The program, from a folder that the account surely reaches.
        program = os.path.join(cls.server.dir, "bin", "quaylon")
        os.mkdir(os.path.dirname(program))
        shutil.copy2(program_path(), program)
        for parent, _, files in os.walk(cls.server.dir):
            for path in [parent] + [os.path.join(parent, name) for name in files]:
                os.lchown(path, NOBODY, NOBODY)
        cls.server.popen_options = {"executable": program, "user": NOBODY, "group": NOBODY,
                                    "extra_groups": []}
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_refusals_say_why_and_change_nothing(self):
        locked = {"locked.bin": (b"secret", 0o000)}
        read_only = {"ro": (FOLDER, 0o555), "ro/f.txt": b"kept"}
        self.run_cases([
            ("RETR without read permission", locked, "/",
             [("RETR locked.bin", '550 Cannot open file "/locked.bin". Permission denied')], {}),
            ("SIZE without read permission", locked, "/",
             [("SIZE locked.bin", '550 Cannot open file "/locked.bin". Permission denied')], {}),
            ("STOR into a read-only folder", read_only, "/ro",
             [("STOR new.txt", '550 Cannot open file "/ro/new.txt". Permission denied', b"x")],
             {}),
            ("STOR onto a read-only file", {"ro.txt": (b"old", 0o444)}, "/",
             [("STOR ro.txt", '550 Cannot open file "/ro.txt". Permission denied', b"new")], {}),
            # The copy is made and checked, the source cannot be deleted: the
            # copy goes again.
            ("RNTO whose source cannot be deleted", read_only, "/",
             [("RNFR ro/f.txt", "350 Requested file action pending further information."),
              ("RNTO moved.txt", "550 /ro/f.txt: Permission denied")], {}),
            ("DELE in a read-only folder", read_only, "/",
             [("DELE ro/f.txt", "550 /ro/f.txt: Erreur lors de la suppression du fichier")], {}),
            ("RMD of a tree with a part that cannot go",
             {"tree/ro": (FOLDER, 0o555), "tree/ro/f": b"kept"}, "/",
             [("RMD tree", "550 /tree: Cannot remove directory here"),
              ("NOOP", "200 NOOP Command successful.")], {}),
            ("RMD of a tree that may go", {"tree/a/b": b"b", "tree/c": b"c"}, "/",
             [("RMD tree", "250 Requested file action okay, completed.")],
             {"tree": GONE, "tree/a": GONE, "tree/a/b": GONE, "tree/c": GONE}),
        ])


class DeepTree(unittest.TestCase):
    """RMD of a tree far deeper than a path can name."""

    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner(USERS, prefix="quaylon-deep-")
        cls.root = cls.server.roots["alice"]
        # In memory when the system allows it: a disk takes ten times longer
        # to make and remove so many folders.
        cls.server.mount_tmpfs(cls.root, "64m")
        try:
            cls.server.start()
        except BaseException:
            cls.release()
            raise

    @classmethod
    def release(cls):
        try:
            cls.server.stop()
        finally:
            cls.server.unmount()
            remove_tree(cls.root)
            cls.server.cleanup()

    @classmethod
    def tearDownClass(cls):
        cls.release()

    def remove_deep_tree(self, open_files):
        """Builds the tree, sets the service's open-files limit and sends RMD
        of the tree's top: (the reply, the top's local path)."""
        hard = resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY:
            open_files = min(open_files, hard)
        resource.prlimit(self.server.pid, resource.RLIMIT_NOFILE, (open_files, hard))
        top = os.path.join(self.root, "deep")
        self.addCleanup(remove_tree, top)
        build_deep_tree(top, DEEP)
        ftp = self.server.login("alice")
        try:
            try:
                reply = ftp.sendcmd("RMD deep")
            except ftplib.error_perm as refused:
                reply = str(refused)
            # The service is still there and in step.
            self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP Command successful.")
            ftp.quit()
        finally:
            ftp.close()
        return reply, top

    def test_1_tree_of_50000_levels_is_removed(self):
        # As many handles as the system grants: the depth alone is tried.
        reply, top = self.remove_deep_tree(1 << 20)
        self.assertEqual(reply, "250 Requested file action okay, completed.")
        self.assertFalse(os.path.lexists(top))

    def test_2_the_same_with_1024_open_files(self):
        # The walk holds a few handles whatever the depth: the limit alone
        # does not stop it.
        reply, top = self.remove_deep_tree(1024)
        self.assertEqual(reply, "250 Requested file action okay, completed.")
        self.assertFalse(os.path.lexists(top))
        # The service goes on serving.
        ftp = self.server.login("alice")
        try:
            self.assertEqual(ftp.pwd(), "/")
            ftp.quit()
        finally:
            ftp.close()


if __name__ == "__main__":
    unittest.main()
