#!/usr/bin/env bash
# Runs the test suite of a build folder with TMPDIR set to a fresh, empty
# folder and fails when the suite left anything in it.
#   scripts/test-leaves-nothing.sh [BUILD_DIR] [ctest arguments...]
set -u
build=${1:-build}
shift || true
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarrow-suite-XXXXXX") || exit 1
# As open as /tmp: some tests run programs as another user.
chmod 1777 "$scratch"
(cd "$build" && TMPDIR="$scratch" ctest "$@")
status=$?
left=$(find "$scratch" -mindepth 1 -maxdepth 1 | sort)
if [ -n "$left" ]; then
  echo "the suite left these in its TMPDIR:" >&2
  echo "$left" >&2
  status=1
fi
rm -rf "$scratch"
exit $status
