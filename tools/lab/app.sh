# The lab's app leg, sourced by service.sh: the desktop app's real core (tools/lab/appdrive: its
# poller, pages, map and tray model over the suites' recording shell and the host's socket
# client) against the running service, driven by the names it gives UI Automation. Every
# check reads the app's own page (its automation tree, the texts its areas paint) or its tray
# model, never the service's log; each step's frame goes to $APP_OUT/app-<step>.png.
#   lab_app     the steps; the service is running with intent off when it starts and ends
# Needs from service.sh: SOCK SVC_PID svc_start svc_drive check_fail as_user direct_curl live_node
# FAILOVER BENCH; from run.sh: BUILD HERE ROOT TMP FILE_SHA LAB_PIDS.
APPDRIVE=$(cd "$BUILD" && pwd)/tools/lab/appdrive
APP_OUT=$TMP/app
APP_PID=
APP_POLL_MS=2000  # the poll plan's idle interval: one poll of the app

# Starts appdrive over two FIFOs; the answers of app_do come back on APP_R.
app_start() {
  local in=$TMP/app.in out=$TMP/app.out
  rm -f "$in" "$out"
  mkfifo "$in" "$out"
  HOME=$TMP/apphome APPDRIVE_REFRENDER=$ROOT/tools/refrender/refrender.py \
    "$APPDRIVE" "$SOCK" "$TMP/approam" "$APP_OUT" <"$in" >"$out" 2>>"$APP_OUT/appdrive.log" &
  APP_PID=$!
  LAB_PIDS+=($APP_PID)
  exec {APP_W}>"$in"
  exec {APP_R}<"$out"
  APP_T0=$(date +%s%N)
}
# One command; its last line in APP_LAST, every line in APP_ALL. Fails when appdrive is gone.
app_do() {
  local l
  APP_ALL= APP_LAST=
  echo "$*" >&"$APP_W" || { APP_LAST="err appdrive is gone"; return 1; }
  while IFS= read -r -t "${APP_READ_S:-120}" l <&"$APP_R"; do
    APP_ALL+="$l"$'\n'
    case "$l" in "ok "*) APP_LAST=$l; return 0 ;; "err "*) APP_LAST=$l; return 1 ;; esac
  done
  APP_LAST="err appdrive gave no answer to: $*"
  return 1
}
app_stop() {
  app_do quit
  exec {APP_W}>&- {APP_R}<&-
  for _ in $(seq 100); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.05; done
  kill "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
}
# A step's check: the line, or a FAIL line with the app's tree.
app_ok() { echo "app: $*"; }
app_fail() {
  check_fail "app: $*"
  app_do tree && printf '%s' "$APP_ALL" | grep '^| ' | head -30 | sed 's/^|/    tree:/'
}
# The number of ms in an answer "ok wait N ms, M ms from the click".
app_ms() { sed -n "s/.* \([0-9]*\) ms${1:+ $1}.*/\1/p" <<<"$APP_LAST" | head -1; }
# The ms a wait or gone took.
app_took() { sed -n 's/^ok [a-z]* \([0-9]*\) ms.*/\1/p' <<<"$APP_LAST"; }
app_shot() { app_do shot "$1" || check_fail "app: shot $1: $APP_LAST"; }
app_tray() {
  app_do tray
  echo "${APP_LAST#ok tray }"
}

# Click to a title: the ms from the click to the page that shows it, in APP_MS.
app_click_to() {  # name title timeout_ms
  APP_MS=
  app_do click "$1" || return 1
  app_do wait "$2" "$3" || return 1
  APP_MS=$(app_ms "from the click")
}

app_step_off() {
  app_do wait "NUMIR is off" $((APP_POLL_MS + 1000)) &&
    app_ok "1 off: \"NUMIR is off\" $(( ($(date +%s%N) - APP_T0) / 1000000 )) ms after the app's start (goal: within one poll, $APP_POLL_MS ms); tray: $(app_tray)" ||
    app_fail "1 off: the app did not show \"NUMIR is off\": $APP_LAST"
  app_shot 1-off
}

