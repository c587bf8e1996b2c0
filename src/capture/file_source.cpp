#include "capture/file_source.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/errno_text.h"

namespace {

// The mappings the SIGBUS handler may patch. An entry is empty while begin > end; it is
// filled end first and emptied begin first, so that the handler never sees a range wider than
// a mapping.
struct GuardEntry {
    std::atomic<uintptr_t> begin{UINTPTR_MAX};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> lost{false};
    bool taken = false;  // under guardMutex
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the handler reads them");

constexpr int kGuardEntries = 16;
GuardEntry guardTable[kGuardEntries];
std::mutex guardMutex;
struct sigaction busActionBefore {};
uintptr_t pageBytes = 4096;

// A read past the end of a file that shrank under its mapping: in a guarded mapping, the page
// is replaced by a page of zeros and the read goes on. Any other SIGBUS goes where it went
// before.
void OnBusError(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (info->si_code == BUS_ADRERR) {
        const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
        for (GuardEntry& entry : guardTable) {
            if (entry.begin.load() <= at && at < entry.end.load()) {
                void* page = static_cast<char*>(info->si_addr) - (at & (pageBytes - 1));
                if (::mmap(page, pageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                           0) != MAP_FAILED) {
                    entry.lost.store(true);
                    errno = savedErrno;
                    return;
                }
            }
        }
    }
    errno = savedErrno;
    if ((busActionBefore.sa_flags & SA_SIGINFO) != 0) {
        busActionBefore.sa_sigaction(signal, info, context);
    } else if (busActionBefore.sa_handler != SIG_DFL && busActionBefore.sa_handler != SIG_IGN) {
        busActionBefore.sa_handler(signal);
    } else {
        // The default: the program ends, as it would have without this handler. Should either
        // call fail, the handler has nothing else to try: the fault then repeats.
        (void)::sigaction(SIGBUS, &busActionBefore, nullptr);
        (void)::raise(SIGBUS);
    }
}

// 0, or the errno of sigaction.
int InstallBusHandler() {
    static const int result = [] {
        pageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGBUS, nullptr, &busActionBefore) != 0 ||
            ::sigaction(SIGBUS, &action, nullptr) != 0) {
            return errno;
        }
        return 0;
    }();
    return result;
}

int TakeGuardEntry() {
    std::lock_guard lock(guardMutex);
    for (int i = 0; i < kGuardEntries; ++i) {
        if (!guardTable[i].taken) {
            guardTable[i].taken = true;
            return i;
        }
    }
    return -1;
}

void ReleaseGuardEntry(int index) {
    std::lock_guard lock(guardMutex);
    guardTable[index].taken = false;
}

// Reads a byte of every page of the range: a page cut off the file faults here, before the
// bytes are handed on.
void TouchPages(const uint8_t* bytes, size_t length) {
    const volatile uint8_t* touched = bytes;
    for (size_t i = 0; i < length; i += pageBytes) {
        (void)touched[i];
    }
    (void)touched[length - 1];
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The largest side a frame file may give its frames.
constexpr int kMostFileSide = 4096;

// "WIDTHxHEIGHT" in decimal digits, each side 2..kMostFileSide; false for anything else.
bool ParseFrameSize(const std::string& text, int& width, int& height) {
    const size_t cross = text.find('x');
    if (cross == std::string::npos || cross == 0 || cross + 1 >= text.size() || cross > 4 ||
        text.size() - cross - 1 > 4) {
        return false;
    }
    auto number = [](const std::string& digits, int& value) {
        value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        return value >= 2 && value <= kMostFileSide;
    };
    return number(text.substr(0, cross), width) && number(text.substr(cross + 1), height);
}

}  // namespace

int GuardedFileMapping::Map(int fd, size_t bytes) {
    Reset();
    if (const int error = InstallBusHandler(); error != 0) {
        return error;
    }
    const int guard = TakeGuardEntry();
    if (guard < 0) {
        return EMFILE;
    }
    void* mapped = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        const int error = errno;
        ReleaseGuardEntry(guard);
        return error;
    }
    GuardEntry& entry = guardTable[guard];
    const auto begin = reinterpret_cast<uintptr_t>(mapped);
    entry.lost.store(false);
    entry.end.store((begin + bytes + pageBytes - 1) & ~(pageBytes - 1));
    entry.begin.store(begin);
    data_ = static_cast<const uint8_t*>(mapped);
    size_ = bytes;
    guard_ = guard;
    return 0;
}

bool GuardedFileMapping::Lost() const {
    return guard_ >= 0 && guardTable[guard_].lost.load();
}

void GuardedFileMapping::Reset() {
    if (data_ == nullptr) {
        return;
    }
    GuardEntry& entry = guardTable[guard_];
    entry.begin.store(UINTPTR_MAX);
    entry.end.store(0);
    ::munmap(const_cast<uint8_t*>(data_), size_);
    ReleaseGuardEntry(guard_);
    data_ = nullptr;
    size_ = 0;
    guard_ = -1;
}

FileFrameSource::FileFrameSource(std::string spec, std::shared_ptr<CaptureClock> clock, int rate)
    : spec_(std::move(spec)), path_(spec_), clock_(std::move(clock)), rate_(rate) {}

