"""The road of an update, a crash-triggered rollback and the updates after it, on real package tools.

One Road is one disposable root holding a family's real package manager (realpkg.py), a real
rsyslogd listening at /dev/log, a stand-in error-reporting service and the OSSEC alert log. play()
walks the road step by step and yields what each step did; the road test checks every step, and
scripts/demo tells it. Both walk exactly the same steps:

    with Sandbox() as sb:
        road = Road(sb, "debian")            # or "rpm"
        for step in play(road):
            step.name, step.what, step.why   # a short name; one line each of what and why
            step.command                     # the command as a person would type it
            step.args                        # the watcher's arguments (None: the step runs no watcher)
            step.result                      # the watcher's Result (None for a step without a run)
            step.state                       # State after the step: installed versions, both state
                                             # files (bytes or None), PID file present, the
                                             # versions in the package store
            step.events                      # [(message, tags)] the service received in this step
            step.syslog                      # [(tag with pid, line)] rsyslogd filed in this step

Versions: V1 1.0-1, V2 2.0~RC1-1 (capital letters, as Debian and RPM allow) and V3 1:3.0-1, with an
epoch (on the RPM family the package's Epoch tag, which rpm -q leaves out: the watcher sees 3.0-1).

Road(sb, family, newest_only=True) walks it on a repository that keeps only its newest version, as
Debian's archive does: a daily update while V1 is the newest keeps V1's package files, and the
rollback, which the repository can no longer serve, installs them.
"""

from __future__ import annotations

import dataclasses
import json
import os
import re
import shlex
import time

from common import ALERT_LOG, MARKER, PACKAGE_STORE, PIDFILE, ROLLBACK, TAGS
from realpkg import DebianRepo, RpmRepo
from reports import dsn, events, message
from sandbox import Result, Sandbox, SandboxError

V1, V2, V3 = "1.0-1", "2.0~RC1-1", "1:3.0-1"
THRESHOLD = 50
SITE_TAGS = {"site": "eu-1"}
SYSLOG_DIR = "/run/road-syslog"
WATCHER = "/usr/sbin/zavik-pkg-watcher"
RUN_TIMEOUT = 280


def seen(family: str, version: str) -> str:
    """The version as the family's tools report the installed package."""
    return version.partition(":")[2] if family == "rpm" and ":" in version else version


def store_name(version: str) -> str:
    """The name of a kept version's directory in the package store: letters, digits and . + ~ -
    stay (a leading dot does not), anything else is %xx."""
    return "".join(c if c.isascii() and (c.isalnum() or c in "+~-" or (c == "." and i)) else f"%{ord(c):02x}"
                   for i, c in enumerate(version))


@dataclasses.dataclass(frozen=True)
class State:
    installed: tuple[tuple[str, str | None], ...]
    rollback: bytes | None
    marker: bytes | None
    pid_file: bool
    kept: tuple[str, ...] = ()  # the names of the kept versions' directories in the package store


@dataclasses.dataclass
class Step:
    name: str
    what: str
    why: str
    command: str | None = None
    args: list[str] | None = None
    result: Result | None = None
    state: State | None = None
    events: list[tuple[str, dict]] = dataclasses.field(default_factory=list)
    syslog: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    seconds: float = 0.0


