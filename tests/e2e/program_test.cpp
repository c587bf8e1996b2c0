// The built program, run as a user would: a copy in its own working folder, a file camera,
// and the fake relay server on a loopback port. What counts is what reaches the relay, what
// lands on disk and how the program ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include "e2e_support.h"
#include "support/fake_relay_server.h"
#include "support/tls_terminator.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

constexpr char kKeepAliveLine[] = "recv PLAYERKEEPLIVE msg, reset counter";
constexpr char kStartStreamLine[] = "recv StartStream req";
constexpr char kStopStreamLine[] = "recv StopStream req";
constexpr int kStartMs = 15000;  // start-up and login; generous for a loaded machine
constexpr int kConfigCameraId = 18;
constexpr int kConfigSnapshotMode = 10;

// Top-left quadrant bright, the rest dark: shows a flipped or mirrored picture.
Rgb QuadrantPattern(int x, int y) {
    const bool bright = x < kWidth / 2 && y < kHeight / 2;
    const uint8_t v = bright ? 200 : 40;
    return {v, v, v};
}

// The same with a texture of 2 x 2 blocks on top, so that a picture needs a few chunks.
Rgb TexturedQuadrantPattern(int x, int y) {
    const Rgb base = QuadrantPattern(x, y);
    const unsigned block = static_cast<unsigned>((x / 2) * 7919 + (y / 2) * 104729);
    const int texture = static_cast<int>((block >> 3) % 31) - 15;
    const uint8_t v = static_cast<uint8_t>(base.g + texture);
    return {v, v, v};
}

RelayMessage Record(RelayMessageType type, int32_t socketID = 0) {
    RelayMessage message = MakeMessage(type);
    message.socketID = socketID;
    return message;
}

class ProgramTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.Path().empty());
        program = CopyProgram(dir.Path());
    }

    // A file camera playing the given frames in a loop.
    std::string BgrCamera(const std::vector<std::vector<uint8_t>>& frames) {
        std::vector<uint8_t> bytes;
        for (const auto& frame : frames) {
            bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        WriteFile(dir / "camera.bgr", bytes);
        return "file:" + (dir / "camera.bgr").string();
    }
    std::string StillBgrCamera() { return BgrCamera({BottomUpBgrFrame(QuadrantPattern)}); }

    std::unique_ptr<ProgramRun> Start(const std::string& camera, int relayPort,
                                      std::map<std::string, std::string> extra = {}) {
        extra["OSTAVEL_CAMERA"] = camera;
        // The link's diagnostic lines, which tell these tests what the program read.
        extra.emplace("OSTAVEL_LOG", "debug");
        extra["OSTAVEL_RELAY_HOST"] = "127.0.0.1";
        extra["OSTAVEL_RELAY_PORT"] = std::to_string(relayPort);
        auto run = std::make_unique<ProgramRun>(program, dir.Path(), extra);
        EXPECT_TRUE(run->Started());
        return run;
    }

    // The receiving thread reads the relay's records only once the window has handled the
    // login event, so an answered keep-alive shows that the login reached the window.
    static bool LoginHandled(FakeRelayServer& relay, ProgramRun& run) {
        if (!relay.WaitForRecords(1, kStartMs)) {
            return false;
        }
        const size_t before = run.CountInStdout(kKeepAliveLine);
        relay.SendRecord(Record(RelayMessageType::PlayerKeepAlive));
        return WaitUntil([&] { return run.CountInStdout(kKeepAliveLine) > before; }, 10000);
    }

    std::optional<std::vector<std::string>> SavedConfig() {
        return ReadConfigFile(dir / "kelvaroconfigfile.ini");
    }

    TempFolder dir;
    fs::path program;
};

std::string Diagnostics(ProgramRun& run) {
    return "stdout:\n" + run.Stdout() + "\nstderr:\n" + run.Stderr();
}

class FirstLoginTest : public ProgramTest, public testing::WithParamInterface<int32_t> {};

TEST_P(FirstLoginTest, TakesTheAssignedCidAndTheNextStartOffersIt) {
    const int32_t assigned = GetParam();
    const std::string digits = std::to_string(assigned);
    FakeRelayServer relay;
    relay.SetLoginReply(kProtocolVersion, assigned);
    {
        auto run = Start(StillBgrCamera(), relay.Port());
        ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
        const RelayMessage login = relay.Records().front().message;
        EXPECT_TRUE(login.Is(RelayMessageType::Login));
        EXPECT_EQ(login.value, kProtocolVersion);
        EXPECT_TRUE(login.CidEmpty());

        ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
        // Everything the program wrote has arrived once its side is closed.
        ASSERT_TRUE(relay.WaitForPeerClosed());
        const auto records = relay.Records();
        ASSERT_FALSE(records.empty());
        EXPECT_TRUE(records.back().message.Is(RelayMessageType::Logout));
        EXPECT_EQ(records.back().message.Cid(), digits);
    }
    const auto config = SavedConfig();
    ASSERT_TRUE(config) << "configuration file missing or not 18 items";
    EXPECT_EQ((*config)[kConfigCameraId - 1], digits);
    EXPECT_EQ((*config)[kConfigSnapshotMode - 1], "snapshot10s");

    // The second start logs in with the saved number and reads only the version word.
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(relay.WaitForConnections(2, kStartMs));
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    EXPECT_EQ(relay.Records().front().message.Cid(), digits);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    ASSERT_TRUE(relay.WaitForPeerClosed());
    EXPECT_EQ(relay.Records().back().message.Cid(), digits);
}

