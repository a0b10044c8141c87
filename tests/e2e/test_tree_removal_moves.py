"""RMD of a tree removes nothing that has left the tree.

The real quaylon program removes a large tree while a folder of it is moved
out: by another session (RNFR, then RNTO while the removal runs: refused),
or by a program on the host (the folder the removal stands in, a folder
above it, or the top: the removal stops there); and while another session
moves a file out of it (the file is whole at its new place, or not moved). The move lands while the removal
runs, not by luck: the test
waits until the removal visibly deletes in the tree, stops the service
(SIGSTOP), makes the move, and lets the service go on (SIGCONT).
"""
import os
import shutil
import signal
import time
import unittest

from quaylon_runner import QuaylonRunner, RawClient

USERS = {"alice": "Alice-Pw-93be", "bob": "Bob-Pw-2a7f"}
# Enough files that the removal runs for a while after the service goes on.
FILES = 30000
OTHERS = 300


def lay_out_tree(root):
    """T/sub/child with FILES empty files, T/sub/a000.. beside it, and keep/.
    The folders' times are set far back, so that the removal's first
    deletion in one of them shows."""
    child = os.path.join(root, "T", "sub", "child")
    os.makedirs(child)
    os.mkdir(os.path.join(root, "keep"))
    for folder, names in ((child, ["f%05d" % i for i in range(FILES)]),
                          (os.path.dirname(child), ["a%03d" % i for i in range(OTHERS)])):
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for name in names:
                os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        finally:
            os.close(fd)
    for folder in (child, os.path.dirname(child)):
        os.utime(folder, ns=(0, 0))


def wait_for_deletion_in(*folders, timeout=30):
    """Waits until a name in one of the folders is deleted (its time moves)."""
    deadline = time.monotonic() + timeout
    while all(os.stat(folder).st_mtime_ns == 0 for folder in folders):
        if time.monotonic() > deadline:
            raise AssertionError("the removal did not start")


class RemovalWhileMoving(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.server = QuaylonRunner(USERS, prefix="quaylon-rmd-move-")
        # Both users share one root: bob moves what alice removes.
        cls.root = cls.server.roots["alice"]
        cls.server.roots["bob"] = cls.root
        cls.server.write_parameters(cls.server.port, cls.server.data_port)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        for name in os.listdir(self.root):
            shutil.rmtree(os.path.join(self.root, name))
        lay_out_tree(self.root)

    def session(self, user):
        client = RawClient(self.server)
        self.addCleanup(client.close)
        client.login(user, USERS[user])
        return client

    def local(self, relative):
        return os.path.join(self.root, relative)

    def stop_service(self):
        """SIGSTOP, once every thread of the service has stopped."""
        pid = self.server.pid
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        os.kill(pid, signal.SIGSTOP)
        tasks = "/proc/%d/task" % pid

        def state(task):
            with open(os.path.join(tasks, task, "stat")) as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        deadline = time.monotonic() + 10
        while any(state(task) not in "tT" for task in os.listdir(tasks)):
            self.assertLess(time.monotonic(), deadline, "the service did not stop")
            time.sleep(0.001)

    def move_during_removal(self, source, target):
        """Bob names `source` (RNFR), alice sends RMD T, and once the removal
        deletes in T/sub, bob's RNTO `target` lands: (alice, bob, bob's reply
        to RNTO, alice's reply to RMD)."""
        bob = self.session("bob")
        alice = self.session("alice")
        self.assertEqual(bob.command("RNFR " + source)[:4], "350 ")
        alice.send(b"RMD T\r\n")
        wait_for_deletion_in(self.local("T/sub"), self.local("T/sub/child"))
        self.stop_service()
        bob.send(b"RNTO %s\r\n" % target.encode())
        os.kill(self.server.pid, signal.SIGCONT)
        moved = bob.reply()
        return alice, bob, moved, alice.reply()

    def test_a_session_cannot_move_a_folder_out_of_a_tree_being_removed(self):
        alice, bob, moved, removed = self.move_during_removal("T/sub", "keep/sub")
        self.assertEqual(moved, "550 /T/sub: Cannot rename a folder while it is being removed\r\n")
        self.assertEqual(removed, "250 Requested file action okay, completed.\r\n")
        self.assertFalse(os.path.lexists(self.local("T")))
        self.assertEqual(os.listdir(self.local("keep")), [])
        for client in (alice, bob):
            self.assertEqual(client.command("NOOP"), "200 NOOP Command successful.\r\n")

    def test_a_file_moved_out_of_a_tree_being_removed_is_whole_or_not_moved(self):
        # A file move copies, then deletes its source: whichever of the move
        # and the removal deletes the source first wins, and the removal
        # never reaches the copy.
        content = b"moved out " * 1000
        with open(self.local("T/sub/child/f00000"), "wb") as f:
            f.write(content)
        os.utime(self.local("T/sub/child"), ns=(0, 0))
        _, _, moved, removed = self.move_during_removal("T/sub/child/f00000", "keep/f00000")
        if moved.startswith("250 "):
            with open(self.local("keep/f00000"), "rb") as f:
                self.assertEqual(f.read(), content)
        else:
            self.assertEqual(moved[:4], "550 ")
            self.assertEqual(os.listdir(self.local("keep")), [])
        # The removal ends, or stops at the file while the move holds it.
        if removed.startswith("250 "):
            self.assertFalse(os.path.lexists(self.local("T")))
        else:
            self.assertEqual(removed[:4], "550 ")

    def test_the_removal_stops_where_a_program_moves_a_folder_of_its_chain(self):
        # While the removal empties T/sub/child, a program on the host moves
        # that folder, a folder above it, or the top itself out.
        cases = (("T/sub/child", "keep/child", "keep/child"),
                 ("T/sub", "keep/sub", "keep/sub/child"),
                 ("T", "keep/T", "keep/T/sub/child"))
        for number, (source, target, emptied) in enumerate(cases):
            with self.subTest(moved=source):
                if number:
                    self.setUp()
                alice = self.session("alice")
                alice.send(b"RMD T\r\n")
                wait_for_deletion_in(self.local("T/sub/child"))
                self.stop_service()
                os.rename(self.local(source), self.local(target))
                # In the order the removal read them: it deletes from the end.
                names = os.listdir(self.local(emptied))
                self.assertTrue(names, "the removal had already emptied the folder")
                os.kill(self.server.pid, signal.SIGCONT)
                self.assertEqual(alice.reply()[:4], "550 ")
                self.assertEqual(alice.command("NOOP"), "200 NOOP Command successful.\r\n")
                # Every file stays, but the one whose removal the service may
                # have been about to make, its look at the folders' places
                # done, when it stopped: no system call removes a name only
                # while its folder still lies in a given place. That is the
                # next one in the removal's order.
                lost = set(names) - set(os.listdir(self.local(emptied)))
                self.assertTrue(lost <= {names[-1]}, "%d of the %d files moved were deleted at "
                                "their new place" % (len(lost), len(names)))


if __name__ == "__main__":
    unittest.main()
