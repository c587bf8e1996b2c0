/*
 * Moves picture writing off the thread that delivers the frames. Start divides one block into
 * slots and work areas and launches the thread; Submit fills free slots and queues a batch; Run
 * takes batches in order, has each slot turned into 24-bit pixels where needed and saved, then
 * gives the slots back. The lock covers the queue and the free list, while a slot's contents are
 * handled without it by the side that holds the slot. Stop lets the queue drain before the memory
 * goes.
 */
#include "alarm/picture_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "media/jpeg_file.h"
#include "media/yuy2_converter.h"
#include "platform/frame_format.h"
#include "platform/log.h"

PictureWriter::PictureWriter(SaveFunction save, SaveFullFunction saveFull)
    : save_(save ? std::move(save)
                 : SaveFunction([](int number, const std::string& folder, const uint8_t* pixels,
                                   bool bottomUp) {
                       return SavePicture(number, folder, pixels, bottomUp);
                   })),
      saveFull_(
          saveFull
              ? std::move(saveFull)
              : SaveFullFunction([](int number, const std::string& folder, const uint8_t* pixels,
                                    int width, int height, bool bottomUp) {
                    return SaveFullPicture(number, folder, pixels, width, height, bottomUp);
                })) {}

// Destroying a std::thread that is still joinable would end the program, so it is joined first.
PictureWriter::~PictureWriter() {
    Stop();
}

// A joinable thread marks an earlier start, whose sizes stay in force even if this call asks for
// others.
bool PictureWriter::Start(uint32_t frameBytes, size_t fullBytes) {
    if (thread_.joinable()) {
        return true;
    }
    // Whatever the camera, a YUY2 picture is read whole.
    frameBytes = std::max(frameBytes, kFrameYuy2Bytes);
    // The frames, then the full frames, then the 24-bit pictures they are written from.
    const size_t smallPart = size_t{kMostPictures} * frameBytes;
    const size_t fullPart = size_t{kMostPictures} * fullBytes;
    // With frameBytes 76032 and no full frames, the slots take 22 x 76032 = 1672704 bytes and
    // pixels_ begins right after them. The overreach lies behind fullPixels_, which the scaler
    // writes to.
    PageBlock block(smallPart + fullPart + kFrameBgrBytes + fullBytes + FrameScaler::kOverreach);
    if (block.Data() == nullptr) {
        return false;
    }
    try {
        std::vector<Slot> slots(kMostPictures);
        for (size_t i = 0; i < slots.size(); ++i) {
            slots[i].frame = block.Data() + i * frameBytes;
            slots[i].fullBuffer =
                fullBytes > 0 ? block.Data() + smallPart + i * fullBytes : nullptr;
        }
        std::lock_guard<std::mutex> guard(lock_);
        slots_ = std::move(slots);
        freeSlots_.clear();
        freeSlots_.reserve(kMostPictures);
        // Pushed from the highest index down because Submit takes from the back, so slot 0 goes
        // out first. With the capacity reserved, giving slots back never has to allocate.
        for (int i = kMostPictures - 1; i >= 0; --i) {
            freeSlots_.push_back(i);
        }
        pixels_ = block.Data() + smallPart + fullPart;
        fullPixels_ = fullBytes > 0 ? pixels_ + kFrameBgrBytes : nullptr;
        // The slots already hold addresses inside the block, so the move must leave its memory in
        // place.
        block_ = std::move(block);
        frameBytes_ = frameBytes;
        fullBytes_ = fullBytes;
        queueHead_ = 0;
        queued_ = 0;
        stopping_ = false;
        // Started last and under the lock: Run waits for the lock and so sees every field set.
        thread_ = std::thread([this] { Run(); });
    } catch (const std::exception&) {
        // The guard of the try block is gone by the time a handler runs, so the lock can be taken
        // again.
        std::lock_guard<std::mutex> guard(lock_);
        slots_.clear();
        freeSlots_.clear();
        pixels_ = nullptr;
        fullPixels_ = nullptr;
        block_.Reset();
        return false;
    }
    return true;
}

void PictureWriter::Stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Run checks the queue before it obeys this flag, so the join returns only after
            // queued batches are done. The lock is released before the join because Run needs it
            // to finish.
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::lock_guard<std::mutex> guard(lock_);
    slots_.clear();
    freeSlots_.clear();
    pixels_ = nullptr;
    fullPixels_ = nullptr;
    block_.Reset();
    frameBytes_ = 0;
    fullBytes_ = 0;
}

// Pictures beyond kMostPictures are dropped. Without a running thread the whole batch is
// discarded, and neither of its callbacks runs.
void PictureWriter::Submit(Batch batch, std::span<const Picture> pictures) {
    const int count = static_cast<int>(std::min<size_t>(pictures.size(), kMostPictures));
    std::array<int, kMostPictures> taken{};
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!thread_.joinable() || stopping_) {
            return;
        }
        // Waits for a queue place and all the slots together, so no hand-over sits on some slots
        // while waiting for more. As count is at most 22, a drained queue can meet it.
        changed_.wait(guard, [&] {
            return queued_ < kMostQueued && static_cast<int>(freeSlots_.size()) >= count;
        });
        for (int i = 0; i < count; ++i) {
            taken[i] = freeSlots_.back();
            freeSlots_.pop_back();
        }
    }
    // The slots taken are this thread's until queued.
    for (int i = 0; i < count; ++i) {
        Slot& slot = slots_[static_cast<size_t>(taken[i])];
        // A null frame counts as length 0, and a long one is cut to the slot.
        const uint32_t length =
            std::min(pictures[i].frame != nullptr ? pictures[i].length : 0u, frameBytes_);
        if (length > 0) {
            std::memcpy(slot.frame, pictures[i].frame, length);
        }
        slot.length = length;
        slot.number = pictures[i].number;
        // Cleared first, since a reused slot still describes its previous full frame. If the new
        // one is absent or too large for the buffer, only the small picture is written.
        slot.full = FullFrame{};
        const FullFrame* full = pictures[i].full;
        if (full != nullptr && slot.fullBuffer != nullptr &&
            PackedBytes(full->layout, full->width, full->height) <= fullBytes_ &&
            full->planes[0] != nullptr) {
            CopyPacked(*full, slot.fullBuffer);
            slot.full = PackedView(*full, slot.fullBuffer);
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The next place in the circular queue: with queueHead_ 3 and queued_ 2 it is (3 + 2) % 4
        // = 1.
        Queued& queued = queue_[static_cast<size_t>((queueHead_ + queued_) % kMostQueued)];
        queued.batch = std::move(batch);
        queued.slotIndices = taken;
        queued.count = count;
        ++queued_;
    }
    changed_.notify_all();
}

