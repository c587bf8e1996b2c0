#include "alarm/alarm_recording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool PathExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The folders hold pictures of someone's home: the owner's alone.
bool MakeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0700) == 0;
}

}  // namespace

const char* AlarmStatusText(bool mailboxConfigured, bool snapshotOn, bool loggedIn) {
    if (!mailboxConfigured) {
        return snapshotOn
                   ? "检测到画面异常变化， 没有配置邮箱无法邮件报警。正在保存图片在record目录"
                   : "检测到画面异常变化， "
                     "没有配置邮箱无法邮件报警。也没有打开智能抓拍不会保存图片";
    }
    if (snapshotOn) {
        return loggedIn ? "检测到画面异常变化， 已发送报警邮件。 正在保存照片到record目录.."
                        : "检测到画面异常变化， 未连接服务器无法发送报警邮件。 "
                          "正在保存照片到record目录..";
    }
    return loggedIn
               ? "检测到画面异常变化， 已发送报警邮件。 未打开智能抓拍不会保存图片"
               : "检测到画面异常变化， 未连接服务器无法发送报警邮件。 未打开智能抓拍不会保存图片";
}

std::string WithSeparator(const std::string& directory) {
    if (directory.empty() || directory.back() == '/') {
        return directory;
    }
    return directory + '/';
}

std::string RecordRoot(const std::string& programDirectory) {
    return WithSeparator(programDirectory) + "record/";
}

std::string RecordFolderName(const std::string& programDirectory, const LocalDateTime& when) {
    char name[96];
    std::snprintf(name, sizeof name, "%d_%d%d_%d%d_%d/", when.year, when.month, when.day, when.hour,
                  when.minute, when.second);
    return RecordRoot(programDirectory) + name;
}

void MakeRecordFolder(const std::string& folder) {
    if (MakeDirectory(folder)) {
        return;
    }
    // Walk upward until a folder exists or could be made; the first cut only drops the
    // trailing separator. A text without separators has nothing more to try.
    std::string path = folder;
    for (;;) {
        const size_t separator = path.rfind('/');
        if (separator == std::string::npos || separator == 0) {
            break;
        }
        path.resize(separator);
        if (PathExists(path) || MakeDirectory(path)) {
            break;
        }
    }
    if (!PathExists(folder)) {
        MakeDirectory(folder);
    }
}
