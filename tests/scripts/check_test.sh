#!/usr/bin/env bash
# scripts/check must fail on a wrong include, a higher layer's namespace and an unformatted file
# (C++ or page JavaScript), and pass clean ones.
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/config" "$tree/src/base/log" "$tree/src/upload" "$tree/src/host" "$tree/tests/unit" \
  "$tree/config/page_scripts" "$tree/tests/pages" "$tree/src/host/core" "$tree/src/host/updater"

printf '#pragma once\n#include "src/host/app.h"\n' >"$tree/config/wrong.h"
printf '#pragma once\n#include "src/host/gtk/app_gtk.h"\n' >"$tree/src/host/knows_gtk.h"
printf '#pragma once\n#include "src/host/window.h"\n' >"$tree/src/upload/knows_window.h"
printf '#pragma once\n#include "src/host/core/app_core.h"\n' >"$tree/src/host/knows_core.h"
printf '#pragma once\n#include "src/host/updater/detail/update_manifest.h"\n' >"$tree/src/knows_manifest.h"
printf 'int  x ;\n' >"$tree/src/base/log/ugly.cpp"
printf '#pragma once\nnamespace pelmora_desktop::host {\nclass App;\n}\n' >"$tree/config/declares_app.h"
printf '#pragma once\nnamespace pelmora_desktop {\nnamespace token {\nclass TokenHost;\n}\n}  // namespace pelmora_desktop\n' \
  >"$tree/src/base/log/declares_token.h"
printf '#pragma once\nnamespace pelmora_desktop::host::gtk {\nclass AppGtk;\n}\n' >"$tree/src/host/declares_gtk.h"
printf '#pragma once\nnamespace pelmora_desktop::host::gtk {\nclass AppGtk;\n}\n' \
  >"$tree/src/host/core/declares_gtk.h"
printf '#pragma once\n#include "src/host/app.h"\n#include "src/host/updater/minisign.h"\nnamespace pelmora_desktop::host {}\n' \
  >"$tree/src/host/core/fine.h"
printf '#pragma once\n#include "src/host/updater/detail/update_manifest.h"\n' \
  >"$tree/src/host/updater/fine.h"
printf '#pragma once\n#include "config/context.h"\n#include "src/base/log/log.h"\nnamespace pelmora_desktop::app_context {}\nnamespace pelmora_desktop::log {}\n' \
  >"$tree/config/fine.h"
printf '#pragma once\n#include "src/host/gtk/app_gtk.h"\n' >"$tree/tests/unit/fine.h"
printf 'const  x =1;\n' >"$tree/tests/pages/ugly.test.mjs"
# The local page build inlines only one-line imports: a long one stays as it is.
long_import="import {$(printf 'driveName%s, ' {A..L})driveNameM} from \"./native_drive_readings.mjs\";"
printf '%s\n\nexport const x = driveNameM;\n' "$long_import" >"$tree/config/page_scripts/fine.mjs"

fail() { echo "FAIL: $*"; exit 1; }

out=$("$check" --root "$tree" config/wrong.h src/host/knows_gtk.h src/upload/knows_window.h \
  src/host/knows_core.h src/knows_manifest.h src/base/log/ugly.cpp tests/pages/ugly.test.mjs \
  config/declares_app.h src/base/log/declares_token.h src/host/declares_gtk.h \
  src/host/core/declares_gtk.h 2>&1) && fail "check passed a broken tree"
for expected in 'layers: config/wrong.h:2 includes "src/host/app.h"' \
  'layers: src/host/knows_gtk.h:2 includes "src/host/gtk/app_gtk.h"' \
  'layers: src/upload/knows_window.h:2 includes "src/host/window.h"' \
  'layers: src/host/knows_core.h:2 includes "src/host/core/app_core.h"' \
  'layers: src/knows_manifest.h:2 includes "src/host/updater/detail/update_manifest.h"' \
  'format: src/base/log/ugly.cpp is not formatted' \
  'format: tests/pages/ugly.test.mjs is not formatted' \
  'layers: config/declares_app.h:2 declares namespace host' \
  'layers: src/base/log/declares_token.h:3 declares namespace token' \
  'layers: src/host/declares_gtk.h:2 declares namespace host::gtk' \
  'layers: src/host/core/declares_gtk.h:2 declares namespace host::gtk'; do
  grep -qF "$expected" <<<"$out" || fail "missing: $expected; got: $out"
done

out=$("$check" --root "$tree" config/fine.h tests/unit/fine.h config/page_scripts/fine.mjs \
  src/host/core/fine.h src/host/updater/fine.h 2>&1) ||
  fail "check refused clean files: $out"
echo ok
