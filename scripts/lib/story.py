#!/usr/bin/python3
"""Tells the road of zavik-pkg-watcher on a family's real package tools, in a disposable root.

Run by scripts/demo once the program is built; it plays the same steps as the road test
(tests/integration/road.py) and shows, for each, what is about to happen and why, the command,
and then what changed.
"""

import argparse
import os
import sys
import time

sys.dont_write_bytecode = True
REPO = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

from common import PACKAGE_STORE  # noqa: E402
from realpkg import DAEMON, PACKAGE  # noqa: E402
from road import ALERT_LOG, SITE_TAGS, THRESHOLD, Road, play, syslog_texts  # noqa: E402
from sandbox import Sandbox, SandboxError  # noqa: E402

TOOLS = {"debian": "dpkg, apt-cache and apt-get (ID=debian)", "rpm": "rpm and yum, which is dnf (ID=rocky)"}
WIDTH = 100


def say(text: str = "") -> None:
    print(text, flush=True)


def shown(data: bytes | None) -> str:
    return "absent" if data is None else repr(data.decode("utf-8", "replace"))


def kept(names: tuple[str, ...]) -> str:
    """The kept versions, as their directories in the store are named (an epoch's colon is %3a)."""
    return ", ".join(names) if names else "nothing"


class Teller:
    def __init__(self, road: Road):
        self.road = road
        self.before = road.state()
        self.number = 0
        self.rows = []
        self.lines = []

    def announce(self, step) -> None:
        self.number += 1
        say()
        say(f"{self.number}. {step.what[0].upper()}{step.what[1:]} -- {step.why}.")
        say(f"   $ {step.command}")

    def tell(self, step) -> None:
        before, after = self.before, step.state
        if step.result is not None:
            say(f"   exit status {step.result.status} after {step.seconds:.2f} s")
            for line in (step.result.stdout + step.result.stderr).splitlines():
                say(f"   | {line}")
        else:
            say(f"   done after {step.seconds:.2f} s")
        was, now = dict(before.installed), dict(after.installed)
        say("   installed:   " + ", ".join(
            f"{name} {was[name] or '-'} -> {now[name] or '-'}" if was[name] != now[name] else f"{name} {now[name]}"
            for name in (PACKAGE, DAEMON)))
        for label, old, new in (("rollback_version", before.rollback, after.rollback),
                                ("downgrade_version", before.marker, after.marker)):
            change = f"{shown(old)} -> {shown(new)}" if old != new else f"{shown(new)}, unchanged"
            say(f"   {label + ':':<18} {change}")
        store = (f"{kept(before.kept)} -> {kept(after.kept)}" if before.kept != after.kept
                 else f"{kept(after.kept)}, unchanged")
        say(f"   kept files:  {store}")
        if after.kept != before.kept:
            for name in after.kept:
                files = self.road.sb.listdir(f"{PACKAGE_STORE}/{name}")
                sizes = [self.road.sb.stat(f"{PACKAGE_STORE}/{name}/{f}").st_size for f in files]
                say(f"                {PACKAGE_STORE}/{name}/ ({sum(sizes)} bytes): "
                    + ", ".join(f"{f} {n}" for f, n in zip(files, sizes)))
        for line in (syslog_texts(step) if step.result is not None else []):
            if line.startswith("rolled back "):
                source = "the kept package files" if line.endswith(" from kept package files") else "the repository"
                say(f"   rolled back from {source}")
        if step.result is not None:
            say(f"   PID file:    {'left behind' if after.pid_file else 'removed at the end'}")
        if step.events:
            for text, tags in step.events:
                say(f"   Sentry event: {text}")
                say("                 tags " + ", ".join(f"{k}={v}" for k, v in sorted(tags.items())))
        elif step.result is not None:
            say("   Sentry:      no event")
        lines = syslog_texts(step) if step.result is not None else []
        for tag, line in step.syslog:
            say(f"   syslog:      {tag}: {line}")
        if not step.syslog and step.result is not None:
            say("   syslog:      no line")
        self.rows.append((str(self.number), step.name, "-" if step.result is None else str(step.result.status),
                          now[PACKAGE] or "-", shown(after.rollback), shown(after.marker), kept(after.kept),
                          str(len(step.events)), str(len(lines))))
        self.lines += [(self.number, line) for line in lines]
        self.before = after

    def summary(self, seconds: float) -> None:
        say()
        say(f"The road on the {self.road.family} family took {seconds:.1f} s, the package tools' work included.")
        rows = [("#", "step", "exit", "installed", "rollback_version", "downgrade_version", "kept files", "events",
                 "syslog")]
        rows += self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
        for r in rows:
            say("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        for number, line in self.lines:
            say(f"syslog of step {number}: {line}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--family", choices=("debian", "rpm"), default="debian")
    parser.add_argument("--binary", required=True, help="the built zavik-pkg-watcher")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    say(f"zavik-pkg-watcher looks after the PHP module package {PACKAGE} and its daemon {DAEMON}.")
    say("Run with -update, it installs the newest version and records the one it replaced; run without it")
    say(f"(from cron, say), it counts the module's segfaults in the OSSEC alert log since the install and,")
    say(f"past {THRESHOLD}, reports them to Sentry and rolls both packages back to the recorded version.")
    say()
    say(f"The road below runs the real program against {TOOLS[args.family]}, inside a disposable")
    tags = ", ".join(f"{k}={v}" for k, v in SITE_TAGS.items())
    say("root: an overlay of this machine's / in private mount and network namespaces. Real packages of")
    say("both names are built and published one version at a time in a local repository, the root's only")
    say("package source, which keeps only its newest version, as Debian's archive does: the rollback cannot")
    say(f"come from there, so every update run keeps the installed version's package files in {PACKAGE_STORE}.")
    say("rsyslogd runs inside and receives the program's -logging lines; a stand-in Sentry")
    say(f"service on 127.0.0.1 receives its events; the site tag {tags} comes from /var/corvane/.sentry_tags;")
    say(f"the alerts are written to {ALERT_LOG}. Everything vanishes at the end.")
    started = time.monotonic()
    try:
        with Sandbox(binary_path=binary) as sb:
            road = Road(sb, args.family, newest_only=True)
            teller = Teller(road)
            for step in play(road, announce=teller.announce):
                teller.tell(step)
    except SandboxError as e:
        say(f"\nthe road stopped: {e}")
        return 1
    teller.summary(time.monotonic() - started)
    return 0


if __name__ == "__main__":
    sys.exit(main())
