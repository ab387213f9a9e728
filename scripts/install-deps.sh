#!/usr/bin/env bash
# Installs the Debian packages that building and testing dbtrawl need, when
# they are missing. Run as root (or with sudo) on Debian 12. With --bench,
# also what the benchmarks use; with --tidy, also clang-tidy (make tidy).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config dpkg-dev
  libpcap-dev libssl-dev openssl libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libzstd-dev libre2-dev
  iproute2 tcpdump tshark vde2 python3 python3-pymysql
  mariadb-server mariadb-client libmariadb-dev
  libmariadb-java php-cli php-mysql percona-toolkit
  clang libclang-rt-14-dev valgrind
  prometheus-cpp-dev prometheus
)
case "${1:-}" in
--bench) packages+=(sysbench time) ;;
--tidy) packages+=(clang-tidy) ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# Another install running at the same time (a second build tree, say) holds
# dpkg's lock: wait for it instead of failing.
apt=("${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900)
if ! "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null 2>&1; then
  "${apt[@]}" update -qq
  "${apt[@]}" install -y -qq "${missing[@]}"
fi
