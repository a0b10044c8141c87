"""The real quaylon program as users meet it through their clients: lftp
mirrors a tree both ways, curl and ftplib read every listing, MLST answers
for one object, ABOR leaves the session in step, and the fact times are UTC
in a zone with summer time.

The program runs with TZ=Europe/Paris on loopback ports chosen at test time.
"""
import calendar
import datetime
import ftplib
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zoneinfo

from quaylon_runner import QuaylonRunner

USER, PASSWORD = "alice", "Alice-Pw-123"
TIMEOUT = 30
# The ordinary account that some clients run as.
NOBODY = 65534
SUMMER = calendar.timegm((2026, 7, 15, 12, 0, 0))
WINTER = calendar.timegm((2026, 1, 15, 12, 0, 0))

# Names with blanks and UTF-8, sizes around the transfer's piece size.
TREE = {
    "top.txt": b"top",
    "vide": b"",
    "dossier d'été/fichier à lire.txt": os.urandom(5000),
    "dossier d'été/sous dossier/b c.bin": os.urandom(250000),
    "日本/データ.bin": os.urandom(102400),
}
TREE_DIRS = ["dossier d'été", "dossier d'été/sous dossier", "日本", "empty folder"]


def files_of(folder):
    """{relative path: bytes} of every file below `folder`, and the sorted
    relative paths of its folders."""
    files, dirs = {}, []
    for parent, subdirs, names in os.walk(folder):
        for name in subdirs:
            dirs.append(os.path.relpath(os.path.join(parent, name), folder))
        for name in names:
            with open(os.path.join(parent, name), "rb") as f:
                files[os.path.relpath(os.path.join(parent, name), folder)] = f.read()
    return files, sorted(dirs)


class ServiceClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner({USER: PASSWORD}, prefix="quaylon-clients-")
        cls.server.env["TZ"] = "Europe/Paris"
        cls.root = cls.server.roots[USER]
        for name in TREE_DIRS:
            os.makedirs(os.path.join(cls.root, "tree", name))
        for index, (name, data) in enumerate(TREE.items()):
            with open(os.path.join(cls.root, "tree", name), "wb") as f:
                f.write(data)
            when = (SUMMER, WINTER)[index % 2]
            os.utime(os.path.join(cls.root, "tree", name), (when, when))
        for name, when in (("summer.txt", SUMMER), ("winter.txt", WINTER)):
            cls.write(name, name.encode())
            os.utime(os.path.join(cls.root, name), (when, when))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    @classmethod
    def write(cls, name, data):
        with open(os.path.join(cls.root, name), "wb") as f:
            f.write(data)

    def login(self):
        ftp = self.server.login(USER, timeout=TIMEOUT)
        self.addCleanup(ftp.close)
        return ftp

    def lftp(self, script, **options):
        return subprocess.run(
            ["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-p", str(self.server.port),
             "-e", "set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; " +
             script + "; quit", "127.0.0.1"],
            capture_output=True, timeout=TIMEOUT, env=dict(os.environ, LC_ALL="C.UTF-8"),
            **options)

    def local_folder(self):
        folder = tempfile.mkdtemp(prefix="quaylon-mirror-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    # ------------------------------------------------------------ listings

    def test_lftp_mirrors_a_tree_down_and_back_byte_for_byte(self):
        # lftp's defaults read the fact lines of MLSD.
        local = os.path.join(self.local_folder(), "copy")
        result = self.lftp("mirror tree '%s'" % local)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = files_of(os.path.join(self.root, "tree"))
        self.assertEqual(set(expected[0]), set(TREE))
        self.assertEqual(files_of(local), expected)
        # Each copy carries its file's time, summer or winter, as the fact
        # gave it: the same moment as on the server.
        for name in TREE:
            self.assertEqual(os.stat(os.path.join(local, name)).st_mtime,
                             os.stat(os.path.join(self.root, "tree", name)).st_mtime, name)

        result = self.lftp("mirror -R '%s' back" % local)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(files_of(os.path.join(self.root, "back")), expected)

    def test_curl_and_ftplib_read_every_listing(self):
        url = "ftp://%s:%s@127.0.0.1:%d/tree/" % (USER, PASSWORD, self.server.port)
        names = sorted(["top.txt", "vide", "dossier d'été", "日本", "empty folder"])
        listed = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), "--list-only", url],
                                check=True, capture_output=True).stdout.decode()
        self.assertEqual(sorted(listed.splitlines()), names)
        long_lines = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), url], check=True,
                                    capture_output=True).stdout.decode().splitlines()
        self.assertEqual(sorted(line[55:] for line in long_lines[1:]), names)

        ftp = self.login()
        ftp.cwd("tree")
        self.assertEqual(sorted(ftp.nlst()), names)
        facts = dict(ftp.mlsd())
        self.assertEqual(sorted(facts), sorted(names + [".", ".."]))
        self.assertEqual(facts["dossier d'été"]["type"], "dir")
        self.assertEqual(facts["vide"], {"type": "file", "size": "0",
                                         "modify": facts["vide"]["modify"]})
        self.assertEqual(facts["top.txt"]["size"], "3")
        # With every fact switched off each name still comes through whole.
        self.assertEqual(ftp.sendcmd("OPTS MLST"), "200 MLST OPTS")
        self.assertEqual(sorted(name for name, _ in ftp.mlsd()), sorted(names + [".", ".."]))

    def test_fact_times_are_utc_in_every_season(self):
        ftp = self.login()
        facts = dict(ftp.mlsd())
        self.assertEqual(facts["summer.txt"]["modify"], "20260715120000")
        self.assertEqual(facts["winter.txt"]["modify"], "20260115120000")
        self.assertEqual(ftp.sendcmd("MLST summer.txt").splitlines()[1],
                         " type=file;size=10;modify=20260715120000; /summer.txt")
        self.assertEqual(ftp.sendcmd("MLST winter.txt").splitlines()[1],
                         " type=file;size=10;modify=20260115120000; /winter.txt")
        # LIST shows the local time of each file's own season.
        lines = []
        ftp.retrlines("LIST -T", lines.append)
        self.assertIn("Jul 15 14:00:00 2026 summer.txt", "\n".join(lines))
        self.assertIn("Jan 15 13:00:00 2026 winter.txt", "\n".join(lines))

    def test_a_future_date_shows_its_year(self):
        future = time.time() + 3 * 86400 * 366
        self.write("future.txt", b"f")
        os.utime(os.path.join(self.root, "future.txt"), (future, future))
        ftp = self.login()
        lines = []
        ftp.retrlines("LIST", lines.append)
        line = [line for line in lines if line.endswith(" future.txt")][0]
        year = datetime.datetime.fromtimestamp(future, zoneinfo.ZoneInfo("Europe/Paris")).year
        self.assertEqual(line[-17:], "  %d future.txt" % year, line)

    def test_mlst_answers_for_the_object_itself(self):
        ftp = self.login()
        ftp.cwd("tree")
        reply = ftp.sendcmd("MLST top.txt").splitlines()
        self.assertEqual(reply[0], "250-Begin")
        self.assertRegex(reply[1], r"^ type=file;size=3;modify=\d{14}; /tree/top\.txt$")
        self.assertEqual(reply[2], "250 End")
        self.assertEqual(len(reply), 3)
        folder = ftp.sendcmd("MLST dossier d'été/sous dossier").splitlines()
        self.assertEqual(len(folder), 3)
        self.assertRegex(folder[1], r"^ type=dir;size=0;modify=\d{14}; "
                                    r"/tree/dossier d'été/sous dossier$")
        current = ftp.sendcmd("MLST").splitlines()
        self.assertEqual(len(current), 3)
        self.assertRegex(current[1], r"^ type=cdir;size=0;modify=\d{14}; \.$")
        self.assertRegex(ftp.sendcmd("MLST /").splitlines()[1], r"^ type=dir;.*; /$")
        with self.assertRaises(ftplib.error_perm) as missing:
            ftp.sendcmd("MLST nothing.txt")
        self.assertTrue(str(missing.exception).startswith("550 "), str(missing.exception))
        self.assertIn("No such file or directory", str(missing.exception))

    # ------------------------------------------------------------ replies clients act on

    def test_net_ftp_uploads_in_active_and_passive_mode(self):
        # Net::FTP sends ALLO with the file's size before an upload in active
        # mode (its default).
        source = os.path.join(self.local_folder(), "upload.bin")
        payload = os.urandom(300000)
        with open(source, "wb") as f:
            f.write(payload)
        script = ('my ($port, $user, $password, $passive, $source, $target) = @ARGV;'
                  'my $ftp = Net::FTP->new("127.0.0.1", Port => $port, Passive => $passive,'
                  '                        Timeout => %d) or die "connect: $@";'
                  '$ftp->login($user, $password) or die "login: ", $ftp->message;'
                  '$ftp->binary;'
                  '$ftp->put($source, $target) or die "put: ", $ftp->message;'
                  '$ftp->quit;' % TIMEOUT)
        for passive in (0, 1):
            with self.subTest(passive=passive):
                target = "perl-%d.bin" % passive
                result = subprocess.run(
                    ["perl", "-MNet::FTP", "-e", script, str(self.server.port), USER, PASSWORD,
                     str(passive), source, target], capture_output=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(self.root, target), "rb") as f:
                    self.assertEqual(f.read(), payload)

    def test_lftp_uploads_after_allo(self):
        source = os.path.join(self.local_folder(), "allo.bin")
        payload = os.urandom(250000)
        with open(source, "wb") as f:
            f.write(payload)
        result = self.lftp("debug 5; set ftp:use-allo yes; put '%s' -o allo.bin" % source)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"---> ALLO 250000", result.stderr)
        with open(os.path.join(self.root, "allo.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)

    def test_scripted_mget_of_a_named_file(self):
        # Both clients ask NLST for the name before they download it.
        self.write("wanted.txt", b"the file that mget names")
        clients = {
            "tnftp": (["tnftp", "-n", "127.0.0.1", str(self.server.port)], ""),
            "inetutils-ftp": (["inetutils-ftp", "-n"],
                              "open 127.0.0.1 %d\npassive\n" % self.server.port),
        }
        for name, (command, opening) in clients.items():
            with self.subTest(client=name):
                local = self.local_folder()
                script = opening + "user %s %s\nbinary\nprompt\nmget wanted.txt\nquit\n" % (
                    USER, PASSWORD)
                result = subprocess.run(command, input=script.encode(), cwd=local,
                                        capture_output=True, timeout=TIMEOUT)
                self.assertEqual(os.listdir(local), ["wanted.txt"], result.stdout + result.stderr)
                with open(os.path.join(local, "wanted.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"the file that mget names")

    def test_missing_paths_fail_for_good(self):
        # lftp with its own retry settings: a transient failure would be
        # tried again for minutes.
        try:
            result = subprocess.run(
                ["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-p", str(self.server.port), "-e",
                 "set ftp:ssl-allow no; ls nothere; quit", "127.0.0.1"],
                capture_output=True, timeout=TIMEOUT, env=dict(os.environ, LC_ALL="C.UTF-8"))
        except subprocess.TimeoutExpired:
            self.fail("lftp kept trying a listing of a path that does not exist")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(b"550 /nothere: No such file or directory", result.stderr)
        # curl reports a failed RMD, and one that removes a folder.
        os.makedirs(os.path.join(self.root, "gone/inner"))
        url = "ftp://%s:%s@127.0.0.1:%d/" % (USER, PASSWORD, self.server.port)
        for command, fails in (("RMD nothere", True), ("RMD summer.txt", True),
                               ("RMD gone", False)):
            with self.subTest(command=command):
                result = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), "-Q",
                                         command, "--list-only", url], capture_output=True)
                self.assertEqual(result.returncode != 0, fails, result.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.root, "summer.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "gone")))

    def test_lftp_mirror_from_long_lines_gives_an_ordinary_user_usable_copies(self):
        if os.geteuid() != 0:
            self.skipTest("running lftp as another account needs root")
        layout = {"modes/open": 0o755, "modes/private": 0o700}
        files = {"modes/open/a.txt": 0o644, "modes/private/b.txt": 0o600, "modes/c.txt": 0o640}
        for folder, mode in layout.items():
            os.makedirs(os.path.join(self.root, folder))
            os.chmod(os.path.join(self.root, folder), mode)
        for name, mode in files.items():
            self.write(name, name.encode())
            os.chmod(os.path.join(self.root, name), mode)
        # The copy and lftp's own files belong to the ordinary account.
        local = self.local_folder()
        os.chmod(local, 0o755)
        home = os.path.join(local, "home")
        os.mkdir(home)
        os.chown(local, NOBODY, NOBODY)
        os.chown(home, NOBODY, NOBODY)
        copy = os.path.join(local, "copy")
        result = subprocess.run(
            ["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-p", str(self.server.port), "-e",
             "set ftp:ssl-allow no; set net:max-retries 1; set ftp:use-mlsd off; "
             "mirror modes '%s'; quit" % copy, "127.0.0.1"],
            capture_output=True, timeout=TIMEOUT, user=NOBODY, group=NOBODY, extra_groups=[],
            env=dict(os.environ, HOME=home, LC_ALL="C.UTF-8"))
        self.assertEqual(result.returncode, 0, result.stderr)
        # The account reads every file of its copy, each with its mode.
        for name, mode in files.items():
            path = os.path.join(copy, os.path.relpath(name, "modes"))
            read = subprocess.run(["cat", path], capture_output=True, user=NOBODY, group=NOBODY,
                                  extra_groups=[])
            self.assertEqual(read.stdout, name.encode(), read.stderr)
            self.assertEqual(os.stat(path).st_mode & 0o777, mode, name)
        for folder, mode in layout.items():
            self.assertEqual(os.stat(os.path.join(copy, os.path.basename(folder))).st_mode & 0o777,
                             mode, folder)

    # ------------------------------------------------------------ ABOR

    def big_file(self):
        # Far larger than what the sockets hold: a download that the client
        # does not read cannot end before ABOR.
        path = os.path.join(self.root, "big.bin")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.truncate(1 << 30)
        return "big.bin"

    def test_ftplib_abort_takes_the_transfers_426_then_abors_226(self):
        name = self.big_file()
        ftp = self.login()
        ftp.voidcmd("TYPE I")
        conn = ftp.transfercmd("RETR " + name)
        self.assertTrue(conn.recv(65536))
        self.assertEqual(ftp.abort(), "426 Data connection closed abnormally.")
        self.assertEqual(ftp.getline(), "226 Closing data connection.")
        conn.close()
        self.assertEqual(ftp.voidcmd("NOOP"), "200 NOOP Command successful.")

    def test_lftp_stays_in_step_after_an_interrupted_get(self):
        name = self.big_file()
        part = os.path.join(self.local_folder(), "big.part")
        lftp = subprocess.Popen(
            ["lftp", "-d", "-u", "%s,%s" % (USER, PASSWORD), "-p", str(self.server.port),
             "127.0.0.1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.addCleanup(lftp.kill)
        lftp.stdin.write("set ftp:ssl-allow no; set net:max-retries 1; set net:timeout 10; "
                         "set net:limit-rate 100000\nget %s -o '%s' &\n" % (name, part))
        lftp.stdin.flush()
        # The download is under way once bytes have arrived; then it is
        # interrupted, and the session goes on.
        deadline = time.monotonic() + TIMEOUT
        while not (os.path.exists(part) and os.path.getsize(part) > 0):
            self.assertLess(time.monotonic(), deadline, "the download never started")
            time.sleep(0.05)
        output, _ = lftp.communicate("kill all\ncls -1 tree\nquit\n", timeout=TIMEOUT)
        self.assertEqual(lftp.returncode, 0, output)
        dialogue = [line for line in output.splitlines() if line.startswith(("--->", "<---"))]
        abort = dialogue.index("---> ABOR")
        self.assertEqual([line for line in dialogue[abort + 1:] if line.startswith("<---")][:2],
                         ["<--- 426 Data connection closed abnormally.",
                          "<--- 226 Closing data connection."], output)
        listed = [line for line in output.splitlines() if line.startswith("tree/")]
        self.assertEqual(sorted(listed), sorted(["tree/top.txt", "tree/vide",
                                                 "tree/dossier d'été/", "tree/日本/",
                                                 "tree/empty folder/"]), output)
        self.assertLess(os.path.getsize(part), 1 << 30)


if __name__ == "__main__":
    unittest.main()
