"""Disposable roots for running the built program as a user would.

A Sandbox is a private mount namespace (and, by default, a private network
namespace with only `lo`, up) holding an overlay of the host's `/`:

    lower  = the host's root file system (submounts such as /proc are not part of it)
    upper  = a fresh tmpfs, so every change made inside lands there and vanishes
    inside: fresh /proc, a read-only /sys, a minimal /dev (null zero full random
            urandom tty, fd/stdin/stdout/stderr links, /dev/shm, a private /dev/pts
            with /dev/ptmx; no /dev/log),
            fresh tmpfs /tmp and /run (/var/run -> /run as on Debian), and the
            repository, the build directory and the shared directory bound
            read-only at their own paths.

Nothing is mounted in the host's namespace: when the last process inside ends,
the kernel drops every mount with it, so a crashed test leaves nothing behind.
A holder process (this file run with --hold) keeps the namespaces alive; when the
test process dies, even by SIGKILL, the holder ends every process left inside and
exits (a process still inside nsenter at that moment may escape this). Programs
are started inside with nsenter(1) and chroot, so the PID a test sees is the
program's own PID (there is no PID namespace). Every Sandbox has its own
namespaces, so several may run in parallel.

API (all paths are paths inside the root):

    with Sandbox() as sb:                       # Sandbox(network=False) shares the host's network;
                                                # binds=(path, ...) adds read-only binds;
                                                # binary_path= overrides WATCHER_BINARY
        sb.os_release("rocky", "9.3")           # writes /etc/os-release (ID=..., VERSION_ID=...)
        sb.write_file(path, text_or_bytes, mode=0o644)   # parents created
        sb.read_file(path) -> bytes;  sb.read_text(path) -> str
        sb.exists(path); sb.remove(path)        # remove works on lower files too (whiteout)
        sb.mkdir(path, mode=0o755); sb.listdir(path); sb.stat(path) (lstat)
        sb.mount_tmpfs(path, "size=8k")         # a small file system of its own, e.g. to fill it
        sb.host_path(path) -> a host path reaching that file (symbolic links resolved
                              inside the root); use it to bind a socket, say
        sb.upper_changes() -> {path: "file"|"dir"|"symlink"|"deleted"|"other"} of the
                              overlay's upper layer, without the harness's own /sandbox
                              (files under /tmp, /run, /dev are tmpfs, not listed)

        # Recording stand-ins, first on PATH (/sandbox/bin):
        sb.fake_tool("rpm", Reply(stdout="1.2-3\\n"),
                     {("-q", "--qf", "%{INSTALLTIME}", "corvane-php-zavik"): Reply(stdout="1700000000")})
            Reply(stdout="", stderr="", status=0, sleep=0.0, script="")
            - the first key (an exact argument tuple) that matches wins, else the default;
            - stdout is printed, then stderr, then `script` (bash) runs, then the
              exit status (status=None: the script's own); `sleep` seconds pass after
              the call is recorded and before anything is printed.
        sb.calls(tool=None) -> [Call] in start order; Call.tool, .args (list, without
            argv[0]), .pid, .ppid (the process that started it), .start, .end
            (seconds since the epoch as floats; end is None when the tool never
            finished, e.g. killed)
        sb.clear_calls()

        # Running the program (WATCHER_BINARY, or Sandbox(binary_path=...)):
        r = sb.run(["-logging"], env={"TZ": "UTC"}, timeout=20, argv0=None, stdin=None, cwd="/")
            argv0 sets the program's argv[0] (e.g. "/usr/sbin/zavik-pkg-watcher")
            r.status (negative: killed by that signal), r.out / r.err (bytes),
            r.stdout / r.stderr (str), r.pid, r.elapsed, r.timed_out
        sb.run_command(argv, ...)               # any program inside the root, same result type
        p = sb.start(argv, env=None)            # background process inside the root
        p = sb.start_binary(args)               # the program in the background
        ps = sb.start_together([argv, argv, ...])  # all exec at the same moment (a lock as gate);
                                                # sb.gate_opened is when (time.time())
            p.pid, p.poll(), p.wait(timeout) -> Result, p.kill(sig)
            background processes still running at close are killed.
        sb.processes() -> [(pid, name)] of every process still running inside
        sb.kill_remaining()                     # SIGKILLs every process still inside, as a service
                                                # manager ends what a finished service left
        Environment inside: PATH=/sandbox/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin,
        HOME=/root, LC_ALL=C.UTF-8, the test's own ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS,
        then what `env` gives (a value of None removes it).
        After the stand-ins, PATH finds the host's real tools: Debian's rpm and dnf (whose
        database is $HOME/.rpmdb, so /root/.rpmdb inside), apt-get, rsyslogd...; a test
        that wants a tool absent removes it (sb.remove("/usr/bin/rpm")).

        # Receivers the test process holds:
        rx = sb.datagram_receiver("/dev/log")   # AF_UNIX datagram socket bound in the root
            rx.messages(wait=0.0) -> [bytes] received so far (all of them, in order); rx.clear()
        s = sb.socket(socket.AF_INET, socket.SOCK_STREAM)  # a socket in the sandbox's network
            namespace: bind it to 127.0.0.1, port 0, and serve from the test process
        srv = sb.http_recorder(status=200, body=b'{"id":"..."}')  # a stand-in HTTP service
            srv.port, srv.requests -> [Request(method, path, headers, body)]
        srv = sb.http_files("/srv/repo")       # serves that directory of the root over HTTP
            srv.port, srv.requests -> [Request] as above

Module helpers: binary() gives WATCHER_BINARY; SandboxTestCase is a unittest base
class whose setUp makes self.sb and closes it after the test: when the sandbox
cannot be made the test fails, except outside CI (CI=true) when not root, where
it is skipped with the reason; sandbox_unavailable_reason().

Registration: tests/integration/CMakeLists.txt registers every test_*.py module
here as the CTest test integration.<name without test_>, run by /usr/bin/python3
with WATCHER_BINARY and WATCHER_SHARED_DIR set; a new module needs no CMake edit
(re-run cmake so the glob sees it).
"""

