"""The crash count over a window that spans midnight, against an OSSEC-like alerts tree with a
real gzip day file: yesterday's alerts count as well as today's, and later runs take yesterday's
from the count cache instead of reading the .gz again.

Each test picks a fixed-offset time zone in which the real clock stands at a chosen local time, so
that the day boundaries are known and no midnight passes while it runs."""

import datetime
import os
import shutil
import stat
import time
import unittest

from common import DEPENDENCY, installing, INSTALL_TIME_QUERY, MARKER, PACKAGE, ROLLBACK, SEGFAULT, ALERT_LOG, RockyTestCase
from reports import messages
from sandbox import Reply, in_ci

ALERTS_DIR = "/var/ossec/logs/alerts"
CACHE_DIR = "/var/lib/zavik-pkg-watcher"
CACHE = CACHE_DIR + "/alert-counts"
DOWNGRADE = ("downgrade", f"{PACKAGE}-0.9-1", f"{DEPENDENCY}-0.9-1", "-y")
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def limit(count: int) -> str:
    return f"segfaults limit reached. segfaults threshold: 50, current segfaults count: {count}"


class Clock:
    """A fixed-offset zone in which now is about `hour`:`minute` local time."""

    def __init__(self, hour: int, minute: int):
        now = datetime.datetime.now(datetime.timezone.utc)
        wanted = (hour * 60 + minute - (now.hour * 60 + now.minute)) % (24 * 60)
        if wanted > 12 * 60:
            wanted -= 24 * 60
        self.zone = datetime.timezone(datetime.timedelta(minutes=wanted))
        # POSIX TZ counts the offset west of Greenwich.
        sign = "-" if wanted >= 0 else "+"
        self.tz = f"LOC{sign}{abs(wanted) // 60}:{abs(wanted) % 60:02d}"
        self.today = now.astimezone(self.zone).date()

    def at(self, days_back: int, hour: int, minute: int = 0) -> int:
        """Seconds of a local time `days_back` days before today."""
        day = self.today - datetime.timedelta(days=days_back)
        return int(datetime.datetime(day.year, day.month, day.day, hour, minute, tzinfo=self.zone).timestamp())

    def day_file(self, days_back: int) -> str:
        day = self.today - datetime.timedelta(days=days_back)
        return f"{ALERTS_DIR}/{day.year}/{MONTHS[day.month - 1]}/ossec-alerts-{day.day:02d}.log"


def segfaults(first: int, n: int) -> str:
    return "".join(SEGFAULT.format(t=first + 60 * i) for i in range(n))


def opening(at: int) -> str:
    """The day's first alert, of another rule."""
    return f"** Alert {at}.0: - syslog,sudo\nRule: 5402 (level 3) -> 'Successful sudo to ROOT executed.'\n\n"


