"""Faults around a run: a flood of tool output, a read-only state directory,
and the run killed with SIGKILL at each point of an update and a downgrade.

The stand-ins keep what is installed in /sandbox/state, so that a tool that
outlives a killed run leaves its change behind as a real one would."""

import os
import signal
import time
import unittest

from common import (ALERT_LOG, AVAILABLE, DEPENDENCY, INSTALL, INSTALL_TIME_QUERY, INSTALLED, LIST, MARKER, PACKAGE,
                    PACKAGE_STORE, PIDFILE, ROLLBACK, RPM_SCRIPT, STATE_DIR, YUM_SCRIPT, RockyTestCase, keep,
                    keep_download, without_download_dir)
from reports import messages
from sandbox import Reply

INSTALL_TIME = "/sandbox/state/installtime"
# The version installed at first, and the one yum offers.
V1, V2 = "1.0-1", "2.0-1"
DOWNGRADE = ("downgrade", f"{PACKAGE}-{V1}", f"{DEPENDENCY}-{V1}", "-y")
MIB = 1024 * 1024


def installs(version: str, sleep: float = 0.0) -> Reply:
    """A yum run that takes `sleep` seconds, leaves `version` installed and then says so.

    Its last words go to a pipe that a killed run no longer reads: the stand-in then dies of
    SIGPIPE after its change, as a tool that finishes its transaction before it writes would."""
    return Reply(script=f"sleep {sleep}; printf '%s' {version} > {INSTALLED}; date +%s > {INSTALL_TIME}\n"
                        "  echo Complete!")


def alert_log(count: int, at: int) -> str:
    record = (f"** Alert {at}.4132: - syslog,errors,\n2024 Mar 12 10:03:17 web01->/var/log/messages\n"
              "Rule: 1010 (level 5) -> 'Process segfaulted.'\n"
              "kernel: php-fpm[1]: segfault at 0 error 4 in zavik.so[7f+4a000]\n\n")
    return record * count


def left_at_each_point(before: dict, written: str, content: str, after: dict) -> dict:
    """The state files a run killed at each point of KillTest leaves: `before` until the write of
    the file `written` begins, with its temporary file holding `content` until the rename, and
    `after` from the rename on."""
    writing = {**before, f"temporary {written}": content}
    return {"tool running": before, "after tool, before write": before, "write: data written": writing,
            "write: synced": writing, "write: before rename": writing, "after write": after}


class FaultTestCase(RockyTestCase):
    def setUp(self):
        super().setUp()
        self.sb.write_file(INSTALLED, V1)
        self.sb.write_file(INSTALL_TIME, str(int(time.time()) - 3600))
        self.sb.fake_tool("rpm", Reply(script=RPM_SCRIPT, status=None),
                          {INSTALL_TIME_QUERY: Reply(script=f"cat {INSTALL_TIME}")})

    def yum(self, install: Reply = installs(V2), downgrade: Reply = installs(V1),
            available: Reply = Reply(stdout=AVAILABLE)) -> None:
        self.sb.fake_tool("yum", Reply(script=YUM_SCRIPT, status=None),
                          {LIST: available, INSTALL: install, DOWNGRADE: downgrade})

    def crashing(self) -> None:
        """V2 installed an hour ago with 51 segfault alerts since: a crash-check run downgrades."""
        self.sb.write_file(INSTALLED, V2)
        self.sb.write_file(INSTALL_TIME, str(int(time.time()) - 3600))
        self.sb.write_file(ROLLBACK, V1)
        self.sb.write_file(ALERT_LOG, alert_log(51, int(time.time()) - 60))

    def state_files(self) -> dict:
        return {name: self.sb.read_text(f"{STATE_DIR}/{name}") for name in self.sb.listdir(STATE_DIR)}