from __future__ import annotations

import ctypes
import dataclasses
import errno
import http.server
import json
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import weakref

REPO_ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FAKE_BIN = "/sandbox/bin"
CALLS_DIR = "/sandbox/calls"
DEFAULT_PATH = FAKE_BIN + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
SANITIZER_SETTINGS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


class SandboxError(Exception):
    """The disposable root could not be made or used."""


def binary() -> str:
    path = os.environ.get("WATCHER_BINARY", "")
    if not path:
        raise SandboxError("WATCHER_BINARY is not set (the path of the built zavik-pkg-watcher)")
    if not os.access(path, os.X_OK):
        raise SandboxError(f"WATCHER_BINARY={path} is not an executable file")
    return os.path.realpath(path)


def in_ci() -> bool:
    return os.environ.get("CI", "").lower() == "true"


def sandbox_unavailable_reason() -> str | None:
    """Why sandboxes cannot work here, or None."""
    if os.geteuid() != 0:
        return "integration tests need root (mount namespace, overlay, chroot); run them as root"
    return None


# ----------------------------------------------------------------------------------------------
# The holder: runs in its own process, makes the namespaces and the root, then waits.

_CLONE_NEWNS = 0x00020000
_CLONE_NEWNET = 0x40000000
_MS_RDONLY, _MS_NOSUID, _MS_NODEV, _MS_NOEXEC = 1, 2, 4, 8
_MS_REMOUNT, _MS_BIND, _MS_REC, _MS_PRIVATE = 32, 4096, 16384, 1 << 18
_PR_SET_PDEATHSIG = 1
_SIOCGIFFLAGS, _SIOCSIFFLAGS, _IFF_UP = 0x8913, 0x8914, 0x1
_DEV_NODES = {"null": (1, 3), "zero": (1, 5), "full": (1, 7), "random": (1, 8), "urandom": (1, 9), "tty": (5, 0)}


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def _check(rc: int, what: str) -> None:
    if rc != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"{what}: {os.strerror(e)}")


def _mount(libc, src, target, fstype, flags, data=None) -> None:
    enc = lambda s: None if s is None else os.fsencode(s)  # noqa: E731
    _check(libc.mount(enc(src), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)),
           f"mount {fstype or 'bind'} {src} on {target}")


def _lo_up() -> None:
    import fcntl
    import struct
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, _SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, _SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | _IFF_UP))


