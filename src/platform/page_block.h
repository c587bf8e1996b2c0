#pragma once

#include <cstddef>
#include <cstdint>

// A large buffer straight from the kernel: a page takes memory only once it is written, and
// Forget hands written pages back (they read as zeros after). For frame buffers that hold
// something only now and then.
class PageBlock {
  public:
    PageBlock() = default;
    // Empty (data() null) when the memory could not be had.
    explicit PageBlock(size_t bytes);
    ~PageBlock();
    PageBlock(PageBlock&& other) noexcept;
    PageBlock& operator=(PageBlock&& other) noexcept;
    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;

    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Gives back the whole pages within [offset, offset + bytes); the bytes around them stay.
    void Forget(size_t offset, size_t bytes);
    // Unmaps the block; any number of calls.
    void Reset();

  private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
