#!/usr/bin/env bash
# cmake/settings.cmake in scratch build folders, configured as a user would: switching
# PELMORA_TEST_SERVICE in one folder moves every name the user did not set (and the update key)
# to the other service, values the user set stay, origins that do not match the hosts are
# refused with both values named, and a test build makes its own collector key.
#   settings_test.sh CMAKE GENERATOR
set -uo pipefail
cmake=$1
generator=$2
settings_dir=$(cd "$(dirname "$0")/../../../cmake" && pwd)
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
mkdir "$probe/src"
cat >"$probe/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(settings_probe NONE)
include("$settings_dir/settings.cmake")
CMAKE

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# configure FOLDER ARGS...: configures, leaving cmake's output (lines joined) in $out.
configure() {
  local folder=$1
  shift
  out=$("$cmake" -S "$probe/src" -B "$probe/$folder" -G "$generator" "$@" 2>&1 | tr -s '\n ' '  ')
  return "${PIPESTATUS[0]}"
}

setting() {  # FOLDER NAME -> the value in the generated header
  sed -n "s/^inline constexpr std::string_view $2 = \"\(.*\)\";\$/\1/p" \
    "$probe/$1/generated/build_settings/pelmora/build_settings.h"
}

# expect_names FOLDER FIRST SECOND: every derived name of a service with these two web domains.
expect_names() {
  local folder=$1 first=$2 second=$3 name expected
  for pair in "first_web_domain=$first" "second_web_domain=$second" \
    "first_sign_in_host=auth.$first" "second_sign_in_host=auth.$second" \
    "first_api_host=api.$first" "web_origin=https://$first" "api_origin=https://api.$first" \
    "collector_url=https://collector.$first/collect"; do
    name=${pair%%=*}
    expected=${pair#*=}
    [[ "$(setting "$folder" "$name")" == "$expected" ]] ||
      fail "$folder: $name is '$(setting "$folder" "$name")', not '$expected'"
  done
}

default_key=$(sed -n 's/^ *"\([A-Za-z0-9+\/=]\{152\}\)")$/\1/p' "$settings_dir/settings.cmake")
[[ -n "$default_key" ]] || fail "no default update key found in settings.cmake"
expect_key() {  # FOLDER test|default
  local key
  key=$(setting "$1" update_pubkey)
  if [[ $2 == test ]]; then
    [[ -f "$probe/$1/update-key/update.key" && "$key" == "$(base64 -w0 "$probe/$1/update-key/update.pub")" ]] ||
      fail "$1: a test build must use its own update key pair"
  else
    [[ "$key" == "$default_key" ]] || fail "$1: a production build must use the default update key"
  fi
}

# One folder, the switch on, off and on again.
configure switch -DPELMORA_TEST_SERVICE=ON || fail "switch on: $out"
expect_names switch pelmora.test pelmora-alt.test
expect_key switch test
test_key=$(setting switch update_pubkey)
configure switch -DPELMORA_TEST_SERVICE=OFF || fail "switch off: $out"
expect_names switch pelmora.app pelmora.jp
expect_key switch default
configure switch -DPELMORA_TEST_SERVICE=ON || fail "switch on again: $out"
expect_names switch pelmora.test pelmora-alt.test
[[ "$(setting switch update_pubkey)" == "$test_key" ]] || fail "the test key pair was not kept"

# The collector key: a test build makes its own once (16 letters, owner-only file) and keeps it;
# it never appears in configure's output. A production build without a key says telemetry is off.
key_file="$probe/switch/collector-key"
if [[ ! -f "$key_file" ]]; then
  fail "a test build made no collector key file"
else
  collector_key=$(setting switch collector_key)
  [[ "$collector_key" =~ ^[A-Za-z]{16}$ ]] || fail "the test collector key is not 16 ASCII letters"
  [[ "$(cat "$key_file")" == "$collector_key" ]] || fail "the header's key is not the file's"
  [[ "$(stat -c %a "$key_file")" == 600 ]] || fail "the key file is not 0600: $(stat -c %a "$key_file")"
  configure switch || fail "reconfigure: $out"
  [[ "$(setting switch collector_key)" == "$collector_key" ]] || fail "the collector key was made anew"
  [[ "$out" != *"$collector_key"* ]] || fail "configure wrote the collector key"
  grep -qF "$collector_key" "$probe/switch/CMakeCache.txt" && fail "the collector key entered the cache"
fi
configure prod || fail "prod: $out"
[[ "$out" == *"telemetry is off in this build"* ]] || fail "a build without a key does not say telemetry is off: $out"
[[ -z "$(setting prod collector_key)" ]] || fail "a production build got a collector key"
[[ ! -e "$probe/prod/collector-key" ]] || fail "a production build made a collector key file"
configure given -DPELMORA_TEST_SERVICE=ON -DPELMORA_COLLECTOR_KEY=HandMadeKeyForIt || fail "given: $out"
[[ "$(setting given collector_key)" == HandMadeKeyForIt ]] || fail "the key set by hand was not used"
[[ ! -e "$probe/given/collector-key" ]] || fail "a key was made beside the one set by hand"
[[ "$out" != *"telemetry is off"* ]] || fail "a build with a key says telemetry is off: $out"
configure badkey -DPELMORA_COLLECTOR_KEY=short && fail "a key of 5 letters was accepted"

# A name the user set stays across the switch; the names made from it follow it; removing it
# gives the derived name back.
configure own -DPELMORA_TEST_SERVICE=ON -DPELMORA_SECOND_WEB_DOMAIN=example.jp || fail "own: $out"
expect_names own pelmora.test example.jp
configure own -DPELMORA_TEST_SERVICE=OFF || fail "own, switched off: $out"
expect_names own pelmora.app example.jp
configure own -UPELMORA_SECOND_WEB_DOMAIN || fail "own, removed: $out"
expect_names own pelmora.app pelmora.jp

# A folder made before the derived values were recorded (configured once as it is) follows the
# switch too.
configure old -DPELMORA_TEST_SERVICE=ON || fail "old: $out"
configure old -U'PELMORA_DERIVED_*' || fail "old, without records: $out"
configure old -DPELMORA_TEST_SERVICE=OFF || fail "old, switched off: $out"
expect_names old pelmora.app pelmora.jp

# A production build that names the stand-ins by hand says so.
configure mixed -DPELMORA_FIRST_WEB_DOMAIN=pelmora.test || fail "mixed: $out"
[[ "$out" == *"PELMORA_FIRST_WEB_DOMAIN 'pelmora.test' names a stand-in under .test, but PELMORA_TEST_SERVICE is OFF"* ]] ||
  fail "no warning for a production build with .test names: $out"

# An origin the user set for one service is refused once the folder is switched to the other.
configure port -DPELMORA_TEST_SERVICE=ON -DPELMORA_API_ORIGIN=https://api.pelmora.test:8443 ||
  fail "an API origin with a port: $out"
[[ "$(setting port api_origin)" == "https://api.pelmora.test:8443" ]] || fail "port: api_origin lost"
configure port -DPELMORA_TEST_SERVICE=OFF && fail "a test API origin in a production build was accepted"
[[ "$out" == *"PELMORA_API_ORIGIN 'https://api.pelmora.test:8443'"*"'api.pelmora.app'"* ]] ||
  fail "the refusal does not name both values: $out"

# Origins checked against the hosts, each in a fresh folder: ok, or the words of the refusal.
cases=(
  "-DPELMORA_WEB_ORIGIN=https://pelmora.jp:8443|ok"
  "-DPELMORA_WEB_ORIGIN=https://www.PELMORA.app|ok"
  "-DPELMORA_API_ORIGIN=https://API.pelmora.app:444|ok"
  "-DPELMORA_WEB_ORIGIN=https://elsewhere.example|PELMORA_WEB_ORIGIN 'https://elsewhere.example' is outside the web domains PELMORA_FIRST_WEB_DOMAIN 'pelmora.app' and PELMORA_SECOND_WEB_DOMAIN 'pelmora.jp'"
  "-DPELMORA_WEB_ORIGIN=https://pelmora.app.elsewhere.example|'https://pelmora.app.elsewhere.example' is outside"
  "-DPELMORA_WEB_ORIGIN=https://notpelmora.app|'https://notpelmora.app' is outside"
  "-DPELMORA_API_ORIGIN=https://pelmora.app|PELMORA_API_ORIGIN 'https://pelmora.app' is not on PELMORA_FIRST_API_HOST 'api.pelmora.app'"
  "-DPELMORA_API_ORIGIN=https://api.pelmora.app.elsewhere.example|is not on PELMORA_FIRST_API_HOST 'api.pelmora.app'"
)
n=0
for case in "${cases[@]}"; do
  n=$((n + 1))
  arg=${case%%|*}
  expected=${case#*|}
  if [[ $expected == ok ]]; then
    configure "case$n" "$arg" || fail "$arg refused: $out"
  elif configure "case$n" "$arg"; then
    fail "$arg accepted"
  elif [[ "$out" != *"$expected"* ]]; then
    fail "$arg: no '$expected' in: $out"
  fi
done

((failures == 0)) && echo ok
exit $((failures > 0))
