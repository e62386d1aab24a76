"""The program's spine run as a user would: OS detection, the version query, logging, -h."""

import datetime
import re
import time
import unittest

from common import INSTALL_TIME_QUERY, PACKAGE, PIDFILE
from sandbox import Reply, SandboxTestCase

VERSION_QUERY = ("-q", "--queryformat=%{VERSION}-%{RELEASE}", PACKAGE)
# A fixed zone with no daylight saving time and a half-hour offset, so that a logger that
# ignores the local zone cannot pass by chance.
ZONE = "Asia/Kolkata"
ZONE_OFFSET = datetime.timedelta(hours=5, minutes=30)

USAGE = """Usage of zavik-pkg-watcher:
  -dependencies value
    \tPackage Dependency list separated by ',' (default corvane-php-daemon)
  -logging
    \tEnable syslog logging
  -noop
    \tDo not perform any system modification action
  -package string
    \tPackage Name (default "corvane-php-zavik")
  -pidfile string
    \tpid file for the running binary (default "/var/run/zavik-pkg-watcher.pid")
  -pidfile-timeout duration
    \ttime to wait until pid file can be acquired (default 5m0s)
  -sentrydsn string
    \tSentry data source
  -threshold uint
    \tThreshold after which downgrade and firing sentry exception occurs (default 50)
  -timeframe duration
    \tTimeframe in which segfaults are accounted for (default 48h0m0s)
  -update
    \tUpdate
"""

STAMP = r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"


def local_stamp_ok(stamp: str, before: float, after: float, fmt: str = "%Y/%m/%d %H:%M:%S") -> bool:
    """Whether a printed local time of ZONE lies within [before, after] (whole seconds)."""
    printed = datetime.datetime.strptime(stamp, fmt)
    lo = datetime.datetime.utcfromtimestamp(int(before)) + ZONE_OFFSET
    hi = datetime.datetime.utcfromtimestamp(int(after) + 1) + ZONE_OFFSET
    return lo <= printed <= hi


