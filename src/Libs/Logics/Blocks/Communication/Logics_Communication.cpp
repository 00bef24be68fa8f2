#include "Libs/Logics/Blocks/Communication/Logics_Communication.h"

#include <cmath>
#include <cstring>

#include "Libs/Logics/Blocks/Global/Logics_Ports.h"
#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/UDP/UDPFrameLink.h"
#include "Libs/vUzu/vUzuNetwork.h"

namespace {

// A DEC constant as an unsigned whole number; a negative or non-finite value gives 0.
uint32_t Whole(double d) { return std::isfinite(d) && d > 0 && d < 4294967296.0 ? (uint32_t)d : 0; }

double DecConstant(LogicBlock* block, const char* name, double value)
{
    LogicBlock_GetConstant_WLDEC(block, name, &value);
    return value;
}

void Offer(Logics_NetworkLine* line, void* user, int (*getMaxSize)(void*, const ComMessage*))
{
    line->lower.user = user;
    line->lower.GetMaxSize = getMaxSize;
}

void TakeUpper(vUzuUpperInterface* into, const Logics_NetworkLine& line)
{
    into->user = line.upper.user;
    into->NextMessage = line.upper.NextMessage;
    into->MessageReceived = line.upper.MessageReceived;
    into->JSONMessageReceived = line.upper.JSONMessageReceived;
}

}  // namespace

// ---- SerialCarrier ----

constexpr Logics_Port kOutputs_SerialCarrier[] = {
    LOGICS_PORT(Logics_SerialCarrier, CARRIER_LINE, "Carrier", carrier),
};
int Logics_SerialCarrier_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    return Logics_FindPort(instance, kOutputs_SerialCarrier, valueType, port, out);
}
int Logics_SerialCarrier_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

int Logics_SerialCarrier_Initialize(LogicBlock* block, void** instance)
{
    Logics_SerialCarrier* c = Logics_NewInstance<Logics_SerialCarrier>(block);
    if (!c) return -1;
    const char* path = "";
    uint8_t parity = 0;
    LogicBlock_GetConstant_STRING(block, "Port", &path);
    LogicBlock_GetConstant_BOOL(block, "Parity", &parity);
    uint32_t baud = Whole(DecConstant(block, "Baud", 115200));
    uint8_t dataBits = (uint8_t)(Whole(DecConstant(block, "DataBits", 8)) % 256);
    uint8_t stopBits = (uint8_t)(Whole(DecConstant(block, "StopBits", 1)) % 256);
    char parityChar = parity ? 'y' : 'n';
    if (Serial_Initialize(&c->port, path, (int)baud, parityChar, dataBits, stopBits) != 0) {
        delete c;
        return -1;
    }
    LOGICS_SET_SLOTS(block, SerialCarrier);
    if (Serial_LineSupported(parityChar, dataBits, stopBits)) {
        c->carrier = {&c->port,
                      [](void* x) { return Serial_Open((Serial*)x); },
                      [](void* x) { return Serial_FlushRX((Serial*)x); },
                      [](void* x) { return Serial_FlushTX((Serial*)x); },
                      [](void* x, uint8_t* b, int n, uint64_t) { return Serial_Read((Serial*)x, b, n); },
                      [](void* x, const uint8_t* b, int n, uint64_t) { return Serial_Write((Serial*)x, b, n); },
                      [](void* x) { return Serial_Close((Serial*)x); },
                      [](void* x) { return Serial_GetBaudRate((Serial*)x); }};
    } else {
        NLOG_ERR("SerialCarrier", "\"%s\": %u data bits, %u stop bits%s cannot be set on a serial line; no carrier",
                 path, (unsigned)dataBits, (unsigned)stopBits, parity ? " with parity" : "");
    }
    if (instance) *instance = c;
    return 0;
}

void Logics_SerialCarrier_Work(void*, double, int) {}

void Logics_SerialCarrier_Dispose(void* instance)
{
    Logics_SerialCarrier* c = (Logics_SerialCarrier*)instance;
    Serial_Dispose(&c->port);
    delete c;
}

// ---- TCPCarrier ----

constexpr Logics_Port kOutputs_TCPCarrier[] = {
    LOGICS_PORT(Logics_TCPCarrier, CARRIER_LINE, "Carrier", carrier),
    LOGICS_PORT(Logics_TCPCarrier, BOOL, "Error", error),
};
int Logics_TCPCarrier_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    return Logics_FindPort(instance, kOutputs_TCPCarrier, valueType, port, out);
}
int Logics_TCPCarrier_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

