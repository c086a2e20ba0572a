#!/usr/bin/env bash
# Test peer: a single-node cluster of the distributed object store with its
# S3 gateway, all of it (configuration, keys, data, logs, sockets) under one
# folder, on loopback ports.
#   ceph-peer.sh start FOLDER [OWNER_PID]
#       prints "ENDPOINT ACCESS_KEY SECRET_KEY" once S3 answers (about 12 s);
#       with OWNER_PID, a watcher stops the cluster once that process is gone
#       (a test program killed before it could stop it)
#   ceph-peer.sh stop FOLDER    stops every daemon it started there
# The daemons' own output goes to FOLDER/log, never to the caller's, so that a
# caller reading the script's output to its end is not held by them.
# One monitor and one OSD that keeps its objects in memory (a few GiB at
# most), pools of one replica, cephx keys made here, every daemon's pid,
# socket and log file below FOLDER. The gateway sends each segment at once
# (tcp_nodelay): an answer written as head and body in two writes would
# otherwise wait for the client's delayed acknowledgement, some 40 ms each.
# Needs the distribution's ceph-mon, ceph-osd, ceph-mgr and radosgw packages
# (scripts/deps.sh).
set -euo pipefail
cmd=${1:?start or stop}; D=${2:?folder}
stop() {
  for p in "$D"/run/*.pid; do
    [ -f "$p" ] || continue
    pid=$(cat "$p" 2>/dev/null) && kill -TERM "$pid" 2>/dev/null || true
  done
  for i in $(seq 50); do
    alive=0
    for p in "$D"/run/*.pid; do [ -f "$p" ] && kill -0 "$(cat "$p" 2>/dev/null)" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break; sleep 0.1
  done
  for p in "$D"/run/*.pid; do [ -f "$p" ] && kill -KILL "$(cat "$p" 2>/dev/null)" 2>/dev/null || true; rm -f "$p"; done
}
if [ "$cmd" = stop ]; then stop; exit 0; fi
[ "$cmd" = start ] || { echo "usage: ceph-peer.sh start|stop FOLDER [OWNER_PID]" >&2; exit 2; }
for tool in ceph-mon ceph-osd ceph-mgr radosgw radosgw-admin ceph-authtool monmaptool ceph; do
  command -v "$tool" >/dev/null || { echo "ceph-peer.sh: $tool is not installed (scripts/deps.sh installs it)" >&2; exit 77; }
done
# Whatever fails half-way leaves no daemon behind.
trap 'rc=$?; [ $rc = 0 ] || stop; exit $rc' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mkdir -p "$D"/{run,log,keyring,mon,osd,mgr,rgw}
MON=$(free_port); RGW=$(free_port)
FSID=$(cat /proc/sys/kernel/random/uuid)
C="$D/ceph.conf"
cat > "$C" <<CONF
[global]
fsid = $FSID
mon initial members = a
mon host = v2:127.0.0.1:$MON
public addr = 127.0.0.1
ms bind ipv6 = false
ms bind msgr1 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
osd objectstore = memstore
memstore device bytes = 4294967296
run dir = $D/run
admin socket = $D/run/\$name.asok
log file = $D/log/\$name.log
pid file = $D/run/\$name.pid
keyring = $D/keyring/\$name.keyring
mon data = $D/mon/\$name
osd data = $D/osd/\$name
mgr data = $D/mgr/\$name
rgw data = $D/rgw/\$name
crash dir = $D/log
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$RGW tcp_nodelay=1
rgw dns name = 127.0.0.1
CONF
ceph-authtool --create-keyring "$D/keyring/mon..keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
ceph-authtool --create-keyring "$D/keyring/client.admin.keyring" --gen-key -n client.admin \
  --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' >/dev/null
cp "$D/keyring/mon..keyring" "$D/keyring/mon.a.keyring"
ceph-authtool "$D/keyring/mon.a.keyring" --import-keyring "$D/keyring/client.admin.keyring" >/dev/null
monmaptool --create --addv a "[v2:127.0.0.1:$MON]" --fsid "$FSID" "$D/monmap" >/dev/null
ceph-mon -c "$C" --mkfs -i a --monmap "$D/monmap" --keyring "$D/keyring/mon.a.keyring"
ceph-mon -c "$C" -i a </dev/null >"$D/log/mon.a.out" 2>&1
X="ceph -c $C -n client.admin"
$X auth get-or-create mgr.x mon 'allow profile mgr' osd 'allow *' > "$D/keyring/mgr.x.keyring"
mkdir -p "$D/mgr/mgr.x"
ceph-mgr -c "$C" -i x </dev/null >"$D/log/mgr.x.out" 2>&1
UUID=$(cat /proc/sys/kernel/random/uuid)
ID=$($X osd new "$UUID")
mkdir -p "$D/osd/osd.$ID"
ceph-authtool --create-keyring "$D/keyring/osd.$ID.keyring" --gen-key -n "osd.$ID" >/dev/null
$X auth add "osd.$ID" osd 'allow *' mon 'allow profile osd' mgr 'allow profile osd' -i "$D/keyring/osd.$ID.keyring" >/dev/null 2>&1
ceph-osd -c "$C" -i "$ID" --mkfs --osd-uuid "$UUID" >/dev/null 2>&1
ceph-osd -c "$C" -i "$ID" </dev/null >"$D/log/osd.$ID.out" 2>&1
$X auth get-or-create client.rgw.a mon 'allow rw' osd 'allow rwx' mgr 'allow rw' > "$D/keyring/client.rgw.a.keyring"
mkdir -p "$D/rgw/client.rgw.a"
radosgw -c "$C" -n client.rgw.a </dev/null >"$D/log/client.rgw.a.out" 2>&1
for i in $(seq 900); do
  curl -s -o /dev/null "http://127.0.0.1:$RGW/" && break; sleep 0.1
done
ACCESS=$(head -c 15 /dev/urandom | base32 | tr -d '=' | head -c 20)
SECRET=$(head -c 30 /dev/urandom | base64 | tr -d '=+/' | head -c 40)
radosgw-admin -c "$C" -n client.admin user create --uid=nox --display-name=nox --access-key="$ACCESS" --secret-key="$SECRET" >/dev/null
curl -s -o /dev/null "http://127.0.0.1:$RGW/" || { echo "ceph-peer.sh: the gateway does not answer (logs in $D/log)" >&2; exit 1; }
if [ -n "${3:-}" ]; then
  # The watcher keeps the daemons' pids itself: the folder may be gone (a
  # test's temporary folder removed) by the time the owner is.
  pids=$(cat "$D"/run/*.pid 2>/dev/null | tr '\n' ' ')
  # A pid is signalled only while it is still one of the cluster's daemons.
  setsid bash -c 'ours() { for p in $1; do case $(cat /proc/$p/comm 2>/dev/null) in
      ceph-mon|ceph-osd|ceph-mgr|radosgw) echo "$p" ;; esac; done; }
    while kill -0 "$2" 2>/dev/null; do sleep 1; done
    left=$(ours "$3"); [ -z "$left" ] && exit 0
    kill -TERM $left 2>/dev/null; sleep 5
    left=$(ours "$left"); [ -n "$left" ] && kill -KILL $left 2>/dev/null; exit 0' \
    _ "$3" "$pids" </dev/null >/dev/null 2>&1 &
fi
echo "http://127.0.0.1:$RGW $ACCESS $SECRET"
