// tests/Libs/Communication/ComKeyRecords_test.cpp
// Public- and private-key records, their files and the wrap key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/crc.h"
#include "Libs/wrap_key.h"
#include "support/TestSupport.h"

namespace {

const char* kKeyId = "2f6c1f7e-8d4a-4b8e-9a51-3c0de1a2b3c4";
const char* kIssuerId = "9b1d2c3e-4f50-4617-a8b9-cadbecfd0e1f";

// 1024-bit keys are made once for the whole program.
class KeyRecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        subject = new ComPrivateKey;
        issuer = new ComPrivateKey;
        ASSERT_EQ(0, ComPrivateKey_Initialize(subject, nullptr, 1));
        ASSERT_EQ(0, ComPrivateKey_Generate(subject, ComKey_Size_1024, kKeyId, 1));
        ASSERT_EQ(0, ComPrivateKey_Initialize(issuer, nullptr, 2));
        ASSERT_EQ(0, ComPrivateKey_Generate(issuer, ComKey_Size_1024, kIssuerId, 2));
        ASSERT_EQ(0, ComKey_ToBytes(subject->key, ComKey_KIND_PRIVATE, subjectDer, sizeof subjectDer, &subjectDerLength));
    }
    static void TearDownTestSuite()
    {
        ComPrivateKey_Dispose(subject);
        ComPrivateKey_Dispose(issuer);
        delete subject;
        delete issuer;
    }
    // A fresh unlocked private record holding the subject key.
    static void FreshSubject(ComPrivateKey* out)
    {
        ASSERT_EQ(0, ComPrivateKey_Initialize(out, nullptr, 1));
        uint8_t bytes[2048];
        uint32_t n = sizeof bytes;
        ASSERT_GT(ComPrivateKey_ToBytes(subject, bytes, &n), 0);
        ASSERT_GT(ComPrivateKey_FromBytes(out, bytes, &n), 0);
        ASSERT_TRUE(ComPrivateKey_IsUnlocked(out));
    }
    static void PublicOf(ComPrivateKey* key, ComPublicKey* out)
    {
        ASSERT_EQ(0, ComPublicKey_Initialize(out, nullptr, 0));
        ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(key, out));
    }
    TempRoot root;
    static ComPrivateKey* subject;
    static ComPrivateKey* issuer;
    static uint8_t subjectDer[ComKey_MAX_DER];
    static uint32_t subjectDerLength;
};
ComPrivateKey* KeyRecordTest::subject = nullptr;
ComPrivateKey* KeyRecordTest::issuer = nullptr;
uint8_t KeyRecordTest::subjectDer[ComKey_MAX_DER];
uint32_t KeyRecordTest::subjectDerLength = 0;

uint16_t CheckField(const uint8_t* record, uint32_t length)
{
    return (uint16_t)(record[length - 2] << 8 | record[length - 1]);
}

// Rewrites the check of a record whose body was edited.
void Reseal(std::vector<uint8_t>& record, uint16_t seed)
{
    uint16_t n = (uint16_t)(record[1] << 8 | record[2]);
    uint16_t c = crc16(seed, record.data() + 3, n);
    record[3 + n] = (uint8_t)(c >> 8);
    record[4 + n] = (uint8_t)c;
}

std::vector<uint8_t> ToBytes(ComPublicKey* pub)
{
    std::vector<uint8_t> out(4096);
    uint32_t n = (uint32_t)out.size();
    EXPECT_GT(ComPublicKey_ToBytes(pub, out.data(), &n), 0);
    out.resize(n);
    return out;
}

bool SameKey(ComKey* privateKey, ComPublicKey* pub)
{
    uint8_t sig[256];
    uint32_t n = sizeof sig;
    if (ComKey_CreateSignature(privateKey, (const uint8_t*)"probe", 5, sig, &n) != 0)
        return false;
    return ComKey_VerifySignature(ComPublicKey_GetKey(pub), (const uint8_t*)"probe", 5, sig, n) == 0;
}

int Mode(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
}

void WriteDeviceWrapKey()
{
    uint8_t wrap[32];
    memset(wrap, 0x5A, sizeof wrap);
    ASSERT_EQ(0, mkdir(Platform_Path("/etc"), 0755));
    ASSERT_EQ(0, wrap_key_write(kKeyId, wrap));
}

}  // namespace