// A ten-digit number fills the CID field without a terminator.
INSTANTIATE_TEST_SUITE_P(Cids, FirstLoginTest, testing::Values(52, 2147483647));

// Settings the program does not use itself travel through a run unchanged, and the login
// carries the configured CID and at most ten bytes of the password.
TEST_F(ProgramTest, ConfiguredLoginAndEverySettingSurviveARun) {
    std::map<int, std::string> items = {{1, "10.1.2.3"}, {2, "99"}};
    for (int number = 3; number <= 16; ++number) {
        items[number] = "value" + std::to_string(number);
    }
    items[6] = "\xB1\xA8\xBE\xAF\xD0\xC5\xCF\xA2";  // GBK bytes
    items[kConfigSnapshotMode] = "nosnapshot";
    items[17] = "abcdefghijkl";
    items[kConfigCameraId] = "4711";
    WriteConfigFile(dir / "kelvaroconfigfile.ini", items);

    FakeRelayServer relay;
    auto run = Start(StillBgrCamera(), relay.Port());
    // The keep-alive check also shows that the camera read exactly one reply word.
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    const RelayMessage login = relay.Records().front().message;
    EXPECT_EQ(login.Cid(), "4711");
    EXPECT_EQ(login.Password(), "abcdefghij");
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);

    const auto config = SavedConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)[0], "192.168.1.100") << "the fixed items are written anew";
    EXPECT_EQ((*config)[1], "1554");
    for (int number = 3; number <= 18; ++number) {
        EXPECT_EQ((*config)[number - 1], items[number]) << "item " << number;
    }
}

struct ViewerCase {
    const char* name;
    bool yuy2;
};

void PrintTo(const ViewerCase& viewerCase, std::ostream* out) {
    *out << viewerCase.name;
}

class ViewerTest : public ProgramTest, public testing::WithParamInterface<ViewerCase> {};

// What the viewer sees must be the camera's picture, upright, in whichever frame form the
// camera delivers.
TEST_P(ViewerTest, StartStreamBringsPicturesOfTheCamera) {
    std::string camera;
    if (GetParam().yuy2) {
        WriteFile(dir / "camera.yuy2",
                  Yuy2Frame([](int x, int y) { return QuadrantPattern(x, y).g; }));
        camera = "file:" + (dir / "camera.yuy2").string();
    } else {
        camera = BgrCamera({BottomUpBgrFrame(TexturedQuadrantPattern)});
    }
    FakeRelayServer relay;
    auto run = Start(camera, relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);

    constexpr int32_t kViewer = 4242;
    ASSERT_TRUE(relay.SendRecord(Record(RelayMessageType::StartStream, kViewer)));
    auto lastChunks = [](const std::vector<CameraRecord>& records) {
        return std::count_if(records.begin(), records.end(), [](const CameraRecord& r) {
            return r.message.Is(RelayMessageType::VidPacket) && r.message.lastPacket == 1;
        });
    };
    // Two pictures: a turn is three seconds, each further chunk one more.
    ASSERT_TRUE(
        relay.WaitUntil([&](const auto& records) { return lastChunks(records) >= 2; }, 25000))
        << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    ASSERT_TRUE(relay.WaitForPeerClosed());
    EXPECT_FALSE(relay.StreamBroken());

    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint8_t> current;
    for (const CameraRecord& record : relay.Records()) {
        if (!record.message.Is(RelayMessageType::VidPacket)) {
            continue;
        }
        EXPECT_EQ(record.message.socketID, kViewer);
        EXPECT_EQ(record.message.value, static_cast<int32_t>(record.payload.size()));
        EXPECT_LE(record.message.value, kMaxChunkBytes);
        // Only a full chunk may have another one after it.
        if (record.message.lastPacket == 0) {
            EXPECT_EQ(record.message.value, kMaxChunkBytes);
        }
        current.insert(current.end(), record.payload.begin(), record.payload.end());
        if (record.message.lastPacket == 1) {
            pictures.push_back(std::move(current));
            current.clear();
        }
    }
    ASSERT_GE(pictures.size(), 2u);
    ASSERT_FALSE(pictures.front().empty()) << "the first picture carries no bytes";
    if (!GetParam().yuy2) {
        EXPECT_GT(pictures.front().size(), static_cast<size_t>(kMaxChunkBytes))
            << "the textured picture should need more than one chunk";
    }

    const auto decoded = DecodeH264(pictures);
    ASSERT_TRUE(decoded) << "the decoder rejected the stream";
    ASSERT_GE(decoded->size(), 1u);
    for (const LumaPicture& picture : *decoded) {
        ASSERT_EQ(picture.width, kWidth);
        ASSERT_EQ(picture.height, kHeight);
        const int w = kWidth / 2;
        const int h = kHeight / 2;
        // Means away from the edges, where the codec smears the step.
        const double topLeft = picture.Mean(8, 8, w - 8, h - 8);
        const double topRight = picture.Mean(w + 8, 8, kWidth - 8, h - 8);
        const double bottomLeft = picture.Mean(8, h + 8, w - 8, kHeight - 8);
        const double bottomRight = picture.Mean(w + 8, h + 8, kWidth - 8, kHeight - 8);
        EXPECT_GT(topLeft, 150) << "bright quadrant";
        EXPECT_LT(topRight, 80);
        EXPECT_LT(bottomLeft, 80) << "picture upside down?";
        EXPECT_LT(bottomRight, 80);
    }
}

