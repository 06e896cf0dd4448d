#!/bin/sh
# What the suite runs in: the loopback up and nothing else, no way out (multicast discovery
# included), the command's exit code kept, and namespaces of a test's own still possible.
# Usage: loopback_only_test.sh PATH/TO/loopback-only
set -u
run=$1
if [ "$(id -u)" -ne 0 ] || ! unshare --net true 2>/dev/null; then
  echo "network namespaces need root"
  exit 77
fi
failed=0
check() { # description, then the command that must succeed
  what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

links=$("$run" ip -o link show | awk -F': ' '{print $2}' | tr '\n' ' ')
check "only the loopback ($links)" test "$links" = "lo "
check "the loopback is up" sh -c "'$run' ip -o link show lo | grep -q '[<,]UP[,>]'"
check "a TCP connection on the loopback" "$run" /usr/bin/python3 -c '
import socket
server = socket.create_server(("127.0.0.1", 0))
client = socket.create_connection(server.getsockname(), timeout=5)
peer, _ = server.accept()
client.sendall(b"x")
assert peer.recv(1) == b"x"
'
# SSDP discovery and a packet to a public address both find no way out.
for target in 239.255.255.250:1900 192.0.2.1:9; do
  check "nothing goes to $target" "$run" /usr/bin/python3 -c '
import errno, socket, sys
host, port = sys.argv[1].split(":")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.sendto(b"M-SEARCH", (host, int(port)))
except OSError as e:
    sys.exit(0 if e.errno == errno.ENETUNREACH else 1)
sys.exit(1)
' "$target"
done
"$run" sh -c 'exit 7'
check "the exit code comes through" test $? -eq 7
check "a namespace of a test's own inside" "$run" unshare --net sh -c 'ip link add veth0 type veth peer name veth1 && ip link set veth0 up'
exit $failed
