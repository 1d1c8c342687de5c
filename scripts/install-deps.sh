#!/usr/bin/env bash
# Installs the Debian packages that build and test quillpost. Idempotent;
# needs root (or sudo) and Debian 12 or later.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  cmake ninja-build g++ clang pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libcpp-httplib-dev libgtest-dev libgmock-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
$SUDO apt-get update -qq
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