app_step_on() {
  local ms iso names titles
  app_do click "Turn NUMIR on" || { app_fail "2 on: $APP_LAST"; return 1; }
  app_ok "2 on: ${APP_LAST#ok }"
  if ! app_do wait "Your internet is running" 30000; then
    app_fail "2 on: \"Your internet is running\" did not come: $APP_LAST"
    return 1
  fi
  ms=$(app_ms "from the click")
  APP_ON_MS+=("$ms")
  titles=${APP_LAST#*titles since: }
  app_ok "2 on: the page's titles since the click: $titles"
  case "$titles" in
    *"Building the path @"*) app_ok "2 on: the connecting scene (\"Building the path\") came $(sed -n 's/.*Building the path @\([0-9]*\).*/\1/p' <<<"$titles") ms after the click" ;;
    *) app_ok "2 on: no connecting scene between the click and the connect's landing" ;;
  esac
  local svc
  svc=$(grep '^connect time:' "$SVC/console.log" | tail -n 1 | sed -n 's/^connect time: \([0-9]*\) ms.*/\1/p')
  app_ok "2 on: \"Your internet is running\" $ms ms after the click (the service's own intent to CONNECTED: ${svc:-?} ms; goal: within one poll of it, at most 500 ms from the click warm); tray: $(app_tray)"
  app_do view
  local viewed=${APP_LAST#ok view }
  iso=$(sed -n 's/.* live \([A-Za-z-]*\) .*/\1/p' <<<"$viewed")
  app_ok "2 on: the app's view: $viewed"
  if [ -z "$iso" ] || [ "$iso" = - ]; then
    # The service's status names no live place (docs/lab.md: the status lists no place to select).
    echo "app: 2 on: PENDING: the live country on the map and in the path card: the service's status names no live place (its servers: ${viewed##*places })"
  else
    app_do tree
    names=$(printf '%s' "$APP_ALL" | grep '^| ' | grep -c -i -- "$(app_country_name "$iso")")
    app_ok "2 on: the live country $iso is named by $names elements of the page (map and path card)"
    [ "${names:-0}" -ge 2 ] || app_fail "2 on: the live country $iso is not on the map and in the path card"
  fi
  app_shot 2-running
}
# A country's English name as the app's pages write it (the lab's nodes' countries).
app_country_name() {
  case "${1^^}" in DE) echo Germany ;; NL) echo Netherlands ;; FI) echo Finland ;; US) echo "United States" ;;
    SE) echo Sweden ;; FR) echo France ;; PL) echo Poland ;; *) echo "$1" ;; esac
}

