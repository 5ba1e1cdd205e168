#!/usr/bin/env bash
# Builds everything and runs every test: the plain build (unit, integration and
# the real dev node), the Release build scripts/run.sh uses and a smoke test of
# the run command itself, then the ASan+UBSan and ThreadSanitizer builds of the
# tests, then a short run of each fuzz target. Warnings are errors throughout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/install-devnode.sh
export TAVRIN_DEVNODE_DIR="$root/.tools/devnode/node_modules/@foundry-rs"
jobs=${TAVRIN_JOBS:-$(nproc)}

build() {  # build <dir> [--target <t>] <cmake args...>
  local dir=$1; shift
  local target=()
  if [[ "${1:-}" == --target ]]; then target=(--target "$2"); shift 2; fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" "${target[@]}"
}

build build
(cd build && ctest -j "$jobs" --output-on-failure --timeout 300)

# The build users run (same folder and options as scripts/run.sh), then the run
# command against the dev node.
build build-release -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=OFF
timeout 600 bash scripts/smoke-run.sh

if [[ "${TAVRIN_SKIP_SANITIZERS:-}" != 1 ]]; then
  build build-asan -DTAVRIN_SANITIZE=address -DTAVRIN_BENCH=OFF
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest -j "$jobs" --output-on-failure --timeout 300)
  build build-tsan -DTAVRIN_SANITIZE=thread -DTAVRIN_BENCH=OFF
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest -j "$jobs" --output-on-failure --timeout 300)
fi

if command -v clang++ >/dev/null 2>&1 && [[ "${TAVRIN_SKIP_FUZZ:-}" != 1 ]]; then
  build build-fuzz --target fuzzers -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVRIN_FUZZ=ON -DTAVRIN_BENCH=OFF
  if [[ -x build-fuzz/fuzz/run-fuzzers.sh ]]; then build-fuzz/fuzz/run-fuzzers.sh; fi
fi
echo "all tests passed"
