"""Log lines through the local syslog socket, as a user runs the program."""

import datetime
import re
import socket
import threading
import time
import unittest

from common import PACKAGE, package_tools
from sandbox import Reply, SandboxTestCase

VERSION_FAILURE = f"failed to get version of {PACKAGE}: <nil>"
# A zone of fixed offset that glibc reads from TZ alone (no zone files).
TZ = "<+0530>-5:30"
ZONE = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
LINE_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def syslog_message(header_time: datetime.datetime, line_time: datetime.datetime, tag: str, pid: int,
                   text: str) -> bytes:
    h, t = header_time, line_time
    return (f"<5>{MONTHS[h.month - 1]} {h.day:2d} {h:%H:%M:%S} {tag}[{pid}]: "
            f"{t:%Y/%m/%d %H:%M:%S} {text}\n").encode()


def possible_messages(start: float, end: float, tag: str, pid: int, text: str) -> set[bytes]:
    """Every message the run may have sent between `start` and `end`: the logger stamps its line
    first, the syslog client its header a moment later (the same second, or the next)."""
    seconds = range(int(start), int(end) + 1)
    at = lambda s: datetime.datetime.fromtimestamp(s, ZONE)  # noqa: E731
    return {syslog_message(at(h), at(line), tag, pid, text)
            for line in seconds for h in seconds if h - line in (0, 1)}


class StreamReceiver:
    """A stream socket at a path of the root. It takes connections one after another; with
    `close_after_first`, it closes the first connection once a whole message has come."""

    def __init__(self, host_path: str, close_after_first: bool):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(host_path)
        self.sock.listen(8)
        self.sock.settimeout(20)
        self.close_after_first = close_after_first
        self.connections: list[bytes] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            while True:
                conn, _ = self.sock.accept()
                with conn:
                    data = b""
                    self.connections.append(data)
                    index = len(self.connections) - 1
                    while True:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        data += chunk
                        self.connections[index] = data
                        if index == 0 and self.close_after_first and data.endswith(b"\n"):
                            break
        except OSError:  # closed by the test, or no further connection
            return

    def close(self):
        self.sock.close()
        self.thread.join(5)


class SyslogTest(SandboxTestCase):
    def setUp(self):
        super().setUp()
        self.sb.os_release("rocky", "9.3")
        # rpm prints only a newline: no version and no error, so the run logs one line and ends with 0.
        self.sb.fake_tool("rpm", Reply(stdout="\n"))

    def run_program(self, args, **kw):
        start = time.time()
        r = self.sb.run(args, env={"TZ": TZ}, **kw)
        return r, start, time.time()

    def test_datagram_receiver_at_dev_log_gets_the_exact_bytes(self):
        for argv0, tag in (("/usr/sbin/zavik-pkg-watcher", "zavik-pkg-watcher"), ("watcher-copy", "watcher-copy")):
            with self.subTest(argv0=argv0):
                rx = self.sb.datagram_receiver("/dev/log")
                r, start, end = self.run_program(["-logging"], argv0=argv0)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.err, b"")
                got = rx.messages(wait=0.5)
                self.assertEqual(len(got), 1, got)
                self.assertIn(got[0], possible_messages(start, end, tag, r.pid, VERSION_FAILURE))
                rx.close()
                self.sb.remove("/dev/log")

    def test_stream_receiver_closing_mid_run_does_not_end_the_run(self):
        rx = StreamReceiver(self.sb.host_path("/dev/log"), close_after_first=True)
        self.addCleanup(rx.close)
        # Two lines with time between them: the bad data source name is logged at set-up, the
        # version failure after rpm has run (slowly). The receiver drops the connection between them.
        self.sb.fake_tool("rpm", Reply(stdout="\n", sleep=0.5))
        r, start, end = self.run_program(["-logging", "-sentrydsn=not a data source name"],
                                         argv0="/usr/sbin/zavik-pkg-watcher")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.err, b"")
        deadline = time.monotonic() + 5
        while len(rx.connections) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(len(rx.connections), 2, rx.connections)
        first = rx.connections[0].decode()
        self.assertRegex(first, rf"^<5>[A-Z][a-z]{{2}} [ \d]\d \d\d:\d\d:\d\d zavik-pkg-watcher\[{r.pid}\]: "
                                r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to init sentry: [^\n]*\n$")
        # Each message as it is on the stream; the second came on the new connection.
        self.assertIn(rx.connections[1],
                      possible_messages(start, end, "zavik-pkg-watcher", r.pid, VERSION_FAILURE))

    def test_rsyslog_in_the_root_files_the_line_under_the_program_name(self):
        self.sb.write_file("/etc/rsyslog-test.conf", "\n".join([
            'global(workDirectory="/run/rsyslog-test")',
            'module(load="imuxsock")',
            'template(name="fields" type="string" string="%programname%|%syslogtag%|%pri%|%msg%\\n")',
            'action(type="omfile" file="/run/rsyslog-test/messages" template="fields")',
            ""]))
        self.sb.mkdir("/run/rsyslog-test")
        daemon = self.sb.start(["/usr/sbin/rsyslogd", "-n", "-f", "/etc/rsyslog-test.conf",
                                "-i", "/run/rsyslog-test/rsyslogd.pid"])
        deadline = time.monotonic() + 10
        while not self.sb.exists("/dev/log") and daemon.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertTrue(self.sb.exists("/dev/log"), daemon.wait(1) if daemon.poll() is not None else "no /dev/log")

        r, _, _ = self.run_program(["-logging"], argv0="/usr/sbin/zavik-pkg-watcher")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.err, b"")
        wanted = re.compile(rf"^zavik-pkg-watcher\|zavik-pkg-watcher\[{r.pid}\]:\|5\| ?"
                            r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(VERSION_FAILURE) + "$", re.M)
        log = ""
        deadline = time.monotonic() + 10
        while not wanted.search(log) and time.monotonic() < deadline:
            time.sleep(0.05)
            if self.sb.exists("/run/rsyslog-test/messages"):
                log = self.sb.read_text("/run/rsyslog-test/messages")
        self.assertRegex(log, wanted)

    def test_without_a_socket_lines_go_to_standard_error(self):
        r, _, _ = self.run_program(["-logging"])
        self.assertEqual(r.status, 0, r)
        self.assertRegex(r.stderr, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(VERSION_FAILURE) + r"\n$")
        self.assertEqual(r.out, b"")

    def test_without_logging_nothing_is_written(self):
        rx = self.sb.datagram_receiver("/dev/log")
        r, _, _ = self.run_program([])
        self.assertEqual(r.status, 0, r)
        self.assertEqual((r.out, r.err), (b"", b""))
        self.assertEqual(rx.messages(wait=0.3), [])


