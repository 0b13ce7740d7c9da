#!/usr/bin/env bash
# Every po/LANG.po compiles with msgfmt --check and translates every message of the
# template, none fuzzy; the template is what scripts/update-pot makes of the sources now
# (a text added to the code without a new template fails here).
set -euo pipefail
root=${1:-$(dirname "$0")/../..}
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

scripts/update-pot "$work/current.pot"
if ! diff -u <(grep -v '^#' po/hov-launcher.pot) <(grep -v '^#' "$work/current.pot") >"$work/pot.diff"; then
  echo "po/hov-launcher.pot is out of date: run scripts/update-pot, then msgmerge each po/LANG.po" >&2
  cat "$work/pot.diff" >&2
  status=1
fi

expected=$(msgattrib --no-obsolete po/hov-launcher.pot | grep -c '^msgid "' || true)
expected=$((expected - 1)) # the header
for po in po/*.po; do
  stats=$(msgfmt --check --statistics -o /dev/null "$po" 2>&1) || { echo "$po: $stats" >&2; status=1; continue; }
  echo "$po: $stats"
  if [ "$stats" != "$expected translated messages." ]; then
    echo "$po: expected \"$expected translated messages.\"" >&2
    status=1
  fi
  if ! msgcmp --use-untranslated "$po" po/hov-launcher.pot 2>"$work/cmp"; then
    echo "$po does not match the template:" >&2
    cat "$work/cmp" >&2
    status=1
  fi
done
exit $status
