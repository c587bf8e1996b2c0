// Alarm and test mails: composed, sent through a real SMTP conversation with the test's mail
// server, and read back; the queue's rate window, back-off and restarts; refused addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "camera_client.h"
#include "common/private_files.h"
#include "jpeg_pictures.h"
#include "mail/alarm_desk.h"
#include "mail/mail_address.h"
#include "mail/mail_composer.h"
#include "mail/mail_queue.h"
#include "mail/smtp_sender.h"
#include "smtp_sink.h"
#include "test_relay.h"

namespace {

// The test clock's starting point in milliseconds. Tests add offsets to it, so due times can be
// compared exactly.
constexpr int64_t kStart = 1'700'000'000'000;
// Real time, unlike the test clock: the SMTP conversation runs over a socket.
constexpr int kMailWaitMs = 15000;

// A mail as the queue would hand it out, for composing without a queue or database. The first time
// is the alarm that opened the mail, the others are alarms that joined it.
QueuedMail AlarmMail(std::vector<int64_t> times) {
    QueuedMail mail;
    mail.id = 7;
    mail.cid = 1000;
    mail.kind = MailKind::Alarm;
    mail.mailbox = "owner@example.org";
    mail.alarmTimesMs = std::move(times);
    return mail;
}

TEST(MailComposition, AnAlarmMailArrivesWithTextAndTwoJpegAttachments) {
    ASSERT_TRUE(SmtpSender::InitialiseLibrary());
    ScratchDir dir;
    SmtpSink::Options sinkOptions;
    // The test server asks for this login; the settings below give the same user and password.
    sinkOptions.auth = "relay:pa55word";
    SmtpSink sink(dir.Path(), sinkOptions);
    ASSERT_TRUE(sink.Listening());
    SmtpSettings settings;
    settings.url = "smtp://127.0.0.1:" + std::to_string(sink.Port());
    settings.user = "relay";
    settings.password = "pa55word";
    SmtpSender sender(settings);

    const AlarmPictures pictures{MakeJpeg(40), MakeJpeg(200), {}};
    // Three alarms within one minute, so that the text has later ones to list. The mail is
    // composed at the 60 s mark.
    const QueuedMail mail = AlarmMail({kStart, kStart + 20'000, kStart + 41'000});
    const ComposedMail composed =
        ComposeMail(mail, MailTexts{}, "relay@example.net", true, kStart + 60'000);
    std::atomic<bool> cancel{false};
    SmtpFailure failure;
    ASSERT_TRUE(sender.Send(composed, &pictures, cancel, failure)) << failure.text;
    ASSERT_TRUE(sink.WaitForMails(1, kMailWaitMs));

    const ReceivedMail received = sink.Mails().front();
    EXPECT_EQ(received.envelopeFrom, "relay@example.net");
    EXPECT_EQ(received.envelopeTo, std::vector<std::string>{"owner@example.org"});
    // The sink decodes the subject, so this checks what a reader sees, while the next check looks
    // at the raw header.
    EXPECT_EQ(received.subject, "报警信息");
    EXPECT_NE(received.raw.find("Subject: =?UTF-8?B?"), std::string::npos)
        << "the subject travels as an encoded word";
    EXPECT_NE(received.raw.find("Message-ID: <"), std::string::npos);
    EXPECT_NE(received.text.find("现场检测到变化，请马上查看！"), std::string::npos)
        << received.text;
    EXPECT_NE(received.text.find("1000"), std::string::npos);
    // The later alarms of that minute are listed.
    EXPECT_NE(received.text.find(ShownTime(kStart + 20'000)), std::string::npos);
    EXPECT_NE(received.text.find(ShownTime(kStart + 41'000)), std::string::npos);

    ASSERT_EQ(received.attachments.size(), 2u);
    const std::vector<std::string> names = {"before.jpg", "after.jpg"};
    const std::vector<const std::vector<uint8_t>*> originals = {&pictures.before, &pictures.after};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(received.attachments[i].filename, names[i]);
        EXPECT_EQ(received.attachments[i].contentType, "image/jpeg");
        // The attachments must match the JPEGs byte for byte, so the mail's transfer coding
        // changed nothing.
        EXPECT_EQ(received.attachments[i].bytes, *originals[i]);
        const auto decoded = DecodeJpegBytes(received.attachments[i].bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width, 176);
        EXPECT_EQ(decoded->height, 144);
    }
    // The first byte is the red of the top left pixel, which MakeJpeg sets to the level: about 40
    // before and about 200 after. JPEG is lossy, so only the order is compared.
    EXPECT_LT(DecodeJpegBytes(received.attachments[0].bytes)->pixels[0],
              DecodeJpegBytes(received.attachments[1].bytes)->pixels[0])
        << "before and after in their order";

    // A wrong password is refused by the server, and said so.
    settings.password = "wrong";
    // A second sender is built for the changed password; the message and pictures are the same as
    // before, so the login is the only difference.
    SmtpSender refused(settings);
    EXPECT_FALSE(refused.Send(composed, &pictures, cancel, failure));
    // 535 is the SMTP reply for a failed login, and the text must carry the server's own code for
    // the log to be of use.
    EXPECT_NE(failure.text.find("535"), std::string::npos) << failure.text;
    EXPECT_FALSE(failure.permanent) << "a wrong login is the relay's setting, not the mail's";
}

TEST(MailComposition, LongSubjectsAreCutBetweenCharactersIntoShortEncodedWords) {
    // 24 characters of 3 bytes and 7 of ASCII make 79 bytes, or 108 characters of base64. That is
    // over the limit of 75 for one encoded word, so at least two are needed.
    const std::string subject = "报警信息报警信息报警信息报警信息报警信息报警信息 camera";
    const std::string encoded = EncodedWords(subject);
    size_t words = 0;
    for (size_t at = encoded.find("=?UTF-8?B?"); at != std::string::npos;
         at = encoded.find("=?UTF-8?B?", at + 1)) {
        // The opening mark is 10 characters long, so the search for the closing mark starts in the
        // encoded text.
        const size_t end = encoded.find("?=", at + 10);
        ASSERT_NE(end, std::string::npos);
        // The length counts both marks, as the limit of 75 in the mail standard does.
        EXPECT_LE(end + 2 - at, 75u);
        ++words;
    }
    EXPECT_GE(words, 2u);
    // A line break in the result could end the Subject header early.
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
}

TEST(MailAddress, OnlyOnePlainAddressIsMailed) {
    for (const char* good :
         {"me@example.org", "first.last+cam@mail.example.co", "a_b-c@x.cn", "12345@qq.com"}) {
        EXPECT_TRUE(IsPlainMailAddress(good)) << good;
    }
    // Line breaks could add a header, and commas, semicolons or spaces a second recipient. The
    // others are display names, brackets, quotes, misplaced dots or hyphens, bytes outside ASCII
    // and an address literal.
    for (const char* bad : {"",
                            "@139.com",
                            "me@",
                            "me",
                            "me@example.org\r\nBcc: x@example.net",
                            "me@example.org\nBcc: x@example.net",
                            "me@example.org,x@example.net",
                            "me@example.org x@example.net",
                            "<me@example.org>",
                            "Me <me@example.org>",
                            "me@@example.org",
                            "me@exa mple.org",
                            "me.@example.org",
                            ".me@example.org",
                            "me@-example.org",
                            "me@example..org",
                            "\"me\"@example.org",
                            "me@example.org;x@y.z",
                            "\xD6\xD0@example.org",
                            "me@[127.0.0.1]"}) {
        // Printable keeps line breaks and odd bytes readable in the failure message.
        EXPECT_FALSE(IsPlainMailAddress(bad)) << Printable(bad);
    }
}

// A queue on a real database file with a clock that moves only when a test changes nowMs, so a day
// of retries takes no waiting.
class MailQueueTest : public testing::Test {
  protected:
    void SetUp() override { Reopen(); }
    // Acts as a restart of the relay: everything in memory goes, while the file in `dir` and the
    // clock stay. The queue is reset first because it refers to the database.
    void Reopen() {
        queue.reset();
        database.reset();
        std::string error;
        database = Database::Open((dir.Path() / "relay.db").string(), error);
        ASSERT_TRUE(database) << error;
        MailTimings timings;  // the real ones: the clock is the test's
        queue = std::make_unique<MailQueue>(*database, timings, [this] { return nowMs; });
    }

    LogCapture log;
    ScratchDir dir;
    // The queue's clock reads this member at each call, so a change takes effect at once, also for
    // a queue made by Reopen.
    int64_t nowMs = kStart;
    // Declared before the queue, so it is destroyed after it, and after `dir` and `nowMs`, which
    // both need.
    std::unique_ptr<Database> database;
    std::unique_ptr<MailQueue> queue;
};

TEST_F(MailQueueTest, OneAlarmMailPerCameraAMinuteLaterAlarmsRideInTheNextOne) {
    // The camera's first alarm is due at once and starts its minute; the next one, 10 s later,
    // opens a second mail that has to wait for that minute to end.
    const int64_t first = queue->AddAlarm(1000, "me@example.org", 1, nowMs, nullptr);
    nowMs += 10'000;
    const int64_t second = queue->AddAlarm(1000, "me@example.org", 2, nowMs, nullptr);
    nowMs += 10'000;
    // The same id as before: the third alarm joined the waiting mail and did not open one of its
    // own.
    EXPECT_EQ(queue->AddAlarm(1000, "me@example.org", 3, nowMs, nullptr), second);
    const int64_t other = queue->AddAlarm(2000, "you@example.org", 4, nowMs, nullptr);
    const int64_t test = queue->AddTest(1000, "me@example.org", nowMs);
    // Four different ids: the other camera has its own minute, and a test mail never joins the
    // alarm mail waiting for the same camera.
    EXPECT_EQ(std::set<int64_t>({first, second, other, test}).size(), 4u);

    // Due now: the first alarm, the other camera's and the test; the second waits.
    std::vector<int64_t> sent;
    while (auto mail = queue->NextDue()) {
        sent.push_back(mail->id);
        // Without this, NextDue would hand out the same mail again and the loop would not end.
        queue->MarkSent(*mail);
    }
    EXPECT_EQ(sent, (std::vector<int64_t>{first, other, test}));
    // One millisecond before the minute is over, the second mail must still be held back.
    nowMs = kStart + 59'999;
    EXPECT_FALSE(queue->NextDue());
    EXPECT_EQ(queue->EarliestDue(), kStart + 60'000);

    // Kept over a restart; due a minute after the first, telling of both alarms.
    Reopen();
    nowMs = kStart + 60'000;
    const auto waiting = queue->NextDue();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->id, second);
    // Joining added the third alarm's time but left the mail with the alarm that opened it, number
    // 2.
    EXPECT_EQ(waiting->alarmId, 2);
    EXPECT_EQ(waiting->alarmTimesMs, (std::vector<int64_t>{kStart + 10'000, kStart + 20'000}));
    queue->MarkSent(*waiting);
    EXPECT_EQ(queue->WaitingCount(), 0u);
    // The time recorded is the test clock's at MarkSent, and it is kept per camera and kind of
    // mail.
    EXPECT_EQ(queue->LastSentMs(1000, MailKind::Alarm), kStart + 60'000);
}

TEST_F(MailQueueTest, AFailingMailIsRetriedWithDoublingBackOffForADay) {
    queue->AddAlarm(1000, "me@example.org", 1, nowMs, nullptr);
    std::vector<int64_t> delaysS;
    // Each round fails the mail the moment it is due and then moves the clock to the next attempt.
    // MarkFailed returns false once the queue gives the mail up, which ends the loop.
    for (;;) {
        auto mail = queue->NextDue();
        ASSERT_TRUE(mail);
        const int64_t failedAt = nowMs;
        if (!queue->MarkFailed(*mail, "451 try again later")) {
            break;
        }
        // There is always a due time here, since MarkFailed has just said that the mail is kept.
        nowMs = *queue->EarliestDue();
        delaysS.push_back((nowMs - failedAt) / 1000);
        // A restart in between loses nothing.
        if (delaysS.size() == 3) {
            Reopen();
        }
    }
    ASSERT_GE(delaysS.size(), 8u);
    // The wait doubles from 60 s to 1920 s; the next would be 3840 s and is held at 3600 s.
    EXPECT_EQ(std::vector<int64_t>(delaysS.begin(), delaysS.begin() + 8),
              (std::vector<int64_t>{60, 120, 240, 480, 960, 1920, 3600, 3600}));
    // The six doubling waits add up to 3780 s. After 23 waits of 3600 s the clock stands at 86580
    // s, the first attempt past the 86400 s of a day, and there the mail is dropped.
    EXPECT_GE(nowMs - kStart, 24 * 60 * 60 * 1000);
    EXPECT_LT(nowMs - kStart, 25 * 60 * 60 * 1000);
    EXPECT_FALSE(queue->EarliestDue());
    EXPECT_TRUE(log.Contains("dropped after"));
}

TEST_F(MailQueueTest, OfTheMailsDueTheOneThatWaitedLongestGoesFirst) {
    // The first camera's mail failed once and is due again in a minute; another camera's
    // comes meanwhile and is not sent yet (the mail server is still away).
    const int64_t older = queue->AddAlarm(1000, "me@example.org", 1, nowMs, nullptr);
    // Failing at kStart puts the next attempt at kStart + 60 s.
    ASSERT_TRUE(queue->MarkFailed(*queue->NextDue(), "451 try again later"));
    nowMs += 30'000;
    const int64_t newer = queue->AddAlarm(2000, "you@example.org", 2, nowMs, nullptr);
    const int64_t memoryOnly = -1;  // what the memory gives a mail first
    // At 30 s only the newer mail is due; the older one is still in its back-off and must not
    // block it.
    EXPECT_EQ(queue->NextDue()->id, newer);
    // A minute after the first: both are due, and the older goes first, here and after a
    // restart.
    nowMs = kStart + 60'000;
    // The order follows when a mail was added, not when it last became due: the older mail comes
    // due only now, yet goes ahead of one due for 30 s.
    EXPECT_EQ(queue->NextDue()->id, older);
    Reopen();
    EXPECT_EQ(queue->NextDue()->id, older);
    // A mail the database could not take (it takes no writes, as on a full disk) is kept in
    // memory, and waits behind both: it is the newest.
    ASSERT_TRUE(database->Execute("PRAGMA query_only = 1"));
    // One millisecond later, so this mail is clearly the newest of the three.
    nowMs += 1;
    EXPECT_EQ(queue->AddAlarm(3000, "them@example.org", 3, nowMs, nullptr), memoryOnly);
    EXPECT_EQ(queue->NextDue()->id, older);
}

TEST_F(MailQueueTest, WhileTheDatabaseCannotTakeMailsMemoryHoldsABoundedNumberOldestDroppedFirst) {
    // The queue from SetUp has the default limits, so it is replaced by one that holds three
    // mails. The byte limit of 1 MiB is too high to matter in this part.
    queue.reset();
    MailMemoryLimits limits;
    limits.mails = 3;
    limits.bytes = size_t{1024} * 1024;
    queue = std::make_unique<MailQueue>(
        *database, MailTimings{}, [this] { return nowMs; }, limits);
    // A database that takes no writes, as on a full disk.
    ASSERT_TRUE(database->Execute("PRAGMA query_only = 1"));
    // One shared object serves all the mails; each mail still counts its 2000 bytes against the
    // byte limit.
    const auto pictures = std::make_shared<const AlarmPictures>(
        AlarmPictures{std::vector<uint8_t>(1000, 1), std::vector<uint8_t>(1000, 2), {}});
    // Five cameras, so that no alarm joins another's mail. With room for three, the fourth and
    // fifth push out those of cameras 1000 and 1001.
    for (int32_t cid = 1000; cid < 1005; ++cid) {
        queue->AddAlarm(cid, "me@example.org", 0, nowMs, pictures);
        nowMs += 1000;
    }
    EXPECT_EQ(queue->WaitingCount(), 3u);
    EXPECT_EQ(queue->DroppedFromMemoryCount(), 2u);
    EXPECT_EQ(log.Count("dropped: 3 mail(s)"), 2u) << log.All();
    // A camera's next alarm of the minute makes the mail that waits for its slot (the oldest
    // other goes), and the one after that joins it: no new mail, no more memory.
    const int64_t waiting = queue->AddAlarm(1004, "me@example.org", 0, nowMs, pictures);
    EXPECT_EQ(queue->AddAlarm(1004, "me@example.org", 0, nowMs + 1, pictures), waiting);
    EXPECT_EQ(queue->DroppedFromMemoryCount(), 3u);
    std::vector<int32_t> left;
    for (const QueuedMail& mail : queue->Waiting()) {
        left.push_back(mail.cid);
        if (mail.id == waiting) {
            // Both alarm times are in the one mail, which shows that the last alarm was added and
            // not lost.
            EXPECT_EQ(mail.alarmTimesMs.size(), 2u);
        }
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<int32_t>{1003, 1004, 1004})) << "the oldest went first";

    // A byte bound too: pictures of 2000 bytes each, room for two.
    queue.reset();
    limits.mails = 100;
    // Two mails take 4000 bytes and a third would make 6000, so two of the four are dropped. The
    // limit of 100 mails is out of reach here.
    limits.bytes = 4500;
    queue = std::make_unique<MailQueue>(
        *database, MailTimings{}, [this] { return nowMs; }, limits);
    for (int32_t cid = 2000; cid < 2004; ++cid) {
        queue->AddAlarm(cid, "me@example.org", 0, nowMs, pictures);
        nowMs += 1000;
    }
    EXPECT_EQ(queue->WaitingCount(), 2u);

    // The disk has room again when the relay stops: what memory holds goes into the database.
    ASSERT_TRUE(database->Execute("PRAGMA query_only = 0"));
    // Called only after writes work again; the reopened queue can then know of the two mails only
    // from the database.
    queue->KeepWhatMemoryHolds();
    Reopen();
    EXPECT_EQ(queue->WaitingCount(), 2u);
    EXPECT_TRUE(log.Contains("2 mail(s) kept in memory went into the database"));
}

// Drives the desk with its own store and queue but no relay, to see what it does with a mailbox
// that could reach more than one person.
TEST(AlarmDeskTest, AMailboxThatIsNoPlainAddressGetsNoMailButThePicturesAreKept) {
    LogCapture log;
    ScratchDir dir;
    std::string error;
    auto database = Database::Open((dir.Path() / "relay.db").string(), error);
    ASSERT_TRUE(database) << error;
    auto now = [] { return kStart; };
    AlarmStore store(*database, dir.Path(), {}, now, WritePrivateFile);
    MailQueue queue(*database, {}, now);
    // Counts how often the desk wakes the sender; it must stay 0, as no mail is queued.
    int woken = 0;
    AlarmDesk desk(
        store, queue, [&] { ++woken; }, now);

    int32_t cid = 1000;  // a camera each: one alarm of a camera is stored in 5 s
    for (const char* mailbox : {"me@example.org\r\nBcc: spam@example.net", "a@b.org,c@d.org"}) {
        AlarmUpload upload;
        upload.mailbox = mailbox;
        upload.hasPictures = true;
        upload.firstPicture = MakeJpeg(1);
        upload.secondPicture = MakeJpeg(2);
        desk.OnUpload(cid, "192.0.2.1:1", upload);
        // The same camera again without pictures, so there is nothing to store, but the address is
        // still refused and logged. Two mailboxes with two uploads each make the four log lines
        // and the two stored alarms below.
        upload.hasPictures = false;
        // The CID moves on only after both uploads of a mailbox; the next mailbox needs a camera
        // whose 5 s have not started.
        desk.OnUpload(cid++, "192.0.2.1:1", upload);
    }
    EXPECT_EQ(queue.WaitingCount(), 0u);
    EXPECT_EQ(woken, 0);
    EXPECT_EQ(store.Measure().count, 2);
    EXPECT_EQ(log.Count("is not one plain mail address"), 4u);
    EXPECT_TRUE(log.Contains("me@example.org\\x0D\\x0ABcc")) << "logged, escaped";
}

TEST(AlarmDeskTest, OneAlarmOfACameraIsStoredInFiveSecondsTheOthersRideInItsNextMail) {
    LogCapture log;
    ScratchDir dir;
    std::string error;
    auto database = Database::Open((dir.Path() / "relay.db").string(), error);
    ASSERT_TRUE(database) << error;
    int64_t nowMs = kStart;
    auto now = [&] { return nowMs; };
    AlarmStore store(*database, dir.Path(), {}, now, WritePrivateFile);
    MailQueue queue(*database, {}, now);
    // The last argument is the interval in milliseconds within which one alarm of a camera is
    // stored.
    AlarmDesk desk(
        store, queue, [] {}, now, 5000);
    // Sets the clock before handing in the alarm, so each call happens at exactly the time given.
    const auto upload = [&](int32_t cid, int64_t atMs) {
        nowMs = atMs;
        AlarmUpload alarm;
        alarm.mailbox = "me@example.org";
        alarm.hasPictures = true;
        alarm.firstPicture = MakeJpeg(1);
        alarm.secondPicture = MakeJpeg(2);
        desk.OnUpload(cid, "192.0.2.1:1", alarm);
    };
    upload(1000, kStart);  // stored, its mail due at once
    upload(1000, kStart + 1000);
    upload(2000, kStart + 1000);  // another camera has its own interval
    upload(1000, kStart + 2000);
    EXPECT_EQ(store.Measure().count, 2);
    // Exactly 5000 ms after the first stored alarm is already outside the interval.
    upload(1000, kStart + 5000);  // stored again
    EXPECT_EQ(store.Measure().count, 3);
    // Two alarms were held back, but the line is logged once per interval; the number of them
    // follows with the next stored alarm.
    EXPECT_EQ(log.Count("CID 1000: alarm not stored: at most one alarm of a camera is stored"), 1u);
    EXPECT_TRUE(log.Contains("CID 1000: 2 alarm(s) since the last stored one were only listed"));

    // The camera's next mail tells of the three later alarms and carries the stored one's
    // pictures.
    const std::vector<AlarmEntry> stored = store.List(1000, 0, 10);
    ASSERT_EQ(stored.size(), 2u);
    bool found = false;
    for (const QueuedMail& mail : queue.Waiting()) {
        // Nothing is sent in this test, so the first alarm's mail is waiting too. It has a single
        // time, which tells it from the one looked for.
        if (mail.cid == 1000 && mail.alarmTimesMs.size() > 1) {
            found = true;
            // The alarm at kStart is missing because it has its own mail; the two that were not
            // stored are still listed.
            EXPECT_EQ(mail.alarmTimesMs,
                      (std::vector<int64_t>{kStart + 1000, kStart + 2000, kStart + 5000}));
            EXPECT_EQ(mail.alarmId, stored.front().id);
        }
    }
    EXPECT_TRUE(found);
}

// A full disk: the pictures are not stored, the mail still goes out with them.
TEST(MailFromTheRelay, WithAFullDiskTheMailCarriesThePicturesFromMemory) {
    ScratchDir mailDir;
    // Declared before the relay, so the mail server is listening when its port is read for the
    // settings and outlives the relay that connects to it.
    SmtpSink sink(mailDir.Path(), {});
    ASSERT_TRUE(sink.Listening());
    TestRelay relay(
        [&](RelayOptions& options) {
            options.mail.smtpUrl = "smtp://127.0.0.1:" + std::to_string(sink.Port());
            options.mail.from = "relay@example.net";
        },
        [](RelayServer& server) {
            // Replaces the function that writes picture files by one that only returns the error
            // code of a full disk; the real disk is not touched and the database still works.
            server.SetPictureWriter(
                [](const std::filesystem::path&, std::span<const uint8_t>) { return ENOSPC; });
        });
    ASSERT_TRUE(relay.Opened()) << relay.OpenError();
    CameraClient camera(relay.Port());
    ASSERT_TRUE(camera.LogIn().has_value());
    AlarmUpload upload;
    upload.mailbox = "me@example.org";
    upload.hasPictures = true;
    upload.firstPicture = MakeJpeg(30);
    upload.secondPicture = MakeJpeg(220);
    ASSERT_TRUE(camera.Send(PackAlarmUpload(upload)));

    ASSERT_TRUE(sink.WaitForMails(1, kMailWaitMs)) << relay.Log().All();
    const ReceivedMail mail = sink.Mails().front();
    ASSERT_EQ(mail.attachments.size(), 2u);
    // Compared byte for byte with the uploaded pictures, since both must pass through the queue
    // and the mail unchanged.
    EXPECT_EQ(mail.attachments[0].bytes, upload.firstPicture);
    EXPECT_EQ(mail.attachments[1].bytes, upload.secondPicture);
    EXPECT_TRUE(relay.Log().Contains("alarm pictures not stored"));
    EXPECT_TRUE(relay.Log().Contains("No space left on device"));
    // No alarm is in the store, so the attachments cannot have been read back from it.
    EXPECT_EQ(relay.Server().Alarms().Measure().count, 0);
}

}  // namespace
