"""The harness itself: what happens inside a disposable root stays inside."""

import hashlib
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

from common import PACKAGE
from sandbox import Reply, Sandbox, SandboxTestCase, _default_binds


class SandboxTest(SandboxTestCase):
    """The harness: what happens inside stays inside."""

    def test_nothing_reaches_the_host(self):
        def digest(path):
            with open(path, "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()
        host_release = digest("/etc/os-release")
        with open("/proc/self/mountinfo") as f:
            host_mounts = f.read()
        with Sandbox() as sb:
            sb.os_release("rocky")
            sb.write_file("/usr/share/zavik-php-opts/rollback_version", "1.0-1")
            sb.write_file("/var/run/zavik-pkg-watcher.pid", "1")
            r = sb.run_command(["/bin/sh", "-c", "echo x > /etc/harness-probe && rm -f /etc/hostname && "
                                "mkdir -p /var/ossec/logs && touch /root/.probe && { sleep 60 & }"])
            self.assertEqual(r.status, 0, r)
            self.assertEqual(sb.read_text("/etc/harness-probe"), "x\n")
            changes = sb.upper_changes()
            self.assertEqual(changes.get("/etc/hostname"), "deleted", changes)
            self.assertEqual(changes.get("/usr/share/zavik-php-opts/rollback_version"), "file", changes)
            self.assertNotIn("/run/zavik-pkg-watcher.pid", changes, "/run is a tmpfs of its own")
            holder = sb.holder_pid
            ns = os.stat(f"/proc/{holder}/ns/mnt")
        self.assertEqual(digest("/etc/os-release"), host_release)
        for path in ("/usr/share/zavik-php-opts", "/etc/harness-probe", "/var/ossec", "/root/.probe",
                     "/run/zavik-pkg-watcher.pid"):
            self.assertFalse(os.path.lexists(path), path)
        self.assertTrue(os.path.exists("/etc/hostname"))
        with open("/proc/self/mountinfo") as f:
            self.assertEqual(f.read(), host_mounts)
        left = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                st = os.stat(f"/proc/{entry}/ns/mnt")
            except OSError:
                continue
            if (st.st_ino, st.st_dev) == (ns.st_ino, ns.st_dev):
                left.append(entry)
        self.assertEqual(left, [], "processes left in the sandbox")
        self.assertFalse(os.path.exists(f"/proc/{holder}"))

    def test_killed_test_process_leaves_nothing_running(self):
        # The child waits until the sleep runs inside (not still in nsenter) before it reports.
        child = subprocess.Popen([sys.executable, "-c", "import os, sys, time\n"
                                  "from sandbox import Sandbox\n"
                                  "sb = Sandbox()\n"
                                  "p = sb.start(['/bin/sleep', '300'])\n"
                                  "ns = lambda pid: os.stat(f'/proc/{pid}/ns/mnt').st_ino\n"
                                  "while ns(p.pid) != ns(sb.holder_pid): time.sleep(0.01)\n"
                                  "print(sb.holder_pid, p.pid, flush=True)\n"
                                  "time.sleep(300)\n"],
                                 stdout=subprocess.PIPE, text=True, cwd=os.path.dirname(os.path.abspath(__file__)))
        try:
            holder, sleeper = map(int, child.stdout.readline().split())
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (os.path.exists(f"/proc/{holder}") or os.path.exists(f"/proc/{sleeper}")):
            time.sleep(0.05)
        for pid in (holder, sleeper):
            if os.path.exists(f"/proc/{pid}"):
                os.kill(pid, signal.SIGKILL)
                self.fail(f"process {pid} outlived the killed test process")

    def test_root_is_fresh_and_private(self):
        # Only the way to a checkout or build bound from below /tmp or /run is there.
        def bound_below(top):
            return sorted({p[len(top) + 1:].split("/")[0] for p in _default_binds([]) if p.startswith(top + "/")})
        self.assertEqual((self.sb.listdir("/tmp"), self.sb.listdir("/run")), (bound_below("/tmp"), bound_below("/run")))
        r = self.sb.run_command(["/bin/sh", "-c", "ls /dev; echo $$; cat /proc/net/dev"])
        self.assertEqual(r.status, 0, r)
        lines = r.stdout.splitlines()
        self.assertNotIn("log", lines, "no /dev/log unless a test binds one")
        self.assertIn("null", lines)
        self.assertIn(str(r.pid), lines, "the reported PID is the program's own")
        devices = [line.split(":")[0].strip() for line in lines if ":" in line and "|" not in line]
        self.assertEqual([d for d in devices if not d.startswith("/")], ["lo"], "only lo in the network")
        self.assertEqual(os.readlink(self.sb.host_path("/var/run", follow_last=False)), "/run")

    def test_recording_tool_keeps_arguments_and_plays_replies(self):
        odd = ["", "two words", "quote'\"", "tab\tnewline\n", "ünï", "$HOME", "*"]
        self.sb.fake_tool("yum", Reply(stdout="default\n"), {
            ("list", "available", PACKAGE): Reply(stdout="out\n", stderr="err\n", status=3),
            tuple(odd): Reply(sleep=0.2, status=0),
        })
        r1 = self.sb.run_command(["yum", "list", "available", PACKAGE])
        r2 = self.sb.run_command(["yum"] + odd)
        r3 = self.sb.run_command(["yum", "list", "available"])
        self.assertEqual((r1.status, r1.stdout, r1.stderr), (3, "out\n", "err\n"))
        self.assertEqual((r2.status, r2.stdout), (0, ""))
        self.assertEqual((r3.status, r3.stdout), (0, "default\n"))
        calls = self.sb.calls("yum")
        self.assertEqual([c.args for c in calls], [["list", "available", PACKAGE], odd, ["list", "available"]])
        self.assertEqual([c.pid for c in calls], [r1.pid, r2.pid, r3.pid])
        self.assertGreaterEqual(calls[1].end - calls[1].start, 0.2)
        self.assertLessEqual(calls[0].end, calls[1].start)

    def test_start_together_holds_every_command_until_the_gate_opens(self):
        self.sb.fake_tool("probe", Reply(sleep=0.1))
        procs = self.sb.start_together([["probe", str(i)] for i in range(6)])
        results = [p.wait(20) for p in procs]
        self.assertEqual([r.status for r in results], [0] * 6)
        calls = self.sb.calls("probe")
        self.assertEqual(sorted(c.args[0] for c in calls), [str(i) for i in range(6)])
        self.assertEqual(sorted(c.pid for c in calls), sorted(p.pid for p in procs), "the commands' own PIDs")
        self.assertGreaterEqual(min(c.start for c in calls), self.sb.gate_opened - 0.01)

    def test_small_tmpfs_fills_up(self):
        self.sb.mount_tmpfs("/usr/share/zavik-php-opts", "size=8k")
        self.sb.write_file("/usr/share/zavik-php-opts/rollback_version", "1.0-1")
        with self.assertRaises(OSError):
            self.sb.write_file("/usr/share/zavik-php-opts/filler", b"x" * 65536)
        self.assertEqual(self.sb.read_text("/usr/share/zavik-php-opts/rollback_version"), "1.0-1")
        self.assertNotIn("/usr/share/zavik-php-opts/rollback_version", self.sb.upper_changes())

    def test_sandbox_network_is_reachable_only_inside(self):
        srv = self.sb.http_recorder(status=200, body=b'{"id":"1"}')
        r = self.sb.run_command(["/usr/bin/python3", "-c",
                                 "import sys, urllib.request as u; sys.stdout.write(u.urlopen(u.Request("
                                 f"'http://127.0.0.1:{srv.port}/x', data=b'body')).read().decode())"])
        self.assertEqual((r.status, r.stdout), (0, '{"id":"1"}'), r)
        self.assertEqual([(q.method, q.path, q.body) for q in srv.requests], [("POST", "/x", b"body")])
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", srv.port), timeout=1).close()


if __name__ == "__main__":
    unittest.main()
