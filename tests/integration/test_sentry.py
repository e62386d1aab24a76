"""Error reports as a user's run sends them: the built program in a disposable root, reporting to
the stand-in service (sentry_standin.py) on 127.0.0.1 inside the root's own network."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from common import ALERT_LOG, AVAILABLE, INSTALL, INSTALL_TIME_QUERY, LIST, PACKAGE, PIDFILE, TAGS, package_tools
from reports import envelope_events, message
from sandbox import REPO_ROOT, Reply, Sandbox, SandboxTestCase, binary, in_ci

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "sentry_standin.py")
VALIDATOR = os.path.join(HERE, "sentry_validate.py")
KEY = "0123456789abcdef0123456789abcdef"
REQUESTS = "/tmp/sentry-requests.jsonl"
UNSUPPORTED = "failed to initialize package manager: unsupported OS: rhel"
SEGFAULT = ("** Alert {t}.0: - syslog,errors,\n2024 Mar 12 10:03:17 web01->/var/log/messages\n"
            "Rule: 1010 (level 8) -> 'Process segfaulted.'\n"
            "Mar 12 10:03:17 web01 kernel: php-fpm[23817]: segfault at 18 ip 00007f3b4c8a1d2e sp 00007ffc9f1e6b40 "
            "error 4 in zavik.so[7f3b4c883000+4a000]\n\n")


def schema_path() -> str:
    # Beside the checkout, when not run through CTest.
    shared = os.environ.get("WATCHER_SHARED_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..", "shared")
    return os.path.join(shared, "sentry", "event.schema.json")


def manual_page() -> str:
    """The manual page as `man` shows it, without hyphenation and with single spaces."""
    page = os.path.join(REPO_ROOT, "packaging", "man", "zavik-pkg-watcher.8.in")
    r = subprocess.run(["man", "--warnings", "--nh", "--nj", "-l", page], capture_output=True, text=True,
                       env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "MANWIDTH": "1000", "LC_ALL": "C.UTF-8"})
    if r.returncode != 0 or r.stderr:
        raise AssertionError(f"man: {r.returncode} {r.stderr}")
    return " ".join(re.sub(r".\x08", "", r.stdout).split())


class SentryRunTest(SandboxTestCase):
    def service(self, *args: str) -> int:
        """Starts the stand-in inside the root with these options; gives its port."""
        port_file = "/tmp/sentry-port"
        if self.sb.exists(port_file):
            self.sb.remove(port_file)
        self.sb.start(["/usr/bin/python3", STANDIN, "--record", REQUESTS, "--port-file", port_file, *args])
        deadline = time.monotonic() + 30
        while not self.sb.exists(port_file):
            if time.monotonic() > deadline:
                self.fail("the stand-in service did not start")
            time.sleep(0.05)
        return int(self.sb.read_text(port_file))

    def requests(self) -> list[dict]:
        if not self.sb.exists(REQUESTS):
            return []
        return [json.loads(line) for line in self.sb.read_text(REQUESTS).splitlines() if line]

    def events(self) -> list[dict]:
        return [e for r in self.requests() for e in envelope_events(r["body"].encode())]

    def unsupported_os(self, tags: str | None = None) -> None:
        self.sb.os_release("rhel", "9.3")
        if tags is not None:
            self.sb.write_file(TAGS, tags)

    def two_reports(self) -> None:
        """A crash check over the threshold whose downgrade then fails: two reports, then status 1."""
        now = int(time.time())
        self.sb.os_release("rocky", "9.3")
        self.sb.fake_tool("rpm", Reply(stdout="1.0-1"),
                          {INSTALL_TIME_QUERY: Reply(stdout=str(now - 3600))})
        self.sb.fake_tool("yum", Reply(status=1, stdout="unexpected call\n"))
        self.sb.write_file(ALERT_LOG, SEGFAULT.format(t=now - 600) + SEGFAULT.format(t=now - 300))

    def assertEventsValid(self, events: list[dict]) -> None:
        """Checks the events against the service's schema; call it last, since it may skip."""
        schema = schema_path()
        if not os.path.exists(schema):
            if in_ci():
                self.fail(f"event schema missing at {schema}")
            self.skipTest(f"SKIPPED the schema check: no event schema at {schema}")
        with tempfile.NamedTemporaryFile("w", suffix=".jsonl") as f:
            for e in events:
                f.write(json.dumps(e) + "\n")
            f.flush()
            checked = subprocess.run(["/usr/bin/python3", VALIDATOR, schema, f.name], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_unsupported_os_sends_one_event_with_the_os_and_site_tags(self):
        self.unsupported_os('{"site": "eu-1", "rack": 7}')
        port = self.service()
        r = self.sb.run(["-sentrydsn", f"http://{KEY}@127.0.0.1:{port}/base/42"])
        self.assertEqual(r.status, 1, r.stderr)
        requests = self.requests()
        self.assertEqual(len(requests), 1, requests)
        request = requests[0]
        self.assertEqual(request["method"], "POST")
        self.assertEqual(request["path"], "/base/api/42/envelope/")
        self.assertEqual(request["headers"]["Content-Type"], "application/x-sentry-envelope")
        self.assertRegex(request["headers"]["X-Sentry-Auth"],
                         rf"^Sentry sentry_version=7, sentry_client=[^,]+/[^,]+, sentry_key={KEY}$")
        events = self.events()
        self.assertEqual([message(e) for e in events], [UNSUPPORTED])
        self.assertEqual(events[0]["tags"], {"os": "rhel 9.3", "site": "eu-1", "rack": "7"})
        self.assertEqual(events[0]["level"], "error")
        self.assertTrue(events[0]["exception"]["values"][-1]["stacktrace"]["frames"])
        self.assertEventsValid(events)

    def test_tag_file_members_os_and_quorvant_version_before_the_version_is_known(self):
        self.unsupported_os('{"os": "from-file", "quorvant_version": "file-version"}')
        port = self.service()
        r = self.sb.run(["-sentrydsn", f"http://{KEY}@127.0.0.1:{port}/42"])
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual([e["tags"] for e in self.events()],
                         [{"os": "from-file", "quorvant_version": "file-version"}])

    def test_numbers_with_an_exponent_of_minus_zero_keep_every_site_tag(self):
        self.unsupported_os('{"site": "eu-1", "weight": 1e-0, "offset": -80152e-0, "zero": [-0, "-0"]}')
        port = self.service()
        r = self.sb.run(["-sentrydsn", f"http://{KEY}@127.0.0.1:{port}/42"])
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual([e["tags"] for e in self.events()],
                         [{"os": "rhel 9.3", "site": "eu-1", "weight": "1", "offset": "-80152", "zero": "[-0 -0]"}])

    def test_reports_after_the_version_query_carry_the_installed_version(self):
        self.two_reports()
        self.sb.write_file(TAGS, '{"quorvant_version": "file-version", "site": "eu-1"}')
        port = self.service()
        r = self.sb.run(["-sentrydsn", f"http://{KEY}@127.0.0.1:{port}/42", "-threshold", "1"])
        self.assertEqual(r.status, 1, r.stderr)
        events = self.events()
        self.assertEqual([message(e).split(":")[0] for e in events],
                         ["segfaults limit reached. segfaults threshold", f"failed to downgrade {PACKAGE}"])
        for e in events:
            self.assertEqual(e["tags"], {"os": "rocky 9.3", "quorvant_version": "1.0-1", "site": "eu-1"})
        self.assertEventsValid(events)

    def test_malformed_dsn_is_logged_without_its_key_and_nothing_is_sent(self):
        self.unsupported_os('{"site": "eu-1"}')
        port = self.service()
        r = self.sb.run(["-logging", "-sentrydsn", f"https://{KEY}:s3cr3t@127.0.0.1:{port}x/42"],
                        env={"SENTRY_DSN": f"http://{KEY}@127.0.0.1:{port}/42"})
        self.assertEqual(r.status, 1, r.stderr)
        self.assertIn("failed to init sentry: failed to init sentry: invalid DSN: the port is not a number\n",
                      r.stderr)
        for part in (KEY, "s3cr3t", str(port)):
            self.assertNotIn(part, r.stderr)
        self.assertEqual(self.requests(), [])

    def test_sentry_dsn_from_the_environment_when_the_option_is_empty(self):
        self.unsupported_os()
        port = self.service()
        env_key = "fedcba9876543210fedcba9876543210"
        r = self.sb.run(["-sentrydsn="], env={"SENTRY_DSN": f"http://{env_key}@127.0.0.1:{port}/7"})
        self.assertEqual(r.status, 1, r.stderr)
        requests = self.requests()
        self.assertEqual([q["path"] for q in requests], ["/api/7/envelope/"])
        self.assertTrue(requests[0]["headers"]["X-Sentry-Auth"].endswith(f"sentry_key={env_key}"))
        self.assertEqual([message(e) for e in self.events()], [UNSUPPORTED])

    def test_failing_services_change_neither_outcome_nor_status(self):
        cases = [
            # (name, stand-in options, requests the two reports make)
            ("accepting", [], 2),
            ("refusing connections", ["--behaviour", "refuse"], 0),
            ("answering 500", ["--status", "500"], 2),
            ("429 with Retry-After", ["--status", "429", "--header", "Retry-After: 600"], 1),
            ("429 without either header", ["--status", "429"], 1),
            ("rate limit on errors", ["--header", "X-Sentry-Rate-Limits: 600:error;default:organization"], 1),
        ]
        outcomes = []
        for name, args, want_requests in cases:
            with self.subTest(name):
                self.sb.close()
                self.sb = Sandbox(network=True)
                self.addCleanup(self.sb.close)
                self.two_reports()
                port = self.service(*args)
                r = self.sb.run(["-sentrydsn", f"http://{KEY}@127.0.0.1:{port}/42", "-threshold", "1"])
                self.assertEqual(len(self.requests()), want_requests)
                outcomes.append((r.status, [(c.tool, c.args) for c in self.sb.calls()],
                                 self.sb.exists(PIDFILE)))
        self.assertEqual(outcomes[0][0], 1)
        for name_and_outcome in zip([c[0] for c in cases], outcomes):
            self.assertEqual(name_and_outcome[1], outcomes[0], name_and_outcome[0])

    def test_without_a_destination_each_report_is_written_once_where_the_operator_looks(self):
        stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
        refused = "failed to init sentry: failed to init sentry: invalid DSN: the port is not a number"
        out_of_range = "failed to init sentry: failed to init sentry: invalid DSN: the port is not between 1 and 65535"
        cases = [
            # (options, SENTRY_DSN, syslog listening, the lines on standard error, the syslog messages)
            ([], None, False, [UNSUPPORTED], []),
            (["-logging"], None, False, [UNSUPPORTED], []),
            (["-logging"], None, True, [], [UNSUPPORTED]),
            (["-sentrydsn", f"http://{KEY}@127.0.0.1:9x/1"], None, False, [UNSUPPORTED], []),
            (["-logging", "-sentrydsn", f"http://{KEY}@127.0.0.1:9x/1"], None, False, [refused, UNSUPPORTED], []),
            # Ports that no connection can use.
            (["-sentrydsn", f"http://{KEY}@127.0.0.1:0/1"], None, False, [UNSUPPORTED], []),
            (["-logging", "-sentrydsn", f"http://{KEY}@127.0.0.1:65536/1"], None, False,
             [out_of_range, UNSUPPORTED], []),
            (["-logging"], f"http://{KEY}@127.0.0.1:0/1", True, [],
             ["failed to init sentry: failed to init sentry: SENTRY_DSN: invalid DSN: "
              "the port is not between 1 and 65535", UNSUPPORTED]),
        ]
        self.unsupported_os()
        for args, env_dsn, syslog, lines, logged in cases:
            with self.subTest(args=args, env=env_dsn, syslog=syslog):
                rx = self.sb.datagram_receiver("/dev/log") if syslog else None
                r = self.sb.run(args, env={"SENTRY_DSN": env_dsn})
                self.assertEqual(r.status, 1, r)
                self.assertRegex(r.stderr, r"\A" + "".join(stamp + re.escape(line) + r"\n" for line in lines) + r"\Z")
                if rx is not None:
                    got = [m.decode() for m in rx.messages(wait=0.5)]
                    self.assertEqual(len(got), len(logged), got)
                    for m, line in zip(got, logged):
                        self.assertTrue(m.endswith(f" {line}\n"), m)
                    rx.close()
                    self.sb.remove("/dev/log")

    def without_libcurl(self) -> None:
        """Removes every libcurl.so.4 the dynamic loader could find in the root, as in a slim image."""
        listing = self.sb.run_command(["/sbin/ldconfig", "-p"])
        paths = {line.split(" => ")[1] for line in listing.stdout.splitlines()
                 if line.strip().startswith("libcurl.so.4 ")}
        self.assertTrue(paths, listing)
        for path in paths:
            if self.sb.exists(path):
                self.sb.remove(path)
        probe = self.sb.run_command(["/usr/bin/python3", "-c", "import ctypes; ctypes.CDLL('libcurl.so.4')"])
        self.assertNotEqual(probe.status, 0, "libcurl.so.4 is still loadable")

    def test_without_libcurl_each_report_is_written_locally_after_one_line_saying_why(self):
        stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
        why = re.escape("libcurl.so.4 could not be loaded: libcurl.so.4: cannot open shared object file: "
                        "No such file or directory")
        reports = [re.escape("segfaults limit reached. segfaults threshold: 1, current segfaults count: 2"),
                   re.escape(f"failed to downgrade {PACKAGE}: ") + r"[^\n]*"]
        self.two_reports()
        self.without_libcurl()
        port = self.service()
        args = ["-sentrydsn", f"http://{KEY}@127.0.0.1:{port}/42", "-threshold", "1"]
        for logging, syslog in ((False, False), (True, False), (True, True)):
            with self.subTest(logging=logging, syslog=syslog):
                rx = self.sb.datagram_receiver("/dev/log") if syslog else None
                r = self.sb.run((["-logging"] if logging else []) + args)
                self.assertEqual(r.status, 1, r)
                lines = [why] + reports
                if rx is None:
                    self.assertRegex(r.stderr, r"\A" + "".join(stamp + line + r"\n" for line in lines) + r"\Z")
                else:
                    self.assertEqual(r.stderr, "")
                    got = [m.decode() for m in rx.messages(wait=0.5)]
                    self.assertEqual(len(got), len(lines), got)
                    for m, line in zip(got, lines):
                        self.assertRegex(m, r": " + stamp + line + r"\n\Z")
                    rx.close()
                    self.sb.remove("/dev/log")
                self.assertEqual(self.requests(), [])

    def test_the_manual_page_says_where_reports_go(self):
        if shutil.which("man") is None:
            if in_ci():
                self.fail("man is needed for this test")
            self.skipTest("SKIPPED: man is not installed")
        page = manual_page()
        for gone in ("reports are dropped", "they are not logged"):
            self.assertNotIn(gone, page)
        stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
        port_zero = f"http://{KEY}@127.0.0.1:0/1"
        cases = [
            # (what the page says, the OS ID, options, SENTRY_DSN, syslog listening,
            #  the lines on standard error, the syslog lines)
            ("SENTRY_DSN The data source name of the Sentry service, read when -sentrydsn is empty. Without "
             "either, each report is written locally (see DIAGNOSTICS).",
             "rhel", [], None, False, [UNSUPPORTED], []),
            ("Without a data source name, with one that is refused, or when libcurl.so.4 cannot be loaded, "
             "each report is written locally instead, once, as one line: with -logging where the progress "
             "messages go, otherwise to standard error.",
             "rhel", ["-logging"], None, True, [], [UNSUPPORTED]),
            ("-logging Send progress lines to the local syslog service (priority notice, tagged with the program "
             "name). Default: off; without it, progress lines are discarded, and reports that cannot be sent go "
             "to standard error.",
             "rhel", ["-sentrydsn", port_zero], None, True, [UNSUPPORTED], []),
            ("A data source name that is not an http or https URL with a public key, a host, a port from 1 to "
             "65535 when one is given, and a project number is refused: the refusal is logged, and the reports "
             "are written locally (see DIAGNOSTICS).",
             "rhel", ["-logging"], port_zero, False,
             ["failed to init sentry: failed to init sentry: SENTRY_DSN: invalid DSN: the port is not between 1 "
              "and 65535", UNSUPPORTED], []),
            ("Every line written locally, report or progress message, shows each control character but tab as "
             "an escape (\\n, \\r, \\x1b, ...; so is a byte that is not UTF-8)",
             "rhel\x1b[2J\x07", [], None, False, [UNSUPPORTED + "\\x1b[2j\\a"], []),
        ]
        for statement, os_id, args, env_dsn, syslog, lines, logged in cases:
            with self.subTest(statement):
                self.assertIn(statement, page)
                self.sb.os_release(os_id, "9.3")
                rx = self.sb.datagram_receiver("/dev/log") if syslog else None
                r = self.sb.run(args, env={"SENTRY_DSN": env_dsn})
                self.assertEqual(r.status, 1, r)
                self.assertRegex(r.stderr, r"\A" + "".join(stamp + re.escape(line) + r"\n" for line in lines) + r"\Z")
                if rx is not None:
                    got = [m.decode() for m in rx.messages(wait=0.5)]
                    self.assertEqual(len(got), len(logged), got)
                    for m, line in zip(got, logged):
                        self.assertTrue(m.endswith(f" {line}\n"), m)
                    rx.close()
                    self.sb.remove("/dev/log")
        with self.subTest("libcurl.so.4"):
            self.assertIn("A libcurl.so.4 that cannot be loaded is said first, in a line of its own "
                          "(libcurl.so.4 could not be loaded: ...).", page)
            self.sb.os_release("rhel", "9.3")
            self.without_libcurl()
            r = self.sb.run(["-sentrydsn", f"http://{KEY}@127.0.0.1:9/1"])
            self.assertEqual(r.status, 1, r)
            self.assertRegex(r.stderr, r"\A" + stamp + r"libcurl\.so\.4 could not be loaded: [^\n]+\n" +
                             stamp + re.escape(UNSUPPORTED) + r"\n\Z")
        with self.subTest("cut at 4 KiB"):
            self.assertIn("and is cut at 4 KiB, keeping its head and its tail around \"[N bytes cut]\".", page)

    def test_a_report_of_a_tool_that_printed_50_mib_stays_under_1_mb(self):
        self.sb.os_release("rocky", "9.3")
        package_tools(self.sb, yum={
            LIST: Reply(stdout=AVAILABLE),
            INSTALL: Reply(status=1, script="head -c 52428800 /dev/zero | tr '\\0' x")})
        port = self.service()
        r = self.sb.run(["-update", "-sentrydsn", f"http://{KEY}@127.0.0.1:{port}/42"], timeout=120)
        self.assertEqual(r.status, 1, r)
        requests = self.requests()
        self.assertEqual(len(requests), 1)
        self.assertLess(len(requests[0]["body"].encode()), 1_000_000)
        values = [v["value"] for v in self.events()[0]["exception"]["values"]]
        self.assertEqual(len(values), 3)
        for value in values:
            self.assertEqual(len(value.encode()), 16 * 1024, value[:100])
            self.assertRegex(value, r"x \[\d+ bytes cut\] x")
            self.assertTrue(value.endswith("xxx, error: exit status 1"), value[-100:])
        self.assertTrue(values[-1].startswith(
            "failed to update package: failed to update package: failed install corvane-php-zavik: output xxx"))

    def test_a_service_that_never_answers_holds_the_run_one_time_out(self):
        self.unsupported_os()
        port = self.service("--behaviour", "hang")
        r = self.sb.run(["-sentrydsn", f"http://{KEY}@127.0.0.1:{port}/42"], timeout=120)
        self.assertFalse(r.timed_out)
        self.assertEqual(r.status, 1, r.stderr)
        self.assertEqual(len(self.requests()), 1)
        self.assertGreaterEqual(r.elapsed, 29)

    def test_a_run_that_reports_nothing_opens_no_socket_but_syslog_and_reads_no_tls_files(self):
        if shutil.which("strace") is None:
            if in_ci():
                self.fail("strace is needed for this test")
            self.skipTest("SKIPPED: strace is not installed")
        self.sb.os_release("rocky", "9.3")
        old = int(time.time()) - 10 * 86400
        self.sb.fake_tool("rpm", Reply(stdout="1.0-1"),
                          {INSTALL_TIME_QUERY: Reply(stdout=str(old))})
        self.sb.datagram_receiver("/dev/log")
        port = self.service()
        # LeakSanitizer cannot work under a tracer; a sanitizer build checks leaks in the other runs.
        asan = os.environ.get("ASAN_OPTIONS")
        r = self.sb.run_command(["strace", "-f", "-qq", "-o", "/tmp/strace.out", "-e",
                                 "trace=socket,connect,open,openat,stat,newfstatat,access",
                                 binary(), "-logging", "-sentrydsn", f"http://{KEY}@127.0.0.1:{port}/42"],
                                env=None if asan is None else {"ASAN_OPTIONS": asan + ":detect_leaks=0"})
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(self.requests(), [])
        self.assertIn(f"openat(AT_FDCWD, \"{TAGS}\"", self.sb.read_text("/tmp/strace.out"), "no client was set up")
        # The program's own process; the stand-in tools it starts are the test's.
        lines = self.sb.read_text("/tmp/strace.out").splitlines()
        program = lines[0].split()[0]
        trace = [line for line in lines if line.split()[0] == program]
        sockets = [line for line in trace if " socket(" in line and "= -1" not in line]
        self.assertEqual(len(sockets), 1, sockets)
        self.assertIn("socket(AF_UNIX, SOCK_DGRAM", sockets[0])
        for line in trace:
            lowered = line.lower()
            for word in ("ssl", "cert", "pki", "tls", ".pem", ".crt", "gnutls", "ca-bundle"):
                self.assertNotIn(word, lowered, f"TLS library or configuration touched: {line}")

if __name__ == "__main__":
    unittest.main()
