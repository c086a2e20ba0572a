#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Skips apt entirely when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  zlib1g-dev libdeflate-dev libssl-dev openssl libxml2-dev libxml2-utils libsqlite3-dev libcurl4-openssl-dev
  libpam0g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qemu-utils libvhdi-utils python3 python3-libvhdi file pigz
  libblkid-dev util-linux fdisk dosfstools e2fsprogs
  libnbd-dev libvmdk-utils
  libhivex-dev libhivex-bin python3-hivex libmspack-dev gcab libisofs-dev genisoimage xorriso ntfs-3g
  libfuse3-dev fuse3
  libpacparser-dev
  btrfs-progs
  restic rclone
  fusefat mtools
  openjdk-17-jdk-headless
  python3-boto3 python3-azure-storage
  ceph-mon ceph-osd ceph-mgr radosgw
  libgsf-1-dev python3-olefile msitools
  dnsmasq-base busybox
  lld
  qt6-base-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  binutils-mingw-w64-x86-64 osslsigncode python3-pefile nginx-light tinyproxy
  libnftables-dev nftables sqlite3 fonts-dejavu-core fonts-ipafont-gothic
  postgresql libpostgresql-jdbc-java libxerial-sqlite-jdbc-java tomcat10-user curl
  libldap-dev slapd ldap-utils
  libkrb5-dev libsasl2-dev krb5-kdc krb5-admin-server krb5-user libsasl2-modules-gssapi-mit
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Storage peers of the cloud plug-in tests (an S3 peer and a blob peer), from npm,
# pinned, into a fixed folder the tests find (NOX_PEERS_DIR in CMake). Skipped
# with a message where npm is missing: those tests then skip.
PEERS_DIR="${NOX_PEERS_DIR:-/opt/nox-peers}"
NPM_PEERS=(s3rver@3.7.1 azurite@3.35.0)
if command -v npm >/dev/null 2>&1; then
  need_peers=0
  for p in "${NPM_PEERS[@]}"; do
    name="${p%@*}"; version="${p##*@}"
    installed="$(node -p "require('$PEERS_DIR/node_modules/$name/package.json').version" 2>/dev/null || true)"
    [ "$installed" = "$version" ] || need_peers=1
  done
  if [ $need_peers -ne 0 ]; then
    echo "Installing storage peers into $PEERS_DIR: ${NPM_PEERS[*]}"
    $SUDO mkdir -p "$PEERS_DIR"
    $SUDO npm install --no-audit --no-fund --save-exact --prefix "$PEERS_DIR" "${NPM_PEERS[@]}"
  fi
else
  echo "npm not found: the storage peers are not installed (their tests skip)"
fi
