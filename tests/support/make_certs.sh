#!/bin/sh
# Makes the certificates the TLS tests use, into DIR, with the openssl
# command line: nothing of this is kept in the tree. EC P-256 keys, so it
# takes well under a second.
#   ca            the authority the tests trust
#   server        for 127.0.0.1 and localhost, by ca
#   client        a client's (CN=talon test client, O=talon tests), by ca
#   expired       for 127.0.0.1, by ca, expired yesterday
#   elsewhere     for the name elsewhere.test only, by ca
#   other-ca      another authority, which nobody trusts
#   rogue-server  for 127.0.0.1, by other-ca
#   rogue-client  a client's, by other-ca
# Each NAME.pem has its key in NAME.key. With `rsa`, the keys are RSA
# (2048 bits) instead, for keel on Windows, which reads RSA keys only.
set -e
dir=${1:?usage: make_certs.sh DIR [rsa]}
kind=${2:-ec}
mkdir -p "$dir"
cd "$dir"

key() {
  if [ "$kind" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
  fi
}

authority() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -subj "/CN=$2" -days 2 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# leaf NAME SUBJECT SAN AUTHORITY DAYS SERIAL
leaf() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=%s\n' \
    "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -set_serial "$6" -days "$5" \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

authority ca "talon test CA"
authority other-ca "talon other CA"
leaf server "/CN=talon test server" "IP:127.0.0.1,DNS:localhost" ca 2 1
leaf client "/O=talon tests/CN=talon test client" "DNS:client.test,email:client@client.test" ca 2 2
leaf expired "/CN=talon expired server" "IP:127.0.0.1,DNS:localhost" ca -1 3
leaf elsewhere "/CN=elsewhere" "DNS:elsewhere.test" ca 2 4
leaf rogue-server "/CN=talon rogue server" "IP:127.0.0.1,DNS:localhost" other-ca 2 5
leaf rogue-client "/CN=talon rogue client" "DNS:rogue.test" other-ca 2 6
