"""The real quaylon program on loopback, driven by Python's ftplib and curl.

Each server runs on its own temporary platform folder and parameter file,
found through the registry value "inifilename", on ports chosen at test time.
"""
import ftplib
import io
import os
import signal
import subprocess
import unittest

from quaylon_runner import QuaylonRunner

BIN_DIR = os.environ.get("QUAYLON_BIN_DIR", "")
PROGRAM = os.path.join(BIN_DIR, "quaylon")
GREETING = "220-QuaylonServer  prêt.\n220 Serveur FTP Quaylon, identifiez-vous."
PASSWORDS = {"alice": "Alice-Pw-123", "bob": "Bob-Pw-456", "guest": "Guest-Pw-789"}
WRONG_PASSWORDS = ["wrong-one", "alice-pw-123", "Wrong-Three"]


class ServiceRunner(QuaylonRunner):
    """The program with the event log on, anonymous logins allowed, and a
    folder outside every root that holds a secret."""

    def __init__(self, users=("alice", "bob", "guest")):
        super().__init__({user: PASSWORDS[user] for user in users},
                         {"LOG": "Y", "ALLOWANONYMOUS": "Y"}, prefix="quaylon-e2e-")
        self.outside = os.path.join(self.dir, "outside")
        os.mkdir(self.outside)
        with open(os.path.join(self.outside, "secret"), "w") as f:
            f.write("outside the roots")


