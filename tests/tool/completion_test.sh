#!/bin/sh
# Bash completion of the talon tool in a real interactive bash: each line is
# typed, TAB pressed once, and the line as readline leaves it compared, with
# what the completion offered. bash splits the line at ':', '@' and '=' as
# it splits any command line; the completion must see whole URLs and
# seq@FILE words all the same. Run without and with the bash-completion
# package loaded.
# Usage: completion_test.sh PATH_TO_TALON COMPLETION_SCRIPT
set -u
case $1 in
*.exe)
  echo "skipped: a Windows build has no bash completion"
  exit 77
  ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
talon_dir=$(cd "$(dirname "$1")" && pwd)
completion=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ "$(basename "$1")" = talon ] || {
  echo "the tool must be named talon, not $(basename "$1")" >&2
  exit 1
}
command -v bash >/dev/null 2>&1 || {
  echo "bash is missing: the completion cannot be checked" >&2
  exit 1
}

mkdir -p "$scratch/files/sub"
: >"$scratch/files/payload.bin"
: >"$scratch/files/two words"
f=$scratch/files
url=iiop://127.0.0.1:1/Echo
operations="_is_a add count delay echo echo_string fail ping"

# typed line | the line after one TAB | what was offered (sorted; - for
# nothing, * when the line alone tells)
cat >"$scratch/cases" <<EOF
talon se|talon serve |serve
talon pr|talon proxy |proxy
talon proxy --to ii|talon proxy --to iiop|*
talon proxy --to=u|talon proxy --to=uiop://|*
talon proxy --to $url --k|talon proxy --to $url --key |--key
talon de|talon de|decode demo
talon call $url |talon call $url |$operations
talon call '$url' |talon call '$url' |$operations
talon call --timeout 5 $url |talon call --timeout 5 $url |$operations
talon call $url echo_s|talon call $url echo_string |echo_string
talon call $url add lo|talon call $url add long:|*
talon call $url add long:1 ul|talon call $url add long:1 ulong:|*
talon call $url echo seq|talon call $url echo seq|*
talon call $url echo seq@$f/pay|talon call $url echo seq@$f/payload.bin |*
talon call $url echo string@$f/s|talon call $url echo string@$f/sub/|*
talon call $url echo seq@$f/t|talon call $url echo seq@$f/two\\ words |*
talon call ii|talon call iiop|*
talon call iiops|talon call iiops://|*
talon call iiop:|talon call iiop://|*
talon call $url x --returns long,st|talon call $url x --returns long,string |long,string
talon call $url x --returns=lo|talon call $url x --returns=long |*
talon ping --|talon ping --|--ca --cert --help --json --key --timeout
talon ping $url --j|talon ping $url --json |--json
talon bench $url --b|talon bench $url --batch |--batch
talon decode --h|talon decode --help |--help
talon help ca|talon help call |call
talon serve --key |talon serve --key |-
talon serve --endpoint a,iiop,127.0.0.1,0,IDLE=3 --v|talon serve --endpoint a,iiop,127.0.0.1,0,IDLE=3 --verbose |--verbose
EOF

# check VARIANT [PACKAGE_SCRIPT]: completes every case and compares.
check() {
  variant=$1
  shift
  cut -d'|' -f1 "$scratch/cases" |
    PATH="$talon_dir:$PATH" python3 "$here/readline_complete.py" "$completion" "$@" \
      >"$scratch/results" 2>"$scratch/results.err" || {
    fail "$variant: the completion did not run: $(cat "$scratch/results.err")"
    return
  }
  tab=$(printf '\t')
  exec 3<"$scratch/results"
  while IFS='|' read -r typed want_line want_offered; do
    IFS="$tab" read -r got_line got_offered <&3 || got_line="(no result)" got_offered=
    if [ "$got_line" != "$want_line" ]; then
      fail "$variant: '$typed' TAB gave '$got_line', want '$want_line' (offered: $got_offered)"
    elif [ "$want_offered" != "*" ] && [ "$got_offered" != "$want_offered" ]; then
      fail "$variant: '$typed' TAB offered '$got_offered', want '$want_offered'"
    fi
  done <"$scratch/cases"
  exec 3<&-
}

# Relative paths complete from where the test runs: the scratch directory.
cd "$scratch" || exit 1
check "plain bash"
package=/usr/share/bash-completion/bash_completion
if [ -f "$package" ]; then
  check "with bash-completion" "$package"
else
  echo "bash-completion is not installed: checked in plain bash only"
fi
finish
