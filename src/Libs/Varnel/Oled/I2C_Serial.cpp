// Libs/Varnel/Oled/I2C_Serial.cpp
#include "Libs/Varnel/Oled/I2C_Serial.h"

#include <cstring>

#include "Libs/NLog/NLog.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "I2C_Serial";

void Raise(I2C_Serial* b, int event, int code) {
    if (b->callback) b->callback(b, event, code, b->context);
}

bool HasPort(const I2C_Serial* b) { return b->port.open && b->port.read && b->port.write && b->port.close; }

int ReadByte(I2C_Serial* b, uint8_t* out) { return b->port.read(b->port.context, out, 1) == 1; }

// The whole frame or WriteFailed; a frame sent clears ready and re-arms the keep-alive.
bool Send(I2C_Serial* b, const uint8_t* frame, int n) {
    const int written = b->port.write(b->port.context, frame, n);
    b->keepAliveDue = 0;
    b->ready = 0;
    if (written == n) return true;
    Raise(b, I2CSerialEvent_WriteFailed, written);
    return false;
}

I2C_Serial_Slot* FindSlot(I2C_Serial* b, uint8_t address) {
    for (I2C_Serial_Slot& s : b->devices)
        if (s.used && s.address == address) return &s;
    return nullptr;
}

I2C_Serial_Slot* SlotFor(I2C_Serial* b, uint8_t address) {
    if (I2C_Serial_Slot* s = FindSlot(b, address)) return s;
    for (I2C_Serial_Slot& s : b->devices)
        if (!s.used) {
            s = {};
            s.used = 1;
            s.address = address;
            return &s;
        }
    return nullptr;
}

void DeliverRead(I2C_Serial* b, const uint8_t* bytes, int count) {
    if (!b->readPending) return;
    b->ready = 1;
    b->readPending = 0;
    I2C_Serial_Slot* s = FindSlot(b, b->readAddress);
    if (s && s->read) s->read(s->readContext, b->readAddress, bytes, count);
    else NLOG_ERR(kTag, "I2C_Serial read reply for 0x%02X dropped: no registered read handler", b->readAddress);
}

void RouteAck(I2C_Serial* b, int acked) {
    if (!b->writeAckPending) return;
    b->writeAckPending = 0;
    b->ackRetries = 0;
    I2C_Serial_Slot* s = FindSlot(b, b->lastWriteAddress);
    if (s && s->ack) s->ack(s->ackContext, b->lastWriteAddress, acked);
}

void ClearPending(I2C_Serial* b) {
    b->ready = 0;
    b->writeAckPending = 0;
    b->readPending = 0;
    b->replyState = 0;
    b->ackRetries = 0;
}

// A write that stays unacknowledged: sent again, and after the retries the device hears NACK and
// the link starts afresh.
void CheckAck(I2C_Serial* b, uint64_t now) {
    if (!b->writeAckPending || now < b->ackDeadline) return;
    if (b->ackRetries < I2C_Serial_ACK_RETRIES) {
        b->ackRetries++;
        b->ackDeadline = now + I2C_Serial_ACK_TIMEOUT_MS;
        b->port.write(b->port.context, b->lastFrame, b->lastFrameLength);
        b->keepAliveDue = 0;
        return;
    }
    NLOG_WRN(kTag, "no ACK from the bridge for 0x%02X after %d retries; resetting the link", b->lastWriteAddress,
             I2C_Serial_ACK_RETRIES);
    RouteAck(b, 0);
    DeliverRead(b, nullptr, 0);
    ClearPending(b);
    b->port.close(b->port.context);
    b->state = I2CSerialState_Closed;
}

void Dispatch(I2C_Serial* b, uint8_t byte) {
    static constexpr struct { uint8_t byte; int code; } kInputs[] = {
        {0x0A, 0}, {0x0B, 1}, {0x0C, 2}, {0x0D, 3}, {0xAD, 4}, {0xBD, 5}, {0xCD, 6}, {0x0E, 7}, {0x0F, 8},
    };
    switch (byte) {
    case I2C_Serial_REPLY:
        b->ready = 1;
        if (b->readPending) b->replyState = 1;
        return;
    case I2C_Serial_ACK:
    case I2C_Serial_NACK:
        b->ready = 1;
        RouteAck(b, byte == I2C_Serial_ACK);
        return;
    case I2C_Serial_BRIDGE_READY:
        // The board restarted its side: everything outstanding is lost and every device is told.
        b->writeAckPending = 0;
        DeliverRead(b, nullptr, 0);
        b->replyState = 0;
        for (I2C_Serial_Slot& s : b->devices)
            if (s.used && s.ack) s.ack(s.ackContext, s.address, 0);
        b->state = I2CSerialState_WaitReady;
        return;
    default:
        for (const auto& in : kInputs)
            if (in.byte == byte) Raise(b, I2CSerialEvent_Input, in.code);
        return;
    }
}

