#include "Libs/vUzu/DataLink.h"

#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "DataLink";

void ResetFrame(DataLink_Frame* f)
{
    vUzuLink_ResetBuffer(&f->buffer);
    ComMessage_Clear(&f->message);
}

void Delivered(DataLink* link, uint64_t now)
{
    vUzuLinkBuffer& b = link->rx.buffer;
    link->rxDeadline = now + DataLink_RX_TIMEOUT_MS;
    switch (b.type) {
    case vUzuLink_FrameType_DATA: {
        if (b.length == 0 || !link->upper.MessageReceived) break;
        ComMessage& m = link->rx.message;
        ComMessage_Clear(&m);
        m.proto = ComMessage_ProtoType_VUZU;
        m.state = ComMessage_State_RECEIVED;
        Buffer_Set(&m.body, b.frame + vUzuLink_HEADER_SIZE, b.length);
        Buffer_ForwardWrite(&m.body, b.length);
        link->upper.MessageReceived(link->upper.user, &m, now);
        break;
    }
    case vUzuLink_FrameType_FLOW_REQUEST: link->grantOwed = 1; break;
    case vUzuLink_FrameType_FLOW_GRANT: link->granted = 1; break;
    default: break;  // keepalive
    }
}

void Receive(DataLink* link, uint64_t now)
{
    uint8_t chunk[vUzuLink_MAX_FRAME];
    int n = link->io.read(link->io.context, chunk, (int)sizeof chunk);
    link->dataRead = n > 0;
    if (n > (int)sizeof chunk) n = (int)sizeof chunk;
    if (uint32_t left = NLog_Throttle_Due(&link->refusals, now, vUzuLink_LOG_THROTTLE_MS))
        NLOG_ERR(kTag, "DataLink refused %u more frames (checks or length) in the last second", (unsigned)left);
    vUzuLinkBuffer& b = link->rx.buffer;
    for (int i = 0; i < n; i++) {
        int r = vUzuFrame_Feed(&link->readState, &b, chunk[i]);
        if (r == vUzuFrame_Complete) {
            Delivered(link, now);
            continue;
        }
        // A line per refused frame would let a stream of noise stall the loop on the log.
        if (r == vUzuFrame_More || !NLog_Throttle_Allow(&link->refusals, now, vUzuLink_LOG_THROTTLE_MS, nullptr)) continue;
        switch (r) {
        case vUzuFrame_HeaderCRC:
            NLOG_ERR(kTag, "DataLink Header CRC Failed! crc_in: 0x%04X crc_calc: 0x%04X",
                     (unsigned)((b.frame[3] << 8) | b.frame[4]), (unsigned)crc16(0xFFFF, b.frame, 3));
            break;
        case vUzuFrame_BodyCRC: NLOG_ERR(kTag, "DataLink Body CRC Failed"); break;
        case vUzuFrame_TooLong:
            NLOG_WRN(kTag, "Warning! vUzuLink RX exceeded ComMessage_MAX_SIZE (%i)! > %u", (int)ComMessage_MAX_SIZE,
                     (unsigned)b.length);
            break;
        default: break;
        }
    }
}

void Send(DataLink* link, uint64_t now)
{
    vUzuLinkBuffer& tx = link->tx.buffer;
    if (tx.ready && tx.cursor < tx.length) {
        int rest = tx.length - tx.cursor;
        int chunk = rest < DataLink_WRITE_CHUNK ? rest : DataLink_WRITE_CHUNK;
        int n = link->io.write ? link->io.write(link->io.context, tx.frame + tx.cursor, chunk) : 0;
        if (n > 0) {
            if (n > chunk) n = chunk;
            tx.cursor = (uint16_t)(tx.cursor + n);
            if (tx.cursor >= tx.length) vUzuLink_ResetBuffer(&tx);
        }
        return;
    }
    vUzuLink_ResetBuffer(&tx);
    if (link->upper.NextMessage) {
        ComMessage& m = link->tx.message;
        ComMessage_Clear(&m);
        m.proto = ComMessage_ProtoType_VUZU;
        Buffer_Set(&m.body, tx.frame + vUzuLink_HEADER_SIZE, DataLink_MAX_SIZE);
        if (link->upper.NextMessage(link->upper.user, &m, now) == 1) {
            tx.length = (uint16_t)m.body.length;
            vUzuLink_PrepareBuffer(&tx, vUzuLink_FrameType_DATA);
            link->keepalive = now + DataLink_KEEPALIVE_MS;
            link->granted = 0;
            return;
        }
    }
    if (now >= link->keepalive) {
        tx.length = 0;
        vUzuLink_PrepareBuffer(&tx, vUzuLink_FrameType_KEEPALIVE);
        link->keepalive = now + DataLink_KEEPALIVE_MS;
    }
}

