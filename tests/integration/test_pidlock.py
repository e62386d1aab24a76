"""The PID-file lock between real invocations of the program."""

import signal
import time
import unittest

from common import PIDFILE, RockyTestCase
from reports import messages
from sandbox import Reply


class PidLockTest(RockyTestCase):
    # Each run asks rpm twice (version, install time); a little time per
    # call gives the runs the chance to overlap if the lock let them.
    rpm_sleep = 0.2

    def run_ten_together(self):
        args = [self.sb.binary(), "-pidfile-timeout=2s"]
        procs = self.sb.start_together([args] * 10, env=self.env)
        results = [p.wait(timeout=60) for p in procs]
        pids = {r.pid for r in results}
        # The package-tool runs of one invocation, by the process that started them.
        spans = {}
        for call in self.sb.calls("rpm"):
            self.assertIn(call.ppid, pids)
            self.assertIsNotNone(call.end)
            start, end = spans.get(call.ppid, (call.start, call.end))
            spans[call.ppid] = (min(start, call.start), max(end, call.end))
        ordered = sorted(spans.values())
        for (_, end), (start, _) in zip(ordered, ordered[1:]):
            self.assertLessEqual(end, start, f"tool runs of two invocations overlap: {ordered}")
        timeouts = [m for m in messages(self.service.requests)]
        for r in results:
            if r.status == 0:
                self.assertIn(r.pid, spans)
            else:
                self.assertEqual(r.status, 1, r.stderr)
                self.assertNotIn(r.pid, spans)
        failed = sum(1 for r in results if r.status == 1)
        self.assertEqual(timeouts, [f"failed to write pid file: Failed to acquire lock file at {PIDFILE} in 2s"] * failed)
        self.assertGreaterEqual(len(spans), 1)
        return results

    def test_ten_at_once_without_a_pid_file(self):
        self.run_ten_together()
        self.assertFalse(self.sb.exists(PIDFILE))

    def test_ten_at_once_against_the_file_of_a_killed_run(self):
        killed = self.kill_a_run_in_its_package_tool()
        self.assertEqual(self.sb.read_text(PIDFILE), str(killed.pid))
        self.sb.clear_calls()
        self.installed()
        self.run_ten_together()

    def test_the_file_of_a_killed_run_is_taken_over_at_once(self):
        killed = self.kill_a_run_in_its_package_tool()
        self.installed()
        r = self.sb.run([], env=self.env)
        self.assertEqual(r.status, 0, r.stderr)
        # Well inside the 10-second poll interval: no waiting happened.
        self.assertLess(r.elapsed, 5)
        self.assertFalse(self.sb.exists(PIDFILE))

    def kill_a_run_in_its_package_tool(self):
        """A run killed with SIGKILL while its package tool runs: its PID file stays behind."""
        self.sb.fake_tool("rpm", Reply(stdout="1.0-1", sleep=30))
        killed = self.sb.start_binary([], env=self.env)
        deadline = time.time() + 10
        while not self.sb.calls("rpm") and time.time() < deadline:
            time.sleep(0.02)
        killed.kill(signal.SIGKILL)
        killed.wait()
        return killed


if __name__ == "__main__":
    unittest.main()
