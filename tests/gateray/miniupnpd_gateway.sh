#!/bin/sh
# Runs inside a fresh network namespace (unshare --net, as root): a router's two sides on veth
# pairs, the nftables chains Debian's miniupnpd fills, miniupnpd itself, and then the command
# given (gateray), which reaches the gateway at http://192.168.77.1:5555/rootDesc.xml.
# Usage: miniupnpd_gateway.sh WORK_FOLDER COMMAND...
set -eu
work=$1
shift
ip link set lo up
ip link add wan0 type veth peer name wan1
ip link set wan1 up
ip addr add 81.2.69.142/24 dev wan0
ip link set wan0 up
ip link add lan0 type veth peer name lan1
ip link set lan1 up
ip addr add 192.168.77.1/24 dev lan0
ip link set lan0 up
ip route add default via 81.2.69.1 dev wan0 onlink
nft -f - <<NFT
table inet filter {
  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
NFT
cat > "$work/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan0
http_port=5555
enable_natpmp=no
enable_upnp=yes
secure_mode=no
system_uptime=yes
uuid=00000000-0000-0000-0000-000000000077
allow 1-65535 192.168.77.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
# Bounded: nothing of this namespace outlives the test for long.
timeout 120 miniupnpd -d -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" > "$work/miniupnpd.log" 2>&1 &
gateway=$!
for _ in $(seq 50); do
  curl -fs -o /dev/null http://192.168.77.1:5555/rootDesc.xml && break
  sleep 0.1
done
"$@" &
program=$!
trap 'kill $program $gateway 2>/dev/null' TERM INT
wait $program || true
kill $gateway 2>/dev/null || true
