"""What the integration tests share: the managed package, the program's own files, the yum
and rpm calls the stand-ins answer, and a root where the package was installed long ago.

The rpm and yum stand-ins keep what is installed in INSTALLED: rpm -q answers it, and an install
that succeeds changes it. The calls that keep a version's package files are answered as the
real tools would: yum reinstall --downloadonly puts a file for each package into the download
directory, holding "NAME VERSION", and rpm -qp reads the fields from such a file."""

from __future__ import annotations

import dataclasses
import hashlib

from reports import dsn
from sandbox import Reply, SandboxTestCase

PACKAGE = "corvane-php-zavik"
DEPENDENCY = "corvane-php-daemon"
STATE_DIR = "/usr/share/zavik-php-opts"
PACKAGE_STORE = "/var/lib/zavik-pkg-watcher/packages"
ROLLBACK = STATE_DIR + "/rollback_version"
MARKER = STATE_DIR + "/downgrade_version"
PIDFILE = "/var/run/zavik-pkg-watcher.pid"
ALERT_LOG = "/var/ossec/logs/alerts/alerts.log"
TAGS = "/var/corvane/.sentry_tags"

LIST = ("list", "available", PACKAGE)
INSTALL = ("install", PACKAGE, DEPENDENCY, "-y")
INSTALL_TIME_QUERY = ("-q", "--qf", "%{INSTALLTIME}", PACKAGE)
AVAILABLE = f"Available Packages\n{PACKAGE}.x86_64        2.0-1        local\n"
INSTALLED = "/sandbox/state/installed"
# rpm: a package file's fields (-qp) from the file, else the installed version.
RPM_SCRIPT = ('if [ "$1" = -qp ]; then\n'
              '    read -r n v < "${@: -1}" && printf \'zavik-fields %s %s noarch unsigned\\n\' "$n" "$v"\n'
              f'  else\n    cat {INSTALLED}\n  fi')
# yum: the download that keeps a version; any other call not scripted fails.
YUM_SCRIPT = ('if [ "$1" = reinstall ] && [ "$2" = --downloadonly ]; then\n'
              '    for s in "${@:4:$(($# - 4))}"; do n="${s%-*-*}"; '
              'printf \'%s %s\\n\' "$n" "${s#"$n"-}" > "${3#--downloaddir=}/$s.noarch.rpm"; done\n'
              '    echo Complete!\n'
              '  else\n'
              '    echo unexpected call; false\n'
              '  fi')


def keep_download(version: str) -> tuple[str, ...]:
    """The yum call that downloads a version's files to keep them, without its download directory."""
    return ("reinstall", "--downloadonly", "--downloaddir=", f"{PACKAGE}-{version}", f"{DEPENDENCY}-{version}", "-y")


def without_download_dir(args: list[str]) -> tuple[str, ...]:
    """A call's arguments with the random download directory left out."""
    return tuple("--downloaddir=" if a.startswith("--downloaddir=") else a for a in args)


def keep(sb, version: str) -> None:
    """Puts `version` into the package store as a run of the program keeps it, with the files the
    stand-ins make: a later run finds it kept and runs nothing to keep it."""
    sb.mkdir(PACKAGE_STORE.rpartition("/")[0], 0o700)
    sb.mkdir(PACKAGE_STORE, 0o700)
    manifest = f"zavik-pkg-watcher package files 1\nversion {version}\n"
    for name in (PACKAGE, DEPENDENCY):
        file, content = f"{name}-{version}.noarch.rpm", f"{name} {version}\n".encode()
        sb.write_file(f"{PACKAGE_STORE}/{version}/{file}", content, 0o600)
        manifest += (f"file {file} {name} {version} noarch {len(content)} {hashlib.sha256(content).hexdigest()} "
                     "unsigned\n")
    sb.write_file(f"{PACKAGE_STORE}/{version}/manifest", manifest, 0o600)
    sb.mkdir(f"{PACKAGE_STORE}/{version}", 0o700)


def package_tools(sb, version: str = "1.0-1", yum: dict | None = None, rpm: dict | None = None,
                  rpm_sleep: float = 0.0) -> None:
    """rpm and yum stand-ins that keep what is installed in INSTALLED: rpm answers `version` (and
    the calls in `rpm`), yum the calls in `yum` and the downloads that keep a version's files; any
    other yum call fails."""
    sb.write_file(INSTALLED, version)
    sb.fake_tool("rpm", Reply(script=RPM_SCRIPT, status=None, sleep=rpm_sleep), rpm)
    sb.fake_tool("yum", Reply(script=YUM_SCRIPT, status=None), yum)


def installing(reply: Reply, version: str) -> Reply:
    """`reply`, which also leaves `version` installed when it succeeds."""
    if reply.status != 0:
        return reply
    return dataclasses.replace(reply, script=f"{reply.script}\n  printf '%s' {version} > {INSTALLED}".lstrip())


# One alert of the kind the crash check counts, at the time {t}.
SEGFAULT = ("** Alert {t}.0: - syslog,errors,\nRule: 1010 (level 8) -> 'Process segfaulted.'\n"
            "kernel: php-fpm[23817]: segfault at 18 ip 00007f3b4c8a1d2e error 4 in zavik.so[7f3b4c883000+4a000]\n\n")


class RockyTestCase(SandboxTestCase):
    """A Rocky 9.3 root with version 1.0-1 installed long ago, so that the crash check ends at
    once, and a recording error-reporting service (self.service) named in self.env."""

    # Seconds each rpm call takes.
    rpm_sleep = 0.0

    def setUp(self) -> None:
        super().setUp()
        self.sb.os_release("rocky", "9.3")
        self.installed()
        self.service = self.sb.http_recorder()
        self.env = {"SENTRY_DSN": dsn(self.service.port)}

    def installed(self, at: int = 1000000000, version: str = "1.0-1") -> None:
        """rpm answers `version`, installed at `at` (seconds)."""
        self.sb.write_file(INSTALLED, version)
        self.sb.fake_tool("rpm", Reply(script=RPM_SCRIPT, status=None, sleep=self.rpm_sleep),
                          {INSTALL_TIME_QUERY: Reply(stdout=str(at), sleep=self.rpm_sleep)})

    def yum(self, install: Reply | None = None, answers: dict | None = None) -> None:
        """yum offers 2.0-1 and answers the install with `install`, which leaves 2.0-1 installed
        when it succeeds, and the calls in `answers`; it downloads the files of any version to
        keep; any other call fails."""
        replies = {LIST: Reply(stdout=AVAILABLE)}
        if install is not None:
            replies[INSTALL] = installing(install, "2.0-1")
        replies.update(answers or {})
        self.sb.fake_tool("yum", Reply(script=YUM_SCRIPT, status=None), replies)
