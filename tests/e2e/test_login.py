"""Login and logout against the test host with Python's ftplib (and curl).

Every host process binds 127.0.0.1 on a port the system chooses and serves
a fresh temporary folder.
"""

import ftplib
import subprocess
import tempfile
import unittest

from e2e_support import TestHostProcess

USER, PASSWORD = "bob", "s3cret"
TIMEOUT = 30


class TestHost(TestHostProcess):
    """One ftp_test_host process over a fresh folder."""

    def __init__(self, *options):
        super().__init__(tempfile.mkdtemp(prefix="quaylon-login-"), USER, PASSWORD, options,
                         timeout=TIMEOUT)

    def client(self):
        ftp = ftplib.FTP(timeout=TIMEOUT)
        ftp.connect("127.0.0.1", self.port)
        return ftp


class LoginTest(unittest.TestCase):
    def start(self, *options):
        host = TestHost(*options)
        self.addCleanup(host.close)
        return host

    def test_login_and_logout(self):
        host = self.start()
        ftp = host.client()
        self.assertEqual(ftp.getwelcome(), "220 FTP Server ready.")
        self.assertEqual(ftp.login(USER, PASSWORD), "230 User logged in, proceed.")
        self.assertEqual(ftp.sendcmd("NOOP"), "200 NOOP Command successful.")
        self.assertEqual(ftp.quit(), "221 Goodbye.")

    def test_wrong_password_is_refused_and_the_session_continues(self):
        host = self.start()
        ftp = host.client()
        with self.assertRaises(ftplib.error_perm) as refused:
            ftp.login(USER, "wrong")
        self.assertTrue(str(refused.exception).startswith("503 "))
        # Not logged in: a command that needs a login is refused.
        with self.assertRaises(ftplib.error_perm) as denied:
            ftp.sendcmd("REIN")
        self.assertEqual(str(denied.exception), "530 Not logged in.")
        self.assertEqual(ftp.login(USER, PASSWORD), "230 User logged in, proceed.")
        ftp.quit()

    def test_third_wrong_password_closes_the_connection(self):
        host = self.start("--password-delay", "10", "--password-attempts", "3")
        ftp = host.client()
        for _ in range(2):
            with self.assertRaises(ftplib.error_perm):
                ftp.login(USER, "wrong")
        with self.assertRaises(ftplib.error_temp) as closing:
            ftp.login(USER, "wrong")
        self.assertEqual(str(closing.exception),
                         "421 Service not available, closing control connection.")
        with self.assertRaises((EOFError, OSError)):
            ftp.sendcmd("NOOP")
        ftp.close()

    def test_anonymous_login(self):
        cases = [
            ((), "me@example.org", None),  # anonymous login off: an unknown account
            (("--anonymous",), "me@example.org", "230 Anonymous user logged in, proceed."),
            (("--anonymous",), "letters", None),
            (("--loose-anonymous",), "letters", "230 Anonymous user logged in, proceed."),
        ]
        for options, password, expected in cases:
            with self.subTest(options=options, password=password):
                host = self.start(*options)
                ftp = host.client()
                if expected is None:
                    with self.assertRaises(ftplib.error_perm):
                        ftp.login("anonymous", password)
                else:
                    self.assertEqual(ftp.login("anonymous", password), expected)
                ftp.quit()

    def test_curl_reports_a_refused_login(self):
        host = self.start()
        result = subprocess.run(
            ["curl", "-s", "--max-time", str(TIMEOUT),
             "ftp://127.0.0.1:%d/" % host.port, "--user", USER + ":wrong"],
            capture_output=True)
        self.assertEqual(result.returncode, 67)  # "login denied"


if __name__ == "__main__":
    unittest.main()
