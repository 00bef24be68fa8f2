#include "Libs/Modbus/ModbusDevice.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Modbus/ModbusFixture.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusService.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The "MBS" model over a bus master whose daemon counts as connected through a socket pair: what
// the devices send is read back frame by frame, and frames from the daemon are handed in.
class ModbusDeviceTest : public ModbusTest {
protected:
    void SetUp() override
    {
        ModbusTest::SetUp();
        ASSERT_EQ(0, ModbusMasterRegistry_InitializeGlobal("/nonexistent/ModbusDaemon"));
        ASSERT_EQ(0, MBS_Register());
        master_ = ModbusMasterRegistry_GetOrCreateTCP(g_ModbusMasterRegistry, "127.0.0.1", 502);
        ASSERT_NE(nullptr, master_);
        Wire(&master_->daemon);
    }
    void TearDown() override
    {
        ModbusService_Stop(nullptr);
        for (int fd : peers_) close(fd);
        ModbusTest::TearDown();
    }
    void Wire(ModbusDaemon* d)
    {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        d->socket = sv[0];
        d->state = ModbusDaemonState_connected;
        peers_.push_back(sv[1]);
    }
    // Every frame sent so far on the wire of the daemon wired n-th.
    std::vector<Bytes> Sent(size_t n = 0)
    {
        std::vector<Bytes> frames;
        uint8_t buf[4096];
        ssize_t got = recv(peers_[n], buf, sizeof(buf), MSG_DONTWAIT);
        for (ssize_t at = 0; got > 0 && at + 3 <= got;) {
            size_t len = ModbusFrame_Get16(buf + at + 1);
            frames.emplace_back(buf + at, buf + at + 3 + len);
            at += 3 + (ssize_t)len;
        }
        return frames;
    }
    VirtualDevice* Create(const char* id, const std::string& data, int expect = 0)
    {
        std::string doc = std::string("{\"id\":\"") + id + "\",\"name\":\"m\",\"model\":\"MBS\",\"data\":" + data + "}";
        json_t* d = json_loads(doc.c_str(), 0, nullptr);
        EXPECT_NE(nullptr, d) << doc;
        VirtualDevice* device = nullptr;
        EXPECT_EQ(expect, VirtualManager_CreateDevice("MBS", d, &device));
        json_decref(d);
        return device;
    }
    void Deliver(ModbusDaemon* d, const Bytes& frame) { d->onMessage(frame.data(), frame.data() + 3, d->user); }
    static Bytes ValueFrame(uint8_t slave, uint16_t address, std::vector<uint16_t> words)
    {
        Bytes f = {4, 0, (uint8_t)(6 + 2 * words.size()), slave, 3, (uint8_t)(address >> 8), (uint8_t)address, 0,
                   (uint8_t)words.size()};
        for (uint16_t w : words) {
            f.push_back((uint8_t)(w >> 8));
            f.push_back((uint8_t)w);
        }
        return f;
    }
    std::string Now(VirtualDevice* device, const char* point)
    {
        ComValue v;
        VirtualPoint_PeekValue(Point(device, point), &v);
        return ComValue_ToString(&v);
    }

    ModbusMaster* master_ = nullptr;
    std::vector<int> peers_;
};

constexpr const char* kTcp = R"({"type":"master","tcp_host":"127.0.0.1","slave_id":7,"points":[)";

