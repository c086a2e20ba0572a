#!/usr/bin/env bash
# The user's whole road in one command, through the engine's job interface as
# the web service drives it: installs what is missing, builds (Release, in
# build-run/, with the merge module beside the engine's libraries), makes a
# partitioned sample disk when none is given (an ext4 and a FAT volume of
# known files), then through JobClient
#   - a full backup; a volume of that session mounted read-only and its files
#     compared with the source's (needs root: FUSE and loop devices); the
#     session converted to a VMDK disk, checked with qemu-img check and
#     compared with the source by qemu-img compare;
#   - an incremental backup, encrypted, and an encrypted one with a retention
#     of KEEP recovery points; every kept session restored (with its password)
#     and compared with what its source was;
#   - a folder archived to a folder destination and restored, compared with
#     diff -r; the same to a bucket of the S3 gateway of a single-node cluster
#     of a distributed object store, started for the run under
#     build-run/run-data/gateway and stopped at its end (skipped, and said so,
#     where the object store's packages are missing);
#   - the update road: a local nginx serves a signed catalog the run makes
#     (scripts/update_catalog.py; two products, one release of two packages),
#     the update manager checks it, downloads and verifies the packages, and
#     UpdateInstaller, PatchPackageRunner and SuiteInstaller install them; the
#     installed files, the version and the update history are checked (needs
#     root, as the update manager's admin account is the run's account);
#   - first the engine's service account (JobClient account): as root a local
#     administrator account is made for the run (and removed at its end), so
#     that the key store keeps the encrypted sessions' passwords and the
#     encrypted session is mounted and converted too; without root no account
#     can be made, and the conversion of the encrypted session must be refused
#     with its reason;
# and ends with a summary of what was checked.
#
#   scripts/run.sh [SOURCE_DISK [DESTINATION_FOLDER]]
#
# SOURCE_DISK: a raw disk image file or a block device (read only; a device
# needs read permission). Without it a 256 MiB sample disk is made in
# build-run/run-data/ and its files change between the backups. DESTINATION_FOLDER
# defaults to build-run/run-data/dest. NOX_RUN_MIB sets the sample disk's size,
# NOX_RUN_KEEP the retention (default 2), NOX_RUN_JOBS the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

scripts/deps.sh

BUILD=${NOX_RUN_BUILD_DIR:-build-run}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNOX_TESTS=OFF -DNOX_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "${NOX_RUN_JOBS:-$(nproc)}" --target JobClient JobEngine MergeRunnerDll \
  S3Connector AzureConnector ZQS3PlugIn ZQAzurePlugIn ZQPluginCommon VTQJavaConfig
CLIENT="$ROOT/$BUILD/bin/JobClient"
JOB="$ROOT/$BUILD/bin/JobEngine"
KEEP=${NOX_RUN_KEEP:-2}
MIB=${NOX_RUN_MIB:-256}

DATA="$ROOT/$BUILD/run-data"
mkdir -p "$DATA"
# The engine's own state (registry, named objects, its installation) stays beside the run.
export NOX_DATA_ROOT=${NOX_DATA_ROOT:-$DATA/root}
mkdir -p "$NOX_DATA_ROOT"

SUMMARY=()
FAILED=0
# check NAME STATUS (PASS, FAIL or SKIP) [WHY]
check() {
  SUMMARY+=("$(printf '%-4s  %s%s' "$2" "$1" "${3:+ ($3)}")")
  if [ "$2" = FAIL ]; then FAILED=1; fi
  echo "-- $2: $1${3:+ ($3)}"
}

