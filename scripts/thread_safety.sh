#!/usr/bin/env bash
# Clang's thread-safety analysis over every product source: the lock rules
# written as annotations (platform/thread_annotations.hpp) are checked here,
# since g++ ignores them. A syntax-only pass: nothing is built.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
# Debian's default clang (14) cannot parse lambdas that capture structured
# bindings, which the tree uses; 16 is the first that can.
cxx="${CLANGXX:-clang++-19}"
command -v "$cxx" >/dev/null || { echo "thread_safety: $cxx not found (scripts/deps.sh installs it)" >&2; exit 1; }
jobs="${JOBS:-$(nproc)}"
# The beta checks are the ones that hold locks to their stated order.
# clang 19 flags libstdc++ 12's own use of a deprecated helper (stable_sort);
# g++ builds see our own deprecated uses.
flags=(-fsyntax-only -std=c++20 -Wthread-safety -Wthread-safety-beta -Werror -Wno-deprecated-declarations -Isrc
       -DTARROW_VERSION='"1.0.0"' -DTARROW_WEBSITE_URL='"https://tarrow.app"')
# shellcheck disable=SC2207
flags+=($(pkg-config --cflags icu-uc icu-i18n libcurl 2>/dev/null || true))
# The pass must see a broken rule, or a silent header would pass everything.
probe='#include "platform/mutex.hpp"
struct P { tarrow::platform::Mutex a; tarrow::platform::Mutex b ACQUIRED_AFTER(a); int x GUARDED_BY(a) = 0;
  int read() { return x; }
  void order() { tarrow::platform::MutexLock g(b); tarrow::platform::MutexLock h(a); } };'
seen="$(printf '%s\n' "$probe" | "$cxx" "${flags[@]}" -x c++ - 2>&1 || true)"
for rule in "requires holding mutex" "must be acquired before"; do
  if ! grep -q "$rule" <<<"$seen"; then
    echo "thread_safety: the analysis did not report \"$rule\"" >&2
    exit 1
  fi
done
if find src tools -name '*.cpp' -print0 | sort -z | xargs -0 -n 4 -P "$jobs" "$cxx" "${flags[@]}"; then
  echo "thread_safety: clean"
else
  echo "thread_safety: failed" >&2
  exit 1
fi
