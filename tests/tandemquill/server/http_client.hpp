// A tiny blocking HTTP/1.1 client over POSIX sockets for listener tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tandemquill::testing {

inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. Partial sends are resumed
    // from `off`, and an error or a zero-byte send stops quietly.
    auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// Reads until the peer closes (send requests with "connection: close").
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    // Ends on peer close, on an error, or when the 10 second receive timeout expires, and returns
    // whatever arrived before that.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string roundtrip(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  // A refused connection gives an empty reply, which parse_reply turns into status 0.
  if (fd < 0) return {};
  send_all(fd, request);
  auto r = read_all(fd);
  ::close(fd);
  return r;
}

struct Reply {
  int status = 0;
  std::string head;  // status line and headers, lower-cased names kept as sent
  std::string body;
  // A case-sensitive substring search over the whole head, so callers pass the lowercased header
  // name plus ": ".
  bool has_header(const std::string& line) const { return head.find(line) != std::string::npos; }
};

inline Reply parse_reply(const std::string& raw) {
  Reply r;
  auto end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // The status is the three characters after "HTTP/1.1 ". A reply of 12 bytes or fewer leaves
  // status 0. With no blank line, the whole reply becomes the head and the body stays empty.
  if (raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

}  // namespace tandemquill::testing
