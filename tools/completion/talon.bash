# bash completion for the talon tool. Commands come from `talon --help` and
# each command's options from `talon COMMAND --help`, so the completion
# follows the tool it completes.
_talon() {
  local cur prev command words
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    words=$("${COMP_WORDS[0]}" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p')
    mapfile -t COMPREPLY < <(compgen -W "$words --help --version" -- "$cur")
    return
  fi
  command=${COMP_WORDS[1]}
  case $prev in
    --returns)
      mapfile -t COMPREPLY < <(compgen -W "octet char short ushort long ulong string seq" -- "$cur")
      return ;;
    --timeout | --size | --calls | --key | --endpoint | --batch | --threads)
      return ;;
  esac
  case $cur in
    seq@* | string@*)
      local type=${cur%%@*}
      mapfile -t COMPREPLY < <(compgen -f -- "${cur#*@}" | sed "s/^/$type@/")
      return ;;
    -*)
      words=$("${COMP_WORDS[0]}" "$command" --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u)
      mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
      return ;;
  esac
  if [ "$command" = call ] && [ "$COMP_CWORD" -ge 4 ]; then
    mapfile -t COMPREPLY < <(compgen -W "octet: char: short: ushort: long: ulong: string: seq: seq@ string@" -- "$cur")
    compopt -o nospace 2>/dev/null
  fi
}
complete -F _talon talon
