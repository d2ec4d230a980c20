#!/usr/bin/env bash
# Installs what the build needs, only what is missing.
set -euo pipefail
# clang-19 runs the thread-safety pass: the default clang (14) cannot parse the tree.
pkgs=(build-essential cmake pkg-config libcurl4-openssl-dev nlohmann-json3-dev libicu-dev
      libcpp-httplib-dev rapidjson-dev libabsl-dev libgtest-dev libgmock-dev libbenchmark-dev nodejs npm
      clang-19)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node may come from elsewhere than Debian; only ask for it when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
  tmp=(); for p in "${missing[@]}"; do [ -n "$p" ] && tmp+=("$p"); done; missing=("${tmp[@]+"${tmp[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
# The real MCP client for the bridge tests, pinned by its lock file.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/bridge/package-lock.json" ] && [ ! -d "$here/tests/bridge/node_modules" ]; then
  (cd "$here/tests/bridge" && npm ci --no-audit --no-fund --loglevel=error)
fi
