// The relay program's alarm pictures against cameras that send too many: a share per camera
// that retention keeps first, at most one stored alarm of a camera in 5 s (the others listed
// in its mail, and the list bounded), and the files a kill left without an alarm removed at
// the next start. What is stored is read back from the real SQLite file and data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include "camera_client.h"
#include "mail/queued_mail.h"
#include "protocol/alarm_upload_bytes.h"
#include "relay_process.h"
#include "smtp_sink.h"
#include "sqlite_file.h"
#include "support/text_file.h"
#include "test_relay.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 20000;

// An alarm upload with pictures of random bytes (the relay keeps them as they come). Without a
// mail server the mail only waits; the relay logs each stored alarm with it.
AlarmUpload Upload(size_t pictureBytes, uint32_t seed,
                   const std::string& mailbox = "me@example.org") {
    std::mt19937 random(seed);
    AlarmUpload upload;
    upload.mailbox = mailbox;
    upload.hasPictures = true;
    upload.firstPicture.resize(pictureBytes);
    upload.secondPicture.resize(pictureBytes);
    for (size_t i = 0; i < pictureBytes; ++i) {
        upload.firstPicture[i] = static_cast<uint8_t>(random());
        upload.secondPicture[i] = static_cast<uint8_t>(random());
    }
    return upload;
}

// Stored alarms per camera, as the database holds them.
std::map<std::string, int> AlarmsPerCamera(const fs::path& dataDir) {
    std::map<std::string, int> counts;
    for (const auto& row :
         QueryFile(dataDir / "relay.db", "SELECT cid, COUNT(*) FROM alarms GROUP BY cid")) {
        counts[row[0]] = std::stoi(row[1]);
    }
    return counts;
}

// Every picture file under alarms/, relative to the data folder.
std::set<std::string> PictureFiles(const fs::path& dataDir) {
    std::set<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dataDir / "alarms", error), end; !error && it != end;
         it.increment(error)) {
        if (it->symlink_status().type() == fs::file_type::regular) {
            files.insert(fs::relative(it->path(), dataDir).string());
        }
    }
    return files;
}

std::set<std::string> NamedFiles(const fs::path& dataDir) {
    std::set<std::string> files;
    for (const auto& row :
         QueryFile(dataDir / "relay.db", "SELECT before_path, after_path FROM alarms")) {
        files.insert(row.begin(), row.end());
    }
    return files;
}

TEST(RelayAlarms, OneCameraFloodingTheStoreRemovesOnlyItsOwnOldestAlarms) {
    ScratchDir dir;
    const fs::path data = dir.Path() / "data";
    // 64 KB an alarm: the flooding camera's share of 1 MB holds 16, all cameras 2 MB.
    RelayProcess relay(data, 0,
                       {"--keep-mb", "2", "--keep-mb-per-camera", "1", "--alarm-store-interval-ms",
                        "1", "--log-level", "info"},
                       dir.Path() / "relay");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    CameraClient victim(relay.Port());
    ASSERT_EQ(victim.LogIn("1000"), 1000);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(victim.Send(PackAlarmUpload(Upload(32000, i))));
        ASSERT_TRUE(WaitUntil([&] { return relay.CountInLog("CID 1000: alarm") > i; }, kWaitMs));
    }
    CameraClient flood(relay.Port());
    ASSERT_EQ(flood.LogIn("2000"), 2000);
    for (uint32_t i = 0; i < 40; ++i) {
        ASSERT_TRUE(flood.Send(PackAlarmUpload(Upload(32000, 100 + i))));
        ASSERT_TRUE(WaitUntil([&] { return relay.CountInLog("CID 2000: alarm") > i; }, kWaitMs));
    }
    EXPECT_TRUE(relay.Stop());

    const auto counts = AlarmsPerCamera(data);
    EXPECT_EQ(counts.at("1000"), 3) << "the other camera keeps every alarm";
    EXPECT_EQ(counts.at("2000"), 16) << "the flooding camera keeps its newest 1 MB";
    EXPECT_NE(relay.Log().find("of CID 2000 beyond its share of 1 MB"), std::string::npos);
    EXPECT_EQ(QueryFile(data / "relay.db", "SELECT MIN(id) FROM alarms WHERE cid = 2000"),
              (std::vector<std::vector<std::string>>{{std::to_string(3 + 40 - 16 + 1)}}))
        << "its oldest went";
    EXPECT_EQ(PictureFiles(data), NamedFiles(data)) << "the files went with the rows";
}

