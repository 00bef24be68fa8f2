#include "Libs/Logics/Logics.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Logics/LogicsTest.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kId = "5e8d2c41-7a3b-4f90-b1c2-d3e4f5a6b7c8";
constexpr const char* kDoc = R"({"version": 3, "name": "One", "block": [
    {"id": 1, "type": 2, "uuid": "5e8d2c41-0000-4000-8000-000000000001", "constant": {"Scope": 3, "Name": "In"}}]})";

class LogicsManagerTest : public LogicsServiceTest {};

TEST_F(LogicsManagerTest, ServiceRunsItsApplicationsOnlyWhileStarted)
{
    json_t* doc = Doc(kDoc);
    EXPECT_EQ(0, LogicsService_RegisterLogic(kId, "One", doc));  // kept until the service starts
    EXPECT_EQ(nullptr, g_LogicsService->manager);
    EXPECT_EQ(nullptr, Device(kId));

    Turns();
    ASSERT_NE(nullptr, g_LogicsService->manager);
    ASSERT_NE(nullptr, Device(kId));
    Logic* app = Logics_GetApplication(g_LogicsService->manager, kId);
    ASSERT_NE(nullptr, app);
    EXPECT_EQ(Device(kId), app->device);
    EXPECT_EQ(1, Device(kId)->points.count);
    EXPECT_EQ(1, VirtualManager_GetModel("LOGIC")->noAutoLoad);

    EXPECT_EQ(0, Service_Disable(g_LogicsService->service));
    Turns(200);
    EXPECT_EQ(nullptr, g_LogicsService->manager);
    EXPECT_EQ(nullptr, Device(kId));
    EXPECT_EQ(nullptr, VirtualManager_GetModel("LOGIC")->context);
    EXPECT_NE("", ReadFileText(root.file(std::string("virtual/") + kId + ".LOGIC")));  // the file stays

    EXPECT_EQ(0, Service_Enable(g_LogicsService->service));
    Turns(200);
    ASSERT_NE(nullptr, g_LogicsService->manager);
    EXPECT_NE(nullptr, Logics_GetApplication(g_LogicsService->manager, kId));
    EXPECT_NE(nullptr, Device(kId));
    json_decref(doc);
}

// The first allocation after the application was built on the device's points fails: the
// device cannot be listed, and the application goes before the points it works on.
VirtualModel_CreateFn g_RealCreate = nullptr;
int CreateThenFailTheNextAllocation(VirtualModel* model, void* context, json_t* data, VirtualDevice* device)
{
    int r = g_RealCreate(model, context, data, device);
    WAllocator_FailAfter(0);
    return r;
}

TEST_F(LogicsManagerTest, DeviceThatCannotBeListedTakesItsApplicationAlong)
{
    Turns();
    VirtualModel* model = VirtualManager_GetModel("LOGIC");
    ASSERT_NE(nullptr, model);
    g_RealCreate = model->create;
    model->create = CreateThenFailTheNextAllocation;
    json_t* doc = Doc(kDoc);
    EXPECT_EQ(-4, LogicsService_RegisterLogic(kId, "One", doc));
    WAllocator_FailAfter(-1);
    model->create = g_RealCreate;
    EXPECT_EQ(nullptr, Device(kId));
    EXPECT_EQ(nullptr, Logics_GetApplication(g_LogicsService->manager, kId));
    Turns();  // an application left on freed points would run on them here

    EXPECT_EQ(0, LogicsService_RegisterLogic(kId, "One", doc));
    EXPECT_NE(nullptr, Logics_GetApplication(g_LogicsService->manager, kId));
    json_decref(doc);
}

TEST_F(LogicsManagerTest, RegistrationResults)
{
    Turns();
    json_t* good = Doc(kDoc);
    json_t* v2 = Doc(R"({"version": 2, "block": []})");
    json_t* noBlock = Doc(R"({"version": 3})");
    json_t* off = Doc(R"({"version": 3, "enabled": false})");
    EXPECT_EQ(-1, LogicsService_RegisterLogic(nullptr, "x", good));
    EXPECT_EQ(-1, LogicsService_RegisterLogic(kId, nullptr, good));
    EXPECT_EQ(-1, LogicsService_RegisterLogic(kId, "x", nullptr));
    EXPECT_EQ(0, LogicsService_RegisterLogic(kId, "One", good));
    EXPECT_EQ(-4, LogicsService_RegisterLogic(kId, "One", good));
    EXPECT_EQ(1, CountLines(std::string("VirtualManager_CreateDevice(LOGIC/") + kId + "): 1"));
    EXPECT_EQ(1, g_LogicsService->manager->applications.count);

    const char* v2Id = "00000000-0000-4000-8000-0000000000c2";
    EXPECT_EQ(-4, LogicsService_RegisterLogic(v2Id, "V2", v2));
    EXPECT_EQ(nullptr, Device(v2Id));
    EXPECT_EQ(-4, LogicsService_RegisterLogic("00000000-0000-4000-8000-0000000000c3", "NoBlock", noBlock));
    EXPECT_EQ(0, LogicsService_RegisterLogic("00000000-0000-4000-8000-0000000000c4", "Off", off));
    EXPECT_EQ(2, g_LogicsService->manager->applications.count);

    EXPECT_EQ(-1, LogicsService_UnregisterLogic(nullptr));
    EXPECT_EQ(-2, LogicsService_UnregisterLogic("00000000-0000-4000-8000-0000000000ff"));
    EXPECT_EQ(0, LogicsService_UnregisterLogic("5E8D2C41-7A3B-4F90-B1C2-D3E4F5A6B7C8"));  // any case
    EXPECT_EQ(nullptr, Device(kId));
    EXPECT_EQ(1, g_LogicsService->manager->applications.count);
    for (json_t* d : {good, v2, noBlock, off}) json_decref(d);
}

