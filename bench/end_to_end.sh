#!/usr/bin/env bash
# The whole command on the 17.9-megapixel photograph against `vips copy` and
# ImageMagick's convert: PNG to PNG, JPEG to JPEG (quality 92 for all) on
# the photo as it ships (progressive, no restart markers), as the baseline
# file most cameras write and as one with a restart marker every MCU row,
# and JPEG to PNG. The commands of a case run paired and interleaved, their
# order turning every round, so that the load of a shared machine falls on
# all of them alike; the ratios are of the medians. Then tonejolt's own
# stages (TONEJOLT_TIMING): how long each took, when it began and ended;
# and, given an older tonejolt, PNG to PNG against it: on all cores, on one
# core (taskset -c 0, CPU time), a batch of 30 PNGs and of 30 JPEGs, the
# output's size and whether its pixels are the same under one seed.
# Usage: bench/end_to_end.sh [ROUNDS] [TONEJOLT] [OLDER_TONEJOLT]
set -euo pipefail
rounds=${1:-7}
tonejolt=$(realpath "${2:-build/tonejolt}")
older=${3:+$(realpath "$3")}
photo=/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$photo" in.jpg
convert in.jpg in.png
jpegtran -copy all in.jpg >base.jpg
jpegtran -copy all -restart 1 in.jpg >rst.jpg
export TONEJOLT_SEED=1

# Runs one command; its wall time and CPU time (user + system, the
# plug-in's process included) in seconds go to the end of WALL and CPU.
timed() {
  local wall=$1 cpu=$2 timing
  shift 2
  timing=$({ TIMEFORMAT='%3R %3U %3S'; time "$@" >/dev/null 2>err.last; } 2>&1) ||
    { echo "failed: $* ($(cat err.last))" >&2; exit 1; }
  echo "$timing" | awk '{ print $1 }' >>"$wall"
  echo "$timing" | awk '{ print $2 + $3 }' >>"$cpu"
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# run_case NAME LABEL|COMMAND...: every round runs each command once, the
# first command of a round one further along each time.
run_case() {
  local name=$1
  shift
  local -a labels=() commands=()
  for entry in "$@"; do
    labels+=("${entry%%|*}")
    commands+=("${entry#*|}")
  done
  local n=${#labels[@]}
  rm -f ./*.times ./*.cpu
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < n; k++)); do
      local i=$(((k + r) % n))
      # shellcheck disable=SC2086 # each command is words on purpose
      timed "$i.times" "$i.cpu" ${commands[$i]}
    done
  done
  echo "## $name ($rounds rounds, medians)"
  printf '%-32s %8s %8s %12s\n' command "wall s" "cpu s" "tonejolt/it"
  local base
  base=$(median 0.times)
  for ((i = 0; i < n; i++)); do
    local wall cpu
    wall=$(median "$i.times")
    cpu=$(median "$i.cpu")
    awk -v l="${labels[$i]}" -v w="$wall" -v c="$cpu" -v b="$base" \
      'BEGIN { printf "%-32s %8.3f %8.2f %12.3f\n", l, w, c, b / w }'
  done
  echo
}

run_case "PNG to PNG" \
  "tonejolt in.png out.png|$tonejolt --quiet in.png t.png" \
  "vips copy in.png out.png|vips copy in.png v.png" \
  "convert in.png out.png|convert in.png c.png"
run_case "JPEG to JPEG at quality 92" \
  "tonejolt in.jpg out.jpg|$tonejolt --quiet --quality 92 in.jpg t.jpg" \
  "vips copy in.jpg out.jpg[Q=92]|vips copy in.jpg v.jpg[Q=92]" \
  "convert -quality 92|convert in.jpg -quality 92 c.jpg"
for form in base rst; do
  run_case "JPEG ($form.jpg) to JPEG at quality 92" \
    "tonejolt $form.jpg out.jpg|$tonejolt --quiet --quality 92 $form.jpg t.jpg" \
    "vips copy $form.jpg out.jpg[Q=92]|vips copy $form.jpg v.jpg[Q=92]" \
    "convert -quality 92|convert $form.jpg -quality 92 c.jpg"
done
run_case "JPEG to PNG" \
  "tonejolt in.jpg out.png|$tonejolt --quiet in.jpg t.png" \
  "vips copy in.jpg out.png|vips copy in.jpg v.png" \
  "convert in.jpg out.png|convert in.jpg c.png"

# Each stage's time, and when it began and ended after the process started
# (medians of each, so that overlapping stages show as overlapping spans):
# a streamed run's header is the file read up to its first row and rows the
# decode, which runs beside the call; a staged run (TONEJOLT_STREAM=0) says
# read for both; write is the encode and the write;
# a tonejolt that says only how long a stage took gets only that column.
echo "## tonejolt's stages (TONEJOLT_TIMING, medians of $rounds; s)"
printf '%-14s %-6s %8s %8s %8s\n' files stage took began ended
for io in "in.png t.png" "in.jpg t.jpg" "base.jpg t.jpg" "rst.jpg t.jpg" "in.jpg t.png"; do
  rm -f stages
  for ((r = 0; r < rounds; r++)); do
    # shellcheck disable=SC2086
    TONEJOLT_TIMING=1 "$tonejolt" --quiet $io 2>>stages
  done
  for stage in header rows read call write; do
    # A stage this run does not have is left out.
    awk -v s="$stage" '$2 == s { found = 1 } END { exit !found }' stages || continue
    line=$(printf '%-14s %-6s' "$io" "$stage")
    for column in 3 6 8; do
      awk -v s="$stage" -v c="$column" '$2 == s && (c == 3 || $5 == "from") { print $c }' \
        stages >stage.times
      if [ -s stage.times ]; then
        line+=$(printf ' %8.3f' "$(median stage.times)")
      else
        line+=$(printf ' %8s' -)
      fi
    done
    echo "$line"
  done
done
echo

if [ -n "$older" ]; then
  run_case "PNG to PNG against the older tonejolt, all cores" \
    "tonejolt|$tonejolt --quiet in.png t.png" "older|$older --quiet in.png o.png"
  run_case "PNG to PNG on one core (taskset -c 0)" \
    "tonejolt|taskset -c 0 $tonejolt --quiet in.png t.png" \
    "older|taskset -c 0 $older --quiet in.png o.png"
  # Thirty files, every core with one: there only each file's one-core
  # work counts.
  mkdir -p batch
  for i in $(seq -w 1 30); do ln -sf ../in.png "batch/p$i.png" && ln -sf ../in.jpg "batch/j$i.jpg"; done
  for kind in png jpg; do
    files=$(echo batch/*."$kind")
    # shellcheck disable=SC2086
    run_case "A batch of 30 ($kind), every core" \
      "tonejolt -o|$tonejolt --quiet --force -o tb $files" \
      "older -o|$older --quiet --force -o ob $files"
  done
  echo "## Output"
  ls -l in.png t.png o.png | awk '{ printf "%-8s %12d bytes\n", $NF, $5 }'
  echo "pixels differing from the older tonejolt's (same seed): $(compare -metric AE t.png o.png \
null: 2>&1 || true)"
fi
