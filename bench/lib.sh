# Helpers of bench/run: timing, the loopback server, fetching packages, the report.
# Expects $work (scratch folder) and $cache (kept between runs).

log() { echo "bench: $*" >&2; }
fail() {
  echo "bench: $*" >&2
  exit 1
}

# measure KEY COMMAND... : one timed run; appends "KEY nanoseconds peak-KiB" to the samples.
measure() {
  local key=$1 t0 t1
  shift
  sync
  t0=$(date +%s%N)
  if ! /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/cmd.out" 2>"$work/cmd.err"; then
    cat "$work/cmd.err" >&2
    fail "$key failed: $*"
  fi
  t1=$(date +%s%N)
  echo "$key $((t1 - t0)) $(tail -n1 "$work/rss")" >>"$work/samples.txt"
}

# rotate ROUND A B C... : the commands in order on even rounds, reversed on odd ones, so
# that none always runs first (or right after the same neighbour).
rotate() {
  local r=$1
  shift
  if ((r % 2 == 0)); then
    echo "$@"
  else
    local out=() i
    for ((i = $#; i >= 1; i--)); do out+=("${!i}"); done
    echo "${out[@]}"
  fi
}

check_size() {
  local got
  got=$(stat -c %s "$1" 2>/dev/null || echo 0)
  [ "$got" = "$2" ] || fail "$1 has $got bytes, expected $2"
}

# One line per file or link: name, kind and content hash, sorted by name.
tree_digest() {
  (cd "$1" && find . \( -type f -o -type l \) -print0 | sort -z | xargs -0 -r sha256sum) | sort -k2
}

same_files() {
  local first=$1 f
  shift
  for f in "$@"; do cmp -s "$first" "$f" || return 1; done
}

# npm_fetch PACKAGE VERSION : path of the package's tarball, fetched once into the cache.
npm_fetch() {
  local name=${1//@/}
  name=${name//\//-}-$2.tgz
  if [ ! -s "$cache/$name" ]; then
    (cd "$cache" && npm pack --silent "$1@$2" >/dev/null) || fail "npm pack $1@$2 failed"
  fi
  [ -s "$cache/$name" ] || fail "npm pack did not leave $cache/$name"
  echo "$cache/$name"
}

# start_nginx ROOT : serves ROOT on a free 127.0.0.1 port; sets $base_url and $nginx_pid.
nginx_pid=""
start_nginx() {
  local www=$1 dir=$work/nginx port try
  mkdir -p "$dir/tmp"
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . && continue
    cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types { application/json json; application/zip zip; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $www;
    ${rate:+limit_rate $rate;}
    # The telemetry endpoint of whole launcher runs.
    location = /rum { return 200 "{}"; }
  }
}
EOF
    nginx -p "$dir" -c "$dir/nginx.conf" 2>>"$dir/start.log" &
    nginx_pid=$!
    local i
    for i in $(seq 50); do
      if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
        base_url="http://127.0.0.1:$port"
        return 0
      fi
      sleep 0.1
    done
    stop_nginx
  done
  cat "$dir/start.log" "$dir/error.log" >&2 2>/dev/null || true
  fail "nginx did not start"
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}

machine_facts() {
  local cpu mem
  cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
  mem=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
  echo "Machine:"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "- processors (nproc): $(nproc); CPU: ${cpu:-unknown}"
  echo "- memory: $mem"
  echo "- disk (the work folder): $(df -h --output=source,fstype,size,avail "$work" | tail -n1 | awk '{print $1 ", " $2 ", " $3 " size, " $4 " free"}')"
  local rev
  rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  git -C "$root" diff --quiet HEAD 2>/dev/null || rev="$rev plus uncommitted changes in the work tree"
  echo "- source: $rev"
  echo "- system: $(. /etc/os-release && echo "$PRETTY_NAME"), kernel $(uname -r)"
  echo "- peers: $(curl --version | head -n1 | cut -d' ' -f1-2), $(nginx -v 2>&1 | cut -d' ' -f3), $(bsdtar --version | cut -d' ' -f1-2),"\
    "unzip $(unzip -v | head -n1 | cut -d' ' -f2), $(xdelta3 -V 2>&1 | head -n1 | cut -d, -f1),"\
    "zstd $(zstd -V | grep -o 'v[0-9.]*' | head -n1), bsdiff (Debian $(dpkg-query -W -f='${Version}' bsdiff))"
}

# --- Report ------------------------------------------------------------------------------

# median KEY [FIELD] : median of a sample field (2 = nanoseconds, 3 = peak KiB); empty when none.
median() {
  awk -v k="$1" -v f="${2:-2}" '$1 == k {print $f}' "$work/samples.txt" | sort -n |
    awk '{a[NR] = $1} END {if (NR) print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2)}'
}
count() { awk -v k="$1" '$1 == k' "$work/samples.txt" | wc -l; }
calc() { awk "BEGIN {printf \"$1\", $2}"; }
secs() { calc "%.3f s" "$(median "$1") / 1e9"; }
peak() { calc "%.0f MiB" "$(median "$1" 3) / 1024"; }
ratio() { calc "%.2f" "$(median "$1") / $(median "$2")"; }
part() { awk -v k="$2" '$1 == k {print $2}' "$1"; }  # part FILE KEY: a bench_apply_parts figure
verdict() { if awk "BEGIN {exit !($1)}"; then echo met; else echo missed; fi; }

report() {
  local n dl ex bt
  n=$(count dl.launcher)
  if ((n == 0)); then
    [ -s "$work/games.txt" ] && games_report
    return 0
  fi
  echo "## Download and extraction (medians of $n alternating rounds)"
  echo
  echo "| Comparison | Launcher | Peer | Launcher ÷ peer | Launcher peak | Peer peak | Target | |"
  echo "|---|---|---|---|---|---|---|---|"
  local mbps_l mbps_c
  mbps_l=$(calc "%.0f" "$mib * 1e9 / $(median dl.launcher)")
  mbps_c=$(calc "%.0f" "$mib * 1e9 / $(median dl.curl)")
  dl=$(calc "%.2f" "$mbps_l / $mbps_c")
  echo "| Download, ${mib} MiB from nginx on loopback: DownloadUtil::downloadFile with the SHA-256 computed as the bytes arrive vs \`curl -o\` (throughput) |" \
    "$(secs dl.launcher) ($mbps_l MiB/s) | $(secs dl.curl) ($mbps_c MiB/s) | $dl of curl's throughput |" \
    "$(peak dl.launcher) | $(peak dl.curl) | ≥ 1.0; launcher peak < 64 MiB | $(verdict "$dl >= 1.0 && $(median dl.launcher 3) < 65536") |"
  for peer in bsdtar unzip; do
    ex=$(ratio zip.launcher "zip.$peer")
    local target="≤ 0.7; launcher peak < 64 MiB" v
    v=$(verdict "$ex <= 0.7 && $(median zip.launcher 3) < 65536")
    [ "$peer" = unzip ] && target="(for reference)" && v=""
    echo "| Extraction, ${zip_mib} MiB ZIP ($zip_entries entries, ${mib} MiB of content; made by $zip_maker): PatchApply::unzip vs \`$( [ "$peer" = bsdtar ] && echo "bsdtar -xf" || echo "unzip -o -q")\` (time) |" \
      "$(secs zip.launcher) | $(secs "zip.$peer") | $ex | $(peak zip.launcher) | $(peak "zip.$peer") | $target | $v |"
  done
  echo
  echo "The game tree: $(cat "$work/tree.txt"), half incompressible, half text; four large files hold half of it."
  echo
  echo "Threads: the launcher's download receives on one thread, appends to the file on a second and computes the SHA-256 on a third (curl: one); its extraction walks the directory on one thread and fills files on two more (bsdtar and unzip: one)."
  echo

  [ -s "$work/games.txt" ] && games_report
  [ -s "$work/pairs.txt" ] || return 0

  echo "## Patches on real version pairs (npm packages)"
  echo
  echo "Trees are patched as folders by \`hov-publish\`; the single-file tools (bsdiff, xdelta3, zstd) work on one tar of each tree instead, and their output is that tar, not a folder. Binary pairs are the one executable file."
  echo
  echo "### Patch size"
  echo
  echo "| Pair | Old → new bytes | hov-publish diff | bsdiff | xdelta3 -9 | zstd -19 --long --patch-from | Launcher ÷ smallest peer | Target ≤ 1.05 | |"
  echo "|---|---|---|---|---|---|---|---|---|"
  local name kind label ob nb s_h s_b s_x s_z small r
  while IFS='|' read -r name kind label ob nb; do
    s_h=$(awk -v k="size.$name.hov" '$1 == k {print $2}' "$work/sizes.txt")
    s_b=$(awk -v k="size.$name.bsdiff" '$1 == k {print $2}' "$work/sizes.txt")
    s_x=$(awk -v k="size.$name.xdelta3" '$1 == k {print $2}' "$work/sizes.txt")
    s_z=$(awk -v k="size.$name.zstd" '$1 == k {print $2}' "$work/sizes.txt")
    small=$(printf '%s\n' "$s_b" "$s_x" "$s_z" | sort -n | head -n1)
    r=$(calc "%.2f" "$s_h / $small")
    echo "| $label ($kind) | $ob → $nb | $s_h | $s_b | $s_x | $s_z | $r | ≤ 1.05 | $(verdict "$r <= 1.05") |"
  done <"$work/pairs.txt"
  echo
  echo "### Patch apply time (medians)"
  echo
  echo "| Pair | Rounds | Launcher apply | bspatch | xdelta3 -d | zstd -d --patch-from | cp -a of the new tree | Launcher ÷ zstd | Launcher ÷ copy | Launcher peak | bspatch peak | Target ≤ 1.0 × zstd, ≤ 3 × copy, peak ≤ bspatch's | |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  local rz rc
  while IFS='|' read -r name kind label ob nb; do
    rz=$(ratio "apply.$name.hov" "apply.$name.zstd")
    rc=$(ratio "apply.$name.hov" "apply.$name.copy")
    echo "| $label | $(count "apply.$name.hov") | $(secs "apply.$name.hov") | $(secs "apply.$name.bspatch") | $(secs "apply.$name.xdelta3") |" \
      "$(secs "apply.$name.zstd") | $(secs "apply.$name.copy") | $rz | $rc | $(peak "apply.$name.hov") |" \
      "$(peak "apply.$name.bspatch") | ≤ 1.0; ≤ 3.0; ≤ bspatch | $(verdict "$rz <= 1.0 && $rc <= 3.0 && $(median "apply.$name.hov" 3) <= $(median "apply.$name.bspatch" 3)") |"
  done <"$work/pairs.txt"
  echo
  echo "### Where the apply's processor time goes"
  echo
  echo "bench/core/bench_apply_parts runs the apply's three processor-bound steps one after the other on one thread, each twice: first on memory the process has never touched (as the apply meets it), then again on the same memory. The second figure is the work itself; the difference is what mapping memory costs on this machine. The last two columns share the three out over $(nproc) processors, as met and without that cost: the least time they could take, before the apply writes a byte."
  echo
  echo "| Pair | Old files read | New content | SHA-256 of the old files, first / again | Decoding the frames, first / again | SHA-256 of the new content | The three ÷ $(nproc) processors, first / again | 3 × cp -a of the new tree |"
  echo "|---|---|---|---|---|---|---|---|"
  local f
  while IFS='|' read -r name kind label ob nb; do
    f=$work/parts.$name.txt
    [ -s "$f" ] || continue
    echo "| $label | $(calc "%.1f MB" "$(part "$f" old_bytes) / 1e6") | $(calc "%.1f MB" "$(part "$f" new_bytes) / 1e6") |" \
      "$(part "$f" hash_old_first) / $(part "$f" hash_old_again) ms | $(part "$f" decode_first) / $(part "$f" decode_again) ms | $(part "$f" hash_new) ms |" \
      "$(calc "%.1f" "($(part "$f" hash_old_first) + $(part "$f" decode_first) + $(part "$f" hash_new)) / $(nproc)") /" \
      "$(calc "%.1f ms" "($(part "$f" hash_old_again) + $(part "$f" decode_again) + $(part "$f" hash_new)) / $(nproc)") |" \
      "$(calc "%.0f ms" "3 * $(median "apply.$name.copy") / 1e6") |"
  done <"$work/pairs.txt"
  echo
  echo "### Patch build time (medians)"
  echo
  echo "| Pair | Rounds | hov-publish diff | bsdiff | xdelta3 -9 | zstd -19 --long | Launcher ÷ bsdiff | Launcher peak | bsdiff peak | Target ≤ 1.0 × bsdiff, peak ≤ bsdiff's | |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  while IFS='|' read -r name kind label ob nb; do
    bt=$(ratio "build.$name.hov" "build.$name.bsdiff")
    echo "| $label | $(count "build.$name.hov") | $(secs "build.$name.hov") | $(secs "build.$name.bsdiff") | $(secs "build.$name.xdelta3") |" \
      "$(secs "build.$name.zstd") | $bt | $(peak "build.$name.hov") | $(peak "build.$name.bsdiff") | ≤ 1.0; ≤ bsdiff |" \
      "$(verdict "$bt <= 1.0 && $(median "build.$name.hov" 3) <= $(median "build.$name.bsdiff" 3)") |"
  done <"$work/pairs.txt"
  echo
  echo "Launcher apply: the apply library (libexpapply) through its six calls, made as the launcher makes them (bench/core/bench_apply: 16 KiB buffering, progress reported), in a process that loads only that library; it checks every old file it reads and every new file it writes, and flushes the new files to the disk before its commit (the copy does neither)."
  echo
  echo "Threads: hov-publish diff encodes on up to $(nproc) threads (one frame each; a one-file pair is cut into that many frames); the apply decodes, writes, hashes the new files and checks the old ones on 4 threads at once, then flushes the new files and removes the old ones on up to 8 (they mostly wait on the disk); bsdiff, bspatch, xdelta3, zstd (its default -T1 for --patch-from), cp and curl run on one."
  echo
  echo "## Whole launcher runs"
  echo
  if [ -s "$work/launcher.md" ]; then
    cat "$work/launcher.md"
  else
    echo "| Comparison | Launcher | Peer | Launcher ÷ peer | Launcher peak | Peer peak | Target |"
    echo "|---|---|---|---|---|---|---|"
    echo "| Up-to-date run (configuration refresh, three update documents, loader start), terminal front end, vs \`curl\` fetching the same files in one process | not yet measured | | | | | ≤ 1.2 × |"
    echo "| First install of a ~1 GiB game vs \`curl -o\` then \`bsdtar -xf\` of the same package | not yet measured | | | | | ≤ 0.8; launcher peak < 64 MiB |"
    echo
    echo "Not yet measured: these need the launcher executable and the publisher's release command in the build."
  fi
}

size_of() { awk -v k="$1" '$1 == k {print $2}' "$work/sizes.txt"; }

games_report() {
  local game label ob nb nc na missing s_h s_x s_z small who r rx v target
  echo "## Patches on real games' releases"
  echo
  echo "Debian's packages of two free games, older release from Debian 12, newer from Debian 13 (bench/games fetches and unpacks them). \`hov-publish diff\` patches the whole tree; the peers patch each changed file against its old self and compress each added file alone (xdelta3 -e -9 with a source window covering the old file, up to its 2 GiB limit; zstd -19 --long=31, with --patch-from where the old file is under 2 GiB), one after the other; their size and time are the sums over those files, their peak the largest process's. One build each."
  echo
  echo "### Patch size and build time"
  echo
  echo "| Pair | Old → new bytes | Changed + added files | hov-publish diff | xdelta3 -9 | zstd -19 --long=31 | Launcher ÷ smallest peer | Launcher ÷ xdelta3 | Build: hov-publish / xdelta3 / zstd | Launcher ÷ the smallest patch's peer | Build peak: hov-publish / xdelta3 / zstd | Target | |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  while IFS='|' read -r game label ob nb nc na missing; do
    s_h=$(size_of "gsize.$game.hov")
    s_x=$(size_of "gsize.$game.xdelta3")
    s_z=$(size_of "gsize.$game.zstd")
    # A peer that could not take every file is no complete patch.
    small=$s_x who=xdelta3
    if [ -z "$missing" ] && ((s_z < s_x)); then small=$s_z who=zstd; fi
    r=$(calc "%.3f" "$s_h / $small")
    rx=$(calc "%.3f" "$s_h / $s_x")
    bt=$(ratio "gbuild.$game.hov" "gbuild.$game.$who")
    target="size ≤ 1.0 × smallest; build ≤ 1.0 × $who"
    v="$r <= 1.0 && $bt <= 1.0"
    if [ "$game" = 0ad ]; then
      target="$target; ≤ 0.9 × xdelta3; peak ≤ 4 GiB"
      v="$v && $rx <= 0.9 && $(median "gbuild.$game.hov" 3) <= 4194304"
    fi
    [ -n "$missing" ] && s_z="$s_z (without ${missing% })"
    echo "| $label | $ob → $nb | $nc + $na | $s_h | $s_x | $s_z | $r | $rx |" \
      "$(secs "gbuild.$game.hov") / $(secs "gbuild.$game.xdelta3") / $(secs "gbuild.$game.zstd") | $bt |" \
      "$(peak "gbuild.$game.hov") / $(peak "gbuild.$game.xdelta3") / $(peak "gbuild.$game.zstd") | $target | $(verdict "$v") |"
  done <"$work/games.txt"
  echo
  echo "### Patch apply"
  echo
  echo "The launcher's apply (bench/core/bench_apply, as in the npm rows; it flushes what it writes) against a durable copy of the new tree (\`cp -a\` then \`sync\`), alternating, 3 rounds."
  echo
  echo "| Pair | Rounds | Launcher apply | cp -a + sync | Launcher ÷ copy | Launcher peak | Target | |"
  echo "|---|---|---|---|---|---|---|---|"
  while IFS='|' read -r game label ob nb nc na missing; do
    local cap=128
    [ "$game" = 0ad ] && cap=256
    r=$(ratio "gapply.$game.hov" "gapply.$game.copy")
    echo "| $label | $(count "gapply.$game.hov") | $(secs "gapply.$game.hov") | $(secs "gapply.$game.copy") | $r |" \
      "$(peak "gapply.$game.hov") | ≤ 3.0; peak ≤ $cap MiB | $(verdict "$r <= 3.0 && $(median "gapply.$game.hov" 3) <= $cap * 1024") |"
  done <"$work/games.txt"
  echo
}
