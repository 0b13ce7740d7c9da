#!/usr/bin/env bash
# The shipped launcher on systems it was not built on.
#
# Each case runs the bundle `hov-publish bundle` makes inside a minimal Debian root (only
# what `mmdebstrap --variant=minbase --include=ca-certificates` installs), as uid 1000 in
# a chroot with /proc mounted. The roots are fetched once and kept as tarballs in
# ${XDG_CACHE_HOME:-$HOME/.cache}/hov/roots/; every case unpacks a fresh copy. A local
# CDN (nginx on a free 127.0.0.1 port, TLS from a test CA made here) serves a tiny game,
# the sample loader and the launcher, published with `hov-publish release`; the chroot
# shares the host's network, so the launcher inside reaches it at 127.0.0.1.
#
#   portable.sh roots                fetch the root tarballs that are not cached yet
#   portable.sh symbols              the bundle's ELF files: GLIBC <= 2.34, allowed NEEDED only
#   portable.sh tls ROOT             install the game over TLS, CA added to the Debian store
#   portable.sh fedora-ca ROOT       no CA store at all (exit 1, places named), then the
#                                    store at the Fedora path only
#   portable.sh window ROOT          the window under an Xvfb whose socket is bound into the root
#   portable.sh installer ROOT       the one-file installer: install, menu entry, reinstall, uninstall
#
# ctest passes HOV_PUBLISH, HOV_LOADER, HOV_MAKE_PKI, HOV_BUILT_APP and HOV_PORTABLE_WORK. Exit 77 means
# skipped: not root (the chroot needs it), or the build lacks what the case exercises.
# Run by hand: sudo ctest --test-dir build -L portable --output-on-failure
set -euo pipefail

SKIP=77
ROOTS_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/hov/roots
PLAYER_UID=1000
PLAYER_HOME=/home/player
APP_NAME=PortableTest.app       # not the built folder's name: nothing may assume it (the installer names it after --name too)
GAME_FOLDER=PortableGame        # the launcher configuration's pathId

say() { printf '== %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
skip() { printf 'SKIPPED: %s\n' "$*"; exit "$SKIP"; }
elapsed() { echo "$((SECONDS - $1))s"; }

# waitfor DEADLINE_SECONDS COMMAND...: true once COMMAND succeeds, false at the deadline.
waitfor() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# --- Clean-up: everything a case starts or mounts is undone here, in reverse order.
CLEANUPS=()
on_exit() { local i; for ((i = ${#CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${CLEANUPS[i]}" || true; done; }
trap on_exit EXIT
trap 'exit 130' INT TERM
at_exit() { CLEANUPS+=("$1"); }

# alive PID: running (a child that ended stays a zombie until waited for).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ "${state%% *}" != Z ]
}

stop_pid() {  # stop_pid PID: TERM, then KILL if it lingers
  local pid=$1
  if alive "$pid"; then
    kill "$pid" 2>/dev/null || true
    waitfor 5 eval "! alive $pid" || kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# --- Roots ----------------------------------------------------------------------------

# root_recipe NAME: the suite and the packages beyond minbase of each root this label uses.
root_recipe() {
  case $1 in
    bookworm) echo "bookworm ca-certificates" ;;
    trixie) echo "trixie ca-certificates" ;;
    trixie-gtk) echo "trixie ca-certificates,libgtk-3-0" ;;
    *) fail "unknown root $1" ;;
  esac
}

# fetch_root NAME: the cached tarball, made once. mmdebstrap picks the format from the
# extension, so the temporary name ends in .tar; the lock keeps parallel runs from
# fetching the same root twice.
fetch_root() {
  local name=$1 suite include tar tmp start
  read -r suite include <<<"$(root_recipe "$name")"
  tar=$ROOTS_CACHE/$name.tar
  mkdir -p "$ROOTS_CACHE"
  exec 9>"$ROOTS_CACHE/.$name.lock"
  flock 9
  if [ ! -s "$tar" ]; then
    start=$SECONDS
    rm -f "$ROOTS_CACHE/.$name".*.tar   # what an interrupted fetch left
    tmp=$(mktemp -u "$ROOTS_CACHE/.$name.XXXXXX.tar")
    say "fetching $name ($suite with $include)"
    if ! mmdebstrap --quiet --variant=minbase --include="$include" "$suite" "$tmp"; then
      rm -f "$tmp"
      fail "mmdebstrap could not make the $name root"
    fi
    mv "$tmp" "$tar"
    say "fetched $name in $(elapsed "$start")"
  fi
  exec 9>&-
}

# unpack_root NAME: a fresh root in $WORK/root with /proc mounted and a player (uid 1000)
# who owns $PLAYER_HOME. Sets ROOT.
unpack_root() {
  local name=$1 tar=$ROOTS_CACHE/$1.tar start=$SECONDS
  [ -s "$tar" ] || fail "no cached root $tar (the portable_roots test fetches it)"
  ROOT=$WORK/root
  mkdir -p "$ROOT"
  at_exit "remove_root"
  tar --numeric-owner -xf "$tar" -C "$ROOT"
  mount -t proc proc "$ROOT/proc"
  at_exit "umount_in_root proc"
  echo "player:x:$PLAYER_UID:$PLAYER_UID::$PLAYER_HOME:/bin/sh" >>"$ROOT/etc/passwd"
  echo "player:x:$PLAYER_UID:" >>"$ROOT/etc/group"
  mkdir -p "$ROOT$PLAYER_HOME"
  chown "$PLAYER_UID:$PLAYER_UID" "$ROOT$PLAYER_HOME"
  say "root $name unpacked in $(elapsed "$start")"
}

# Mounts left below a folder (by a run that was killed before its clean-up), deepest
# first; a bound /tmp/.X11-unix lives on the same file system, so rm would go into it.
unmount_below() {
  local m
  awk -v d="$1/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
}

umount_in_root() {
  local target=$ROOT/$1
  mountpoint -q "$target" || return 0
  umount "$target" 2>/dev/null || umount -l "$target"
}

# Processes left in the root (a loader the launcher started) end with it; then the root
# goes, never across a mount that is still there (a bound /tmp/.X11-unix is the host's).
remove_root() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$ROOT" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  if grep -q " $ROOT/" /proc/self/mounts; then
    echo "left $ROOT in place: something is still mounted in it" >&2
    return 0
  fi
  rm -rf --one-file-system "$ROOT"
}

