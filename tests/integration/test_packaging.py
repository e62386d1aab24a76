"""The .deb and the .rpm as an administrator meets them, and the source package for EL8.

The packages come from `cmake --workflow --preset package` (build-package/packages, or
WATCHER_PACKAGE_DIR); scripts/test makes them before CTest runs. The .deb is installed with
apt-get in a disposable root of this Debian host, run, checked and removed; the .rpm is read
with rpm and installed with rpm --nodeps in another root, which is enough to see its files,
its program's needs from the C library and its removal scripts.
"""

import glob
import os
import re
import subprocess
import tarfile
import tempfile
import unittest

from sandbox import REPO_ROOT, SandboxTestCase, in_ci
from test_spine import USAGE

PACKAGE_DIR = os.environ.get("WATCHER_PACKAGE_DIR") or os.path.join(REPO_ROOT, "build-package", "packages")
SPEC = os.path.join(REPO_ROOT, "packaging", "rpm", "zavik-pkg-watcher.spec")

UNIT_DIR = "/usr/lib/systemd/system"
TIMERS = ("zavik-pkg-watcher-crashwatch.timer", "zavik-pkg-watcher-update.timer")
SERVICES = ("zavik-pkg-watcher-crashwatch.service", "zavik-pkg-watcher-update.service")
STATE_DIR = "/usr/share/zavik-php-opts"
APT_CONF = "/etc/zavik-pkg-watcher/apt.conf"
WANTS = "/etc/systemd/system/timers.target.wants"
# The oldest C library of the EL9 family.
GLIBC_LIMIT = (2, 34)
CONTACT = "zavik-pkg-watcher developers <maintainers@zavik-pkg-watcher.example>"
DOC_DIR = "/usr/share/doc/zavik-pkg-watcher"
LICENSE_FILE = "/usr/share/licenses/zavik-pkg-watcher/LICENSE"

# The files both packages put in place.
COMMON_FILES = {
    "/usr/sbin/zavik-pkg-watcher",
    *(f"{UNIT_DIR}/{u}" for u in TIMERS + SERVICES),
    "/usr/share/man/man8/zavik-pkg-watcher.8.gz",
    "/usr/share/bash-completion/completions/zavik-pkg-watcher",
    "/usr/share/doc/zavik-pkg-watcher/README.md",
}
# Each family's licence, changelog and lint settings where its tools look.
DEB_FILES = {
    APT_CONF,
    f"{DOC_DIR}/copyright",
    f"{DOC_DIR}/changelog.Debian.gz",
    "/usr/share/lintian/overrides/zavik-pkg-watcher",
}

# The ten options and their defaults as the man page must show them.
OPTIONS = [
    ("-package", "corvane-php-zavik"),
    ("-dependencies", "corvane-php-daemon"),
    ("-sentrydsn", "SENTRY_DSN"),
    ("-timeframe", "48h0m0s"),
    ("-threshold", "50"),
    ("-logging", "off"),
    ("-update", "off"),
    ("-noop", "off"),
    ("-pidfile", "/var/run/zavik-pkg-watcher.pid"),
    ("-pidfile-timeout", "5m0s"),
]

APT_ENV = {"DEBIAN_FRONTEND": "noninteractive"}
# Without a terminal in the root, dpkg's log would need /dev/pts.
APT_QUIET = ["-y", "-q", "-o", "Dpkg::Use-Pty=0"]

# A completion run: the file is sourced as bash-completion would, then the function that
# `complete -p` names is called for the words given, and each offer is printed on a line.
COMPLETE = r'''
source /usr/share/bash-completion/completions/zavik-pkg-watcher
spec=$(complete -p zavik-pkg-watcher) || exit 3
fn=${spec#*-F }; fn=${fn%% *}
COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
"$fn" || exit 4
printf '%s\n' "${COMPREPLY[@]}"
'''