TEST_F(ModbusDeviceTest, OutputPointsAreSubscribedOnePerRunOfRegisters)
{
    std::string data = std::string(kTcp) +
        R"({"name":"a","direction":1,"type":3,"combine":"uint32_be","poll_interval":500,
            "registers":[{"address":100},{"address":101}]},
           {"name":"b","direction":1,"type":3,"combine":"uint32_be","registers":[{"address":100},{"address":102}]},
           {"name":"c","direction":1,"type":3,"combine":"uint32_be","registers":[{"address":65535},{"address":0}]},
           {"name":"in","direction":0,"type":2,"modbus_address":9}]})";
    Create(kDev, data);
    const std::vector<Bytes> expected = {
        {1, 0, 10, 7, 3, 0, 100, 0, 2, 0, 0, 0x01, 0xF4},
        {1, 0, 10, 7, 3, 0, 100, 0, 1, 0, 0, 0x03, 0xE8}, {1, 0, 10, 7, 3, 0, 102, 0, 1, 0, 0, 0x03, 0xE8},
        {1, 0, 10, 7, 3, 0xFF, 0xFF, 0, 1, 0, 0, 0x03, 0xE8}, {1, 0, 10, 7, 3, 0, 0, 0, 1, 0, 0, 0x03, 0xE8},
    };
    EXPECT_EQ(expected, Sent());
    EXPECT_EQ(2, LogCount("non-contiguous or mixed-fc registers"));
}

TEST_F(ModbusDeviceTest, ValuesReachPointsOnceEveryWordHasArrived)
{
    VirtualDevice* d = Create(kDev, std::string(kTcp) +
        R"({"name":"le","direction":1,"type":3,"combine":"uint32_le","registers":[{"address":10},{"address":11}]},
           {"name":"be","direction":1,"type":3,"combine":"uint32_be","registers":[{"address":20},{"address":21}]},
           {"name":"s","direction":1,"type":6,"combine":"raw16s","modbus_address":30}]})");
    Deliver(&master_->daemon, ValueFrame(7, 10, {1}));
    EXPECT_EQ("UI32(0)", Now(d, "le"));  // half a value is not a value
    Deliver(&master_->daemon, ValueFrame(7, 11, {0}));
    EXPECT_EQ("UI32(1)", Now(d, "le"));
    Deliver(&master_->daemon, ValueFrame(7, 20, {1, 0}));
    EXPECT_EQ("UI32(65536)", Now(d, "be"));
    Deliver(&master_->daemon, ValueFrame(7, 30, {0xFFFE}));
    EXPECT_EQ("I16(-2)", Now(d, "s"));
    Deliver(&master_->daemon, ValueFrame(8, 30, {5}));
    EXPECT_EQ(1, LogCount("Value for unknown slave_id=8"));
}

TEST_F(ModbusDeviceTest, ASecondDeviceWithTheSameSlaveIdIsWarnedAboutAndGetsNothing)
{
    const std::string data = std::string(kTcp) + R"({"name":"p","direction":1,"type":2,"modbus_address":5}]})";
    VirtualDevice* first = Create(kDev, data);
    VirtualDevice* second = Create(kDev2, data);
    EXPECT_EQ(1, LogCount("slave_id=7 is already on 127.0.0.1:502"));
    Deliver(&master_->daemon, ValueFrame(7, 5, {42}));
    EXPECT_EQ("UI16(42)", Now(first, "p"));
    EXPECT_EQ("UI16(0)", Now(second, "p"));
}

TEST_F(ModbusDeviceTest, AnUnsubscribeLeavesASubscriptionAnotherDeviceShares)
{
    const std::string data = std::string(kTcp) + R"({"name":"p","direction":1,"type":2,"modbus_address":5}]})";
    Create(kDev, data);
    Create(kDev2, data);
    Sent();
    EXPECT_EQ(0, MBS_Destroy(nullptr, kDev2));
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(0, MBS_Destroy(nullptr, kDev));
    EXPECT_EQ((std::vector<Bytes>{{2, 0, 6, 7, 3, 0, 5, 0, 1}}), Sent());
    EXPECT_EQ(0, master_->slaveCount);
}

