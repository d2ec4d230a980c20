#!/usr/bin/env bash
# Shows what the system does so far.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -x build/tarrow-drive ]; then
  build/tarrow-drive demo
else
  echo "Tarrow Drive: the platform layer is built; nothing runs end to end yet."
fi
