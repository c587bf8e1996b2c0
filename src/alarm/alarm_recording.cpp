#include "alarm/alarm_recording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace {

bool PathExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The folders hold pictures of someone's home: the owner's alone.
bool MakeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0700) == 0;
}

// Names are not zero-padded, so two moments of a day can give the same one (02:14:37 and
// 21:04:37). Past this many folders of one name, the name itself is used again.
constexpr int kMaxFoldersOfOneName = 1000;

// Makes name, or when something of that name is there already (an earlier alarm's folder,
// a file, a link), the first of name_2, name_3 ... that is free. Nothing with errno set when
// no folder was made.
std::optional<std::string> MakeFreeFolder(const std::string& name) {
    for (int number = 1; number <= kMaxFoldersOfOneName; ++number) {
        const std::string candidate = number == 1 ? name : name + '_' + std::to_string(number);
        if (MakeDirectory(candidate)) {
            return candidate;
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

const char* AlarmStatusText(bool mailboxConfigured, bool snapshotOn, bool loggedIn) {
    if (!mailboxConfigured) {
        return snapshotOn
                   ? OSTAVEL_SHOWN_TEXT(
                         "ShownText",
                         "检测到画面异常变化， 没有配置邮箱无法邮件报警。正在保存图片在record目录")
                   : OSTAVEL_SHOWN_TEXT("ShownText",
                                        "检测到画面异常变化， "
                                        "没有配置邮箱无法邮件报警。也没有打开智能抓拍不会保存图片");
    }
    if (snapshotOn) {
        return loggedIn ? OSTAVEL_SHOWN_TEXT(
                              "ShownText",
                              "检测到画面异常变化， 已发送报警邮件。 正在保存照片到record目录..")
                        : OSTAVEL_SHOWN_TEXT("ShownText",
                                             "检测到画面异常变化， 未连接服务器无法发送报警邮件。 "
                                             "正在保存照片到record目录..");
    }
    return loggedIn ? OSTAVEL_SHOWN_TEXT(
                          "ShownText",
                          "检测到画面异常变化， 已发送报警邮件。 未打开智能抓拍不会保存图片")
                    : OSTAVEL_SHOWN_TEXT("ShownText",
                                         "检测到画面异常变化， 未连接服务器无法发送报警邮件。 "
                                         "未打开智能抓拍不会保存图片");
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
    // 2012_1028_1246_5/: the numbers without leading zeros.
    const auto text = [](int number) { return std::to_string(number); };
    return RecordRoot(programDirectory) + text(when.year) + "_" + text(when.month) +
           text(when.day) + "_" + text(when.hour) + text(when.minute) + "_" + text(when.second) +
           "/";
}

std::string MakeRecordFolder(const std::string& folder) {
    std::string name = folder;
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    if (std::optional<std::string> made = MakeFreeFolder(name)) {
        return *made + '/';
    }
    if (errno == ENOENT) {
        // Walk upward until a folder exists or could be made. A text without separators has
        // nothing more to try.
        std::string path = name;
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
        if (std::optional<std::string> made = MakeFreeFolder(name)) {
            return *made + '/';
        }
    }
    return WithSeparator(name);
}
