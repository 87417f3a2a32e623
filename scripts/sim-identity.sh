# Sourced by the run scripts. The simulator seeds every new device with the
# same host name and MAC addresses (ovek-sim, 00:90:e8:00:00:01); devices
# that run side by side get their own here, before their first start.
#
#   sim_identity ROOT HOSTNAME N
#
# N (1-65535) picks the MACs 00:90:e8:HH:LL:01 (eth0) and :02 (eth1), HH:LL
# being N in hex, and the interfaces' host part. Files that exist are kept.
sim_identity() {
  local sim=$1/sim name=$2 n=$((10#$3))
  local hi=$(( (n >> 8) & 255 )) lo=$(( n & 255 )) host=$(( 254 - (n - 1) % 253 ))
  mkdir -p "$sim"
  [ -f "$sim/hostname" ] || echo "$name" > "$sim/hostname"
  [ -f "$sim/interfaces" ] || printf '%s\n' "# name address netmask mac up|down" \
    "lo 127.0.0.1 255.0.0.0 00:00:00:00:00:00 up" \
    "$(printf 'eth0 192.168.127.%d 255.255.255.0 00:90:e8:%02x:%02x:01 up' "$host" "$hi" "$lo")" \
    "$(printf 'eth1 192.168.126.%d 255.255.255.0 00:90:e8:%02x:%02x:02 up' "$host" "$hi" "$lo")" > "$sim/interfaces"
}
