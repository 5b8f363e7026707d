#pragma once
// Bytes: a shared immutable byte buffer; slicing and splitting share storage
// and copy nothing. BytesMut: a growable buffer that can hand out its front
// part as Bytes without copying the rest.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector's storage.
  explicit Bytes(std::vector<uint8_t>&& v) {
    auto owned = std::make_shared<std::vector<uint8_t>>(std::move(v));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
  }
  static Bytes copy_from(std::span<const uint8_t> s) { return Bytes(std::vector<uint8_t>(s.begin(), s.end())); }
  static Bytes copy_from(std::string_view s) {
    return Bytes(std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()),
                                      reinterpret_cast<const uint8_t*>(s.data()) + s.size()));
  }
  // Wraps storage kept alive by `owner`.
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { assert(i < size_); return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }

  // [from, to) of this buffer, sharing storage.
  Bytes slice(size_t from, size_t to) const {
    assert(from <= to && to <= size_);
    Bytes b;
    b.owner_ = owner_;
    b.data_ = data_ + from;
    b.size_ = to - from;
    return b;
  }
  Bytes slice_from(size_t from) const { return slice(from, size_); }
  // Removes and returns the first n bytes.
  Bytes split_to(size_t n) {
    Bytes head = slice(0, n);
    data_ += n;
    size_ -= n;
    return head;
  }
  // Removes and returns the bytes from n on.
  Bytes split_off(size_t n) {
    Bytes tail = slice(n, size_);
    size_ = n;
    return tail;
  }
  void advance(size_t n) { assert(n <= size_); data_ += n; size_ -= n; }
  void truncate(size_t n) { if (n < size_) size_ = n; }
  void clear() { *this = Bytes(); }

  // Whether the two share one storage block.
  bool shares_storage_with(const Bytes& o) const { return owner_ && owner_ == o.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(size_t capacity) { buf_.reserve(capacity); }

  uint8_t* data() { return buf_.data() + head_; }
  const uint8_t* data() const { return buf_.data() + head_; }
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return buf_.capacity() - head_; }
  uint8_t& operator[](size_t i) { return buf_[head_ + i]; }
  uint8_t operator[](size_t i) const { return buf_[head_ + i]; }
  std::span<uint8_t> span() { return {data(), size()}; }
  std::span<const uint8_t> span() const { return {data(), size()}; }

  void reserve(size_t additional) {
    compact_if_worthwhile(additional);
    buf_.reserve(buf_.size() + additional);
  }
  void resize(size_t n, uint8_t fill = 0) { buf_.resize(head_ + n, fill); }
  void clear() { buf_.clear(); head_ = 0; }
  void truncate(size_t n) { if (n < size()) buf_.resize(head_ + n); }

  void put(std::span<const uint8_t> s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void put(std::string_view s) { put({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
  void put_u8(uint8_t v) { buf_.push_back(v); }
  void put_u16(uint16_t v) { put_u8(static_cast<uint8_t>(v >> 8)); put_u8(static_cast<uint8_t>(v)); }
  void put_u32(uint32_t v) { put_u16(static_cast<uint16_t>(v >> 16)); put_u16(static_cast<uint16_t>(v)); }
  void put_u64(uint64_t v) { put_u32(static_cast<uint32_t>(v >> 32)); put_u32(static_cast<uint32_t>(v)); }
  void put_zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }

  // Drops the first n bytes.
  void advance(size_t n) {
    assert(n <= size());
    head_ += n;
    if (head_ == buf_.size()) clear();
  }
  // Removes the first n bytes and returns them as Bytes (one copy of those n
  // bytes; the remainder stays in place).
  Bytes split_to(size_t n) {
    assert(n <= size());
    Bytes out = Bytes::copy_from(std::span<const uint8_t>(data(), n));
    advance(n);
    return out;
  }
  // Takes the whole content as Bytes without copying.
  Bytes freeze() {
    if (head_ != 0) buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    Bytes out(std::move(buf_));
    buf_ = {};
    return out;
  }

 private:
  void compact_if_worthwhile(size_t additional) {
    if (head_ > 0 && (head_ >= buf_.size() / 2 || buf_.capacity() - buf_.size() < additional)) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
};

}  // namespace qv
