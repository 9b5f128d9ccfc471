#!/usr/bin/env bash
# openvpn_server.sh DIR [LOG]
#
# Test and development equipment, for the sandbox only: in DIR a CA, the
# certificate of an OpenVPN server on 127.0.0.1, the server's configuration
# server.conf (it pushes DNS and a search domain, checks the user name and
# password with its own script and logs to LOG, by default DIR/server.log),
# and client.ovpn, a client configuration with the CA inline. The user is
# alice, her password secret.
set -euo pipefail
mkdir -p "$1"
cd "$1"
dir=$(pwd)
log=${2:-$dir/server.log}

# An EC key and a certificate for it: self-signed (the CA), or signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Quorin Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout ca.key -out ca.crt 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=vpn.test" \
  -CA ca.crt -CAkey ca.key -addext basicConstraints=critical,CA:FALSE \
  -addext keyUsage=critical,digitalSignature -addext extendedKeyUsage=serverAuth \
  -keyout server.key -out server.crt 2>/dev/null

cat >verify.sh <<'VERIFY'
#!/bin/bash
[[ $(sed -n 1p "$1") == alice && $(sed -n 2p "$1") == secret ]]
VERIFY
chmod 0755 verify.sh

cat >server.conf <<CONF
dev tun
proto udp
local 127.0.0.1
port 1194
topology subnet
server 10.8.0.0 255.255.255.0
ca $dir/ca.crt
cert $dir/server.crt
key $dir/server.key
dh none
verify-client-cert none
username-as-common-name
duplicate-cn
script-security 2
auth-user-pass-verify $dir/verify.sh via-file
push "dhcp-option DNS 10.8.0.1"
push "dhcp-option DOMAIN vpn.example"
keepalive 1 3
verb 3
log $log
CONF

{
  printf 'client\ndev tun\nproto udp\nremote 127.0.0.1 1194\nnobind\n<ca>\n'
  cat ca.crt
  printf '</ca>\n'
} >client.ovpn
