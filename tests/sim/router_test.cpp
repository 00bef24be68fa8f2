// The controller program against the router stand-in on loopback, with the test acting as the
// cloud through the router's control port.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrustKeys.h"
#include "Libs/uuid.h"
#include "../../sim/common/Wire.h"
#include "sim/StandIns.h"

namespace {

using namespace standins;

// Hex digits of a pseudo-random sequence, which a zlib stream does not shrink below a frame.
std::string Incompressible(int n, uint32_t x)
{
    std::string text;
    for (int i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        text += "0123456789abcdef"[(x >> 16) & 15];
    }
    return text;
}

class RouterTest : public StandInTest {
protected:
    // Waits until the router knows a controller that sent at least `beats` heartbeats.
    bool WaitOnline(int beats, int ms)
    {
        return WaitFor(
            [&] {
                Json list(Control(control_, "list"));
                json_t* c = json_array_get(json_object_get(list.v, "controllers"), 0);
                return c && json_integer_value(json_object_get(c, "heartbeats")) >= beats;
            },
            ms);
    }
    std::string Core(const std::string& method, const std::string& body = "{}")
    {
        return Control(control_, "request * STRING(Core) - " + method + " " + body);
    }
};

TEST_F(RouterTest, ControllerComesOnlineAnswersTheCloudAndKeepsAWrittenName)
{
    StartController();
    ASSERT_TRUE(WaitOnline(1, 60000)) << ReadFileText(root_.file("router.log"));

    Json discover(Core("Discover"));
    ASSERT_TRUE(discover.v);
    EXPECT_EQ(0, discover.code());
    EXPECT_STREQ("DUC01", json_string_value(json_object_get(discover.data(), "name")));
    EXPECT_STREQ("unowned", json_string_value(json_object_get(json_object_get(discover.data(), "ownership"), "state")));

    Json read(Core("Read"));
    ASSERT_TRUE(read.v);
    EXPECT_EQ(0, read.code());
    EXPECT_TRUE(json_is_array(json_object_get(read.data(), "services_data")));
    const char* id = json_string_value(json_object_get(read.data(), "id"));
    ASSERT_TRUE(id);

    Json write(Core("Write", R"({"name":"Boiler room","users":["x"],"rights":"y","id":"00000000-0000-0000-0000-000000000000"})"));
    ASSERT_TRUE(write.v);
    EXPECT_EQ(0, write.code());
    EXPECT_STREQ("Boiler room", json_string_value(json_object_get(write.data(), "name")));
    EXPECT_EQ(nullptr, json_object_get(write.data(), "users"));
    EXPECT_STREQ(id, json_string_value(json_object_get(write.data(), "id")));  // identity untouched

    // A child session of "Core": the registry's, and a service's, which wants encryption.
    Json services(Control(control_, "request * STRING(Core) STRING(Services) list {}"));
    ASSERT_TRUE(services.v);
    EXPECT_EQ(0, services.code());
    EXPECT_TRUE(json_is_array(services.data()));
    const char* first = json_string_value(json_object_get(json_array_get(services.data(), 0), "id"));
    ASSERT_TRUE(first);
    Json plain(Control(control_, std::string("request * STRING(Core) UUID(") + first + ") read_config {}"));
    ASSERT_TRUE(plain.v);
    EXPECT_EQ(-1, plain.code());  // a service session answers only decrypted requests

    Json unknown(Core("Reboot"));
    EXPECT_EQ(-1, unknown.code());
    EXPECT_STREQ("Unknown method", json_string_value(unknown.data()));

    // The central data reaches the router after the heartbeat that asked for it.
    EXPECT_TRUE(WaitFor(
        [&] {
            Json list(Control(control_, "list"));
            json_t* c = json_array_get(json_object_get(list.v, "controllers"), 0);
            return json_string_value(json_object_get(json_object_get(c, "data"), "name")) != nullptr;
        },
        5000));

    controller_.Stop();
    StartController();
    ASSERT_TRUE(WaitOnline(1, 60000));
    Json again(Core("Read"));
    EXPECT_STREQ("Boiler room", json_string_value(json_object_get(again.data(), "name")));
    EXPECT_STREQ(id, json_string_value(json_object_get(again.data(), "id")));
}

TEST_F(RouterTest, ControllerReconnectsAfterTheRouterRestarts)
{
    StartController();
    ASSERT_TRUE(WaitOnline(1, 60000));
    router_.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(StartRouter());
    // The link notices the silent line (6 s), reconnects a second later, and the next heartbeat
    // or keep-alive of a session makes the controller known again.
    ASSERT_TRUE(WaitFor(
        [&] {
            Json d(Core("Discover"));
            return d.v && d.code() == 0;
        },
        25000))
        << ReadFileText(root_.file("router.log"));
}

TEST_F(RouterTest, ReplyLargerThanAFrameArrivesInSegments)
{
    // A location that does not compress below a frame: the "Read" reply is sent in segments.
    const std::string location = Incompressible(1500, 12345);
    ASSERT_TRUE(WriteFileText(root_.file("config.json"),
                              "{\"version\":1,\"name\":\"Big\",\"location\":\"" + location + "\"}"));
    StartController();
    ASSERT_TRUE(WaitOnline(1, 60000));
    Json read(Core("Read"));
    ASSERT_TRUE(read.v) << ReadFileText(root_.file("router.log"));
    EXPECT_EQ(0, read.code());
    EXPECT_EQ(location, json_string_value(json_object_get(read.data(), "location")));
    EXPECT_NE(std::string::npos, ReadFileText(root_.file("router.log")).find("reassembled Response"));
}

// A request larger than a frame (a location that does not compress) goes to the unit as a
// segmented transfer, and the unit takes it whole.
TEST_F(RouterTest, RequestLargerThanAFrameGoesInSegments)
{
    const std::string location = Incompressible(1200, 54321);
    StartController();
    ASSERT_TRUE(WaitOnline(1, 60000));
    Json write(Core("Write", "{\"location\":\"" + location + "\"}"));
    ASSERT_TRUE(write.v) << ReadFileText(root_.file("router.log"));
    EXPECT_EQ(0, write.code());
    EXPECT_NE(std::string::npos, ReadFileText(root_.file("router.log")).find(" segments"));
    Json read(Core("Read"));
    EXPECT_EQ(location, json_string_value(json_object_get(read.data(), "location")));
}

// Peers the test plays on the router's controller port, byte by byte: what the router sends a
// unit can be read off the line.
class RouterPeerTest : public RouterTest {
protected:
    struct Peer {
        int fd = -1;
        wire::Bytes in;
        wire::Value id;
        wire::Numbering numbering;
        ~Peer()
        {
            if (fd >= 0) close(fd);
        }
        void Send(wire::Message m)
        {
            m.id = numbering.NextId();
            m.seq = numbering.Sequence();
            m.src = id;
            wire::Bytes frame;
            wire::AppendFrame(frame, wire::F_DATA, wire::BuildMessage(m));
            ASSERT_EQ(ssize_t(frame.size()), send(fd, frame.data(), frame.size(), MSG_NOSIGNAL));
        }
        // The next message of type `type` within 5 s.
        bool Next(uint8_t type, wire::Message* out)
        {
            bool found = false;
            WaitFor(
                [&] {
                    uint8_t buf[4096];
                    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) in.insert(in.end(), buf, buf + n);
                    wire::ReadFrames(in, [&](const wire::Message& m) {
                        if (!found && m.type == type) *out = m, found = true;
                    });
                    return found;
                },
                5000);
            return found;
        }
    };
    static int ConnectLoopback(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
    void Connect(Peer* p, const char* id)
    {
        p->fd = ConnectLoopback(port_);
        ASSERT_GE(p->fd, 0);
        ASSERT_TRUE(wire::ParseUuid(id, &p->id));
    }
public:  // a test's table names the next two by pointer
    // A "Data" to the central server announcing the peer's network, as a unit's central data.
    void Announce(Peer* p, const char* network)
    {
        wire::Message data;
        data.type = wire::M_Ack;
        data.method = wire::StringValue("Data");
        ASSERT_TRUE(wire::ParseUuid("6c1d1f4e-2a57-4b8e-9d1c-0e5a7c3b9f21", &data.net));
        ASSERT_TRUE(wire::ParseUuid("0a4e8b3c-5d21-4f6a-8c7e-93b1d2e4f5a6", &data.dst));
        std::string json = std::string("{\"name\": \"x\", \"network\": \"UUID(") + network + ")\"}";
        data.body = {1};
        data.body.insert(data.body.end(), 16, 0);
        data.body.insert(data.body.end(), json.begin(), json.end());
        data.body.push_back(0);
        p->Send(data);
    }
    // A message on a network, as any client of a unit sends it.
    void Speak(Peer* p, const char* network)
    {
        wire::Message cf;
        cf.type = wire::M_Service;
        cf.method = wire::StringValue("CF");
        ASSERT_TRUE(wire::ParseUuid(network, &cf.net));
        p->Send(cf);
    }
    // Sends a control line without waiting for its answer; the control connection's descriptor.
    int Ask(const std::string& line)
    {
        int fd = ConnectLoopback(control_);
        std::string l = line + "\n";
        EXPECT_EQ(ssize_t(l.size()), send(fd, l.data(), l.size(), MSG_NOSIGNAL));
        return fd;
    }
    // Polls the router's list until it knows n peers.
    bool Known(size_t n)
    {
        return WaitFor([&] { return json_array_size(json_object_get(Json(Control(control_, "list")).v, "controllers")) >= n; },
                       5000);
    }
};

// Another of the unit's clients (the file transfer's) speaks on a network of its own: requests
// to the unit stay on the network its central data announced.
TEST_F(RouterPeerTest, RequestsGoOutOnTheNetworkTheUnitAnnounced)
{
    const char* own = "c3c3c3c3-0000-4000-8000-00000000000c";
    const char* other = "f1f1f1f1-0000-4000-8000-0000000000f1";
    Peer unit;
    Connect(&unit, "5f3c9a1e-0000-4000-8000-0000000000aa");
    struct Step {
        const char* what;
        void (RouterPeerTest::*act)(Peer*, const char*);
        const char* network;
        const char* expected;
    };
    const Step steps[] = {
        {"the first network the unit speaks on", &RouterPeerTest::Speak, own, own},
        {"a later network does not displace it", &RouterPeerTest::Speak, other, own},
        {"the announced network wins", &RouterPeerTest::Announce, other, other},
        {"and stays after the unit spoke on another", &RouterPeerTest::Speak, own, other},
        {"a new announcement moves it", &RouterPeerTest::Announce, own, own},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        (this->*step.act)(&unit, step.network);
        ASSERT_TRUE(Known(1));
        int fd = Ask("request * STRING(Core) - Discover {}");
        wire::Message request;
        ASSERT_TRUE(unit.Next(wire::M_Request, &request)) << ReadFileText(root_.file("router.log"));
        close(fd);
        wire::Value expected;
        ASSERT_TRUE(wire::ParseUuid(step.expected, &expected));
        EXPECT_EQ(wire::UuidText(expected.payload), wire::UuidText(request.net.payload));
    }
}

// "*" is the first unit, a connection that reports to the central server; the auth server and
// other stand-ins that connect before or after it are not.
TEST_F(RouterPeerTest, StarIsTheFirstUnit)
{
    Peer before, unit, later, after;
    Connect(&before, "3a7f5c2e-91d4-4b8a-a6e3-5d0c8f1b2e47");
    Speak(&before, "6c1d1f4e-2a57-4b8e-9d1c-0e5a7c3b9f21");
    ASSERT_TRUE(Known(1));
    Connect(&unit, "5f3c9a1e-0000-4000-8000-0000000000aa");
    Announce(&unit, "c3c3c3c3-0000-4000-8000-00000000000c");
    Connect(&later, "5f3c9a1e-0000-4000-8000-0000000000bb");
    Announce(&later, "c3c3c3c3-0000-4000-8000-00000000000c");
    Connect(&after, "7e577e57-0000-4000-8000-0000000000c1");
    Speak(&after, "c3c3c3c3-0000-4000-8000-00000000000c");
    ASSERT_TRUE(Known(4));
    int fd = Ask("request * STRING(Core) - Discover {}");
    wire::Message request;
    ASSERT_TRUE(unit.Next(wire::M_Request, &request)) << ReadFileText(root_.file("router.log"));
    close(fd);
    EXPECT_EQ(wire::UuidText(unit.id.payload), wire::UuidText(request.dst.payload));
}

// The alarms' session answers only what the session layer decrypted: the router's "srequest"
// opens a keyed sub-session with the unit's own public key and gets the static alarm the unit
// loaded at start, where the same request in the clear is refused.
TEST_F(RouterTest, AlarmsSessionAnswersAnEncryptedRequestAndRefusesAPlainOne)
{
    const std::string id = "5b0e7c1a-3d2f-4e6b-9a8c-1f2e3d4c5b6a";
    ASSERT_EQ(0, mkdir(root_.file("alarms").c_str(), 0755));
    ASSERT_TRUE(WriteFileText(root_.file("alarms/" + id + ".alarm"),
                              R"j({"id":")j" + id + R"j(","title":"Fan on","eval_interval":1000,)j"
                              R"j("conditions":{"logic":"AND","conditions":[{"point":"x.Fan","operator":"==","value":"BOOL(True)"}]}})j"));
    StartController();
    ASSERT_TRUE(WaitOnline(1, 60000)) << ReadFileText(root_.file("router.log"));

    std::string answer = Control(control_, "request * STRING(Core) STRING(ALARMS) list {}");
    Json plain(answer);
    ASSERT_TRUE(plain.v) << answer << ReadFileText(root_.file("router.log")) << ReadFileText(root_.file("controller.log"));
    EXPECT_EQ(-1, plain.code());

    Json list(Control(control_, "srequest * STRING(Core) STRING(ALARMS) list {}"));
    ASSERT_TRUE(list.v) << ReadFileText(root_.file("router.log")) << ReadFileText(root_.file("controller.log"));
    EXPECT_EQ(0, list.code());
    json_t* first = json_array_get(list.data(), 0);
    EXPECT_STREQ(id.c_str(), json_string_value(json_object_get(first, "id")));
    EXPECT_TRUE(json_is_false(json_object_get(first, "alarming")));

    // A second request opens a sub-session of its own (the first was released); a body is read.
    Json read(Control(control_, "srequest * STRING(Core) STRING(ALARMS) read {\"id\":\"" + id + "\"}"));
    ASSERT_TRUE(read.v);
    EXPECT_EQ(0, read.code());
    EXPECT_STREQ("Fan on", json_string_value(json_object_get(read.data(), "title")));
}

// An owned unit (its trust record written by the test with a test owner key) refuses the
// cloud's unsigned requests and still tells who owns it.
TEST_F(RouterTest, OwnedControllerRefusesUnsignedCommands)
{
    ASSERT_EQ(0, Folder_CreateRecursive(Platform_Path("/etc/tulo/certs")));
    otk::WriteMaster();
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ComPublicKey* owner = otk::OwnerKey(0, OwnerTrustKeyType_Owner, true);
    ASSERT_EQ(0, OwnerTrust_AddOwner(owner));
    otk::Dispose(owner);
    OwnerTrust_Dispose();

    StartController();
    ASSERT_TRUE(WaitOnline(1, 60000));
    Json discover(Core("Discover"));
    ASSERT_TRUE(discover.v);
    EXPECT_STREQ("verified", json_string_value(json_object_get(json_object_get(discover.data(), "ownership"), "state")));
    EXPECT_EQ(-403, Json(Core("Write", R"({"name":"Taken over"})")).code());
    EXPECT_EQ(-403, Json(Core("Read")).code());
    EXPECT_EQ(0, Json(Core("Hardware")).code());
}

// Two controllers on one cloud network, each in its own folder: the lab device of A drives the
// lab device of B through the router, and B's input follows A's counter.
TEST_F(RouterTest, APointValueCrossesBetweenTwoControllers)
{
    const char* network = "UUID(c3c3c3c3-0000-4000-8000-00000000000c)";
    ChildProcess a, b;
    struct Unit {
        const char* name;
        int index;
        std::vector<std::string> switches;
        ChildProcess* process;
    } units[] = {{"A", 1, {"rp-dev=A", "rp-connect=B", "rp-drive=1"}, &a}, {"B", 2, {"rp-dev=B", "rp-watch=1"}, &b}};
    for (const Unit& u : units) {
        std::string folder = root_.file(u.name);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_TRUE(WriteFileText(folder + "/config.json", std::string("{\"version\":1,\"network\":\"") + network +
                                                               "\",\"index\":" + std::to_string(u.index) + "}"));
        std::vector<std::string> argv = {TULO_PROGRAM_PATH, "rp-router=127.0.0.1",
                                         "rp-router-port=" + std::to_string(port_), "dns-server=127.0.0.1",
                                         "dns-port=" + std::to_string(FreeLoopbackPort(SOCK_DGRAM)),
                                         "ntp-server=127.0.0.1"};
        argv.insert(argv.end(), u.switches.begin(), u.switches.end());
        // The program keeps its storage in its working folder, which the child inherits.
        setenv("TULO_ROOT", folder.c_str(), 1);
        setenv("TULO_IFACE", "lo", 1);
        ASSERT_EQ(0, chdir(folder.c_str()));
        bool started = u.process->Start(argv, folder + "/controller.log");
        ASSERT_EQ(0, chdir(root_.path().c_str()));
        unsetenv("TULO_ROOT");
        unsetenv("TULO_IFACE");
        ASSERT_TRUE(started);
    }
    auto controllers = [&] {
        std::vector<std::string> ids;
        Json list(Control(control_, "list"));
        size_t i;
        json_t* c;
        json_array_foreach(json_object_get(list.v, "controllers"), i, c) {
            if (const char* id = json_string_value(json_object_get(c, "id"))) ids.push_back(id);
        }
        return ids;
    };
    ASSERT_TRUE(WaitFor([&] { return controllers().size() == 2; }, 60000)) << ReadFileText(root_.file("router.log"));

    // B holds the lab device "B"; its point I is asked through B's point API.
    uuid lab;
    uuid_GenerateHash(&lab, "rp-lab-B");
    std::string labB = lab.text;
    std::string holder;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const std::string& id : controllers()) {
                Json r(Control(control_, "request " + id + " STRING(Core) STRING(VirtualDevice) point " +
                                             "{\"cmd\":\"list\",\"id\":\"" + labB + "\"}"));
                if (r.v && r.code() == 0) holder = id;
            }
            return !holder.empty();
        },
        15000))
        << ReadFileText(root_.file("B/controller.log"));
    auto value = [&] {
        Json r(Control(control_, "request " + holder + " STRING(Core) STRING(VirtualDevice) point " +
                                     "{\"cmd\":\"get\",\"id\":\"" + labB + ".I\"}"));
        const char* v = r.v ? json_string_value(json_object_get(r.data(), "value")) : nullptr;
        return std::string(v ? v : "");
    };
    std::string first;
    ASSERT_TRUE(WaitFor(
        [&] {
            first = value();
            return !first.empty() && first != "I32(0)";
        },
        20000))
        << ReadFileText(root_.file("A/controller.log")) << ReadFileText(root_.file("B/controller.log"));
    EXPECT_TRUE(WaitFor([&] { return value() != first; }, 30000)) << "it follows A's counter";
}

}  // namespace
