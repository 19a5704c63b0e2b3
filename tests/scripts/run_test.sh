#!/usr/bin/env bash
# scripts/run must refuse what it cannot do before it installs or builds anything, and let the
# rest through. A copy runs in a scratch tree whose install-deps only says it was reached.
set -uo pipefail
source_run=$(cd "$(dirname "$0")/../.." && pwd)/scripts/run
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/scripts"
cp "$source_run" "$tree/scripts/run"
printf '#!/usr/bin/env bash\necho reached-install\nexit 42\n' >"$tree/scripts/install-deps"
chmod +x "$tree/scripts/install-deps"

usage="usage: scripts/run [--service [-DNAME=VALUE...]]"
refusal="scripts/run: --service builds for the real service; scripts/run alone starts the demo"
failures=0
check() { # check EXPECTED_STATUS EXPECTED_TEXT ARGS...
  local status=$1 text=$2
  shift 2
  local out
  out=$("$tree/scripts/run" "$@" 2>&1)
  local got=$?
  if [[ $got != "$status" || $out != *"$text"* ]]; then
    echo "FAIL: scripts/run $*: status $got (want $status), output: $out"
    failures=$((failures + 1))
  fi
  if [[ $status == 2 && $out == *reached-install* ]]; then
    echo "FAIL: scripts/run $*: went on after refusing"
    failures=$((failures + 1))
  fi
}

check 2 "$refusal" --service -DPELMORA_TEST_SERVICE=ON
check 2 "$refusal" --service -DPELMORA_TEST_SERVICE:BOOL=yes
check 2 "$refusal" --service -DCMAKE_BUILD_TYPE=Debug -DPELMORA_TEST_SERVICE=1
check 2 "$usage" --demo
check 2 "$usage" -DPELMORA_TEST_SERVICE=ON
check 2 "$usage" --service --service
check 2 "$usage" --service -D PELMORA_TEST_SERVICE=ON
check 2 "$usage" --service build/run
# Accepted: the script goes on to install what is missing.
check 42 reached-install
check 42 reached-install --service
check 42 reached-install --service -DPELMORA_TEST_SERVICE=OFF -DPELMORA_FIRST_WEB_DOMAIN=example.com

((failures == 0)) && echo ok