TEST_F(KeyRecordTest, PublicRecordSizesAndCheck)
{
    ComPublicKey pub;
    PublicOf(subject, &pub);
    ASSERT_EQ(0, ComPublicKey_SetMail(&pub, "owner@example.com"));
    const uint32_t m = 17, d = pub.derLength;
    struct Case { uint8_t version; bool sign; uint32_t n; };
    const Case cases[] = {
        {2, false, 31 + m + d},
        {3, false, 32 + m + d},
        {3, true, 32 + m + d + 16 + 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        ASSERT_EQ(0, ComPublicKey_SetVersion(&pub, c.version));
        if (c.sign) {
            ASSERT_EQ(0, ComPublicKey_Sign(&pub, 1234, issuer->id.bytes, issuer->key));
        }
        std::vector<uint8_t> bytes = ToBytes(&pub);
        ASSERT_EQ(c.n + 5, bytes.size());
        EXPECT_EQ((int)c.n, ComPublicKey_GetBytesSize(&pub));
        EXPECT_EQ(c.version, bytes[0]);
        EXPECT_EQ(c.n, (uint32_t)(bytes[1] << 8 | bytes[2]));
        uint16_t check = CheckField(bytes.data(), bytes.size());
        EXPECT_EQ(crc16(0xAFAF, bytes.data() + 3, c.n), check);
        EXPECT_EQ(0, check & ~0xAFAF);
    }
    EXPECT_EQ(-1, ComPublicKey_SetVersion(&pub, 1));
    EXPECT_EQ(-1, ComPublicKey_SetMail(&pub, std::string(65, 'a').c_str()));
    ComPublicKey_Dispose(&pub);
}

TEST_F(KeyRecordTest, CertificateSignVerifyAndTamper)
{
    ComPublicKey pub, issuerPub;
    PublicOf(subject, &pub);
    PublicOf(issuer, &issuerPub);
    ComPublicKey_SetMail(&pub, "a@b.c");
    ASSERT_EQ(0, ComPublicKey_Sign(&pub, 1700000000000ull, issuer->id.bytes, issuer->key));
    std::vector<uint8_t> bytes = ToBytes(&pub);

    ComPublicKey back;
    ASSERT_EQ(0, ComPublicKey_Initialize(&back, nullptr, 0));
    uint32_t n = (uint32_t)bytes.size();
    ASSERT_EQ((int)bytes.size(), ComPublicKey_FromBytes(&back, bytes.data(), &n));
    EXPECT_TRUE(back.isSigned);
    EXPECT_FALSE(back.verified);
    EXPECT_STREQ("a@b.c", back.mail);
    EXPECT_EQ(1700000000000ull, back.time);
    EXPECT_EQ(0, ComPublicKey_Verify(&back, ComPublicKey_GetKey(&issuerPub)));
    EXPECT_TRUE(back.verified);
    EXPECT_EQ(-6, ComPublicKey_Verify(&back, ComPublicKey_GetKey(&back))) << "wrong issuer";

    // Version 3 signs the mail: a changed mail no longer verifies.
    ComPublicKey_SetMail(&back, "x@b.c");
    EXPECT_EQ(-6, ComPublicKey_Verify(&back, ComPublicKey_GetKey(&issuerPub)));

    // A self-signed record is verified while it loads.
    ASSERT_EQ(0, ComPublicKey_Sign(&issuerPub, 5, issuer->id.bytes, issuer->key));
    bytes = ToBytes(&issuerPub);
    n = (uint32_t)bytes.size();
    ASSERT_GT(ComPublicKey_FromBytes(&back, bytes.data(), &n), 0);
    EXPECT_TRUE(back.verified && back.selfSignedVerified);

    // Signature bits 0 load unsigned into the same, previously signed record.
    ComPublicKey plain;
    PublicOf(subject, &plain);
    bytes = ToBytes(&plain);
    n = (uint32_t)bytes.size();
    ASSERT_GT(ComPublicKey_FromBytes(&back, bytes.data(), &n), 0);
    EXPECT_FALSE(back.isSigned || back.verified || back.selfSignedVerified);
    EXPECT_EQ(-5, ComPublicKey_Verify(&back, ComPublicKey_GetKey(&issuerPub)));
    for (ComPublicKey* p : {&pub, &issuerPub, &back, &plain})
        ComPublicKey_Dispose(p);
}

TEST_F(KeyRecordTest, PublicRecordVersionsAndMailLimits)
{
    ComPublicKey pub;
    PublicOf(subject, &pub);
    ComPublicKey_SetVersion(&pub, 2);
    std::vector<uint8_t> v2 = ToBytes(&pub);  // mail length 0
    // Version 1: the same body without the mail length byte.
    std::vector<uint8_t> v1(v2);
    v1.erase(v1.begin() + 3 + 16);
    v1[0] = 1;
    uint16_t n1 = (uint16_t)(v1.size() - 5);
    v1[1] = (uint8_t)(n1 >> 8);
    v1[2] = (uint8_t)n1;
    Reseal(v1, 0xAFAF);
    ComPublicKey back;
    ComPublicKey_Initialize(&back, nullptr, 0);
    uint32_t n = (uint32_t)v1.size();
    ASSERT_EQ((int)v1.size(), ComPublicKey_FromBytes(&back, v1.data(), &n));
    EXPECT_EQ(2, back.version);
    EXPECT_EQ(v2, ToBytes(&back)) << "written back as version 2 with mail length 0";

    // A 65-byte mail: skipped in version 2, refused in version 3.
    for (uint8_t version : {2, 3}) {
        SCOPED_TRACE(version);
        ComPublicKey_SetVersion(&pub, version);
        std::vector<uint8_t> b = ToBytes(&pub);
        b.insert(b.begin() + 3 + 17, 65, 'm');
        b[3 + 16] = 65;
        uint16_t nb = (uint16_t)(b.size() - 5);
        b[1] = (uint8_t)(nb >> 8);
        b[2] = (uint8_t)nb;
        Reseal(b, 0xAFAF);
        n = (uint32_t)b.size();
        int r = ComPublicKey_FromBytes(&back, b.data(), &n);
        if (version == 2) {
            EXPECT_GT(r, 0);
            EXPECT_STREQ("", back.mail);
        } else {
            EXPECT_EQ(-11, r);
            EXPECT_FALSE(ComPublicKey_IsValid(&back));
        }
    }
    ComPublicKey_Dispose(&pub);
    ComPublicKey_Dispose(&back);
}

TEST_F(KeyRecordTest, PublicRecordParseErrors)
{
    ComPublicKey pub;
    PublicOf(subject, &pub);
    ComPublicKey_SetVersion(&pub, 2);
    const std::vector<uint8_t> good = ToBytes(&pub);
    const size_t bitsAt = 3 + 16 + 1 + 8;          // key bits after uuid, mail length, time
    const size_t sigBitsAt = good.size() - 2 - 2;  // last field of an unsigned body
    struct Case { const char* name; int result; size_t at; uint8_t value; bool reseal; size_t cut; };
    const Case cases[] = {
        {"short", -1, 0, 0, false, 4},
        {"version 0", -2, 0, 0, false, 0},
        {"version 4", -2, 0, 4, false, 0},
        {"body past the bytes", -3, 0, 0, false, 1},
        {"check", -4, 40, 0x77, false, 0},
        {"key bits", -5, bitsAt + 1, 0x01, true, 0},
        {"signature bits", -8, sigBitsAt + 1, 0x01, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b(good);
        if (c.cut)
            b.resize(c.cut == 4 ? 4 : b.size() - c.cut);
        else
            // A random record may already hold the value there: then flip it, so the byte
            // always changes.
            b[c.at] = b[c.at] == c.value ? (uint8_t)~c.value : c.value;
        if (c.reseal)
            Reseal(b, 0xAFAF);
        ComPublicKey back;
        ComPublicKey_Initialize(&back, nullptr, 0);
        uint32_t n = (uint32_t)b.size();
        EXPECT_EQ(c.result, ComPublicKey_FromBytes(&back, b.data(), &n));
        EXPECT_FALSE(ComPublicKey_IsValid(&back));
        ComPublicKey_Dispose(&back);
    }
    ComPublicKey_Dispose(&pub);
}

// A 1024-bit key under a label of 2048 bits would pass every size check callers make.
TEST_F(KeyRecordTest, DeclaredKeyBitsMustBeTheKeysOwn)
{
    ComPublicKey pub;
    PublicOf(subject, &pub);
    ComPublicKey_SetVersion(&pub, 2);
    std::vector<uint8_t> b = ToBytes(&pub);
    const size_t publicBitsAt = 3 + 16 + 1 + 8;
    ASSERT_EQ(0x04, b[publicBitsAt]);
    b[publicBitsAt] = 0x08;
    Reseal(b, 0xAFAF);
    ComPublicKey back;
    ComPublicKey_Initialize(&back, nullptr, 0);
    uint32_t n = (uint32_t)b.size();
    EXPECT_EQ(-5, ComPublicKey_FromBytes(&back, b.data(), &n));
    EXPECT_FALSE(ComPublicKey_IsValid(&back));
    ComPublicKey_Dispose(&back);
    ComPublicKey_Dispose(&pub);

    // A private record: refused at once when plain, and at its unlocking when locked.
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "plain");
        ComPrivateKey k;
        FreshSubject(&k);
        if (locked) {
            ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&k, "pass"));
        }
        std::vector<uint8_t> bytes(2048);
        uint32_t length = (uint32_t)bytes.size();
        ASSERT_GT(ComPrivateKey_ToBytes(&k, bytes.data(), &length), 0);
        bytes.resize(length);
        const size_t privateBitsAt = 3 + 16 + 1 + 1 + 1;
        ASSERT_EQ(0x04, bytes[privateBitsAt]);
        bytes[privateBitsAt] = 0x08;
        Reseal(bytes, 0xFAFA);
        ComPrivateKey read;
        ComPrivateKey_Initialize(&read, nullptr, 0);
        length = (uint32_t)bytes.size();
        if (!locked) {
            EXPECT_EQ(-7, ComPrivateKey_FromBytes(&read, bytes.data(), &length));
        } else {
            ASSERT_GT(ComPrivateKey_FromBytes(&read, bytes.data(), &length), 0);
            EXPECT_EQ(nullptr, ComPrivateKey_UnlockWithPassphrase(&read, "pass", 1));
        }
        EXPECT_FALSE(ComPrivateKey_IsUnlocked(&read));
        ComPrivateKey_Dispose(&read);
        ComPrivateKey_Dispose(&k);
    }
}

