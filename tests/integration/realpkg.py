"""Real package managers inside a disposable root, with real packages of the managed module.

Both families get the same two packages, "corvane-php-zavik" (the module; it owns the state
directory /usr/share/zavik-php-opts and depends on the daemon at its own version) and
"corvane-php-daemon", built on demand at any version and published one version at a time in a
local repository that is the root's only package source:

    with Sandbox() as sb:
        repo = DebianRepo(sb)       # dpkg-deb, a flat "deb [trusted=yes] file:..." source,
                                    # apt-get update after each publication; os-release ID=debian
        repo = RpmRepo(sb)          # rpmbuild, createrepo_c, a file:// repository, /usr/bin/yum -> dnf,
                                    # the rpm database in /var/lib/rpm; os-release ID=rocky
        repo.publish("1.0-1")       # builds both packages at that version and refreshes the metadata;
                                    # DebianRepo.publish(version, postinst="sh text") gives the module
                                    # package that maintainer script
        repo.install("1.0-1")       # installs both at that version with the family's own tool
        repo.installed()            # {"corvane-php-zavik": "1.0-1", "corvane-php-daemon": ...}
                                    # as dpkg-query / rpm -q report them (None: not installed)
        repo.install_time()         # what the watcher's backend reads as the install time (seconds)

Versions are given as the watcher sees them on the installed system (Debian: "[epoch:]upstream-revision";
RPM: "version-release", with epoch= for the package's Epoch tag). Nothing here touches the host: the
packages are built and the repository kept inside the root.

german_locale(sb) generates de_DE.UTF-8 inside the root (the tools' own German messages ship with
Debian's apt and dnf packages).
"""

from __future__ import annotations

import hashlib
import os
import textwrap

from common import DEPENDENCY as DAEMON, PACKAGE, STATE_DIR
from sandbox import Sandbox, SandboxError

PACKAGES = (PACKAGE, DAEMON)
TOOL_TIMEOUT = 120


def _run(sb: Sandbox, argv: list[str], what: str, env: dict | None = None) -> str:
    r = sb.run_command(argv, timeout=TOOL_TIMEOUT, env=env)
    if r.status != 0 or r.timed_out:
        raise SandboxError(f"{what} failed: {r}")
    return r.stdout