class Rsyslog:
    """Debian's rsyslogd inside the root, filing every message it gets at /dev/log."""

    def __init__(self, sb: Sandbox):
        self.sb = sb
        self.marks = 0
        self.seen = 0
        sb.mkdir(SYSLOG_DIR)
        sb.write_file("/etc/rsyslog-road.conf", "\n".join([
            f'global(workDirectory="{SYSLOG_DIR}")',
            'module(load="imuxsock" SysSock.RateLimit.Interval="0")',
            'template(name="line" type="string" string="%syslogtag%%msg%\\n")',
            f'action(type="omfile" file="{SYSLOG_DIR}/messages" template="line")', ""]))
        self.daemon = sb.start(["/usr/sbin/rsyslogd", "-n", "-f", "/etc/rsyslog-road.conf",
                                "-i", f"{SYSLOG_DIR}/rsyslogd.pid"])
        deadline = time.monotonic() + 10
        while not sb.exists("/dev/log") and self.daemon.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        if not sb.exists("/dev/log"):
            raise SandboxError(f"rsyslogd made no /dev/log: {self.daemon.wait(1)}")
        self.take()  # its own start message

    def take(self) -> list[tuple[str, str]]:
        """The (tag, message) lines filed since the last call. A mark sent with logger(1) after them
        tells when rsyslogd has filed everything sent before it."""
        self.marks += 1
        mark = f"road-mark-{self.marks}"
        self.sb.run_command(["logger", "-u", "/dev/log", "-t", "road", mark])
        deadline = time.monotonic() + 10
        lines: list[str] = []
        while time.monotonic() < deadline:
            text = self.sb.read_text(f"{SYSLOG_DIR}/messages") if self.sb.exists(f"{SYSLOG_DIR}/messages") else ""
            lines = text.splitlines()
            if any(line.endswith(" " + mark) for line in lines[self.seen:]):
                break
            time.sleep(0.02)
        else:
            raise SandboxError(f"rsyslogd did not file {mark}")
        new = lines[self.seen:]
        self.seen = len(lines)
        result = []
        for line in new:
            tag, _, msg = line.partition(":")
            if not tag.startswith("road"):
                result.append((tag, msg[1:] if msg.startswith(" ") else msg))
        return result


def segfault_alerts(second: int, count: int, first_pid: int) -> str:
    """`count` OSSEC alert records of rule 1010 for a segfault in zavik.so, all of one second."""
    stamp = time.strftime("%Y %b %d %H:%M:%S", time.gmtime(second))
    short = time.strftime("%b %d %H:%M:%S", time.gmtime(second))
    return "".join(
        f"** Alert {second}.{i}: - syslog,errors,service_availability,\n"
        f"{stamp} web01->/var/log/messages\n"
        "Rule: 1010 (level 5) -> 'Process segfaulted.'\n"
        f"{short} web01 kernel: php-fpm[{first_pid + i}]: segfault at 18 ip 00007f3b4c8a1d2e "
        f"sp 00007ffc9f1e6b40 error 4 in zavik.so[7f3b4c883000+4a000]\n\n"
        for i in range(count))


class Road:
    def __init__(self, sb: Sandbox, family: str, newest_only: bool = False, http: bool = False):
        """`http`: the Debian repository is served over HTTP on 127.0.0.1 inside the root."""
        if family not in ("debian", "rpm"):
            raise ValueError(f"no such family: {family}")
        self.sb, self.family, self.newest_only = sb, family, newest_only
        self.repo = DebianRepo(sb, newest_only, http) if family == "debian" else RpmRepo(sb, newest_only)
        self.service = sb.http_recorder()
        self.env = {"SENTRY_DSN": dsn(self.service.port), "TZ": "UTC"}
        sb.write_file(TAGS, json.dumps(SITE_TAGS))
        sb.mkdir("/var/ossec/logs/alerts")
        sb.write_file(ALERT_LOG, "")
        self.syslog = Rsyslog(sb)
        self.reported = 0
        self.alert_pid = 23000

    def v(self, version: str) -> str:
        return seen(self.family, version)

    def label(self, version: str) -> str:
        """The version for a person: on the RPM family, with the epoch that rpm -q leaves out."""
        if self.v(version) == version:
            return version
        return f"{self.v(version)} with Epoch {version.partition(':')[0]} (yum lists {version})"

    def state(self) -> State:
        read = lambda p: self.sb.read_file(p) if self.sb.exists(p) else None  # noqa: E731
        kept = ()
        if self.sb.exists(PACKAGE_STORE):
            kept = tuple(n for n in self.sb.listdir(PACKAGE_STORE)
                         if os.path.isdir(self.sb.host_path(f"{PACKAGE_STORE}/{n}")))
        return State(tuple(sorted(self.repo.installed().items())), read(ROLLBACK), read(MARKER),
                     self.sb.exists(PIDFILE), kept)

    def kept_files(self, version: str) -> list[str]:
        """The files the package store keeps of `version` (as the watcher sees it)."""
        return self.sb.listdir(f"{PACKAGE_STORE}/{store_name(self.v(version))}")

    def add_alerts(self, count: int) -> None:
        """Appends `count` segfault alerts dated after the last install and before now."""
        installed = self.repo.install_time()
        # The second before the current one, and after the install's: rpm keeps install times in
        # whole seconds, so an alert of the current second could count after a later install too.
        while int(time.time()) - 1 <= installed:
            time.sleep(0.05)
        second = int(time.time()) - 1
        with open(self.sb.host_path(ALERT_LOG), "a") as f:
            f.write(segfault_alerts(second, count, self.alert_pid))
        self.alert_pid += count

    def command(self, args: list[str]) -> str:
        """The watcher's command line as a person would type it."""
        return f"SENTRY_DSN={self.env['SENTRY_DSN']} " + shlex.join(["zavik-pkg-watcher"] + args)

    def run(self, step: Step) -> Step:
        step.result = self.sb.run(step.args, env=self.env, argv0=WATCHER, timeout=RUN_TIMEOUT)
        step.seconds = step.result.elapsed
        return self.observe(step)

    def observe(self, step: Step) -> Step:
        got = events(self.service.requests[self.reported:])
        self.reported = len(self.service.requests)
        step.events = [(message(e), e.get("tags", {})) for e in got]
        step.syslog = self.syslog.take()
        step.state = self.state()
        return step


