"""Signals as a scheduler, a shell or nohup hand them to a run."""

import os
import signal
import time
import unittest

from common import (ALERT_LOG, DEPENDENCY, INSTALL, INSTALL_TIME_QUERY, MARKER, PACKAGE, PACKAGE_STORE, PIDFILE,
                    ROLLBACK, SEGFAULT, STATE_DIR, RockyTestCase, installing)
from reports import messages
from sandbox import Reply

# Starts the program with the named signals ignored, as a parent (nohup, a service manager) may;
# SIGPIPE and SIGXFSZ, which Python itself ignores, go back to their default first.
IGNORING = ["/usr/bin/python3", "-c",
            "import os, signal, sys\n"
            "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
            "for name in filter(None, sys.argv[1].split(',')):\n"
            "    signal.signal(getattr(signal, name), signal.SIG_IGN)\n"
            "os.execv(sys.argv[2], sys.argv[2:])"]
DOWNGRADE = ("downgrade", f"{PACKAGE}-1.0-1", f"{DEPENDENCY}-1.0-1", "-y")


class SignalTest(RockyTestCase):
    def start_ignoring(self, ignored, args):
        return self.sb.start(IGNORING + [",".join(ignored), self.sb.binary()] + list(args), env=self.env)

    def test_an_inherited_ignored_sigchld_is_reset_and_the_tools_are_waited_for(self):
        r = self.start_ignoring(["SIGCHLD", "SIGHUP"], ["-logging"]).wait(20)
        self.assertEqual((r.status, r.stderr), (0, ""), r)
        # The version query succeeded, so the crash check asked for the install time.
        self.assertEqual([c.args for c in self.sb.calls("rpm")][1:], [list(INSTALL_TIME_QUERY)])
        self.assertEqual(messages(self.service.requests), [])

    def start_once_the_tool_runs(self, ignored, args, tool_args):
        """Starts the program; returns once the stand-in yum was called with `tool_args`."""
        run = self.start_ignoring(ignored, args)
        deadline = time.monotonic() + 10
        while not any(c.args == list(tool_args) for c in self.sb.calls("yum")):
            self.assertIsNone(run.poll(), "the run ended before the tool started")
            self.assertLess(time.monotonic(), deadline, "the tool never started")
            time.sleep(0.02)
        return run

    def fresh(self):
        self.installed()
        self.sb.clear_calls()
        self.service.requests.clear()
        for path in (PIDFILE, ROLLBACK, MARKER, ALERT_LOG, PACKAGE_STORE):
            if self.sb.exists(path):
                self.sb.remove(path)

    def test_a_termination_signal_waits_for_the_install_and_its_record(self):
        # The run then ends as it would have: the signal does not turn a done install into a failure.
        cases = [
            # (signal, signals the parent ignored)
            (signal.SIGTERM, []),
            (signal.SIGINT, []),
            (signal.SIGHUP, []),
            (signal.SIGHUP, ["SIGHUP"]),  # nohup
            # Any other signal that would end the run and that another process can send.
            (signal.SIGQUIT, []),
            (signal.SIGUSR1, []),
            (signal.SIGPIPE, []),
            (signal.SIGRTMIN, []),
        ]
        for sig, ignored in cases:
            with self.subTest(signal=sig.name, ignored=ignored):
                self.fresh()
                self.sb.write_file(ROLLBACK, "0.9-1")
                self.yum(install=Reply(stdout="Complete!\n", sleep=2))
                first = self.start_once_the_tool_runs(ignored, ["-update"], INSTALL)
                first.kill(sig)
                time.sleep(0.3)
                # The first run still holds its PID file: a second one starts no tool meanwhile.
                second = self.sb.run(["-pidfile-timeout=0s"], env=self.env)
                self.assertEqual(second.status, 1, second)
                r = first.wait(20)
                self.assertEqual((r.status, r.stderr), (0, ""), r)
                install = [c for c in self.sb.calls("yum") if c.args == list(INSTALL)]
                self.assertIsNotNone(install[0].end)
                self.assertEqual([c for c in self.sb.calls() if c.ppid == second.pid], [])
                self.assertEqual(self.sb.read_text(ROLLBACK), "1.0-1", "the replaced version is recorded")
                self.assertFalse(self.sb.exists(PIDFILE))
                # The second run's report alone: the first one has nothing to report.
                self.assertEqual(messages(self.service.requests),
                                 [f"failed to write pid file: Failed to acquire lock file at {PIDFILE} in 0s"])

    def test_a_stop_during_a_downgrade_or_a_failed_install_waits_for_its_record_or_report(self):
        now = int(time.time())

        def crashing():
            # 2.0-1 installed an hour ago, with more segfaults since than the threshold allows.
            self.installed(at=now - 3600, version="2.0-1")
            self.sb.write_file(ALERT_LOG, "".join(SEGFAULT.format(t=now - 60) for _ in range(51)))
            self.sb.write_file(ROLLBACK, "1.0-1")

        def older_rollback():
            self.installed()
            self.sb.write_file(ROLLBACK, "0.9-1")

        done = Reply(stdout="Complete!\n", sleep=2)
        failing = Reply(stdout="Error: Transaction check error\n", status=1, sleep=2)
        output = "output Error: Transaction check error\n, error: exit status 1"
        limit = "segfaults limit reached. segfaults threshold: 50, current segfaults count: 51"
        cases = [
            # (name, options, arrange, the tool call, its answer, status, reports, state files after)
            ("failed update", ["-update"], older_rollback, INSTALL, failing, 1,
             [f"failed to update package: failed to update package: failed install {PACKAGE}: {output}"],
             {"rollback_version": "0.9-1"}),
            ("failed downgrade", [], crashing, DOWNGRADE, failing, 1,
             [limit, f"failed to downgrade {PACKAGE}: failed to downgrade: failed to downgrade {PACKAGE}: {output}"],
             {"rollback_version": "1.0-1"}),
            ("downgrade", [], crashing, DOWNGRADE, done, 0, [limit],
             {"rollback_version": "1.0-1", "downgrade_version": "2.0-1"}),
        ]
        for name, args, arrange, tool_args, answer, status, reports, files in cases:
            for sig in (signal.SIGTERM, signal.SIGQUIT):
                with self.subTest(name, signal=sig.name):
                    self.fresh()
                    arrange()
                    self.yum(answers={tool_args: installing(answer, "1.0-1" if tool_args == DOWNGRADE else "2.0-1")})
                    run = self.start_once_the_tool_runs([], args, tool_args)
                    run.kill(sig)
                    r = run.wait(20)
                    # Recorded or reported, then the run's own status, not death by the signal.
                    self.assertEqual((r.status, r.stderr), (status, ""), r)
                    self.assertEqual(messages(self.service.requests), reports)
                    self.assertTrue(all(c.end is not None for c in self.sb.calls()), "a tool was cut short")
                    self.assertEqual({n: self.sb.read_text(f"{STATE_DIR}/{n}") for n in self.sb.listdir(STATE_DIR)},
                                     files)
                    # A failed run leaves its PID file for the next one to take over; a normal end removes it.
                    self.assertEqual(self.sb.read_text(PIDFILE) if self.sb.exists(PIDFILE) else None,
                                     str(run.pid) if status else None)
                    self.assertFalse(os.path.exists(f"/proc/{run.pid}"))


if __name__ == "__main__":
    unittest.main()