class DebianRepo:
    """A flat apt repository at /srv/corvane-apt, the root's only package source."""

    family = "debian"
    REPO = "/srv/corvane-apt"
    BUILD = "/srv/corvane-build"

    def __init__(self, sb: Sandbox):
        self.sb = sb
        self.published: list[str] = []
        sb.os_release("debian", "12", 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\n')
        for name in sb.listdir("/etc/apt/sources.list.d"):
            sb.remove("/etc/apt/sources.list.d/" + name)
        sb.write_file("/etc/apt/sources.list", f"deb [trusted=yes] file:{self.REPO} ./\n")
        if sb.exists("/var/lib/apt/lists"):
            sb.remove("/var/lib/apt/lists")
        sb.mkdir("/var/lib/apt/lists/partial")
        sb.mkdir(self.REPO)
        self._packages_index = ""

    def _control(self, name: str, version: str) -> str:
        depends = f"Depends: {DAEMON} (= {version})\n" if name == PACKAGE else ""
        return (f"Package: {name}\nVersion: {version}\nArchitecture: all\n"
                f"Maintainer: Corvane Packaging <packaging@corvane.invalid>\n{depends}"
                f"Section: php\nPriority: optional\n"
                f"Description: Corvane PHP {'module zavik' if name == PACKAGE else 'daemon'} (test build)\n")

    def build(self, version: str, postinst: str = "") -> list[str]:
        """Builds both packages at `version`, the module with the shell text `postinst` as its
        postinst; gives their paths inside the root."""
        debs = []
        for name in PACKAGES:
            tree = f"{self.BUILD}/{name}_{version}"
            self.sb.write_file(f"{tree}/DEBIAN/control", self._control(name, version))
            if name == PACKAGE and postinst:
                self.sb.write_file(f"{tree}/DEBIAN/postinst", "#!/bin/sh\n" + postinst, 0o755)
            if name == PACKAGE:
                self.sb.mkdir(f"{tree}{STATE_DIR}")
                self.sb.write_file(f"{tree}/usr/lib/corvane/zavik.so", f"zavik module {version}\n")
            else:
                self.sb.write_file(f"{tree}/usr/lib/corvane/php-daemon", f"daemon {version}\n")
            deb = f"{self.REPO}/{name}_{version.replace(':', '%3a')}_all.deb"
            _run(self.sb, ["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", tree, deb],
                 f"dpkg-deb --build {name} {version}")
            debs.append((name, version, deb))
        return debs

    def publish(self, version: str, postinst: str = "") -> None:
        """Adds both packages at `version` to the repository and runs apt-get update."""
        for name, ver, deb in self.build(version, postinst):
            data = self.sb.read_file(deb)
            self._packages_index += (self._control(name, ver)
                                     + f"Filename: ./{os.path.basename(deb)}\nSize: {len(data)}\n"
                                     f"SHA256: {hashlib.sha256(data).hexdigest()}\n\n")
        self.sb.write_file(f"{self.REPO}/Packages", self._packages_index)
        index = self._packages_index.encode()
        self.sb.write_file(f"{self.REPO}/Release", textwrap.dedent(f"""\
            Origin: corvane
            Label: corvane
            Suite: local
            Codename: local
            Architectures: all amd64
            SHA256:
             {hashlib.sha256(index).hexdigest()} {len(index)} Packages
            """))
        self.published.append(version)
        _run(self.sb, ["apt-get", "update", "-q"], "apt-get update")

    def install_command(self, version: str) -> list[str]:
        return ["apt-get", "install", "-y", "-q", "--allow-downgrades"] + [f"{n}={version}" for n in PACKAGES]

    def install(self, version: str) -> None:
        _run(self.sb, self.install_command(version), f"apt-get install {version}",
             env={"DEBIAN_FRONTEND": "noninteractive"})

    def installed(self) -> dict[str, str | None]:
        result = {}
        for name in PACKAGES:
            r = self.sb.run_command(["dpkg-query", "--showformat=${db:Status-Status} ${Version}", "--show", name])
            status, _, version = r.stdout.partition(" ")
            result[name] = version if r.status == 0 and status == "installed" else None
        return result

    def install_time(self) -> float:
        return self.sb.stat(f"/var/lib/dpkg/info/{PACKAGE}.list").st_mtime

    def tool_commands(self) -> list[str]:
        return ["dpkg-query", "apt-cache", "apt-get"]


class RpmRepo:
    """A file:// repository at /srv/corvane-rpm for Debian's dnf, reached as yum."""

    family = "rpm"
    REPO = "/srv/corvane-rpm"
    TOPDIR = "/srv/corvane-rpmbuild"

    def __init__(self, sb: Sandbox, epochs: dict[str, int] | None = None):
        self.sb = sb
        self.published: list[str] = []
        sb.os_release("rocky", "9.3", 'PRETTY_NAME="Rocky Linux 9.3 (Blue Onyx)"\n')
        # Debian's rpm keeps its database in the caller's home; a system of the RPM family has it here.
        sb.write_file("/etc/rpm/macros.dbpath", "%_dbpath /var/lib/rpm\n")
        sb.mkdir("/var/lib/rpm")
        _run(sb, ["rpm", "--initdb"], "rpm --initdb")
        if sb.exists("/usr/bin/yum"):
            sb.remove("/usr/bin/yum")
        os.symlink("dnf", sb.host_path("/usr/bin") + "/yum")
        # dnf.conf as a system of the RPM family ships it: Debian's sets best=False, with which
        # "install" of an installed package never upgrades it.
        sb.write_file("/etc/dnf/dnf.conf", textwrap.dedent("""\
            [main]
            gpgcheck=1
            installonly_limit=3
            clean_requirements_on_remove=True
            best=True
            skip_if_unavailable=False
            """))
        # Only the local repository; no release package in the database to derive $releasever from.
        sb.write_file("/etc/dnf/vars/releasever", "9\n")
        if sb.exists("/etc/yum.repos.d"):
            sb.remove("/etc/yum.repos.d")
        sb.write_file("/etc/yum.repos.d/corvane.repo", textwrap.dedent(f"""\
            [corvane]
            name=Corvane local packages
            baseurl=file://{self.REPO}
            enabled=1
            gpgcheck=0
            """))
        sb.mkdir(self.REPO)

    @staticmethod
    def split(version: str) -> tuple[str, str, str]:
        """("epoch", "version", "release") of "[epoch:]version-release"."""
        epoch, _, rest = version.rpartition(":")
        ver, _, release = rest.rpartition("-")
        return epoch, ver, release

    def _spec(self, name: str, version: str) -> str:
        epoch, ver, release = self.split(version)
        requires = ""
        if name == PACKAGE:
            requires = f"Requires: {DAEMON} = {version}\n"
        files = (f"%dir {STATE_DIR}\n/usr/lib/corvane/zavik.so" if name == PACKAGE
                 else "/usr/lib/corvane/php-daemon")
        install = (f"mkdir -p %{{buildroot}}{STATE_DIR} %{{buildroot}}/usr/lib/corvane\n"
                   f"echo 'zavik module {version}' > %{{buildroot}}/usr/lib/corvane/zavik.so"
                   if name == PACKAGE else
                   f"mkdir -p %{{buildroot}}/usr/lib/corvane\n"
                   f"echo 'daemon {version}' > %{{buildroot}}/usr/lib/corvane/php-daemon")
        return (f"Name: {name}\nVersion: {ver}\nRelease: {release}\n"
                + (f"Epoch: {epoch}\n" if epoch else "")
                + f"Summary: Corvane PHP {'module zavik' if name == PACKAGE else 'daemon'} (test build)\n"
                "License: Proprietary\nBuildArch: noarch\nAutoReqProv: no\n" + requires
                + "%description\nTest build.\n%install\n" + install + "\n%files\n" + files + "\n")

    def build(self, version: str) -> None:
        for name in PACKAGES:
            spec = f"{self.TOPDIR}/SPECS/{name}-{version.replace(':', '_')}.spec"
            self.sb.write_file(spec, self._spec(name, version))
            _run(self.sb, ["rpmbuild", "-bb", "--quiet", "--define", f"_topdir {self.TOPDIR}",
                           "--define", f"_rpmdir {self.REPO}", "--define", "_build_id_links none",
                           "--define", "__os_install_post %{nil}", "--define", "_binary_payload w1.gzdio",
                           spec], f"rpmbuild {name} {version}")

    def publish(self, version: str) -> None:
        """Adds both packages at `version` to the repository and refreshes dnf's metadata."""
        self.build(version)
        _run(self.sb, ["createrepo_c", "--quiet", "--update", self.REPO], "createrepo_c")
        self.published.append(version)
        _run(self.sb, ["dnf", "makecache", "--refresh", "-q"], "dnf makecache")

    def install_command(self, version: str) -> list[str]:
        _, ver, release = self.split(version)
        return ["yum", "install", "-y", "-q"] + [f"{n}-{ver}-{release}" for n in PACKAGES]

    def install(self, version: str) -> None:
        _run(self.sb, self.install_command(version), f"yum install {version}")

    def installed(self) -> dict[str, str | None]:
        result = {}
        for name in PACKAGES:
            r = self.sb.run_command(["rpm", "-q", "--queryformat=%{VERSION}-%{RELEASE}", name])
            result[name] = r.stdout if r.status == 0 else None
        return result

    def install_time(self) -> float:
        return float(_run(self.sb, ["rpm", "-q", "--qf", "%{INSTALLTIME}", PACKAGE], "rpm -q INSTALLTIME"))

    def tool_commands(self) -> list[str]:
        return ["rpm", "yum"]


def german_locale(sb: Sandbox) -> None:
    """Generates de_DE.UTF-8 inside the root."""
    _run(sb, ["localedef", "-i", "de_DE", "-c", "-f", "UTF-8", "de_DE.UTF-8"], "localedef de_DE.UTF-8")
