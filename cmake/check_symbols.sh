#!/usr/bin/env bash
# Clean-room checks of the build, run by CTest.
#
# posre's libraries define the entry points under posre_ link names only
# (posre_regcomp, posre_re_search, posre_re_syntax_options, ...; regex.h
# maps the standard names to them).  A binary of ours must never resolve
# an entry point, prefixed or standard, to the C library.
#
#   check_symbols.sh executables EXE...
#       Statically linked programs.  Each must itself define every posre_
#       entry point (nm type T/t, and posre_re_syntax_options as data B/D)
#       and carry no undefined reference to any entry point, standard or
#       prefixed: a U regcomp would reach the C library.
#   check_symbols.sh shared-executables LIB.so EXE...
#       Programs linked against the shared library.  Each must name LIB's
#       soname among its needed libraries (readelf -d), define no posre_
#       function itself, reference posre_regcomp, have every posre_ name
#       it references defined by LIB (nm -D), and carry no undefined
#       standard name.
#   check_symbols.sh objects OBJ...
#       Object files compiled from sources that call the standard names
#       through regex.h.  Each must reference posre_ entry points and name
#       no standard one, defined or not: the header's macros did the
#       renaming.
#   check_symbols.sh link-guard EXE
#       Run after each link: if EXE has an undefined reference to a
#       standard entry point name (it would call the C library's regex),
#       EXE is deleted and the check fails, so no such binary survives the
#       build.
#   check_symbols.sh library LIB.a LIST
#       The unmangled (extern "C") symbols that the static library defines
#       must be exactly those in LIST, one per line, and none may be a
#       standard name.  C++ names (_Z...) are internal; sanitizer
#       bookkeeping symbols are ignored.  The library may hold no writable
#       data (local or global) but posre_re_syntax_options.  All of them
#       are defined by one archive member, so that a program that links one
#       entry point links them all.
#   check_symbols.sh shared-library LIB.so LIST
#       The dynamic symbols the shared library defines (nm -D) must be
#       exactly those in LIST, nothing else, not even C++ names; it must
#       not reference a standard name; its soname must be libposre.so.N;
#       and the only writable data it exports is posre_re_syntax_options.
#   check_symbols.sh includes SRCDIR
#       No source under lib/ driver/ tests/ bench/ fuzz/ includes <regex.h>.
#   check_symbols.sh depfiles BUILDDIR SRCDIR
#       No object of the build's targets read a regex.h other than
#       SRCDIR/lib/regex.h (compiler dependency files BUILDDIR/CMakeFiles/
#       **/*.d); third-party headers that include <regex.h> must get ours
#       through the lib/ include path.
#
# Uses $NM (default nm) and $READELF (default readelf).  Exit status 0 when
# the check passes.

set -u
NM=${NM:-nm}
READELF=${READELF:-readelf}
mode=${1:-}
shift || true

# The standard names of the functions, and of the objects, of regex.h.
functions=(regcomp regexec regerror regfree re_set_syntax re_compile_pattern
           re_compile_fastmap re_search re_match re_search_2 re_match_2
           re_set_registers)
objects=(re_syntax_options __re_error_msgid __re_error_msgid_idx)
standard=("${functions[@]}" "${objects[@]}")
# Their link names.
prefixed_functions=("${functions[@]/#/posre_}")
prefixed=("${prefixed_functions[@]}" posre_re_syntax_options posre_re_error_msgid
          posre_re_error_msgid_idx)

fail=0
complain() { echo "FAIL: $*" >&2; fail=1; }

# Symbols of nm output ($1) of the given nm types (an awk regex over the
# type letter), without any @version suffix, one per line.
symbols_of_type() {
  awk -v t="$2" '{ if (NF >= 3) { ty = $2; s = $3 } else if (NF == 2) { ty = $1; s = $2 } else next
                   if (ty ~ ("^(" t ")$")) { sub(/@.*/, "", s); print s } }' <<<"$1"
}