remove_work() {
  if grep -q " $WORK/" /proc/self/mounts; then
    echo "left $WORK in place: something is still mounted in it" >&2
    return 0
  fi
  rm -rf --one-file-system "$WORK"
}

# as_player [VAR=value...] COMMAND...: COMMAND in the root as the player, in a clean
# environment (nothing of the host's SSL_CERT_FILE, XDG_* and the like leaks in) and
# without a terminal, as when started from a menu.
as_player() {
  chroot --userspec="$PLAYER_UID:$PLAYER_UID" --groups="$PLAYER_UID" "$ROOT" \
    /usr/bin/env -i -C "$PLAYER_HOME" HOME="$PLAYER_HOME" USER=player LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin "$@" </dev/null
}

# --- The local CDN ---------------------------------------------------------------------

# make_ca: the tests' CA and its server certificate for 127.0.0.1, in $WORK/ca.
make_ca() {
  local d=$WORK/ca
  mkdir -p "$d"
  "$HOV_MAKE_PKI" "$d" || fail "the test CA could not be written"
  CA=$d/ca.pem
}

# A random high port; start_nginx tries another when it is taken.
free_port() { echo $((20000 + RANDOM % 40000)); }

write_nginx_conf() {
  local port=$1 n=$WORK/nginx
  # The game's package can be paced (window case) so the window is on screen long
  # enough to be seen; every other case downloads at full speed.
  local pace=${GAME_RATE:+limit_rate $GAME_RATE;}
  cat >"$n/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 64; }
http {
  client_body_temp_path $n/tmp/body;
  proxy_temp_path $n/tmp/proxy;
  fastcgi_temp_path $n/tmp/fastcgi;
  uwsgi_temp_path $n/tmp/uwsgi;
  scgi_temp_path $n/tmp/scgi;
  default_type application/octet-stream;
  log_format cdn '\$request_method \$uri \$status \$body_bytes_sent';
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $WORK/ca/server.pem;
    ssl_certificate_key $WORK/ca/server.key;
    access_log $n/access.log cdn;
    location /cdn/ { alias $WORK/cdn/; }
    location /cdn/linux/app_game/ { alias $WORK/cdn/linux/app_game/; $pace }
    location = /api/v1.1/hov/launcher { default_type application/json; alias $WORK/api/url_config.json; }
    location = /rum { return 204; }
  }
}
EOF
}

