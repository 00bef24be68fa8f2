// tests/Libs/OwnerTrust/OwnerTrust_Store_test.cpp
// The trust record file: its byte layout and checksum, what a damaged file reads as, which copy
// a load takes and how it heals the others, and what a crash between the steps of a save leaves.
#include "Libs/OwnerTrust/OwnerTrust_Store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Libs/Folder.h"
#include "Libs/Linux/Platform.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/crc.h"
#include "OwnerTrustKeys.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutU16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// Rewrites the checksum of a record that a test edited.
void Reseal(Bytes& b)
{
    PutU16(b, b.size() - 2, crc16(OwnerTrust_Store_CRC_SEED, b.data() + 4, uint32_t(b.size() - 6)));
}

Bytes ReadFile(const std::string& path)
{
    std::string s = ReadFileText(path);
    return Bytes(s.begin(), s.end());
}

void WriteFile(const std::string& path, const Bytes& b)
{
    ASSERT_TRUE(WriteFileText(path, std::string(b.begin(), b.end())));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_OwnerTrust = OwnerTrustData{};
        ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo")));
        otk::CaptureLog();
    }
    void TearDown() override { g_OwnerTrust = OwnerTrustData{}; }

    TempRoot root;  // first: the paths below resolve under it
    std::string primary = Platform_Path("/etc/tulo/owner.trust");
    std::string bak = primary + ".bak";
    std::string tmp = primary + ".tmp";

    // An unowned record whose first module-state byte marks it.
    static Bytes Marked(uint64_t sequence, uint8_t mark)
    {
        OwnerTrustRecord r;
        OwnerTrust_Store_RecordDefault(&r);
        r.sequence = sequence;
        r.moduleState[0] = mark;
        Bytes b(size_t(OwnerTrust_Store_RecordSize(&r)));
        EXPECT_EQ(int(b.size()), OwnerTrust_Store_Serialize(&r, b.data(), int32_t(b.size())));
        return b;
    }

    // Loads and returns the mark of the record taken, or -1 when none loads.
    int LoadMark(uint64_t* sequence = nullptr)
    {
        g_OwnerTrust = OwnerTrustData{};
        OwnerTrustRecord r;
        uint8_t* buffer = nullptr;
        int32_t result = OwnerTrust_Store_Load(&r, &buffer);
        if (result != 0) return -1;
        int mark = r.moduleState[0];
        if (sequence) *sequence = r.sequence;
        OwnerTrust_Store_DisposeBuffer(&buffer);
        return mark;
    }
};

// Two owners: owner 0 Pending with its key, owner 1 Verified with a master-signed key.
struct TwoOwners {
    Bytes key0 = otk::OwnerBlob(0);
    Bytes key1 = otk::OwnerBlob(1, OwnerTrustKeyType_Account);
    const char rights[12] = "abc#L!!!!;";
    OwnerTrustRecord r;
    TwoOwners()
    {
        OwnerTrust_Store_RecordDefault(&r);
        r.state = OwnerTrustState_Owned;
        r.sequence = 0x0102030405060708ull;
        uuid_Set(&r.owner0Id, otk::AllKeys().owner[0].id.bytes);
        r.key = key0.data();
        r.keyLen = uint16_t(key0.size());
        r.moduleState[63] = 0x77;
        r.rights = reinterpret_cast<const uint8_t*>(rights);
        r.rightsLen = 11;
        r.ownerCount = 2;
        r.owners[0] = {OwnerTrustOwnerState_Pending, key0.data(), uint16_t(key0.size())};
        r.owners[1] = {OwnerTrustOwnerState_Verified, key1.data(), uint16_t(key1.size())};
    }
};

}  // namespace

