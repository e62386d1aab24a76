"""Files far larger than their kind: each is read only as far as its kind can need."""

import time
import unittest

from common import ALERT_LOG, MARKER, PACKAGE, PIDFILE, ROLLBACK, SEGFAULT, TAGS, RockyTestCase
from reports import messages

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


if __name__ == "__main__":
    unittest.main()