TEST_F(KeyRecordTest, PublicFilesAndKeyType)
{
    ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
    ComPublicKey pub;
    PublicOf(subject, &pub);
    ASSERT_EQ(0, ComPublicKey_Save(&pub));
    std::string path = ComPublicKey_GetPath(kKeyId);
    EXPECT_EQ(0600, Mode(path));
    EXPECT_FALSE(File_Exist((path + ".tmp").c_str()));

    ComPublicKey loaded;
    EXPECT_EQ(1, ComPublicKey_Initialize(&loaded, kKeyId, 1));
    EXPECT_TRUE(SameKey(subject->key, &loaded));
    ComPublicKey_Dispose(&loaded);
    EXPECT_EQ(-4, ComPublicKey_Initialize(&loaded, kKeyId, 2)) << "stored type 1, caller expects 2";
    EXPECT_FALSE(ComPublicKey_IsValid(&loaded));
    ComPublicKey_Dispose(&loaded);
    EXPECT_EQ(-2, ComPublicKey_Initialize(&loaded, "not-a-uuid", 0));
    EXPECT_EQ(0, ComPublicKey_Initialize(&loaded, kIssuerId, 0)) << "no file";

    uint8_t fromRecord[16], fromFile[16];
    ASSERT_EQ(0, ComPublicKey_GetHash(&pub, fromRecord));
    ASSERT_EQ(0, ComPublicKey_GetHashFromFile(kKeyId, fromFile));
    EXPECT_EQ(0, memcmp(fromRecord, fromFile, 16));

    // A broken certificate file is deleted when it is loaded.
    ASSERT_TRUE(WriteFileText(path, "garbage"));
    EXPECT_EQ(-5, ComPublicKey_LoadFromFile(&loaded, path.c_str()));
    EXPECT_FALSE(File_Exist(path.c_str()));
    ComPublicKey_Dispose(&pub);
    ComPublicKey_Dispose(&loaded);
}

