#!/usr/bin/env bash
# The publisher's tool for update files. The update check fetches "<update address>.sig"
# beside the file and starts the file only when that signature, an Ed25519 signature over
# the whole file, matches the publisher key configured in the program.
#
#   scripts/sign-update.sh genkey KEY.pem   make a new private key (mode 0600) and print
#                                           its public key as the program's setting wants it
#   scripts/sign-update.sh pubkey KEY.pem   print the public key (base64 of its 32 bytes)
#   scripts/sign-update.sh sign KEY.pem FILE   write FILE.sig (64 bytes)
#
# The printed public key goes into the setting "update_key" of section "general":
#   vqreg add '\SOFTWARE\Vaquor\general' update_key --type text --data <key>
set -euo pipefail

usage() {
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

pubkey() {
    # The DER form of an Ed25519 public key ends with the key's 32 raw bytes.
    openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | base64 -w0
    echo
}

[ $# -ge 2 ] || usage
case "$1" in
genkey)
    [ $# -eq 2 ] || usage
    if [ -e "$2" ]; then
        echo "sign-update: $2 exists; not overwritten" >&2
        exit 1
    fi
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$2")
    pubkey "$2"
    ;;
pubkey)
    [ $# -eq 2 ] || usage
    pubkey "$2"
    ;;
sign)
    [ $# -eq 3 ] || usage
    [ -f "$3" ] || { echo "sign-update: $3 is no file" >&2; exit 1; }
    openssl pkeyutl -sign -inkey "$2" -rawin -in "$3" -out "$3.sig.tmp"
    mv -f "$3.sig.tmp" "$3.sig"
    ;;
*)
    usage
    ;;
esac
