// The road of one cloud request through the point model: the cloud sets an input point of the
// example logic application through the "VirtualDevice" API, the application reacts, and the
// output point's new value goes back to the cloud as a "value" update.
#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/JSON/jansson_extend.h"
#include "Libs/Logics/LogicsTest.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuSession.h"
#include "Libs/vUzu/vUzuTransport.h"

namespace {

constexpr const char* kExample = TULO_SOURCE_DIR "/examples/logic/ventilation.json";
constexpr const char* kId = "6c0f4a52-8d1e-4b7a-9e35-2f6a1c0d9b84";

class CloudRoadTest : public LogicsServiceTest {
protected:
    void SetUp() override
    {
        LogicsServiceTest::SetUp();
        ASSERT_EQ(0, vUzuTransport_Initialize(&transport_));
        ASSERT_EQ(0, vUzuTransport_CreateDevice(&transport_, nullptr, nullptr, &device_));
        ComValue function;
        ComValue_SetString(&function, "VirtualDevice", 0);
        ASSERT_EQ(0, vUzuDevice_CreateSession(device_, VirtualManager_CLOUD_SESSION_TYPE, &function, nullptr, nullptr,
                                              &g_VirtualManager->cloudSession));
        g_VirtualManager->cloudSession->upper.user = g_VirtualManager;
        json_error_t error;
        json_t* doc = json_load_file(kExample, 0, &error);
        ASSERT_NE(nullptr, doc) << error.text;
        ASSERT_EQ(0, LogicsService_RegisterLogic(kId, "Ventilation", doc));
        json_decref(doc);
        Turns();
        ASSERT_NE(nullptr, Device(kId));
    }
    void TearDown() override
    {
        vUzuSession* session = g_VirtualManager->cloudSession;
        g_VirtualManager->cloudSession = nullptr;
        vUzuSession_RemoveCallbacks(session, g_VirtualManager);
        vUzuDevice_DestroySession(device_, session);
        vUzuTransport_Dispose(&transport_);
        LogicsServiceTest::TearDown();
    }

    // One request as the cloud session hands it to the manager: the result, the reply in *reply.
    int Ask(const char* method, const std::string& body, std::string* reply = nullptr)
    {
        ComMessage message;
        ComMessage_Initialize(&message, ComMessage_Type_Request, 0);
        ComMessage_SetMethodString(&message, method);
        json_t* request = json_loads(body.c_str(), 0, nullptr);
        json_t* out = nullptr;
        int r = VirtualManager_JSON_Received(g_VirtualManager, &message, request, &out, SystemMonotonicMS(nullptr));
        if (reply) {
            char* text = out ? json_dumps(out, JSON_COMPACT | JSON_ENCODE_ANY) : nullptr;
            *reply = text ? text : "";
            free(text);
        }
        json_decref(out);
        json_decref(request);
        ComMessage_Dispose(&message);
        return r;
    }
    // Sends what the cloud session queued for ms, as the link would, and keeps the "value"
    // bodies as "src=value" texts.
    void Drain(int ms)
    {
        ComMessage out;
        ComMessage_Clear(&out);
        ASSERT_EQ(0, ComMessage_Alloc(&out, ComMessage_MAX_SIZE));
        for (int round = 0; round < ms / 10; round++) {
            uint64_t now = SystemMonotonicMS(nullptr);
            while (vUzuTransport_NextMessage(&transport_, &out, now) == 1) {
                if (out.method.type == ComValue_Type_STRING && std::string(out.method.value.STRING) == "value") {
                    json_t* body = ComMessage_ReadJSON(&out);
                    sent_.push_back(std::string(jansson_readString(body, "src")) + "=" +
                                    jansson_readString(body, "value"));
                    json_decref(body);
                }
                ComMessage_Reset(&out);
            }
            vUzuTransport_Work(&transport_, now);
            Turns(1);
        }
        ComMessage_Dispose(&out);
    }
    bool SentValue(const std::string& point, const std::string& value)
    {
        for (const std::string& s : sent_)
            if (s == std::string(kId) + "." + point + "=" + value) return true;
        return false;
    }

    vUzuTransport transport_{};
    vUzuDevice* device_ = nullptr;
    std::vector<std::string> sent_;
};

TEST_F(CloudRoadTest, ACloudSetReachesTheApplicationAndItsOutputGoesBackToTheCloud)
{
    std::string reply;
    ASSERT_EQ(0, Ask("heartbeat", "{}", &reply));
    Drain(4100);
    EXPECT_TRUE(SentValue("Fan", "BOOL(False)")) << "every point is reported every 4 s while the cloud listens";
    sent_.clear();

    std::string presence = std::string(R"({"cmd": "set", "id": ")") + kId + R"J(.Presence", "value": "BOOL(True)"})J";
    ASSERT_EQ(0, Ask("point", presence, &reply));
    EXPECT_EQ(R"J({"value":"BOOL(True)","settings":{}})J", reply);
    Drain(1100);
    EXPECT_TRUE(SentValue("Fan", "BOOL(True)")) << "a change is reported within a second";
    EXPECT_TRUE(SentValue("FanSpeed", "DOUBLE(75.0000)"));
    EXPECT_TRUE(SentValue("Presence", "BOOL(True)"));

    // The cloud reads the output back through the API.
    ASSERT_EQ(0, Ask("point", std::string(R"({"cmd": "get", "id": ")") + kId + R"(.Fan"})", &reply));
    EXPECT_NE(std::string::npos, reply.find(R"J("value":"BOOL(True)")J")) << reply;
}

}  // namespace
