#!/bin/sh
# Installs the Tovrela host service from this folder: the systemd unit, and the polkit rule that
# lets users at a local session start it. Runs as root (the main window starts it through pkexec).
# TOVRELA_SYSTEM_ROOT places /etc elsewhere (tests).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=${TOVRELA_SYSTEM_ROOT:-}
unit=TovrelaHostService.service
rule=50-tovrela-host-service.rules
[ "$(id -u)" -eq 0 ] || { echo "install-service.sh: must run as root" >&2; exit 1; }
for file in "$unit" "$rule"; do
  [ -f "$here/$file" ] || { echo "install-service.sh: $here/$file is missing" >&2; exit 1; }
done
install -d -m 0755 "$root/etc/systemd/system" "$root/etc/polkit-1/rules.d"
install -m 0644 "$here/$unit" "$root/etc/systemd/system/$unit"
install -m 0644 "$here/$rule" "$root/etc/polkit-1/rules.d/$rule"
systemctl daemon-reload
systemctl enable "$unit"
systemctl restart "$unit"
