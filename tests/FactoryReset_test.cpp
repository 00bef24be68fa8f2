// The factory reset after the ownership: the board phase ends in the hand-over on every path,
// and the reset script, started detached with stand-ins for every command of the unit, runs
// its steps in order: it formats only the card mounted at "/mnt/Tulo" and keeps the identity.
#include "FactoryReset.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "Libs/Folder.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Linux/Platform.h"
#include "Libs/SystemTime.h"
#include "McuInstall.h"
#include "support/TestSupport.h"

namespace {

int g_Finished = 0;
void Finish() { g_Finished++; }

class FactoryResetTest : public DrivenClockTest {
protected:
    void SetUp() override
    {
        DrivenClockTest::SetUp();
        g_Finished = 0;
    }
    // Works the phase until the hand-over happened (at most n turns, the clock still).
    void WorkToEnd(int n = 5)
    {
        for (int i = 0; i < n && FactoryResetMcu_GetState() != FactoryResetMcu_HandedOver; i++)
            FactoryResetMcu_Work(SystemMonotonicMS(nullptr));
    }
    TempRoot root_;
};

}  // namespace

TEST_F(FactoryResetTest, BoardPhaseAlwaysEndsInOneHandOver)
{
    using S = VarnelBootloaderClient_State;
    enum Erase { NoErase, ErasedToBootloader, NeverInBootloader };
    struct Case {
        const char* what;
        bool board;
        uint8_t online;
        uint8_t mode;
        uint32_t eraseResult;  // what the board's EEPROM reset ends in; Idle: it never ends
        int stateAfterStart;
        bool updater = false;   // the board has its firmware updater
        bool image = false;     // the unit ships an image for this board
        uint32_t updaterState = S::VarnelBootloaderClient_State_Idle;
        Erase erase = NoErase;  // how the application erase goes; NoErase: never asked for
    } const cases[] = {
        {"no board", false, 0, 0, 0, FactoryResetMcu_HandOver},
        {"board offline", true, 0, 2, 0, FactoryResetMcu_HandOver},
        {"board in its bootloader", true, 1, 1, 0, FactoryResetMcu_HandOver},
        {"EEPROM reset done, application kept", true, 1, 2, Hardware_EraseState_Done, FactoryResetMcu_Eeprom},
        {"EEPROM reset failed", true, 1, 2, Hardware_EraseState_Failed, FactoryResetMcu_Eeprom},
        {"board never answers", true, 1, 2, Hardware_EraseState_Idle, FactoryResetMcu_Eeprom},
        {"no shipped image: application kept", true, 1, 2, Hardware_EraseState_Done, FactoryResetMcu_Eeprom, true,
         false},
        {"firmware update in progress", true, 1, 2, 0, FactoryResetMcu_HandOver, true, true,
         S::VarnelBootloaderClient_State_Programing},
        {"application erased", true, 1, 2, Hardware_EraseState_Done, FactoryResetMcu_Eeprom, true, true,
         S::VarnelBootloaderClient_State_Idle, ErasedToBootloader},
        {"application erased after a failed EEPROM reset", true, 1, 2, Hardware_EraseState_Failed,
         FactoryResetMcu_Eeprom, true, true, S::VarnelBootloaderClient_State_ERRORWAIT, ErasedToBootloader},
        {"no bootloader heartbeat after the erase", true, 1, 2, Hardware_EraseState_Done, FactoryResetMcu_Eeprom,
         true, true, S::VarnelBootloaderClient_State_Idle, NeverInBootloader},
        {"updater halted: erase never sent", true, 1, 2, Hardware_EraseState_Done, FactoryResetMcu_Eeprom, true, true,
         S::VarnelBootloaderClient_State_SPRCHALT, NeverInBootloader},
    };
    ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path(McuInstall_ROM_FOLDER)));
    const std::string image = std::string(Platform_Path(McuInstall_ROM_FOLDER)) + "/VRN-IO_v2_production_7.qzf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_Finished = 0;
        if (c.image) ASSERT_TRUE(WriteFileText(image, "image"));
        else unlink(image.c_str());
        Hardware hw = {};
        hw.peerOnline = c.online;
        hw.identity.mode = c.mode;
        hw.identity.modelID = 2;
        snprintf(hw.identity.modelName, sizeof hw.identity.modelName, "VRN-IO");
        if (c.updater) {
            ASSERT_EQ(0, VarnelBootloaderClient_Initialize("HW", "", nullptr, nullptr, &hw.identity, &hw.client));
            hw.client->state = c.updaterState;
        }
        FactoryResetMcu_Start(c.board ? &hw : nullptr, SystemMonotonicMS(nullptr), Finish);
        EXPECT_EQ(c.stateAfterStart, FactoryResetMcu_GetState());
        // Automatic updates stay held from the start on, whatever the path.
        if (hw.client) {
            EXPECT_EQ(1, hw.client->hold);
        }
        if (c.stateAfterStart == FactoryResetMcu_Eeprom) {
            EXPECT_EQ(uint32_t(Hardware_EraseState_Sent), hw.eraseState);
            EXPECT_EQ(0, hw.eraseResync);  // no configuration re-sync after a factory reset
            // A second request while the phase runs changes nothing.
            FactoryResetMcu_Start(nullptr, SystemMonotonicMS(nullptr), Finish);
            EXPECT_EQ(FactoryResetMcu_Eeprom, FactoryResetMcu_GetState());
            WorkToEnd();
            EXPECT_EQ(FactoryResetMcu_Eeprom, FactoryResetMcu_GetState());
            if (c.eraseResult != Hardware_EraseState_Idle) hw.eraseState = c.eraseResult;
            else SystemClock_Advance(FactoryReset_CEILING_MS);
        } else {
            EXPECT_EQ(uint32_t(Hardware_EraseState_Idle), hw.eraseState);  // the board was not touched
        }
        if (c.erase != NoErase) {
            FactoryResetMcu_Work(SystemMonotonicMS(nullptr));  // the EEPROM reset's end
            FactoryResetMcu_Work(SystemMonotonicMS(nullptr));  // the erase asked for when the updater can
            EXPECT_EQ(FactoryResetMcu_Erase, FactoryResetMcu_GetState());
            const bool sent = c.updaterState != S::VarnelBootloaderClient_State_SPRCHALT;
            EXPECT_EQ(sent ? uint32_t(S::VarnelBootloaderClient_State_Erase) : c.updaterState, hw.client->state);
            EXPECT_EQ(sent ? 1 : 0, hw.client->eraseOnly);
            if (c.erase == ErasedToBootloader) {
                hw.identity.mode = 1;
            } else {
                // Unsent, a bootloader heartbeat without an erase of ours counts for nothing.
                hw.identity.mode = sent ? 2 : 1;
                SystemClock_Advance(FactoryReset_ERASE_MS - 1);
                WorkToEnd();
                EXPECT_EQ(FactoryResetMcu_Erase, FactoryResetMcu_GetState());
                SystemClock_Advance(1);
            }
        }
        WorkToEnd();
        EXPECT_EQ(FactoryResetMcu_HandedOver, FactoryResetMcu_GetState());
        EXPECT_EQ(0, FactoryResetMcu_Active());
        WorkToEnd();
        EXPECT_EQ(1, g_Finished);
        if (c.updater && c.erase == NoErase) {
            EXPECT_EQ(0, hw.client->eraseOnly);  // the application is kept: nothing erased it
        }
        VarnelBootloaderClient_Dispose(hw.client);
    }
}

