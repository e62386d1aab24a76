"""The whole road on the real package managers of both families: update, crash-triggered
rollback, the declined update and the update past it (road.py plays it; this checks every step),
on a repository that keeps every version and on one that keeps only its newest."""

import unittest

from common import DEPENDENCY, PACKAGE
from road import THRESHOLD, V1, V2, V3, Road, play, seen, store_name, syslog_texts
from sandbox import SandboxTestCase

LIMIT = f"segfaults limit reached. segfaults threshold: {THRESHOLD}, current segfaults count: {THRESHOLD + 1}"
OS_TAG = {"debian": "debian 12", "rpm": "rocky 9.3"}


def expected_road(family: str, newest_only: bool = False) -> list[tuple]:
    """(step, installed version of both packages, rollback file, marker file, events, syslog lines,
    versions in the package store)."""
    v = lambda version: seen(family, version)  # noqa: E731
    limit = lambda version: (LIMIT, {"os": OS_TAG[family], "site": "eu-1", "quorvant_version": v(version)})  # noqa: E731
    # Only the kept package files still hold V1 once the repository has moved on.
    from_files = " from kept package files" if newest_only else ""
    road = [
        ("V1 installed", V1, None, None, [], [], ()),
        ("update to V2", V2, V1, None, [], [f"updated {PACKAGE} from {v(V1)} to {v(V2)}"], (V1, V2)),
        ("50 crashes", V2, V1, None, [], [], (V1, V2)),
        ("51st crash", V1, V1, V2, [limit(V2)], [f"rolled back {PACKAGE} from {v(V2)} to {v(V1)}{from_files}"], (V1,)),
        ("crashes again", V1, V1, V2, [limit(V1)], ["package has been already downgraded"], (V1,)),
        ("update declined", V1, V1, V2, [], [f"skipping update: available version == downgraded version: {v(V2)}"],
         (V1,)),
        ("update to V3", V3, V1, None, [], [f"updated {PACKAGE} from {v(V1)} to {v(V3)}"], (V1, V3)),
        ("old crashes", V3, V1, None, [], [], (V1, V3)),
    ]
    if newest_only:
        # yum fails "No matching Packages to list"; apt's candidate is the installed version.
        skip = (f"skipping update: latest version of {PACKAGE} installed: {v(V1)}" if family == "rpm"
                else f"skipping update: latest version of {PACKAGE} is installed: {v(V1)}")
        road.insert(1, ("daily update", V1, None, None, [], [skip], (V1,)))
    return road


class RoadTest(SandboxTestCase):
    def walk(self, family: str, newest_only: bool = False) -> None:
        road = Road(self.sb, family, newest_only)
        expected = expected_road(family, newest_only)
        steps = play(road)
        for name, installed, rollback, marker, reported, logged, kept in expected:
            step = next(steps)
            with self.subTest(step=name):
                self.assertEqual(step.name, name)
                if step.result is not None:
                    self.assertEqual((step.result.status, step.result.timed_out), (0, False), step.result)
                    self.assertEqual(step.result.out, b"", step.result)
                    self.assertEqual(step.result.err, b"", step.result)
                self.assertEqual(dict(step.state.installed),
                                 {PACKAGE: seen(family, installed), DEPENDENCY: seen(family, installed)})
                self.assertEqual(step.state.rollback, rollback and seen(family, rollback).encode())
                self.assertEqual(step.state.marker, marker and seen(family, marker).encode())
                self.assertFalse(step.state.pid_file, "the PID file is removed at the normal end")
                self.assertEqual(step.events, reported)
                self.assertEqual(syslog_texts(step), logged)
                # The store holds the installed and the rollback version, nothing else.
                self.assertEqual(set(step.state.kept), {store_name(seen(family, k)) for k in kept})
            if name == "update to V3":
                # The epoch's colon is %3a in apt's file names; rpm's leave the epoch out.
                files = {"debian": [f"{DEPENDENCY}_1%3a3.0-1_all.deb", f"{PACKAGE}_1%3a3.0-1_all.deb", "manifest"],
                         "rpm": [f"{DEPENDENCY}-3.0-1.noarch.rpm", f"{PACKAGE}-3.0-1.noarch.rpm", "manifest"]}
                self.assertEqual(road.kept_files(V3), files[family])
        self.assertIsNone(next(steps, None), "the road has no further step")

    def test_debian_road_with_dpkg_and_apt(self):
        self.walk("debian")

    def test_rpm_road_with_rpm_and_dnf_as_yum(self):
        self.walk("rpm")

    def test_debian_road_on_a_repository_of_the_newest_version_only(self):
        self.walk("debian", newest_only=True)

    def test_rpm_road_on_a_repository_of_the_newest_version_only(self):
        self.walk("rpm", newest_only=True)


if __name__ == "__main__":
    unittest.main()
