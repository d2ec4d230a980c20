#!/usr/bin/env bash
# Shows what the system does so far: every account store against its fake
# service on 127.0.0.1, the shared container, the merged drive tree, and then a
# short story through the extension with the tarrow-drive commands a person
# uses. Expects a finished build (`make demo` builds first). TARROW_BUILD_DIR
# picks another build folder than build/. TARROW_DEMO_KEEP=DIR keeps the
# container the demo wrote in DIR (a new folder) for trying the driver by hand,
# and on a terminal keeps the fake services running until Enter is pressed.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TARROW_BUILD_DIR:-$here/build}"
drive="$build/tarrow-drive"
fakes="$build/tests"

if [ ! -x "$drive" ]; then
  echo "demo: $drive is missing; build first (make build)" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tarrow-demo-run-XXXXXX")"
pids=()
names=()
pipes=()
# Ends the fakes (closing their stdin, then SIGTERM, which they handle by
# stopping cleanly) and fails the run when one of them ended badly, so a fake
# that crashed or leaked does not go unseen.
cleanup() {
  local rc=$? i pid fd
  for fd in "${pipes[@]+"${pipes[@]}"}"; do eval "exec ${fd}>&-"; done
  for i in "${!pids[@]}"; do
    pid="${pids[$i]}"
    kill -TERM "$pid" 2>/dev/null || true
    (
      sleep 10 & s=$!
      trap 'kill "$s" 2>/dev/null; exit 0' TERM
      wait "$s"
      kill -KILL "$pid" 2>/dev/null
    ) >/dev/null 2>&1 &
    local watchdog=$!
    if ! wait "$pid"; then
      echo "demo: ${names[$i]} ended badly:" >&2
      cat "$work/${names[$i]}.err" >&2 || true
      [ "$rc" -eq 0 ] && rc=1
    fi
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
  done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

keep="${TARROW_DEMO_KEEP:-}"
if [ -n "$keep" ] && [ -e "$keep" ]; then
  echo "demo: TARROW_DEMO_KEEP names $keep, which is there already; name a new folder" >&2
  exit 2
fi

# A fresh random token for this run unless one is given; it is handed to the
# fakes in a private file and to the driver in its environment (never on a
# command line, where ps shows it) and never printed.
token="${TARROW_DEMO_TOKEN:-$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')}"
(umask 077 && printf '%s' "$token" >"$work/token")

# start_fake NAME STDIN_OPTION: starts build/tests/NAME on 127.0.0.1 and sets
# `port`. The fake exits when our end of its stdin pipe closes, so it never
# outlives this script, even one that is killed.
start_fake() {
  local name="$1" stdin_option="$2" exe="$fakes/$1"
  shift 2
  if [ ! -x "$exe" ]; then
    echo "demo: $exe is missing; build first (make build)" >&2
    exit 1
  fi
  mkfifo "$work/$name.in"
  "$exe" --token-file "$work/token" "$stdin_option" "$@" <"$work/$name.in" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=("$!")
  names+=("$name")
  local fd
  exec {fd}>"$work/$name.in"
  pipes+=("$fd")
  port=""
  for _ in $(seq 100); do
    port="$(head -n 1 "$work/$name.out" 2>/dev/null || true)"
    [ -n "$port" ] && break
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if ! [[ "$port" =~ ^[0-9]+$ ]]; then
    echo "demo: $name did not start" >&2
    cat "$work/$name.err" >&2 || true
    exit 1
  fi
}

# A few sample files in each account.
start_fake fake_google_server --exit-on-eof --app-folder --file report.pdf:300000 --file holiday.jpg:6000000
google="http://127.0.0.1:$port"
start_fake fake_onedrive_server --exit-on-eof --file budget.xlsx:120000
onedrive="http://127.0.0.1:$port/v1.0"
start_fake fake_cloudflare_server --stdin --file c-readme readme.txt "Read me first: these files live in three accounts."
cloudflare="http://127.0.0.1:$port"

echo "fake services on 127.0.0.1: Google Drive ${google##*:}, OneDrive ${onedrive##*:}, Cloudflare ${cloudflare##*:}"
status=0
# The container is kept for the story: accounts with their top folders, and tokens.
container="$work/container"
mkdir -m 700 "$container"
TARROW_DEMO_TOKEN="$token" "$drive" --container "$container" demo --google "$google" --onedrive "$onedrive" \
  --cloudflare "$cloudflare" "$@" || status=$?

# The story: the driver plays the operating system, the extension does the rest.
export TARROW_GOOGLE_API="$google" TARROW_GRAPH_API="$onedrive"
failed=0
# step TITLE ARGS...: one driver command, its output indented.
step() {
  local title="$1" rc=0
  shift
  printf '\n%s\n  $ tarrow-drive %s\n' "$title" "$*"
  "$drive" --container "$container" "$@" >"$work/step.out" 2>&1 || rc=$?
  sed 's/^/    /' "$work/step.out"
  if [ "$rc" -ne 0 ]; then
    echo "  FAILED (exit $rc)"
    failed=$((failed + 1))
  fi
  return 0
}
# check TITLE COMMAND...: a check of what the story left behind.
check() {
  local title="$1"
  shift
  if "$@"; then echo "  $title: yes"; else echo "  $title: NO"; failed=$((failed + 1)); fi
}

echo
echo "story through the extension"
step "the merged location" ls /
step "Projects is in every account, shown as one folder (clashing names numbered)" ls /Projects
step "read a file whole" cat /readme.txt
echo
step "read a file in pieces, with progress" get /Projects/google-sample.bin "$work/pieces.bin"
"$drive" --container "$container" cat /Projects/google-sample.bin >"$work/whole.bin" 2>/dev/null || true
check "the pieces are the same bytes as the whole file" cmp -s "$work/pieces.bin" "$work/whole.bin"
step "what the location says of a file" stat /report.pdf
printf 'Trip plan: Lisbon in May.\n' >"$work/trip-plan.txt"
step "copy a new file in; the answer says which account took it" put "$work/trip-plan.txt" /Projects
step "it reads back through the extension" cat /Projects/trip-plan.txt
step "rename it" mv /Projects/trip-plan.txt "/Projects/Lisbon trip.txt"
step "delete it: it goes to its account's bin and to Recently Deleted" rm "/Projects/Lisbon trip.txt"
step "Recently Deleted: what was deleted into its account's bin" trash
deleted_id="$(awk '/^ *Recently Deleted/ { listed = 1; next } listed && NF { print $1; exit }' "$work/step.out")"
step "put it back where it was" restore "${deleted_id:-none}"
step "it reads back again" cat "/Projects/Lisbon trip.txt"
step "mark a file to keep on this computer" keep /report.pdf
step "the keep mark shows" ls /report.pdf
step "show its web page (the app is asked to open it)" action show-google /report.pdf

# The fakes read the token from a file: no process's command line holds it.
token_hidden() {
  local pid
  for pid in "${pids[@]}"; do
    if tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$token"; then return 1; fi
  done
}
check "the token is on no command line" token_hidden

if [ -n "$keep" ]; then
  mkdir -p "$(dirname "$keep")"
  cp -a "$container" "$keep"
  echo
  echo "the container stays in $keep; while the fake services run, try the driver by hand:"
  echo "  export TARROW_GOOGLE_API=$google TARROW_GRAPH_API=$onedrive"
  echo "  $drive --container $keep ls /"
  if [ -t 0 ] && [ -t 1 ]; then
    read -r -p "press Enter to stop the fake services " _ || true
  else
    echo "(the fake services stop now: run on a terminal to keep them while you try)"
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo
  echo "story FAILED: $failed step(s) failed"
  [ "$status" -eq 0 ] && status=1
else
  echo
  echo "story finished: every step worked"
fi
exit "$status"