TEST_F(ModbusDeviceTest, AChangedInputIsWrittenWholeInOneRequest)
{
    VirtualDevice* d = Create(kDev, std::string(kTcp) +
        R"({"name":"w","direction":0,"type":7,"combine":"int32_be","registers":[{"address":200},{"address":201}]},
           {"name":"c","direction":0,"type":9,"modbus_function":1,"modbus_address":3}]})");
    // Points without a value from outside hold only zeros, which a new device must not write.
    EXPECT_EQ(1, ModbusMasterDevice_Work((ModbusMasterDevice*)d->modelData));
    Pass(100);
    EXPECT_EQ(1, ModbusMasterDevice_Work((ModbusMasterDevice*)d->modelData));
    EXPECT_TRUE(Sent().empty());
    ComValue v = Value("I32(-2)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(Point(d, "w"), &v));
    v = Value("BOOL(True)");
    ASSERT_EQ(0, VirtualPoint_ReceivedValue(Point(d, "c"), &v));
    Pass(100);  // the point model's own turn must not swallow the change
    EXPECT_EQ(1, ModbusMasterDevice_Work((ModbusMasterDevice*)d->modelData));
    EXPECT_EQ((std::vector<Bytes>{{3, 0, 10, 7, 16, 0, 200, 0, 2, 0xFF, 0xFF, 0xFF, 0xFE},
                                  {3, 0, 8, 7, 5, 0, 3, 0, 1, 0, 1}}),
              Sent());
}

TEST_F(ModbusDeviceTest, AWriteThatCannotBeSentIsTriedAgain)
{
    VirtualDevice* d = Create(kDev, std::string(kTcp) + R"({"name":"w","direction":0,"type":2,"modbus_address":4}]})");
    auto* state = (ModbusMasterDevice*)d->modelData;
    ModbusMasterDevice_Work(state);
    Sent();
    ComValue v = Value("UI16(9)");
    VirtualPoint_ReceivedValue(Point(d, "w"), &v);
    shutdown(master_->daemon.socket, SHUT_WR);
    EXPECT_EQ(0, ModbusMasterDevice_Work(state));
    EXPECT_EQ(1, state->points[0].pendingWrite);
    Wire(&master_->daemon);
    EXPECT_EQ(1, ModbusMasterDevice_Work(state));
    EXPECT_EQ((std::vector<Bytes>{{3, 0, 8, 7, 6, 0, 4, 0, 1, 0, 9}}), Sent(1));
}

TEST_F(ModbusDeviceTest, DevicesWithoutALineOrWithABadHostAreRefused)
{
    struct Case { const char* data; const char* log; };
    const Case cases[] = {
        {R"({"type":"master"})", "_Initialize failed: -2"},
        {R"({"type":"master","tcp_host":"a/../b"})", "not a host name"},
        {R"({"type":"slave"})", "_Initialize failed: -1"},
        {R"({"type":"other","port":"/dev/x"})", "unknown type 'other'"},
        {R"({"port":"/dev/x"})", "missing required 'type'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        g_LogLines.clear();
        Create(kDev, c.data, -3);
        EXPECT_EQ(1, LogCount(c.log));
    }
    // With both a host and a serial port the bus is TCP.
    VirtualDevice* d = Create(kDev, R"({"type":"master","tcp_host":"127.0.0.1","port":"/dev/ttyUSB0"})");
    EXPECT_EQ(master_, ((ModbusMasterDevice*)d->modelData)->master);
}

TEST_F(ModbusDeviceTest, RegistryKeysBusesByPortAndHasRoomForEight)
{
    ModbusMaster* a = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, "/dev/ttyUSB0", 9600, 'N', 8, 1);
    ModbusMaster* b = ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, "/dev/ttyUSB0", 19200, 'E', 7, 2);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(9600, a->daemon.baud);
    for (int i = 1; i < 7; i++)
        EXPECT_NE(nullptr, ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, ("ttyS" + std::to_string(i)).c_str(),
                                                            9600, 'N', 8, 1));
    EXPECT_EQ(nullptr, ModbusMasterRegistry_GetOrCreate(g_ModbusMasterRegistry, "ttyS9", 9600, 'N', 8, 1));
    ModbusMasterDevice dummy{};
    ModbusMaster* m = a;
    for (int i = 0; i < ModbusMaster_MAX_SLAVES; i++) EXPECT_EQ(0, ModbusMaster_AddSlave(m, &dummy));
    EXPECT_EQ(-1, ModbusMaster_AddSlave(m, &dummy));
    for (int i = 0; i < ModbusMaster_MAX_SLAVES; i++) ModbusMaster_RemoveSlave(m, &dummy);
}

