// tests/Libs/Hardware/Hardware_test.cpp
// The board link against the in-memory board of BoardLinkFixture.h.
#include "Libs/Hardware/Hardware.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "Libs/Buffer.h"
#include "Libs/Hardware/BoardFixture.h"
#include "support/PointModelFixture.h"

namespace {

TEST_F(HardwareTest, RecordsAndFramesAreWrittenByteForByte) {
    // The device record: version 4, saveTime, count, fwTarget, 17 release bytes.
    Hardware_DeviceRecord d{0x0102030405060708ull, 0x090A, -2, "beta"};
    uint8_t bytes[64];
    Buffer b{};
    Buffer_Set(&b, bytes, sizeof bytes);
    ASSERT_EQ(0, Hardware_WriteBuffer(&b, &d));
    const bw::Bytes expected = {4, 1, 2, 3, 4, 5, 6, 7, 8, 0x09, 0x0A, 0xFF, 0xFF, 0xFF, 0xFE, 'b', 'e', 't', 'a',
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(expected, bw::Bytes(bytes, bytes + b.length));
    Hardware_DeviceRecord back{};
    Buffer_SetReadAddress(&b, 0);
    ASSERT_EQ(0, Hardware_ReadBuffer(&b, &back));
    EXPECT_EQ(-2, back.fwTarget);
    EXPECT_STREQ("beta", back.fwRelease);
    struct Short { size_t n; int result; };
    for (Short s : {Short{0, -1}, Short{1, -3}, Short{9, -4}, Short{11, -5}, Short{15, -6}, Short{31, -6}}) {
        Buffer c{};
        Buffer_Set(&c, bytes, sizeof bytes);
        Buffer_ForwardWrite(&c, (uint32_t)s.n);
        EXPECT_EQ(s.result, Hardware_ReadBuffer(&c, &back)) << s.n;
    }
    bytes[0] = 3;
    Buffer c{};
    Buffer_Set(&c, bytes, sizeof bytes);
    Buffer_ForwardWrite(&c, 32);
    EXPECT_EQ(-2, Hardware_ReadBuffer(&c, &back));

    // A peripheral record, version 3: stamp, type, id, direction, flags, name, logInterval, settings.
    SyncAsBoard(1700000000000ull, Board());
    Peripheral* di = Hardware_SearchPeripheral(hw, 2, 1, 1);
    ASSERT_NE(nullptr, di);
    di->record.logInterval = 60000;
    di->record.flags = Peripheral_FLAG_ENABLED;  // enabled, not configured: wire flags 2
    Buffer_Set(&b, bytes, sizeof bytes);
    uint8_t big[128];
    Buffer p{};
    Buffer_Set(&p, big, sizeof big);
    ASSERT_EQ(0, Peripheral_BuildBuffer(di, &p));
    bw::Bytes rec = {3, 0, 0, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00, 2, 1, 1, 2, 'D', 'I', '1', 0, 0, 0, 0xEA, 0x60, 1};
    rec.resize(rec.size() + 33, 0);
    EXPECT_EQ(rec, bw::Bytes(big, big + p.length));

    // A value message, whole frame: header with sequence and source, u16 index, BOOL true.
    ComValue on{};
    on.type = ComValue_Type_BOOL, on.size = 1, on.value.BOOL = 1;
    Peripheral* out = Hardware_SearchPeripheralByName(hw, "DO1");
    ASSERT_NE(nullptr, out);
    int block = 0;
    ASSERT_EQ(0, Peripheral_TakeOwnership(out, nullptr, &block));  // the block writes, not the point
    ASSERT_EQ(0, Peripheral_SetValue(out, &on));
    EXPECT_EQ(1, Peripheral_SetValue(out, &on));
    toBoard.clear();
    heard.clear();
    std::vector<uint8_t> frames;
    for (int i = 0; i < 20; i++) {
        vUzuLink_Work(&link, Now());
        Hardware_Work(hw, Now());
        frames.insert(frames.end(), toBoard.begin(), toBoard.end());
        toBoard.clear();
    }
    bw::Bytes payload = {1, 0x0A, 0, 1, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 14};  // proto NONE, as every message here
    payload.insert(payload.end(), hw->vuzuDevice->ownId.value.UUID, hw->vuzuDevice->ownId.value.UUID + 16);
    payload.insert(payload.end(), {0, (uint8_t)out->index, 9, 1});
    bw::Bytes frame = {0xFF, 0, (uint8_t)payload.size()};
    uint16_t hc = bw::Crc(frame.data(), 3);
    frame.insert(frame.end(), {(uint8_t)(hc >> 8), (uint8_t)hc});
    frame.insert(frame.end(), payload.begin(), payload.end());
    uint16_t pc = bw::Crc(payload.data(), payload.size());
    frame.insert(frame.end(), {(uint8_t)(pc >> 8), (uint8_t)pc});
    EXPECT_NE(frames.end(), std::search(frames.begin(), frames.end(), frame.begin(), frame.end()))
        << testing::PrintToString(frames) << "\n" << testing::PrintToString(frame);
}

TEST_F(HardwareTest, PresenceFollowsTheBoardsHeartbeats) {
    Run(100);
    EXPECT_EQ(0, hw->peerOnline);
    BoardSend(Heartbeat());
    Run(10);
    EXPECT_EQ(1, hw->peerOnline);
    uint64_t heardAt = hw->lastHeartbeat;
    Run(2999 - (Now() - heardAt) - 9);
    SystemClock_Advance(9);
    Hardware_Work(hw, Now());
    EXPECT_EQ(2999u, Now() - heardAt);
    EXPECT_EQ(1, hw->peerOnline);
    SystemClock_Advance(1);
    Hardware_Work(hw, Now());
    EXPECT_EQ(0, hw->peerOnline);
    // Silent board: the link is held and nothing more leaves it, heartbeats included.
    EXPECT_EQ(1, hw->peerLostHold);
    EXPECT_EQ(1, link.hold);
    heard.clear();
    Run(3000);
    EXPECT_FALSE(Take("Heartbeat", nullptr));
    BoardSend(Heartbeat());  // back
    Run(1100);
    EXPECT_EQ(1, hw->peerOnline);
    EXPECT_EQ(0, link.hold);
    EXPECT_TRUE(Take("Heartbeat", nullptr));
}

TEST_F(HardwareTest, ABoardRecordIsAdoptedWithTheUnsetClockRule) {
    struct Case { uint64_t saveTime; int32_t target; int32_t adopted; };
    for (Case c : {Case{1000000, 0, -1}, Case{1700000000000ull, 0, 0}, Case{1000000, 5, 5}}) {
        SCOPED_TRACE(c.saveTime);
        Hardware_DeviceRecord r{c.saveTime, 0, c.target, "stable"};
        Hardware_AdoptPeerSettings(hw, &r);
        EXPECT_EQ(c.adopted, hw->device.fwTarget);
        EXPECT_EQ(c.adopted, hw->identity.fwTarget);
    }
}

TEST_F(HardwareTest, DeviceExchangeThenPeripheralSyncThenValuesBothWays) {
    // A fresh store: the record starts at fwTarget -1, "stable", stamped now.
    EXPECT_EQ(-1, hw->device.fwTarget);
    EXPECT_STREQ("stable", hw->device.fwRelease);
    EXPECT_EQ(SystemTimeMS(nullptr), hw->device.saveTime);
    // The board's record is older but tells the count; it wins only where it is newer.
    Run(1100, true);
    bw::Message m;
    ASSERT_TRUE(Take("Device", &m));
    bw::Reader r(m.body);
    bw::DeviceRecord sent;
    ASSERT_TRUE(bw::GetDevice(r, sent));
    EXPECT_EQ(-1, sent.fwTarget);
    Answer(m, 3, DeviceBytes(1000000, 3, 0));
    Run(100, true);
    EXPECT_EQ(1, hw->synced);
    EXPECT_EQ(3, hw->peripherals.count);
    EXPECT_EQ(-1, hw->device.fwTarget);  // an unset board clock never pins "latest"

    // Each peripheral starts empty (stamp 0) and takes the board's record.
    std::vector<bw::PeripheralRecord> board = Board();
    for (int k = 0; k < 6; k++) {
        Run(50, true);
        while (Take("Peripheral", &m)) {
            bw::Reader pr(m.body);
            uint16_t index;
            bw::PeripheralRecord theirs;
            ASSERT_TRUE(pr.GetT(index, 2) && bw::GetPeripheral(pr, theirs));
            EXPECT_EQ(0u, theirs.saveTime);
            bw::Bytes rec;
            bw::PutPeripheral(rec, board[index]);
            Answer(m, 2, rec);
        }
    }
    for (Peripheral* p : {Hardware_GetPeripheral(hw, 0), Hardware_GetPeripheral(hw, 1), Hardware_GetPeripheral(hw, 2)}) {
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(Peripheral_SyncState_Synced, p->syncState) << p->index;
        EXPECT_NE(nullptr, p->point) << p->index;
    }
    VirtualPoint* di = Point(hw->ioDevice, "DI1");
    VirtualPoint* doPoint = Point(hw->ioDevice, "DO1");
    VirtualPoint* ai = Point(hw->ioDevice, "AI1");
    ASSERT_TRUE(di && doPoint && ai);

    // An input change reaches its point.
    bw::Message v;
    v.body = {0, 0};
    bw::PutValue(v.body, bw::Value::Bool(true));
    BoardSend(v);
    bw::Message a;
    a.body = {0, 2};
    bw::PutValue(a.body, bw::Value::Float(3.5f));
    BoardSend(a);
    Run(50, true);
    EXPECT_EQ("BOOL(True)", Text(di->value));
    EXPECT_EQ(ComValue_Type_FLOAT, ai->value.type);
    EXPECT_FLOAT_EQ(3.5f, ai->value.value.FLOAT);

    // A point write reaches the board's output.
    heard.clear();
    ComValue on = Value("BOOL(True)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(doPoint, &on));
    Run(100, true);
    bool seen = false;
    for (const bw::Message& h : heard)
        if (!h.method.present() && h.body.size() == 4 && h.body[1] == 1) seen = h.body[2] == bw::tBOOL && h.body[3] == 1;
    EXPECT_TRUE(seen);

    // A fresh start reads the same record back from the store.
    Hardware* again = nullptr;
    Hardware_DisposePtr(&hw);
    ASSERT_EQ(0, Hardware_InitializePtr(&link, &fs, &again));
    hw = again;
    EXPECT_EQ(3, hw->peripherals.count);
    EXPECT_STREQ("AI1", Hardware_GetPeripheral(hw, 2)->record.name);
    EXPECT_EQ(1700000000000ull, Hardware_GetPeripheral(hw, 2)->record.saveTime);
}

TEST_F(HardwareTest, ACountChangeFromTheBoardIsAppliedAndSaved) {
    SyncAsBoard(1000, Board());
    ASSERT_EQ(3, hw->peripherals.count);
    // The board reports 5 in an older record: the count holds at once, the rest does not.
    BoardSend(Request("Device", DeviceBytes(500, 5, 0)));
    Run(1500, true);
    EXPECT_EQ(5, hw->device.peripheralCount);
    EXPECT_EQ(5, hw->peripherals.count);
    // ... and it was saved: a fresh start has it.
    Hardware* again = nullptr;
    Hardware_DisposePtr(&hw);
    ASSERT_EQ(0, Hardware_InitializePtr(&link, &fs, &again));
    hw = again;
    EXPECT_EQ(5, hw->peripherals.count);
    // Down to 1: the highest indices go.
    BoardSend(Request("Device", DeviceBytes(SystemTimeMS(nullptr) + 1000, 1, 0)));
    Run(100, true);
    EXPECT_EQ(1, hw->peripherals.count);
    EXPECT_NE(nullptr, Hardware_GetPeripheral(hw, 0));
    bw::Message answer;
    bool answered = false;
    for (const bw::Message& h : heard) answered |= h.type == bw::mResponse && !h.body.empty() && h.body[0] == 0;
    EXPECT_TRUE(answered);
    (void)answer;
}

TEST_F(HardwareTest, AResyncWhileABlockHoldsAPeripheralLeavesNoDanglingPointer) {
    SyncAsBoard(1000, Board());
    int block = 0;
    Peripheral* p = Hardware_SearchPeripheral(hw, 3, 1, 2);
    ASSERT_NE(nullptr, p);
    void* settings = nullptr;
    ASSERT_EQ(0, Peripheral_TakeOwnership(p, &settings, &block));
    EXPECT_EQ(1, Peripheral_TakeOwnership(p, nullptr, &block));
    int other = 0;
    EXPECT_EQ(-1, Peripheral_TakeOwnership(p, nullptr, &other));
    EXPECT_EQ(-1, Peripheral_ReleaseOwnership(p, nullptr, &other));
    Peripheral_Handle handle = Peripheral_GetHandle(p);
    EXPECT_EQ(p, Hardware_ResolvePeripheral(hw, handle));
    // A request in flight for it when the board shrinks and regrows the list.
    p->syncState = Peripheral_SyncState_NeedsSync;
    Run(20, true);
    EXPECT_EQ(Peripheral_SyncState_InFlight, p->syncState);
    bw::Message pending;
    ASSERT_TRUE(Take("Peripheral", &pending));
    BoardSend(Request("Device", DeviceBytes(SystemTimeMS(nullptr) + 1, 1, 0)));
    Run(50, true);
    EXPECT_EQ(1, hw->peripherals.count);
    EXPECT_EQ(nullptr, Hardware_ResolvePeripheral(hw, handle));
    Answer(pending, 1);  // the late answer finds no callback into freed memory
    Run(2000, true);
    BoardSend(Request("Device", DeviceBytes(SystemTimeMS(nullptr) + 1, 3, 0)));
    Run(100, true);
    ASSERT_EQ(3, hw->peripherals.count);
    EXPECT_EQ(nullptr, Hardware_ResolvePeripheral(hw, handle));  // same index, another peripheral
    Peripheral* again = Hardware_GetPeripheral(hw, handle.index);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(nullptr, again->ownerToken);
    EXPECT_EQ(0, Peripheral_TakeOwnership(again, nullptr, &block));
    EXPECT_EQ(0, Peripheral_ReleaseOwnership(again, nullptr, &block));
}

TEST_F(HardwareTest, EqualStampsOverDifferentRecordsEndWithTheBoardsRecord) {
    SyncAsBoard(1000, Board());
    Peripheral* p = Hardware_GetPeripheral(hw, 0);
    ASSERT_NE(nullptr, p);
    Hardware_EraseConfig(hw);
    EXPECT_EQ(0u, p->record.saveTime);
    EXPECT_EQ(0u, hw->device.saveTime);
    // The board back from its reset: every stamp 0, other names.
    bw::PeripheralRecord fresh = Record(0, 2, 1, 1, "IN-1");
    bw::Bytes body = {0, 0};
    bw::PutPeripheral(body, fresh);
    BoardSend(Request("Peripheral", body));
    bw::Bytes dev = DeviceBytes(0, 3, 1);
    BoardSend(Request("Device", dev));
    Run(100, true);
    EXPECT_STREQ("IN-1", p->record.name);
    EXPECT_EQ(Peripheral_SyncState_Synced, p->syncState);
    EXPECT_EQ(1, hw->device.fwTarget);
    EXPECT_EQ(1, hw->synced);
    VirtualPoint* point = nullptr;
    EXPECT_EQ(0, VirtualDevice_GetPoint(hw->ioDevice, "IN-1", &point));
    EXPECT_NE(0, VirtualDevice_GetPoint(hw->ioDevice, "DI1", &point));
}

TEST_F(HardwareTest, EepromResetWalksItsStates) {
    EXPECT_EQ(-2, Hardware_Reset(hw));
    EXPECT_EQ((uint32_t)Hardware_EraseState_Failed, hw->eraseState);
    EXPECT_EQ(Hardware_EraseError_Offline, hw->eraseError);
    SyncAsBoard(1000, Board());
    ASSERT_EQ(0, Hardware_Reset(hw));
    EXPECT_EQ(0, Hardware_Reset(hw));  // already under way: nothing changes
    Run(400, true);
    bw::Message erase;
    ASSERT_TRUE(Take("EraseEEPROM", &erase));
    Answer(erase, 0);
    Run(3100);  // the board is down
    EXPECT_EQ((uint32_t)Hardware_EraseState_Rebooting, hw->eraseState);
    EXPECT_EQ(0u, hw->device.saveTime);
    SyncAsBoard(0, {Record(0, 2, 1, 1, "IN-1"), Record(0, 3, 1, 2, "OUT-1"), Record(0, 5, 1, 1, "AI-1")});
    Run(200, true);
    EXPECT_EQ((uint32_t)Hardware_EraseState_Done, hw->eraseState);
    EXPECT_STREQ("OUT-1", Hardware_GetPeripheral(hw, 1)->record.name);

    // A board that never goes down ends the reset after 15 s.
    ASSERT_EQ(0, Hardware_ResetNoSync(hw));
    Run(400, true);
    ASSERT_TRUE(Take("EraseEEPROM", &erase));
    Run(15000, true);
    EXPECT_EQ((uint32_t)Hardware_EraseState_Failed, hw->eraseState);
    EXPECT_EQ(Hardware_EraseError_NoRestart, hw->eraseError);
}

TEST_F(HardwareTest, AStoredRecordOfAnInvalidTypeIsReplacedByAnEmptyOne) {
    Hardware_DisposePtr(&hw);
    bw::Bytes bad;
    bw::PutPeripheral(bad, Record(5000, 11, 1, 1, "X"));
    int h = HWFS_Open(&fs, "/PIO/0.pio", "w");
    ASSERT_GE(h, 0);
    ASSERT_EQ(0, HWFS_Write(&fs, h, bad.data(), (uint32_t)bad.size()));
    ASSERT_EQ(0, HWFS_Close(&fs, h));
    ASSERT_EQ(0, Hardware_InitializePtr(&link, &fs, &hw));
    hw->device.peripheralCount = 1;
    ASSERT_EQ(0, Hardware_ConfigurePeripherals(hw));
    Peripheral* p = Hardware_GetPeripheral(hw, 0);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, p->record.saveTime);  // the board's record wins the first sync
    EXPECT_EQ(Peripheral_Type_None, p->record.type);
    EXPECT_EQ(1, LogCount("Invalid type: 11"));
    EXPECT_EQ(0, Peripheral_Load(p));  // the empty record took the file's place
}

TEST_F(HardwareTest, ValuePullSendsOnePeripheralPerPull) {
    SyncAsBoard(1000, Board());
    for (LinkedListNode* n = hw->peripherals.first; n; n = n->next) ((Peripheral*)n->item)->nextSend = 0;
    hw->peripherals.changed = 0;
    hw->valueCursor = nullptr;
    ComMessage m;
    uint8_t area[256];
    std::vector<int> sent;
    for (int i = 0; i < 6; i++) {
        ComMessage_Clear(&m);
        Buffer_Set(&m.body, area, sizeof area);
        if (Hardware_NextMessage(hw, &m, Now()) == 1) sent.push_back(m.body.data[1]);
        else sent.push_back(-1);
    }
    std::vector<int> firstIndices;
    for (int s : sent) if (s >= 0) firstIndices.push_back(s);
    EXPECT_EQ(3u, firstIndices.size());
    EXPECT_EQ(-1, sent[1]);  // the list changed: the pull after a send starts over
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, area, sizeof area);
    int again = 0;
    for (int i = 0; i < 6; i++) again += Hardware_NextMessage(hw, &m, Now() + 9999);
    EXPECT_EQ(0, again);
}

// Records that carry their number n in every field, so that a torn or mixed record shows.
void DeviceOf(uint32_t n, Hardware_DeviceRecord* d) {
    d->saveTime = n;
    d->peripheralCount = 1;
    d->fwTarget = (int32_t)n;
    snprintf(d->fwRelease, sizeof(d->fwRelease), "r%u", (unsigned)n);
}
std::string NameOf(uint32_t n) { return std::string(1 + n % 24, (char)('a' + n % 26)); }

// A writer process saves the device record (odd n) and a peripheral record (even n) by turns,
// reporting each save that returned, and is killed with SIGKILL at a random moment. The store
// must then hold, for each, the record last reported or the one being saved, whole.
TEST_F(HardwareTest, ASaveKilledAtAnyMomentLeavesTheOldRecordOrTheNewWhole) {
    hw->device.peripheralCount = 1;
    ASSERT_EQ(0, Hardware_ConfigurePeripherals(hw));
    Peripheral& p = *Hardware_GetPeripheral(hw, 0);
    ASSERT_EQ(0, Peripheral_Setup(&p, 1, Peripheral_Type_AnalogInput, Peripheral_Direction_MRSW, "AI"));
    auto save = [&](uint32_t n) {
        if (n % 2) {
            DeviceOf(n, &hw->device);
            return Hardware_Save(hw, 0);
        }
        p.record.saveTime = n;
        snprintf(p.record.name, sizeof(p.record.name), "%s", NameOf(n).c_str());
        return Peripheral_Save(&p);
    };
    ASSERT_EQ(0, save(1));
    ASSERT_EQ(0, save(2));
    uint32_t device = 1, peripheral = 2;

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, 3000);
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t first = (uint32_t)(round + 1) * 1000000u + 1;  // odd: a device save first
        int acks[2];
        ASSERT_EQ(0, pipe2(acks, O_CLOEXEC));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(acks[0]);
            uint32_t ready = 0;
            if (write(acks[1], &ready, sizeof(ready)) != (ssize_t)sizeof(ready)) _exit(2);
            for (uint32_t n = first; n < first + 900000; n++) {
                if (save(n) != 0) _exit(3);
                if (write(acks[1], &n, sizeof(n)) != (ssize_t)sizeof(n)) _exit(2);
            }
            _exit(0);
        }
        close(acks[1]);
        uint32_t value = 1;
        ASSERT_EQ((ssize_t)sizeof(value), read(acks[0], &value, sizeof(value)));
        usleep((useconds_t)delayUs(random));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        uint32_t last = 0;
        while (read(acks[0], &value, sizeof(value)) == (ssize_t)sizeof(value)) last = value;
        close(acks[0]);
        const uint32_t inFlight = last ? last + 1 : first;
        uint32_t lastDevice = device, lastPeripheral = peripheral;
        if (last) (last % 2 ? lastDevice : lastPeripheral) = last;
        if (last > first) (last % 2 ? lastPeripheral : lastDevice) = last - 1;

        // What a restart finds.
        FileEEPROM_Dispose(&eeprom);
        ASSERT_GE(FileEEPROM_Initialize(&eeprom, "hardware.dat"), 0);
        HardwareMemory_Initialize(&memory, &eeprom, HardwareMemory_STORE_SIZE, HardwareMemory_FileRead,
                                  HardwareMemory_FileWrite);
        memory.sync = HardwareMemory_FileSync;
        ASSERT_EQ(0, HWFS_Initialize(&fs, &memory));

        hw->device = {};
        ASSERT_EQ(0, Hardware_Load(hw));
        device = (uint32_t)hw->device.saveTime;
        Hardware_DeviceRecord whole{};
        DeviceOf(device, &whole);
        EXPECT_TRUE(device == lastDevice || (device == inFlight && inFlight % 2)) << device << " after " << last;
        EXPECT_EQ(whole.fwTarget, hw->device.fwTarget);
        EXPECT_EQ(1u, hw->device.peripheralCount);
        EXPECT_STREQ(whole.fwRelease, hw->device.fwRelease);

        p.record.saveTime = 0;
        p.record.name[0] = 0;
        ASSERT_EQ(0, Peripheral_Load(&p));
        peripheral = (uint32_t)p.record.saveTime;
        EXPECT_TRUE(peripheral == lastPeripheral || (peripheral == inFlight && inFlight % 2 == 0))
            << peripheral << " after " << last;
        EXPECT_EQ(NameOf(peripheral), p.record.name);
        EXPECT_EQ(Peripheral_Type_AnalogInput, p.record.type);
        if (HasFailure()) break;
    }
    // Cut saves leave no blocks behind: only the two records and the root's folder use the store.
    EXPECT_GE(HardwareMemory_CountFreeBlocks(&memory), 511u - 42u - 4u);
}

}  // namespace