int ConnectedStep(DataLink* link, uint64_t now)
{
    if (link->rxDeadline == 0) link->rxDeadline = now + DataLink_RX_TIMEOUT_MS;
    if (now >= link->rxDeadline) return DataLink_State_Timeout;
    if (link->io.read && link->receiveEnabled) {
        Receive(link, now);
        if (link->readState < DataLink_ReadState_Idle || link->readState > DataLink_ReadState_CRCFailed)
            return DataLink_State_Error;
    }
    Send(link, now);
    return DataLink_State_Connected;
}

}  // namespace

int DataLink_Initialize(DataLink* link)
{
    memset(link, 0, sizeof *link);
    link->receiveEnabled = 1;
    ResetFrame(&link->rx);
    ResetFrame(&link->tx);
    return 0;
}

int DataLink_InitializePtr(DataLink** out)
{
    if (!out) return -1;
    *out = (DataLink*)WAllocator_Alloc((int32_t)sizeof(DataLink));
    if (!*out) return -1;
    return DataLink_Initialize(*out);
}

int DataLink_Setup(DataLink* link, const DataLink_IO* io)
{
    if (!link) return -1;
    if (io)
        link->io = *io;
    else
        memset(&link->io, 0, sizeof link->io);
    if (!link->io.connect) link->state = DataLink_State_Connected;
    return 0;
}

void DataLink_Work(DataLink* link, uint64_t now)
{
    link->previousState = link->state;
    link->previousReadState = link->readState;
    if (link->waitUntil) {
        if (now < link->waitUntil) return;
        link->waitUntil = 0;
    }
    int next = link->state;
    switch (link->state) {
    case DataLink_State_Idle: next = link->io.connect ? DataLink_State_Connecting : DataLink_State_Connected; break;
    case DataLink_State_Connecting: {
        if (!link->io.connect) break;
        int r = link->io.connect(link->io.context);
        if (r == 0) {
            link->rxDeadline = now + DataLink_RX_TIMEOUT_MS;
            link->readState = DataLink_ReadState_Idle;
            link->keepalive = 0;
            ResetFrame(&link->rx);
            ResetFrame(&link->tx);
            next = DataLink_State_Connected;
        } else if (r == 1) {
            next = DataLink_State_Disconnect;
        } else if (r == 2) {
            link->waitUntil = now + DataLink_CONNECT_RETRY_MS;
        } else {
            next = DataLink_State_Error;
        }
        break;
    }
    case DataLink_State_Connected: next = ConnectedStep(link, now); break;
    case DataLink_State_NothingToDo: next = DataLink_State_Connected; break;
    case DataLink_State_Disconnect:
        if (link->io.disconnect) link->io.disconnect(link->io.context);
        next = DataLink_State_Disconnected;
        break;
    case DataLink_State_Disconnected:
        link->waitUntil = now + DataLink_RECONNECT_MS;
        link->grantOwed = 0;
        link->granted = 0;
        next = DataLink_State_Idle;
        break;
    case DataLink_State_Timeout:
    case DataLink_State_Error:
        link->waitUntil = now + DataLink_CONNECT_RETRY_MS;
        next = DataLink_State_Disconnect;
        break;
    default: next = DataLink_State_Error; break;
    }
    link->state = next;
    if (link->io.work) link->io.work(link->io.context, now);
}

int DataLink_GetMaxSize(void* any, const ComMessage* message)
{
    (void)any;
    (void)message;
    return DataLink_MAX_SIZE;
}

void DataLink_Dispose(DataLink* link)
{
    if (!link) return;
    if (link->io.disconnect) link->io.disconnect(link->io.context);
    link->waitUntil = 0;
    link->rxDeadline = 0;
    link->keepalive = 0;
    link->flowTimer = 0;
    link->state = DataLink_State_Idle;
    link->readState = DataLink_ReadState_Idle;
    ResetFrame(&link->rx);
    ResetFrame(&link->tx);
    memset(&link->io, 0, sizeof link->io);
}

void DataLink_DisposePtr(DataLink** link)
{
    if (!link || !*link) return;
    DataLink_Dispose(*link);
    WAllocator_Free(*link);
    *link = nullptr;
}

const char* DataLink_StateToString(int state)
{
    static const char* const kNames[] = {"Idle",         "Connecting", "Connected", "NothingToDo",
                                         "Disconnect",   "Disconnected", "Timeout", "Error"};
    return state >= 0 && state <= 7 ? kNames[state] : "Unknown";
}

const char* DataLink_ReadStateToString(int readState)
{
    static const char* const kNames[] = {"Idle", "Preamble", "Header", "Body", "CRC", "CRCFailed"};
    return readState >= 0 && readState <= 5 ? kNames[readState] : "Unknown";
}