namespace {

// Stand-ins for the unit's commands under the root, each appending its name and arguments to
// "reset.log"; "tar" and "cp" also write their target so that the script sees an archive.
void WriteStandIns(const TempRoot& root, bool mkfsFails)
{
    const std::string record = "#!/bin/sh\necho \"${0##*/} $*\" >> \"$TULO_RESET_ROOT/reset.log\"\n";
    for (const char* dir : {"usr/bin", "usr/sbin", "bin", "sbin", "etc/init.d", "proc", "tmp", "overlay", "dev", "mnt/Tulo"})
        ASSERT_EQ(0, Folder_CreateRecursive(root.file(dir).c_str()));
    struct Tool {
        const char* path;
        std::string extra;
    } const tools[] = {
        {"usr/bin/logger", ""},       {"bin/rm", ""},       {"bin/sync", ""},   {"bin/sleep", ""},
        {"bin/fuser", ""},            {"bin/umount", ""},   {"bin/mount", ""},  {"bin/chmod", ""},
        {"sbin/jffs2reset", ""},      {"sbin/reboot", ""},  {"bin/kill", ""},
        {"etc/init.d/TuloController", ""},
        {"bin/tar", "[ \"$1\" = -czf ] && echo archive > \"$2\"\n"},
        {"bin/cp", "for last in \"$@\"; do :; done; echo copy > \"$last\"\n"},
        {"usr/sbin/mkfs.ext4", mkfsFails ? "echo 'no such device'; exit 1\n" : ""},
    };
    for (const Tool& t : tools) {
        std::string path = root.file(t.path);
        ASSERT_TRUE(WriteFileText(path, record + t.extra));
        ASSERT_EQ(0, chmod(path.c_str(), 0755));
    }
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Each wanted line, in this order, among the recorded ones (others may come between).
void ExpectInOrder(const std::vector<std::string>& got, const std::vector<std::string>& wanted)
{
    size_t i = 0;
    for (const std::string& w : wanted) {
        while (i < got.size() && got[i].find(w) == std::string::npos) i++;
        EXPECT_LT(i, got.size()) << "missing, or out of order: " << w;
        if (i == got.size()) return;
        i++;
    }
}

}  // namespace

TEST_F(FactoryResetTest, ResetScriptRunsEveryStepInOrder)
{
    struct Case {
        const char* what;
        const char* mounts;
        bool mkfsFails;
        std::vector<std::string> wanted;
        std::vector<std::string> never;
    } const cases[] = {
        {"the card", "/dev/sda1 /mnt/Tulo ext4 rw 0 0\n", false,
         {"tar -czf", "keep set saved ( etc/tulo", "stopping controller", "TuloController stop", "kill -9 SUP",
          "kill -9 WRK", "sync", "fuser -km /mnt/Tulo", "umount /mnt/Tulo", "formatting /dev/sda1",
          "mkfs.ext4 -F -L Tulo /dev/sda1", "mount /dev/sda1 /mnt/Tulo", "usr/bin/TuloController", "chmod +x",
          "card formatted, shipped binary restored", "resetting the OS overlay", "jffs2reset -y",
          "overlay/sysupgrade.tgz", "overlay reset, keep set staged", "done, rebooting", "reboot"},
         {}},
        {"another device at the mount point", "/dev/sdb1 /mnt/Tulo ext4 rw 0 0\n/dev/sda1 /mnt/other ext4 rw 0 0\n", false,
         {"stopping controller", "(/dev/sdb1), the card is left as it is", "jffs2reset -y", "reboot"},
         {"mkfs.ext4", "fuser", "umount"}},
        {"format fails", "/dev/sda1 /mnt/Tulo ext4 rw 0 0\n", true,
         {"mkfs.ext4 -F -L Tulo", "mkfs: no such device", "mkfs.ext4 -F -F -L Tulo", "mkfs failed: no such device",
          "jffs2reset -y", "reboot"},
         {"mount /dev/sda1", "card formatted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        WriteStandIns(root, c.mkfsFails);
        ASSERT_EQ(0, Folder_CreateRecursive(root.file("etc/tulo/certs").c_str()));
        ASSERT_TRUE(WriteFileText(root.file("proc/mounts"), c.mounts));
        // The controller's processes, as the script is told them: they must outlive it here.
        pid_t sup = fork();
        if (sup == 0) execl("/bin/sleep", "sleep", "60", nullptr), _exit(1);
        pid_t wrk = fork();
        if (wrk == 0) execl("/bin/sleep", "sleep", "60", nullptr), _exit(1);
        ASSERT_EQ(0, FactoryReset_RunScriptFor(sup, wrk));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string log;
        // Its last command: the line of the reboot stand-in itself, not a message naming it.
        while ((log = ReadFileText(root.file("reset.log"))).find("\nreboot \n") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            usleep(10000);
        std::vector<std::string> wanted = c.wanted;
        for (std::string& w : wanted) {
            if (w == "kill -9 SUP") w = "kill -9 " + std::to_string(sup);
            if (w == "kill -9 WRK") w = "kill -9 " + std::to_string(wrk);
        }
        std::vector<std::string> lines = Lines(log);
        ExpectInOrder(lines, wanted);
        for (const std::string& n : c.never) EXPECT_EQ(std::string::npos, log.find(n)) << n << "\n" << log;
        // The stand-in kill left them alone; nothing real was signalled.
        EXPECT_EQ(0, kill(sup, 0));
        EXPECT_EQ(0, kill(wrk, 0));
        kill(sup, SIGKILL);
        kill(wrk, SIGKILL);
        waitpid(sup, nullptr, 0);
        waitpid(wrk, nullptr, 0);
        // The script lies in a folder only this user can enter.
        Folder folder;
        ASSERT_EQ(0, Folder_Open(&folder, root.file("tmp").c_str()));
        int found = 0;
        while (Folder_HasNext(&folder)) {
            FolderItem item;
            if (Folder_ReadItem(&folder, &item) == 0 && strncmp(item.name, "tulo-factory-reset.", 19) == 0) {
                found++;
                EXPECT_EQ(0700u, item.status.st_mode & 0777);
            }
            Folder_Next(&folder);
        }
        Folder_Close(&folder);
        EXPECT_EQ(1, found);
    }
}
