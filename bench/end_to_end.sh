#!/usr/bin/env bash
# The whole command on a 17.9-megapixel photograph, against ImageMagick's
# plain PNG-to-PNG conversion of the same file, measured in the same run.
# Usage: bench/end_to_end.sh [build/tonejolt]
set -euo pipefail
tonejolt=${1:-build/tonejolt}
photo=/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert "$photo" "$work/in.png"
hyperfine --warmup 1 --runs 5 --export-markdown "$work/result.md" \
  --command-name "convert in.png out.png" "convert $work/in.png $work/convert.png" \
  --command-name "tonejolt in.png out.png" "$tonejolt --quiet $work/in.png $work/tonejolt.png"
cat "$work/result.md"
ls -l "$work/in.png" "$work/convert.png" "$work/tonejolt.png" | awk '{print $5, $NF}'