INSTANTIATE_TEST_SUITE_P(FrameForms, ViewerTest,
                         testing::Values(ViewerCase{"Bgr", false}, ViewerCase{"Yuy2", true}),
                         [](const auto& test) { return std::string(test.param.name); });

class AlarmTest : public ProgramTest, public testing::WithParamInterface<ViewerCase> {};

// A scene change after the warm-up mails the picture before and the picture with the change.
TEST_P(AlarmTest, SceneChangeAfterWarmUpUploadsBothAlarmPictures) {
    // Eight seconds of one scene, then two of another; the change falls after the
    // seven-second warm-up. In colour: a blue top half turns red. In YUY2 (grey): a bright
    // top half goes dark and the dark bottom half bright.
    const bool yuy2 = GetParam().yuy2;
    std::string camera;
    if (yuy2) {
        camera = WriteSceneChangeCamera(dir / "camera.yuy2");
    } else {
        const auto blue = BottomUpBgrFrame([](int, int y) {
            return y < kHeight / 2 ? Rgb{40, 40, 200} : Rgb{10, 10, 10};
        });
        const auto red = BottomUpBgrFrame([](int, int y) {
            return y < kHeight / 2 ? Rgb{200, 40, 40} : Rgb{10, 10, 10};
        });
        std::vector<std::vector<uint8_t>> frames(40, blue);
        frames.insert(frames.end(), 10, red);
        camera = BgrCamera(frames);
    }
    WriteConfigFile(dir / "kelvaroconfigfile.ini", {{1, "192.168.1.100"},
                                                    {2, "1554"},
                                                    {8, "me@example.org"},
                                                    {kConfigSnapshotMode, "snapshot10s"},
                                                    {kConfigCameraId, "77"}});

    FakeRelayServer relay;
    auto run = Start(camera, relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    EXPECT_EQ(relay.Records().front().message.Cid(), "77");

    auto uploaded = [](const std::vector<CameraRecord>& records) {
        return std::any_of(records.begin(), records.end(),
                           [](const CameraRecord& r) { return r.isAlarmAddress; });
    };
    ASSERT_TRUE(relay.WaitUntil(uploaded, 20000)) << Diagnostics(*run);
    const auto records = relay.Records();
    const auto address = std::find_if(records.begin(), records.end(),
                                      [](const CameraRecord& r) { return r.isAlarmAddress; });
    ASSERT_NE(address, records.begin());
    // Type 11 right before, with nothing else set.
    const CameraRecord& head = *(address - 1);
    EXPECT_TRUE(head.message.Is(RelayMessageType::AlarmUpload));
    EXPECT_TRUE(
        std::all_of(head.bytes.begin() + 4, head.bytes.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(address->address.hasPictures, 1);
    EXPECT_EQ(address->address.Mailbox(), "me@example.org");
    ASSERT_EQ(address->pictures.size(), 2u);

    const JpegProbe before = ProbeJpeg(address->pictures[0]);
    const JpegProbe after = ProbeJpeg(address->pictures[1]);
    ASSERT_TRUE(before.decoded && after.decoded) << "alarm pictures are not JPEG files";
    for (const JpegProbe* picture : {&before, &after}) {
        EXPECT_EQ(picture->width, kWidth);
        EXPECT_EQ(picture->height, kHeight);
        EXPECT_EQ(picture->components, 3);
    }
    const int top = kHeight / 2 - 8;
    const int bottom = kHeight / 2 + 8;
    if (yuy2) {
        EXPECT_GT(before.Mean(1, 0, 0, kWidth, top), 160) << "101 is the scene before";
        EXPECT_LT(before.Mean(1, 0, bottom, kWidth, kHeight), 60);
        EXPECT_LT(after.Mean(1, 0, 0, kWidth, top), 60) << "102 is the scene after";
        EXPECT_GT(after.Mean(1, 0, bottom, kWidth, kHeight), 160);
    } else {
        for (const JpegProbe* picture : {&before, &after}) {
            EXPECT_LT(picture->Mean(1, 0, bottom, kWidth, kHeight), 40) << "bottom is dark";
        }
        EXPECT_GT(before.Mean(2, 0, 0, kWidth, top), 160) << "101 is the blue scene before";
        EXPECT_LT(before.Mean(0, 0, 0, kWidth, top), 90);
        EXPECT_GT(after.Mean(0, 0, 0, kWidth, top), 160) << "102 is the red scene after";
        EXPECT_LT(after.Mean(2, 0, 0, kWidth, top), 90);
    }

    // The alarm's folder lies under record/ beside the program copy; the uploaded pictures
    // are gone from it.
    const fs::path record = dir / "record";
    ASSERT_TRUE(WaitUntil([&] { return fs::is_directory(record) && !fs::is_empty(record); }, 5000));
    auto alarmPicturesLeft = [&] {
        for (const auto& entry : fs::recursive_directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            if (name == "101.jpg" || name == "102.jpg") {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil([&] { return !alarmPicturesLeft(); }, 5000));
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    EXPECT_FALSE(relay.StreamBroken());
}

INSTANTIATE_TEST_SUITE_P(FrameForms, AlarmTest,
                         testing::Values(ViewerCase{"Bgr", false}, ViewerCase{"Yuy2", true}),
                         [](const auto& test) { return std::string(test.param.name); });

// A record folder over the quota set for the run: the alarm's folder is made, the oldest
// alarm folder is removed for it, and what is no alarm folder stays.
TEST_F(ProgramTest, TheRecordQuotaMakesRoomForANewAlarmByRemovingTheOldestFolder) {
    const std::string camera = WriteSceneChangeCamera(dir / "camera.yuy2");
    const fs::path record = dir / "record";
    for (const char* folder : {"2011_11_11_1", "mine"}) {
        fs::create_directories(record / folder);
        WriteFile(record / folder / "00.jpg", std::vector<uint8_t>(size_t{1536} * 1024, 0x5a));
        fs::last_write_time(record / folder,
                            fs::file_time_type::clock::now() - std::chrono::hours(24));
    }
    FakeRelayServer relay;
    auto run = Start(camera, relay.Port(), {{"OSTAVEL_RECORD_QUOTA_MB", "1"}});
    auto newFolder = [&] {
        for (const auto& entry : fs::directory_iterator(record)) {
            const std::string name = entry.path().filename().string();
            if (name != "2011_11_11_1" && name != "mine") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil(newFolder, 20000)) << Diagnostics(*run);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(record / "2011_11_11_1"); }, 5000))
        << Diagnostics(*run);
    EXPECT_TRUE(fs::exists(record / "mine" / "00.jpg"));
    EXPECT_NE(run->Stderr().find("removed the old alarm folder"), std::string::npos)
        << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
}

// Folder names are not zero-padded, so an earlier alarm of the day may have the name this one
// gets (02:14:37 and 21:04:37 both give ..._214_37): every name of the next two minutes is
// taken here, and the alarm writes into a folder of its own beside them.
TEST_F(ProgramTest, AnAlarmNeverWritesIntoTheFolderOfAnEarlierAlarmOfTheSameName) {
    const std::string camera = WriteSceneChangeCamera(dir / "camera.yuy2");
    const fs::path record = dir / "record";
    fs::create_directories(record);
    std::vector<std::string> earlier;
    const time_t now = time(nullptr);
    for (time_t at = now - 5; at < now + 120; ++at) {
        struct tm local {};
        localtime_r(&at, &local);
        char name[64];
        ASSERT_LT(std::snprintf(name, sizeof name, "%d_%d%d_%d%d_%d", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                local.tm_sec),
                  static_cast<int>(sizeof name));
        if (fs::create_directory(record / name)) {
            WriteFile(record / name / "10.jpg", {'o', 'l', 'd'});
            earlier.emplace_back(name);
        }
    }
    FakeRelayServer relay;
    auto run = Start(camera, relay.Port());
    auto newFolder = [&]() -> std::optional<fs::path> {
        for (const auto& entry : fs::directory_iterator(record)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 2 && name.compare(name.size() - 2, 2, "_2") == 0 &&
                fs::exists(entry.path() / "19.jpg")) {
                return entry.path();
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(WaitUntil([&] { return newFolder().has_value(); }, 40000)) << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    const fs::path folder = *newFolder();
    for (int number = 10; number <= 19; ++number) {
        const fs::path picture = folder / (std::to_string(number) + ".jpg");
        EXPECT_TRUE(ProbeJpegFile(picture.string()).decoded) << picture;
    }
    for (const std::string& name : earlier) {
        EXPECT_EQ(ReadFile(record / name / "10.jpg"), (std::vector<uint8_t>{'o', 'l', 'd'}))
            << "the alarm wrote into the folder of an earlier one: " << name;
    }
}

// A camera larger than 176 x 144 (a frame file of 320 x 240 at the capture rate): the alarm
// pictures the relay gets and the twenty in the record folder are 176 x 144 as ever, and the
// twenty are kept at the camera's size in full/ beside them.
TEST_F(ProgramTest, ALargerCameraKeepsTheAlarmPicturesAtItsSizeInFull) {
    constexpr int kCameraWidth = 320;
    constexpr int kCameraHeight = 240;
    std::vector<uint8_t> bytes;
    // Two and a half seconds bright above, then half a second bright below, in a loop: the
    // first change after the warm-up is an alarm.
    for (int i = 0; i < 45; ++i) {
        for (int y = 0; y < kCameraHeight; ++y) {
            const bool top = y < kCameraHeight / 2;
            const uint8_t luma = (i < 38) == top ? 200 : 20;
            for (int x = 0; x < kCameraWidth; ++x) {
                bytes.push_back(luma);
                bytes.push_back(128);
            }
        }
    }
    WriteFile(dir / "camera.yuy2", bytes);
    WriteConfigFile(dir / "kelvaroconfigfile.ini", {{1, "192.168.1.100"},
                                                    {2, "1554"},
                                                    {8, "me@example.org"},
                                                    {kConfigSnapshotMode, "snapshot10s"},
                                                    {kConfigCameraId, "77"}});
    FakeRelayServer relay;
    auto run = Start("file:" + (dir / "camera.yuy2").string() + "@320x240", relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    auto uploaded = [](const std::vector<CameraRecord>& records) {
        return std::any_of(records.begin(), records.end(),
                           [](const CameraRecord& r) { return r.isAlarmAddress; });
    };
    ASSERT_TRUE(relay.WaitUntil(uploaded, 20000)) << Diagnostics(*run);
    for (const CameraRecord& record : relay.Records()) {
        for (const std::vector<uint8_t>& picture : record.pictures) {
            const JpegProbe probe = ProbeJpeg(picture);
            EXPECT_EQ(probe.width, kWidth);
            EXPECT_EQ(probe.height, kHeight);
        }
    }
    const fs::path record = dir / "record";
    ASSERT_TRUE(WaitUntil([&] { return fs::is_directory(record) && !fs::is_empty(record); }, 5000));
    const fs::path folder = fs::directory_iterator(record)->path();
    auto written = [&] { return fs::exists(folder / "full" / "19.jpg"); };
    ASSERT_TRUE(WaitUntil(written, 20000)) << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    int kept = 0;
    for (int number = 0; number < 20; ++number) {
        SCOPED_TRACE(number);
        const std::string name = (number < 10 ? "0" : "") + std::to_string(number) + ".jpg";
        // As many before the alarm as seconds ran before it; ten after it.
        ASSERT_EQ(fs::exists(folder / name), fs::exists(folder / "full" / name));
        if (!fs::exists(folder / name)) {
            EXPECT_LT(number, 10);
            continue;
        }
        ++kept;
        const JpegProbe small = ProbeJpegFile((folder / name).string());
        const JpegProbe large = ProbeJpegFile((folder / "full" / name).string());
        ASSERT_TRUE(small.decoded && large.decoded);
        EXPECT_EQ(small.width, kWidth);
        EXPECT_EQ(small.height, kHeight);
        EXPECT_EQ(large.width, kCameraWidth);
        EXPECT_EQ(large.height, kCameraHeight);
        // The same picture at both sizes.
        EXPECT_NEAR(small.MeanChannel(1, 0, kHeight / 2 - 8),
                    large.MeanChannel(1, 0, kCameraHeight / 2 - 8), 6);
    }
    EXPECT_GE(kept, 15);
}

TEST_F(ProgramTest, RemoteShutdownLogsOutSavesAndAsksForPowerOff) {
    FakeRelayServer relay;
    relay.SetLoginReply(kProtocolVersion, 52);
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    // A viewer is watching when the order comes.
    ASSERT_TRUE(relay.SendRecord(Record(RelayMessageType::StartStream, 9)));
    ASSERT_TRUE(relay.SendRecord(Record(RelayMessageType::RemoteShutdown)));

    ASSERT_TRUE(WaitUntil([&] { return run->CountInStdout("shutdown requested") == 1; }, 10000))
        << Diagnostics(*run);
    ASSERT_TRUE(relay.WaitForPeerClosed()) << "the relay connection stays open";
    const auto records = relay.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().message.Is(RelayMessageType::Logout));
    EXPECT_EQ(records.back().message.Cid(), "52");
    const auto config = SavedConfig();
    ASSERT_TRUE(config) << "configuration not saved before the power-off request";
    EXPECT_EQ((*config)[kConfigCameraId - 1], "52");

    // Whether or not the window stays, closing it ends the program cleanly and asks once.
    if (run->Running()) {
        ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    } else {
        const auto status = run->WaitExit(0);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    EXPECT_EQ(run->CountInStdout("shutdown requested"), 1u);
    EXPECT_EQ(relay.ConnectionCount(), 1) << "no new login after the logout";
}

// Below OSTAVEL_LOG=debug the link writes none of its lines (one a turn would fill the
// user's journal), and the Logout at the end is logged as the program's own.
TEST_F(ProgramTest, TheLinksLinesStayOutOfTheOutputUnlessDebugging) {
    FakeRelayServer relay;
    relay.CloseOnLogout();
    auto run = Start(StillBgrCamera(), relay.Port(), {{"OSTAVEL_LOG", "info"}});
    ASSERT_TRUE(relay.WaitForRecords(1, kStartMs)) << Diagnostics(*run);
    ASSERT_TRUE(relay.SendRecord(Record(RelayMessageType::PlayerKeepAlive)));
    ASSERT_TRUE(relay.SendRecord(Record(RelayMessageType::StartStream, 7)));
    // A picture went out: the sender has had its turns and the receiver read both records.
    ASSERT_TRUE(relay.WaitUntil(
        [](const auto& records) {
            return std::any_of(records.begin(), records.end(), [](const CameraRecord& r) {
                return r.message.Is(RelayMessageType::VidPacket) && r.message.lastPacket == 1;
            });
        },
        20000))
        << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    EXPECT_EQ(run->Stdout(), "");
    const std::string where = "127.0.0.1:" + std::to_string(relay.Port());
    EXPECT_EQ(run->CountInStderr("info relay: logged out of " + where), 1u) << run->Stderr();
    EXPECT_EQ(run->CountInStderr("dropped"), 0u) << run->Stderr();
    EXPECT_EQ(run->CountInStderr("不能得到IP"), 0u);
}

// --relay-tls: the login and everything after it inside TLS, to a relay whose certificate the
// system trusts for its name; a relay with another certificate hears nothing.
TEST_F(ProgramTest, InsideTlsTheRelaysCertificateIsCheckedBeforeTheLogin) {
    auto authority = MakeCertificateAuthority(dir.Path());
    ASSERT_TRUE(authority.has_value());
    auto certificate = MakeSignedCertificate(dir.Path(), *authority, "relay", "DNS:localhost");
    ASSERT_TRUE(certificate.has_value());
    WriteConfigFile(dir / "kelvaroconfigfile.ini", {{17, "pw123"}, {18, "4711"}});
    FakeRelayServer relay;
    TlsTerminator tls(certificate->certificate, certificate->key, relay.Port());
    ASSERT_NE(tls.Port(), 0);
    {
        auto run = std::make_unique<ProgramRun>(
            program, dir.Path(),
            std::map<std::string, std::string>{{"OSTAVEL_CAMERA", StillBgrCamera()},
                                               {"OSTAVEL_RELAY_HOST", "localhost"},
                                               {"OSTAVEL_RELAY_PORT", std::to_string(tls.Port())},
                                               {"OSTAVEL_LOG", "debug"},
                                               {"SSL_CERT_FILE", authority->certificate.string()}},
            std::vector<std::string>{"--relay-tls"});
        ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
        const CameraRecord login = relay.Records().front();
        EXPECT_TRUE(login.message.Is(RelayMessageType::Login));
        EXPECT_EQ(login.message.Password(), "pw123");
        EXPECT_EQ(tls.Handshakes(), 1);
        ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
        ASSERT_TRUE(relay.WaitForPeerClosed());
        EXPECT_TRUE(relay.Records().back().message.Is(RelayMessageType::Logout));
    }
    // The same relay with a fingerprint that is not its certificate's.
    std::string other = certificate->fingerprint;
    other.back() = other.back() == 'A' ? 'B' : 'A';
    auto run = std::make_unique<ProgramRun>(
        program, dir.Path(),
        std::map<std::string, std::string>{{"OSTAVEL_CAMERA", StillBgrCamera()},
                                           {"OSTAVEL_RELAY_HOST", "127.0.0.1"},
                                           {"OSTAVEL_RELAY_PORT", std::to_string(tls.Port())}},
        std::vector<std::string>{"--relay-fingerprint", other});
    ASSERT_TRUE(WaitUntil(
        [&] { return run->CountInStderr("the relay's certificate does not match") > 0; }, kStartMs))
        << Diagnostics(*run);
    EXPECT_EQ(run->CountInStderr("its SHA-256 fingerprint is " + certificate->fingerprint), 1u)
        << Diagnostics(*run);
    EXPECT_EQ(relay.ConnectionCount(), 1) << "a second connection reached the relay";
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
}

// A power-off that logind refuses does not leave a dead camera: after the clean-up (logout,
// saved configuration) the program says why and starts again. A new login, the live picture
// and the alarms of a scene that changes every ten seconds come back.
TEST_F(ProgramTest, ARefusedPowerOffResumesCaptureAlarmsAndTheLink) {
    const auto blue = BottomUpBgrFrame([](int, int y) {
        return y < kHeight / 2 ? Rgb{40, 40, 200} : Rgb{10, 10, 10};
    });
    const auto red = BottomUpBgrFrame([](int, int y) {
        return y < kHeight / 2 ? Rgb{200, 40, 40} : Rgb{10, 10, 10};
    });
    std::vector<std::vector<uint8_t>> frames(40, blue);
    frames.insert(frames.end(), 10, red);
    WriteConfigFile(dir / "kelvaroconfigfile.ini",
                    {{8, "me@example.org"}, {kConfigCameraId, "77"}});
    FakeRelayServer relay;
    auto run = Start(BgrCamera(frames), relay.Port(), {{"OSTAVEL_SHUTDOWN", "refuse"}});
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    ASSERT_TRUE(relay.SendRecord(Record(RelayMessageType::RemoteShutdown)));

    ASSERT_TRUE(relay.WaitForPeerClosed(10000, 0)) << Diagnostics(*run);
    EXPECT_TRUE(relay.Records(0).back().message.Is(RelayMessageType::Logout));
    ASSERT_TRUE(WaitUntil([&] { return run->CountInStderr("关机失败") > 0; }, 10000))
        << Diagnostics(*run);
    EXPECT_EQ(run->CountInStderr("OSTAVEL_SHUTDOWN=refuse"), 1u) << Diagnostics(*run);
    ASSERT_TRUE(relay.WaitForConnections(2, kStartMs)) << Diagnostics(*run);
    ASSERT_TRUE(relay.WaitForRecords(1, kStartMs, 1));
    EXPECT_EQ(relay.Records(1).front().message.Cid(), "77");
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);

    ASSERT_TRUE(relay.SendRecord(Record(RelayMessageType::StartStream, 5)));
    auto pictureAndAlarm = [](const std::vector<CameraRecord>& records) {
        const bool picture = std::any_of(records.begin(), records.end(), [](const CameraRecord& r) {
            return r.message.Is(RelayMessageType::VidPacket) && r.message.lastPacket == 1;
        });
        const bool alarm = std::any_of(records.begin(), records.end(), [](const CameraRecord& r) {
            return r.isAlarmAddress && r.pictures.size() == 2;
        });
        return picture && alarm;
    };
    // The warm-up of seven seconds, then the next change of the ten-second loop.
    ASSERT_TRUE(relay.WaitUntil(pictureAndAlarm, 30000, 1)) << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    EXPECT_EQ(run->CountInStdout("shutdown requested"), 0u);
}

TEST_F(ProgramTest, RefusedConnectionLeavesTheProgramUpAndItLogsInLater) {
    FakeRelayServer relay(false);
    auto run = Start(StillBgrCamera(), relay.Port(), {{"OSTAVEL_STARTUP_TIMING", "1"}});
    ASSERT_TRUE(
        WaitUntil([&] { return run->Stderr().find("startup:") != std::string::npos; }, kStartMs))
        << Diagnostics(*run);
    // Give the refused attempt its moment; the later login is what the test waits for.
    EXPECT_FALSE(relay.WaitForConnections(1, 500));
    ASSERT_TRUE(run->Running());
    relay.Listen();
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    EXPECT_TRUE(relay.Records().front().message.CidEmpty());
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    const auto config = SavedConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)[kConfigCameraId - 1], "1000");
}

TEST_F(ProgramTest, DroppedConnectionIsFollowedByALoginWithTheSameCid) {
    FakeRelayServer relay;
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    relay.Drop();
    ASSERT_TRUE(relay.WaitForConnections(2, 20000)) << Diagnostics(*run);
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    EXPECT_EQ(relay.Records(1).front().message.Cid(), "1000") << "viewers keep their number";
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    ASSERT_TRUE(relay.WaitForPeerClosed(FakeRelayServer::kDefaultWaitMs, 1));
    EXPECT_TRUE(relay.Records(1).back().message.Is(RelayMessageType::Logout));
    const auto config = SavedConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)[kConfigCameraId - 1], "1000");
}

// A program that never gets to close its window (killed, the machine off) keeps the number
// the relay gave it: viewers know the camera by it.
TEST_F(ProgramTest, AKilledProgramKeepsTheCidItWasGiven) {
    FakeRelayServer relay;
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    run->Signal(SIGKILL);
    ASSERT_TRUE(run->WaitExit(10000));
    const auto config = SavedConfig();
    ASSERT_TRUE(config) << "no configuration file";
    EXPECT_EQ((*config)[kConfigCameraId - 1], "1000");
}

class CloseSignalTest : public ProgramTest, public testing::WithParamInterface<int> {};

// Every ordinary way of asking a desktop program to end closes the window orderly.
TEST_P(CloseSignalTest, SignalLogsOutAndSavesTheConfiguration) {
    FakeRelayServer relay;
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    run->Signal(GetParam());
    const auto status = run->WaitExit(10000);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    ASSERT_TRUE(relay.WaitForPeerClosed());
    EXPECT_TRUE(relay.Records().back().message.Is(RelayMessageType::Logout));
    const auto config = SavedConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)[kConfigCameraId - 1], "1000");
}