def _make_dev(libc, dev: str) -> None:
    _mount(libc, "sandbox-dev", dev, "tmpfs", _MS_NOSUID, "mode=0755")
    for name, (major, minor) in _DEV_NODES.items():
        path = os.path.join(dev, name)
        try:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.chmod(path, 0o666)
        except OSError:  # device creation refused (device cgroup): bind the host's node instead
            open(path, "w").close()
            _mount(libc, "/dev/" + name, path, None, _MS_BIND)
    for name, target in {"fd": "/proc/self/fd", "stdin": "/proc/self/fd/0", "stdout": "/proc/self/fd/1",
                         "stderr": "/proc/self/fd/2"}.items():
        os.symlink(target, os.path.join(dev, name))
    os.mkdir(os.path.join(dev, "shm"))
    _mount(libc, "sandbox-shm", os.path.join(dev, "shm"), "tmpfs", _MS_NOSUID | _MS_NODEV, "mode=1777")
    # A pseudo-terminal instance of its own: apt-get writes its terminal log through one.
    os.mkdir(os.path.join(dev, "pts"))
    try:
        _mount(libc, "devpts", os.path.join(dev, "pts"), "devpts", _MS_NOSUID | _MS_NOEXEC,
               "newinstance,ptmxmode=0666,mode=0620")
        os.symlink("pts/ptmx", os.path.join(dev, "ptmx"))
    except OSError:  # refused here: such tools then run without a terminal log
        pass


def _hold(config: dict) -> None:
    libc = _libc()
    # The test process dying (even by SIGKILL) ends the holder through SIGTERM, which first ends
    # everything still running inside, so that no stray process keeps the namespaces alive.
    signal.signal(signal.SIGTERM, _end_holder)
    _check(libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0), "prctl")
    if os.getppid() != config["parent"]:
        sys.exit(1)
    flags = _CLONE_NEWNS | (_CLONE_NEWNET if config["network"] else 0)
    _check(libc.unshare(flags), "unshare")
    _mount(libc, None, "/", None, _MS_REC | _MS_PRIVATE)
    # The bind sources are opened before the layers tmpfs can hide them (a checkout under /tmp).
    binds = [(os.open(src, os.O_PATH | os.O_CLOEXEC), target) for src, target in config["binds"]]
    # The layers live on a tmpfs of their own so that upper and work do not overlap the lower layer.
    base = "/tmp"
    _mount(libc, "sandbox-layers", base, "tmpfs", 0, "mode=0700")
    for d in ("upper", "work", "merged"):
        os.mkdir(os.path.join(base, d))
    root = os.path.join(base, "merged")
    _mount(libc, "sandbox-root", root, "overlay", 0,
           f"lowerdir=/,upperdir={base}/upper,workdir={base}/work")
    _mount(libc, "proc", root + "/proc", "proc", _MS_NOSUID | _MS_NODEV | _MS_NOEXEC)
    _mount(libc, "sysfs", root + "/sys", "sysfs", _MS_RDONLY | _MS_NOSUID | _MS_NODEV | _MS_NOEXEC)
    _make_dev(libc, root + "/dev")
    _mount(libc, "sandbox-tmp", root + "/tmp", "tmpfs", _MS_NOSUID | _MS_NODEV, "mode=1777")
    _mount(libc, "sandbox-run", root + "/run", "tmpfs", _MS_NOSUID | _MS_NODEV, "mode=0755")
    var_run = root + "/var/run"
    if not os.path.islink(var_run):
        if os.path.isdir(var_run):
            _mount(libc, root + "/run", var_run, None, _MS_BIND)
        else:
            os.symlink("/run", var_run)
    for fd, target in binds:
        dst = root + target
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            os.makedirs(dst, exist_ok=True)
        elif not os.path.exists(dst):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            open(dst, "w").close()
        _mount(libc, f"/proc/self/fd/{fd}", dst, None, _MS_BIND | _MS_REC)
        _mount(libc, None, dst, None, _MS_BIND | _MS_REMOUNT | _MS_RDONLY)
        os.close(fd)
    if config["network"]:
        _lo_up()
    layers_fd = os.open(base, os.O_PATH | os.O_DIRECTORY)
    os.chroot(root)
    os.chdir("/")
    sys.stdout.write(json.dumps({"ok": True, "layers_fd": layers_fd}) + "\n")
    sys.stdout.flush()
    sys.stdin.buffer.read()  # until the test process closes the pipe or dies
    _end_holder()


def _end_holder(*_) -> None:
    # Also the SIGTERM handler: it may interrupt the same work at the end of stdin, and then does it whole.
    _kill_namespace(os.getpid())
    os._exit(0)