SAMPLE=0
SEED=$(( $(date +%s) % 100000 ))
if [ $# -ge 1 ]; then
  SOURCE=$(realpath "$1")
else
  SOURCE="$DATA/sample-disk.img"
  SAMPLE=1
  echo "== making a partitioned sample disk of $MIB MiB: $SOURCE"
  rm -f "$SOURCE"
  "$JOB" makedisk "$SOURCE" "$MIB" "$SEED" --partitioned --generation 1
fi
DEST=$(realpath -m "${2:-$DATA/dest}")
# The default destination holds only this run's sessions (the sample disk is new).
if [ $# -lt 2 ]; then rm -rf "$DEST"; fi
mkdir -p "$DEST"
# The session password, in a file only its owner may read.
PASSWORD_FILE="$DATA/session-password"
( umask 077; head -c 12 /dev/urandom | base64 > "$PASSWORD_FILE" )  # 16 characters
chmod 600 "$PASSWORD_FILE"

# The engine's service account: a local administrator made for this run (its
# password random, in a file only its owner reads), removed when the run ends.
ACCOUNT=""
ACCOUNT_SET=0
UPDATE_NGINX=""
remove_account() {
  if [ -n "$UPDATE_NGINX" ]; then kill "$UPDATE_NGINX" 2>/dev/null || true; fi
  if [ -n "$ACCOUNT" ]; then /usr/sbin/userdel "$ACCOUNT" >/dev/null 2>&1 || true; fi
  rm -f "$DATA/service-account" "$DATA/update-password"
}
trap remove_account EXIT
echo "== the engine's service account"
ADMIN_GROUP=$(for g in sudo wheel admin; do getent group "$g" >/dev/null && echo "$g" && break; done || true)
if [ "$(id -u)" != 0 ]; then
  echo "not root: no local account can be made for the engine; the account step is skipped"
  check "the engine's service account set and checked through PAM" SKIP "not root"
elif [ ! -x /usr/sbin/useradd ] || [ ! -x /usr/sbin/chpasswd ] || [ -z "$ADMIN_GROUP" ]; then
  check "the engine's service account set and checked through PAM" SKIP "no useradd, chpasswd or administrators' group"
else
  ACCOUNT="nxrun$(( $$ % 100000 ))"
  /usr/sbin/userdel "$ACCOUNT" >/dev/null 2>&1 || true
  /usr/sbin/useradd -M -N -s /bin/false -G "$ADMIN_GROUP" "$ACCOUNT"
  ( umask 077; printf '%s\n%s\n' "$ACCOUNT" "$(head -c 15 /dev/urandom | base64)" > "$DATA/service-account" )
  sed -n 2p "$DATA/service-account" | sed "s/^/$ACCOUNT:/" | /usr/sbin/chpasswd
  # A wrong password is refused and changes nothing; the right one is kept.
  printf '%s\nnot-the-password\n' "$ACCOUNT" | "$CLIENT" account >"$DATA/account-wrong.out" 2>&1 || true
  cat "$DATA/account-wrong.out"
  if grep -q "does not log on" "$DATA/account-wrong.out" &&
     "$CLIENT" account --password-file "$DATA/service-account"; then
    check "the engine's service account $ACCOUNT set and checked through PAM (a wrong password refused)" PASS
    ACCOUNT_SET=1
  else
    check "the engine's service account set and checked through PAM" FAIL
  fi
  # Kept (0600) for the update stage, whose update manager uses the same
  # account; removed at the end of the run.
fi

session_of() { sed -n 's/.* finished: session \([0-9]*\) .*/\1/p' "$1"; }

# What the source was when session N was taken (the sample disk changes).
snapshot() {
  if [ "$SAMPLE" = 1 ]; then cp --reflink=auto "$SOURCE" "$DATA/source-at-$1.img"; fi
}
source_at() { if [ "$SAMPLE" = 1 ]; then echo "$DATA/source-at-$1.img"; else echo "$SOURCE"; fi; }
change_sample() {
  if [ "$SAMPLE" = 1 ]; then
    echo "== the sample disk's files change (generation $1)"
    rm -f "$SOURCE"
    "$JOB" makedisk "$SOURCE" "$MIB" "$SEED" --partitioned --generation "$1"
  fi
}

# Files of two trees equal; nocase: names compared without case (a FAT volume
# shows its short names in capitals through one driver and not another).
same_tree() {
  python3 - "$1" "$2" "${3:-}" <<'EOF'
import os, sys
def tree(root, nocase):
    out = {}
    for folder, _, files in os.walk(root):
        for f in files:
            p = os.path.join(folder, f)
            rel = os.path.relpath(p, root)
            with open(p, 'rb') as h:
                out[rel.lower() if nocase else rel] = h.read()
    return out
a, b = tree(sys.argv[1], sys.argv[3] == 'nocase'), tree(sys.argv[2], sys.argv[3] == 'nocase')
if a != b:
    print('differ: only in first %s, only in second %s, changed %s' % (
        sorted(set(a) - set(b)), sorted(set(b) - set(a)), sorted(k for k in a if k in b and a[k] != b[k])))
    sys.exit(1)
print('%d files equal' % len(a))
EOF
}

# Mounts every volume of session N and compares its files with those of the
# source's partition of the same number (mounted read-only from the image at
# the partition's offset).
mount_and_compare() {
  local n=$1 img volumes v start sectors fstype
  img=$(source_at "$n")
  volumes=$("$CLIENT" browse --dest "$DEST" --session "$n" | awk '$1 ~ /^[0-9]+$/ {print $1}')
  for v in $volumes; do
    local mp="$DATA/mount-$n-$v" src="$DATA/source-$n-$v" what="volume $v of session $n"
    mkdir -p "$mp" "$src"
    if ! "$CLIENT" mount "$n" "$v" "$mp" --dest "$DEST" --detach; then
      check "$what mounted" FAIL
      continue
    fi
    read -r start sectors < <(partx -g -o START,SECTORS -n "$v" "$img")
    fstype=$(blkid -p -O $((start * 512)) -o value -s TYPE "$img" 2>/dev/null || true)
    # A FAT volume's files are copied out with mtools (a kernel may have no vfat).
    if [ "$fstype" = vfat ]; then
      mcopy -s -n -i "$img@@$((start * 512))" '::*' "$src/"
    else
      mount -o ro,loop,offset=$((start * 512)),sizelimit=$((sectors * 512)) "$img" "$src"
    fi
    if same_tree "$src" "$mp" "$([ "$fstype" = vfat ] && echo nocase)"; then
      check "$what ($fstype) mounted: its files equal the source's" PASS
    else
      check "$what ($fstype) mounted: its files equal the source's" FAIL
    fi
    if [ "$fstype" = vfat ]; then rm -rf "${src:?}"/*; else umount "$src"; fi
    "$CLIENT" mounts
    "$CLIENT" dismount "$mp" || check "dismount of $mp" FAIL
    rmdir "$mp" "$src" 2>/dev/null || true
  done
}

# The mount step of session N (what: the kind of session), or why it is skipped.
mount_step() {
  if [ "$(id -u)" != 0 ]; then
    echo "not root: mounting needs FUSE and loop devices; the mount step is skipped"
    check "mount a volume of $2 and compare its files" SKIP "not root"
  elif [ "$SAMPLE" != 1 ] && [ ! -f "$SOURCE" ]; then
    check "mount a volume of $2 and compare its files" SKIP "the source is a device"
  else
    mount_and_compare "$1"
  fi
}

# Converts session N to a VMDK disk and checks it with qemu-img against what
# its source was; no heartbeat file of the conversion may stay.
convert_and_compare() {
  local n=$1 what=$2 dir="$DATA/vmdk-$1" vmdk
  rm -rf "$dir"
  vmdk="$dir/S$(printf '%010d' "$n")-disk0000000001.vmdk"
  if "$CLIENT" convert "$n" --dest "$DEST" --vmdk "$dir" &&
     qemu-img check "$vmdk" && qemu-img compare -f vmdk -F raw "$vmdk" "$(source_at "$n")"; then
    check "$what converted to VMDK: qemu-img check and compare with its source" PASS
  else
    check "$what converted to VMDK: qemu-img check and compare with its source" FAIL
  fi
  if ls "$DEST/VStore/S$(printf '%010d' "$n")"/*_HartFile.txt >/dev/null 2>&1; then
    check "no heartbeat file left by the conversion of session $n" FAIL
  fi
}

echo "== full backup of $SOURCE to $DEST"
"$CLIENT" backup --source "$SOURCE" --dest "$DEST" --full | tee "$DATA/full.out" || true
FULL=$(session_of "$DATA/full.out")
if [ -n "$FULL" ]; then check "full backup: session $FULL" PASS; else check "full backup" FAIL; fi
snapshot "$FULL"

echo "== recovery points and volumes of session $FULL"
"$CLIENT" browse --dest "$DEST" && "$CLIENT" browse --dest "$DEST" --session "$FULL" || check "browse" FAIL

echo "== mount the volumes of session $FULL"
mount_step "$FULL" "a session"

echo "== convert session $FULL to VMDK"
convert_and_compare "$FULL" "session $FULL"

change_sample 2
echo "== incremental backup, encrypted"
"$CLIENT" backup --source "$SOURCE" --dest "$DEST" --encrypt --password-file "$PASSWORD_FILE" |
  tee "$DATA/incremental.out" || true
INC=$(session_of "$DATA/incremental.out")
if [ -n "$INC" ]; then check "encrypted backup after the full one: session $INC" PASS; else check "encrypted backup" FAIL; fi
snapshot "$INC"

change_sample 3
echo "== encrypted incremental backup keeping $KEEP recovery points"
"$CLIENT" backup --source "$SOURCE" --dest "$DEST" --keep "$KEEP" --encrypt --password-file "$PASSWORD_FILE" |
  tee "$DATA/retention.out" || true
RET=$(session_of "$DATA/retention.out")
if [ -n "$RET" ]; then check "encrypted retention backup: session $RET" PASS; else check "retention backup" FAIL; fi
snapshot "$RET"

echo "== sessions kept on $DEST"
"$CLIENT" browse --dest "$DEST" | tee "$DATA/points.out"
"$JOB" list --source "$SOURCE" --dest "$DEST" | tee "$DATA/list.out" || true
COUNT=$(grep -c '^session ' "$DATA/list.out" || true)
if [ "$COUNT" = "$KEEP" ]; then check "retention keeps $KEEP recovery points" PASS
else check "retention keeps $KEEP recovery points" FAIL "$COUNT kept"; fi
KEPT=$(sed -n 's/^session \([0-9]*\):.*/\1/p' "$DATA/list.out" | sort -n | xargs)
LISTED=$(sed -n 's/^session \([0-9]*\) .*/\1/p' "$DATA/points.out" | sort -n | xargs)
if [ "$KEPT" = "$LISTED" ]; then check "the recovery points are the kept sessions ($KEPT)" PASS
else check "the recovery points are the kept sessions ($KEPT)" FAIL "listed: $LISTED"; fi
for N in $INC $RET; do
  if grep -q "^session $N .*encrypted" "$DATA/points.out"; then check "session $N listed as encrypted" PASS
  elif grep -q "^session $N " "$DATA/points.out"; then check "session $N listed as encrypted" FAIL; fi
done
for N in $KEPT; do
  echo "== restoring session $N"
  TARGET="$DATA/restored-$N.img"
  if "$CLIENT" restore --dest "$DEST" --session "$N" --target "$TARGET" --password-file "$PASSWORD_FILE" &&
     [ -f "$(source_at "$N")" ] && cmp -s "$TARGET" "$(source_at "$N")"; then
    check "session $N restored equal to its source" PASS
  else
    check "session $N restored equal to its source" FAIL
  fi
  rm -f "$TARGET"
done

LAST_ENCRYPTED=${RET:-$INC}
if [ -n "$LAST_ENCRYPTED" ] && [ "$ACCOUNT_SET" = 1 ]; then
  echo "== mount the volumes of encrypted session $LAST_ENCRYPTED (its password from the key store)"
  mount_step "$LAST_ENCRYPTED" "an encrypted session"
  echo "== convert encrypted session $LAST_ENCRYPTED to VMDK"
  convert_and_compare "$LAST_ENCRYPTED" "encrypted session $LAST_ENCRYPTED"
elif [ -n "$LAST_ENCRYPTED" ]; then
  echo "== without a service account the encrypted session $LAST_ENCRYPTED cannot be converted"
  rm -rf "$DATA/vmdk-$LAST_ENCRYPTED"
  CONVERTED=0
  "$CLIENT" convert "$LAST_ENCRYPTED" --dest "$DEST" --vmdk "$DATA/vmdk-$LAST_ENCRYPTED" \
    >"$DATA/convert-encrypted.out" 2>&1 && CONVERTED=1
  cat "$DATA/convert-encrypted.out"
  if [ "$CONVERTED" = 0 ] && grep -q "JobClient account" "$DATA/convert-encrypted.out"; then
    check "without a service account the conversion of encrypted session $LAST_ENCRYPTED is refused with its reason" PASS
  else
    check "without a service account the conversion of encrypted session $LAST_ENCRYPTED is refused with its reason" FAIL
  fi
  check "mount and convert an encrypted session" SKIP "no service account (needs root to make one)"
fi

echo "== archive a folder and restore it"
# The archive store keeps files by drive: the folder lies on drive R's default folder.
ARCHIVE_SRC="$NOX_DATA_ROOT/drives/R/run-archive"
ARCHIVE_DEST="$DATA/archive-dest"
ARCHIVE_OUT="$DATA/archive-restored"
rm -rf "$ARCHIVE_SRC" "$ARCHIVE_DEST" "$ARCHIVE_OUT"
mkdir -p "$ARCHIVE_SRC/deeper/still"
cp -r "$ROOT/scripts" "$ARCHIVE_SRC/scripts"
head -c 5000000 /dev/urandom > "$ARCHIVE_SRC/deeper/random.bin"
: > "$ARCHIVE_SRC/deeper/still/empty"
if "$CLIENT" archive "$ARCHIVE_SRC" --dest "$ARCHIVE_DEST" &&
   "$CLIENT" archive-restore "$ARCHIVE_SRC" --dest "$ARCHIVE_DEST" --target "$ARCHIVE_OUT" &&
   diff -r "$ARCHIVE_SRC" "$ARCHIVE_OUT"; then
  check "folder archived and restored: diff -r finds no difference" PASS
else
  check "folder archived and restored: diff -r finds no difference" FAIL
fi

echo "== archive the folder to the object store's S3 gateway and restore it"
GATEWAY="$DATA/gateway"
GATEWAY_OUT="$DATA/gateway-restored"
if ! command -v radosgw >/dev/null || ! command -v ceph-mon >/dev/null; then
  check "folder archived to the object store's gateway and restored" SKIP "the object store's packages are not installed (scripts/deps.sh installs them)"
else
  scripts/ceph-peer.sh stop "$GATEWAY" 2>/dev/null || true
  rm -rf "$GATEWAY" "$GATEWAY_OUT"
  # The cluster goes with this run, also when the run is interrupted.
  if GW=$(scripts/ceph-peer.sh start "$GATEWAY" $$ 2>"$DATA/gateway-start.err"); then
    trap 'scripts/ceph-peer.sh stop "$GATEWAY"; remove_account' EXIT
    read -r GW_URL GW_KEY GW_SECRET <<< "$GW"
    GW_CREDENTIALS="$DATA/gateway-credentials"
    (umask 077 && printf '%s:%s\n' "$GW_KEY" "$GW_SECRET" > "$GW_CREDENTIALS")
    GW_DEST=(--dest s3://nox-run/archive --endpoint "$GW_URL" --credentials "$GW_CREDENTIALS")
    if "$CLIENT" archive "$ARCHIVE_SRC" "${GW_DEST[@]}" &&
       "$CLIENT" archive-restore "$ARCHIVE_SRC" "${GW_DEST[@]}" --target "$GATEWAY_OUT" &&
       diff -r "$ARCHIVE_SRC" "$GATEWAY_OUT"; then
      check "folder archived to the object store's gateway and restored: diff -r finds no difference" PASS
    else
      check "folder archived to the object store's gateway and restored: diff -r finds no difference" FAIL
    fi
    scripts/ceph-peer.sh stop "$GATEWAY"
    trap remove_account EXIT
  else
    cat "$DATA/gateway-start.err" >&2
    check "folder archived to the object store's gateway and restored" FAIL "the gateway did not start; its logs are in $GATEWAY/log"
  fi
fi

echo "== the update road: a signed catalog on a loopback server, checked, downloaded and installed"
# A local nginx serves a catalog this run makes (scripts/update_catalog.py: the
# PYX application's release of two packages, the reporting application's
# release of one); the update manager checks both applications, downloads and
# verifies the packages, and the install commander installs them through the
# package runner and SuiteInstaller.
# The installation the stage lays out lies in the user's temporary folder:
# the patches' file and history operations name host paths, and the installer
# changes files only beneath the folders a patch may change, the temporary
# folder among them (build-run/ is none of them). It goes when the stage passes.
UPD=""
update_missing=""
for tool in nginx gcab osslsigncode openssl x86_64-w64-mingw32-windres x86_64-w64-mingw32-ld; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || update_missing="$update_missing $tool"
done
if [ "$ACCOUNT_SET" != 1 ]; then
  check "update road: catalog checked, both packages downloaded, verified and installed" SKIP \
    "no admin account for the update manager (needs root to make one)"
elif [ -n "$update_missing" ]; then
  check "update road: catalog checked, both packages downloaded, verified and installed" SKIP \
    "missing:$update_missing"
else
  cmake --build "$BUILD" -j "${NOX_RUN_JOBS:-$(nproc)}" --target UpdateService UpdateTexts UpdateInstaller \
    PatchPackageRunner SuiteInstaller SuiteInstallerRes CoreApi PatchSetupUpdateStage
  STAGE="$ROOT/$BUILD/bin/PatchSetupUpdateStage"
  UPD=$(mktemp -d "${TMPDIR:-/tmp}/nox-run-update.XXXXXX")
  mkdir -p "$UPD/served" "$UPD/nginx"
  UHOME="$UPD/home"
  # A free loopback port of four digits: the settings keep a staging server's port in four characters.
  UPORT=$(/usr/bin/python3 -c '
import random, socket
for _ in range(200):
    port = random.randrange(2000, 10000)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()
')
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  cat > "$UPD/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $UPD/nginx/error.log;
pid $UPD/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log $UPD/nginx/access.log;
  client_body_temp_path $UPD/nginx/body; proxy_temp_path $UPD/nginx/proxy; fastcgi_temp_path $UPD/nginx/fcgi;
  uwsgi_temp_path $UPD/nginx/uwsgi; scgi_temp_path $UPD/nginx/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$UPORT; root $UPD/served; }
}
CONF
  "$NGINX" -p "$UPD/nginx" -c "$UPD/nginx/nginx.conf" &
  UPDATE_NGINX=$!
  # Serving once its port answers.
  for _ in $(seq 100); do
    /usr/bin/python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
      "$UPORT" 2>/dev/null && break
    sleep 0.1
  done
  VERSION_KEY='HKEY_LOCAL_MACHINE\\SOFTWARE\\ZQ\\ZQ Lumeno Corvane'
  cat > "$UPD/catalog.json" <<JSON
{"keys": "$UPD/keys", "served": "$UPD/served", "work": "$UPD/work", "server": "127.0.0.1:$UPORT",
 "suiteInstallerLanguage": "$ROOT/$BUILD/bin/1033/libSuiteInstallerRes.so",
 "products": [
  {"name": "ZQ Lumeno Vantor PYX", "folder": "PYX", "setupProduct": 3, "installFolder": "$UHOME/PYX",
   "historyFile": "$UHOME/PYX/UpdateHistory.xml", "versionValue": "$VERSION_KEY\\\\PYX\\\\UpdateVersionNumber",
   "releases": [{"major": "16", "minor": "5", "servicePack": "", "packages": [
     {"id": "PYX_4", "version": 4, "file": "pyx_4.exe"}, {"id": "PYX_5", "version": 5, "file": "pyx_5.exe"}]}]},
  {"name": "ZQ Lumeno Vantor Reporting", "folder": "Reporting", "setupProduct": 4, "installFolder": "$UHOME/Report",
   "historyFile": "$UHOME/Report/UpdateHistory.xml", "versionValue": "$VERSION_KEY\\\\Report\\\\UpdateVersionNumber",
   "releases": [{"major": "16", "minor": "5", "servicePack": "", "packages": [
     {"id": "Report_4", "version": 4, "file": "report_4.exe"}]}]}]}
JSON
  update_ok=1
  /usr/bin/python3 "$ROOT/scripts/update_catalog.py" "$UPD/catalog.json" || update_ok=0
  if [ "$update_ok" = 1 ]; then
    # The update manager's stored admin account: the run's account.
    ( umask 077; sed -n 2p "$DATA/service-account" > "$DATA/update-password" )
    "$STAGE" account "$ACCOUNT" "$DATA/update-password" || update_ok=0
    rm -f "$DATA/update-password"
  fi
  [ "$update_ok" = 1 ] && "$STAGE" install "$UHOME" "$ROOT/$BUILD/bin" "$UPD/keys/ca.pem" "$UPORT" || update_ok=0
  [ "$update_ok" = 1 ] && timeout 900 "$STAGE" check "$UHOME" | tee "$UPD/check.out" || update_ok=0
  # Every package downloaded as published (the update manager verified its
  # signature and digest before keeping it).
  for package in PYX/pyx_4.exe PYX/pyx_5.exe Reporting/report_4.exe; do
    if [ "$update_ok" = 1 ] && cmp -s "$UHOME/updates/QorAppUpdates/$package" "$UPD/served/QorAppUpdates/$package"; then
      echo "downloaded and verified: $package"
    else
      update_ok=0
      echo "not downloaded as published: $package"
    fi
  done
  [ "$update_ok" = 1 ] && "$STAGE" commander "$UHOME" | tee "$UPD/commander.out" || update_ok=0
  # Installed: the payloads, the versions and one history record per package.
  for installed in PYX/payload-4.txt:PYX_4 PYX/payload-5.txt:PYX_5 Report/payload-4.txt:Report_4; do
    file=${installed%%:*}; id=${installed##*:}
    [ "$(cat "$UHOME/$file" 2>/dev/null)" = "version ${id##*_} of $id" ] || { update_ok=0; echo "not installed: $file"; }
  done
  [ "$(grep -o '<Msp ' "$UHOME/PYX/UpdateHistory.xml" 2>/dev/null | wc -l)" = 2 ] || update_ok=0
  [ "$(grep -o '<Msp ' "$UHOME/Report/UpdateHistory.xml" 2>/dev/null | wc -l)" = 1 ] || update_ok=0
  grep -qx "PYX 5" "$UPD/commander.out" 2>/dev/null || update_ok=0
  grep -qx "Report 4" "$UPD/commander.out" 2>/dev/null || update_ok=0
  "$STAGE" remove || true
  kill "$UPDATE_NGINX" 2>/dev/null || true
  wait "$UPDATE_NGINX" 2>/dev/null || true
  UPDATE_NGINX=""
  if [ "$update_ok" = 1 ]; then
    check "update road: catalog checked; the release of two packages and one more downloaded, verified and installed (versions, payloads, history records)" PASS
    rm -rf "$UPD"
  else
    echo "-- update manager log: $UHOME/Logs/Updates.Log, commander log: $UHOME/Logs/UpdateInstaller.log"
    check "update road: catalog checked, both packages downloaded, verified and installed" FAIL
  fi
fi

echo
echo "== summary"
printf '%s\n' "${SUMMARY[@]}"
if [ "$FAILED" = 0 ]; then echo "run.sh: every check passed"; else echo "run.sh: some checks FAILED" >&2; fi
exit $FAILED