def outside_snapshot(server):
    result = {}
    for folder, _, files in os.walk(server.outside):
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                result[os.path.join(folder, name)] = f.read()
    return result


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServiceRunner()
        # A link in alice's root that points out of it.
        os.symlink(cls.server.outside, os.path.join(cls.server.roots["alice"], "out"))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def alice_path(self, *parts):
        return os.path.join(self.server.roots["alice"], *parts)

    def test_greeting_is_the_french_two_line_text(self):
        ftp = self.server.connect()
        self.assertEqual(ftp.getwelcome(), GREETING)
        ftp.quit()

    def test_every_file_operation(self):
        ftp = self.server.login("alice")
        payload = os.urandom(300000)
        self.assertTrue(ftp.sendcmd("MKD work").startswith("257"))
        self.assertTrue(os.path.isdir(self.alice_path("work")))
        ftp.cwd("work")
        self.assertEqual(ftp.pwd(), "/work")
        ftp.storbinary("STOR data.bin", io.BytesIO(payload))
        with open(self.alice_path("work", "data.bin"), "rb") as f:
            self.assertEqual(f.read(), payload)
        ftp.storbinary("APPE data.bin", io.BytesIO(b"tail"))
        self.assertEqual(ftp.size("data.bin"), len(payload) + 4)
        # The service's own MD5 item answers before the engine's and does nothing.
        self.assertEqual(ftp.sendcmd("MD5 data.bin"), "200 Ok")
        received = io.BytesIO()
        ftp.retrbinary("RETR /work/data.bin", received.write)
        self.assertEqual(received.getvalue(), payload + b"tail")
        self.assertIn("data.bin", ftp.nlst())
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertTrue(any(line.endswith(" data.bin") for line in lines), lines)
        facts = dict(ftp.mlsd())
        self.assertEqual(facts["data.bin"]["type"], "file")
        self.assertEqual(int(facts["data.bin"]["size"]), len(payload) + 4)
        # STOU picks a new name in the current directory.
        reply = ftp.storbinary("STOU", io.BytesIO(b"unique"))
        self.assertTrue(reply.startswith("226"), reply)
        unique = [n for n in os.listdir(self.alice_path("work")) if n.startswith("Temp")]
        self.assertEqual(len(unique), 1)
        # Rename a file (verified move) and a folder.
        ftp.rename("data.bin", "moved.bin")
        self.assertFalse(os.path.exists(self.alice_path("work", "data.bin")))
        with open(self.alice_path("work", "moved.bin"), "rb") as f:
            self.assertEqual(f.read(), payload + b"tail")
        ftp.sendcmd("MKD sub")
        ftp.rename("sub", "sub2")
        self.assertTrue(os.path.isdir(self.alice_path("work", "sub2")))
        # Renaming onto an existing file is refused, says why, and loses
        # nothing.
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.rename(unique[0], "moved.bin")
        self.assertEqual("550 /work/moved.bin: File exists", str(refused.exception))
        self.assertTrue(os.path.exists(self.alice_path("work", unique[0])))
        # A missing source is refused, never a success.
        with self.assertRaises(ftplib.error_perm) as missing:
            ftp.rename("nothing-here", "x")
        self.assertTrue(str(missing.exception).startswith("550"))
        ftp.delete("moved.bin")
        self.assertFalse(os.path.exists(self.alice_path("work", "moved.bin")))
        with self.assertRaises(ftplib.error_perm) as gone:
            ftp.delete("moved.bin")
        self.assertEqual("550 /work/moved.bin: Erreur lors de la suppression du fichier",
                         str(gone.exception))
        with self.assertRaises(ftplib.error_perm):
            ftp.size("sub2")
        ftp.cwd("..")
        self.assertEqual(ftp.pwd(), "/")
        ftp.rmd("work")
        self.assertFalse(os.path.exists(self.alice_path("work")))
        with self.assertRaises(ftplib.error_perm) as nocwd:
            ftp.cwd("work")
        self.assertEqual(str(nocwd.exception), "550 /work: No such file or directory")
        ftp.quit()

    def test_each_user_sees_only_their_own_root(self):
        with open(self.alice_path("alice-only.txt"), "w") as f:
            f.write("a")
        bob = self.server.login("bob")
        self.assertNotIn("alice-only.txt", bob.nlst())
        with self.assertRaises(ftplib.error_perm):
            bob.retrbinary("RETR alice-only.txt", lambda b: None)
        bob.storbinary("STOR bob.txt", io.BytesIO(b"b"))
        bob.quit()
        self.assertTrue(os.path.exists(os.path.join(self.server.roots["bob"], "bob.txt")))
        self.assertFalse(os.path.exists(self.alice_path("bob.txt")))

    def test_curl_upload_download_and_listing(self):
        base = "ftp://127.0.0.1:%d/" % self.server.port
        auth = "bob:" + PASSWORDS["bob"]
        source = os.path.join(self.server.dir, "curl-source.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(100000))
        subprocess.run(["curl", "-sS", "--max-time", "30", "-u", auth, "-T", source,
                        base + "curl.bin"], check=True)
        with open(source, "rb") as f, \
                open(os.path.join(self.server.roots["bob"], "curl.bin"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        listing = subprocess.run(["curl", "-sS", "--max-time", "30", "-u", auth, "--list-only",
                                  base], check=True, capture_output=True, text=True).stdout
        self.assertIn("curl.bin", listing.split())
        download = subprocess.run(["curl", "-sS", "--max-time", "30", "-u", auth,
                                   base + "curl.bin"], check=True, capture_output=True).stdout
        with open(source, "rb") as f:
            self.assertEqual(download, f.read())

    def test_wrong_password_refused_three_times_then_421(self):
        ftp = self.server.connect()
        for attempt, password in enumerate(WRONG_PASSWORDS):
            ftp.sendcmd("USER alice")
            if attempt < 2:
                with self.assertRaises(ftplib.error_perm) as refused:
                    ftp.sendcmd("PASS " + password)
                self.assertEqual(str(refused.exception), "503 alice: User ou mot de passe incorrect")
            else:
                with self.assertRaises(ftplib.error_temp) as closed:
                    ftp.sendcmd("PASS " + password)
                self.assertTrue(str(closed.exception).startswith("421"))
        self.assertEqual(ftp.sock.recv(10), b"")
        ftp.close()
        self.assertIn("quaylon User FTP alice : User, ou mot de passe incorect",
                      self.server.event_texts())

    def test_anonymous_login_with_and_without_a_matching_user(self):
        with open(os.path.join(self.server.roots["guest"], "pub.txt"), "w") as f:
            f.write("public")
        ftp = self.server.connect()
        ftp.login("guest", "anything")
        self.assertEqual(ftp.nlst(), ["pub.txt"])
        ftp.quit()
        ftp = self.server.connect()
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.login("anonymous", "guest@example.org")
        self.assertEqual(str(refused.exception),
                         "500 Root Path non déclaré pour l'utilisateur anonymous")
        with self.assertRaises(ftplib.error_perm) as not_logged:
            ftp.sendcmd("PWD")
        self.assertTrue(str(not_logged.exception).startswith("530"))
        ftp.quit()

    def test_traversal_attempts_touch_nothing_outside_the_root(self):
        before = outside_snapshot(self.server)
        ftp = self.server.login("alice")
        for name in ["../../outside/secret", "/../outside/secret", "out/secret",
                     self.server.outside + "/secret"]:
            with self.assertRaises(ftplib.error_perm, msg=name):
                ftp.retrbinary("RETR " + name, lambda b: None)
            with self.assertRaises(ftplib.error_perm, msg=name):
                ftp.size(name)
            with self.assertRaises(ftplib.error_perm, msg=name):
                ftp.delete(name)
            with self.assertRaises(ftplib.error_perm, msg=name):
                ftp.rename(name, "stolen")
        for name in ["out", "/../outside", "../.."]:
            if name != "../..":
                with self.assertRaises(ftplib.error_perm, msg=name):
                    ftp.cwd(name)
                with self.assertRaises((ftplib.error_perm, ftplib.error_temp), msg=name):
                    ftp.retrlines("LIST " + name, lambda line: None)
        # Going above "/" ends at the root.
        ftp.cwd("../..")
        self.assertEqual(ftp.pwd(), "/")
        # The root's listing shows everything there but the link out of it.
        listed = ftp.nlst()
        self.assertNotIn("out", listed)
        self.assertEqual(sorted(listed),
                         sorted(set(os.listdir(self.server.roots["alice"])) - {"out"}))
        with self.assertRaises(ftplib.error_perm):
            ftp.storbinary("STOR out/planted", io.BytesIO(b"x"))
        # A relative escape is pulled back under the root.
        ftp.storbinary("STOR ../../escape.txt", io.BytesIO(b"x"))
        self.assertTrue(os.path.exists(self.alice_path("escape.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.server.dir, "escape.txt")))
        # The root itself is never removed; a link is never followed.
        with self.assertRaises(ftplib.error_perm) as root:
            ftp.rmd("/")
        self.assertTrue(str(root.exception).startswith("550"))
        with self.assertRaises(ftplib.error_perm):
            ftp.rmd("..")
        self.assertTrue(os.path.isdir(self.server.roots["alice"]))
        # Only regular files are opened for a transfer: a FIFO never blocks
        # the connection, nor is it written.
        fifo = self.alice_path("pipe")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        with self.assertRaises(ftplib.error_perm):
            ftp.retrbinary("RETR pipe", lambda b: None)
        with self.assertRaises(ftplib.error_perm):
            ftp.storbinary("STOR pipe", io.BytesIO(b"x"))
        with self.assertRaises(ftplib.error_perm):
            ftp.storbinary("APPE pipe", io.BytesIO(b"x"))
        # Control characters never reach the file system.
        for command in ["DELE a\0b", "MKD a\0b", "CWD a\x01b", "RMD a\0b", "SIZE a\0b"]:
            with self.assertRaises(ftplib.error_perm, msg=repr(command)):
                ftp.sendcmd(command)
        self.assertEqual([n for n in os.listdir(self.alice_path()) if n.startswith("a")],
                         ["alice-only.txt"] if os.path.exists(self.alice_path("alice-only.txt"))
                         else [])
        ftp.quit()
        self.assertEqual(outside_snapshot(self.server), before)

    def test_rename_during_an_upload_is_refused_and_loses_nothing(self):
        first = os.urandom(1 << 20)
        rest = os.urandom(1 << 20)
        os.mkdir(self.alice_path("busydir"))
        uploader = self.server.login("alice")
        uploader.voidcmd("TYPE I")
        data = uploader.transfercmd("STOR busydir/busy.bin")
        data.sendall(first)
        other = self.server.login("alice")
        other.sendcmd("RNFR busydir/busy.bin")
        with self.assertRaises(ftplib.error_perm):
            other.sendcmd("RNTO moved.bin")
        with self.assertRaises(ftplib.error_perm):
            other.delete("busydir/busy.bin")
        # A file still being written has no size yet: the open is refused.
        with self.assertRaises(ftplib.error_perm) as size:
            other.size("busydir/busy.bin")
        self.assertTrue(str(size.exception).startswith(
            '550 Cannot open file "/busydir/busy.bin"'), str(size.exception))
        # Removing the folder stops at the open file and says so.
        with self.assertRaises(ftplib.error_perm) as rmd:
            other.rmd("busydir")
        self.assertTrue(str(rmd.exception).startswith("550"))
        other.quit()
        data.sendall(rest)
        data.close()
        self.assertTrue(uploader.voidresp().startswith("226"))
        uploader.quit()
        with open(self.alice_path("busydir", "busy.bin"), "rb") as f:
            self.assertEqual(f.read(), first + rest)
        self.assertFalse(os.path.exists(self.alice_path("moved.bin")))

    def test_event_log_entries_and_no_password(self):
        ftp = self.server.login("alice")
        ftp.nlst()
        ftp.quit()
        texts = self.server.wait_for_event("quaylon Déconnexion de : alice")
        for expected in ["quaylon Démarrage du service ",
                         "quaylon Connexion en cours",
                         "quaylon User FTP alice : mot de passe accepté",
                         "quaylon connexion de alice via l'IP 127.0.0.1 rootpath: " +
                         self.server.roots["alice"],
                         "quaylon DirList " + self.server.roots["alice"],
                         "quaylon Déconnexion de : alice",
                         "FTP PASSWORD (alice) : ****"]:
            self.assertIn(expected, texts)
        for event in self.server.events():
            self.assertEqual(event["source"], "quaylon")
            for password in list(PASSWORDS.values()) + WRONG_PASSWORDS:
                self.assertNotIn(password, event["text"])


class ServiceProgramTest(unittest.TestCase):
    def test_sigterm_stops_cleanly(self):
        server = ServiceRunner(users=("alice",))
        try:
            server.start()
            ftp = server.login("alice")
            server.process.send_signal(signal.SIGTERM)
            self.assertEqual(server.process.wait(timeout=20), 0)
            ftp.close()
            with open(os.path.join(server.platform, "services", "quaylon.status")) as f:
                self.assertIn("StateName=SERVICE_STOPPED", f.read())
            texts = server.event_texts()
            self.assertIn("quaylon Arrêt du service ", texts)
            self.assertIn("quaylon Service FTP Arrêté", texts)
        finally:
            server.cleanup()

    def test_install_registers_the_service_and_the_event_source(self):
        server = ServiceRunner(users=("alice",))
        try:
            result = subprocess.run([PROGRAM, "/INSTALL", "/SILENT"], env=server.env)
            self.assertEqual(result.returncode, 0)
            with open(os.path.join(server.platform, "registry.reg"), encoding="utf-8") as f:
                registry = f.read()
            self.assertIn("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\quaylon]",
                          registry)
            self.assertIn('"ImagePath"="%s"' % os.path.realpath(PROGRAM), registry)
            self.assertIn("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Eventlog"
                          "\\Application\\quaylon]", registry)
            self.assertIn('"EventMessageFile"="%s"' %
                          os.path.join(os.path.realpath(BIN_DIR), "quaylon_event_msg.dll"),
                          registry)
            result = subprocess.run([PROGRAM, "/UNINSTALL", "/SILENT"], env=server.env)
            self.assertEqual(result.returncode, 0)
            with open(os.path.join(server.platform, "registry.reg"), encoding="utf-8") as f:
                self.assertNotIn("Services\\quaylon]", f.read())
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
