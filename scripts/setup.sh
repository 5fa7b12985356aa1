#!/usr/bin/env bash
# Installs the Debian packages that building and testing tarn need, only those missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libfmt-dev nlohmann-json3-dev libcli11-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  vim neovim tar gzip ca-certificates openssl
  btrfs-progs xfsprogs  # file systems that copy on write, for the tests of writes in place
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# A machine may carry node and npm from outside Debian; those serve the test peers as well.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
