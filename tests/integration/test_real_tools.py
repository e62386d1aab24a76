"""The built program on real package tools: dpkg, apt-cache and apt-get on a disposable Debian
root; a rollback from a version with an epoch and a German locale on both families."""

import os
import time
import unittest

from common import ALERT_LOG, DEPENDENCY, MARKER, PACKAGE, ROLLBACK
from realpkg import DebianRepo, RpmRepo, german_locale
from reports import dsn, messages
from road import segfault_alerts
from sandbox import SandboxTestCase

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
# A postinst that marks its start, then waits while /tmp/hold exists.
HOLDING_POSTINST = "touch /tmp/in-postinst\nwhile [ -e /tmp/hold ]; do sleep 0.1; done\n"
GERMAN = {"LC_ALL": None, "LANG": "de_DE.UTF-8", "LANGUAGE": "de"}


class RealToolsCase(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.service = self.sb.http_recorder()
        self.env = {"SENTRY_DSN": dsn(self.service.port)}
        self.sb_used = False

    def watch(self, *args, env=None, status=0):
        """Runs the program with -logging and no syslog listening, so its lines come on stderr."""
        r = self.sb.run(["-logging", *args], env={**self.env, **(env or {})}, timeout=240)
        self.assertEqual((r.status, r.timed_out), (status, False), r)
        return r

    def reports(self):
        return messages(self.service.requests)

    def both_at(self, repo, version):
        self.assertEqual(repo.installed(), {PACKAGE: version, DEPENDENCY: version})

    def fresh_root(self, make, start: str):
        """A fresh root of a family (`make`: DebianRepo or RpmRepo), both packages at `start`."""
        if self.sb_used:
            self.sb.close()
            self.setUp()
        self.sb_used = True
        repo = make(self.sb)
        repo.publish(start)
        repo.install(start)
        return repo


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

    def test_unknown_package_gives_apt_cache_notice_in_small_letters(self):
        r = self.watch("-update", "-package=corvane-php-unknown", status=1)
        self.assertRegex(r.stderr, rf"\A{STAMP}failed to get version: failed to get version of corvane-php-unknown: "
                                   r"output: dpkg-query: no packages found matching corvane-php-unknown\\n, "
                                   r"error: exit status 1\n\Z")
        self.assertEqual(self.reports(), ["failed to update package: failed to get latest available version: "
                                          "n: unable to locate package corvane-php-unknown"])
        self.both_at(self.repo, "1.0-1")

    def test_an_interrupted_dpkg_is_mended_once_and_the_update_goes_on(self):
        # dpkg is killed in the middle of 1.1-1's postinst, as by a power cut: apt-get then refuses
        # every install ("dpkg was interrupted") until dpkg --configure -a has run.
        self.repo.publish("1.1-1", postinst=HOLDING_POSTINST)
        self.sb.write_file("/tmp/hold", "")
        self.sb.start(self.repo.install_command("1.1-1"), env={"DEBIAN_FRONTEND": "noninteractive"})
        deadline = time.monotonic() + 120
        while not self.sb.exists("/tmp/in-postinst"):
            self.assertLess(time.monotonic(), deadline, "the postinst never started")
            time.sleep(0.05)
        self.sb.kill_remaining()
        self.sb.remove("/tmp/hold")
        self.assertNotEqual([n for n in self.sb.listdir("/var/lib/dpkg/updates") if n.isdigit()], [])
        self.repo.publish("2.0-1")
        r = self.watch("-update")
        self.assertRegex(r.stderr, rf"\A{STAMP}dpkg was interrupted: running dpkg --force-confdef --force-confold "
                                   rf"--configure -a\n{STAMP}dpkg --configure -a done; running apt-get again\n"
                                   rf"{STAMP}updated {PACKAGE} from 1[.]1-1 to 2[.]0-1\n\Z")
        self.both_at(self.repo, "2.0-1")
        self.assertEqual(self.sb.read_file(ROLLBACK), b"1.1-1")
        self.assertEqual(self.reports(), [])

    def test_missing_file_list_fails_the_crash_check(self):
        self.sb.remove(f"/var/lib/dpkg/info/{PACKAGE}.list")
        self.watch(status=1)
        self.assertEqual(self.reports(), ["failed to check trigger: failed to get package install time: "
                                          f"stat /var/lib/dpkg/info/{PACKAGE}.list: no such file or directory"])


class BothFamiliesTest(RealToolsCase):
    def test_crash_rolls_back_from_the_epoch_version_and_the_update_declines_it(self):
        # dpkg-query prints 1:3.0-1 as apt-cache does; rpm -q prints 3.0-1 where yum lists 1:3.0-1.
        for make in (DebianRepo, RpmRepo):
            with self.subTest(family=make.family):
                repo = self.fresh_root(make, "2.0~RC1-1")
                seen = "1:3.0-1" if repo.family == "debian" else "3.0-1"
                repo.publish("1:3.0-1")
                self.watch("-update")
                self.both_at(repo, seen)
                # 51 alerts dated a second after the install's second, 5 a second before it.
                second = int(repo.install_time())
                self.sb.mkdir(os.path.dirname(ALERT_LOG))
                self.sb.write_file(ALERT_LOG,
                                   segfault_alerts(second - 1, 5, 100) + segfault_alerts(second + 1, 51, 200))
                self.watch()
                self.assertEqual(self.reports(),
                                 ["segfaults limit reached. segfaults threshold: 50, current segfaults count: 51"])
                self.both_at(repo, "2.0~RC1-1")
                self.assertEqual(self.sb.read_file(MARKER), seen.encode())
                self.assertEqual(self.sb.read_file(ROLLBACK), b"2.0~RC1-1")
                r = self.watch("-update")
                self.assertRegex(r.stderr, rf"\A{STAMP}skipping update: available version == downgraded version: "
                                           rf"{seen.replace('.', '[.]')}\n\Z")
                self.both_at(repo, "2.0~RC1-1")

    def test_update_under_a_german_locale_finds_and_installs_the_new_version(self):
        # Cron and systemd hand the system locale to the program; the tools translate what is parsed.
        premise = {"debian": (["apt-cache", "policy", PACKAGE], "Installationskandidat: 2.0~RC1-1"),
                   "rpm": (["yum", "list", "available", PACKAGE], "Verfügbare Pakete")}
        for make in (DebianRepo, RpmRepo):
            with self.subTest(family=make.family):
                repo = self.fresh_root(make, "1.0-1")
                repo.publish("2.0~RC1-1")
                german_locale(self.sb)
                # In this environment the tool itself answers in German.
                query, german = premise[repo.family]
                told = self.sb.run_command(query, env=GERMAN, timeout=120)
                self.assertIn(german, told.stdout, told)
                r = self.watch("-update", env=GERMAN)
                self.assertRegex(r.stderr, rf"\A{STAMP}updated {PACKAGE} from 1[.]0-1 to 2[.]0~RC1-1\n\Z")
                self.both_at(repo, "2.0~RC1-1")
                self.assertEqual(self.sb.read_file(ROLLBACK), b"1.0-1")
                self.assertEqual(self.reports(), [])


if __name__ == "__main__":
    unittest.main()