// A path longer than the record's file buffer is refused whole: cut, it would name another file,
// which a load of a broken certificate deletes and a save overwrites.
TEST_F(KeyRecordTest, TooLongPathTouchesNoOtherFile)
{
    std::string victim = root.path();
    while (victim.size() + 201 < Platform_MAX_PATH - 20) {
        victim += "/" + std::string(200, 'd');
        ASSERT_EQ(0, mkdir(victim.c_str(), 0755));
    }
    victim += "/" + std::string(Platform_MAX_PATH - 1 - victim.size() - 1, 'v');
    ASSERT_EQ(Platform_MAX_PATH - 1u, victim.size());
    ASSERT_TRUE(WriteFileText(victim, "kept"));
    std::string tooLong = victim + ".x";

    ComPublicKey pub;
    PublicOf(subject, &pub);
    ComPrivateKey key;
    FreshSubject(&key);
    EXPECT_EQ(-1, ComPublicKey_LoadFromFile(&pub, tooLong.c_str()));
    EXPECT_EQ(-1, ComPrivateKey_LoadFromFile(&key, tooLong.c_str()));
    EXPECT_EQ(-1, ComPublicKey_SaveToFile(&pub, tooLong.c_str()));
    EXPECT_EQ(-1, ComPrivateKey_SaveToFile(&key, tooLong.c_str()));
    EXPECT_EQ("kept", ReadFileText(victim));
    ComPublicKey_Dispose(&pub);
    ComPrivateKey_Dispose(&key);
}

