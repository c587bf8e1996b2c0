// Writes an alarm's pictures on a thread of its own: the capture thread hands the frames over
// (a copy into buffers made once) and goes on with the next frame at once, whatever the disk.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media/frame_scaler.h"
#include "platform/full_frame.h"
#include "platform/page_block.h"

class PictureWriter {
  public:
    // Pictures of one hand-over at most: the two mailed and the twenty kept of one alarm.
    static constexpr int kMostPictures = 22;

    // Writes one picture file from 24-bit blue-green-red pixels (kFrameBgrBytes); the
    // program's is SavePicture. Tests put in one that waits or counts.
    using SaveFunction = std::function<bool(int number, const std::string& folder,
                                            const uint8_t* pixels, bool bottomUp)>;
    // Writes one full-size picture file from width x height 24-bit blue-green-red pixels into
    // the folder given (the alarm folder's full/); the program's is SaveFullPicture.
    using SaveFullFunction =
        std::function<bool(int number, const std::string& folder, const uint8_t* pixels, int width,
                           int height, bool bottomUp)>;

    // The folder beside an alarm's pictures that holds them at the capture size.
    static constexpr char kFullFolder[] = "full/";

    // One camera frame to be written as picture `number`; length may fall short of a whole
    // frame (the rest is black). With full, the same picture at the capture size goes into
    // the folder's full/ as well.
    struct Picture {
        int number = 0;
        const uint8_t* frame = nullptr;
        uint32_t length = 0;
        const FullFrame* full = nullptr;
    };

    // Pictures that go into one folder, with what runs before and after them on the writer
    // thread. A `before` that answers false drops the pictures (no room on the disk);
    // `after` is told whether they were written.
    struct Batch {
        std::string folder;
        bool yuy2 = false;      // YUY2 frames, converted first; else 24-bit BGR
        bool bottomUp = false;  // 24-bit rows that lie bottom-up
        std::function<bool()> before;
        std::function<void(bool written)> after;
    };

    explicit PictureWriter(SaveFunction save = nullptr, SaveFullFunction saveFull = nullptr);
    ~PictureWriter();
    PictureWriter(const PictureWriter&) = delete;
    PictureWriter& operator=(const PictureWriter&) = delete;

    // The buffers for kMostPictures frames of up to frameBytes each, and as many full frames
    // of up to fullBytes (none for 0) (they take memory only while pictures are handed over
    // and written), and the thread. False when memory ran out. A second call keeps what is
    // there.
    bool Start(uint32_t frameBytes, size_t fullBytes = 0);
    // Writes what was handed over, then ends the thread and frees the buffers. Any number of
    // calls are harmless.
    void Stop();

    // Capture thread. Copies the frames and queues the batch; returns before anything is
    // written. Waits only while an earlier hand-over still holds the buffers it needs (a disk
    // slower than one alarm's pictures in the time of the next alarm).
    void Submit(Batch batch, std::span<const Picture> pictures);
    // Waits until everything handed over is written (tests, and Stop).
    void Finish();

  private:
    struct Slot {
        uint8_t* frame = nullptr;  // in block_
        uint32_t length = 0;
        int number = 0;
        uint8_t* fullBuffer = nullptr;  // in block_, when full frames are kept
        FullFrame full;                 // a view of fullBuffer; width 0 when there is none
    };
    struct Queued {
        Batch batch;
        std::array<int, kMostPictures> slotIndices{};
        int count = 0;
    };
    static constexpr int kMostQueued = 4;

    void Run();
    void Write(const Batch& batch, const Slot& slot);
    void WriteFull(const std::string& folder, const Slot& slot);

    SaveFunction save_;
    SaveFullFunction saveFull_;
    uint32_t frameBytes_ = 0;
    size_t fullBytes_ = 0;
    // The frames handed over and, at its end, the 24-bit picture being written (writer
    // thread). Its pages take memory only while an alarm's pictures are on their way.
    PageBlock block_;
    uint8_t* pixels_ = nullptr;
    uint8_t* fullPixels_ = nullptr;  // a full picture turned to 24 bits (writer thread)
    FrameScaler fullScaler_;         // writer thread
    std::mutex lock_;
    std::condition_variable changed_;
    // All below guarded by lock_.
    std::vector<Slot> slots_;
    std::vector<int> freeSlots_;
    std::array<Queued, kMostQueued> queue_;
    int queueHead_ = 0;
    int queued_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
