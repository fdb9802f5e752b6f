# Bash completion for tonejolt: the long options as its --help lists them,
# the values of --mode and --format, folders after -o, file names otherwise.

_tonejolt() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  # --format=png: bash splits at the '=', the option is the word before it.
  if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == = ]]; then
    cur=
  fi
  COMPREPLY=()
  case $prev in
  --mode)
    mapfile -t COMPREPLY < <(compgen -W 'interactive noninteractive last-values' -- "$cur")
    return
    ;;
  --format)
    mapfile -t COMPREPLY < <(compgen -W \
      'png jpg jpeg tif tiff webp gif ppm pgm pnm avif heic' -- "$cur")
    return
    ;;
  -o | --output-dir)
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    return
    ;;
  --holdness | --hue | --saturation | --value | --seed | -j | --jobs | --select | --ellipse | \
    --quality | --timeout)
    return
    ;;
  esac
  if [[ $cur == -* ]]; then
    # The program's own list, so that a new option completes with no edit.
    local options
    options=$("${COMP_WORDS[0]}" --help 2>/dev/null | grep -oE -- '--[a-z][a-z-]*' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -o filenames -F _tonejolt tonejolt