# A tool's output with a terminal's control sequences, a carriage return, a bell and a NUL, then one
# line of 50 MB, then its last words; and what every line written locally shows of it.
RAW_OUTPUT = ("printf 'warning: \\033[2J\\033]0;owned\\007\\r\\000 done\\n'; "
              "head -c 50000000 /dev/zero | tr '\\0' x; printf '\\nError: last words\\n'")
SHOWN_HEAD = "warning: \\x1b[2J\\x1b]0;owned\\a\\r\\x00 done\\nxxx"
SHOWN_TAIL = "xxx\\nError: last words\\n, error: exit status 1"


class RawToolOutputTest(SandboxTestCase):
    """Every line written locally, log line or report, is one line of at most 4 KiB after the
    stamp, with each control character but tab shown as an escape."""

    def setUp(self):
        super().setUp()
        self.sb.os_release("rocky", "9.3")

    def assertShownSafely(self, line: bytes, start: str) -> None:
        """`line` is the stamp, then `start`, the tool's output escaped, cut in the middle, and its end."""
        self.assertTrue(line.endswith(b"\n"), line[-100:])
        text = line[:-1].decode()
        self.assertRegex(text, r"\A\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
        message = text[20:]
        # An escape is never split, so up to five bytes of the 4 KiB may stay unused.
        self.assertIn(len(message.encode()), range(4091, 4097), message[:200])
        for c in message:
            self.assertTrue(c == "\t" or (ord(c) >= 0x20 and ord(c) != 0x7f), f"raw control character {c!r}")
        self.assertTrue(message.startswith(start + SHOWN_HEAD), message[:300])
        self.assertRegex(message, r"x \[\d+ bytes cut\] x")
        self.assertTrue(message.endswith(SHOWN_TAIL), message[-300:])

    def test_a_log_line_with_a_tools_raw_output(self):
        self.sb.fake_tool("rpm", Reply(status=1, script=RAW_OUTPUT))
        start = f"failed to get version of {PACKAGE}: failed to get version of {PACKAGE}: output: "
        with self.subTest("standard error"):
            r = self.sb.run(["-logging"], timeout=120)
            self.assertEqual(r.status, 0, r.stderr[:300])
            self.assertEqual(r.err.count(b"\n"), 1, r.err[:300])
            self.assertShownSafely(r.err, start)
        with self.subTest("syslog"):
            rx = self.sb.datagram_receiver("/dev/log")
            r = self.sb.run(["-logging"], timeout=120)
            self.assertEqual(r.status, 0, r.stderr[:300])
            self.assertEqual(r.err, b"")
            [message] = rx.messages(wait=0.5)
            header = re.match(rb"<5>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d zavik-pkg-watcher\[\d+\]: ", message)
            self.assertIsNotNone(header, message[:100])
            self.assertShownSafely(message[header.end():], start)

    def test_a_report_written_locally_with_a_tools_raw_output(self):
        package_tools(self.sb, yum={
            ("list", "available", PACKAGE): Reply(stdout=f"Available Packages\n{PACKAGE}.x86_64  2.0-1  local\n"),
            ("install", PACKAGE, "corvane-php-daemon", "-y"): Reply(status=1, script=RAW_OUTPUT)})
        r = self.sb.run(["-update"], env={"SENTRY_DSN": None}, timeout=120)
        self.assertEqual(r.status, 1, r.stderr[:300])
        self.assertEqual(r.err.count(b"\n"), 1, r.err[:300])
        self.assertShownSafely(r.err, "failed to update package: failed to update package: "
                                      f"failed install {PACKAGE}: output ")


if __name__ == "__main__":
    unittest.main()
