#!/usr/bin/env bash
# scripts/check must fail on a wrong include, a higher layer's namespace or class and an
# unformatted file (C++ or page JavaScript), and pass clean ones.
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
put() { # put FILE TEXT: TEXT's \n are line ends
  mkdir -p "$(dirname "$tree/$1")"
  printf '%b\n' "$2" >"$tree/$1"
}
fail() {
  echo "FAIL: $*"
  exit 1
}

# The classes the plants reach for, defined where they live. The host's interfaces, its core and
# the updater share the namespace host; the program's own namespace is pelmora_desktop itself.
put src/upload_runs.h '#pragma once\nnamespace pelmora_desktop {\nclass UploadRuns {};\n}  // namespace pelmora_desktop'
put src/host/app.h '#pragma once\nnamespace pelmora_desktop::host {\nclass App {};\n}  // namespace pelmora_desktop::host'
put src/host/core/app_core.h '#pragma once\nnamespace pelmora_desktop::host {\nclass AppCore final {};\n}  // namespace pelmora_desktop::host'

# Breaks: file, the line the check names, what it says there, the planted text.
breaks=(
  'config/wrong.h|2|includes "src/host/app.h"|#pragma once\n#include "src/host/app.h"'
  'src/host/knows_gtk.h|2|includes "src/host/gtk/app_gtk.h"|#pragma once\n#include "src/host/gtk/app_gtk.h"'
  'src/upload/knows_window.h|2|includes "src/host/window.h"|#pragma once\n#include "src/host/window.h"'
  'src/host/knows_core.h|2|includes "src/host/core/app_core.h"|#pragma once\n#include "src/host/core/app_core.h"'
  'src/knows_manifest.h|2|includes "src/host/updater/detail/update_manifest.h"|#pragma once\n#include "src/host/updater/detail/update_manifest.h"'
  # A higher layer's namespace.
  'config/declares_app.h|2|declares namespace host,|#pragma once\nnamespace pelmora_desktop::host {\nclass App;\n}'
  'src/base/log/declares_token.h|3|declares namespace token,|#pragma once\nnamespace pelmora_desktop {\nnamespace token {\nclass TokenHost;\n}\n}  // namespace pelmora_desktop'
  'src/host/declares_gtk.h|2|declares namespace host::gtk,|#pragma once\nnamespace pelmora_desktop::host::gtk {\nclass AppGtk;\n}'
  'src/host/core/declares_gtk.h|2|declares namespace host::gtk,|#pragma once\nnamespace pelmora_desktop::host::gtk {\nclass AppGtk;\n}'
  'src/token/declares_upload.h|2|declares namespace upload,|#pragma once\nnamespace pelmora_desktop::upload {\nclass UploadApiClient;\n}'
  'src/upload/declares_telemetry.h|2|declares namespace telemetry,|#pragma once\nnamespace pelmora_desktop::telemetry {\nclass Telemetry;\n}'
  # The program's own class, in its namespace, from below it.
  'src/upload/declares_runs.h|3|declares class UploadRuns of "src/upload_runs.h"|#pragma once\nnamespace pelmora_desktop {\nclass UploadRuns;\n}'
  'config/declares_runs.h|3|declares class UploadRuns of "src/upload_runs.h"|#pragma once\nnamespace pelmora_desktop {\nclass UploadRuns;\n}'
  'src/host/core/declares_runs.h|3|declares class UploadRuns of "src/upload_runs.h"|#pragma once\nnamespace pelmora_desktop {\nclass UploadRuns;\n}'
  'config/declares_start.h|3|declares a name in namespace pelmora_desktop itself|#pragma once\nnamespace pelmora_desktop {\nvoid start();\n}'
  # The core's class in the namespace it shares with the interfaces and the updater; braces in
  # literals and comments do not end the namespace.
  'src/host/declares_core.h|3|declares class AppCore of "src/host/core/app_core.h"|#pragma once\nnamespace pelmora_desktop::host {\nclass AppCore;\n}'
  "src/host/updater/declares_core.h|5|declares class AppCore of \"src/host/core/app_core.h\"|#pragma once\nnamespace pelmora_desktop::host {\ninline constexpr char closing[] = \"}\\\\\"}\", raw[] = R\"x(})x\", brace = '}';\n/* } */ // }\ntemplate <typename T>\nclass AppCore;\n}"
  # Unformatted C++ and page JavaScript.
  'src/base/log/ugly.cpp|0|is not formatted|int  x ;'
  'tests/pages/ugly.test.mjs|0|is not formatted|const  x =1;'
)
files=()
for row in "${breaks[@]}"; do
  IFS='|' read -r file _ _ text <<<"$row"
  put "$file" "$text"
  files+=("$file")
done
out=$("$check" --root "$tree" "${files[@]}" 2>&1) && fail "check passed a broken tree"
for row in "${breaks[@]}"; do
  IFS='|' read -r file line says _ <<<"$row"
  expected="layers: $file:$line $says"
  ((line == 0)) && expected="format: $file $says"
  grep -qF "$expected" <<<"$out" || fail "missing: $expected; got: $out"
done

# Clean files: includes and declarations within reach, also in a namespace shared with a higher
# layer, and the nested spelling of a layer's own namespace.
put src/host/core/fine.h '#pragma once\n#include "src/host/app.h"\n#include "src/host/updater/minisign.h"\nnamespace pelmora_desktop::host {\nclass App;\nclass AppCore;\n}  // namespace pelmora_desktop::host'
put src/host/updater/fine.h '#pragma once\n#include "src/host/updater/detail/update_manifest.h"\nnamespace pelmora_desktop::host {\nclass App;\n}'
put config/fine.h '#pragma once\n#include "config/context.h"\n#include "src/base/log/log.h"\nnamespace pelmora_desktop::app_context {}\nnamespace pelmora_desktop::log {}'
put src/base/log/fine.h '#pragma once\nnamespace pelmora_desktop {\nnamespace log {\nclass Sink;\n}  // namespace log\n}  // namespace pelmora_desktop'
put src/fine.h '#pragma once\nnamespace pelmora_desktop {\nclass AppCore;\nclass UploadRuns;\nnamespace host {\nclass AppCore;\n}\n}  // namespace pelmora_desktop'
put tests/unit/fine.h '#pragma once\n#include "src/host/gtk/app_gtk.h"\nnamespace pelmora_desktop {\nclass UploadRuns;\n}'
# The local page build inlines only one-line imports: a long one stays as it is.
long_import="import {$(printf 'driveName%s, ' {A..L})driveNameM} from \"./native_drive_readings.mjs\";"
put config/page_scripts/fine.mjs "$long_import\n\nexport const x = driveNameM;"

out=$("$check" --root "$tree" config/fine.h tests/unit/fine.h config/page_scripts/fine.mjs \
  src/host/core/fine.h src/host/updater/fine.h src/base/log/fine.h src/fine.h src/upload_runs.h \
  src/host/app.h src/host/core/app_core.h 2>&1) ||
  fail "check refused clean files: $out"
echo ok
