#!/usr/bin/env bash
# Signs the gate, or any other Windows program or DLL, with the installer
# author's code-signing certificate (Authenticode, SHA-256, optionally
# timestamped) and verifies the signature, and the timestamp if one was
# asked for, before the signed file takes the place of the output.
#
# Usage: scripts/sign.sh [options] [FILE]
#   FILE              the file to sign (default build/windows-x86/devstudio-gate.exe)
#   -o, --out OUT     where the signed file goes, its folder made if need be
#                     and removed again if signing fails (default: FILE
#                     itself, replaced only once the signed copy has verified)
#   --cert FILE       the certificate, PEM or DER (a PEM file may hold the chain),
#   --key FILE        with its private key,
#   --pkcs12 FILE     or a PKCS#12 (.pfx) file holding both
#   --ca FILE         CA certificates to verify the signature against (default:
#                     the system's, /etc/ssl/certs/ca-certificates.crt)
#   -t, --timestamp URL  an RFC 3161 timestamp server
#   --tsa-ca FILE     CA certificates of the timestamp server (default: the system's)
#   --pass-file FILE  a file holding the password of the key or PKCS#12 file
#   -h, --help        this text
# Environment, for what no option gives (each option but -o has a variable):
# SIGN_CERT, SIGN_KEY, SIGN_PKCS12, SIGN_CA, SIGN_TIMESTAMP_URL, SIGN_TSA_CA,
# SIGN_PASS_FILE, and SIGN_PASSWORD (the password itself). There is no
# option for the password itself: command lines show in process lists and
# logs. It never asks for a password: a missing or wrong one fails at once,
# saying what osslsigncode said.
{ set +x; } 2>/dev/null  # a trace would print the password
set -euo pipefail

help() {
    sed -n '/^# Usage/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
}
usage() {
    help >&2
    exit 2
}
fail() {
    echo "sign.sh: $*" >&2
    exit 1
}

exe="" out="" cert=${SIGN_CERT:-} key=${SIGN_KEY:-} pkcs12=${SIGN_PKCS12:-}
ca=${SIGN_CA:-} timestamp=${SIGN_TIMESTAMP_URL:-} tsa_ca=${SIGN_TSA_CA:-}
pass_file=${SIGN_PASS_FILE:-}
# Kept from here on in this shell only, out of every child's environment.
password=${SIGN_PASSWORD:-}
have_password=${SIGN_PASSWORD+yes}
unset SIGN_PASSWORD

while [[ $# -gt 0 ]]; do
    case $1 in
        -o|--out) out=${2:?}; shift 2 ;;
        --cert) cert=${2:?}; shift 2 ;;
        --key) key=${2:?}; shift 2 ;;
        --pkcs12) pkcs12=${2:?}; shift 2 ;;
        --ca) ca=${2:?}; shift 2 ;;
        -t|--timestamp) timestamp=${2:?}; shift 2 ;;
        --tsa-ca) tsa_ca=${2:?}; shift 2 ;;
        --pass-file) pass_file=${2:?}; shift 2 ;;
        -h|--help) help; exit 0 ;;
        -*) echo "sign.sh: unknown option $1" >&2; usage ;;
        *) [[ -z $exe ]] || usage; exe=$1; shift ;;
    esac
done
exe=${exe:-"$(dirname "$0")/../build/windows-x86/devstudio-gate.exe"}
out=${out:-$exe}

command -v osslsigncode >/dev/null ||
    fail "osslsigncode is missing (scripts/deps.sh windows installs it)"
[[ -f $exe ]] || fail "no file to sign at $exe (build it first: cmake --build --preset windows-x86)"
if [[ -n $pkcs12 ]]; then
    [[ -z $cert && -z $key ]] || fail "give either --pkcs12 or --cert and --key, not both"
    [[ -r $pkcs12 ]] || fail "cannot read the PKCS#12 file $pkcs12"
    signer=(-pkcs12 "$pkcs12")
elif [[ -n $cert && -n $key ]]; then
    [[ -r $cert ]] || fail "cannot read the certificate $cert"
    [[ -r $key ]] || fail "cannot read the key $key"
    signer=(-certs "$cert" -key "$key")
else
    echo "sign.sh: no certificate: give --cert and --key, or --pkcs12" >&2
    usage
fi
[[ -z $pass_file || -r $pass_file ]] || fail "cannot read the password file $pass_file"
[[ -z $pass_file || -z $have_password ]] ||
    fail "give either a password file or SIGN_PASSWORD, not both"