void PictureWriter::Finish() {
    std::unique_lock<std::mutex> guard(lock_);
    // A batch leaves the count only after its after callback has returned, so those calls are over
    // too.
    changed_.wait(guard, [&] { return queued_ == 0 || !thread_.joinable(); });
}

void PictureWriter::Run() {
    for (;;) {
        Queued* work = nullptr;
        {
            std::unique_lock<std::mutex> guard(lock_);
            changed_.wait(guard, [&] { return queued_ > 0 || stopping_; });
            if (queued_ == 0) {
                return;  // stopping, and everything handed over is written
            }
            work = &queue_[static_cast<size_t>(queueHead_)];
        }
        // Only this thread touches the batch at the head until it is taken off the queue.
        const bool room = !work->batch.before || work->batch.before();
        if (room) {
            for (int i = 0; i < work->count; ++i) {
                Write(work->batch, slots_[static_cast<size_t>(work->slotIndices[i])]);
            }
        }
        // Called without the lock and also when the pictures were dropped. The flag carries the
        // answer of before; a file that fails to save is only logged.
        if (work->batch.after) {
            work->batch.after(room);
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (int i = 0; i < work->count; ++i) {
                freeSlots_.push_back(work->slotIndices[i]);
            }
            // Emptied now, so that whatever the callbacks captured is released here and not when
            // the place is next used.
            work->batch = Batch{};
            queueHead_ = (queueHead_ + 1) % kMostQueued;
            --queued_;
            // Nothing left to write and no hand-over under way (it would hold slots): the
            // pages go back until the next alarm.
            if (queued_ == 0 && freeSlots_.size() == slots_.size()) {
                block_.Forget(0, block_.Size());
            }
        }
        // Submit, Finish and Run wait on the same variable for different conditions, so all of
        // them are woken.
        changed_.notify_all();
    }
}

void PictureWriter::Write(const Batch& batch, const Slot& slot) {
    const uint8_t* pixels = slot.frame;
    bool bottomUp = batch.bottomUp;
    if (batch.yuy2) {
        // A short frame is black below what arrived.
        const uint32_t whole = std::min(kFrameYuy2Bytes, frameBytes_);
        if (slot.length < whole) {
            std::memset(slot.frame + slot.length, 0, whole - slot.length);
        }
        Yuy2ToBgr(pixels_, slot.frame, kFrameWidth, kFrameHeight);
        pixels = pixels_;
        bottomUp = false;  // YUY2 rows lie top-down
    } else if (slot.length < kFrameBgrBytes) {
        // Padded in the work area and not in the slot, because a slot is only sure to hold a YUY2
        // frame, which is smaller than a 24-bit one.
        std::memcpy(pixels_, slot.frame, slot.length);
        std::memset(pixels_ + slot.length, 0, kFrameBgrBytes - slot.length);
        pixels = pixels_;
    }
    if (!save_(slot.number, batch.folder, pixels, bottomUp)) {
        Log(LogLevel::Debug, "alarm", "picture %d of %s was not written", slot.number,
            batch.folder.c_str());
    }
    if (slot.full.width > 0) {
        WriteFull(batch.folder, slot);
    }
}

void PictureWriter::WriteFull(const std::string& folder, const Slot& slot) {
    const FullFrame& full = slot.full;
    const uint8_t* pixels = fullPixels_;
    bool bottomUp = false;
    bool ready = true;
    // Already 24-bit, so it is saved straight from the slot with its own row order.
    if (full.layout == PixelLayout::Bgr24) {
        pixels = full.planes[0];
        bottomUp = full.bottomUp;
    } else if (full.layout == PixelLayout::Yuy2) {
        // The one YUY2 conversion: the same colours as the small pictures.
        Yuy2ToBgr(fullPixels_, full.planes[0], full.width, full.height);
    } else {
        // The target has the size of the source, so this changes the pixel layout only.
        ready = fullScaler_.Scale(
            full, PictureTarget{PictureForm::Bgr24, full.width, full.height, fullPixels_, false});
    }
    // The names are simply joined, so folder must end in a slash. The result of mkdir is ignored:
    // it also fails when the folder exists, and a real failure shows when the picture is saved.
    const std::string fullFolder = folder + kFullFolder;
    // Made with the first picture that goes into it, the owner's only; inside the alarm's
    // folder only (a folder that is gone is not made again here).
    ::mkdir(fullFolder.c_str(), 0700);
    if (!ready || !saveFull_(slot.number, fullFolder, pixels, full.width, full.height, bottomUp)) {
        Log(LogLevel::Debug, "alarm", "picture %d of %s%s was not written", slot.number,
            folder.c_str(), kFullFolder);
    }
}
