/*
 * Runs alarm uploads against a fake relay and checks both ends: the records the relay received and
 * the picture files left on disk. A test logs in, writes two pictures, uploads them and reads the
 * records through AfterLogin, which stops the session first so that nothing is still on its way.
 * The files have to be gone after an upload whether or not anything was sent. The last two tests
 * upload on the uploader's own thread, where the earlier upload must be ended before new pictures
 * are written under the same names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "config/app_config.h"
#include "link/alarm_upload.h"
#include "relay_test_fixture.h"
#include "support/temp_folder.h"

namespace {

constexpr char kMailbox[] = "owner@example.org";

bool Exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

class AlarmUploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp.Path().empty());
        folder = temp.WithSlash();
        first = folder + "101.jpg";
        second = folder + "102.jpg";
    }
    // Each file gets a fill byte of its own, so swapped pictures show in the payload. The streams
    // are temporaries, so both files are closed before the upload reads them.
    void WritePictures(size_t firstBytes, size_t secondBytes) {
        std::ofstream(first, std::ios::binary) << std::string(firstBytes, '\x11');
        std::ofstream(second, std::ios::binary) << std::string(secondBytes, '\x22');
    }
    void LogIn() {
        runner.StartReceiver();
        ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    }
    // Every record after the Login, once the camera closed the connection.
    std::vector<CameraRecord> AfterLogin() {
        // The stop comes first, because it ends the connection that the next line waits to see
        // closed; after that the list of records is final.
        runner.Stop();
        EXPECT_TRUE(relay.WaitForPeerClosed());
        auto records = relay.Records();
        EXPECT_FALSE(relay.StreamBroken());
        // Skips the Login at index 0. An empty list is handled apart, because stepping one past
        // its begin is not allowed.
        return std::vector<CameraRecord>(records.begin() + (records.empty() ? 0 : 1),
                                         records.end());
    }

    FakeRelayServer relay;
    // Built from the relay's port, so it has to be declared after the relay.
    SessionRunner runner{relay.Port()};
    TempFolder temp;
    std::string folder, first, second;
};

TEST_F(AlarmUploadTest, LoggedInWithMailboxSendsBothPicturesThenDeletesThem) {
    LogIn();
    WritePictures(500, 32768);
    UploadAlarmPictures(runner.session, folder, kMailbox);
    EXPECT_FALSE(Exists(first));
    EXPECT_FALSE(Exists(second));
    auto records = AfterLogin();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].message.Is(RelayMessageType::AlarmUpload));
    EXPECT_EQ(records[0].message.value, 0);
    EXPECT_TRUE(records[1].isAlarmAddress);
    EXPECT_EQ(records[1].address.hasPictures, 1);
    EXPECT_EQ(records[1].address.Mailbox(), "owner@example.org");
    ASSERT_EQ(records[1].pictures.size(), 2u);
    EXPECT_EQ(records[1].pictures[0], std::vector<uint8_t>(500, 0x11));
    EXPECT_EQ(records[1].pictures[1], std::vector<uint8_t>(32768, 0x22));
}

TEST_F(AlarmUploadTest, UnreadableOrOversizedPicturesStillMailWithoutPictures) {
    LogIn();
    // First one picture is too long, by a single byte over 32768, then the other: either alone is
    // enough for both to be left out.
    const std::vector<std::pair<size_t, size_t>> sizes = {{32769, 10}, {10, 40000}};
    for (auto [firstBytes, secondBytes] : sizes) {
        WritePictures(firstBytes, secondBytes);
        UploadAlarmPictures(runner.session, folder, kMailbox);
        EXPECT_FALSE(Exists(first));
        EXPECT_FALSE(Exists(second));
    }
    std::ofstream(first, std::ios::binary) << "only one";
    UploadAlarmPictures(runner.session, folder, kMailbox);  // 102.jpg is missing
    EXPECT_FALSE(Exists(first));
    auto records = AfterLogin();
    // Three uploads of two records each, so the address records stand at indexes 1, 3 and 5.
    ASSERT_EQ(records.size(), 6u);
    for (size_t i = 1; i < records.size(); i += 2) {
        EXPECT_TRUE(records[i].isAlarmAddress);
        EXPECT_EQ(records[i].address.hasPictures, 0);
        EXPECT_TRUE(records[i].pictures.empty());
    }
}

TEST_F(AlarmUploadTest, NothingIsSentButFilesGoWhenNotLoggedInOrNoMailbox) {
    WritePictures(100, 100);
    UploadAlarmPictures(runner.session, folder, kMailbox);  // not logged in
    EXPECT_FALSE(Exists(first));
    EXPECT_FALSE(Exists(second));
    LogIn();
    // None of these values counts as a mailbox. The pictures are written anew for each, as the
    // round before deleted them.
    for (const char* mailbox : {kMailbox139Suffix, kMailboxQqSuffix, ""}) {
        WritePictures(100, 100);
        UploadAlarmPictures(runner.session, folder, mailbox);
        EXPECT_FALSE(Exists(first));
        EXPECT_FALSE(Exists(second));
    }
    EXPECT_TRUE(AfterLogin().empty());
}

TEST_F(AlarmUploadTest, UploaderRunsEachUploadOnItsOwnThread) {
    LogIn();
    AlarmUploader uploader(runner.session);
    for (int i = 1; i <= 3; ++i) {
        uploader.Stop();  // the earlier upload has deleted its files
        // The first picture has 101, 102 and then 103 bytes, so the last record can be matched to
        // the third upload.
        WritePictures(100 + i, 200);
        uploader.Start(folder, kMailbox);
        ASSERT_TRUE(relay.WaitUntil([i](const std::vector<CameraRecord>& records) {
            int uploads = 0;
            for (const CameraRecord& record : records) {
                uploads += record.isAlarmAddress && record.pictures.size() == 2;
            }
            // Equality also catches an upload that was sent twice.
            return uploads == i;
        }));
    }
    uploader.Stop();
    // The second stop finds no upload to end and must simply return.
    uploader.Stop();
    EXPECT_FALSE(Exists(first));
    EXPECT_FALSE(Exists(second));
    auto records = AfterLogin();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[5].pictures[0].size(), 103u);
}

TEST_F(AlarmUploadTest, StoppedUploadGoesOutWholeOrNotAtAll) {
    LogIn();
    {
        // The inner block ends the uploader before AfterLogin stops the session it works on.
        AlarmUploader uploader(runner.session);
        for (int i = 0; i < 20; ++i) {
            // The earlier upload deletes 101.jpg and 102.jpg when it ends, so it is ended
            // before new pictures are written, as the alarm recording does.
            uploader.Stop();
            WritePictures(20000, 20000);
            uploader.Start(folder, kMailbox);
        }
        uploader.Stop();
        EXPECT_FALSE(Exists(first));
        EXPECT_FALSE(Exists(second));
    }
    auto records = AfterLogin();  // the stream parses: no upload was cut short
    for (const CameraRecord& record : records) {
        if (record.isAlarmAddress) {
            // How many of the 20 uploads went out depends on when each stop fell, so only their
            // completeness is checked.
            EXPECT_EQ(record.pictures.size(), 2u);
        }
    }
}

}  // namespace