# osslsigncode reads the password from a file: the given one, or a pipe fed
# by the shell's own printf, so that it is in no process's arguments.
secret=()
if [[ -n $pass_file ]]; then
    secret=(-readpass "$pass_file")
elif [[ -n $have_password ]]; then
    exec 3< <(printf '%s' "$password")
    secret=(-readpass /dev/fd/3)
fi
stamp=()
[[ -z $timestamp ]] || stamp=(-ts "$timestamp")

# Signed and verified in a folder beside the output, then moved there in one
# step: a failure leaves the output as it was, and takes away again the
# folders that were made for it.
made=()
folder=$(dirname -- "$out")
while [[ ! -e $folder ]]; do
    made+=("$folder")
    folder=$(dirname -- "$folder")
done
mkdir -p -- "$(dirname -- "$out")" || fail "cannot make the folder of $out"
work=$(mktemp -d "$(dirname -- "$out")/.sign.XXXXXX")
signed_out=false
cleanup() {
    rm -rf "$work"
    if [[ $signed_out == false ]]; then
        # Deepest first, and only while empty: nothing another program put
        # there meanwhile is lost.
        for folder in "${made[@]}"; do
            rmdir -- "$folder" 2>/dev/null || break
        done
    fi
}
trap cleanup EXIT
signed=$work/signed
untouched="$out is left as it was"
[[ $out == "$exe" ]] || untouched="$exe is left as it was, and nothing is written to $out"

echo "== signing $exe (SHA-256${timestamp:+, timestamp from $timestamp})"
# Without a terminal: no input and, in a session of its own, no controlling
# terminal, so that OpenSSL cannot stop to ask for a pass phrase that is
# missing or wrong; it fails instead. Finding no terminal, OpenSSL writes
# its "Enter PEM pass phrase:" prompts to standard error, so that goes to a
# log, and only what osslsigncode said comes out of it.
if ! setsid -w osslsigncode sign "${signer[@]}" "${secret[@]}" -h sha256 "${stamp[@]}" \
    -in "$exe" -out "$signed" </dev/null >"$work/sign.log" 2>&1; then
    # Without the prompts and OpenSSL's error stack, whose lines are mostly
    # about the other key formats it tried.
    said=$(sed -e 's/Enter PEM pass phrase://g' -e '/^[0-9A-F]\{8,\}:error:/d' \
        -e '/^[[:space:]]*$/d' "$work/sign.log")
    hint=""
    if [[ -z $pass_file && -z $have_password ]] && grep -qi password <<<"$said"; then
        hint=" (no password was given: a key that has one needs --pass-file or SIGN_PASSWORD)"
    fi
    fail "osslsigncode could not sign $exe$hint; $untouched. osslsigncode said:"$'\n'"${said:-$(cat "$work/sign.log")}"
fi
exec 3<&-

# Without --ca osslsigncode takes the system's CA certificates, and without
# --tsa-ca likewise for the timestamp.
check=()
[[ -z $ca ]] || check+=(-CAfile "$ca")
[[ -z $tsa_ca ]] || check+=(-TSA-CAfile "$tsa_ca")
echo "== verifying the signature against ${ca:-the system CA certificates}" \
    "${timestamp:+and the timestamp against ${tsa_ca:-the system CA certificates}}"
verified=true
osslsigncode verify "${check[@]}" -in "$signed" >"$work/verify.log" 2>&1 || verified=false
# verify ends with 0 once the signature verifies, even when the timestamp
# does not (it then checks the signature at the present time instead), so
# each is read from its own line.
result_of() {
    sed -n "s/^$1: //p" "$work/verify.log" | tail -1
}
signature=$(result_of "Signature verification")
stamp_result=$(result_of "Timestamp Server Signature verification")
why=""
if [[ $signature != ok ]]; then
    why="the signature does not verify against ${ca:-the system CA certificates}"
elif [[ -n $timestamp && -z $stamp_result ]]; then
    why="the signed file holds no timestamp"
elif [[ -n $timestamp && $stamp_result != ok ]]; then
    why="the timestamp does not verify against ${tsa_ca:-the system CA certificates}"
elif [[ $verified == false ]]; then
    why="osslsigncode verify failed"
fi
if [[ -n $why ]]; then
    cat "$work/verify.log" >&2
    fail "$why; $untouched"
fi
# The digest, the signer and the timestamp, each once.
grep -E "^(Message digest algorithm|\s+Subject:|\s+Timestamp time:|(Timestamp Server )?Signature verification)" \
    "$work/verify.log" | awk '!seen[$0]++'

chmod --reference="$exe" "$signed"
mv -f "$signed" "$out"
signed_out=true
echo "== signed: $out"
