"""The built program on real package tools: dpkg, apt-cache and apt-get on a disposable Debian
root, and both families' tools under a German locale."""

import os
import unittest

from realpkg import DAEMON, MARKER, PACKAGE, ROLLBACK, DebianRepo, RpmRepo, german_locale
from reports import dsn, messages
from road import ALERT_LOG, segfault_alerts
from sandbox import SandboxTestCase

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
GERMAN = {"LC_ALL": None, "LANG": "de_DE.UTF-8", "LANGUAGE": "de"}


class RealToolsCase(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.service = self.sb.http_recorder()
        self.env = {"SENTRY_DSN": dsn(self.service.port)}

    def watch(self, *args, env=None, status=0):
        """Runs the program with -logging and no syslog listening, so its lines come on stderr."""
        r = self.sb.run(["-logging", *args], env={**self.env, **(env or {})}, timeout=240)
        self.assertEqual((r.status, r.timed_out), (status, False), r)
        return r

    def reports(self):
        return messages(self.service.requests)

    def both_at(self, repo, version):
        self.assertEqual(repo.installed(), {PACKAGE: version, DAEMON: version})


class DebianBackendTest(RealToolsCase):
    def setUp(self):
        super().setUp()
        self.repo = DebianRepo(self.sb)
        self.repo.publish("1.0-1")
        self.repo.install("1.0-1")

    def test_each_new_version_is_installed_once_then_found_current(self):
        # A version with capital letters and one with an epoch, each in dpkg's own spelling.
        replaced = "1.0-1"
        for version in ("2.0~RC1-1", "1:3.0-1"):
            with self.subTest(version=version):
                self.repo.publish(version)
                self.watch("-update")
                self.both_at(self.repo, version)
                self.assertEqual(self.sb.read_file(ROLLBACK), replaced.encode())
                installed_at = self.repo.install_time()
                r = self.watch("-update")
                self.assertRegex(r.stderr, rf"\A{STAMP}skipping update: latest version of {PACKAGE} is installed: "
                                           rf"{version.replace('.', '[.]')}\n\Z")
                self.assertEqual(self.repo.install_time(), installed_at, "not installed a second time")
                self.assertEqual(self.sb.read_file(ROLLBACK), replaced.encode(), "the rollback target is kept")
                replaced = version
        self.assertEqual(self.reports(), [])

    def test_crash_rolls_back_to_a_capital_letter_version_and_declines_the_epoch_version(self):
        self.repo.publish("2.0~RC1-1")
        self.repo.install("2.0~RC1-1")
        self.repo.publish("1:3.0-1")
        self.watch("-update")
        installed = self.repo.install_time()
        # 51 alerts dated a second after the install (the file list's time), 5 dated before it.
        second = int(installed)
        self.sb.mkdir(os.path.dirname(ALERT_LOG))
        self.sb.write_file(ALERT_LOG, segfault_alerts(second - 1, 5, 100) + segfault_alerts(second + 1, 51, 200))
        self.watch()
        self.assertEqual(self.reports(),
                         ["segfaults limit reached. segfaults threshold: 50, current segfaults count: 51"])
        self.both_at(self.repo, "2.0~RC1-1")
        self.assertEqual(self.sb.read_file(MARKER), b"1:3.0-1")
        self.assertEqual(self.sb.read_file(ROLLBACK), b"2.0~RC1-1")
        r = self.watch("-update")
        self.assertRegex(r.stderr, rf"\A{STAMP}skipping update: available version == downgraded version: 1:3[.]0-1\n\Z")
        self.both_at(self.repo, "2.0~RC1-1")

    def test_unknown_package_gives_apt_cache_notice_in_small_letters(self):
        r = self.watch("-update", "-package=corvane-php-unknown", status=1)
        self.assertRegex(r.stderr, rf"\A{STAMP}failed to get version: failed to get version of corvane-php-unknown: "
                                   r"output: dpkg-query: no packages found matching corvane-php-unknown\n, "
                                   r"error: exit status 1\n\Z")
        self.assertEqual(self.reports(), ["failed to update package: failed to get latest available version: "
                                          "n: unable to locate package corvane-php-unknown"])
        self.both_at(self.repo, "1.0-1")

    def test_missing_file_list_fails_the_crash_check(self):
        self.sb.remove(f"/var/lib/dpkg/info/{PACKAGE}.list")
        self.watch(status=1)
        self.assertEqual(self.reports(), ["failed to check trigger: failed to get package install time: "
                                          f"stat /var/lib/dpkg/info/{PACKAGE}.list: no such file or directory"])


class GermanLocaleTest(RealToolsCase):
    """Cron and systemd hand the system locale to the program; the tools translate what is parsed."""

    CASES = (
        (DebianRepo, ["apt-cache", "policy", PACKAGE], "Installationskandidat: 2.0~RC1-1"),
        (RpmRepo, ["yum", "list", "available", PACKAGE], "Verfügbare Pakete"),
    )

    def test_update_finds_and_installs_the_new_version(self):
        for make, query, german in self.CASES:
            with self.subTest(family=make.family):
                self.sb.close()
                self.setUp()
                repo = make(self.sb)
                repo.publish("1.0-1")
                repo.install("1.0-1")
                repo.publish("2.0~RC1-1")
                german_locale(self.sb)
                # The premise: in this environment the tool itself answers in German.
                told = self.sb.run_command(query, env=GERMAN, timeout=120)
                self.assertIn(german, told.stdout, told)
                r = self.watch("-update", env=GERMAN)
                self.assertEqual(r.err, b"")
                self.both_at(repo, "2.0~RC1-1")
                self.assertEqual(self.sb.read_file(ROLLBACK), b"1.0-1")
                self.assertEqual(self.reports(), [])


if __name__ == "__main__":
    unittest.main()