// One byte of a reply under way (1), or 0 when the byte is not part of one.
bool ReplyByte(I2C_Serial* b, uint8_t byte) {
    if (b->replyState == 1) {
        b->ready = 1;
        if (byte >= 1 && byte <= I2C_Serial_MAX_READ && byte <= b->requestedLength) {
            b->expectedCount = byte;
            b->receivedCount = 0;
            b->replyState = 2;
        } else {
            DeliverRead(b, nullptr, 0);
            b->replyState = 0;
        }
        return true;
    }
    if (b->replyState == 2) {
        b->ready = 1;
        b->reply[b->receivedCount++] = byte;
        if (b->receivedCount >= b->expectedCount) {
            b->replyState = 0;
            DeliverRead(b, b->reply, b->expectedCount);
        }
        return true;
    }
    return false;
}

void Running(I2C_Serial* b, uint64_t now) {
    if (!b->writeAckPending && !b->readPending && now >= b->keepAliveDue) {
        const uint8_t k = I2C_Serial_KEEPALIVE;
        b->port.write(b->port.context, &k, 1);
        b->keepAliveDue = now + I2C_Serial_KEEPALIVE_MS;
    }
    if (b->readPending && now >= b->readDeadline) {
        DeliverRead(b, nullptr, 0);
        b->replyState = 0;
    }
    // Every picture frame earns an ACK byte: read one at a time, a full picture's 200 of them
    // would hold a knob or button byte back for as many passes and distort its timing.
    for (int n = 0; n < I2C_Serial_BYTES_PER_PASS; n++) {
        uint8_t byte = 0;
        if (!ReadByte(b, &byte)) {
            if (n == 0) CheckAck(b, now);
            return;
        }
        if (!ReplyByte(b, byte)) Dispatch(b, byte);
        if (b->state != I2CSerialState_Running) return;
    }
}

int SendRead(I2C_Serial* b, const uint8_t* frame, int n, uint8_t address, int count, const char* what) {
    if (b->state != I2CSerialState_Running || count < 1 || count > I2C_Serial_MAX_READ || b->writeAckPending ||
        b->readPending)
        return -1;
    I2C_Serial_Slot* s = FindSlot(b, (uint8_t)(address & 0xFE));
    if (!s || !s->read) {
        NLOG_ERR(kTag, "%s(0x%02X): no read handler registered; refusing read", what, address);
        return -1;
    }
    if (!Send(b, frame, n)) return -2;
    b->readAddress = (uint8_t)(address & 0xFE);
    b->readPending = 1;
    b->requestedLength = count;
    b->replyState = 0;
    b->readDeadline = SystemMonotonicMS(nullptr) + I2C_Serial_READ_TIMEOUT_MS;
    return 0;
}

}  // namespace

int I2C_Serial_Initialize(I2C_Serial_EventCallback callback, void* context, I2C_Serial** out) {
    if (!out) return -1;
    auto* b = (I2C_Serial*)WAllocator_Calloc((int32_t)sizeof(I2C_Serial));
    if (!b) return -1;
    b->callback = callback;
    b->context = context;
    b->state = I2CSerialState_Closed;
    b->task = StateMachineWorker_CreatePrio(b, I2C_Serial_Work);
    if (!b->task) {
        WAllocator_Free(b);
        return -1;
    }
    *out = b;
    return 0;
}

void I2C_Serial_Dispose(I2C_Serial* bridge) {
    if (!bridge) return;
    if (bridge->task) StateMachineWorker_DeleteTask(bridge->task);
    WAllocator_Free(bridge);
}

void I2C_Serial_Work(StateMachineTask* task, uint64_t now) {
    if (task && task->user) I2C_Serial_Step((I2C_Serial*)task->user, now);
}

