#!/usr/bin/env bash
# Checks of the engine's module structure (lib/<module>/), run by CTest.
#
#   check_modules.sh alone SRCDIR CXX [FLAG...]
#       Every lib/**/*.cpp compiles as a translation unit of its own, and so
#       does every internal header lib/<module>/*.h (as a unit that includes
#       only that header): nothing leans on what another file happened to
#       include or declare before it.  Each is compiled with CXX
#       -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I SRCDIR/lib
#       -DPOSRE_NO_STANDARD_NAMES=1 (the engine uses only the posre_ link
#       names, as regex.h explains) and the FLAGs, once as the library is
#       built and once as its test build (-DPOSRE_TESTING=1
#       -DPOSRE_REFERENCE_SWITCH=1).
#   check_modules.sh includes SRCDIR
#       Every #include "..." under lib/<module>/ names a header the module
#       may depend on (the table below; README.md, Layout, explains it).
#       In particular the two engines, perstart and scan, never include
#       each other's headers, and no engine file includes the umbrella
#       regex_internal.h.
#
# Exit status 0 when the check passes.

set -u
mode=${1:-}
shift || true

fail=0
complain() { echo "FAIL: $*" >&2; fail=1; }

# What each module may include besides its own folder and the public
# headers (regex.h, posre.h, regex_testing.h).  nfa embeds five records
# of other modules in the compiled pattern and may include exactly those
# record headers.  bytes (the byte model) is built from the compiled
# program and read by every module above nfa.
allowed_for() {
  case "$1" in
  core)      echo "core/" ;;
  utf8)      echo "" ;;
  bytes)     echo "core/ nfa/ utf8/" ;;
  input)     echo "core/ nfa/ bytes/ utf8/" ;;
  nfa)       echo "core/ input/ utf8/ bytes/bytes.h dfa/pool.h dfa/table.h prefilter/prefilter.h scan/program.h" ;;
  dfa)       echo "core/ input/ nfa/ bytes/ utf8/" ;;
  prefilter) echo "core/ input/ nfa/ bytes/ utf8/ dfa/" ;;
  scan)      echo "core/ input/ nfa/ bytes/ utf8/ dfa/ prefilter/" ;;
  perstart)  echo "core/ input/ nfa/ bytes/ utf8/ dfa/ prefilter/" ;;
  wordlist)  echo "core/ nfa/ bytes/ utf8/" ;;
  meta|api)  echo "core/ input/ nfa/ bytes/ utf8/ dfa/ prefilter/ scan/ perstart/ wordlist/ meta/ api/" ;;
  *)         echo "" ;;
  esac
}

case "$mode" in
alone)
  [ $# -ge 2 ] || { echo "usage: $0 alone SRCDIR CXX [FLAG...]" >&2; exit 1; }
  src=$1 cxx=$2
  shift 2
  cd "$src" || exit 1
  mapfile -t units < <(find lib -mindepth 2 -name '*.cpp' | LC_ALL=C sort)
  mapfile -t headers < <(find lib -mindepth 2 -name '*.h' | LC_ALL=C sort)
  [ ${#units[@]} -gt 0 ] || { complain "no lib/<module>/*.cpp found"; exit 1; }
  base=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -Ilib -DPOSRE_NO_STANDARD_NAMES=1 "$@")
  n=0
  for variant in "" "-DPOSRE_TESTING=1 -DPOSRE_REFERENCE_SWITCH=1"; do
    for f in "${units[@]}"; do
      if ! out=$("$cxx" "${base[@]}" $variant -x c++ "$f" 2>&1); then
        complain "$f does not compile on its own${variant:+ ($variant)}:"
        echo "$out" | head -20 >&2
      fi
      n=$((n + 1))
    done
    for h in "${headers[@]}"; do
      if ! out=$(printf '#include "%s"\n' "${h#lib/}" |
                 "$cxx" "${base[@]}" $variant -x c++ - 2>&1); then
        complain "$h does not compile on its own${variant:+ ($variant)}:"
        echo "$out" | head -20 >&2
      fi
      n=$((n + 1))
    done
  done
  [ $fail = 0 ] && echo "ok: $n units (${#units[@]} sources, ${#headers[@]} headers, two builds) compile on their own with $cxx"
  ;;
includes)
  [ $# -eq 1 ] || { echo "usage: $0 includes SRCDIR" >&2; exit 1; }
  cd "$1" || exit 1
  checked=0
  while IFS= read -r f; do
    module=$(echo "$f" | cut -d/ -f2)
    allowed="$module/ $(allowed_for "$module")"
    while IFS= read -r inc; do
      [ -n "$inc" ] || continue
      checked=$((checked + 1))
      case "$inc" in
      regex.h|posre.h|regex_testing.h) continue ;;
      esac
      ok=0
      for a in $allowed; do
        case "$a" in
        */) [ "${inc#"$a"}" != "$inc" ] && ok=1 ;;
        *)  [ "$inc" = "$a" ] && ok=1 ;;
        esac
      done
      [ $ok = 1 ] || complain "$f includes \"$inc\", which module $module may not include"
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$f")
  done < <(find lib -mindepth 2 \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort)
  [ $checked -gt 0 ] || complain "no includes found under lib/<module>/"
  [ $fail = 0 ] && echo "ok: $checked includes under lib/<module>/ follow the module rule"
  ;;
*)
  echo "usage: $0 alone|includes ..." >&2
  exit 1
  ;;
esac
exit $fail
