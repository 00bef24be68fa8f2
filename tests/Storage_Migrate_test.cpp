// First start: keys, certificates and trust files are copied from the card to the flash when
// the flash has no sound copy, and only once they read as what they claim; the card copies
// stay; a migration stopped at any of its steps is completed by the next start, byte for byte,
// and the unit keeps its identity; after a factory reset no owner record comes back; the keep
// list gains its lines once. And the shipped board image is found by its strictly read name.
#include "Storage_Migrate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/OwnerTrust/OwnerTrustKeys.h"
#include "McuInstall.h"
#include "TuloCore.h"

namespace {

class MigrateTest : public otk::Fixture {
protected:
    void SetUp() override
    {
        otk::Fixture::SetUp();
        Platform_SetInterface("lo");
        ASSERT_EQ(0, Folder_CreateRecursive(root.file("mnt/Tulo/certs").c_str()));
        ComID device;
        ComID_Clear(&device);
        uuid type;
        uuid_Parse(&type, TuloCore_DEVICE_TYPE_UUID);
        memcpy(device.prefix, type.bytes, 4);  // lo's hardware address is all zero
        id_ = ComID_ToString(&device);
    }
    std::string Card(const std::string& name) { return root.file("mnt/Tulo/" + name); }
    std::string Flash(const std::string& name) { return root.file("etc/" + name); }
    static bool WriteBytes(const std::string& path, const std::vector<uint8_t>& b)
    {
        return WriteFileText(path, std::string(b.begin(), b.end()));
    }
    // A trust record with one owner, as the unit writes it, moved onto the card.
    void OwnerRecordOnCard(const std::string& name)
    {
        ASSERT_EQ(0, OwnerTrust_Initialize());
        ComPublicKey* k = otk::OwnerKey(0, OwnerTrustKeyType_Owner, true);
        ASSERT_EQ(0, OwnerTrust_AddOwner(k));
        otk::Dispose(k);
        OwnerTrust_Dispose();
        ASSERT_EQ(0, rename(Flash("tulo/owner.trust").c_str(), Card(name).c_str()));
        remove(Flash("tulo/owner.trust.bak").c_str());
        remove(Flash("tulo/owner.trust.tmp").c_str());
    }
    // An older installation's card: the wrap key and key pair as the unit made them, a CA
    // bundle of no format the unit reads, and the trust record with its backup.
    void OlderInstallationOnCard()
    {
        ASSERT_EQ(1, ComID_Parse(id_.c_str(), &g_TuloCore.deviceId));
        ASSERT_EQ(0, TuloCore_InitializeKey());
        ASSERT_EQ(Flash("tulo/certs/" + id_ + ".private"), ComPrivateKey_GetPath(id_.c_str()));
        for (const auto& [from, to] : CardFiles()) {
            if (from == "owner.trust" || from == "owner.trust.bak" || from == "certs/ca-bundle.crt") continue;
            ASSERT_TRUE(WriteFileText(Card(from), ReadFileText(Flash(to))));
        }
        std::string pem;
        for (int i = 0; pem.size() < 3000; i++) pem += "-----BEGIN CERTIFICATE-----\nMIIB" + std::to_string(i) + "\n";
        ASSERT_TRUE(WriteFileText(Card("certs/ca-bundle.crt"), pem));
        OwnerRecordOnCard("owner.trust");
        ASSERT_TRUE(WriteFileText(Card("owner.trust.bak"), ReadFileText(Card("owner.trust"))));
        ClearFlash();
    }
    // Card name -> flash name of every file an older installation moves.
    std::vector<std::pair<std::string, std::string>> CardFiles()
    {
        return {{id_ + ".key", "wrap.key"},
                {"certs/" + id_ + ".private", "tulo/certs/" + id_ + ".private"},
                {"certs/" + id_ + ".public", "tulo/certs/" + id_ + ".public"},
                {"certs/ca-bundle.crt", "tulo/certs/ca-bundle.crt"},
                {"owner.trust", "tulo/owner.trust"},
                {"owner.trust.bak", "tulo/owner.trust.bak"}};
    }
    void ClearFlash()
    {
        std::filesystem::remove_all(Flash("tulo"));
        std::filesystem::remove(Flash("wrap.key"));
        std::filesystem::remove(Flash("wrap.key.tmp"));
        std::filesystem::remove(Flash("sysupgrade.conf"));
        ASSERT_EQ(0, Folder_CreateRecursive(Flash("tulo/certs").c_str()));
    }
    // The flash as a start after the migration finds it: every card file byte for byte, no
    // ".tmp" left, and the device key in use is the card's.
    void ExpectMigrated()
    {
        for (const auto& [from, to] : CardFiles()) {
            SCOPED_TRACE(to);
            EXPECT_EQ(ReadFileText(Card(from)), ReadFileText(Flash(to)));
            EXPECT_FALSE(std::filesystem::exists(Flash(to + ".tmp")));
        }
        EXPECT_EQ("/etc/tulo/\n/etc/wrap.key\n", ReadFileText(Flash("sysupgrade.conf")));
        EXPECT_EQ(0, TuloCore_InitializeKey());
        EXPECT_EQ(ReadFileText(Card("certs/" + id_ + ".private")), ReadFileText(Flash("tulo/certs/" + id_ + ".private")));
        EXPECT_EQ(ReadFileText(Card("certs/" + id_ + ".public")), ReadFileText(Flash("tulo/certs/" + id_ + ".public")));
    }
    std::string id_;
};

int s_stopAt = -1;
void StopHere(int step)
{
    if (step == s_stopAt) raise(SIGKILL);
}

}  // namespace

