#!/bin/sh
# The web project's two build steps, called by app/web.cmake. Several build trees share
# app/web (its node_modules, and Vite refuses two builds of one project at once), so each step
# holds the folder's lock; a build takes about 8 s.
#
#   web-build.sh install WEB_DIR            npm ci, only when node_modules is older than the lock
#   web-build.sh build WEB_DIR OUT KIT STAMP   npm run build into OUT (the kit's work folder KIT,
#                                            relative to WEB_DIR), then touch STAMP
set -eu
step=$1
web=$2
cd "$web"
exec 9>"$web/.npm.lock"
case "$step" in
install)
    flock 9
    if [ -f node_modules/.varnok-installed ] && [ node_modules/.varnok-installed -nt package-lock.json ]; then
        exit 0
    fi
    npm ci --no-audit --no-fund --loglevel=error
    touch node_modules/.varnok-installed
    ;;
build)
    flock 9
    mkdir -p "$(dirname "$3")"
    VARNOK_WEB_OUT=$3 VARNOK_WEB_KIT_DIR=$4 npm run --silent build >"$3.log" 2>&1 || {
        cat "$3.log" >&2
        exit 1
    }
    touch "$5"
    ;;
*)
    echo "web-build.sh: unknown step $step" >&2
    exit 2
    ;;
esac