TEST_F(LogicsManagerTest, ANameLikeIdStandsForOneUuidAcrossRegistrations)
{
    Turns();
    json_t* doc = Doc(R"({"version": 3, "id": "hall", "block": [
        {"id": 1, "type": 4, "uuid": "5e8d2c41-0000-4000-8000-000000000002", "constant": {"Scope": 3, "Name": "T"}}]})");
    ASSERT_EQ(0, LogicsService_RegisterLogic("hall", "Hall", doc));
    uuid expected;
    Logics_IdToUuid("hall", &expected);
    VirtualDevice* device = Device(expected.text);
    ASSERT_NE(nullptr, device);
    Logic* app = Logics_GetApplication(g_LogicsService->manager, expected.text);
    ASSERT_NE(nullptr, app);

    // A value written to the point is kept in the device file and found again after the
    // application was removed and registered anew.
    VirtualPoint* t = nullptr;
    ASSERT_EQ(0, VirtualDevice_GetPoint(device, "T", &t));
    ComValue v;
    ComValue_Parse("DOUBLE(7.5)", &v);
    EXPECT_EQ(0, VirtualPoint_WriteValue(t, &v));
    Turns(50);
    EXPECT_EQ(0, LogicsService_UnregisterLogic("hall"));
    EXPECT_EQ(nullptr, Device(expected.text));
    EXPECT_EQ(0, g_LogicsService->manager->applications.count);

    ASSERT_EQ(0, LogicsService_RegisterLogic("hall", "Hall", doc));
    app = Logics_GetApplication(g_LogicsService->manager, expected.text);
    ASSERT_NE(nullptr, app);
    Logic_Work(app, 1.0, 1);
    EXPECT_EQ(7.5, *Output<double>(app, 1, "DEC", "Output"));
    json_decref(doc);
}

TEST_F(LogicsManagerTest, ModelSlotsWithoutAManager)
{
    json_t* got = Logics_GetHandle(nullptr);
    EXPECT_EQ(6, json_integer_value(json_object_get(got, "version")));
    json_decref(got);
    EXPECT_EQ(1, Logics_DestroyHandle(nullptr, kId));
    json_t* doc = Doc(kDoc);
    EXPECT_EQ(-1, Logics_CreateHandle(nullptr, nullptr, doc, nullptr));

    EXPECT_EQ(0, LogicsService_Start(nullptr));
    EXPECT_NE(nullptr, VirtualManager_GetModel("LOGIC")->context);
    LogicsService_Dispose();  // the slots answer -1 once the holder is gone
    EXPECT_EQ(nullptr, VirtualManager_GetModel("LOGIC")->context);
    EXPECT_EQ(-1, LogicsService_Start(nullptr));
    EXPECT_EQ(-1, LogicsService_Stop(nullptr));
    EXPECT_EQ(-4, LogicsService_RegisterLogic(kId, "One", doc));
    json_decref(doc);
}

TEST_F(LogicsManagerTest, CommitAnswersOnlyDecryptedAuthorizedRequests)
{
    Turns();
    json_t* doc = Doc(kDoc);
    ASSERT_EQ(0, LogicsService_RegisterLogic(kId, "One", doc));
    Logics* m = g_LogicsService->manager;

    struct Case {
        const char* body;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {R"({"version": 2, "uuid": "5e8d2c41-7a3b-4f90-b1c2-d3e4f5a6b7c8"})", -1, "Unknown request version!"},
        {R"({"uuid": "5e8d2c41-7a3b-4f90-b1c2-d3e4f5a6b7c8"})", -1, "Unknown request version!"},
        {R"({"version": 1})", -2, "No uuid in request!"},
        {R"({"version": 1, "uuid": 5})", -2, "No uuid in request!"},
        {R"({"version": 1, "uuid": "00000000-0000-4000-8000-0000000000ff"})", -3, "Failed to find app!"},
        {R"({"version": 1, "uuid": "5E8D2C41-7A3B-4F90-B1C2-D3E4F5A6B7C8"})", -4, "Failed to commit .save file!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        json_t* body = Doc(c.body);
        json_t* reply = nullptr;
        EXPECT_EQ(c.code, Logics_Commit(m, body, &reply));
        EXPECT_STREQ(c.text, json_string_value(reply));
        json_decref(reply);
        json_decref(body);
    }

    ComMessage message;
    ComMessage_Clear(&message);
    ComValue_SetString(&message.method, "Commit", 0);
    json_t* body = Doc(R"({"version": 1, "uuid": "5e8d2c41-7a3b-4f90-b1c2-d3e4f5a6b7c8"})");
    json_t* reply = nullptr;
    EXPECT_EQ(-1, Logics_JSONMessageReceived(m, &message, body, &reply, 0));  // not decrypted
    EXPECT_EQ(nullptr, reply);
    message.cryptography.AES_Decrypted = 1;
    // An unowned unit admits anyone to scope Access; the request then gets its own answer.
    ASSERT_EQ(OwnerTrustState_Unowned, OwnerTrust_GetState());
    EXPECT_EQ(-4, Logics_JSONMessageReceived(m, &message, body, &reply, 0));
    EXPECT_STREQ("Failed to commit .save file!", json_string_value(reply));
    json_decref(reply);
    reply = nullptr;
    ComValue_SetString(&message.method, "Other", 0);
    EXPECT_EQ(0, Logics_JSONMessageReceived(m, &message, body, &reply, 0));
    EXPECT_EQ(nullptr, reply);
    json_decref(body);
    json_decref(doc);
}

}  // namespace
