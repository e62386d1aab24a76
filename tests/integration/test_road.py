"""The whole road on the real package managers of both families: update, crash-triggered
rollback, the declined update and the update past it (road.py plays it; this checks every step)."""

import unittest

from common import DEPENDENCY, PACKAGE
from road import THRESHOLD, V1, V2, V3, Road, play, seen, syslog_texts
from sandbox import SandboxTestCase

LIMIT = f"segfaults limit reached. segfaults threshold: {THRESHOLD}, current segfaults count: {THRESHOLD + 1}"
OS_TAG = {"debian": "debian 12", "rpm": "rocky 9.3"}


def expected_road(family: str) -> list[tuple]:
    """(step, installed version of both packages, rollback file, marker file, events, syslog lines)."""
    v = lambda version: seen(family, version)  # noqa: E731
    limit = lambda version: (LIMIT, {"os": OS_TAG[family], "site": "eu-1", "quorvant_version": v(version)})  # noqa: E731
    return [
        ("V1 installed", V1, None, None, [], []),
        ("update to V2", V2, V1, None, [], []),
        ("50 crashes", V2, V1, None, [], []),
        ("51st crash", V1, V1, V2, [limit(V2)], []),
        ("crashes again", V1, V1, V2, [limit(V1)], ["package has been already downgraded"]),
        ("update declined", V1, V1, V2, [], [f"skipping update: available version == downgraded version: {v(V2)}"]),
        ("update to V3", V3, V1, None, [], []),
        ("old crashes", V3, V1, None, [], []),
    ]


class RoadTest(SandboxTestCase):
    def walk(self, family: str) -> None:
        road = Road(self.sb, family)
        expected = expected_road(family)
        steps = play(road)
        for name, installed, rollback, marker, reported, logged in expected:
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
        self.assertIsNone(next(steps, None), "the road has no further step")

    def test_debian_road_with_dpkg_and_apt(self):
        self.walk("debian")

    def test_rpm_road_with_rpm_and_dnf_as_yum(self):
        self.walk("rpm")


if __name__ == "__main__":
    unittest.main()
