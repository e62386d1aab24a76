"""Signals as a scheduler, a shell or nohup hand them to a run."""

import signal
import time
import unittest

from common import INSTALL, INSTALL_TIME_QUERY, PIDFILE, ROLLBACK, RockyTestCase
from reports import messages
from sandbox import Reply

# Starts the program with the named signals ignored, as a parent (nohup, a service manager) may.
IGNORING = ["/usr/bin/python3", "-c",
            "import os, signal, sys\n"
            "for name in filter(None, sys.argv[1].split(',')):\n"
            "    signal.signal(getattr(signal, name), signal.SIG_IGN)\n"
            "os.execv(sys.argv[2], sys.argv[2:])"]


class SignalTest(RockyTestCase):
    def start_ignoring(self, ignored, args):
        return self.sb.start(IGNORING + [",".join(ignored), self.sb.binary()] + list(args), env=self.env)

    def test_an_inherited_ignored_sigchld_is_reset_and_the_tools_are_waited_for(self):
        r = self.start_ignoring(["SIGCHLD", "SIGHUP"], ["-logging"]).wait(20)
        self.assertEqual((r.status, r.stderr), (0, ""), r)
        # The version query succeeded, so the crash check asked for the install time.
        self.assertEqual([c.args for c in self.sb.calls("rpm")][1:], [list(INSTALL_TIME_QUERY)])
        self.assertEqual(messages(self.service.requests), [])

    def test_a_termination_signal_waits_for_the_install_and_its_record(self):
        cases = [
            # (signal, signals the parent ignored, the run's status)
            (signal.SIGTERM, [], -signal.SIGTERM),
            (signal.SIGINT, [], -signal.SIGINT),
            (signal.SIGHUP, [], -signal.SIGHUP),
            (signal.SIGHUP, ["SIGHUP"], 0),  # nohup
        ]
        for sig, ignored, status in cases:
            with self.subTest(signal=sig.name, ignored=ignored):
                self.sb.clear_calls()
                self.sb.write_file(ROLLBACK, "0.9-1")
                if self.sb.exists(PIDFILE):
                    self.sb.remove(PIDFILE)
                self.yum(install=Reply(stdout="Complete!\n", sleep=2))
                first = self.start_ignoring(ignored, ["-update"])
                deadline = time.monotonic() + 10
                while not any(c.args == list(INSTALL) for c in self.sb.calls("yum")):
                    self.assertLess(time.monotonic(), deadline, "no install started")
                    time.sleep(0.02)
                first.kill(sig)
                time.sleep(0.3)
                # The first run still holds its PID file: a second one starts no tool meanwhile.
                second = self.sb.run(["-pidfile-timeout=0s"], env=self.env)
                self.assertEqual(second.status, 1, second)
                r = first.wait(20)
                self.assertEqual(r.status, status, r)
                install = [c for c in self.sb.calls("yum") if c.args == list(INSTALL)]
                self.assertIsNotNone(install[0].end)
                self.assertEqual([c for c in self.sb.calls() if c.ppid == second.pid], [])
                self.assertEqual(self.sb.read_text(ROLLBACK), "1.0-1", "the replaced version is recorded")


if __name__ == "__main__":
    unittest.main()
