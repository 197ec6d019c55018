#!/usr/bin/env bash
# Installs the Debian packages the benchmarks need when any of them is missing:
#   bench/install-peers.sh PACKAGE...
# Already installed packages cost nothing; missing ones are installed with apt-get (through
# sudo when not run as root).
set -eu
missing=()
for package in "$@"; do
   if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$package")
   fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