SourceFailure FileFrameSource::Open() {
    int width = kFrameWidth;
    int height = kFrameHeight;
    // "@WIDTHxHEIGHT" at the end gives the size; an '@' that is no size is part of the name.
    if (const size_t at = spec_.rfind('@'); at != std::string::npos) {
        const std::string size = spec_.substr(at + 1);
        if (ParseFrameSize(size, width, height)) {
            path_ = spec_.substr(0, at);
            sized_ = true;
        } else if (size.find('x') != std::string::npos && !EndsWith(spec_, ".yuy2") &&
                   !EndsWith(spec_, ".bgr")) {
            failureReason_ = "camera file '" + spec_ + "': '" + size +
                             "' is no frame size (WIDTHxHEIGHT, each side 2 to " +
                             std::to_string(kMostFileSide) + ")";
            return SourceFailure::NoDevice;
        }
    }
    const std::string what = "camera file '" + path_ + "'";
    format_ = SourceFormat{};
    format_.width = width;
    format_.height = height;
    if (EndsWith(path_, ".yuy2")) {
        if (width % 2 != 0) {
            failureReason_ =
                what + ": YUY2 frames have an even width, not " + std::to_string(width);
            return SourceFailure::NoDevice;
        }
        format_.encoding = SourceEncoding::Yuy2;
        format_.stride = width * 2;
    } else if (EndsWith(path_, ".bgr")) {
        format_.encoding = SourceEncoding::Bgr24;
        format_.stride = width * 3;
        format_.bottomUp = true;
    } else {
        failureReason_ = what + " is of no known kind: its name must end in .yuy2 or .bgr";
        return SourceFailure::NoDevice;
    }
    frameBytes_ = static_cast<uint32_t>(format_.stride) * static_cast<uint32_t>(height);
    file_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.Valid()) {
        failureReason_ = what + " cannot be opened: " + ErrnoText(errno);
        return SourceFailure::NoDevice;
    }
    struct stat status {};
    if (::fstat(file_.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        file_.Reset();
        failureReason_ = what + " is not a file";
        return SourceFailure::NoDevice;
    }
    if (status.st_size < static_cast<off_t>(frameBytes_)) {
        file_.Reset();
        failureReason_ = what + " holds " + std::to_string(status.st_size) +
                         " bytes, less than one frame of " + std::to_string(frameBytes_);
        return SourceFailure::NoDevice;
    }
    if (const int error = mapping_.Map(file_.Get(), static_cast<size_t>(status.st_size));
        error != 0) {
        file_.Reset();
        failureReason_ = what + " cannot be mapped: " + ErrnoText(error);
        return SourceFailure::NoDevice;
    }
    offset_ = 0;
    return SourceFailure::None;
}

int FileFrameSource::Rate() const {
    // A file without a size plays as it always did.
    return sized_ ? rate_ : kUnsizedFileRate;
}

std::string FileFrameSource::Description() const {
    return "file " + path_ + ": " +
           (format_.encoding == SourceEncoding::Yuy2 ? "YUY2 " : "BGR24 bottom-up ") +
           std::to_string(format_.width) + "x" + std::to_string(format_.height) + " at " +
           std::to_string(Rate()) + "/s";
}

void FileFrameSource::EndStreaming() {
    mapping_.Reset();
    file_.Reset();
}

bool FileFrameSource::FollowFileSize(bool remap) {
    struct stat status {};
    if (::fstat(file_.Get(), &status) != 0 || status.st_size < static_cast<off_t>(frameBytes_)) {
        return false;
    }
    const auto size = static_cast<size_t>(status.st_size);
    if ((remap || size != mapping_.Size()) && mapping_.Map(file_.Get(), size) != 0) {
        return false;
    }
    // A file cut short starts over; one that grew goes on with its new frames.
    if (remap || offset_ + frameBytes_ > size) {
        offset_ = 0;
    }
    return true;
}

const uint8_t* FileFrameSource::NextFrame() {
    if (offset_ + frameBytes_ > mapping_.Size() && !FollowFileSize(false)) {
        return nullptr;
    }
    const uint8_t* frame = mapping_.Data() + offset_;
    TouchPages(frame, frameBytes_);
    if (mapping_.Lost()) {
        // Cut off under the mapping (now, or while the last frame was read).
        if (!FollowFileSize(true)) {
            return nullptr;
        }
        frame = mapping_.Data() + offset_;
        TouchPages(frame, frameBytes_);
        if (mapping_.Lost()) {
            return nullptr;
        }
    }
    offset_ += frameBytes_;
    return frame;
}

StreamEnd FileFrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    if (!file_.Valid() || mapping_.Data() == nullptr) {
        return {StreamEnd::Kind::Failed, "camera file '" + path_ + "' is not open"};
    }
    StreamEnd end;
    RunPaced(*clock_, stop, FrameIntervalUs(Rate()), [&] {
        // A file that shrank below one frame while playing ends the stream.
        const uint8_t* frame = NextFrame();
        if (frame == nullptr) {
            end = {StreamEnd::Kind::Failed, "camera file '" + path_ + "' can no longer be read"};
            return false;
        }
        deliver(frame, frameBytes_);
        return true;
    });
    return end;
}
