# bash completion for tavrix: commands, their subcommands and options, and file names where a
# file is expected.
_tavrix() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }

  local common="--device --state --timeout --trace --json -q --quiet -v --verbose --sim-away
    --sim-leave-at --sim-latency --help --version"
  local commands="scan unlock lock set-key custom-data params log version call sim"

  case $prev in
    --state | -o | --output)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --device)
      COMPREPLY=($(compgen -W "pn532_uart:/dev/ttyUSB0 pn53x_usb acr122_usb" -- "$cur"))
      return
      ;;
    --user)
      COMPREPLY=($(compgen -W "normal supervisor" -- "$cur"))
      return
      ;;
    --method)
      COMPREPLY=($(compgen -W "single voltage timer" -- "$cur"))
      return
      ;;
    --voltage)
      COMPREPLY=($(compgen -W "low medium high" -- "$cur"))
      return
      ;;
    --timeout | --sim-leave-at | --sim-latency | --password | --secret | --runtime | --p1 | --p2 | --id)
      return
      ;;
  esac

  # The command and subcommand given so far.
  local i command="" sub=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --state | --device | --timeout | --sim-leave-at | --sim-latency) ((i++)) ;;
      -*) ;;
      *)
        if [[ -z $command ]]; then
          command=${words[i]}
        elif [[ -z $sub && ($command == custom-data || $command == sim) ]]; then
          sub=${words[i]}
        fi
        ;;
    esac
  done

  local options=""
  case $command in
    "") COMPREPLY=($(compgen -W "$commands $common" -- "$cur")); return ;;
    unlock | lock) options="--password --password-stdin" ;;
    set-key) options="--password --password-stdin --secret" ;;
    params) options="--password --password-stdin --user --method --voltage --runtime --p1 --p2" ;;
    log | version) options="--password --password-stdin --user" ;;
    call) options="--password --password-stdin --user" ;;
    custom-data)
      case $sub in
        "") COMPREPLY=($(compgen -W "read write" -- "$cur")); return ;;
        write) [[ $cur != -* ]] && { COMPREPLY=($(compgen -f -- "$cur")); return; } ;;
        read) options="-o --output" ;;
      esac
      ;;
    sim)
      case $sub in
        "") COMPREPLY=($(compgen -W "show reset set-password set-secret set-log" -- "$cur")); return ;;
        reset) options="--password --secret --id --not-new --unlocked" ;;
      esac
      ;;
  esac
  COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
}
complete -F _tavrix tavrix