class DayFilesTest(RockyTestCase):
    def run_watcher(self, clock: Clock, args: list[str], tracer: list[str] | None = None):
        env = {**self.env, "TZ": clock.tz}
        if tracer is None:
            r = self.sb.run(args, env=env, timeout=60)
        else:
            # LeakSanitizer cannot work under a tracer; a sanitizer build checks leaks in the other runs.
            asan = os.environ.get("ASAN_OPTIONS")
            if asan is not None:
                env["ASAN_OPTIONS"] = asan + ":detect_leaks=0"
            r = self.sb.run_command(tracer + [self.sb.binary()] + args, env=env, timeout=60)
        self.assertFalse(r.timed_out, r)
        return r

    def compress(self, path: str) -> None:
        """As OSSEC does with a finished day: the .gz and its .sum, and the .log unlinked."""
        r = self.sb.run_command(["gzip", "-n", "-f", path])
        self.assertEqual(r.status, 0, r)
        self.sb.write_file(path + ".sum", "checksums of the compressed day\n")
        self.assertFalse(self.sb.exists(path))

    def link_alerts_log(self, day_file: str) -> None:
        r = self.sb.run_command(["ln", "-f", day_file, ALERT_LOG])
        self.assertEqual(r.status, 0, r)

    def test_yesterdays_compressed_day_counts_and_is_read_once(self):
        clock = Clock(12, 0)
        self.installed(at=clock.at(1, 20))
        self.sb.fake_tool("yum", Reply(status=1, stdout="unexpected call\n"), {DOWNGRADE: installing(Reply(stdout="Complete!"), "0.9-1")})
        self.sb.write_file(ROLLBACK, "0.9-1")
        # Yesterday: 30 segfaults after the install, one before it; finished and compressed.
        yesterday = clock.day_file(1)
        self.sb.write_file(yesterday, opening(clock.at(1, 0, 1)) + segfaults(clock.at(1, 19), 1) +
                           segfaults(clock.at(1, 21), 30))
        self.compress(yesterday)
        # Today: 30 more, in today's day file, which alerts.log is a hard link to.
        today = clock.day_file(0)
        self.sb.write_file(today, opening(clock.at(0, 0, 2)) + segfaults(clock.at(0, 8), 30))
        self.link_alerts_log(today)

        r = self.run_watcher(clock, ["-logging"])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(messages(self.service.requests), [limit(60)])
        self.assertEqual(self.sb.read_text(MARKER), "1.0-1")
        info = self.sb.stat(CACHE)
        self.assertTrue(stat.S_ISREG(info.st_mode))
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o600, 0))
        self.assertEqual(stat.S_IMODE(self.sb.stat(CACHE_DIR).st_mode), 0o700)
        self.assertEqual(self.sb.listdir(CACHE_DIR), ["alert-counts"])

        # A later run reads alerts.log and the cache, not the .gz, and counts the same.
        if shutil.which("strace") is None:
            if in_ci():
                self.fail("strace is needed for this test")
            self.skipTest("SKIPPED: strace is not installed")
        self.service.requests.clear()
        r = self.run_watcher(clock, ["-logging"], tracer=["strace", "-qq", "-o", "/tmp/strace.out", "-e",
                                                          "trace=open,openat,stat,newfstatat,statx"])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(messages(self.service.requests), [limit(60)])
        trace = self.sb.read_text("/tmp/strace.out")
        opened = [line for line in trace.splitlines() if line.startswith(("open(", "openat(")) and "= -1" not in line]
        self.assertTrue(any(f'"{ALERT_LOG}"' in line for line in opened), trace)
        self.assertTrue(any(f'"{CACHE}"' in line for line in opened), trace)
        self.assertFalse([line for line in opened if yesterday in line], trace)
        # The .gz is only looked at, for its identity.
        self.assertTrue(any(f'"{yesterday}.gz"' in line for line in trace.splitlines()), trace)

    def test_alerts_log_still_holding_yesterday_is_not_counted_twice(self):
        # Just after midnight on a quiet host: yesterday's day file is compressed before the
        # new day's first event, so alerts.log still holds yesterday.
        clock = Clock(0, 30)
        self.installed(at=clock.at(1, 20))
        self.sb.fake_tool("yum", Reply(status=1, stdout="unexpected call\n"))
        yesterday = clock.day_file(1)
        self.sb.write_file(yesterday, opening(clock.at(1, 0, 1)) + segfaults(clock.at(1, 21), 30))
        self.link_alerts_log(yesterday)
        self.compress(yesterday)
        for run in ("first", "second"):
            with self.subTest(run):
                self.service.requests.clear()
                r = self.run_watcher(clock, ["-logging", "-noop", "-threshold=29"])
                self.assertEqual(r.status, 0, r)
                self.assertEqual(messages(self.service.requests),
                                 ["segfaults limit reached. segfaults threshold: 29, current segfaults count: 30"])
        # With -noop nothing is written.
        self.assertFalse(self.sb.exists(CACHE_DIR))


if __name__ == "__main__":
    unittest.main()
