#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Skips apt entirely when everything is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  zlib1g-dev libssl-dev openssl libxml2-dev libxml2-utils libsqlite3-dev libcurl4-openssl-dev
  libpam0g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qemu-utils libvhdi-utils python3 python3-libvhdi file pigz
  libblkid-dev util-linux fdisk dosfstools e2fsprogs
  libnbd-dev libvmdk-utils
  libhivex-dev libhivex-bin python3-hivex libmspack-dev gcab libisofs-dev genisoimage xorriso ntfs-3g
  libfuse3-dev fuse3
  libpacparser-dev
  btrfs-progs
  restic
  fusefat mtools
  openjdk-17-jdk-headless
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
