#!/usr/bin/env bash
# Installs the build with the prefix /usr into a scratch DESTDIR and imports
# the installed module from there: it must load the installed tree's
# libtarnel.so and decode a sample to the tool's checksums.
# Usage: installed_module_imports.sh PYTHON TOOL BUILD_DIR WORK_DIR SAMPLE
set -euo pipefail
python="$1" tool="$2" build="$3" work="$4" sample="$5"
rm -rf "$work"
DESTDIR="$work" cmake --install "$build" --prefix /usr > /dev/null
site="$work/usr/lib/python3/dist-packages"
"$tool" decode -q "$sample" -o "$work/tool.md5"
cd "$work"
PYTHONPATH="$site" "$python" - "$work" "$sample" > "$work/module.md5" <<'PY'
import sys
import tarnel
work, sample = sys.argv[1:]
assert tarnel.__file__.startswith(work), tarnel.__file__
loaded = [line.split()[-1] for line in open("/proc/self/maps") if "libtarnel.so" in line]
assert loaded and all(path.startswith(work) for path in loaded), loaded
print("video md5 %s\naudio md5 %s" % tarnel.md5(sample))
PY
diff "$work/tool.md5" "$work/module.md5"
