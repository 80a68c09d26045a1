#!/bin/bash
# Test PKI of the local fabric: certs.sh DIR makes, with the openssl CLI (EC P-256, 10 years),
#   ca.pem/ca.key                 test CA
#   good.pem/good.key             CA-signed, SAN IP:127.0.0.1, DNS:localhost
#   wronghost.pem/wronghost.key   CA-signed, SAN DNS:wrong-host.example only
#   selfsigned.pem/selfsigned.key self-signed, SAN IP:127.0.0.1, DNS:localhost
# Idempotent: does nothing when DIR already holds a valid set (CA not expiring within
# 30 days, leaves verifying against it). Built in a temporary directory and moved in.
set -euo pipefail

dir=${1:?usage: certs.sh DIR}
mkdir -p "$dir"

valid() {
    local f
    for f in ca good wronghost selfsigned; do
        [[ -s $dir/$f.pem && -s $dir/$f.key ]] || return 1
    done
    openssl x509 -in "$dir/ca.pem" -noout -checkend 2592000 >/dev/null 2>&1 || return 1
    openssl verify -CAfile "$dir/ca.pem" "$dir/good.pem" "$dir/wronghost.pem" >/dev/null 2>&1 || return 1
    openssl x509 -in "$dir/selfsigned.pem" -noout -checkend 2592000 >/dev/null 2>&1
}
if valid; then
    exit 0
fi

tmp=$(mktemp -d "$dir/.certs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
days=3650

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tmp/$1.key" 2>/dev/null; }

# ext NAME SAN: an extension file for a server certificate
ext() {
    cat >"$tmp/$1.ext" <<EXT
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $2
subjectKeyIdentifier = hash
EXT
}

# CA
key ca
cat >"$tmp/ca.ext" <<EXT
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
EXT
openssl req -new -key "$tmp/ca.key" -subj "/O=mirvo tests/CN=mirvo test fabric CA" -out "$tmp/ca.csr"
openssl x509 -req -in "$tmp/ca.csr" -key "$tmp/ca.key" -days $days -sha256 \
    -set_serial "0x$(openssl rand -hex 8)" -extfile "$tmp/ca.ext" -out "$tmp/ca.pem" 2>/dev/null

# CA-signed leaves
leaf() {  # leaf NAME CN SAN
    key "$1"
    ext "$1" "$3"
    echo "authorityKeyIdentifier = keyid" >>"$tmp/$1.ext"
    openssl req -new -key "$tmp/$1.key" -subj "/O=mirvo tests/CN=$2" -out "$tmp/$1.csr"
    openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -days $days -sha256 \
        -set_serial "0x$(openssl rand -hex 8)" -extfile "$tmp/$1.ext" -out "$tmp/$1.pem" 2>/dev/null
}
leaf good localhost "IP:127.0.0.1, DNS:localhost"
leaf wronghost wrong-host.example "DNS:wrong-host.example"

# self-signed leaf with the right names
key selfsigned
ext selfsigned "IP:127.0.0.1, DNS:localhost"
openssl req -new -key "$tmp/selfsigned.key" -subj "/O=mirvo tests/CN=localhost" -out "$tmp/selfsigned.csr"
openssl x509 -req -in "$tmp/selfsigned.csr" -key "$tmp/selfsigned.key" -days $days -sha256 \
    -set_serial "0x$(openssl rand -hex 8)" -extfile "$tmp/selfsigned.ext" -out "$tmp/selfsigned.pem" 2>/dev/null

chmod 600 "$tmp"/*.key
for f in ca good wronghost selfsigned; do
    mv -f "$tmp/$f.key" "$dir/$f.key"
    mv -f "$tmp/$f.pem" "$dir/$f.pem"
done
valid || { echo "certs.sh: generated certificates do not verify" >&2; exit 1; }
echo "certs.sh: new test certificates in $dir"