class OutputAndStateTest(FaultTestCase):
    def test_a_tool_printing_100_mib_is_read_to_its_end(self):
        # The version row first, then 100 MiB of further rows.
        flood = f"yes '{PACKAGE}.i686   9.9-9   flood' | head -c {100 * MIB}"
        self.yum(available=Reply(stdout=AVAILABLE, script=flood))
        self.sb.write_file(ROLLBACK, "0.9-1")
        r = self.sb.run(["-update"], env=self.env, timeout=120)
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual([without_download_dir(c.args) for c in self.sb.calls("yum")],
                         [keep_download(V1), LIST, INSTALL, keep_download(V2)])
        self.assertEqual(self.state_files(), {"rollback_version": V1})
        self.assertEqual(self.service.requests, [])

    def test_a_failing_tool_printing_100_mib_is_reported_with_its_head_and_its_last_words(self):
        flood = f"yes 'Error: Transaction check error' | head -c {100 * MIB}; echo 'Error: the last words'"
        self.yum(install=Reply(status=1, script=flood))
        head = f"failed to update package: failed to update package: failed install {PACKAGE}: output " \
               "Error: Transaction check error\n"
        tail = "Error: the last words\n, error: exit status 1"
        r = self.sb.run(["-update"], env=self.env, timeout=120)
        self.assertEqual(r.status, 1, r.stderr)
        [request] = self.service.requests
        # The service refuses events of more than 1 MiB.
        self.assertLess(len(request.body), MIB)
        [message] = messages(self.service.requests)
        self.assertEqual(len(message.encode()), 16 * 1024)
        self.assertTrue(message.startswith(head), message[:200])
        self.assertRegex(message, r"\A[^[]+ \[\d+ bytes cut\] [^[]+\Z")
        self.assertTrue(message.endswith(tail), message[-200:])
        self.assertFalse(self.sb.exists(ROLLBACK))

        # Without a data source the report is one local line of 4 KiB, head and tail alike.
        self.sb.remove(PIDFILE)
        r = self.sb.run(["-update"], env={"SENTRY_DSN": None}, timeout=120)
        self.assertEqual(r.status, 1, r.stderr[:200])
        [line] = r.stderr.splitlines()
        text = line[len("2024/03/03 09:05:07 "):]
        # An escape is never split, so up to three bytes of the 4 KiB may stay unused.
        self.assertIn(len(text.encode()), range(4093, 4097), line[:200])
        self.assertTrue(text.startswith(head.replace("\n", "\\n")), text[:200])
        self.assertRegex(text, r"\A[^[]+ \[\d+ bytes cut\] [^[]+\Z")
        self.assertTrue(text.endswith(tail.replace("\n", "\\n")), text[-200:])

    def test_read_only_state_directory(self):
        cases = [
            ("update", ["-update"], lambda: self.sb.write_file(ROLLBACK, "0.9-1"), V2,
             {"rollback_version": "0.9-1"},
             f"failed to write rollback version to {ROLLBACK}: open {ROLLBACK}: read-only file system"),
            ("downgrade", [], self.crashing, V1,
             {"rollback_version": V1},
             f"failed to write version: open {MARKER}: read-only file system"),
        ]
        for name, args, arrange, installed, files, report in cases:
            with self.subTest(name):
                self.sb.mount_tmpfs(STATE_DIR)
                arrange()
                ro = self.sb.run_command(["/bin/mount", "-o", "remount,ro", STATE_DIR])
                self.assertEqual(ro.status, 0, ro)
                self.yum()
                r = self.sb.run(args, env=self.env)
                # The package change stands; the lost record is reported, not hidden.
                self.assertEqual(r.status, 0, r.stderr)
                self.assertEqual(self.sb.read_text(INSTALLED), installed)
                self.assertEqual(self.state_files(), files)
                self.assertEqual(messages(self.service.requests)[-1], report)
                self.assertFalse(self.sb.exists(PIDFILE))
                self.sb.run_command(["/bin/umount", STATE_DIR])
                self.sb.write_file(INSTALLED, V1)
                self.service.requests.clear()

    def test_a_version_too_long_to_record_installs_nothing(self):
        # A state file is read back up to 4 KiB: a longer version, once recorded, would break
        # every later rollback.
        long_version = "1." + "9" * 4998
        too_long = "version is 5000 bytes long, more than the 4096 a state file holds"
        cases = [
            ("update from it", ["-update"], lambda: self.sb.write_file(INSTALLED, long_version),
             [f"failed to update package: installed {too_long}"]),
            ("update to it", ["-update"], lambda: self.yum(available=Reply(
                stdout=f"Available Packages\n{PACKAGE}.x86_64  {long_version}  local\n")),
             [f"failed to update package: available {too_long}"]),
            ("rollback from it", [], lambda: (self.crashing(), self.sb.write_file(INSTALLED, long_version)),
             ["segfaults limit reached. segfaults threshold: 50, current segfaults count: 51",
              f"failed to downgrade {PACKAGE}: installed {too_long}"]),
        ]
        for name, args, arrange, reports in cases:
            with self.subTest(name):
                for state in self.sb.listdir(STATE_DIR) if self.sb.exists(STATE_DIR) else []:
                    self.sb.remove(f"{STATE_DIR}/{state}")
                self.sb.write_file(INSTALLED, V1)
                self.yum()
                arrange()
                before = self.state_files() if self.sb.exists(STATE_DIR) else {}
                installed = self.sb.read_text(INSTALLED)
                self.sb.clear_calls()
                self.service.requests.clear()
                r = self.sb.run(args, env=self.env)
                self.assertEqual(r.status, 1, r.stderr)
                self.assertEqual(messages(self.service.requests), reports)
                # An installed version a state file can hold is kept first.
                kept_first = ["reinstall"] if args and self.sb.read_text(INSTALLED) == V1 else []
                self.assertEqual([c.args[0] for c in self.sb.calls("yum")], kept_first + ["list"] if args else [])
                self.assertEqual(self.sb.read_text(INSTALLED), installed)
                self.assertEqual(self.state_files() if self.sb.exists(STATE_DIR) else {}, before)

    def test_temporary_files_a_kill_left_go_with_the_next_replace_of_their_file(self):
        # What a kill during a state write leaves (see KillTest), from two earlier runs.
        leftovers = {"rollback_version": ["rollback_version.tmp1234", "rollback_version.tmp98765432109876"],
                     "downgrade_version": ["downgrade_version.tmp4321"]}
        cases = [("update", ["-update"], lambda: None, "rollback_version"),
                 ("rollback", [], self.crashing, "downgrade_version")]
        for name, args, arrange, replaced in cases:
            with self.subTest(name):
                for state in self.sb.listdir(STATE_DIR) if self.sb.exists(STATE_DIR) else []:
                    self.sb.remove(f"{STATE_DIR}/{state}")
                self.sb.write_file(INSTALLED, V1)
                arrange()
                for temps in leftovers.values():
                    for temp in temps:
                        self.sb.write_file(f"{STATE_DIR}/{temp}", V1, mode=0o600)
                self.yum()
                r = self.sb.run(args, env=self.env)
                self.assertEqual(r.status, 0, r.stderr)
                self.assertIn(replaced, self.state_files())
                left = sorted(n for n in self.sb.listdir(STATE_DIR) if ".tmp" in n)
                self.assertEqual(left, sorted(t for f, temps in leftovers.items() if f != replaced for t in temps))


