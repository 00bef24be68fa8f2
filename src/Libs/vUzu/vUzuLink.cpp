#include "Libs/vUzu/vUzuLink.h"

#include <cstdio>
#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

bool IsFrameType(uint8_t b)
{
    return b == vUzuLink_FrameType_DATA || b == vUzuLink_FrameType_KEEPALIVE || b == vUzuLink_FrameType_FLOW_REQUEST ||
           b == vUzuLink_FrameType_FLOW_GRANT;
}

uint16_t ReadBE16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

void WriteBE16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

void HexDump(const char* what, const uint8_t* bytes, int n)
{
    printf("vUzuLink %s(%i):", what, n);
    for (int i = 0; i < n; i++) printf(" %02X", bytes[i]);
    printf("\n");
}

void Report(vUzuLink* link, int closed, uint64_t now)
{
    if (link->stateChanged) link->stateChanged(link->stateUser, closed, now);
}

void CloseDevice(vUzuLink* link, uint64_t now)
{
    if (link->close) link->close(link->io);
    link->isOpen = 0;
    Report(link, 1, now);
}

void Delivered(vUzuLink* link, uint64_t now)
{
    vUzuLinkBuffer& rx = link->rx;
    link->framesReceived++;
    link->rxDeadline = now + vUzuLink_RX_TIMEOUT_MS;
    switch (rx.type) {
    case vUzuLink_FrameType_DATA: {
        link->rxStats.frames++;
        if (link->hexDump) HexDump("RX", rx.frame + vUzuLink_HEADER_SIZE, rx.length);
        if (!link->upper.MessageReceived) break;
        ComMessage m;
        ComMessage_Clear(&m);
        m.state = ComMessage_State_RECEIVED;
        Buffer_Set(&m.body, rx.frame + vUzuLink_HEADER_SIZE, rx.length);
        Buffer_ForwardWrite(&m.body, rx.length);
        link->upper.MessageReceived(link->upper.user, &m, now);
        break;
    }
    case vUzuLink_FrameType_FLOW_REQUEST:
        link->flowMode = 1;
        link->grantOwed = 1;
        break;
    case vUzuLink_FrameType_FLOW_GRANT:
        link->granted = 1;
        link->flowWindow = now + vUzuLink_FLOW_WINDOW_MS;
        break;
    default: break;  // keepalive
    }
}

void PrepareControl(vUzuLinkBuffer* tx, uint8_t type)
{
    tx->length = 0;
    vUzuLink_PrepareBuffer(tx, type);
}

void DataStep(vUzuLink* link, uint64_t now)
{
    if (!link->upper.NextMessage) return;
    vUzuLinkBuffer& tx = link->tx;
    ComMessage m;
    ComMessage_Clear(&m);
    m.proto = ComMessage_ProtoType_VUZU;
    Buffer_Set(&m.body, tx.frame + vUzuLink_HEADER_SIZE, vUzuLink_MAX_PAYLOAD);
    if (link->upper.NextMessage(link->upper.user, &m, now) != 1) return;
    tx.length = (uint16_t)m.body.length;
    link->sendTimer = now + vUzuLink_KEEPALIVE_MS;
    link->flowWindow = now + vUzuLink_FLOW_WINDOW_MS;
    vUzuLink_PrepareBuffer(&tx, vUzuLink_FrameType_DATA);
    link->waitingGrant = 0;
    link->granted = 0;
    if (link->hexDump) HexDump("TX payload", tx.frame + vUzuLink_HEADER_SIZE, (int)m.body.length);
}

void ChooseFrame(vUzuLink* link, uint64_t now)
{
    vUzuLinkBuffer& tx = link->tx;
    if (now >= link->sendTimer) {
        link->sendTimer = now + vUzuLink_KEEPALIVE_MS;
        if (!link->flowMode) {
            PrepareControl(&tx, vUzuLink_FrameType_KEEPALIVE);
        } else {
            link->waitingGrant = 0;
            link->granted = 0;
            link->grantOwed = 0;
        }
        return;
    }
    if (!link->flowMode) {
        DataStep(link, now);
        return;
    }
    if (link->grantOwed) {
        link->grantOwed = 0;
        link->sendTimer = now + vUzuLink_KEEPALIVE_MS;
        PrepareControl(&tx, vUzuLink_FrameType_FLOW_GRANT);
    } else if (link->granted) {
        // A grant is good for one message within its window.
        if (now >= link->flowWindow) {
            link->waitingGrant = 0;
            link->granted = 0;
        } else {
            DataStep(link, now);
        }
    } else if (link->waitingGrant) {
        if (now >= link->flowWindow) link->waitingGrant = 0;
    } else {
        link->waitingGrant = 1;
        link->granted = 0;
        link->flowWindow = now + vUzuLink_FLOW_WINDOW_MS;
        link->sendTimer = now + vUzuLink_KEEPALIVE_MS;
        PrepareControl(&tx, vUzuLink_FrameType_FLOW_REQUEST);
    }
}

