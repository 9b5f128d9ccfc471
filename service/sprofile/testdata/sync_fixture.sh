#!/usr/bin/env bash
# sync_fixture.sh DIR
#
# Test equipment of the sync tests, for the test sandbox only (it changes the
# system trust store and /etc/hosts): a CA whose certificate is installed
# into the system trust store, one that is not, the server certificates of
# the test listeners in DIR, and the test host names on 127.0.0.x.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
printf '[req]\ndistinguished_name = dn\n[dn]\n' >req.cnf

newCert() { # NAME SUBJECT ARGS...
  local name=$1 subject=$2
  shift 2
  openssl req -config req.cnf -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$name.key" -out "$name.crt" -subj "/CN=$subject" "$@" 2>/dev/null
}
ca() { newCert "$1" "$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
leaf() { # NAME CA HOST...
  local name=$1 issuer=$2 san
  shift 2
  san=$(printf 'DNS:%s,' "$@")
  newCert "$name" "$1" -CA "$issuer.crt" -CAkey "$issuer.key" -addext "subjectAltName=${san%,}" \
    -addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=serverAuth
}

ca trusted "Quorin Sync Test CA"
ca stranger "Untrusted Test CA"
leaf sync trusted sync-a.test sync-b.test tls11.test
leaf othername trusted other-name.test
leaf untrusted stranger untrusted.test

cp trusted.crt /usr/local/share/ca-certificates/quorin-sync-test.crt
update-ca-certificates >/dev/null 2>&1

cat >>/etc/hosts <<'HOSTS'
127.0.0.2 sync-a.test
127.0.0.3 sync-b.test
127.0.0.4 untrusted.test
127.0.0.5 wrong-name.test
127.0.0.6 tls11.test
127.0.0.7 plain.test
127.0.0.8 proxy.test
HOSTS