# While a fetch runs through the tunnel, the speed card's meter and the connected time move.
app_step_meter() {
  local a b c d
  as_user sh -c 'for i in 1 2 3; do curl -sf --max-time 20 --limit-rate 2M -o /dev/null http://lab.test/file; done' &
  local fetch=$!
  sleep 1.5
  app_do paint "Through NUMIR now"; a=${APP_LAST#ok }
  app_do paint "Connected"; c=${APP_LAST#ok }
  sleep 2.5
  app_do paint "Through NUMIR now"; b=${APP_LAST#ok }
  app_do paint "Connected"; d=${APP_LAST#ok }
  app_shot 3-meter
  kill "$fetch" 2>/dev/null
  wait "$fetch" 2>/dev/null
  app_ok "3 meter: \"$a\" then \"$b\"; \"$c\" then \"$d\""
  # A rate-limited fetch can read the same figure twice: the meter must show the traffic, not change.
  printf '%s\n%s\n' "$a" "$b" | awk -F' / ' '$2 + 0 > 0 {moved = 1} END {exit !moved}' ||
    app_fail "3 meter: the \"Through NUMIR now\" card did not move while a fetch ran"
  [ "$c" != "$d" ] || app_fail "3 meter: the \"Connected\" card did not count up"
}

# The connected home page left alone for APP_IDLE_S seconds.
app_step_idle() {
  app_do idle "${APP_IDLE_S:-60}" || { app_fail "idle: $APP_LAST"; return; }
  app_ok "idle on the connected home page: ${APP_LAST#ok idle }; $(uptime | sed 's/.*load/load/')"
  python3 - "$APP_LAST" <<'PY' || check_fail "app: idle: above the goal (below 1 % of one core, no RSS growth)"
import re, sys
m = re.search(r"\(([0-9.]+) % of one core\), RSS (\d+) -> (\d+) kB", sys.argv[1])
sys.exit(0 if m and float(m.group(1)) < 1 and int(m.group(3)) <= int(m.group(2)) + 512 else 1)
PY
}

# The document mirror the lab build names (NUMIR_WEB_MIRROR_URLS, tools/lab.sh): mirror.lab.test
# (dnsmasq answers every lab.test name with inet's 10.90.3.2), nginx with a certificate of the
# lab's root, serving a notice signed with the test control plane's notice key.
APP_NOTICE_EN="Lab maintenance tonight" APP_NOTICE_RU="Плановые работы в лаборатории"
app_mirror_start() {
  local m=$TMP/mirror pki=$PKI
  mkdir -p "$m/m/prod/notice" "$m/m/prod/notice-sig" "$m/ngx"
  python3 - "$m/m/prod" "$APP_NOTICE_EN" "$APP_NOTICE_RU" <<'PY' || return 1
import base64, datetime, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric import ed25519
out, en, ru = sys.argv[1:4]
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
z = lambda t: t.strftime("%Y-%m-%dT%H:%M:%SZ")
doc = {"kind": "numir.notice", "schema": 1, "issuedAt": z(now - datetime.timedelta(minutes=5)),
       "expiresAt": z(now + datetime.timedelta(days=2)),
       "notices": [{"id": "lab-maint-1", "severity": "warning", "title": {"ru": ru, "en": en},
                    "body": {"ru": "Серверы лаборатории перезапустятся ночью.", "en": "The lab's servers restart tonight."},
                    "endsAt": z(now + datetime.timedelta(days=1))}]}
text = json.dumps(doc, ensure_ascii=False, separators=(",", ":")).encode()
# The test control plane's notice key: an Ed25519 seed of 32 bytes 0x0d (tools/testcp/trust/notice.json).
sk = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([13]) * 32)
sig = {"schemaVersion": 1, "kind": "numir.signature", "alg": "ed25519", "keyId": "k-notice-lab",
       "digest": "sha256:" + hashlib.sha256(text).hexdigest(), "sig": base64.b64encode(sk.sign(text)).decode(),
       "signedAt": z(now - datetime.timedelta(minutes=5))}
open(out + "/notice/current.json", "wb").write(text)
open(out + "/notice-sig/current.sig", "w").write(json.dumps(sig, separators=(",", ":")))
PY
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=mirror.lab.test \
    -keyout "$pki/mirror.key" -out "$pki/mirror.csr" >/dev/null 2>&1 || return 1
  printf 'subjectAltName=DNS:mirror.lab.test\n' >"$pki/mirror.ext"
  openssl x509 -req -in "$pki/mirror.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -CAcreateserial -days 2 \
    -extfile "$pki/mirror.ext" -out "$pki/mirror.pem" >/dev/null 2>&1 || return 1
  cat >"$m/nginx.conf" <<CONF
$NGX_COMMON pid $m/ngx/nginx.pid; error_log $m/ngx/error.log;
http { access_log $m/access.log; $(ngx_temps "$m/ngx")
  server { listen 10.90.3.2:443 ssl; server_name mirror.lab.test; ssl_certificate $pki/mirror.pem;
    ssl_certificate_key $pki/mirror.key; root $m; } }
CONF
  lab_bg "$INET" "$m/nginx.log" nginx -p "$m/ngx" -c "$m/nginx.conf"
  APP_MIRROR_PID=${LAB_PIDS[-1]}
  lab_wait_file "$m/ngx/nginx.pid" 200
}
# The mirror goes with the leg: what follows (the bad inputs' clients, built with the same
# mirror name) finds its port closed again, as before the leg.
app_mirror_stop() {
  [ -n "${APP_MIRROR_PID:-}" ] || return 0
  kill "$APP_MIRROR_PID" 2>/dev/null
  wait "$APP_MIRROR_PID" 2>/dev/null
  APP_MIRROR_PID=
}

# After the service's restart (step 8) it asks for the notice 20 s in: the home page's card, in
# the user's language; its dismissal outlives the app's restart.
app_step_notice() {
  [ "${APP_MIRROR:-0}" = 1 ] || { echo "app: 4 notice: PENDING: the lab's mirror did not start ($APP_MIRROR_WHY)"; return; }
  if ! app_do wait "$APP_NOTICE_EN" 60000; then
    app_fail "4 notice: the notice's card did not come within 60 s of the service's restart (mirror requests: $(grep -c notice "$TMP/mirror/access.log" 2>/dev/null); console: $(grep -E 'notice' "$SVC/console.log" | tail -n 2 | cut -c1-200 | tr '\n' ' '))"
    return
  fi
  local ru=absent took
  took=$(app_took)
  app_has "$APP_NOTICE_RU" && ru=present
  app_ok "4 notice: the card \"$APP_NOTICE_EN\" is on the home page (English, the user's language; the Russian title $ru), $took ms into the wait; the mirror served $(grep -c 'notice/current.json' "$TMP/mirror/access.log" 2>/dev/null) notice requests"
  [ $ru = absent ] || app_fail "4 notice: the card shows the Russian title to an English user"
  app_shot 4a-notice
  app_do tree
  printf '%s' "$APP_ALL" | grep '^| ' | sed 's/^|/app: 4 notice: tree:/'
  local close
  close=$(printf '%s' "$APP_ALL" | grep '^| button' | grep -i -m1 -E 'dismiss|close|hide' | sed 's/^| button[a-z ]* | //')
  [ -n "$close" ] || { app_fail "4 notice: the card offers no dismiss button"; return; }
  app_do click "$close" || { app_fail "4 notice: $APP_LAST"; return; }
  if app_do gone "$APP_NOTICE_EN" 5000; then
    app_ok "4 notice: \"$close\" dismissed it ($(app_took) ms to the page without it)"
    app_shot 4b-dismissed
  else
    app_fail "4 notice: the card stayed after \"$close\""
    return
  fi
  app_stop
  app_start
  app_do wait "NUMIR is off" 5000
  sleep 2.5  # a poll of the restarted app
  if app_has "$APP_NOTICE_EN"; then
    app_fail "4 notice: the dismissed card came back after the app's restart"
  else
    app_ok "4 notice: after the app's restart the card stays dismissed (the preferences keep $(grep -o '"dismissedNotices":[^]]*]' "$(find "$TMP/approam" -name '*.json' | head -1)" 2>/dev/null))"
    app_shot 4c-restarted
  fi
}
app_has() { app_do wait "$1" 0; }

app_step_place() {
  local codes
  app_do tree
  codes=$(printf '%s' "$APP_ALL" | grep -c 'Select to connect')
  if [ "${codes:-0}" -lt 1 ]; then
    echo "app: 5 place: PENDING: the lab has one node (DE), so the map offers no other country (the second node in another country is not on main yet)"
    return
  fi
  # The first door on offer is a country the connection is not in; choosing it moves the connection.
  local door iso name live i names
  door=$(printf '%s' "$APP_ALL" | grep '^| ' | grep -o '[^|]*\. Select to connect' | head -1 | sed 's/^ *//')
  name=${door%. Select to connect}
  [ -n "$name" ] || { app_fail "5 place: no door to select in the tree"; return; }
  app_do click "$door" || { app_fail "5 place: $APP_LAST"; return; }
  if ! app_do wait "Connected: $name" 30000; then
    app_fail "5 place: the map did not show \"Connected: $name\" after choosing it: $APP_LAST"
    return
  fi
  app_ok "5 place: \"$door\" to \"Connected: $name\" $(app_ms "from the click") ms after the click"
  for i in $(seq 20); do
    app_do view
    live=$(sed -n 's/.* live \([A-Za-z-]*\) .*/\1/p' <<<"${APP_LAST#ok view }")
    [ "$(app_country_name "$live")" = "$name" ] && break
    app_do idle 0.5
  done
  # The map names the chosen country in its door; the path card (named "Path" once the chosen
  # country is the connection's, "Path: <chosen>, now via <other>" while it is not) paints it.
  local card map
  map=$(app_do tree && printf '%s' "$APP_ALL" | grep '^| ' | grep -c -i -- "$name")
  app_do paint "Path"; card=${APP_LAST#ok }
  if [ "$(app_country_name "$live")" = "$name" ] && [ "${map:-0}" -ge 1 ] && [[ $card == *"$name"* ]]; then
    app_ok "5 place: the service's live place is $live; the map names $name ($map elements); the path card paints \"$card\""
  else
    app_fail "5 place: live ${live:-none}, $map element(s) name $name, the path card paints \"$card\""
  fi
  app_shot 5-place
  # Back to the automatic choice: the path card opens the route choices, whose "Auto" gives the
  # choice back to the service.
  if ! app_do click "Path" || ! app_do wait "Auto" 2000; then
    app_fail "5 place: the path card did not open the route choices: $APP_LAST"
    return
  fi
  app_ok "5 place: the path card opened the route choices: $(app_do tree && printf '%s' "$APP_ALL" | grep '^| button' | grep -v -E '\| (Home|Help|Settings)(, selected)?$' | grep -E '\| (Auto|.*, selected)$' | sed 's/^| button | //' | tr '\n' ';' | sed 's/;$//; s/;/, /g')"
  app_shot 5b-choices
  if app_click_to "Auto" "Path: Auto" 30000; then
    app_do view
    app_ok "5 place: \"Auto\" chosen again: \"$(app_do tree && printf '%s' "$APP_ALL" | grep -o 'Path: Auto[^|@]*' | head -1)\" $APP_MS ms after the click; ${APP_LAST#ok view }"
    app_shot 5c-auto
  else
    app_fail "5 place: \"Auto\" from the route choices: $APP_LAST"
  fi
}

# The node dies: recovering, then connected again; the tray follows each phase.
app_step_failover() {
  local pids took tray ns gw
  # The node the connection is on: after the place step, the second one (NL).
  read -r ns gw <<<"$(live_node)"
  pids=$(ip netns pids "$ns")
  # shellcheck disable=SC2086
  kill -STOP $pids
  ip -n "$ns" link set eth0 down
  app_ok "6 failover: the live node ($ns) is down: its $(echo "$pids" | wc -w) processes stopped, its uplink down"
  if app_do gone "Your internet is running" 240000; then
    local title
    took="$(app_took) ms"
    app_do tree
    title=$(printf '%s' "$APP_ALL" | grep -m1 '^| text | ' | sed 's/^| text | //')
    tray=$(app_tray)
    app_ok "6 failover: the node is down; the page left \"Your internet is running\" after $took: \"$title\"; tray: $tray"
    case "$tray" in
      "icon 2 "*) app_fail "6 failover: the tray still shows the connected icon while the page shows \"$title\"" ;;
    esac
    app_shot 6a-recovering
  else
    app_fail "6 failover: the page stayed \"Your internet is running\" with the node down"
  fi
  sleep "${FAILOVER_HOLD:-5}"
  ip -n "$ns" link set eth0 up
  ip -n "$ns" route replace default via "$gw"
  # shellcheck disable=SC2086
  kill -CONT $pids
  if app_do wait "Your internet is running" 240000; then
    took=$(app_took)
    tray=$(app_tray)
    app_ok "6 failover: the node is back; \"Your internet is running\" again after $took ms; tray: $tray"
    case "$tray" in
      "icon 2 tip "*) ;;
      *) app_fail "6 failover: the tray does not show the connected icon again" ;;
    esac
    app_shot 6b-back
  else
    app_fail "6 failover: not running again after the node came back: $APP_LAST"
  fi
}

app_step_off_again() {
  local ms
  if app_click_to "Disconnect" "NUMIR is off" 30000; then
    ms=$APP_MS
    APP_OFF_MS+=("$ms")
    local direct=fails
    direct_curl 10 && direct=works
    app_ok "7 disconnect: \"NUMIR is off\" $ms ms after the click; the direct path $direct; tray: $(app_tray)"
    [ $direct = works ] || app_fail "7 disconnect: the direct path does not work after \"Disconnect\""
  else
    app_fail "7 disconnect: $APP_LAST"
    return 1
  fi
  app_shot 7-off
}

# The service stops under the running app, then comes back.
app_step_noservice() {
  kill -TERM "$SVC_PID"
  for _ in $(seq 300); do kill -0 "$SVC_PID" 2>/dev/null || break; sleep 0.1; done
  local t0
  t0=$(date +%s%N)
  # The poll plan: a failing service is asked again every 400 ms and shown once it failed for
  # the reach grace (5 s) after a success.
  if app_do wait "NUMIR is not running" 15000; then
    app_ok "8 no service: \"NUMIR is not running\" $(( ($(date +%s%N) - t0) / 1000000 )) ms after the service stopped (the reach grace is 5 s, then one poll); tray: $(app_tray)"
    app_shot 8a-noservice
  else
    app_fail "8 no service: the page did not say the service is not running: $APP_LAST"
  fi
  rm -f "$SOCK"
  svc_start || { check_fail "app: 8 no service: the service did not start again"; return 1; }
  t0=$(date +%s%N)
  if app_do wait "NUMIR is off" 15000; then
    app_ok "8 no service: the service is back; \"NUMIR is off\" $(( ($(date +%s%N) - t0) / 1000000 )) ms after its socket came; tray: $(app_tray)"
    app_shot 8b-back
  else
    app_fail "8 no service: the page did not come back when the service did: $APP_LAST"
  fi
}

# The support report: the Help tab's card saves the report and the connection log, the export
# fetched chunk by chunk over the socket; its digest is the service's.
app_step_report() {
  local docs=$TMP/apphome/Documents log sha svc_sha
  app_do click "Help" || { app_fail "9 report: $APP_LAST"; return; }
  app_do wait "Support report" 5000 || { app_fail "9 report: no report card on the Help page"; return; }
  app_do click "Full report as a file" || { app_fail "9 report: $APP_LAST"; return; }
  if ! app_do wait "Saved to Documents" 60000; then
    app_fail "9 report: the card did not say \"Saved to Documents\": $APP_LAST"
    return
  fi
  app_shot 9-report
  log=$(ls -t "$docs"/NUMIR\ connection\ log\ *.json 2>/dev/null | head -1)
  [ -n "$log" ] || { app_fail "9 report: no connection log in $docs ($(ls "$docs" | tr '\n' ' '))"; return; }
  sha=$(sha256sum "$log" | cut -d' ' -f1)
  svc_sha=$(svc_drive op diag-export | python3 -c 'import json,sys; d=json.load(sys.stdin).get("diag") or {}; print(d.get("sha256",""), d.get("count",""), d.get("size",""))')
  app_ok "9 report: $(ls "$docs" | tr '\n' ';' | sed 's/;$//; s/;/, /g') written; the log's SHA-256 ${sha:0:16}…, the service's export ${svc_sha%% *} → ${svc_sha#* } (chunks, bytes)"
  [ "$sha" = "${svc_sha%% *}" ] || app_fail "9 report: the connection log's digest is not the service's export's"
  app_do click "Home" || true
}

app_bench() {  # N
  local i
  for i in $(seq "$1"); do
    app_click_to "Turn NUMIR on" "Your internet is running" 30000 || { check_fail "app: bench $i: on: $APP_LAST"; return; }
    APP_ON_MS+=("$APP_MS")
    # Past the busy window after a command (1.2 s), in which the power button takes no click.
    sleep "${APP_BENCH_HOLD:-2}"
    app_click_to "Disconnect" "NUMIR is off" 30000 || { check_fail "app: bench $i: off: $APP_LAST"; return; }
    APP_OFF_MS+=("$APP_MS")
    sleep 2
  done
}
# The Windows program under Wine (tools/lab/appwine.sh) when a Windows tree with it and the
# lab's bridge is at hand: LAB_APP_WINE names it, else the checkout's out/windows.
app_wine() {
  local tree=${LAB_APP_WINE:-$ROOT/out/windows}
  if [ ! -f "$tree/tools/lab/pipebridge.exe" ] || [ ! -f "$tree/cmd/numir-app/numir-app.exe" ]; then
    echo "app: wine: skipped: no Windows tree with numir-app.exe and the lab's bridge at $tree (ninja numir_app pipebridge winpoke there)"
    return
  fi
  bash "$HERE/appwine.sh" "$tree" "$SOCK" "$APP_OUT" "$(find "$TMP/approam" -name app.json | head -1)" >"$TMP/appwine.txt" 2>&1
  local rc=$?
  sed 's/^appwine: /app: wine: /' "$TMP/appwine.txt"
  case $rc in
    0) ;;
    77) ;;
    *) check_fail "app: wine: the Windows program's leg failed (exit $rc)" ;;
  esac
}
app_median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {if (NR) print (NR % 2 ? a[(NR + 1) / 2] : int((a[NR / 2] + a[NR / 2 + 1]) / 2))}'; }