void WriteStep(vUzuLink* link, uint64_t now)
{
    vUzuLinkBuffer& tx = link->tx;
    if (!tx.ready || !tx.enabled) return;
    link->txStats.passes++;
    int rest = tx.length - tx.cursor;
    int n = rest > 0 && link->write ? link->write(link->io, tx.frame + tx.cursor, rest, now) : 0;
    if (n > 0) {
        if (n > rest) n = rest;
        if (link->hexDump) HexDump("TX", tx.frame + tx.cursor, n);
        tx.cursor = (uint16_t)(tx.cursor + n);
        link->txStats.bytes += (uint32_t)n;
        if (!link->rx.enabled) link->rxDeadline = now + vUzuLink_RX_TIMEOUT_MS;
    }
    if (tx.cursor >= tx.length) {
        link->txStats.frames++;
        vUzuLink_ResetBuffer(&tx);
    }
}

}  // namespace

int vUzuFrame_Feed(int* state, vUzuLinkBuffer* b, uint8_t byte)
{
    if (*state < vUzuLink_ReadState_Preamble || *state > vUzuLink_ReadState_CRC) {
        vUzuLink_ResetBuffer(b);
        *state = vUzuLink_ReadState_Preamble;
    }
    switch (*state) {
    case vUzuLink_ReadState_Preamble:
        if (IsFrameType(byte)) {
            b->type = byte;
            b->frame[0] = byte;
            b->cursor = 1;
            *state = vUzuLink_ReadState_Header;
        }
        return vUzuFrame_More;
    case vUzuLink_ReadState_Header: {
        b->frame[b->cursor++] = byte;
        if (b->cursor < vUzuLink_HEADER_SIZE) return vUzuFrame_More;
        if (crc16(0xFFFF, b->frame, 3) != ReadBE16(b->frame + 3)) {
            *state = vUzuLink_ReadState_Idle;
            return vUzuFrame_HeaderCRC;
        }
        b->length = ReadBE16(b->frame + 1);
        if (b->length > vUzuLink_MAX_PAYLOAD) {
            *state = vUzuLink_ReadState_Idle;
            return vUzuFrame_TooLong;
        }
        if (b->length == 0) {
            *state = vUzuLink_ReadState_Idle;
            return vUzuFrame_Complete;
        }
        *state = vUzuLink_ReadState_Body;
        return vUzuFrame_More;
    }
    case vUzuLink_ReadState_Body:
        b->frame[b->cursor++] = byte;
        if (b->cursor == vUzuLink_HEADER_SIZE + b->length) *state = vUzuLink_ReadState_CRC;
        return vUzuFrame_More;
    default: {  // CRC
        b->frame[b->cursor++] = byte;
        if (b->cursor < vUzuLink_HEADER_SIZE + b->length + vUzuLink_CHECK_SIZE) return vUzuFrame_More;
        *state = vUzuLink_ReadState_Idle;
        const uint8_t* payload = b->frame + vUzuLink_HEADER_SIZE;
        if (crc16(0xFFFF, payload, b->length) != ReadBE16(payload + b->length)) return vUzuFrame_BodyCRC;
        return vUzuFrame_Complete;
    }
    }
}

int vUzuFrame_Check(const uint8_t* bytes, int count, uint16_t* length)
{
    if (!bytes || count < vUzuLink_HEADER_SIZE) return -4;
    if (!IsFrameType(bytes[0])) return -5;
    if (crc16(0xFFFF, bytes, 3) != ReadBE16(bytes + 3)) return -1;
    uint16_t n = ReadBE16(bytes + 1);
    if (n > vUzuLink_MAX_PAYLOAD) return -3;
    int expected = n ? vUzuLink_HEADER_SIZE + n + vUzuLink_CHECK_SIZE : vUzuLink_HEADER_SIZE;
    if (count != expected) return -4;
    if (n && crc16(0xFFFF, bytes + vUzuLink_HEADER_SIZE, n) != ReadBE16(bytes + vUzuLink_HEADER_SIZE + n)) return -2;
    if (length) *length = n;
    return 1;
}

int vUzuLink_Initialize(vUzuLink* link, void* io, vUzuLink_OpenFn open, vUzuLink_ReadFn read,
                        vUzuLink_WriteFn write, vUzuLink_CloseFn close)
{
    memset(link, 0, sizeof *link);
    link->io = io;
    link->open = open;
    link->read = read;
    link->write = write;
    link->close = close;
    link->maxPayload = vUzuLink_MAX_PAYLOAD;
    link->rx.enabled = 1;
    link->tx.enabled = 1;
    if (!open) {
        link->isOpen = 1;
        link->rxDeadline = SystemMonotonicMS(nullptr) + vUzuLink_RX_TIMEOUT_MS;
    }
    return 0;
}

