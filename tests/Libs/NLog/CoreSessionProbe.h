// tests/Libs/NLog/CoreSessionProbe.h
// For tests of the sessions under the "Core" session on a started core: a request handed to a
// JSON handler as the session layer would, and the messages a session queued on the bus.
#pragma once
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/vUzu/vUzuTransport.h"

inline std::string CoreSession_Text(json_t* v)
{
    char* t = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
    std::string s = t ? t : "";
    json_malloc_t m = nullptr;
    json_free_t f = nullptr;
    json_get_alloc_funcs(&m, &f);
    if (t) f(t);
    return s;
}

typedef int (*CoreSession_Handler)(void* user, ComMessage* message, json_t* in, json_t** out, uint64_t now);

// The handler's code; the reply data as compact text in *data. With a signer the message
// carries that key id as a validated signature.
inline int CoreSession_Ask(CoreSession_Handler handler, const char* method, const char* from, uint64_t now,
                           std::string* data, bool decrypted = true, uint32_t type = ComMessage_Type_Request,
                           const uint8_t* signer = nullptr)
{
    ComMessage m;
    ComMessage_Initialize(&m, type, 0);
    ComMessage_SetMethodString(&m, method);
    ComValue_Parse(from, &m.src);
    m.cryptography.AES_Decrypted = decrypted ? 1 : 0;
    if (signer) {
        memcpy(m.signer, signer, 16);
        m.cryptography.RSA_Validated = 1;
    }
    json_t* out = nullptr;
    int r = handler(nullptr, &m, nullptr, &out, now);
    if (data) *data = out ? CoreSession_Text(out) : "";
    json_decref(out);
    ComMessage_Dispose(&m);
    return r;
}

// The JSON bodies of the UnAck messages with that method to dst waiting in the bus transport,
// oldest first; each is retired, so that the next call sees only newer ones.
inline std::vector<std::string> CoreSession_TakeQueued(const char* method, const char* dst)
{
    std::vector<std::string> found;
    ComValue to = {};
    ComValue_Parse(dst, &to);
    for (LinkedListNode* n = g_BusHandler->mainBus->transport->queue.first; n; n = n->next) {
        auto* m = static_cast<ComMessage*>(n->item);
        if (m->state == ComMessage_State_REMOVE || m->method.type != ComValue_Type_STRING ||
            strcmp(m->method.value.STRING, method) != 0)
            continue;
        EXPECT_EQ(ComMessage_Type_UnAck, m->type);
        EXPECT_EQ(0, ComValue_Compare(&to, &m->dst));
        json_t* j = ComMessage_ReadJSON(m);
        found.push_back(CoreSession_Text(j));
        json_decref(j);
        m->state = ComMessage_State_REMOVE;
    }
    return found;
}
