# Network namespace helpers for the lab and the namespace tests; source it. Everything made
# through these helpers is recorded and removed by lab_cleanup (call it from an EXIT trap).
#   lab_ns NAME                 a namespace with lo up
#   lab_link NS1 IF1 ADDR1 NS2 IF2 ADDR2   a veth pair between two namespaces, addressed, up
#   lab_bg NS LOG CMD...        a process in NS in the background, its output to LOG
#   lab_wait_file FILE [TRIES]  waits (50 ms a try) until FILE exists and is not empty
#   lab_capture NS IF PCAP      a capture of IF's IPv4 packets (not promiscuous) into PCAP, returned once tcpdump
#                               says it listens; its pid in LAB_CAPTURE
#   lab_cleanup                 stops the processes (TERM, then KILL), removes the namespaces
#                               and the files named in LAB_FILES
LAB_NS=()
LAB_PIDS=()
LAB_FILES=()

lab_ns() {
  ip netns add "$1" || return 1
  LAB_NS+=("$1")
  ip netns exec "$1" true 2>/dev/null || return 1
  ip -n "$1" link set lo up
}

lab_link() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || return 1
  ip -n "$1" addr add "$3" dev "$2" && ip -n "$1" link set "$2" up || return 1
  ip -n "$4" addr add "$6" dev "$5" && ip -n "$4" link set "$5" up
}

lab_bg() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 &
  LAB_PIDS+=($!)
}

lab_wait_file() {
  local tries=${2:-200}
  for _ in $(seq "$tries"); do [ -s "$1" ] && return 0; sleep 0.05; done
  return 1
}

lab_capture() {
  # -p: no promiscuous mode, whose flag change the service would see as a change of network.
  ip netns exec "$1" tcpdump -p -i "$2" -nn -U -w "$3" ip >/dev/null 2>"$3.err" &
  LAB_CAPTURE=$!
  LAB_PIDS+=($LAB_CAPTURE)
  for _ in $(seq 500); do
    grep -q 'listening on' "$3.err" 2>/dev/null && return 0
    kill -0 "$LAB_CAPTURE" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

lab_cleanup() {
  local p alive
  for p in "${LAB_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for _ in $(seq 30); do
    alive=0
    for p in "${LAB_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for p in "${LAB_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  # What a namespace still runs (daemons that forked away) goes with it.
  local ns pids
  for ns in "${LAB_NS[@]}"; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  done
  for ns in "${LAB_NS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  for p in "${LAB_FILES[@]}"; do rm -rf "$p"; done
  LAB_PIDS=()
  LAB_NS=()
  LAB_FILES=()
}
