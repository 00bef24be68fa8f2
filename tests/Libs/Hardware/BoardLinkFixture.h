// tests/Libs/Hardware/BoardLinkFixture.h
// The board link against a board worked out from the wire formats (sim/board/BoardWire.h, which
// shares nothing with the controller), over in-memory pipes on a driven clock, added to a
// fixture Base that brings up the driven clock and the point model.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "../../../sim/board/BoardWire.h"
#include "Libs/Buffer.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/SystemTime.h"
#include "Libs/vUzu/vUzuDevice.h"
#include "Libs/vUzu/vUzuLink.h"

namespace bw = boardwire;

template <class Base>
class BoardLinkFixture : public Base {
protected:
    std::deque<uint8_t> toBoard, toController;
    bw::FrameReader boardReader;
    std::vector<bw::Message> heard;  // every data frame the board received, decoded
    uint8_t boardId[16] = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint16_t nextId = 100;
    FileEEPROM eeprom{};
    HardwareMemory memory{};
    HWFS fs{};
    vUzuLink link{};
    Hardware* hw = nullptr;

    // Call after the base's SetUp (the point model must be up: the board makes its "IO" device).
    void StartBoard() {
        ASSERT_GE(FileEEPROM_Initialize(&eeprom, "hardware.dat"), 0);
        HardwareMemory_Initialize(&memory, &eeprom, HardwareMemory_STORE_SIZE, HardwareMemory_FileRead, HardwareMemory_FileWrite);
        memory.sync = HardwareMemory_FileSync;
        ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));
        vUzuLink_Initialize(&link, this, nullptr, Read, Write, nullptr);
        ASSERT_EQ(0, Hardware_InitializePtr(&link, &fs, &hw));
    }
    void StopBoard() {
        Hardware_DisposePtr(&hw);
        vUzuLink_Dispose(&link);
        FileEEPROM_Dispose(&eeprom);
    }
    static int Read(void* h, uint8_t* buf, int cap, uint64_t) {
        auto* t = (BoardLinkFixture*)h;
        int n = 0;
        while (n < cap && !t->toController.empty()) buf[n++] = t->toController.front(), t->toController.pop_front();
        return n;
    }
    static int Write(void* h, const uint8_t* b, int count, uint64_t) {
        ((BoardLinkFixture*)h)->toBoard.insert(((BoardLinkFixture*)h)->toBoard.end(), b, b + count);
        return count;
    }

    uint64_t Now() { return SystemMonotonicMS(nullptr); }
    // Passes of the controller over ms of driven time, 10 ms apart; the board hears what is sent.
    void LinkRun(uint64_t ms, bool heartbeats = false) {
        for (uint64_t t = 0; t <= ms; t += 10) {
            if (heartbeats && Now() % 1000 < 10) BoardSend(Heartbeat());
            vUzuLink_Work(&link, Now());
            Hardware_Work(hw, Now());
            Hear();
            if (t < ms) SystemClock_Advance(10);
        }
    }
    void Hear() {
        std::vector<uint8_t> bytes(toBoard.begin(), toBoard.end());
        toBoard.clear();
        for (auto& f : boardReader.Feed(bytes.data(), bytes.size())) {
            bw::Message m;
            if (f.first == bw::kData && bw::Decode(f.second, m)) heard.push_back(m);
        }
    }
    void BoardSend(bw::Message m) {
        if (!m.id.present()) m.id = bw::Value::U16(nextId++);
        m.src = bw::Value::Uuid(boardId);
        bw::Bytes frame = bw::Frame(bw::kData, bw::Encode(m));
        toController.insert(toController.end(), frame.begin(), frame.end());
    }
    static bw::Message Heartbeat() {
        bw::Message m;
        m.method = bw::Value::Text("Heartbeat");
        return m;
    }
    static bw::Message Request(const char* method, const bw::Bytes& body) {
        bw::Message m;
        m.type = bw::mRequest;
        m.method = bw::Value::Text(method);
        m.body = body;
        return m;
    }
    // The last request of that method the board heard, removed from what it heard.
    bool Take(const char* method, bw::Message* out) {
        for (size_t i = 0; i < heard.size(); i++)
            if (heard[i].method.text() == method) {
                if (out) *out = heard[i];
                heard.erase(heard.begin() + (long)i);
                return true;
            }
        return false;
    }
    void Answer(const bw::Message& request, int8_t code, const bw::Bytes& record = {}) {
        bw::Message r;
        r.type = bw::mResponse;
        r.id = request.id;
        r.dst = request.src;
        r.body = {(uint8_t)code};
        r.body.insert(r.body.end(), record.begin(), record.end());
        BoardSend(r);
    }
    static bw::Bytes DeviceBytes(uint64_t saveTime, uint16_t count, int32_t target) {
        bw::Bytes b;
        bw::PutDevice(b, {saveTime, count, target, "stable"});
        return b;
    }
    static bw::PeripheralRecord Record(uint64_t saveTime, uint8_t type, uint8_t id, uint8_t dir, const char* name) {
        return {saveTime, type, id, dir, 3, name, 0, bw::DefaultSettings(type)};
    }
    // Answers the controller's "Device" request with the board's record, then its "Peripheral"
    // requests.
    void SyncAsBoard(uint64_t saveTime, const std::vector<bw::PeripheralRecord>& records, int32_t target = 0) {
        LinkRun(1100, true);
        bw::Message m;
        ASSERT_TRUE(Take("Device", &m));
        Answer(m, 2, DeviceBytes(saveTime, (uint16_t)records.size(), target));
        AnswerPeripherals(records);
        LinkRun(50, true);
    }
    // Answers every "Peripheral" request with the record the board holds for that index.
    void AnswerPeripherals(const std::vector<bw::PeripheralRecord>& records) {
        bw::Message m;
        for (size_t k = 0; k < records.size() + 2; k++) {
            LinkRun(50, true);
            while (Take("Peripheral", &m)) {
                bw::Reader r(m.body);
                uint16_t index = 0;
                ASSERT_TRUE(r.GetT(index, 2));
                ASSERT_LT(index, records.size());
                bw::Bytes rec;
                bw::PutPeripheral(rec, records[index]);
                Answer(m, 2, rec);
            }
        }
    }
    std::vector<bw::PeripheralRecord> Board() {
        return {Record(1700000000000ull, 2, 1, 1, "DI1"), Record(1700000000000ull, 3, 1, 2, "DO1"),
                Record(1700000000000ull, 5, 1, 1, "AI1")};
    }
};