TEST(RelayAlarms, AFloodOfAlarmsStoresOneInFiveSecondsAndItsMailListsABoundedNumber) {
    ScratchDir dir;
    SmtpSink sink(dir.Path(), {});
    ASSERT_TRUE(sink.Listening());
    const fs::path data = dir.Path() / "data";
    RelayProcess relay(
        data, 0,
        {"--smtp-url", "smtp://127.0.0.1:" + std::to_string(sink.Port()), "--mail-from",
         "relay@example.net", "--mail-rate-window-ms", "6000", "--log-level", "info"},
        dir.Path() / "relay");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    CameraClient camera(relay.Port());
    ASSERT_TRUE(camera.LogIn().has_value());
    constexpr int kAlarms = 300;
    const auto started = std::chrono::steady_clock::now();
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < kAlarms; ++i) {
        const std::vector<uint8_t> one = PackAlarmUpload(Upload(2000, i, "me@example.org"));
        all.insert(all.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(camera.Send(all));
    // The first alarm's mail goes at once; the others wait for the next slot, listed.
    ASSERT_TRUE(sink.WaitForMails(2, kWaitMs)) << relay.Log();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_TRUE(relay.Stop());

    const int stored = AlarmsPerCamera(data).begin()->second;
    EXPECT_GE(stored, 1);
    EXPECT_LE(stored, 1 + seconds / 5 + 1) << "one in 5 s";
    EXPECT_EQ(relay.CountInLog("File exists"), 0u);
    EXPECT_LT(relay.CountInLog("alarm"), 12u) << "no line per alarm: " << relay.Log();

    const std::vector<ReceivedMail> mails = sink.Mails();
    size_t listed = 0;
    for (size_t at = 0; (at = mails[1].text.find("\r\n20", at)) != std::string::npos; ++at) {
        ++listed;
    }
    // The first alarm's time (报警时间) and 99 more listed, the rest counted.
    EXPECT_EQ(listed + 1, kMaxListedAlarms) << mails[1].text;
    EXPECT_NE(mails[1].text.find("另有 " + std::to_string(kAlarms - 1 - kMaxListedAlarms) +
                                 " 次报警未列出"),
              std::string::npos)
        << mails[1].text;
}

TEST(RelayAlarms, PictureFilesThatNoAlarmNamesAreRemovedAtTheNextStart) {
    ScratchDir dir;
    const fs::path data = dir.Path() / "data";
    const std::vector<std::string> fast = {"--alarm-store-interval-ms", "1"};
    std::set<std::string> stored;
    {
        // Killed while a camera uploads as fast as it can: whatever it leaves.
        RelayProcess relay(data, 0, fast, dir.Path() / "killed");
        ASSERT_TRUE(relay.Listening()) << relay.Log();
        CameraClient camera(relay.Port());
        ASSERT_EQ(camera.LogIn("1000"), 1000);
        for (uint32_t i = 0; i < 20; ++i) {
            ASSERT_TRUE(camera.Send(PackAlarmUpload(Upload(30000, i))));
        }
        ASSERT_TRUE(relay.WaitForLog("CID 1000: alarm", kWaitMs)) << relay.Log();
        relay.Process().Kill();
    }
    ASSERT_FALSE(PictureFiles(data).empty());
    stored = NamedFiles(data);
    // And what such a kill leaves, made by hand: picture files of ours without a row, beside
    // a file and a link of someone else's that look alike.
    const fs::path dateFolder = data / fs::path(*stored.begin()).parent_path();
    const fs::path otherCamera = data / "alarms" / "4242" / "2024-01-31";
    fs::create_directories(otherCamera);
    for (const fs::path& orphan :
         {dateFolder / "000001-before.jpg", dateFolder / "000001_3-after-full.jpg",
          otherCamera / "235959-after.jpg"}) {
        WriteTextFile(orphan, "half a picture");
    }
    WriteTextFile(dateFolder / "notes.txt", "mine");
    WriteTextFile(dir.Path() / "outside.jpg", "mine too");
    fs::create_symlink(dir.Path() / "outside.jpg", dateFolder / "000002-before.jpg");

    RelayProcess relay(data, 0, fast, dir.Path() / "restarted");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    EXPECT_TRUE(relay.Stop());
    std::set<std::string> expected = NamedFiles(data);
    EXPECT_EQ(expected, stored) << "every alarm kept";
    expected.insert(fs::relative(dateFolder / "notes.txt", data).string());
    EXPECT_EQ(PictureFiles(data), expected);
    EXPECT_TRUE(fs::is_symlink(dateFolder / "000002-before.jpg"));
    EXPECT_EQ(ReadTextFile(dir.Path() / "outside.jpg"), "mine too");
    EXPECT_FALSE(fs::exists(data / "alarms" / "4242")) << "the folders it emptied went too";
    EXPECT_NE(relay.Log().find("picture file(s) under"), std::string::npos) << relay.Log();
}

}  // namespace
