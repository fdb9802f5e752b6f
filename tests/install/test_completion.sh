#!/usr/bin/env bash
# The bash completion, sourced as bash-completion would and asked as bash
# asks: the words so far and the one under the cursor. test_completion.sh
# COMPLETION TONEJOLT
set -uo pipefail
source "$1"
exe=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/photos"
touch "$scratch/photo.png"
cd "$scratch" || exit 1

failures=0
# Words before the cursor | the word at the cursor | the completions wanted.
cases=(
  "|--mo|--mode"
  "--mode|l|last-values"
  "--mode|non|noninteractive"
  "--format|ti|tif tiff"
  "--format|=|png jpg jpeg tif tiff webp gif ppm pgm pnm avif heic heif"
  "--format|he|heic heif"
  "--format =|we|webp"
  "-o|pho|photos"
  "--quiet|pho|photo.png photos"
  "--hue||"
  "|--stri|--strip"
  "--quiet|--pl|--plug-in"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r before cur wanted <<<"$entry"
  read -ra words <<<"$before"
  COMP_WORDS=("$exe" "${words[@]}" "$cur")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _tonejolt
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  want=$(printf '%s\n' $wanted | sort | tr '\n' ' ')
  if [[ $got != "$want" ]]; then
    echo "tonejolt $before $cur<TAB>: got '$got', wanted '$want'"
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
