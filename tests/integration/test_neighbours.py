"""What another local user can do to a run: the neighbour works as `nobody` in the same root,
the program runs as root (or as another unprivileged user where that is the point)."""

import os
import time
import unittest

from reports import dsn, messages
from sandbox import Reply, SandboxTestCase

PACKAGE = "corvane-php-zavik"
PIDFILE = "/var/run/zavik-pkg-watcher.pid"
ALERT_LOG = "/var/ossec/logs/alerts/alerts.log"
ROLLBACK = "/usr/share/zavik-php-opts/rollback_version"
MARKER = "/usr/share/zavik-php-opts/downgrade_version"
TAGS = "/var/corvane/.sentry_tags"
NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
DAEMON = ["/usr/bin/setpriv", "--reuid=1", "--regid=1", "--clear-groups", "--"]
SEGFAULT = ("** Alert {t}.0: - syslog,errors,\nRule: 1010 (level 8) -> 'Process segfaulted.'\n"
            "kernel: php-fpm[23817]: segfault at 18 ip 00007f3b4c8a1d2e error 4 in zavik.so[7f3b4c883000+4a000]\n\n")
AVAILABLE = "Available Packages\ncorvane-php-zavik.x86_64        2.0-1        local\n"


class NeighbourTest(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.sb.os_release("rocky", "9.3")
        # An install long ago: the crash check ends at once, status 0.
        self.sb.fake_tool("rpm", Reply(stdout="1.0-1"),
                          {("-q", "--qf", "%{INSTALLTIME}", PACKAGE): Reply(stdout="1000000000")})
        self.service = self.sb.http_recorder()
        self.env = {"SENTRY_DSN": dsn(self.service.port)}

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