TEST_F(MigrateTest, AMigrationKilledAtAnyStepIsCompletedByTheNextStart)
{
    OlderInstallationOnCard();
    int steps = 0;
    for (;; steps++) {
        SCOPED_TRACE("killed before change " + std::to_string(steps));
        ClearFlash();
        pid_t child = fork();
        ASSERT_LE(0, child);
        if (child == 0) {
            s_stopAt = steps;
            Storage_Migrate_StepHook = StopHere;
            Storage_Migrate_Run();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
        EXPECT_EQ(0, Storage_Migrate_Run());
        ExpectMigrated();
        if (!killed || HasFailure()) break;
    }
    EXPECT_LT(20, steps);  // every file's create, writes, sync and rename, the folders, the keep list
}

// What earlier starts may have left on the flash: each is copied again, and the device key
// that comes up is the card's (a new key pair would be a new identity).
TEST_F(MigrateTest, DamagedFlashCopiesAreMadeAgainAndTheIdentityStays)
{
    OlderInstallationOnCard();
    struct Case {
        const char* what;
        std::string file;
        int keep;  // bytes of the card's copy left, -1 none
    } cases[] = {
        {"private key cut", "certs/" + id_ + ".private", 1024},
        {"private key empty", "certs/" + id_ + ".private", 0},
        {"public key never copied", "certs/" + id_ + ".public", -1},
        {"wrap key empty", id_ + ".key", 0},
        {"trust record empty", "owner.trust", 0},
        {"CA bundle cut", "certs/ca-bundle.crt", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearFlash();
        ASSERT_EQ(0, Storage_Migrate_Run());
        std::string flash;
        for (const auto& [from, to] : CardFiles())
            if (from == c.file) flash = Flash(to);
        ASSERT_FALSE(flash.empty());
        std::filesystem::remove(flash);
        if (c.keep >= 0) {
            ASSERT_TRUE(WriteFileText(flash, ReadFileText(Card(c.file)).substr(0, size_t(c.keep))));
        }
        EXPECT_EQ(0, Storage_Migrate_Run());
        ExpectMigrated();
    }
}

TEST_F(MigrateTest, ValidCardFilesAreCopiedToTheFlashOthersStay)
{
    OwnerRecordOnCard("owner.trust");
    ASSERT_TRUE(WriteFileText(Card(id_ + ".key"), std::string(32, 'k')));
    ASSERT_TRUE(WriteBytes(Card("certs/good.public"), otk::OwnerBlob(1, OwnerTrustKeyType_Owner, true)));
    ComPublicKey* forged = otk::OwnerKey(2, OwnerTrustKeyType_Owner, false, "x@y", 0, 3);  // signed by an owner key
    ASSERT_TRUE(WriteBytes(Card("certs/forged.public"), otk::Bytes(forged)));
    otk::Dispose(forged);
    ASSERT_TRUE(WriteFileText(Card("certs/junk.public"), "not a key record"));
    ASSERT_TRUE(WriteFileText(Card("certs/notes.txt"), "what is this"));
    ASSERT_TRUE(WriteFileText(Card("owner.trust.bak"), "damaged"));

    EXPECT_EQ(0, Storage_Migrate_Run());
    EXPECT_EQ(std::string(32, 'k'), ReadFileText(Flash("wrap.key")));
    EXPECT_EQ(1, File_Exist(Card(id_ + ".key").c_str()));  // the card copy stays
    EXPECT_EQ(1, File_Exist(Flash("tulo/certs/good.public").c_str()));
    EXPECT_EQ(1, File_Exist(Card("certs/good.public").c_str()));
    EXPECT_EQ("what is this", ReadFileText(Flash("tulo/certs/notes.txt")));  // a file of no known format as it is
    EXPECT_EQ(1, File_Exist(Flash("tulo/owner.trust").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(Flash("tulo/owner.trust").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    for (const char* refused : {"certs/forged.public", "certs/junk.public", "owner.trust.bak"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(1, File_Exist(Card(refused).c_str()));
        EXPECT_EQ(0, File_Exist(Flash(std::string("tulo/") + refused).c_str()));
    }
    EXPECT_EQ("/etc/tulo/\n/etc/wrap.key\n", ReadFileText(Flash("sysupgrade.conf")));

    // Nothing changes a second time; a flash file is never replaced by the card's.
    ASSERT_TRUE(WriteFileText(Card(id_ + ".key"), std::string(32, 'z')));
    EXPECT_EQ(0, Storage_Migrate_Run());
    EXPECT_EQ(std::string(32, 'k'), ReadFileText(Flash("wrap.key")));
    EXPECT_EQ("/etc/tulo/\n/etc/wrap.key\n", ReadFileText(Flash("sysupgrade.conf")));
}

TEST_F(MigrateTest, AfterAFactoryResetNoOwnerRecordComesBack)
{
    OwnerRecordOnCard("owner.trust.bak");
    ASSERT_TRUE(WriteFileText(Flash("tulo/trust-reset"), "reset\n"));
    EXPECT_EQ(0, Storage_Migrate_Run());
    EXPECT_EQ(0, File_Exist(Flash("tulo/owner.trust.bak").c_str()));
    EXPECT_EQ(0, File_Exist(Card("owner.trust.bak").c_str()));
}

TEST_F(MigrateTest, KeepLinesAreRecognisedAndAppendedOnALineOfTheirOwn)
{
    ASSERT_TRUE(WriteFileText(Flash("sysupgrade.conf"), "/etc/config\n \t/etc/tulo/ \t\r\n/etc/dropbear"));
    EXPECT_EQ(0, Migrate_EnsureConfLine("/etc/tulo/"));
    EXPECT_EQ(0, Migrate_EnsureConfLine("/etc/wrap.key"));
    EXPECT_EQ("/etc/config\n \t/etc/tulo/ \t\r\n/etc/dropbear\n/etc/wrap.key\n", ReadFileText(Flash("sysupgrade.conf")));
}

TEST_F(MigrateTest, ShippedBoardImageIsFoundByItsName)
{
    std::string dir = root.file("usr/lib/tulo/firmware");
    ASSERT_EQ(0, Folder_CreateRecursive(dir.c_str()));
    for (const char* name : {"M_v3_100.qzf", "M_v3_production_90.qzf", "M_v3_beta_120.qzf", "M_v3_0.qzf", "M_v0_5.qzf",
                             "M_v3_5.bin", "M_v3_-7.qzf", "M_v3_500.qzf.old", "N_v3_900.qzf", "M_v4_900.qzf"})
        ASSERT_TRUE(WriteFileText(dir + "/" + name, "image"));
    char path[McuInstall_MAX_PATH];
    uint32_t version = 0;
    ASSERT_EQ(0, McuInstall_FindRomFile("M", 3, 0, path, sizeof path, &version));
    EXPECT_STREQ("/usr/lib/tulo/firmware/M_v3_production_90.qzf", path);  // the wanted channel wins over a newer untagged one
    EXPECT_EQ(90u, version);
    ASSERT_EQ(0, McuInstall_FindRomFile("M", 3, 1, path, sizeof path, &version));
    EXPECT_EQ(120u, version);
    EXPECT_EQ(-3, McuInstall_FindRomFile("M", 9, 0, path, sizeof path, &version));
    EXPECT_EQ(-1, McuInstall_FindRomFile("", 3, 0, path, sizeof path, &version));
    EXPECT_EQ(-4, McuInstall_FindRomFile("M", 3, 0, path, 8, &version));
    ASSERT_EQ(0, Folder_Remove(dir.c_str()));
    EXPECT_EQ(-2, McuInstall_FindRomFile("M", 3, 0, path, sizeof path, &version));
}