class KillTest(FaultTestCase):
    """SIGKILL at each point of the run's own work, then the next run.

    Points: while the tool runs (the test kills the run once the tool has
    started); between the tool's end and the state-file write (the first
    system call on the state file's path after the tool); during the write
    (strace kills the run on entry to the write's fchmod, fsync or rename of
    the temporary file); after the rename, before the run's end (the second
    fsync, of the directory)."""

    POINTS = {
        "tool running": None,
        "after tool, before write": "path",
        "write: data written": ["-e", "inject=fchmod:signal=KILL:when=1"],
        "write: synced": ["-e", "inject=fsync:signal=KILL:when=1"],
        "write: before rename": ["-e", "inject=rename:signal=KILL:when=1"],
        "after write": ["-e", "inject=fsync:signal=KILL:when=2"],
    }

    def killed_run(self, point: str, args: list[str], state_file: str, touches_before_tool: int) -> int:
        """Runs the program, kills it at `point`, waits for the tool to finish; gives the run's PID."""
        inject = self.POINTS[point]
        if inject is None:
            run = self.sb.start_binary(args, env=self.env)
            deadline = time.time() + 20
            while not any(c.args[0] in ("install", "downgrade") for c in self.sb.calls("yum")):
                self.assertLess(time.time(), deadline, "the tool never started")
                time.sleep(0.02)
            run.kill(signal.SIGKILL)
            self.assertEqual(run.wait().status, -signal.SIGKILL)
            pid = run.pid
        else:
            if inject == "path":
                inject = ["-P", state_file, "-e", f"inject=all:signal=KILL:when={touches_before_tool + 1}"]
            r = self.sb.run_command(["strace", "-qq", "-o", "/dev/null", *inject, self.sb.binary(), *args],
                                    env=self.env, timeout=60)
            self.assertNotEqual(r.status, 0, f"the run was not killed: {r}")
            pid = int(self.sb.read_text(PIDFILE))
        # The tool is not the run's to end: it finishes on its own.
        deadline = time.time() + 20
        while any(os.path.exists(f"/proc/{c.pid}") for c in self.sb.calls("yum")):
            self.assertLess(time.time(), deadline, "the tool never ended")
            time.sleep(0.02)
        self.assertFalse(os.path.exists(f"/proc/{pid}"), "the run outlived its SIGKILL")
        return pid

    def kill_at(self, point: str, args: list[str], state_file: str, touches_before_tool: int,
                files: dict, installed: str) -> None:
        """Kills a run of `args` at `point`; checks the state files and the version it left installed."""
        pid = self.killed_run(point, args, state_file, touches_before_tool)
        self.assertEqual(self.after_kill(pid), files)
        self.assertEqual(self.sb.read_text(INSTALLED), installed)

    def after_kill(self, pid: int) -> dict:
        """What the kill left: the state files (a temporary file by its kind only) and the PID file."""
        files = self.state_files()
        temps = sorted(n for n in files if ".tmp" in n)
        for n in temps:
            files["temporary " + n.split(".tmp")[0]] = files.pop(n)
        self.assertEqual(self.sb.read_text(PIDFILE), str(pid), "the PID file of the killed run")
        return files

    def next_run(self, args: list[str]):
        self.sb.clear_calls()
        r = self.sb.run(args, env=self.env, timeout=60)
        self.assertEqual(r.status, 0, r.stderr)
        # The PID file of the killed run was taken over at once, and removed at the end.
        self.assertLess(r.elapsed, 9)
        self.assertFalse(self.sb.exists(PIDFILE))
        return r

    def test_update(self):
        # Point: (state files after the kill, whether the next update run installs again).
        # Before the rename the replaced version is lost: the next run finds V2
        # installed and has nothing to do, and the rollback file still names 0.9-1.
        lost = {"rollback_version": "0.9-1"}
        expected = left_at_each_point(lost, "rollback_version", V1, after={"rollback_version": V1})
        for point, files in expected.items():
            with self.subTest(point):
                self.fresh_state()
                self.sb.write_file(ROLLBACK, "0.9-1")
                self.yum(install=installs(V2, sleep=1))
                self.kill_at(point, ["-update"], ROLLBACK, touches_before_tool=0, files=files, installed=V2)
                self.next_run(["-update"])
                # Nothing to install; the version the killed run installed is kept now.
                self.assertEqual([without_download_dir(c.args) for c in self.sb.calls("yum")],
                                 [keep_download(V2), LIST], "nothing to install")
                self.assertEqual(self.sb.read_text(ROLLBACK), files["rollback_version"])

    def test_downgrade(self):
        # Before the rename the marker is lost: V1 is installed, but nothing
        # stops the next update from bringing the crashing V2 back.
        no_marker = {"rollback_version": V1}
        expected = left_at_each_point(no_marker, "downgrade_version", V2, after={**no_marker, "downgrade_version": V2})
        for point, files in expected.items():
            with self.subTest(point):
                self.fresh_state()
                self.crashing()
                self.yum(downgrade=installs(V1, sleep=1))
                # The marker's path is looked at once before the tool runs.
                self.kill_at(point, [], MARKER, touches_before_tool=1, files=files, installed=V1)
                # A crash check counts from the new install on: no alerts since, no downgrade.
                self.next_run([])
                self.assertEqual(self.sb.calls("yum"), [])
                # The update that follows: declined with the marker, V2 again without it.
                self.next_run(["-update"])
                marker_kept = "downgrade_version" in files
                self.assertEqual([without_download_dir(c.args) for c in self.sb.calls("yum")],
                                 [LIST] if marker_kept else [LIST, INSTALL, keep_download(V2)])
                self.assertEqual(self.sb.read_text(INSTALLED), V1 if marker_kept else V2)

    def fresh_state(self):
        for name in self.sb.listdir(STATE_DIR) if self.sb.exists(STATE_DIR) else []:
            self.sb.remove(f"{STATE_DIR}/{name}")
        for path in (PIDFILE, ALERT_LOG):
            if self.sb.exists(path):
                self.sb.remove(path)
        self.sb.write_file(INSTALLED, V1)
        # V1 kept already, as a daily update keeps it: the runs killed here keep nothing
        # before their state write.
        if self.sb.exists(PACKAGE_STORE):
            self.sb.remove(PACKAGE_STORE)
        keep(self.sb, V1)
        self.sb.clear_calls()
        self.service.requests.clear()


if __name__ == "__main__":
    unittest.main()
