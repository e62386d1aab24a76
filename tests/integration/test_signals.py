"""Signals as a scheduler, a shell or nohup hand them to a run."""

import signal
import time
import unittest

from reports import dsn, messages
from sandbox import Reply, SandboxTestCase

PACKAGE = "corvane-php-zavik"
ROLLBACK = "/usr/share/zavik-php-opts/rollback_version"
PIDFILE = "/var/run/zavik-pkg-watcher.pid"
AVAILABLE = "Available Packages\ncorvane-php-zavik.x86_64        2.0-1        local\n"
INSTALL = ("install", PACKAGE, "corvane-php-daemon", "-y")
# Starts the program with the named signals ignored, as a parent (nohup, a service manager) may.
IGNORING = ["/usr/bin/python3", "-c",
            "import os, signal, sys\n"
            "for name in filter(None, sys.argv[1].split(',')):\n"
            "    signal.signal(getattr(signal, name), signal.SIG_IGN)\n"
            "os.execv(sys.argv[2], sys.argv[2:])"]


class SignalTest(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.sb.os_release("rocky", "9.3")
        self.sb.fake_tool("rpm", Reply(stdout="1.0-1"),
                          {("-q", "--qf", "%{INSTALLTIME}", PACKAGE): Reply(stdout="1000000000")})
        self.service = self.sb.http_recorder()
        self.env = {"SENTRY_DSN": dsn(self.service.port)}

    def start_ignoring(self, ignored, args):
        return self.sb.start(IGNORING + [",".join(ignored), self.sb.binary()] + list(args), env=self.env)

    def test_an_inherited_ignored_sigchld_is_reset_and_the_tools_are_waited_for(self):
        r = self.start_ignoring(["SIGCHLD", "SIGHUP"], ["-logging"]).wait(20)
        self.assertEqual((r.status, r.stderr), (0, ""), r)
        # The version query succeeded, so the crash check asked for the install time.
        self.assertEqual([c.args for c in self.sb.calls("rpm")][1:], [["-q", "--qf", "%{INSTALLTIME}", PACKAGE]])
        self.assertEqual(messages(self.service.requests), [])



if __name__ == "__main__":
    unittest.main()
