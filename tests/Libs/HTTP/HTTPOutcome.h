// tests/Libs/HTTP/HTTPOutcome.h
// What a web exchange told its callback, copied out while the exchange still lived.
#pragma once
#include <string>

#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"

struct HTTPOutcome {
    int finals = 0;    // Done and Error callbacks (exactly one is right)
    int event = -1;    // the last of them
    int result = -1;
    int status = -1;
    int progress = 0;  // Progress callbacks
    int lastTransferred = 0;
    int total = 0;
    std::string body, reason, error, transferEncoding, location, taskName;

    bool finished() const { return finals > 0; }

    static void Callback(void* user, SimpleHTTPClient_Event event, SimpleHTTPClient* x)
    {
        auto* o = static_cast<HTTPOutcome*>(user);
        if (event == SimpleHTTPClient_Event_Progress) {
            o->progress++;
            o->lastTransferred = x->transferred;
            o->total = x->contentLength;
            return;
        }
        o->finals++;
        o->taskName = x->task ? x->task->name.text : "";
        o->event = event;
        o->result = x->result;
        o->status = SimpleHTTPClient_GetCode(x);
        uint32_t n = 0;
        const char* body = SimpleHTTPClient_GetBody(x, &n);
        o->body.assign(body, n);
        o->reason = SimpleHTTPClient_GetReason(x);
        o->error = SimpleHTTPClient_GetErrorString(x);
        const char* te = SimpleHTTPClient_GetHeader(x, "Transfer-Encoding");
        o->transferEncoding = te ? te : "";
        const char* location = SimpleHTTPClient_GetHeader(x, "location");
        o->location = location ? location : "";
    }
};

// A zeroed configuration for url that reports to o.
inline void HTTPConfig(SimpleHTTPClient_Config* c, const std::string& url, HTTPOutcome* o)
{
    *c = SimpleHTTPClient_Config{};
    snprintf(c->url, sizeof c->url, "%s", url.c_str());
    c->callback = HTTPOutcome::Callback;
    c->user = o;
}
