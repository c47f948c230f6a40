#!/bin/sh
# Runs an mpirun command that names a host as a user writes it.
#
#   this_host.sh LINE COMMAND [ARGS...]
#
# In every argument @NAME@ becomes this host's name, @FQDN@ its fully
# qualified name (hostname -f; its name where there is none), @ADDR@ one of
# its IPv4 addresses (the first beyond the loopback, else 127.0.0.1) and
# @FILE@ a host file that holds LINE (with @NAME@ and @ADDR@ put in too; a
# comma between lines; "-": no file).
# Exits with the command's status.
set -u
line=$1
shift
name=$(hostname)
fqdn=$(hostname -f 2>/dev/null) || fqdn=$name
[ -n "$fqdn" ] || fqdn=$name
addr=""
if command -v ip >/dev/null 2>&1; then
    addr=$(ip -4 -o addr show scope global 2>/dev/null | awk '{ split($4, a, "/"); print a[1]; exit }')
fi
[ -n "$addr" ] || addr=127.0.0.1
file=""
if [ "$line" != "-" ]; then
    file=$(mktemp)
    trap 'rm -f "$file"' EXIT
    printf '%s\n' "$line" | tr ',' '\n' | sed "s/@NAME@/$name/g; s/@ADDR@/$addr/g" >"$file"
fi
first=1
for a in "$@"; do
    if [ $first = 1 ]; then set --; first=0; fi
    case "$a" in
    *@NAME@* | *@FQDN@* | *@ADDR@* | *@FILE@*)
        a=$(printf '%s' "$a" | sed "s/@NAME@/$name/g; s/@FQDN@/$fqdn/g; s/@ADDR@/$addr/g; s|@FILE@|$file|g") ;;
    esac
    set -- "$@" "$a"
done
"$@"