class SpineTest(SandboxTestCase):
    def run_watcher(self, args, **kw):
        env = {"TZ": ZONE}
        env.update(kw.pop("env", {}))
        before = time.time()
        result = self.sb.run(args, env=env, **kw)
        self.assertFalse(result.timed_out, result)
        return result, before, time.time()

    def test_unsupported_os_ends_with_status_1(self):
        self.sb.os_release("rhel", "9.3")
        self.sb.fake_tool("rpm", Reply(stdout="1.0-1\n"))
        self.sb.fake_tool("yum")
        result, _, _ = self.run_watcher(["-logging"])
        self.assertEqual(result.status, 1, result)
        self.assertEqual(self.sb.calls(), [], "no package tool runs without a backend")
        self.assertEqual(result.stdout, "", result)
        # A fatal end skips the clean-up: the PID file stays, holding this run's process ID.
        self.assertEqual(self.sb.read_text(PIDFILE), str(result.pid))

    def test_rocky_reads_the_installed_version_with_rpm(self):
        self.sb.os_release("rocky", "9.3")
        # An install long before the time frame: the crash check has nothing to count.
        self.sb.fake_tool("rpm", Reply(status=1, stdout="unexpected call\n"), {
            VERSION_QUERY: Reply(stdout="1.2.3-4.el9\n"),
            INSTALL_TIME_QUERY: Reply(stdout="1000000000\n"),
        })
        self.sb.fake_tool("yum", Reply(status=1))
        result, _, _ = self.run_watcher(["-logging"])
        self.assertEqual(result.status, 0, result)
        calls = self.sb.calls()
        self.assertGreaterEqual(len(calls), 1, result)
        self.assertEqual((calls[0].tool, calls[0].args), ("rpm", list(VERSION_QUERY)))
        self.assertEqual(calls[0].ppid, result.pid, "the program itself runs rpm")
        self.assertNotIn("yum", [c.tool for c in calls], "no update without -update")
        self.assertNotIn("failed to get version", result.stderr)

    def test_empty_version_logs_nil_error_to_stderr_without_syslog(self):
        self.sb.os_release("rocky", "9.3")
        self.sb.fake_tool("rpm", Reply(stdout="\n"))
        self.assertFalse(self.sb.exists("/dev/log"))
        result, before, after = self.run_watcher(["-logging"])
        self.assertEqual(result.status, 0, result)
        m = re.fullmatch(STAMP + r" failed to get version of corvane-php-zavik: <nil>\n", result.stderr)
        self.assertIsNotNone(m, result)
        self.assertTrue(local_stamp_ok(m.group(1), before, after), f"{m.group(1)} is not the local time of {ZONE}")
        self.assertEqual([c.args for c in self.sb.calls("rpm")], [list(VERSION_QUERY)])
        self.assertFalse(self.sb.exists(PIDFILE), "the normal end removes the PID file")

    def test_failing_rpm_gives_the_doubled_prefix(self):
        self.sb.os_release("rocky", "9.3")
        self.sb.fake_tool("rpm", Reply(stdout="package corvane-php-zavik is not installed\n", status=1))
        result, _, _ = self.run_watcher(["-logging"])
        self.assertEqual(result.status, 0, result)
        self.assertRegex(result.stderr,
                         r"\A" + STAMP + r" failed to get version of corvane-php-zavik: "
                         r"failed to get version of corvane-php-zavik: "
                         r"output: package corvane-php-zavik is not installed\\n, error: exit status 1\n\Z")

    def test_without_logging_nothing_is_written(self):
        self.sb.os_release("rocky", "9.3")
        self.sb.fake_tool("rpm", Reply(stdout="\n"))
        rx = self.sb.datagram_receiver("/dev/log")
        result, _, _ = self.run_watcher([])
        self.assertEqual((result.status, result.stdout, result.stderr), (0, "", ""), result)
        self.assertEqual([c.args for c in self.sb.calls("rpm")], [list(VERSION_QUERY)], "the version failed")
        self.assertEqual(rx.messages(wait=0.2), [])

    def test_syslog_datagram_carries_priority_tag_pid_and_logger_prefix(self):
        self.sb.os_release("rocky", "9.3")
        self.sb.fake_tool("rpm", Reply(stdout="\n"))
        rx = self.sb.datagram_receiver("/dev/log")
        result, before, after = self.run_watcher(["-logging"])
        self.assertEqual((result.status, result.stderr), (0, ""), result)
        messages = rx.messages(wait=0.5)
        self.assertEqual(len(messages), 1, messages)
        m = re.fullmatch(rb"<5>([A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d) zavik-pkg-watcher\[(\d+)\]: " + STAMP.encode()
                         + rb" failed to get version of corvane-php-zavik: <nil>\n", messages[0])
        self.assertIsNotNone(m, messages[0])
        self.assertEqual(int(m.group(2)), result.pid)
        year = (datetime.datetime.utcfromtimestamp(int(before)) + ZONE_OFFSET).year
        self.assertTrue(local_stamp_ok(f"{year} {m.group(1).decode()}", before, after, "%Y %b %d %H:%M:%S"))
        self.assertTrue(local_stamp_ok(m.group(3).decode(), before, after))

    def test_help_prints_usage_and_the_run_goes_on(self):
        self.sb.os_release("rocky", "9.3")
        self.sb.fake_tool("rpm", Reply(stdout="\n"))
        result, _, _ = self.run_watcher(["-h", "-logging"])
        # -h stops the parse: -logging is never seen, so the version failure is not logged.
        self.assertEqual((result.status, result.stdout, result.stderr), (0, "", USAGE), result)
        self.assertEqual([c.args for c in self.sb.calls("rpm")], [list(VERSION_QUERY)], "the run went on")

    def test_a_command_line_that_does_not_parse_ends_with_status_2_before_anything_else(self):
        self.sb.os_release("rocky", "9.3")
        self.sb.fake_tool("rpm", Reply(stdout="1.0-1"))
        self.sb.fake_tool("yum", Reply(stdout="unexpected call\n", status=1))
        cases = [
            (["-threshold=abc", "-update"], 'invalid value "abc" for flag -threshold: parse error'),
            (["-updat"], "flag provided but not defined: -updat"),
            (["-update", "-threshold"], "flag needs an argument: -threshold"),
        ]
        for args, message in cases:
            with self.subTest(args):
                result, _, _ = self.run_watcher(args)
                self.assertEqual((result.status, result.stdout, result.stderr), (2, "", f"{message}\n{USAGE}"))
                self.assertEqual(self.sb.calls(), [], "a tool ran")
                self.assertFalse(self.sb.exists(PIDFILE))


if __name__ == "__main__":
    unittest.main()