def play(road: Road, announce=None):
    """Walks the road, yielding each Step once it is done; announce(step), when given, is called
    before the step does anything, with its name, what, why and command set."""
    v = road.v

    def replacing(version: str) -> str:
        return f", replacing {v(version)} in the repository" if road.newest_only else ""

    def begin(name: str, what: str, why: str, args: list[str] | None) -> Step:
        command = road.command(args) if args is not None else shlex.join(road.repo.install_command(V1))
        step = Step(name, what, why, command, args)
        if announce:
            announce(step)
        return step

    step = begin("V1 installed", f"publish {v(V1)} and install it with the package tool itself",
                 "the starting point: the module and its daemon at V1, no state files yet", None)
    started = time.monotonic()
    road.repo.publish(V1)
    road.repo.install(V1)
    step.seconds = time.monotonic() - started
    yield road.observe(step)

    if road.newest_only:
        step = begin("daily update", f"the daily update while {v(V1)} is the newest version",
                     "nothing to install, but the installed version's package files are kept while the "
                     "repository still offers them", ["-logging", "-update"])
        yield road.run(step)

    step = begin("update to V2", f"{v(V2)} is published{replacing(V1)}; the update installs it",
                 "an update installs the newest version and records the one it replaced", ["-logging", "-update"])
    road.repo.publish(V2)
    yield road.run(step)

    step = begin("50 crashes", f"{THRESHOLD} segfault alerts of zavik.so since the install; a crash check",
                 f"{THRESHOLD} is the threshold itself, not past it: nothing happens", ["-logging"])
    road.add_alerts(THRESHOLD)
    yield road.run(step)

    step = begin("51st crash", "one more segfault alert, 51 since the install; a crash check",
                 "past the threshold: report it and roll back to the recorded version"
                 + (", which only the kept package files still hold" if road.newest_only else ""), ["-logging"])
    road.add_alerts(1)
    yield road.run(step)

    step = begin("crashes again", f"{THRESHOLD + 1} new segfault alerts after the rollback; a crash check",
                 "reported again, but the downgrade marker stops a second rollback", ["-logging"])
    road.add_alerts(THRESHOLD + 1)
    yield road.run(step)

    step = begin("update declined", f"an update while {v(V2)} is still the newest version",
                 "the newest is the version rolled away from: it is not installed again", ["-logging", "-update"])
    yield road.run(step)

    step = begin("update to V3", f"{road.label(V3)} is published{replacing(V2)}; an update",
                 "a new version: installed, the marker removed, the replaced version recorded",
                 ["-logging", "-update"])
    road.repo.publish(V3)
    yield road.run(step)

    step = begin("old crashes", "a crash check after the update to V3",
                 "every alert in the log is older than the V3 install: nothing counts", ["-logging"])
    yield road.run(step)


SYSLOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def syslog_texts(step: Step) -> list[str]:
    """The watcher's syslog lines of a step without their date and time, checked to carry the
    run's own tag and process ID."""
    texts = []
    for tag, line in step.syslog:
        m = SYSLOG_LINE.match(line)
        if tag != f"zavik-pkg-watcher[{step.result.pid if step.result else '?'}]" or not m:
            texts.append(f"unexpected syslog line: {tag}: {line}")
        else:
            texts.append(m.group(1))
    return texts