int vUzuLink_InitializePtr(void* io, vUzuLink_OpenFn open, vUzuLink_ReadFn read, vUzuLink_WriteFn write,
                           vUzuLink_CloseFn close, vUzuLink** out)
{
    if (!out) return -1;
    *out = (vUzuLink*)WAllocator_Alloc((int32_t)sizeof(vUzuLink));
    if (!*out) return -1;
    return vUzuLink_Initialize(*out, io, open, read, write, close);
}

int vUzuLink_GetMaxSize(void* l, const ComMessage* message)
{
    vUzuLink* link = (vUzuLink*)l;
    if (link->lower.GetMaxSize) return link->lower.GetMaxSize(link->lower.user, message);
    return link->maxPayload;
}

void vUzuLink_Work(vUzuLink* link, uint64_t now)
{
    if (now >= link->statsSecond) {
        link->statsSecond = now + 1000;
        link->rxStatsLast = link->rxStats;
        link->txStatsLast = link->txStats;
        link->rxStats = {};
        link->txStats = {};
    }
    if (!link->rx.enabled && !link->tx.enabled) {
        if (link->isOpen) CloseDevice(link, now);
        return;
    }
    if (now >= link->rxDeadline) {
        link->waitingGrant = 0;
        link->granted = 0;
        link->grantOwed = 0;
        if (link->isOpen) {
            CloseDevice(link, now);
            link->rxDeadline = now + vUzuLink_RX_TIMEOUT_MS;
        }
        int r = link->open ? link->open(link->io) : 0;
        if (r == 0) {
            link->rxDeadline = now + vUzuLink_RX_TIMEOUT_MS;
            link->isOpen = 1;
            link->readState = vUzuLink_ReadState_Idle;
            Report(link, 0, now);
        } else if (r == 2) {
            link->rxDeadline = now;  // still opening: ask again on the next pass
        } else {
            CloseDevice(link, now);
            link->rxDeadline = now + vUzuLink_RX_TIMEOUT_MS;
        }
    }
    if (!link->isOpen) return;

    if (link->rx.enabled && link->read) {
        uint8_t chunk[vUzuLink_READ_CHUNK];
        int n = link->read(link->io, chunk, (int)sizeof chunk, now);
        link->rxStats.reads++;
        if (n > (int)sizeof chunk) n = (int)sizeof chunk;
        if (n > 0) {
            link->rxStats.bytes += (uint32_t)n;
            for (int i = 0; i < n; i++) {
                int r = vUzuFrame_Feed(&link->readState, &link->rx, chunk[i]);
                if (r == vUzuFrame_Complete) {
                    link->readState = vUzuLink_ReadState_Complete;
                    Delivered(link, now);
                    link->readState = vUzuLink_ReadState_Idle;
                } else if (r == vUzuFrame_HeaderCRC || r == vUzuFrame_BodyCRC) {
                    link->rxStats.checkFailures++;
                }
            }
        }
    }
    if (link->hold) {
        vUzuLink_ResetBuffer(&link->tx);
        return;
    }
    if (!link->tx.enabled) return;
    if (!link->tx.ready) ChooseFrame(link, now);
    WriteStep(link, now);
}

void vUzuLink_ResetBuffer(vUzuLinkBuffer* b)
{
    b->ready = 0;
    b->type = 0;
    b->cursor = 0;
    b->length = 0;
}

void vUzuLink_PrepareBuffer(vUzuLinkBuffer* b, uint8_t type)
{
    uint16_t n = b->length > vUzuLink_MAX_PAYLOAD ? (uint16_t)vUzuLink_MAX_PAYLOAD : b->length;
    b->type = type;
    b->frame[0] = type;
    WriteBE16(b->frame + 1, n);
    WriteBE16(b->frame + 3, crc16(0xFFFF, b->frame, 3));
    if (n) {
        uint8_t* payload = b->frame + vUzuLink_HEADER_SIZE;
        WriteBE16(payload + n, crc16(0xFFFF, payload, n));
        b->length = (uint16_t)(vUzuLink_HEADER_SIZE + n + vUzuLink_CHECK_SIZE);
    } else {
        b->length = vUzuLink_HEADER_SIZE;
    }
    b->ready = 1;
    b->cursor = 0;
}

void vUzuLink_Dispose(vUzuLink* link) { (void)link; }

void vUzuLink_DisposePtr(vUzuLink** link)
{
    if (!link || !*link) return;
    vUzuLink_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}
