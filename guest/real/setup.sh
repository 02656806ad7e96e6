# Set-up before the servers start (runs as root under /bin/sh).
set -e
mkdir -p /run/sshd /var/lib/nginx /var/log/nginx /srv/www /root/.ssh
chmod 0755 /run/sshd
chmod 0700 /root/.ssh
echo ondavel-guest >/proc/sys/kernel/hostname
echo "ondavel guest" >/srv/www/index.html
