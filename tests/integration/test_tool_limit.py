"""A package tool that never ends, at the level of the built program.

The limit of each tool run is 300 seconds in the product; this module is
registered only for builds that shorten it (WATCHER_TOOL_TIME_LIMIT_SECONDS,
whose only effect is that limit), and reads the build's value from the
environment of the same name."""

import os
import time
import unittest

from common import LIST, PACKAGE, PIDFILE, RockyTestCase
from reports import messages
from sandbox import Reply

LIMIT = int(os.environ.get("WATCHER_TOOL_TIME_LIMIT_SECONDS", "300"))


class ToolLimitTest(RockyTestCase):
    def test_a_hanging_tool_is_killed_at_the_limit_and_the_run_fails(self):
        # The sleep is a child of the stand-in and keeps the output open after
        # the stand-in is killed, as a hanging tool's helper would.
        self.sb.fake_tool("yum", Reply(sleep=3600))
        started = time.time()
        r = self.sb.run(["-update"], env=self.env, timeout=LIMIT + 60)
        self.assertEqual(r.status, 1, r.stderr)
        self.assertGreaterEqual(r.elapsed, LIMIT)
        self.assertLess(r.elapsed, LIMIT + 30, "the run outlasted the tool's limit")
        [call] = self.sb.calls("yum")
        self.assertEqual(call.args, list(LIST))
        self.assertIsNone(call.end, "the stand-in was not killed")
        self.assertGreaterEqual(time.time() - started, LIMIT)
        self.assertEqual(messages(self.service.requests),
                         [f"failed to update package: failed to get latest available version: failed to get package "
                          f"info {PACKAGE}: output: , error: signal: killed"])
        # A fatal failure: the PID file stays for the next run to take over.
        self.assertEqual(self.sb.read_text(PIDFILE), str(r.pid))


if __name__ == "__main__":
    unittest.main()