# The names of list $2... that occur among the lines of $1.
names_among() {
  local have=$1 name
  shift
  for name in "$@"; do
    grep -qxF -- "$name" <<<"$have" && echo "$name"
  done
}

# The list file $1 without comments and blank lines, sorted.
read_list() {
  grep -Ev '^[[:space:]]*(#|$)' "$1" | LC_ALL=C sort -u
}

case "$mode" in
executables)
  [ $# -gt 0 ] || { echo "no executables given" >&2; exit 1; }
  for exe in "$@"; do
    before=$fail
    if ! syms=$("$NM" "$exe" 2>&1); then
      complain "$NM $exe: $syms"; continue
    fi
    # Undefined references, versioned or not (regcomp@GLIBC_2.2.5).
    undefined=$(symbols_of_type "$syms" "U")
    for f in $(names_among "$undefined" "${standard[@]}" "${prefixed[@]}"); do
      complain "$exe: $f is undefined (would resolve to another library)"
    done
    text=$(symbols_of_type "$syms" "T|t")
    for f in "${prefixed_functions[@]}"; do
      grep -qxF "$f" <<<"$text" || complain "$exe: does not define $f"
    done
    grep -qxF posre_re_syntax_options <<<"$(symbols_of_type "$syms" "B|b|D|d")" ||
      complain "$exe: does not define posre_re_syntax_options as data"
    [ $fail = "$before" ] && echo "ok: $exe defines every posre_ entry point and calls no other"
  done
  ;;
shared-executables)
  [ $# -ge 2 ] || { echo "usage: $0 shared-executables LIB.so EXE..." >&2; exit 1; }
  lib=$1
  shift
  soname=$("$READELF" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
  [ -n "$soname" ] || { complain "$lib has no soname"; exit 1; }
  if ! libsyms=$("$NM" -D --defined-only "$lib" 2>&1); then
    complain "$NM -D $lib: $libsyms"; exit 1
  fi
  provided=$(symbols_of_type "$libsyms" "[A-Za-z]")
  for exe in "$@"; do
    before=$fail
    if ! needed=$("$READELF" -d "$exe" 2>&1) || ! syms=$("$NM" "$exe" 2>&1); then
      complain "cannot read $exe"; continue
    fi
    grep -F "(NEEDED)" <<<"$needed" | grep -qF "[$soname]" ||
      complain "$exe: does not need $soname"
    # (Data it uses may be copied into it: a copy relocation, still one
    # object shared with the library.)
    for f in $(names_among "$(symbols_of_type "$syms" "T|t|W|i")" "${prefixed_functions[@]}"); do
      complain "$exe: defines $f itself instead of taking it from $soname"
    done
    undefined=$(symbols_of_type "$syms" "U")
    for f in $(names_among "$undefined" "${standard[@]}"); do
      complain "$exe: $f is undefined (would resolve to the C library)"
    done
    grep -qxF posre_regcomp <<<"$undefined" || complain "$exe: does not reference posre_regcomp"
    for f in $(grep -E '^posre_' <<<"$undefined"); do
      grep -qxF "$f" <<<"$provided" || complain "$exe: $f is not defined by $lib"
    done
    [ $fail = "$before" ] &&
      echo "ok: $exe takes $(grep -c '^posre_' <<<"$undefined") posre_ entry points from $soname and no standard name from anywhere"
  done
  ;;
objects)
  [ $# -gt 0 ] || { echo "no objects given" >&2; exit 1; }
  for obj in "$@"; do
    before=$fail
    if ! syms=$("$NM" "$obj" 2>&1); then
      complain "$NM $obj: $syms"; continue
    fi
    all=$(symbols_of_type "$syms" "[A-Za-z]")
    for f in $(names_among "$all" "${standard[@]}"); do
      complain "$obj: names the standard $f (regex.h should have mapped it to its posre_ name)"
    done
    [ -n "$(names_among "$(symbols_of_type "$syms" "U")" "${prefixed[@]}")" ] ||
      complain "$obj: references no posre_ entry point"
    [ $fail = "$before" ] && echo "ok: $obj calls posre_ entry points and names no standard one"
  done
  ;;
link-guard)
  [ $# -eq 1 ] || { echo "usage: $0 link-guard EXE" >&2; exit 1; }
  exe=$1
  if ! syms=$("$NM" "$exe" 2>&1); then
    complain "$NM $exe: $syms"
  else
    for f in $(names_among "$(symbols_of_type "$syms" "U")" "${standard[@]}"); do
      complain "$exe: $f is not defined by posre and would resolve to the C library"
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
    expected=$(read_list "$list")
    if ! d=$(diff <(echo "$expected") <(echo "$actual")); then
      complain "exported unmangled symbols of $lib differ from $list (< missing, > unexpected):"
      echo "$d" >&2
    else
      echo "ok: $lib exports exactly the symbols of $list"
    fi
    std=$(names_among "$(awk 'NF == 3 { print $3 }' <<<"$raw")" "${standard[@]}")
    if [ -n "$std" ]; then
      complain "$lib defines standard names:" $std
    else
      echo "ok: $lib defines no standard name"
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
  # keeps no mutable state but the interface's syntax word.  Constant
  # tables must need no relocation, so that they land in read-only data.
  if ! all=$("$NM" --defined-only "$lib" 2>&1); then
    complain "$NM $lib: $all"
  else
    writable=$(awk 'NF == 3 && $2 ~ /^[BbDdGgSs]$/ { print $3 }' <<<"$all" |
               grep -Ev '^(posre_re_syntax_options$|\.|_ZTH|__asan|___asan|__odr_asan|__ubsan|__sanitizer|__sancov)' |
               LC_ALL=C sort -u)
    if [ -n "$writable" ]; then
      complain "$lib has writable data besides posre_re_syntax_options:"
      echo "$writable" >&2
    else
      echo "ok: $lib has no writable data besides posre_re_syntax_options"
    fi
  fi
  ;;
shared-library)
  [ $# -eq 2 ] || { echo "usage: $0 shared-library LIB.so LIST" >&2; exit 1; }
  lib=$1 list=$2
  if ! raw=$("$NM" -D "$lib" 2>&1) || ! raw_defined=$("$NM" -D --defined-only "$lib" 2>&1); then
    complain "$NM -D $lib: $raw"
  else
    defined=$(symbols_of_type "$raw_defined" "[A-Za-z]" | LC_ALL=C sort -u)
    if ! d=$(diff <(read_list "$list") <(echo "$defined")); then
      complain "dynamic symbols of $lib differ from $list (< missing, > unexpected):"
      echo "$d" >&2
    else
      echo "ok: $lib exports exactly the $(grep -c . <<<"$defined") posre_ names of $list"
    fi
    std=$(names_among "$(symbols_of_type "$raw" "[A-Za-z]")" "${standard[@]}")
    if [ -n "$std" ]; then
      complain "$lib names standard entry points:" $std
    else
      echo "ok: $lib neither defines nor references a standard name"
    fi
    writable=$(symbols_of_type "$raw_defined" "[BbDdGgSs]" | grep -vxF posre_re_syntax_options)
    if [ -n "$writable" ]; then
      complain "$lib exports writable data besides posre_re_syntax_options:" $writable
    fi
  fi
  soname=$("$READELF" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
  if [[ "$soname" =~ ^libposre\.so\.[0-9]+$ ]]; then
    echo "ok: $lib has soname $soname"
  else
    complain "$lib: soname '$soname' is not libposre.so.N"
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
  echo "usage: $0 executables|shared-executables|objects|link-guard|library|shared-library|includes|depfiles ..." >&2
  exit 2
  ;;
esac
exit $fail
