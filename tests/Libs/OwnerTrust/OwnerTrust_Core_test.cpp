// tests/Libs/OwnerTrust/OwnerTrust_Core_test.cpp
// Ownership as a started core serves it: the stored record decides what the "Core" session
// lets through, the rights list is read and set there, and a unit whose record cannot be read
// runs locked until the factory reset.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Libs/Args.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/SystemTime.h"
#include "OwnerTrustKeys.h"
#include "TuloController.h"
#include "TuloCore.h"
#include "support/Network.h"

namespace {

const uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
enum { kOwner = 0, kStranger = 4 };

class CoreOwnershipTest : public otk::Fixture {
protected:
    void SetUp() override
    {
        otk::Fixture::SetUp();
        UseLoopbackNetwork();
    }
    void TearDown() override
    {
        TuloCore_Dispose();
        Args_Dispose();
        otk::Fixture::TearDown();
    }
    // A trust record with one Verified owner, written before the core starts.
    void WriteOwnedRecord()
    {
        ASSERT_EQ(0, OwnerTrust_Initialize());
        ComPublicKey* k = otk::OwnerKey(kOwner, OwnerTrustKeyType_Owner, true);
        ASSERT_EQ(0, OwnerTrust_AddOwner(k));
        otk::Dispose(k);
        OwnerTrust_Dispose();
    }
    // A request as the session layer hands it on: signed (and verified) by key `signer`, or not.
    int32_t Ask(const char* method, const char* body, json_t** data, int signer = -1)
    {
        ComMessage m;
        ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&m, method);
        ComValue_Parse("UUID(c10dc10d-0000-4000-8000-00000000c10d)", &m.src);
        if (signer >= 0) {
            memcpy(m.signer, Id(signer), 16);
            m.cryptography.RSA_Validated = 1;
        }
        json_t* in = body ? json_loads(body, 0, nullptr) : nullptr;
        *data = nullptr;
        int32_t r = TuloCore_JSONMessageReceived(&g_TuloCore, &m, in, data, 0);
        json_decref(in);
        ComMessage_Dispose(&m);
        return r;
    }
    std::string Member(json_t* o, const char* path)
    {
        json_t* v = o;
        std::string p = path;
        for (size_t at = 0; v && at != std::string::npos;) {
            size_t dot = p.find('.', at);
            v = json_object_get(v, p.substr(at, dot == std::string::npos ? dot : dot - at).c_str());
            at = dot == std::string::npos ? dot : dot + 1;
        }
        return json_is_string(v) ? json_string_value(v) : json_is_true(v) ? "true" : v ? "?" : "(none)";
    }
};

}  // namespace

