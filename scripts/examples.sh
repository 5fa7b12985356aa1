#!/usr/bin/env bash
# Installs what is missing, builds tarn and runs it on the bundled example sources.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
tarn=build/src/cli/tarn

$tarn --help
for f in examples/*.orm examples/*.bri; do
  echo "== tarn parse $f"
  $tarn parse "$f"
done
copy=$(mktemp -d)
scratch=$(mktemp -d)
trap 'rm -rf "$copy" "$scratch"' EXIT
cp examples/*.orm examples/*.bri "$copy"
echo "== tarn fmt (on a scratch copy of examples/, then what it changed)"
(cd "$copy" && "$OLDPWD/$tarn" fmt)
diff -u -r examples "$copy" || true
echo "== tarn vim (into the scratch home $scratch)"
HOME=$scratch $tarn vim
find "$scratch/.vim" -type f | sort
