"""Files far larger than their kind: each is read only as far as its kind can need. A tool's output
far larger than what the program keeps of it."""

import time
import unittest

from common import (ALERT_LOG, AVAILABLE, LIST, MARKER, PACKAGE, PIDFILE, ROLLBACK, SEGFAULT, TAGS,
                    RockyTestCase)
from reports import messages
from sandbox import Reply

BIG = 64 << 20
# Far less heap than one such file: a run that reads one whole runs out of memory.
LIMITED = ["/usr/bin/prlimit", f"--data={48 << 20}"]


class LargeFileTest(RockyTestCase):
    def test_each_file_is_read_only_as_far_as_its_kind_needs(self):
        now = int(time.time())
        self.installed(at=now - 3600)
        self.yum()
        too_large = "read {}: larger than 4096 bytes"
        cases = [
            # (the large file, its content, the program's options, status, reports)
            (PIDFILE, "1" * BIG, ["-pidfile-timeout=0s"], 1,
             [f"failed to write pid file: Failed to acquire lock file at {PIDFILE} in 0s"]),
            (TAGS, '{"a": "' + "x" * BIG + '"}', [], 0, []),
            (MARKER, "2.0-1" + " " * BIG, ["-update"], 1,
             [f"failed to update package: failed to read file {MARKER}: " + too_large.format(MARKER)]),
            (ROLLBACK, "0.9-1" + " " * BIG, ["-threshold=0"], 1,
             ["segfaults limit reached. segfaults threshold: 0, current segfaults count: 1",
              f"failed to downgrade {PACKAGE}: failed to read {ROLLBACK}: " + too_large.format(ROLLBACK)]),
            ("/etc/system-release", "Rocky Linux release 8.6\n" + " " * BIG, [], 1,
             ["failed to initialize package manager: unsupported OS: "]),
        ]
        for path, content, args, status, reports in cases:
            with self.subTest(path=path):
                self.service.requests.clear()
                self.sb.write_file(ALERT_LOG, SEGFAULT.format(t=now - 60) if "-threshold=0" in args else "")
                if path == "/etc/system-release":
                    self.sb.remove("/etc/os-release")
                self.sb.write_file(path, content)
                r = self.sb.run_command(LIMITED + [self.sb.binary()] + args, env=self.env, timeout=30)
                self.sb.remove(path)
                self.assertEqual(r.status, status, r)
                self.assertEqual(messages(self.service.requests), reports)
                if self.sb.exists(PIDFILE):
                    self.sb.remove(PIDFILE)
                self.sb.os_release("rocky", "9.3")

    def test_a_tool_printing_far_more_than_the_heap_allows_is_read_to_its_end(self):
        flood = f"yes 'Error: Transaction check error' | head -c {4 * BIG}"
        rows = f"yes '{PACKAGE}.i686   9.9-9   flood' | head -c {4 * BIG}"
        self.sb.mkdir("/usr/share/zavik-php-opts")
        cases = [
            # (case, the list's reply, the install's reply, status, reports, the rollback file)
            ("a failed install", Reply(stdout=AVAILABLE), Reply(status=1, script=flood), 1,
             f"failed to update package: failed to update package: failed install {PACKAGE}: output Error: "
             "Transaction check error\n", None),
            ("a long list, then the install", Reply(stdout=AVAILABLE, script=rows), Reply(stdout="Complete!\n"), 0,
             None, "1.0-1"),
        ]
        for case, listed, install, status, report, rollback in cases:
            with self.subTest(case):
                self.service.requests.clear()
                if self.sb.exists(ROLLBACK):
                    self.sb.remove(ROLLBACK)
                self.installed()
                self.yum(install, answers={LIST: listed})
                r = self.sb.run_command(LIMITED + [self.sb.binary(), "-update"], env=self.env, timeout=120)
                self.assertEqual(r.status, status, r)
                reports = messages(self.service.requests)
                if report is None:
                    self.assertEqual(reports, [])
                else:
                    self.assertEqual(len(reports), 1)
                    self.assertTrue(reports[0].startswith(report), reports[0][:300])
                self.assertEqual(self.sb.read_text(ROLLBACK) if self.sb.exists(ROLLBACK) else None, rollback)
                if self.sb.exists(PIDFILE):
                    self.sb.remove(PIDFILE)


if __name__ == "__main__":
    unittest.main()
