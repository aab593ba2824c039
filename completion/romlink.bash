# Bash completion for romlink: the option words, and file names for their
# values and for the output. Installed as
# share/bash-completion/completions/romlink.

_romlink() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  # Walk the words as romlink reads them: an option word takes the next
  # word as its file name, whatever it looks like.
  local i=1 value=0
  while ((i < COMP_CWORD)); do
    case ${COMP_WORDS[i]} in
      --beg | --rom | --end | --csv)
        if ((i + 1 == COMP_CWORD)); then
          value=1
          break
        fi
        i=$((i + 2))
        ;;
      *) i=$((i + 1)) ;;
    esac
  done

  if ((!value)) && [[ $cur == -* ]]; then
    local words='--beg --rom --end --csv'
    # --help and --version mean something only as the one argument.
    ((COMP_CWORD == 1)) && words+=' --help --version'
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    return
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

complete -F _romlink romlink
