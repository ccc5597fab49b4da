#!/bin/sh
# Started by WebKitWebDriver in place of a browser: runs APP with its home folders in
# WORKDIR and records its pid, standard error and exit status there.
#   launch.sh WORKDIR APP
dir=$1
app=$2
mkdir -p "$dir/home"
export HOME="$dir/home"
export XDG_DATA_HOME="$dir/home/.local/share"
export XDG_CACHE_HOME="$dir/home/.cache"
export XDG_CONFIG_HOME="$dir/home/.config"
# Variables of one test's own (the test build's update server), when it wrote any.
[ -f "$dir/env" ] && . "$dir/env"
rm -f "$dir/status"
"$app" 2>"$dir/stderr" &
echo $! >"$dir/pid"
wait $!
echo $? >"$dir/status"
