# Whole launcher runs for bench/run, against a CDN published with hov-publish on nginx:
# a first install of the game, then up-to-date runs. Writes its rows to $work/launcher.md.
# Expects $build, $work, $publish, $launcher, $runs, $mib and the helpers of lib.sh.

_write_json_configs() {
  local dir=$1
  cat >"$dir/launcher_config.json" <<EOF
{"config": {"brandId": "hovbench", "name": "HOV Bench", "clientId": "hovbench", "environment": "live",
  "language": "en", "siteId": "1", "arch": "x86_64", "tag": "bench"}}
EOF
  cat >"$dir/url_config.json" <<EOF
{
  "urls": {"brine": ["$base_url/api"], "cdn": ["$base_url/cdn/"]},
  "rum": {"is_enable": true, "url": "$base_url/rum", "key": "bench-key"},
  "updates": {
    "launcher": "{{os}}/launcher/update.json",
    "app_loader": "{{os}}/app_loader/update.json",
    "app_game": "{{os}}/app_game/update.json"
  }
}
EOF
}


# Up-to-date runs of the launcher command given, against curl fetching what it fetches in
# one process: the configuration, the three documents and, for NAME "signed", their
# signatures. Both start through the same clean environment, so both pay for env alike.
_uptodate_rounds() {
  local name=$1; shift
  local fetch=(env -i PATH=/usr/bin:/bin HOME="$work/home" curl -sS "$base_url/api/v1.1/hov/launcher?$q" -o "$lw/d0") n=0 c f r tool
  for c in launcher app_loader app_game; do
    for f in "linux/$c/update.json" "linux/$c/update.json.minisig"; do
      [ "$name" = signed ] || [ "${f%.minisig}" = "$f" ] || continue
      n=$((n + 1))
      fetch+=("$base_url/cdn/$f" -o "$lw/d$n")
    done
  done
  for ((r = 0; r < runs; r++)); do
    for tool in $(rotate "$r" launcher curl); do
      case $tool in
        launcher) measure "uptodate.$name.launcher" "$@" ;;
        curl) measure "uptodate.$name.curl" "${fetch[@]}" ;;
      esac
    done
  done
}

