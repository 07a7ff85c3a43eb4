#!/bin/sh
# Removes the Tovrela host service that install-service.sh put in place. Runs as root.
# TOVRELA_SYSTEM_ROOT places /etc elsewhere (tests).
set -eu
root=${TOVRELA_SYSTEM_ROOT:-}
unit=TovrelaHostService.service
[ "$(id -u)" -eq 0 ] || { echo "uninstall-service.sh: must run as root" >&2; exit 1; }
systemctl disable --now "$unit" || true
rm -f "$root/etc/systemd/system/$unit" "$root/etc/polkit-1/rules.d/50-tovrela-host-service.rules"
systemctl daemon-reload
