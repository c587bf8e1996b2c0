// The relay program and its data folder: one relay per folder, a relay.db that is marked as
// the relay's own (one of another program or of a newer relay is refused, one of an earlier
// relay adopted), and picture files that no alarm names after a kill.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "camera_client.h"
#include "jpeg_pictures.h"
#include "protocol/alarm_upload_bytes.h"
#include "relay_process.h"
#include "sqlite_file.h"
#include "store/schema.h"
#include "support/child_process.h"
#include "support/text_file.h"
#include "test_relay.h"

namespace {

namespace fs = std::filesystem;

// Gives -1 both when there is no status, as after a wait that ran out, and when a signal ended the
// process. Exit codes run from 0 to 255, so a hang or a crash cannot pass for the expected 1.
int ExitCode(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// An integer pragma of the file (-1 when it cannot be read).
int64_t ReadPragma(const fs::path& path, const std::string& pragma) {
    const auto rows = QueryFile(path, "PRAGMA " + pragma);
    // The -1 keeps an unreadable file apart from an unmarked one, whose application_id reads as 0.
    return rows.empty() || rows[0].empty() ? -1 : std::stoll(rows[0][0]);
}

// Port 0 lets the system choose, so two relays started with these arguments do not collide on a
// port and the data folder is all they can contend for.
std::vector<std::string> RelayArguments(const fs::path& dataDir) {
    return {"--bind",     "127.0.0.1",      "--camera-port",        "0",      "--http-port", "0",
            "--data-dir", dataDir.string(), "--password-hash-cost", "minimal"};
}

// The tables as relays wrote them before the file carried our marks, with a camera and its
// next CID in them.
const char kEarlierRelayDatabase[] =
    "CREATE TABLE relay_meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE cameras(cid INTEGER PRIMARY KEY, first_seen_ms INTEGER NOT NULL, "
    "last_seen_ms INTEGER NOT NULL, password_hash TEXT);"
    "CREATE TABLE alarms(id INTEGER PRIMARY KEY, cid INTEGER NOT NULL, at_ms INTEGER NOT NULL, "
    "before_path TEXT NOT NULL, after_path TEXT NOT NULL, bytes INTEGER NOT NULL);"
    "CREATE INDEX alarms_by_time ON alarms(at_ms);"
    "CREATE INDEX alarms_by_camera ON alarms(cid, id);"
    "CREATE TABLE mails(id INTEGER PRIMARY KEY, cid INTEGER NOT NULL, kind INTEGER NOT NULL, "
    "mailbox TEXT NOT NULL, created_ms INTEGER NOT NULL, slot_ms INTEGER NOT NULL, due_ms "
    "INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, alarm_id INTEGER NOT NULL DEFAULT "
    "0, alarm_times TEXT NOT NULL DEFAULT '', state INTEGER NOT NULL DEFAULT 0, sent_ms INTEGER "
    "NOT NULL DEFAULT 0);"
    "CREATE INDEX mails_due ON mails(state, due_ms);"
    "CREATE INDEX mails_camera ON mails(cid, kind, slot_ms);"
    "CREATE TABLE web_sessions(token_hash TEXT PRIMARY KEY, cid INTEGER NOT NULL, created_ms "
    "INTEGER NOT NULL, expires_ms INTEGER NOT NULL, password_stamp TEXT NOT NULL);"
    "PRAGMA journal_mode=WAL;"
    "INSERT INTO cameras VALUES(4321, 1, 2, NULL);"
    "INSERT INTO relay_meta VALUES('next_cid', 5000);";

// Each case prepares a relay.db, starts the relay on it and expects exit code 1, a message that
// names file and reason, and an untouched file.
TEST(RelayData, ADatabaseOfAnotherProgramOrANewerRelayIsRefusedAndLeftAsItIs) {
    ScratchDir dir;
    // name is the case's data folder as well, so the cases share no files; message is the part of
    // stderr that tells this refusal from the others.
    struct Case {
        std::string name;
        std::string sql;
        std::string message;
    };
    // The extra-table case is the database the next test sees adopted, plus one table, so that
    // table alone must cause the refusal. 1234 is 0x4D2, hence the id in the third message. The
    // newer case is computed from RelaySchemaVersion(), so it stays one version ahead when the
    // schema grows.
    const std::vector<Case> cases = {
        // The probe's case: a table of our name without our columns.
        {"foreign", "CREATE TABLE cameras(id INTEGER PRIMARY KEY, name TEXT, owner TEXT)",
         "its table \"cameras\" is not one of ours"},
        {"extra-table", std::string(kEarlierRelayDatabase) + "CREATE TABLE invoices(n INTEGER)",
         "its table \"invoices\" is not one of ours"},
        {"other-id", "PRAGMA application_id = 1234; CREATE TABLE notes(text TEXT)",
         "belongs to another program (application id 0x000004D2)"},
        {"other-version", "PRAGMA user_version = 3; CREATE TABLE notes(text TEXT)",
         "user_version 3"},
        {"newer",
         "PRAGMA application_id = " + std::to_string(kRelayApplicationId) +
             "; PRAGMA user_version = " + std::to_string(RelaySchemaVersion() + 1) +
             "; CREATE TABLE cameras(cid INTEGER PRIMARY KEY, owner BLOB)",
         "was written by a newer ostavel-relay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = dir.Path() / c.name;
        const fs::path file = data / "relay.db";
        // RunOnFile() returns the error text, so an empty string means that the SQL ran.
        ASSERT_EQ(RunOnFile(file, c.sql), "");
        // Taken after the SQL has run and before the relay starts, so a difference later can only
        // come from the relay's run.
        const std::string before = ReadTextFile(file);
        // A plain ChildProcess, because this relay is meant to end by itself and not to listen.
        ChildProcess relay(OSTAVEL_RELAY, RelayArguments(data), dir.Path() / (c.name + "-relay"));
        EXPECT_EQ(ExitCode(relay.WaitExit(10000)), 1) << relay.Stderr();
        EXPECT_NE(relay.Stderr().find(c.message), std::string::npos) << relay.Stderr();
        EXPECT_NE(relay.Stderr().find("the database " + file.string()), std::string::npos)
            << "names the file: " << relay.Stderr();
        EXPECT_EQ(ReadTextFile(file), before) << "nothing in it changed";
        // In WAL mode a change goes to relay.db-wal first and would not show in the comparison of
        // relay.db above, so that file must be absent too.
        EXPECT_FALSE(fs::exists(data / "relay.db-wal"));
    }
}

TEST(RelayData, ADatabaseOfAnEarlierRelayIsAdoptedWithWhatItHolds) {
    ScratchDir dir;
    const fs::path data = dir.Path() / "data";
    ASSERT_EQ(RunOnFile(data / "relay.db", kEarlierRelayDatabase), "");
    // Makes sure that the file starts without a mark; otherwise the adoption below would not be
    // tested.
    ASSERT_EQ(ReadPragma(data / "relay.db", "application_id"), 0);

    // The first start has to mark and upgrade the file; the second finds it marked and must log no
    // adoption again, yet still know the camera.
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        RelayProcess relay(data, 0, {}, dir.Path() / ("relay-" + std::to_string(start)));
        ASSERT_TRUE(relay.Listening()) << relay.Log();
        // Marked once, at the first start.
        EXPECT_EQ(relay.CountInLog("written by an earlier ostavel-relay, marked as ours"),
                  start == 1 ? 1u : 0u)
            << relay.Log();
        // Camera 4321 exists only through the INSERT in the old tables, so "(known)" in the log
        // shows that its row came through the adoption.
        CameraClient known(relay.Port());
        EXPECT_EQ(known.LogIn("4321"), 4321);
        EXPECT_TRUE(relay.WaitForLog("CID 4321 (known) logged in", 5000)) << relay.Log();
        // The relay is stopped before the file is read, so the checks below see what it leaves
        // behind for the next start.
        EXPECT_TRUE(relay.Stop());
        EXPECT_EQ(ReadPragma(data / "relay.db", "application_id"), kRelayApplicationId);
        EXPECT_EQ(ReadPragma(data / "relay.db", "user_version"), RelaySchemaVersion());
        // The old alarms table has no full_before_path column. The count is 1 only if the upgrade
        // added it; with the mark alone it would be 0.
        EXPECT_EQ(QueryFile(data / "relay.db",
                            "SELECT COUNT(*) FROM pragma_table_info('alarms') "
                            "WHERE name = 'full_before_path'"),
                  std::vector<std::vector<std::string>>{{"1"}})
            << "brought up to the newest version's tables";
    }
}

// The refusal must come from the folder being in use: the first relay is listening, and so has the
// folder, before the second one starts.
TEST(RelayData, ASecondRelayOnTheSameDataFolderEndsNamingTheFolderAndTheFirst) {
    ScratchDir dir;
    const fs::path data = dir.Path() / "data";
    RelayProcess first(data, 0, {}, dir.Path() / "first");
    ASSERT_TRUE(first.Listening()) << first.Log();
    ChildProcess second(OSTAVEL_RELAY, RelayArguments(data), dir.Path() / "second");
    EXPECT_EQ(ExitCode(second.WaitExit(10000)), 1) << second.Stderr();
    // The pid in the message must be the first relay's, which tells the user which process to look
    // for; the second's own pid would not match.
    EXPECT_NE(second.Stderr().find("the data folder " + data.string() +
                                   " is in use by another ostavel-relay (pid " +
                                   std::to_string(first.Process().Pid()) + ")"),
              std::string::npos)
        << second.Stderr();
    // The first goes on as before, and once it has gone the folder is free again.
    CameraClient camera(first.Port());
    // A login that works after the refusal shows that the second relay's attempt did not disturb
    // the first.
    EXPECT_TRUE(camera.LogIn().has_value());
    // The first relay has to be gone before the third starts, or the third would be refused as the
    // second was.
    EXPECT_TRUE(first.Stop());
    RelayProcess third(data, 0, {}, dir.Path() / "third");
    EXPECT_TRUE(third.Listening()) << third.Log();
}

}  // namespace
