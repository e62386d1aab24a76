"""What a package tool gets from the program. Signals meant for the program's terminal or session
(a Ctrl-C, a hang-up under nohup) do not reach it: it runs in a process group of its own and keeps
what nohup ignored. Of the descriptors the program's caller left open it gets none, and of the
environment not SENTRY_DSN."""

import os
import signal
import time
import unittest

from common import AVAILABLE, INSTALL, LIST, PIDFILE, ROLLBACK, RockyTestCase, keep
from reports import messages
from sandbox import Reply

# Leads a session and process group of its own (a terminal's shell would), under nohup or not.
SETSID = ["/usr/bin/setsid"]
NOHUP = ["/usr/bin/nohup"]


class ToolInheritanceTest(RockyTestCase):
    def test_the_tool_gets_only_the_standard_descriptors_and_not_the_reporting_key(self):
        # The installed version is kept already, so that the list query is the first yum call.
        keep(self.sb, "1.0-1")
        # The list query records what it was given.
        self.sb.fake_tool("yum", Reply(status=1), {LIST: Reply(
            stdout=AVAILABLE, script="ls /proc/self/fd > /sandbox/fds; env > /sandbox/env")})
        # A caller that leaves descriptors 7 and 9 open, 9 on a file the tool could write to.
        leaky = ["/bin/bash", "-c", 'exec 7</etc/os-release 9>>/tmp/leak; exec "$0" "$@"', self.sb.binary(), "-update"]
        r = self.sb.start(leaky, env=self.env).wait(20)
        self.assertEqual(r.status, 1, r)
        # ls's own three and the directory it reads.
        self.assertEqual(self.sb.read_text("/sandbox/fds").split(), ["0", "1", "2", "3"])
        env = self.sb.read_text("/sandbox/env").splitlines()
        self.assertEqual([line for line in env if line.startswith("SENTRY_DSN=")], [])
        # The program itself still reports with it.
        self.assertEqual(len(messages(self.service.requests)), 1)

    def test_a_signal_for_the_terminal_or_session_does_not_reach_the_tool(self):
        def to_group(pid, sig):
            # The terminal's foreground process group: the program's own.
            os.killpg(pid, sig)

        def to_session(pid, sig):
            # Every process of the program's session.
            for entry in os.listdir("/proc"):
                try:
                    if entry.isdigit() and os.getsid(int(entry)) == pid:
                        os.kill(int(entry), sig)
                except ProcessLookupError:
                    continue

        cases = [
            # (case, wrapper, signal, how it is sent)
            ("Ctrl-C", SETSID, signal.SIGINT, to_group),
            ("hang-up under nohup", SETSID + NOHUP, signal.SIGHUP, to_group),
            ("hang-up under nohup to the whole session", SETSID + NOHUP, signal.SIGHUP, to_session),
        ]
        for case, wrapper, sig, send in cases:
            with self.subTest(case=case):
                self.sb.clear_calls()
                # The install of the case before left 2.0-1.
                self.installed()
                self.sb.write_file(ROLLBACK, "0.9-1")
                if self.sb.exists(PIDFILE):
                    self.sb.remove(PIDFILE)
                self.yum(install=Reply(stdout="Complete!\n", sleep=2))
                run = self.sb.start(wrapper + [self.sb.binary(), "-update"],
                                    env=self.env)
                deadline = time.monotonic() + 10
                while not any(c.args == list(INSTALL) for c in self.sb.calls("yum")):
                    self.assertLess(time.monotonic(), deadline, "no install started")
                    time.sleep(0.02)
                # The program leads its session and group, apart from this test's.
                self.assertEqual((os.getpgid(run.pid), os.getsid(run.pid)), (run.pid, run.pid))
                send(run.pid, sig)
                r = run.wait(20)
                # How a held signal ends the run is the business of the hold; the install was not cut.
                [install] = [c for c in self.sb.calls("yum") if c.args == list(INSTALL)]
                self.assertIsNotNone(install.end, f"the install was cut short: {r}")
                self.assertEqual(self.sb.read_text(ROLLBACK), "1.0-1", "the replaced version is recorded")
                self.assertEqual(messages(self.service.requests), [])


if __name__ == "__main__":
    unittest.main()
