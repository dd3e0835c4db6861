# bash completion for the talon tool. Commands come from `talon --help` and
# each command's options from `talon COMMAND --help`, so the completion
# follows the tool it completes.
#
# bash splits the line at every character of COMP_WORDBREAKS, ':', '@' and
# '=' among them: an object URL reaches COMP_WORDS as five pieces, seq@FILE
# as three. The pieces are glued back into the words the tool will see, and
# what is offered is cut to the text after the word's last break character,
# which is all that readline replaces. None of it needs the bash-completion
# package, and it works the same with the package loaded.

# Sets words, cword and cur from COMP_WORDS, COMP_LINE and COMP_POINT: pieces
# that touch in the line (no white space between them) with ':', '@' or '='
# at the seam are one word. cur is its text up to the cursor.
_talon_words() {
  local i piece rest blank offset=0 start=0 previous=
  words=()
  cword=-1
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    piece=${COMP_WORDS[i]}
    rest=${COMP_LINE:offset}
    blank=${rest%%[![:space:]]*}
    offset=$((offset + ${#blank}))
    if ((i > 0)) && [ -z "$blank" ] && [[ ${previous: -1} == [:@=] || ${piece:0:1} == [:@=] ]]; then
      words[${#words[@]} - 1]+=$piece
    else
      words+=("$piece")
      ((i <= COMP_CWORD)) && start=$offset
    fi
    ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
    previous=$piece
    offset=$((offset + ${#piece}))
  done
  cur=
  ((COMP_POINT > start)) && cur=${COMP_LINE:start:COMP_POINT-start}
}

# Cuts each of COMPREPLY, candidates for the whole of cur, to the text that
# readline replaces: what follows cur's last word-break character, or for
# '@', which bash leaves in the text it completes, that character on.
_talon_trim() {
  local i head=
  for ((i = ${#cur} - 1; i >= 0; i--)); do
    if [[ $COMP_WORDBREAKS == *"${cur:i:1}"* ]]; then
      head=${cur:0:i+1}
      [ "${cur:i:1}" = @ ] && head=${cur:0:i}
      break
    fi
  done
  if [ -n "$head" ] && [ ${#COMPREPLY[@]} -gt 0 ]; then
    COMPREPLY=("${COMPREPLY[@]#"$head"}")
  fi
}

# COMPREPLY: $2 and each word of $1 that starts with what cur holds after $2
# (cur itself when $2 is empty).
_talon_offer() {
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "${cur#"$2"}")
  if [ ${#COMPREPLY[@]} -gt 0 ]; then
    COMPREPLY=("${COMPREPLY[@]/#/$2}")
  fi
}

# The options of a command that take a value, as its --help writes them
# ("--timeout MS"), one line with a space on either side of each.
_talon_valued() {
  echo " $("${words[0]}" "$1" --help 2>/dev/null | grep -o -- '--[a-z][a-z-]* [A-Z]' | sed 's/ .*//' | sort -u |
    tr '\n' ' ') "
}

# How many of the words before the current one are arguments, neither
# options nor the values of those in $valued.
_talon_position() {
  local i count=0
  for ((i = 2; i < cword; i++)); do
    case ${words[i]} in
      --*=*) ;;
      -?*) [[ $valued == *" ${words[i]} "* ]] && i=$((i + 1)) ;;
      *) count=$((count + 1)) ;;
    esac
  done
  echo "$count"
}

# An argument of `talon call` after the operation: a type, or a file after
# seq@ and string@.
_talon_argument() {
  case $cur in
    seq@* | string@*)
      # Files by hand, not with -o filenames: readline would look for the
      # file under the text it inserts, '@' included. A directory ends in
      # '/' and, alone, takes no space, so the path can go on.
      local type=${cur%%@*}@ path
      COMPREPLY=()
      while IFS= read -r path; do
        [ -d "$path" ] && path+=/
        COMPREPLY+=("$type$(printf %q "$path")")
      done < <(compgen -f -- "${cur#"$type"}")
      if [ ${#COMPREPLY[@]} -eq 1 ] && [[ ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
      fi
      ;;
    *)
      _talon_offer "octet: char: short: ushort: long: ulong: string: seq: seq@ string@"
      compopt -o nospace 2>/dev/null
      ;;
  esac
}

# The commands, from the overview.
_talon_commands() {
  "${words[0]}" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p'
}

# The value of option $1 (with $2 before it in cur when given as --option=):
# the types of --returns, a list after its last comma; the schemes of a URL
# after proxy's --to; nothing for the rest.
_talon_value() {
  if [ "$1" = --returns ]; then
    local listed=${cur#"$2"}
    _talon_offer "octet char short ushort long ulong string seq" "$2${listed%"${listed##*,}"}"
  elif [ "$1" = --to ]; then
    _talon_offer "iiop:// iiops:// uiop://" "$2"
    compopt -o nospace 2>/dev/null
  fi
}

_talon() {
  local cur words cword command valued
  _talon_words
  ((cword >= 1)) || return
  if ((cword == 1)); then
    _talon_offer "$(_talon_commands) --help --version"
  else
    command=${words[1]}
    valued=$(_talon_valued "$command")
    if [[ $command == help || $command == --help || $command == -h ]]; then
      ((cword == 2)) && _talon_offer "$(_talon_commands)"
    elif [[ $cur == --*=* ]]; then
      _talon_value "${cur%%=*}" "${cur%%=*}="
    elif [[ $valued == *" ${words[cword - 1]} "* ]]; then
      _talon_value "${words[cword - 1]}"
    elif [[ $cur == -* ]]; then
      _talon_offer "$("${words[0]}" "$command" --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u) --help"
    else
      case $command:$(_talon_position) in
        call:0 | ping:0 | bench:0)
          _talon_offer "iiop:// iiops:// uiop:// miop://"
          compopt -o nospace 2>/dev/null ;;
        call:1) _talon_offer "echo echo_string add ping count fail delay _is_a" ;;
        call:*) _talon_argument ;;
      esac
    fi
  fi
  _talon_trim
}
complete -F _talon talon
