# Sourced by scripts/test, scripts/fuzz and scripts/demo: the one list of Debian packages that building, the
# tests and the demo need, and the one step that installs those missing. Plain bash, since a
# fresh machine may have no python3 yet.

WATCHER_PACKAGES=(
  # building
  build-essential cmake ninja-build pkg-config
  libre2-dev nlohmann-json3-dev libcurl4-openssl-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # the fuzz targets: clang with libFuzzer and the sanitizers' run-time
  clang-16 libclang-rt-16-dev
  # the integration tests and the demo: disposable roots with real package managers of both
  # families (dpkg and apt come with Debian itself), a real syslog daemon and a German locale
  python3 python3-jsonschema
  rpm dnf createrepo-c rsyslog locales
  ripgrep strace time util-linux iproute2 procps
  # making and checking the .deb and the .rpm
  dpkg-dev binutils systemd man-db groff-base gzip apt lintian
  # scripts/check-releases: Debian roots of each release
  mmdebstrap
)

# Installs the packages of WATCHER_PACKAGES that are not installed yet; prints what it installs.
install_watcher_packages() {
  local missing=() p
  for p in "${WATCHER_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  if ((EUID != 0)); then
    echo "missing Debian packages: ${missing[*]}; run this as root to install them" >&2
    return 1
  fi
  echo "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
