// One running program per working folder. The first start takes an flock on a lock file named
// after the folder; a later one finds it taken and can ask the running one, over a local
// socket beside the lock, to bring its window to the front. The kernel drops an flock when its
// holder ends, however it ends, so a crashed run leaves nothing that blocks the next start
// (its file stays, unlocked, and is taken over); a run that ends in order removes the file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/file_handle.h"

// "ostavel-" and 16 hex digits of a hash of folder: the same folder, the same name.
std::string InstanceName(std::string_view folder);

class InstanceLock {
  public:
    enum class State {
        Held,           // this process holds it until it ends or the object goes
        HeldByAnother,  // another process runs in the folder
        Unavailable,    // the file could not be opened or locked; see error()
    };

    // lockPath: the lock file, made (0600) when it is missing.
    explicit InstanceLock(const std::string& lockPath);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    State CurrentState() const { return state_; }
    // HeldByAnother: the process holding it, as it wrote itself into the file; 0 if unknown.
    pid_t Holder() const { return holder_; }
    const std::string& Error() const { return error_; }

  private:
    std::string path_;
    UniqueFd fd_;
    State state_ = State::Unavailable;
    pid_t holder_ = 0;
    std::string error_;
};

// What the second start sends and the running program answers on the socket.
inline constexpr char kActivationRequest[] = "activate\n";
inline constexpr char kActivationAnswer[] = "ok\n";

// Asks the program listening on socketPath to bring its window to the front. It may still be
// starting, so connecting is tried again until timeoutMs have passed. True when it answered.
bool RequestActivation(const std::string& socketPath, int timeoutMs);
