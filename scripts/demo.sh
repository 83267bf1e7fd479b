#!/usr/bin/env bash
# Installs what is missing, builds, and provisions a demo phone: a phone root under /tmp,
# a provisioning server on 127.0.0.1 serving examples/ (the common file encrypted), the
# phone's GUI, network and configuration services played by `zaprctl peer`, and the
# daemon. It shows the run's log, the resources it installed (a ringtone, a wallpaper and
# a dial plan from the same server), then what changed in the phone's ini files, and stops
# everything it started. It runs in a network namespace of its own (eth0 with the MAC of
# the example files), so nothing leaves the machine; plug-and-play stays off.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${ZAPR_DEMO_INSIDE:-}" != 1 ]; then
  "$here/scripts/setup.sh"
  "$here/scripts/build.sh" build
  userns=""
  [ "$(id -u)" -ne 0 ] && userns="-r"
  exec unshare $userns -n env ZAPR_DEMO_INSIDE=1 "$0" "$@"
fi

bin="$here/build"
root=$(mktemp -d /tmp/zapr-demo-root.XXXXXX)
srv=$(mktemp -d /tmp/zapr-demo-srv.XXXXXX)
pids=()
cleanup() {
  [ -S "$root/tmp/.msgbus/autoServer" ] && ZAPR_ROOT=$root "$bin/zaprctl" stop >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$srv" "$root.before" "$root.http.log"
  echo "demo phone root kept in $root"
}
trap cleanup EXIT

# The phone's network: eth0 with the MAC the example MAC file is named after.
ip link set lo up
ip link add eth0 type veth peer name srv0
ip link set eth0 address 0a:1b:2c:3d:4e:5f
ip addr add 10.77.0.2/24 dev eth0
ip addr add 10.77.0.1/24 dev srv0
ip link set eth0 up
ip link set srv0 up

# The provisioning server: the common file encrypted with the site key, the MAC file plain,
# and the resources the common file names: a ringtone, a wallpaper and a dial plan.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$srv/resources"
cp "$here/examples/resources/dialplan.xml" "$srv/resources/"
python3 - "$srv/resources" <<'PY'
import math, struct, sys, wave, zlib
out = sys.argv[1]
with wave.open(out + "/Ring1.wav", "wb") as w:  # half a second of 440 Hz, 8 kHz mono
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
    w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * i / 8000)))
                           for i in range(4000)))
width, height = 64, 48  # a colour gradient
rows = b"".join(b"\0" + b"".join(bytes((x * 4 & 255, y * 5 & 255, 160)) for x in range(width))
                for y in range(height))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
with open(out + "/lobby.png", "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY
key="DemoSiteKey2026!"
printf '%s\n' "$key" > "$srv/.key"
sed "s#http://provisioning.example.com/resources/#http://127.0.0.1:$port/resources/#" \
  "$here/examples/common.cfg" > "$srv/common.plain"
"$bin/zaprcfg" encrypt --key-file "$srv/.key" --no-security-file "$srv/common.plain" "$srv/common.cfg"
cp "$here/examples/0a1b2c3d4e5f.cfg" "$srv/0a1b2c3d4e5f.cfg"
rm -f "$srv/.key" "$srv/common.plain"
python3 -m http.server --bind 127.0.0.1 --directory "$srv" "$port" >"$root.http.log" 2>&1 &
pids+=($!)

# The phone: its settings point at the server; stored keys in plain text (EnLock 0).
mkdir -p "$root/config/system" "$root/config/user" "$root/phone/resource" "$root/tmp" "$root/dev"
cp "$here/resources/zaproTranslator.xml" "$root/phone/resource/"
# The phone's own scripts: host stand-ins.
install -D -m 755 "$here/tools/host/imageScale.sh" "$root/phone/scripts/imageScale.sh"
cat > "$root/config/system/system.ini" <<INI
[AutoProvision]
strServerURL = http://127.0.0.1:$port/
strCommName = common.cfg
bEnablePoweron = 1
url_priority = 1
bEnablePNP = 0
strKeyAES16 = $key

[sipServerOptions]
nLogLevel = 6
UnregisterOnReboot = 0
INI
printf '[PhoneSetting]\nEnLock = 0\n\n[UserName]\nadmin = admin\nuser = user\n' > "$root/config/user/user.ini"
# The factory web logins (traditional crypt hashes of "admin" and "user").
mkdir -p "$root/config/data"
perl -e 'printf "admin:%s\nuser:%s\n", crypt("admin", "ad"), crypt("user", "us")' > "$root/config/data/htpasswd"
cp -a "$root/config" "$root.before"

export ZAPR_ROOT=$root
for peer in "app_hxPhone --reply 0x30007=1 --reply 0xb000b=1 --reply 0xb000c=1" \
            "netServer --reply 0x2012=1" "configServer --reply 0xd0006=1"; do
  # shellcheck disable=SC2086
  "$bin/zaprctl" peer $peer --log "$root/tmp/peer-${peer%% *}.log" >/dev/null 2>&1 &
  pids+=($!)
done
for i in $(seq 100); do
  [ -S "$root/tmp/.msgbus/app_hxPhone" ] && [ -S "$root/tmp/.msgbus/netServer" ] && break
  sleep 0.05
done

echo "== autoServer on demo phone $root, server http://127.0.0.1:$port/"
"$bin/autoServer" >"$root/autoServer.log" 2>&1 &
pids+=($!)
for i in $(seq 600); do
  grep -q "Autoprovision End >>>" "$root/autoServer.log" 2>/dev/null && break
  sleep 0.1
done
sed -n '/Receive Pnp request/,/Autoprovision End/p' "$root/autoServer.log" | grep -v '^$'
echo
echo "== what the GUI heard"
cat "$root/tmp/peer-app_hxPhone.log"
echo
echo "== installed resources"
for f in ringtone/Ring1.wav wallpaper/lobby.png data/dialplan.xml; do
  if [ -f "$root/config/$f" ]; then
    printf '/config/%s: %s bytes, digest %s\n' "$f" "$(stat -c %s "$root/config/$f")" \
      "$(cat "$root/config/$f.MD5" 2>/dev/null || echo none)"
  else
    echo "/config/$f: not installed"
  fi
done
[ -f "$root/config/data/dialplan.xml" ] && sed 's/^/    /' "$root/config/data/dialplan.xml"
echo
echo "== changed settings"
# Secrets stay hidden, as in every log of the service.
diff -ruN -x ringtone -x wallpaper -x dialplan.xml -x '*.MD5' "$root.before" "$root/config" |
  grep -v '^Only in' | grep -v '^diff ' |
  sed -E 's/^([-+ ][^=]*([Pp]ass|[Pp]wd|[Kk]ey)[^=]*=[ ]*).+$/\1******/' || true
echo
echo "== $("$bin/zaprctl" status 2>&1)"
