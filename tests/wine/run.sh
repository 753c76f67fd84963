#!/usr/bin/env bash
# Runs the cross-built ddb.exe through wine, as a Windows user would: every golden case of
# tests/cases and every example (the wanted bytes with CR LF line ends), the usage message, the
# pause, and the cases of Windows's own: its path forms, names outside the ANSI code page, bytes
# a text mode would eat, outputs that are read-only, held by another program or killed
# mid-write; and whole runs one after another on every thread.
#   tests/wine/run.sh [BUILD-DIR]      (default build-win, as `make windows` leaves it)
# Prints one line per failure and `wine: N passed, M failed`; exits 1 on any failure.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build-win}" && pwd)
exe=$build/ddb.exe
holdfile=$build/tests/wine/holdfile.exe
for f in "$exe" "$holdfile"; do
  [ -f "$f" ] || { echo "wine: $f is missing; run make windows first"; exit 1; }
done

work=$(mktemp -d)
# A prefix of our own, made afresh: nothing from an earlier run or from the user's wine. No
# debug chatter, no offer to install Mono or Gecko (which would want a display).
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The script works on bytes. wine runs in a UTF-8 locale, through which it turns the non-ASCII
# names of our command lines into UTF-16; its ANSI code page is then Windows-1252.
export LC_ALL=C
utf8=C.UTF-8
cleanup() {
  wineserver -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
# One server for every run, started first so that the prefix's own services stay with it too:
# each run then costs a fraction of a second instead of a second. The first start builds the
# prefix; it needs no display and no answer, and the bound is for a wine that would hang.
mkdir "$WINEPREFIX"
LC_ALL=$utf8 wineserver -p
if ! LC_ALL=$utf8 timeout 600 wineboot --init </dev/null >"$work/wineboot.log" 2>&1; then
  cat "$work/wineboot.log"
  echo "wine: wineboot failed"
  exit 1
fi

passed=0
failed=0
check() {  # check LABEL CONDITION-STATUS [DETAIL]
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1${3:+: $3}"
  fi
}
same() {  # same LABEL FILE EXPECTED-FILE
  cmp -s "$2" "$3"
  check "$1" $? "$(cmp "$2" "$3" 2>&1 | head -1)"
}

crlf() { perl -pe 's/\n/\r\n/' "$1"; }

usage=$'Nem megfelel\xF5 ind\xEDt\xE1s, k\xE9t param\xE9tert meg kell adni!\r\n'
badinput=$'Nem siker\xFClt megnyitni a bemeneti f\xE1jlt: '
badoutput=$'Nem siker\xFClt ki\xEDrni a kimeneti f\xE1jlt: '

# ddb.exe with the given arguments, in $dir, standard input from /dev/null (no console, so no
# pause). Sets $code; standard output and error are in $work/stdout and $work/stderr.
# Now and then wine's own Linux loader fails an assertion as the wine process exits, after
# ddb.exe has ended (exit code 127, "Inconsistency detected by ld.so" on standard error): that
# run says nothing of ddb, so it runs once more, unless its output is its input, which a second
# run would evaluate again.
ddb() {
  (cd "$dir" && LC_ALL=$utf8 wine "$exe" "$@" </dev/null >"$work/stdout" 2>"$work/stderr")
  code=$?
  if [ "$code" -eq 127 ] && grep -q '^Inconsistency detected by ld\.so' "$work/stderr" &&
    { [ $# -lt 2 ] || [ "$1" != "$2" ]; }; then
    echo "wine: its loader failed as it exited; running again: ddb.exe $*"
    (cd "$dir" && LC_ALL=$utf8 wine "$exe" "$@" </dev/null >"$work/stdout" 2>"$work/stderr")
    code=$?
  fi
}
# A fresh directory for one case.
fresh() {
  dir=$work/case
  rm -rf "$dir"
  mkdir "$dir"
}
# The run succeeded quietly and wrote `got` as `want` with CR LF line ends.
wholerun() {  # wholerun LABEL GOT WANT-WITH-LF
  check "$1: exit code" $((code != 0)) "$code, $(head -c 300 "$work/stderr")"
  check "$1: quiet" $(($(cat "$work/stdout" "$work/stderr" | wc -c) != 0)) \
    "$(cat "$work/stdout" "$work/stderr" | head -c 300)"
  crlf "$3" >"$work/want"
  same "$1: output" "$2" "$work/want"
}
# Only the named files are left in $dir (or in $dir/$within): no temporary.
only() {  # only LABEL NAME...
  local label=$1 want got
  shift
  want=$(printf '%s\n' "$@" | sort)
  got=$(find "$dir/${within:-}" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
  [ "$got" = "$want" ]
  check "$label: files left" $? "$(echo "$got" | tr '\n' ' ')"
}
# The run failed with one message line on standard error: the message, the path as shown,
# ": ", the system's reason, CR LF.
message() {  # message LABEL TEXT SHOWN-PATH
  local want="$2$3: "
  check "$1: exit code" $((code != 1)) "$code"
  [ "$(head -c ${#want} "$work/stderr")" = "$want" ] &&
    [ "$(wc -c <"$work/stderr")" -gt $((${#want} + 2)) ] &&
    [ "$(tr -cd '\n' <"$work/stderr" | wc -c)" -eq 1 ] &&
    [ "$(tail -c 2 "$work/stderr" | od -An -c | tr -d ' ')" = '\r\n' ] &&
    [ "$(wc -c <"$work/stdout")" -eq 0 ]
  check "$1: message" $? "$(cat -v "$work/stderr" "$work/stdout")"
}

echo "== golden cases and examples"
for case in "$root"/tests/cases/*/; do
  name=$(basename "$case")
  fresh
  cp "$case/in.db" "$dir/in.db"
  ddb in.db out.db
  wholerun "$name" "$dir/out.db" "$case/want.db"
done
for example in "$root"/examples/*.db; do
  case $example in *.out.db) continue ;; esac
  name=$(basename "$example" .db)
  fresh
  cp "$example" "$dir/in.db"
  ddb in.db out.db
  wholerun "example $name" "$dir/out.db" "${example%.db}.out.db"
done

echo "== usage"
fresh
cp "$root/examples/family.db" "$dir/in.db"
for args in "" "in.db"; do
  # shellcheck disable=SC2086  # no argument, or one
  ddb $args
  check "usage with '$args': exit code" $((code != 0)) "$code"
  printf '%s' "$usage" >"$work/want"
  same "usage with '$args': standard output" "$work/stdout" "$work/want"
  check "usage with '$args': standard error" $(($(wc -c <"$work/stderr") != 0))
done
only "usage" in.db

echo "== the pause"
# Every other run has no console for standard input and must not pause: their standard
# output is checked to be empty. On a terminal, wine gives the program a console, and the
# command processor's PAUSE prompts and takes the key that is already waiting.
fresh
printf x | LC_ALL=$utf8 timeout 300 script -qec "wine $(printf %q "$exe")" /dev/null \
  >"$work/console"
code=$?
check 'pause on a console: exit code' $((code != 0)) "$code"
grep -qa 'Press any key' "$work/console"
check 'pause on a console: the prompt' $? "$(cat -v "$work/console" | tail -c 300)"

# One small database for the Windows cases, and what ddb makes of it.
small=$work/small.db
printf 'p(X)<-q(X)\n\nq(a)\n%s\n%s\n\n' "'y'" "'x'" >"$small"
smallout=$work/small.out.db
printf 'p(X)<-q(X)\n\nq(a)\n%s\n%s\n\np(X)\n%s\n%s\n\n' "'x'" "'y'" "'x'" "'y'" >"$smallout"

echo "== path forms"
fresh
mkdir "$dir/sub"
cp "$small" "$dir/sub/in.db"
ddb 'sub\in.db' 'sub\out.db'
wholerun 'backslashes' "$dir/sub/out.db" "$smallout"
only 'backslashes' sub
ddb 'sub/in.db' 'sub\mixed.db'
wholerun 'slash and backslash' "$dir/sub/mixed.db" "$smallout"
windir=$(winepath -w "$dir")
ddb "$windir\\sub\\in.db" "$windir\\sub\\drive.db"
wholerun "drive letter ($windir)" "$dir/sub/drive.db" "$smallout"
ddb "\\\\?\\$windir\\sub\\in.db" "\\\\?\\$windir\\sub\\long.db"
wholerun 'the \\?\ form' "$dir/sub/long.db" "$smallout"
ddb 'sub\in.db' "${windir:0:2}out.db"  # a drive's current directory
wholerun 'drive-relative' "$dir/out.db" "$smallout"
within=sub only 'path forms' drive.db in.db long.db mixed.db out.db

echo "== names outside the ANSI code page"
fresh
cp "$small" "$dir/t"$'\xC5\x91'".db"                 # t, o with double acute
ddb "t"$'\xC5\x91'".db" "ki"$'\xE2\x82\xAC\xF0\x9F\x99\x82'".db"  # ki, euro sign, a smiley
wholerun 'non-ASCII names' "$dir/ki"$'\xE2\x82\xAC\xF0\x9F\x99\x82'".db" "$smallout"
# The path in a message is in the ANSI code page, as the message is: these two letters have
# the same codes in Windows-1250 and 1252, and the one 1252 lacks becomes a question mark.
ddb "hi"$'\xC3\xA1'"nyz"$'\xC3\xB3\xC5\x91'".db" out.db
message 'missing non-ASCII input' "$badinput" "hi"$'\xE1'"nyz"$'\xF3'"?.db"
only 'missing non-ASCII input' "t"$'\xC5\x91'".db" "ki"$'\xE2\x82\xAC\xF0\x9F\x99\x82'".db"

echo "== bytes a text mode would change"
fresh
# 0x1A ends a file read in text mode; CR LF and LF line ends both read.
printf "\np(a)\n'x\x1Ay'\n'w'\n\nr(b)\n'z'\n\n" >"$dir/lf.db"
printf "\r\np(a)\r\n'x\x1Ay'\r\n'w'\r\n\r\nr(b)\r\n'z'\r\n\r\n" >"$dir/crlf.db"
printf "\np(a)\n'w'\n'x\x1Ay'\n\nr(b)\n'z'\n\n" >"$work/want.lf"
ddb lf.db lf.out
wholerun '0x1A in a cell, LF input' "$dir/lf.out" "$work/want.lf"
ddb crlf.db crlf.out
wholerun '0x1A in a cell, CR LF input' "$dir/crlf.out" "$work/want.lf"

echo "== replacing outputs"
fresh
cp "$small" "$dir/db.db"
ddb db.db db.db
wholerun 'same input and output' "$dir/db.db" "$smallout"
only 'same input and output' db.db
cp "$small" "$dir/in.db"
printf 'old\r\n' >"$dir/out.db"
ddb in.db out.db
wholerun 'existing output' "$dir/out.db" "$smallout"
only 'existing output' db.db in.db out.db
ddb in.db NUL
wholerun 'NUL' /dev/null /dev/null
only 'NUL' db.db in.db out.db

echo "== outputs that cannot be replaced"
fresh
cp "$small" "$dir/in.db"
printf 'precious\r\n' >"$dir/ro.db"
chmod 444 "$dir/ro.db"  # wine shows a file no one may write as read-only
ddb in.db ro.db
message 'read-only output' "$badoutput" ro.db
printf 'precious\r\n' >"$work/want"
same 'read-only output: old file whole' "$dir/ro.db" "$work/want"
only 'read-only output' in.db ro.db
ddb in.db 'nosuchdir\out.db'
message 'output in a missing directory' "$badoutput" 'nosuchdir\out.db'
mkdir "$dir/adir"
ddb in.db adir
message 'directory as output' "$badoutput" adir
ddb missing.db ro.db
message 'missing input' "$badinput" missing.db
only 'missing input' adir in.db ro.db

# Another program holds the output open: without sharing, ddb must give way; sharing reading
# and writing but not deletion, the rename is refused and the text is copied in.
for share in none readwrite; do
  fresh
  cp "$small" "$dir/in.db"
  printf 'old\r\n' >"$dir/held.db"
  mkfifo "$work/control" "$work/ready"
  (cd "$dir" && LC_ALL=$utf8 exec wine "$holdfile" held.db "$share" <"$work/control" \
    >"$work/ready") &
  holder=$!
  exec 3>"$work/control"
  read -r word <"$work/ready"
  [ "${word%$'\r'}" = held ]
  check "held ($share): the holder has it" $? "$word"
  ddb in.db held.db
  exec 3>&-
  wait "$holder"
  rm -f "$work/control" "$work/ready"
  if [ "$share" = none ]; then
    message "held without sharing" "$badoutput" held.db
    printf 'old\r\n' >"$work/want"
    same "held without sharing: old file whole" "$dir/held.db" "$work/want"
  else
    wholerun "held with read and write sharing" "$dir/held.db" "$smallout"
  fi
  only "held ($share)" in.db held.db
done

# A database of 10^5 rows of 16 cells, about 15 MB. The rows are numbered with leading zeros,
# so they are already in the order ddb sorts them into, and a whole run writes the input with
# CR LF line ends.
bigrows() {
  perl -e 'print "\nbig(", join(",", map {"c$_"} 0..15), ")\n";
           for my $r (1..100000) { print join(",", map {sprintf "r%06d_%02d", $r, $_} 0..15), "\n" }
           print "\n"'
}

echo "== killed while writing"
fresh
# Output enough that the kill lands while the temporary is being written.
bigrows >"$dir/in.db"
crlf "$dir/in.db" >"$work/new"
printf 'old\r\n' >"$dir/out.db"
(cd "$dir" && LC_ALL=$utf8 exec wine "$exe" in.db out.db </dev/null >/dev/null 2>&1) &
run=$!
# Waits for the temporary, not for a time: the run is killed as soon as it appears. A run that
# hangs before it ever writes fails the check after a minute rather than holding CI up.
seen=0
waited=$SECONDS
until compgen -G "$dir/.out.db.*" >/dev/null && seen=1; do
  kill -0 "$run" 2>/dev/null || break
  [ $((SECONDS - waited)) -lt 60 ] || break
done
{
  kill -9 "$run"
  wait "$run"
} 2>/dev/null
check 'killed while writing: the temporary appeared' $((seen != 1))
# The server closes a dead process's handles, and so deletes its temporary, on its own time:
# wait for that, with a bound, rather than assume a round trip is enough.
for _ in $(seq 200); do
  compgen -G "$dir/.out.db.*" >/dev/null || break
  sleep 0.05
done
printf 'old\r\n' >"$work/old"
cmp -s "$dir/out.db" "$work/old" || cmp -s "$dir/out.db" "$work/new"
check 'killed while writing: the old or the new output whole' $? "$(wc -c <"$dir/out.db") bytes"
only 'killed while writing' in.db out.db

echo "== runs on every thread, one after another"
# The threads hand each run over and sleep between runs: a wake that is lost leaves them all
# asleep for good. Twenty whole runs of 10^5 rows, each bounded, and each writing the rows.
fresh
bigrows >"$dir/in.db"
crlf "$dir/in.db" >"$work/new"
stuck=0
for round in $(seq 20); do
  rm -f "$dir/out.db"
  (cd "$dir" && LC_ALL=$utf8 timeout 60 wine "$exe" in.db out.db </dev/null >/dev/null 2>&1)
  code=$?
  if [ "$code" -ne 0 ] || ! cmp -s "$dir/out.db" "$work/new"; then
    stuck=$round
    break
  fi
done
check 'runs on every thread: twenty whole runs' $((stuck != 0)) "run $stuck, exit code $code"

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
