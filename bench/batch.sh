#!/usr/bin/env bash
# A batch of 32 photographs of 4 megapixels on every core, against
# xargs -P $(nproc) running the single-file form on the same files, paired:
# each round runs both, one after the other, on an idle machine. Prints
# every time, then the best batch over the best xargs round.
# Usage: bench/batch.sh [build/tonejolt] [ROUNDS]
set -euo pipefail
tonejolt=$(realpath "${1:-build/tonejolt}")
rounds=${2:-3}
photo=/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

# 32 different 2560 x 1600 pieces of the photograph, as PNG files.
mkdir "$work/in"
for i in $(seq 0 31); do
  vips crop "$photo" "$work/in/photo$i.png" $(((i % 8) * 380)) $(((i / 8) * 390)) 2560 1600
done

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }
best_batch=999999
best_xargs=999999
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/xargs" "$work/batch"
  mkdir "$work/xargs"
  start=$(now)
  (cd "$work/in" && ls | xargs -P "$cores" -I{} "$tonejolt" --quiet {} "$work/xargs/{}")
  xargs_time=$(since "$start")

  start=$(now)
  "$tonejolt" --quiet -o "$work/batch" "$work"/in/*.png 2>/dev/null
  batch_time=$(since "$start")
  printf 'round %d: xargs -P %d %.3f s, batch -j %d %.3f s\n' "$round" "$cores" "$xargs_time" \
    "$cores" "$batch_time"
  best_xargs=$(least "$xargs_time" "$best_xargs")
  best_batch=$(least "$batch_time" "$best_batch")
done
[ "$(ls "$work/batch" | wc -l)" -eq 32 ] && [ "$(ls "$work/xargs" | wc -l)" -eq 32 ]
printf 'best: xargs %.3f s, batch %.3f s, ratio %.3f (at most 1.2 wanted)\n' "$best_xargs" \
  "$best_batch" "$(awk -v a="$best_batch" -v b="$best_xargs" 'BEGIN { print a / b }')"