start_nginx() {
  local port pid
  mkdir -p "$WORK/nginx/tmp" "$WORK/cdn" "$WORK/api"
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    write_nginx_conf "$port"
    nginx -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
    pid=$!
    if waitfor 10 eval "curl -s -o /dev/null --cacert '$CA' https://127.0.0.1:$port/cdn/ || ! alive $pid" &&
      alive "$pid"; then
      at_exit "stop_pid $pid"
      BASE=https://127.0.0.1:$port
      return 0
    fi
    stop_pid "$pid"
  done
  cat "$WORK/nginx/error.log" >&2
  fail "nginx did not start"
}

# write_configs BASE: the launcher's two configuration files.
write_configs() {
  local base=$1
  cat >"$WORK/url_config.json" <<EOF
{
  "urls": { "brine": ["$base/api"], "cdn": ["$base/cdn/"] },
  "rum": { "is_enable": true, "url": "$base/rum", "key": "portable-key" },
  "updates": {
    "launcher": "{{os}}/launcher/update.json",
    "app_loader": "{{os}}/app_loader/update.json",
    "app_game": "{{os}}/app_game/update.json"
  }
}
EOF
  mkdir -p "$WORK/api"
  cp "$WORK/url_config.json" "$WORK/api/url_config.json"
  cat >"$WORK/launcher_config.json" <<EOF
{ "config": { "brandId": "portable", "name": "Portable Test", "clientId": "portabletest", "pathId": "$GAME_FOLDER",
              "environment": "live", "language": "en", "siteId": "1", "arch": "x86_64", "tag": "portable" } }
EOF
}

# make_bundle [VERSION [FOLDER]]: the launcher folder a publisher ships, by default
# version 1.0.0 in $WORK/pub/$APP_NAME. Sets APP.
make_bundle() {
  local version=${1:-1.0.0} extra=()
  # The game's name and identifier go into the bundle where this hov-publish takes them.
  if "$HOV_PUBLISH" help bundle | grep -q -- '--id'; then
    extra+=(--name "Portable Test" --id org.example.portabletest)
  fi
  APP=${2:-$WORK/pub}/$APP_NAME
  mkdir -p "$(dirname "$APP")"
  "$HOV_PUBLISH" bundle --from "$HOV_BUILT_APP" --out "$APP" --launcher-config "$WORK/launcher_config.json" \
    --url-config "$WORK/url_config.json" --version "$version" ${KEYS:+--keys "$KEYS/release.pub"} "${extra[@]}" >/dev/null
}

# publish_cdn: CA, nginx, a signed release of the launcher, the sample loader and a tiny
# game (files, a folder, an executable, a symbolic link). Sets APP (the launcher players
# have, 1.0.0) and GAME_SRC. With NEWER_LAUNCHER set the CDN offers launcher 1.0.1, so
# the player's launcher replaces itself and starts again before it installs the game.
publish_cdn() {
  local start=$SECONDS
  make_ca
  start_nginx
  write_configs "$BASE"
  export HOV_SIGN_PASSWORD="portable test"
  KEYS=$WORK/keys
  mkdir -p "$KEYS"
  "$HOV_PUBLISH" keygen --public "$KEYS/release.pub" --secret "$KEYS/release.key" --kdf interactive >/dev/null
  local released=$WORK/pub/$APP_NAME released_version=1.0.0
  if [ -n "${NEWER_LAUNCHER:-}" ]; then
    released_version=1.0.1
    make_bundle "$released_version" "$WORK/pub/newer"
    released=$APP
  fi
  make_bundle

  local loader=$WORK/pub/loader
  mkdir -p "$loader/Contents/MacOS"
  cp "$HOV_LOADER" "$loader/Contents/MacOS/DAZav"
  cat >"$loader/Contents/Info.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleName</key><string>DAZav</string>
  <key>CFBundleExecutable</key><string>DAZav</string>
</dict></plist>
EOF

  GAME_SRC=$WORK/pub/game
  mkdir -p "$GAME_SRC/levels" "$GAME_SRC/bin"
  echo "Portable sample game" >"$GAME_SRC/readme.txt"
  head -c "${GAME_SIZE:-300000}" /dev/urandom >"$GAME_SRC/levels/level1.dat"
  printf '#!/bin/sh\necho "sample game"\n' >"$GAME_SRC/bin/start.sh"
  chmod 755 "$GAME_SRC/bin/start.sh"
  ln -s bin/start.sh "$GAME_SRC/start"

  local c
  for c in "launcher $released_version $released" "app_loader 1 $loader" "app_game 1 $GAME_SRC"; do
    set -- $c
    "$HOV_PUBLISH" release --cdn "$WORK/cdn" --state "$WORK/state/$1" --sign-key "$KEYS/release.key" \
      --expires-in 1d --component "$1" --version "$2" --dir "$3" >/dev/null
  done
  say "CDN at $BASE published in $(elapsed "$start")"
}

