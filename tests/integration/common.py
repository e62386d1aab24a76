"""What the integration tests share: the managed package, the program's own files, the yum
and rpm calls the stand-ins answer, and a root where the package was installed long ago."""

from __future__ import annotations

from reports import dsn
from sandbox import Reply, SandboxTestCase

PACKAGE = "corvane-php-zavik"
DEPENDENCY = "corvane-php-daemon"
STATE_DIR = "/usr/share/zavik-php-opts"
ROLLBACK = STATE_DIR + "/rollback_version"
MARKER = STATE_DIR + "/downgrade_version"
PIDFILE = "/var/run/zavik-pkg-watcher.pid"
ALERT_LOG = "/var/ossec/logs/alerts/alerts.log"
TAGS = "/var/corvane/.sentry_tags"

LIST = ("list", "available", PACKAGE)
INSTALL = ("install", PACKAGE, DEPENDENCY, "-y")
INSTALL_TIME_QUERY = ("-q", "--qf", "%{INSTALLTIME}", PACKAGE)
AVAILABLE = f"Available Packages\n{PACKAGE}.x86_64        2.0-1        local\n"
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

    def installed(self, at: int = 1000000000) -> None:
        """rpm answers version 1.0-1, installed at `at` (seconds)."""
        self.sb.fake_tool("rpm", Reply(stdout="1.0-1", sleep=self.rpm_sleep),
                          {INSTALL_TIME_QUERY: Reply(stdout=str(at), sleep=self.rpm_sleep)})

    def yum(self, install: Reply | None = None) -> None:
        """yum offers 2.0-1 and answers the install with `install`; any other call fails."""
        answers = {LIST: Reply(stdout=AVAILABLE)}
        if install is not None:
            answers[INSTALL] = install
        self.sb.fake_tool("yum", Reply(status=1, stdout="unexpected call\n"), answers)