void I2C_Serial_Step(I2C_Serial* b, uint64_t now) {
    if (b->keepAliveDue == 0) b->keepAliveDue = now + I2C_Serial_KEEPALIVE_MS;
    if (b->suspendedUntil && now < b->suspendedUntil) return;
    b->suspendedUntil = 0;
    switch (b->state) {
    case I2CSerialState_Closed:
        if (!HasPort(b)) return;
        b->port.open(b->port.context);
        b->drained = 0;
        b->state = I2CSerialState_Draining;
        return;
    case I2CSerialState_Draining: {
        uint8_t junk[8];
        for (int n = 0; n < I2C_Serial_DRAIN_PER_PASS / 8; n++) {
            const int r = b->port.read(b->port.context, junk, sizeof junk);
            if (r <= 0) break;
            b->drained += r;
            // Still arriving: the rest waits for the next pass unless the line never stops.
            if (n == I2C_Serial_DRAIN_PER_PASS / 8 - 1 && b->drained < I2C_Serial_DRAIN_MAX) return;
        }
        b->suspendedUntil = now + I2C_Serial_POLL_MS;
        ClearPending(b);
        b->state = I2CSerialState_WaitReady;
        Raise(b, I2CSerialEvent_Opened, 0);
        return;
    }
    case I2CSerialState_WaitReady: {
        uint8_t byte = 0;
        if (ReadByte(b, &byte) && byte == I2C_Serial_BRIDGE_READY) {
            Raise(b, I2CSerialEvent_Ready, 0);
            b->state = I2CSerialState_Running;
            ClearPending(b);
            b->ready = 1;
        }
        b->suspendedUntil = now + I2C_Serial_POLL_MS;
        return;
    }
    case I2CSerialState_Running: Running(b, now); return;
    default: return;
    }
}

int I2C_Serial_Ready(void* bridge) {
    auto* b = (I2C_Serial*)bridge;
    return b && b->ready && !b->writeAckPending && !b->readPending;
}

int I2C_Serial_Write(void* bridge, uint8_t address, const uint8_t* bytes, int n) {
    auto* b = (I2C_Serial*)bridge;
    if (!b || b->state != I2CSerialState_Running || b->readPending || n < 0 || n > I2C_Serial_MAX_WRITE ||
        (n > 0 && !bytes))
        return -1;
    uint8_t* f = b->lastFrame;
    f[0] = I2C_Serial_FRAME_WRITE;
    f[1] = (uint8_t)n;
    f[2] = (uint8_t)(address & 0xFE);
    if (n) memcpy(f + 3, bytes, (size_t)n);
    f[3 + n] = I2C_Serial_KEEPALIVE;
    b->lastFrameLength = n + 4;
    if (!Send(b, f, n + 4)) return -2;
    b->lastWriteAddress = f[2];
    b->writeAckPending = 1;
    b->ackRetries = 0;
    b->ackDeadline = SystemMonotonicMS(nullptr) + I2C_Serial_ACK_TIMEOUT_MS;
    return 0;
}

int I2C_Serial_RegisterDevice(I2C_Serial* b, uint8_t address, I2C_Serial_AckCallback ack, void* context) {
    if (!b) return -1;
    address &= 0xFE;
    I2C_Serial_Slot* s = SlotFor(b, address);
    if (!s) {
        NLOG_ERR(kTag, "I2C_Serial registry full (%d slots); device 0x%02X NOT registered", I2C_Serial_SLOTS, address);
        return -1;
    }
    s->ack = ack;
    s->ackContext = context;
    return 0;
}

int I2C_Serial_SetReadHandler(I2C_Serial* b, uint8_t address, I2C_Serial_ReadHandler handler, void* context) {
    if (!b) return -1;
    address &= 0xFE;
    I2C_Serial_Slot* s = SlotFor(b, address);
    if (!s) {
        NLOG_ERR(kTag, "I2C_Serial registry full (%d slots); read handler for 0x%02X NOT set", I2C_Serial_SLOTS, address);
        return -1;
    }
    s->read = handler;
    s->readContext = context;
    return 0;
}

void I2C_Serial_UnregisterDevice(I2C_Serial* b, uint8_t address) {
    if (!b) return;
    address &= 0xFE;
    for (I2C_Serial_Slot& s : b->devices)
        if (s.used && s.address == address) s = {};
}

int I2C_Serial_ReadFromReg(I2C_Serial* b, uint8_t address, uint8_t reg, int count) {
    if (!b) return -1;
    const uint8_t frame[] = {I2C_Serial_FRAME_READREG, (uint8_t)(address & 0xFE), reg, (uint8_t)count};
    return SendRead(b, frame, sizeof frame, address, count, "I2C_Serial_ReadFromReg");
}

int I2C_Serial_Read(I2C_Serial* b, uint8_t address, int count) {
    if (!b) return -1;
    const uint8_t frame[] = {I2C_Serial_FRAME_READ, (uint8_t)(address | 1), (uint8_t)count};
    return SendRead(b, frame, sizeof frame, address, count, "I2C_Serial_Read");
}