def _holder_main() -> None:
    config = json.loads(sys.argv[2])
    try:
        _hold(config)
    except Exception as e:  # reported to the parent, which raises SandboxError
        sys.stdout.write(json.dumps({"ok": False, "error": f"{type(e).__name__}: {e}"}) + "\n")
        sys.stdout.flush()
        sys.exit(1)


# ----------------------------------------------------------------------------------------------
# Recording stand-ins for package tools.

@dataclasses.dataclass
class Reply:
    stdout: str | bytes = ""
    stderr: str | bytes = ""
    status: int | None = 0
    sleep: float = 0.0
    script: str = ""


@dataclasses.dataclass
class Call:
    tool: str
    args: list[str]
    pid: int
    ppid: int
    start: float
    end: float | None


def _sh_quote(data: str | bytes) -> bytes:
    raw = data.encode() if isinstance(data, str) else data
    if b"\0" in raw:
        raise ValueError("a stand-in cannot print NUL bytes")
    return b"'" + raw.replace(b"'", b"'\\''") + b"'"


def _reply_body(reply: Reply) -> bytes:
    lines = []
    if reply.sleep:
        lines.append(b"sleep %s" % str(reply.sleep).encode())
    if reply.stdout:
        lines.append(b"printf '%s' " + _sh_quote(reply.stdout))
    if reply.stderr:
        lines.append(b"printf '%s' " + _sh_quote(reply.stderr) + b" >&2")
    if reply.script:
        lines.append(reply.script.encode())
    lines.append(b"__status=$?" if reply.status is None else b"__status=%d" % reply.status)
    return b"\n  ".join(lines)


def _tool_script(name: str, default: Reply, when: dict) -> bytes:
    # Bash for $EPOCHREALTIME: timestamps without starting another process.
    out = [b"#!/bin/bash",
           b"# Recording stand-in for " + name.encode() + b", made by the test harness.",
           b"LC_ALL=C",
           b"__rec=" + _sh_quote(CALLS_DIR) + b"/${EPOCHREALTIME/./}-$$",
           b"printf '%s\\0' " + _sh_quote(name) + b" \"$EPOCHREALTIME\" \"$$\" \"$PPID\" \"$@\" > \"$__rec.call\"",
           b"__status=0"]
    keyword = b"if"
    for args, reply in when.items():
        cond = [b"[ $# -eq %d ]" % len(args)]
        cond += [b"[ \"${%d}\" = %s ]" % (i + 1, _sh_quote(a)) for i, a in enumerate(args)]
        out.append(keyword + b" " + b" && ".join(cond) + b"; then\n  " + _reply_body(reply))
        keyword = b"elif"
    if when:
        out.append(b"else\n  " + _reply_body(default) + b"\nfi")
    else:
        out.append(_reply_body(default))
    out.append(b"printf '%s' \"$EPOCHREALTIME\" > \"$__rec.end\"")
    out.append(b"exit $__status")
    return b"\n".join(out) + b"\n"


# ----------------------------------------------------------------------------------------------
# Results and processes.

@dataclasses.dataclass
class Result:
    argv: list[str]
    status: int
    out: bytes
    err: bytes
    pid: int
    elapsed: float
    timed_out: bool = False

    @property
    def stdout(self) -> str:
        return self.out.decode("utf-8", "surrogateescape")

    @property
    def stderr(self) -> str:
        return self.err.decode("utf-8", "surrogateescape")

    def __str__(self) -> str:
        return (f"{self.argv!r}: status {self.status}{' (timed out)' if self.timed_out else ''}\n"
                f"--- stdout ---\n{self.stdout}--- stderr ---\n{self.stderr}")


class Process:
    """A process started inside a sandbox; its output goes to anonymous files."""

    def __init__(self, argv: list[str], popen: subprocess.Popen, out, err):
        self.argv, self._popen, self._out, self._err = argv, popen, out, err
        self.pid = popen.pid
        self._started = time.monotonic()
        self._result: Result | None = None

    def poll(self) -> int | None:
        return self._popen.poll()

    def kill(self, sig: int = signal.SIGKILL) -> None:
        if self._popen.poll() is None:
            self._popen.send_signal(sig)

    def wait(self, timeout: float = 20) -> Result:
        if self._result is not None:
            return self._result
        timed_out = False
        try:
            self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            self._popen.kill()
            self._popen.wait()
        elapsed = time.monotonic() - self._started
        outputs = []
        for f in (self._out, self._err):
            f.seek(0)
            outputs.append(f.read())
            f.close()
        self._result = Result(self.argv, self._popen.returncode, outputs[0], outputs[1], self.pid, elapsed,
                              timed_out)
        return self._result