# --- What the player's system sees ----------------------------------------------------

# trust_test_ca FILE: the test CA appended to the root's bundle at FILE (inside the root).
trust_test_ca() {
  mkdir -p "$(dirname "$ROOT$1")"
  cat "$CA" >>"$ROOT$1"
}

# install_bundle: the launcher folder in the player's ~/Applications, as unpacked by hand.
install_bundle() {
  mkdir -p "$ROOT$PLAYER_HOME/Applications"
  cp -a "$APP" "$ROOT$PLAYER_HOME/Applications/"
  chown -R "$PLAYER_UID:$PLAYER_UID" "$ROOT$PLAYER_HOME"
  LAUNCHER=$PLAYER_HOME/Applications/$APP_NAME/Contents/MacOS/HOV.launcher
}

# run_launcher NAME [VAR=value...] [-- ARGS...]: the launcher as the player, its exit
# status in STATUS and its output in $WORK/NAME.out / .err.
run_launcher() {
  local name=$1 vars=(); shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do vars+=("$1"); shift; done
  [ "${1:-}" = -- ] && shift
  set +e
  as_player HOV_LAUNCHER_UI=terminal "${vars[@]}" timeout 120 "$LAUNCHER" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err"
  STATUS=$?
  set -e
  echo "launcher ($name) exit status $STATUS"
}

show_run() { sed 's/^/    | /' "$WORK/$1.out" "$WORK/$1.err" >&2; }

game_dir() { echo "$ROOT$PLAYER_HOME/.local/share/$GAME_FOLDER"; }

# The installed game is the published tree byte for byte (the player's items and the
# launcher's record of the installed version aside).
check_game_installed() {
  diff -r --no-dereference -x KX.Storage -x windows -x .rum -x app_game_version.json "$GAME_SRC" "$(game_dir)" >&2 ||
    fail "the installed game differs from the published one"
  [ -x "$(game_dir)/bin/start.sh" ] || fail "the game's executable lost its permission bits"
}

# The sample loader records its start in ~/loader-report.txt.
check_loader_started() {
  local report=$ROOT$PLAYER_HOME/loader-report.txt
  waitfor 20 test -s "$report" || fail "the game loader did not start"
  grep -q 'env QB_ENV_brand=' "$report" || fail "the loader did not get the installation's identity: $(cat "$report")"
  rm -f "$report"
}

# expect_install NAME: a run that installed the game and started the loader. The loader
# is waited for first: it starts once the game is in place, also when a launcher that
# replaced itself finishes the run in a new process.
expect_install() {
  [ "$STATUS" -eq 0 ] || { show_run "$1"; fail "the launcher ($1) ended with $STATUS"; }
  check_loader_started
  check_game_installed
}

# The player's launcher is now the one the CDN offered.
check_launcher_updated() {
  grep -q '"1.0.1"' "$ROOT$PLAYER_HOME/Applications/$APP_NAME/Contents/Resources/launcher_version.json" ||
    fail "the launcher did not replace itself with 1.0.1"
}

need_root() { [ "$(id -u)" -eq 0 ] || skip "the chroot needs root (run as root: sudo ctest -L portable)"; }

# --- Cases ----------------------------------------------------------------------------

