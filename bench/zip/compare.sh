#!/usr/bin/env bash
# Unpacks one mixed archive with the launcher's extractor, bsdtar and Info-ZIP unzip, in
# turns, and prints each tool's best time and its speed relative to bsdtar.
#   bench/zip/compare.sh BUILD_DIR [MIB] [ROUNDS]
# ARCHIVE=path reuses (or keeps) the generated archive there.
set -euo pipefail
build=${1:?build folder}
mib=${2:-1024}
rounds=${3:-3}
bench="$build/bench/zip/bench_unzip"
work=$(mktemp -d "${TMPDIR:-/tmp}/hov-zip-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
archive=${ARCHIVE:-$work/mixed.zip}

[[ -f $archive ]] || "$bench" make "$archive" "$mib"
echo "archive: $(du -m "$archive" | cut -f1) MiB on disk, ${mib} MiB of content, $(unzip -Z1 "$archive" | wc -l) entries"

now() { date +%s.%N; }
declare -A best
for ((r = 1; r <= rounds; r++)); do
  for tool in hov bsdtar unzip; do
    rm -rf "$work/out" && mkdir "$work/out" && sync
    start=$(now)
    case $tool in
      hov) "$bench" run "$archive" "$work/out/" >/dev/null ;;
      bsdtar) bsdtar -xf "$archive" -C "$work/out" ;;
      unzip) unzip -qq -o "$archive" -d "$work/out" ;;
    esac
    t=$(echo "$(now) - $start" | bc -l)
    printf 'round %d %-7s %.3f s\n' "$r" "$tool" "$t"
    if [[ -z ${best[$tool]:-} ]] || (($(echo "$t < ${best[$tool]}" | bc -l))); then best[$tool]=$t; fi
  done
done
for tool in hov bsdtar unzip; do
  printf 'best %-7s %.3f s  %.0f MiB/s  speed vs bsdtar %.2f\n' "$tool" "${best[$tool]}" \
    "$(echo "$mib / ${best[$tool]}" | bc -l)" "$(echo "${best[bsdtar]} / ${best[$tool]}" | bc -l)"
done