lab_app() {
  echo "lab: the app (its real core over the recording shell) against the service, driven by its automation names"
  [ -x "$APPDRIVE" ] || { check_fail "app: $APPDRIVE was not built"; return; }
  mkdir -p "$APP_OUT" "$TMP/approam" "$TMP/apphome/Documents"
  APP_ON_MS=() APP_OFF_MS=()
  APP_MIRROR=0 APP_MIRROR_WHY="the lab build names no mirror"
  if grep -q '^NUMIR_WEB_MIRROR_URLS:STRING=https://mirror.lab.test' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    if app_mirror_start; then APP_MIRROR=1; else APP_MIRROR_WHY="its nginx did not start"; fi
  fi
  app_start
  app_step_off
  if app_step_on; then
    app_step_meter
    app_step_idle
    app_step_place
    [ "${FAILOVER:-0}" = 1 ] && app_step_failover
    app_step_off_again
  fi
  app_step_noservice
  app_step_notice
  app_step_report
  local n=${BENCH:-0}
  [ "$n" -gt 0 ] || n=3
  app_bench "$n"
  app_stop
  app_mirror_stop
  app_wine
  local on off
  on=$(app_median "${APP_ON_MS[@]}") off=$(app_median "${APP_OFF_MS[@]}")
  echo "app: click to \"running\": median ${on:-?} ms over ${#APP_ON_MS[@]} connects (${APP_ON_MS[*]}); click to \"off\": median ${off:-?} ms over ${#APP_OFF_MS[@]} (${APP_OFF_MS[*]}); $(uptime | sed 's/.*load/load/')"
  [ -s "$APP_OUT/refrender.log" ] && sed 's/^/app: refrender: /' "$APP_OUT/refrender.log" | head -5
  echo "app: frames and trees in $APP_OUT ($(ls "$APP_OUT"/app-*.png 2>/dev/null | wc -l) pictures)"
}
