#!/usr/bin/env bash
# Clean-room checks of the build, run by CTest.
#
#   check_symbols.sh executables EXE...
#       Each executable must itself define every entry point of the engine
#       (nm type T/t, and re_syntax_options as data B/D) and must not carry
#       an undefined reference to any of them: a U entry would mean the
#       C library's regex gets called.
#   check_symbols.sh link-guard EXE
#       Run after each link: if EXE has an undefined reference to an entry
#       point (it would call the C library's regex), EXE is deleted and the
#       check fails, so no such binary survives the build.
#   check_symbols.sh library LIB.a LIST
#       The unmangled (extern "C") symbols that the static library defines
#       must be exactly those in LIST, one per line.  C++ names (_Z...) are
#       internal; sanitizer bookkeeping symbols are ignored.  The library
#       may hold no writable data (local or global) but re_syntax_options.
#       All of them are defined by one archive member, so that a program
#       that links one entry point links them all.
#   check_symbols.sh includes SRCDIR
#       No source under lib/ driver/ tests/ bench/ fuzz/ includes <regex.h>.
#   check_symbols.sh depfiles BUILDDIR SRCDIR
#       No object of the build's targets read a regex.h other than
#       SRCDIR/lib/regex.h (compiler dependency files BUILDDIR/CMakeFiles/
#       **/*.d); third-party headers that include <regex.h> must get ours
#       through the lib/ include path.
#
# Uses $NM (default nm).  Exit status 0 when the check passes.

set -u
NM=${NM:-nm}
mode=${1:-}
shift || true

functions=(regcomp regexec regerror regfree re_set_syntax re_compile_pattern
           re_compile_fastmap re_search re_match re_search_2 re_match_2
           re_set_registers)

fail=0
complain() { echo "FAIL: $*" >&2; fail=1; }

