/*
 * Owns one anonymous private mapping and returns its memory to the kernel in part or whole. data_
 * and size_ change together: both are set or both are zero, so a failed, moved-from or reset block
 * is simply empty.
 */
#include "platform/page_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace {

size_t PageSize() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

PageBlock::PageBlock(size_t bytes) {
    if (bytes == 0) {
        return;
    }
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not null.
    if (block == MAP_FAILED) {
        return;
    }
    data_ = static_cast<uint8_t*>(block);
    size_ = bytes;
}

PageBlock::~PageBlock() {
    Reset();
}

PageBlock::PageBlock(PageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
    if (this != &other) {
        Reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PageBlock::Forget(size_t offset, size_t bytes) {
    if (data_ == nullptr || offset >= size_) {
        return;
    }
    const size_t page = PageSize();
    // Clamped before adding, so a huge bytes cannot overflow the sum.
    const size_t end = offset + std::min(bytes, size_ - offset);
    // Rounded inwards, as madvise works on whole pages. With 4096-byte pages, offset 100 and 10000
    // bytes end at 10100: first is 4096, last is 8192, and one page goes.
    const size_t first = (offset + page - 1) / page * page;
    const size_t last = end / page * page;
    if (last > first) {
        ::madvise(data_ + first, last - first, MADV_DONTNEED);
    }
}

void PageBlock::Reset() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }
}
