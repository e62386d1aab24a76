"""The PID-file lock between real invocations of the program."""

import os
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

    def test_a_full_run_directory_leaves_no_pid_file_behind(self):
        # A tmpfs of 8 KiB, full: the PID file can be created but not written.
        small = "/run/small"
        pidfile = f"{small}/zavik-pkg-watcher.pid"
        args = [f"-pidfile={pidfile}", "-pidfile-timeout=2s"]
        self.sb.mount_tmpfs(small, "size=8k,mode=0755")
        self.sb.write_file(f"{small}/filler", b"x" * 8192)
        r = self.sb.run(args, env=self.env)
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(messages(self.service.requests),
                         [f"failed to write pid file: write {pidfile}: no space left on device"])
        self.assertEqual(self.sb.listdir(small), ["filler"])
        # Once there is room, the next run neither waits nor fails.
        self.sb.remove(f"{small}/filler")
        self.service.requests.clear()
        r = self.sb.run(args, env=self.env)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.service.requests, [])
        self.assertEqual(self.sb.listdir(small), [])

    def test_a_run_killed_while_it_takes_the_pid_file_holds_up_no_later_run(self):
        # Killed on entry to its first write (the PID), and to its first
        # removal (of the temporary name, once the PID file is linked into place).
        for call in ("write", "unlink"):
            with self.subTest(call):
                for name in self.sb.listdir("/run"):
                    if name.startswith("zavik-pkg-watcher.pid"):
                        self.sb.remove(f"/run/{name}")
                killed = self.sb.run_command(["strace", "-qq", "-o", "/dev/null", "-e",
                                              f"inject={call}:signal=KILL:when=1", self.sb.binary()], env=self.env)
                self.assertNotEqual(killed.status, 0, f"the run was not killed: {killed}")
                if self.sb.exists(PIDFILE):
                    self.assertNotEqual(self.sb.read_text(PIDFILE), "", "an empty PID file")
                r = self.sb.run(["-pidfile-timeout=2s"], env=self.env)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(self.service.requests, [])
                left = [n for n in self.sb.listdir("/run") if n.startswith("zavik-pkg-watcher.pid")]
                self.assertIn(left, [[], ["zavik-pkg-watcher.pid.lock"]])

    def test_a_held_take_over_lock_is_waited_for_only_up_to_the_time_out(self):
        # A run stopped while it takes over the PID file of a killed run holds the lock beside it.
        self.sb.write_file(PIDFILE, str(self.dead_pid()))
        lock = PIDFILE + ".lock"
        self.sb.write_file(lock, "", mode=0o600)
        holder = self.sb.start(["flock", lock, "sh", "-c", "touch /run/held; exec sleep 60"])
        deadline = time.time() + 10
        while not self.sb.exists("/run/held"):
            self.assertLess(time.time(), deadline, "the lock was never taken")
            time.sleep(0.02)
        holder.kill(signal.SIGSTOP)
        r = self.sb.run(["-pidfile-timeout=1s"], env=self.env)
        self.assertFalse(r.timed_out, "the run waited for the holder")
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(messages(self.service.requests),
                         [f"failed to write pid file: Failed to acquire lock file at {PIDFILE} in 1s"])
        self.assertEqual(self.sb.calls(), [])

    def test_a_pid_file_in_a_directory_others_may_write_is_refused(self):
        # (mode, owner) of the directory; another user could block every take-over there.
        cases = {"sticky, open to all": (0o1777, 0), "open to all": (0o777, 0), "open to the group": (0o775, 0),
                 "another user's": (0o755, 1000)}
        for name, (mode, owner) in cases.items():
            with self.subTest(name):
                directory = f"/srv/{name.replace(' ', '-').replace(',', '')}"
                self.sb.mkdir(directory, mode)
                os.chown(self.sb.host_path(directory), owner, 0)
                pidfile = f"{directory}/zavik-pkg-watcher.pid"
                self.service.requests.clear()
                r = self.sb.run([f"-pidfile={pidfile}", "-pidfile-timeout=1s"], env=self.env)
                self.assertEqual(r.status, 1, r.stderr)
                self.assertEqual(messages(self.service.requests), [
                    f"failed to write pid file: refusing PID file {pidfile}: its directory is writable by other users"])
                self.assertEqual(self.sb.listdir(directory), [])
                self.assertEqual(self.sb.calls(), [])

    def dead_pid(self) -> int:
        """The ID of a process that ran in the root and has ended."""
        r = self.sb.run_command(["sh", "-c", "echo $$"])
        return int(r.stdout)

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