case "$mode" in
executables)
  [ $# -gt 0 ] || { echo "no executables given" >&2; exit 1; }
  for exe in "$@"; do
    if ! syms=$("$NM" "$exe" 2>&1); then
      complain "$NM $exe: $syms"; continue
    fi
    for f in "${functions[@]}"; do
      # Undefined references, versioned or not (regcomp@GLIBC_2.2.5).
      if awk -v s="$f" '$1 == "U" && ($2 == s || index($2, s "@") == 1) { found = 1 }
                         END { exit !found }' <<<"$syms"; then
        complain "$exe: $f is undefined (would resolve to the C library)"
      fi
      if ! awk -v s="$f" 'NF == 3 && ($2 == "T" || $2 == "t") && $3 == s { found = 1 }
                           END { exit !found }' <<<"$syms"; then
        complain "$exe: does not define $f"
      fi
    done
    if ! awk 'NF == 3 && $2 ~ /^[BbDd]$/ && $3 == "re_syntax_options" { found = 1 }
              END { exit !found }' <<<"$syms"; then
      complain "$exe: does not define re_syntax_options as data"
    fi
    [ $fail = 0 ] && echo "ok: $exe defines every entry point"
  done
  ;;
link-guard)
  [ $# -eq 1 ] || { echo "usage: $0 link-guard EXE" >&2; exit 1; }
  exe=$1
  if ! syms=$("$NM" "$exe" 2>&1); then
    complain "$NM $exe: $syms"
  else
    for f in "${functions[@]}" re_syntax_options; do
      if awk -v s="$f" '$1 == "U" && ($2 == s || index($2, s "@") == 1) { found = 1 }
                         END { exit !found }' <<<"$syms"; then
        complain "$exe: $f is not defined by posre and would resolve to the C library"
      fi
    done
  fi
  if [ $fail != 0 ]; then
    rm -f "$exe"
    echo "removed $exe" >&2
  fi
  ;;
library)
  [ $# -eq 2 ] || { echo "usage: $0 library LIB.a LIST" >&2; exit 1; }
  lib=$1 list=$2
  if ! raw=$("$NM" -g --defined-only "$lib" 2>&1); then
    complain "$NM $lib: $raw"
  else
    actual=$(awk 'NF == 3 { print $3 }' <<<"$raw" |
             grep -Ev '^(_Z|__asan|___asan|__odr_asan|__ubsan|__sanitizer|__sancov)' |
             LC_ALL=C sort -u)
    expected=$(grep -Ev '^[[:space:]]*(#|$)' "$list" | LC_ALL=C sort -u)
    if ! d=$(diff <(echo "$expected") <(echo "$actual")); then
      complain "exported unmangled symbols of $lib differ from $list (< missing, > unexpected):"
      echo "$d" >&2
    else
      echo "ok: $lib exports exactly the symbols of $list"
    fi
  fi
  # One member defines every listed symbol: linking any entry point pulls
  # in that member, and with it every other entry point.
  if ! members=$("$NM" -A -g --defined-only "$lib" 2>&1); then
    complain "$NM -A $lib: $members"
  else
    holders=$(awk 'NR == FNR { if ($0 !~ /^[[:space:]]*(#|$)/) want[$1] = 1; next }
                   NF >= 3 && ($NF in want) { h = $1; sub(/:[0-9a-fA-F]*$/, "", h); print h }' \
                  "$list" <(echo "$members") | LC_ALL=C sort -u)
    if [ "$(echo "$holders" | grep -c .)" != 1 ]; then
      complain "the entry points of $lib are spread over several members:"
      echo "$holders" >&2
    else
      echo "ok: one member of $lib defines every entry point ($holders)"
    fi
  fi
  # Writable data (nm types B b D d G g S s), local or global: the library
  # keeps no mutable state but the interface's re_syntax_options.  Constant
  # tables must need no relocation, so that they land in read-only data.
  if ! all=$("$NM" --defined-only "$lib" 2>&1); then
    complain "$NM $lib: $all"
  else
    writable=$(awk 'NF == 3 && $2 ~ /^[BbDdGgSs]$/ { print $3 }' <<<"$all" |
               grep -Ev '^(re_syntax_options$|\.|_ZTH|__asan|___asan|__odr_asan|__ubsan|__sanitizer|__sancov)' |
               LC_ALL=C sort -u)
    if [ -n "$writable" ]; then
      complain "$lib has writable data besides re_syntax_options:"
      echo "$writable" >&2
    else
      echo "ok: $lib has no writable data besides re_syntax_options"
    fi
  fi
  ;;
includes)
  [ $# -eq 1 ] || { echo "usage: $0 includes SRCDIR" >&2; exit 1; }
  cd "$1" || exit 1
  dirs=()
  for d in lib driver tests bench fuzz; do [ -d "$d" ] && dirs+=("$d"); done
  if hits=$(grep -rnIE '^[[:space:]]*#[[:space:]]*include(_next)?[[:space:]]*<regex\.h>' "${dirs[@]}"); then
    complain "sources include the system <regex.h>:"
    echo "$hits" >&2
  else
    echo "ok: no source includes <regex.h>"
  fi
  ;;
depfiles)
  [ $# -eq 2 ] || { echo "usage: $0 depfiles BUILDDIR SRCDIR" >&2; exit 1; }
  ours=$(realpath "$2/lib/regex.h")
  # Objects of this build's own targets only (consumer builds nested in the
  # build tree read the installed copy of the header, which is ours too).
  mapfile -t deps < <(find "$1/CMakeFiles" -name '*.d' -type f 2>/dev/null)
  if [ ${#deps[@]} -eq 0 ]; then
    echo "no compiler dependency files under $1; nothing to check"
    exit 0
  fi
  seen=0
  while IFS= read -r path; do
    [ "$(basename "$path")" = regex.h ] || continue
    real=$(realpath -m "$path")
    if [ "$real" = "$ours" ]; then
      seen=1
    else
      complain "a compiled file read $path"
    fi
  done < <(grep -ohE '[^[:space:]:\\]+' "${deps[@]}" | grep -E '(^|/)regex\.h$' | sort -u)
  [ $fail = 0 ] && echo "ok: ${#deps[@]} dependency files name no regex.h but $ours (seen: $seen)"
  ;;
*)
  echo "usage: $0 executables|link-guard|library|includes|depfiles ..." >&2
  exit 2
  ;;
esac
exit $fail
