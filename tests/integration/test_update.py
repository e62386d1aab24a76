"""The update as a user runs it: recording rpm and yum in a disposable root."""

import errno
import unittest

from common import (INSTALL, LIST, MARKER, PACKAGE, PACKAGE_STORE, PIDFILE, ROLLBACK, STATE_DIR, RockyTestCase,
                    keep_download, without_download_dir)
from reports import messages
from sandbox import Reply


class UpdateTest(RockyTestCase):
    def test_installs_and_records_the_replaced_version(self):
        self.yum(Reply(stdout="Complete!\n"))
        self.sb.write_file(ROLLBACK, "0.9-1")
        r = self.sb.run(["-update"], env=self.env)
        self.assertEqual(r.status, 0, r.stderr)
        # The installed version's files are kept first, the new version's after the install.
        self.assertEqual([without_download_dir(c.args) for c in self.sb.calls("yum")],
                         [keep_download("1.0-1"), LIST, INSTALL, keep_download("2.0-1")])
        self.assertEqual(self.sb.read_text(ROLLBACK), "1.0-1")
        self.assertEqual(self.sb.listdir(PACKAGE_STORE), ["1.0-1", "2.0-1"])
        self.assertFalse(self.sb.exists(PIDFILE))
        self.assertEqual(self.service.requests, [])

    def test_failed_install_changes_no_state_and_leaves_the_pid_file(self):
        self.yum(Reply(stdout="Error: Nothing to do\n", status=1))
        self.sb.write_file(ROLLBACK, "0.9-1")
        self.sb.write_file(MARKER, "1.5-1")
        r = self.sb.run(["-update"], env=self.env)
        self.assertEqual(r.status, 1, r.stderr)
        reported = messages(self.service.requests)
        self.assertEqual(len(reported), 1, reported)
        self.assertTrue(reported[0].startswith(
            "failed to update package: failed to update package: failed install corvane-php-zavik: output "),
            reported[0])
        self.assertEqual(self.sb.read_text(ROLLBACK), "0.9-1")
        self.assertEqual(self.sb.read_text(MARKER), "1.5-1")
        self.assertEqual(self.sb.read_text(PIDFILE), str(r.pid))

    def test_update_with_noop_runs_no_yum(self):
        self.yum(Reply(stdout="Complete!\n"))
        r = self.sb.run(["-update", "-noop"], env=self.env)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.sb.calls("yum"), [])
        self.assertIn(["-q", "--qf", "%{INSTALLTIME}", PACKAGE], [c.args for c in self.sb.calls("rpm")])

    def test_full_disk_keeps_the_old_rollback_version(self):
        self.yum(Reply(stdout="Complete!\n"))
        self.sb.mount_tmpfs(STATE_DIR, "size=8k")
        self.sb.write_file(ROLLBACK, "0.9-1")
        fill(self.sb.host_path(f"{STATE_DIR}/filler"))
        r = self.sb.run(["-update"], env=self.env)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(messages(self.service.requests),
                         [f"failed to write rollback version to {ROLLBACK}: write {ROLLBACK}: "
                          "no space left on device"])
        self.assertEqual(self.sb.read_text(ROLLBACK), "0.9-1")
        self.assertEqual(sorted(self.sb.listdir(STATE_DIR)), ["filler", "rollback_version"])


def fill(path: str) -> None:
    """Fills the file system holding `path` to the last byte."""
    with open(path, "wb", buffering=0) as f:
        for chunk in (4096, 1):
            while True:
                try:
                    f.write(b"x" * chunk)
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                    break


if __name__ == "__main__":
    unittest.main()