constexpr const char* kSlave = R"J({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":1502,"points":[
    {"name":"in","direction":0,"type":7,"combine":"int32_be","value":"I32(-2)","registers":[{"address":10},{"address":11}]},
    {"name":"out","direction":1,"type":3,"combine":"uint32_le","registers":[{"address":20},{"address":21}]},
    {"name":"in2","direction":0,"type":2,"modbus_address":30}]})J";

TEST_F(ModbusDeviceTest, ASlavePublishesItsInputsAtEveryConnectionAndThenOnlyChanges)
{
    VirtualDevice* d = Create(kDev, kSlave);
    auto* s = (ModbusSlaveDevice*)d->modelData;
    Wire(&s->daemon);
    const std::vector<Bytes> all = {{7, 0, 9, 3, 0, 10, 0, 2, 0xFF, 0xFF, 0xFF, 0xFE}, {7, 0, 7, 3, 0, 30, 0, 1, 0, 0}};
    s->daemon.onReady(1, s);
    EXPECT_EQ(all, Sent(1));
    EXPECT_EQ(1, ModbusSlaveDevice_Work(s));
    EXPECT_TRUE(Sent(1).empty());
    ComValue v = Value("UI16(5)");
    VirtualPoint_ReceivedValue(Point(d, "in2"), &v);
    EXPECT_EQ(1, ModbusSlaveDevice_Work(s));
    EXPECT_EQ((std::vector<Bytes>{{7, 0, 7, 3, 0, 30, 0, 1, 0, 5}}), Sent(1));
    s->daemon.onReady(1, s);  // reconnected: everything again, changed or not
    EXPECT_EQ(2u, Sent(1).size());
    shutdown(s->daemon.socket, SHUT_WR);
    v = Value("UI16(6)");
    VirtualPoint_ReceivedValue(Point(d, "in2"), &v);
    EXPECT_EQ(0, ModbusSlaveDevice_Work(s));
}

TEST_F(ModbusDeviceTest, ARemoteWriteSetsTheOutputPointButNeverAnInput)
{
    VirtualDevice* d = Create(kDev, kSlave);
    auto* s = (ModbusSlaveDevice*)d->modelData;
    Wire(&s->daemon);
    Deliver(&s->daemon, {8, 0, 9, 3, 0, 20, 0, 2, 0, 1, 0, 0});
    EXPECT_EQ("UI32(1)", Now(d, "out"));
    Deliver(&s->daemon, {8, 0, 7, 3, 0, 30, 0, 1, 0, 9});
    EXPECT_EQ("UI16(0)", Now(d, "in2"));
    ComValue pending;
    VirtualPoint_GetValue(Point(d, "in2"), &pending);
    EXPECT_EQ("UI16(0)", Text(pending));
    Deliver(&s->daemon, {9, 0, 0});
    EXPECT_EQ(1, LogCount("Unexpected message type 9"));
}

TEST_F(ModbusDeviceTest, AStoppedAndStartedServiceRunsItsDevicesAgain)
{
    ModbusService holder{};
    snprintf(holder.program, sizeof(holder.program), "/nonexistent/ModbusDaemon");
    VirtualDevice* d = Create(kDev, std::string(kTcp) + R"({"name":"p","direction":1,"type":2,"modbus_address":5}]})");
    EXPECT_EQ(1, ModbusService_Work(&holder, 0));
    EXPECT_EQ(0, ModbusService_Stop(&holder));
    EXPECT_EQ(nullptr, d->modelData);
    EXPECT_EQ(nullptr, g_ModbusMasterRegistry);
    EXPECT_EQ(0, ModbusService_Start(&holder));
    ASSERT_NE(nullptr, d->modelData);
    EXPECT_EQ(1, d->points.count);  // the points are taken again, not doubled
    auto* state = (ModbusMasterDevice*)d->modelData;
    Wire(&state->master->daemon);
    Deliver(&state->master->daemon, ValueFrame(7, 5, {3}));
    EXPECT_EQ("UI16(3)", Now(d, "p"));
}

}  // namespace