int Logics_TCPCarrier_Initialize(LogicBlock* block, void** instance)
{
    Logics_TCPCarrier* c = Logics_NewInstance<Logics_TCPCarrier>(block);
    if (!c) return -1;
    LOGICS_SET_SLOTS(block, TCPCarrier);
    const char* address = "";
    LogicBlock_GetConstant_STRING(block, "Address", &address);
    uint16_t port = (uint16_t)Whole(DecConstant(block, "Port", 80));
    if (TCPClient_InitializePtr(address, port, &c->client) != 0) {
        c->client = nullptr;
        c->error = 1;
    } else {
        c->carrier = {c->client,
                      [](void* x) { return TCPClient_Connect((TCPClient*)x); },
                      nullptr,
                      nullptr,
                      [](void* x, uint8_t* b, int n, uint64_t) { return TCPClient_Read((TCPClient*)x, b, n); },
                      [](void* x, const uint8_t* b, int n, uint64_t) { return TCPClient_Write((TCPClient*)x, b, n); },
                      [](void* x) { return TCPClient_Disconnect((TCPClient*)x); },
                      nullptr};
    }
    if (instance) *instance = c;
    return 0;
}

void Logics_TCPCarrier_Work(void*, double, int) {}

void Logics_TCPCarrier_Dispose(void* instance)
{
    Logics_TCPCarrier* c = (Logics_TCPCarrier*)instance;
    TCPClient_DisposePtr(&c->client);
    delete c;
}

// ---- vUzuDataLink ----

constexpr Logics_Port kOutputs_vUzuDataLink[] = {
    LOGICS_PORT(Logics_vUzuDataLinkBlock, NETWORK_LINE, "Network", network),
    LOGICS_PORT(Logics_vUzuDataLinkBlock, BOOL, "Error", error),
};
constexpr Logics_Port kInputs_vUzuDataLink[] = {
    LOGICS_PORT(Logics_vUzuDataLinkBlock, CARRIER_LINE, "Carrier", carrierIn),
    LOGICS_PORT(Logics_vUzuDataLinkBlock, BOOL, "DisableRX", disableRX),
    LOGICS_PORT(Logics_vUzuDataLinkBlock, BOOL, "DisableTX", disableTX),
};
LOGICS_PORT_SLOTS(vUzuDataLink, kOutputs_vUzuDataLink, kInputs_vUzuDataLink)

namespace {

// The link's device callbacks, on the block's copy of the carrier.
int CarrierOpen(void* h)
{
    const Logics_CarrierLine* c = (const Logics_CarrierLine*)h;
    return c->open ? c->open(c->ctx) : 0;
}
int CarrierRead(void* h, uint8_t* buffer, int capacity, uint64_t now)
{
    const Logics_CarrierLine* c = (const Logics_CarrierLine*)h;
    return c->read(c->ctx, buffer, capacity, now);
}
int CarrierWrite(void* h, const uint8_t* bytes, int count, uint64_t now)
{
    const Logics_CarrierLine* c = (const Logics_CarrierLine*)h;
    return c->write(c->ctx, bytes, count, now);
}
void CarrierClose(void* h)
{
    const Logics_CarrierLine* c = (const Logics_CarrierLine*)h;
    if (c->close) c->close(c->ctx);
}

void LinkTask(StateMachineTask* task, uint64_t now)
{
    Logics_vUzuDataLinkBlock* d = (Logics_vUzuDataLinkBlock*)task->user;
    if (d->ready) vUzuLink_Work(&d->link, now);
}

}  // namespace

int Logics_vUzuDataLink_Initialize(LogicBlock* block, void** instance)
{
    Logics_vUzuDataLinkBlock* d = Logics_NewInstance<Logics_vUzuDataLinkBlock>(block);
    if (!d) return -1;
    LOGICS_SET_SLOTS(block, vUzuDataLink);
    if (instance) *instance = d;
    return 0;
}

void Logics_vUzuDataLink_Work(void* instance, double, int)
{
    Logics_vUzuDataLinkBlock* d = (Logics_vUzuDataLinkBlock*)instance;
    if (d->error) return;
    if (!d->ready) {
        if (!d->carrierIn) return;
        // A carrier that could not be made has no functions: the link would call null.
        if (!d->carrierIn->read || !d->carrierIn->write) {
            d->error = 1;
            NLOG_ERR("vUzuDataLink", "The carrier of block #%u has no device; the link does not run",
                     d->block ? d->block->id : 0u);
            return;
        }
        d->carrier = *d->carrierIn;
        if (vUzuLink_Initialize(&d->link, &d->carrier, CarrierOpen, CarrierRead, CarrierWrite, CarrierClose) != 0) {
            d->error = 1;
            return;
        }
        d->task = StateMachineWorker_CreatePrio(d, LinkTask);
        if (!d->task) {
            d->error = 1;
            return;
        }
        d->ready = 1;
        return;
    }
    TakeUpper(&d->link.upper, d->network);
    Offer(&d->network, &d->link, vUzuLink_GetMaxSize);
    if (d->disableRX) d->link.rx.enabled = *d->disableRX == 0 ? 1 : 0;
    if (d->disableTX) d->link.tx.enabled = *d->disableTX == 0 ? 1 : 0;
}