TEST_F(CoreOwnershipTest, OwnedUnitObeysOnlyItsOwner)
{
    WriteOwnedRecord();
    TuloCore_Init(kMac);
    json_t* d = nullptr;
    // The denial line's period is the program's: a refusal and one period later it is open.
    EXPECT_EQ(-403, Ask("Read", nullptr, &d));
    SystemClock_Advance(OwnerTrust_DENIAL_LOG_MS);
    otk::CaptureLog();
    ASSERT_EQ(0, Ask("Discover", nullptr, &d));
    EXPECT_EQ("verified", Member(d, "ownership.state"));
    EXPECT_EQ(otk::AllKeys().owner[kOwner].id.text, Member(d, "ownership.owner"));
    EXPECT_EQ("(none)", Member(d, "ownership.locked"));
    json_decref(d);
    // An answered "Discover" refuses nothing, so it logs no denial; the refused "Write" does.
    EXPECT_EQ(0, otk::CountLines("Denied: "));

    EXPECT_EQ(-403, Ask("Write", R"({"name":"Taken over"})", &d));
    EXPECT_EQ(1, otk::CountLines("Denied: "));
    EXPECT_EQ(-403, Ask("Write", R"({"name":"Taken over"})", &d, kStranger));
    EXPECT_EQ(-403, Ask("Read", nullptr, &d));
    ASSERT_EQ(0, Ask("Hardware", nullptr, &d));
    json_decref(d);
    ASSERT_EQ(0, Ask("Write", R"({"name":"Boiler room"})", &d, kOwner));
    EXPECT_EQ("Boiler room", Member(d, "name"));
    json_decref(d);

    // The rights list, for owners only.
    EXPECT_EQ(-403, Ask("GetRights", nullptr, &d));
    std::string stranger = otk::AllKeys().owner[kStranger].id.text;
    std::string upper = stranger;
    for (char& c : upper) c = char(toupper(c));
    std::string body = R"({"rights":"U-)" + upper + R"(#LRW!!;"})";
    ASSERT_EQ(0, Ask("SetRights", body.c_str(), &d, kOwner));
    EXPECT_EQ(stranger + "#LRW!!;", Member(d, "rights"));
    json_decref(d);
    ASSERT_EQ(0, Ask("Read", nullptr, &d, kStranger)) << "the rights list admits it now";
    json_decref(d);
    struct Case {
        const char* body;
        const char* error;
    };
    const Case refused[] = {
        {R"({"rights":"x#LY!!!;"})", "(none)"},  // skipped entry: an empty list is stored
        {R"({"rights":"00000000-0000-0000-0000-000000000000#LY!!!;"})", "malformed"},
        {R"({})", "malformed"},
        {R"({"rights":7})", "malformed"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.body);
        ASSERT_EQ(0, Ask("SetRights", c.body, &d, kOwner));
        EXPECT_EQ(c.error, Member(d, "error"));
        json_decref(d);
    }
    ASSERT_EQ(0, Ask("GetRights", nullptr, &d, kOwner));
    EXPECT_EQ("", Member(d, "rights"));
    json_decref(d);
}

TEST_F(CoreOwnershipTest, UnreadableRecordLocksTheUnitUntilTheFactoryReset)
{
    const std::string primary = OwnerTrust_Store_Path();
    ASSERT_TRUE(WriteFileText(primary, "OTR1 a record that no longer reads"));
    TuloCore_Init(kMac);
    json_t* d = nullptr;
    ASSERT_EQ(0, Ask("Discover", nullptr, &d));
    EXPECT_EQ("unowned", Member(d, "ownership.state"));
    EXPECT_EQ("true", Member(d, "ownership.locked"));
    json_decref(d);
    ASSERT_EQ(0, Ask("Hardware", nullptr, &d));
    json_decref(d);
    EXPECT_EQ(-403, Ask("Read", nullptr, &d));
    EXPECT_EQ(-403, Ask("Write", R"({"name":"x"})", &d));
    for (int i = 0; i < 3; i++) TuloCore_Work();
    EXPECT_EQ("OTR1 a record that no longer reads", ReadFileText(primary));

    ControllerModule_Register();
    // A reset whose empty record cannot be written leaves every copy where it was.
    const std::string tmp = OwnerTrust_Store_TmpPath();
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    ASSERT_TRUE(WriteFileText(tmp + "/x", "x"));
    TuloController_FactoryReset();
    EXPECT_EQ(1, OwnerTrust_IsLocked());
    EXPECT_EQ("OTR1 a record that no longer reads", ReadFileText(primary));
    ASSERT_EQ(0, unlink((tmp + "/x").c_str()));
    ASSERT_EQ(0, rmdir(tmp.c_str()));

    ASSERT_EQ(0, TuloController_FactoryReset());
    EXPECT_EQ(0, OwnerTrust_IsLocked());
    EXPECT_NE(0, access((primary + ".bak").c_str(), F_OK)) << "the damaged copy is gone";
    ASSERT_EQ(0, Ask("Read", nullptr, &d));
    json_decref(d);
    ASSERT_EQ(0, Ask("Discover", nullptr, &d));
    EXPECT_EQ("(none)", Member(d, "ownership.locked"));
    json_decref(d);
}