def package(pattern: str) -> str:
    found = sorted(glob.glob(os.path.join(PACKAGE_DIR, pattern)))
    if len(found) != 1:
        message = (f"expected one {pattern} in {PACKAGE_DIR}, found {found or 'none'}: "
                   "build them with `cmake --workflow --preset package`")
        if in_ci():
            raise AssertionError(message)
        raise unittest.SkipTest(message)
    return found[0]


def unit_settings(text: str) -> dict[str, list[str]]:
    """Key to values of a unit file (keys may repeat), without sections and comments."""
    settings: dict[str, list[str]] = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;[" or "=" not in line:
            continue
        key, value = line.split("=", 1)
        settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def project_version() -> str:
    with open(os.path.join(REPO_ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(zavik-pkg-watcher VERSION (\S+)", f.read()).group(1)


def glibc_versions(text: str) -> set[tuple[int, ...]]:
    return {tuple(int(p) for p in v.split(".")) for v in re.findall(r"GLIBC_([0-9]+(?:\.[0-9]+)*)", text)}


class PackagesTestCase(SandboxTestCase):
    def check(self, argv, timeout=120, env=None, cwd="/"):
        r = self.sb.run_command(argv, timeout=timeout, env=env, cwd=cwd)
        self.assertFalse(r.timed_out, r)
        self.assertEqual(r.status, 0, r)
        return r

    def put_package(self, path: str) -> str:
        inside = "/tmp/" + os.path.basename(path)
        with open(path, "rb") as f:
            self.sb.write_file(inside, f.read())
        return inside

    def check_program_needs(self, path: str) -> None:
        """The program as packaged needs no C library past GLIBC_LIMIT and carries its own
        libstdc++ and RE2; libgcc_s stays shared; libcurl is not linked (dlopen)."""
        symbols = self.check(["objdump", "-T", path]).stdout
        versions = glibc_versions(symbols)
        self.assertTrue(versions, symbols[:2000])
        self.assertLessEqual(max(versions), GLIBC_LIMIT,
                             [line for line in symbols.splitlines()
                              if any(v > GLIBC_LIMIT for v in glibc_versions(line))])
        needed = set(re.findall(r"NEEDED\s+(\S+)", self.check(["objdump", "-p", path]).stdout))
        self.assertIn("libgcc_s.so.1", needed)
        self.assertFalse({n for n in needed if re.match(r"lib(stdc\+\+|re2|curl)", n)}, needed)

    def timer_links(self) -> set[str]:
        return {n for n in self.sb.listdir(WANTS) if n.startswith("zavik-pkg-watcher")} \
            if self.sb.exists(WANTS) else set()


class DebPackageTest(PackagesTestCase):
    def test_install_use_and_remove(self):
        deb = self.put_package(package("zavik-pkg-watcher_*.deb"))
        self.check(["apt-get", "install", *APT_QUIET, "./" + os.path.basename(deb)],
                   timeout=300, env=APT_ENV, cwd="/tmp")

        with self.subTest("files in place"):
            for path in COMMON_FILES | DEB_FILES:
                self.assertTrue(self.sb.exists(path), path)
            self.assertEqual(self.sb.stat("/usr/sbin/zavik-pkg-watcher").st_mode & 0o7777, 0o755)
            self.assertTrue(os.path.isdir(self.sb.host_path(STATE_DIR)), STATE_DIR)
            self.assertEqual(self.sb.listdir(STATE_DIR), [])

        with self.subTest("declared dependencies"):
            depends = self.check(["dpkg-query", "-W", "-f=${Depends}", "zavik-pkg-watcher"]).stdout
            names = {d.strip().split(" ")[0] for d in depends.split(",")}
            # libc6 and libgcc-s1 from dpkg-shlibdeps; libcurl4 because it is opened with dlopen;
            # apt, which is not Essential, for the package tools.
            self.assertLessEqual({"libc6", "libgcc-s1", "libcurl4", "apt"}, names, depends)
            maintainer = self.check(["dpkg-query", "-W", "-f=${Maintainer}", "zavik-pkg-watcher"]).stdout
            self.assertEqual(maintainer, CONTACT)

        with self.subTest("licence and changelog"):
            copyright_text = self.sb.read_text(f"{DOC_DIR}/copyright")
            self.assertTrue(copyright_text.startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), copyright_text)
            self.assertRegex(copyright_text, r"(?m)^Files: \*\nCopyright: .+\nLicense: Apache-2.0$")
            self.assertIn("/usr/share/common-licenses/Apache-2.0", copyright_text)
            changelog = self.check(["zcat", f"{DOC_DIR}/changelog.Debian.gz"]).stdout
            version = self.check(["dpkg-query", "-W", "-f=${Version}", "zavik-pkg-watcher"]).stdout
            self.assertTrue(changelog.startswith(f"zavik-pkg-watcher ({version}) "), changelog)
            self.assertIn(f" -- {CONTACT}  ", changelog)

        with self.subTest("runs from /usr/sbin"):
            r = self.sb.run_command(["/usr/sbin/zavik-pkg-watcher", "-h"], env={"TZ": "UTC"})
            self.assertGreaterEqual(r.status, 0, r)
            self.assertTrue(r.stderr.startswith(USAGE), r)

        with self.subTest("units verify"):
            r = self.check(["systemd-analyze", "verify", *(f"{UNIT_DIR}/{u}" for u in SERVICES + TIMERS)])
            self.assertEqual(r.stdout + r.stderr, "", r)

        with self.subTest("services run apt under the watcher's own configuration"):
            for service in SERVICES:
                settings = unit_settings(self.sb.read_text(f"{UNIT_DIR}/{service}"))
                env = " ".join(settings.get("Environment", [])).split()
                self.assertIn(f"APT_CONFIG={APT_CONF}", env, service)
                self.assertEqual(settings.get("KillMode"), ["mixed"], service)
                stop = self.check(["systemd-analyze", "timespan", settings["TimeoutStopSec"][0]]).stdout
                self.assertGreaterEqual(int(re.search(r"μs: (\d+)", stop).group(1)), 630_000_000, stop)
            update = unit_settings(self.sb.read_text(f"{UNIT_DIR}/zavik-pkg-watcher-update.service"))
            self.assertEqual(update.get("ExecStartPre"), ["-/usr/bin/apt-get update -qq"])
            # apt's own reading of the file (its names ignore case).
            dump = self.check(["apt-config", "dump"], env={"APT_CONFIG": APT_CONF}).stdout.lower().splitlines()
            for line in ('dpkg::lock::timeout "120";', 'dpkg::options:: "--force-confdef";',
                         'dpkg::options:: "--force-confold";'):
                self.assertIn(line, dump)

        with self.subTest("man page renders without warnings"):
            r = self.check(["man", "--warnings", "-l", "/usr/share/man/man8/zavik-pkg-watcher.8.gz"],
                           env={"MANWIDTH": "100", "MAN_KEEP_FORMATTING": None, "LC_ALL": "C.UTF-8"})
            self.assertEqual(r.stderr, "", r)
            page = re.sub(r".\x08", "", r.stdout)
            for section in ("SYNOPSIS", "OPTIONS", "FILES", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES"):
                self.assertRegex(page, rf"(?m)^{section}$")
            for option, default in OPTIONS:
                entry = re.search(rf"(?ms)^ {{7}}{re.escape(option)}\b.*?(?=^ {{7}}-|^\S)", page)
                self.assertIsNotNone(entry, option)
                self.assertIn(default, entry.group(0), option)

        with self.subTest("bash completion offers the ten options"):
            offers = self.check(["bash", "-c", COMPLETE, "complete", "zavik-pkg-watcher", ""]).stdout.split()
            self.assertEqual(sorted(offers), sorted(o for o, _ in OPTIONS))
            offers = self.check(["bash", "-c", COMPLETE, "complete", "zavik-pkg-watcher", "--pid"]).stdout.split()
            self.assertEqual(offers, ["--pidfile", "--pidfile-timeout"])
            offers = self.check(["bash", "-c", COMPLETE, "complete", "zavik-pkg-watcher", "-threshold", ""]).stdout
            self.assertEqual(offers.strip(), "")

        # What an administrator would do: enable the timers; the program then leaves its state.
        self.check(["systemctl", "enable", *TIMERS])
        self.assertEqual(self.timer_links(), set(TIMERS))
        self.sb.write_file(f"{STATE_DIR}/rollback_version", "1.2-3")

        # An upgrade (here the same version again) keeps them enabled.
        self.check(["apt-get", "install", "--reinstall", *APT_QUIET, "./" + os.path.basename(deb)],
                   timeout=300, env=APT_ENV, cwd="/tmp")
        self.assertEqual(self.timer_links(), set(TIMERS))

        self.check(["apt-get", "remove", *APT_QUIET, "zavik-pkg-watcher"], timeout=300, env=APT_ENV)
        with self.subTest("removal stops and disables the timers"):
            self.assertEqual(self.timer_links(), set())
            for path in COMMON_FILES | DEB_FILES - {APT_CONF}:
                self.assertFalse(self.sb.exists(path), path)
            # The state and the changed-or-not configuration stay until a purge.
            self.assertEqual(self.sb.read_text(f"{STATE_DIR}/rollback_version"), "1.2-3")
            self.assertTrue(self.sb.exists(APT_CONF))

        self.check(["apt-get", "purge", *APT_QUIET, "zavik-pkg-watcher"], timeout=300, env=APT_ENV)
        with self.subTest("purge leaves nothing"):
            for path in (STATE_DIR, APT_CONF, os.path.dirname(APT_CONF)):
                self.assertFalse(self.sb.exists(path), path)
            r = self.sb.run_command(["dpkg-query", "-W", "-f=${db:Status-Status}", "zavik-pkg-watcher"])
            self.assertIn(r.stdout, ("", "not-installed"), r)


class RpmPackageTest(PackagesTestCase):
    def test_contents_needs_and_removal(self):
        rpm = package("zavik-pkg-watcher-*.rpm")
        files = self.check(["rpm", "-qlp", rpm]).stdout.split()
        # Exactly these: no apt configuration, no build-id links, no system directories.
        self.assertEqual(set(files), COMMON_FILES | {STATE_DIR, DOC_DIR, LICENSE_FILE, os.path.dirname(LICENSE_FILE)})
        licences = self.check(["rpm", "-qpL", rpm]).stdout.split()
        self.assertEqual(licences, [LICENSE_FILE])
        tags = self.check(["rpm", "-qp", "--qf", "%{LICENSE}\n%{PACKAGER}\n%{VERSION}-%{RELEASE}\n", rpm]).stdout
        licence, packager, version = tags.splitlines()
        self.assertEqual(licence, "Apache-2.0")
        self.assertEqual(packager, CONTACT)
        changelog = self.check(["rpm", "-qp", "--changelog", rpm]).stdout
        self.assertRegex(changelog, rf"^\* \w{{3}} \w{{3}} \d\d \d{{4}} {re.escape(CONTACT)} - "
                                    rf"{re.escape(version.removesuffix('.el9'))}\n- ")

        requires = self.check(["rpm", "-qpR", rpm]).stdout.split("\n")
        # yum runs every update: minimal EL images come without it.
        for need in ("libcurl.so.4()(64bit)", "libgcc_s.so.1()(64bit)", "libc.so.6(GLIBC_2.34)(64bit)",
                     "/usr/bin/yum"):
            self.assertIn(need, requires)
        self.assertFalse([r for r in requires if re.search(r"stdc\+\+|re2|GLIBCXX", r)], requires)
        self.assertLessEqual(max(glibc_versions("\n".join(requires))), GLIBC_LIMIT, requires)

        # Debian's rpm keeps its own database in the root; the EL9 dependencies are not there.
        inside = self.put_package(rpm)
        self.check(["rpm", "-i", "--nodeps", inside])
        self.check_program_needs("/usr/sbin/zavik-pkg-watcher")
        r = self.check(["systemd-analyze", "verify", *(f"{UNIT_DIR}/{u}" for u in SERVICES + TIMERS)])
        self.assertEqual(r.stdout + r.stderr, "", r)
        for service in SERVICES:
            settings = unit_settings(self.sb.read_text(f"{UNIT_DIR}/{service}"))
            self.assertNotIn("ExecStartPre", settings, service)
            self.assertFalse([e for e in settings.get("Environment", []) if "APT_CONFIG" in e], service)
            self.assertEqual(settings.get("KillMode"), ["mixed"], service)

        self.check(["systemctl", "enable", *TIMERS])
        self.assertEqual(self.timer_links(), set(TIMERS))
        self.check(["rpm", "-e", "--nodeps", "zavik-pkg-watcher"])
        self.assertEqual(self.timer_links(), set())
        for path in COMMON_FILES | {STATE_DIR, LICENSE_FILE}:
            self.assertFalse(self.sb.exists(path), path)


class LintTest(unittest.TestCase):
    def test_lintian_finds_no_error_and_every_warning_is_overridden_with_a_reason(self):
        deb = package("zavik-pkg-watcher_*.deb")
        r = subprocess.run(["lintian", "--display-info", "--show-overrides", deb],
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        tags = [line for line in r.stdout.splitlines() if re.match(r"[EWIO]: ", line)]
        self.assertFalse([t for t in tags if t.startswith(("E:", "W:"))], r.stdout)
        # No override outlives its reason.
        self.assertFalse([t for t in tags if re.search(r"(unused|mismatched)-override", t)], r.stdout)
        # Each override comes with its comment, which lintian prints before it.
        lines = r.stdout.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("O: "):
                self.assertTrue(i > 0 and lines[i - 1].startswith("N: "), line)


class SourcePackageTest(unittest.TestCase):
    def test_spec_makes_a_source_rpm_of_this_version(self):
        rpm = package("zavik-pkg-watcher-*.rpm")
        version = subprocess.run(["rpm", "-qp", "--qf", "%{VERSION}", rpm], capture_output=True, text=True,
                                 check=True).stdout
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(os.path.join(top, "SOURCES"))
            prefix = f"zavik-pkg-watcher-{version}"
            with tarfile.open(os.path.join(top, "SOURCES", prefix + ".tar.gz"), "w:gz") as tar:
                for name in sorted(os.listdir(REPO_ROOT)):
                    if name.startswith(("build", ".git", ".cache")):
                        continue
                    tar.add(os.path.join(REPO_ROOT, name), arcname=f"{prefix}/{name}")
            r = subprocess.run(["rpmbuild", "-bs", "--define", f"_topdir {top}", SPEC],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            srpms = glob.glob(os.path.join(top, "SRPMS", "*.src.rpm"))
            self.assertEqual(len(srpms), 1, r.stdout)
            listing = subprocess.run(["rpm", "-qlp", srpms[0]], capture_output=True, text=True, check=True).stdout
            self.assertEqual(sorted(listing.split()), sorted([prefix + ".tar.gz", "zavik-pkg-watcher.spec"]))
            self.assertTrue(os.path.basename(srpms[0]).startswith(prefix + "-"), srpms)

    def test_spec_names_the_licence_the_version_and_what_the_program_needs(self):
        fields = {}
        with open(SPEC) as f:
            text = f.read()
        for key, value in re.findall(r"(?m)^(\w+):\s+(.*)$", text):
            fields.setdefault(key, []).append(value.strip())
        self.assertEqual(fields["License"], ["Apache-2.0"])
        self.assertEqual(fields["Version"], [project_version()])
        self.assertIn("/usr/bin/yum", fields["Requires"])
        for need in ("zlib-devel", "libcurl-devel", "re2-devel", "json-devel"):
            self.assertIn(need, fields["BuildRequires"])
        self.assertIn("%license ", text)
        entry = re.search(r"(?m)^%changelog\n\* .* - (\S+)-\d+$", text)
        self.assertIsNotNone(entry)
        self.assertEqual(entry.group(1), project_version())


if __name__ == "__main__":
    unittest.main()