void Logics_vUzuDataLink_Dispose(void* instance)
{
    Logics_vUzuDataLinkBlock* d = (Logics_vUzuDataLinkBlock*)instance;
    if (d->task) StateMachineWorker_DeleteTask(d->task);
    if (d->ready) vUzuLink_Dispose(&d->link);
    delete d;
}

// ---- UDPDataLink ----

constexpr Logics_Port kOutputs_UDPDataLink[] = {
    LOGICS_PORT(Logics_UDPDataLink, NETWORK_LINE, "Network", network),
    LOGICS_PORT(Logics_UDPDataLink, BOOL, "Error", error),
};
int Logics_UDPDataLink_GetOutputPtr(void* instance, const char* valueType, const char* port, void** out)
{
    return Logics_FindPort(instance, kOutputs_UDPDataLink, valueType, port, out);
}
int Logics_UDPDataLink_GetInputPtr(void*, const char*, const char*, void***) { return 0; }

int Logics_UDPDataLink_Initialize(LogicBlock* block, void** instance)
{
    Logics_UDPDataLink* u = Logics_NewInstance<Logics_UDPDataLink>(block);
    if (!u) return -1;
    LOGICS_SET_SLOTS(block, UDPDataLink);
    const char* group = "";
    LogicBlock_GetConstant_STRING(block, "GroupIP", &group);
    uint16_t port = (uint16_t)(Whole(DecConstant(block, "Port", Logics_UDPDataLink_DEFAULT_PORT)) % 65536);
    bool multicast = group && *group;
    int r = multicast ? UDPMulticast_InitializePtr(group, port, &u->multicast)
                      : UDPBroadcast_InitializePtr("", port, &u->broadcast);
    if (r != 0) {
        NLOG_ERR("UDPDataLink", "LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i",
                 multicast ? "UDPMulticast" : "UDPBroadcast", r);
        u->error = 1;
    }
    if (instance) *instance = u;
    return 0;
}

void Logics_UDPDataLink_Work(void* instance, double now, int)
{
    Logics_UDPDataLink* u = (Logics_UDPDataLink*)instance;
    if (u->error) return;
    uint64_t ms = now > 0 ? (uint64_t)(now * 1000) : 0;
    if (u->multicast) {
        TakeUpper(&u->multicast->upper, u->network);
        Offer(&u->network, u->multicast, UDPMulticast_GetMaxSize);
        UDPMulticast_Work(u->multicast, ms);
    } else if (u->broadcast) {
        TakeUpper(&u->broadcast->upper, u->network);
        Offer(&u->network, u->broadcast, UDPBroadcast_GetMaxSize);
        UDPBroadcast_Work(u->broadcast, ms);
    }
}

void Logics_UDPDataLink_Dispose(void* instance)
{
    Logics_UDPDataLink* u = (Logics_UDPDataLink*)instance;
    UDPMulticast_DisposePtr(&u->multicast);
    UDPBroadcast_DisposePtr(&u->broadcast);
    delete u;
}

// ---- vUzuNetwork ----

constexpr Logics_Port kOutputs_vUzuNetwork[] = {
    LOGICS_PORT(Logics_vUzuNetworkBlock, NETWORK_LINE, "Network", network),
    LOGICS_PORT(Logics_vUzuNetworkBlock, BOOL, "Error", error),
};
constexpr Logics_Port kInputs_vUzuNetwork[] = {
    LOGICS_PORT(Logics_vUzuNetworkBlock, NETWORK_LINE, "Network", below),
};
LOGICS_PORT_SLOTS(vUzuNetwork, kOutputs_vUzuNetwork, kInputs_vUzuNetwork)

int Logics_vUzuNetwork_Initialize(LogicBlock* block, void** instance)
{
    Logics_vUzuNetworkBlock* n = Logics_NewInstance<Logics_vUzuNetworkBlock>(block);
    if (!n) return -1;
    LOGICS_SET_SLOTS(block, vUzuNetwork);
    if (vUzuNetwork_InitializePtr(&n->layer) != 0) {
        n->layer = nullptr;
        n->error = 1;
    } else {
        n->layer->acceptTime = 0;  // see the record: no clock setting from the local network
    }
    if (instance) *instance = n;
    return 0;
}

void Logics_vUzuNetwork_Work(void* instance, double, int)
{
    Logics_vUzuNetworkBlock* n = (Logics_vUzuNetworkBlock*)instance;
    if (n->error) return;
    if (n->below) {
        n->below->upper = {0, n->layer, vUzuNetwork_NextMessage, vUzuNetwork_MessageReceived, nullptr};
        n->layer->lower.user = n->below->lower.user;
        n->layer->lower.GetMaxSize = n->below->lower.GetMaxSize;
    }
    TakeUpper(&n->layer->upper, n->network);
    Offer(&n->network, n->layer, vUzuNetwork_GetMaxSize);
}

void Logics_vUzuNetwork_Dispose(void* instance)
{
    Logics_vUzuNetworkBlock* n = (Logics_vUzuNetworkBlock*)instance;
    vUzuNetwork_DisposePtr(&n->layer);
    delete n;
}
