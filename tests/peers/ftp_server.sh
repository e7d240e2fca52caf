#!/usr/bin/env bash
# Starts ProFTPD or vsftpd in the foreground on 127.0.0.1:PORT for the tests,
# with its configuration, logs and the test user's home in DIR. Needs root
# (CI runs as root): the test user is a system user, made once per machine.
#
#   ftp_server.sh proftpd|vsftpd DIR PORT none|explicit|implicit [MAXCLIENTS] [CERT KEY]
#
# The server ends when it is killed; nothing outside DIR is touched except
# the one test user.
set -euo pipefail

kind=$1 dir=$2 port=$3 tls=$4 max=${5:-0}
cert=${6:-$dir/cert.pem} key=${7:-$dir/key.pem}
user=corvftp
password=corv-ftp-test-pw
here=$(cd "$(dirname "$0")" && pwd)

# vsftpd changes to the account's home before its local_root: "/" exists everywhere.
if ! id -u "$user" >/dev/null 2>&1; then
  useradd -M -d / -s /usr/sbin/nologin "$user" 2>/dev/null || id -u "$user" >/dev/null
fi
[[ $(getent passwd "$user" | cut -d: -f6) == / ]] || usermod -d / "$user"
printf '%s:%s\n' "$user" "$password" | chpasswd
uid=$(id -u "$user") gid=$(id -g "$user")

chmod 0755 "$dir"  # the test user must reach its home inside
install -d -m 0755 -o "$user" -g "$gid" "$dir/home"
if [[ $tls != none && ! -f $cert ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj '/CN=127.0.0.1' \
    -addext 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost' -keyout "$key" -out "$cert" 2>/dev/null
fi

case $kind in
proftpd)
  hash=$(openssl passwd -6 "$password")
  printf '%s:%s:%s:%s::%s:/bin/sh\n' "$user" "$hash" "$uid" "$gid" "$dir/home" >"$dir/passwd"
  printf 'corvftp:x:%s:\n' "$gid" >"$dir/group"
  chmod 0600 "$dir/passwd"
  {
    cat <<CFG
ServerType standalone
ServerName "ProFTPD test"
DefaultServer on
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
Port $port
User nobody
Group nogroup
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
SystemLog $dir/proftpd.log
TransferLog none
WtmpLog off
DelayEngine off
UseReverseDNS off
AuthOrder mod_auth_file.c
AuthUserFile $dir/passwd
AuthGroupFile $dir/group
RequireValidShell off
DefaultRoot ~
AllowOverwrite on
TimeoutIdle 600
<Directory />
  AllowOverwrite on
</Directory>
CFG
    # mod_digest answers HASH (SHA-256 among others) and XSHA256.
    echo "ModulePath /usr/lib/proftpd"
    echo "LoadModule mod_digest.c"
    # MaxInstances stays generous: the refusal under test is MaxClients at sign-in.
    [[ $max != 0 ]] && echo "MaxInstances $((max + 10))" && echo "MaxClients $max \"Too many clients\""
    if [[ $tls != none ]]; then
      cat <<CFG
LoadModule mod_tls.c
<IfModule mod_tls.c>
  TLSEngine on
  TLSRequired on
  TLSLog $dir/tls.log
  TLSProtocol TLSv1.2 TLSv1.3
  TLSECCertificateFile $cert
  TLSECCertificateKeyFile $key
  TLSVerifyClient off
CFG
      [[ $tls == implicit ]] && echo "  TLSOptions UseImplicitSSL"
      echo "</IfModule>"
    fi
  } >"$dir/proftpd.conf"
  exec /usr/sbin/proftpd -n -q -c "$dir/proftpd.conf"
  ;;
vsftpd)
  bin=${CORVIDEL_VSFTPD:-$here/../../.cache/vsftpd-root/usr/sbin/vsftpd}
  [[ -x $bin ]] || { echo "vsftpd not found at $bin (scripts/setup unpacks it)" >&2; exit 1; }
  install -d -m 0755 -o root -g root "$dir/empty"
  conf=$dir/vsftpd.conf
  {
    cat <<CFG
listen=YES
listen_ipv6=NO
background=NO
listen_address=127.0.0.1
listen_port=$port
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$dir/home
check_shell=NO
pam_service_name=corvidel-test-vsftpd
secure_chroot_dir=$dir/empty
seccomp_sandbox=NO
isolate_network=NO
pasv_enable=YES
pasv_address=127.0.0.1
vsftpd_log_file=$dir/vsftpd.log
xferlog_enable=NO
use_localtime=NO
CFG
    [[ $max != 0 ]] && echo "max_clients=$max"
    if [[ $tls != none ]]; then
      cat <<CFG
ssl_enable=YES
rsa_cert_file=$cert
rsa_private_key_file=$key
ssl_ciphers=HIGH
require_ssl_reuse=YES
force_local_logins_ssl=YES
force_local_data_ssl=YES
ssl_tlsv1=YES
ssl_sslv2=NO
ssl_sslv3=NO
CFG
      [[ $tls == implicit ]] && echo "implicit_ssl=YES"
    fi
  } >"$conf"
  chown root:root "$conf"
  chmod 0600 "$conf"
  exec "$bin" "$conf"
  ;;
*)
  echo "unknown server $kind" >&2
  exit 2
  ;;
esac
