#!/usr/bin/env bash
# Runs the demo with its container kept in a folder of its own, checks that
# the kept container holds the account list and a token per account, and
# removes it.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
kept="$(mktemp -d "${TMPDIR:-/tmp}/demo-kept-XXXXXX")" || exit 1
trap 'rm -rf "$kept"' EXIT
TARROW_DEMO_KEEP="$kept/container" "$here/scripts/demo.sh" "$@" </dev/null
rc=$?
if [ "$rc" -eq 0 ]; then
  if [ ! -s "$kept/container/accounts.json" ] || [ -z "$(ls "$kept/container/tokens")" ]; then
    echo "demo: the kept container lacks its accounts or tokens"
    rc=1
  fi
fi
exit "$rc"
