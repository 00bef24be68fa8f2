// First start: keys, certificates and trust files move from the card to the flash only when
// missing there and only once they read as what they claim; the card copies go; after a
// factory reset no owner record comes back; the keep list gains its lines once. And the
// shipped board image is found by its strictly read name.
#include "Storage_Migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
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
    std::string id_;
};

}  // namespace

TEST_F(MigrateTest, ValidCardFilesMoveToTheFlashOthersStay)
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
    EXPECT_EQ(0, File_Exist(Card(id_ + ".key").c_str()));  // no key stays on the removable card
    EXPECT_EQ(1, File_Exist(Flash("tulo/certs/good.public").c_str()));
    EXPECT_EQ(0, File_Exist(Card("certs/good.public").c_str()));
    EXPECT_EQ(1, File_Exist(Flash("tulo/owner.trust").c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(Flash("tulo/owner.trust").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    for (const char* refused : {"certs/forged.public", "certs/junk.public", "certs/notes.txt", "owner.trust.bak"}) {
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
