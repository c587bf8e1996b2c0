#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The few calls the capture makes on a V4L2 node, so that negotiation and streaming can run
// against a fake device in tests.
class V4l2Device {
  public:
    virtual ~V4l2Device() = default;
    // 0 when the node opened, otherwise the errno value.
    virtual int Open(const std::string& path) = 0;
    // Safe to call when closed.
    virtual void Close() = 0;
    // 0 on success, otherwise the errno value.
    virtual int Ioctl(unsigned long request, void* argument) = 0;
    // Null on failure.
    virtual void* Mmap(size_t length, int64_t offset) = 0;
    virtual void Munmap(void* address, size_t length) = 0;
    // Waits for a filled buffer: 1 ready, 0 timed out or woken by Wake, a negative errno on
    // failure.
    virtual int Select(int timeoutMs) = 0;
    // Ends a running Select from another thread; later Selects return 0 at once.
    virtual void Wake() = 0;
};

// The real device over the system calls, non-blocking, with an eventfd for Wake.
class SystemV4l2Device : public V4l2Device {
  public:
    SystemV4l2Device() = default;
    SystemV4l2Device(const SystemV4l2Device&) = delete;
    SystemV4l2Device& operator=(const SystemV4l2Device&) = delete;
    ~SystemV4l2Device() override;

    int Open(const std::string& path) override;
    void Close() override;
    int Ioctl(unsigned long request, void* argument) override;
    void* Mmap(size_t length, int64_t offset) override;
    void Munmap(void* address, size_t length) override;
    int Select(int timeoutMs) override;
    void Wake() override;

  private:
    int fd_ = -1;
    int wakeFd_ = -1;
};

// Orders "videoN" names by N and drops every other name; returns full paths under folder.
std::vector<std::string> SortVideoNodes(const std::vector<std::string>& names,
                                        const std::string& folder);
// The /dev/videoN nodes of this system, lowest number first.
std::vector<std::string> ListVideoNodes();
