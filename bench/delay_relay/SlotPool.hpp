// Storage for the datagrams the delay relay holds: fixed slots large enough
// for a datagram that crossed an Ethernet-sized link, taken and given back in
// any order (each direction leaves at its own pace). The free list is a stack,
// so a relay that holds little keeps reusing the same few, warm, slots. The
// slot count bounds the relay's memory whatever the senders do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class SlotPool {
  public:
    static constexpr std::size_t SLOT_BYTES = 2048;

    explicit SlotPool(std::size_t count)
        : bytes_(std::make_unique_for_overwrite<std::byte[]>(count * SLOT_BYTES)) {
        free_.reserve(count);
        for (std::size_t slot = count; slot > 0; --slot) {
            free_.push_back(static_cast<std::uint32_t>(slot - 1));
        }
    }

    std::size_t available() const { return free_.size(); }

    // Only when available() is not zero.
    std::uint32_t take() {
        const std::uint32_t slot = free_.back();
        free_.pop_back();
        return slot;
    }

    void give(std::uint32_t slot) { free_.push_back(slot); }

    std::byte* at(std::uint32_t slot) { return bytes_.get() + std::size_t{slot} * SLOT_BYTES; }

  private:
    std::unique_ptr<std::byte[]> bytes_;
    std::vector<std::uint32_t> free_;
};
