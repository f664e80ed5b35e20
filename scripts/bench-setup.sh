#!/usr/bin/env bash
# Installs what the benchmarks need beyond the test builds, only what is
# missing, without prompts or standard input: the peers that peers_bench
# and linear_bench compare posre with (PCRE2, Boost.Regex; RE2 comes from
# scripts/setup.sh, which this runs first) and the multilingual text of
# peers_bench's UTF-8 rows, Debian's fortune files in Russian, German,
# Polish, Spanish and Chinese.  Then it lists where those text files are,
# with their sizes and whether each is UTF-8.  Safe to run again; needs
# root or sudo only when something is missing.  CI does not run it: the
# tests need none of this, and the UTF-8 rows fail with a message naming
# this script when the text is absent.
#
#   scripts/bench-setup.sh            # peers and text
#   scripts/bench-setup.sh --list     # only list the text files found

set -euo pipefail
exec </dev/null
here=$(cd "$(dirname "$0")" && pwd)

# The packages of peers_bench's UTF-8 text.
text_packages=(fortunes-ru fortunes-de fortunes-pl fortunes-es fortunes-zh)
peer_packages=(libpcre2-dev libboost-regex-dev)

# The files peers_bench reads: the top level of ru/ de/ pl/ es/ less
# symbolic links, .dat indexes and .u8 markers, and Chinese's three files.
list_text() {
  local dir=/usr/share/games/fortunes f bad
  for f in "$dir"/ru/* "$dir"/de/* "$dir"/pl/* "$dir"/es/* \
           "$dir"/chinese "$dir"/song100 "$dir"/tang300; do
    [ -f "$f" ] && [ ! -L "$f" ] || continue
    case "$f" in *.dat | *.u8) continue ;; esac
    bad=""
    iconv -f UTF-8 -t UTF-8 "$f" >/dev/null 2>&1 || bad=" (not UTF-8: skipped)"
    printf '%s %d bytes%s\n' "$f" "$(stat -c %s "$f")" "$bad"
  done
}

if [ "${1:-}" = "--list" ]; then
  list_text
  exit 0
fi

if ! command -v dpkg >/dev/null 2>&1; then
  echo "bench-setup: not a Debian system; install ${peer_packages[*]} ${text_packages[*]} or their equivalents by hand" >&2
  exit 0
fi

bash "$here/setup.sh" "${peer_packages[@]}" "${text_packages[@]}"
list_text
