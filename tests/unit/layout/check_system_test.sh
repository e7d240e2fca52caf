#!/usr/bin/env bash
# The system check against small trees: it passes the engine and a tree whose
# calls sit in their homes (comments, texts and methods of the same name do
# not count), and refuses each kind of call outside its home.
set -euo pipefail
check=$1/scripts/check-system
engine=$1/engine
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

file() {  # file <path> <line>
  mkdir -p "$(dirname "$root/$1")"
  printf '%s\n' "$2" >>"$root/$1"
}

"$check" "$engine" >/dev/null

file system/file_io.cpp 'int n = ::read(fd, b, 1); if (n < 0) return error::system(errno, "read");'
file core/unique_fd.hpp 'if (fd_ >= 0) ::close(fd_);'
file net/net.cpp 'int s = ::socket(AF_INET, SOCK_STREAM, 0); if (s < 0) e = errno;'
file net/socket_watch.cpp 'int n = ::epoll_wait(ep, events, 64, -1);'
file net/web_client.cpp 'CURL* h = curl_easy_init();'
file tools/finder.cpp 'auto n = f.read(buffer); // no errno here, nor ::open(
std::filesystem::rename(a, b); log("::unlink( errno curl_easy_init");'
"$check" "$root" >/dev/null || { echo "a sound tree was refused: $("$check" "$root" 2>&1)"; exit 1; }
rm -rf "${root:?}"/*

while IFS='|' read -r what path line reason; do
  file "$path" "$line"
  if out=$("$check" "$root" 2>&1); then
    echo "not refused: $what"
    exit 1
  fi
  grep -qF -- "$reason" <<<"$out" || { echo "wrong reason for $what: $out"; exit 1; }
  rm -rf "${root:?}"/*
done <<'CASES'
a raw open|tools/finder.cpp|int fd = ::open(path, O_RDONLY);|tools/finder.cpp:1: raw ::open outside engine/system/
a raw call after a space|sync/scan.cpp|if (:: fstat (fd, &st) < 0) {}|sync/scan.cpp:1: raw ::fstat outside
errno|ssh/channel.cpp|if (errno == EINTR) continue;|ssh/channel.cpp:1: errno read outside engine/system/
a file call in the socket floor|net/tls.cpp|::unlink(path.c_str());|net/tls.cpp:1: raw ::unlink outside
a socket wait above the floor|http/http_server.cpp|::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);|http/http_server.cpp:1: raw ::epoll_ctl outside
libcurl outside its unit|assistant/chat.cpp|curl_easy_setopt(e, CURLOPT_URL, url);|assistant/chat.cpp:1: libcurl used outside net/web_client
CASES
echo ok
