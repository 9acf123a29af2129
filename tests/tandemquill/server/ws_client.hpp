// A blocking WebSocket client for tests against a real listener; every read gives up after a
// few seconds.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tqtest {

class WsClient {
 public:
  // The handshake's HTTP status (101 when upgraded) and, when refused, the body.
  std::pair<int, std::string> connect(std::uint16_t port, const std::string& target, int rcvbuf = 0) {
    namespace asio = boost::asio;
    auto& s = ws_.next_layer();
    s.open(asio::ip::tcp::v4());
    if (rcvbuf) {
      // A small fixed receive window, so a client that never reads fills it quickly.
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    timeval tv{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    s.connect({asio::ip::address_v4::loopback(), port});
    boost::beast::websocket::response_type res;
    boost::beast::error_code ec;
    ws_.handshake(res, "127.0.0.1", target, ec);
    return {res.result_int(), res.body()};
  }
  bool send(const std::string& data, bool binary = true) {
    ws_.binary(binary);
    boost::beast::error_code ec;
    ws_.write(boost::asio::buffer(data), ec);
    return !ec;
  }
  bool send(const std::vector<std::uint8_t>& b) { return send(std::string(b.begin(), b.end())); }
  // One message cut into frames of the given sizes (with fin, the last one takes the rest).
  bool send_frames(const std::string& data, const std::vector<std::size_t>& sizes, bool binary = true,
                   bool fin = true) {
    ws_.binary(binary);
    ws_.auto_fragment(false);
    boost::beast::error_code ec;
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size() && !ec; ++i) {
      bool last = fin && i + 1 == sizes.size();
      auto n = last ? data.size() - at : sizes[i];
      ws_.write_some(last, boost::asio::buffer(data.data() + at, n), ec);
      at += n;
    }
    ws_.auto_fragment(true);
    return !ec;
  }
  // The head of a frame announcing `length` payload bytes and a few of them, written straight
  // to the socket: a server has to judge the frame by its header alone. Opcode 0 continues a
  // message begun with send_frames(..., fin = false).
  bool send_frame_head(std::uint8_t opcode, std::uint64_t length, bool fin = true) {
    std::string head;
    head += static_cast<char>((fin ? 0x80 : 0) | opcode);
    head += static_cast<char>(0x80 | 127);  // masked, 64-bit length
    for (int i = 7; i >= 0; --i) head += static_cast<char>((length >> (8 * i)) & 0xff);
    head += std::string("\x11\x22\x33\x44", 4);  // masking key
    head += std::string(16, 'p');
    boost::system::error_code ec;
    boost::asio::write(ws_.next_layer(), boost::asio::buffer(head), ec);
    return !ec;
  }
  // The next message, or none when the connection ended (see close_code()).
  std::optional<std::string> read() {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buf.data());
  }
  // Reads until a message contains `needle`; false when the connection ends first.
  bool read_until(std::string_view needle) {
    while (auto m = read())
      if (m->find(needle) != std::string::npos) return true;
    return false;
  }
  int close_code() const { return ws_.reason().code; }
  void drop() {
    boost::beast::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

}  // namespace tqtest
