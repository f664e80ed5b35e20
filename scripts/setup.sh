#!/usr/bin/env bash
# Installs the Debian packages that the test builds need, only those that
# are missing, without prompts or standard input.  Called by scripts/test.sh
# (and so by CI); safe to run again.  Needs root or sudo only when something
# is missing.
#
#   compilers and tools  cmake g++ clang pkg-config binutils python3 groff
#   libraries            GoogleTest/GoogleMock, Google Benchmark, clang's
#                        sanitizer and libFuzzer runtimes, RE2 (differential
#                        tests)
#   locale sources       locales (the ISO-8859-1 locale the build makes
#                        with localedef for single-byte locale tests)
#
#   scripts/setup.sh [PACKAGE...]   also installs these packages when missing
#                                   (scripts/bench-setup.sh passes its own)

set -euo pipefail
exec </dev/null

missing=()
need_command() {  # command package
  command -v "$1" >/dev/null 2>&1 || missing+=("$2")
}
need_package() {  # package
  dpkg -s "$1" >/dev/null 2>&1 || missing+=("$1")
}

if ! command -v dpkg >/dev/null 2>&1; then
  echo "setup: not a Debian system; install the packages listed in scripts/setup.sh by hand" >&2
  exit 0
fi

need_command cmake cmake
need_command g++ g++
need_command clang clang
need_command clang++ clang
need_command pkg-config pkg-config
need_command nm binutils
need_command python3 python3
need_command groff groff-base
need_package libgtest-dev
need_package libgmock-dev
need_package libbenchmark-dev
need_package libclang-rt-14-dev
need_package libre2-dev
need_package locales
for extra in "$@"; do need_package "$extra"; done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
echo "setup: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "setup: need root or sudo to install ${missing[*]}" >&2; exit 1; }
  sudo=(sudo -n)
fi
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
