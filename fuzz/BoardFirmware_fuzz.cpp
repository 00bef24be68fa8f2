// Drives the firmware updater's readers of what reaches it from outside: the bootloader's and
// the application's heartbeats (first byte even), and a firmware image from the server or a file
// (first byte odd), whose chunks are then walked as programming walks them. Whatever comes is
// read inside its bounds or refused; no chunk reaches past the image.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Varnel/Bootloader/VarnelBootloaderClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 64 * 1024) return 0;
    static FILE* quiet = freopen("/dev/null", "w", stdout);  // programming prints its progress there
    (void)quiet;
    static VarnelBootloader_HWInfo info;
    static VarnelBootloaderClient* client = nullptr;
    if (!client && VarnelBootloaderClient_Initialize(".", "https://localhost", nullptr, nullptr, &info, &client) != 0)
        return 0;
    VarnelBootloader_HWInfo_Clear(&info);
    snprintf(info.modelName, sizeof info.modelName, "VRN-IO");
    snprintf(info.channel, sizeof info.channel, "stable");
    info.modelID = 2;
    client->state = VarnelBootloaderClient_State_Idle;
    client->hold = 1;  // nothing starts: the readers alone

    if ((data[0] & 1) == 0) {
        ComMessage m;
        if (ComMessage_Initialize(&m, ComMessage_Type_UnAck, (int32_t)size) != 0) return 0;
        ComMessage_SetMethodString(&m, "Heartbeat");
        Buffer_AddBuffer(&m.body, data + 1, (uint32_t)size - 1);
        VarnelBootloaderClient_MessageReceived(client, &m, 1000);
        ComMessage_Dispose(&m);
        if (strnlen(info.modelName, sizeof info.modelName) > VarnelBootloader_MAX_MODEL_NAME ||
            strnlen(info.channel, sizeof info.channel) > VarnelBootloader_MAX_CHANNEL || info.mode > 3)
            abort();
        return 0;
    }
    Buffer_Reset(&client->image);
    Buffer_AddBuffer(&client->image, data + 1, (uint32_t)size - 1);
    if (VarnelBootloaderClient_CheckImage(client, data[0] & 2 ? 1 : 0) != 0) return 0;
    // Programming: every chunk offered and acknowledged until "Verify" or a refusal.
    ComMessage out, ack;
    if (ComMessage_Initialize(&out, ComMessage_Type_UnAck, -1) != 0) return 0;
    ComMessage_Initialize(&ack, ComMessage_Type_UnAck, 0);
    ComMessage_SetMethodString(&ack, "Programmed");
    client->state = VarnelBootloaderClient_State_Program;
    for (uint32_t i = 0; i < size && client->state == VarnelBootloaderClient_State_Program; i++) {
        if (VarnelBootloaderClient_NextMessage(client, &out, 1000) == 1 && out.body.length > 5 + 255) abort();
        if (client->state == VarnelBootloaderClient_State_Programing) VarnelBootloaderClient_MessageReceived(client, &ack, 1000);
        if (client->image.unread > client->image.length) abort();
    }
    if (client->state == VarnelBootloaderClient_State_Verify && VarnelBootloaderClient_NextMessage(client, &out, 1000) == 1 &&
        out.body.length != 10)
        abort();
    ComMessage_Dispose(&ack);
    ComMessage_Dispose(&out);
    return 0;
}