bench_launcher_runs() {
  local lw=$work/launch www=$work/launch/www
  log "whole launcher runs: publishing a ${mib} MiB game to a local CDN"
  mkdir -p "$lw/conf" "$www/cdn" "$www/api/v1.1/hov" "$lw/loader/Contents/MacOS"
  start_nginx "$www"
  _write_json_configs "$lw/conf"
  # The service answers the configuration refresh with the same configuration.
  cp "$lw/conf/url_config.json" "$www/api/v1.1/hov/launcher"

  # Signed documents, as a publisher ships them: the launcher fetches and checks each
  # signature, and curl fetches them too.
  "$publish" keygen --unencrypted --public "$lw/release.pub" --secret "$lw/release.key" >/dev/null
  "$publish" bundle --from "$build/HOV.launcher.app" --out "$lw/app" --launcher-config "$lw/conf/launcher_config.json" \
    --url-config "$lw/conf/url_config.json" --version 1.0.0 --keys "$lw/release.pub" >/dev/null
  # The game loader: an application folder whose program ends at once.
  cp /bin/true "$lw/loader/Contents/MacOS/DAZav"
  cat >"$lw/loader/Contents/Info.plist" <<'EOF'
<?xml version="1.0"?>
<plist version="1.0"><dict><key>CFBundleExecutable</key><string>DAZav</string></dict></plist>
EOF
  "$build/bench/core/bench_tree" "$lw/game" "$mib" >/dev/null
  local c dir
  for c in launcher:app app_loader:loader app_game:game; do
    "$publish" release --quiet --component "${c%%:*}" --version 1.0.0 --dir "$lw/${c#*:}" --cdn "$www/cdn" \
      --state "$lw/state/${c%%:*}" --keep-patches 0 --sign-key "$lw/release.key" \
      --launcher-config "$lw/conf/launcher_config.json" >/dev/null
  done
  rm -rf "$lw/game" "$lw/state"
  local package
  package=$(find "$www/cdn/linux/app_game" -name '*.zip' | head -n1)
  [ -n "$package" ] || fail "no game package was published"
  local package_url=$base_url/cdn/${package#"$www/cdn/"}

  log "whole launcher runs: first install, $runs rounds"
  # A run in a clean environment: terminal front end, storage below $work/home and the bundle.
  local run=(env -i PATH=/usr/bin:/bin HOME="$work/home" HOV_LAUNCHER_UI=terminal "$lw/app/Contents/MacOS/HOV.launcher")
  local r tool
  for ((r = 0; r < runs; r++)); do
    for tool in $(rotate "$r" launcher peer curl); do
      rm -rf "$work/home" "$lw/app/storage" "$lw/peer"
      mkdir -p "$work/home" "$lw/peer/x"
      case $tool in
        launcher)
          measure install.launcher "${run[@]}"
          [ -d "$work/home/.local/share/hovbench" ] || fail "the launcher installed no game"
          ;;
        peer)
          measure install.peer sh -c 'curl -sS -o "$1/game.zip" "$2" && bsdtar -xf "$1/game.zip" -C "$1/x"' \
            sh "$lw/peer" "$package_url"
          ;;
        curl) # the download alone: what unpacking while the bytes arrive can come down to
          measure install.curl curl -sS -o "$lw/peer/game.zip" "$package_url"
          ;;
      esac
    done
  done
  rm -rf "$lw/peer"

  # The last install above was the launcher's or the peer's; end with an installed game.
  rm -rf "$work/home" "$lw/app/storage" && mkdir -p "$work/home"
  "${run[@]}" >/dev/null 2>&1 || fail "the install before the up-to-date runs failed"
  log "whole launcher runs: up to date, $runs rounds, signed documents"
  local q="clientid=hovbench&os=linux&architecture=X86_64&launcherVersion=1.0.0"
  _uptodate_rounds signed "${run[@]}"

  # The same release read by a launcher without keys: it fetches no signatures, and
  # neither does curl. Its own storage (the loader) is installed first.
  "$publish" bundle --from "$build/HOV.launcher.app" --out "$lw/app-unsigned" --launcher-config "$lw/conf/launcher_config.json" \
    --url-config "$lw/conf/url_config.json" --version 1.0.0 >/dev/null
  local unsigned=(env -i PATH=/usr/bin:/bin HOME="$work/home" HOV_LAUNCHER_UI=terminal "$lw/app-unsigned/Contents/MacOS/HOV.launcher")
  "${unsigned[@]}" >/dev/null 2>&1 || fail "the unsigned launcher's first run failed"
  log "whole launcher runs: up to date, $runs rounds, unsigned documents"
  _uptodate_rounds unsigned "${unsigned[@]}"
  stop_nginx

  local ri rc ru rn
  ri=$(ratio install.launcher install.peer)
  rc=$(ratio install.launcher install.curl)
  ru=$(ratio uptodate.signed.launcher uptodate.signed.curl)
  rn=$(ratio uptodate.unsigned.launcher uptodate.unsigned.curl)
  {
    echo "| Comparison | Launcher | Peer | Launcher ÷ peer | Launcher peak | Peer peak | Target | |"
    echo "|---|---|---|---|---|---|---|---|"
    echo "| Up-to-date run, signed documents (configuration refresh, three update documents and their signatures, loader start), terminal front end, vs \`curl\` fetching the same 7 files in one process |" \
      "$(secs uptodate.signed.launcher) | $(secs uptodate.signed.curl) | $ru | $(peak uptodate.signed.launcher) | $(peak uptodate.signed.curl) | ≤ 1.2 | $(verdict "$ru <= 1.2") |"
    echo "| Up-to-date run, unsigned documents (configuration refresh, three update documents, loader start) vs \`curl\` fetching the same 4 files in one process |" \
      "$(secs uptodate.unsigned.launcher) | $(secs uptodate.unsigned.curl) | $rn | $(peak uptodate.unsigned.launcher) | $(peak uptodate.unsigned.curl) | ≤ 1.2 | $(verdict "$rn <= 1.2") |"
    echo "| First install of the ${mib} MiB game (package $(($(stat -c %s "$package") >> 20)) MiB) vs \`curl -o\` then \`bsdtar -xf\` of the same package |" \
      "$(secs install.launcher) | $(secs install.peer) | $ri | $(peak install.launcher) | $(peak install.peer) | ≤ 0.8; launcher peak < 64 MiB |" \
      "$(verdict "$ri <= 0.8 && $(median install.launcher 3) < 65536") |"
    echo "| The same first install vs \`curl -o\` of the package alone (no unpacking) |" \
      "$(secs install.launcher) | $(secs install.curl) | $rc | $(peak install.launcher) | $(peak install.curl) | ≤ 1.1; launcher peak < 64 MiB |" \
      "$(verdict "$rc <= 1.1 && $(median install.launcher 3) < 65536") |"
    echo
    echo "Medians of $(count uptodate.signed.launcher) alternating rounds. The launcher runs as a whole process from start to exit, telemetry on (nginx answers it)." \
      "Threads in the first install: the launcher receives, writes and hashes the package on three and unpacks it on a fourth as the bytes reach the file (into a staging folder moved in once the SHA-256 matched); the peer runs curl, then bsdtar, one thread each."
  } >"$work/launcher.md"
  rm -rf "$lw" "$work/home"
}
