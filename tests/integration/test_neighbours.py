"""What another local user can do to a run: the neighbour works as `nobody` in the same root,
the program runs as root (or as another unprivileged user where that is the point)."""

import os
import time
import unittest

from common import ALERT_LOG, LIST, MARKER, PACKAGE, PIDFILE, ROLLBACK, SEGFAULT, STATE_DIR, TAGS, RockyTestCase
from reports import messages

NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
DAEMON = ["/usr/bin/setpriv", "--reuid=1", "--regid=1", "--clear-groups", "--"]


class NeighbourTest(RockyTestCase):
    def as_nobody(self, argv, **kw):
        return self.sb.run_command(NOBODY + list(argv), **kw)

    def start_as_nobody_until(self, argv, mark):
        """Starts `argv` as nobody and waits until it has made the file `mark`."""
        p = self.sb.start(NOBODY + list(argv))
        deadline = time.monotonic() + 10
        while not self.sb.exists(mark):
            self.assertIsNone(p.poll(), "the neighbour ended early")
            self.assertLess(time.monotonic(), deadline, "the neighbour did not get ready")
            time.sleep(0.02)
        return p

    def give_to_nobody(self, directory):
        self.sb.mkdir(directory)
        os.chown(self.sb.host_path(directory), 65534, 65534)

    def test_a_fifo_in_place_of_a_file_is_refused_without_waiting(self):
        now = int(time.time())
        # A recent install, so the crash check reads the alert log.
        self.installed(at=now - 3600)
        self.yum()
        for d in (os.path.dirname(ALERT_LOG), STATE_DIR, os.path.dirname(TAGS)):
            self.give_to_nobody(d)
        not_regular = "open {}: not a regular file"
        cases = [
            # (the FIFO, the program's options, an alert in the log, status, reports)
            (ALERT_LOG, [], False, 1, ["failed to check trigger: failed to read ossec log: " + not_regular.format(ALERT_LOG)]),
            (MARKER, ["-update"], False, 1,
             [f"failed to update package: failed to read file {MARKER}: " + not_regular.format(MARKER)]),
            (ROLLBACK, ["-threshold=0"], True, 1,
             ["segfaults limit reached. segfaults threshold: 0, current segfaults count: 1",
              f"failed to downgrade {PACKAGE}: failed to read {ROLLBACK}: " + not_regular.format(ROLLBACK)]),
            (TAGS, [], False, 0, []),
            # Only a directory others may write lets them plant it: such a directory is refused.
            ("/tmp/watcher.pid", ["-pidfile=/tmp/watcher.pid", "-pidfile-timeout=0s"], False, 1,
             ["failed to write pid file: refusing PID file /tmp/watcher.pid: its directory is writable by other users"]),
        ]
        for fifo, args, alert, status, reports in cases:
            with self.subTest(fifo=fifo):
                self.service.requests.clear()
                self.sb.write_file(ALERT_LOG, SEGFAULT.format(t=now - 60) if alert else "")
                if fifo == ALERT_LOG:
                    self.sb.remove(ALERT_LOG)
                self.assertEqual(self.as_nobody(["/usr/bin/mkfifo", "-m", "0666", fifo]).status, 0)
                r = self.sb.run(args, env=self.env, timeout=20)
                self.sb.remove(fifo)
                self.assertFalse(r.timed_out, r)
                self.assertEqual(r.status, status, r)
                self.assertEqual(messages(self.service.requests), reports)
                self.assertEqual([c.args for c in self.sb.calls("yum")], [list(LIST)]
                                 if "-update" in args else [])
                self.sb.clear_calls()
                if self.sb.exists(PIDFILE):
                    self.sb.remove(PIDFILE)

    def test_a_link_to_a_device_in_place_of_the_alert_log_is_never_opened(self):
        # Opening a watchdog device arms it, and the host reboots. A FIFO stands in for the device:
        # opening it is as visible, since a writer waiting in open(2) for a reader goes on.
        now = int(time.time())
        self.installed(at=now - 3600)
        self.give_to_nobody(os.path.dirname(ALERT_LOG))
        r = self.sb.run_command(["/usr/bin/mkfifo", "-m", "0666", "/dev/watchdog"])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(self.as_nobody(["/bin/ln", "-s", "/dev/watchdog", ALERT_LOG]).status, 0)
        writer = self.sb.start(NOBODY + ["/bin/sh", "-c", "exec 3> /dev/watchdog"])
        deadline = time.monotonic() + 10
        while not self.waits_for_a_reader(writer.pid):
            self.assertIsNone(writer.poll(), "the writer ended early")
            self.assertLess(time.monotonic(), deadline, "the writer does not wait for a reader")
            time.sleep(0.02)
        r = self.sb.run([], env=self.env, timeout=20)
        self.assertEqual((r.status, r.stderr), (1, ""), r)
        self.assertEqual(messages(self.service.requests),
                         [f"failed to check trigger: failed to read ossec log: open {ALERT_LOG}: not a regular file"])
        self.assertTrue(self.waits_for_a_reader(writer.pid), "the run opened the device")
        self.assertEqual(self.sb.calls("yum"), [])
        self.assertFalse(self.sb.exists(ROLLBACK) or self.sb.exists(MARKER))

    @staticmethod
    def waits_for_a_reader(pid):
        """Whether process `pid` waits in open(2) for the other end of a FIFO."""
        with open(f"/proc/{pid}/wchan") as f:
            return f.read() == "wait_for_partner"

    def test_a_program_planted_in_the_working_directory_is_not_run_through_path(self):
        self.sb.mkdir("/srv/drop", 0o1777)
        planted = "#!/bin/sh\ntouch /srv/drop/ran-as-$(id -u)\necho 1.0-1\n"
        self.as_nobody(["/bin/sh", "-c", f"printf '{planted}' > /srv/drop/rpm; chmod 755 /srv/drop/rpm"])
        self.assertTrue(self.sb.exists("/srv/drop/rpm"))
        # The PATH goes in through env(1): the harness itself needs a usable one to start the run.
        for path in ("/usr/sbin:", "/usr/sbin:.", ".:/usr/sbin", "drop:/usr/sbin"):
            with self.subTest(path=path):
                r = self.sb.run_command(["/usr/bin/env", "PATH=" + path, self.sb.binary(), "-logging"], env=self.env,
                                        cwd="/srv" if path.startswith("drop") else "/srv/drop", timeout=20)
                self.assertEqual([f for f in self.sb.listdir("/srv/drop") if f.startswith("ran-as")], [], r)
                self.assertEqual(r.status, 0, r)
                self.assertIn("failed to get version of corvane-php-zavik: failed to get version of "
                              "corvane-php-zavik: output: , error: failed to start rpm: ", r.stderr)
                self.assertIn("relative", r.stderr)
        # Without PATH the C library's default path (/bin:/usr/bin) finds Debian's rpm; the planted one
        # stays unrun.
        r = self.sb.run_command(["/usr/bin/env", "-u", "PATH", self.sb.binary(), "-logging"], env=self.env,
                                cwd="/srv/drop", timeout=20)
        self.assertEqual(r.status, 0, r)
        self.assertEqual([f for f in self.sb.listdir("/srv/drop") if f.startswith("ran-as")], [], r)
        self.assertNotIn("relative", r.stderr)

    def test_the_take_over_does_not_write_through_a_planted_link(self):
        # The program runs as daemon with its PID file in a directory that daemon may not write:
        # the stale file can then only be rewritten in place, and a link there is not followed.
        # A directory that nobody owns, where nobody planted the link, is refused before that.
        self.sb.mkdir("/srv/daemon")
        self.sb.write_file("/srv/daemon/precious", "0", 0o644)
        os.chown(self.sb.host_path("/srv/daemon/precious"), 1, 1)
        self.give_to_nobody("/srv/shared")
        self.assertEqual(self.as_nobody(["/bin/ln", "-s", "/srv/daemon/precious", "/srv/shared/w.pid"]).status, 0)
        self.sb.mkdir("/srv/roots")
        os.symlink("/srv/daemon/precious", self.sb.host_path("/srv/roots/w.pid", follow_last=False))
        cases = [("/srv/shared/w.pid", "refusing PID file /srv/shared/w.pid: its directory is writable by other users"),
                 ("/srv/roots/w.pid", "open /srv/roots/w.pid: too many levels of symbolic links")]
        for pidfile, error in cases:
            with self.subTest(pidfile):
                self.service.requests.clear()
                r = self.sb.run_command(DAEMON + [self.sb.binary(), f"-pidfile={pidfile}", "-pidfile-timeout=0s"],
                                        env=self.env, timeout=20)
                self.assertEqual(self.sb.read_text("/srv/daemon/precious"), "0", r)
                self.assertEqual(r.status, 1, r)
                self.assertEqual(messages(self.service.requests), [f"failed to write pid file: {error}"])

    def test_a_lock_held_on_the_stale_pid_file_does_not_stop_the_take_over(self):
        # What a status-1 run leaves behind; world-readable, as it must stay.
        self.sb.write_file(PIDFILE, "0", 0o644)
        self.start_as_nobody_until(["/usr/bin/flock", PIDFILE, "-c", "touch /tmp/held; sleep 60"], "/tmp/held")
        r = self.sb.run(["-pidfile-timeout=2s"], env=self.env, timeout=20)
        self.assertFalse(r.timed_out, r)
        self.assertEqual(r.status, 0, r)
        self.assertLess(r.elapsed, 5, r)
        self.assertEqual(messages(self.service.requests), [])
        self.assertEqual(self.sb.stat(PIDFILE + ".lock").st_mode & 0o777, 0o600)
        # The neighbour cannot open the take-over lock, so cannot hold it either.
        r = self.as_nobody(["/usr/bin/flock", "-n", PIDFILE + ".lock", "true"])
        self.assertNotEqual(r.status, 0, r)


if __name__ == "__main__":
    unittest.main()
