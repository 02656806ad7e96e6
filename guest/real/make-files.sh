# Files the HTTP tests fetch: 50 MiB of random bytes, then its SHA-256 (written last).
set -e
cd /srv/www
head -c 52428800 /dev/urandom >big.tmp
mv big.tmp big.bin
sha256sum big.bin >big.tmp
mv big.tmp big.bin.sha256