INSTANTIATE_TEST_SUITE_P(Signals, CloseSignalTest, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

TEST_F(ProgramTest, SilentRelayDoesNotHoldUpTheClose) {
    FakeRelayServer relay;
    relay.SetLoginWords({});
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(relay.WaitForRecords(1, kStartMs)) << Diagnostics(*run);
    // The camera now waits for a login reply that never comes.
    ASSERT_TRUE(run->TerminateCleanly(5000)) << Diagnostics(*run);
    ASSERT_TRUE(SavedConfig());
}

// Records of every type but the shutdown order, with random fields, among them viewers that
// start and stop; the receiver must read each of them in step.
TEST_F(ProgramTest, FloodOfRandomRecordsIsReadInStepAndTheProgramStaysUp) {
    FakeRelayServer relay;
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);

    std::mt19937 random(20240611);
    const int32_t types[] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 13, 14, 15, 106, -1, 0x7FFFFFFF};
    std::vector<uint8_t> flood;
    size_t starts = 0;
    size_t stops = 0;
    size_t keepAlives = 1;  // the one of the login check
    for (int i = 0; i < 20000; ++i) {
        uint8_t record[kRecordBytes];
        for (uint8_t& byte : record) {
            byte = static_cast<uint8_t>(random());
        }
        int32_t type = types[random() % std::size(types)];
        if (i % 7 == 0) {
            type = static_cast<int32_t>(random());  // any number at all
            if (type == 12 || type == 6 || type == 7 || type == 14) {
                type = 99;
            }
        }
        PutInt32(record, type);
        starts += type == 6;
        stops += type == 7;
        keepAlives += type == 14;
        flood.insert(flood.end(), record, record + kRecordBytes);
    }
    ASSERT_TRUE(relay.Send(flood));
    ASSERT_TRUE(relay.SendRecord(Record(RelayMessageType::PlayerKeepAlive)));
    ++keepAlives;
    EXPECT_TRUE(WaitUntil([&] { return run->CountInStdout(kKeepAliveLine) == keepAlives; }, 20000))
        << "keep-alives read: " << run->CountInStdout(kKeepAliveLine) << " of " << keepAlives;
    EXPECT_EQ(run->CountInStdout(kStartStreamLine), starts);
    EXPECT_EQ(run->CountInStdout(kStopStreamLine), stops);
    EXPECT_EQ(run->CountInStdout("shutdown requested"), 0u);
    ASSERT_TRUE(run->Running());
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    EXPECT_FALSE(relay.StreamBroken());
    const auto config = SavedConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)[kConfigCameraId - 1], "1000");
}

