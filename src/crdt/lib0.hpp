#pragma once
// lib0 binary coding: the primitives of the Yjs update, state-vector, sync and awareness formats.
// Every read checks bounds and throws crdt::Error on truncated or malformed input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crdt/any.hpp"
#include "crdt/error.hpp"

namespace crdt::lib0 {

// Largest integer lib0 accepts in a var uint / var int (2^53 - 1).
inline constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

class Encoder {
 public:
  Encoder() = default;
  explicit Encoder(std::size_t reserve) { buf_.reserve(reserve); }

  void write_u8(std::uint8_t b) { buf_.push_back(b); }
  void write_var_uint(std::uint64_t v);
  // lib0's signed format: first byte continue(0x80) | negative(0x40) | 6 bits; -0 is kept.
  // The value must be integral with magnitude <= 2^53 - 1.
  void write_var_int(double v);
  // UTF-8 bytes with a var uint byte length. Invalid UTF-8 (a lone surrogate encoded
  // in it) is written as U+FFFD per bad sequence, as a JS string would be.
  void write_var_string(std::string_view s);
  void write_var_bytes(std::span<const std::uint8_t> b);
  void write_raw(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void write_f32(float v);   // big-endian
  void write_f64(double v);  // big-endian
  void write_i64(std::int64_t v);  // big-endian two's complement
  // lib0 `any` with the tag chosen as lib0 chooses it for numbers.
  void write_any(const Any& v);

  std::size_t size() const { return buf_.size(); }
  const Bytes& data() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

  bool at_end() const { return pos_ >= data_.size(); }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  std::uint8_t read_u8();
  std::uint64_t read_var_uint();
  double read_var_int();  // -0 comes back as -0.0
  std::string read_var_string();
  // The same, without a copy: a view into the decoder's input, valid as long as it is.
  std::string_view read_var_string_view();
  Bytes read_var_bytes();
  std::span<const std::uint8_t> read_var_bytes_view();
  std::span<const std::uint8_t> read_raw(std::size_t n);
  float read_f32();
  double read_f64();
  std::int64_t read_i64();
  Any read_any();

 private:
  Any read_any_depth(int depth);
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Appends the UTF-8 form of a code point below 0x110000; a surrogate gets its 3-byte form.
void append_utf8(std::string& out, unsigned cp);
// UTF-16 length of valid UTF-8.
std::size_t utf16_length(std::string_view utf8);
// Whether bytes are valid UTF-8 (no surrogates, no overlongs), as a fatal TextDecoder checks.
bool valid_utf8(std::string_view bytes);

}  // namespace crdt::lib0