case_roots() {
  command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing (scripts/setup installs it)"
  local r
  for r in bookworm trixie trixie-gtk; do fetch_root "$r"; done
  ls -l "$ROOTS_CACHE"/*.tar
}

# Every ELF file of a shipped bundle runs on glibc 2.34 and needs nothing outside the C
# runtime, the libraries the bundle carries and, for the window module alone, GTK 3.
case_symbols() {
  write_configs https://127.0.0.1:9
  make_bundle
  local runtime='^(libc\.so\.6|libm\.so\.6|libdl\.so\.2|libpthread\.so\.0|librt\.so\.1|libresolv\.so\.2|ld-linux-x86-64\.so\.2|libgcc_s\.so\.1)$'
  local gtk='^lib(gtk-3|gdk-3|gdk_pixbuf-2\.0|glib-2\.0|gobject-2\.0|gio-2\.0|gmodule-2\.0|cairo|cairo-gobject|pango-1\.0|pangocairo-1\.0|harfbuzz|atk-1\.0|X11)\.so\.[0-9]+$'
  local carried=() f lib newest bad=0 count=0
  [ -d "$APP/Contents/Frameworks" ] && for f in "$APP/Contents/Frameworks"/*; do carried+=("$(basename "$f")"); done
  echo "carried: ${carried[*]:-none}"
  while IFS= read -r -d '' f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    count=$((count + 1))
    local rel=${f#"$APP"/} imports
    imports=$(objdump -T "$f")
    newest=$(grep -o 'GLIBC_[0-9][0-9.]*' <<<"$imports" | sed 's/GLIBC_//' | sort -uV | tail -1)
    printf '%-40s newest GLIBC_%s\n' "$rel" "${newest:-none}"
    if [ -n "$newest" ] && [ "$(printf '%s\n2.34\n' "$newest" | sort -V | tail -1)" != 2.34 ]; then
      echo "  $rel needs GLIBC_$newest:"; grep "GLIBC_$newest" <<<"$imports" | sed 's/^/    /' | head -5
      bad=1
    fi
    if grep -Eq 'GLIBCXX_|CXXABI_|GLIBC_PRIVATE' <<<"$imports"; then
      echo "  $rel imports from the C++ runtime or glibc's private symbols:"
      grep -E 'GLIBCXX_|CXXABI_|GLIBC_PRIVATE' <<<"$imports" | sed 's/^/    /' | head -5
      bad=1
    fi
    # Shipped stripped: the debug information stays with the publisher.
    if readelf -S "$f" | grep -q '\.debug_info'; then
      echo "  $rel carries its debug information"
      bad=1
    fi
    for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      grep -Eq "$runtime" <<<"$lib" && continue
      [ "$lib" = libexpapply.so ] && continue
      printf '%s\n' "${carried[@]}" | grep -qxF "$lib" && continue
      [ "${rel##*/}" = libhov-window.so ] && grep -Eq "$gtk" <<<"$lib" && continue
      echo "  $rel needs $lib, which neither the system's C runtime nor the bundle provides"
      bad=1
    done
    # A run path into the build machine would find libraries there and nowhere else.
    local path
    path=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    if [ -n "$path" ] && tr ':' '\n' <<<"$path" | grep -qv '^\$ORIGIN'; then
      echo "  $rel has a run path outside the bundle: $path"
      bad=1
    fi
  done < <(find "$APP" -type f -print0)
  [ "$count" -ge 3 ] || fail "only $count ELF files in the bundle: is it built?"
  [ "$bad" -eq 0 ] || fail "the bundle does not meet the floor (above)"
}

case_tls() {
  unpack_root "$1"
  NEWER_LAUNCHER=1 publish_cdn
  # Only the root's own store knows the test CA: no CURL_CA_BUNDLE, no SSL_CERT_FILE.
  trust_test_ca /etc/ssl/certs/ca-certificates.crt
  install_bundle
  run_launcher install
  expect_install install
  check_launcher_updated
  grep -q " /cdn/linux/app_game/1/app_game-1.zip 200 " "$WORK/nginx/access.log" ||
    fail "the game did not come from the CDN over TLS"
}

case_fedora_ca() {
  unpack_root "$1"
  publish_cdn
  install_bundle
  # No store anywhere the launcher looks: a clear stop, never an unverified download.
  cp "$ROOT/etc/ssl/certs/ca-certificates.crt" "$WORK/system-bundle.crt"
  rm -rf "$ROOT/etc/ssl/certs" "$ROOT/etc/ssl/cert.pem" "$ROOT/etc/pki"
  run_launcher nostore
  [ "$STATUS" -eq 1 ] || { show_run nostore; fail "with no CA store the launcher ended with $STATUS, not 1"; }
  grep -q /etc/pki/tls/certs/ca-bundle.crt "$WORK/nostore.err" ||
    { show_run nostore; fail "the error does not say where the launcher looked"; }
  [ ! -e "$(game_dir)" ] || fail "something was installed without a CA store"
  ! grep -q ' /cdn/linux/app_game/' "$WORK/nginx/access.log" 2>/dev/null || fail "the game was fetched without a CA store"

  # Fedora and RHEL keep one bundle at /etc/pki/tls/certs/ca-bundle.crt and no /etc/ssl/certs.
  mkdir -p "$ROOT/etc/pki/tls/certs"
  cp "$WORK/system-bundle.crt" "$ROOT/etc/pki/tls/certs/ca-bundle.crt"
  trust_test_ca /etc/pki/tls/certs/ca-bundle.crt
  run_launcher fedora
  expect_install fedora
}