// Bytes that are no records at all, then the connection is cut in the middle of a record.
TEST_F(ProgramTest, GarbageAndACutRecordDoNotBringTheProgramDown) {
    FakeRelayServer relay;
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    std::mt19937 random(7);
    std::vector<uint8_t> garbage(256 * 1024 + 17);
    for (uint8_t& byte : garbage) {
        byte = static_cast<uint8_t>(random());
    }
    // No shutdown order hides in it.
    for (size_t at = 0; at + 4 <= garbage.size(); at += kRecordBytes) {
        if (GetInt32(garbage.data() + at) == 12) {
            PutInt32(garbage.data() + at, 99);
        }
    }
    ASSERT_TRUE(relay.Send(garbage));
    relay.Drop();
    ASSERT_TRUE(relay.WaitForConnections(2, 20000)) << Diagnostics(*run);
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    EXPECT_EQ(run->CountInStdout("shutdown requested"), 0u);
    ASSERT_TRUE(SavedConfig());
}

// The refusal puts up a message box; a termination signal still closes the program.
TEST_F(ProgramTest, RefusedVersionKeepsTheProgramUpUntilClosed) {
    FakeRelayServer relay;
    relay.SetLoginReply(kProtocolVersion + 1, 52);
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(relay.WaitForRecords(1, kStartMs)) << Diagnostics(*run);
    // No new login follows a refused version.
    EXPECT_FALSE(relay.WaitForConnections(2, 2000));
    ASSERT_TRUE(run->Running()) << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    const auto config = SavedConfig();
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)[kConfigCameraId - 1], "") << "a refused login gives no CID";
}