TEST_F(KeyRecordTest, MasterRecordComesFromItsSettingNotTheCertFolder)
{
    ComPublicKey master;
    PublicOf(issuer, &master);
    ComPublicKey_SetVersion(&master, 3);
    ASSERT_EQ(0, ComPublicKey_Sign(&master, 0, issuer->id.bytes, issuer->key));
    ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo")));
    ASSERT_EQ(0, ComPublicKey_SaveToFile(&master, Platform_Path("/etc/tulo/master.public")));

    uint8_t id[16];
    ASSERT_EQ(0, ComPublicKey_GetMasterUUID(id));
    EXPECT_EQ(0, memcmp(id, issuer->id.bytes, 16));
    ComPublicKey loaded;
    EXPECT_EQ(1, ComPublicKey_Initialize(&loaded, kIssuerId, 0));
    EXPECT_TRUE(loaded.selfSignedVerified);
    EXPECT_FALSE(Folder_Exists(Platform_Path("/etc/tulo/certs")));
    ComPublicKey_Dispose(&loaded);

    ASSERT_TRUE(WriteFileText(Platform_Path("/etc/tulo/master.public"), "\x03\x00\x00\x00\x00"));
    EXPECT_EQ(0, ComPublicKey_GetMasterUUID(id));
    ComPublicKey_Dispose(&master);
}

TEST_F(KeyRecordTest, PrivateRecordSizesAndCheck)
{
    ComPrivateKey key;
    FreshSubject(&key);
    ComPrivateKey_SetMail(&key, "abc");
    struct Case { const char* name; uint8_t lockType; uint32_t extra; };
    const Case cases[] = {{"plain", 255, 0}, {"wrap", 1, 80}, {"passphrase", 2, 84}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComPrivateKey k;
        FreshSubject(&k);
        ComPrivateKey_SetMail(&k, "abc");
        if (c.lockType == 1) {
            ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&k, "pass"));
        } else if (c.lockType == 2) {
            ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&k, "pass", 2, 10000));
        }
        uint8_t bytes[2048];
        uint32_t n = sizeof bytes;
        ASSERT_GT(ComPrivateKey_ToBytes(&k, bytes, &n), 0);
        uint32_t body = 23 + 3 + k.dataLength + c.extra;
        EXPECT_EQ(body + 5, n);
        EXPECT_EQ(3, bytes[0]);
        EXPECT_EQ(c.lockType, bytes[3 + 16 + 1 + 3 + 1]);
        uint16_t check = CheckField(bytes, n);
        EXPECT_EQ(crc16(0xFAFA, bytes + 3, body), check);
        EXPECT_EQ(0, check & ~0xFAFA);
        ComPrivateKey_Dispose(&k);
    }
    ComPrivateKey_Dispose(&key);
}