# The X server runs on the host; the root sees its socket folder, as a desktop's
# processes do. The window must show, and the install finish: the launcher first replaces
# itself with the newer one on the CDN, which the relaunch tool starts again.
case_window() {
  [ -e "$HOV_BUILT_APP/Contents/MacOS/libhov-window.so" ] || skip "this build has no window module"
  command -v Xvfb >/dev/null && command -v xdotool >/dev/null || fail "Xvfb or xdotool is missing (scripts/setup installs them)"
  unpack_root "$1"
  # A paced game download (about 2 s) keeps the window up long enough to be seen.
  NEWER_LAUNCHER=1 GAME_SIZE=1000000 GAME_RATE=500k publish_cdn
  trust_test_ca /etc/ssl/certs/ca-certificates.crt
  install_bundle

  local fifo=$WORK/displayfd display xvfb
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$fifo" 2>"$WORK/xvfb.log" &
  xvfb=$!
  at_exit "stop_pid $xvfb"
  read -r -t 20 display <"$fifo" || fail "Xvfb did not start: $(cat "$WORK/xvfb.log")"
  mkdir -p "$ROOT/tmp/.X11-unix"
  mount --bind /tmp/.X11-unix "$ROOT/tmp/.X11-unix"
  at_exit "umount_in_root tmp/.X11-unix"

  local title
  title=$(sed -n '/CFBundleName/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$APP/Contents/Info.plist")
  set +e
  as_player HOV_LAUNCHER_UI=window DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
    timeout 120 "$LAUNCHER" >"$WORK/window.out" 2>"$WORK/window.err" &
  local launcher=$!
  set -e
  at_exit "stop_pid $launcher"
  local seen='' report=$ROOT$PLAYER_HOME/loader-report.txt
  window_shown() { DISPLAY=":$display" xdotool search --onlyvisible --name "^${title}\$" >/dev/null 2>&1; }
  # Until the game starts: the relaunched launcher shows its own window.
  if waitfor 90 eval "window_shown || test -s '$report'" && window_shown; then
    seen=yes
    echo "window \"$title\" shown on :$display"
  fi
  set +e
  wait "$launcher"
  STATUS=$?
  set -e
  [ -n "$seen" ] || { show_run window; fail "no window named \"$title\" appeared"; }
  expect_install window
  check_launcher_updated
}

# The one-file installer as a player uses it, then the launcher's uninstall.
case_installer() {
  "$HOV_PUBLISH" help installer >/dev/null 2>&1 || skip "this hov-publish has no installer command yet"
  unpack_root "$1"
  publish_cdn
  trust_test_ca /etc/ssl/certs/ca-certificates.crt
  local file=$WORK/pub/installer.run
  "$HOV_PUBLISH" installer --bundle "$APP" --out "$file" >/dev/null
  cp "$file" "$ROOT$PLAYER_HOME/game-installer.run"
  chown "$PLAYER_UID:$PLAYER_UID" "$ROOT$PLAYER_HOME/game-installer.run"
  local id installed entry
  id=$(sed -n '/CFBundleIdentifier/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$APP/Contents/Info.plist")
  installed=$PLAYER_HOME/Applications/$APP_NAME
  entry=$PLAYER_HOME/.local/share/applications/$id.desktop

  set +e
  as_player sh "$PLAYER_HOME/game-installer.run" -- --no-start >"$WORK/setup1.out" 2>&1
  STATUS=$?
  set -e
  [ "$STATUS" -eq 0 ] || { cat "$WORK/setup1.out" >&2; fail "the installer ended with $STATUS"; }
  [ -x "$ROOT$installed/Contents/MacOS/HOV.launcher" ] || fail "no launcher in $installed"
  [ -s "$ROOT$entry" ] || fail "no desktop entry $entry"
  [ ! -e "$(game_dir)" ] || fail "--no-start started the launcher"
  local icon
  icon=$(sed -n 's/^Icon=//p' "$ROOT$entry" | head -1)
  [ -z "$icon" ] || [ -s "$ROOT$icon" ] || fail "the menu entry's icon $icon is missing"
  echo "menu entry $entry, icon ${icon:-none}"

  # The menu entry's command, as a desktop runs it: the first Exec= of [Desktop Entry],
  # string escapes undone, field codes dropped; its quoting is the shell's.
  local exec
  exec=$(sed -n '/^\[Desktop Entry\]/,/^\[/{s/^Exec=//p}' "$ROOT$entry" | head -1 |
    sed -e 's/\\\\/\\/g' -e 's/ %[fFuUdDnNickvm]//g' -e 's/%%/%/g')
  echo "menu entry runs: $exec"
  set +e
  as_player HOV_LAUNCHER_UI=terminal timeout 120 sh -c "$exec" >"$WORK/menu.out" 2>"$WORK/menu.err"
  STATUS=$?
  set -e
  expect_install menu

  # Run again: a new launcher, the game and the player's items as they were.
  local game
  game=$(game_dir)
  mkdir -p "$game/KX.Storage" "$game/windows" "$game/.rum"
  echo save >"$game/KX.Storage/save.dat"
  echo layout >"$game/windows/layout.cfg"
  echo queued >"$game/.rum/queued.json"
  chown -R "$PLAYER_UID:$PLAYER_UID" "$game"
  echo stale >"$ROOT$installed/Contents/Resources/stale-file"
  set +e
  as_player sh "$PLAYER_HOME/game-installer.run" -- --no-start >"$WORK/setup2.out" 2>&1
  STATUS=$?
  set -e
  [ "$STATUS" -eq 0 ] || { cat "$WORK/setup2.out" >&2; fail "the second install ended with $STATUS"; }
  [ ! -e "$ROOT$installed/Contents/Resources/stale-file" ] || fail "the second install did not replace the launcher"
  [ -x "$ROOT$installed/Contents/MacOS/HOV.launcher" ] || fail "no launcher after the second install"
  check_game_installed
  for f in KX.Storage/save.dat windows/layout.cfg .rum/queued.json; do
    [ -s "$game/$f" ] || fail "the second install lost the player's $f"
  done

  # Uninstall: launcher, menu entry and game files go; the player's items stay, and the
  # launcher says where.
  LAUNCHER=$installed/Contents/MacOS/HOV.launcher
  run_launcher uninstall -- --uninstall
  [ "$STATUS" -eq 0 ] || { show_run uninstall; fail "--uninstall ended with $STATUS"; }
  [ ! -e "$ROOT$installed" ] || fail "the launcher folder is still there"
  [ ! -e "$ROOT$entry" ] || fail "the desktop entry is still there"
  [ ! -e "$game/readme.txt" ] && [ ! -e "$game/levels" ] && [ ! -e "$game/bin" ] || fail "the game's files are still there"
  for f in KX.Storage/save.dat windows/layout.cfg .rum/queued.json; do
    [ -s "$game/$f" ] || fail "uninstall removed the player's $f"
  done
  grep -q "$PLAYER_HOME/.local/share/$GAME_FOLDER/KX.Storage" "$WORK/uninstall.out" "$WORK/uninstall.err" ||
    { show_run uninstall; fail "uninstall does not say where the player's items are"; }
}

# --- Main -----------------------------------------------------------------------------

[ $# -ge 1 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d'; exit 64; }
what=$1; shift
: "${HOV_PUBLISH:?}" "${HOV_BUILT_APP:?}" "${HOV_PORTABLE_WORK:?}"
[ "$what" = symbols ] || need_root
WORK=$HOV_PORTABLE_WORK/$what${1:+-$1}
[ "$(id -u)" -ne 0 ] || unmount_below "$WORK"
rm -rf --one-file-system "$WORK"
mkdir -p "$WORK"
started=$SECONDS
case $what in
  roots) case_roots ;;
  symbols) case_symbols ;;
  tls) case_tls "$@" ;;
  fedora-ca) case_fedora_ca "$@" ;;
  window) case_window "$@" ;;
  installer) case_installer "$@" ;;
  *) fail "unknown case $what" ;;
esac
say "passed in $(elapsed "$started")"
# A case that passed leaves nothing behind; a failed one keeps its folder to look into.
# Last of the clean-ups, once everything in it is unmounted.
CLEANUPS=("remove_work" "${CLEANUPS[@]}")
