// Byte storage for datagrams held by the delay relay. Datagrams leave in the
// order they came (the delay is the same for all), so the storage is a ring:
// each datagram is stored whole at the write end, wrapping to the start when
// the end has no room, and is released from the read end. A fixed capacity
// bounds the relay's memory whatever the senders do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

class PayloadRing {
  public:
    explicit PayloadRing(std::size_t capacity)
        : capacity_(capacity), bytes_(std::make_unique<std::byte[]>(capacity)) {}

    // Where a datagram of `length` bytes may be written, or nothing when the
    // ring has no contiguous room for it. An empty datagram still takes a
    // byte, so that every held datagram moves the write end.
    std::optional<std::size_t> reserve(std::size_t length) {
        length = length == 0 ? 1 : length;
        if (held_ == 0) {
            head_ = tail_ = 0;
        }
        std::size_t at;
        if (held_ == 0 || tail_ > head_) {
            // Held bytes lie in [head_, tail_): room at the end, else before head_.
            if (capacity_ - tail_ >= length) {
                at = tail_;
            } else if (head_ > length) {
                at = 0;
            } else {
                return std::nullopt;
            }
        } else {
            // Wrapped: held bytes lie in [head_, capacity_) and [0, tail_). Strictly
            // less, so that a full ring never looks empty (tail_ == head_).
            if (head_ - tail_ > length) {
                at = tail_;
            } else {
                return std::nullopt;
            }
        }
        tail_ = at + length;
        ++held_;
        return at;
    }

    // Releases the oldest datagram; `nextOffset` is where the next one starts.
    void releaseOldest(std::size_t nextOffset) {
        if (--held_ == 0) {
            head_ = tail_ = 0;
        } else {
            head_ = nextOffset;
        }
    }

    std::byte* at(std::size_t offset) { return bytes_.get() + offset; }
    std::size_t capacity() const { return capacity_; }

  private:
    std::size_t capacity_;
    std::unique_ptr<std::byte[]> bytes_;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
    std::size_t held_ = 0;
};
