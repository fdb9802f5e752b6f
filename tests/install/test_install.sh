#!/usr/bin/env bash
# cmake --install into a fresh prefix, then the installed tonejolt run from
# there and copied alone: it finds its plug-in in the prefix's libexec, or
# names where it looked. Only copies out of the build tree, so it runs
# alongside the other tests. test_install.sh BUILD PNG LIBEXEC HAS_MAN_PAGE
set -uo pipefail
build=$1 png=$2 libexec=$3 has_man=$4
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix=$root/prefix
failures=0
fail() {
  echo "$*"
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >"$root/install.log" ||
  fail "$(cat "$root/install.log")"
wanted=(bin/tonejolt libexec/tonejolt/tonejolt-plug-in libexec/tonejolt/tonejolt-vips.so
  libexec/tonejolt/tonejolt-viewer.so share/bash-completion/completions/tonejolt)
[[ $has_man == 1 ]] && wanted+=(share/man/man1/tonejolt.1)
for file in "${wanted[@]}"; do
  [[ -f $prefix/$file ]] || fail "not installed: $file"
done
if [[ $has_man == 1 ]]; then
  page=$(MANWIDTH=80 man -l "$prefix/share/man/man1/tonejolt.1" 2>&1)
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES ENVIRONMENT; do
    grep -q "^$section" <<<"$page" || fail "the man page has no $section"
  done
  grep -q -- "--format" <<<"$page" || fail "the man page has no --format"
fi

# Its own cache, so that the registration shows which plug-in was run.
export XDG_CACHE_HOME=$root/cache TONEJOLT_SEED=7
run() {
  "$1" --quiet --store "$root/store" "$png" "$2" 2>"$root/err"
}
run "$prefix/bin/tonejolt" "$root/installed.png" || fail "installed: $(cat "$root/err")"
run "$build/tonejolt" "$root/built.png" || fail "built: $(cat "$root/err")"
cmp -s "$root/installed.png" "$root/built.png" || fail "the installed run wrote another image"
# A run that needs libvips loads the installed module beside the plug-in.
run "$prefix/bin/tonejolt" "$root/installed.webp" || fail "installed, WebP: $(cat "$root/err")"
plug_in=$prefix/libexec/tonejolt/tonejolt-plug-in
grep -qF "\"$plug_in\"" "$XDG_CACHE_HOME/tonejolt/plug-ins.json" ||
  fail "the installed run did not start the installed plug-in"

# Copied alone: the plug-in of the prefix it was built for, if installed
# there; else one line naming every place looked in.
mkdir "$root/alone"
cp "$prefix/bin/tonejolt" "$root/alone/"
run "$root/alone/tonejolt" "$root/alone.png"
status=$?
if [[ -x $libexec/tonejolt-plug-in ]]; then
  [[ $status == 0 ]] || fail "alone, with $libexec installed: $(cat "$root/err")"
else
  said=$(cat "$root/err")
  [[ $status == 2 ]] || fail "alone: exit status $status"
  [[ $(wc -l <"$root/err") == 1 ]] || fail "alone: not one line: $said"
  for place in "$root/alone" "$root/libexec/tonejolt" "$libexec"; do
    grep -qF "$place" <<<"$said" || fail "alone: $place not named: $said"
  done
  [[ ! -e $root/alone.png ]] || fail "alone: an output was written"
fi
exit $((failures > 0))
