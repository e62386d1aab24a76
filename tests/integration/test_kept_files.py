"""Kept package files on real package tools, with repositories that keep only their newest version:
a changed byte, a version with an epoch, apt's own cache over HTTP, a store that cannot be written,
and dnf answering an update with "Nothing to do"."""

import textwrap
import unittest

from common import DEPENDENCY, MARKER, PACKAGE, PACKAGE_STORE, ROLLBACK
from road import THRESHOLD, Road, Step, store_name, syslog_texts
from sandbox import SandboxTestCase
from test_update import fill

LIMIT = f"segfaults limit reached. segfaults threshold: {THRESHOLD}, current segfaults count: {THRESHOLD + 1}"


class KeptFilesTest(SandboxTestCase):
    def road(self, family: str, **kw) -> Road:
        return Road(self.sb, family, newest_only=True, **kw)

    def run_step(self, road: Road, args: list[str], status: int = 0) -> Step:
        """A run with -logging and `args`, which must end with `status`."""
        step = road.run(Step(" ".join(args) or "crash check", "", "", args=["-logging"] + args))
        self.assertEqual((step.result.status, step.result.err), (status, b""), step.result)
        return step

    def messages(self, step: Step) -> list[str]:
        return [text for text, _ in step.events]

    def changed_byte_then_epoch_rollback(self, family: str) -> None:
        e1, e2 = "1:1.0-1", "1:2.0-1"
        road = self.road(family)
        v = road.v
        road.repo.publish(e1)
        road.repo.install(e1)
        if family == "debian":
            # Without the file in apt's cache, the update has apt download it.
            self.sb.run_command(["apt-get", "clean"])
        self.run_step(road, ["-update"])
        self.assertEqual(road.state().kept, (store_name(v(e1)),))

        road.repo.publish(e2)
        step = self.run_step(road, ["-update"])
        self.assertEqual(self.messages(step), [])
        self.assertEqual(step.state.rollback, v(e1).encode())

        # One byte of the kept daemon changes: the crash watch installs nothing from the files.
        daemon = {"debian": f"{DEPENDENCY}_1%3a1.0-1_all.deb", "rpm": f"{DEPENDENCY}-1.0-1.noarch.rpm"}[family]
        self.assertIn(daemon, road.kept_files(e1))
        path = f"{PACKAGE_STORE}/{store_name(v(e1))}/{daemon}"
        data = bytearray(self.sb.read_file(path))
        data[len(data) // 2] ^= 0x20
        self.sb.write_file(path, bytes(data), 0o600)
        road.add_alerts(THRESHOLD + 1)
        step = self.run_step(road, [], status=1)
        self.assertEqual(dict(step.state.installed), {PACKAGE: v(e2), DEPENDENCY: v(e2)})
        self.assertIsNone(step.state.marker)
        [limit, failed] = self.messages(step)
        self.assertEqual(limit, LIMIT)
        # Both attempts, and the file that does not match.
        self.assertTrue(failed.startswith(f"failed to downgrade {PACKAGE}: failed to downgrade: "), failed)
        self.assertIn(f"; from kept package files: kept package file {path} does not match its checksum: ", failed)

        # Put back, the file serves the next crash check: the epoch survives in the file names.
        data[len(data) // 2] ^= 0x20
        self.sb.write_file(path, bytes(data), 0o600)
        step = self.run_step(road, [])
        self.assertEqual(dict(step.state.installed), {PACKAGE: v(e1), DEPENDENCY: v(e1)})
        self.assertEqual(step.state.marker, v(e2).encode())
        self.assertEqual(self.messages(step), [LIMIT])
        self.assertEqual(syslog_texts(step), [f"rolled back {PACKAGE} from {v(e2)} to {v(e1)} from kept package files"])
        self.assertEqual(step.state.kept, (store_name(v(e1)),))

    def test_debian_changed_byte_then_epoch_rollback(self):
        self.changed_byte_then_epoch_rollback("debian")

    def test_rpm_changed_byte_then_epoch_rollback(self):
        self.changed_byte_then_epoch_rollback("rpm")

    def test_debian_keeps_from_apts_cache_a_version_no_update_saw(self):
        road = self.road("debian", http=True)
        v1, v2 = "1.0-1", "2.0-1"
        road.repo.publish(v1)
        road.repo.install(v1)
        # V2 replaces V1 before any update ran: the repository no longer has V1, apt's cache does.
        road.repo.publish(v2)
        served = len(road.repo.server.requests)
        step = self.run_step(road, ["-update"])
        self.assertEqual(self.messages(step), [])
        self.assertEqual(set(step.state.kept), {v1, v2}, syslog_texts(step))
        self.assertEqual(road.kept_files(v1), [f"{DEPENDENCY}_{v1}_all.deb", f"{PACKAGE}_{v1}_all.deb", "manifest"])
        self.assertFalse([r.path for r in road.repo.server.requests[served:] if f"_{v1}_" in r.path])

        road.add_alerts(THRESHOLD + 1)
        step = self.run_step(road, [])
        self.assertEqual(dict(step.state.installed), {PACKAGE: v1, DEPENDENCY: v1})
        self.assertEqual(syslog_texts(step), [f"rolled back {PACKAGE} from {v2} to {v1} from kept package files"])

    def test_a_store_that_cannot_be_written_still_lets_the_update_install(self):
        road = Road(self.sb, "rpm")
        road.repo.publish("1.0-1")
        road.repo.install("1.0-1")
        road.repo.publish("2.0-1")
        self.sb.mkdir(PACKAGE_STORE.rpartition("/")[0], 0o700)
        self.sb.mount_tmpfs(PACKAGE_STORE, "size=64k,mode=0700")
        fill(self.sb.host_path(f"{PACKAGE_STORE}/filler"))
        step = self.run_step(road, ["-update"])
        self.assertEqual(dict(step.state.installed), {PACKAGE: "2.0-1", DEPENDENCY: "2.0-1"})
        self.assertEqual(step.state.rollback, b"1.0-1")
        self.assertEqual(self.messages(step), [f"cannot keep the package files of {PACKAGE} 1.0-1: a rollback to it "
                                               "needs a repository that still offers it"])

    def test_dnf_answering_nothing_to_do_records_nothing(self):
        road = Road(self.sb, "rpm")
        # With best=False, dnf's install of an installed package upgrades nothing and succeeds.
        self.sb.write_file("/etc/dnf/dnf.conf", textwrap.dedent("""\
            [main]
            gpgcheck=1
            best=False
            skip_if_unavailable=False
            """))
        road.repo.publish("1.0-1")
        road.repo.install("1.0-1")
        road.repo.publish("2.0-1")
        step = self.run_step(road, ["-update"], status=1)
        self.assertEqual(dict(step.state.installed), {PACKAGE: "1.0-1", DEPENDENCY: "1.0-1"})
        self.assertIsNone(step.state.rollback)
        self.assertFalse(self.sb.exists(ROLLBACK) or self.sb.exists(MARKER))
        self.assertEqual(self.messages(step), [f"failed to update package: update of {PACKAGE} to 2.0-1 did not "
                                               "install it: installed version is 1.0-1"])


if __name__ == "__main__":
    unittest.main()
