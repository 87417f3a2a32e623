#!/usr/bin/env bash
# The arrows run downward: platform/ at the bottom, core/ on it, protocol/ on
# core, the modules on protocol, the composition root (agent/) above them all.
# Fails listing every include that points up or sideways.
set -euo pipefail
cd "$(dirname "$0")/../.."
modules="channel accounts files devconf firmware programs"
allowed() {  # FOLDER: the folders its sources may include
    case $1 in
        platform) echo "platform" ;;
        core) echo "platform core" ;;
        protocol) echo "platform core protocol" ;;
        *) echo "platform core protocol $1" ;;
    esac
}
bad=0
for folder in platform core protocol $modules; do
    [ -d "$folder" ] || continue
    ok=" $(allowed "$folder") "
    while IFS= read -r line; do
        file=${line%%:*}
        target=$(sed -n 's/.*#include "\([a-z_]*\)\/.*/\1/p' <<<"$line")
        [ -n "$target" ] || continue
        if [[ "$ok" != *" $target "* ]]; then
            echo "$line   <- $folder/ may not include $target/" >&2
            bad=1
        fi
    done < <(grep -rn '#include "[a-z_]*/' "$folder" --include='*.cpp' --include='*.h' || true)
done
[ "$bad" = 0 ] && echo "layers: every include runs downward"
exit "$bad"