TEST_F(KeyRecordTest, WrapLockedKeySurvivesSaveAndLoad)
{
    WriteDeviceWrapKey();
    ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
    ComPrivateKey key;
    FreshSubject(&key);
    ASSERT_EQ(0, ComPrivateKey_Lock(&key));
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&key));
    EXPECT_EQ(1, key.lockType);
    EXPECT_EQ(-1, ComPrivateKey_Lock(&key));
    EXPECT_NE(0, memcmp(key.data, subjectDer, 64)) << "the data at rest is not the DER";
    ASSERT_EQ(0, ComPrivateKey_Save(&key));
    std::string path = ComPrivateKey_GetPath(kKeyId);
    EXPECT_EQ(0600, Mode(path));

    ComPrivateKey loaded;
    ASSERT_EQ(1, ComPrivateKey_Initialize(&loaded, kKeyId, 1));
    EXPECT_FALSE(ComPrivateKey_IsUnlocked(&loaded));
    ComKey* unlocked = ComPrivateKey_SoftUnlock(&loaded);
    ASSERT_NE(nullptr, unlocked);
    ComPublicKey pub;
    PublicOf(subject, &pub);
    EXPECT_TRUE(SameKey(unlocked, &pub));
    EXPECT_EQ(1, loaded.lockType) << "soft unlock leaves the stored form";

    // A wrong wrap key does not unlock.
    ComPrivateKey other;
    ASSERT_EQ(1, ComPrivateKey_Initialize(&other, kKeyId, 1));
    other.salt[0] ^= 1;
    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&other));

    // A broken private file is kept.
    ASSERT_TRUE(WriteFileText(path, "garbage"));
    EXPECT_EQ(-5, ComPrivateKey_LoadFromFile(&other, nullptr));
    EXPECT_TRUE(File_Exist(path.c_str()));
    for (ComPrivateKey* k : {&key, &loaded, &other})
        ComPrivateKey_Dispose(k);
    ComPublicKey_Dispose(&pub);
}

TEST_F(KeyRecordTest, GeneratingOverALoadedLockedRecordLocksAgain)
{
    WriteDeviceWrapKey();
    ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
    ComPrivateKey key;
    FreshSubject(&key);
    ASSERT_EQ(0, ComPrivateKey_Lock(&key));
    ASSERT_EQ(0, ComPrivateKey_Save(&key));
    ComPrivateKey again;
    ASSERT_EQ(1, ComPrivateKey_Initialize(&again, kKeyId, 1));
    ASSERT_EQ(1, again.lockType);
    ASSERT_EQ(0, ComPrivateKey_Generate(&again, ComKey_Size_1024, nullptr, 1));
    EXPECT_STREQ(kKeyId, again.id.text);
    ASSERT_EQ(0, ComPrivateKey_Lock(&again)) << "fresh plain data must be lockable";
    ASSERT_EQ(0, ComPrivateKey_Save(&again));
    ComPrivateKey loaded;
    ASSERT_EQ(1, ComPrivateKey_Initialize(&loaded, kKeyId, 1));
    EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(&loaded));
    for (ComPrivateKey* k : {&key, &again, &loaded})
        ComPrivateKey_Dispose(k);
    EXPECT_EQ(-5, ComPrivateKey_Generate(&key, 1, nullptr, 0));
    EXPECT_EQ(-1, ComPrivateKey_Generate(&key, 3, nullptr, 1));
}

TEST_F(KeyRecordTest, PassphraseLocks)
{
    // Lock type 1 from a passphrase unlocks through the ".pwd" file when there is no wrap key.
    ComPrivateKey key;
    FreshSubject(&key);
    EXPECT_EQ(-3, ComPrivateKey_Lock(&key)) << "no wrap key";
    EXPECT_TRUE(ComPrivateKey_IsUnlocked(&key));
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&key, "correct horse"));
    EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&key)) << "neither wrap key nor passphrase file";
    ASSERT_TRUE(WriteFileText(root.file(std::string(kKeyId) + ".pwd"), "correct horse"));
    EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(&key));
    ComPrivateKey_Dispose(&key);

    // Lock type 2: PBKDF2-HMAC-SHA256 with the stored count; at least 10000 iterations.
    FreshSubject(&key);
    EXPECT_EQ(-6, ComPrivateKey_LockWithPassphraseType(&key, "pw", 2, 9999));
    EXPECT_EQ(-3, ComPrivateKey_LockWithPassphraseType(&key, "", 2, 10000));
    ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&key, "correct horse", 2, 10000));
    EXPECT_EQ(-1, ComPrivateKey_LockWithPassphrase(&key, "x"));
    EXPECT_EQ(nullptr, ComPrivateKey_UnlockWithPassphrase(&key, "wrong", 1));
    EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(&key)) << "through the .pwd file";
    ComPrivateKey_SoftLock(&key);
    EXPECT_NE(nullptr, ComPrivateKey_UnlockWithPassphrase(&key, "correct horse", 1));

    uint8_t bytes[2048];
    uint32_t n = sizeof bytes;
    ASSERT_GT(ComPrivateKey_ToBytes(&key, bytes, &n), 0);
    ComPrivateKey back;
    ComPrivateKey_Initialize(&back, nullptr, 0);
    std::vector<uint8_t> rec(bytes, bytes + n);
    uint32_t len = n;
    EXPECT_GT(ComPrivateKey_FromBytes(&back, rec.data(), &len), 0) << "10000 accepted";
    // The count is the body's last field.
    rec[n - 3] = 0x0F;  // 10000 = 0x2710 -> 0x270F = 9999
    Reseal(rec, 0xFAFA);
    len = n;
    EXPECT_EQ(-9, ComPrivateKey_FromBytes(&back, rec.data(), &len));
    ComPrivateKey_Dispose(&key);
    ComPrivateKey_Dispose(&back);

    char text[33];
    ComPrivateKey_GeneratePassphrase(text, 32);
    EXPECT_EQ(32u, strlen(text));
    EXPECT_EQ(nullptr, strpbrk(text, " \"'\\`,"));
}

