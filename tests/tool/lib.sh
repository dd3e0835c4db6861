# Helpers for the tool and example tests (POSIX sh). Source it, then call
# start_server; the server is killed when the script exits, however it
# exits. Programs of a Windows build (.exe) run under the emulator the build
# names in $TALON_EMULATOR (wine), and end their lines with CRLF: what they
# print is read with the CRs dropped.

scratch=$(mktemp -d "${TMPDIR:-/tmp}/talon-test.XXXXXX")
server_pid=
failures=0

cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

crlf=
# program NAME PATH: sets $NAME to the command that runs the program at
# PATH: PATH itself, or for a .exe a script in $scratch that starts it under
# the emulator (exec, so that a server's pid is the emulator's).
program() {
  case $2 in
  *.exe)
    crlf=1
    [ -n "${TALON_EMULATOR:-}" ] || {
      echo "$2 is a Windows program and TALON_EMULATOR is not set" >&2
      exit 1
    }
    mkdir -p "$scratch/bin"
    wrapper=$scratch/bin/$(basename "$2" .exe)
    printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$TALON_EMULATOR" "$2" >"$wrapper"
    chmod +x "$wrapper"
    eval "$1=\$wrapper"
    ;;
  *) eval "$1=\$2" ;;
  esac
}

# drop_cr FILE: FILE without the CRs of CRLF line ends, where programs write them.
drop_cr() {
  if [ -n "$crlf" ]; then
    tr -d '\r' <"$1" >"$1.lf" && mv "$1.lf" "$1"
  fi
}

# server_line N: line N of the server's standard output.
server_line() {
  sed -n "${1}p" "$scratch/server.out" | tr -d '\r'
}

# start_server LINES COMMAND...: runs COMMAND in the background and waits
# (at most 10 s) until it has printed LINES lines on standard output, which
# are then in $scratch/server.out.
start_server() {
  lines=$1
  shift
  : >"$scratch/server.out"
  "$@" >"$scratch/server.out" 2>"$scratch/server.err" &
  server_pid=$!
  tries=0
  while [ "$(wc -l <"$scratch/server.out")" -lt "$lines" ]; do
    if ! kill -0 "$server_pid" 2>/dev/null || [ $tries -ge 100 ]; then
      echo "server did not start:" >&2
      cat "$scratch/server.err" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
}

# stop_server: Ctrl-C, then the server's exit code in $server_status. A
# POSIX program sees SIGINT; the emulator turns it into the console's Ctrl-C
# event, which a Windows program handles (SIGTERM has no Windows
# counterpart).
stop_server() {
  kill -INT "$server_pid"
  tries=0
  while kill -0 "$server_pid" 2>/dev/null && [ $tries -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  if [ $tries -ge 100 ]; then
    fail "the server did not stop within 10 s of Ctrl-C"
    kill -KILL "$server_pid" 2>/dev/null
  fi
  server_status=0
  wait "$server_pid" || server_status=$?
  server_pid=
}

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect STATUS STDOUT STDERR COMMAND...: runs COMMAND and checks its exit
# status; STDOUT must be one whole line of its standard output, or, written
# as *TEXT, appear in it; STDERR must appear in its standard error. Empty
# texts are not checked.
expect() {
  want_status=$1
  want_out=$2
  want_err=$3
  shift 3
  status=0
  "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
  drop_cr "$scratch/out"
  drop_cr "$scratch/err"
  case $want_out in
    \**) out_match="-F -e" want_out=${want_out#\*} ;;
    *) out_match="-x -F -e" ;;
  esac
  if [ "$status" != "$want_status" ]; then
    fail "$* exited $status, want $want_status; stderr: $(cat "$scratch/err")"
  elif [ -n "$want_out" ] && ! grep -q $out_match "$want_out" "$scratch/out"; then
    fail "$* printed '$(cat "$scratch/out")', want '$want_out'"
  elif [ -n "$want_err" ] && ! grep -q -F -e "$want_err" "$scratch/err"; then
    fail "$* said '$(cat "$scratch/err")' on stderr, want '$want_err'"
  fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# json_is EXPR: the standard output of the last `expect` is one JSON object
# on one line, and the Python expression EXPR over it (as j) holds.
json_is() {
  if ! python3 -c '
import json, sys
lines = open(sys.argv[1]).read().splitlines()
if len(lines) != 1:
    sys.exit("want one line of JSON, got %d" % len(lines))
j = json.loads(lines[0])
if not eval(sys.argv[2]):
    sys.exit("does not hold: " + sys.argv[2])
' "$scratch/out" "$1" 2>"$scratch/json.err"; then
    fail "$(cat "$scratch/json.err") in '$(cat "$scratch/out")'"
  fi
}

# no_stdout: the last `expect` printed nothing on standard output.
no_stdout() {
  [ -s "$scratch/out" ] && fail "standard output should be empty, has '$(cat "$scratch/out")'"
  return 0
}
