#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only when one
# is missing; the package lists are refreshed only then.
set -euo pipefail
packages=(cmake make g++ pkg-config libssl-dev zlib1g-dev nlohmann-json3-dev
          libgtest-dev libbenchmark-dev librust-blake3-dev bison flex
          util-linux passwd coreutils procps diffutils gzip openssl
          hyperfine python3 strace iproute2 socat b3sum file patch git tzdata
          bsdutils libc-bin hostname gnutls-bin rsync tmux iperf3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