struct BrokenConfigCase {
    const char* name;
    std::vector<uint8_t> bytes;
};

void PrintTo(const BrokenConfigCase& brokenCase, std::ostream* out) {
    *out << brokenCase.name;
}

class BrokenConfigTest : public ProgramTest,
                         public testing::WithParamInterface<BrokenConfigCase> {};

// Whatever the file holds, the program starts, logs in and leaves a well-formed file.
TEST_P(BrokenConfigTest, ProgramRunsAndWritesAWellFormedFile) {
    WriteFile(dir / "kelvaroconfigfile.ini", GetParam().bytes);
    FakeRelayServer relay;
    auto run = Start(StillBgrCamera(), relay.Port());
    ASSERT_TRUE(LoginHandled(relay, *run)) << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    const auto config = SavedConfig();
    ASSERT_TRUE(config) << "the file written on close is not 18 items";
    EXPECT_EQ((*config)[0], "192.168.1.100");
    EXPECT_EQ((*config)[1], "1554");
    EXPECT_EQ((*config)[kConfigCameraId - 1], "1000");
}

std::vector<uint8_t> RandomBytes(size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenConfigTest,
    testing::Values(BrokenConfigCase{"Empty", {}},
                    BrokenConfigCase{"CutInsideALength", {3, 0, 'a', 'b', 'c', 5}},
                    BrokenConfigCase{"LengthBeyondTheEnd", {2, 0, 'a', 'b', 0x30, 0x75, 'x'}},
                    BrokenConfigCase{"NegativeLength", {0xFF, 0xFF, 'a', 'b', 'c', 'd'}},
                    BrokenConfigCase{"ZeroBytesInside", {4, 0, 'a', 0, 'b', 0, 2, 0, 0, 0}},
                    BrokenConfigCase{"RandomBytes", RandomBytes(5000, 99)}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ProgramTest, WithoutCameraThereIsNoRelayConnection) {
    FakeRelayServer relay;
    auto run = Start("none", relay.Port());
    // The window waits behind the no-camera message; the relay must stay untouched.
    EXPECT_FALSE(relay.WaitForConnections(1, 4000));
    ASSERT_TRUE(run->Running()) << Diagnostics(*run);
    ASSERT_TRUE(run->TerminateCleanly()) << Diagnostics(*run);
    EXPECT_EQ(relay.ConnectionCount(), 0);
    const auto config = SavedConfig();
    ASSERT_TRUE(config) << "configuration not written on close";
    EXPECT_EQ((*config)[kConfigCameraId - 1], "");
    EXPECT_EQ((*config)[kConfigSnapshotMode - 1], "snapshot10s");
    EXPECT_FALSE(fs::exists(dir / "record"));
}

}  // namespace