# ----------------------------------------------------------------------------------------------
# Receivers held by the test process.

class DatagramReceiver:
    def __init__(self, host_path: str):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(host_path)
        self.sock.setblocking(False)
        self._got: list[bytes] = []

    def messages(self, wait: float = 0.0) -> list[bytes]:
        """Everything received so far; with `wait`, waits that long for at least one more."""
        deadline = time.monotonic() + wait
        while True:
            try:
                self._got.append(self.sock.recv(65536))
                continue
            except BlockingIOError:
                pass
            if time.monotonic() >= deadline:
                return list(self._got)
            time.sleep(0.01)

    def clear(self) -> None:
        """Forgets what was received so far (a datagram still queued is dropped too)."""
        self.messages()
        self._got.clear()

    def close(self) -> None:
        self.sock.close()


@dataclasses.dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes


class HttpRecorder:
    """A stand-in HTTP service on 127.0.0.1 inside the sandbox's network, recording requests."""

    def __init__(self, sock: socket.socket, status: int, body: bytes, headers: dict | None):
        self.requests: list[Request] = []
        self.status, self.body, self.headers = status, body, dict(headers or {"Content-Type": "application/json"})
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                recorder.requests.append(Request(self.command, self.path, dict(self.headers.items()), body))
                self.send_response(recorder.status)
                for k, v in recorder.headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(recorder.body)))
                self.end_headers()
                self.wfile.write(recorder.body)

            do_GET = do_POST = do_PUT = _handle

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(sock.getsockname(), Handler, bind_and_activate=False)
        self.server.socket.close()
        self.server.socket = sock
        sock.listen(16)
        self.port = sock.getsockname()[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class HttpFiles(HttpRecorder):
    """The files of a directory of the root, served over HTTP on 127.0.0.1 inside its network."""

    def __init__(self, sock: socket.socket, directory: str):
        self.requests: list[Request] = []
        files = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kw):
                super().__init__(*args, directory=directory, **kw)

            def send_head(self):
                files.requests.append(Request(self.command, self.path, dict(self.headers.items()), b""))
                # Its dates have whole seconds: a publication within the second of apt's last fetch
                # would be answered "not modified", and apt would keep the old index.
                del self.headers["If-Modified-Since"]
                return super().send_head()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(sock.getsockname(), Handler, bind_and_activate=False)
        self.server.socket.close()
        self.server.socket = sock
        sock.listen(16)
        self.port = sock.getsockname()[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()


# ----------------------------------------------------------------------------------------------
# The sandbox.

def _default_binds(extra: list[str]) -> list[str]:
    paths = [REPO_ROOT]
    if os.environ.get("WATCHER_BINARY"):
        paths.append(os.path.dirname(os.path.realpath(os.environ["WATCHER_BINARY"])))
    if os.environ.get("WATCHER_SHARED_DIR") and os.path.isdir(os.environ["WATCHER_SHARED_DIR"]):
        paths.append(os.path.realpath(os.environ["WATCHER_SHARED_DIR"]))
    paths += [os.path.realpath(p) for p in extra]
    chosen: list[str] = []
    for p in sorted(set(paths), key=len):  # a path inside one already bound comes along with it
        if not any(p == c or p.startswith(c.rstrip("/") + "/") for c in chosen):
            chosen.append(p)
    return chosen


class Sandbox:
    def __init__(self, network: bool = True, binds: tuple[str, ...] = (), binary_path: str | None = None):
        if os.geteuid() != 0:
            raise SandboxError("a sandbox needs root")
        self.network = network
        self._binary = os.path.realpath(binary_path) if binary_path else None
        self._procs: list[Process] = []
        self._closers: list = []
        self._gates = 0
        config = {"parent": os.getpid(), "network": network,
                  "binds": [(p, p) for p in _default_binds(list(binds) + (
                      [os.path.dirname(os.path.realpath(binary_path))] if binary_path else []))]}
        self._holder = subprocess.Popen([sys.executable, "-I", os.path.abspath(__file__), "--hold",
                                         json.dumps(config)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._finalizer = weakref.finalize(self, Sandbox._cleanup, self._holder, self._procs, self._closers)
        line = self._holder.stdout.readline()
        try:
            ready = json.loads(line)
        except ValueError:
            ready = {"ok": False, "error": f"the holder ended without a word (status {self._holder.wait()})"}
        if not ready.get("ok"):
            self.close()
            raise SandboxError(f"cannot make the sandbox: {ready.get('error')}")
        self.holder_pid = self._holder.pid
        self._root = f"/proc/{self.holder_pid}/root"
        self._layers = f"/proc/{self.holder_pid}/fd/{ready['layers_fd']}"
        self.mkdir(FAKE_BIN)
        self.mkdir(CALLS_DIR, 0o777)

    # -- life cycle --------------------------------------------------------------------------
    def __enter__(self) -> "Sandbox":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._finalizer()

    @staticmethod
    def _cleanup(holder: subprocess.Popen, procs: list, closers: list) -> None:
        for c in closers:
            try:
                c()
            except OSError:
                pass
        if holder.poll() is None:
            _kill_namespace(holder.pid)
        for p in procs:
            p.kill()
            p.wait()
        if holder.stdin:
            holder.stdin.close()
        try:
            holder.wait(10)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
        holder.stdout.close()

    # -- files ---------------------------------------------------------------------------------
    def host_path(self, path: str, follow_last: bool = True) -> str:
        """The host path reaching `path` of the root, symbolic links resolved inside the root.

        Never hand a root path to the host's file functions directly: an absolute link in it
        (/var/run -> /run) would be resolved against the host's own root."""
        if not path.startswith("/"):
            raise ValueError(f"not an absolute path: {path}")
        todo = [c for c in path.split("/") if c]
        done: list[str] = []
        links = 0
        while todo:
            comp = todo.pop(0)
            if comp == ".":
                continue
            if comp == "..":
                if done:
                    done.pop()
                continue
            candidate = self._root + "/" + "/".join(done + [comp])
            if (todo or follow_last) and os.path.islink(candidate):
                links += 1
                if links > 40:
                    raise OSError(errno.ELOOP, "too many links", path)
                target = os.readlink(candidate)
                if target.startswith("/"):
                    done = []
                todo = [c for c in target.split("/") if c] + todo
                continue
            done.append(comp)
        return self._root + "/" + "/".join(done)

    def write_file(self, path: str, content: str | bytes, mode: int = 0o644) -> None:
        host = self.host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        with open(host, "wb") as f:
            f.write(data)
        os.chmod(host, mode)

    def read_file(self, path: str) -> bytes:
        with open(self.host_path(path), "rb") as f:
            return f.read()

    def read_text(self, path: str) -> str:
        return self.read_file(path).decode("utf-8", "surrogateescape")

    def exists(self, path: str) -> bool:
        return os.path.lexists(self.host_path(path, follow_last=False))

    def stat(self, path: str) -> os.stat_result:
        return os.lstat(self.host_path(path, follow_last=False))

    def listdir(self, path: str) -> list[str]:
        return sorted(os.listdir(self.host_path(path)))

    def mkdir(self, path: str, mode: int = 0o755) -> None:
        host = self.host_path(path)
        os.makedirs(host, exist_ok=True)
        os.chmod(host, mode)

    def remove(self, path: str) -> None:
        host = self.host_path(path, follow_last=False)
        if os.path.isdir(host) and not os.path.islink(host):
            import shutil
            shutil.rmtree(host)
        else:
            os.unlink(host)

    def os_release(self, os_id: str, version_id: str = "9", extra: str = "") -> None:
        self.write_file("/etc/os-release", f'NAME="{os_id}"\nID={os_id}\nVERSION_ID="{version_id}"\n{extra}')

    def upper_changes(self) -> dict[str, str]:
        upper = self._layers + "/upper"
        changes: dict[str, str] = {}
        for dirpath, dirnames, filenames in os.walk(upper):
            rel = dirpath[len(upper):] or "/"
            if rel == "/sandbox" or rel.startswith("/sandbox/"):
                dirnames[:] = []
                continue
            for name in dirnames + filenames:
                full = os.path.join(dirpath, name)
                inside = os.path.join(rel, name)
                if inside == "/sandbox":
                    continue
                st = os.lstat(full)
                if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                    kind = "deleted"
                elif stat.S_ISLNK(st.st_mode):
                    kind = "symlink"
                elif stat.S_ISDIR(st.st_mode):
                    kind = "dir"
                elif stat.S_ISREG(st.st_mode):
                    kind = "file"
                else:
                    kind = "other"
                changes[inside] = kind
        return changes

    # -- stand-in tools -----------------------------------------------------------------------
    def fake_tool(self, name: str, default: Reply | None = None, when: dict | None = None) -> None:
        if "/" in name:
            raise ValueError(f"a tool name, not a path: {name}")
        self.write_file(f"{FAKE_BIN}/{name}", _tool_script(name, default or Reply(), dict(when or {})), 0o755)

    def calls(self, tool: str | None = None) -> list[Call]:
        calls_dir = self.host_path(CALLS_DIR)
        result = []
        for entry in os.listdir(calls_dir):
            if not entry.endswith(".call"):
                continue
            with open(os.path.join(calls_dir, entry), "rb") as f:
                fields = [x.decode("utf-8", "surrogateescape") for x in f.read().split(b"\0")[:-1]]
            if len(fields) < 4:  # the record is being written right now
                continue
            end_path = os.path.join(calls_dir, entry[:-len(".call")] + ".end")
            end = None
            if os.path.exists(end_path):
                with open(end_path) as f:
                    text = f.read()
                end = float(text) if text else None
            call = Call(fields[0], fields[4:], int(fields[2]), int(fields[3]), float(fields[1]), end)
            if tool is None or call.tool == tool:
                result.append(call)
        result.sort(key=lambda c: (c.start, c.pid))
        return result

    def clear_calls(self) -> None:
        calls_dir = self.host_path(CALLS_DIR)
        for entry in os.listdir(calls_dir):
            os.unlink(os.path.join(calls_dir, entry))

    # -- processes -----------------------------------------------------------------------------
    def binary(self) -> str:
        return self._binary or binary()

    def _env(self, env: dict | None) -> dict:
        result = {"PATH": DEFAULT_PATH, "HOME": "/root", "LC_ALL": "C.UTF-8"}
        # A sanitizer build's settings reach the program, so that its findings end the run visibly.
        result.update({k: v for k, v in os.environ.items() if k in SANITIZER_SETTINGS})
        for k, v in (env or {}).items():
            if v is None:
                result.pop(k, None)
            else:
                result[k] = v
        return result

    def start(self, argv: list[str], env: dict | None = None, argv0: str | None = None,
              cwd: str = "/", stdin: bytes | None = None) -> Process:
        if self._holder.poll() is not None:
            raise SandboxError("the sandbox is closed")
        enter = ["nsenter", f"--target={self.holder_pid}", "--mount", "--root", f"--wdns={cwd}"]
        if self.network:
            enter.append("--net")
        command = list(argv)
        if argv0 is not None:
            command = ["/bin/bash", "-c", 'exec -a "$0" "$@"', argv0] + command
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        stdin_file = subprocess.DEVNULL
        if stdin is not None:
            stdin_file = tempfile.TemporaryFile()
            stdin_file.write(stdin)
            stdin_file.seek(0)
        try:
            popen = subprocess.Popen(enter + ["--"] + command, stdin=stdin_file, stdout=out, stderr=err,
                                     env=self._env(env))
        finally:
            if stdin is not None:
                stdin_file.close()
        proc = Process(list(argv), popen, out, err)
        self._procs.append(proc)
        return proc

    def start_binary(self, args: list[str], **kw) -> Process:
        return self.start([self.binary()] + list(args), **kw)

    def start_together(self, argvs: list[list[str]], env: dict | None = None, settle: float = 0.1) -> list[Process]:
        """Starts the commands so that they all exec at the same moment.

        Each waits in bash for a shared lock on a gate file that this process holds exclusively;
        once all have said they are waiting (and `settle` seconds more), the gate opens. Bash execs
        the command, so each Process.pid is the command's own."""
        self._gates += 1
        gate, marks = f"/sandbox/gate-{self._gates}", f"/sandbox/gate-{self._gates}.d"
        self.write_file(gate, "")
        self.mkdir(marks)
        import fcntl
        with open(self.host_path(gate)) as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            wrapper = ["/bin/bash", "-c", 'exec 3<"$0"; : > "$1/$$"; flock -s 3; exec 3<&-; shift; exec "$@"',
                       gate, marks]
            procs = [self.start(wrapper + list(argv), env=env) for argv in argvs]
            deadline = time.monotonic() + 30
            while len(os.listdir(self.host_path(marks))) < len(procs) and time.monotonic() < deadline:
                if any(p.poll() is not None for p in procs):
                    break
                time.sleep(0.005)
            time.sleep(settle)
            self.gate_opened = time.time()
        for p in procs:
            p.argv = p.argv[5:]
        return procs

    def processes(self) -> list[tuple[int, str]]:
        """(pid, name) of every process inside the root but the holder, by pid."""
        found = []
        for pid in _namespace_pids(self.holder_pid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    found.append((pid, f.read().strip()))
            except OSError:
                continue
        return sorted(found)

    def kill_remaining(self) -> None:
        _kill_namespace(self.holder_pid)

    def mount_tmpfs(self, path: str, options: str = "size=64k") -> None:
        """Mounts a tmpfs of its own at `path` inside the root (made when missing)."""
        self.mkdir(path)
        r = self.run_command(["/bin/mount", "-t", "tmpfs", "-o", options, "sandbox-extra", path])
        if r.status != 0:
            raise SandboxError(f"cannot mount a tmpfs at {path}: {r}")

    def run_command(self, argv: list[str], timeout: float = 20, **kw) -> Result:
        return self.start(argv, **kw).wait(timeout)

    def run(self, args: list[str], timeout: float = 20, **kw) -> Result:
        return self.start_binary(args, **kw).wait(timeout)

    # -- receivers -----------------------------------------------------------------------------
    def datagram_receiver(self, path: str = "/dev/log") -> DatagramReceiver:
        rx = DatagramReceiver(self.host_path(path))
        self._closers.append(rx.close)
        return rx

    def socket(self, family: int = socket.AF_INET, kind: int = socket.SOCK_STREAM) -> socket.socket:
        """A socket made inside the sandbox's network namespace (setns is per thread)."""
        if not self.network:
            return socket.socket(family, kind)
        box: dict = {}

        def make():
            try:
                libc = _libc()
                fd = os.open(f"/proc/{self.holder_pid}/ns/net", os.O_RDONLY)
                try:
                    _check(libc.setns(fd, _CLONE_NEWNET), "setns")
                finally:
                    os.close(fd)
                box["sock"] = socket.socket(family, kind)
            except OSError as e:
                box["error"] = e
        # The thread ends inside the sandbox's namespace, so no later code of this process runs there.
        t = threading.Thread(target=make)
        t.start()
        t.join()
        if "error" in box:
            raise SandboxError(f"cannot make a socket in the sandbox's network: {box['error']}")
        return box["sock"]

    def http_files(self, path: str) -> "HttpFiles":
        sock = self.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        srv = HttpFiles(sock, self.host_path(path))
        self._closers.append(srv.close)
        return srv

    def http_recorder(self, status: int = 200, body: bytes = b"{}", headers: dict | None = None) -> HttpRecorder:
        sock = self.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        srv = HttpRecorder(sock, status, body, headers)
        self._closers.append(srv.close)
        return srv


def _namespace_pids(holder_pid: int) -> list[int]:
    """Every process in the holder's mount namespace except the holder itself (and this one)."""
    try:
        target = os.stat(f"/proc/{holder_pid}/ns/mnt")
    except OSError:
        return []
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (holder_pid, os.getpid()):
            continue
        try:
            st = os.stat(f"/proc/{entry}/ns/mnt")
        except OSError:
            continue
        if (st.st_ino, st.st_dev) == (target.st_ino, target.st_dev):
            pids.append(int(entry))
    return pids


def _kill_namespace(holder_pid: int) -> None:
    """SIGKILLs every process in the holder's mount namespace except the holder itself."""
    for _ in range(50):
        pids = _namespace_pids(holder_pid)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                continue
        time.sleep(0.02)


class SandboxTestCase(unittest.TestCase):
    """Gives each test self.sb, a fresh Sandbox, closed after the test."""

    sandbox_network = True

    def setUp(self) -> None:
        super().setUp()
        reason = sandbox_unavailable_reason()
        if reason and not in_ci():
            self.skipTest(reason)
        try:
            binary()
            self.sb = Sandbox(network=self.sandbox_network)
        except SandboxError as e:
            self.fail(f"{e}" + ("" if not reason else f" ({reason})"))
        self.addCleanup(self.sb.close)


if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "--hold":
    _holder_main()