TEST_F(KeyRecordTest, WrapKeyFiles)
{
    uint8_t key[32], other[32], out[32];
    memset(key, 1, sizeof key);
    memset(other, 2, sizeof other);
    EXPECT_EQ(1, wrap_key_read(kKeyId, out));

    // Without "/etc" the global file cannot be made: the device file is written and found again.
    ASSERT_EQ(0, wrap_key_write(kKeyId, key));
    EXPECT_TRUE(File_Exist(wrap_key_GetDevicePath(kKeyId)));
    EXPECT_EQ(0600, Mode(root.file(std::string(kKeyId) + ".key")));
    ASSERT_EQ(0, wrap_key_read(kKeyId, out));
    EXPECT_EQ(0, memcmp(key, out, 32));
    EXPECT_EQ(0, wrap_key_generate(kKeyId, out));
    EXPECT_EQ(0, memcmp(key, out, 32));

    // The global file wins once it exists and is never replaced.
    ASSERT_EQ(0, mkdir(Platform_Path("/etc"), 0755));
    ASSERT_EQ(0, wrap_key_write(kKeyId, other));
    EXPECT_EQ(0600, Mode(Platform_Path("/etc/wrap.key")));
    EXPECT_EQ(1, wrap_key_write(kKeyId, key));
    ASSERT_EQ(0, wrap_key_read(kKeyId, out));
    EXPECT_EQ(0, memcmp(other, out, 32));
    EXPECT_EQ(std::string(32, '\x01'), ReadFileText(root.file(std::string(kKeyId) + ".key")));

    ASSERT_TRUE(WriteFileText(Platform_Path("/etc/wrap.key"), "short"));
    EXPECT_EQ(-2, wrap_key_read(kKeyId, out));
    EXPECT_EQ(1, wrap_key_generate(kKeyId, out));
}

TEST(ComPrivateKeyDerive, VectorsPerLockType)
{
    ComPrivateKey record;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&record, nullptr, 0));
    for (int i = 0; i < 64; i++)
        record.salt[i] = (uint8_t)i;
    struct Case { uint8_t lockType; uint32_t iterations; int result; const char* hex; };
    const Case cases[] = {
        {2, 10000, 0, "5746e679cd6699151b4901fdec305ddd8c49ad2ffb53925fe9e98954a55999eb"},  // HMAC-SHA256
        {1, 0, 0, "4094212902f33985f00c446d1799d8eda49e1c9dec3c7af6f66df84f6b05ebef"},      // HMAC-MD5, 1024
        {2, 9999, -2, nullptr},
        {0, 0, -4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lockType * 100000 + c.iterations);
        record.lockType = c.lockType;
        record.iterations = c.iterations;
        ZEL_AESKey key = {};
        ASSERT_EQ(c.result, ComPrivateKey_DeriveFromPassphrase(&record, "correct horse", &key));
        if (!c.hex)
            continue;
        char text[65];
        for (int i = 0; i < 32; i++)
            snprintf(text + 2 * i, 3, "%02x", key.key[i]);
        EXPECT_STREQ(c.hex, text);
    }
    ComPrivateKey_Dispose(&record);
}