TEST_F(StoreTest, EmptyRecordMatchesTheLayoutByHand)
{
    const uint8_t digits[] = "123456789";
    EXPECT_EQ(0x1A4A, crc16(OwnerTrust_Store_CRC_SEED, digits, 9));

    Bytes expected = {'O', 'T', 'R', '1', 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    expected.resize(32, 0);                                        // owner0Id
    for (uint8_t b : {0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}) expected.push_back(b);  // lengths
    expected.resize(expected.size() + 64, 0);                      // module state
    expected.push_back(0x0A);
    expected.push_back(0x52);
    ASSERT_EQ(108u, expected.size());

    ASSERT_EQ(0, OwnerTrust_Store_Reset());
    EXPECT_EQ(expected, ReadFile(primary));
    EXPECT_EQ(1u, g_OwnerTrust.lastSequence);
    struct stat st;
    ASSERT_EQ(0, stat(primary.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_FALSE(Exists(tmp));
    EXPECT_FALSE(Exists(bak)) << "there was no primary to keep";
}

TEST_F(StoreTest, VersionThreeRecordMatchesTheLayoutByHand)
{
    TwoOwners t;
    ASSERT_EQ(3, OwnerTrust_Store_VersionFor(&t.r));
    Bytes expected = {'O', 'T', 'R', '1', 3, 2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    for (uint8_t byte : t.r.owner0Id.bytes) expected.push_back(byte);
    auto u16 = [&expected](size_t v) {
        expected.push_back(uint8_t(v >> 8));
        expected.push_back(uint8_t(v));
    };
    u16(t.key0.size());
    u16(0);
    u16(64);
    u16(0);
    u16(11);
    expected.push_back(2);
    expected.push_back(0);
    expected.insert(expected.end(), t.key0.begin(), t.key0.end());
    expected.resize(expected.size() + 63, 0);
    expected.push_back(0x77);
    expected.insert(expected.end(), t.rights, t.rights + 11);
    expected.push_back(0);
    expected.push_back(2);
    u16(t.key1.size());
    expected.insert(expected.end(), t.key1.begin(), t.key1.end());
    expected.resize(expected.size() + 2);
    Reseal(expected);

    Bytes out(size_t(OwnerTrust_Store_RecordSize(&t.r)));
    ASSERT_EQ(expected.size(), out.size());
    ASSERT_EQ(int(out.size()), OwnerTrust_Store_Serialize(&t.r, out.data(), int32_t(out.size())));
    EXPECT_EQ(expected, out);
    EXPECT_EQ(-3, OwnerTrust_Store_Serialize(&t.r, out.data(), int32_t(out.size()) - 1));

    OwnerTrustRecord back;
    ASSERT_EQ(0, OwnerTrust_Store_Deserialize(&back, out.data(), int32_t(out.size())));
    EXPECT_EQ(t.r.sequence, back.sequence);
    EXPECT_EQ(2u, back.state);
    EXPECT_EQ(2, back.ownerCount);
    EXPECT_EQ(OwnerTrustOwnerState_Pending, back.owners[0].state) << "owner 0 has no cert";
    EXPECT_EQ(t.key0, Bytes(back.owners[0].blob, back.owners[0].blob + back.owners[0].length));
    EXPECT_EQ(OwnerTrustOwnerState_Verified, back.owners[1].state);
    EXPECT_EQ(t.key1, Bytes(back.owners[1].blob, back.owners[1].blob + back.owners[1].length));
    EXPECT_STREQ("abc#L!!!!;", reinterpret_cast<const char*>(back.rights));
    EXPECT_EQ(0x77, back.moduleState[63]);

    // One owner of key type Owner is written as version 2; of type Account as version 3.
    OwnerTrustRecord one = t.r;
    one.ownerCount = 1;
    one.state = OwnerTrustState_Pending;
    EXPECT_EQ(2, OwnerTrust_Store_VersionFor(&one));
    one.key = t.key1.data();
    one.keyLen = uint16_t(t.key1.size());
    EXPECT_EQ(3, OwnerTrust_Store_VersionFor(&one));
}

TEST_F(StoreTest, DamagedFilesReadAsTheirCodes)
{
    TwoOwners t;
    Bytes v3(size_t(OwnerTrust_Store_RecordSize(&t.r)));
    OwnerTrust_Store_Serialize(&t.r, v3.data(), int32_t(v3.size()));
    Bytes v2 = Marked(5, 1);
    const size_t entry = v3.size() - 2 - t.key1.size() - 4;  // owner 1's entry
    Bytes share = otk::OwnerBlob(2, OwnerTrustKeyType_Share);
    Bytes dup = otk::OwnerBlob(0);

    struct Case {
        const char* what;
        const Bytes* base;
        std::function<void(Bytes&)> edit;
        bool reseal;
        int32_t code;
    };
    const Case cases[] = {
        {"good v2", &v2, [](Bytes&) {}, false, 0},
        {"good v3", &v3, [](Bytes&) {}, false, 0},
        {"41 bytes", &v2, [](Bytes& b) { b.resize(41); }, false, -2},
        {"over 16384", &v2, [](Bytes& b) { b.resize(16385); }, false, -2},
        {"magic", &v2, [](Bytes& b) { b[3] = '2'; }, true, -3},
        {"version 0", &v2, [](Bytes& b) { b[4] = 0; }, true, -4},
        {"version 4", &v2, [](Bytes& b) { b[4] = 4; }, true, -4},
        {"state 3", &v2, [](Bytes& b) { b[5] = 3; }, true, -5},
        {"owner count 9", &v3, [](Bytes& b) { b[42] = 9; }, true, -12},
        {"owners with state unowned", &v3, [](Bytes& b) { b[5] = 0; }, true, -13},
        {"module state 65", &v2, [](Bytes& b) { PutU16(b, 36, 65); }, true, -6},
        {"key over 1024", &v2, [](Bytes& b) { PutU16(b, 32, 1025); }, true, -7},
        {"cert over 1024", &v2, [](Bytes& b) { PutU16(b, 34, 1025); }, true, -7},
        {"rights over 1024", &v2, [](Bytes& b) { PutU16(b, 40, 1025); }, true, -10},
        {"v2 one byte longer", &v2, [](Bytes& b) { b.insert(b.end() - 2, 0); }, true, -8},
        {"v2 one byte shorter", &v2, [](Bytes& b) { b.erase(b.end() - 3); }, true, -8},
        {"checksum", &v2, [](Bytes& b) { b[20] ^= 1; }, false, -9},
        {"v1 read as such", &v2, [](Bytes& b) { b[4] = 1; b.erase(b.begin() + 40, b.begin() + 42); }, true, 0},
        {"owner 0 without blobs", &v3, [&](Bytes& b) { PutU16(b, 32, 0); b.erase(b.begin() + 44, b.begin() + 44 + long(t.key0.size())); }, true, -14},
        {"owner 0 without id", &v3, [](Bytes& b) { std::fill(b.begin() + 16, b.begin() + 32, 0); }, true, -15},
        {"entry cut short", &v3, [&](Bytes& b) { b.erase(b.begin() + long(entry) + 3, b.end() - 2); }, true, -16},
        {"entry reserved byte", &v3, [&](Bytes& b) { b[entry] = 1; }, true, -17},
        {"entry state 3", &v3, [&](Bytes& b) { b[entry + 1] = 3; }, true, -18},
        {"entry length 0", &v3, [&](Bytes& b) { PutU16(b, entry + 2, 0); }, true, -19},
        {"entry runs into the checksum", &v3, [&](Bytes& b) { PutU16(b, entry + 2, uint16_t(t.key1.size() + 1)); }, true, -16},
        {"entry blob unreadable", &v3, [&](Bytes& b) { b[entry + 4] = 9; }, true, -24},
        {"entry blob a Share key", &v3, [&](Bytes& b) {
             b.erase(b.begin() + long(entry) + 4, b.end() - 2);
             PutU16(b, entry + 2, uint16_t(share.size()));
             b.insert(b.end() - 2, share.begin(), share.end());
         }, true, -25},
        {"entry the same id as owner 0", &v3, [&](Bytes& b) {
             b.erase(b.begin() + long(entry) + 4, b.end() - 2);
             PutU16(b, entry + 2, uint16_t(dup.size()));
             b.insert(b.end() - 2, dup.begin(), dup.end());
         }, true, -26},
        {"v3 byte left over", &v3, [](Bytes& b) { b.insert(b.end() - 2, 0); }, true, -8},
        {"v3 owned without a verified owner", &v3, [&](Bytes& b) { b[entry + 1] = 1; }, true, -13},
        {"v3 pending with a verified owner", &v3, [](Bytes& b) { b[5] = 1; }, true, -13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = *c.base;
        c.edit(b);
        if (c.reseal) Reseal(b);
        OwnerTrustRecord r;
        EXPECT_EQ(c.code, OwnerTrust_Store_Deserialize(&r, b.data(), int32_t(b.size())));
    }
}

TEST_F(StoreTest, WriteRefusesWhatTheReaderRefuses)
{
    TwoOwners t;
    Bytes share = otk::OwnerBlob(2, OwnerTrustKeyType_Share);
    Bytes dup = otk::OwnerBlob(0);
    Bytes big(1025, 1);
    struct Case {
        const char* what;
        std::function<void(OwnerTrustRecord&)> edit;
        int32_t code;
    };
    const Case cases[] = {
        {"key over 1024", [&](OwnerTrustRecord& r) { r.keyLen = 1025; }, -2},
        {"cert over 1024", [&](OwnerTrustRecord& r) { r.cert = big.data(); r.certLen = 1025; }, -3},
        {"rights over 1024", [&](OwnerTrustRecord& r) { r.rightsLen = 1025; }, -5},
        {"nine owners", [](OwnerTrustRecord& r) { r.ownerCount = 9; }, -20},
        {"owners while unowned", [](OwnerTrustRecord& r) { r.state = 0; }, -21},
        {"entry state 0", [](OwnerTrustRecord& r) { r.owners[1].state = 0; }, -22},
        {"entry without blob", [](OwnerTrustRecord& r) { r.owners[1].blob = nullptr; }, -23},
        {"entry blob unreadable", [&](OwnerTrustRecord& r) { r.owners[1].blob = big.data(); r.owners[1].length = 10; }, -24},
        {"entry a Share key", [&](OwnerTrustRecord& r) { r.owners[1] = {1, share.data(), uint16_t(share.size())}; }, -25},
        {"entry owner 0 again", [&](OwnerTrustRecord& r) { r.owners[1] = {1, dup.data(), uint16_t(dup.size())}; }, -26},
        {"over 16384", [&](OwnerTrustRecord& r) { r.shares = big.data(); r.sharesLen = 16000; }, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OwnerTrustRecord r = t.r;
        c.edit(r);
        EXPECT_EQ(c.code, OwnerTrust_Store_RecordSize(&r));
        EXPECT_EQ(-2, OwnerTrust_Store_Save(&r));
    }
    EXPECT_FALSE(Exists(primary));
    EXPECT_FALSE(Exists(tmp));
    EXPECT_EQ(-1, OwnerTrust_Store_Save(nullptr));
}

// Which copy a load takes, and what the files are afterwards.
TEST_F(StoreTest, LoadTakesTheNewestValidCopyAndHealsTheOthers)
{
    Bytes damaged = Marked(9, 9);
    damaged[30] ^= 0xFF;
    struct Case {
        const char* what;
        Bytes primaryFile, bakFile, tmpFile;  // empty: absent
        int mark;                             // of the record loaded, -1 none
        uint64_t sequence;                    // the record's sequence after the load
        int primaryAfter, bakAfter;           // marks of the files afterwards, -1 absent, -2 damaged
    };
    const Case cases[] = {
        {"primary alone", Marked(3, 3), {}, {}, 3, 3, 3, -1},
        {"primary and bak of equal sequence: primary", Marked(4, 1), Marked(4, 2), {}, 1, 4, 1, 2},
        {"stale tmp of a lower sequence is removed", Marked(4, 1), Marked(3, 2), Marked(2, 5), 1, 4, 1, 2},
        {"damaged tmp is removed", Marked(4, 1), {}, damaged, 1, 4, 1, -1},
        {"damaged primary, bak 7: saved again as 8", damaged, Marked(7, 7), {}, 7, 8, 7, -2},
        {"tmp newer than primary: promoted", Marked(4, 1), Marked(3, 2), Marked(5, 3), 3, 5, 3, 1},
        {"nothing on disk", {}, {}, {}, -1, 0, -1, -1},
        {"nothing valid", damaged, damaged, damaged, -1, 0, -2, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& p : {primary, bak, tmp}) unlink(p.c_str());
        if (!c.primaryFile.empty()) WriteFile(primary, c.primaryFile);
        if (!c.bakFile.empty()) WriteFile(bak, c.bakFile);
        if (!c.tmpFile.empty()) WriteFile(tmp, c.tmpFile);
        uint64_t sequence = 0;
        EXPECT_EQ(c.mark, LoadMark(&sequence));
        if (c.mark >= 0) {
            EXPECT_EQ(c.sequence, sequence);
            EXPECT_EQ(c.sequence, g_OwnerTrust.lastSequence);
        }
        auto markOf = [](const std::string& path) {
            if (!Exists(path)) return -1;
            Bytes b = ReadFile(path);
            OwnerTrustRecord r;
            return OwnerTrust_Store_Deserialize(&r, b.data(), int32_t(b.size())) == 0 ? int(r.moduleState[0]) : -2;
        };
        EXPECT_EQ(c.primaryAfter, markOf(primary));
        EXPECT_EQ(c.bakAfter, markOf(bak));
        if (c.mark >= 0) {
            EXPECT_FALSE(Exists(tmp));
        }
    }
}

// A save of generation 6 over 5 (with 4 in ".bak"), cut off after each of its steps. Every
// state loads a record at least as new as the last one reported saved, and the files are whole
// again afterwards.
TEST_F(StoreTest, CrashBetweenTheStepsOfASaveLosesNoReportedRecord)
{
    Bytes r4 = Marked(4, 4), r5 = Marked(5, 5), r6 = Marked(6, 6);
    Bytes cut(r6.begin(), r6.begin() + 50);
    struct Case {
        const char* step;
        Bytes primaryFile, bakFile, tmpFile;
        int mark;
    };
    const Case cases[] = {
        {"before the scratch file", r5, r4, {}, 5},
        {"scratch file half written", r5, r4, cut, 5},
        {"scratch file written, not synced: empty", r5, r4, Bytes{}, 5},
        {"scratch file written and synced", r5, r4, r6, 6},
        {"old bak removed", r5, {}, r6, 6},
        {"primary demoted to bak", {}, r5, r6, 6},
        {"scratch promoted", r6, r5, {}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        for (const std::string& p : {primary, bak, tmp}) unlink(p.c_str());
        if (!c.primaryFile.empty()) WriteFile(primary, c.primaryFile);
        if (!c.bakFile.empty()) WriteFile(bak, c.bakFile);
        if (c.tmpFile.size() || std::string(c.step).find("empty") != std::string::npos) WriteFile(tmp, c.tmpFile);
        EXPECT_EQ(c.mark, LoadMark());
        EXPECT_FALSE(Exists(tmp));
        // The primary now holds what was loaded, and a second load (a second crash) agrees.
        EXPECT_EQ(c.mark, LoadMark());
        Bytes now = ReadFile(primary);
        OwnerTrustRecord r;
        ASSERT_EQ(0, OwnerTrust_Store_Deserialize(&r, now.data(), int32_t(now.size())));
        EXPECT_EQ(c.mark, r.moduleState[0]);
    }
}

TEST_F(StoreTest, FailedStepsAreReportedAndKeepTheLastRecord)
{
    ASSERT_EQ(0, OwnerTrust_Store_Reset());
    Bytes first = ReadFile(primary);
    OwnerTrustRecord r;
    OwnerTrust_Store_RecordDefault(&r);
    r.moduleState[0] = 1;

    // The scratch file cannot be created (a folder stands in its place).
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    EXPECT_EQ(-5, OwnerTrust_Store_Save(&r));
    EXPECT_EQ(1u, g_OwnerTrust.lastSequence);
    EXPECT_EQ(first, ReadFile(primary));
    ASSERT_EQ(0, rmdir(tmp.c_str()));

    // The primary cannot be moved aside (a non-empty folder is where ".bak" goes).
    ASSERT_EQ(0, mkdir(bak.c_str(), 0700));
    WriteFileText(bak + "/x", "x");
    EXPECT_EQ(-6, OwnerTrust_Store_Save(&r));
    EXPECT_EQ(first, ReadFile(primary));
    EXPECT_EQ(1u, g_OwnerTrust.lastSequence);
    EXPECT_GE(otk::CountLines("Could not demote the primary record"), 1);
    unlink((bak + "/x").c_str());
    rmdir(bak.c_str());

    EXPECT_EQ(0, OwnerTrust_Store_Save(&r));
    EXPECT_EQ(2u, g_OwnerTrust.lastSequence);
    EXPECT_EQ(first, ReadFile(bak));
}

TEST_F(StoreTest, SelfHealThatCannotBeWrittenSchedulesARetry)
{
    Bytes damaged = Marked(9, 9);
    damaged[30] ^= 0xFF;
    WriteFile(primary, damaged);
    WriteFile(bak, Marked(7, 7));
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    WriteFileText(tmp + "/x", "x");
    EXPECT_EQ(7, LoadMark());
    EXPECT_EQ(-5, g_OwnerTrust.persistError);
    EXPECT_EQ(0u, g_OwnerTrust.retryAt);
    EXPECT_EQ(1, otk::CountLines("Self-heal failed: -5"));
    EXPECT_EQ(damaged, ReadFile(primary)) << "nothing was moved";
    EXPECT_EQ(Marked(7, 7), ReadFile(bak));
}
