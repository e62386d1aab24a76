"""A package tool that never ends, at the level of the built program, and what a tool killed at
its limit leaves running: a stand-in's child, and dpkg under a real apt-get.

The limit of each tool run is 300 seconds in the product; this module is
registered only for builds that shorten it (WATCHER_TOOL_TIME_LIMIT_SECONDS,
whose only effect is that limit), and reads the build's value from the
environment of the same name. After the kill the program waits as long again
for the processes the tool started."""

import os
import re
import time
import unittest

from common import DEPENDENCY, LIST, PACKAGE, PIDFILE, RockyTestCase, keep
from realpkg import DebianRepo
from reports import dsn, messages
from sandbox import Reply, SandboxTestCase

LIMIT = int(os.environ.get("WATCHER_TOOL_TIME_LIMIT_SECONDS", "300"))

# The module's postinst ends two seconds after apt-get (its parent's parent) is gone, and
# prints nothing after that: apt-get's terminal, which dpkg writes to, goes with it.
POSTINST_OUTLASTING_APT = """\
apt=$(cut -d' ' -f4 /proc/$PPID/stat)
i=0
while [ -d /proc/$apt ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done
sleep 2
"""


class ToolLimitTest(RockyTestCase):
    def test_a_hanging_tool_is_killed_at_the_limit_and_what_it_left_is_named(self):
        # The sleep is a child of the stand-in and keeps the output open after the stand-in is killed,
        # as a hanging tool's helper would.
        self.sb.fake_tool("yum", Reply(sleep=3600))
        # Kept already: the list query is the first yum call.
        keep(self.sb, "1.0-1")
        started = time.time()
        r = self.sb.run(["-update"], env=self.env, timeout=2 * LIMIT + 60)
        self.assertEqual(r.status, 1, r.stderr)
        # The limit, then as long again for what the stand-in started.
        self.assertGreaterEqual(r.elapsed, 2 * LIMIT)
        self.assertLess(r.elapsed, 2 * LIMIT + 30, "the run outlasted the tool's limit and the wait after it")
        [call] = self.sb.calls("yum")
        self.assertEqual(call.args, list(LIST))
        self.assertIsNone(call.end, "the stand-in was not killed")
        self.assertGreaterEqual(time.time() - started, 2 * LIMIT)
        [report] = messages(self.service.requests)
        named = re.fullmatch(f"failed to update package: failed to get latest available version: failed to get "
                             f"package info {PACKAGE}: output: , error: signal: killed; still running {LIMIT}s "
                             r"after the kill: (\d+) sleep", report)
        self.assertIsNotNone(named, report)
        # Named, not signalled.
        self.assertIn((int(named.group(1)), "sleep"), self.sb.processes())
        # A fatal failure: the PID file stays for the next run to take over.
        self.assertEqual(self.sb.read_text(PIDFILE), str(r.pid))


class DpkgAfterAptGetKilledTest(SandboxTestCase):
    def test_dpkg_finishes_its_work_and_leaves_no_interrupted_database(self):
        repo = DebianRepo(self.sb)
        repo.publish("1.0-1")
        repo.install("1.0-1")
        repo.publish("2.0-1", postinst=POSTINST_OUTLASTING_APT)
        service = self.sb.http_recorder()
        r = self.sb.run(["-update"], env={"SENTRY_DSN": dsn(service.port)}, timeout=2 * LIMIT + 120)
        self.assertEqual(r.status, 1, r)
        [report] = messages(service.requests)
        self.assertRegex(report, f"\\Afailed to update package: failed to update package: failed install {PACKAGE}: "
                                 "output (.|\n)*Setting up (.|\n)*, error: signal: killed\\Z")
        # Nothing is left for the service manager to kill when the program ends.
        self.assertEqual(self.sb.processes(), [])
        self.sb.kill_remaining()
        self.assertEqual([name for name in self.sb.listdir("/var/lib/dpkg/updates") if name.isdigit()], [],
                         "dpkg's journal was left unfinished")
        self.assertEqual(repo.installed(), {PACKAGE: "2.0-1", DEPENDENCY: "2.0-1"})
        after = self.sb.run_command(["apt-get", "install", "-y", PACKAGE], timeout=120)
        self.assertEqual(after.status, 0, after)
        self.assertNotIn("dpkg was interrupted", after.stderr)


if __name__ == "__main__":
    unittest.main()
